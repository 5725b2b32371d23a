#!/usr/bin/env bash
# Makes the sample build's own certificate authority and the certificate that the sample
# package server on 127.0.0.1 presents:
#
#   make-pki.sh DIRECTORY
#
# writes DIRECTORY/ca.pem and ca.key (the authority the sample build trusts, and nothing else)
# and DIRECTORY/server.pem and server.key (for IP 127.0.0.1 and DNS localhost, signed by that
# authority). Keys are P-256, readable by the owner only; both certificates are valid for ten
# years so that a build tree never outlives them. The files are written into a fresh folder
# and moved into place only when all four exist, so a failed run leaves nothing half-made.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: make-pki.sh DIRECTORY" >&2; exit 2; }
dir="$1"
mkdir -p "$dir"
work="$(mktemp -d "$dir/.make-pki.XXXXXX")"
trap 'rm -rf "$work"' EXIT
umask 077

openssl ecparam -name prime256v1 -genkey -noout -out "$work/ca.key" 2>/dev/null
openssl req -x509 -new -sha256 -days 3650 -key "$work/ca.key" -out "$work/ca.pem" \
  -subj "/O=Corvane Sample/CN=Corvane Sample Authority" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -addext "subjectKeyIdentifier=hash"

openssl ecparam -name prime256v1 -genkey -noout -out "$work/server.key" 2>/dev/null
openssl req -new -sha256 -key "$work/server.key" -out "$work/server.csr" \
  -subj "/O=Corvane Sample/CN=127.0.0.1"
cat >"$work/server.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EXT
openssl x509 -req -sha256 -days 3650 -in "$work/server.csr" -CA "$work/ca.pem" \
  -CAkey "$work/ca.key" -CAcreateserial -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null
openssl verify -CAfile "$work/ca.pem" "$work/server.pem" >/dev/null

chmod 0644 "$work/ca.pem" "$work/server.pem"
for f in ca.key ca.pem server.key server.pem; do
  mv -f "$work/$f" "$dir/$f"
done
