"""stop_test.py -- the clean stop on SIGTERM/SIGINT of a build with a grace
time: every open ws, wss and two-key client gets its close frame (1001, or
0xFF 0x00) and nothing after it, the process exits 0 within the grace time,
a peer that never answers is cut at its end, a second signal ends the
process at once, and a signal ignored at start stays ignored; a client
stalled in its PROXY header (a build that expects one) is cut at the end of
the grace time too. A build without the clean stop still dies by the signal.
Usage: stop_test.py BINARY PORT GRACE_MS DEFAULT_BINARY DEFAULT_PORT
       PROXY_BINARY PROXY_PORT"""
import re
import signal
import socket
import sys
import time

import wstest
from wstest import check, frame, read_frame, wait_until

binary, port, grace_ms = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
default_binary, default_port = sys.argv[4], int(sys.argv[5])
proxy_binary, proxy_port = sys.argv[6], int(sys.argv[7])
GRACE = grace_ms / 1000.0
# time the process may take beyond what it has to wait (sanitizer builds)
MARGIN = 5.0
GOING_AWAY = b"\x88\x0c\x03\xe9going away"
LEGACY_CLOSE = b"\xff\x00"
FIN = r":: server_\d\d\.fin  active \d\d/32\n"


class Server(wstest.Server):
    """The server with SIGTERM and SIGINT at their default action, or with
    the ones named in ignore ignored, whatever the test runner left."""

    def __init__(self, binary, ignore=()):
        super().__init__(binary)
        self.ignore = ignore

    def _limits(self):
        super()._limits()
        for sig in (signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, signal.SIG_IGN if sig in self.ignore else signal.SIG_DFL)


