"""stdout_closed_test.py -- the console's reader goes away (a closed pipe on
standard output): the server must keep serving instead of dying of SIGPIPE.
Usage: stdout_closed_test.py BINARY PORT"""
import os
import select
import signal
import subprocess
import sys
import tempfile
import shutil
import time

import wstest
from wstest import check

binary, port = os.path.abspath(sys.argv[1]), int(sys.argv[2])


def read_until_ready(fd, deadline):
    text = b""
    while b":: waiting for client connection...\n\n" not in text:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                return None
            text += chunk
    return text


def main():
    work = tempfile.mkdtemp(prefix="wse2e-")
    wstest.make_cert(work)
    r, w = os.pipe()
    err = open(os.path.join(work, "stderr.txt"), "wb")
    proc = subprocess.Popen([binary], cwd=work, stdout=w, stderr=err, stdin=subprocess.DEVNULL)
    os.close(w)
    err.close()
    try:
        check(read_until_ready(r, time.monotonic() + wstest.WAIT) is not None, "server ready")
        os.close(r)  # from here on every console write meets a closed pipe
        for scheme in ("ws", "wss"):
            s = wstest.connect(port)
            if scheme == "wss":
                s = wstest.tls_wrap(s)
            head = wstest.handshake(s)
            check(head.startswith(b"HTTP/1.1 101 "), "%s handshake answered" % scheme)
            for _ in range(3):
                s.sendall(wstest.frame(b"update"))
                f = wstest.read_frame(s)
                check(f is not None and f[0] == 0x81 and wstest.reply_ok(f[1]),
                      "%s update answered with stdout closed, got %r" % (scheme, f))
            s.close()
        time.sleep(0.2)
        check(proc.poll() is None, "server still running, status %r" % proc.poll())
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=wstest.WAIT)
        with open(os.path.join(work, "stderr.txt"), "rb") as f:
            text = f.read().decode("utf-8", "replace")
        for marker in ("AddressSanitizer", "ThreadSanitizer", "runtime error:"):
            check(marker not in text, "sanitizer report:\n" + text[-4000:])
        shutil.rmtree(work, ignore_errors=True)
    wstest.finish()


main()
