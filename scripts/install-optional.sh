#!/usr/bin/env bash
# install-optional.sh -- installs what only some tests need: iproute2,
# nftables and vde2's hub and wirefilter for the network-namespace tests,
# Debian's haproxy for the balancer tests, Debian's keepalived for the scale
# test's balancer pair, systemd-analyze for the unit check, debootstrap and
# systemd-nspawn for the test under a real systemd, lintian for the package
# test, Debian's chromium and the playwright-core that tests/browser pins for
# the browser test. Never
# fails the run: whatever cannot be had makes its test (or check) report
# itself skipped.
set -u
cd "$(dirname "$0")/.."

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo

# apt_install SECONDS CONSEQUENCE PACKAGE...: installs the packages, or says
# what will be skipped without them
apt_install() {
  local seconds=$1 consequence=$2
  shift 2
  echo "installing: $*"
  $SUDO timeout 300 apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive $SUDO timeout "$seconds" apt-get install -y -qq "$@" \
    || echo "!! $* could not be installed: $consequence"
}

missing=()
command -v ip >/dev/null 2>&1 || missing+=(iproute2)
command -v nft >/dev/null 2>&1 || missing+=(nftables)
# delay between namespaces, as this kernel may lack netem: a hub and a wirefilter
command -v vde_switch >/dev/null 2>&1 || missing+=(vde-switch)
command -v wirefilter >/dev/null 2>&1 || missing+=(vde-wirefilter)
[ ${#missing[@]} -gt 0 ] && apt_install 600 "the network-namespace tests will be skipped" "${missing[@]}"

command -v haproxy >/dev/null 2>&1 || [ -x /usr/sbin/haproxy ] \
  || apt_install 600 "the balancer tests will be skipped" haproxy

command -v keepalived >/dev/null 2>&1 || [ -x /usr/sbin/keepalived ] \
  || apt_install 600 "the scale test will be skipped" keepalived

command -v systemd-analyze >/dev/null 2>&1 \
  || apt_install 600 "systemd-analyze is missing: the unit check will be skipped" systemd

# the package's test under a real systemd: a Debian root made with
# debootstrap, booted with systemd-nspawn
missing=()
command -v debootstrap >/dev/null 2>&1 || [ -x /usr/sbin/debootstrap ] || missing+=(debootstrap)
command -v systemd-nspawn >/dev/null 2>&1 || missing+=(systemd-container)
[ ${#missing[@]} -gt 0 ] && apt_install 600 "the systemd test will be skipped" "${missing[@]}"

command -v lintian >/dev/null 2>&1 || apt_install 600 "the package test will not run it" lintian

command -v chromium >/dev/null 2>&1 || apt_install 900 "the browser test will be skipped" chromium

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
