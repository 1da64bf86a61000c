#!/usr/bin/env bash
# tls-smarthost-start.sh DIR - a test CA, a certificate for 127.0.0.1 signed
# by it, and the loopback smart host speaking TLS from the start with it.
# Writes DIR/ca.pem, DIR/server.sha256 (the certificate's fingerprint) and
# DIR/smarthost.port ("PORT PID").  Stopped by smarthost-stop.sh DIR.
set -euo pipefail
dir=${1:?usage: tls-smarthost-start.sh DIR}
src=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$dir"
mkdir -p "$dir/received"
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Host Test CA" \
    -keyout ca.key -out ca.pem -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key -out server.csr >/dev/null 2>&1
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem >/dev/null 2>&1
openssl x509 -in server.pem -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' >server.sha256
setsid /usr/bin/python3 "$src/tests/fixtures/smtp_server.py" "$dir/received" "$dir/smarthost.port" \
    --tls server.pem server.key </dev/null >"$dir/smarthost.log" 2>&1 &
for _ in $(seq 100); do
    [ -s "$dir/smarthost.port" ] && { cat "$dir/smarthost.port"; exit 0; }
    sleep 0.1
done
echo "TLS smart host did not start:" >&2
cat "$dir/smarthost.log" >&2
exit 1
