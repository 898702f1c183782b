"""emfile_test.py -- accept failing with EMFILE closes the listening socket:
a connection in progress is served to its end, then the program exits with
status 24 (EMFILE) and without a message. On Linux every accept that blocks already
holds the descriptor it will return, so the limit is lowered on the running
server and bites when a slot goes back to accept.
Usage: emfile_test.py BINARY PORT"""
import errno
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
        # the listener and the clean stop's pair are at or below this, the
        # clients' sockets above
        top = wstest.top_socket(srv.proc.pid)
        a, b = wstest.connect(port), wstest.connect(port)
        for s in (a, b):
            check(wstest.handshake(s).startswith(b"HTTP/1.1 101"), "served before the limit")
        # no descriptor above the server's sockets may be made from now on; the
        # listener's number, once EMFILE has closed it, is what the sanitizers'
        # exit checks open
        resource.prlimit(srv.proc.pid, resource.RLIMIT_NOFILE, (top + 1, top + 1))
        a.close()
        check(refused(), "listening socket closed after EMFILE")
        b.sendall(frame(b"update"))
        f = read_frame(b)
        check(f is not None and wstest.reply_ok(f[1]), "connection in progress still served")
        check(srv.proc.poll() is None, "running while a connection is open")
        b.close()
        rc = srv.wait_exit()
        check(rc == errno.EMFILE, "exit status 24 after EMFILE, got %r" % rc)
        check("!!" not in srv.stdout(), "EMFILE ends the server without a message")

# too few descriptors for all 32 slots to wait in accept: the server says so
# and ends at once, before it binds
with wstest.Server(binary, nofile=12) as srv:
    rc = srv.wait_exit()
    check(rc == errno.EMFILE, "exit status 24 when the slots cannot all wait in accept, got %r" % rc)
    out = srv.stdout()
    check(out.endswith(" descriptors the connections need\n") and ":: bind(" not in out,
          "the limit line, then nothing: %r" % out[-200:])
wstest.finish()
