#!/usr/bin/env bash
# pickup_bench.sh BUILD_DIR [FILES] - the pickup door's cost per file: a
# folder of 10,000 waiting 4 KB files taken in one look, and as many
# written while its watcher runs; in a scratch folder removed after.
set -euo pipefail
build=${1:?usage: pickup_bench.sh BUILD_DIR [FILES]}
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wine "$build/bin/pickup_bench.exe" "Z:$work" "$@"
