"""deadline_test.py -- with a 1 s handshake deadline and 2 slots: clients
that send nothing, half a request or half a TLS ClientHello are released, a
real client then gets a slot, and an open WebSocket may stay idle for longer
than the deadline. Usage: deadline_test.py BINARY PORT"""
import re
import socket
import sys
import time

import wstest
from wstest import check, frame, read_frame

binary, port = sys.argv[1], int(sys.argv[2])
FIN = r":: server_\d\d\.fin  active \d\d/02\n"
# a connection the deadline cut: its cut line comes right before its fin line
CUT = r"!! server_(\d\d)  cut 127\.0\.0\.1:%d  handshake deadline\n:: server_\1\.fin  active \d\d/02\n"

with wstest.Server(binary) as srv:
    if check(srv.wait_ready(), "server ready"):
        cases = [
            ("silent client", b""),
            ("half an opening request", b"GET / HTTP/1.1\r\nHost: loc"),
            ("half a TLS ClientHello", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"),
        ]
        for what, data in cases:
            fins = len(re.findall(FIN, srv.stdout()))
            # both slots held by stalled peers
            stalled = [wstest.connect(port), wstest.connect(port)]
            for s in stalled:
                if data:
                    s.sendall(data)
            t0 = time.monotonic()
            ports = [s.getsockname()[1] for s in stalled]
            for s in stalled:
                rest = wstest.read_all(s)
                check(rest == b"", "%s: closed without an answer, got %r" % (what, rest))
                s.close()
            check(time.monotonic() - t0 < wstest.WAIT, "%s: released in time" % what)
            check(srv.wait_for(FIN, count=fins + 2) is not None, "%s: fin lines" % what)
            for p in ports:
                check(re.search(CUT % p, srv.stdout()) is not None, "%s: cut line of %d" % (what, p))

        # a TLS client that keeps sending, one byte at a time, is cut at the
        # deadline too: the deadline covers the handshakes together
        s = wstest.connect(port)
        s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
        t0 = time.monotonic()
        cut = False
        for _ in range(100):
            try:
                s.sendall(b"\x00")
                s.settimeout(0.3)
                if s.recv(100) == b"":
                    cut = True
                    break
            except socket.timeout:
                continue
            except OSError:
                cut = True
                break
        s.close()
        check(cut, "trickling TLS client cut, after %.1f s" % (time.monotonic() - t0))

        # both slots are free again, and an open connection outlives the deadline
        s = wstest.connect(port)
        check(wstest.handshake(s).startswith(b"HTTP/1.1 101"), "served after the stalled ones")
        time.sleep(2.5)
        s.sendall(frame(b"update"))
        f = read_frame(s)
        check(f is not None and wstest.reply_ok(f[1]), "idle open connection still answered: %r" % (f,))
        s.close()
        check(srv.proc.poll() is None, "server running")
wstest.finish()
