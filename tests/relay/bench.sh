#!/usr/bin/env bash
# bench.sh BUILD_DIR [quick|big|bound] - relay figures, printed, never asserted.
#
# Against one discard sink on loopback (discard_sink.c, built here), with
# the kernel's delayed ACKs and with TCP_QUICKACK, offering neither,
# PIPELINING, or PIPELINING and CHUNKING:
#   - corvane.exe run --headless --until-idle end to end over queues of
#     1000 and 10,000 messages of 4 KB and one of 100 MB, QUEUE_PAUSE 5
#     (the default) and 0: seconds, messages/s, peak memory;
#   - Winsock calls per job, from Wine's winsock trace of a run of 200 jobs;
#   - system calls and wine server requests per job under strace, beside
#     the bound's (when strace is there);
#   - the raw rate of tcp_puts against the same sink in the same run, and
#     the 100 MB message's rate as a share of it (the best of BIG_ROUNDS,
#     3, runs of each; the raw rate goes with DATA, whose sink scans every
#     byte, so a message with CHUNKING may go faster than it);
#   - beside corvane over 1000 and 10,000 jobs offered CHUNKING, QUEUE_PAUSE
#     0, the one-round-trip bound (bound_client.c: Winsock alone, one send
#     and its replies per job) in the same run, and the ratio of the two
#     span rates, each pair and the best of BOUND_ROUNDS (3) alternated
#     rounds of each;
#   - the host's queue cost per job alone (tests/host/queue_bench.sh);
#   - the module alone with the in-memory test host (relay_bench.exe).
# "quick" leaves out the 10,000-job and 100 MB runs, "big" runs only the
# large message, "bound" only the comparisons with the bound and tcp_puts; BIG_MB sets the size of
# the large message (100), for a host whose message limit is lower.  Every sink is started
# here and stopped by its PID; the wine server is the caller's (WINEPREFIX).
set -euo pipefail
build=$(cd "${1:?usage: bench.sh BUILD_DIR [quick|big|bound]}" && pwd)
quick=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
exe="$build/bin/corvane.exe"
export WINEDEBUG=${WINEDEBUG:--all}
sink=
stop_sink() {
    if [ -n "$sink" ]; then
        kill "$sink" 2>/dev/null || true
        wait "$sink" 2>/dev/null || true
        sink=
    fi
}
trap 'stop_sink; rm -rf "$work"' EXIT

cc -O2 -Wall -Wextra -o "$work/discard_sink" "$here/discard_sink.c"

# start_sink delack|quickack plain|pipe|chunk: the sink's port in $port
start_sink() {
    stop_sink
    rm -f "$work/port"
    "$work/discard_sink" "$work/port" "$1" "$2" >>"$work/sink.log" 2>&1 &
    sink=$!
    for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
    port=$(cat "$work/port")
}

# base PAUSE: a fresh base directory pointing at the sink, in $base
base() {
    base="$work/base"
    rm -rf "$base"
    mkdir -p "$base"
    printf '[GENERAL]\nMYNAME : bench.example.org\n\n[CorvaneC]\nHost : 127.0.0.1\nServer_Port : %s\nPoll : 300\nQUEUE_PAUSE : %s\n' \
        "$port" "$1" >"$base/CORVANE.INI"
}

