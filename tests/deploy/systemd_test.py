"""systemd_test.py -- the .deb under a real systemd: a minimal Debian 12 root
(debootstrap, cached in the build tree) booted with systemd-nspawn, the
freshly made package installed in it, and there: the sandbox rated by
systemd-analyze security and in force on the running processes; two
instances enabled and serving ws and wss on one port; the journal holding
whole lines of text; Debian's haproxy in front of them with the shipped file
dropped in; the certificate step renewing an expiring self-signed
certificate and taking an operator's from a credential; `systemctl reload`
swapping the certificate under open clients, also through the packaged
deploy hook as certbot runs it; `systemctl stop` sending 1001 to the clients
of one instance while the other goes on serving; a port that another program
holds leaving the unit failed, the reason in its journal at error priority;
an upgrade restarting the instances and `dpkg -r` stopping them.
Skips when this machine cannot run a container (not root, no
systemd-nspawn or debootstrap, nspawn refused).
Usage: systemd_test.py BUILD_DIR"""
import ctypes
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import wstest  # noqa: E402
from wstest import check, wait_until  # noqa: E402

build = os.path.abspath(sys.argv[1])
SUITE = "bookworm"
PACKAGES = ["systemd", "dbus", "openssl", "python3-websockets", "haproxy"]
PORT = 8282                      # the packaged server's port, inside the container
BALANCER_PORT = 8000             # HAProxy's, inside the container
EXPOSURE_LIMIT = 2.5
CACHE = os.path.join(build, "deploy-systemd")
PIDFILE = os.path.join(CACHE, "nspawn.pid")
# the whole run, before ctest's own time-out: the container is stopped in time
RUN_LIMIT = 560
# commands run in the container see a plain root environment
CT_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "SYSTEMD_PAGER": "",
          "SYSTEMD_COLORS": "0", "TERM": "dumb"}
CLONE_NEWNET = 0x40000000
started = time.monotonic()


class OutOfTime(Exception):
    pass


def skip(why):
    print("SKIP: " + why, flush=True)
    sys.exit(77)


def note(what):
    print("[%5.1f s] %s" % (time.monotonic() - started, what), flush=True)


# ---- the root ---------------------------------------------------------------

def apt_source():
    """(mirror, keyring) of the Debian archive that apt on this machine uses
    for the suite; the keyring may be None (debootstrap's own)."""
    stanzas = []
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*")):
        try:
            text = open(path).read()
        except OSError:
            continue
        if path.endswith(".sources"):
            for block in re.split(r"\n\s*\n", text):
                fields = {}
                for line in block.splitlines():
                    if line.startswith("#") or ":" not in line:
                        continue
                    k, v = line.split(":", 1)
                    fields[k.strip().lower()] = v.strip()
                for uri in fields.get("uris", "").split():
                    stanzas.append((fields.get("types", "").split(), uri,
                                    fields.get("suites", "").split(),
                                    fields.get("components", "").split(), fields.get("signed-by")))
        else:
            for line in text.splitlines():
                m = re.match(r"^\s*(deb)\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.*)$", line)
                if m:
                    opts = m.group(2) or ""
                    key = re.search(r"signed-by=(\S+?)\]?(\s|$)", opts)
                    stanzas.append(([m.group(1)], m.group(3), [m.group(4)], m.group(5).split(),
                                    key.group(1) if key else None))
    for types, uri, suites, comps, keyring in stanzas:
        if "deb" in types and SUITE in suites and "main" in comps:
            return uri, keyring if keyring and os.path.isfile(keyring) else None
    return "http://deb.debian.org/debian", None


