#!/usr/bin/env python3
"""compare_report.py BUILD_DIR OUT.md -- turns the runs that compare.sh
recorded (results.jsonl, machine.txt, profile-*.txt) into RESULTS.md: the
machine, the commands, the tables of medians and the targets. The hand-written
analysis in bench/analysis.md, when present, is appended."""
import json
import os
import statistics
import sys

build, out_path = sys.argv[1], sys.argv[2]
here = os.path.dirname(os.path.abspath(__file__))

machine = {}
servers = []  # (name, label, binary, args, ws port, wss port)
for line in open(os.path.join(build, "machine.txt")):
    key, _, value = line.rstrip("\n").partition("=")
    if key == "server":
        servers.append(value.split("|"))
    else:
        machine[key] = value
labels = {s[0]: s[1] for s in servers}
order = [s[0] for s in servers]

runs = {}   # (server, proto, conns, mode) -> [record]
rss = {}    # (server, proto, conns, mode) -> kB
failed = {}
for line in open(os.path.join(build, "results.jsonl")):
    r = json.loads(line)
    key = (r["server"], r["proto"], r["conns"], r["mode"])
    if "peak_rss_kb" in r:
        rss[key] = r["peak_rss_kb"]
    elif "failed" in r:
        failed[key] = r["failed"]
    elif "failed" in r["bench"]:
        failed[key] = "wsbench"
    else:
        runs.setdefault(key, []).append(r)


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def summary(key):
    rs = runs.get(key)
    if not rs:
        return None
    b = [r["bench"] for r in rs]
    load = key[3] == "load"
    rate = [x["replies_per_s" if load else "handshakes_per_s"] for x in b]
    per = []
    for r in rs:
        n = r["bench"]["replies_total" if load else "handshakes_total"]
        per.append(r["cpu_s"] / n * (100000 if load else 1000) if n else None)
    return {
        "rate": med(rate),
        "p50": med([x["latency_us"]["p50"] for x in b]),
        "p99": med([x["latency_us"]["p99"] for x in b]),
        "cpu": med(per),
        "rss": rss.get(key),
        "served": med([x["peak_open"] for x in b]),
        "unserved": med([x["unserved"] for x in b]),
        "errors": sum(x["errors"] + x["malformed"] + x["unexpected_closes"] for x in b),
        "malformed": sum(x["malformed"] for x in b),
        "runs": len(rs),
    }


def fmt(v, pattern="{:,.0f}"):
    return "n/a" if v is None else pattern.format(v)


def mib(kb):
    return "n/a" if kb is None else "{:.1f}".format(kb / 1024.0)


lines = []
w = lines.append
w("# wsserver against reference servers")
w("")
w("Written by `bench/compare.sh` (the tables and targets are generated; do not edit them by hand).")
w("")
w("## Machine")
w("")
w("- CPU: %s, %s CPUs (server on CPUs %s, client on CPUs %s, %s client threads)"
  % (machine.get("model"), machine.get("cpus"), machine.get("server_cpus"),
     machine.get("client_cpus"), machine.get("client_threads")))
w("- Memory: %s; %s; %s" % (machine.get("mem"), machine.get("kernel"), machine.get("os")))
w("- %s; %s; Boost %s; websocketpp %s" % (machine.get("gcc"), machine.get("openssl"),
                                          machine.get("boost"), machine.get("websocketpp")))
loads = [r.get("load1") for rs in runs.values() for r in rs if r.get("load1") is not None]
if loads:
    w("- 1-minute load average after the runs: %.1f to %.1f (median %.1f). It counts the benchmark's own "
      "threads (hundreds at 256 connections) and any other work on the machine; that other work shows up "
      "as noise, which is why the servers take turns run by run"
      % (min(loads), max(loads), statistics.median(loads)))
w("- Whole run: %s s" % machine.get("elapsed"))
w("")
w("## Method and commands")
w("")
w("- Each case starts every server afresh (console to /dev/null), runs `wsbench` %s times against each, "
  "the servers taking turns, and stops them by their PIDs; the tables show the median of the runs. A load run lasts %s s, of which the first %s s "
  "are warm-up; a handshake run lasts %s s with the same warm-up."
  % (machine.get("runs"), machine.get("run_s"), machine.get("warmup"), machine.get("hs_run_s")))
w("- Closed loop: each connection has one \"update\" in flight; wsbench checks every reply (\"A,B\\n\", "
  "A 43..58, B 33..288, A = 43 + (B - 33) / 16). wss verifies the server's certificate (`--ca`).")
w("- Server CPU: user + system time of the server process during the run (from /proc), divided by all "
  "replies of the run (warm-up included). Peak RSS: the server's VmHWM at the end of the case.")
w("- Handshake rate: %s connectors, each repeating connect, TLS (wss), opening handshake, close frame, "
  "wait for the server to close; TLS sessions are never resumed." % "32")
w("- TLS: every server uses the same settings as wsserver (TLS 1.2 floor, ciphersuites "
  "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384 with server preference, security level 2) and the same "
  "self-signed RSA-2048 certificate.")
w("- wsserver and Beast serve ws and wss on one port, telling TLS from the first bytes; websocketpp cannot, so "
  "it serves wss on the next port.")
w("")
w("```")
w("cd %s/run   # holds localhost.pem" % machine.get("build"))
for s in servers:
    w("taskset -c %s %s %s >/dev/null 2>&1 &" % (machine.get("server_cpus"), s[2], s[3]))
w("taskset -c %s %s --host 127.0.0.1 --port PORT -c N -t min(N,%s) -w %s -d <run - warm-up> --json "
  "--no-progress [--tls --ca localhost.pem] [--handshakes]"
  % (machine.get("client_cpus"), machine.get("wsbench"), machine.get("client_threads"), machine.get("warmup")))
