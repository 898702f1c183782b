"""console_tty_test.py -- the server's standard output and error are a
terminal (a pseudo-terminal in raw mode) whose reader is slow but never stops
(256 bytes every 50 ms, like a slow ssh link), or has stopped: 32 clients'
round trips never wait for it. Once the reader keeps up, the lines come whole.
Usage: console_tty_test.py BINARY PORT"""
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty

import wstest
from wstest import check

binary, port = sys.argv[1], int(sys.argv[2])
CLIENTS = 32
ROUND_TRIPS = 150
# far above a round trip on a loaded machine, far below the seconds a
# terminal write costs when a reader takes 256 bytes every 50 ms
LIMIT_S = 1.0
READY = b":: waiting for client connection...\n\n"
REPLY = re.compile(rb">>>>> sending updated data to client:\d+,\d+\n")


class TtyServer:
    """The server with its standard output and error on a pseudo-terminal;
    a thread reads the terminal at the pace that mode says."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="wse2e-")
        wstest.make_cert(self.dir)
        master, slave = os.openpty()
        tty.setraw(slave)
        self.master = master
        self.proc = subprocess.Popen([os.path.abspath(binary)], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=slave, stderr=slave, close_fds=True)
        os.close(slave)
        self.text = b""
        self.lock = threading.Lock()
        self.mode = "fast"  # fast, slow or stopped
        self.done = False
        self.reader = threading.Thread(target=self.read)
        self.reader.start()

    def read(self):
        while not self.done:
            if self.mode == "stopped":
                time.sleep(0.01)
                continue
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 256 if self.mode == "slow" else 65536)
            except OSError:
                return  # EIO: the server has gone
            with self.lock:
                self.text += chunk
            if self.mode == "slow":
                time.sleep(0.05)

    def wait_for(self, done):
        return wstest.wait_until(lambda: done(self.snapshot()))

    def snapshot(self):
        with self.lock:
            return self.text

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=wstest.WAIT)
        self.done = True
        self.reader.join()
        os.close(self.master)
        shutil.rmtree(self.dir, ignore_errors=True)


def client(worst, errors):
    """ROUND_TRIPS round trips; the longest one goes into worst."""
    try:
        s = wstest.connect(port)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if not wstest.handshake(s).startswith(b"HTTP/1.1 101 "):
            errors.append("handshake")
            return
        request = wstest.frame(b"update")
        longest = 0.0
        for _ in range(ROUND_TRIPS):
            t0 = time.monotonic()
            s.sendall(request)
            f = wstest.read_frame(s)
            longest = max(longest, time.monotonic() - t0)
            if f is None or f[0] != 0x81 or not wstest.reply_ok(f[1]):
                errors.append("bad reply")
                break
        s.close()
        worst.append(longest)
    except OSError as e:
        errors.append(str(e))


def round_trips(mode):
    worst, errors = [], []
    threads = [threading.Thread(target=client, args=(worst, errors)) for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check(not errors, "%s reader: every client answered, got %r" % (mode, errors[:3]))
    longest = max(worst) if worst else float("inf")
    print("%s reader: longest round trip %.3f s" % (mode, longest))
    check(longest < LIMIT_S, "%s reader: longest round trip %.3f s < %.1f s" % (mode, longest, LIMIT_S))


def main():
    srv = TtyServer()
    try:
        if not check(srv.wait_for(lambda t: READY in t), "server ready"):
            return
        for mode in ("slow", "stopped"):
            before = len(srv.snapshot())
            srv.mode = mode
            round_trips(mode)
            srv.mode = "fast"
            # the reader keeps up again: every connection's fin line comes
            fins = srv.wait_for(lambda t: t[before:].count(b"fin  active") >= CLIENTS)
            check(fins, "%s reader: all %d fin lines once the reader keeps up" % (mode, CLIENTS))
        check(srv.proc.poll() is None, "server still running")
        # whole lines only: every reply line is complete (a dropped line is
        # counted in a report, never cut)
        text = srv.snapshot()
        cut = re.sub(rb">>>>> sending updated data to client:\d+,\d+\n", b"", text)
        check(b">>>>> sending" not in cut, "no reply line cut")
        check(len(REPLY.findall(text)) > 0, "reply lines written")
    finally:
        srv.stop()


main()
wstest.finish()