def cached_root():
    """The root for this mirror and package list: made once, then reused."""
    mirror, keyring = apt_source()
    key = hashlib.sha256(("%s %s %s" % (mirror, SUITE, ",".join(PACKAGES))).encode()).hexdigest()[:12]
    root = os.path.join(CACHE, "root-" + key)
    if os.path.exists(root + ".done"):
        note("cached root %s" % root)
        return root
    if shutil.which("debootstrap") is None:
        skip("debootstrap not installed and no root cached (scripts/install-optional.sh installs it)")
    # roots of other mirrors or package lists are not wanted any more
    for old in glob.glob(os.path.join(CACHE, "root-*")):
        shutil.rmtree(old, ignore_errors=True) if os.path.isdir(old) else os.remove(old)
    tmp = root + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    cmd = ["debootstrap", "--variant=minbase", "--include=" + ",".join(PACKAGES)]
    if keyring:
        cmd.append("--keyring=" + keyring)
    cmd += [SUITE, tmp, mirror]
    note("making the root: " + " ".join(cmd))
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=420)
    except subprocess.TimeoutExpired:
        shutil.rmtree(tmp, ignore_errors=True)
        check(False, "debootstrap finished within 420 s")
        return None
    if not check(r.returncode == 0, "debootstrap: %s" % (r.stdout + r.stderr)[-3000:]):
        shutil.rmtree(tmp, ignore_errors=True)
        return None
    os.rename(tmp, root)
    open(root + ".done", "w").close()
    note("root made")
    return root


# ---- the container ----------------------------------------------------------

def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def kill_stale():
    """A container that an earlier run could not stop (killed from outside):
    its nspawn by the PID that run wrote down."""
    try:
        pid = int(open(PIDFILE).read())
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmdline = f.read()
    except (OSError, ValueError):
        return
    if b"systemd-nspawn" in cmdline and CACHE.encode() in cmdline:
        note("stopping the container an earlier run left, nspawn pid %d" % pid)
        for leader in children(pid):
            os.kill(leader, signal.SIGKILL)
        os.kill(pid, signal.SIGKILL)
    os.remove(PIDFILE)


