"""console_fail_test.py -- standard output, standard error or both cannot be
written (a full device, a closed descriptor, a pipe whose reader has gone):
the server still starts, serves ws and wss, keeps running, and prints its
lines on the stream that works. Usage: console_fail_test.py BINARY PORT"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import wstest
from wstest import check

binary, port = os.path.abspath(sys.argv[1]), int(sys.argv[2])

OUT_LINES = (":: waiting for client connection...\n\n", ">>>>> sending updated data to client:")
ERR_LINES = (":: page size   2 MB  :: align ", "update")


def wait_listening(proc):
    deadline = time.monotonic() + wstest.WAIT
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection((wstest.HOST, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def serve(scheme):
    s = wstest.connect(port)
    if scheme == "wss":
        s = wstest.tls_wrap(s)
    try:
        if not wstest.handshake(s).startswith(b"HTTP/1.1 101 "):
            return False
        s.sendall(wstest.frame(b"update"))
        f = wstest.read_frame(s)
        return f is not None and f[0] == 0x81 and wstest.reply_ok(f[1])
    finally:
        s.close()


def run(work, streams, how):
    """Starts the server with each descriptor of streams made to fail by how."""
    files, keep, close_in_child, readers = {}, {}, [], []
    for fd in (1, 2):
        if fd not in streams:
            keep[fd] = open(os.path.join(work, "fd%d.txt" % fd), "wb")
        elif how == "full":
            keep[fd] = open("/dev/full", "wb")
        elif how == "closed":
            close_in_child.append(fd)
            keep[fd] = subprocess.DEVNULL
        else:  # vanished: the reader end is closed before the server writes
            r, w = os.pipe()
            readers.append(r)
            keep[fd] = w
    proc = subprocess.Popen([binary], cwd=work, stdin=subprocess.DEVNULL, stdout=keep[1],
                            stderr=keep[2], preexec_fn=lambda: [os.close(fd) for fd in close_in_child])
    for r in readers:
        os.close(r)
    for v in keep.values():
        if hasattr(v, "close"):
            v.close()
        elif isinstance(v, int) and v >= 0:
            os.close(v)
    return proc


def row(streams, how):
    what = "%s %s" % ("+".join({1: "stdout", 2: "stderr"}[fd] for fd in streams), how)
    work = tempfile.mkdtemp(prefix="wse2e-")
    wstest.make_cert(work)
    proc = run(work, streams, how)
    try:
        if not check(wait_listening(proc), "%s: server listening, status %r" % (what, proc.poll())):
            return
        if how == "closed":
            # a standard descriptor left closed would be reused by a socket
            for fd in streams:
                target = os.readlink("/proc/%d/fd/%d" % (proc.pid, fd))
                check(target == "/dev/null", "%s: descriptor %d is %s" % (what, fd, target))
        for scheme in ("ws", "wss"):
            check(serve(scheme), "%s: %s update answered" % (what, scheme))
        time.sleep(0.2)
        check(proc.poll() is None, "%s: still running, status %r" % (what, proc.poll()))
        for fd, lines in ((1, OUT_LINES), (2, ERR_LINES)):
            if fd in streams:
                continue
            path = os.path.join(work, "fd%d.txt" % fd)
            deadline = time.monotonic() + wstest.WAIT
            while True:
                with open(path, "rb") as f:
                    text = f.read().decode("utf-8", "replace")
                if all(line in text for line in lines) or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            for line in lines:
                check(line in text, "%s: %r on descriptor %d, got %r" % (what, line, fd, text[-2000:]))
            wstest.check_sanitizers(text)
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=wstest.WAIT)
        shutil.rmtree(work, ignore_errors=True)


for streams in ((1,), (2,), (1, 2)):
    for how in ("full", "closed", "vanished"):
        row(streams, how)
wstest.finish()
