#!/usr/bin/env bash
# run.sh -- installs what is missing, builds, makes a self-signed localhost.pem
# when none is there, starts the server in this folder (it reads the PEM file
# from its working directory) and says where the demo page is. Ctrl-C stops
# the server and this script.
set -eu
cd "$(dirname "$0")"
here=$(pwd)

scripts/install-deps.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWS_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target wsserver

if [ ! -f localhost.pem ]; then
  scripts/make-cert.sh localhost.pem
fi

# The server runs as a child so that this script can print the page's place
# after the server's start-up text; the server has no handler of its own, so
# Ctrl-C is passed on to it as SIGTERM. This script ends with the server's
# exit status (README: "Exit statuses"): 0 after a clean stop, 98 when the
# port is in use, 24 when there are too few descriptors, 143 when SIGTERM
# ended a build without the clean stop.
./build/app/wsserver &
pid=$!
stop() {
  trap - INT TERM
  kill -TERM "$pid" 2>/dev/null || true
  status=0
  wait "$pid" 2>/dev/null || status=$?
  exit "$status"
}
trap stop INT TERM

sleep 1
if kill -0 "$pid" 2>/dev/null; then
  echo "demo page: $here/build/web/index.html"
fi
status=0
wait "$pid" || status=$?
# it ended on its own: say so, as the text above may have scrolled away
[ "$status" -eq 0 ] || echo "run.sh: wsserver ended with exit status $status" >&2
exit "$status"
