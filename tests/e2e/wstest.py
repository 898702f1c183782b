"""wstest.py -- shared helpers of the end-to-end tests: start the server in a
temporary working directory, read its console, stop it by its PID, and speak
WebSocket byte by byte over raw sockets. Everything talks to 127.0.0.1 only
and every wait is bounded."""
import base64
import contextlib
import hashlib
import os
import re
import resource
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOST = "127.0.0.1"
# generous: the tests also run against sanitizer builds on a loaded machine
WAIT = float(os.environ.get("WS_TEST_WAIT", "30"))

_failures = []


def check(cond, what):
    """Records a failed expectation; the test exits non-zero at the end."""
    if not cond:
        _failures.append(what)
        print("FAIL:", what, flush=True)
    return cond


def finish():
    if _failures:
        print("%d check(s) failed" % len(_failures))
        sys.exit(1)
    print("all checks passed")
    sys.exit(0)


def wait_until(cond, timeout=WAIT):
    """Polls cond until it holds (True) or the time is up (False)."""
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def make_cert(directory):
    subprocess.run([os.path.join(ROOT, "scripts", "make-cert.sh"),
                    os.path.join(directory, "localhost.pem")],
                   check=True, stdout=subprocess.DEVNULL, timeout=120)


class Server:
    """One run of a server binary in a temp dir of its own."""

    def __init__(self, binary, cert=True, nofile=None, address_space=None, prefix=()):
        self.binary = os.path.abspath(binary)
        # a command that execs the binary in place (ip netns exec NAME), so
        # that the process started is the server itself
        self.prefix = list(prefix)
        self.dir = tempfile.mkdtemp(prefix="wse2e-")
        if cert:
            make_cert(self.dir)
        self.out_path = os.path.join(self.dir, "stdout.txt")
        self.err_path = os.path.join(self.dir, "stderr.txt")
        self.nofile = nofile
        self.address_space = address_space
        self.proc = None

    def _limits(self):
        if self.nofile is not None:
            # one number for both limits, or (soft, hard)
            limits = self.nofile if isinstance(self.nofile, tuple) else (self.nofile, self.nofile)
            resource.setrlimit(resource.RLIMIT_NOFILE, limits)
        if self.address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (self.address_space, self.address_space))

    def start(self):
        out = open(self.out_path, "wb")
        err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(self.prefix + [self.binary], cwd=self.dir, stdout=out, stderr=err,
                                     stdin=subprocess.DEVNULL, preexec_fn=self._limits)
        out.close()
        err.close()
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, pattern, timeout=WAIT, stream="stdout", count=1):
        """Waits until pattern (a regex) occurs count times; returns the text."""
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern)
        while True:
            text = self.stdout() if stream == "stdout" else self.stderr()
            if len(rx.findall(text)) >= count:
                return text
            if time.monotonic() > deadline or (self.proc.poll() is not None and
                                                len(rx.findall(self.stdout() if stream == "stdout" else self.stderr())) < count):
                return None
            time.sleep(0.02)

    def wait_ready(self):
        # a journal-format server writes no empty line behind it
        ok = self.wait_for(r":: waiting for client connection\.\.\.\n") is not None
        if not ok:
            print("server did not start; stdout:\n" + self.stdout() + "\nstderr:\n" + self.stderr())
        return ok

    def wait_exit(self, timeout=WAIT):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=WAIT)
        if self.proc is not None:
            check_sanitizers(self.stderr())
        shutil.rmtree(self.dir, ignore_errors=True)


def top_socket(pid):
    """The highest descriptor number of a socket process pid has open (the
    console keeps its own descriptors far above those)."""
    d = "/proc/%d/fd" % pid
    top = 2
    for fd in os.listdir(d):
        try:
            if os.readlink(os.path.join(d, fd)).startswith("socket:"):
                top = max(top, int(fd))
        except OSError:
            pass  # closed meanwhile
    return top


@contextlib.contextmanager
def port_held(port):
    """Holds port on every address with a socket that has no SO_REUSEPORT,
    so a server's bind to it fails."""
    hold = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        hold.bind(("0.0.0.0", port))
        hold.listen(1)
        yield hold
    finally:
        hold.close()


def check_sanitizers(err):
    """A sanitizer report in a server's standard error is a failure."""
    for marker in ("AddressSanitizer", "ThreadSanitizer", "LeakSanitizer", "runtime error:"):
        check(marker not in err, "sanitizer report in stderr:\n" + err[-4000:])


