#!/usr/bin/env bash
# smtp_sink.sh start|stop DIR - start the tests' SMTP server for the relay
# tests in the background (its port in DIR/port, its PID in DIR/pid, the
# messages as DIR/NNNN.eml with their envelope as commands), or stop the one
# started here by its PID.
set -euo pipefail
cmd=${1:?usage: smtp_sink.sh start|stop DIR}
dir=${2:?usage: smtp_sink.sh start|stop DIR}
src=$(cd "$(dirname "$0")/../.." && pwd)
case "$cmd" in
start)
    rm -rf "$dir"
    mkdir -p "$dir"
    /usr/bin/python3 "$src/tests/fixtures/smtp_server.py" "$dir" "$dir/ports" --store envelope \
        >"$dir/log" 2>&1 </dev/null &
    echo $! >"$dir/pid"
    for _ in $(seq 100); do
        if [ -s "$dir/ports" ]; then
            cut -d' ' -f1 "$dir/ports" >"$dir/port"
            exit 0
        fi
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
