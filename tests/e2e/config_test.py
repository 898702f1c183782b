"""config_test.py -- compiled-in configurations that cannot run, or run in
an unusual way, and a buffer block that cannot be allocated.
Usage: config_test.py KIND=BINARY ..."""
import errno
import re
import sys

import wstest
from wstest import check

BLOCK = (":: config ::\n"
         "  print:%s, print_once:%s, listen:%s, write:0, connections:%s\n"
         "  verbose:1, quiet:0, packet_length_r:%s\n"
         "  so_type:1, so_protocol:6\n"
         "  addr_local  %s\n"
         "  addr_remote %s\n\n"
         ":: ------ ::\n")
CAP = "!! G_SOCKET::config()  number of connections reduced to: 1024\n\n"
OPENSSL = r"\x1b\[H\x1b\[JOpenSSL [^\n]*\n"


def invalid(binary, text):
    with wstest.Server(binary) as srv:
        rc = srv.wait_exit()
        check(rc == errno.EINVAL, "%s: exit status 22 (EINVAL), got %r" % (binary, rc))
        out = srv.stdout()
        check(re.fullmatch(OPENSSL + re.escape(text), out) is not None,
              "%s: console, got %r" % (binary, out))
        check(srv.stderr() == "", "%s: nothing allocated, stderr %r" % (binary, srv.stderr()))


def run_port0(binary):
    # listening on port 0 is valid when a remote address and port are set
    with wstest.Server(binary) as srv:
        check(srv.wait_ready(), "port 0 with a remote address still serves")
        check(":: bind(0.0.0.0:0)  WS WSS  max connections: 32\n" in srv.stdout(), "bind line")


def alloc_fail(binary):
    # 1024 slots of 2 MB buffers need 4 GB; the address space allows 1 GB
    with wstest.Server(binary, address_space=1 << 30) as srv:
        rc = srv.wait_exit()
        check(rc == 1, "exit status 1 when the block cannot be had, got %r" % rc)
        err = srv.stderr()
        check(re.fullmatch(r":: page size   2 MB  :: align 4096 MB RAM at: 0x00000000 \n"
                           r"!! _aligned_malloc\(\) failed to allocate RAM!\n"
                           r"   \^ERROR: 12, [^\n]+\n\n", err) is not None,
              "allocation failure report, got %r" % err)
        check("bind(" not in srv.stdout(), "no socket opened")


for arg in sys.argv[1:]:
    kind, binary = arg.split("=", 1)
    if kind == "cap":
        invalid(binary, CAP + BLOCK % ("1", "1", "1", "1024", "4096", ":0", ":0"))
    elif kind == "client0":
        invalid(binary, BLOCK % ("1", "0", "0", "1", "4096", ":8282", "127.0.0.1:0"))
    elif kind == "silent":
        invalid(binary, CAP)
    elif kind == "port0":
        run_port0(binary)
    elif kind == "alloc":
        alloc_fail(binary)
    else:
        check(False, "unknown kind " + kind)
wstest.finish()
