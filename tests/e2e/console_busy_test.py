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
SYN = re.compile(r"\r:: SYN from 127\.0\.0\.1:\d+  :: server_\d\d\.working  active \d\d/32  (WSS?\n)?")
FIN = re.compile(r"(\n\n)?:: server_\d\d\.fin  active \d\d/32\n")


def client(answered, i, start):
    try:
        s = wstest.connect(port)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if not wstest.handshake(s).startswith(b"HTTP/1.1 101 "):
            return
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
        start = threading.Barrier(SLOTS)
        threads = [threading.Thread(target=client, args=(answered, i, start)) for i in range(SLOTS)]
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
            rest = FIN.sub("", SYN.sub("", REPLY.sub("", out)))
            # a WS word whose status line another connection's lines followed
            # is not printed; a line cut by another would leave pieces here
            check(rest == "", "only whole lines, left over %r" % rest[:300])
            check("lines dropped" not in out, "nothing dropped")
wstest.finish()
