"""lossy_link_test.py -- the send time-out over a lossy, delayed link. The
servers and their clients sit in network namespaces of their own
(netlab.py), 50 +- 20 ms each way. Three servers run side by side, every
slot taken by a client that floods "update" and reads its replies slowly:
 - over a link that drops LOSS % of the frames at random, to the first
   server (the default send time-out): slow readers keep reading LOW_RATE
   bytes a second and none is cut, although retransmissions hold the send
   queue still for longer than the send time-out again and again;
 - over a clean link to the second (a short send time-out), stoppers read
   like them, then stop reading, and each is cut with the send time-out's
   "!!" line within six time-outs (see STOP_BOUND);
 - over a clean link to the third (a short user time-out), the link of the
   doomed readers dies (every frame dropped) while their replies wait, and
   each is cut with the user time-out's "!!" line within that time-out.
Usage: lossy_link_test.py LOSSY_BINARY:PORT STOP_BINARY:PORT:SEND_TIMEOUT_MS DEAD_BINARY:PORT:USER_TIMEOUT_MS
       lossy_link_test.py --peer ADDRESS   (the clients, in their namespace)
About 45 s."""
import json
import os
import re
import select
import socket
import subprocess
import sys
import time

import wstest
from wstest import check, frame
from netlab import Lab

LOSS = 20
DELAY = "50+20"
LOW_RATE = 1300     # bytes a second a slow reader takes
TICK = 0.05
UPDATE = frame(b"update")


# ---- the clients, in their own namespace ---------------------------------

class Reader:
    def __init__(self, kind, source, address, port):
        self.kind = kind
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((source, 0))
        # small, so that the server's sends wait on this reader at once
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.settimeout(wstest.WAIT)
        self.sock.connect((address, port))
        self.port = self.sock.getsockname()[1]
        self.open = wstest.handshake(self.sock).startswith(b"HTTP/1.1 101")
        self.sock.setblocking(False)
        self.reading = True
        self.got = 0
        self.got_at_fault = 0
        self.ended = None   # seconds from the start when the server ended it
        self.out = UPDATE * 64

    def step(self, now, budget):
        if self.ended is not None:
            return
        try:
            # whole frames only: what a short send left goes first next time
            sent = self.sock.send(self.out)
            self.out = self.out[sent:] or UPDATE * 64
        except BlockingIOError:
            pass
        except OSError:
            self.ended = now
            return
        if not self.reading:
            return
        try:
            chunk = self.sock.recv(budget)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if not chunk:
            self.ended = now
        self.got += len(chunk)


def peer(address):
    """Opens the readers named on the first line of standard input (kind,
    source address, server port), then serves them until "end"; "fault"
    makes the stoppers stop reading."""
    wanted = json.loads(sys.stdin.readline())
    readers = [Reader(kind, source, address, port) for kind, source, port in wanted]
    print(json.dumps([[r.port, r.open] for r in readers]), flush=True)
    t0 = time.monotonic()
    per_tick = max(1, int(LOW_RATE * TICK))
    next_tick = t0
    while True:
        ready, _, _ = select.select([sys.stdin], [], [], max(0.0, next_tick - time.monotonic()))
        if ready:
            command = sys.stdin.readline().strip()
            if command in ("end", ""):
                break
            if command == "fault":
                for r in readers:
                    r.got_at_fault = r.got
                    if r.kind == "stop":
                        r.reading = False
        now = time.monotonic()
        if now >= next_tick:
            next_tick += TICK
            for r in readers:
                r.step(now - t0, per_tick)
    print(json.dumps([[r.port, r.kind, r.got - r.got_at_fault, r.ended] for r in readers]), flush=True)


if len(sys.argv) > 1 and sys.argv[1] == "--peer":
    peer(sys.argv[2])
    sys.exit(0)


# ---- the test ------------------------------------------------------------

def skip(reason):
    print("skipped: " + reason)
    sys.exit(77)


lossy_binary, lossy_port = sys.argv[1].rsplit(":", 1)
stop_binary, stop_port, send_timeout = sys.argv[2].rsplit(":", 2)
dead_binary, dead_port, user_timeout = sys.argv[3].rsplit(":", 2)
lossy_port, stop_port, dead_port = int(lossy_port), int(stop_port), int(dead_port)
send_timeout, user_timeout = int(send_timeout) / 1000.0, int(user_timeout) / 1000.0
SLOTS = 32
LOSSY_IP, DOOMED_IP, STOP_IP = Lab.CLIENT_IPS
FAULT_AT = 4.0
# a stopper's buffer takes a last few segments after it stops reading; the
# count begins once it takes no more, and goes on only at the peer's
# answers to the kernel's window probes, which come at doubling intervals:
# the cut comes at the first answer past the time-out, which may be nearly
# twice as far again; and a slow (sanitizer) build takes longer to fill the
# stopper's buffer
STOP_BOUND = 6 * send_timeout + 1
RUN = max(20.0, FAULT_AT + max(STOP_BOUND, user_timeout) + 6)
# a dead link's last replies may take a moment to be sent
SLACK = 3.0

reason = Lab.skip_reason()
if reason:
    skip(reason)

CUT = r"!! server_(\d\d)  cut (10\.78\.0\.\d):(\d+)  (.+)\n:: server_\1\.fin  active \d\d/%02d\n" % SLOTS