w("```")
w("")

conn_counts = sorted({k[2] for k in list(runs) + list(failed) if k[3] == "load"})
for proto in ("ws", "wss"):
    w("## Load, %s" % proto)
    w("")
    w("| connections | server | replies/s | p50 µs | p99 µs | server CPU s / 100k replies | peak RSS MiB | "
      "upgraded | errors |")
    w("|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    for c in conn_counts:
        for name in order:
            key = (name, proto, c, "load")
            if key in failed and key not in runs:
                w("| %d | %s | failed (%s) | | | | | | |" % (c, labels[name], failed[key]))
                continue
            s = summary(key)
            if not s:
                continue
            w("| %d | %s | %s | %s | %s | %s | %s | %s of %d | %d |"
              % (c, labels[name], fmt(s["rate"]), fmt(s["p50"], "{:,.1f}"), fmt(s["p99"], "{:,.1f}"),
                 fmt(s["cpu"], "{:.3f}"), mib(s["rss"]), fmt(s["served"]), c, s["errors"]))
    w("")

w("## Handshakes")
w("")
w("| proto | server | handshakes/s | p50 µs | p99 µs | server CPU s / 1k handshakes | peak RSS MiB | errors |")
w("|---|---|---:|---:|---:|---:|---:|---:|")
for proto in ("ws", "wss"):
    for name in order:
        for key in sorted(k for k in runs if k[0] == name and k[1] == proto and k[3] == "handshakes"):
            s = summary(key)
            w("| %s | %s | %s | %s | %s | %s | %s | %d |"
              % (proto, labels[name], fmt(s["rate"]), fmt(s["p50"], "{:,.1f}"), fmt(s["p99"], "{:,.1f}"),
                 fmt(s["cpu"], "{:.3f}"), mib(s["rss"]), s["errors"]))
w("")

# -- targets --------------------------------------------------------------
w("## Targets (32 connections, default configuration)")
w("")
refs = [n for n in order if not n.startswith("wsserver")]


def verdict(ok, text):
    w("- %s %s" % ("MET:" if ok else "MISSED:", text))


def per_run(name, proto, mode, field):
    """The single runs behind a median, so the spread is visible."""
    vals = []
    for r in runs.get((name, proto, 32, mode), []):
        b = r["bench"]
        vals.append(b["latency_us"]["p99"] if field == "p99" else b[field])
    return " / ".join(fmt(v) for v in vals)


for proto in ("ws", "wss"):
    me = summary(("wsserver", proto, 32, "load"))
    others = [(n, summary((n, proto, 32, "load"))) for n in refs]
    others = [(n, s) for n, s in others if s and s["rate"]]
    if not me or not others:
        w("- %s: not measured" % proto)
        continue
    best_name, best = max(others, key=lambda t: t[1]["rate"])
    d = (me["rate"] / best["rate"] - 1) * 100
    verdict(me["rate"] >= best["rate"],
            "%s replies/s %s vs best reference %s %s (%+.1f %%); single runs %s vs %s"
            % (proto, fmt(me["rate"]), labels[best_name], fmt(best["rate"]), d,
               per_run("wsserver", proto, "load", "replies_per_s"), per_run(best_name, proto, "load", "replies_per_s")))
    verdict(me["p99"] <= best["p99"],
            "%s p99 %.1f µs vs %s %.1f µs (%+.1f %%); single runs %s vs %s"
            % (proto, me["p99"], labels[best_name], best["p99"], (me["p99"] / best["p99"] - 1) * 100,
               per_run("wsserver", proto, "load", "p99"), per_run(best_name, proto, "load", "p99")))
for proto in ("ws", "wss"):
    me = summary(("wsserver", proto, 32, "handshakes"))
    bs = summary(("beast_sync", proto, 32, "handshakes"))
    if me and bs and bs["rate"]:
        verdict(me["rate"] >= bs["rate"],
                "%s handshakes/s %s vs blocking Beast %s (%+.1f %%)"
                % (proto, fmt(me["rate"]), fmt(bs["rate"]), (me["rate"] / bs["rate"] - 1) * 100))
for proto in ("ws", "wss"):
    me = rss.get(("wsserver", proto, 32, "load"))
    ref_rss = [(n, rss.get((n, proto, 32, "load"))) for n in refs]
    ref_rss = [(n, v) for n, v in ref_rss if v]
    if me and ref_rss:
        low_name, low = min(ref_rss, key=lambda t: t[1])
        verdict(me <= low, "%s peak RSS %s MiB vs lowest reference %s %s MiB (%+.1f %%)"
                % (proto, mib(me), labels[low_name], mib(low), (me / low - 1) * 100))
w("")

c256 = summary(("wsserver", "ws", 256, "load"))
if c256:
    w("At 256 connections wsserver (32 slots) upgraded %s of 256 connections; the rest waited in the listen "
      "backlog (32) or in SYN retransmission and are counted as unserved, not as errors. Its replies/s there come "
      "from the served connections only." % fmt(c256["served"]))
    w("")

for proto in ("ws", "wss"):
    path = os.path.join(build, "profile-%s.txt" % proto)
    if os.path.exists(path) and os.path.getsize(path):
        w("## Profile of wsserver, %s, 32 connections (perf, cpu-clock, flat, top entries)" % proto)
        w("")
        w("```")
        for line in open(path):
            w(line.rstrip("\n")[:150])
        w("```")
        w("")

notes = os.path.join(here, "analysis.md")
if os.path.exists(notes):
    w(open(notes).read().rstrip("\n"))
    w("")

with open(out_path, "w") as f:
    f.write("\n".join(lines))
