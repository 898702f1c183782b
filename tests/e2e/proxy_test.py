"""proxy_test.py -- a build that expects a PROXY protocol header on every
connection: v1 and v2 headers, written by the client itself in front of ws,
wss and two-key connections, put the client they name into the SYN line and
leave every byte behind them to the connection; a missing, malformed, too
long, cut or too slow header closes the connection with a "!!" line, and
the slot serves the next client.
Usage: proxy_test.py BINARY PORT DEADLINE_MS"""
import re
import socket
import struct
import sys
import time

import wstest
from wstest import check, frame, read_frame

binary, port, deadline_ms = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
V2_SIG = b"\r\n\r\n\x00\r\nQUIT\n"


def v1(family, src, dst, sport, dport):
    return ("PROXY %s %s %s %d %d\r\n" % (family, src, dst, sport, dport)).encode()


def v2(command=0x21, family=0x11, addresses=b"", length=None):
    n = len(addresses) if length is None else length
    return V2_SIG + bytes([command, family]) + struct.pack(">H", n) + addresses


def tcp4(src, dst, sport, dport, tlv=b""):
    return socket.inet_pton(socket.AF_INET, src) + socket.inet_pton(socket.AF_INET, dst) + \
        struct.pack(">HH", sport, dport) + tlv


def tcp6(src, dst, sport, dport):
    return socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst) + \
        struct.pack(">HH", sport, dport)


# what the client sends in front of its connection, in how many pieces, and
# the client its SYN line must show (None: the socket's own peer)
VALID = [
    ("v1 TCP4, ws", "ws", [v1("TCP4", "203.0.113.7", "127.0.0.1", 40001, 8282)], "203.0.113.7:40001"),
    ("v1 TCP6, wss", "wss", [v1("TCP6", "2001:db8::7", "::1", 40002, 8282)], "[2001:db8::7]:40002"),
    ("v1 UNKNOWN, ws", "ws", [b"PROXY UNKNOWN\r\n"], None),
    ("v1 in two pieces, two-key", "legacy", [b"PROXY TCP4 192.0.2.1 ", b"127.0.0.1 40005 8282\r\n"],
     "192.0.2.1:40005"),
    ("v2 TCP4, wss", "wss", [v2(addresses=tcp4("198.51.100.9", "127.0.0.1", 40003, 8282))],
     "198.51.100.9:40003"),
    ("v2 TCP6, ws", "ws", [v2(family=0x21, addresses=tcp6("2001:db8::9", "::1", 40004, 8282))],
     "[2001:db8::9]:40004"),
    ("v2 TCP4 with a TLV behind the addresses, wss", "wss",
     [v2(addresses=tcp4("198.51.100.10", "127.0.0.1", 40006, 8282, tlv=b"\x04\x00\x03abc"))],
     "198.51.100.10:40006"),
    ("v2 LOCAL, ws", "ws", [v2(command=0x20, family=0x00)], None),
    ("v2 cut after its signature, then the rest, ws", "ws",
     [V2_SIG, v2(addresses=tcp4("192.0.2.2", "127.0.0.1", 40007, 8282))[12:]], "192.0.2.2:40007"),
]

