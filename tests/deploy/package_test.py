"""package_test.py -- `cpack -G DEB` from the build tree; the package's
control fields (name, version, dependencies from dpkg-shlibdeps), its file
list, and its unit as installed under /usr.
Usage: package_test.py BUILD_DIR"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import wstest  # noqa: E402
from wstest import check  # noqa: E402

build = os.path.abspath(sys.argv[1])
FILES = [
    "./usr/bin/wsserver",
    "./usr/share/wsserver/web/index.html",
    "./usr/share/wsserver/web/app.js",
    "./usr/share/wsserver/web/style.css",
    "./usr/share/wsserver/web/build.js",
    "./usr/share/wsserver/make-cert.sh",
    "./usr/share/wsserver/run-many.sh",
    "./usr/share/doc/wsserver/haproxy.cfg",
    "./usr/share/doc/wsserver/README.md",
    "./usr/lib/systemd/system/wsserver@.service",
]


def run(*cmd):
    r = subprocess.run(list(cmd), capture_output=True, text=True, timeout=240)
    check(r.returncode == 0, "%s: %s%s" % (" ".join(cmd), r.stdout, r.stderr))
    return r.stdout


def field(control, name):
    m = re.search(r"^ %s: (.*)$" % name, control, re.M)
    return m.group(1) if m else ""


def main():
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
        if shutil.which(tool) is None:
            print("SKIP: %s not found (scripts/install-deps.sh installs it)" % tool)
            sys.exit(77)
    out = tempfile.mkdtemp(prefix="wspackage-")
    try:
        run("cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        if not check(len(debs) == 1, "one .deb made: %s" % debs):
            return
        deb = os.path.join(out, debs[0])
        check(re.fullmatch(r"wsserver_[0-9.]+_amd64\.deb", debs[0]) is not None,
              "Debian file name: " + debs[0])

        control = run("dpkg-deb", "-I", deb)
        check(field(control, "Package") == "wsserver", "Package: wsserver")
        check(re.fullmatch(r"[0-9]+\.[0-9]+\.[0-9]+", field(control, "Version")) is not None,
              "Version set")
        depends = [d.strip().split(" ")[0] for d in field(control, "Depends").split(",")]
        for need in ("libssl3", "libc6", "openssl"):
            check(need in depends, "Depends names %s: %s" % (need, depends))

        listing = run("dpkg-deb", "-c", deb)
        names = {line.split()[-1]: line.split()[0] for line in listing.splitlines() if line}
        for f in FILES:
            check(f in names, "packaged: " + f)
        check(names.get("./usr/bin/wsserver", "").startswith("-rwx"), "the binary is executable")
        check(all(n.startswith("./usr/") for n in names), "everything under /usr")

        root = os.path.join(out, "root")
        run("dpkg-deb", "-x", deb, root)
        with open(os.path.join(root, "usr/lib/systemd/system/wsserver@.service")) as f:
            unit = f.read()
        check("\nExecStart=/usr/bin/wsserver\n" in unit, "the unit starts /usr/bin/wsserver")
        check("/usr/share/wsserver/make-cert.sh" in unit, "the unit makes certificates with the packaged script")
    finally:
        shutil.rmtree(out, ignore_errors=True)


main()
wstest.finish()
