/*
 * echo.cpp - the module's console lines and poll ends, for headless runs.
 */
#include "host/echo.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "host/services.h"

namespace
{
struct echo_state {
    CRITICAL_SECTION lock;
    HANDLE polled = nullptr; /* set at every poll's end */
    echo_mode mode = ECHO_QUIET;
    long polls = 0;
    int outcome = 0;
    uint64_t last_sign = 0;
    char last_line[256] = "";
    echo_state()
    {
        InitializeCriticalSection(&lock);
        polled = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
};

echo_state &state()
{
    static echo_state s; /* thread-safe initialisation */
    return s;
}

struct echo_guard {
    echo_guard() { EnterCriticalSection(&state().lock); }
    ~echo_guard() { LeaveCriticalSection(&state().lock); }
    echo_guard(const echo_guard &) = delete;
    echo_guard &operator=(const echo_guard &) = delete;
};

/* A line that says why, not only how a job ended (" OK.", " failed."). */
bool tells_why(const char *line)
{
    while (*line == ' ')
        line++;
    static const char *const endings[] = {"", "OK.", "failed.", "[Failed]."};
    for (const char *e : endings)
        if (strcmp(line, e) == 0)
            return false;
    return true;
}

void on_line(const char *line)
{
    echo_state &s = state();
    echo_guard guard;
    s.last_sign = GetTickCount64();
    if (tells_why(line))
        snprintf(s.last_line, sizeof s.last_line, "%s", line);
    if (s.mode == ECHO_TIMED) {
        SYSTEMTIME t;
        GetLocalTime(&t);
        printf("%02u:%02u:%02u %s\n", t.wHour, t.wMinute, t.wSecond, line);
    } else if (s.mode == ECHO_PLAIN) {
        printf("%s\n", line);
    }
    if (s.mode != ECHO_QUIET)
        fflush(stdout);
}

void on_poll(int outcome)
{
    echo_state &s = state();
    echo_guard guard;
    s.last_sign = GetTickCount64();
    s.polls++;
    s.outcome = outcome;
    SetEvent(s.polled);
}
} // namespace

void echo_begin(echo_mode mode)
{
    echo_state &s = state();
    {
        echo_guard guard;
        s.mode = mode;
        s.last_sign = GetTickCount64();
    }
    g_host.console_line = on_line;
    g_host.poll_done = on_poll;
}

void echo_end()
{
    g_host.console_line = nullptr;
    g_host.poll_done = nullptr;
}

long echo_polls(int *outcome)
{
    echo_guard guard;
    if (outcome)
        *outcome = state().outcome;
    return state().polls;
}

bool echo_wait_poll(long seen, unsigned ms)
{
    echo_state &s = state();
    uint64_t until = GetTickCount64() + ms;
    for (;;) {
        {
            echo_guard guard;
            if (s.polls > seen)
                return true;
            ResetEvent(s.polled);
        }
        uint64_t now = GetTickCount64();
        if (now >= until)
            return false;
        /* The reset above happened under the lock that on_poll sets it
           under, so a poll ending now is not missed. */
        WaitForSingleObject(s.polled, static_cast<DWORD>(until - now));
    }
}

uint64_t echo_quiet_ms()
{
    echo_guard guard;
    return GetTickCount64() - state().last_sign;
}

std::string echo_last_line()
{
    echo_guard guard;
    return state().last_line;
}
