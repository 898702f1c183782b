"""haproxy_test.py -- deploy/haproxy.cfg in front of two instances: the health
check needs a real 101 (a listener that answers otherwise stays DOWN), ws and
wss go through with each instance's own certificate, leastconn uses both
instances; then one instance stops while clients keep coming, no client that
starts after it is gone is refused, and HAProxy marks it DOWN.
  netns:    each instance on the same port of its own address, in a network
            namespace of its own that the test makes and removes
  loopback: the instances on two ports of 127.0.0.1
  --proxy   (for instances built with WS_PROXY_PROTOCOL=1): HAProxy sends
            them a PROXY v2 header, and their SYN lines show each client's
            own port
  --restart (for instances built with a clean stop): a rolling restart, each
            instance drained in HAProxy, stopped with SIGTERM, started and
            enabled again, while clients keep coming; none is lost
Usage: haproxy_test.py netns|loopback CONFIG FRONTEND_PORT BINARY_A PORT_A
       [BINARY_B PORT_B] [--proxy] [--restart]"""
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import wstest  # noqa: E402
from wstest import check, wait_until  # noqa: E402
import haproxy_api  # noqa: E402

flags = {a for a in sys.argv[1:] if a.startswith("--")}
args = [a for a in sys.argv[1:] if not a.startswith("--")]
mode, config, front_port = args[0], args[1], int(args[2])
binary_a, port_a = args[3], int(args[4])
binary_b, port_b = (args[5], int(args[6])) if len(args) > 6 else (binary_a, port_a)
HELD = 40          # clients open at once through the balancer
PER_SOURCE = HELD  # connections one client address may hold
SLOTS = 2 * 30     # what the balancer sends the instances at most (maxconn)
HARD_STOP = 2      # seconds a stopping balancer waits for open connections
STREAMS = 4        # client loops that keep coming while an instance stops
UPDATES = rb">>>>> sending updated data to client:"


def skip(why):
    print("SKIP: " + why)
    sys.exit(77)


def run(*cmd):
    return subprocess.run(list(cmd), capture_output=True, text=True, timeout=30)


class Namespaces:
    """Two "machines": a namespace each, joined to this one by a veth pair
    on a /30 of 198.18.0.0/15 (the range kept for network tests)."""

    def __init__(self, port):
        self.net = "198.18.%d" % (port % 256)
        self.names = ["wsdep%d%s" % (port, c) for c in "ab"]
        self.links = ["wsd%d%s" % (port, c) for c in "ab"]

    def address(self, k):
        return "%s.%d" % (self.net, 4 * k + 2)

    def prefix(self, k):
        return ["ip", "netns", "exec", self.names[k]]

    def up(self):
        self.down()
        for k, (ns, link) in enumerate(zip(self.names, self.links)):
            for cmd in (("ip", "netns", "add", ns),
                        ("ip", "link", "add", link, "type", "veth", "peer", "name", "eth0",
                         "netns", ns),
                        ("ip", "addr", "add", "%s.%d/30" % (self.net, 4 * k + 1), "dev", link),
                        ("ip", "link", "set", link, "up"),
                        ("ip", "-n", ns, "addr", "add", self.address(k) + "/30", "dev", "eth0"),
                        ("ip", "-n", ns, "link", "set", "eth0", "up"),
                        ("ip", "-n", ns, "link", "set", "lo", "up")):
                r = run(*cmd)
                if r.returncode != 0:
                    return "%s: %s" % (" ".join(cmd), r.stderr.strip())
        return None

    def down(self):
        for ns, link in zip(self.names, self.links):
            run("ip", "netns", "del", ns)     # takes its end of the veth pair along
            run("ip", "link", "del", link)


class Balancer:
    def __init__(self, haproxy, servers):
        self.dir = tempfile.mkdtemp(prefix="wshaproxy-")
        self.socket = os.path.join(self.dir, "admin.sock")
        self.log = os.path.join(self.dir, "haproxy.log")
        env = dict(os.environ, WS_FRONTEND="127.0.0.1:%d" % front_port,
                   WS_SERVER_1=servers[0], WS_SERVER_2=servers[1], WS_HAPROXY_SOCKET=self.socket,
                   WS_HAPROXY_LOG="stdout", WS_PER_SOURCE=str(PER_SOURCE),
                   WS_HARD_STOP_AFTER="%ds" % HARD_STOP)
        if "--proxy" in flags:
            env["WS_SERVER_OPTIONS"] = "send-proxy-v2 check-send-proxy"
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen([haproxy, "-db", "-f", config], env=env, stdout=log,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def api(self, command):
        """One command of the runtime API; its answer."""
        return haproxy_api.api(self.socket, command)

    def states(self):
        """Server name -> (status, check status) of the instances' backend."""
        return haproxy_api.server_states(self.socket)

    def sessions(self, name):
        """(open, total) sessions the balancer has sent to the instance name."""
        r = haproxy_api.server_rows(self.socket).get(name, {})
        return int(r.get("scur") or 0), int(r.get("stot") or 0)

    def up(self, name):
        return self.states().get(name, ("", ""))[0] == "UP"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=wstest.WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=wstest.WAIT)
        shutil.rmtree(self.dir, ignore_errors=True)


