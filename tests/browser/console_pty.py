# console_pty.py -- runs a program with its standard output on a pseudo-terminal,
# as it would be on a console (line-buffered), and copies that output to our
# standard output. Standard error is passed through unchanged.
# Usage: console_pty.py PROGRAM [ARGS...]
# The first line we print is "pid N", the program's process id, so the caller
# can stop it by pid. The program is stopped too when our parent goes away.
import os
import select
import signal
import subprocess
import sys
import tty


def main():
    master, slave = os.openpty()
    # raw: bytes pass unchanged, no "\n" -> "\r\n" translation
    tty.setraw(slave)
    child = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=slave,
                             close_fds=True)
    os.close(slave)
    parent = os.getppid()
    out = sys.stdout.buffer
    out.write(b"pid %d\n" % child.pid)
    out.flush()
    orphaned = False
    try:
        while True:
            ready, _, _ = select.select([master], [], [], 1.0)
            if os.getppid() != parent:
                orphaned = True
                break
            if not ready:
                continue
            try:
                data = os.read(master, 65536)
            except OSError:
                break  # EIO: every writer of the terminal has gone
            if not data:
                break
            out.write(data)
            out.flush()
    except BrokenPipeError:
        orphaned = True
    if orphaned and child.poll() is None:
        child.send_signal(signal.SIGTERM)
    code = child.wait()
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
