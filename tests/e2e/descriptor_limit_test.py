"""descriptor_limit_test.py -- a 1024-slot server started under the usual soft
limit of 1024 descriptors raises it to the hard limit and serves 1024 clients
at once; under a hard limit that is too low it says so in one line after the
configuration block and ends at once with status 24 (EMFILE), before it binds.
Usage: descriptor_limit_test.py BINARY PORT"""
import errno
import re
import resource
import sys

import wstest
from wstest import check, frame, read_frame

binary, port = sys.argv[1], int(sys.argv[2])
SLOTS = 1024

# the test holds as many sockets as the server does
want = 2 * SLOTS + 64
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
try:
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(want, hard)))
except (ValueError, OSError) as e:
    print("skipped: cannot raise the test's own descriptor limit to %d: %s" % (want, e))
    sys.exit(77)

with wstest.Server(binary, nofile=(1024, 4096)) as srv:
    if check(srv.wait_ready(), "server ready"):
        clients = []
        for i in range(SLOTS):
            try:
                s = wstest.connect(port)
                clients.append(s)
                head = wstest.handshake(s)
            except OSError as e:
                head = repr(e).encode()
            if not check(head.startswith(b"HTTP/1.1 101"), "client %d upgraded: %r" % (i, head[:60])):
                break
        # every client is still open: all 1024 slots serve at the same time
        for s in clients:
            s.sendall(frame(b"update"))
        answered = 0
        for s in clients:
            f = read_frame(s)
            if f is not None and f[0] == 0x81 and wstest.reply_ok(f[1]):
                answered += 1
        check(answered == SLOTS, "%d of %d simultaneous clients answered" % (answered, SLOTS))
        for s in clients:
            s.close()
        check(srv.wait_for(r":: server_\d\d+\.fin  active 00/1024\n") is not None,
              "every connection ended")
        out = srv.stdout()
        check("!!" not in out, "no problem reported: %r" % re.findall(r"!![^\n]*", out)[:3])

# the hard limit cannot cover the slots: descriptors 0-2 are open at start,
# and 1024 slots plus the listening socket need 1028
with wstest.Server(binary, nofile=(64, 512)) as srv:
    rc = srv.wait_exit()
    check(rc == errno.EMFILE, "exit status 24 when the hard limit is too low, got %r" % rc)
    out = srv.stdout()
    line = "!! RLIMIT_NOFILE 512 is below the 1028 descriptors the connections need\n"
    check(out.count(line) == 1, "the limit named once: %r" % out[-600:])
    check(out.endswith(":: ------ ::\n" + line), "after the configuration block, then nothing: %r"
          % out[-600:])
wstest.finish()
