"""startup_test.py -- the start-up console with and without a usable
certificate, and a port already in use. Usage: startup_test.py BINARY PORT"""
import errno
import re
import sys

import wstest
from wstest import check

binary, port = sys.argv[1], int(sys.argv[2])

BLOCK = (":: config ::\n"
         "  print:1, print_once:0, listen:1, write:0, connections:32\n"
         "  verbose:1, quiet:0, packet_length_r:4096\n"
         "  so_type:1, so_protocol:6\n"
         "  addr_local  :%d\n"
         "  addr_remote :0\n\n"
         ":: ------ ::\n" % port)
ALLOC = re.compile(r"^:: page size   2 MB  :: align    2 MB RAM at: 0x([0-9a-f]{8,}) \n")


def startup(cert, secure_word):
    with wstest.Server(binary, cert=cert) as srv:
        if not check(srv.wait_ready(), "server ready (cert=%s)" % cert):
            return
        out = srv.stdout()
        check(out.startswith("\x1b[H\x1b[J"), "terminal cleared first")
        # the TLS layer prints its version text before the block
        check(re.match(r"\x1b\[H\x1b\[JOpenSSL [^\n]*\n" + re.escape(BLOCK), out) is not None,
              "configuration block, got:\n" + out)
        bind = ":: bind(0.0.0.0:%d)  WS%s  max connections: 32\n" \
               ":: waiting for client connection...\n\n" % (port, secure_word)
        check(out.endswith(BLOCK + bind), "bind line (cert=%s), got:\n%r" % (cert, out))
        m = ALLOC.match(srv.stderr())
        check(m is not None, "allocation lines, got %r" % srv.stderr())
        if m:
            check(int(m.group(1), 16) % (2 * 1024 * 1024) == 0, "block aligned to 2 MB")
        check(srv.proc.poll() is None, "server keeps running")


startup(True, " WSS")
# without localhost.pem: no usable TLS context, so no secure variant
startup(False, "")

# port already taken by a socket without SO_REUSEPORT: the bind fails, the
# slots are never released and the program ends with status 98 (EADDRINUSE)
with wstest.port_held(port), wstest.Server(binary) as srv:
    rc = srv.wait_exit()
    check(rc == errno.EADDRINUSE, "exit status 98 after a bind failure, got %r" % rc)
    out = srv.stdout()
    want = (":: bind(0.0.0.0:%d)  \nbind(so, (sockaddr *) &addr_local, sizeof(addr_local))\n"
            "   ^ERROR: 98, " % port)
    check(want in out, "bind failure report, got:\n%r" % out)
    check("waiting for client connection" not in out, "no announcement after a failed bind")

wstest.finish()
