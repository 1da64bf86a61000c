#!/usr/bin/env bash
# stop.sh DIR - stop the servers start.sh started, by their PID.
dir=$1
if [ -f "$dir/pid" ]; then
    kill "$(cat "$dir/pid")" 2>/dev/null
    rm -f "$dir/pid"
fi
exit 0