class PipedServer:
    """A server whose standard output is a pipe that the test reads when it
    likes, or never again; standard error goes to a file."""

    def __init__(self, binary):
        self.dir = tempfile.mkdtemp(prefix="wse2e-")
        make_cert(self.dir)
        self.err_path = os.path.join(self.dir, "stderr.txt")
        r, w = os.pipe()
        err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([os.path.abspath(binary)], cwd=self.dir, stdout=w,
                                     stderr=err, stdin=subprocess.DEVNULL)
        os.close(w)
        err.close()
        self.out = r

    def read_until(self, text, done):
        """Reads standard output onto text until done(text); None on time-out or EOF."""
        deadline = time.monotonic() + WAIT
        while not done(text):
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.out], [], [], left)
            if ready:
                chunk = os.read(self.out, 65536)
                if not chunk:
                    return None
                text += chunk
        return text

    def close_out(self):
        os.close(self.out)
        self.out = -1

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=WAIT)
        if self.out >= 0:
            self.close_out()
        with open(self.err_path, "rb") as f:
            check_sanitizers(f.read().decode("utf-8", "replace"))
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- raw WebSocket -------------------------------------------------------

def connect(port, timeout=WAIT, source=None):
    """A TCP connection to the port on 127.0.0.1, from another loopback
    address of 127.0.0.0/8 when source is given."""
    s = socket.create_connection((HOST, port), timeout=timeout,
                                 source_address=None if source is None else (source, 0))
    s.settimeout(timeout)
    return s


def _proc_address(addr):
    """An IPv4 (host, port) as /proc/net/tcp writes it: 0100007F:1F90."""
    host = socket.inet_aton(addr[0])
    return "%08X:%04X" % (struct.unpack("<I", host)[0], addr[1])


def tcp_sockets():
    """This network namespace's IPv4 TCP sockets: (local, remote) as
    /proc/net/tcp writes them -> (tx_queue, rx_queue), the bytes not yet
    acknowledged by the peer and the bytes the owner has not read yet.
    Empty when there is no /proc/net/tcp."""
    try:
        with open("/proc/net/tcp") as f:
            lines = f.readlines()[1:]
    except OSError:
        return {}
    table = {}
    for line in lines:
        field = line.split()
        tx, rx = field[4].split(":")
        table[(field[1], field[2])] = (int(tx, 16), int(rx, 16))
    return table


class Ends:
    """Both ends of a client's connection to a server of this namespace, as
    the kernel shows them: client() and server() are (tx_queue, rx_queue),
    or None once the kernel shows no such socket."""

    def __init__(self, sock, table=None):
        ours, theirs = _proc_address(sock.getsockname()), _proc_address(sock.getpeername())
        self.keys = (ours, theirs), (theirs, ours)
        self.table = tcp_sockets() if table is None else table

    def client(self):
        return self.table.get(self.keys[0])

    def server(self):
        return self.table.get(self.keys[1])


class SendStall:
    """Watches connections for the server blocking in its send on each: it
    holds bytes the client has no room for while the client has read none.
    Made while the connections are open; one gone by the time it is looked
    at counts, as it was cut after such a stall."""

    def __init__(self, socks):
        table = tcp_sockets()
        self.ends = [Ends(s, table) for s in socks]
        self.seen = set()

    def all_seen(self):
        table = tcp_sockets()
        for k, e in enumerate(self.ends):
            e.table = table
            ours, theirs = e.client(), e.server()
            if theirs is None or (ours is not None and ours[1] > 0 and theirs[0] > 0):
                self.seen.add(k)
        return len(self.seen) == len(self.ends)

    def wait(self, timeout=WAIT):
        return wait_until(self.all_seen, timeout)


def server_has_read(sock, timeout=WAIT):
    """Waits until the server has taken every byte sent on sock out of its
    socket: nothing unacknowledged on ours, nothing unread on its end. True
    when it has; None when the kernel does not show the sockets, so that a
    caller cannot know (and says so); False on time-out."""
    ends = Ends(sock)
    if ends.client() is None or ends.server() is None:
        return None

    def taken():
        ends.table = tcp_sockets()
        ours, theirs = ends.client(), ends.server()
        return ours is not None and theirs is not None and ours[0] == 0 and theirs[1] == 0
    return wait_until(taken, timeout)


def send_pieces(sock, pieces, what):
    """Sends the pieces one by one, each once the server has read the one
    before, so that no receive of the server sees two of them. Where the
    kernel cannot show that, a line says the pieces may have come together."""
    for i, piece in enumerate(pieces):
        if i:
            seen = server_has_read(sock)
            if seen is None:
                print("NOTE: %s: no /proc/net/tcp to see the server read piece %d: "
                      "pieces may have reached it in one receive" % (what, i), flush=True)
            check(seen is not False, "%s: the server read piece %d" % (what, i))
        sock.sendall(piece)


def tls_wrap(sock):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(sock, server_hostname="localhost")


def read_until(sock, marker, limit=65536):
    data = b""
    while marker not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
        if len(data) > limit:
            break
    return data


