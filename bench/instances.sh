#!/usr/bin/env bash
# instances.sh -- several 32-slot wsserver instances on one machine: 1, 2 and
# 4 instances sharing one port (the kernel spreads new connections, SO_REUSEPORT)
# against the same number of instances on ports of their own behind HAProxy
# (TCP mode, leastconn, at most 32 connections per instance, the rest queued
# in HAProxy), at 64, 128 and 256 connections over ws and wss. For each: the
# connections served at once (upgraded), those never served, replies/s and
# latency. Both set-ups of one instance count run side by side and take turns
# round by round. Writes bench/instances.md (appended to RESULTS.md by
# compare_report.py). Only 127.0.0.1, ports 18420-18439; every process is
# stopped by its PID.
#
# Settings (environment):
#   RUNS=3  RUN_S=4  WARMUP=1  INSTANCES="1 2 4"  CONNS="64 128 256"  PROTOS="ws wss"
#   SERVER_CPUS= (default: the lower half)  BUILD=<root>/build-instances
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

RUNS=${RUNS:-3}
RUN_S=${RUN_S:-4}
WARMUP=${WARMUP:-1}
INSTANCES=${INSTANCES:-"1 2 4"}
CONNS=${CONNS:-"64 128 256"}
PROTOS=${PROTOS:-"ws wss"}
SERVER_CPUS=${SERVER_CPUS:-}
BUILD=${BUILD:-$root/build-instances}
jobs=${WS_JOBS:-4}
started=$(date +%s)
shared_port=18420
front_port=18430
. "$root/bench/bench_lib.sh"

command -v haproxy >/dev/null 2>&1 || {
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  log "installing haproxy"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq haproxy
}

mkdir -p "$BUILD/run"
results="$BUILD/results.jsonl"
: >"$results"
pem="$BUILD/run/localhost.pem"
[ -f "$pem" ] || scripts/make-cert.sh "$pem" >/dev/null

# the port is compiled in: one build for the shared port, one per own port
build() {  # DIR PORT TARGETS...
  local dir=$1 port=$2; shift 2
  build_ws "$dir" "$port" 32 "$@" || { log "build failed, see $dir.log"; exit 1; }
}
log "building in $BUILD"
build "$BUILD/shared" "$shared_port" wsserver wsbench
maxn=0; for n in $INSTANCES; do [ "$n" -gt "$maxn" ] && maxn=$n; done
for i in $(seq "$maxn"); do build "$BUILD/own$i" $((shared_port + i)) wsserver; done
wsbench="$BUILD/shared/bench/wsbench"

split_cpus
for p in $(seq "$shared_port" $((front_port + 9))); do
  if listening "$p"; then log "port $p is in use; stop whatever listens there first"; exit 1; fi
done

pids=()
stop_all() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
trap stop_all EXIT

start() {  # PORT COMMAND... ; waits until PORT listens
  local port=$1; shift
  (cd "$BUILD/run" && exec taskset -c "$server_cpus" "$@" >/dev/null 2>&1) &
  pids+=($!)
  local i
  for i in $(seq 100); do listening "$port" && return 0; sleep 0.1; done
  log "$1 does not listen on $port"; exit 1
}

haproxy_cfg() {  # N
  cat <<CFG
global
    maxconn 4096
defaults
    mode tcp
    timeout connect 2s
    timeout client 120s
    timeout server 120s
    timeout queue 120s
frontend instances
    bind 127.0.0.1:$front_port
    default_backend instances
backend instances
    # a connection goes to the instance with the fewest; beyond 32 each
    # (its slots) it waits here instead of in a full instance's backlog
    balance leastconn
CFG
  local i
  for i in $(seq "$1"); do echo "    server i$i 127.0.0.1:$((shared_port + i)) maxconn 32"; done
}

