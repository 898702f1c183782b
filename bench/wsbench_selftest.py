#!/usr/bin/python3
"""wsbench_selftest.py -- runs wsbench against small scripted servers on an
ephemeral port of 127.0.0.1: a correct one that coalesces and splits its
replies, over ws and over wss, ones that answer wrongly, close early, refuse,
never upgrade or upgrade only some connections, one whose certificate is not
trusted, and checks what wsbench reports and its exit status.
Usage: wsbench_selftest.py PATH_TO_WSBENCH"""
import asyncio
import base64
import hashlib
import json
import os
import ssl
import struct
import subprocess
import sys
import tempfile

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
WSBENCH = sys.argv[1] if len(sys.argv) > 1 else "wsbench"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# wsbench's exit statuses (its --help)
OK, USAGE, FAILED, MALFORMED = 0, 1, 2, 3


def accept_for(key: bytes) -> bytes:
    return base64.b64encode(hashlib.sha1(key + GUID).digest())


def frame(opcode: int, payload: bytes) -> bytes:
    assert len(payload) < 126
    return bytes([0x80 | opcode, len(payload)]) + payload


class Server:
    """One behaviour per instance; counts what the client did wrong."""

    def __init__(self, mode):
        self.mode = mode
        self.client_faults = []
        self.x = 0
        self.accepted = 0
        self.peers = set()      # client source addresses
        self.kinds = []         # opening handshakes by dialect

    def next_text(self) -> bytes:
        if self.mode == "out_of_range":
            return b"99,1\n"
        if self.mode == "mismatch":
            return b"43,100\n"  # both in range, but not from one byte
        self.x = (self.x + 37) % 256
        return b"%d,%d\n" % (((self.x >> 4) & 15) + 43, self.x + 33)

    async def handshake(self, reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        key = None
        keys = {}
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"sec-websocket-key":
                key = value.strip()
            if name.strip().lower() in (b"sec-websocket-key1", b"sec-websocket-key2"):
                keys[name.strip().lower()[-1:]] = value.lstrip(b" ")
        if len(keys) == 2 and key is None:
            # the two-key dialect: digits / spaces of each key, MD5 with the body
            body = await reader.readexactly(8)
            numbers = []
            for k in (b"1", b"2"):
                digits = int(bytes(c for c in keys[k] if 48 <= c <= 57))
                spaces = keys[k].count(b" ")
                if spaces == 0 or digits % spaces:
                    self.client_faults.append("bad two-key key %r" % keys[k])
                    return False
                numbers.append(digits // spaces)
            answer = hashlib.md5(struct.pack(">II", *numbers) + body).digest()
            if self.mode == "bad_accept":
                answer = bytes(16)
            writer.write(b"HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\n"
                         b"Connection: Upgrade\r\n\r\n" + answer)
            await writer.drain()
            self.kinds.append("two-key")
            return "two-key"
        if not head.startswith(b"GET ") or key is None:
            self.client_faults.append("bad opening request")
            return False
        acc = accept_for(key) if self.mode != "bad_accept" else b"AAAAAAAAAAAAAAAAAAAAAAAAAAA="
        writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + acc + b"\r\n\r\n")
        await writer.drain()
        self.kinds.append("rfc6455")
        return "rfc6455"

    async def serve_two_key(self, reader, writer):
        answered = 0
        while True:
            first = await reader.readexactly(1)
            if first == b"\xff":
                await reader.readexactly(1)
                return
            data = (await reader.readuntil(b"\xff"))[:-1]
            if first != b"\x00" or data != b"update":
                self.client_faults.append("unexpected two-key frame %r %r" % (first, data))
                return
            writer.write(b"\x00" + self.next_text() + b"\xff")
            await writer.drain()
            answered += 1
            if self.mode == "going_away" and answered >= 3:
                writer.write(b"\xff\x00")
                await writer.drain()
                return

    async def read_frame(self, reader):
        b0, b1 = await reader.readexactly(2)
        if not b1 & 0x80:
            self.client_faults.append("unmasked client frame")
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", await reader.readexactly(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", await reader.readexactly(8))[0]
        key = await reader.readexactly(4) if b1 & 0x80 else b"\0\0\0\0"
        data = bytes(c ^ key[i % 4] for i, c in enumerate(await reader.readexactly(n)))
        return b0, data

    async def serve(self, reader, writer):
        self.accepted += 1
        try:
            self.peers.add(writer.get_extra_info("peername")[0])
            if self.mode == "no_upgrade" or (self.mode == "two_upgraded" and self.accepted > 2):
                # hold the connection without an answer until the client leaves
                while await reader.read(1 << 16):
                    pass
                return
            dialect = await self.handshake(reader, writer)
            if not dialect:
                return
            if dialect == "two-key":
                await self.serve_two_key(reader, writer)
                return
            turn = 0
            answered = 0
            while True:
                b0, data = await self.read_frame(reader)
                if b0 == 0x88:
                    writer.write(frame(0x8, b"\x03\xe8"))
                    await writer.drain()
                    return
                if b0 != 0x81 or data != b"update":
                    self.client_faults.append("unexpected frame %02x %r" % (b0, data))
                    return
                # answer every request that has already arrived in one write:
                # several replies reach the client in one read
                out = frame(0x1, self.next_text())
                while len(reader._buffer) >= 12:
                    b0, data = await self.read_frame(reader)
                    if b0 != 0x81 or data != b"update":
                        self.client_faults.append("unexpected frame %02x %r" % (b0, data))
                        return
                    out += frame(0x1, self.next_text())
                answered += 1
                if self.mode == "close_early" and answered > 5:
                    return
                if self.mode == "going_away" and answered >= 3:
                    # a stopping server: 1001, then the client's close frame
                    writer.write(out + frame(0x8, b"\x03\xe9going away"))
                    await writer.drain()
                    b0, data = await self.read_frame(reader)
                    if b0 != 0x88 or data[:2] != b"\x03\xe9":
                        self.client_faults.append("close not answered: %02x %r" % (b0, data))
                    return
                turn += 1
                if turn % 3 == 0 and len(out) > 3:
                    # a reply split across reads
                    writer.write(out[:3])
                    await writer.drain()
                    await asyncio.sleep(0.001)
                    writer.write(out[3:])
                else:
                    writer.write(out)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()


