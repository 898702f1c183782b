#!/usr/bin/env python3
"""compare_report.py BUILD_DIR OUT.md -- turns the runs that compare.sh
recorded (results.jsonl, machine.txt, strace-*.txt, profile-*.txt) into
RESULTS.md: the run, the tables, wsserver's ratios to the floor and to the
blocking Beast server (medians of per-round ratios) and the targets. The
multi-instance results (instances.md) and the hand-written notes
(analysis.md) of bench/, when present, are appended."""
import json
import os
import statistics
import sys

build, out_path = sys.argv[1], sys.argv[2]
here = os.path.dirname(os.path.abspath(__file__))

machine = {}
servers = []  # (name, label, binary, args, ws port, wss port, console)
for line in open(os.path.join(build, "machine.txt")):
    key, _, value = line.rstrip("\n").partition("=")
    if key == "server":
        servers.append(value.split("|"))
    else:
        machine[key] = value
labels = {s[0]: s[1] for s in servers}
order = [s[0] for s in servers]

runs = {}    # (server, proto, conns, mode) -> {round: record}
rss = {}     # (server, proto, conns, mode) -> kB
failed = {}
traced = {}  # (server, proto) -> record
for line in open(os.path.join(build, "results.jsonl")):
    r = json.loads(line)
    key = (r["server"], r["proto"], r["conns"], r["mode"])
    if r["mode"] == "strace":
        traced[(r["server"], r["proto"])] = r
    elif "peak_rss_kb" in r:
        rss[key] = r["peak_rss_kb"]
    elif "failed" in r:
        failed[key] = r["failed"]
    elif "failed" in r["bench"]:
        failed[key] = "wsbench"
    else:
        runs.setdefault(key, {})[r["run"]] = r


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def rate_of(r):
    b = r["bench"]
    return b["replies_per_s" if r["mode"] == "load" else "handshakes_per_s"]


def total_of(r):
    b = r["bench"]
    return b["replies_total" if r["mode"] == "load" else "handshakes_total"]


def field(r, name):
    if name == "rate":
        return rate_of(r)
    return r["bench"]["latency_us"][name]


def summary(key):
    rs = list(runs.get(key, {}).values())
    if not rs:
        return None
    b = [r["bench"] for r in rs]

    def per(part):
        return med([r[part] / total_of(r) * 1e6 if total_of(r) else None for r in rs])

    return {
        "rate": med([rate_of(r) for r in rs]),
        "p50": med([x["latency_us"]["p50"] for x in b]),
        "p99": med([x["latency_us"]["p99"] for x in b]),
        "user": per("user_s"), "sys": per("sys_s"),
        "rss": rss.get(key),
        "served": med([x["peak_open"] for x in b]),
        "errors": sum(x["errors"] + x["malformed"] + x["unexpected_closes"] for x in b),
        "runs": len(rs),
    }


def ratio(me, ref, key_me, key_ref, name):
    """Median over the rounds both servers ran of me / ref, and the rounds' ratios."""
    a, b = runs.get(key_me, {}), runs.get(key_ref, {})
    per = [field(a[r], name) / field(b[r], name) for r in sorted(a) if r in b and field(b[r], name)]
    return (statistics.median(per) if per else None), per


def fmt(v, pattern="{:,.0f}"):
    return "n/a" if v is None else pattern.format(v)


def mib(kb):
    return "n/a" if kb is None else "{:.1f}".format(kb / 1024.0)


def rx(v):
    return "n/a" if v is None else "{:.2f}×".format(v)


lines = []
w = lines.append
w("# wsserver against reference servers")
w("")
w("Written by `bench/compare.sh` (the tables and targets are generated; do not edit them by hand).")
w("")
w("## The run")
w("")
w("- Commit %s, %s, %s s in all" % (machine.get("commit"), machine.get("date"), machine.get("elapsed")))
w("- Command: `%s`" % machine.get("command"))
w("- CPU: %s, %s CPUs (servers on CPUs %s, client on CPUs %s, up to %s client threads)"
  % (machine.get("model"), machine.get("cpus"), machine.get("server_cpus"),
     machine.get("client_cpus"), machine.get("client_threads")))
