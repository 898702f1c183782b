#!/usr/bin/env bash
# compare.sh -- builds wsserver, wsbench and the reference servers in a build
# directory of its own, runs wsbench against each over ws and wss and writes
# bench/RESULTS.md, with wsserver's figures as ratios to the floor (a bare
# thread-per-connection server, ref/floor_server.cpp) and to Boost.Beast's
# blocking server.
#
# Servers run side by side and take turns round by round: in every round each
# server of a case gets one run, so a burst of other work on the machine hits
# them alike; the ratios are medians of the per-round ratios. Server and client
# are pinned to disjoint CPUs. wsserver runs twice: console to /dev/null and
# console appended to a regular file (emptied between rounds). Every server is
# started fresh for each case and stopped by its PID. Only 127.0.0.1, ports
# 18400-18499.
#
# Settings (environment):
#   RUNS=5          rounds per case
#   RUN_S=4         length of one load run in seconds, warm-up included
#   WARMUP=0.5      seconds of each run that are not measured
#   HS_RUN_S=2      length of one handshake-rate run, warm-up included
#   CONNS="1 32 256" connection counts of the load runs
#   PROTOS="ws wss"
#   HS_CONNS=32     concurrent connectors of the handshake runs
#   WITH_256=1      also a wsserver built with 256 slots (at 256 connections)
#   EXTRA_REFS=0    1: also Beast asynchronous and websocketpp
#   PROFILE=1       1: also system calls per reply and perf profiles at 32 connections
#   BASELINE=       a commit: its wsserver also runs, in the handshake cases
#                   and at 32 connections, as "wsserver before"
#   SERVER_CPUS=    CPU list of the servers (default: the lower half)
#   BUILD=<root>/build-compare   build and scratch directory
# With the defaults a whole run takes about 12 minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

RUNS=${RUNS:-5}
RUN_S=${RUN_S:-4}
WARMUP=${WARMUP:-0.5}
HS_RUN_S=${HS_RUN_S:-2}
CONNS=${CONNS:-"1 32 256"}
PROTOS=${PROTOS:-"ws wss"}
HS_CONNS=${HS_CONNS:-32}
WITH_256=${WITH_256:-1}
EXTRA_REFS=${EXTRA_REFS:-0}
PROFILE=${PROFILE:-1}
BASELINE=${BASELINE:-}
SERVER_CPUS=${SERVER_CPUS:-}
BUILD=${BUILD:-$root/build-compare}
jobs=${WS_JOBS:-4}
started=$(date +%s)
. "$root/bench/bench_lib.sh"

# -- packages ---------------------------------------------------------------
need=(cmake g++ make libssl-dev openssl libboost-dev libwebsocketpp-dev python3)
missing=()
for p in "${need[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
[ "$PROFILE" = 1 ] && ! command -v perf >/dev/null 2>&1 && missing+=(linux-perf)
[ "$PROFILE" = 1 ] && ! command -v strace >/dev/null 2>&1 && missing+=(strace)
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  log "installing: ${missing[*]}"
  $SUDO apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
{ command -v perf && command -v strace; } >/dev/null 2>&1 || PROFILE=0

# -- build ------------------------------------------------------------------
mkdir -p "$BUILD"
results="$BUILD/results.jsonl"
: >"$results"
run_dir="$BUILD/run"
mkdir -p "$run_dir"
[ -f "$run_dir/localhost.pem" ] || scripts/make-cert.sh "$run_dir/localhost.pem" >/dev/null
pem="$run_dir/localhost.pem"

# the port is compiled in, so the console-to-file instance is a build of its own
log "building wsserver, wsbench and the reference servers in $BUILD"
ok=1
build_ws "$BUILD/ws32" 18401 32 wsserver wsbench floor_server || { log "build failed, see $BUILD/ws32.log"; ok=0; }
build_ws "$BUILD/ws32f" 18407 32 wsserver || { log "build failed, see $BUILD/ws32f.log"; ok=0; }
if [ "$WITH_256" = 1 ]; then
  build_ws "$BUILD/ws256" 18402 256 wsserver || { log "build failed, see $BUILD/ws256.log"; ok=0; }
fi
{ cmake -S "$root/bench/ref" -B "$BUILD/ref" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >"$BUILD/ref.log" 2>&1 &&
  cmake --build "$BUILD/ref" -j "$jobs" >>"$BUILD/ref.log" 2>&1; } ||
  { log "reference build failed, see $BUILD/ref.log"; ok=0; }
if [ -n "$BASELINE" ]; then
  baseline_src="$BUILD/baseline-src"
  rm -rf "$baseline_src"
  git -C "$root" archive --format=tar --prefix=baseline-src/ "$BASELINE" | tar -x -C "$BUILD" &&
    SRC="$baseline_src" build_ws "$BUILD/baseline" 18409 32 wsserver ||
    { log "baseline build failed, see $BUILD/baseline.log"; ok=0; }
  baseline_label="wsserver before ($(git -C "$root" rev-parse --short "$BASELINE"))"
