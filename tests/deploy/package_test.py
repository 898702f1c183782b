"""package_test.py -- `cpack -G DEB` from the build tree, judged as Debian
judges a package: lintian with no error and no warning; the control fields
(the version from project(VERSION) and the changelog, a real maintainer, an
extended description, dependencies from dpkg-shlibdeps); the file list; the
manual page, copyright file and changelog; a stripped binary with Debian's
hardening; the maintainer scripts, run against stand-ins for systemctl and
deb-systemd-invoke that record what they are asked; and the version, the
description and the manual page of a variant build.
Usage: package_test.py BUILD_DIR"""
import gzip
import os
import re
import shutil
import signal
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
    "./usr/share/wsserver/cert-deploy-hook.sh",
    "./usr/share/doc/wsserver/haproxy.cfg",
    "./usr/share/doc/wsserver/README.md",
    "./usr/share/doc/wsserver/copyright",
    "./usr/share/doc/wsserver/changelog.Debian.gz",
    "./usr/share/man/man8/wsserver.8.gz",
    "./usr/lib/systemd/system/wsserver@.service",
]
SCRIPTS = ("postinst", "prerm", "postrm")


def run(*cmd, **kw):
    r = subprocess.run(list(cmd), capture_output=True, text=True, timeout=240, **kw)
    check(r.returncode == 0, "%s: %s%s" % (" ".join(cmd), r.stdout, r.stderr))
    return r.stdout


def field(control, name):
    m = re.search(r"^ %s: (.*)$" % name, control, re.M)
    return m.group(1) if m else ""


def cache(name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        m = re.search(r"^%s:[A-Z]+=(.*)$" % name, f.read(), re.M)
    return m.group(1) if m else ""


def man_settings(page):
    """NAME -> value of the manual page's list of compiled-in settings."""
    return {m.group(1): m.group(2).replace("\\-", "-")
            for m in re.finditer(r"^\.TP\n\.B (WS_[A-Z0-9_]+)\n([^\s:]+)", page, re.M)}


def check_gzip(path, what):
    """Debian's compression: best (-9) and without a name or time stamp (-n)."""
    with open(path, "rb") as f:
        head = f.read(10)
    check(head[:3] == b"\x1f\x8b\x08", what + " is gzip")
    check(head[3] & 0x08 == 0 and head[4:8] == b"\0\0\0\0", what + " has no file name or time stamp")
    check(head[8] == 2, what + " is compressed with -9")


def check_lintian(deb):
    lintian = shutil.which("lintian")
    if lintian is None:
        print("SKIP lintian: not found (scripts/install-optional.sh installs it)")
        return
    r = subprocess.run([lintian, "--allow-root", deb], capture_output=True, text=True, timeout=240)
    print("lintian %s:\n%s%s" % (os.path.basename(deb), r.stdout, r.stderr))
    bad = [line for line in r.stdout.splitlines() if re.match(r"[EW]: ", line)]
    check(not bad, "lintian finds no error and no warning: %s" % bad)
    check(r.returncode == 0, "lintian ran: status %d" % r.returncode)


def check_binary(path):
    """Stripped; with the hardening of dpkg-buildflags unless the build is a
    sanitizer or debug build, which the package of a release never is."""
    sections = run("readelf", "-W", "-S", path)
    check(".symtab" not in sections and ".debug_info" not in sections,
          "the packaged binary is stripped")
    if cache("WS_SANITIZE"):
        print("SKIP hardening: a sanitizer build (WS_SANITIZE=%s)" % cache("WS_SANITIZE"))
        return
    dynamic = run("readelf", "-W", "-d", path)
    check(re.search(r"\(FLAGS\)\s+BIND_NOW", dynamic) and re.search(r"FLAGS_1.*\bNOW\b", dynamic),
          "bind now (-z now): %s" % dynamic)
    check(re.search(r"^\s*Type:\s+DYN", run("readelf", "-h", path), re.M), "a position-independent executable")
    check("GNU_RELRO" in run("readelf", "-W", "-l", path), "read-only relocations (-z relro)")
    symbols = run("readelf", "-W", "--dyn-syms", path)
    check("__stack_chk_fail" in symbols, "the stack protector is in")
    if cache("CMAKE_BUILD_TYPE") in ("", "Debug"):
        print("SKIP fortify: an unoptimised build")
    else:
        chk = sorted(set(re.findall(r"\b(__\w+_chk)@", symbols)) - {"__stack_chk_fail"})
        check(chk, "fortified calls (__*_chk) are in")
    hc = shutil.which("hardening-check")
    if hc:
        r = subprocess.run([hc, path], capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, "hardening-check: " + r.stdout)


def check_settings_run(binary, settings):
    """The packaged binary's configuration block shows the values its manual
    page lists. It listens on its compiled-in port: in a network namespace."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("SKIP the packaged binary's own settings: not root or no unshare")
        return
    server = wstest.Server(binary, cert=False, prefix=["unshare", "--net"])
    try:
        server.start()
        if not check(server.wait_ready(), "the packaged server starts"):
            return
        out = server.stdout()
        shown = {
            "WS_CONNECTIONS": r"connections:(\d+)",
            "WS_PRINT": r"\bprint:(\d+)",
            "WS_PACKET_LENGTH": r"packet_length_r:(\d+)",
            "WS_PORT_LOCAL": r"addr_local  [0-9.]*:(\d+)",
        }
        for name, rx in shown.items():
            m = re.search(rx, out)
            check(m and m.group(1) == settings.get(name),
                  "%s: the server shows %s, the manual page %s" % (name, m and m.group(1), settings.get(name)))
        server.proc.send_signal(signal.SIGTERM)
        server.wait_exit(15)
    finally:
        server.stop()


# --- maintainer scripts ------------------------------------------------------

STUB = """#!/bin/sh
echo "$(basename "$0") $*" >> "$WS_CALLS"
case "$*" in
  *list-units*) [ -f "$WS_UNITS" ] && cat "$WS_UNITS" ;;
