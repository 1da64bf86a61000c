/*
 * state.cpp - module-wide state and the small services every layer uses:
 * statistics counting, string-table texts and the status line.
 */
#include "module/module.h"

#include "module/host.h"

HINSTANCE g_module_instance;
int g_tcp_instance;
void *g_stats_category;
std::atomic<HWND> g_status_window{nullptr};
std::atomic<uint8_t> g_active{1};
std::atomic<uint8_t> g_paused{0};
std::atomic<uint8_t> g_forced_poll{0};
std::atomic<local_time_t> g_next_poll_time{0};

namespace
{
/* Set by poll_wake, waited on by the poll thread between its checks. */
HANDLE wake_event()
{
    static HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr); /* thread-safe init */
    return e;
}
} // namespace

void poll_wake()
{
    SetEvent(wake_event());
}

void poll_wait(unsigned ms)
{
    WaitForSingleObject(wake_event(), ms);
}

void count(int counter)
{
    stats_increment(g_stats_category, counter, 1);
}

char *load_string(int id, char *buf, int size)
{
    if (size <= 0)
        return buf;
    buf[0] = 0;
    if (LoadStringA(g_module_instance, id, buf, size) <= 0)
        buf[0] = 0;
    return buf;
}

void set_status_text(const char *text)
{
    HWND pane = g_status_window.load();
    if (pane)
        SetDlgItemTextA(pane, IDC_STATUS_LINE, text);
}
