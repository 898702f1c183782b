#!/usr/bin/env bash
# test.sh -- installs what is missing, then builds and runs every test:
# a normal build, a Release build with its unit tests, an ASan+UBSan build,
# a TSan build of the threaded tests, and, where clang's fuzzer runtime
# exists, a bounded fuzzing run. Warnings are errors in every build.
#   WS_JOBS            parallel jobs (default: the number of CPUs)
#   WS_TEST_PORT_BASE  first port of the tests that run servers (default 18200;
#                      two checkouts testing at once need bases 200 apart)
set -u
cd "$(dirname "$0")"
root=$(pwd)
jobs=${WS_JOBS:-$(nproc 2>/dev/null || echo 2)}
port_base=${WS_TEST_PORT_BASE:-18200}

scripts/install-deps.sh test || { echo "dependency install failed"; exit 1; }
[ -x scripts/install-optional.sh ] && scripts/install-optional.sh

passed=0
failed=0
skipped=0
status=0

# run_ctest DIR [ctest args...] -- runs ctest and adds its counts to the totals
run_ctest() {
  local dir=$1; shift
  local log="$dir/ctest.log"
  ctest --test-dir "$dir" -j "$jobs" --timeout 600 --output-on-failure "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$line" ]; then
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    local s
    s=$(grep -cE 'Test +#[0-9]+: .*\*\*\*Skipped' "$log" || true)
    passed=$((passed + t - f - s))
    failed=$((failed + f))
    skipped=$((skipped + s))
    # ctest hides why a test skipped itself; its own output says
    grep -E 'Test +#[0-9]+: .*\*\*\*Skipped' "$log" | sed -E 's/.*#[0-9]+: ([^ ]+).*/\1/' |
      while read -r name; do
        echo "-- skipped: $name"
        awk -v t=" Test: $name" '$0 ~ t"$" {on=1} on && /<end of output>/ {exit} on' \
          "$dir/Testing/Temporary/LastTest.log" | grep -iE -A1 'skip' | grep -vE '^\[|^--$' | head -3
      done
  elif [ "$rc" -ne 0 ]; then
    failed=$((failed + 1))
  fi
  [ "$rc" -ne 0 ] && status=1
}

# build DIR [cmake args...]
build() {
  local dir=$1; shift
  echo "== configure and build: $dir"
  if ! cmake -S "$root" -B "$dir" -DWS_WERROR=ON -DWS_TEST_PORT_BASE="$port_base" "$@" \
       >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; return 1
  fi
  cmake --build "$dir" -j "$jobs" 2>&1 | tail -n 40
  return "${PIPESTATUS[0]}"
}

if build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWS_BENCH=ON; then
  run_ctest build
else
  echo "!! normal build failed"; failed=$((failed + 1)); status=1
fi

# what a user gets from a plain Release build must compile and pass its unit tests
if build build-release -DCMAKE_BUILD_TYPE=Release -DWS_BENCH=ON; then
  run_ctest build-release -L unit
else
  echo "!! release build failed"; failed=$((failed + 1)); status=1
fi

if build build-asan -DCMAKE_BUILD_TYPE=Debug -DWS_SANITIZE=address -DWS_BENCH=OFF; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build-asan
else
  echo "!! sanitizer build failed"; failed=$((failed + 1)); status=1
fi

if build build-tsan -DCMAKE_BUILD_TYPE=Debug -DWS_SANITIZE=thread -DWS_BENCH=OFF; then
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan -L threaded
else
  echo "!! thread sanitizer build failed"; failed=$((failed + 1)); status=1
fi

fuzz_rt=$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null || true)
if command -v clang++ >/dev/null 2>&1 && [ -f "$fuzz_rt" ] && [ -f tests/fuzz/CMakeLists.txt ]; then
  if build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
       -DCMAKE_CXX_COMPILER=clang++ -DWS_SANITIZE=address -DWS_FUZZ=ON -DWS_BENCH=OFF; then
    run_ctest build-fuzz
  else
    echo "!! fuzz build failed"; failed=$((failed + 1)); status=1
  fi
else
  echo "== fuzzing skipped: clang's fuzzer runtime not found"
fi

echo
echo "total: $passed passed, $failed failed, $skipped skipped"
exit $status
