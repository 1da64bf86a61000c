#!/usr/bin/env bash
# screenshots.sh - render the status pane with a full console and the
# configuration dialog under Xvfb into docs/pane.png and docs/config.png.
#   tests/ui/screenshots.sh [BUILD_DIR]     (default build/mingw)
# Uses $DISPLAY when set; otherwise starts Xvfb on a free display and stops
# it by its PID afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/mingw}" && pwd)
exe="$build/bin/cvscreens.exe"
[ -f "$exe" ] || { echo "build cvscreens first: cmake --build --preset mingw" >&2; exit 1; }
export WINEPREFIX=${WINEPREFIX:-$build/wineprefix} WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

xvfb_pid=
if [ -z "${DISPLAY:-}" ]; then
    for n in $(seq 90 120); do
        [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
    done
    Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=$display
    sleep 1
fi
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT

bash "$root/cmake/wine-prefix.sh" "$WINEPREFIX"
out=$(mktemp -d)
wine "$exe" "$(winepath -w "$out")" </dev/null
mkdir -p "$root/docs"
for name in pane config; do
    pnmtopng "$out/$name.ppm" >"$root/docs/$name.png"
    echo "docs/$name.png"
done
rm -rf "$out"
