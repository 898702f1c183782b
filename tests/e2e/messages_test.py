"""messages_test.py -- one server, one client at a time: status lines, the
update reply in both dialects and over TLS, the echo, and how frames are
cut into receives and what ends a connection. Usage: messages_test.py BINARY PORT"""
import asyncio
import re
import select
import socket
import subprocess
import sys
import time

import websockets

import wstest
from wstest import check, frame, read_frame, read_all

binary, port = sys.argv[1], int(sys.argv[2])
FIN = re.compile(r":: server_\d\d\.fin  active 00/32\n")
REPLY_LINE = ">>>>> sending updated data to client:"


class Conn:
    """Console output of one connection: what it added to stdout and stderr."""

    def __init__(self, srv):
        self.srv = srv
        self.fins = len(FIN.findall(srv.stdout()))
        self.out0 = len(srv.stdout())
        self.err0 = len(srv.stderr())

    def done(self):
        check(self.srv.wait_for(FIN.pattern, count=self.fins + 1) is not None,
              "fin line printed")
        self.out = self.srv.stdout()[self.out0:]
        self.err = self.srv.stderr()[self.err0:]
        return self


def raw(srv, tls=False):
    s = wstest.connect(port)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if tls:
        s = wstest.tls_wrap(s)
    head = wstest.handshake(s)
    check(head.startswith(b"HTTP/1.1 101"), "101 response, got %r" % head)
    check(b"Sec-WebSocket-Accept: " + wstest.accept_value(b"dGhlIHNhbXBsZSBub25jZQ==") in head,
          "accept value")
    return s


def expect_reply(s, what):
    f = read_frame(s)
    ok = f is not None and f[0] == 0x81 and wstest.reply_ok(f[1])
    check(ok, "%s: update reply frame, got %r" % (what, f))
    return f[1] if ok else b""


def close_and_drain(s, what):
    """Closes the WebSocket; the server's close frame must be all that is left."""
    s.sendall(frame(b"\x03\xe8", opcode=8))
    rest = read_all(s)
    check(rest == b"\x88\x02\x03\xe8", "%s: nothing but the close frame, got %r" % (what, rest))
    s.close()


def test_status_lines_and_echo(srv):
    c = Conn(srv)
    s = raw(srv)
    local_port = s.getsockname()[1]
    for m in (b"hello", b"Update", b"UPDATE", b"upd", b"update", b"update and more"):
        s.sendall(frame(m))
    texts = [expect_reply(s, "plain"), expect_reply(s, "plain, longer request")]
    close_and_drain(s, "only update answered")
    c.done()
    syn = "\r:: SYN from 127.0.0.1:%d  :: server_" % local_port
    check(re.match(re.escape(syn) + r"\d\d\.working  active 01/32  WS\n", c.out) is not None,
          "SYN line with the peer's own port and WS, got %r" % c.out)
    for t in texts:
        check(REPLY_LINE + t.decode() in c.out, "reply line for %r" % t)
    check(c.out.count(REPLY_LINE) == 2, "two reply lines, got %r" % c.out)
    check(c.err == "helloUpdateUPDATEupdupdateupdate and more",
          "every message echoed as it is, got %r" % c.err)


def test_segments(srv):
    # two frames in one segment: one "^" between them
    c = Conn(srv)
    s = raw(srv)
    s.sendall(frame(b"hello") + frame(b"update"))
    expect_reply(s, "two frames in one segment")
    close_and_drain(s, "two frames")
    c.done()
    check(c.out.count("^") == 1 and "^" + REPLY_LINE in c.out, "one ^, got %r" % c.out)
    check(c.err == "helloupdate", "both echoed, got %r" % c.err)

    # one frame over two segments
    c = Conn(srv)
    s = raw(srv)
    f = frame(b"update split")
    wstest.send_pieces(s, [f[:5], f[5:]], "split frame")
    expect_reply(s, "split frame")
    close_and_drain(s, "split frame")
    c.done()
    check("^" not in c.out and c.err == "update split", "split frame decoded once, %r" % c.err)

    # a complete frame followed by half of the next
    c = Conn(srv)
    s = raw(srv)
    f1, f2 = frame(b"update one"), frame(b"update two")
    wstest.send_pieces(s, [f1 + f2[:4], f2[4:]], "complete + half")
    expect_reply(s, "first of complete + half")
    expect_reply(s, "completed half frame")
    close_and_drain(s, "complete + half")
    c.done()
    check(c.out.count("^") == 1, "one ^ for complete + half, got %r" % c.out)
    check(c.err == "update oneupdate two", "both echoed, got %r" % c.err)


