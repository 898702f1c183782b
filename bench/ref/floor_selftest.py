#!/usr/bin/python3
"""floor_selftest.py -- checks that the floor reference server is a correct
update server before it serves as a yardstick: over ws and wss (one port),
an independent client (python3-websockets) upgrades, gets a valid reply to
"update" (also when several frames arrive in one segment and when a frame is
split), none to other text, and a close answered with a close; then wsbench
runs briefly and must count no error.
Usage: floor_selftest.py FLOOR_SERVER WSBENCH"""
import asyncio
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import websockets

FLOOR, WSBENCH = sys.argv[1], sys.argv[2]
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
REPLY = re.compile(r"^(\d+),(\d+)\n$")


def valid(text):
    m = REPLY.match(text)
    if not m:
        return False
    a, b = int(m.group(1)), int(m.group(2))
    return 33 <= b <= 288 and a == 43 + (b - 33) // 16


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def masked(payload, opcode=1):
    key = b"\x11\x22\x33\x44"
    assert len(payload) < 126
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + key + \
        bytes(c ^ key[i % 4] for i, c in enumerate(payload))


async def check(url, ctx):
    async with websockets.connect(url, ssl=ctx, ping_interval=None, open_timeout=5) as ws:
        for _ in range(3):
            await ws.send("update")
            r = await asyncio.wait_for(ws.recv(), 5)
            assert valid(r), "invalid reply %r" % r
        # other text gets no answer; the next update still does
        await ws.send("hello")
        await ws.send("update now")
        r = await asyncio.wait_for(ws.recv(), 5)
        assert valid(r), "invalid reply %r" % r
        # two frames in one segment, then one frame in two segments
        tr = ws.transport
        tr.write(masked(b"update") + masked(b"update"))
        for _ in range(2):
            assert valid(await asyncio.wait_for(ws.recv(), 5))
        f = masked(b"update")
        tr.write(f[:3])
        await asyncio.sleep(0.05)
        tr.write(f[3:])
        assert valid(await asyncio.wait_for(ws.recv(), 5))
        await ws.close()
        assert ws.close_code is not None


def bench(port, tls, pem):
    cmd = [WSBENCH, "--host", "127.0.0.1", "--port", str(port), "-c", "4", "-t", "2",
           "-w", "0.1", "-d", "0.5", "--json", "--no-progress"]
    if tls:
        cmd += ["--tls", "--ca", pem]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=30).stdout
    s = json.loads(out)
    bad = {k: s[k] for k in ("errors", "malformed", "unexpected_closes", "unserved") if s[k]}
    assert not bad and s["replies_total"] > 0, "wsbench %s: %s" % ("wss" if tls else "ws", s)


def main():
    with tempfile.TemporaryDirectory() as d:
        pem = os.path.join(d, "localhost.pem")
        subprocess.run([os.path.join(ROOT, "scripts", "make-cert.sh"), pem],
                       check=True, stdout=subprocess.DEVNULL)
        port = free_port()
        proc = subprocess.Popen([FLOOR, str(port), pem], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 5
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), 0.2).close()
                    break
                except OSError:
                    assert proc.poll() is None, "floor server ended at start"
                    assert time.monotonic() < deadline, "floor server does not listen"
                    time.sleep(0.05)
            ctx = ssl.create_default_context(cafile=pem)
            asyncio.run(check("ws://127.0.0.1:%d/" % port, None))
            asyncio.run(check("wss://127.0.0.1:%d/" % port, ctx))
            bench(port, False, pem)
            bench(port, True, pem)
            assert proc.poll() is None, "floor server ended"
        finally:
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=5)
        assert out == b"", "floor server printed %r" % out
    print("floor server: ws and wss correct")


main()
