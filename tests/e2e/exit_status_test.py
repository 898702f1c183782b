"""exit_status_test.py -- the exit status tells how the server ended, one row
per way of ending, against the real binary (a build with the clean stop):
its port held by another socket (EADDRINUSE, 98), a hard descriptor limit
below what the slots need (EMFILE, 24, at once and before binding), EMFILE
while running (24, once the listening socket is closed), and a clean stop
(0). Each row also checks the console text that must come before the exit.
Usage: exit_status_test.py BINARY PORT"""
import errno
import re
import resource
import signal
import sys
import time

import wstest
from wstest import check

binary, port = sys.argv[1], int(sys.argv[2])
BIND = ":: bind(0.0.0.0:%d)  " % port
READY = ":: waiting for client connection...\n\n"


def port_held():
    with wstest.port_held(port), wstest.Server(binary) as srv:
        rc = srv.wait_exit()
        out = srv.stdout()
    report = BIND + "\nbind(so, (sockaddr *) &addr_local, sizeof(addr_local))\n   ^ERROR: 98, "
    return rc, out, [(out.endswith("\n\n") and report in out, "the bind report, then nothing")]


def limit_too_low():
    # 32 slots, the listening socket and the standard streams need more than 12
    start = time.monotonic()
    with wstest.Server(binary, nofile=(12, 12)) as srv:
        rc = srv.wait_exit()
        took = time.monotonic() - start
        out = srv.stdout()
    line = "!! RLIMIT_NOFILE 12 is below the "
    return rc, out, [(out.count(line) == 1, "the limit named once"),
                     (out.endswith(" descriptors the connections need\n"), "the limit line is the last"),
                     (":: bind(" not in out, "ends before binding"),
                     (took < wstest.WAIT / 2, "ends at once, took %.1f s" % took)]


def serving_one(srv):
    """The server ready and one client upgraded: the client, or None."""
    if not srv.wait_ready():
        return None
    a = wstest.connect(port)
    if not wstest.handshake(a).startswith(b"HTTP/1.1 101"):
        a.close()
        return None
    return a


def emfile_running():
    with wstest.Server(binary) as srv:
        if not srv.wait_ready():
            return None, srv.stdout(), []
        # the listener and the clean stop's pair; the client's socket is above
        top = wstest.top_socket(srv.proc.pid)
        a = serving_one(srv)
        if a is None:
            return None, srv.stdout(), []
        # no new descriptor above the server's sockets from now on: the slot that
        # goes back to accept after this connection meets EMFILE and closes
        # the listening socket, whose number the sanitizers' exit checks
        # then get.
        resource.prlimit(srv.proc.pid, resource.RLIMIT_NOFILE, (top + 1, top + 1))
        a.close()
        rc = srv.wait_exit()
        out = srv.stdout()
    fin_last = re.search(r":: server_\d\d\.fin  active 00/32\n\Z", out) is not None
    return rc, out, [(fin_last, "the fin line, then nothing")]


def clean_stop():
    with wstest.Server(binary) as srv:
        a = serving_one(srv)
        if a is None:
            return None, srv.stdout(), []
        srv.proc.send_signal(signal.SIGTERM)
        close = wstest.read_frame(a)
        a.close()
        rc = srv.wait_exit()
        out = srv.stdout()
    return rc, out, [(close is not None and close[0] == 0x88, "close frame sent")]


# the way the server ends, its expected status
ROWS = [
    (port_held, errno.EADDRINUSE),
    (limit_too_low, errno.EMFILE),
    (emfile_running, errno.EMFILE),
    (clean_stop, 0),
]

for run, want in ROWS:
    rc, out, checks = run()
    name = run.__name__
    check(rc == want, "%s: exit status %r, expected %d; console:\n%s" % (name, rc, want, out[-600:]))
    for ok, what in checks:
        check(ok, "%s: %s; console:\n%s" % (name, what, out[-600:]))
wstest.finish()
