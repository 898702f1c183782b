"""client_test.py -- client mode with 3 slots from local port 18210 on: a
refused connect releases every slot and the program ends with 111
(ECONNREFUSED); against a listener of the test's own, each slot connects from
the next local port, prints its RAW working line and its fin line when the
server sends or closes, and the program ends with 0.
Usage: client_test.py BINARY REMOTE_PORT LOCAL_PORT"""
import errno
import re
import socket
import sys

import wstest
from wstest import check

binary, remote, local = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
HEAD = ":: connecting to server (127.0.0.1:%d)\n" % remote

# nothing listens on the remote port: slot 0 is refused, all slots are released
with wstest.Server(binary) as srv:
    rc = srv.wait_exit()
    check(rc == errno.ECONNREFUSED, "exit status 111 after a refused connect, got %r" % rc)
    out = srv.stdout()
    check("listen:0, write:0, connections:3\n" in out, "client block")
    check(out.endswith(HEAD + "connect(tasks[i]->so, (sockaddr *) &addr_remote, addr_remote_size)\n"
                       "   ^ERROR: 111, Connection refused\n\n"), "refusal report, got %r" % out[-300:])
    check("working" not in out, "no slot started")

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((wstest.HOST, remote))
listener.listen(8)
listener.settimeout(wstest.WAIT)
try:
    with wstest.Server(binary) as srv:
        conns = []
        for _ in range(3):
            c, addr = listener.accept()
            c.settimeout(wstest.WAIT)
            conns.append((addr[1], c))
        conns.sort()
        check([p for p, _ in conns] == [local, local + 1, local + 2],
              "consecutive local ports, got %r" % [p for p, _ in conns])
        check(srv.wait_for(r":: client_\d\d\.working  active \d\d  RAW\n", count=3) is not None,
              "three RAW working lines")
        # the read loop ends at the first bytes from the server, or at its close
        conns[0][1].sendall(b"x")
        conns[1][1].sendall(b"\x81\x02hi")
        conns[2][1].close()
        for _, c in conns[:2]:
            check(wstest.read_all(c) == b"", "the client sends nothing and closes")
            c.close()
        rc = srv.wait_exit()
        check(rc == 0, "exit status 0 after the client connections, got %r" % rc)
        out = srv.stdout()
        work = re.findall(r":: client_(\d\d)\.working  active (\d\d)  RAW\n", out)
        fins = re.findall(r":: client_(\d\d)\.fin  active (\d\d)\n", out)
        check(sorted(n for n, _ in work) == ["00", "01", "02"], "working lines %r" % work)
        check(sorted(n for n, _ in fins) == ["00", "01", "02"], "fin lines %r" % fins)
        # the three ends count down 2, 1, 0; the slots may print them in any order
        check(sorted(c for _, c in fins) == ["00", "01", "02"], "count back at 0, fin counts %r" % fins)
finally:
    listener.close()
wstest.finish()
