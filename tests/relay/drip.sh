#!/usr/bin/env bash
# drip.sh BUILD_DIR [TIMEOUT [CAP [PAUSE [endless]]]] - figures, not a
# test: a smart host that sends every reply one byte per PAUSE seconds (1),
# one queued message, and "corvane.exe run --headless --until-idle" with the
# given TIMEOUT (5).  Prints the seconds until the walk ended, or that it was
# still held at CAP seconds (120).  PAUSE 0 gives the time of the same walk
# with a prompt server; "endless" makes the greeting go on for ever.  Uses
# the Wine prefix in the environment (WINEPREFIX); the server is stopped by
# its PID.
set -euo pipefail
build=${1:?usage: drip.sh BUILD_DIR [TIMEOUT [CAP [PAUSE [endless]]]]}
timeout_s=${2:-5}
cap=${3:-120}
pause=${4:-1}
mode=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
server=
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
/usr/bin/python3 "$here/drip_server.py" "$work/port" "$pause" $mode </dev/null >"$work/server.log" 2>&1 &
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
secs=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
if [ "$code" = 124 ]; then
    echo "TIMEOUT $timeout_s, a byte every $pause s: the walk was still held after $cap s (stopped)"
else
    printf 'TIMEOUT %s, a byte every %s s: the walk ended after %.1f s (exit code %s: %s)\n' \
        "$timeout_s" "$pause" "$secs" "$code" "$([ "$code" = 0 ] && echo delivered || echo not delivered)"
fi