for n in $INSTANCES; do
  pids=()
  for i in $(seq "$n"); do
    (cd "$BUILD/run" && exec taskset -c "$server_cpus" "$BUILD/shared/app/wsserver" >/dev/null 2>&1) &
    pids+=($!)
  done
  for i in $(seq 50); do listening "$shared_port" && break; sleep 0.1; done
  sleep 0.5  # every instance has bound the shared port
  for i in $(seq "$n"); do start $((shared_port + i)) "$BUILD/own$i/app/wsserver"; done
  haproxy_cfg "$n" >"$BUILD/haproxy-$n.cfg"
  start "$front_port" haproxy -db -f "$BUILD/haproxy-$n.cfg"
  measured=$(awk -v a="$RUN_S" -v b="$WARMUP" 'BEGIN { printf "%.3f", a - b }')
  for r in $(seq "$RUNS"); do
    for proto in $PROTOS; do
      for conns in $CONNS; do
        for via in direct haproxy; do
          port=$shared_port; [ "$via" = haproxy ] && port=$front_port
          threads=$conns; [ "$threads" -gt "$client_threads" ] && threads=$client_threads
          cmd=("$wsbench" --host 127.0.0.1 --port "$port" -c "$conns" -t "$threads" -w "$WARMUP"
               -d "$measured" --json --no-progress)
          [ "$proto" = wss ] && cmd+=(--tls --ca "$pem")
          # a run with errors exits non-zero but still prints its summary
          out=$(timeout $((${RUN_S%.*} + 60)) taskset -c "$client_cpus" "${cmd[@]}" 2>/dev/null) || true
          [ -n "$out" ] || out='{"failed":"wsbench"}'
          echo "{\"instances\":$n,\"via\":\"$via\",\"proto\":\"$proto\",\"conns\":$conns,\"run\":$r,\"bench\":$out}" >>"$results"
          # the connections of this run leave every slot before the next one
          sleep 0.5
        done
      done
    done
  done
  stop_all
  log "$n instance(s) done"
done

elapsed=$(( $(date +%s) - started ))
python3 - "$results" "$root/bench/instances.md" <<PY
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
cases = {}
for r in rows:
    if "failed" in r["bench"]:
        continue
    cases.setdefault((r["proto"], r["instances"], r["conns"], r["via"]), []).append(r)
def med(v):
    return statistics.median(v) if v else None
out = []
w = out.append
w("## Several instances on one machine: one shared port against HAProxy")
w("")
w("Written by \`bench/instances.sh\` (generated; do not edit by hand). Commit $(git rev-parse --short HEAD), "
  "$(date -u -d @"$started" "+%Y-%m-%d %H:%M UTC"), $elapsed s; "
  "\`RUNS=$RUNS RUN_S=$RUN_S WARMUP=$WARMUP INSTANCES=\"$INSTANCES\" CONNS=\"$CONNS\" SERVER_CPUS=$server_cpus bench/instances.sh\`.")
w("")
w("Each instance is a wsserver with 32 slots; instances, HAProxy 2.6 ($(haproxy -v | head -1 | cut -d' ' -f3)) "
  "and the client are pinned as in compare.sh (servers on CPUs $server_cpus, client on $client_cpus). "
  "*direct*: N instances share port $shared_port and the kernel spreads the connections. *HAProxy*: N "
  "instances on ports of their own behind HAProxy in TCP mode, \`balance leastconn\`, \`maxconn 32\` per "
  "instance, excess connections queued in HAProxy. Figures are medians of %d rounds in which both set-ups "
  "take turns. *served* is the number of connections upgraded at once (wsbench's peak of open "
  "connections), *unserved* those never upgraded during the run." % $RUNS)
w("")
w("| proto | instances | connections | set-up | served | unserved | replies/s | p50 µs | p99 µs | replies/s ÷ direct |")
w("|---|---:|---:|---|---:|---:|---:|---:|---:|---:|")
for proto in ("ws", "wss"):
    for n in sorted({k[1] for k in cases}):
        for c in sorted({k[2] for k in cases}):
            for via in ("direct", "haproxy"):
                rs = cases.get((proto, n, c, via))
                if not rs:
                    continue
                b = [x["bench"] for x in rs]
                ratio = ""
                if via == "haproxy":
                    d = {x["run"]: x["bench"]["replies_per_s"] for x in cases.get((proto, n, c, "direct"), [])}
                    per = [x["bench"]["replies_per_s"] / d[x["run"]] for x in rs if d.get(x["run"])]
                    ratio = "%.2f×" % statistics.median(per) if per else "n/a"
                w("| %s | %d | %d | %s | %.0f | %.0f | {:,.0f} | %.1f | %.1f | %s |".format(
                    med([x["replies_per_s"] for x in b])) % (
                    proto, n, c, "HAProxy" if via == "haproxy" else "direct",
                    med([x["peak_open"] for x in b]), med([x["unserved"] for x in b]),
                    med([x["latency_us"]["p50"] for x in b]), med([x["latency_us"]["p99"] for x in b]), ratio))
w("")
open(sys.argv[2], "w").write("\n".join(out) + "\n")
PY
log "wrote bench/instances.md in $((elapsed / 60)) min $((elapsed % 60)) s"
