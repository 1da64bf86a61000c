#!/usr/bin/env bash
# queue_bench.sh BUILD_DIR [JOBS ...] - the host's queue cost per job: a walk
# of 1000 and of 10,000 queued 4 KB messages against an instantly answering
# stand-in for the smart host, in a scratch folder that is removed after.
set -euo pipefail
build=${1:?usage: queue_bench.sh BUILD_DIR [JOBS ...]}
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wine "$build/bin/queue_bench.exe" "Z:$work" "$@"