# run LABEL JOBS SIZE PAUSE: one headless run over a fresh queue.  Seconds
# from start to exit (Wine's start-up and the host's own waits included),
# and the relay's own rate: messages and bytes over the time from the
# session's first MAIL FROM to its last message, as the sink saw it.
run() {
    local label=$1 jobs=$2 size=$3 pause=$4
    base "$pause"
    if [ "$jobs" -eq 1 ]; then
        # one job as the host queues it (the queue folders of older hosts
        # are taken over whole at start-up, which is not the relay's memory)
        /usr/bin/python3 "$here/bench_queue.py" --message "$work/one.msg" "$size"
        wine "$exe" --base "$base" submit --from bench@example.org --to sink@example.net \
            "Z:$work/one.msg" >"$work/submit.log" 2>&1 || cat "$work/submit.log"
        rm -f "$work/one.msg"
    else
        /usr/bin/python3 "$here/bench_queue.py" "$base/queue" "$jobs" "$size"
    fi
    local before t0 t1 kb
    before=$(grep -c '^session' "$work/sink.log" || true)
    t0=$(date +%s.%N)
    # bounded: a job the host never hands over would keep the run going
    /usr/bin/time -f "%M" -o "$work/mem" timeout 300 wine "$exe" --base "$base" run --headless \
        --until-idle >"$work/run.log" 2>&1 || true
    t1=$(date +%s.%N)
    kb=$(tail -1 "$work/mem")
    for _ in $(seq 50); do
        [ "$(grep -c '^session' "$work/sink.log" || true)" -gt "$before" ] && break
        sleep 0.02
    done
    local session
    session=$(grep '^session' "$work/sink.log" | tail -1)
    if [ "$(grep -c '^session' "$work/sink.log" || true)" -le "$before" ]; then
        echo "$label: no session reached the sink; the run said:"
        tail -3 "$work/run.log"
        echo "0 0" >"$work/last"
        echo 0 >"$work/last_rate"
        return
    fi
    awk -v l="$label" -v a="$t0" -v b="$t1" -v kb="$kb" -v line="$session" \
        'BEGIN { split(line, f, " "); n = f[3]; bytes = f[5]; span = f[7];
                 if (span < 0.001) {
                     printf "%-38s %6d msgs %6.2f s to exit | session %6.3f s      - msg/s      - MB/s | peak %.1f MB\n",
                            l, n, b - a, span, kb / 1024;
                     span = 1e9;
                 } else
                 printf "%-38s %6d msgs %6.2f s to exit | session %6.3f s %6.0f msg/s %6.1f MB/s | peak %.1f MB\n",
                        l, n, b - a, span, n / span, bytes / span / 1048576, kb / 1024;
                 printf "%.1f %.1f\n", bytes / span / 1048576, kb / 1024 > "/dev/stderr";
                 printf "%.0f\n", (span < 1e9 ? n / span : 0) > "/dev/stderr" }' 2>"$work/last2"
    head -1 "$work/last2" >"$work/last"
    tail -1 "$work/last2" >"$work/last_rate"
}

# bound LABEL JOBS: the one-round-trip bound (bound_client.exe, straight on
# Winsock) against the sink just started, its span rate beside corvane's
# run just before it (in $work/last_rate), and their ratio
bound() {
    local label=$1 jobs=$2 before
    before=$(grep -c '^session' "$work/sink.log" || true)
    wine "$build/bin/bound_client.exe" "Z:$work/port" "$jobs" 4096 >"$work/bound.log" 2>&1 || true
    for _ in $(seq 50); do
        [ "$(grep -c '^session' "$work/sink.log" || true)" -gt "$before" ] && break
        sleep 0.02
    done
    if [ "$(grep -c '^session' "$work/sink.log" || true)" -le "$before" ]; then
        echo "$label: the bound reached no sink: $(tail -1 "$work/bound.log")"
        return
    fi
    grep '^session' "$work/sink.log" | tail -1 |
        awk -v l="$label" -v c="$(cat "$work/last_rate")" \
            '{ n = $3; span = $7; r = span > 0 ? n / span : 0;
               printf "%-38s %6d msgs | session %6.3f s %6.0f msg/s | corvane %6.0f msg/s = %.2f of the bound\n",
                      l, n, span, r, c, (r > 0 ? c / r : 0);
               printf "%.0f %.0f\n", c, r > "/dev/stderr" }' 2>>"$work/pairs"
}

