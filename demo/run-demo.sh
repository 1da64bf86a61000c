#!/usr/bin/env bash
# run-demo.sh - the transport host's main job, start to finish, on a fresh
# Debian 12 machine (run as root): install what is missing, build, make a
# demo base directory with a CORVANE.INI, start a small SMTP smart host on
# loopback that stores what it receives, queue a few sample messages with
# "corvane.exe submit", relay them with "corvane.exe run --headless
# --until-idle", and show what the smart host received, the queue, the
# delivery reports and the statistics.  Everything started here is stopped
# by its PID (the Wine server by its own prefix) before the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
start=$(date +%s)
step() { printf '\n=== %s (%d s)\n' "$1" $(( $(date +%s) - start )); }

step "installing what is missing"
need_install=0
for tool in i686-w64-mingw32-g++-posix wine cmake; do
    command -v "$tool" >/dev/null 2>&1 || need_install=1
done
[ -d /usr/src/googletest ] || need_install=1
[ -d /usr/share/wine/fonts ] || need_install=1
/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1 || need_install=1
if [ "$need_install" = 1 ]; then
    export DEBIAN_FRONTEND=noninteractive
    dpkg --add-architecture i386
    apt-get update -qq
    # The same packages as .ci/run, so one installation serves both.
    apt-get install -y -qq \
        wine wine32:i386 wine64 \
        g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 \
        cmake make googletest xvfb xauth fonts-wine clang libclang-rt-14-dev llvm \
        openssl ca-certificates python3 python3-aiosmtpd dovecot-pop3d \
        imagemagick x11-apps >/dev/null
fi

step "building corvane.exe, corvanec.dll and tcpip.dll"
cmake --preset mingw >/dev/null
cmake --build --preset mingw --target corvane corvanec tcpip -- --quiet >/dev/null
bin="$root/build/mingw/bin"

step "preparing a Wine prefix of its own"
demo="$root/build/demo"
export WINEPREFIX="$root/build/demo-wineprefix" WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
smarthost_pid=""
cleanup() {
    set +e
    [ -n "$smarthost_pid" ] && kill "$smarthost_pid" 2>/dev/null
    wineserver -k >/dev/null 2>&1
}
trap cleanup EXIT
bash cmake/wine-prefix.sh "$WINEPREFIX"

step "starting the demo smart host on 127.0.0.1"
rm -rf "$demo"
mkdir -p "$demo/base" "$demo/received"
/usr/bin/python3 tests/fixtures/smtp_server.py "$demo/received" "$demo/smarthost.port" \
    --reject-rcpt nobody@example.net </dev/null >"$demo/smarthost.log" 2>&1 &
smarthost_pid=$!
for _ in $(seq 100); do [ -s "$demo/smarthost.port" ] && break; sleep 0.1; done
read -r port _ <"$demo/smarthost.port"
echo "smart host listening on 127.0.0.1:$port (PID $smarthost_pid), storing into $demo/received"

step "writing $demo/base/CORVANE.INI"
cat >"$demo/base/CORVANE.INI" <<INI
[GENERAL]
MYNAME : example.org
QUEUE : queue
RETRY : 5m, 15m, 30m, 1h, 2h, 4h
MAXAGE : 4d

[CorvaneC]
Host : 127.0.0.1
Server_Port : $port
HELO : demo.example.org
Poll : 30
Timeout : 30
ESMTP : 1
INI
cat "$demo/base/CORVANE.INI"

corvane() { wine "$bin/corvane.exe" --base "$demo/base" "$@"; }

step "queueing sample messages"
printf 'Subject: Welcome\r\nFrom: Alice <alice@example.org>\r\nTo: bob@example.com\r\n\r\nHello Bob,\r\nthe relay works.\r\n.\r\nA line with only a dot, above.\r\n' \
    >"$demo/welcome.txt"
corvane submit --from alice@example.org --to bob@example.com "$demo/welcome.txt"
printf 'Subject: Team news\r\nFrom: news\r\n\r\nTo everybody on the list.\r\n' |
    corvane submit --from news --to carol@example.com --to "Dave <dave@example.com>"
printf 'Subject: Lost letter\r\nFrom: alice@example.org\r\n\r\nThis one cannot be delivered.\r\n' |
    corvane submit --from alice@example.org --to nobody@example.net
corvane queue

step "relaying: corvane.exe run --headless --until-idle"
set +e
corvane run --headless --until-idle
code=$?
set -e
echo "exit code $code (1: some recipient failed or waits for a retry)"

step "what the smart host received"
for f in "$demo/received"/*.eml; do
    echo "--- $f"
    cat "$f"
done

step "the queue, the delivery reports and the statistics"
corvane queue
corvane reports
corvane stats

step "done"
echo "demo base directory: $demo/base (CORVANE.INI, queue, reports, STATS.DAT)"
[ "$code" -le 1 ]
