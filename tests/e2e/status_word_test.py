"""status_word_test.py -- the WS or WSS word completes a connection's status
line only while that line is still the last thing on the console. A second
connection that begins and ends during the first one's handshake leaves the
count of connections as it was, yet its own lines follow the first status
line: the first connection then gets no word, and no word ever stands alone
on a line. Usage: status_word_test.py BINARY PORT"""
import re
import sys

import wstest
from wstest import check, frame, read_frame

binary, port = sys.argv[1], int(sys.argv[2])
SYN = r"\r:: SYN from 127\.0\.0\.1:\d+  :: server_\d\d\.working  active \d\d/32  "
FIN = r":: server_\d\d\.fin  active \d\d/32\n"


def served(s):
    head = wstest.handshake(s)
    if not head.startswith(b"HTTP/1.1 101"):
        return False
    s.sendall(frame(b"update"))
    f = read_frame(s)
    return f is not None and wstest.reply_ok(f[1])


with wstest.Server(binary) as srv:
    if check(srv.wait_ready(), "server ready"):
        for tls, word in ((False, "WS"), (True, "WSS")):
            before = srv.stdout()
            syns, fins = len(re.findall(SYN, before)), len(re.findall(FIN, before))
            # the first connection stays in its handshake: it sends nothing yet
            first = wstest.connect(port)
            check(srv.wait_for(SYN, count=syns + 1) is not None, "%s: first status line" % word)
            # a second one begins and ends meanwhile
            second = wstest.connect(port)
            check(served(second), "%s: second connection served" % word)
            second.close()
            check(srv.wait_for(FIN, count=fins + 1) is not None, "%s: second fin line" % word)
            # now the first completes its handshake
            s = wstest.tls_wrap(first) if tls else first
            check(served(s), "%s: first connection served" % word)
            s.close()
            out = srv.wait_for(FIN, count=fins + 2)
            check(out is not None, "%s: first fin line" % word)
            out = out[len(before):] if out else None
            lines = re.split(r"[\r\n]", out or "")
            check("WS" not in lines and "WSS" not in lines,
                  "%s: a word alone on a line: %r" % (word, out[-700:] if out else None))
            # the second connection's own line got its word
            check(re.search(SYN + "WS\n", out or "") is not None, "%s: second connection's word" % word)

        # a connection alone gets its word
        s = wstest.tls_wrap(wstest.connect(port))
        check(served(s), "single connection served")
        s.close()
        check(srv.wait_for(SYN + "WSS\n", count=1) is not None, "single connection: its WSS word")
wstest.finish()
