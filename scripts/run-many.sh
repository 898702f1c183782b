#!/usr/bin/env bash
# run-many.sh N [BINARY] -- starts N servers on the shared port (the kernel
# spreads new connections over them, SO_REUSEPORT), each in a working
# directory of its own, DIR/1 .. DIR/N, that holds its localhost.pem (made when
# missing), its console (stdout.log), its message echo (stderr.log) and its
# pid. Ctrl-C or SIGTERM stops every instance by its PID, then this script.
#   BINARY       default: build/app/wsserver beside this script, else wsserver
#   WS_RUN_DIR   DIR, default ./instances
#   WS_STOP_WAIT seconds an instance gets to end after SIGTERM before SIGKILL
#                (default 10, above the server's clean stop)
set -u
here=$(cd "$(dirname "$0")" && pwd)
n=${1:-}
if ! [[ "$n" =~ ^[1-9][0-9]{0,2}$ ]]; then
  echo "usage: $0 N [BINARY]   (N from 1 to 999)" >&2
  exit 2
fi
bin=${2:-}
if [ -z "$bin" ]; then
  bin="$here/../build/app/wsserver"
  [ -x "$bin" ] || bin=$(command -v wsserver || true)
fi
if [ -z "$bin" ] || [ ! -x "$bin" ]; then
  echo "!! no server binary (give it as the second argument)" >&2
  exit 2
fi
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
run_dir=${WS_RUN_DIR:-$PWD/instances}
stop_wait=${WS_STOP_WAIT:-10}

declare -A pids    # instance number -> PID, while it runs

stop_all() {
  trap - INT TERM
  local i
  for i in "${!pids[@]}"; do kill -TERM "${pids[$i]}" 2>/dev/null; done
  local deadline=$((SECONDS + stop_wait))
  while [ ${#pids[@]} -gt 0 ] && [ $SECONDS -lt $deadline ]; do
    for i in "${!pids[@]}"; do
      kill -0 "${pids[$i]}" 2>/dev/null && continue
      wait "${pids[$i]}" 2>/dev/null
      echo ":: instance $i (pid ${pids[$i]}) stopped with status $?"
      unset "pids[$i]"
    done
    sleep 0.1
  done
  for i in "${!pids[@]}"; do
    echo "!! instance $i (pid ${pids[$i]}) still runs: SIGKILL"
    kill -KILL "${pids[$i]}" 2>/dev/null
    wait "${pids[$i]}" 2>/dev/null
  done
  echo ":: all instances stopped"
  exit 0
}
trap stop_all INT TERM

for ((i = 1; i <= n; i++)); do
  dir="$run_dir/$i"
  mkdir -p "$dir" || stop_all
  if [ ! -s "$dir/localhost.pem" ]; then
    "$here/make-cert.sh" "$dir/localhost.pem" >/dev/null || echo "!! instance $i: no certificate, ws only"
  fi
  # Ctrl-C reaches the instances too; they ignore it and get this script's
  # one SIGTERM, since a second signal would cut their clean stop short.
  (trap '' INT; cd "$dir" && exec "$bin" >stdout.log 2>stderr.log </dev/null) &
  pids[$i]=$!
  echo "${pids[$i]}" >"$dir/pid"
  echo ":: instance $i  pid ${pids[$i]}  in $dir"
done

# Report each instance that ends by itself; the others go on serving.
while [ ${#pids[@]} -gt 0 ]; do
  ended=""
  wait -n -p ended "${pids[@]}"
  status=$?
  [ -z "$ended" ] && continue
  for i in "${!pids[@]}"; do
    if [ "${pids[$i]}" = "$ended" ]; then
      echo "!! instance $i (pid $ended) ended with status $status"
      unset "pids[$i]"
    fi
  done
done
echo ":: every instance has ended"
