#!/usr/bin/env bash
# run.sh -- installs what is missing, builds, makes a self-signed localhost.pem
# when none is there, and starts the server in this folder (it reads the PEM
# file from its working directory). Stop it with Ctrl-C.
set -eu
cd "$(dirname "$0")"

scripts/install-deps.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWS_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target wsserver

if [ ! -f localhost.pem ]; then
  scripts/make-cert.sh localhost.pem
fi

exec ./build/app/wsserver
