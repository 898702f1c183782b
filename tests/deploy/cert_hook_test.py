"""cert_hook_test.py -- scripts/cert-deploy-hook.sh against a state tree of
its own and a stand-in systemctl that records its calls (and passes the
reload of instance a to a real server as SIGHUP):
  - certbot's RENEWED_LINEAGE: every instance gets chain and key in
    localhost.pem, mode 0600, owned like its directory; only running
    instances are reloaded, and the running server serves the new
    certificate to new clients; an instance's credential is replaced too,
    and that instance is told to restart instead of reloaded;
  - a directory whose name is no instance name is skipped, and its name
    reaches no command;
  - WSSERVER_INSTANCES limits the instances;
  - a pair that does not pass (key of another certificate, expired, no key)
    changes nothing and reloads nothing;
  - no pair named: usage, status 2.
The server runs as nobody when the test runs as root.
Usage: cert_hook_test.py HOOK SERVER PORT CERT_TOOL"""
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import wstest  # noqa: E402
from wstest import check  # noqa: E402

hook, server, cert_tool = (os.path.abspath(p) for p in (sys.argv[1], sys.argv[2], sys.argv[4]))
port = int(sys.argv[3])
NOBODY = wstest.NOBODY
BAD_NAME = "x;touch PWNED"
STUB = """#!/bin/sh
echo "$*" >> "$LOG"
case "$1" in
  is-active) case "$4" in wsserver@a.service|wsserver@b.service) exit 0 ;; esac; exit 3 ;;
  reload) [ "$3" = wsserver@a.service ] && kill -HUP "$(cat "$PIDFILE")"; exit 0 ;;
esac
exit 1
"""


def cert(path, cn, *args):
    subprocess.run([cert_tool, path, cn] + [str(a) for a in args], check=True, timeout=60)


def split(pem_path, directory):
    """fullchain.pem and privkey.pem of a combined PEM file, as certbot has them."""
    text = open(pem_path).read()
    key_at = text.index("-----BEGIN PRIVATE KEY-----")
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "fullchain.pem"), "w") as f:
        f.write(text[:key_at])
    with open(os.path.join(directory, "privkey.pem"), "w") as f:
        f.write(text[key_at:])
    return os.path.join(directory, "fullchain.pem"), os.path.join(directory, "privkey.pem")


def contents(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def wss_subject():
    try:
        s = wstest.tls_wrap(wstest.connect(port))
        name = wstest.peer_subject(s)
        s.close()
        return name
    except OSError as e:
        return repr(e)


class Tree:
    """State directories a, b, c and one with a bad name; a credential for b."""

    def __init__(self):
        self.top = tempfile.mkdtemp(prefix="wshook-")
        self.state = os.path.join(self.top, "state")
        self.cred = os.path.join(self.top, "credstore")
        self.bin = os.path.join(self.top, "bin")
        self.log = os.path.join(self.top, "systemctl.log")
        self.pidfile = os.path.join(self.top, "server.pid")
        for d in (self.state, self.cred, self.bin):
            os.makedirs(d)
        for name in ("a", "b", "c", BAD_NAME):
            d = self.dir(name)
            os.makedirs(d, mode=0o700)
            if NOBODY is not None:
                os.chown(d, NOBODY, NOBODY)
            cert(os.path.join(d, "localhost.pem"), "first")
            if NOBODY is not None:
                os.chown(os.path.join(d, "localhost.pem"), NOBODY, NOBODY)
        cert(os.path.join(self.cred, "wsserver-b.pem"), "credential")
        with open(os.path.join(self.bin, "systemctl"), "w") as f:
            f.write(STUB)
        os.chmod(os.path.join(self.bin, "systemctl"), 0o755)
        self.proc = None

    def dir(self, name):
        return os.path.join(self.state, name)

    def pem(self, name):
        return os.path.join(self.dir(name), "localhost.pem")

    def snapshot(self):
        files = [self.pem(n) for n in ("a", "b", "c", BAD_NAME)] + [os.path.join(self.cred, "wsserver-b.pem")]
        return {p: contents(p) for p in files}

    def run(self, *args, **env):
        e = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"], LOG=self.log, PIDFILE=self.pidfile,
                 WSSERVER_STATE_DIR=self.state, WSSERVER_CREDSTORE=self.cred)
        e.pop("RENEWED_LINEAGE", None)
        e.update(env)
        if os.path.exists(self.log):
            os.unlink(self.log)
        r = subprocess.run([hook] + list(args), env=e, capture_output=True, text=True, timeout=120,
                           cwd=self.top)
        return r

    def calls(self):
        c = contents(self.log)
        return c.decode().splitlines() if c else []

    def start_server(self):
        self.out = os.path.join(self.top, "stdout.txt")
        self.err = os.path.join(self.top, "stderr.txt")
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.proc = subprocess.Popen([server], cwd=self.dir("a"), stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL, preexec_fn=wstest.become_nobody)
        with open(self.pidfile, "w") as f:
            f.write(str(self.proc.pid))
        return wstest.wait_until(lambda: ":: waiting for client connection" in self.stdout())

    def stdout(self):
        return contents(self.out).decode("utf-8", "replace")

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            check(self.proc.wait(timeout=wstest.WAIT) == 0, "server stopped cleanly")
            wstest.check_sanitizers(contents(self.err).decode("utf-8", "replace"))
        shutil.rmtree(self.top, ignore_errors=True)


