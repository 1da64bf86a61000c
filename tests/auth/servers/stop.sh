#!/usr/bin/env bash
# stop.sh DIR - stop the servers that start.sh started, by their PIDs.
dir=$1
[ -f "$dir/servers.pid" ] || exit 0
while read -r pid; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
done <"$dir/servers.pid"
rm -f "$dir/servers.pid"
exit 0
