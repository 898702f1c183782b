"""keepalive_test.py -- TCP keepalive gives a vanished peer's slot back. The
server (one slot, keepalive after 1 s idle, 1 s between probes, 2 probes)
runs in a network namespace of its own, the peer in a second one, joined by
a veth pair; the test makes both and removes them. Over ws and then wss: a
live idle peer outlives the probe time; once an nftables rule in the peer's
namespace drops all its traffic, the read's own time-out report and the fin
line come within a few seconds, and the slot serves the next client.
Usage: keepalive_test.py BINARY PORT
       keepalive_test.py --peer ADDRESS PORT ws|wss   (the peer, in its namespace)"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

import wstest
from wstest import check, frame, read_frame

SERVER_IP, PEER_IP = "10.77.0.1", "10.77.0.2"
PROBE_TIME = 1 + 1 * 2


def peer(address, port, tls):
    """Upgrades, then answers each line on standard input with one update."""
    s = socket.create_connection((address, port), timeout=wstest.WAIT)
    if tls:
        s = wstest.tls_wrap(s)
    ok = wstest.handshake(s).startswith(b"HTTP/1.1 101")
    for _ in sys.stdin:
        if ok:
            s.sendall(frame(b"update"))
            f = read_frame(s)
            ok = f is not None and wstest.reply_ok(f[1])
        print("answered" if ok else "failed", flush=True)


if sys.argv[1] == "--peer":
    peer(sys.argv[2], int(sys.argv[3]), sys.argv[4] == "wss")
    sys.exit(0)

binary, port = sys.argv[1], int(sys.argv[2])


def skip(reason):
    print("skipped: " + reason)
    sys.exit(77)


def run(*cmd, stdin=None):
    return subprocess.run(cmd, input=stdin, capture_output=True, text=True, timeout=30)


if os.geteuid() != 0:
    skip("network namespaces need root")
for tool in ("ip", "nft"):
    if shutil.which(tool) is None:
        skip("%s not found (iproute2, nftables)" % tool)

tag = os.getpid() % 100000
ns_server, ns_peer = "wska-s-%d" % tag, "wska-p-%d" % tag
if run("ip", "netns", "add", ns_server).returncode != 0:
    skip("network namespaces cannot be made here")


def in_ns(ns, *cmd):
    return ["ip", "netns", "exec", ns] + list(cmd)


class Peer:
    def __init__(self, scheme):
        self.proc = subprocess.Popen(in_ns(ns_peer, sys.executable, os.path.abspath(__file__),
                                           "--peer", SERVER_IP, str(port), scheme),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def update(self):
        """One update over the peer's connection: True when answered."""
        try:
            self.proc.stdin.write("update\n")
            self.proc.stdin.flush()
            return self.proc.stdout.readline() == "answered\n"
        except OSError:
            return False

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=wstest.WAIT)


DROP = """table inet wsdrop {
    chain in { type filter hook input priority 0; policy drop; }
    chain out { type filter hook output priority 0; policy drop; }
}
"""
SYN = r"\r:: SYN from 10\.77\.0\.2:\d+  :: server_00\.working  active 01/01  %s\n"
FIN = ":: server_00.fin  active 00/01\n"
# the read loop's own report of the time-out, then the cut line naming the
# peer and the reason, then the fin line
DEAD = r"\n!! recv\(0\)\n\n   \^ERROR: 110, Connection timed out\n\n!! server_00  cut 10\.77\.0\.2:\d+  keepalive\n" + \
    re.escape(FIN)

peers = []
try:
    veth_s, veth_p = "wks%d" % tag, "wkp%d" % tag
    setup = [
        ("ip", "netns", "add", ns_peer),
        ("ip", "link", "add", veth_s, "netns", ns_server, "type", "veth",
         "peer", "name", veth_p, "netns", ns_peer),
        tuple(in_ns(ns_server, "ip", "addr", "add", SERVER_IP + "/24", "dev", veth_s)),
        tuple(in_ns(ns_peer, "ip", "addr", "add", PEER_IP + "/24", "dev", veth_p)),
    ]
    for ns, dev in ((ns_server, veth_s), (ns_peer, veth_p)):
        setup += [tuple(in_ns(ns, "ip", "link", "set", "lo", "up")),
                  tuple(in_ns(ns, "ip", "link", "set", dev, "up"))]
    for cmd in setup:
        r = run(*cmd)
        if r.returncode != 0:
            skip("network set-up failed: %s: %s" % (" ".join(cmd), r.stderr.strip()))
    if run(*in_ns(ns_peer, "nft", "list", "ruleset")).returncode != 0:
        skip("nftables does not work here")

    with wstest.Server(binary, prefix=in_ns(ns_server)) as srv:
        if check(srv.wait_ready(), "server ready"):
            for scheme in ("ws", "wss"):
                before = len(srv.stdout())
                p = Peer(scheme)
                peers.append(p)
                check(p.update(), "%s: peer served" % scheme)
                check(srv.wait_for(SYN % scheme.upper()) is not None,
                      "%s: status line of the peer: %r" % (scheme, srv.stdout()[-300:]))
                # idle for longer than keepalive needs to give up on a dead peer
                time.sleep(PROBE_TIME + 2)
                check(FIN not in srv.stdout()[before:], "%s: a live idle peer keeps its connection" % scheme)
                check(p.update(), "%s: and is still served after the idle time" % scheme)

                # the peer vanishes: nothing of its traffic gets in or out
                r = run(*in_ns(ns_peer, "nft", "-f", "-"), stdin=DROP)
                check(r.returncode == 0, "drop rule: %s" % r.stderr)
                t0 = time.monotonic()
                out = srv.wait_for(re.escape(FIN), count=srv.stdout().count(FIN) + 1,
                                   timeout=PROBE_TIME + 12)
                took = time.monotonic() - t0
                check(out is not None, "%s: fin line of the vanished peer: %r" % (scheme, srv.stdout()[-300:]))
                if out is not None:
                    check(re.search(DEAD, out[before:]) is not None, "%s: time-out report, cut line, fin line: %r"
                          % (scheme, out[-300:]))
                    check(took < PROBE_TIME + 6, "%s: fin line %.1f s after the peer vanished"
                          % (scheme, took))
                p.kill()
                r = run(*in_ns(ns_peer, "nft", "delete", "table", "inet", "wsdrop"))
                check(r.returncode == 0, "drop rule removed: %s" % r.stderr)

            # the slot serves again after its last peer vanished
            q = Peer("ws")
            peers.append(q)
            check(q.update(), "the slot serves the next client")
            check(srv.wait_for(SYN % "WS", count=2) is not None, "status line of the next client")
finally:
    for p in peers:
        p.kill()
    for ns in (ns_peer, ns_server):
        run("ip", "netns", "del", ns)
wstest.finish()
