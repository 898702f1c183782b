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
# Ctrl-C is passed on to it as SIGTERM.
./build/app/wsserver &
pid=$!
stop() {
  trap - INT TERM
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  exit 0
}
trap stop INT TERM

sleep 1
if kill -0 "$pid" 2>/dev/null; then
  echo "demo page: $here/web/index.html"
fi
status=0
wait "$pid" || status=$?
exit "$status"
