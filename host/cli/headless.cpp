/*
 * headless.cpp - the headless runs: forced walks, waited for by the end of
 * the module's poll (told after the session's QUIT is answered), so that a
 * run spends no time sleeping, and a watchdog that tells a stalled walk.
 */
#include "host/cli/headless.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/cli/echo.h"
#include "host/store/queue.h"
#include "host/services/services.h"
#include "host/store/modstate.h"

namespace
{
/* A pace a run waits for; a longer wait (a day's limit, a throttle's
   back-off) ends the run and is left to the service or the next run. */
enum { STALL_SECONDS = 120, WAKE_MS = 250, PACE_WAIT_SECONDS = 120 };

enum wait_result { WAIT_POLLED, WAIT_STALLED, WAIT_NEVER_BEGAN };

/* Seconds without a sign from the module before a walk counts as stalled;
   CORVANE_STALL_SECONDS shortens it for tests. */
unsigned stall_ms()
{
    const char *v = getenv("CORVANE_STALL_SECONDS");
    long s = v ? strtol(v, nullptr, 10) : 0;
    return static_cast<unsigned>(s > 0 && s <= 3600 ? s : long{STALL_SECONDS}) * 1000u;
}

/* A number that moves whenever the walk does anything with the queue. */
long queue_motion()
{
    queue_activity a = queue_activity_get();
    return a.jobs_seen + a.walks + host_job_calls();
}

/* Wait until more than `seen` polls have ended, while the module shows
   signs of life. */
wait_result wait_poll(long seen, unsigned limit_ms)
{
    long motion = queue_motion(), began = motion;
    uint64_t quiet_since = GetTickCount64();
    for (;;) {
        if (echo_wait_poll(seen, WAKE_MS))
            return WAIT_POLLED;
        long now_motion = queue_motion();
        if (now_motion != motion) {
            motion = now_motion;
            quiet_since = GetTickCount64();
        }
        uint64_t quiet = GetTickCount64() - quiet_since;
        if (echo_quiet_ms() < quiet)
            quiet = echo_quiet_ms();
        if (quiet >= limit_ms)
            return motion == began ? WAIT_NEVER_BEGAN : WAIT_STALLED;
    }
}

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    fflush(stdout);
}

int say_stalled(int walk, unsigned ms)
{
    say("host: walk %d has stalled: nothing moved for %u s; the last line from the module: "
        "\"%s\"\n",
        walk, ms / 1000, echo_last_line().c_str());
    return EXIT_JOBS;
}

int say_refused()
{
    say("host: the module relays nothing while a setting of CORVANE.INI is refused (see its "
        "warning above)\n");
    return EXIT_USAGE;
}
} // namespace

int headless_until_idle(module_host &m)
{
    unsigned limit = stall_ms();
    for (int walk = 1;; walk++) {
        queue_activity before = queue_activity_get();
        long seen = echo_polls(nullptr);
        modstate_take_ending(); /* only this walk's ending counts */
        m.state(1, SC_ACTIVATE | SC_UNPAUSE | SC_FORCE_POLL);
        wait_result r = wait_poll(seen, limit);
        if (r == WAIT_NEVER_BEGAN) {
            say("host: the module did not begin a walk within %u s\n", limit / 1000);
            return EXIT_MODULE;
        }
        if (r == WAIT_STALLED)
            return say_stalled(walk, limit);
        int outcome = POLL_WALKED;
        echo_polls(&outcome);
        if (outcome == POLL_REFUSED)
            return say_refused();
        queue_counts c = queue_count(queue_now());
        say("host: walk %d done: %d job(s) left, %d due, %d waiting for a retry\n", walk, c.jobs,
            c.due, c.waiting);
        if (c.due == 0 || queue_trouble())
            return EXIT_OK;
        session_ending e = modstate_take_ending();
        if (e.kind == CVX_END_PACED && e.wait > 0 && e.wait <= PACE_WAIT_SECONDS) {
            /* the smart host's pace: the jobs go once it lets them */
            say("host: walk %d ended paced; the next walk in %ld s\n", walk, e.wait);
            Sleep(static_cast<DWORD>(e.wait) * 1000u);
            continue;
        }
        if (e.kind != 0) {
            char waits[64] = "";
            if (e.wait > 0)
                snprintf(waits, sizeof waits, " %ld s", e.wait);
            say("host: walk %d ended for the session, not for a job (%s); the %d job(s) still due "
                "wait%s for the next run\n",
                walk, e.text.c_str(), c.due, waits);
            return EXIT_JOBS;
        }
        queue_activity after = queue_activity_get();
        if (after.delivered + after.failed == before.delivered + before.failed) {
            /* Another walk now would only repeat this one (a refused login
               once per job): leave the rest to the next run. */
            say("host: walk %d delivered nothing and failed nothing for good, so the %d job(s) "
                "still due wait for the next run; the last line from the module: \"%s\"\n",
                walk, c.due, echo_last_line().c_str());
            return EXIT_JOBS;
        }
    }
}

int headless_for(module_host &m, int seconds)
{
    uint64_t end = GetTickCount64() + static_cast<uint64_t>(seconds) * 1000u;
    long seen = echo_polls(nullptr), walks = 0;
    m.state(1, SC_FORCE_POLL);
    for (uint64_t now = GetTickCount64(); now < end; now = GetTickCount64()) {
        if (!echo_wait_poll(seen, static_cast<unsigned>(end - now)))
            break;
        int outcome = POLL_SKIPPED;
        seen = echo_polls(&outcome);
        if (outcome == POLL_REFUSED)
            return say_refused();
        if (outcome != POLL_WALKED)
            continue;
        walks++;
        queue_counts c = queue_count(queue_now());
        say("host: %ld walk(s); %d job(s) left, %d due\n", walks, c.jobs, c.due);
    }
    if (walks == 0) {
        say("host: no walk ran in %d s (the module is paused or inactive, or its first walk "
            "has not ended; the last line from the module: \"%s\")\n",
            seconds, echo_last_line().c_str());
        return EXIT_JOBS;
    }
    return EXIT_OK;
}
