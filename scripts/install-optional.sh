#!/usr/bin/env bash
# install-optional.sh -- installs what only some tests need: iproute2 and
# nftables for the keepalive test's network namespaces, Debian's haproxy for
# the balancer tests, systemd-analyze for the unit check, debootstrap and
# systemd-nspawn for the test under a real systemd, lintian for the package
# test, Debian's chromium and
# the playwright-core that tests/browser pins for the browser test. Never
# fails the run: whatever cannot be had makes its test (or check) report
# itself skipped.
set -u
cd "$(dirname "$0")/.."

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo

missing=""
command -v ip >/dev/null 2>&1 || missing="$missing iproute2"
command -v nft >/dev/null 2>&1 || missing="$missing nftables"
if [ -n "$missing" ]; then
  echo "installing:$missing"
  $SUDO timeout 300 apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive $SUDO timeout 600 apt-get install -y -qq $missing \
    || echo "!!$missing could not be installed: the keepalive test will be skipped"
fi

if ! command -v haproxy >/dev/null 2>&1 && [ ! -x /usr/sbin/haproxy ]; then
  echo "installing: haproxy"
  $SUDO timeout 300 apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive $SUDO timeout 600 apt-get install -y -qq haproxy \
    || echo "!! haproxy could not be installed: the balancer tests will be skipped"
fi

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "installing: systemd (for systemd-analyze)"
  $SUDO timeout 300 apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive $SUDO timeout 600 apt-get install -y -qq systemd \
    || echo "!! systemd-analyze could not be installed: the unit check will be skipped"
fi

# the package's test under a real systemd: a Debian root made with
# debootstrap, booted with systemd-nspawn
missing=""
command -v debootstrap >/dev/null 2>&1 || [ -x /usr/sbin/debootstrap ] || missing="$missing debootstrap"
command -v systemd-nspawn >/dev/null 2>&1 || missing="$missing systemd-container"
if [ -n "$missing" ]; then
  echo "installing:$missing"
  $SUDO timeout 300 apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive $SUDO timeout 600 apt-get install -y -qq $missing \
    || echo "!!$missing could not be installed: the systemd test will be skipped"
fi

if ! command -v lintian >/dev/null 2>&1; then
  echo "installing: lintian"
  $SUDO timeout 300 apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive $SUDO timeout 600 apt-get install -y -qq lintian \
    || echo "!! lintian could not be installed: the package test will not run it"
fi

if ! command -v chromium >/dev/null 2>&1; then
  echo "installing: chromium"
  $SUDO timeout 300 apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive $SUDO timeout 900 apt-get install -y -qq chromium \
    || echo "!! chromium could not be installed: the browser test will be skipped"
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "!! npm not found: the browser test will be skipped"
  exit 0
fi

# Reinstall only when the installed playwright-core is not the locked one.
want=$(node -e 'console.log(require("./tests/browser/package-lock.json").packages["node_modules/playwright-core"].version)' 2>/dev/null)
have=$(node -e 'console.log(require("./tests/browser/node_modules/playwright-core/package.json").version)' 2>/dev/null)
if [ -z "$want" ] || [ "$want" != "$have" ]; then
  echo "installing: playwright-core $want (npm ci in tests/browser)"
  (cd tests/browser && timeout 300 npm ci --no-audit --no-fund --loglevel=error) \
    || echo "!! npm ci failed in tests/browser: the browser test will be skipped"
fi
exit 0
