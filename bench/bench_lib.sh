# bench_lib.sh -- helpers that compare.sh and instances.sh share; sourced, with
# root (the checkout) and jobs set.

log() { printf '%s  %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }

listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q LISTEN; }

# A wsserver build at -O2 without assertions, as the server's own default
# build; port and slots are compiled in. SRC: another source tree.
build_ws() {  # DIR PORT SLOTS TARGETS...
  local dir=$1 port=$2 slots=$3; shift 3
  cmake -S "${SRC:-$root}" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWS_SANITIZE= \
    -DWS_PORT_LOCAL="$port" -DWS_IP_LOCAL=127.0.0.1 -DWS_CONNECTIONS="$slots" >"$dir.log" 2>&1 &&
  cmake --build "$dir" -j "$jobs" --target "$@" >>"$dir.log" 2>&1
}

# Sets server_cpus (SERVER_CPUS, or the lower half of the CPUs), client_cpus
# (all the others) and client_threads (their number).
split_cpus() {
  local ncpu half
  ncpu=$(nproc)
  server_cpus=${SERVER_CPUS:-}
  if [ -z "$server_cpus" ]; then
    half=$((ncpu / 2)); [ $half -lt 1 ] && half=1
    server_cpus="0-$((half - 1))"
  fi
  client_cpus=$(python3 -c '
import os, sys
out = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    out.update(range(int(a), int(b or a) + 1))
rest = sorted(os.sched_getaffinity(0) - out)
print(",".join(map(str, rest or sorted(os.sched_getaffinity(0)))))' "$server_cpus")
  client_threads=$(awk -F, '{ print NF }' <<<"$client_cpus")
}
