"""descriptor_limit_test.py -- a 1024-slot server started under the usual soft
limit of 1024 descriptors raises it to the hard limit and serves 1024 clients
at once; under a hard limit that is too low it says so in one line after the
configuration block and ends at once with status 24 (EMFILE), before it binds;
under a hard limit of just the number that line names it serves 1024 clients
at once (a descriptor the count misses would make a waiting slot's accept
meet EMFILE, and the server would end with 24 as soon as it started).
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

def serves_every_slot(nofile):
    """A server under the limits nofile (soft, hard) serves SLOTS clients at once."""
    with wstest.Server(binary, nofile=nofile) as srv:
        if not check(srv.wait_ready(), "%r: server ready" % (nofile,)):
            return
        clients = []
        for i in range(SLOTS):
            try:
                s = wstest.connect(port)
                clients.append(s)
                head = wstest.handshake(s)
            except OSError as e:
                head = repr(e).encode()
            if not check(head.startswith(b"HTTP/1.1 101"), "%r: client %d upgraded: %r" % (nofile, i, head[:60])):
                break
        # every client is still open: all 1024 slots serve at the same time
        for s in clients:
            s.sendall(frame(b"update"))
        answered = 0
        for s in clients:
            f = read_frame(s)
            if f is not None and f[0] == 0x81 and wstest.reply_ok(f[1]):
                answered += 1
        check(answered == SLOTS, "%r: %d of %d simultaneous clients answered" % (nofile, answered, SLOTS))
        for s in clients:
            s.close()
        check(srv.wait_for(r":: server_\d\d+\.fin  active 00/1024\n") is not None,
              "%r: every connection ended" % (nofile,))
        out = srv.stdout()
        check("!!" not in out, "%r: no problem reported: %r" % (nofile, re.findall(r"!![^\n]*", out)[:3]))


serves_every_slot((1024, 4096))

# the hard limit cannot cover the slots: descriptors 0-2 are open at start,
# and 1024 slots plus the listening socket need 1028, the console's own more
needed = None
with wstest.Server(binary, nofile=(64, 512)) as srv:
    rc = srv.wait_exit()
    check(rc == errno.EMFILE, "exit status 24 when the hard limit is too low, got %r" % rc)
    out = srv.stdout()
    m = re.search(r"!! RLIMIT_NOFILE 512 is below the (\d+) descriptors the connections need\n", out)
    check(m is not None and int(m.group(1)) >= 1028, "the limit and the need named: %r" % out[-600:])
    check(out.count("!! RLIMIT_NOFILE") == 1, "the limit named once: %r" % out[-600:])
    check(m is not None and out.endswith(":: ------ ::\n" + m.group(0)),
          "after the configuration block, then nothing: %r" % out[-600:])
    if m:
        needed = int(m.group(1))

# what the line names is enough
if needed is not None:
    serves_every_slot((needed, needed))
wstest.finish()