def pem_der(path):
    with open(path) as f:
        text = f.read()
    end = "-----END CERTIFICATE-----"
    return ssl.PEM_cert_to_DER_cert(text[:text.index(end) + len(end)])


def client(tls, hold=None, ports=None, source=None, timeout=wstest.WAIT):
    """One client through the balancer, from 127.0.0.1 or the source address:
    (answered, certificate seen, socket when held); its own port goes into
    ports."""
    got = wstest.answered_client(front_port, tls, timeout, source)
    if got is None:
        return False, None, None
    s, own_port, cert = got
    if ports is not None:
        ports.append(own_port)
    if not hold:
        s.close()
        s = None
    return True, cert, s


def updates(server):
    with open(server.out_path, "rb") as f:
        return f.read().count(UPDATES)


class NotWebSocket(threading.Thread):
    """Accepts connections and answers like a web server, not with 101."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((wstest.HOST, port))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            c.settimeout(1)
            try:
                c.recv(4096)
                c.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            except OSError:
                pass
            c.close()

    def stop(self):
        self.done.set()
        self.join(wstest.WAIT)
        self.sock.close()


def check_health_needs_101(balancer, instances):
    """Loopback only: ws2 is first a listener that is not a WebSocket server."""
    fake = NotWebSocket(port_b)
    fake.start()
    try:
        check(wait_until(lambda: balancer.states().get("ws2", ("", ""))[1].startswith("L7")
                         and not balancer.up("ws2")),
              "a listener that answers 400 is DOWN: %s" % balancer.states())
    finally:
        fake.stop()
    instances[1].start()
    check(instances[1].wait_ready(), "instance B started")


def held_clients(instances, certs):
    """HELD clients open at once, ws and wss; both instances serve them."""
    before = [updates(i) for i in instances]
    ports = []
    # in pairs: leastconn alternates between the instances, so each gets both
    results = [client(tls=(k // 2 % 2 == 1), hold=True, ports=ports) for k in range(HELD)]
    # a reply leaves before its console line: the last lines may still come
    wait_until(lambda: sum(updates(i) - b for i, b in zip(instances, before)) >= HELD)
    served = [updates(i) - b for i, b in zip(instances, before)]
    for _, _, s in results:
        if s is not None:
            s.close()
    print("clients held open at once per instance: %s" % served, flush=True)
    check(all(ok for ok, _, _ in results), "every held client answered")
    check(sum(served) == HELD and all(n > 0 for n in served),
          "both instances served the held clients: %s" % served)
    syn = re.compile(r":: SYN from 127\.0\.0\.1:(\d+) ")
    shown = {int(p) for i in instances for p in syn.findall(i.stdout())}
    if "--proxy" in flags:
        check(len(ports) == HELD and set(ports) <= shown,
              "the SYN lines show the clients' own ports: %s" % sorted(set(ports) - shown))
    seen = [c for ok, c, _ in results if c is not None]
    check(len(seen) == HELD // 2 and all(c in certs for c in seen) and set(seen) == set(certs),
          "wss passed through: each client saw an instance's own certificate, both seen")


class Arrivals:
    """STREAMS loops of short clients, one after another: (start, answered)."""

    def __init__(self):
        self.log = []
        # per loop, when its client that ended last had started
        self.last_start = [0.0] * STREAMS
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self.stream, args=(k,), daemon=True)
                        for k in range(STREAMS)]
        for t in self.threads:
            t.start()

    def stream(self, k):
        n = 0
        while not self.done.is_set():
            start = time.monotonic()
            ok, _, _ = client(tls=((k + n) % 2 == 1))
            self.log.append((start, ok))
            self.last_start[k] = start
            n += 1
            time.sleep(0.02)

    def ended_since(self, t):
        """Every client that started before t has ended: each loop has since
        ended one that started later (the loops run one client at a time)."""
        return all(s > t for s in self.last_start)

    def answered(self, since=0.0):
        return sum(1 for start, ok in self.log if ok and start > since)

    def stop(self):
        self.done.set()
        for t in self.threads:
            t.join(2 * wstest.WAIT)
        return self.log


def keep_coming(balancer, instances):
    """Clients keep coming while instance A stops."""
    arrivals = Arrivals()
    check(wait_until(lambda: arrivals.answered() >= 2 * STREAMS), "clients answered before the stop")
    instances[0].proc.terminate()
    instances[0].wait_exit()
    gone = time.monotonic()
    marked = wait_until(lambda: balancer.states().get("ws1", ("", ""))[0].startswith("DOWN"))
    # enough clients that began after the stop, answered or not
    wait_until(lambda: sum(1 for start, _ in arrivals.log if start > gone) >= 10)
    log = arrivals.stop()
    after = [ok for start, ok in log if start > gone]
    during = [ok for start, ok in log if start <= gone]
    print("clients before the stop: %d (%d unanswered, those in flight when it died); "
          "after: %d (%d unanswered)" % (len(during), during.count(False), len(after),
                                         after.count(False)), flush=True)
    check(marked, "HAProxy marks the stopped instance DOWN: %s" % balancer.states())
    check(len(after) >= 10 and all(after), "no client refused after the instance stopped")
    check(balancer.up("ws2"), "the other instance stays UP")


def check_per_source_limit(balancer):
    """Loopback only: one address tries to take more than every slot; it
    gets PER_SOURCE connections, the ones over that are closed at once, the
    balancer logs them, and clients from other addresses are still served.
    A connection the address closes makes room for another."""
    flood = [client(tls=(k % 2 == 1), hold=True, source="127.0.0.2", timeout=5)
             for k in range(SLOTS + 5)]
    held = [s for ok, _, s in flood if ok]
    print("one address: %d of %d connections served; table: %s"
          % (len(held), len(flood), balancer.api("show table ws_in").strip()), flush=True)
    check(len(held) == PER_SOURCE, "one address holds %d connections, not more: %d"
          % (PER_SOURCE, len(held)))
    others = [client(tls=(k % 2 == 1), source="127.0.0.%d" % (3 + k), timeout=10)[0] for k in range(10)]
    check(all(others), "clients from other addresses are served meanwhile: %s" % others)
    if held:
        held.pop().close()
        check(wait_until(lambda: client(tls=False, source="127.0.0.2", timeout=5)[0], 10),
              "a connection the address closed makes room for another")
    for s in held:
        s.close()
    with open(balancer.log, errors="replace") as f:
        log = f.read()
    check(re.search(r"127\.0\.0\.2:\d+ \[.*\] ws_in wsserver/ws[12] ", log),
          "the balancer logs each connection with its instance (tcplog)")
    check(re.search(r"127\.0\.0\.2:\d+ \[.*\] ws_in ws_in/<NOSRV> .* PR ", log),
          "the balancer logs each rejected connection: %s" % log[-2000:])


def check_hard_stop(balancer):
    """Loopback only: a balancer told to stop softly (SIGUSR1) with a client
    still open ends after hard-stop-after, cutting that client, instead of
    waiting for the client's hour-long idle time-out."""
    ok, _, held = client(tls=False, hold=True)
    if not check(ok, "a client held open for the soft stop"):
        return
    start = time.monotonic()
    balancer.proc.send_signal(signal.SIGUSR1)
    try:
        balancer.proc.wait(timeout=HARD_STOP + 10)
    except subprocess.TimeoutExpired:
        pass
    took = time.monotonic() - start
    print("soft stop with a client open took %.1f s" % took, flush=True)
    check(balancer.proc.poll() is not None and took >= HARD_STOP - 0.5,
          "the balancer ends %d s after a soft stop, not before and not never: %.1f s" % (HARD_STOP, took))
    held.settimeout(5)
    try:
        cut = held.recv(1) == b""
    except OSError:
        cut = True
    check(cut, "the held client was cut")
    held.close()


