/*
 * poll.cpp - the poll thread: once a second, or at once when woken, it
 * checks whether a poll is due (or forced), services the queue when active
 * and not paused, and keeps the pane's status line current.
 */
#include "relay/poll.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "module/host.h"
#include "module/module.h"
#include "relay/policy.h"
#include "relay/relay.h"
#include "ui/console.h"
#include "version.h"

namespace
{
enum { POLL_STACK_COMMIT = 20480, CHECK_INTERVAL_MS = 1000 };

std::atomic<void (*)()> g_service_hook{nullptr};
std::atomic<bool> g_stop{false};
std::atomic<DWORD> g_check_ms{CHECK_INTERVAL_MS};

/* The refusal last shown, so that each due poll does not repeat it. */
char g_refusal_shown[SETTINGS_REFUSED_SIZE];

/* 1 when a refused setting stops the walk (said once per refusal). */
int refused_settings()
{
    char names[SETTINGS_REFUSED_SIZE];
    if (!settings_refused(names, sizeof names)) {
        g_refusal_shown[0] = 0;
        return 0;
    }
    if (strcmp(names, g_refusal_shown) != 0) {
        snprintf(g_refusal_shown, sizeof g_refusal_shown, "%s", names);
        console_printf("Not relaying: mend %s in CORVANE.INI (see the warning above).\n", names);
    }
    return 1;
}

long poll_interval()
{
    settings_lock();
    long poll = g_settings.poll;
    settings_unlock();
    return poll;
}

/* The flags the status line tells: active, and paused while active. */
int shown_flags()
{
    return (g_active.load() ? 1 : 0) | (g_paused.load() ? 2 : 0);
}

/* "Offline" while inactive, "Paused" while paused (no walk comes, so no
   next poll time is promised), else the idle text. */
void show_state(int flags)
{
    char text[64];
    if (!(flags & 1))
        snprintf(text, sizeof text, "%s", "Offline");
    else if (flags & 2)
        snprintf(text, sizeof text, "%s", "Paused");
    else
        format_idle_text(text, sizeof text, g_next_poll_time.load());
    set_status_text(text);
}

void run_poll()
{
    g_forced_poll = 0;
    char active[64];
    set_status_text(load_string(IDS_ACTIVE, active, sizeof active));
    int outcome = POLL_SKIPPED;
    if (g_active.load() && !g_paused.load()) {
        if (refused_settings()) {
            outcome = POLL_REFUSED;
        } else {
            outcome = POLL_WALKED;
            if (void (*hook)() = g_service_hook.load())
                hook();
            else
                service_queue();
        }
    }
    /* From the end of this poll: a long walk pushes the next one back.  A
       walk the pace or a throttle ended names the moment worth the next. */
    long wait = policy_next_walk_wait();
    g_next_poll_time = local_now() + (wait > 0 ? wait : poll_interval());
    show_state(shown_flags());
    host_poll_done(outcome);
}

DWORD WINAPI poll_thread_proc(LPVOID)
{
    poll_thread_main();
    return 0;
}
} // namespace

void format_idle_text(char *out, int size, local_time_t t)
{
    local_parts p = {};
    local_split(t, &p);
    snprintf(out, static_cast<size_t>(size), "Idle: next poll %d:%02d:%02d", p.hour, p.minute,
             p.second);
}

void poll_thread_main()
{
    console_printf("%s",
                   "Corvane Transport System, SMTP Relay Client Module v" CV_VERSION_TEXT ",\r\n");
    console_printf("%s", "Relays queued mail to the configured smart host.\r\n");
    console_printf("%s", "\r\n");
    atexit(free_settings);

    g_next_poll_time = local_now() + poll_interval();
    /* Remembered before anything is shown, so that a change made while the
       thread starts up is still seen. */
    int remembered = shown_flags();
    {
        char host[256];
        settings_lock();
        snprintf(host, sizeof host, "%s", g_settings.host ? g_settings.host : "");
        settings_unlock();
        set_status_text(host);
    }

    while (!g_stop.load()) {
        do {
            if (local_now() > g_next_poll_time.load() || g_forced_poll.load())
                run_poll();
            poll_wait(g_check_ms.load());
        } while (shown_flags() == remembered && !g_stop.load());
        if (shown_flags() != remembered) {
            remembered = shown_flags();
            show_state(remembered);
        }
    }
}

void poll_thread_start()
{
    /* Without STACK_SIZE_PARAM_IS_A_RESERVATION the size is what is
       committed; the reservation stays the process default.  The job's
       working record and buffers are on the tracked heap
       (relay/transaction.h), not on this stack. */
    DWORD id;
    HANDLE t = CreateThread(nullptr, POLL_STACK_COMMIT, poll_thread_proc, nullptr, 0, &id);
    if (t)
        CloseHandle(t);
}

void poll_set_check_interval(unsigned ms)
{
    g_check_ms = ms ? ms : static_cast<DWORD>(CHECK_INTERVAL_MS);
}

void poll_set_service_hook(void (*fn)())
{
    g_service_hook = fn;
}
void poll_request_stop()
{
    g_stop = true;
    poll_wake();
}
void poll_clear_stop()
{
    g_stop = false;
}
