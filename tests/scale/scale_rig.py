#!/usr/bin/python3
"""scale_rig.py -- many hosts behind a pair of balancers, all in network
namespaces that this run makes and removes: a switch (one bridge), N hosts
that each run two instances of the server on one port through
scripts/run-many.sh (one run-many.sh an instance, so each can be stopped and
started alone), two balancers that each run Debian's HAProxy with
deploy/haproxy.cfg (its server list generated for the hosts) and Debian's
keepalived holding one virtual address between them (VRRP on the bridge),
and a client namespace with many source addresses that runs bench/wsbench.

What it shows, each as a phase with its figures and checks:
  hold      clients held open through the virtual address, updates flowing,
            spread over every instance; memory per connection
  capacity  what one host holds alone, against what all hold
  rolling   every instance in turn drained in both balancers, stopped with
            SIGTERM (its clients get the going-away close, it exits 0),
            started and enabled again, while new clients keep arriving
  reload    a new certificate on every instance by SIGHUP (builds with
            WS_RELOAD_ON_HUP only), no client dropped
  limit     the balancer's per-source connection limit, when the shipped
            configuration has one, while other sources are served
  hostloss  one host's link cut: its servers DOWN, new clients served by
            the others
  haproxydies  HAProxy alone killed on the balancer holding the address:
            keepalived's track script gives the address away, and takes it
            back once HAProxy runs again
  failover  the balancer holding the address killed with SIGKILL (HAProxy
            and keepalived): the address moves, its clients see the end, new
            clients served by the other
Figures go to --results (JSON) and, with --markdown, to a table.

Nothing leaves the namespaces (the bridge lives in one of them); names carry
this process's PID; every process is started here and stopped by its PID;
everything is removed at the end, also after a failure or a signal.
Exit 77 (skip) when not root or a tool is missing.

Usage: scale_rig.py --binary WSSERVER --wsbench WSBENCH [--hosts N]
       [--slots S] [--hold-s S] [--ramp-s S] [--phases a,b,...]
       [--results FILE] [--markdown FILE]"""
import argparse
import hashlib
import json
import os
import re
import resource
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "deploy"))
import wstest  # noqa: E402
from wstest import check, wait_until  # noqa: E402
import haproxy_api  # noqa: E402

PORT = 8282                  # the compiled-in port: each host is a namespace of its own
VIP = "198.18.0.10"
BALANCERS = ["198.18.0.1", "198.18.0.2"]
PREFIX = 16                  # every address of the rig on one subnet of the bridge
INSTANCES_PER_HOST = 2
PHASES = ["hold", "capacity", "rolling", "reload", "limit", "hostloss", "haproxydies", "failover"]
MIX = "2:1:1"                # ws : wss : two-key


def host_address(i):
    return "198.18.1.%d" % (i + 1)


def source_address(i):
    return "198.18.%d.%d" % (2 + i // 250, 1 + i % 250)


def skip(why):
    print("SKIP: " + why, flush=True)
    sys.exit(77)


def run(*cmd, timeout=30, check_rc=False):
    r = subprocess.run(list(cmd), capture_output=True, text=True, timeout=timeout)
    if check_rc and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(cmd), r.stderr.strip()))
    return r


def alive(pid, name):
    """pid is still a process whose command line names name (not a reused PID)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return name.encode() in f.read()
    except OSError:
        return False


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            m = re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M)
            return int(m.group(1)) if m else 0
    except OSError:
        return 0


def threads_of(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return 0


class Events:
    """A wsbench --events file: (at_ms, began_ms, connection, what)."""

    def __init__(self, path):
        self.rows = []
        try:
            with open(path) as f:
                for line in f:
                    a, b, c, w = line.split()
                    self.rows.append((int(a) / 1000.0, int(b) / 1000.0, int(c), w))
        except (OSError, ValueError):
            pass

    def of(self, what, since=None, until=None, began_since=None):
        return [r for r in self.rows if r[3] == what and (since is None or r[0] >= since)
                and (until is None or r[0] <= until) and (began_since is None or r[1] >= began_since)]


class Load:
    """One wsbench in the client namespace, in the background."""

    def __init__(self, rig, name, args):
        self.rig = rig
        self.name = name
        self.out = os.path.join(rig.dir, name + ".json")
        self.err = os.path.join(rig.dir, name + ".log")
        self.events_path = os.path.join(rig.dir, name + ".events")
        cmd = ["ip", "netns", "exec", rig.ns_client, rig.wsbench, "--host", VIP, "--port", str(PORT),
               "--json", "--progress-lines", "--events", self.events_path] + [str(a) for a in args]
        self.command = " ".join(["wsbench"] + [str(a) for a in args])
        with open(self.out, "wb") as o, open(self.err, "wb") as e:
            self.started = time.time()
            self.proc = rig.spawn(cmd, stdout=o, stderr=e)
        self.result = None

    def progress(self):
        """(real time, open connections) of each progress line so far."""
        try:
            with open(self.err) as f:
                lines = f.read().splitlines()
        except OSError:
            return []
        out = []
        for line in lines:
            m = re.match(r"^\[\s*([\d.]+) s\].*?(\d+)/\d+ open", line)
            if m:
                out.append((self.started + float(m.group(1)), int(m.group(2))))
        return out

    def open_now(self):
        """Open connections by the last progress line, or -1."""
        try:
            with open(self.err) as f:
                lines = f.read().splitlines()
        except OSError:
            return -1
        for line in reversed(lines):
            m = re.search(r"(\d+)/\d+ open", line)
            if m:
                return int(m.group(1))
        return -1

    def finish(self, timeout=60):
        """Ends it (SIGTERM: its summary comes out) and reads the summary."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        try:
            with open(self.out) as f:
                self.result = json.loads(f.read().strip().splitlines()[-1])
        except (OSError, ValueError, IndexError):
            with open(self.err) as f:
                print("%s: no summary; its log:\n%s" % (self.name, f.read()[-3000:]), flush=True)
            self.result = {}
        self.events = Events(self.events_path)
        return self.result


