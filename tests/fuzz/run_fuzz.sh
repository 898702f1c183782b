#!/bin/sh
# run_fuzz.sh FUZZER CORPUS WORKDIR SECONDS -- runs one fuzz target for a
# bounded time over a scratch copy of its corpus; a crash fails the test.
set -eu
fuzzer=$1 corpus=$2 work=$3 seconds=$4
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
cp "$corpus"/* "$work/corpus/"
exec "$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=4200 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/corpus"
