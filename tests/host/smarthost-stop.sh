#!/usr/bin/env bash
# smarthost-stop.sh DIR - stop the smart host started by smarthost-start.sh, by its PID.
dir=${1:?usage: smarthost-stop.sh DIR}
[ -s "$dir/smarthost.port" ] || exit 0
read -r _ pid <"$dir/smarthost.port"
kill "$pid" 2>/dev/null || true
rm -f "$dir/smarthost.port"
