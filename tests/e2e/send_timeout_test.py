"""send_timeout_test.py -- with a 1 s send time-out and 32 slots, over ws and
over wss: 32 clients that flood "update" and never read take every slot, and
a 33rd client is still served soon after the time-out; a client that reads
its replies slowly but steadily, for longer than the time-out, gets them all.
Usage: send_timeout_test.py BINARY PORT"""
import re
import socket
import ssl
import sys
import threading
import time

import wstest
from wstest import check, frame

binary, port = sys.argv[1], int(sys.argv[2])
SLOTS = 32
TIMEOUT_S = 1.0
# the sanitizer builds on a loaded machine are slow to get going again
MARGIN_S = 8.0
FIN = r":: server_\d\d\.fin  active \d\d/32\n"
UPDATE = frame(b"update")


def open_client(secure, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        # set before connecting, so that the window is small from the start
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(wstest.WAIT)
    s.connect((wstest.HOST, port))
    if secure:
        s = wstest.tls_wrap(s)
    head = wstest.handshake(s)
    return s if head.startswith(b"HTTP/1.1 101") else None


def flood(s):
    """Sends updates until the connection is gone; never reads."""
    try:
        while True:
            s.sendall(UPDATE * 64)
    except (OSError, ValueError):
        pass


def served(secure):
    """A client that gets its handshake and one reply."""
    s = open_client(secure)
    if s is None:
        return False
    s.sendall(UPDATE)
    f = wstest.read_frame(s)
    s.close()
    return f is not None and wstest.reply_ok(f[1])


def stalled_readers(srv, secure):
    name = "wss" if secure else "ws"
    fins = len(re.findall(FIN, srv.stdout()))
    clients = [open_client(secure, rcvbuf=4096) for _ in range(SLOTS)]
    if not check(all(clients), "%s: %d stalled clients connected" % (name, SLOTS)):
        return
    stall = wstest.SendStall(clients)
    floods = [threading.Thread(target=flood, args=(c,), daemon=True) for c in clients]
    for t in floods:
        t.start()
    t0 = time.monotonic()
    check(stall.wait(), "%s: every slot stalled in its send, %d seen" % (name, len(stall.seen)))
    print("%s: every slot stalled after %.1f s" % (name, time.monotonic() - t0), flush=True)
    t0 = time.monotonic()
    ok = served(secure)
    took = time.monotonic() - t0
    check(ok, "%s: a 33rd client served while the stalled ones hold their slots" % name)
    check(took < TIMEOUT_S + MARGIN_S, "%s: served after %.1f s" % (name, took))
    check(srv.wait_for(FIN, count=fins + SLOTS + 1) is not None, "%s: the stalled slots ended" % name)
    for c in clients:
        c.close()
    for t in floods:
        t.join(wstest.WAIT)


def slow_reader(srv, secure):
    """Floods updates but reads the replies at a few kilobytes a second, for
    several time-outs: the server's sends stall again and again, yet each
    time the reader takes a little more, and it gets every reply. One thread
    does both directions without blocking (an ssl socket is not to be used
    by two threads at once)."""
    name = "wss" if secure else "ws"
    s = open_client(secure)
    if not check(s is not None, "%s: slow reader connected" % name):
        return
    count, step = (15000, 2048) if secure else (30000, 1024)
    out = UPDATE * count
    s.setblocking(False)
    got = 0
    closed = False
    t0 = time.monotonic()
    next_read = t0
    while got < count and not closed and time.monotonic() - t0 < 60:
        if out:
            try:
                out = out[s.send(out[:16384]):]
            except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
                pass
        if time.monotonic() >= next_read:
            next_read += 0.02
            # step bytes a tick; over TLS each reply is a record of its own
            taken = 0
            while taken < step and not closed:
                try:
                    chunk = s.recv(step - taken)
                except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    break
                except OSError:
                    chunk = b""
                closed = chunk == b""
                taken += len(chunk)
                # every reply is 0x81, its length and "a,b\n"
                got += chunk.count(b"\n")
        time.sleep(0.002)
    took = time.monotonic() - t0
    check(got == count, "%s: slow reader got %d of %d replies (closed %s, %.1f s)" % (name, got, count, closed, time.monotonic() - t0))
    check(took > 3 * TIMEOUT_S, "%s: the reading took %.1f s, longer than the time-out" % (name, took))
    s.close()


with wstest.Server(binary) as srv:
    if check(srv.wait_ready(), "server ready"):
        for secure in (False, True):
            stalled_readers(srv, secure)
            slow_reader(srv, secure)
        check(srv.proc.poll() is None, "server running")
wstest.finish()