esac
exit ${WS_STUB_STATUS:-0}
"""
UNITS_AB = ("wsserver@a.service loaded active running wsserver WebSocket server, instance a\n"
            "wsserver@b.service loaded active running wsserver WebSocket server, instance b\n")
RELOAD = "systemctl --system daemon-reload"
RESTART_AB = "deb-systemd-invoke restart wsserver@a.service wsserver@b.service"
STOP_AB = "deb-systemd-invoke stop wsserver@a.service wsserver@b.service"
# script, arguments, systemd running, units running, instances enabled (links
# in /etc/systemd/system), stand-ins' status, the actions expected (queries
# left out)
CASES = [
    ("postinst", ["configure"], True, UNITS_AB, [], 0, [RELOAD]),
    ("postinst", ["configure"], True, "", ["a"], 0, [RELOAD, "deb-systemd-invoke start wsserver@a.service"]),
    ("postinst", ["configure", "0.1.0-1"], True, UNITS_AB, [], 0, [RELOAD, RESTART_AB]),
    ("postinst", ["configure", "0.1.0-1"], True, UNITS_AB, ["b"], 0, [RELOAD, RESTART_AB]),
    ("postinst", ["configure", "0.1.0-1"], True, "", ["a", "b"], 0, [RELOAD, RESTART_AB]),
    ("postinst", ["configure", "0.1.0-1"], True, "", [], 0, [RELOAD]),
    ("postinst", ["configure", "0.1.0-1"], False, UNITS_AB, ["a"], 0, []),
    ("postinst", ["configure", "0.1.0-1"], True, UNITS_AB, [], 1, [RELOAD, RESTART_AB]),
    ("postinst", ["abort-upgrade", "0.2.0-1"], True, UNITS_AB, [], 0, [RELOAD, RESTART_AB]),
    ("prerm", ["remove"], True, UNITS_AB, [], 0, [STOP_AB]),
    ("prerm", ["remove"], True, "", ["a"], 0, []),
    ("prerm", ["upgrade", "0.2.0-1"], True, UNITS_AB, [], 0, []),
    ("prerm", ["remove"], False, UNITS_AB, [], 0, []),
    ("prerm", ["remove"], True, UNITS_AB, [], 1, [STOP_AB]),
    ("postrm", ["remove"], True, UNITS_AB, ["a"], 0, [RELOAD]),
    ("postrm", ["purge"], True, UNITS_AB, [], 0, [RELOAD]),
    ("postrm", ["upgrade", "0.2.0-1"], True, UNITS_AB, [], 0, []),
    ("postrm", ["remove"], False, UNITS_AB, [], 0, []),
]


def namespace_prefix():
    """A command that runs the rest in a mount namespace of its own, where
    /run is empty and so /run/systemd/system exists only if it is made."""
    if shutil.which("unshare") is None:
        return None
    for prefix in (["unshare", "-m"], ["unshare", "-rm"]):
        r = subprocess.run(prefix + ["sh", "-c", "mount -t tmpfs tmpfs /run"],
                           capture_output=True, timeout=30)
        if r.returncode == 0:
            return prefix
    return None


def run_script(prefix, path, args, systemd, env, enabled=()):
    """Runs a maintainer script where /run and /etc/systemd/system are
    empty but for what the case asks: systemd's run directory, the links
    that enable instances."""
    steps = ["mount -t tmpfs tmpfs /run"]
    if systemd:
        steps.append("mkdir -p /run/systemd/system")
    if os.path.isdir("/etc/systemd/system"):
        steps.append("mount -t tmpfs tmpfs /etc/systemd/system")
        steps.append("mkdir -p /etc/systemd/system/multi-user.target.wants")
    for name in enabled:
        steps.append("ln -s /usr/lib/systemd/system/wsserver@.service "
                     "/etc/systemd/system/multi-user.target.wants/wsserver@%s.service" % name)
    cmd = prefix + ["sh", "-c", " && ".join(steps) + " && exec sh \"$0\" \"$@\"", path] + args
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60, env=env)


def check_scripts(control_dir):
    source = os.path.join(wstest.ROOT, "deploy", "debian")
    for name in SCRIPTS:
        path = os.path.join(control_dir, name)
        if not check(os.path.isfile(path), "the package has a %s" % name):
            continue
        check(os.stat(path).st_mode & 0o777 == 0o755, "%s has mode 0755" % name)
        with open(path, "rb") as a, open(os.path.join(source, name), "rb") as b:
            check(a.read() == b.read(), "%s is deploy/debian/%s" % (name, name))

    prefix = namespace_prefix()
    if prefix is None:
        print("SKIP the maintainer scripts' runs: no mount namespace (unshare) here")
        return
    work = tempfile.mkdtemp(prefix="wsmaint-")
    try:
        stubs = os.path.join(work, "bin")
        os.mkdir(stubs)
        for tool in ("systemctl", "deb-systemd-invoke", "deb-systemd-helper"):
            with open(os.path.join(stubs, tool), "w") as f:
                f.write(STUB)
            os.chmod(os.path.join(stubs, tool), 0o755)
        calls = os.path.join(work, "calls")
        units = os.path.join(work, "units")
        for script, args, systemd, loaded, enabled, status, expected in CASES:
            what = "%s %s (systemd %s, %d running, enabled %s, stand-ins exit %d)" % (
                script, " ".join(args), "running" if systemd else "absent", loaded.count("\n"), enabled, status)
            if enabled and not os.path.isdir("/etc/systemd/system"):
                print("SKIP %s: no /etc/systemd/system here to hold the links" % what)
                continue
            for p in (calls, units):
                if os.path.exists(p):
                    os.remove(p)
            with open(units, "w") as f:
                f.write(loaded)
            env = dict(os.environ, PATH=stubs + ":" + os.environ["PATH"], WS_CALLS=calls,
                       WS_UNITS=units, WS_STUB_STATUS=str(status))
            env.pop("DPKG_ROOT", None)
            r = run_script(prefix, os.path.join(control_dir, script), args, systemd, env, enabled)
            check(r.returncode == 0, "%s exits 0: %d %s" % (what, r.returncode, r.stderr))
            made = open(calls).read().splitlines() if os.path.exists(calls) else []
            actions = [c for c in made if "list-units" not in c]
            check(actions == expected, "%s: %s, expected %s" % (what, actions, expected))
            if loaded and any(" restart " in a for a in expected):
                check(any("list-units" in c and "--state=active" in c for c in made),
                      "%s restarts only the units that run: %s" % (what, made))
        check_purge(prefix, os.path.join(control_dir, "postrm"), stubs, calls)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check_purge(prefix, postrm, stubs, calls):
    """A purge under DPKG_ROOT removes the instances' state and enablement
    links there and nothing else, and leaves the running systemd alone."""
    root = tempfile.mkdtemp(prefix="wspurge-")
    try:
        state = os.path.join(root, "var/lib/private/wsserver/a")
        os.makedirs(state)
        open(os.path.join(state, "localhost.pem"), "w").close()
        os.symlink("private/wsserver", os.path.join(root, "var/lib/wsserver"))
        wants = os.path.join(root, "etc/systemd/system/multi-user.target.wants")
        os.makedirs(wants)
        os.symlink("/usr/lib/systemd/system/wsserver@.service", os.path.join(wants, "wsserver@a.service"))
        os.symlink("/usr/lib/systemd/system/other.service", os.path.join(wants, "other.service"))
        env = dict(os.environ, PATH=stubs + ":" + os.environ["PATH"], WS_CALLS=calls, DPKG_ROOT=root)
        if os.path.exists(calls):
            os.remove(calls)
        for action in ("remove", "purge"):
            r = run_script(prefix, postrm, [action], True, env)
            check(r.returncode == 0, "postrm %s under DPKG_ROOT exits 0: %s" % (action, r.stderr))
            if action == "remove":
                check(os.path.exists(os.path.join(state, "localhost.pem")), "a removal keeps the certificates")
        check(not os.path.lexists(os.path.join(root, "var/lib/private/wsserver")), "a purge removes the state")
        check(not os.path.lexists(os.path.join(root, "var/lib/wsserver")), "a purge removes the state's link")
        check(not os.path.lexists(os.path.join(wants, "wsserver@a.service")), "a purge removes the instance links")
        check(os.path.lexists(os.path.join(wants, "other.service")), "a purge keeps other units' links")
        check(not os.path.exists(calls), "under DPKG_ROOT the running systemd is not asked")
    finally:
        shutil.rmtree(root, ignore_errors=True)


# --- a variant build ---------------------------------------------------------

VARIANT = {"WS_PORT_LOCAL": "9000", "WS_CONNECTIONS": "64", "WS_PROXY_PROTOCOL": "1",
           "WS_GRACEFUL_STOP_MS": "0"}


def check_variant(version):
    """Configured with other settings, the build names them in the package's
    version and description, and its manual page shows them."""
    tree = tempfile.mkdtemp(prefix="wsvariant-")
    try:
        r = subprocess.run(["cmake", "-S", wstest.ROOT, "-B", tree, "-DWS_BENCH=OFF"]
                           + ["-D%s=%s" % kv for kv in VARIANT.items()],
                           capture_output=True, text=True, timeout=120)
        if not check(r.returncode == 0, "the variant configures: " + r.stdout + r.stderr):
            return
        with open(os.path.join(tree, "CPackConfig.cmake")) as f:
            config = f.read()
        values = dict(re.findall(r'^set\((CPACK_\w+) "((?:[^"\\]|\\.)*)"\)', config, re.M))
        upstream, revision = version.rsplit("-", 1)
        m = re.fullmatch(re.escape(upstream) + r"\+([a-z0-9.]+)", values.get("CPACK_PACKAGE_VERSION", ""))
        parts = set(m.group(1).split(".")) if m else set()
        check(parts == {"port9000", "slots64", "proxy1", "gracefulstopms0"},
              "the variant's version names its settings: %s" % values.get("CPACK_PACKAGE_VERSION"))
        check(values.get("CPACK_DEBIAN_PACKAGE_RELEASE") == revision, "the variant keeps the revision")
        description = values.get("CPACK_PACKAGE_DESCRIPTION", "").replace("\n", " ")
        for setting in ("WS_PORT_LOCAL=9000", "WS_CONNECTIONS=64", "WS_PROXY_PROTOCOL=1"):
            check(setting in description, "the variant's description names %s" % setting)
        check("WS_GRACEFUL_STOP_MS" not in description, "the source's default is not named as changed")
        check("64 slots" in values.get("CPACK_PACKAGE_DESCRIPTION_SUMMARY", ""), "the summary has 64 slots")
        with open(os.path.join(tree, "deploy", "wsserver.8")) as f:
            page = f.read()
        settings = man_settings(page)
        for name, value in VARIANT.items():
            check(settings.get(name) == value, "the variant's manual page: %s %s" % (name, settings.get(name)))
        check("PROXY protocol header (v1 or v2)" in page and "End the process at once" in page,
              "the variant's manual page describes its PROXY mode and its stop")
        with open(os.path.join(tree, "deploy", "changelog.Debian")) as f:
            check(f.readline().startswith("wsserver (%s-%s)" % (values.get("CPACK_PACKAGE_VERSION"), revision)),
                  "the variant's changelog is for its version")
    finally:
        shutil.rmtree(tree, ignore_errors=True)


def main():
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps", "readelf"):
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

        control = run("dpkg-deb", "-I", deb)
        version = field(control, "Version")
        check(field(control, "Package") == "wsserver", "Package: wsserver")
        check(re.fullmatch(re.escape(cache("CMAKE_PROJECT_VERSION")) + r"(\+[a-z0-9.~]+)?-[0-9]+", version),
              "Version is project(VERSION) with a revision: %s" % version)
        check(debs[0] == "wsserver_%s_amd64.deb" % version, "Debian file name: " + debs[0])
        maintainer = field(control, "Maintainer")
        check(re.fullmatch(r"[^<>@]+ <[^@\s<>]+@[a-z0-9-]+(\.[a-z0-9-]+)+>", maintainer)
              and "localhost" not in maintainer, "a real-looking maintainer: " + maintainer)
        long_description = re.search(r"^ Description: .*\n((?:  .*\n)+)", control, re.M)
        check(long_description and len(long_description.group(1).split()) > 40, "an extended description")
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

        doc = os.path.join(root, "usr/share/doc/wsserver")
        with open(os.path.join(doc, "copyright")) as f:
            copyright = f.read()
        check(copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
              and re.search(r"^Files: \*\nCopyright: .+\nLicense: \S+\n ", copyright, re.M),
              "a machine-readable copyright file")
        with open(os.path.join(wstest.ROOT, "LICENSE")) as f:
            licence = f.read().split("\n\n", 1)[1].split()
        text = [w for w in copyright.split("\nLicense: ", 1)[-1].split()[1:] if w != "."]
        check(text == licence, "the copyright file holds the project's licence")
        check_gzip(os.path.join(doc, "changelog.Debian.gz"), "changelog.Debian.gz")
        with gzip.open(os.path.join(doc, "changelog.Debian.gz"), "rt") as f:
            changelog = f.read()
        check(changelog.startswith("wsserver (%s) " % version), "the changelog's latest entry is this version")
        source_version = run("dpkg-parsechangelog", "-l", os.path.join(wstest.ROOT, "deploy/debian/changelog"),
                             "-S", "Version").strip()
        check(source_version == "%s-%s" % (cache("CMAKE_PROJECT_VERSION"), version.rsplit("-", 1)[1]),
              "deploy/debian/changelog's latest entry is for project(VERSION): " + source_version)

        page_path = os.path.join(root, "usr/share/man/man8/wsserver.8.gz")
        check_gzip(page_path, "wsserver.8.gz")
        with gzip.open(page_path, "rt") as f:
            page = f.read()
        check(re.search(r'^\.TH WSSERVER 8 "\d{4}-\d\d-\d\d" "wsserver %s"' % re.escape(version), page, re.M),
              "the manual page names this version")
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMPILED-IN SETTINGS", "FILES", "SIGNALS",
                        "EXIT STATUS", "LOGGING", "SEE ALSO"):
            check(re.search(r"^\.SH \"?%s\"?$" % section, page, re.M), "the manual page has " + section)
        check(not re.search(r"@(man|ws)_\w+@|^@[?!]", page, re.M), "no placeholder left in the manual page")
        if shutil.which("man"):
            r = subprocess.run(["man", "--warnings", "-l", page_path], capture_output=True, text=True,
                               timeout=60, env=dict(os.environ, MANWIDTH="80"))
            check(r.returncode == 0 and r.stderr == "", "man renders it without a warning: " + r.stderr)
        settings = man_settings(page)
        check(len(settings) >= 20 and "WS_PORT_LOCAL" in settings, "the manual page lists the settings")

        check_binary(os.path.join(root, "usr/bin/wsserver"))
        check_settings_run(os.path.join(root, "usr/bin/wsserver"), settings)

        control_dir = os.path.join(out, "control")
        run("dpkg-deb", "-e", deb, control_dir)
        check_scripts(control_dir)
        check_lintian(deb)
        check_variant(version)
    finally:
        shutil.rmtree(out, ignore_errors=True)


main()
wstest.finish()