def connections(server):
    """Connections the instance has begun and not yet ended, by its console."""
    out = server.stdout()
    return out.count(":: SYN from ") - len(re.findall(r":: server_\d\d\.fin ", out))


def restart_one(balancer, instances, arrivals, k):
    """Drain instance k, stop it, start it, enable it; returns the codes its
    held clients got."""
    sv = "ws%d" % (k + 1)
    name = "wsserver/" + sv
    held = [client(tls=(j // 2 % 2 == 1), hold=True) for j in range(8)]
    check(all(ok for ok, _, _ in held), "%s: held clients answered" % name)
    balancer.api("set server %s state drain" % name)
    check(wait_until(lambda: "DRAIN" in balancer.states().get(sv, ("", ""))[0]),
          "%s draining: %s" % (name, balancer.states()))
    drain = time.monotonic()
    # clients sent to it before the drain finish first (slowly, under a
    # sanitizer); then it holds only the held clients, and its console has
    # every line of the others (a reply line follows its reply)
    check(wait_until(lambda: arrivals.ended_since(drain)), "%s: clients begun before the drain ended" % name)
    check(wait_until(lambda: connections(instances[k]) == balancer.sessions(sv)[0]),
          "%s: its console shows the connections the balancer holds there, the held ones" % name)
    drained_at, total = updates(instances[k]), balancer.sessions(sv)[1]
    since = time.monotonic()
    check(wait_until(lambda: arrivals.answered(since) >= 2 * STREAMS), "%s: clients answered while draining" % name)
    check(balancer.sessions(sv)[1] == total, "%s: the balancer sent it no new client while draining" % name)
    check(updates(instances[k]) == drained_at, "%s: no new client while draining" % name)
    instances[k].proc.terminate()
    codes = [wstest.close_code(s, 1.0) for _, _, s in held]
    rc = instances[k].wait_exit(10)
    check(rc == 0, "%s: clean stop exits 0, got %r" % (name, rc))
    # a client of the stopped instance got 1001; one of the other is still served
    fates = [code if code is not None else ("served" if wstest.still_answers(s) else None)
             for code, (_, _, s) in zip(codes, held)]
    for _, _, s in held:
        s.close()
    instances[k].start()
    check(instances[k].wait_ready(), "%s started again" % name)
    balancer.api("set server %s state ready" % name)
    check(wait_until(lambda: balancer.up("ws%d" % (k + 1))), "%s UP again: %s" % (name, balancer.states()))
    return fates


def rolling_restart(balancer, instances):
    """Every instance in turn while clients keep coming: none is lost."""
    arrivals = Arrivals()
    check(wait_until(lambda: arrivals.answered() >= STREAMS), "clients answered before the restart")
    for k in (0, 1):
        fates = restart_one(balancer, instances, arrivals, k)
        print("ws%d restarted; held clients: %s" % (k + 1, fates), flush=True)
        check(set(fates) == {1001, "served"},
              "ws%d: its held clients got 1001, the other's are still served: %s" % (k + 1, fates))
    before = updates(instances[0])
    again = wait_until(lambda: updates(instances[0]) > before)
    wait_until(lambda: len(arrivals.log) >= 20)
    log = arrivals.stop()
    print("clients during the rolling restart: %d, unanswered: %d"
          % (len(log), [ok for _, ok in log].count(False)), flush=True)
    check(len(log) >= 20 and all(ok for _, ok in log), "no client lost during the rolling restart")
    check(again, "the first instance serves again after its restart")


def main():
    haproxy = shutil.which("haproxy") or ("/usr/sbin/haproxy" if os.path.exists("/usr/sbin/haproxy") else None)
    if haproxy is None:
        skip("haproxy not installed (scripts/install-optional.sh installs it)")
    nets = None
    if mode == "netns":
        if os.geteuid() != 0 or shutil.which("ip") is None:
            skip("network namespaces need root and iproute2")
        nets = Namespaces(port_a)
        why = nets.up()
        if why is not None:
            nets.down()
            skip("cannot make network namespaces: " + why)
        instances = [wstest.Server(binary_a, prefix=nets.prefix(k)) for k in (0, 1)]
        servers = ["%s:%d" % (nets.address(k), port_a) for k in (0, 1)]
    else:
        instances = [wstest.Server(binary_a), wstest.Server(binary_b)]
        servers = ["127.0.0.1:%d" % port_a, "127.0.0.1:%d" % port_b]
    certs = [pem_der(os.path.join(i.dir, "localhost.pem")) for i in instances]
    balancer = None
    try:
        instances[0].start()
        check(instances[0].wait_ready(), "instance A started")
        balancer = Balancer(haproxy, servers)
        if mode == "loopback":
            check_health_needs_101(balancer, instances)
        else:
            instances[1].start()
            check(instances[1].wait_ready(), "instance B started")
        ready = wait_until(lambda: balancer.states() == {"ws1": ("UP", "L7OK"), "ws2": ("UP", "L7OK")})
        if not check(ready, "both instances UP by a 101 to the check: %s" % balancer.states()):
            with open(balancer.log) as f:
                print(f.read())
            return
        held_clients(instances, certs)
        if mode == "loopback":
            check_per_source_limit(balancer)
        if "--restart" in flags:
            rolling_restart(balancer, instances)
        keep_coming(balancer, instances)
        if mode == "loopback":
            check_hard_stop(balancer)
    finally:
        if balancer is not None:
            balancer.stop()
        for i in instances:
            i.stop()
        if nets is not None:
            nets.down()


main()
wstest.finish()