class Instance:
    """One server, started by scripts/run-many.sh with one instance in a
    directory of its own, in its host's namespace."""

    def __init__(self, rig, host, k):
        self.rig = rig
        self.host = host
        self.name = "h%d.%d" % (host + 1, k + 1)
        self.base = os.path.join(rig.dir, "h%d" % (host + 1), str(k + 1))
        self.dir = os.path.join(self.base, "1")
        self.runner = None
        self.runner_log = os.path.join(self.base, "run-many.log")
        self.pid = None
        os.makedirs(self.base, exist_ok=True)

    def start(self):
        for f in ("pid", "stdout.log"):
            try:
                os.unlink(os.path.join(self.dir, f))
            except FileNotFoundError:
                pass
        env = dict(os.environ, WS_RUN_DIR=self.base)
        with open(self.runner_log, "ab") as log:
            # the packaged unit's descriptor limit
            self.runner = self.rig.spawn(["ip", "netns", "exec", self.rig.ns_host[self.host],
                                          os.path.join(ROOT, "scripts", "run-many.sh"), "1",
                                          self.rig.binary], env=env, stdout=log,
                                         stderr=subprocess.STDOUT, nofile=2048)
        self.pid = None

    def read(self, name):
        try:
            with open(os.path.join(self.dir, name), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def ready(self):
        if ":: waiting for client connection..." not in self.read("stdout.log"):
            return False
        pid = self.read("pid").strip()
        if not pid.isdigit():
            return False
        self.pid = int(pid)
        return True

    def wait_ready(self, timeout=wstest.WAIT):
        ok = wait_until(self.ready, timeout)
        if not ok:
            print("%s did not start:\n%s\n%s" % (self.name, self.read("stdout.log")[-2000:],
                                                 self.read("stderr.log")[-2000:]), flush=True)
        return ok

    def stop(self, timeout=30):
        """SIGTERM to the server; its exit status as run-many.sh reports it."""
        os.kill(self.pid, signal.SIGTERM)
        try:
            self.runner.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        with open(self.runner_log) as f:
            found = re.findall(r"instance 1 \(pid %d\) ended with status (\d+)" % self.pid, f.read())
        return int(found[-1]) if found else None

    def kill(self):
        if self.pid and alive(self.pid, os.path.basename(self.rig.binary)):
            os.kill(self.pid, signal.SIGKILL)


class Balancer:
    """HAProxy and keepalived in a namespace of their own. HAProxy may run as
    several processes on the same address (SO_REUSEPORT, the kernel spreads
    the clients) where one process may not have descriptors enough."""

    def __init__(self, rig, k):
        self.rig = rig
        self.k = k
        self.ns = rig.ns_bal[k]
        self.sockets = [os.path.join(rig.dir, "b%d.%d.sock" % (k + 1, j + 1)) for j in range(rig.a.haproxy_procs)]
        self.socket = self.sockets[0]
        self.haproxies = []
        self.keepalived = None
        self.vrrp_pidfile = os.path.join(rig.dir, "b%d.vrrp.pid" % (k + 1))
        self.pidfile = os.path.join(rig.dir, "b%d.haproxy.pid" % (k + 1))

    def start_haproxy(self):
        self.haproxies = []
        for j, sock in enumerate(self.sockets):
            env = dict(os.environ, WS_FRONTEND="%s:%d" % (VIP, PORT), WS_HAPROXY_SOCKET=sock,
                       WS_SERVER_OPTIONS="send-proxy-v2 check-send-proxy", WS_HAPROXY_LOG="stdout",
                       WS_PER_SOURCE=str(self.rig.limit or 0))
            with open(os.path.join(self.rig.dir, "b%d.%d.haproxy.log" % (self.k + 1, j + 1)), "wb") as log:
                self.haproxies.append(self.rig.spawn(["ip", "netns", "exec", self.ns, self.rig.haproxy, "-db",
                                                      "-f", self.rig.haproxy_cfg], env=env, stdout=log,
                                                     stderr=subprocess.STDOUT))
        with open(self.pidfile, "w") as f:
            f.write(" ".join(str(p.pid) for p in self.haproxies) + "\n")

    def running(self):
        return all(p.poll() is None for p in self.haproxies)

    def rss_kb(self):
        return sum(rss_kb(p.pid) for p in self.haproxies)

    def start_keepalived(self, advert_s):
        conf = os.path.join(self.rig.dir, "b%d.keepalived.conf" % (self.k + 1))
        checker = os.path.join(self.rig.dir, "b%d.check-haproxy.sh" % (self.k + 1))
        with open(checker, "w") as f:
            # every HAProxy process of this balancer still runs
            f.write("#!/bin/sh\nexec kill -0 $(cat %s)\n" % self.pidfile)
        os.chmod(checker, 0o755)
        with open(conf, "w") as f:
            f.write(self.rig.keepalived_conf(self.k, advert_s, checker))
        with open(os.path.join(self.rig.dir, "b%d.keepalived.log" % (self.k + 1)), "wb") as log:
            self.keepalived = self.rig.spawn(
                ["ip", "netns", "exec", self.ns, "keepalived", "-n", "-l", "-D", "-G", "-P", "-f", conf,
                 "-p", os.path.join(self.rig.dir, "b%d.keepalived.pid" % (self.k + 1)),
                 "-r", self.vrrp_pidfile], stdout=log, stderr=subprocess.STDOUT)

    def vrrp_pid(self):
        try:
            with open(self.vrrp_pidfile) as f:
                pid = int(f.read().strip())
            return pid if alive(pid, "keepalived") else None
        except (OSError, ValueError):
            return None

    def api(self, command):
        """The command to every HAProxy process; the first one's answer."""
        return [haproxy_api.api(s, command) for s in self.sockets][0]

    def states(self):
        """Server name -> (status, check status), as every process sees it:
        a server counts as UP only where all say so."""
        seen = [haproxy_api.server_states(s) for s in self.sockets]
        first = seen[0]
        return {n: (st if all(o.get(n, ("",))[0] == st[0] for o in seen) else ("MIXED", st[1]))
                for n, st in first.items()}

    def holds_vip(self):
        r = run("ip", "-n", self.ns, "-4", "-o", "addr", "show", "dev", "eth0")
        return (" %s/" % VIP) in r.stdout

    def kill(self):
        """SIGKILL to HAProxy and both keepalived processes, by PID: the VRRP
        process first, so that it cannot see HAProxy gone and hand over."""
        vrrp = self.vrrp_pid()
        if vrrp:
            os.kill(vrrp, signal.SIGKILL)
        for p in [self.keepalived] + self.haproxies:
            if p is not None and p.poll() is None:
                p.kill()
        for p in self.haproxies + [self.keepalived]:
            if p is not None:
                p.wait()


class Rig:
    def __init__(self, a):
        self.a = a
        self.binary = os.path.abspath(a.binary)
        self.wsbench = os.path.abspath(a.wsbench)
        self.haproxy = shutil.which("haproxy") or "/usr/sbin/haproxy"
        self.pid = os.getpid()
        self.tag = "wsscale%d" % self.pid
        self.dir = tempfile.mkdtemp(prefix="wsscale-")
        self.ns_switch = self.tag + "sw"
        self.ns_host = [self.tag + "h%d" % (i + 1) for i in range(a.hosts)]
        self.ns_bal = [self.tag + "b1", self.tag + "b2"]
        self.ns_client = self.tag + "c"
        self.made = []           # namespaces made, removed at the end
        self.procs = []          # every process started here
        self.instances = []
        self.balancers = []
        self.sources = a.sources
        self.haproxy_cfg = os.path.join(self.dir, "haproxy.cfg")
        self.figures = {"hosts": a.hosts, "instances": a.hosts * INSTANCES_PER_HOST, "slots": a.slots,
                        "phases": {}, "raised": {}}
        self.port_link = lambda i: "s%dh%d" % (self.pid, i + 1)

    # ---- processes ----------------------------------------------------

    def spawn(self, cmd, nofile=None, **kw):
        def limits():
            # as a service manager starts them: a SIGHUP ignored by whoever
            # started this run (nohup) would stay ignored, and no reload happen
            signal.signal(signal.SIGHUP, signal.SIG_DFL)
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
            os.setpgid(0, 0)   # signals to this test's group do not reach them
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, preexec_fn=limits, **kw)
        self.procs.append(p)
        return p

    # ---- network ------------------------------------------------------

    def netns(self, name):
        run("ip", "netns", "add", name, check_rc=True)
        self.made.append(name)
        run("ip", "-n", name, "link", "set", "lo", "up", check_rc=True)

    def sysctl(self, ns, key, value):
        r = run("ip", "netns", "exec", ns, "sysctl", "-q", "-w", "%s=%s" % (key, value))
        if r.returncode == 0:
            self.figures["raised"][key] = value
        return r.returncode == 0

    def plug(self, ns, link, address, extra=()):
        """ns's eth0, the other end of link on the switch's bridge."""
        run("ip", "-n", self.ns_switch, "link", "add", link, "type", "veth", "peer", "name", "eth0",
            "netns", ns, check_rc=True)
        run("ip", "-n", self.ns_switch, "link", "set", link, "master", "br0", "up", check_rc=True)
        run("ip", "-n", ns, "addr", "add", "%s/%d" % (address, PREFIX), "dev", "eth0", check_rc=True)
        for a in extra:
            run("ip", "-n", ns, "addr", "add", "%s/%d" % (a, PREFIX), "dev", "eth0", check_rc=True)
        run("ip", "-n", ns, "link", "set", "eth0", "up", check_rc=True)

    def build_network(self):
        self.netns(self.ns_switch)
        run("ip", "-n", self.ns_switch, "link", "add", "br0", "type", "bridge", check_rc=True)
        run("ip", "-n", self.ns_switch, "link", "set", "br0", "up", check_rc=True)
        for i, ns in enumerate(self.ns_host):
            self.netns(ns)
            self.plug(ns, self.port_link(i), host_address(i))
        for k, ns in enumerate(self.ns_bal):
            self.netns(ns)
            self.plug(ns, "s%db%d" % (self.pid, k + 1), BALANCERS[k])
            # HAProxy binds the virtual address also where keepalived has not put it
            self.sysctl(ns, "net.ipv4.ip_nonlocal_bind", 1)
        self.netns(self.ns_client)
        self.plug(self.ns_client, "s%dc" % self.pid, source_address(0),
                  [source_address(i) for i in range(1, self.sources + 1)])
        # a listen queue for a whole host's clients arriving at once; ports
        # for every connection of a source (client) or to a host (balancer)
        for ns in self.ns_host + self.ns_bal + [self.ns_client]:
            self.sysctl(ns, "net.core.somaxconn", 65535)
            self.sysctl(ns, "net.ipv4.tcp_max_syn_backlog", 65535)
        for ns in self.ns_bal + [self.ns_client]:
            self.sysctl(ns, "net.ipv4.ip_local_port_range", "1024 65535")

    # ---- configuration ----------------------------------------------------

    def generate_haproxy_cfg(self):
        """deploy/haproxy.cfg with its server lines for every host and its
        connection limits for this many slots. Each host is one server line:
        its two instances share the port and the kernel spreads between them."""
        with open(os.path.join(ROOT, "deploy", "haproxy.cfg")) as f:
            text = f.read()
        per_host = INSTANCES_PER_HOST * self.a.slots
        total = per_host * self.a.hosts
        lines = text.splitlines()
        out, section, servers_done, counts = [], "", False, {"global": 0, "server": 0, "default": 0}
        for line in lines:
            m = re.match(r"^(\w+)", line)
            if m:
                section = m.group(1)
            if section == "global" and re.match(r"^\s+maxconn \d+", line):
                line = re.sub(r"maxconn \d+", "maxconn %d" % self.haproxy_maxconn(total), line)
                counts["global"] += 1
            elif re.match(r"^\s+default-server ", line):
                line, n = re.subn(r"maxconn \d+", "maxconn %d" % per_host, line)
                counts["default"] += n
            elif re.match(r"^\s+server ", line):
                counts["server"] += 1
                if servers_done:
                    continue
                servers_done = True
                out += ["    server h%d %s:%d" % (i + 1, host_address(i), PORT) for i in range(self.a.hosts)]
                continue
            out.append(line)
        if counts["global"] != 1 or counts["default"] != 1 or counts["server"] < 1:
            raise RuntimeError("deploy/haproxy.cfg no longer has the lines this rig adapts: %s" % counts)
        with open(self.haproxy_cfg, "w") as f:
            f.write("\n".join(out) + "\n")
        self.figures["haproxy_maxconn_per_host"] = per_host
        # the bulk of the clients spread over the sources stays under the
        # limit; one source alone goes over it in the limit phase
        self.limit = None
        if "WS_PER_SOURCE" in text:
            self.limit = -(-per_host * self.a.hosts // self.sources) + 32
        self.figures["per_source_limit"] = self.limit

    def haproxy_maxconn(self, total):
        """Every client of every host and room for new ones, split over the
        HAProxy processes of a balancer; each client takes two descriptors
        (client and server side), and a process may not have more than the
        hard limit it was started with."""
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        want = (total + 4096 + self.a.haproxy_procs - 1) // self.a.haproxy_procs
        fits = (hard - 256) // 2
        self.figures["haproxy_maxconn_per_process"] = min(want, fits)
        self.figures["descriptor_hard_limit"] = hard
        if want > fits:
            self.figures["haproxy_maxconn_capped_by_descriptors"] = "%d wanted, %d fit in %d descriptors" % (
                want, fits, hard)
        return min(want, fits)

    def keepalived_conf(self, k, advert_s, checker):
        return """global_defs {
    router_id %(tag)sb%(n)d
    enable_script_security
    script_user root
    vrrp_version 3
}
vrrp_script haproxy_alive {
    script "%(checker)s"
    interval 1
    fall 1
    rise 1
}
vrrp_instance ws {
    state %(state)s
    interface eth0
    virtual_router_id 82
    priority %(prio)d
    advert_int %(advert)s
    virtual_ipaddress {
        %(vip)s/%(prefix)d dev eth0
    }
    track_script {
        haproxy_alive
    }
}
""" % {"tag": self.tag, "n": k + 1, "checker": checker, "state": "MASTER" if k == 0 else "BACKUP",
       "prio": 150 if k == 0 else 100, "advert": advert_s, "vip": VIP, "prefix": PREFIX}

    # ---- the rig as a whole ---------------------------------------------------

    def up(self):
        self.build_network()
        self.generate_haproxy_cfg()
        for h in range(self.a.hosts):
            for k in range(INSTANCES_PER_HOST):
                self.instances.append(Instance(self, h, k))
        for i in self.instances:
            i.start()
        if not all(check(i.wait_ready(120), "%s started" % i.name) for i in self.instances):
            return False
        self.balancers = [Balancer(self, k) for k in (0, 1)]
        for b in self.balancers:
            b.start_haproxy()
        for b in self.balancers:
            b.start_keepalived(self.a.advert_s)
        names = {"h%d" % (i + 1) for i in range(self.a.hosts)}
        ok = wait_until(lambda: all(set(b.states()) == names and all(s[0] == "UP" for s in b.states().values())
                                    for b in self.balancers), 60)
        if not check(ok, "every host UP in both balancers: %s" % [b.states() for b in self.balancers]):
            for b in self.balancers:
                with open(os.path.join(self.dir, "b%d.1.haproxy.log" % (b.k + 1))) as f:
                    print(f.read()[-3000:])
            return False
        ok = wait_until(lambda: self.balancers[0].holds_vip() and not self.balancers[1].holds_vip(), 30)
        if not check(ok, "the first balancer holds the virtual address"):
            with open(os.path.join(self.dir, "b1.keepalived.log")) as f:
                print(f.read()[-3000:])
            return False
        self.figures["idle_rss_kb"] = {i.name: rss_kb(i.pid) for i in self.instances}
        self.figures["idle_threads"] = {i.name: threads_of(i.pid) for i in self.instances}
        self.figures["haproxy_idle_rss_kb"] = self.balancers[0].rss_kb()
        return True

    def down(self):
        for i in self.instances:
            i.kill()
        for p in self.procs:
            if p.poll() is None:
                p.kill()
        for b in self.balancers:
            pid = b.vrrp_pid()
            if pid:
                os.kill(pid, signal.SIGKILL)
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        for ns in reversed(self.made):
            run("ip", "netns", "del", ns)
        if not self.a.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    # ---- helpers of the phases -------------------------------------------------

    def active(self):
        for b in self.balancers:
            if b.running() and b.holds_vip():
                return b
        return None

    def connections_by_instance(self):
        """Instance name -> its established WebSocket connections (by ss)."""
        out = {}
        for h, ns in enumerate(self.ns_host):
            for _ in range(3):
                r = run("ip", "netns", "exec", ns, "ss", "-Htnp", "state", "established",
                        "( sport = :%d )" % PORT, timeout=60)
                if r.returncode == 0:
                    break
                print("ss in %s: %s" % (ns, r.stderr.strip()), flush=True)
            pids = re.findall(r"pid=(\d+),", r.stdout)
            for i in self.instances:
                if i.host == h:
                    out[i.name] = pids.count(str(i.pid))
        return out

    def queued(self, inst):
        """Connections in inst's listen queue, not yet taken by a slot."""
        r = run("ip", "netns", "exec", self.ns_host[inst.host], "ss", "-Hltnp", "( sport = :%d )" % PORT)
        for line in r.stdout.splitlines():
            if "pid=%d," % inst.pid in line:
                return int(line.split()[1])
        return 0

    def set_host(self, host, state):
        for b in self.balancers:
            if b.running():
                b.api("set server wsserver/h%d state %s" % (host + 1, state))

    def load(self, name, clients, *args, sources=None):
        n = sources or self.sources
        threads = max(1, min(self.a.client_threads, clients))
        return Load(self, name, ["-c", clients, "-t", threads, "--mix", MIX, "--insecure",
                                 "--bind", "%s+%d" % (source_address(1), n)] + list(args))

    def wait_open(self, load, n, timeout):
        return wait_until(lambda: load.open_now() >= n, timeout)

    def phase(self, name, figures):
        self.figures["phases"][name] = figures
        print("== %s: %s" % (name, json.dumps(figures)), flush=True)


# ---- the phases -------------------------------------------------------------

def phase_hold(rig):
    """Clients through the virtual address until all are open (every slot,
    at full size), then held a minute with updates flowing."""
    a = rig.a
    clients = a.clients or int(rig.a.hosts * INSTANCES_PER_HOST * a.slots * a.fill)
    load = rig.load("hold", clients, "--interval", a.interval_s, "--reconnect", "--timeout", a.retry_s,
                    "--ramp", a.ramp_s, "-w", 0, "-d", 3600)
    reached = rig.wait_open(load, clients, a.ramp_s + a.settle_s)
    t_all = time.time()
    time.sleep(a.hold_s / 2)
    spread = rig.connections_by_instance()
    rss = {i.name: rss_kb(i.pid) for i in rig.instances}
    threads = {i.name: threads_of(i.pid) for i in rig.instances}
    haproxy_rss = rig.balancers[0].rss_kb()
    time.sleep(max(0, t_all + a.hold_s - time.time()))
    t_end = time.time()
    r = load.finish()
    held = sum(spread.values())
    seen = [n for t, n in load.progress() if t_all <= t <= t_end]
    ends = [e for e in load.events.rows if e[3] in ("going-away", "other-close", "cut") and t_all <= e[0] <= t_end]
    per_conn = [(rss[n] - rig.figures["idle_rss_kb"][n]) / spread[n] for n in spread if spread[n] > 0]
    f = {"command": load.command, "offered": clients, "all_open_after_s": round(t_all - load.started, 1)
         if reached else None, "held_s": a.hold_s, "fewest_open_while_held": min(seen) if seen else None,
         "ended_while_held": len(ends), "held_by_instance": spread, "held_sum": held,
         "spread_min": min(spread.values()), "spread_max": max(spread.values()),
         "replies": r.get("replies_total"), "replies_per_s": round(r.get("replies_total", 0) / max(1, t_end - load.started), 1),
         "malformed": r.get("malformed"), "opened_by_kind": r.get("opened"),
         "retries_before_all_open": r.get("errors"), "of_them_timeouts": r.get("timeouts"),
         "instance_rss_kb": rss, "instance_threads": threads,
         "rss_kb_per_connection": round(sum(per_conn) / len(per_conn), 1) if per_conn else None,
         "haproxy_rss_kb": haproxy_rss,
         "haproxy_rss_kb_per_connection": round((haproxy_rss - rig.figures["haproxy_idle_rss_kb"]) / max(1, held), 1)}
    rig.phase("hold", f)
    check(r.get("malformed") == 0, "hold: every reply valid")
    check(all(n > 0 for n in spread.values()), "hold: every instance holds clients: %s" % spread)
    if a.strict:
        check(reached and f["fewest_open_while_held"] == clients and not ends,
              "hold: all %d clients open at once and held (fewest open: %s, ended: %d)"
              % (clients, f["fewest_open_while_held"], len(ends)))
        check(r.get("replies_total", 0) >= clients * a.hold_s / a.interval_s / 2, "hold: updates flowed")


def phase_capacity(rig):
    """Every slot asked for: first of one host alone (the others in
    maintenance), then of all hosts."""
    a = rig.a
    per_host = INSTANCES_PER_HOST * a.slots
    f = {}
    for what, hosts in (("one_host", 1), ("all_hosts", a.hosts)):
        for h in range(hosts, a.hosts):
            rig.set_host(h, "maint")
        offered = per_host * hosts
        ramp = a.ramp_s * hosts / a.hosts
        load = rig.load("capacity-" + what, offered, "--interval", a.interval_s, "--reconnect", "--timeout",
                        a.retry_s, "--ramp", ramp, "-w", 0, "-d", 3600)
        reached = rig.wait_open(load, offered, ramp + a.settle_s)
        t_all = time.time()
        spread = {n: c for n, c in rig.connections_by_instance().items() if int(n[1:].split(".")[0]) <= hosts}
        time.sleep(max(0, t_all + 5 - time.time()))
        t_end = time.time()
        r = load.finish()
        seen = [n for t, n in load.progress() if t_all <= t <= t_end]
        r["min_open"] = min(seen) if seen else 0
        for h in range(hosts, a.hosts):
            rig.set_host(h, "ready")
        wait_until(lambda: all(s[0] == "UP" for s in rig.active().states().values()), 30)
        f[what] = {"command": load.command, "offered": offered,
                   "all_open_after_s": round(t_all - load.started, 1) if reached else None,
                   "fewest_open": r.get("min_open"), "by_instance": spread, "malformed": r.get("malformed")}
        check(r.get("malformed") == 0, "capacity, %s: every reply valid" % what)
        # the kernel hashes a host's clients over its two instances: one fills
        # first, and the clients it queues wait for its slots, not its sibling's
        check(spread and all(n > 0 for n in spread.values()) and r.get("min_open", 0) > a.slots * hosts,
              "capacity, %s: more than one instance's slots a host: %s" % (what, f[what]))
    one, every = f["one_host"]["fewest_open"], f["all_hosts"]["fewest_open"]
    f["ratio"] = round(every / one, 2) if one and every else None
    rig.phase("capacity", f)


def phase_rolling(rig):
    """Every instance in turn: drained in both balancers, SIGTERM, exit 0,
    started, enabled; clients held and new clients arriving all along."""
    a = rig.a
    # held clients do not come back once cut: each stop's count is its own,
    # and when every instance has restarted every held client has had its close
    held_n = rig.a.hosts * INSTANCES_PER_HOST * a.slots // 2
    held = rig.load("rolling-held", held_n, "--interval", a.interval_s, "--ramp", a.ramp_s / 2, "-w", 0,
                    "-d", 3600)
    arrivals = rig.load("rolling-new", a.arrivals, "--arrivals", "--timeout", a.retry_s, "--interval", 0.05,
                        "-w", 0, "-d", 3600)
    rig.wait_open(held, held_n, a.ramp_s + 30)
    steps = []
    for inst in rig.instances:
        rig.set_host(inst.host, "drain")
        # what the balancer sent before the drain has reached a slot
        time.sleep(0.5)
        wait_until(lambda: rig.queued(inst) == 0, 10)
        n = rig.connections_by_instance()[inst.name]
        t0 = time.time()
        status = inst.stop()
        t1 = time.time()
        inst.start()
        started = inst.wait_ready()
        rig.set_host(inst.host, "ready")
        up = wait_until(lambda: all(b.states().get("h%d" % (inst.host + 1), ("",))[0] == "UP"
                                    for b in rig.balancers), 30)
        steps.append({"instance": inst.name, "held": n, "exit": status, "stop_s": round(t1 - t0, 2),
                      "t0": t0, "t1": t1, "started": started, "up": up})
    time.sleep(1)
    rh = held.finish()
    rn = arrivals.finish()
    # one instance stops at a time: every going-away close until the next
    # stop began is this one's (event times are whole ms, cut down)
    for s, nxt in zip(steps, steps[1:] + [None]):
        last = held.events.of("going-away", s["t0"] - 0.002, nxt["t0"] - 0.002 if nxt else None)
        s["going_away"] = len(last)
        s["clients_saw_close_within_s"] = round(last[-1][0] - s["t0"], 3) if last else None
    f = {"command_held": held.command, "command_new": arrivals.command, "held": held_n,
         "instances_restarted": len(steps), "exit_statuses": sorted({s["exit"] for s in steps}, key=str),
         "longest_stop_s": max(s["stop_s"] for s in steps),
         "held_cut_by_stops": sum(s["held"] for s in steps), "going_away_seen": rh.get("ended_going_away"),
         "other_close": rh.get("ended_other_code"), "cut_without_close": rh.get("ended_cut"),
         "new_clients_answered": rn.get("replies_total"), "new_clients_unanswered": rn.get("errors"),
         "malformed": (rh.get("malformed", 0) + rn.get("malformed", 0)),
         "steps": [{k: v for k, v in s.items() if k not in ("t0", "t1")} for s in steps]}
    rig.phase("rolling", f)
    check(all(s["exit"] == 0 for s in steps), "rolling: every instance exits 0 after SIGTERM: %s"
          % [(s["instance"], s["exit"]) for s in steps])
    check(all(s["started"] and s["up"] for s in steps), "rolling: every instance started and UP again")
    # the count of connections can catch a balancer's health check on its way
    check(all(0 <= s["held"] - s["going_away"] <= len(rig.balancers) * a.haproxy_procs for s in steps),
          "rolling: each stopped instance's clients got the going-away close: %s"
          % [(s["instance"], s["held"], s["going_away"]) for s in steps])
    check(rh.get("ended_cut") == 0 and rh.get("ended_other_code") == 0 and rh.get("errors") == 0,
          "rolling: no held client ended without the going-away close")
    check(rh.get("ended_going_away") == held_n and rh.get("min_open") is not None,
          "rolling: every held client got its going-away close once all had restarted (%s of %d)"
          % (rh.get("ended_going_away"), held_n))
    check(rn.get("errors") == 0 and rn.get("replies_total", 0) > 0,
          "rolling: 0 new clients unanswered (%s answered, %s unanswered)"
          % (rn.get("replies_total"), rn.get("errors")))
    check(f["malformed"] == 0, "rolling: every reply valid")


def cert_digest(pem_path):
    with open(pem_path) as f:
        text = f.read()
    end = "-----END CERTIFICATE-----"
    return hashlib.sha256(ssl.PEM_cert_to_DER_cert(text[:text.index(end) + len(end)])).hexdigest()


# run in the client namespace: the certificate digest of n TLS connections
# through the virtual address, one a line
SEEN_CERTS = """
import hashlib, socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
for _ in range(int(sys.argv[3])):
    with socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10) as s:
        with ctx.wrap_socket(s) as t:
            print(hashlib.sha256(t.getpeercert(binary_form=True)).hexdigest(), flush=True)
"""


def phase_reload(rig):
    """A new certificate for every instance, SIGHUP to each in turn, while
    clients are held and new ones arrive: none dropped, new TLS clients
    see only new certificates."""
    a = rig.a
    held_n = a.event_held
    held = rig.load("reload-held", held_n, "--interval", a.interval_s, "-w", 0, "-d", 3600, "--ramp", 1)
    arrivals = rig.load("reload-new", a.arrivals, "--arrivals", "--timeout", a.retry_s, "--interval", 0.05,
                        "-w", 0, "-d", 3600)
    rig.wait_open(held, held_n, 30)
    old = {cert_digest(os.path.join(i.dir, "localhost.pem")) for i in rig.instances}
    new, reloaded = set(), []
    t0 = time.time()
    for inst in rig.instances:
        pem = os.path.join(inst.dir, "localhost.pem")
        run(os.path.join(ROOT, "scripts", "make-cert.sh"), pem + ".new", timeout=120, check_rc=True)
        os.replace(pem + ".new", pem)
        new.add(cert_digest(pem))
        before = inst.read("stdout.log").count("certificate reloaded:")
        os.kill(inst.pid, signal.SIGHUP)
        reloaded.append(wait_until(lambda: inst.read("stdout.log").count("certificate reloaded:") > before, 30))
    t1 = time.time()
    probe = run("ip", "netns", "exec", rig.ns_client, sys.executable, "-c", SEEN_CERTS, VIP, str(PORT),
                str(8 * len(rig.instances)), timeout=120)
    seen = probe.stdout.split()
    time.sleep(1)
    rh = held.finish()
    rn = arrivals.finish()
    f = {"command_held": held.command, "command_new": arrivals.command, "held": held_n,
         "instances_reloaded": sum(reloaded), "rollout_s": round(t1 - t0, 1),
         "held_ended": rh.get("ended_going_away", 0) + rh.get("ended_other_code", 0) + rh.get("ended_cut", 0),
         "held_errors": rh.get("errors"),
         "new_clients_answered": rn.get("replies_total"), "new_clients_unanswered": rn.get("errors"),
         "tls_probes": len(seen), "probes_with_new_certificate": sum(1 for d in seen if d in new),
         "probes_with_old_certificate": sum(1 for d in seen if d in old),
         "new_certificates_seen": len(set(seen) & new)}
    rig.phase("reload", f)
    check(all(reloaded), "reload: every instance reloaded its certificate")
    check(f["held_ended"] == 0 and rh.get("errors") == 0, "reload: no held client dropped: %s" % f)
    check(rn.get("errors") == 0 and rn.get("replies_total", 0) > 0, "reload: 0 new clients unanswered")
    check(len(seen) == 8 * len(rig.instances) and f["probes_with_new_certificate"] == len(seen)
          and f["new_certificates_seen"] > 1, "reload: new TLS clients see only new certificates: %s" % f)


def phase_limit(rig):
    """The per-source limit: one source beyond it, others served."""
    if rig.limit is None:
        rig.phase("limit", {"skipped": "deploy/haproxy.cfg sets no per-source limit (WS_PER_SOURCE)"})
        return
    lim = rig.limit
    # Each HAProxy process keeps its own table: with several on one address
    # a source may hold up to the limit in each, and the kernel spreads its
    # connections over them.
    procs = rig.a.haproxy_procs
    asked = (lim + 10) * procs
    # the source's clients come one after another (a ramp): HAProxy counts
    # connections of a burst before the refused ones have gone, and may then
    # refuse a few more than the excess
    one = Load(rig, "limit-one", ["-c", asked, "-t", 2, "--insecure", "--mix", MIX, "--interval", 1,
                                  "--bind", source_address(0), "--ramp", 1.5, "-w", 3, "-d", 3])
    others = rig.load("limit-others", 16, "--arrivals", "--timeout", rig.a.retry_s, "-w", 0, "-d", 6)
    one.proc.wait(30)
    others.proc.wait(30)
    r1 = one.finish()
    r2 = others.finish()
    f = {"limit": lim, "haproxy_processes": procs, "command_one_source": one.command, "one_source_asked": asked,
         "one_source_open": r1.get("min_open"), "one_source_refused": r1.get("errors"),
         "command_others": others.command, "others_answered": r2.get("replies_total"),
         "others_unanswered": r2.get("errors")}
    rig.phase("limit", f)
    if procs == 1:
        check(r1.get("min_open") == lim and r1.get("errors", 0) >= 10,
              "limit: one source holds %d, the rest refused: %s" % (lim, f))
    else:
        check(lim <= r1.get("min_open", 0) <= lim * procs and r1.get("errors", 0) >= 10,
              "limit: one source holds between %d and %d (%d processes), the rest refused: %s"
              % (lim, lim * procs, procs, f))
    check(r2.get("errors") == 0 and r2.get("replies_total", 0) > 0, "limit: other sources served")


def phase_hostloss(rig):
    """The last host's link cut: DOWN in the balancer, new clients to the rest."""
    a = rig.a
    lost = a.hosts - 1
    name = "h%d" % (lost + 1)
    held_n = a.event_held
    held = rig.load("hostloss-held", held_n, "--interval", a.interval_s, "-w", 0, "-d", 3600,
                    "--ramp", 1)
    arrivals = rig.load("hostloss-new", a.arrivals, "--arrivals", "--timeout", 10, "--interval", 0.05,
                        "-w", 0, "-d", 3600)
    rig.wait_open(held, held_n, 30)
    time.sleep(1)
    b = rig.active()
    t_cut = time.time()
    run("ip", "-n", rig.ns_switch, "link", "set", rig.port_link(lost), "down", check_rc=True)
    marked = wait_until(lambda: b.states().get(name, ("",))[0].startswith("DOWN"), 30)
    t_down = time.time()
    time.sleep(3)
    rh = held.finish()
    rn = arrivals.finish()
    run("ip", "-n", rig.ns_switch, "link", "set", rig.port_link(lost), "up", check_rc=True)
    back = wait_until(lambda: all(s[0] == "UP" for s in b.states().values()), 30)
    ev = arrivals.events
    f = {"command_new": arrivals.command, "down_after_s": round(t_down - t_cut, 2),
         "check_bound_s": "inter 2s x fall 2 + timeout check 2s = 6",
         "new_unanswered_before_down": len(ev.of("unanswered", began_since=t_cut - 10, until=t_down)),
         "new_answered_after_down": len(ev.of("answered", began_since=t_down)),
         "new_unanswered_after_down": len(ev.of("unanswered", began_since=t_down)),
         "held_on_lost_host_ended": rh.get("ended_cut", 0) + rh.get("ended_other_code", 0),
         "up_again": back}
    rig.phase("hostloss", f)
    check(marked and t_down - t_cut <= 6.5, "hostloss: %s DOWN within the check interval (%.1f s)"
          % (name, t_down - t_cut))
    check(f["new_unanswered_after_down"] == 0 and f["new_answered_after_down"] > 0,
          "hostloss: every new client after the mark answered: %s" % f)
    check(back, "hostloss: the host UP again once its link is back")


def phase_haproxydies(rig):
    """SIGKILL to HAProxy alone on the balancer holding the address: its
    keepalived sees it gone (the track script, every second) and gives the
    address away at once; then HAProxy is started again there and the
    address comes back (that balancer has the higher priority)."""
    a = rig.a
    b1, b2 = rig.balancers
    held_n = a.event_held
    held = rig.load("haproxydies-held", held_n, "--interval", a.interval_s, "--reconnect", "--timeout",
                    a.retry_s, "-w", 0, "-d", 3600, "--ramp", 1)
    arrivals = rig.load("haproxydies-new", a.arrivals, "--arrivals", "--timeout", 2, "--interval", 0.05,
                        "-w", 0, "-d", 3600)
    rig.wait_open(held, held_n, 30)
    time.sleep(1)
    t_kill = time.time()
    for p in b1.haproxies:
        p.kill()
    for p in b1.haproxies:
        p.wait()
    moved = wait_until(lambda: b2.holds_vip() and not b1.holds_vip(), 30)
    t_vip = time.time()
    wait_until(lambda: held.open_now() >= held_n, 20)
    time.sleep(2)
    rh = held.finish()
    rn = arrivals.finish()
    first_served = [e[0] for e in arrivals.events.of("answered", since=t_kill, began_since=t_kill)]
    f = {"command_held": held.command, "command_new": arrivals.command, "advert_int_s": a.advert_s,
         "track_interval_s": 1, "vip_moved_after_s": round(t_vip - t_kill, 2) if moved else None,
         "held": held_n, "held_ended": rh.get("ended_cut", 0) + rh.get("ended_other_code", 0)
         + rh.get("ended_going_away", 0),
         "first_new_client_served_after_s": round(min(first_served) - t_kill, 2) if first_served else None,
         "new_unanswered_after_move": len(arrivals.events.of("unanswered", began_since=t_vip)),
         "new_answered_after_move": len(arrivals.events.of("answered", began_since=t_vip))}
    b1.start_haproxy()
    back = wait_until(lambda: b1.holds_vip() and all(st[0] == "UP" for st in b1.states().values()), 60)
    f["address_back_on_restart"] = back
    rig.phase("haproxydies", f)
    check(moved, "haproxydies: the address moves when HAProxy alone dies")
    check(f["new_unanswered_after_move"] == 0 and f["new_answered_after_move"] > 0,
          "haproxydies: 0 new clients lost after the move: %s" % f)
    # the track script runs every second, then the other takes over at once
    check(moved and t_vip - t_kill <= 1 + a.advert_s + 0.5,
          "haproxydies: the address moves within the track interval and one advertisement: %s" % f)
    check(back, "haproxydies: the address back on the first balancer once its HAProxy runs again")


def phase_failover(rig):
    """SIGKILL to the balancer holding the address (HAProxy and keepalived)."""
    a = rig.a
    held_n = a.event_held
    held = rig.load("failover-held", held_n, "--interval", a.interval_s, "--reconnect", "--timeout", a.retry_s,
                    "-w", 0, "-d", 3600, "--ramp", 1)
    arrivals = rig.load("failover-new", a.arrivals, "--arrivals", "--timeout", 2, "--interval", 0.05,
                        "-w", 0, "-d", 3600)
    rig.wait_open(held, held_n, 30)
    time.sleep(1)
    dead, survivor = rig.balancers
    t_kill = time.time()
    dead.kill()
    moved = wait_until(lambda: survivor.holds_vip(), 30)
    t_vip = time.time()
    wait_until(lambda: held.open_now() >= held_n, 20)
    time.sleep(3)
    rh = held.finish()
    rn = arrivals.finish()
    ends = [e[0] for e in held.events.rows if e[3] in ("cut", "other-close", "going-away") and e[0] >= t_kill]
    first_served = [e[0] for e in arrivals.events.of("answered", since=t_kill, began_since=t_kill)]
    reopened = held.events.of("open", since=t_kill)
    f = {"command_held": held.command, "command_new": arrivals.command, "advert_int_s": a.advert_s,
         "master_down_interval_s": round(3 * a.advert_s + (256 - 100) / 256.0 * a.advert_s, 2),
         "vip_moved_after_s": round(t_vip - t_kill, 2) if moved else None,
         "held_ended": len(ends), "held": held_n,
         "held_saw_end_within_s": round(max(ends) - t_kill, 3) if ends else None,
         "held_saw_end_median_s": round(sorted(ends)[len(ends) // 2] - t_kill, 3) if ends else None,
         "first_new_client_served_after_s": round(min(first_served) - t_kill, 2) if first_served else None,
         "new_unanswered_during_move": len(arrivals.events.of("unanswered", began_since=t_kill - 2, until=t_vip)),
         "new_unanswered_after_move": len(arrivals.events.of("unanswered", began_since=t_vip)),
         "new_answered_after_move": len(arrivals.events.of("answered", began_since=t_vip)),
         "held_reconnected": len(reopened), "malformed": rh.get("malformed", 0) + rn.get("malformed", 0)}
    rig.phase("failover", f)
    check(moved, "failover: the virtual address moves to the other balancer")
    check(len(ends) == held_n, "failover: every client of the dead balancer sees the end (%d of %d)"
          % (len(ends), held_n))
    check(f["new_unanswered_after_move"] == 0 and f["new_answered_after_move"] > 0,
          "failover: 0 new clients lost after the move: %s" % f)
    check(f["first_new_client_served_after_s"] is not None
          and f["first_new_client_served_after_s"] <= f["master_down_interval_s"] + 1.0,
          "failover: new clients served by the survivor within the master-down interval: %s" % f)
    check(len(reopened) >= held_n, "failover: the cut clients connect again through the survivor")


def sweep():
    """Namespaces of earlier runs whose process is gone (killed by a time-out)."""
    r = run("ip", "netns", "list")
    for line in r.stdout.splitlines():
        m = re.match(r"^(wsscale(\d+)\w+)", line)
        if m and not os.path.exists("/proc/%s" % m.group(2)):
            pids = run("ip", "netns", "pids", m.group(1)).stdout.split()
            for p in pids:
                try:
                    os.kill(int(p), signal.SIGKILL)
                except (OSError, ValueError):
                    pass
            run("ip", "netns", "del", m.group(1))


def summary(fig):
    """(what, figure) rows of the phases that ran."""
    p = fig["phases"]
    rows = []
    g = lambda name: p.get(name) if p.get(name) and "skipped" not in p[name] else None  # noqa: E731
    for name in PHASES:
        if p.get(name) and "skipped" in p[name]:
            rows.append((name, "not run: " + p[name]["skipped"]))
    h = g("hold")
    if h:
        kinds = h["opened_by_kind"] or {}
        rows.append(("held through the virtual address", "%s of %s open at once (ws %s, wss %s, two-key %s), "
                     "fewest open in the %.0f s held: %s, ended: %s; replies %s, malformed %s"
                     % (h["held_sum"], h["offered"], kinds.get("ws"), kinds.get("wss"), kinds.get("two_key"),
                        h["held_s"], h["fewest_open_while_held"], h["ended_while_held"], h["replies"],
                        h["malformed"])))
        rows.append(("spread over the instances", "%d instances, %s to %s each"
                     % (len(h["held_by_instance"]), h["spread_min"], h["spread_max"])))
        rows.append(("memory", "%s KB resident a connection (instance), %s KB (HAProxy)"
                     % (h["rss_kb_per_connection"], h["haproxy_rss_kb_per_connection"])))
    c = g("capacity")
    if c:
        rows.append(("capacity", "one host %s, all %d hosts %s: %sx"
                     % (c["one_host"]["fewest_open"], fig["hosts"], c["all_hosts"]["fewest_open"], c["ratio"])))
    r = g("rolling")
    if r:
        rows.append(("rolling restart", "%s instances, exit statuses %s, longest stop %s s; held clients cut %s, "
                     "going-away closes %s, other ends %s; new clients answered %s, unanswered %s"
                     % (r["instances_restarted"], r["exit_statuses"], r["longest_stop_s"], r["held_cut_by_stops"],
                        r["going_away_seen"], (r["other_close"] or 0) + (r["cut_without_close"] or 0),
                        r["new_clients_answered"], r["new_clients_unanswered"])))
    r = g("reload")
    if r:
        rows.append(("certificate rollout", "%s instances reloaded in %s s; held %s, dropped %s; new clients "
                     "unanswered %s; %s of %s TLS probes saw a new certificate"
                     % (r["instances_reloaded"], r["rollout_s"], r["held"], r["held_ended"],
                        r["new_clients_unanswered"], r["probes_with_new_certificate"], r["tls_probes"])))
    r = g("limit")
    if r:
        rows.append(("per-source limit", "limit %s (%s HAProxy process(es)): one source asked %s, held %s, "
                     "refused %s; other sources answered %s, unanswered %s"
                     % (r["limit"], r["haproxy_processes"], r["one_source_asked"], r["one_source_open"],
                        r["one_source_refused"], r["others_answered"], r["others_unanswered"])))
    r = g("hostloss")
    if r:
        rows.append(("host lost", "DOWN after %s s (%s); new clients after it answered %s, unanswered %s"
                     % (r["down_after_s"], r["check_bound_s"], r["new_answered_after_down"],
                        r["new_unanswered_after_down"])))
    r = g("haproxydies")
    if r:
        rows.append(("HAProxy alone killed", "address moved after %s s (track script every %s s); first new "
                     "client served after %s s; new clients lost after the move: %s (answered %s); back on "
                     "its HAProxy's restart: %s"
                     % (r["vip_moved_after_s"], r["track_interval_s"], r["first_new_client_served_after_s"],
                        r["new_unanswered_after_move"], r["new_answered_after_move"], r["address_back_on_restart"])))
    r = g("failover")
    if r:
        rows.append(("balancer killed", "address moved after %s s (master-down interval %s s); its %s clients "
                     "saw the end within %s s (median %s s); first new client served after %s s; new clients "
                     "lost after the move: %s (answered %s)"
                     % (r["vip_moved_after_s"], r["master_down_interval_s"], r["held_ended"],
                        r["held_saw_end_within_s"], r["held_saw_end_median_s"],
                        r["first_new_client_served_after_s"], r["new_unanswered_after_move"],
                        r["new_answered_after_move"])))
    return rows


def markdown(fig):
    """The figures as a page: the set-up, then each phase with its commands
    and its figures."""
    out = ["# Scale rig: %d hosts x %d instances x %d slots" % (fig["hosts"], INSTANCES_PER_HOST, fig["slots"]),
           "", "Written by `tests/scale/scale_rig.py` (see the command at the end). The hosts, the"
           " balancers and the clients share this machine's CPUs: these are figures of connections"
           " held and of what happens to them, not of replies per second.", ""]
    out += ["| shown | figure |", "|---|---|"] + ["| %s | %s |" % row for row in summary(fig)] + [""]
    setup = {k: v for k, v in fig.items() if k not in ("phases", "idle_rss_kb", "idle_threads")}
    out += ["| set-up | |", "|---|---|"] + ["| %s | %s |" % (k, v) for k, v in setup.items()] + [""]
    for name in PHASES:
        p = fig["phases"].get(name)
        if p is None:
            continue
        out += ["## %s" % name, ""]
        flat = {}
        for k, v in p.items():
            if isinstance(v, dict) and "command" in v:
                flat.update({"%s %s" % (k, kk): vv for kk, vv in v.items()})
            elif k != "steps":
                flat[k] = v
        for k in [k for k in flat if "command" in k]:
            out += ["    %s" % flat.pop(k)]
        out += ["", "| figure | value |", "|---|---|"]
        out += ["| %s | %s |" % (k, json.dumps(v) if isinstance(v, (dict, list)) else v) for k, v in flat.items()]
        if p.get("steps"):
            keys = list(p["steps"][0])
            out += ["", "| " + " | ".join(keys) + " |", "|" + "---|" * len(keys)]
            out += ["| " + " | ".join(str(st.get(k)) for k in keys) + " |" for st in p["steps"]]
        out.append("")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary")
    ap.add_argument("--wsbench")
    ap.add_argument("--hosts", type=int, default=4)
    ap.add_argument("--slots", type=int, default=64, help="slots of the binary's build")
    ap.add_argument("--clients", type=int, default=0, help="held in the hold phase; 0: --fill of the slots")
    ap.add_argument("--fill", type=float, default=0.75, help="share of every slot held in the hold phase")
    ap.add_argument("--hold-s", type=float, default=10)
    ap.add_argument("--ramp-s", type=float, default=3)
    ap.add_argument("--settle-s", type=float, default=5)
    ap.add_argument("--interval-s", type=float, default=1, help="between a held client's updates")
    ap.add_argument("--retry-s", type=float, default=5, help="a client not upgraded by then tries again")
    ap.add_argument("--arrivals", type=int, default=8, help="new clients arriving at once")
    ap.add_argument("--event-held", type=int, default=64, help="clients held through host loss and failover")
    ap.add_argument("--advert-s", type=float, default=1, help="VRRP advertisement interval")
    ap.add_argument("--sources", type=int, default=16, help="client source addresses")
    ap.add_argument("--client-threads", type=int, default=4)
    ap.add_argument("--haproxy-procs", type=int, default=1,
                    help="HAProxy processes per balancer, on one address (descriptor limits)")
    ap.add_argument("--phases", default=",".join(PHASES))
    ap.add_argument("--strict", action="store_true", help="every held figure must be exact")
    ap.add_argument("--results")
    ap.add_argument("--markdown")
    ap.add_argument("--keep", action="store_true", help="keep the run's directory")
    ap.add_argument("--render", metavar="JSON", help="only write --markdown from the figures of an earlier run")
    a = ap.parse_args()
    if a.render:
        with open(a.render) as f, open(a.markdown, "w") as out:
            out.write(markdown(json.load(f)))
        sys.exit(0)
    if os.geteuid() != 0:
        skip("network namespaces need root")
    for tool in ("ip", "ss", "keepalived", "haproxy"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            skip("%s not installed (scripts/install-optional.sh installs it)" % tool)
    for path in (a.binary, a.wsbench):
        if not path or not os.access(path, os.X_OK):
            skip("%s not built" % path)
    sweep()
    rig = Rig(a)

    def on_signal(signum, frame):
        raise SystemExit("stopped by signal %d" % signum)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    started = time.time()
    try:
        try:
            ok = rig.up()
        except RuntimeError as e:
            check(False, "rig set-up: %s" % e)
            ok = False
        if ok:
            for name in a.phases.split(","):
                globals()["phase_" + name](rig)
    finally:
        rig.figures["elapsed_s"] = round(time.time() - started, 1)
        rig.down()
        print("rig removed; %.0f s in all; run directory %s" % (time.time() - started,
                                                               rig.dir if a.keep else "(removed)"), flush=True)
    if a.results:
        with open(a.results, "w") as f:
            json.dump(rig.figures, f, indent=1)
    if a.markdown:
        with open(a.markdown, "w") as f:
            f.write(markdown(rig.figures))


main()
wstest.finish()
