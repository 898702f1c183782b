"""cut_reason_test.py -- every way the server ends a connection on its own
prints one "!!" line naming the slot, the peer and the reason, right before
that connection's fin line (a PROXY header that never ends has no status
line, so its cut line stands alone). One row per reason, each against a
server built with a short setting for it. The rows run on the loopback of
a network namespace of the test's own, where nftables can make a peer
vanish without touching the host.
Usage: cut_reason_test.py NAME=BINARY:PORT ...   (send, handshake, proxy, keepalive, user)
       cut_reason_test.py --inside NAME=BINARY:PORT ...   (in the namespace)"""
import os
import re
import socket
import subprocess
import sys
import time

import wstest
from wstest import check, frame, read_frame

UPDATE = frame(b"update")


def skip(reason):
    print("skipped: " + reason)
    sys.exit(77)


def nft(rules):
    r = subprocess.run(["nft", "-f", "-"], input=rules, capture_output=True, text=True, timeout=30)
    check(r.returncode == 0, "nft: %s" % r.stderr.strip())


def vanish(port, direction="both"):
    """Every packet of the client's connection on port is lost on its way
    in (both ways), or only those the server sends it ("to client"). Lost
    on the way in, not out: a packet dropped on its way out is the sender's
    own trouble, which TCP does not take for loss."""
    rules = "  tcp dport %d drop\n" % port
    if direction == "both":
        rules += "  tcp sport %d drop\n" % port
    nft("table inet wscut\ndelete table inet wscut\ntable inet wscut {\n chain in {\n"
        "  type filter hook input priority 0; policy accept;\n%s }\n}\n" % rules)


def opened(port):
    s = wstest.connect(port)
    check(wstest.handshake(s).startswith(b"HTTP/1.1 101"), "opened")
    return s


# ---- how each reason is brought about; each returns the client's socket ---

def stop_reading(port):
    """Floods updates into a small receive buffer and never reads."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(wstest.WAIT)
    s.connect((wstest.HOST, port))
    check(wstest.handshake(s).startswith(b"HTTP/1.1 101"), "send: opened")
    s.setblocking(False)
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        try:
            s.send(UPDATE * 64)
        except BlockingIOError:
            time.sleep(0.01)
    return s


def say_nothing(port):
    return wstest.connect(port)


def vanish_when_idle(port):
    s = opened(port)
    s.sendall(UPDATE)
    f = read_frame(s)
    check(f is not None and wstest.reply_ok(f[1]), "keepalive: answered before it vanished")
    # the reply's acknowledgement gets out first: nothing is left in flight
    time.sleep(0.5)
    vanish(s.getsockname()[1])
    return s


def vanish_under_a_reply(port):
    """The request gets there, but nothing the server sends comes back:
    its reply is retransmitted until the user time-out."""
    s = opened(port)
    vanish(s.getsockname()[1], direction="to client")
    s.sendall(UPDATE)
    return s


# name, how, reason, whether a fin line follows
ROWS = [
    ("send", stop_reading, "send time-out", True),
    ("handshake", say_nothing, "handshake deadline", True),
    ("proxy", say_nothing, "PROXY header deadline", False),
    ("keepalive", vanish_when_idle, "keepalive", True),
    ("user", vanish_under_a_reply, "user time-out", True),
]


def inside(servers):
    for name, how, reason, fin in ROWS:
        binary, port = servers[name]
        with wstest.Server(binary) as srv:
            if not check(srv.wait_ready(), "%s: server ready" % name):
                continue
            s = how(port)
            own = s.getsockname()[1]
            # (after a "^" between two replies, the line may begin mid-line)
            line = r"!! server_(\d\d)  cut 127\.0\.0\.1:%d  %s\n" % (own, re.escape(reason))
            if fin:
                line += r":: server_\1\.fin  active \d\d/\d\d\n"
            t0 = time.monotonic()
            out = srv.wait_for(line)
            check(out is not None, "%s: %r line%s: %r" % (name, reason, " before the fin line" if fin else "",
                                                           srv.stdout()[-400:]))
            print("%-9s cut after %.1f s: %s" % (name, time.monotonic() - t0, reason))
            # one cut line per connection, and only for the reason of its row
            check(srv.stdout().count(" cut ") == 1, "%s: one cut line: %r" % (name, srv.stdout()[-400:]))
            s.close()
        nft("table inet wscut\ndelete table inet wscut\n")
    wstest.finish()


def servers_from(args):
    out = {}
    for a in args:
        name, rest = a.split("=", 1)
        binary, port = rest.rsplit(":", 1)
        out[name] = (binary, int(port))
    return out


if sys.argv[1] == "--inside":
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
    inside(servers_from(sys.argv[2:]))

if os.geteuid() != 0:
    skip("the keepalive and user time-out rows need a network namespace, which needs root")
for tool in ("ip", "nft"):
    if subprocess.run(["sh", "-c", "command -v " + tool], capture_output=True).returncode != 0:
        skip("%s not found (iproute2, nftables; scripts/install-optional.sh)" % tool)
ns = "wscut-%d" % (os.getpid() % 100000)
if subprocess.run(["ip", "netns", "add", ns], capture_output=True, timeout=30).returncode != 0:
    skip("network namespaces cannot be made here")
try:
    r = subprocess.run(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), "--inside"]
                       + sys.argv[1:], timeout=240)
    code = r.returncode
finally:
    subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)
sys.exit(code)