def renewal_reaches_every_instance():
    t = Tree()
    try:
        if not check(t.start_server(), "server in instance a started:\n" + t.stdout()):
            return
        check(wss_subject() == "CN = first", "instance a serves its first certificate")
        combined = os.path.join(t.top, "renewed.pem")
        cert(combined, "renewed")
        chain, key = split(combined, os.path.join(t.top, "live", "example.org"))
        bad_before = contents(t.pem(BAD_NAME))
        r = t.run(RENEWED_LINEAGE=os.path.dirname(chain))
        check(r.returncode == 0, "hook succeeded: %d\n%s%s" % (r.returncode, r.stdout, r.stderr))
        want = contents(chain) + b"\n" + contents(key)
        for name in ("a", "b", "c"):
            st = os.stat(t.pem(name))
            dst = os.stat(t.dir(name))
            check(contents(t.pem(name)) == want, "%s: chain and key installed" % name)
            check(stat.S_IMODE(st.st_mode) == 0o600, "%s: mode 0600: %o" % (name, stat.S_IMODE(st.st_mode)))
            check((st.st_uid, st.st_gid) == (dst.st_uid, dst.st_gid), "%s: owned like its directory" % name)
        check(contents(os.path.join(t.cred, "wsserver-b.pem")) == want, "b's credential replaced")
        check(not os.path.exists(os.path.join(t.cred, "wsserver-a.pem")), "no credential made for a")
        check(contents(t.pem(BAD_NAME)) == bad_before, "the bad name's directory untouched")
        check("not an instance name" in r.stderr, "the bad name is reported:\n" + r.stderr)
        check(not any(os.path.exists(os.path.join(d, "PWNED")) for d in (t.top, t.state, t.dir("a"))),
              "the bad name ran nothing")
        calls = t.calls()
        check(calls.count("reload -- wsserver@a.service") == 1, "the running instance reloaded: %r" % calls)
        # a reload would put back the credential b started with
        check(not any(c.startswith("reload") and "@b." in c for c in calls), "b, with a credential, not reloaded")
        check("after systemctl restart wsserver@b.service" in r.stderr, "b's restart asked for:\n" + r.stderr)
        check(not any(c.startswith("reload") and "@c." in c for c in calls), "a stopped instance not reloaded")
        check(not any(BAD_NAME in c for c in calls), "the bad name reached no systemctl call: %r" % calls)
        check(not [f for f in os.listdir(t.state) if f.startswith(".wsserver-cert")], "no staging file left")
        check(wstest.wait_until(lambda: "certificate reloaded: /CN=renewed" in t.stdout()),
              "the server reloaded:\n" + t.stdout()[-400:])
        check(wss_subject() == "CN = renewed", "new clients get the renewed certificate")

        # only the instances named
        cert(combined, "only-b")
        chain, key = split(combined, os.path.join(t.top, "only-b"))
        a_before = contents(t.pem("a"))
        r = t.run(chain, key, WSSERVER_INSTANCES="b")
        check(r.returncode == 0, "hook for b only succeeded:\n" + r.stderr)
        check(contents(t.pem("a")) == a_before, "a left as it was")
        check(contents(t.pem("b")) == contents(chain) + b"\n" + contents(key), "b installed")
        check(t.calls() == [], "b not reloaded, a not asked: %r" % t.calls())
        cert(combined, "only-c")
        chain, key = split(combined, os.path.join(t.top, "only-c"))
        r = t.run(chain, key, WSSERVER_INSTANCES="c a")
        check(contents(t.pem("c")) == contents(chain) + b"\n" + contents(key), "c installed")
        check(contents(t.pem("b")) != contents(t.pem("c")), "b left as it was")
        check(sorted(t.calls()) == ["is-active --quiet -- wsserver@a.service", "is-active --quiet -- wsserver@c.service",
                                    "reload -- wsserver@a.service"], "a and c asked, a reloaded: %r" % t.calls())
    finally:
        t.close()


def pairs_that_do_not_pass_change_nothing():
    t = Tree()
    try:
        good = os.path.join(t.top, "good.pem")
        cert(good, "good")
        rows = []
        wrong = os.path.join(t.top, "wrong.pem")
        cert(wrong, "wrong", -3600, 30 * 86400, "wrong-key")
        rows.append(("key of another certificate",) + split(wrong, os.path.join(t.top, "wrong")))
        old = os.path.join(t.top, "old.pem")
        cert(old, "old", -10 * 86400, -3600)
        rows.append(("expired",) + split(old, os.path.join(t.top, "old")))
        chain, _ = split(good, os.path.join(t.top, "good"))
        rows.append(("no key", chain, chain))
        rows.append(("missing chain", os.path.join(t.top, "nothing.pem"), chain))
        for what, chain_path, key_path in rows:
            before = t.snapshot()
            r = t.run(chain_path, key_path)
            check(r.returncode == 1, "%s: status 1: %d" % (what, r.returncode))
            check(r.stderr.startswith("!! ") and "nothing installed" in r.stderr, "%s: says why:\n%s" % (what, r.stderr))
            check(t.snapshot() == before, "%s: nothing changed" % what)
            check(t.calls() == [], "%s: nothing reloaded: %r" % (what, t.calls()))
        r = t.run()
        check(r.returncode == 2 and "usage:" in r.stderr, "no pair: usage, status 2")
    finally:
        t.close()


renewal_reaches_every_instance()
pairs_that_do_not_pass_change_nothing()
wstest.finish()