def signal_sets(pid):
    """The signal sets of /proc/PID/status (SigIgn, SigCgt, ShdPnd, ...) as
    numbers; empty once the process is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            return {k: int(v, 16) for k, v in (line.split(":\t", 1) for line in f)
                    if k in ("SigPnd", "ShdPnd", "SigBlk", "SigIgn", "SigCgt")}
    except OSError:
        return {}


def read_rest(sock):
    """Everything until the server closes: (bytes, True), or (bytes, False)
    when the connection is still open at the time-out."""
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data, True
            data += chunk
    except TimeoutError:
        return data, False
    except OSError:  # a reset, or TLS cut without close_notify
        return data, True


class Client:
    """One open WebSocket of a dialect: 'ws', 'wss' or 'legacy'."""

    def __init__(self, kind, at=None):
        self.kind = kind
        s = wstest.connect(at or port)
        self.sock = wstest.tls_wrap(s) if kind == "wss" else s
        if kind == "legacy":
            head, answer, want = wstest.legacy_handshake(self.sock)
            self.open = head.startswith(b"HTTP/1.1 101") and answer == want
        else:
            self.open = wstest.handshake(self.sock).startswith(b"HTTP/1.1 101")

    def update(self):
        """Sends update; True when the reply came."""
        if self.kind == "legacy":
            self.sock.sendall(b"\x00update\xff")
            reply = wstest.read_until(self.sock, b"\xff")
            return reply.startswith(b"\x00") and wstest.reply_ok(reply[1:-1])
        self.sock.sendall(frame(b"update"))
        f = read_frame(self.sock)
        return f is not None and f[0] == 0x81 and wstest.reply_ok(f[1])

    def expected_close(self):
        return LEGACY_CLOSE if self.kind == "legacy" else GOING_AWAY

    def read_close(self):
        return wstest.recv_exact(self.sock, len(self.expected_close()))

    def answer(self):
        """A message the server must not answer any more, then the close."""
        if self.kind == "legacy":
            self.sock.sendall(b"\x00update\xff" + LEGACY_CLOSE)
        else:
            self.sock.sendall(frame(b"update") + frame(b"\x03\xe9", opcode=8))


def open_clients(kinds, at=None):
    clients = [Client(k, at) for k in kinds]
    for i, c in enumerate(clients):
        check(c.open and c.update(), "client %d (%s) open and answered" % (i, c.kind))
    return clients


def every_client_closed():
    kinds = ["ws"] * 12 + ["wss"] * 12 + ["legacy"] * 8
    with Server(binary) as srv:
        if not check(srv.wait_ready(), "server ready"):
            return
        clients = open_clients(kinds)
        t0 = time.monotonic()
        srv.proc.send_signal(signal.SIGTERM)
        for i, c in enumerate(clients):
            got = c.read_close()
            check(got == c.expected_close(), "client %d (%s) close frame %r" % (i, c.kind, got))
            c.answer()
        for i, c in enumerate(clients):
            rest, closed = read_rest(c.sock)
            check(closed and rest == b"", "client %d (%s): closed, nothing after the close frame, got %r"
                  % (i, c.kind, rest))
            c.sock.close()
        code = srv.wait_exit(GRACE + MARGIN)
        took = time.monotonic() - t0
        check(code == 0, "exit status 0 after the stop, got %r" % code)
        check(took < GRACE + MARGIN, "exited within the grace time: %.2f s" % took)
        out = srv.stdout()
        check(len(re.findall(FIN, out)) == 32, "32 fin lines")
        # each end counts down once from 31 to 0; slots print in any order
        counts = sorted(int(n) for n in re.findall(r":: server_\d\d\.fin  active (\d\d)/32\n", out))
        check(counts == list(range(32)), "the fin lines count down to no connection: %s" % counts)
        check("!!" not in out, "no problem reported:\n" + out[-2000:])


def silent_peer_cut():
    with Server(binary) as srv:
        if not check(srv.wait_ready(), "server ready"):
            return
        clients = open_clients(["ws", "wss", "legacy"])
        # connected, and silent, when the stop begins
        half = wstest.connect(port)
        check(srv.wait_for(r":: SYN from ", count=4) is not None, "the silent connection taken by a slot")
        t0 = time.monotonic()
        srv.proc.send_signal(signal.SIGTERM)
        for c in clients:
            got = c.read_close()
            check(got == c.expected_close(), "silent %s client got the close frame %r" % (c.kind, got))
        # no new client while the stop waits
        try:
            late = wstest.connect(port, timeout=2)
            late_ok = wstest.handshake(late).startswith(b"HTTP/1.1 101")
            late.close()
        except OSError:
            late_ok = False
        check(not late_ok, "no new WebSocket during the stop")
        code = srv.wait_exit(GRACE + MARGIN)
        took = time.monotonic() - t0
        check(code == 0, "exit status 0 after the cut, got %r" % code)
        check(GRACE * 0.9 <= took < GRACE + MARGIN,
              "waited for the peers until the grace time was over: %.2f s" % took)
        for c in clients:
            rest, closed = read_rest(c.sock)
            check(closed and rest == b"", "silent %s client cut, nothing more sent, got %r" % (c.kind, rest))
            c.sock.close()
        rest, closed = read_rest(half)
        check(closed and rest == b"", "silent new connection cut without an answer, got %r" % rest)
        half.close()
        check(len(re.findall(FIN, srv.stdout())) == 4, "4 fin lines")


def second_signal():
    with Server(binary) as srv:
        if not check(srv.wait_ready(), "server ready"):
            return
        (c,) = open_clients(["ws"])
        srv.proc.send_signal(signal.SIGTERM)
        check(c.read_close() == GOING_AWAY, "the stop began")
        t0 = time.monotonic()
        srv.proc.send_signal(signal.SIGINT)
        code = srv.wait_exit(GRACE + MARGIN)
        took = time.monotonic() - t0
        check(code == -signal.SIGINT, "the second signal ends the process, got %r" % code)
        check(took < GRACE / 2, "at once: %.2f s" % took)
        c.sock.close()


def ignored_signal():
    with Server(binary, ignore=(signal.SIGINT,)) as srv:
        if not check(srv.wait_ready(), "server ready"):
            return
        srv.proc.send_signal(signal.SIGINT)
        bit = 1 << (signal.SIGINT - 1)
        check(wait_until(lambda: not signal_sets(srv.proc.pid).get("ShdPnd", 0) & bit),
              "SIGINT no longer pending")
        sets = signal_sets(srv.proc.pid)
        check(sets.get("SigIgn", 0) & bit and not sets.get("SigCgt", 0) & bit,
              "SIGINT ignored at start stays ignored: %s" % sets)
        # and it began no stop: the server still serves
        (c,) = open_clients(["ws"])
        check(srv.proc.poll() is None, "still running after SIGINT")
        srv.proc.send_signal(signal.SIGTERM)
        check(c.read_close() == GOING_AWAY, "SIGTERM still stops cleanly")
        c.answer()
        code = srv.wait_exit(GRACE + MARGIN)
        check(code == 0, "exit status 0, got %r" % code)
        c.sock.close()


def stalled_proxy_header():
    with Server(proxy_binary) as srv:
        if not check(srv.wait_ready(), "PROXY build ready"):
            return
        s = wstest.connect(proxy_port)
        s.sendall(b"PROXY TCP4 203.0.113.7 127.0.0.1 40001 8282\r\n")
        check(wstest.handshake(s).startswith(b"HTTP/1.1 101"), "PROXY client open")
        stalled = wstest.connect(proxy_port)
        stalled.sendall(b"PROXY TCP4 203.0.")
        taken = wstest.server_has_read(stalled)
        check(taken is not False, "a slot is reading the stalled PROXY header")
        if taken is None:
            print("NOTE: cannot see that a slot took the stalled client before the stop", flush=True)
        t0 = time.monotonic()
        srv.proc.send_signal(signal.SIGTERM)
        check(wstest.recv_exact(s, len(GOING_AWAY)) == GOING_AWAY, "PROXY client got the close frame")
        code = srv.wait_exit(GRACE + MARGIN)
        took = time.monotonic() - t0
        # the handshake deadline (10 s) would cut the header only later
        check(code == 0 and took < GRACE + MARGIN,
              "stalled PROXY header cut with the others: status %r after %.2f s" % (code, took))
        rest, closed = read_rest(stalled)
        check(closed and rest == b"", "stalled PROXY client closed, got %r" % rest)
        s.close()
        stalled.close()


def without_clean_stop():
    with Server(default_binary) as srv:
        if not check(srv.wait_ready(), "default build ready"):
            return
        (c,) = open_clients(["ws"], default_port)
        srv.proc.send_signal(signal.SIGTERM)
        code = srv.wait_exit()
        check(code == -signal.SIGTERM, "default build dies by SIGTERM, got %r" % code)
        rest, closed = read_rest(c.sock)
        check(closed and rest == b"", "no close frame from the default build, got %r" % rest)
        c.sock.close()


for case in (every_client_closed, silent_peer_cut, second_signal, ignored_signal, stalled_proxy_header,
             without_clean_stop):
    print("--", case.__name__, flush=True)
    case()
wstest.finish()