# what the client sends, whether it then waits in silence, and the reason
# the "!!" line gives
BROKEN = [
    ("no header, a WebSocket request", None, False, "malformed"),
    ("no header, a TLS ClientHello", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", False, "malformed"),
    ("v1 with a bad address", v1("TCP4", "1.2.3", "127.0.0.1", 1, 2), False, "malformed"),
    ("v1 with a port out of range", v1("TCP4", "1.2.3.4", "127.0.0.1", 70000, 2), False, "malformed"),
    ("v1 LF without CR", b"PROXY TCP4 1.2.3.4 127.0.0.1 1 2\n", False, "malformed"),
    ("v1 without its end, too long", b"PROXY TCP4 " + b"1" * 120, False, "too long"),
    ("v2 version 1", V2_SIG + b"\x11\x11\x00\x0c" + bytes(12), False, "malformed"),
    ("v2 announcing 65535 bytes", v2(length=0xFFFF), False, "too long"),
    ("v2 TCP4 shorter than its addresses", v2(addresses=bytes(8)), False, "malformed"),
    ("v1 cut: the client goes away", b"PROXY TCP4 1.2.3.4", False, "incomplete"),
    ("v2 cut and then silent: the deadline", V2_SIG[:8], True, None),
]
FIN = r":: server_\d\d\.fin  active \d\d/02\n"
served = 0
PROBLEM = r"!! server_\d\d  PROXY header %s from 127\.0\.0\.1:%d\n"
# a header the deadline cut: the cut line names the peer and the reason
DEADLINE = r"!! server_\d\d  cut 127\.0\.0\.1:%d  PROXY header deadline\n"


def ws_request():
    return (b"GET /chat HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def serve_valid(srv, what, kind, pieces, shown):
    s = wstest.connect(port)
    own = "127.0.0.1:%d" % s.getsockname()[1]
    # a ws request goes in the same segment as a whole header: not a byte
    # of it may be taken with the header
    together = kind == "ws" and len(pieces) == 1
    wstest.send_pieces(s, [p + (ws_request() if together else b"") for p in pieces], what)
    if kind == "wss":
        s = wstest.tls_wrap(s)
    if together:
        opened = wstest.read_until(s, b"\r\n\r\n").startswith(b"HTTP/1.1 101")
        s.sendall(frame(b"update"))
        f = read_frame(s)
        answered = f is not None and wstest.reply_ok(f[1])
    elif kind == "legacy":
        head, answer, want = wstest.legacy_handshake(s)
        opened = head.startswith(b"HTTP/1.1 101") and answer == want
        s.sendall(b"\x00update\xff")
        reply = wstest.read_until(s, b"\xff")
        answered = reply.startswith(b"\x00") and wstest.reply_ok(reply[1:-1])
    else:
        opened = wstest.handshake(s).startswith(b"HTTP/1.1 101")
        s.sendall(frame(b"update"))
        f = read_frame(s)
        answered = f is not None and wstest.reply_ok(f[1])
    check(opened and answered, "%s: opened and answered" % what)
    s.close()
    client = re.escape(shown or own)
    word = "WSS" if kind == "wss" else "WS"
    check(srv.wait_for(r":: SYN from %s  :: server_\d\d\.working  active \d\d/02  %s\n" % (client, word))
          is not None, "%s: SYN line shows %s" % (what, shown or own))
    # its fin line before the next client, so no status line is interrupted
    global served
    served += 1
    check(srv.wait_for(FIN, count=served) is not None, "%s: fin line" % what)


def refuse_broken(srv, what, data, silent, why):
    s = wstest.connect(port)
    own = s.getsockname()[1]
    s.sendall(data if data is not None else ws_request())
    if not silent:
        try:
            s.shutdown(socket.SHUT_WR)
        except OSError:  # closed by the server already
            pass
    t0 = time.monotonic()
    rest = wstest.read_all(s)
    took = time.monotonic() - t0
    s.close()
    check(rest == b"", "%s: closed without an answer, got %r" % (what, rest[:40]))
    if silent:
        check(deadline_ms / 1000.0 * 0.8 <= took < wstest.WAIT,
              "%s: closed at the deadline, after %.2f s" % (what, took))
    line = DEADLINE % own if why is None else PROBLEM % (re.escape(why), own)
    check(srv.wait_for(line) is not None, "%s: '!!' line (%s)" % (what, why or "deadline"))
    check(not re.search(r"SYN from 127\.0\.0\.1:%d " % own, srv.stdout()), "%s: no SYN line" % what)


with wstest.Server(binary) as srv:
    if check(srv.wait_ready(), "server ready"):
        for what, kind, pieces, shown in VALID:
            serve_valid(srv, what, kind, pieces, shown)
        for what, data, silent, why in BROKEN:
            refuse_broken(srv, what, data, silent, why)
        # both slots held by silent peers, then released by the deadline:
        # the slots serve again
        held = [wstest.connect(port), wstest.connect(port)]
        for s in held:
            own = s.getsockname()[1]
            check(wstest.read_all(s) == b"", "silent peer closed")
            s.close()
            check(srv.wait_for(DEADLINE % own) is not None, "silent peer's cut line")
        serve_valid(srv, "after the refused ones, v1 TCP4, wss", "wss",
                    [v1("TCP4", "203.0.113.8", "127.0.0.1", 40009, 8282)], "203.0.113.8:40009")
        check(len(re.findall(FIN, srv.stdout())) == len(VALID) + 1, "one fin line per served connection")
        check(srv.proc.poll() is None, "server running")
wstest.finish()
