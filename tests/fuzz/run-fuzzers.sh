#!/usr/bin/env bash
# run-fuzzers.sh BUILD_DIR SECONDS - run every libFuzzer target of the
# native build for SECONDS each, print executions and time per target, and
# exit non-zero when any target finds a crash.  The corpus grows in
# BUILD_DIR/fuzz/corpus/<target>; crash inputs land in BUILD_DIR/fuzz/crashes.
set -uo pipefail
build=${1:?usage: run-fuzzers.sh BUILD_DIR SECONDS}
seconds=${2:?usage: run-fuzzers.sh BUILD_DIR SECONDS}
here=$(cd "$(dirname "$0")" && pwd)

shopt -s nullglob
targets=("$build"/bin/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
    echo "fuzz: no targets in $build/bin (built without CV_FUZZ or not with clang)"
    exit 0
fi

status=0
mkdir -p "$build/fuzz/crashes"
for bin in "${targets[@]}"; do
    name=$(basename "$bin")
    corpus="$build/fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    [ -d "$here/seeds/${name#fuzz_}" ] && seeds=("$here/seeds/${name#fuzz_}")
    log="$build/fuzz/$name.log"
    "$bin" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$build/fuzz/crashes/$name-" "$corpus" "${seeds[@]}" >"$log" 2>&1
    rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
    if [ "$rc" -eq 0 ]; then
        echo "fuzz: $name: ${runs:-?} executions in ${secs:-$seconds} s, no crash"
    else
        echo "fuzz: $name: CRASH (exit $rc) after ${runs:-?} executions; log $log"
        grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -5
        status=1
    fi
done
exit $status
