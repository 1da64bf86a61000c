#!/usr/bin/env bash
# drip.sh BUILD_DIR [TIMEOUT [CAP]] - figures, not a test: a smart host that
# sends every reply one byte per second, one queued message, and
# "corvane.exe run --headless --until-idle" with the given TIMEOUT (5).
# Prints the seconds until the walk gave up, or that it was still held at
# CAP seconds (120).  Uses the Wine prefix in the environment (WINEPREFIX);
# the server is stopped by its PID.
set -euo pipefail
build=${1:?usage: drip.sh BUILD_DIR [TIMEOUT [CAP]]}
timeout_s=${2:-5}
cap=${3:-120}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
server=
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
/usr/bin/python3 "$here/drip_server.py" "$work/port" </dev/null >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
mkdir -p "$work/base"
cat >"$work/base/CORVANE.INI" <<INI
[GENERAL]
MYNAME : example.org
QUEUE : queue

[CorvaneC]
Host : 127.0.0.1
Server_Port : $port
Timeout : $timeout_s
ESMTP : 1
INI
corvane() { wine "$build/bin/corvane.exe" --base "Z:$work/base" "$@"; }
printf 'Subject: drip\r\n\r\nbody\r\n' | corvane submit --from a@example.org --to b@example.com
start=$(date +%s.%N)
set +e
timeout "$cap" wine "$build/bin/corvane.exe" --base "Z:$work/base" run --headless --until-idle \
    >"$work/run.log" 2>&1
code=$?
set -e
end=$(date +%s.%N)
secs=$(echo "$end - $start" | bc)
if [ "$code" = 124 ]; then
    echo "TIMEOUT $timeout_s: the walk was still held after $cap s (stopped)"
else
    printf 'TIMEOUT %s: the walk gave up after %.1f s (exit code %s)\n' "$timeout_s" "$secs" "$code"
fi
