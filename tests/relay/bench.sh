#!/usr/bin/env bash
# bench.sh BUILD_DIR - run the relay benchmark against the plain sink, with
# Nagle's algorithm off and on at the sink, and print its figures.  Starts
# each sink and stops it by its PID.
set -euo pipefail
build=${1:?usage: bench.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
sink=
stop_sink() {
    if [ -n "$sink" ]; then
        kill "$sink" 2>/dev/null || true
        wait "$sink" 2>/dev/null || true
        cat "$work/sink.log"
        sink=
    fi
}
trap 'stop_sink; rm -rf "$work"' EXIT
for mode in nodelay nagle; do
    echo "== sink with $mode"
    rm -f "$work/port"
    /usr/bin/python3 "$here/bench_sink.py" "$work/port" "$mode" >"$work/sink.log" 2>&1 &
    sink=$!
    for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
    wine "$build/bin/relay_bench.exe" "Z:$work/port"
    stop_sink
done
