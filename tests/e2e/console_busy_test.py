"""console_busy_test.py -- all 32 slots print at once: 32 clients make their
round trips side by side; every one is answered, and standard output holds
each connection's lines whole, one reply line per answer, nothing dropped.
Usage: console_busy_test.py BINARY PORT"""
import re
import socket
import sys
import threading

import wstest
from wstest import check

binary, port = sys.argv[1], int(sys.argv[2])
SLOTS, ROUNDS = 32, 300
REPLY = re.compile(r">>>>> sending updated data to client:(\d+),(\d+)\n")
SYN = re.compile(r"\r:: SYN from 127\.0\.0\.1:\d+  :: server_\d\d\.working  active \d\d/32  WS\n")
FIN = re.compile(r"(\n\n)?:: server_\d\d\.fin  active \d\d/32\n")


def opened(srv, n):
    """A client whose WebSocket is open and whose status line has its word,
    the n-th on the console; None when either failed. One at a time: a
    word comes after its slot has sent the 101, and a reply line of
    another slot could come in between (the word is dropped only when
    another connection began or ended meanwhile)."""
    s = wstest.connect(port)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if not wstest.handshake(s).startswith(b"HTTP/1.1 101 ") or \
            srv.wait_for(SYN.pattern, count=n) is None:
        s.close()
        return None
    return s


def client(answered, i, s, start):
    try:
        start.wait()
        for _ in range(ROUNDS):
            s.sendall(wstest.frame(b"update"))
            f = wstest.read_frame(s)
            if f is None or f[0] != 0x81 or not wstest.reply_ok(f[1]):
                break
            answered[i] += 1
        s.close()
    except OSError as e:
        print("client %d: %r" % (i, e))


with wstest.Server(binary) as srv:
    if check(srv.wait_ready(), "server ready"):
        ready_text = srv.stdout()
        answered = [0] * SLOTS
        socks = []
        for i in range(SLOTS):
            s = opened(srv, i + 1)
            if not check(s is not None, "client %d opened, its status line with its word" % i):
                break
            socks.append(s)
        start = threading.Barrier(len(socks))
        threads = [threading.Thread(target=client, args=(answered, i, s, start)) for i, s in enumerate(socks)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=wstest.WAIT * 4)
        check(answered == [ROUNDS] * SLOTS, "every round trip answered, got %r" % answered)
        text = srv.wait_for(r":: server_\d\d\.fin  active 00/32\n")
        if check(text is not None, "last fin line"):
            out = text[len(ready_text):]
            replies = len(REPLY.findall(out))
            check(replies == SLOTS * ROUNDS, "one reply line per answer: %d" % replies)
            check(len(FIN.findall(out)) == SLOTS, "a fin line per connection")
            check(len(SYN.findall(out)) == SLOTS, "a status line with its word per connection")
            rest = FIN.sub("", SYN.sub("", REPLY.sub("", out)))
            # a line cut by another would leave pieces here
            check(rest == "", "only whole lines, left over %r" % rest[:300])
            check("lines dropped" not in out, "nothing dropped")
wstest.finish()
