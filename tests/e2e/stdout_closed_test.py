"""stdout_closed_test.py -- the console's reader goes away (a closed pipe on
standard output): the server must keep serving instead of dying of SIGPIPE.
Usage: stdout_closed_test.py BINARY PORT"""
import sys
import time

import wstest
from wstest import check

binary, port = sys.argv[1], int(sys.argv[2])


def main():
    srv = wstest.PipedServer(binary)
    try:
        ready = srv.read_until(b"", lambda t: b":: waiting for client connection...\n\n" in t)
        check(ready is not None, "server ready")
        srv.close_out()  # from here on every console write meets a closed pipe
        for scheme in ("ws", "wss"):
            s = wstest.connect(port)
            if scheme == "wss":
                s = wstest.tls_wrap(s)
            head = wstest.handshake(s)
            check(head.startswith(b"HTTP/1.1 101 "), "%s handshake answered" % scheme)
            for _ in range(3):
                s.sendall(wstest.frame(b"update"))
                f = wstest.read_frame(s)
                check(f is not None and f[0] == 0x81 and wstest.reply_ok(f[1]),
                      "%s update answered with stdout closed, got %r" % (scheme, f))
            s.close()
        time.sleep(0.2)
        check(srv.proc.poll() is None, "server still running, status %r" % srv.proc.poll())
    finally:
        srv.stop()
    wstest.finish()


main()
