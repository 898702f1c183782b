"""load_test.py -- all 32 slots busy at once, a 33rd client served when one
leaves, then abrupt resets, random garbage and peers that reset while the
server sends, after which every slot must still serve.
Usage: load_test.py BINARY PORT"""
import random
import re
import socket
import struct
import sys
import threading
import time

import wstest
from wstest import check, frame, read_frame

binary, port = sys.argv[1], int(sys.argv[2])
SLOTS = 32


def open_ws():
    s = wstest.connect(port)
    head = wstest.handshake(s)
    return s, head.startswith(b"HTTP/1.1 101")


def reset(s):
    """Closes with an RST instead of a FIN."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def all_slots_serve(srv, what):
    conns = []
    try:
        for _ in range(SLOTS):
            s, ok = open_ws()
            conns.append(s)
            check(ok, "%s: handshake answered" % what)
        for s in conns:
            s.sendall(frame(b"update"))
        for s in conns:
            f = read_frame(s)
            check(f is not None and f[0] == 0x81 and wstest.reply_ok(f[1]),
                  "%s: every client answered, got %r" % (what, f))
        check(srv.wait_for(r"active 32/32") is not None, "%s: 32 connections at once" % what)

        # the 33rd waits in the backlog until a slot is free
        extra = wstest.connect(port)
        extra.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                      b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      b"Sec-WebSocket-Version: 13\r\n\r\n")
        extra.settimeout(1.0)
        try:
            early = extra.recv(100)
        except socket.timeout:
            early = None
        check(early is None, "%s: no 33rd connection while 32 are open, got %r" % (what, early))
        extra.settimeout(wstest.WAIT)
        conns.pop().close()
        head = wstest.read_until(extra, b"\r\n\r\n")
        check(head.startswith(b"HTTP/1.1 101"), "%s: 33rd served once one left" % what)
        extra.sendall(frame(b"update"))
        f = read_frame(extra)
        check(f is not None and wstest.reply_ok(f[1]), "%s: 33rd answered" % what)
        conns.append(extra)
    finally:
        for s in conns:
            s.close()
    check(srv.wait_for(r":: server_\d\d\.fin  active 00/32\n") is not None,
          "%s: all connections ended" % what)


def abuse(seed, rounds):
    rnd = random.Random(seed)
    for i in range(rounds):
        try:
            s = wstest.connect(port)
            kind = i % 5
            if kind == 1:
                s.sendall(bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 600))))
            elif kind == 2:
                wstest.handshake(s)
                s.sendall(bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 3000))))
            elif kind == 3:
                # half a TLS ClientHello
                s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
            elif kind == 4:
                # the server is still sending replies when the peer resets
                wstest.handshake(s)
                s.sendall(frame(b"update") * 300)
            reset(s)
        except OSError:
            pass


def garbage_then_close(seed, rounds):
    rnd = random.Random(seed)
    for _ in range(rounds):
        try:
            s = wstest.connect(port)
            wstest.handshake(s)
            s.sendall(bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 5000))))
            s.close()
        except OSError:
            pass


def reset_while_server_sends(srv):
    """The peer stops reading until the server blocks in send, then resets:
    the sends that follow fail with EPIPE and must not raise SIGPIPE."""
    fins = srv.stdout().count(".fin  active ")
    for _ in range(3):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        s.settimeout(wstest.WAIT)
        s.connect((wstest.HOST, port))
        check(wstest.handshake(s).startswith(b"HTTP/1.1 101"), "handshake before the flood")
        stall = wstest.SendStall([s])
        s.settimeout(2.0)
        try:
            s.sendall(frame(b"update") * 40000)
        except socket.timeout:
            pass
        check(stall.wait(), "the server blocked in its send before the reset")
        reset(s)
    # each slot has ended its connection, after the sends that failed
    check(srv.wait_for(r"\.fin  active ", count=fins + 3) is not None, "the reset connections ended")
    check(srv.proc.poll() is None, "server survived peers that reset while it sent")


with wstest.Server(binary) as server:
    if check(server.wait_ready(), "server ready"):
        all_slots_serve(server, "first round")
        reset_while_server_sends(server)
        workers = [threading.Thread(target=abuse, args=(n, 25)) for n in range(8)]
        workers += [threading.Thread(target=garbage_then_close, args=(100 + n, 10)) for n in range(4)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(timeout=300)
        check(not any(w.is_alive() for w in workers), "abusive clients finished")
        check(server.proc.poll() is None, "server survived resets and garbage")
        # every connection of the abuse has ended: each SYN has its fin line
        # (slots print in any order, so the last fin line need not show 00)
        deadline = time.monotonic() + wstest.WAIT
        while time.monotonic() < deadline:
            out = server.stdout()
            fins = re.findall(r":: server_\d\d\.fin  active (\d\d)/32\n", out)
            syns = out.count(":: SYN from ")
            if syns == len(fins):
                break
            time.sleep(0.1)
        check(syns == len(fins), "every accepted connection ended: %d SYN, %d fin" % (syns, len(fins)))
        all_slots_serve(server, "after the abuse")
        check(server.proc.poll() is None, "server still running")
wstest.finish()
