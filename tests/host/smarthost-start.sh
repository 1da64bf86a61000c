#!/usr/bin/env bash
# smarthost-start.sh DIR - start the loopback smart host for the host's
# end-to-end test; it stores messages in DIR/received and writes
# "PORT PID" into DIR/smarthost.port.  Stopped by smarthost-stop.sh.
set -euo pipefail
dir=${1:?usage: smarthost-start.sh DIR}
src=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$dir"
mkdir -p "$dir/received"
setsid /usr/bin/python3 "$src/tests/fixtures/smtp_server.py" "$dir/received" "$dir/smarthost.port" \
    --reject-rcpt nobody@example.net --defer-rcpt busy@example.net \
    </dev/null >"$dir/smarthost.log" 2>&1 &
for _ in $(seq 100); do
    [ -s "$dir/smarthost.port" ] && { cat "$dir/smarthost.port"; exit 0; }
    sleep 0.1
done
echo "smart host did not start:" >&2
cat "$dir/smarthost.log" >&2
exit 1
