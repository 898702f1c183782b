"""netlab.py -- a small network of namespaces for the end-to-end tests, made
and removed by the test that uses it (names carry the test's PID): a server
host and a client host, each joined to one bridge in a third namespace. The
client's link runs through a hub and a wirefilter, which delay it both ways;
nftables on the bridge drops a share of the IPv4 frames at random, or every
frame of one client address (a link that died). Nothing here reaches beyond
the namespaces it made.

    with Lab(delay="50+20") as lab:       # Lab.skip_reason() first
        lab.faults(loss=20, lossy=[Lab.CLIENT_IPS[0]])   # percent, both ways
        lab.faults(dead=[Lab.CLIENT_IPS[1]])             # that address is gone
        subprocess.Popen(lab.on_server([...]))
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

TOOLS = {"ip": "iproute2", "nft": "nftables", "vde_switch": "vde-switch", "wirefilter": "vde-wirefilter"}


def _run(*cmd, stdin=None):
    return subprocess.run(list(cmd), input=stdin, capture_output=True, text=True, timeout=30)


class Lab:
    SERVER_IP = "10.78.0.1"
    CLIENT_IPS = ("10.78.0.2", "10.78.0.3", "10.78.0.4")

    @staticmethod
    def skip_reason():
        """Why no lab can be made here, or None."""
        if os.geteuid() != 0:
            return "network namespaces need root"
        for tool, package in TOOLS.items():
            if shutil.which(tool) is None:
                return "%s not found (Debian package %s; scripts/install-optional.sh)" % (tool, package)
        return None

    def __init__(self, delay=None):
        tag = os.getpid() % 100000
        self.ns_net, self.ns_server, self.ns_client = ("wsl%s-%d" % (k, tag) for k in "nsc")
        self.tag = tag
        self.delay = delay
        self.dir = tempfile.mkdtemp(prefix="wslab-")
        self.made = []

    # ---- set-up -----------------------------------------------------------

    def _step(self, *cmd):
        r = _run(*cmd)
        if r.returncode != 0:
            raise RuntimeError("%s: %s" % (" ".join(cmd), r.stderr.strip()))
        return r

    def net(self, *cmd):
        return ["ip", "netns", "exec", self.ns_net] + list(cmd)

    def on_server(self, cmd):
        return ["ip", "netns", "exec", self.ns_server] + list(cmd)

    def on_client(self, cmd):
        return ["ip", "netns", "exec", self.ns_client] + list(cmd)

    def __enter__(self):
        try:
            self._make()
        except Exception:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _make(self):
        t = self.tag
        for ns in (self.ns_net, self.ns_server, self.ns_client):
            self._step("ip", "netns", "add", ns)
            self.made.append(ns)
            self._step("ip", "-n", ns, "link", "set", "lo", "up")
        self.port_server, self.port_client = "lvs%d" % t, "lvc%d" % t
        self._step("ip", "-n", self.ns_net, "link", "add", "br0", "type", "bridge")
        self._step("ip", "-n", self.ns_net, "link", "set", "br0", "up")
        # the server's link goes straight onto the bridge
        self._veth(self.ns_server, "eth0", self.port_server, "br0", [self.SERVER_IP])
        if self.delay:
            # the client's link: its own bridge with tap A; a hub on A and a
            # wirefilter between the hub and tap B, which is on br0
            self._step("ip", "-n", self.ns_net, "link", "add", "brc", "type", "bridge")
            self._step("ip", "-n", self.ns_net, "link", "set", "brc", "up")
            self._veth(self.ns_client, "eth0", self.port_client, "brc", self.CLIENT_IPS)
            for tap, bridge in (("tapa", "brc"), ("tapb", "br0")):
                self._step("ip", "-n", self.ns_net, "tuntap", "add", tap, "mode", "tap")
                self._step("ip", "-n", self.ns_net, "link", "set", tap, "master", bridge)
                self._step("ip", "-n", self.ns_net, "link", "set", tap, "up")
            self._delay()
        else:
            self._veth(self.ns_client, "eth0", self.port_client, "br0", self.CLIENT_IPS)
        # no ARP on a lossy link: both hosts know each other already
        self._neighbours()
        r = _run(*self.net("nft", "-f", "-"), stdin="table bridge wslab { }\n")
        if r.returncode != 0:
            raise RuntimeError("nftables does not work here: " + r.stderr.strip())
        self._wait_link()

    def _veth(self, ns, inside, outside, bridge, addresses):
        self._step("ip", "link", "add", inside, "netns", ns, "type", "veth",
                   "peer", "name", outside, "netns", self.ns_net)
        for a in addresses:
            self._step("ip", "-n", ns, "addr", "add", a + "/24", "dev", inside)
        self._step("ip", "-n", ns, "link", "set", inside, "up")
        self._step("ip", "-n", self.ns_net, "link", "set", outside, "master", bridge)
        self._step("ip", "-n", self.ns_net, "link", "set", outside, "up")

    def _delay(self):
        sock = os.path.join(self.dir, "hub")
        with open(os.path.join(self.dir, "switch.log"), "w") as log:
            subprocess.run(self.net("vde_switch", "--daemon", "--hub", "--tap", "tapa", "--sock", sock,
                                    "--pidfile", os.path.join(self.dir, "switch.pid")),
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=30, check=True)
        self._wait_file(os.path.join(self.dir, "switch.pid"))
        pidfile = os.path.join(self.dir, "filter.pid")
        # wirefilter wants a standard input that never ends
        script = "echo $$ > %s; exec sh -c 'sleep infinity | exec wirefilter -v %s:tap://tapb -d %s'" % (
            pidfile, sock, self.delay)
        with open(os.path.join(self.dir, "filter.log"), "w") as log:
            subprocess.run(self.net("setsid", "-f", "sh", "-c", script),
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=30, check=True)
        self._wait_file(pidfile)

    def _wait_file(self, path):
        deadline = time.monotonic() + 10
        while not (os.path.exists(path) and open(path).read().strip()):
            if time.monotonic() > deadline:
                raise RuntimeError("%s never appeared" % path)
            time.sleep(0.05)

    def _mac(self, ns):
        out = self._step("ip", "-n", ns, "-o", "link", "show", "eth0").stdout
        return out.split("link/ether ")[1].split()[0]

    def _neighbours(self):
        server_mac, client_mac = self._mac(self.ns_server), self._mac(self.ns_client)
        for a in self.CLIENT_IPS:
            self._step("ip", "-n", self.ns_server, "neigh", "replace", a, "lladdr", client_mac,
                       "dev", "eth0", "nud", "permanent")
        self._step("ip", "-n", self.ns_client, "neigh", "replace", self.SERVER_IP, "lladdr", server_mac,
                   "dev", "eth0", "nud", "permanent")

    def _wait_link(self):
        # bridge ports take a moment to forward
        # a refused connection proves the way there and back
        probe = ("import socket,sys\ntry: socket.create_connection((%r, 9), 1)\n"
                 "except ConnectionRefusedError: sys.exit(0)\nexcept OSError: sys.exit(1)\n" % self.SERVER_IP)
        for _ in range(50):
            if _run(*self.on_client([sys.executable, "-c", probe])).returncode == 0:
                return
            time.sleep(0.1)
        raise RuntimeError("the client host cannot reach the server host")

    # ---- faults -----------------------------------------------------------

    def _rules(self, rules):
        text = "flush table bridge wslab\ntable bridge wslab {\n chain faults {\n" \
               "  type filter hook forward priority 0; policy accept;\n%s }\n}\n" % rules
        r = _run(*self.net("nft", "-f", "-"), stdin=text)
        if r.returncode != 0:
            raise RuntimeError("nft: " + r.stderr.strip())

    def faults(self, loss=0, lossy=(), dead=()):
        """Every IPv4 frame to or from an address in lossy is dropped with
        loss percent; every frame to or from an address in dead is."""
        rules = ""
        for a in dead:
            rules += "  ip saddr %s drop\n  ip daddr %s drop\n" % (a, a)
        for a in lossy:
            # at the server's port, which each frame crosses once either way
            for port, d in (("iifname", "daddr"), ("oifname", "saddr")):
                rules += '  %s "%s" ip %s %s numgen random mod 100 < %d drop\n' % (
                    port, self.port_server, d, a, loss)
        self._rules(rules)

    # ---- tear-down --------------------------------------------------------

    def _kill_pidfile(self, name):
        path = os.path.join(self.dir, name)
        try:
            pid = int(open(path).read().strip())
        except (OSError, ValueError):
            return
        try:
            # the filter's shell leads a session of its own: end the whole group
            os.killpg(pid, 9) if name == "filter.pid" else os.kill(pid, 9)
        except OSError:
            pass

    def close(self):
        self._kill_pidfile("filter.pid")
        self._kill_pidfile("switch.pid")
        for ns in reversed(self.made):
            _run("ip", "netns", "del", ns)
        self.made = []
        shutil.rmtree(self.dir, ignore_errors=True)
