#!/usr/bin/env bash
# m365_run.sh BUILD [PER_MINUTE] [JOBS] - a run of JOBS jobs (500) against
# the provider emulator keeping Microsoft 365's limits: PER_MINUTE
# messages a minute per login (30; a larger value makes the run shorter),
# 10,000 recipients a day, the signed-in mailbox as the only sender, and a
# Message-ID on every message.  The module paces itself with the same
# values.  Prints the messages a minute the server saw, what it refused,
# what was bounced and what was delivered.  A figure, not a test.
set -euo pipefail
build=$(cd "${1:?usage: m365_run.sh BUILD [PER_MINUTE] [JOBS]}" && pwd)
per_minute=${2:-30}
jobs=${3:-500}
here=$(cd "$(dirname "$0")" && pwd)
work=$build/m365-run
rm -rf "$work"
mkdir -p "$work/base"
export WINEPREFIX=${WINEPREFIX:-$build/wineprefix} WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

/usr/bin/python3 "$here/provider.py" "$work/got" "$work/port" --per-minute "$per_minute" \
    --rcpts-per-day 10000 --login relay@contoso.test:pw-365 --send-as relay@contoso.test \
    --message-id >"$work/provider.out" 2>&1 &
prov=$!
trap 'kill $prov 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cut -d' ' -f1 "$work/port")

cat >"$work/base/CORVANE.INI" <<INI
[GENERAL]
MYNAME : example.org
[CorvaneC]
Host : 127.0.0.1:$port
Poll : 30
SMTP_Username : relay@contoso.test
SMTP_Password : pw-365
SMTP_Sender : login
SMTP_PacePerMinute : $per_minute
SMTP_PaceRcptsPerDay : 10000
INI
exe="$build/bin/corvane.exe"
wbase=$(winepath -w "$work/base")
# jobs queued in one go: a queue file of the host's own layout, written by
# submit (one process per job costs Wine a start each; fine for 500)
for i in $(seq 1 "$jobs"); do
    printf 'From: Sender %d <s%d@example.org>\r\nSubject: job %d\r\n\r\nbody %d\r\n' \
        "$i" "$i" "$i" "$i" >"$work/msg.txt"
    wine "$exe" --base "$wbase" submit --from "s$i@example.org" --to "r$i@example.net" \
        "$(winepath -w "$work/msg.txt")" >/dev/null
done
start=$(date +%s)
set +e
wine "$exe" --base "$wbase" run --headless --until-idle --quiet >"$work/run.out" 2>&1
code=$?
set -e
end=$(date +%s)
kill $prov 2>/dev/null || true
trap - EXIT
/usr/bin/python3 - "$work" "$jobs" "$per_minute" "$code" "$((end - start))" <<'PY'
import json, os, sys
work, jobs, per_minute, code, took = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
ev = [json.loads(l) for l in open(os.path.join(work, "got", "log.jsonl")) if l.strip()]
taken = [e for e in ev if e["event"] == "taken"]
refused = [e for e in ev if e["event"] == "refused"]
t0 = min(e["t"] for e in taken) if taken else 0
minutes = {}
for e in taken:
    minutes[int((e["t"] - t0) // 60)] = minutes.get(int((e["t"] - t0) // 60), 0) + 1
times = sorted(e["t"] for e in taken)
worst = max((sum(1 for u in times if t <= u < t + 60) for t in times), default=0)
reports = os.listdir(os.path.join(work, "base", "reports")) if os.path.isdir(os.path.join(work, "base", "reports")) else []
print("m365 run: %d jobs, limit %d a minute; run exit code %s in %d s" % (jobs, per_minute, code, took))
print("messages a minute seen at the server (minute from the first: count):")
print("  " + ", ".join("%d: %d" % (m, minutes[m]) for m in sorted(minutes)))
print("most in any 60 s at the server: %d (limit %d)" % (worst, per_minute))
print("delivered: %d of %d; refused by the server: %d; bounced (delivery reports): %d"
      % (len(taken), jobs, len(refused), len(reports)))
print("every message taken from the mailbox (MAIL FROM and From:): %s; a message without a "
      "Message-ID would have been refused: %d were" % (
          all(e["from"] == "relay@contoso.test" and "relay@contoso.test" in e["header_from"]
              for e in taken),
          sum(1 for e in refused if "Message-ID" in e["reply"])))
PY
