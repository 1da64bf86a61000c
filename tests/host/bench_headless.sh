#!/usr/bin/env bash
# bench_headless.sh [BIN_DIR] [RUNS] - how long `run --headless --until-idle`
# takes on an empty queue beyond Wine's own start-up: the median of RUNS
# runs of `corvane.exe --help` (Wine, the program, no module) against the
# median of RUNS headless runs (module loaded, one walk, shut down).
# Prints figures; asserts nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-$root/build/mingw/bin}" && pwd)
runs=${2:-11}
export WINEPREFIX=${WINEPREFIX:-$root/build/mingw/wineprefix} WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '[GENERAL]\r\nMYNAME : example.org\r\n\r\n[CorvaneC]\r\nHost : 127.0.0.1\r\nServer_Port : 9\r\nPoll : 300\r\n' \
    >"$work/CORVANE.INI"
base=$(winepath -w "$work")

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN {printf "%.4f\n", b - a}'
}
wine "$bin/corvane.exe" --help >/dev/null 2>&1 || true # warm up
startup=$(for _ in $(seq "$runs"); do seconds wine "$bin/corvane.exe" --help; done | median)
headless=$(for _ in $(seq "$runs"); do
    seconds wine "$bin/corvane.exe" --base "$base" run --headless --until-idle
done | median)
printf 'Wine start-up (corvane --help), median of %d:      %.3f s\n' "$runs" "$startup"
printf 'run --headless --until-idle, empty queue, median: %.3f s\n' "$headless"
printf 'the host'"'"'s own time beyond start-up:            %.3f s\n' "$(awk -v a="$startup" -v b="$headless" 'BEGIN {print b - a}')"