class Container:
    def __init__(self, root, share):
        self.root = root
        self.share = share
        self.log_path = os.path.join(share, "boot.log")
        self.proc = None
        self.leader = None

    def nspawn(self, *args):
        return ["systemd-nspawn", "-q", "-D", self.root, "--register=no", "--keep-unit",
                "--private-network"] + list(args)

    def probe(self):
        """None when nspawn can run a command in the root, else why not."""
        try:
            r = subprocess.run(self.nspawn("--volatile=overlay", "/bin/true"),
                               capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            return "systemd-nspawn did not run /bin/true within 60 s"
        return None if r.returncode == 0 else (r.stdout + r.stderr).strip()

    def start(self):
        # the root stays as cached: every change goes to a tmpfs overlay
        cmd = self.nspawn("--volatile=overlay", "-b", "--console=read-only",
                          "-M", "wsdeploy%d" % os.getpid(), "--bind-ro=%s:/mnt/wsdeploy" % self.share)
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)
        with open(PIDFILE, "w") as f:
            f.write(str(self.proc.pid))

        def found():
            self.leader = next((p for p in children(self.proc.pid) if comm(p) == "systemd"), None)
            return self.leader is not None or self.proc.poll() is not None
        wait_until(found, 30)
        if self.leader is None:
            return False
        # until its manager listens, systemctl cannot ask it anything
        state = ""

        def booted():
            nonlocal state
            state = self.run("systemctl", "is-system-running", "--wait", timeout=120).stdout.strip()
            return state not in ("", "offline") or self.proc.poll() is not None
        wait_until(booted, 120)
        note("booted: %s" % state)
        if state != "running":
            print(self.run("systemctl", "--failed", "--no-legend").stdout)
        return state in ("running", "degraded")

    def run(self, *cmd, timeout=60, stdin=None):
        """A command inside the container; a time-out counts as a failure."""
        try:
            return subprocess.run(["nsenter", "-t", str(self.leader), "-a", "--"] + list(cmd),
                                  env=CT_ENV, capture_output=True, text=True, timeout=timeout,
                                  input=stdin)
        except subprocess.TimeoutExpired as e:
            return subprocess.CompletedProcess(e.cmd, -1, "", "timed out after %s s" % timeout)

    def enter_network(self):
        """This process's sockets from now on: the container's own network,
        so its 127.0.0.1 and port 8282 are the packaged server's."""
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open("/proc/%d/ns/net" % self.leader, os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            # nspawn powers the container off on SIGTERM
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                if self.leader is not None and comm(self.leader) == "systemd":
                    os.kill(self.leader, signal.SIGKILL)
                self.proc.kill()
                self.proc.wait(timeout=20)
        if os.path.exists(PIDFILE):
            os.remove(PIDFILE)
        note("container stopped")

    def file(self, path):
        """A file of the container, as its processes see it."""
        with open("/proc/%d/root%s" % (self.leader, path), "rb") as f:
            return f.read()


# ---- what the units say -----------------------------------------------------

def records(ct, unit, *extra):
    """The unit's journal records as dictionaries; a message that the
    journal keeps as bytes (a control character in it) is decoded here."""
    r = ct.run("journalctl", "-u", unit, "-o", "json", "--no-pager", *extra)
    out = []
    for line in r.stdout.splitlines():
        try:
            rec = json.loads(line)
        except ValueError:
            continue
        msg = rec.get("MESSAGE") or ""
        if isinstance(msg, list):
            rec["MESSAGE"] = bytes(msg).decode("utf-8", "replace")
        out.append(rec)
    return out


def prop(ct, unit, name):
    return ct.run("systemctl", "show", "-P", name, unit).stdout.strip()


def journal(ct, unit, after=None):
    """The messages of the unit's current run (or those after a cursor)."""
    if after is not None:
        return [r["MESSAGE"] for r in records(ct, unit, "--after-cursor=" + after)]
    inv = prop(ct, unit, "InvocationID")
    return [r["MESSAGE"] for r in records(ct, unit, "_SYSTEMD_INVOCATION_ID=" + inv)] if inv else []


def cursor(ct, unit):
    last = records(ct, unit, "-n", "1")
    return last[-1]["__CURSOR"] if last else None


def said(ct, unit, text):
    return any(text in m for m in journal(ct, unit))


def state_pem(ct, name):
    return ct.file("/var/lib/private/wsserver/%s/localhost.pem" % name)


def cert_der(pem):
    text = pem.decode()
    end = "-----END CERTIFICATE-----"
    return ssl.PEM_cert_to_DER_cert(text[:text.index(end) + len(end)])


def valid_for(ct, name, days):
    r = ct.run("openssl", "x509", "-noout", "-checkend", str(days * 86400), "-in",
               "/var/lib/private/wsserver/%s/localhost.pem" % name)
    return r.returncode == 0


# ---- clients ----------------------------------------------------------------

def client(tls, port=PORT):
    """One client answered once and held open: (socket, its port, the
    certificate it saw); None when it was not answered."""
    return wstest.answered_client(port, tls, timeout=10)


def syn_ports(ct, unit, after):
    return {int(p) for m in journal(ct, unit, after)
            for p in re.findall(r"SYN from 127\.0\.0\.1:(\d+)", m)}


def wss_cert():
    """The certificate a new wss client is answered with; None when it is
    not answered."""
    c = client(tls=True)
    if c is None:
        return None
    c[0].close()
    return c[2]


def spread_clients(ct, units, each, tls=None):
    """Clients, ws and wss in turn (or all wss when tls), until every unit
    serves at least `each` of them (the kernel picks the instance): (unit ->
    its clients, every client), a client as (socket, port, certificate)."""
    held = {u: [] for u in units}
    opened = []
    # a port of a closed client may come again: only SYN lines from now on
    since = {u: cursor(ct, u) for u in units}
    for k in range(12 * each * len(units)):
        c = client(tls=tls or k % 2 == 1)
        if not check(c is not None, "client %d answered" % k):
            break
        opened.append(c)
        if k % 4 == 3 or k >= 2 * each * len(units):
            # a reply leaves before its SYN line reaches the journal
            wait_until(lambda: {p for _, p, _ in opened} <=
                       set().union(*(syn_ports(ct, u, since[u]) for u in units)), 10)
            ports = {u: syn_ports(ct, u, since[u]) for u in units}
            held = {u: [c for c in opened if c[1] in ports[u]] for u in units}
            if all(len(v) >= each for v in held.values()):
                break
    return held, opened


# ---- the checks -------------------------------------------------------------

def check_install(ct, deb):
    """The package installs, its unit is where systemd finds it, and nothing
    of it is enabled or started."""
    r = ct.run("dpkg", "-i", "/mnt/wsdeploy/" + os.path.basename(deb), timeout=120)
    if not check(r.returncode == 0, "dpkg -i: %s%s" % (r.stdout, r.stderr)):
        return False
    check(prop(ct, "wsserver@a.service", "LoadState") == "loaded", "systemd finds the unit")
    running = ct.run("systemctl", "list-units", "--all", "--plain", "--no-legend", "wsserver@*").stdout
    wants = glob.glob("/proc/%d/root/etc/systemd/system/*.wants/wsserver@*" % ct.leader)
    check(running.strip() == "" and not wants, "nothing enabled or started by the install: %s %s"
          % (running, wants))
    return True


def check_exposure(ct):
    r = ct.run("systemd-analyze", "security", "--no-pager", "wsserver@a.service")
    m = re.search(r"Overall exposure level for wsserver@a\.service: (\d+\.\d+)", r.stdout)
    score = float(m.group(1)) if m else None
    note("systemd-analyze security wsserver@a.service: %s" % score)
    check(score is not None and score <= EXPOSURE_LIMIT,
          "exposure at most %.1f: %s%s" % (EXPOSURE_LIMIT, r.stdout[-3000:], r.stderr))


def check_two_instances(ct):
    """Enabled, running, both on the one port, both serving ws and wss."""
    units = ["wsserver@a.service", "wsserver@b.service"]
    r = ct.run("systemctl", "enable", "--now", *units, timeout=90)
    check(r.returncode == 0, "systemctl enable --now: %s" % r.stderr)
    for u in units:
        check(ct.run("systemctl", "is-enabled", u).stdout.strip() == "enabled", u + " enabled")
        up = wait_until(lambda: said(ct, u, "waiting for client connection"), 30)
        if not check(up, "%s listens: %s %s" % (u, prop(ct, u, "ActiveState"), journal(ct, u)[-20:])):
            return False
        check(said(ct, u, "bind(0.0.0.0:%d)" % PORT), u + " bound the one port %d" % PORT)
    ct.enter_network()
    certs = {cert_der(state_pem(ct, n)) for n in "ab"}
    check(len(certs) == 2, "each instance made a certificate of its own")
    held, opened = spread_clients(ct, units, 2)
    served = {u: len(v) for u, v in held.items()}
    note("clients per instance: %s" % served)
    check(all(n >= 2 for n in served.values()), "both instances serve clients: %s" % served)
    seen = {c for _, _, c in opened if c is not None}
    check(seen and seen <= certs, "wss clients saw the instances' own certificates")
    check(all(wstest.still_answers(s) for s, _, _ in opened), "every client still answered after the others came")
    for s, _, _ in opened:
        s.close()
    for u in units:
        check_readable(ct, u)
        check_confined(ct, u)
    return True


def check_confined(ct, unit):
    """The sandbox as the running process has it, not only as the unit
    file says: no capability, no new privileges, a seccomp filter, a user
    that is not root, its own user namespace."""
    pid = prop(ct, unit, "MainPID")
    status = ct.run("cat", "/proc/%s/status" % pid).stdout
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    got = {k: fields.get(k, "").split()[0] if fields.get(k, "").split() else ""
           for k in ("Uid", "CapEff", "CapPrm", "CapBnd", "NoNewPrivs", "Seccomp")}
    want = {"CapEff": "0000000000000000", "CapPrm": "0000000000000000", "CapBnd": "0000000000000000",
            "NoNewPrivs": "1", "Seccomp": "2"}
    check(all(got[k] == v for k, v in want.items()) and got["Uid"] not in ("", "0"),
          "%s runs confined: %s" % (unit, got))
    own = ct.run("readlink", "/proc/%s/ns/user" % pid).stdout.strip()
    init = ct.run("readlink", "/proc/1/ns/user").stdout.strip()
    check(own and own != init, "%s has a user namespace of its own: %s" % (unit, own))


def check_readable(ct, unit):
    """journalctl shows the unit's console as whole lines of text: no record
    kept as bytes ("blob data"), each SYN line with its status word."""
    shown = ct.run("journalctl", "-u", unit, "--no-pager").stdout
    check(shown and "blob data" not in shown, "journalctl -u %s: readable text: %s" % (unit, shown[-1500:]))
    msgs = journal(ct, unit)
    check(all(c >= " " for m in msgs for c in m), "%s: no control characters in its records" % unit)
    syn = [m for m in msgs if "SYN from" in m]
    check(syn and all(re.match(r"^:: SYN from \S+ .* WSS?$", m) for m in syn),
          "%s: each SYN line whole, with its WS or WSS: %s" % (unit, syn[:4]))


def check_haproxy_dropin(ct):
    """The README's way into Debian's haproxy package: the shipped file as
    /etc/haproxy/haproxy.cfg, the addresses in /etc/default/haproxy, Debian's
    own unit. Both instances (on the one port) UP, ws and wss clients
    answered through it, its tcplog lines in the journal."""
    defaults = ("WS_FRONTEND=:%d\nWS_SERVER_1=127.0.0.1:%d\nWS_SERVER_2=127.0.0.1:%d\n"
                % (BALANCER_PORT, PORT, PORT))
    r = ct.run("sh", "-c", "mv /etc/haproxy/haproxy.cfg /etc/haproxy/haproxy.cfg.debian"
               " && cp /usr/share/doc/wsserver/haproxy.cfg /etc/haproxy/haproxy.cfg"
               " && cat >>/etc/default/haproxy && systemctl restart haproxy", stdin=defaults, timeout=60)
    if not check(r.returncode == 0, "haproxy restarted with the shipped file: %s %s"
                 % (r.stderr, ct.run("journalctl", "-u", "haproxy", "--no-pager", "-n", "20").stdout)):
        return

    def states():
        out = ct.run("sh", "-c", 'echo "show stat" | python3 -c "import socket,sys; s=socket.socket(socket.AF_UNIX);'
                     ' s.connect(\'/run/haproxy/wsserver.sock\'); s.sendall(sys.stdin.buffer.read());'
                     ' sys.stdout.write(s.makefile().read())"').stdout
        return {row.split(",")[1]: row.split(",")[17] for row in out.splitlines()
                if row.startswith("wsserver,ws")}
    check(wait_until(lambda: states() == {"ws1": "UP", "ws2": "UP"}, 20),
          "both instances UP behind Debian's haproxy: %s" % states())
    through = [client(tls=(k % 2 == 1), port=BALANCER_PORT) for k in range(6)]
    check(all(through), "ws and wss clients answered through haproxy")
    for c in through:
        if c is not None:
            c[0].close()
    check(wait_until(lambda: re.search(r"ws_in wsserver/ws[12] ", ct.run(
        "journalctl", "-u", "haproxy", "--no-pager").stdout) is not None, 10),
          "haproxy's tcplog lines are in its journal")


def put_pem(ct, name, pem_host_path):
    """The README's way of installing a certificate for an instance."""
    d = "/var/lib/private/wsserver/%s" % name
    r = ct.run("sh", "-c", 'install -m 600 -o "$(stat -c %%u %s)" -g "$(stat -c %%g %s)" "$1" %s/localhost.pem'
               % (d, d, d), "sh", "/mnt/wsdeploy/" + os.path.basename(pem_host_path))
    check(r.returncode == 0, "certificate installed for %s: %s" % (name, r.stderr))


def make_pem(share, name, days):
    path = os.path.join(share, name)
    subprocess.run([os.path.join(wstest.ROOT, "scripts", "make-cert.sh"), path, str(days)],
                   check=True, capture_output=True, timeout=60)
    os.chmod(path, 0o644)   # read through the bind mount by root in the container
    return path


def restart(ct, unit):
    r = ct.run("systemctl", "restart", unit, timeout=60)
    ok = r.returncode == 0 and wait_until(lambda: said(ct, unit, "waiting for client connection"), 30)
    check(ok, "%s restarted: %s" % (unit, r.stderr))


def check_certificates(ct, share):
    """Under the unit's sandbox: a self-signed certificate that expires
    within 30 days is made again at the next start, one with more time is
    kept, and a credential in /etc/credstore wins over both."""
    unit = "wsserver@b.service"
    expiring = make_pem(share, "expiring.pem", 2)
    put_pem(ct, "b", expiring)
    restart(ct, unit)
    check(valid_for(ct, "b", 300), "an expiring self-signed certificate is made again")
    check(said(ct, unit, "expires within 30 days"), "the journal says why it was made again")
    kept = state_pem(ct, "b")
    restart(ct, unit)
    check(state_pem(ct, "b") == kept, "a certificate valid for a year is kept")

    given = make_pem(share, "operator.pem", 90)
    r = ct.run("install", "-D", "-m", "600", "/mnt/wsdeploy/operator.pem", "/etc/credstore/wsserver-b.pem")
    check(r.returncode == 0, "credential placed: %s" % r.stderr)
    restart(ct, unit)
    check(state_pem(ct, "b") == open(given, "rb").read(), "the credential's certificate is installed")
    c = client(tls=True)
    check(c is not None, "a wss client is answered with the credential's certificate in place")
    if c is not None:
        c[0].close()
    ct.run("rm", "-f", "/etc/credstore/wsserver-b.pem")


def check_reload(ct, share):
    """`systemctl reload` of one instance with a new certificate in its
    directory: a wss client that stays open goes on being served, new wss
    clients of that instance see the new certificate, and the process is the
    same."""
    units = ["wsserver@a.service", "wsserver@b.service"]
    held, opened = spread_clients(ct, units, 1, tls=True)
    if not check(held[units[0]], "a wss client on %s" % units[0]):
        return
    old = cert_der(state_pem(ct, "a"))
    other = cert_der(state_pem(ct, "b"))
    pid = prop(ct, units[0], "MainPID")
    fresh = make_pem(share, "reloaded.pem", 365)
    put_pem(ct, "a", fresh)
    new = cert_der(open(fresh, "rb").read())
    r = ct.run("systemctl", "reload", units[0], timeout=60)
    check(r.returncode == 0, "systemctl reload: %s" % r.stderr)
    seen = []

    def new_one_seen():
        seen.append(wss_cert())
        return new in seen
    check(wait_until(new_one_seen, 20), "new wss clients see the new certificate: %d tried" % len(seen))
    check(set(seen) <= {old, new, other, None} and (old not in seen[seen.index(new):] if new in seen else True),
          "after the first client with the new certificate, none gets the old one")
    check(all(wstest.still_answers(s) for s, _, _ in opened), "the clients open across the reload are still served")
    check(prop(ct, units[0], "MainPID") == pid and prop(ct, units[0], "ActiveState") == "active",
          "a reload keeps the process")
    for s, _, _ in opened:
        s.close()

    # a reload also renews a self-signed certificate about to expire, so an
    # instance that runs for long need not be restarted for that
    put_pem(ct, "a", make_pem(share, "expiring-a.pem", 2))
    r = ct.run("systemctl", "reload", units[0], timeout=60)
    check(r.returncode == 0 and valid_for(ct, "a", 300),
          "a reload renews an expiring self-signed certificate: %s" % r.stderr)
    renewed = cert_der(state_pem(ct, "a"))
    check(wait_until(lambda: wss_cert() == renewed, 20),
          "new wss clients see the renewed certificate")


def check_deploy_hook(ct, share):
    """A renewal as certbot delivers it (RENEWED_LINEAGE) through the
    packaged deploy hook: every instance gets the new certificate and is
    reloaded, its open clients still served, new ones seeing it."""
    units = ["wsserver@a.service", "wsserver@b.service"]
    lineage = os.path.join(share, "lineage")
    os.makedirs(lineage)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "90",
                    "-subj", "/CN=localhost", "-keyout", os.path.join(lineage, "privkey.pem"),
                    "-out", os.path.join(lineage, "fullchain.pem")],
                   check=True, capture_output=True, timeout=60)
    new = cert_der(open(os.path.join(lineage, "fullchain.pem"), "rb").read())
    held, opened = spread_clients(ct, units, 1, tls=True)
    pids = {u: prop(ct, u, "MainPID") for u in units}
    r = ct.run("env", "RENEWED_LINEAGE=/mnt/wsdeploy/lineage", "/usr/share/wsserver/cert-deploy-hook.sh",
               timeout=60)
    check(r.returncode == 0, "the deploy hook: %s%s" % (r.stdout, r.stderr))
    check(all(cert_der(state_pem(ct, n)) == new for n in "ab"), "every instance has the renewed certificate")
    seen = []

    def both_seen():
        seen.append(wss_cert())
        return seen[-4:] == [new] * 4
    check(wait_until(both_seen, 20), "new wss clients see the renewed certificate: %d tried" % len(seen))
    check(all(wstest.still_answers(s) for s, _, _ in opened), "the clients open across the renewal are served")
    check({u: prop(ct, u, "MainPID") for u in units} == pids, "the renewal reloads, it restarts nothing")
    for s, _, _ in opened:
        s.close()


