#!/usr/bin/env bash
# bench_wake.sh [BIN_DIR] [MESSAGES] [POLL] [headless|service] - seconds
# from `corvane submit` to the message stored by a loopback smart host,
# while a relaying host runs on the same base with the installer's poll
# interval: `run --headless --for` (a service's loop), or the Windows
# service itself (installed under a name of its own, started with sc,
# stopped and removed at the end).  Prints each figure, the median and
# the largest; asserts nothing.  Stops what it starts by PID.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-$root/build/mingw/bin}" && pwd)
messages=${2:-5}
poll=${3:-60}
mode=${4:-headless}
svc=CorvaneWakeBench
export WINEPREFIX=${WINEPREFIX:-$root/build/mingw/wineprefix} WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
work=$(mktemp -d)
server_pid= host_pid=
cleanup() {
    if [ "$mode" = service ]; then
        wine sc stop "$svc" >/dev/null 2>&1 || true
        sleep 2
        wine "$bin/corvane.exe" service remove --name "$svc" >/dev/null 2>&1 || true
    fi
    [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/base" "$work/received"
/usr/bin/python3 "$root/tests/fixtures/smtp_server.py" "$work/received" "$work/port" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cut -d' ' -f1 "$work/port")
printf '[GENERAL]\r\nMYNAME : example.org\r\n\r\n[CorvaneC]\r\nHost : 127.0.0.1\r\nServer_Port : %s\r\nPoll : %s\r\n' \
    "$port" "$poll" >"$work/base/CORVANE.INI"
base=$(winepath -w "$work/base")
printf 'Subject: wake bench\r\nFrom: a@example.org\r\n\r\nbody\r\n' >"$work/msg.txt"
msg=$(winepath -w "$work/msg.txt")
total=$(( (messages + 1) * (poll + 10) ))
if [ "$mode" = service ]; then
    printf 'Logfile : CORVANE.LOG\r\n' >>"$work/base/CORVANE.INI"
    wine "$bin/corvane.exe" --base "$base" service install --name "$svc" >/dev/null
    wine sc start "$svc" >/dev/null
    # started: its start line is in the general log, its first walk follows at once
    for _ in $(seq 300); do grep -q "started; base" "$work/base/CORVANE.LOG" 2>/dev/null && break; sleep 0.1; done
    sleep 2
else
    wine "$bin/corvane.exe" --base "$base" run --headless --for "$total" --quiet >"$work/host.log" 2>&1 &
    host_pid=$!
    # The host's first walk (at start) has ended when it says so.
    for _ in $(seq 300); do grep -q "walk(s)" "$work/host.log" && break; sleep 0.1; done
fi
count() { find "$work/received" -name '*.eml' | wc -l; }
figures=()
for i in $(seq "$messages"); do
    want=$(( $(count) + 1 ))
    start=$(date +%s.%N)
    wine "$bin/corvane.exe" --base "$base" submit --from a@example.org --to r$i@example.com "$msg" >/dev/null
    until [ "$(count)" -ge "$want" ]; do sleep 0.05; done
    end=$(date +%s.%N)
    s=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.2f", b - a}')
    figures+=("$s")
    printf 'message %d: %s s from submit to relayed\n' "$i" "$s"
done
printf '%s\n' "${figures[@]}" | sort -n | awk -v p="$poll" -v m="$mode" '{a[NR]=$1} END {
    printf "median %.2f s, largest %.2f s over %d message(s), Poll %s s, %s\n", a[int((NR+1)/2)], a[NR], NR, p, m}'
