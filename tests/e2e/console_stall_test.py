"""console_stall_test.py -- nobody reads the server's standard output (a
stalled pipe): the server still answers 10,000 round trips; once the pipe is
read again, exactly one "!! console: N lines dropped" report follows the
lines that were kept, and kept plus dropped lines add up to what was
printed. Usage: console_stall_test.py BINARY PORT (a small console buffer)"""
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

        text = srv.read_until(start, lambda t: REPORT.search(t.decode("utf-8", "replace")) is not None)
        if not check(text is not None, "dropped-lines report once stdout is read"):
            return
        # a second connection shows the console keeps up again, and ends the text
        check(connection(1) == 1, "update answered after the stall")
        text = srv.read_until(text, lambda t: FIN.search(t.decode().split("lines dropped\n", 1)[-1]) is not None)
        if not check(text is not None, "lines after the report"):
            return
        out = text.decode("utf-8", "replace")[len(start):]
        reports = REPORT.findall(out)
        check(len(reports) == 1, "exactly one report, got %r" % reports)
        before, after = out.split(REPORT.search(out).group(0), 1)
        dropped = int(reports[0])
        replies = len(REPLY.findall(before))
        kept = (before.count("\r:: SYN from ") + before.count("  WS\n") + replies +
                len(re.findall(r"\.fin  active", before)))
        print("reply lines kept %d, lines dropped %d" % (replies, dropped))
        check(dropped > 0 and replies > 0, "some lines kept (%d), some dropped (%d)" % (replies, dropped))
        # the first connection printed its SYN line, its WS word, one line per
        # reply and its fin line
        check(kept + dropped == ROUND_TRIPS + 3,
              "kept %d + dropped %d lines = %d printed" % (kept, dropped, ROUND_TRIPS + 3))
        # every kept reply line whole: nothing but whole lines before the report
        rest = REPLY.sub("", before)
        rest = re.sub(r"\r:: SYN from [^\n]*?active 01/32  (WS\n)?", "", rest)
        rest = re.sub(r"(\n\n)?:: server_\d\d\.fin  active 00/32\n", "", rest)
        check(rest in ("", "WS\n"), "only whole lines before the report, left over %r" % rest[:300])
        check(len(REPLY.findall(after)) == 1 and after.count("  WS\n") == 1,
              "the second connection printed in full, got %r" % after)
    finally:
        srv.stop()


main()
wstest.finish()
