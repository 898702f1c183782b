#!/usr/bin/env python3
"""rss_compare.py [--rounds N] [--seconds S] [--conns C] WSBENCH PEMDIR NAME=BINARY:PORT ...

Resident memory of several server builds side by side, by part, measured
interleaved: in each round every build is started fresh (console to
/dev/null, working directory PEMDIR holding localhost.pem), loaded by
wsbench for S seconds over ws, its parts read from /proc/PID/smaps, stopped
by its PID; then the same over wss. Prints per protocol the median of the
rounds for each part and VmHWM, one column per build. 127.0.0.1 only."""
import argparse
import json
import os
import socket
import statistics
import subprocess
import time

from rss_parts import parts

ap = argparse.ArgumentParser()
ap.add_argument("--rounds", type=int, default=3)
ap.add_argument("--seconds", type=float, default=2.0)
ap.add_argument("--conns", type=int, default=32)
ap.add_argument("--cpus", default="")
ap.add_argument("--client-cpus", default="")
ap.add_argument("wsbench")
ap.add_argument("pemdir")
ap.add_argument("builds", nargs="+")
a = ap.parse_args()
builds = []
for b in a.builds:
    name, _, rest = b.partition("=")
    binary, _, port = rest.rpartition(":")
    builds.append((name, binary.split(), int(port)))


def pin(cpus, cmd):
    return ["taskset", "-c", cpus] + cmd if cpus else cmd


def wait_listen(port, proc):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            if proc.poll() is not None:
                return False
            time.sleep(0.05)
    return False


res = {}  # (proto, name) -> [parts]
for r in range(a.rounds):
    for proto in ("ws", "wss"):
        for name, cmd, port in builds:
            try:
                # one left over on the port would be measured in its place
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                raise SystemExit("port %d is already in use" % port)
            except OSError:
                pass
            p = subprocess.Popen(pin(a.cpus, cmd), cwd=a.pemdir, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            try:
                if not wait_listen(port, p) or p.poll() is not None:
                    raise SystemExit("%s does not listen on %d" % (name, port))
                b = [a.wsbench, "--host", "127.0.0.1", "--port", str(port), "-c", str(a.conns),
                     "-t", str(min(a.conns, 8)), "-d", str(a.seconds), "--json", "--no-progress"]
                if proto == "wss":
                    b += ["--tls", "--ca", os.path.join(a.pemdir, "localhost.pem")]
                out = subprocess.run(pin(a.client_cpus, b), capture_output=True, text=True,
                                     timeout=a.seconds + 60).stdout
                s = json.loads(out)
                if s["errors"] or s["malformed"] or not s["replies_total"]:
                    raise SystemExit("%s %s: wsbench %s" % (name, proto, out))
                res.setdefault((proto, name), []).append(parts(p.pid))
            finally:
                p.terminate()
                p.wait(timeout=10)

for proto in ("ws", "wss"):
    tables = [res[(proto, n)] for n, _, _ in builds]
    keys = set()
    for t in tables:
        for x in t:
            keys.update(x)
    med = [{k: statistics.median(x.get(k, 0) for x in t) for k in keys} for t in tables]
    body = sorted((k for k in keys if not k.startswith("=")), key=lambda k: -max(m[k] for m in med))
    print("%s load, %d connections, median of %d rounds (kB)" % (proto, a.conns, a.rounds))
    print("%-36s" % "part" + "".join("%14s" % n for n, _, _ in builds))
    for k in body:
        if max(m[k] for m in med) >= 4:
            print("%-36s" % k + "".join("%14.0f" % m[k] for m in med))
    for k in ("= VmHWM", "= Threads"):
        print("%-36s" % k + "".join("%14.0f" % m.get(k, 0) for m in med))
    print()
