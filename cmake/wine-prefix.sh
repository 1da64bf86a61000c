#!/usr/bin/env bash
# wine-prefix.sh PREFIX - make (or reuse) a quiet 32-bit Wine prefix for the
# tests, start a persistent wineserver for it and warm it up.
#   - no Mono/Gecko prompts, no menu builder
#   - Managed=N (no 2 s wait per top-level window without a window manager)
#   - no crash dialog (a crash must fail the test, not hang it)
#   - Wine's own fonts in windows/Fonts, so dialog units come out right
# Stop it with: WINEPREFIX=PREFIX wineserver -k (the desktop process goes with it)
set -euo pipefail
prefix=${1:?usage: wine-prefix.sh PREFIX}
mkdir -p "$(dirname "$prefix")"
export WINEPREFIX=$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")
export WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

if [ ! -f "$WINEPREFIX/.cv-ready" ]; then
    rm -rf "$WINEPREFIX"
    wineboot -i </dev/null >/dev/null 2>&1 || true
    wineserver -w || true
    reg=$(mktemp --suffix=.reg)
    cat >"$reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"
"Decorated"="Y"

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000

[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\AeDebug]
"Auto"="0"
"Debugger"=""
REG
    wine regedit /S "$reg" </dev/null >/dev/null 2>&1 || true
    rm -f "$reg"
    if [ -d /usr/share/wine/fonts ]; then
        mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
        cp -f /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
    fi
    wineserver -w || true
    touch "$WINEPREFIX/.cv-ready"
fi

# One persistent server for the whole run: each test process then starts in
# about 0.1 s, and detached helpers do not hold CTest's pipes open.
wineserver -p </dev/null >/dev/null 2>&1 || true
(setsid wine cmd /c exit 0 </dev/null >/dev/null 2>&1 &) || true

# The desktop process, started here, detached. Otherwise the first test that
# needs a window starts it, and it inherits that test's output pipe: CTest
# then waits for a test whose process has long exited until the desktop goes
# (minutes on a busy run, a time-out on a fresh machine). It needs the display.
desktop_pid="$WINEPREFIX/.cv-desktop.pid"
if [ -n "${DISPLAY:-}" ]; then
    old=$(cat "$desktop_pid" 2>/dev/null || true)
    if [ -z "$old" ] || ! grep -qa explorer "/proc/$old/cmdline" 2>/dev/null; then
        setsid wine explorer.exe /desktop </dev/null >/dev/null 2>&1 &
        echo $! >"$desktop_pid"
    fi
fi
sleep 1