def check_stop(ct):
    """`systemctl stop` of one instance: each of its clients gets 1001, the
    unit ends with status 0, and the other instance's clients are still
    served."""
    units = ["wsserver@a.service", "wsserver@b.service"]
    held, opened = spread_clients(ct, units, 2)
    if not check(all(len(v) >= 2 for v in held.values()), "clients on both instances: %s"
                 % {u: len(v) for u, v in held.items()}):
        return
    stopper = subprocess.Popen(["nsenter", "-t", str(ct.leader), "-a", "--", "systemctl", "stop", units[0]],
                               env=CT_ENV, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    codes = [wstest.close_code(s, 10) for s, _, _ in held[units[0]]]
    try:
        stopper.wait(timeout=30)
    except subprocess.TimeoutExpired:
        stopper.kill()
        stopper.wait(timeout=10)
    note("close codes the stopped instance sent: %s" % codes)
    check(codes and all(c == 1001 for c in codes), "every client of the stopped instance got 1001: %s" % codes)
    check(all(wstest.still_answers(s) for s, _, _ in held[units[1]]), "the other instance's clients are still served")
    shown = {n: prop(ct, units[0], n) for n in ("ActiveState", "Result", "ExecMainCode", "ExecMainStatus")}
    check(shown == {"ActiveState": "inactive", "Result": "success", "ExecMainCode": "1",
                    "ExecMainStatus": "0"}, "the stopped unit ended cleanly: %s" % shown)
    for s, _, _ in opened:
        s.close()


def check_no_errors(ct):
    """Everything so far ran under the sandbox without one error report: a
    call the filter refused (EPERM) or a file it hid would show here."""
    r = ct.run("journalctl", "-p", "err", "--no-pager", "-o", "cat",
               "-u", "wsserver@a.service", "-u", "wsserver@b.service")
    check(r.returncode == 0 and r.stdout.strip() in ("", "-- No entries --"),
          "no error in the instances' journal: %s%s" % (r.stdout[-2000:], r.stderr))


def check_taken_port(ct):
    """A port that another program holds: the instance fails with status 98
    and stays failed (no restarts), and its journal says why."""
    units = ["wsserver@a.service", "wsserver@b.service"]
    ct.run("systemctl", "stop", *units, timeout=60)
    holder = socket.socket()
    # the clients' closed connections may still be in TIME_WAIT on the port
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        holder.bind(("0.0.0.0", PORT))
        holder.listen(1)
        ct.run("systemctl", "start", units[0], timeout=60)
        # RestartSec=1s: a restart would have come by now
        wait_until(lambda: prop(ct, units[0], "ActiveState") == "failed", 15)
        time.sleep(2)
        shown = {n: prop(ct, units[0], n) for n in ("ActiveState", "Result", "ExecMainStatus", "NRestarts")}
        check(shown == {"ActiveState": "failed", "Result": "exit-code", "ExecMainStatus": "98",
                        "NRestarts": "0"}, "a taken port leaves the unit failed with 98, not restarted: %s" % shown)
        said_why = [m for m in journal(ct, units[0]) if "Address already in use" in m]
        check(said_why, "the journal says why: %s" % journal(ct, units[0])[-6:])
        errors = ct.run("journalctl", "-p", "err", "-u", units[0], "--no-pager").stdout
        check("Address already in use" in errors, "journalctl -p err finds the error: %s" % errors)
    finally:
        holder.close()
    ct.run("systemctl", "reset-failed", units[0])


def listening(ct):
    """Whether anything in the container listens on the port."""
    probe = socket.socket()
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        probe.bind(("0.0.0.0", PORT))
        return False
    except OSError:
        return True
    finally:
        probe.close()


def check_upgrade_and_remove(ct, deb):
    """Installing the package again (an upgrade) restarts the running
    instances; `dpkg -r` stops them: their clients get 1001, no process is
    left on the port."""
    units = ["wsserver@a.service", "wsserver@b.service"]
    # the checks before started and restarted the instances more often than
    # systemd's start limit allows in its interval (5 in 10 s): an operator's
    # pace would not, so the count starts afresh here
    ct.run("systemctl", "reset-failed", *units)
    r = ct.run("systemctl", "start", *units, timeout=60)
    check(r.returncode == 0 and all(wait_until(lambda: said(ct, u, "waiting for client connection"), 30)
                                    for u in units), "both instances started again: %s" % r.stderr)
    pids = {u: prop(ct, u, "MainPID") for u in units}
    r = ct.run("dpkg", "-i", "/mnt/wsdeploy/" + os.path.basename(deb), timeout=120)
    check(r.returncode == 0, "dpkg -i over the installed package: %s%s" % (r.stdout, r.stderr))
    after = {u: prop(ct, u, "MainPID") for u in units}
    check(all(prop(ct, u, "ActiveState") == "active" and after[u] not in ("0", pids[u]) for u in units),
          "an upgrade restarts the running instances: %s -> %s" % (pids, after))
    check(all(wait_until(lambda: said(ct, u, "waiting for client connection"), 30) for u in units),
          "the restarted instances listen")
    held, opened = spread_clients(ct, units, 1)
    remover = subprocess.Popen(["nsenter", "-t", str(ct.leader), "-a", "--", "dpkg", "-r", "wsserver"],
                               env=CT_ENV, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    codes = [wstest.close_code(s, 15) for s, _, _ in opened]
    try:
        out = remover.communicate(timeout=60)[0].decode(errors="replace")
    except subprocess.TimeoutExpired:
        remover.kill()
        out = remover.communicate(timeout=10)[0].decode(errors="replace")
    check(remover.returncode == 0, "dpkg -r: %s" % out)
    note("close codes at dpkg -r: %s" % codes)
    check(codes and all(c == 1001 for c in codes), "dpkg -r stops the instances cleanly: 1001 to each client")
    states = {u: prop(ct, u, "ActiveState") for u in units}
    check(all(st in ("inactive", "") for st in states.values()), "no instance runs after dpkg -r: %s" % states)
    check(not listening(ct), "nothing listens on port %d after dpkg -r" % PORT)
    for s, _, _ in opened:
        s.close()


def main():
    if os.geteuid() != 0:
        skip("a container needs root")
    for tool, package in (("systemd-nspawn", "systemd-container"), ("nsenter", "util-linux"),
                          ("cpack", "cmake"), ("dpkg-shlibdeps", "dpkg-dev")):
        if shutil.which(tool) is None:
            skip("%s not found (package %s; scripts/install-optional.sh)" % (tool, package))
    os.makedirs(CACHE, exist_ok=True)
    kill_stale()
    root = cached_root()
    if root is None:
        return
    # what the container sees of this run (the package, certificates): in
    # the build tree, so that a run killed from outside leaves nothing
    # elsewhere, and the next one clears it
    share = os.path.join(CACHE, "run")
    shutil.rmtree(share, ignore_errors=True)
    os.makedirs(share, mode=0o755)
    ct = Container(root, share)
    try:
        why = ct.probe()
        if why is not None:
            skip("systemd-nspawn cannot run a container here: " + why)
        # cpack builds what is out of date first: quick after the build
        try:
            r = subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"),
                                "-B", share], capture_output=True, text=True, timeout=240)
        except subprocess.TimeoutExpired:
            check(False, "cpack within 240 s (is the build tree built?)")
            return
        debs = glob.glob(os.path.join(share, "*.deb"))
        if not check(r.returncode == 0 and len(debs) == 1, "cpack: %s%s" % (r.stdout, r.stderr)):
            return
        note("package made: " + os.path.basename(debs[0]))
        if not check(ct.start(), "the container boots: %s" % open(ct.log_path, errors="replace").read()[-3000:]):
            return
        if not check_install(ct, debs[0]):
            return
        check_exposure(ct)
        if not check_two_instances(ct):
            return
        check_haproxy_dropin(ct)
        check_certificates(ct, share)
        check_reload(ct, share)
        check_deploy_hook(ct, share)
        check_stop(ct)
        check_no_errors(ct)
        check_taken_port(ct)
        check_upgrade_and_remove(ct, debs[0])
    except OutOfTime:
        check(False, "the run ended within %d s" % RUN_LIMIT)
    finally:
        ct.stop()
        shutil.rmtree(share, ignore_errors=True)
    note("done")


def out_of_time(*_):
    raise OutOfTime()


signal.signal(signal.SIGALRM, out_of_time)
signal.alarm(RUN_LIMIT)
main()
wstest.finish()