fi
[ $ok = 1 ] || exit 1
wsbench="$BUILD/ws32/bench/wsbench"

# -- CPUs -------------------------------------------------------------------
split_cpus
ncpu=$(nproc)

# -- servers ----------------------------------------------------------------
# name|label|binary|arguments|ws port|wss port|console (null or file)
servers=(
  "wsserver|wsserver (32 slots)|$BUILD/ws32/app/wsserver||18401|18401|null"
  "wsserver_file|wsserver (32 slots), console to a file|$BUILD/ws32f/app/wsserver||18407|18407|file"
  "floor|floor: bare thread per connection|$BUILD/ws32/bench/floor_server|18408 $pem|18408|18408|null"
  "beast_sync|Beast, thread per connection|$BUILD/ref/beast_sync|18403 $pem|18403|18403|null"
)
[ -n "$BASELINE" ] && servers+=("baseline|$baseline_label|$BUILD/baseline/app/wsserver||18409|18409|null")
[ "$WITH_256" = 1 ] && servers+=("wsserver256|wsserver (256 slots)|$BUILD/ws256/app/wsserver||18402|18402|null")
if [ "$EXTRA_REFS" = 1 ]; then
  servers+=("beast_async|Beast, async thread pool|$BUILD/ref/beast_async|18404 $pem|18404|18404|null"
            "wspp|websocketpp, thread pool|$BUILD/ref/wspp_server|18405 $pem|18405|18406|null")
fi

# A server left over on one of our ports would share it (SO_REUSEPORT) and
# silently take part of the connections: refuse to measure then.
for entry in "${servers[@]}"; do
  IFS='|' read -r _ _ _ _ p1 p2 _ <<<"$entry"
  for p in $p1 $p2; do
    if listening "$p"; then
      log "port $p is already in use on this machine; stop whatever listens there first"
      exit 1
    fi
  done
done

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

console_file="$run_dir/console.log"
start_server() {  # BINARY ARGS CONSOLE PORT... ; sets spid
  local bin=$1 args=$2 console=$3; shift 3
  local out=/dev/null
  # appended, so that emptying it between rounds leaves no hole
  [ "$console" = file ] && { out=$console_file; : >"$out"; }
  # shellcheck disable=SC2086
  (cd "$run_dir" && exec taskset -c "$server_cpus" "$bin" $args >>"$out" 2>&1) &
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

cpu_ticks() { awk '{ print $14, $15 }' "/proc/$1/stat"; }
peak_rss_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
record() { echo "{\"server\":\"$1\",\"proto\":\"$2\",\"conns\":$3,\"mode\":\"$4\",$5}" >>"$results"; }

# One case: every server of the list started afresh, RUNS rounds in which each
# server gets one wsbench run in turn, then each server's peak RSS.
run_case() {  # PROTO CONNS MODE NAME...
  local proto=$1 conns=$2 mode=$3; shift 3
  local name entry n bin args wsp wssp console
  declare -A port_of=()
  for name in "$@"; do
    for entry in "${servers[@]}"; do
      IFS='|' read -r n _ bin args wsp wssp console <<<"$entry"
      [ "$n" = "$name" ] && break
    done
    local ports=("$wsp"); [ "$wssp" != "$wsp" ] && ports+=("$wssp")
    if start_server "$bin" "$args" "$console" "${ports[@]}"; then
      pids[$name]=$spid; spid=""
      port_of[$name]=$wsp; [ "$proto" = wss ] && port_of[$name]=$wssp
    else
      record "$name" "$proto" "$conns" "$mode" '"failed":"start"'
    fi
  done
  local threads=$conns; [ "$threads" -gt "$client_threads" ] && threads=$client_threads
  local len=$RUN_S; [ "$mode" = handshakes ] && len=$HS_RUN_S
  local measured; measured=$(awk -v a="$len" -v b="$WARMUP" 'BEGIN { printf "%.3f", a - b }')
  local r out t0 t1 pid
  for r in $(seq "$RUNS"); do
    for name in "$@"; do
      pid=${pids[$name]:-}
      [ -n "$pid" ] || continue
      local cmd=("$wsbench" --host 127.0.0.1 --port "${port_of[$name]}" -c "$conns" -t "$threads"
                 -w "$WARMUP" -d "$measured" --json --no-progress)
      [ "$proto" = wss ] && cmd+=(--tls --ca "$pem")
      [ "$mode" = handshakes ] && cmd+=(--handshakes)
      t0=$(cpu_ticks "$pid")
      out=$(timeout $((${len%.*} + 60)) taskset -c "$client_cpus" "${cmd[@]}" 2>/dev/null || true)
      t1=$(cpu_ticks "$pid" 2>/dev/null || echo "$t0")
      [ -n "$out" ] || out='{"failed":"wsbench"}'
      local cpu
      cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$(getconf CLK_TCK)" 'BEGIN {
        split(a, x, " "); split(b, y, " ")
        printf "\"user_s\":%.3f,\"sys_s\":%.3f,\"cpu_s\":%.3f", (y[1] - x[1]) / hz, (y[2] - x[2]) / hz,
               (y[1] + y[2] - x[1] - x[2]) / hz }')
      record "$name" "$proto" "$conns" "$mode" "\"run\":$r,\"load1\":$(cut -d' ' -f1 /proc/loadavg),$cpu,\"bench\":$out"
      [ "$name" = wsserver_file ] && : >"$console_file"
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
  rm -f "$console_file"
  log "$proto $mode c=$conns done"
}

