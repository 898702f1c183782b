"""many_test.py -- scripts/run-many.sh with two instances of 32 slots on one
port: 64 ws and wss clients open at once, every reply checked, both
instances served; the clients the kernel queued at a full instance while the
other had free slots are counted (printed per round); then one instance is
stopped and new clients are served by the other; Ctrl-C (SIGINT to the
process group) stops the rest. The instances are built with a clean stop, so
each ends with status 0.
Usage: many_test.py RUN_MANY BINARY PORT [ROUNDS]"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import wstest  # noqa: E402
from wstest import check, wait_until  # noqa: E402

run_many, binary, port = sys.argv[1], os.path.abspath(sys.argv[2]), int(sys.argv[3])
rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
SLOTS = 32
CLIENTS = 2 * SLOTS
# no new client served for this long: the rest wait in a listen queue
SETTLE = 2.0


class Client(threading.Thread):
    """One WebSocket client that opens, asks for an update, and stays open
    until released."""

    def __init__(self, tls):
        super().__init__(daemon=True)
        self.tls = tls
        self.served = threading.Event()
        self.release = threading.Event()
        self.ok = False
        self.error = None

    def run(self):
        s = None
        try:
            s = wstest.connect(port, timeout=4 * wstest.WAIT)
            if self.tls:
                s = wstest.tls_wrap(s)
            head = wstest.handshake(s)
            s.sendall(wstest.frame(b"update"))
            f = wstest.read_frame(s)
            self.ok = (head.startswith(b"HTTP/1.1 101") and f is not None and f[0] == 0x81
                       and wstest.reply_ok(f[1]))
        except OSError as e:
            self.error = repr(e)
        finally:
            self.served.set()
        self.release.wait(4 * wstest.WAIT)
        if s is not None:
            s.close()


class Instance:
    def __init__(self, directory):
        self.dir = directory

    def read(self, name):
        try:
            with open(os.path.join(self.dir, name), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def stdout(self):
        return self.read("stdout.log")

    def stderr(self):
        return self.read("stderr.log")

    def pid(self):
        text = self.read("pid").strip()
        return int(text) if text.isdigit() else None

    def syns(self):
        return self.stdout().count(":: SYN from")

    def peak(self, since):
        """The highest connection count of the status lines after offset
        since: slots print their lines in any order, so the last line need
        not show the count at its moment."""
        found = re.findall(r"active (\d\d)/%d" % SLOTS, self.stdout()[since:])
        return max(map(int, found)) if found else 0

    def ended(self):
        """Every connection that began has printed its fin line."""
        text = self.stdout()
        return text.count(":: SYN from") == len(re.findall(r":: server_\d\d\.fin ", text))


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def one_round(instances, number):
    """64 clients at once; returns how many waited for a full instance."""
    before = [i.syns() for i in instances]
    offsets = [len(i.stdout()) for i in instances]
    clients = [Client(tls=(k % 2 == 1)) for k in range(CLIENTS)]
    for c in clients:
        c.start()
    last, changed = -1, time.monotonic()
    while True:
        served = sum(c.served.is_set() for c in clients)
        if served != last:
            last, changed = served, time.monotonic()
        if served == CLIENTS or time.monotonic() - changed > SETTLE:
            break
        time.sleep(0.05)
    waiting = CLIENTS - last
    spread = [i.syns() - b for i, b in zip(instances, before)]
    full = [i.peak(o) for i, o in zip(instances, offsets)]
    print("round %d: instances served %s at once, %d client(s) waited in a full "
          "instance's queue" % (number, spread, waiting), flush=True)
    check(all(n > 0 for n in spread), "round %d: both instances served: %s" % (number, spread))
    if waiting:
        check(SLOTS in full, "round %d: %d waited, so an instance is full: %s"
              % (number, waiting, full))
    # freeing the slots lets the queued clients in
    for c in clients:
        if c.served.is_set():
            c.release.set()
    check(all(c.served.wait(wstest.WAIT) for c in clients),
          "round %d: queued clients served once slots were free" % number)
    for c in clients:
        c.release.set()
        c.join(wstest.WAIT)
    bad = [(k, c.error) for k, c in enumerate(clients) if not c.ok]
    check(not bad, "round %d: every client answered: %s" % (number, bad[:5]))
    # a line may still wait in the console's queue when its client is answered
    check(wait_until(lambda: sum(i.syns() - b for i, b in zip(instances, before)) == CLIENTS),
          "round %d: one SYN line per client" % number)
    check(wait_until(lambda: all(i.ended() for i in instances)),
          "round %d: all connections ended" % number)
    return waiting


def serve_one(tls):
    c = Client(tls)
    c.start()
    c.served.wait(wstest.WAIT)
    c.release.set()
    c.join(wstest.WAIT)
    return c.ok


def main():
    base = tempfile.mkdtemp(prefix="wsmany-")
    log_path = os.path.join(base, "run-many.log")
    instances = [Instance(os.path.join(base, str(k))) for k in (1, 2)]
    log = open(log_path, "wb")
    env = dict(os.environ, WS_RUN_DIR=base)
    # a process group of its own, as a terminal gives a command
    proc = subprocess.Popen([run_many, "2", binary], stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, env=env, start_new_session=True)
    log.close()
    try:
        ready = wait_until(lambda: all(":: waiting for client connection" in i.stdout()
                                       for i in instances), 2 * wstest.WAIT)
        if not check(ready, "both instances started"):
            print(open(log_path).read())
            return
        waits = [one_round(instances, r + 1) for r in range(rounds)]
        print("queued at a full instance over %d rounds of %d clients: %s" % (rounds, CLIENTS, waits))

        # one instance goes away; the kernel hands new clients to the other
        first, second = instances
        pid1 = first.pid()
        os.kill(pid1, signal.SIGTERM)
        check(wait_until(lambda: not alive(pid1)), "stopped instance ended")
        check(wait_until(lambda: ("instance 1 (pid %d) ended with status 0" % pid1)
                         in open(log_path).read()),
              "run-many reports the instance's clean stop")
        syns1, syns2 = first.syns(), second.syns()
        results = [serve_one(tls=(k % 2 == 1)) for k in range(16)]
        check(all(results), "new clients served after one instance stopped: %s" % results)
        check(wait_until(lambda: second.syns() - syns2 == 16) and first.syns() == syns1,
              "the remaining instance served them all")

        # Ctrl-C reaches the whole group; the instances ignore SIGINT from a
        # script, so each gets the one SIGTERM of run-many and stops cleanly
        pid2 = second.pid()
        os.killpg(proc.pid, signal.SIGINT)
        try:
            rc = proc.wait(timeout=wstest.WAIT)
        except subprocess.TimeoutExpired:
            rc = None
        text = open(log_path).read()
        check(rc == 0, "run-many ends with status 0 on Ctrl-C, got %r" % rc)
        check(not alive(pid2), "run-many stopped the remaining instance")
        check(("instance 2 (pid %d) stopped with status 0" % pid2) in text
              and "SIGKILL" not in text and ":: all instances stopped" in text,
              "run-many reports the clean stop:\n" + text)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=wstest.WAIT)
        for i in instances:
            pid = i.pid()
            if pid is not None and alive(pid):
                os.kill(pid, signal.SIGKILL)
            for marker in ("AddressSanitizer", "ThreadSanitizer", "LeakSanitizer",
                           "runtime error:"):
                check(marker not in i.stderr(), "sanitizer report:\n" + i.stderr()[-4000:])
        shutil.rmtree(base, ignore_errors=True)


main()
wstest.finish()
