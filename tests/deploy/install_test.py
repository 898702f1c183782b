"""install_test.py -- `cmake --install` into a staging prefix: every file in
its place with its mode, the unit naming the staged programs, and the unit
accepted by systemd-analyze verify where that tool exists.
Usage: install_test.py BUILD_DIR"""
import os
import shutil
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
