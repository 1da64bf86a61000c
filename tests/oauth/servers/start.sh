#!/usr/bin/env bash
# start.sh DIR - test certificates and the OAuth test servers of
# oauth_servers.py on loopback.  DIR receives ca.crt (the test CA), the
# server certificates, the client certificates of the assertions (PFX
# password cv-pfx-Pw9), "ports" (role=port lines), "secrets" and "pid".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
if [ -f "$dir/pid" ]; then
    kill "$(cat "$dir/pid")" 2>/dev/null || true
fi
rm -rf "$dir"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
bash "$here/../../auth/servers/certs.sh" "$dir"
# A certificate from an authority the tests never trust.
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=127.0.0.1" \
    -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
    -keyout "$dir/untrusted.key" -out "$dir/untrusted.crt" >/dev/null 2>&1
# The client certificate of the assertions (its key in a PFX file with a
# password), and one the endpoint does not know.
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=cv-client" \
    -keyout "$dir/client.key" -out "$dir/client.crt" >/dev/null 2>&1
openssl x509 -in "$dir/client.crt" -pubkey -noout >"$dir/client.pub"
openssl pkcs12 -export -in "$dir/client.crt" -inkey "$dir/client.key" -out "$dir/client.pfx" \
    -passout pass:cv-pfx-Pw9 >/dev/null 2>&1
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=cv-stranger" \
    -keyout "$dir/stranger.key" -out "$dir/stranger.crt" >/dev/null 2>&1
openssl pkcs12 -export -in "$dir/stranger.crt" -inkey "$dir/stranger.key" \
    -out "$dir/stranger.pfx" -passout pass:cv-pfx-Pw9 >/dev/null 2>&1
setsid /usr/bin/python3 "$here/oauth_servers.py" "$dir" </dev/null >"$dir/servers.out" 2>&1 &
echo $! >"$dir/pid"
for _ in $(seq 100); do
    [ -s "$dir/ports" ] && exit 0
    sleep 0.1
done
echo "oauth_servers.py did not start" >&2
cat "$dir/servers.out" >&2
exit 1
