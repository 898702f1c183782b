"""install_test.py -- `cmake --install` into a staging prefix: every file in
its place with its mode, the unit naming the staged programs, its certificate
step, the server stopping cleanly on SIGTERM, and the unit accepted by
systemd-analyze verify where that tool exists.
Usage: install_test.py BUILD_DIR"""
import json
import os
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
    ("share/wsserver/make-cert.sh", True),
    ("share/wsserver/run-many.sh", True),
    ("share/doc/wsserver/haproxy.cfg", False),
    ("share/doc/wsserver/README.md", False),
    (UNIT, False),
]


def unit_lines(path):
    with open(path) as f:
        return [line.strip() for line in f if "=" in line and not line.startswith("#")]


def check_cert_step(command):
    """The unit's ExecStartPre in a fresh working directory: it makes a
    certificate the first time and keeps the one it finds after that."""
    work = tempfile.mkdtemp(prefix="wsunitdir-")
    pem = os.path.join(work, "localhost.pem")
    try:
        for n in (1, 2):
            r = subprocess.run(shlex.split(command), cwd=work, capture_output=True, timeout=120)
            check(r.returncode == 0, "ExecStartPre run %d: %r" % (n, r.stderr))
            if n == 1:
                first = open(pem, "rb").read() if os.path.exists(pem) else b""
        check(b"BEGIN CERTIFICATE" in first and b"PRIVATE KEY" in first,
              "ExecStartPre made a certificate and key")
        check(os.path.exists(pem) and open(pem, "rb").read() == first,
              "a second start keeps the certificate")
        check(os.path.exists(pem) and os.stat(pem).st_mode & 0o077 == 0,
              "the key is readable by its owner only")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check_stop_setting():
    """The installed server is compiled with the clean stop."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    dist = [c["command"] for c in commands
            if "wsserver_dist.dir" in c.get("command", "") + c.get("output", "")]
    check(dist and all("-DWS_GRACEFUL_STOP_MS=" in c for c in dist),
          "the installed server is built with WS_GRACEFUL_STOP_MS: %d sources" % len(dist))


def check_clean_stop(binary):
    """The installed server ends with status 0 on SIGTERM. It listens on its
    own port 8282, so it runs in a network namespace of its own."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("not root or no unshare: the installed server's stop is not run")
        return
    server = wstest.Server(binary, prefix=["unshare", "--net"])
    try:
        server.start()
        if check(server.wait_ready(), "the installed server starts"):
            server.proc.send_signal(signal.SIGTERM)
            rc = server.wait_exit(15)
            check(rc == 0, "the installed server stops cleanly on SIGTERM, status %r" % rc)
    finally:
        server.stop()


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
        check_clean_stop(os.path.join(prefix, "bin/wsserver"))

        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            print("systemd-analyze not found: unit verification skipped")
        else:
            r = subprocess.run([analyze, "verify", os.path.join(prefix, UNIT)],
                               capture_output=True, text=True, timeout=60)
            check(r.returncode == 0 and r.stdout + r.stderr == "",
                  "systemd-analyze verify: %d %s%s" % (r.returncode, r.stdout, r.stderr))
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


main()
wstest.finish()
