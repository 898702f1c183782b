"""install_test.py -- `cmake --install` into a staging prefix: every file in
its place with its mode, the unit naming the staged programs, its certificate
step (made, kept, renewed, taken from a credential), the server stopping
cleanly on SIGTERM, and, where systemd-analyze exists, the unit accepted by
its verify and rated at most 2.5 by its security review.
Usage: install_test.py BUILD_DIR"""
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import wstest  # noqa: E402
from wstest import check  # noqa: E402

build = sys.argv[1]
UNIT = "lib/systemd/system/wsserver@.service"
# path under the prefix, executable?
LAYOUT = [
    ("bin/wsserver", True),
    ("share/wsserver/web/index.html", False),
    ("share/wsserver/web/app.js", False),
    ("share/wsserver/web/style.css", False),
    ("share/wsserver/web/build.js", False),
    ("share/wsserver/make-cert.sh", True),
    ("share/wsserver/run-many.sh", True),
    ("share/wsserver/cert-deploy-hook.sh", True),
    ("share/doc/wsserver/haproxy.cfg", False),
    ("share/doc/wsserver/README.md", False),
    ("share/doc/wsserver/copyright", False),
    ("share/doc/wsserver/changelog.Debian.gz", False),
    ("share/man/man8/wsserver.8.gz", False),
    (UNIT, False),
]


def unit_lines(path):
    with open(path) as f:
        return [line.strip() for line in f if "=" in line and not line.startswith("#")]


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True, timeout=60)


def not_after(pem):
    r = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-in", pem],
                       capture_output=True, text=True, timeout=30)
    return r.stdout.strip()


def self_signed(work, days):
    subprocess.run([os.path.join(wstest.ROOT, "scripts", "make-cert.sh"), "localhost.pem", str(days)],
                   cwd=work, check=True, capture_output=True, timeout=60)


def ca_issued(work, days):
    """A certificate for localhost that a CA of this test signed."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=test CA",
            "-keyout", "ca.key", "-out", "ca.pem", cwd=work)
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
            "-keyout", "leaf.key", "-out", "leaf.csr", cwd=work)
    openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", str(days), "-out", "leaf.pem", cwd=work)
    with open(os.path.join(work, "localhost.pem"), "wb") as out:
        for part in ("leaf.pem", "ca.pem", "leaf.key"):
            out.write(open(os.path.join(work, part), "rb").read())


def junk(work):
    with open(os.path.join(work, "localhost.pem"), "w") as f:
        f.write("not a certificate\n")


# what is in the working directory before a start -> the file afterwards, and
# whether the step warns
CERT_CASES = [
    ("nothing", None, "made", False),
    ("an empty file", lambda w: open(os.path.join(w, "localhost.pem"), "w").close(), "made", False),
    ("self-signed, 100 days left", lambda w: self_signed(w, 100), "kept", False),
    ("self-signed, 1 day left", lambda w: self_signed(w, 1), "made", False),
    ("CA-issued, 1 day left", lambda w: ca_issued(w, 1), "kept", True),
    ("CA-issued, 100 days left", lambda w: ca_issued(w, 100), "kept", False),
    ("not a certificate", junk, "kept", True),
]


def run_step(command, work, env=None):
    return subprocess.run(shlex.split(command), cwd=work, capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, **(env or {})))


def check_cert_step(command):
    """The unit's ExecStartPre in a fresh working directory for each case: it
    makes a certificate when there is none or when its own self-signed one
    expires within 30 days, and keeps any other; a credential wins."""
    for name, setup, fate, warns in CERT_CASES:
        work = tempfile.mkdtemp(prefix="wsunitdir-")
        pem = os.path.join(work, "localhost.pem")
        try:
            if setup is not None:
                setup(work)
            before = open(pem, "rb").read() if os.path.exists(pem) else None
            r = run_step(command, work)
            check(r.returncode == 0, "%s: the step succeeds: %r" % (name, r.stderr))
            after = open(pem, "rb").read() if os.path.exists(pem) else b""
            if fate == "made":
                check(after != before and b"BEGIN CERTIFICATE" in after and b"PRIVATE KEY" in after,
                      "%s: a new certificate and key" % name)
                r2 = subprocess.run(["openssl", "x509", "-noout", "-checkend", str(300 * 86400),
                                     "-in", pem], capture_output=True, timeout=30)
                check(r2.returncode == 0, "%s: the new one is valid for a year: %s" % (name, not_after(pem)))
                check(os.stat(pem).st_mode & 0o077 == 0, "%s: readable by its owner only" % name)
                again = run_step(command, work)
                check(again.returncode == 0 and open(pem, "rb").read() == after,
                      "%s: the next start keeps it" % name)
            else:
                check(after == before, "%s: kept as it was" % name)
            check(("!! " in r.stderr) == warns,
                  "%s: %s: %r" % (name, "warns" if warns else "no warning", r.stderr))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    check_credential(command)


def check_credential(command):
    """A certificate given as the credential localhost.pem replaces whatever
    the working directory holds, also a valid self-signed one."""
    work = tempfile.mkdtemp(prefix="wsunitdir-")
    creds = tempfile.mkdtemp(prefix="wscreds-")
    try:
        self_signed(work, 100)
        ca_issued(creds, 100)
        given = open(os.path.join(creds, "localhost.pem"), "rb").read()
        r = run_step(command, work, env={"CREDENTIALS_DIRECTORY": creds})
        pem = os.path.join(work, "localhost.pem")
        check(r.returncode == 0 and open(pem, "rb").read() == given,
              "the credential's certificate is installed: %r" % r.stderr)
        check(os.stat(pem).st_mode & 0o077 == 0, "the installed credential is readable by its owner only")
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(creds, ignore_errors=True)


def check_stop_setting():
    """The installed server (its main and its server code) is compiled with
    the clean stop."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    dist = [c["command"] for c in commands
            if "server_dist.dir" in c.get("command", "") + c.get("output", "")]
    check(len(dist) > 1 and all("-DWS_GRACEFUL_STOP_MS=" in c for c in dist),
          "the installed server is built with WS_GRACEFUL_STOP_MS: %d sources" % len(dist))


