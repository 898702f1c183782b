#!/usr/bin/env bash
# make-cert.sh FILE [DAYS] -- writes a self-signed certificate for localhost and
# its private key into one PEM file, readable by its owner only.
# make-cert.sh --renew FILE [DAYS] -- what the unit runs before each start:
#   - the credential localhost.pem (LoadCredential=), when there is one, is
#     copied to FILE: the operator's own certificate;
#   - else FILE is kept while it holds a certificate that is valid for 30 more
#     days, or one that is not self-signed (an operator's, which only gets a
#     warning when it is about to expire), or anything openssl cannot read
#     (the server reports that; the file is the operator's to mend);
#   - else (missing, empty, or self-signed and expiring within 30 days) a new
#     self-signed certificate replaces it.
set -eu
renew=0
if [ "${1:-}" = "--renew" ]; then
  renew=1
  shift
fi
out=${1:-localhost.pem}
days=${2:-365}
# certificates that expire sooner than this are made again
renew_before=$((30 * 24 * 3600))

# put_pem FILE... -- writes the files' concatenation to $out, readable by its
# owner only, by a rename where the directory allows: a reader (the server's
# reload) sees the old file or the new one, never half of one.
put_pem() {
  if (umask 077 && cat "$@" > "$out.new") 2>/dev/null; then
    mv -f "$out.new" "$out"
  else
    (umask 077 && cat "$@" > "$out")
  fi
}

# A warning reaches the journal at warning priority when stderr is the journal.
warn() {
  if [ -n "${JOURNAL_STREAM:-}" ]; then
    echo "<4>!! $*" >&2
  else
    echo "!! $*" >&2
  fi
}

if [ "$renew" = 1 ]; then
  cred=${CREDENTIALS_DIRECTORY:-}/localhost.pem
  if [ -n "${CREDENTIALS_DIRECTORY:-}" ] && [ -s "$cred" ]; then
    if ! cmp -s "$cred" "$out"; then
      put_pem "$cred"
      echo "installed $out from the credential localhost.pem"
    fi
    exit 0
  fi
  if [ -s "$out" ]; then
    if ! subject=$(openssl x509 -in "$out" -noout -subject_hash 2>/dev/null); then
      warn "$out holds no certificate that openssl can read; kept as it is"
      exit 0
    fi
    openssl x509 -in "$out" -noout -checkend "$renew_before" >/dev/null 2>&1 && exit 0
    end=$(openssl x509 -in "$out" -noout -enddate 2>/dev/null | sed 's/^notAfter=//')
    if [ "$subject" != "$(openssl x509 -in "$out" -noout -issuer_hash)" ]; then
      warn "$out expires within 30 days ($end) and is not self-signed: kept, renew it"
      exit 0
    fi
    echo "$out is self-signed and expires within 30 days ($end): making a new one"
  fi
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days "$days" \
  -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
put_pem "$tmp/cert.pem" "$tmp/key.pem"
echo "made $out (self-signed for localhost, $days days)"
