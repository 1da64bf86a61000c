#!/usr/bin/env bash
# screenshots.sh - pictures for the README, rendered under Xvfb:
#   docs/host.png    the transport host's main window, maximised, with the
#                    status pane, after it relayed a queue to a loopback
#                    smart host
#   docs/pane.png    the pane with a console full of lines
#   docs/config.png  the configuration dialog
#   docs/pages.png   its More pages (TLS, OAuth, pacing), a sign-in under way
#   docs/queue.png   the main window's queue view: jobs deferred by the
#                    smart host, one held, the first one told whole
#   tests/ui/screenshots.sh [BUILD_DIR]     (default build/mingw)
# Starts Xvfb on a free display of its own (the picture of the host is cut
# from the whole screen, so nothing else may be on it) and stops it, the
# loopback smart host and the host by their PIDs.  Needs ImageMagick and
# python3-aiosmtpd (both installed by .ci/run).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/mingw}" && pwd)
exe="$build/bin/cvscreens.exe"
[ -f "$exe" ] || { echo "build cvscreens first: cmake --build --preset mingw" >&2; exit 1; }
export WINEPREFIX=${WINEPREFIX:-$build/wineprefix} WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

xvfb_pid=
smarthost_pid=
host_pid=
display=
for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
done
[ -n "$display" ] || { echo "no free X display" >&2; exit 1; }
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=$display
sleep 1
cleanup() {
    set +e
    [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null
    [ -n "$smarthost_pid" ] && kill "$smarthost_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    true
}
trap cleanup EXIT

bash "$root/cmake/wine-prefix.sh" "$WINEPREFIX"
out=$(mktemp -d)
wine "$exe" "$(winepath -w "$out")" </dev/null
mkdir -p "$root/docs"
for name in pane config pages; do
    convert "$out/$name.ppm" "$root/docs/$name.png"
    echo "docs/$name.png"
done

# The host itself: relay a small queue to a loopback smart host, one refused
# recipient among them, and picture the main window while it runs.
work="$out/host"
mkdir -p "$work/base" "$work/received"
/usr/bin/python3 "$root/tests/fixtures/smtp_server.py" "$work/received" "$work/port" \
    --reject-rcpt nobody@example.net </dev/null >"$work/smarthost.log" 2>&1 &
smarthost_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
read -r port _ <"$work/port"
printf '[GENERAL]\r\nMYNAME : example.org\r\n\r\n[CorvaneC]\r\nHost : 127.0.0.1\r\nServer_Port : %s\r\nHELO : relay.example.org\r\nPoll : 3\r\nESMTP : 1\r\n' \
    "$port" >"$work/base/CORVANE.INI"
corvane() { wine "$build/bin/corvane.exe" --base "$(winepath -w "$work/base")" "$@"; }
for i in $(seq 1 9); do
    to=carol$i@example.com
    [ "$i" = 5 ] && to=nobody@example.net
    printf 'Subject: Note %s\r\nFrom: alice@example.org\r\n\r\nMessage %s.\r\n' "$i" "$i" |
        corvane submit --from alice@example.org --to "$to" >/dev/null || true
done
wine "$build/bin/corvane.exe" --base "$(winepath -w "$work/base")" run --exit-after 14 </dev/null \
    >/dev/null 2>&1 &
host_pid=$!
sleep 3
wine "$exe" --maximise CorvaneMain </dev/null
sleep 8
import -window root "$work/root.png"
wait "$host_pid" || true
host_pid=
kill "$smarthost_pid" 2>/dev/null || true
smarthost_pid=
# Only the host's window is on the display: cut the empty screen away.
convert "$work/root.png" -trim +repage "$root/docs/host.png"
echo "docs/host.png"

# The queue view: a smart host that defers two recipients, one job held.
work="$out/queue"
mkdir -p "$work/base" "$work/received"
/usr/bin/python3 "$root/tests/fixtures/smtp_server.py" "$work/received" "$work/port" \
    --defer-rcpt dave@example.com --defer-rcpt erin@example.net </dev/null \
    >"$work/smarthost.log" 2>&1 &
smarthost_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
read -r port _ <"$work/port"
printf '[GENERAL]\r\nMYNAME : example.org\r\nRETRY : 15m\r\n\r\n[CorvaneC]\r\nHost : 127.0.0.1\r\nServer_Port : %s\r\nPoll : 300\r\n' \
    "$port" >"$work/base/CORVANE.INI"
for to in dave@example.com erin@example.net frank@example.com; do
    printf 'Subject: For %s\r\nFrom: alice@example.org\r\n\r\nHello.\r\n' "$to" |
        corvane submit --from alice@example.org --to "$to" >"$work/submitted" || true
done
held=$(sed -n 's/^queued job \([0-9A-Z]*\).*/\1/p' "$work/submitted")
corvane queue hold "$held" >/dev/null
wine "$build/bin/corvane.exe" --base "$(winepath -w "$work/base")" run --exit-after 12 </dev/null \
    >/dev/null 2>&1 &
host_pid=$!
sleep 4
wine "$exe" --command CorvaneMain 40009 </dev/null
sleep 3
import -window "Queue - Corvane" "$root/docs/queue.png"
echo "docs/queue.png"
wait "$host_pid" || true
host_pid=
kill "$smarthost_pid" 2>/dev/null || true
smarthost_pid=
rm -rf "$out"