async def run_wsbench(args, timeout=60):
    proc = await asyncio.create_subprocess_exec(
        WSBENCH, *args, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    try:
        out, err = await asyncio.wait_for(proc.communicate(), timeout)
    except asyncio.TimeoutError:
        proc.kill()
        await proc.wait()
        raise AssertionError("wsbench did not end within %d s: %s" % (timeout, args))
    return proc.returncode, out.decode(), err.decode()


async def against(mode, extra, refuse=False, tls=None):
    srv = Server(mode)
    host = "0.0.0.0" if "--bind" in extra else "127.0.0.1"
    server = await asyncio.start_server(srv.serve, host, 0, ssl=tls)
    port = server.sockets[0].getsockname()[1]
    if refuse:
        server.close()
        await server.wait_closed()
    try:
        rc, out, err = await run_wsbench(["--port", str(port), "--json", "-d", "1.5", "-w", "0.2"] + extra)
    finally:
        server.close()
    try:
        result = json.loads(out)
    except ValueError:
        raise AssertionError("%s: no JSON from wsbench (rc %d): %r %r" % (mode, rc, out, err))
    return rc, result, srv


def replies_within(r, per_s):
    """No more replies than connections x rate x run time allow."""
    return r["replies_total"] <= r["connections"] * (per_s * r["elapsed_s"] + 1)


failures = []


def check(what, cond, detail):
    if not cond:
        failures.append("%s: %s" % (what, detail))


async def main():
    # name, server mode, wsbench arguments, expectation on (rc, result)
    pemdir = tempfile.mkdtemp(prefix="wsbench-selftest-")
    pem = os.path.join(pemdir, "localhost.pem")
    subprocess.run([os.path.join(ROOT, "scripts", "make-cert.sh"), pem], check=True,
                   stdout=subprocess.DEVNULL, timeout=120)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(pem)
    # name, server mode, wsbench arguments, TLS context of the server or None,
    # expectation on (rc, result)
    cases = [
        ("correct replies, 1 in flight", "good", ["-c", "2"], None,
         lambda rc, r: rc == OK and r["replies"] > 0 and r["malformed"] == 0 and r["errors"] == 0
         and r["unexpected_closes"] == 0 and r["latency_us"]["p50"] > 0),
        ("correct replies, 8 in flight (coalesced and split)", "good", ["-c", "3", "-o", "8", "-t", "2"], None,
         lambda rc, r: rc == OK and r["replies"] > 0 and r["malformed"] == 0 and r["errors"] == 0),
        ("correct replies over wss, certificate trusted", "good", ["-c", "2", "--tls", "--ca", pem], tls,
         lambda rc, r: rc == OK and r["replies"] > 0 and r["errors"] == 0),
        ("certificate not trusted", "good", ["-c", "2", "--tls"], tls,
         lambda rc, r: rc == FAILED and r["errors"] == 2 and r["replies_total"] == 0),
        ("numbers out of range", "out_of_range", ["-c", "1"], None,
         lambda rc, r: rc == MALFORMED and r["malformed"] > 0 and r["replies"] == 0),
        ("numbers not from one byte", "mismatch", ["-c", "1"], None,
         lambda rc, r: rc == MALFORMED and r["malformed"] > 0 and r["replies"] == 0),
        # replies came, but the connections did not last the run
        ("server ends open connections", "close_early", ["-c", "2"], None,
         lambda rc, r: rc == FAILED and r["unexpected_closes"] == 2 and 0 < r["replies_total"] <= 10
         and r["malformed"] == 0),
        ("wrong Sec-WebSocket-Accept", "bad_accept", ["-c", "2"], None,
         lambda rc, r: rc == FAILED and r["errors"] == 2 and r["replies_total"] == 0
         and r["handshakes_total"] == 0),
        ("never upgraded", "no_upgrade", ["-c", "3"], None,
         lambda rc, r: rc == FAILED and r["unserved"] == 3 and r["replies_total"] == 0 and r["errors"] == 0),
        ("one of three never upgraded", "two_upgraded", ["-c", "3"], None,
         lambda rc, r: rc == OK and r["unserved"] == 1 and r["replies"] > 0 and r["errors"] == 0),
        ("handshake mode", "good", ["-c", "4", "--handshakes"], None,
         lambda rc, r: rc == OK and r["handshakes"] > 0 and r["errors"] == 0 and r["mode"] == "handshakes"),
        ("handshake mode, never upgraded", "no_upgrade", ["-c", "2", "--handshakes", "--timeout", "0.3"], None,
         lambda rc, r: rc == FAILED and r["handshakes_total"] == 0),
        ("two-key connections", "good", ["-c", "3", "--mix", "0:0:1"], None,
         lambda rc, r: rc == OK and r["replies"] > 0 and r["malformed"] == 0 and r["errors"] == 0
         and r["opened"] == {"ws": 0, "wss": 0, "two_key": 3}),
        ("mixed ws and two-key", "good", ["-c", "6", "--mix", "1:0:2"], None,
         lambda rc, r: rc == OK and r["opened"] == {"ws": 2, "wss": 0, "two_key": 4} and r["errors"] == 0),
        ("wrong two-key answer", "bad_accept", ["-c", "2", "--mix", "0:0:1"], None,
         lambda rc, r: r["errors"] == 2 and r["handshakes_total"] == 0),
        ("updates at an interval", "good", ["-c", "2", "--interval", "0.2"], None,
         lambda rc, r: rc == OK and r["replies_total"] >= 4 and replies_within(r, 5) and r["min_open"] == 2),
        ("new clients, one update each", "good", ["-c", "2", "--arrivals", "--mix", "1:0:1"], None,
         lambda rc, r: rc == OK and r["mode"] == "arrivals" and r["handshakes_total"] > 4
         and r["replies_total"] >= r["handshakes_total"] - 2 and r["errors"] == 0),
        ("going away, counted and answered", "going_away", ["-c", "2", "--mix", "1:0:1"], None,
         lambda rc, r: r["ended_going_away"] == 2 and r["ended_cut"] == 0 and r["ended_first_ms"] > 0
         and r["ended_last_ms"] >= r["ended_first_ms"]),
        ("going away, then reconnected", "going_away", ["-c", "2", "--reconnect", "--interval", "0.05"], None,
         lambda rc, r: r["ended_going_away"] >= 4 and r["handshakes_total"] >= 4 and r["errors"] == 0),
        ("cut without a close frame", "close_early", ["-c", "2"], None,
         lambda rc, r: r["ended_cut"] == 2 and r["ended_going_away"] == 0),
        ("ramp", "good", ["-c", "4", "--ramp", "0.5", "--interval", "0.1"], None,
         lambda rc, r: rc == OK and r["handshakes_total"] == 4 and r["errors"] == 0),
    ]
    for name, mode, extra, ctx, expect in cases:
        rc, r, srv = await against(mode, extra, tls=ctx)
        check(name, expect(rc, r), "rc %d, %s" % (rc, json.dumps(r)))
        check(name, not srv.client_faults, "client faults seen by the server: %s" % srv.client_faults[:3])

    rc, r, srv = await against("good", ["-c", "4", "--bind", "127.0.0.2+2", "--host", "127.0.0.1"])
    check("source addresses", rc == 0 and srv.peers == {"127.0.0.2", "127.0.0.3"}, "%s %s" % (srv.peers, r))

    events = os.path.join(os.environ.get("TMPDIR", "/tmp"), "wsbench-events-%d.txt" % os.getpid())
    try:
        rc, r, _ = await against("going_away", ["-c", "2", "--mix", "0:0:1", "--events", events])
        with open(events) as f:
            rows = [line.split() for line in f]
        kinds = sorted(row[3] for row in rows)
        check("events", kinds == ["going-away", "going-away", "open", "open"]
              and all(int(row[0]) >= int(row[1]) > 0 for row in rows)
              and sorted(int(row[2]) for row in rows) == [0, 0, 1, 1], "%s" % rows)
    finally:
        if os.path.exists(events):
            os.unlink(events)

    rc, r, _ = await against("good", ["-c", "2"], refuse=True)
    check("connection refused", rc == FAILED and r["connect_errors"] == 2 and r["replies_total"] == 0,
          "rc %d, %s" % (rc, json.dumps(r)))

    # bad arguments: a message and status 1; --help names every option
    for args in (["--port", "0"], ["-c", "x"], ["--duration"], ["--frobnicate"], ["--insecure"],
                 ["--mix", "1:2"], ["--mix", "0:0:0"], ["--mix", "1:1:1", "--tls"], ["--bind", "x+0"],
                 ["--arrivals", "--reconnect"], ["--ca", "x.pem", "--mix", "1:0:1"]):
        rc, out, err = await run_wsbench(args, 10)
        check("bad argument %s" % args, rc == 1 and "wsbench:" in err and not out, "rc %d err %r" % (rc, err))
    rc, out, err = await run_wsbench(["--help"], 10)
    options = ["--host", "--port", "--path", "--tls", "--ca", "--insecure", "--connections", "--threads",
               "--outstanding", "--duration", "--warmup", "--handshakes", "--timeout", "--json", "--no-progress",
               "--arrivals", "--mix", "--interval", "--reconnect", "--ramp", "--bind", "--progress-lines",
               "--events"]
    missing = [o for o in options if o not in out]
    check("--help", rc == 0 and not missing, "rc %d, missing %s" % (rc, missing))
    statuses = ["Exit status:", "  0  replies came back", "  1  a bad argument", "  2  no reply", "  3  any reply"]
    check("--help names the exit statuses", all(t in out for t in statuses), out[-900:])
    for f in os.listdir(pemdir):
        os.remove(os.path.join(pemdir, f))
    os.rmdir(pemdir)


asyncio.run(main())
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("wsbench self-test passed")
