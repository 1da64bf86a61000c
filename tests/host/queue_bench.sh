#!/usr/bin/env bash
# queue_bench.sh BUILD_DIR [JOBS ...] - the host's queue cost per job: a walk
# of 1000 and of 10,000 queued 4 KB messages against an instantly answering
# stand-in for the smart host, and what one submit costs a new process at
# 0, 1000 and 10,000 queued jobs (in the bench, and as corvane.exe submit),
# in a scratch folder that is removed after.
set -euo pipefail
build=${1:?usage: queue_bench.sh BUILD_DIR [JOBS ...]}
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wine "$build/bin/queue_bench.exe" "Z:$work" "$@"
[ $# -eq 0 ] || exit 0
printf 'Subject: bench\r\n\r\nbody\r\n' >"$work/msg.txt"
mkdir -p "$work/cli"
for n in 0 1000 10000; do
    wine "$build/bin/queue_bench.exe" fill "Z:$work/cli" "$n"
    times=()
    for _ in 1 2 3 4 5 6 7; do
        t0=$(date +%s%N)
        wine "$build/bin/corvane.exe" --base "Z:$work/cli/q$n" submit --from a@example.com \
            --to b@example.net "Z:$work/msg.txt" >/dev/null
        times+=($((($(date +%s%N) - t0) / 100000)))
    done
    med=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 4p)
    printf '%6d jobs queued: corvane.exe submit %d.%d ms (median of 7, the process start included)\n' \
        "$n" $((med / 10)) $((med % 10))
done