def handshake(sock, key=b"dGhlIHNhbXBsZSBub25jZQ=="):
    """RFC 6455 opening handshake; returns the response head."""
    sock.sendall(b"GET /chat HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\nSec-WebSocket-Key: " + key +
                 b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
    return read_until(sock, b"\r\n\r\n")


def accept_value(key):
    guid = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
    return base64.b64encode(hashlib.sha1(key + guid).digest())


def legacy_key(number, spaces):
    """A two-key dialect key: digits of number*spaces with spaces and letters."""
    digits = str(number * spaces)
    text = "x" + digits[:1] + " " * spaces + digits[1:] + "Q"
    return text.encode()


def legacy_handshake(sock):
    """Two-key handshake; returns (response bytes, expected 16-byte answer)."""
    k1, k2, body = legacy_key(12345, 3), legacy_key(777, 2), b"Tm[K T2u"
    sock.sendall(b"GET /demo HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key2: " + k2 + b"\r\nUpgrade: WebSocket\r\n"
                 b"Sec-WebSocket-Key1: " + k1 + b"\r\nOrigin: http://localhost\r\n\r\n" + body)
    want = hashlib.md5(struct.pack(">II", 12345, 777) + body).digest()
    head = read_until(sock, b"\r\n\r\n")
    rest = head.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in head else b""
    while len(rest) < 16:
        chunk = sock.recv(16 - len(rest))
        if not chunk:
            break
        rest += chunk
    return head, rest[:16], want


def frame(payload, opcode=1, fin=True, rsv=0, mask=True, key=b"\x37\xfa\x21\x3d"):
    b0 = (0x80 if fin else 0) | (rsv << 4) | opcode
    n = len(payload)
    if n < 126:
        head = bytes([b0, (0x80 if mask else 0) | n])
    elif n < 65536:
        head = bytes([b0, (0x80 if mask else 0) | 126]) + struct.pack(">H", n)
    else:
        head = bytes([b0, (0x80 if mask else 0) | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    return head + key + bytes(c ^ key[i % 4] for i, c in enumerate(payload))


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return data
        data += chunk
    return data


def read_frame(sock):
    """One server frame (never masked): (first byte, payload), or None at EOF."""
    head = recv_exact(sock, 2)
    if len(head) < 2:
        return None
    n = head[1] & 0x7F
    if n == 126:
        n = struct.unpack(">H", recv_exact(sock, 2))[0]
    elif n == 127:
        n = struct.unpack(">Q", recv_exact(sock, 8))[0]
    return head[0], recv_exact(sock, n)


def read_all(sock):
    """Everything until the server closes (bounded by the socket time-out)."""
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return data


REPLY = re.compile(rb"^(\d+),(\d+)\n$")


def reply_ok(text):
    """The reply text: A in 43..58, B in 33..288, A = 43 + (B - 33) / 16."""
    m = REPLY.match(text)
    if not m:
        return False
    a, b = int(m.group(1)), int(m.group(2))
    return 43 <= a <= 58 and 33 <= b <= 288 and a == 43 + (b - 33) // 16


def close_code(sock, timeout):
    """The code of a close frame the server sends within timeout, answered
    as a client does; None when nothing came."""
    sock.settimeout(timeout)
    try:
        f = read_frame(sock)
        if f is None or f[0] != 0x88 or len(f[1]) < 2:
            return None
        sock.sendall(frame(f[1][:2], opcode=8))
    except OSError:
        return None
    return struct.unpack(">H", f[1][:2])[0]


def still_answers(sock):
    """An update on an open connection still gets its reply."""
    try:
        sock.settimeout(WAIT)
        sock.sendall(frame(b"update"))
        f = read_frame(sock)
        return f is not None and reply_ok(f[1])
    except OSError:
        return False


# The uid a server runs as when a test must make a file unreadable to it:
# root reads every file, so a test run as root starts it as nobody.
NOBODY = 65534 if os.geteuid() == 0 else None


def become_nobody():
    """For a child between fork and exec: nobody from here on, when NOBODY."""
    if NOBODY is not None:
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)


def peer_subject(sock):
    """The subject of the certificate a TLS peer showed: "CN = localhost"."""
    der = sock.getpeercert(binary_form=True)
    r = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject"], input=der,
                       capture_output=True, timeout=30)
    return r.stdout.decode().strip().replace("subject=", "")


def answered_client(port, tls=False, timeout=WAIT, source=None):
    """A client that connects (over TLS when tls), opens the WebSocket and
    gets a good reply to one update: (socket, its own port, the certificate
    it saw or None), the socket left open; None when any step failed."""
    s = None
    try:
        s = connect(port, timeout=timeout, source=source)
        own_port = s.getsockname()[1]
        cert = None
        if tls:
            s = tls_wrap(s)
            cert = s.getpeercert(binary_form=True)
        head = handshake(s)
        s.sendall(frame(b"update"))
        f = read_frame(s)
        if head.startswith(b"HTTP/1.1 101") and f is not None and reply_ok(f[1]):
            return s, own_port, cert
    except (OSError, ValueError):
        pass
    if s is not None:
        s.close()
    return None
