#!/usr/bin/env bash
# bench.sh BUILD_DIR [megabytes] - runs tcp_bench against the loopback
# servers of tls-servers.sh (started here, stopped by PID at the end).
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
mb=${2:-100}
here=$(cd "$(dirname "$0")" && pwd)
dir="$build/tests/tcpip/bench-servers"
trap 'bash "$here/tls-servers.sh" stop "$dir"' EXIT
bash "$here/tls-servers.sh" start "$dir"
wine "$build/bin/tcp_bench.exe" "Z:$dir/ports" "$mb" "Z:$dir/ca.crt"