def page_port(prefix):
    """The port the installed demo page connects to by default."""
    with open(os.path.join(prefix, "share/wsserver/web/build.js")) as f:
        m = re.search(r"port: (\d+)", f.read())
    return int(m.group(1)) if m else None


def check_clean_stop(binary, port):
    """The installed server listens on the port of the installed page and
    ends with status 0 on SIGTERM. It listens on its own port 8282, so it
    runs in a network namespace of its own."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("not root or no unshare: the installed server's stop is not run")
        return
    server = wstest.Server(binary, prefix=["unshare", "--net"])
    try:
        server.start()
        if check(server.wait_ready(), "the installed server starts"):
            check(":: bind(0.0.0.0:%s)" % port in server.stdout(),
                  "the installed page connects to the installed server's port, not %s" % port)
            server.proc.send_signal(signal.SIGTERM)
            rc = server.wait_exit(15)
            check(rc == 0, "the installed server stops cleanly on SIGTERM, status %r" % rc)
    finally:
        server.stop()


# the most that systemd-analyze security may rate the unit
EXPOSURE_LIMIT = 2.5


def exposure(text):
    """The overall exposure level that systemd-analyze security printed."""
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", text)
    return float(m.group(1)) if m else None


def check_exposure(analyze, unit):
    """systemd-analyze security rates the unit file itself (offline): the
    sandbox settings took."""
    r = subprocess.run([analyze, "security", "--offline=yes", "--no-pager", unit],
                       capture_output=True, text=True, timeout=60)
    score = exposure(r.stdout)
    print("exposure of the unit, offline: %s" % score)
    check(score is not None and score <= EXPOSURE_LIMIT,
          "systemd-analyze security rates the unit at most %.1f: %s%s"
          % (EXPOSURE_LIMIT, r.stdout[-2000:], r.stderr))


def main():
    prefix = tempfile.mkdtemp(prefix="wsinstall-")
    try:
        r = subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                           capture_output=True, text=True, timeout=120)
        if not check(r.returncode == 0, "cmake --install: " + r.stdout + r.stderr):
            return
        for rel, executable in LAYOUT:
            path = os.path.join(prefix, rel)
            if check(os.path.isfile(path), "installed: " + rel):
                check(os.access(path, os.X_OK) == executable,
                      "%s %s executable" % (rel, "is" if executable else "is not"))
        with open(os.path.join(wstest.ROOT, "web", "index.html"), "rb") as a, \
                open(os.path.join(prefix, "share/wsserver/web/index.html"), "rb") as b:
            check(a.read() == b.read(), "the demo page is the source's")

        # the unit starts the staged programs, not those of a /usr install
        lines = unit_lines(os.path.join(prefix, UNIT))
        check("ExecStart=%s/bin/wsserver" % prefix in lines, "ExecStart is the staged binary: %s" % lines)
        pre = [line for line in lines if line.startswith("ExecStartPre=")]
        check(len(pre) == 1 and ("%s/share/wsserver/make-cert.sh" % prefix) in pre[0],
              "ExecStartPre makes the certificate with the staged script: %s" % pre)
        check(not any("/usr/" in line for line in lines if line.startswith("Exec")),
              "no /usr path left in the commands")

        check_cert_step(pre[0].split("=", 1)[1] if pre else "true")
        check_stop_setting()
        check_clean_stop(os.path.join(prefix, "bin/wsserver"), page_port(prefix))

        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            print("systemd-analyze not found: unit verification skipped")
        else:
            r = subprocess.run([analyze, "verify", os.path.join(prefix, UNIT)],
                               capture_output=True, text=True, timeout=60)
            check(r.returncode == 0 and r.stdout + r.stderr == "",
                  "systemd-analyze verify: %d %s%s" % (r.returncode, r.stdout, r.stderr))
            check_exposure(analyze, os.path.join(prefix, UNIT))
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


main()
wstest.finish()
