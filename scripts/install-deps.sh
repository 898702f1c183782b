#!/usr/bin/env bash
# install-deps.sh -- installs, from Debian's packages, whatever the build and
# the tests need and the machine lacks. Asks apt only when something is absent.
# Usage: scripts/install-deps.sh run|test
set -u
mode=${1:-test}

need=(cmake g++ make pkg-config libssl-dev openssl)
if [ "$mode" = test ]; then
  need+=(libgtest-dev libgmock-dev libbenchmark-dev python3 python3-websockets
         clang libclang-rt-14-dev nodejs dpkg-dev file)
fi

missing=()
for p in "${need[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# Node may come from another source than Debian; npm then comes with it.
if [ "$mode" = test ] && ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}")
fi

list=()
for p in "${missing[@]}"; do [ -n "$p" ] && list+=("$p"); done
[ ${#list[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
echo "installing: ${list[*]}"
$SUDO apt-get update -qq || true
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${list[@]}"
