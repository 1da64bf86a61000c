#!/usr/bin/env bash
# bench.sh BUILD_DIR - run the relay benchmark against the plain sink and
# print its figures.  Starts the sink and stops it by its PID.
set -euo pipefail
build=${1:?usage: bench.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
/usr/bin/python3 "$here/bench_sink.py" "$work/port" >"$work/sink.log" 2>&1 &
sink=$!
trap 'kill $sink 2>/dev/null || true; wait $sink 2>/dev/null || true; cat "$work/sink.log"; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
wine "$build/bin/relay_bench.exe" "Z:$work/port"