w("- Memory: %s; %s; %s" % (machine.get("mem"), machine.get("kernel"), machine.get("os")))
w("- %s; %s; Boost %s" % (machine.get("gcc"), machine.get("openssl"), machine.get("boost")))
loads = [r.get("load1") for rs in runs.values() for r in rs.values() if r.get("load1") is not None]
if loads:
    w("- 1-minute load average during the runs: %.1f to %.1f (median %.1f); it includes the benchmark's "
      "own threads and any other work on the machine" % (min(loads), max(loads), statistics.median(loads)))
w("")
w("## Method")
w("")
w("- Each case starts every server of its rows afresh and runs %s rounds; in each round every server gets "
  "one `wsbench` run in turn. A load run lasts %s s of which the first %s s are warm-up; a handshake run "
  "lasts %s s. Ratios are medians of the per-round ratios (the single rounds in brackets); the other "
  "figures are medians of the rounds."
  % (machine.get("runs"), machine.get("run_s"), machine.get("warmup"), machine.get("hs_run_s")))
w("- Closed loop: each connection has one \"update\" in flight; wsbench checks every reply. wss verifies "
  "the server's certificate (`--ca`).")
w("- Consoles go to /dev/null, except \"console to a file\": standard output and error appended to a "
  "regular file, emptied between rounds.")
w("- Server CPU: user and system time of the server process over the run (from /proc) per reply "
  "(warm-up included) in µs. Peak RSS: VmHWM at the end of the case (MiB).")
w("- The floor (`bench/ref/floor_server.cpp`) is one blocking thread per connection that finds and "
  "unmasks the frame and sends a fixed reply, through a socket BIO for TLS; all servers use the same "
  "TLS settings and certificate and tell ws from wss on one port.")
w("")
w("```")
w("cd %s/run   # holds localhost.pem" % machine.get("build"))
for s in servers:
    out = "/dev/null" if s[6] == "null" else "console.log"
    w("taskset -c %s %s %s >>%s 2>&1 &" % (machine.get("server_cpus"), s[2], s[3], out))
w("taskset -c %s %s --host 127.0.0.1 --port PORT -c N -t min(N,%s) -w %s -d <run - warm-up> --json "
  "--no-progress [--tls --ca localhost.pem] [--handshakes]"
  % (machine.get("client_cpus"), machine.get("wsbench"), machine.get("client_threads"), machine.get("warmup")))
w("```")
w("")

mine = [n for n in order if n.startswith("wsserver")]
conn_counts = sorted({k[2] for k in list(runs) + list(failed) if k[3] == "load"})
protos = [p for p in ("ws", "wss") if any(k[1] == p for k in runs)]


def ratio_cells(name, proto, conns, mode, ref):
    if name not in mine or name == ref:
        return ["", "", ""]
    out = []
    for f in ("rate", "p50", "p99"):
        v, _ = ratio(name, ref, (name, proto, conns, mode), (ref, proto, conns, mode), f)
        out.append(rx(v))
    return out


