#!/usr/bin/env bash
# tls-servers.sh start|stop DIR - test certificates made with openssl and the
# loopback TLS servers of tls_server.py.  DIR receives the certificates,
# "ports" (role=port lines) and "pid"; stop ends the server by that PID.
set -euo pipefail
cmd=${1:?start|stop}
dir=${2:?directory}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
cd "$dir"

if [ "$cmd" = stop ]; then
    if [ -f pid ]; then
        kill "$(cat pid)" 2>/dev/null || true
        rm -f pid ports
    fi
    exit 0
fi

if [ -f pid ] && kill -0 "$(cat pid)" 2>/dev/null; then
    kill "$(cat pid)" || true
fi
rm -f ports pid closes.log

q() { "$@" >/dev/null 2>&1; }

# Two authorities: the test CA the tests trust, and one they never trust.
for ca in ca otherca; do
    q openssl req -x509 -newkey rsa:2048 -nodes -keyout $ca.key -out $ca.crt -days 30 \
        -subj "/CN=Corvane test $ca" -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign
done

# leaf NAME CA SAN [STARTDATE ENDDATE]
leaf() {
    local name=$1 ca=$2 san=$3
    q openssl req -newkey rsa:2048 -nodes -keyout $name.key -out $name.csr -subj "/CN=$name"
    printf '%s\n' "subjectAltName=$san" "extendedKeyUsage=serverAuth" \
        "basicConstraints=CA:FALSE" >$name.ext
    if [ $# -ge 5 ]; then
        mkdir -p db
        : >db/index
        printf '%s\n' "[ca]" "default_ca=c" "[c]" "database=db/index" "new_certs_dir=db" \
            "serial=db/serial" "default_md=sha256" "policy=p" "[p]" "commonName=supplied" >ca.cnf
        openssl rand -hex 8 >db/serial
        q openssl ca -batch -config ca.cnf -cert $ca.crt -keyfile $ca.key -in $name.csr \
            -out $name.crt -startdate "$4" -enddate "$5" -extfile $name.ext -notext
    else
        q openssl x509 -req -in $name.csr -CA $ca.crt -CAkey $ca.key -CAcreateserial \
            -out $name.crt -days 30 -extfile $name.ext
    fi
}
leaf good ca "DNS:localhost,IP:127.0.0.1,IP:::1"
leaf wrongname ca "DNS:mail.wrong.example"
leaf expired ca "DNS:localhost,IP:127.0.0.1" 20200101000000Z 20210101000000Z
leaf unknownca otherca "DNS:localhost,IP:127.0.0.1"

# The good identity as PKCS #12 for the scripted peer's Schannel side,
# with algorithms Windows' importer knows.
q openssl pkcs12 -export -in good.crt -inkey good.key -out good.pfx -passout pass:test \
    -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1
for name in good wrongname expired unknownca; do
    openssl x509 -in $name.crt -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1 >$name.sha256
done

setsid python3 "$here/tls_server.py" "$dir" "$dir/ports" </dev/null >server.log 2>&1 &
echo $! >pid
for _ in $(seq 100); do
    [ -f ports ] && exit 0
    sleep 0.1
done
echo "tls_server.py did not start" >&2
cat server.log >&2
exit 1