def cut_lines(out):
    return {int(m.group(3)): m.group(4) for m in re.finditer(CUT, out)}


try:
    lab = Lab(delay=DELAY).__enter__()
except (RuntimeError, OSError, subprocess.SubprocessError) as e:
    skip("network set-up failed: %s" % e)
peers = None
try:
    with wstest.Server(lossy_binary, prefix=lab.on_server([])) as lossy, \
         wstest.Server(stop_binary, prefix=lab.on_server([])) as stop, \
         wstest.Server(dead_binary, prefix=lab.on_server([])) as dead:
        if check(lossy.wait_ready() and stop.wait_ready() and dead.wait_ready(), "servers ready"):
            wanted = [["slow", LOSSY_IP, lossy_port]] * SLOTS + [["stop", STOP_IP, stop_port]] * SLOTS + \
                   [["doomed", DOOMED_IP, dead_port]] * SLOTS
            peers = subprocess.Popen(lab.on_client([sys.executable, os.path.abspath(__file__), "--peer",
                                                    Lab.SERVER_IP]),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            peers.stdin.write(json.dumps(wanted) + "\n")
            peers.stdin.flush()
            opened = json.loads(peers.stdout.readline() or "[]")
            check(len(opened) == len(wanted) and all(ok for _, ok in opened),
                  "%d readers opened: %r" % (len(wanted), opened))
            # the loss comes once all are open: the handshake deadline is not what is tested
            lab.faults(loss=LOSS, lossy=[LOSSY_IP])
            t0 = time.monotonic()
            time.sleep(FAULT_AT)
            peers.stdin.write("fault\n")
            peers.stdin.flush()
            lab.faults(loss=LOSS, lossy=[LOSSY_IP], dead=[DOOMED_IP])
            t_fault = time.monotonic()
            # when each cut line came, after the faults
            cut_at = {}
            while time.monotonic() - t0 < RUN:
                for p in list(cut_lines(dead.stdout())) + list(cut_lines(stop.stdout())):
                    cut_at.setdefault(p, time.monotonic() - t_fault)
                time.sleep(0.1)
            out = lossy.stdout()
            if os.environ.get("WS_LOSSY_KEEP"):
                open(os.environ["WS_LOSSY_KEEP"], "w").write(out + stop.stdout() + dead.stdout())
            peers.stdin.write("end\n")
            peers.stdin.flush()
            result = json.loads(peers.stdout.readline() or "[]")
            kinds = {p: k for p, k, _, _ in result}
            cuts = cut_lines(out)
            stop_cuts = cut_lines(stop.stdout())
            dead_cuts = cut_lines(dead.stdout())
            print("cut lines (port: kind, reason):", {p: (kinds.get(p), why) for p, why in
                                                     list(cuts.items()) + list(stop_cuts.items()) +
                                                     list(dead_cuts.items())})

            # slow but alive: never cut, and reading to the end
            slow_cut = [(p, ended, cuts.get(p)) for p, k, _, ended in result if k == "slow" and ended is not None]
            check(not slow_cut and not cuts, "%d of %d slow readers cut (port, at s, line): %r"
                  % (len(slow_cut), SLOTS, slow_cut))
            # alive, not merely uncut: bytes came after the faults (a long
            # enough run of losses can hold one connection still for all of it)
            slow_got = sorted(got for _, k, got, _ in result if k == "slow")
            print("slow readers' bytes after the fault: least %d, most %d"
                  % (min(slow_got or [0]), max(slow_got or [0])))
            check(len(slow_got) == SLOTS and slow_got[SLOTS // 8] > 0,
                  "the slow readers kept reading: %r" % slow_got[:8])

            # stopped: cut by the send time-out
            stoppers = [p for p, k in kinds.items() if k == "stop"]
            for p in stoppers:
                check(stop_cuts.get(p) == "send time-out", "stopper %d cut for the send time-out: %r"
                      % (p, stop_cuts.get(p)))
            late = {p: round(cut_at.get(p, -1), 1) for p in stoppers if cut_at.get(p, RUN) > STOP_BOUND}
            check(not late, "stoppers cut later than %.0f s after they stopped reading (-1: never): %r"
                  % (STOP_BOUND, late))
            print("stoppers cut after: %s s" % sorted(round(cut_at[p], 1) for p in stoppers if p in cut_at))

            # the dead link: cut by the user time-out, within it
            doomed = [p for p, k in kinds.items() if k == "doomed"]
            for p in doomed:
                check(dead_cuts.get(p) == "user time-out", "doomed %d cut for the user time-out: %r"
                      % (p, dead_cuts.get(p)))
            late = {p: round(cut_at.get(p, -1), 1) for p in doomed if cut_at.get(p, RUN) > user_timeout + SLACK}
            check(not late, "doomed readers cut later than %.0f s after the link died (-1: never): %r"
                  % (user_timeout + SLACK, late))
            print("doomed readers cut after: %s s" % sorted(round(cut_at[p], 1) for p in doomed if p in cut_at))
            check(all(x.proc.poll() is None for x in (lossy, stop, dead)), "servers running")
finally:
    if peers is not None and peers.poll() is None:
        peers.kill()
        peers.wait(timeout=wstest.WAIT)
    lab.close()
wstest.finish()
