#!/usr/bin/env bash
# compare.sh -- builds wsserver, wsbench and three reference servers (Boost.Beast
# with a blocking thread per connection, Boost.Beast asynchronous on a thread
# pool, websocketpp on a thread pool) in a build directory of its own, runs
# wsbench against each over ws and wss, and writes bench/RESULTS.md.
#
# Server and client are pinned to disjoint halves of the CPUs; every server's
# console goes to /dev/null; the servers are started fresh for each case, take
# turns run by run, and are stopped by their PIDs. Only 127.0.0.1, ports
# 18400-18499.
#
# Settings (environment):
#   RUNS=3          runs per case (servers take turns); the table shows the median
#   RUN_S=10        length of one load run in seconds, warm-up included
#   WARMUP=0.5      seconds of each run that are not measured
#   HS_RUN_S=3      length of one handshake-rate run, warm-up included
#   CONNS="1 32 256" connection counts of the load runs
#   HS_CONNS=32     concurrent connectors of the handshake runs
#   WITH_256=0      1: also a wsserver built with 256 connection slots
#   PROFILE=1       1: also a perf profile of wsserver at 32 connections
#   BUILD=<root>/build-compare   build and scratch directory
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

RUNS=${RUNS:-3}
RUN_S=${RUN_S:-10}
WARMUP=${WARMUP:-0.5}
HS_RUN_S=${HS_RUN_S:-3}
CONNS=${CONNS:-"1 32 256"}
HS_CONNS=${HS_CONNS:-32}
WITH_256=${WITH_256:-0}
PROFILE=${PROFILE:-1}
BUILD=${BUILD:-$root/build-compare}
jobs=$(nproc 2>/dev/null || echo 2)
started=$(date +%s)

log() { printf '%s  %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }

# -- packages ---------------------------------------------------------------
need=(cmake g++ make libssl-dev openssl libboost-dev libwebsocketpp-dev python3)
missing=()
for p in "${need[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
[ "$PROFILE" = 1 ] && ! command -v perf >/dev/null 2>&1 && missing+=(linux-perf)
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  log "installing: ${missing[*]}"
  $SUDO apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
command -v perf >/dev/null 2>&1 || PROFILE=0

# -- build ------------------------------------------------------------------
mkdir -p "$BUILD"
results="$BUILD/results.jsonl"
: >"$results"
run_dir="$BUILD/run"
mkdir -p "$run_dir"
[ -f "$run_dir/localhost.pem" ] || scripts/make-cert.sh "$run_dir/localhost.pem" >/dev/null
pem="$run_dir/localhost.pem"

# every build at -O2 without assertions, as the server's own default build
build_ws() {  # DIR PORT SLOTS TARGETS...
  local dir=$1 port=$2 slots=$3; shift 3
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWS_SANITIZE= \
    -DWS_PORT_LOCAL="$port" -DWS_IP_LOCAL=127.0.0.1 -DWS_CONNECTIONS="$slots" >"$dir.log" 2>&1 &&
  cmake --build "$dir" -j "$jobs" --target "$@" >>"$dir.log" 2>&1
}
log "building wsserver, wsbench and the reference servers in $BUILD"
build_ws "$BUILD/ws32" 18401 32 wsserver wsbench & b1=$!
b2=""
if [ "$WITH_256" = 1 ]; then build_ws "$BUILD/ws256" 18402 256 wsserver & b2=$!; fi
( cmake -S "$root/bench/ref" -B "$BUILD/ref" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >"$BUILD/ref.log" 2>&1 &&
  cmake --build "$BUILD/ref" -j "$jobs" >>"$BUILD/ref.log" 2>&1 ) & b3=$!
ok=1
wait $b1 || { log "wsserver build failed, see $BUILD/ws32.log"; ok=0; }
if [ -n "$b2" ]; then wait $b2 || { log "256-slot build failed, see $BUILD/ws256.log"; ok=0; }; fi
wait $b3 || { log "reference build failed, see $BUILD/ref.log"; ok=0; }
[ $ok = 1 ] || exit 1
wsbench="$BUILD/ws32/bench/wsbench"

# -- CPUs -------------------------------------------------------------------
ncpu=$(nproc)
half=$((ncpu / 2)); [ $half -lt 1 ] && half=1
server_cpus="0-$((half - 1))"
client_cpus="$half-$((ncpu - 1))"; [ $ncpu -lt 2 ] && client_cpus=0
client_threads=$((ncpu - half)); [ $client_threads -lt 1 ] && client_threads=1

# -- servers ----------------------------------------------------------------
# name|label|binary|arguments|ws port|wss port
servers=(
  "wsserver|wsserver (32 slots)|$BUILD/ws32/app/wsserver||18401|18401"
  "beast_sync|Beast, thread per connection|$BUILD/ref/beast_sync|18403 $pem|18403|18403"
  "beast_async|Beast, async thread pool|$BUILD/ref/beast_async|18404 $pem|18404|18404"
  "wspp|websocketpp, thread pool|$BUILD/ref/wspp_server|18405 $pem|18405|18406"
)
[ "$WITH_256" = 1 ] && servers+=("wsserver256|wsserver (256 slots)|$BUILD/ws256/app/wsserver||18402|18402")

listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q LISTEN; }