def test_endings(srv):
    cases = [
        # comment, bytes sent, bytes the server may send back
        ("ping ends the connection, no pong", frame(b"hi", opcode=9), b""),
        ("RSV1 set", frame(b"update", rsv=4), b""),
        ("continuation without a fragmented message", frame(b"update", opcode=0), b""),
        ("close frame answered", frame(b"\x03\xe8", opcode=8), b"\x88\x02\x03\xe8"),
        ("frame larger than the buffer", frame(b"update" + b"x" * 5000), b""),
    ]
    for what, data, answer in cases:
        c = Conn(srv)
        s = raw(srv)
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        got = read_all(s)
        s.close()
        c.done()
        check(got == answer, "%s: got %r" % (what, got))
        check(REPLY_LINE not in c.out, "%s: no reply" % what)

    # fragments are accepted after a first frame without FIN, each its own message
    c = Conn(srv)
    s = raw(srv)
    s.sendall(frame(b"upd", fin=False) + frame(b"ate", opcode=0) + frame(b"update"))
    expect_reply(s, "after fragments")
    close_and_drain(s, "fragments")
    c.done()
    check(c.err == "updateupdate" and c.out.count(REPLY_LINE) == 1,
          "fragments echoed, not answered: %r" % c.err)


def test_legacy(srv):
    c = Conn(srv)
    s = wstest.connect(port)
    head, answer, want = wstest.legacy_handshake(s)
    check(head.startswith(b"HTTP/1.1 101") and answer == want, "two-key handshake, got %r" % head)
    s.sendall(b"\x00update\xff")
    got = wstest.recv_exact(s, 8)
    check(got[:1] == b"\x00" and got[-1:] in (b"\xff", b"\n"), "legacy frame start, %r" % got)
    if got[-1:] == b"\n":
        got += wstest.recv_exact(s, 1)
    check(got[-1:] == b"\xff" and wstest.reply_ok(got[1:-1]), "legacy reply frame, got %r" % got)
    s.sendall(b"\x00hello\xff\x00update 2\xff")
    got = wstest.recv_exact(s, 8)
    if got[-1:] != b"\xff":
        got += wstest.recv_exact(s, 1)
    check(got[:1] == b"\x00" and got[-1:] == b"\xff" and wstest.reply_ok(got[1:-1]),
          "legacy reply to the second of two frames, got %r" % got)
    s.close()
    c.done()
    # each with the NUL that took its 0xFF's place
    check(c.err == "update\0hello\0update 2\0", "legacy messages echoed, got %r" % c.err)
    check(c.out.count(REPLY_LINE) == 2 and c.out.count("^") == 1, "legacy console %r" % c.out)


def test_tls(srv):
    c = Conn(srv)
    s = raw(srv, tls=True)
    s.sendall(frame(b"update"))
    expect_reply(s, "wss raw")
    close_and_drain(s, "wss")
    c.done()
    check(re.search(r"active 01/32  WSS\n", c.out) is not None, "WSS on the status line %r" % c.out)

    # openssl s_client as the TLS client
    c = Conn(srv)
    request = (b"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    p = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-quiet",
                          "-ign_eof"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    try:
        p.stdin.write(request)
        p.stdin.flush()
        data = b""
        deadline = time.monotonic() + wstest.WAIT
        sent = False
        while time.monotonic() < deadline:
            r, _, _ = select.select([p.stdout], [], [], 0.5)
            if r:
                chunk = p.stdout.read1(4096)
                if not chunk:
                    break
                data += chunk
            if not sent and b"\r\n\r\n" in data:
                p.stdin.write(frame(b"update"))
                p.stdin.flush()
                sent = True
            if sent and re.search(rb"\r\n\r\n\x81[\x06\x07]\d+,\d+\n", data):
                break
        check(data.startswith(b"HTTP/1.1 101"), "s_client: 101 response, got %r" % data[:80])
        m = re.search(rb"\r\n\r\n\x81([\x06\x07])(\d+,\d+\n)", data)
        check(m is not None and m.group(1)[0] == len(m.group(2)) and wstest.reply_ok(m.group(2)),
              "s_client: reply frame, got %r" % data[-20:])
    finally:
        p.kill()
        p.wait(timeout=wstest.WAIT)
    c.done()


async def ws_client(uri, ssl_ctx):
    async with websockets.connect(uri, ssl=ssl_ctx, ping_interval=None,
                                  open_timeout=wstest.WAIT, close_timeout=wstest.WAIT) as ws:
        await ws.send("hello")
        await ws.send("update")
        reply = await asyncio.wait_for(ws.recv(), wstest.WAIT)
    return reply


def test_library_clients(srv):
    import ssl
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    for uri, tls in (("ws://127.0.0.1:%d/" % port, None), ("wss://127.0.0.1:%d/" % port, ctx)):
        c = Conn(srv)
        reply = asyncio.run(ws_client(uri, tls))
        c.done()
        check(isinstance(reply, str) and wstest.reply_ok(reply.encode()),
              "%s: update answered, got %r" % (uri, reply))
        check(c.err == "helloupdate", "%s: echo %r" % (uri, c.err))


with wstest.Server(binary) as server:
    if check(server.wait_ready(), "server ready"):
        test_status_lines_and_echo(server)
        test_segments(server)
        test_endings(server)
        test_legacy(server)
        test_tls(server)
        test_library_clients(server)
        check(server.proc.poll() is None, "server still running")
wstest.finish()
