#!/usr/bin/env bash
# make-cert.sh FILE [DAYS] -- writes a self-signed certificate for localhost and
# its private key into one PEM file, readable by its owner only.
set -eu
out=${1:-localhost.pem}
days=${2:-365}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days "$days" \
  -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
umask 077
cat "$tmp/cert.pem" "$tmp/key.pem" > "$out"
echo "made $out (self-signed for localhost, $days days)"