# A server left over on one of our ports would share it (SO_REUSEPORT) and
# silently take part of the connections: refuse to measure then.
for entry in "${servers[@]}"; do
  IFS='|' read -r _ _ _ _ p1 p2 <<<"$entry"
  for p in $p1 $p2; do
    if listening "$p"; then
      log "port $p is already in use on this machine; stop whatever listens there first"
      exit 1
    fi
  done
done

# Servers run side by side (idle ones cost nothing) so that the runs of one
# case can take turns: a burst of other work on the machine then hits every
# server alike instead of all runs of one.
declare -A pids=()
spid=""
stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
stop_all() {
  local n
  for n in "${!pids[@]}"; do stop_pid "${pids[$n]}"; done
  pids=()
  if [ -n "$spid" ]; then stop_pid "$spid"; spid=""; fi
}
trap stop_all EXIT

start_server() {  # BINARY ARGS PORT... ; sets spid
  local bin=$1 args=$2; shift 2
  # shellcheck disable=SC2086
  (cd "$run_dir" && exec taskset -c "$server_cpus" "$bin" $args >/dev/null 2>&1) &
  spid=$!
  local i p
  for i in $(seq 100); do
    local all=1
    for p in "$@"; do listening "$p" || all=0; done
    [ $all = 1 ] && return 0
    kill -0 "$spid" 2>/dev/null || { log "$bin ended at start"; spid=""; return 1; }
    sleep 0.1
  done
  log "$bin does not listen on $*"
  stop_pid "$spid"; spid=""
  return 1
}

cpu_seconds() { awk -v t="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"; }
peak_rss_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
record() { echo "{\"server\":\"$1\",\"proto\":\"$2\",\"conns\":$3,\"mode\":\"$4\",$5}" >>"$results"; }

# One case: every server of the list started afresh, RUNS rounds of one wsbench
# run against each in turn, then each server's peak RSS; all stopped by PID.
run_case() {  # PROTO CONNS MODE NAME...
  local proto=$1 conns=$2 mode=$3; shift 3
  local name entry n bin args wsp wssp
  declare -A port_of=()
  for name in "$@"; do
    for entry in "${servers[@]}"; do
      IFS='|' read -r n _ bin args wsp wssp <<<"$entry"
      [ "$n" = "$name" ] && break
    done
    local ports=("$wsp"); [ "$wssp" != "$wsp" ] && ports+=("$wssp")
    if start_server "$bin" "$args" "${ports[@]}"; then
      pids[$name]=$spid; spid=""
      port_of[$name]=$wsp; [ "$proto" = wss ] && port_of[$name]=$wssp
    else
      record "$name" "$proto" "$conns" "$mode" '"failed":"start"'
    fi
  done
  local threads=$conns; [ "$threads" -gt "$client_threads" ] && threads=$client_threads
  local len=$RUN_S; [ "$mode" = handshakes ] && len=$HS_RUN_S
  local measured; measured=$(awk -v a="$len" -v b="$WARMUP" 'BEGIN { printf "%.3f", a - b }')
  local r out c0 c1 pid
  for r in $(seq "$RUNS"); do
    for name in "$@"; do
      pid=${pids[$name]:-}
      [ -n "$pid" ] || continue
      local cmd=("$wsbench" --host 127.0.0.1 --port "${port_of[$name]}" -c "$conns" -t "$threads"
                 -w "$WARMUP" -d "$measured" --json --no-progress)
      [ "$proto" = wss ] && cmd+=(--tls --ca "$pem")
      [ "$mode" = handshakes ] && cmd+=(--handshakes)
      c0=$(cpu_seconds "$pid")
      out=$(timeout $((${len%.*} + 60)) taskset -c "$client_cpus" "${cmd[@]}" 2>/dev/null || true)
      c1=$(cpu_seconds "$pid" 2>/dev/null || echo "$c0")
      [ -n "$out" ] || out='{"failed":"wsbench"}'
      record "$name" "$proto" "$conns" "$mode" "\"run\":$r,\"load1\":$(cut -d' ' -f1 /proc/loadavg),\"cpu_s\":$(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.3f", b - a }'),\"bench\":$out"
      if ! kill -0 "$pid" 2>/dev/null; then
        log "$name died during $proto/$conns/$mode"
        wait "$pid" 2>/dev/null || true
        unset "pids[$name]"
      fi
    done
  done
  for name in "$@"; do
    pid=${pids[$name]:-}
    [ -n "$pid" ] || continue
    record "$name" "$proto" "$conns" "$mode" "\"peak_rss_kb\":$(peak_rss_kb "$pid")"
    stop_pid "$pid"
    unset "pids[$name]"
  done
  log "$proto $mode c=$conns done"
}

