#!/usr/bin/env bash
# cert-deploy-hook.sh [CHAIN KEY] -- puts a renewed certificate in every
# wsserver instance and reloads the running ones, for ACME clients' deploy
# hooks: certbot's (--deploy-hook, or a link in
# /etc/letsencrypt/renewal-hooks/deploy/; it names the renewed lineage in
# RENEWED_LINEAGE, whose fullchain.pem and privkey.pem are taken), or any
# other's given the chain file (server certificate first) and the key file.
#   - The pair is checked first: the certificate is in date and the key is
#     its key. One that does not pass changes nothing (status 1).
#   - Each instance's state directory (DIR/NAME, DIR being
#     /var/lib/private/wsserver where DynamicUser= keeps it, else
#     /var/lib/wsserver; WSSERVER_STATE_DIR names another) gets the chain and
#     the key in localhost.pem, mode 0600, owned like the directory (the
#     instance's dynamic user), by a rename: the server reads the old file
#     or the new one, never half of one.
#   - Each running instance is reloaded (systemctl reload wsserver@NAME); it
#     keeps its open connections and serves new ones with the new
#     certificate.
#   - An instance given its certificate as the credential
#     /etc/credstore/wsserver-NAME.pem (WSSERVER_CREDSTORE names another
#     directory) gets that file replaced too, and is not reloaded: the unit
#     copies the credential it started with over localhost.pem before each
#     start and each reload, so only a restart takes the new one (said in a
#     warning).
# Instance names are the directories' names; a name that is no systemd
# instance name is skipped with a warning. WSSERVER_INSTANCES="a b" limits
# the hook to those instances: on a host whose ACME client renews other
# certificates too, name the instances that serve this one, e.g.
#   certbot renew --deploy-hook 'WSSERVER_INSTANCES=a /usr/share/wsserver/cert-deploy-hook.sh'
set -eu

warn() { echo "!! $*" >&2; }

if [ $# -eq 2 ]; then
  chain=$1
  key=$2
elif [ $# -eq 0 ] && [ -n "${RENEWED_LINEAGE:-}" ]; then
  chain=$RENEWED_LINEAGE/fullchain.pem
  key=$RENEWED_LINEAGE/privkey.pem
else
  echo "usage: $0 CHAIN KEY   (or with RENEWED_LINEAGE set, as certbot runs it)" >&2
  exit 2
fi

# the pair, before anything is touched
if ! openssl x509 -in "$chain" -noout -checkend 0 >/dev/null 2>&1; then
  warn "$chain: no certificate, or one that has expired: nothing installed"
  exit 1
fi
cert_pub=$(openssl x509 -in "$chain" -noout -pubkey 2>/dev/null)
key_pub=$(openssl pkey -in "$key" -pubout 2>/dev/null) || {
  warn "$key: no private key: nothing installed"
  exit 1
}
if [ "$cert_pub" != "$key_pub" ]; then
  warn "$key is not the key of $chain: nothing installed"
  exit 1
fi

root=${WSSERVER_STATE_DIR:-}
if [ -z "$root" ]; then
  root=/var/lib/wsserver
  [ -d /var/lib/private/wsserver ] && root=/var/lib/private/wsserver
fi
credstore=${WSSERVER_CREDSTORE:-/etc/credstore}

# put DEST STAGE OWNER: the chain and the key into DEST with that owner.
# The new file is made in STAGE, a directory of root's on DEST's file system
# (the instances' parent, the credential store), so that no instance user
# can swap it for a link before it gets its owner; the rename then replaces
# DEST whole, and a link or directory put at DEST is replaced, not followed.
put() {
  local dest=$1 stage=$2 owner=$3 tmp
  tmp=$(mktemp "$stage/.wsserver-cert.XXXXXX") || return 1
  if ! { cat -- "$chain" && echo && cat -- "$key"; } > "$tmp" ||
     ! chmod 600 -- "$tmp" || ! chown -- "$owner" "$tmp" ||
     ! mv -fT -- "$tmp" "$dest"; then
    rm -f -- "$tmp"
    return 1
  fi
}

wanted() {
  [ -z "${WSSERVER_INSTANCES:-}" ] && return 0
  local n
  for n in $WSSERVER_INSTANCES; do
    [ "$n" = "$1" ] && return 0
  done
  return 1
}

found=0
failed=0
for dir in "$root"/*/; do
  dir=${dir%/}
  if [ ! -d "$dir" ] || [ -L "$dir" ]; then continue; fi
  name=${dir##*/}
  # what systemd takes as an instance name (escaped: "\x2d" for a dash in a path)
  if ! [[ $name =~ ^[A-Za-z0-9:_.\\-]+$ ]]; then
    warn "$dir: not an instance name, skipped"
    continue
  fi
  wanted "$name" || continue
  found=$((found + 1))
  if ! put "$dir/localhost.pem" "$root" "$(stat -c %u:%g -- "$dir")"; then
    warn "$dir/localhost.pem: could not be replaced"
    failed=1
    continue
  fi
  echo "installed $dir/localhost.pem"
  unit=wsserver@$name.service
  cred=$credstore/wsserver-$name.pem
  if [ -f "$cred" ] && [ ! -L "$cred" ]; then
    if put "$cred" "$credstore" "$(stat -c %u:%g -- "$cred")"; then
      echo "installed $cred"
      warn "$unit takes its certificate from $cred: it serves the new one after systemctl restart $unit"
    else
      warn "$cred: could not be replaced"
      failed=1
    fi
    continue
  fi
  if systemctl is-active --quiet -- "$unit"; then
    if systemctl reload -- "$unit"; then
      echo "reloaded $unit"
    else
      warn "$unit: reload failed"
      failed=1
    fi
  fi
done
[ "$found" -gt 0 ] || echo "no wsserver instance in $root"
exit "$failed"
