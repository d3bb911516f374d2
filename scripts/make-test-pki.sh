#!/usr/bin/env bash
# Creates a throwaway test CA and a server certificate for loopback
# (localhost, 127.0.0.1, ::1) in the given directory. Used by the local
# profile and the tests; never part of a campus build.
set -euo pipefail
dir=${1:?usage: make-test-pki.sh DIR}
mkdir -p "$dir"
cd "$dir"
[ -f ca.pem ] && [ -f server.pem ] && [ -f server.key ] && exit 0
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Lumora local test CA" \
  -keyout ca.key -out ca.pem -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
cat > server.ext <<'EXT'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
  -extfile server.ext -out server.pem 2>/dev/null
# A second, unrelated CA: certificates it signs must be refused.
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Lumora rogue CA" \
  -keyout rogue-ca.key -out rogue-ca.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout rogue.key -out rogue.csr 2>/dev/null
openssl x509 -req -in rogue.csr -CA rogue-ca.pem -CAkey rogue-ca.key -CAcreateserial -days 3650 \
  -extfile server.ext -out rogue.pem 2>/dev/null
chmod 600 ./*.key
rm -f ./*.csr ./*.srl server.ext
