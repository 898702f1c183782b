"""cut_request_test.py -- opening requests that arrive in pieces, with pauses
between them, over ws, the two-key dialect and wss: each is answered once
complete, and an update frame sent in the request's last segment is served
by the read loop. Then two-key frames cut right after their leading 0x00.
Usage: cut_request_test.py BINARY PORT"""
import hashlib
import socket
import struct
import sys
import time

import wstest
from wstest import check, frame

binary, port = sys.argv[1], int(sys.argv[2])

KEY = b"dGhlIHNhbXBsZSBub25jZQ=="
RFC = (b"GET /chat HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
       b"Connection: Upgrade\r\nSec-WebSocket-Key: " + KEY +
       b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
K1, K2, BODY = wstest.legacy_key(12345, 3), wstest.legacy_key(777, 2), b"Tm[K T2u"
LEGACY = (b"GET /demo HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Key2: " + K2 + b"\r\nUpgrade: WebSocket\r\n"
          b"Sec-WebSocket-Key1: " + K1 + b"\r\nOrigin: http://localhost\r\n\r\n" + BODY)
LEGACY_ANSWER = hashlib.md5(struct.pack(">II", 12345, 777) + BODY).digest()
UPDATE = frame(b"update")
LEGACY_UPDATE = b"\x00update\xff"


def every_byte(request):
    return list(range(1, len(request)))


RFC_KEY = RFC.index(b"Sec-WebSocket-Key:") + 25
LEGACY_KEY = LEGACY.index(b"Sec-WebSocket-Key1:") + 22
LEGACY_BODY = len(LEGACY) - 8
CASES = [
    # (what, tls, request, cut points)
    ("ws: after 1 to 5 bytes", False, RFC, [1, 2, 3, 4, 5]),
    ("ws: inside the key line", False, RFC, [RFC_KEY]),
    ("ws: before the last CR LF", False, RFC, [len(RFC) - 2]),
    ("ws: byte by byte", False, RFC, every_byte(RFC)),
    ("two-key: after 1 to 5 bytes", False, LEGACY, [1, 2, 3, 4, 5]),
    ("two-key: inside a key line", False, LEGACY, [LEGACY_KEY]),
    ("two-key: before the last CR LF", False, LEGACY, [LEGACY_BODY - 2]),
    ("two-key: inside its body", False, LEGACY, [LEGACY_BODY + 3]),
    ("two-key: byte by byte", False, LEGACY, every_byte(LEGACY)),
    ("wss: after 1 to 5 bytes", True, RFC, [1, 2, 3, 4, 5]),
    ("wss: inside the key line", True, RFC, [RFC_KEY]),
    ("wss: before the last CR LF", True, RFC, [len(RFC) - 2]),
    ("wss: byte by byte", True, RFC, every_byte(RFC)),
]


def send_in_pieces(s, data, cuts, pause):
    """Each piece in a segment (or TLS record) of its own, a pause after it."""
    start = 0
    for end in cuts + [len(data)]:
        s.sendall(data[start:end])
        start = end
        time.sleep(pause)


def read_to(s, data, complete):
    """Reads onto data until complete(data) holds or the server closes."""
    while not complete(data):
        chunk = s.recv(64)
        if not chunk:
            break
        data += chunk
    return data


def run(what, tls, request, cuts):
    s = wstest.connect(port)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if tls:
        s = wstest.tls_wrap(s)
    legacy = request is LEGACY
    # the first update goes out in the same segment as the request's end
    pause = 0.003 if len(cuts) > 10 else 0.05
    send_in_pieces(s, request + (LEGACY_UPDATE if legacy else UPDATE), cuts, pause)
    # the reply may come in the same read as the response
    head = wstest.read_until(s, b"\r\n\r\n")
    rest = head.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in head else b""
    if legacy:
        check(head.startswith(b"HTTP/1.1 101 WebSocket Protocol Handshake"), "%s: 101, got %r" % (what, head))
        rest = read_to(s, rest, lambda b: len(b) > 16 and b"\xff" in b[16:])
        check(rest[:16] == LEGACY_ANSWER, "%s: the two-key answer" % what)
        reply = rest[16:]
        check(reply[:1] == b"\x00" and reply[-1:] == b"\xff" and wstest.reply_ok(reply[1:-1]),
              "%s: update reply of the two-key dialect, got %r" % (what, reply))
    else:
        check(head.startswith(b"HTTP/1.1 101") and
              b"Sec-WebSocket-Accept: " + wstest.accept_value(KEY) + b"\r\n\r\n" in head,
              "%s: 101 with the accept value, got %r" % (what, head))
        reply = read_to(s, rest, lambda b: len(b) >= 2 and len(b) >= 2 + (b[1] & 0x7F))
        check(reply[:1] == b"\x81" and wstest.reply_ok(reply[2:]), "%s: update reply, got %r" % (what, reply))
    s.close()


def legacy_replies(s, what, count):
    data = read_to(s, b"", lambda b: b.count(b"\xff") >= count)
    replies = data.split(b"\xff")[:-1]
    check(len(replies) == count, "%s: %d replies, got %r" % (what, count, data))
    for reply in replies:
        check(reply[:1] == b"\x00" and wstest.reply_ok(reply[1:]),
              "%s: update reply of the two-key dialect, got %r" % (what, reply))


def legacy_frames_cut_after_zero():
    s = wstest.connect(port)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    head, answer, want = wstest.legacy_handshake(s)
    check(answer == want, "two-key handshake before the cut frames")
    what = "a receive holding only the 0x00"
    send_in_pieces(s, LEGACY_UPDATE, [1], 0.05)
    legacy_replies(s, what, 1)
    what = "a frame, then the next frame's 0x00"
    send_in_pieces(s, LEGACY_UPDATE + LEGACY_UPDATE, [len(LEGACY_UPDATE) + 1], 0.05)
    legacy_replies(s, what, 2)
    s.close()


with wstest.Server(binary) as srv:
    if srv.wait_ready():
        for case in CASES + [("two-key frames cut after 0x00",)]:
            try:
                if len(case) == 1:
                    legacy_frames_cut_after_zero()
                else:
                    run(*case)
            except (OSError, ValueError) as e:
                check(False, "%s: %r" % (case[0], e))
wstest.finish()
