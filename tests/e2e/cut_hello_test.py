"""cut_hello_test.py -- TLS clients whose ClientHello reaches the server in
pieces: a first segment of 1 to 5 bytes (fewer than the six that tell TLS
from plain), or every byte in a segment of its own. Each is served over wss.
The client is Python's ssl on memory buffers, so the test decides where the
TCP stream is cut. Usage: cut_hello_test.py BINARY PORT"""
import socket
import ssl
import sys
import time

import wstest
from wstest import check, frame

binary, port = sys.argv[1], int(sys.argv[2])
REQUEST = (b"GET /chat HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
           b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           b"Sec-WebSocket-Version: 13\r\n\r\n")
FIN = r":: server_\d\d\.fin  active \d\d/32\n"


class MemoryClient:
    """A TLS client whose records the test sends itself."""

    def __init__(self, sock):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.sock = sock
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_hostname="localhost")

    def hello(self):
        try:
            self.tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        return self.outgoing.read()

    def _pull(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("server closed")
        self.incoming.write(data)

    def finish_handshake(self):
        while True:
            try:
                self.tls.do_handshake()
                self.sock.sendall(self.outgoing.read())
                return
            except ssl.SSLWantReadError:
                self.sock.sendall(self.outgoing.read())
                self._pull()

    def send(self, data):
        self.tls.write(data)
        self.sock.sendall(self.outgoing.read())

    def recv_until(self, marker):
        data = b""
        while marker not in data:
            try:
                data += self.tls.read(65536)
            except ssl.SSLWantReadError:
                self._pull()
        return data


def served(first, byte_by_byte):
    s = wstest.connect(port)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    c = MemoryClient(s)
    hello = c.hello()
    try:
        s.sendall(hello[:first])
        time.sleep(0.1)  # the server sees the short segment alone
        rest = hello[first:]
        if byte_by_byte:
            for i in range(len(rest)):
                s.sendall(rest[i:i + 1])
                if i < 8:
                    time.sleep(0.01)
        else:
            s.sendall(rest)
        c.finish_handshake()
        c.send(REQUEST)
        head = c.recv_until(b"\r\n\r\n")
        c.send(frame(b"update"))
        reply = c.recv_until(b"\n")
    except (OSError, ssl.SSLError) as e:
        print("client: %r" % e)
        return False
    finally:
        s.close()
    return head.startswith(b"HTTP/1.1 101") and reply[2:].endswith(b"\n") and wstest.reply_ok(reply[2:])


with wstest.Server(binary) as srv:
    if check(srv.wait_ready(), "server ready"):
        cases = [("first segment of %d bytes" % n, n, False) for n in range(1, 6)]
        cases.append(("byte by byte", 1, True))
        for n, (what, first, byte_by_byte) in enumerate(cases, 1):
            check(served(first, byte_by_byte), "%s: served over wss" % what)
            # one connection at a time, so that each status line gets its word
            check(srv.wait_for(FIN, count=n) is not None, "%s: fin line" % what)
        check(srv.wait_for(r"WSS\n", count=len(cases)) is not None, "every connection labelled WSS")
        check(srv.proc.poll() is None, "server running")
wstest.finish()
