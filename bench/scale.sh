#!/usr/bin/env bash
# scale.sh -- the scale rig (tests/scale/scale_rig.py) at full size: 8 hosts,
# each with 2 instances of a 1024-slot build (the packaged server's settings,
# PROXY protocol v2), behind a keepalived + HAProxy pair, every slot asked
# for at once through the virtual address and held a minute, then capacity,
# a rolling restart of all 16 instances, host loss and balancer failover.
# Writes bench/scale.json (every figure) and bench/scale.md (the table).
# Root only (network namespaces); about 6 minutes; nothing leaves the
# namespaces the rig makes.
#
# Settings (environment):
#   HOSTS=8  SLOTS=1024 (WS_CONNECTIONS of the build)  HOLD_S=60  RAMP_S=30
#   INTERVAL_S=5 (between a held client's updates)  ARRIVALS=32  EVENT_HELD=2048
#   HAPROXY_PROCS=2 (per balancer: a process holds two descriptors a client)
#   PHASES=hold,capacity,rolling,reload,limit,hostloss,haproxydies,failover
#   BUILD=<root>/build  OUT=<root>/bench/scale
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
HOSTS=${HOSTS:-8}
SLOTS=${SLOTS:-1024}
HOLD_S=${HOLD_S:-60}
RAMP_S=${RAMP_S:-30}
INTERVAL_S=${INTERVAL_S:-5}
ARRIVALS=${ARRIVALS:-32}
EVENT_HELD=${EVENT_HELD:-2048}
HAPROXY_PROCS=${HAPROXY_PROCS:-2}
PHASES=${PHASES:-hold,capacity,rolling,reload,limit,hostloss,haproxydies,failover}
BUILD=${BUILD:-$root/build}
OUT=${OUT:-$root/bench/scale}
jobs=${WS_JOBS:-4}
. "$root/bench/bench_lib.sh"

[ "$(id -u)" -eq 0 ] || { echo "scale.sh: network namespaces need root" >&2; exit 1; }
scripts/install-optional.sh >/dev/null

target=wsserver_scale
[ "$SLOTS" = 1024 ] || target=wsserver_scale_small
[ "$SLOTS" = 1024 ] || [ "$SLOTS" = 64 ] || { echo "scale.sh: SLOTS is 1024 or 64 (the two builds)" >&2; exit 1; }
log "building $target and wsbench in $BUILD"
cmake -S "$root" -B "$BUILD" -DWS_BENCH=ON >"$BUILD.scale.log" 2>&1
cmake --build "$BUILD" -j "$jobs" --target "$target" wsbench >>"$BUILD.scale.log" 2>&1

log "rig: $HOSTS hosts x 2 instances x $SLOTS slots"
command=(python3 tests/scale/scale_rig.py --binary "$BUILD/tests/scale/$target" --wsbench "$BUILD/bench/wsbench"
         --hosts "$HOSTS" --slots "$SLOTS" --fill 1 --hold-s "$HOLD_S" --ramp-s "$RAMP_S" --settle-s 150
         --interval-s "$INTERVAL_S" --arrivals "$ARRIVALS" --event-held "$EVENT_HELD"
         --haproxy-procs "$HAPROXY_PROCS" --sources 64 --client-threads 8 --phases "$PHASES"
         --results "$OUT.json" --markdown "$OUT.md")
set +e
"${command[@]}" 2>&1 | tee "$OUT.log"
rc=${PIPESTATUS[0]}
set -e
{ echo; echo "Command: \`bench/scale.sh\` ($(date -u +%Y-%m-%d), rig exit status $rc): \`${command[*]#$root/}\`"; } >>"$OUT.md"
log "figures in $OUT.json and $OUT.md"
exit "$rc"