# syscalls LABEL CMD...: system calls and wine server requests per job of
# a run of 200 jobs under strace (every thread of the wine process), counted
# from the first job's MAIL FROM to the last one's, so start-up and the
# queue's loading are left out.  A request is a write to the thread's
# request pipe (its reply the read that follows).
syscalls() {
    local label=$1
    shift
    strace -f -y -o "$work/strace.log" "$@" >"$work/run.log" 2>&1 || true
    awk -v l="$label" '
        /MAIL FROM/ && /sendmsg|send\(/ { if (!first) first = NR; last = NR; jobs++ }
        { line[NR] = $0 }
        END {
            for (i = first; i < last; i++) {
                t = line[i]; sub(/^[0-9]+ +/, "", t);
                if (t ~ /resumed>/ || t ~ /^\+\+\+|^---/) continue;
                calls++;
                if (t ~ /^(write|writev)\([0-9]+<pipe:/) req++;
            }
            if (jobs < 2) { printf "%-44s no jobs seen\n", l; exit }
            printf "%-44s %5.1f system calls, %4.1f wine server requests per job\n",
                   l, calls / (jobs - 1), req / (jobs - 1) }' "$work/strace.log"
}

# winsock LABEL: Winsock calls per job over 200 jobs, from Wine's trace
winsock() {
    base 0
    /usr/bin/python3 "$here/bench_queue.py" "$base/queue" 200 4096
    WINEDEBUG=trace+winsock wine "$exe" --base "$base" run --headless --until-idle \
        >"$work/run.log" 2>"$work/ws.log" || true
    # API entry points only; sock_ioctl, server_* and async_* are Wine's own steps inside them
    # one entry line per call (the send and receive calls also trace their status)
    grep -v ' status ' "$work/ws.log" | grep -o 'trace:winsock:[A-Za-z0-9_]*' |
        grep -Ev 'sock_ioctl|server_|async_|inet_ntop|WSAStartup|WSACleanup' |
        sed 's/trace:winsock://' | sort | uniq -c | sort -rn >"$work/ws.count"
    awk -v l="$1" '{ total += $1; what = what sprintf(" %s %d", $2, $1) }
        END { printf "%-44s %5.1f Winsock calls per job (%s )\n", l, total / 200, what }' "$work/ws.count"
}

# an empty queue: what Wine and the host cost before and after the walk
start_sink delack plain
base 5
mkdir -p "$base/queue"
t0=$(date +%s.%N)
wine "$exe" --base "$base" run --headless --until-idle >/dev/null 2>&1 || true
t1=$(date +%s.%N)
empty=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
echo "== empty queue: $empty s from start to exit (Wine's start-up included)"

[ "$quick" = big ] || [ "$quick" = bound ] || echo "== 1000 x 4 KB through corvane.exe, one session"
for ack in delack quickack; do
    [ "$quick" = big ] || [ "$quick" = bound ] && break
    for offer in plain pipe chunk; do
        start_sink "$ack" "$offer"
        for pause in 5 0; do
            run "$ack, offer $offer, QUEUE_PAUSE $pause" 1000 4096 "$pause"
        done
    done
done

if [ "$quick" != big ]; then
    echo "== against the one-round-trip bound (bound_client.exe, Winsock alone): span rates, offer chunk, QUEUE_PAUSE 0"
    for jobs in 1000 10000; do
        [ "$quick" = quick ] && [ "$jobs" = 10000 ] && break
        for ack in delack quickack; do
            # alternated rounds: on a busy machine one pair alone says little
            : >"$work/pairs"
            for round in $(seq "${BOUND_ROUNDS:-3}"); do
                start_sink "$ack" chunk
                run "corvane, $jobs jobs, $ack, round $round" "$jobs" 4096 0
                start_sink "$ack" chunk
                bound "bound, $jobs jobs, $ack, round $round" "$jobs"
            done
            awk -v l="$jobs jobs, $ack" '{ if ($1 > c) c = $1; if ($2 > b) b = $2 }
                END { printf "  %s, best of %d rounds: corvane %.0f msg/s, bound %.0f msg/s, ratio %.2f\n",
                             l, NR, c, b, (b > 0 ? c / b : 0) }' "$work/pairs"
        done
    done
fi
if [ "$quick" != big ] && command -v strace >/dev/null; then
    echo "== system calls and wine server requests per job (200 x 4 KB, sink with delayed ACKs, QUEUE_PAUSE 0)"
    for offer in chunk pipe plain; do
        start_sink delack "$offer"
        base 0
        /usr/bin/python3 "$here/bench_queue.py" "$base/queue" 200 4096
        syscalls "corvane, offer $offer" wine "$exe" --base "$base" run --headless --until-idle
    done
    start_sink delack chunk
    syscalls "bound, offer chunk" wine "$build/bin/bound_client.exe" "Z:$work/port" 200 4096
fi

[ "$quick" = big ] || [ "$quick" = bound ] || echo "== Winsock calls per job (200 x 4 KB, sink with delayed ACKs)"
for offer in plain pipe chunk; do
    [ "$quick" = big ] || [ "$quick" = bound ] && break
    start_sink delack "$offer"
    winsock "offer $offer"
done

if [ "$quick" = "" ]; then
    echo "== 10,000 x 4 KB through corvane.exe"
    for ack in delack quickack; do
        start_sink "$ack" chunk
        run "$ack, offer chunk, QUEUE_PAUSE 0" 10000 4096 0
    done
    start_sink delack plain
    run "delack, offer plain, QUEUE_PAUSE 5" 10000 4096 5
fi

if [ "$quick" != quick ]; then
    big=${BIG_MB:-100}
    echo "== one $big MB message through corvane.exe, against one of 1 KB and the raw tcp_puts rate"
    # the best of BIG_ROUNDS (3) of each: on a busy machine one run alone says little
    rounds=${BIG_ROUNDS:-3}
    start_sink delack plain
    raw=0
    for _ in $(seq "$rounds"); do
        wine "$build/bin/relay_bench.exe" "Z:$work/port" puts 100 | tee "$work/raw"
        raw=$(sed -n 's/.* \([0-9.]*\) MB\/s.*/\1/p' "$work/raw" |
              awk -v b="$raw" '{ print ($1 > b ? $1 : b) }')
    done
    for offer in plain chunk; do
        start_sink delack "$offer"
        run "1 KB, offer $offer" 1 1024 0
        small=$(cut -d' ' -f2 "$work/last")
        best=0 peak=0
        for _ in $(seq "$rounds"); do
            run "$big MB, offer $offer" 1 $((big * 1024 * 1024)) 0
            read -r mbs kb <"$work/last"
            if awk -v m="$mbs" -v b="$best" 'BEGIN { exit !(m > b) }'; then
                best=$mbs peak=$kb
            fi
        done
        [ "$best" = 0 ] && continue
        awk -v m="$best" -v r="${raw:-0}" -v s="$small" -v b="$peak" -v o="$offer" -v mb="$big" -v n="$rounds" \
            'BEGIN { printf "  %d MB, offer %s, best of %d: %.0f MB/s, %.0f %% of the raw tcp_puts rate (best %.0f MB/s), peak memory %+.1f MB against 1 KB\n",
                            mb, o, n, m, (r > 0 ? 100 * m / r : 0), r, b - s }'
    done
fi

[ "$quick" = big ] || [ "$quick" = bound ] && exit 0
if [ -e "$build/bin/queue_bench.exe" ]; then
    echo "== the host's queue cost per job alone (queue_bench.exe, an instantly answering stand-in)"
    bash "$here/../host/queue_bench.sh" "$build"
fi

echo "== the module alone, in-memory test host (relay_bench.exe)"
for ack in delack quickack; do
    for offer in plain chunk; do
        start_sink "$ack" "$offer"
        echo "-- $ack, offer $offer"
        wine "$build/bin/relay_bench.exe" "Z:$work/port"
    done
done
stop_sink
echo "== sinks"
cat "$work/sink.log"
