"""console_stall_test.py -- nobody reads the server's standard output (a
stalled pipe): the server still answers 10,000 round trips; once the pipe is
read again, exactly one "!! console: N lines dropped" report comes where
lines were dropped, and kept plus dropped lines add up to what was printed. Usage: console_stall_test.py BINARY PORT (a small console buffer)"""
import re
import socket
import sys

import wstest
from wstest import check

binary, port = sys.argv[1], int(sys.argv[2])
ROUND_TRIPS = 10000
READY = b":: waiting for client connection...\n\n"
REPORT = re.compile(r"!! console: (\d+) lines dropped\n")
REPLY = re.compile(r">>>>> sending updated data to client:(\d+),(\d+)\n")
FIN = re.compile(r":: server_\d\d\.fin  active 00/32\n")


def connection(updates):
    """One client: handshake, updates round trips, close. Replies answered."""
    s = wstest.connect(port)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    answered = 0
    try:
        if not wstest.handshake(s).startswith(b"HTTP/1.1 101 "):
            return 0
        request = wstest.frame(b"update")
        for _ in range(updates):
            s.sendall(request)
            f = wstest.read_frame(s)
            if f is None or f[0] != 0x81 or not wstest.reply_ok(f[1]):
                break
            answered += 1
    except OSError:
        pass
    finally:
        s.close()
    return answered


def units(text):
    """Console units of one connection: its SYN line, its WS word, its reply
    lines and its fin line."""
    return (text.count("\r:: SYN from ") + text.count("  WS\n") + len(REPLY.findall(text)) +
            len(re.findall(r"\.fin  active", text)))


def accounted(start):
    """done() of read_until: the report is there and every unit of the
    connection is either kept or counted as dropped. The reply goes out
    before its line, so the last lines may still follow the report."""
    def done(t):
        out = t.decode("utf-8", "replace")[len(start):]
        m = REPORT.search(out)
        return m is not None and units(out) + int(m.group(1)) >= ROUND_TRIPS + 3
    return done


def main():
    srv = wstest.PipedServer(binary)
    try:
        start = srv.read_until(b"", lambda t: READY in t)
        if not check(start is not None, "server ready"):
            return
        # from here on nobody reads standard output until the round trips end
        answered = connection(ROUND_TRIPS)
        check(answered == ROUND_TRIPS, "round trips answered with stdout unread: %d" % answered)
        check(srv.proc.poll() is None, "server still running")

        text = srv.read_until(start, accounted(start))
        if not check(text is not None, "report, and kept + dropped lines add up to %d" % (ROUND_TRIPS + 3)):
            return
        out = text.decode("utf-8", "replace")[len(start):]
        reports = REPORT.findall(out)
        check(len(reports) == 1, "exactly one report, got %r" % reports)
        dropped = int(reports[0])
        kept = units(out)
        print("lines kept %d, dropped %d" % (kept, dropped))
        check(dropped > 0 and kept > 0, "some lines kept (%d), some dropped (%d)" % (kept, dropped))
        check(kept + dropped == ROUND_TRIPS + 3, "kept %d + dropped %d lines" % (kept, dropped))
        # nothing but whole lines around the report
        rest = REPLY.sub("", REPORT.sub("", out))
        rest = re.sub(r"\r:: SYN from [^\n]*?active 01/32  (WS\n)?", "", rest)
        rest = re.sub(r"(\n\n)?:: server_\d\d\.fin  active 00/32\n", "", rest)
        check(rest == "", "only whole lines, left over %r" % rest[:300])

        # the console keeps up again: a second connection is printed in full
        check(connection(1) == 1, "update answered after the stall")
        more = srv.read_until(text, lambda t: FIN.search(t[len(text):].decode()) is not None)
        if check(more is not None, "fin line of the second connection"):
            after = more[len(text):].decode()
            check("\r:: SYN from " in after and len(REPLY.findall(after)) == 1,
                  "the second connection printed in full, got %r" % after)
    finally:
        srv.stop()


main()
wstest.finish()