names=()
for entry in "${servers[@]}"; do IFS='|' read -r n _ <<<"$entry"; names+=("$n"); done
for proto in ws wss; do
  for conns in $CONNS; do
    list=()
    # the 256-slot build only matters where 32 slots are not enough
    for n in "${names[@]}"; do [ "$n" = wsserver256 ] && [ "$conns" -le 32 ] || list+=("$n"); done
    run_case "$proto" "$conns" load "${list[@]}"
  done
  list=()
  for n in "${names[@]}"; do [ "$n" = wsserver256 ] || list+=("$n"); done
  run_case "$proto" "$HS_CONNS" handshakes "${list[@]}"
done

# -- profile of wsserver ------------------------------------------------------
if [ "$PROFILE" = 1 ]; then
  for proto in ws wss; do
    if start_server "$BUILD/ws32/app/wsserver" "" 18401; then
      pcmd=("$wsbench" --port 18401 -c 32 -t "$client_threads" -w 0.5 -d 5 --json --no-progress)
      [ "$proto" = wss ] && pcmd+=(--tls --ca "$pem")
      taskset -c "$client_cpus" "${pcmd[@]}" >/dev/null 2>&1 & bpid=$!
      sleep 1
      perf record -q -e cpu-clock -F 1999 -p "$spid" -o "$BUILD/perf-$proto.data" -- sleep 3 >/dev/null 2>&1 || true
      wait $bpid || true
      stop_pid "$spid"; spid=""
      # where the time goes by library, then the hottest functions
      { perf report -q -i "$BUILD/perf-$proto.data" --sort dso --stdio 2>/dev/null | grep -v '^$' | head -6
        echo
        perf report -q -i "$BUILD/perf-$proto.data" --sort dso,symbol --stdio 2>/dev/null |
          grep -v '^$' | head -25 | awk '{ $NF = ""; $(NF-1) = ""; print }'
      } >"$BUILD/profile-$proto.txt" || true
      log "profile $proto done"
    fi
  done
fi

# -- RESULTS.md -------------------------------------------------------------
elapsed=$(( $(date +%s) - started ))
{
  echo "model=$(lscpu | sed -n 's/^Model name: *//p' | head -1)"
  echo "cpus=$ncpu"
  echo "mem=$(free -g | awk '/^Mem:/ { print $2 " GiB" }')"
  echo "kernel=$(uname -sr)"
  echo "os=$(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "gcc=$(g++ --version | head -1)"
  echo "openssl=$(openssl version)"
  echo "boost=$(dpkg-query -W -f='${Version}' libboost-dev 2>/dev/null)"
  echo "websocketpp=$(dpkg-query -W -f='${Version}' libwebsocketpp-dev 2>/dev/null)"
  echo "load=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "server_cpus=$server_cpus"
  echo "client_cpus=$client_cpus"
  echo "client_threads=$client_threads"
  echo "runs=$RUNS"
  echo "run_s=$RUN_S"
  echo "hs_run_s=$HS_RUN_S"
  echo "warmup=$WARMUP"
  echo "elapsed=$elapsed"
  echo "profile=$PROFILE"
  echo "build=$BUILD"
  echo "wsbench=$wsbench"
  for entry in "${servers[@]}"; do echo "server=$entry"; done
} >"$BUILD/machine.txt"
python3 "$root/bench/compare_report.py" "$BUILD" "$root/bench/RESULTS.md"
log "wrote bench/RESULTS.md in $((elapsed / 60)) min $((elapsed % 60)) s"
