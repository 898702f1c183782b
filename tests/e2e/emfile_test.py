"""emfile_test.py -- accept failing with EMFILE closes the listening socket:
a connection in progress is served to its end, then the program exits with
status 0 and without a message. On Linux every accept that blocks already
holds the descriptor it will return, so the limit is lowered on the running
server and bites when a slot goes back to accept.
Usage: emfile_test.py BINARY PORT"""
import resource
import socket
import time

import sys

import wstest
from wstest import check, frame, read_frame

binary, port = sys.argv[1], int(sys.argv[2])


def refused():
    deadline = time.monotonic() + wstest.WAIT
    while time.monotonic() < deadline:
        try:
            socket.create_connection((wstest.HOST, port), timeout=2).close()
            time.sleep(0.05)
        except ConnectionRefusedError:
            return True
        except OSError:
            # queued when the listener went away: reset, the next try is refused
            time.sleep(0.05)
    return False


with wstest.Server(binary) as srv:
    if check(srv.wait_ready(), "server ready"):
        a, b = wstest.connect(port), wstest.connect(port)
        for s in (a, b):
            check(wstest.handshake(s).startswith(b"HTTP/1.1 101"), "served before the limit")
        # only descriptors 0 to 3 (the listener is 3) may be made from now on
        resource.prlimit(srv.proc.pid, resource.RLIMIT_NOFILE, (4, 4))
        a.close()
        check(refused(), "listening socket closed after EMFILE")
        b.sendall(frame(b"update"))
        f = read_frame(b)
        check(f is not None and wstest.reply_ok(f[1]), "connection in progress still served")
        check(srv.proc.poll() is None, "running while a connection is open")
        b.close()
        rc = srv.wait_exit()
        check(rc == 0, "exit status 0 after EMFILE, got %r" % rc)
        check("!!" not in srv.stdout(), "EMFILE ends the server without a message")

# too few descriptors for all 32 slots to wait in accept: the server ends at once
with wstest.Server(binary, nofile=12) as srv:
    rc = srv.wait_exit()
    check(rc == 0, "exit status 0 when accept fails at once, got %r" % rc)
    out = srv.stdout()
    check(out.endswith(":: waiting for client connection...\n\n"), "announcement, then nothing: %r"
          % out[-200:])
wstest.finish()
