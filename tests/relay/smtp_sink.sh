#!/usr/bin/env bash
# smtp_sink.sh start|stop DIR - start the real SMTP server of the relay
# tests in the background (its port in DIR/port, its PID in DIR/pid), or
# stop the one started here by its PID.
set -euo pipefail
cmd=${1:?usage: smtp_sink.sh start|stop DIR}
dir=${2:?usage: smtp_sink.sh start|stop DIR}
here=$(cd "$(dirname "$0")" && pwd)
case "$cmd" in
start)
    rm -rf "$dir"
    mkdir -p "$dir"
    /usr/bin/python3 "$here/smtp_sink.py" "$dir" >"$dir/log" 2>&1 </dev/null &
    echo $! >"$dir/pid"
    for _ in $(seq 100); do
        [ -f "$dir/port" ] && exit 0
        sleep 0.1
    done
    echo "the SMTP sink did not start:" >&2
    cat "$dir/log" >&2
    exit 1
    ;;
stop)
    if [ -f "$dir/pid" ]; then
        kill "$(cat "$dir/pid")" 2>/dev/null || true
        rm -f "$dir/pid"
    fi
    ;;
esac