names=()
for entry in "${servers[@]}"; do IFS='|' read -r n _ <<<"$entry"; names+=("$n"); done
for proto in $PROTOS; do
  for conns in $CONNS; do
    list=()
    # the 256-slot build only matters where 32 slots are not enough
    for n in "${names[@]}"; do
      [ "$n" = wsserver256 ] && [ "$conns" -le 32 ] && continue
      [ "$n" = baseline ] && [ "$conns" -ne 32 ] && continue
      list+=("$n")
    done
    run_case "$proto" "$conns" load "${list[@]}"
  done
  list=()
  for n in "${names[@]}"; do [ "$n" = wsserver256 ] || [ "$n" = wsserver_file ] || list+=("$n"); done
  run_case "$proto" "$HS_CONNS" handshakes "${list[@]}"
done

# -- profiles ---------------------------------------------------------------
# At 32 connections: system calls per reply (strace -c -f over one whole
# wsbench run, divided by its replies) of wsserver and of the floor, and a
# perf profile of wsserver (console to /dev/null and to a file). strace slows
# the server; the counts per reply stand, the rates of those runs are unused.
if [ "$PROFILE" = 1 ]; then
  for proto in $PROTOS; do
    for entry in "${servers[@]}"; do
      IFS='|' read -r n _ bin args wsp wssp console <<<"$entry"
      case $n in wsserver|wsserver_file|floor) ;; *) continue ;; esac
      port=$wsp; [ "$proto" = wss ] && port=$wssp
      ports=("$wsp"); [ "$wssp" != "$wsp" ] && ports+=("$wssp")
      start_server "$bin" "$args" "$console" "${ports[@]}" || continue
      pcmd=("$wsbench" --host 127.0.0.1 --port "$port" -c 32 -t "$client_threads" -w 0.2 -d 2 --json --no-progress)
      [ "$proto" = wss ] && pcmd+=(--tls --ca "$pem")
      strace -c -f -q -o "$BUILD/strace-$n-$proto.txt" -p "$spid" & tpid=$!
      sleep 1
      # a run with errors exits non-zero but still prints its summary
      out=$(taskset -c "$client_cpus" "${pcmd[@]}" 2>/dev/null) || true
      [ -n "$out" ] || out='{"failed":"wsbench"}'
      kill -INT "$tpid" 2>/dev/null || true
      wait "$tpid" 2>/dev/null || true
      record "$n" "$proto" 32 strace "\"calls\":$(awk '$NF == "total" { print $4 }' "$BUILD/strace-$n-$proto.txt"),\"bench\":$out"
      if [ "$n" = wsserver ] || [ "$n" = wsserver_file ]; then
        pcmd=("$wsbench" --host 127.0.0.1 --port "$port" -c 32 -t "$client_threads" -w 0.5 -d 5 --json --no-progress)
        [ "$proto" = wss ] && pcmd+=(--tls --ca "$pem")
        taskset -c "$client_cpus" "${pcmd[@]}" >/dev/null 2>&1 & bpid=$!
        sleep 1
        perf record -q -e cpu-clock -F 1999 -p "$spid" -o "$BUILD/perf-$n-$proto.data" -- sleep 3 >/dev/null 2>&1 || true
        wait $bpid || true
        # where the time goes by library, then the hottest functions
        { perf report -q -i "$BUILD/perf-$n-$proto.data" --sort dso --stdio 2>/dev/null | grep -v '^$' | head -6
          echo
          perf report -q -i "$BUILD/perf-$n-$proto.data" --sort dso,symbol --stdio 2>/dev/null |
            grep -v '^$' | head -25 | awk '{ $NF = ""; $(NF-1) = ""; print }'
        } >"$BUILD/profile-$n-$proto.txt" || true
      fi
      stop_pid "$spid"; spid=""
      rm -f "$console_file"
    done
    log "profiles $proto done"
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
  echo "commit=$(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD -- . 2>/dev/null || echo "+changes")"
  echo "date=$(date -u -d @"$started" "+%Y-%m-%d %H:%M UTC")"
  echo "command=RUNS=$RUNS RUN_S=$RUN_S WARMUP=$WARMUP HS_RUN_S=$HS_RUN_S CONNS=\"$CONNS\" WITH_256=$WITH_256 EXTRA_REFS=$EXTRA_REFS SERVER_CPUS=$server_cpus${BASELINE:+ BASELINE=$BASELINE} bench/compare.sh"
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
