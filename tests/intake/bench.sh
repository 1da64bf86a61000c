#!/usr/bin/env bash
# bench.sh BUILD [MESSAGES] - the SMTP door against Postfix's smtpd, same
# machine, same run (figures only; see bench.py).  Needs Debian's postfix
# package for smtp-source, smtp-sink and smtpd ("No configuration": no
# system instance is set up; the benchmark runs its own on loopback).
set -euo pipefail
build=${1:?usage: bench.sh BUILD [MESSAGES]}
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$build" && pwd)
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
exec /usr/bin/python3 "$src/tests/intake/bench.py" "$build/bin" "$build/intake-bench" "${2:-10000}"
