"""thread_limit_test.py -- a server that cannot create one of its threads
ends with the error code (EAGAIN, 11) after the report of the failed call,
whichever thread it is: the slot threads, the watchdog, and the print thread,
the last one made, while every earlier thread is already running. Run under
a fresh user id whose RLIMIT_NPROC leaves room for 1, 2, ... threads, until
the print thread is the one refused. Needs root (to take the user id).
Usage: thread_limit_test.py BINARY"""
import os
import pwd
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

import wstest
from wstest import check

binary = os.path.abspath(sys.argv[1])
if os.geteuid() != 0:
    print("skip: needs root to run the server under a user id of its own")
    sys.exit(77)

EAGAIN = 11
# one run of a refused server takes well under a second; ten runs at most of
# this bound stay inside the test's time limit
RUN_WAIT = min(wstest.WAIT, 20)
REPORT = "%s\n   ^ERROR: 11, Resource temporarily unavailable\n\n"
CALLS = {
    "slot": "CreateThread(NULL, 0, bootstrap_r/w, this, 0, NULL)",
    "watchdog": "CreateThread(NULL, 0, bootstrap_d, this, 0, NULL)",
    "print": "CreateThread(NULL, 0, bootstrap_p, this, 0, NULL)",
}


def uids_in_use():
    used = {p.pw_uid for p in pwd.getpwall()}
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/status" % pid) as f:
                for line in f:
                    if line.startswith("Uid:"):
                        used.update(int(u) for u in line.split()[1:])
        except (OSError, ValueError):
            pass
    return used


# RLIMIT_NPROC counts every thread of the user id: one nobody else uses
used = uids_in_use()
uid = next(u for u in range(61000, 65000) if u not in used)

work = tempfile.mkdtemp(prefix="wse2e-nproc-")
os.chmod(work, 0o755)
server = os.path.join(work, "wsserver")
shutil.copy(binary, server)
os.chmod(server, 0o755)
env = dict(os.environ)
# the leak checker needs a thread of its own at exit, which the limit refuses
env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"


def run(limit):
    """One run allowed `limit` threads; (exit status or None, stdout, stderr)."""
    def drop():
        resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    out_path, err_path = os.path.join(work, "out"), os.path.join(work, "err")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen([server], cwd=work, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=err, env=env, preexec_fn=drop)
    try:
        status = proc.wait(timeout=RUN_WAIT)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        status = None
    with open(out_path, "rb") as f:
        out = f.read().decode("utf-8", "replace")
    with open(err_path, "rb") as f:
        err = f.read().decode("utf-8", "replace")
    return status, out, err


refused = []
try:
    for limit in range(2, 12):
        status, out, err = run(limit)
        which = [name for name, call in CALLS.items() if REPORT % call in out]
        if not which:
            if status is None:
                break  # it ran: every thread was made
            # a sanitizer's own helper thread may be the one refused: more room
            continue
        refused.append(which[0])
        check(len(which) == 1, "limit %d: one report, got %s" % (limit, which))
        check(status == EAGAIN, "limit %d: %s thread refused, exit status %s, not %d\n%s%s"
              % (limit, which[0], status, EAGAIN, out, err))
        check(out.endswith(REPORT % CALLS[which[0]]), "limit %d: the report ends the output: %r"
              % (limit, out[-200:]))
        if which[0] == "print":
            break
finally:
    shutil.rmtree(work, ignore_errors=True)

check("print" in refused, "the print thread was refused at some limit: %s" % refused)
check("watchdog" in refused and "slot" in refused, "every kind of thread refused in turn: %s" % refused)
wstest.finish()
