/*
 * echo.cpp - the module's console lines and poll ends, for headless runs.
 */
#include "host/cli/echo.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "host/services/localtime.h"
#include "host/services/services.h"

namespace
{
/* In a timed (headless) run standard output goes in batches: a line
   printed within FLUSH_MS of the last flush waits for the next one, which
   the headless wait makes at least every FLUSH_MS; a system call per line
   cost as much as a fifth of a job's own. */
enum { FLUSH_MS = 200 };

struct echo_state {
    CRITICAL_SECTION lock;
    HANDLE polled = nullptr; /* set at every poll's end */
    echo_mode mode = ECHO_QUIET;
    long polls = 0;
    int outcome = 0;
    uint64_t last_sign = 0;
    uint64_t flushed_at = 0; /* standard output's last flush */
    bool pending = false;    /* lines printed since */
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

/* Under the lock: flush standard output, or in a timed run only when the
   last flush is FLUSH_MS old (force: whatever the mode). */
void flush_out(echo_state &s, bool force)
{
    uint64_t now = GetTickCount64();
    if (!force && s.mode == ECHO_TIMED && now - s.flushed_at < FLUSH_MS) {
        s.pending = true;
        return;
    }
    fflush(stdout);
    s.flushed_at = now;
    s.pending = false;
}

/* A line on standard output by fwrite: the runtime's printf, fputs and
   fputc write a line end at once even into a buffered stream. */
void put_line(const char *stamp, const char *line)
{
    char text[1024];
    int n = snprintf(text, sizeof text, "%s%s\n", stamp, line);
    if (n >= 0 && n < static_cast<int>(sizeof text)) {
        fwrite(text, 1, static_cast<size_t>(n), stdout);
        return;
    }
    fwrite(stamp, 1, strlen(stamp), stdout);
    fwrite(line, 1, strlen(line), stdout);
    fwrite("\n", 1, 1, stdout);
}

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
        civil_time t = local_now();
        char stamp[16];
        snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", t.hour, t.minute, t.second);
        put_line(stamp, line);
    } else if (s.mode == ECHO_PLAIN) {
        put_line("", line);
    }
    if (s.mode != ECHO_QUIET)
        flush_out(s, false);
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
        if (mode == ECHO_TIMED) {
            /* the C library writes each printf of an unbuffered stream */
            fflush(stdout);
            setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
        }
    }
    g_host.console_line = on_line;
    g_host.poll_done = on_poll;
}

void echo_end()
{
    g_host.console_line = nullptr;
    g_host.poll_done = nullptr;
    echo_guard guard;
    flush_out(state(), true);
    state().mode = ECHO_QUIET; /* the host's lines from now on at once */
}

void echo_print(const char *line)
{
    echo_state &s = state();
    echo_guard guard;
    put_line("", line);
    flush_out(s, false);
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
            if (s.pending)
                flush_out(s, true);
            if (s.polls > seen)
                return true;
            ResetEvent(s.polled);
        }
        uint64_t now = GetTickCount64();
        if (now >= until)
            return false;
        /* The reset above happened under the lock that on_poll sets it
           under, so a poll ending now is not missed.  Woken at least every
           FLUSH_MS for the lines still in the buffer. */
        uint64_t slice = until - now < uint64_t{FLUSH_MS} ? until - now : uint64_t{FLUSH_MS};
        WaitForSingleObject(s.polled, static_cast<DWORD>(slice));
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