for proto in protos:
    w("## Load, %s" % proto)
    w("")
    w("| conns | server | replies/s | p50 µs | p99 µs | user µs/reply | sys µs/reply | peak RSS MiB | upgraded "
      "| errors | rate ÷ floor | p50 ÷ floor | p99 ÷ floor | rate ÷ Beast | p50 ÷ Beast | p99 ÷ Beast |")
    w("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for c in conn_counts:
        for name in order:
            key = (name, proto, c, "load")
            if key in failed and key not in runs:
                w("| %d | %s | failed (%s) |%s" % (c, labels[name], failed[key], " |" * 13))
                continue
            s = summary(key)
            if not s:
                continue
            cells = ratio_cells(name, proto, c, "load", "floor") + ratio_cells(name, proto, c, "load", "beast_sync")
            w("| %d | %s | %s | %s | %s | %s | %s | %s | %s of %d | %d | %s |"
              % (c, labels[name], fmt(s["rate"]), fmt(s["p50"], "{:,.1f}"), fmt(s["p99"], "{:,.1f}"),
                 fmt(s["user"], "{:.1f}"), fmt(s["sys"], "{:.1f}"), mib(s["rss"]), fmt(s["served"]), c,
                 s["errors"], " | ".join(cells)))
    w("")

w("## Opening handshakes")
w("")
w("| proto | server | handshakes/s | p50 µs | p99 µs | user+sys ms / 1k | peak RSS MiB | errors | rate ÷ floor "
  "| rate ÷ Beast |")
w("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
for proto in protos:
    for name in order:
        for key in sorted(k for k in runs if k[0] == name and k[1] == proto and k[3] == "handshakes"):
            s = summary(key)
            cpu = None if s["user"] is None else (s["user"] + s["sys"])
            f = ratio_cells(name, proto, key[2], "handshakes", "floor")[0]
            b = ratio_cells(name, proto, key[2], "handshakes", "beast_sync")[0]
            w("| %s | %s | %s | %s | %s | %s | %s | %d | %s | %s |"
              % (proto, labels[name], fmt(s["rate"]), fmt(s["p50"], "{:,.1f}"), fmt(s["p99"], "{:,.1f}"),
                 fmt(cpu, "{:.1f}"), mib(s["rss"]), s["errors"], f, b))
w("")

# -- targets --------------------------------------------------------------
w("## Targets")
w("")


def verdict(ok, text):
    if ok is None:
        w("- NOT MEASURED: %s" % text)
    else:
        w("- %s %s" % ("MET:" if ok else "MISSED:", text))


def rounds(per):
    return "[" + ", ".join("%.2f" % v for v in per) + "]"


def target_ratio(proto, conns, mode, me, ref, f, limit, at_least, what):
    v, per = ratio(me, ref, (me, proto, conns, mode), (ref, proto, conns, mode), f)
    ok = None if v is None else (v >= limit if at_least else v <= limit)
    verdict(ok, "%s, %d connection%s%s: %s %s that of %s (target %s %.2f×; rounds %s)"
            % (proto, conns, "" if conns == 1 else "s", ", " + what if what else "",
               f if f != "rate" else "replies/s" if mode == "load" else "handshakes/s",
               rx(v), labels.get(ref, ref), "≥" if at_least else "≤", limit, rounds(per)))


target_ratio("ws", 32, "load", "wsserver", "floor", "rate", 0.97, True, "console to /dev/null")
target_ratio("ws", 32, "load", "wsserver", "beast_sync", "rate", 1.05, True, "console to /dev/null")
target_ratio("ws", 32, "load", "wsserver", "floor", "p50", 1.1, False, "console to /dev/null")
target_ratio("wss", 32, "load", "wsserver", "beast_sync", "rate", 1.05, True, "")
for proto in protos:
    target_ratio(proto, 256, "load", "wsserver256", "beast_sync", "rate", 1.05, True, "256-slot build")
for proto in protos:
    v, per = ratio("wsserver_file", "wsserver", ("wsserver_file", proto, 32, "load"),
                   ("wsserver", proto, 32, "load"), "rate")
    # the target is for ws; wss is shown beside it
    verdict(None if v is None else v >= 0.95,
            "%s, 32 connections, console to a regular file: replies/s %s that with the console to "
            "/dev/null (target ≥ 0.95×%s; rounds %s)" % (proto, rx(v), "" if proto == "ws" else ", shown for wss",
                                                          rounds(per)))
for proto in protos:
    me = rss.get(("wsserver", proto, 32, "load"))
    floor = rss.get(("floor", proto, 32, "load"))
    beast = rss.get(("beast_sync", proto, 32, "load"))
    verdict(None if None in (me, floor, beast) else me <= floor + 1536 and me < beast,
            "%s peak RSS at 32 slots under load: %s MiB, within 1.5 MiB of the floor's %s MiB and below "
            "Beast's %s MiB" % (proto, mib(me), mib(floor), mib(beast)))
for proto in protos:
    me = summary(("wsserver", proto, 32, "handshakes"))
    if ("baseline", proto, 32, "handshakes") in runs:
        target_ratio(proto, 32, "handshakes", "wsserver", "baseline", "rate", 1.0, True,
                     "opening handshakes (%s/s)" % fmt(me["rate"] if me else None))
    target_ratio(proto, 32, "handshakes", "wsserver", "beast_sync", "rate", 1.0, True,
                 "opening handshakes, shown against Beast")
# The console's own system calls: its writes and the print loop's waits.
# strace slows every call, so these are counts per reply at the traced rate.
CONSOLE_CALLS = ("writev", "write", "ppoll", "poll", "read")
for proto in protos:
    r = traced.get(("wsserver", proto))
    if not r or "failed" in r["bench"] or not r["bench"]["replies_total"]:
        verdict(None, "%s, 32 connections: console system calls and futex calls per reply" % proto)
        continue
    n = r["bench"]["replies_total"]
    counts = {}
    for row in open(os.path.join(build, "strace-wsserver-%s.txt" % proto)):
        p = row.split()
        if len(p) >= 5 and p[0][0].isdigit() and p[-1] != "total":
            counts[p[-1]] = int(p[3])
    console = {k: counts.get(k, 0) for k in CONSOLE_CALLS if counts.get(k)}
    calls = sum(console.values()) / n
    verdict(calls <= 0.02, "%s, 32 connections: console system calls %.4f per reply (%s; target ≤ 0.02)"
            % (proto, calls, ", ".join("%s %.4f" % (k, v / n) for k, v in console.items())))
    verdict(counts.get("futex", 0) / n <= 0.02, "%s, 32 connections: futex calls %.4f per reply (target ≤ 0.02)"
            % (proto, counts.get("futex", 0) / n))
w("")

c256 = summary(("wsserver", "ws", 256, "load"))
if c256:
    w("At 256 connections wsserver with 32 slots upgrades %s of 256 connections; the rest wait in the listen "
      "backlog and count as unserved, not as errors, and its replies/s come from the served ones only. The "
      "256-slot build is the one to compare there." % fmt(c256["served"]))
    w("")

# -- system calls -----------------------------------------------------------
if traced:
    w("## System calls per reply (strace -c -f over one 2 s run, 32 connections)")
    w("")
    w("| proto | server | calls per reply | largest counts per reply |")
    w("|---|---|---:|---|")
    for proto in protos:
        for name in order:
            r = traced.get((name, proto))
            if not r or "failed" in r["bench"] or not r["bench"]["replies_total"]:
                continue
            n = r["bench"]["replies_total"]
            top = []
            path = os.path.join(build, "strace-%s-%s.txt" % (name, proto))
            for row in open(path):
                p = row.split()
                if len(p) >= 5 and p[0][0].isdigit() and p[-1] != "total":
                    top.append((int(p[3]), p[-1]))
            top.sort(reverse=True)
            w("| %s | %s | %.2f | %s |" % (proto, labels[name], r["calls"] / n,
                                          ", ".join("%s %.2f" % (s, c / n) for c, s in top[:5])))
    w("")

for name, proto in [(n, p) for n in ("wsserver", "wsserver_file") for p in protos]:
    path = os.path.join(build, "profile-%s-%s.txt" % (name, proto))
    if os.path.exists(path) and os.path.getsize(path):
        w("## Profile of %s, %s, 32 connections (perf, cpu-clock, flat, top entries)" % (labels[name], proto))
        w("")
        w("```")
        for line in open(path):
            w(line.rstrip("\n")[:150])
        w("```")
        w("")

for extra in ("instances.md", "analysis.md"):
    path = os.path.join(here, extra)
    if os.path.exists(path):
        w(open(path).read().rstrip("\n"))
        w("")

with open(out_path, "w") as f:
    f.write("\n".join(lines))
