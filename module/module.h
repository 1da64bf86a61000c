/*
 * module.h - module-wide state (module/state.cpp) and the small services
 * every layer uses.
 *
 * Plain data shared between the host's threads, the pane and the poll
 * thread.  The one-byte flags are written whole and read once a second by
 * the poll thread, so std::atomic<uint8_t> with relaxed order is enough.
 */
#ifndef CV_MODULE_MODULE_H
#define CV_MODULE_MODULE_H

#include <windows.h>
#include <atomic>
#include <cstdint>

#include "module/timebase.h"
#include "resources/resource.h" /* CTR_* counters, IDC_* controls of the pane */

extern HINSTANCE g_module_instance; /* resources, window classes */
extern int g_tcp_instance;          /* tcp_startup result */
extern void *g_stats_category;      /* stats_create_category result */
extern std::atomic<HWND> g_status_window;
extern std::atomic<uint8_t> g_active;      /* 1 */
extern std::atomic<uint8_t> g_paused;      /* 0 */
extern std::atomic<uint8_t> g_forced_poll; /* 0 */

/* After a change of the flags (a forced poll, active, paused): the poll
   thread looks at them now instead of at its next once-a-second check.
   Any thread. */
void poll_wake();
/* The poll thread's wait between checks: ms, or less when woken. */
void poll_wait(unsigned ms);
/* Next poll time (local seconds); written by the poll thread, read by the pane. */
extern std::atomic<local_time_t> g_next_poll_time;

/* stats_increment on the module's category. */
void count(int counter);

/* Load string-table entry id into buf (size bytes); returns buf ("" when missing). */
char *load_string(int id, char *buf, int size);

/* Show text on the status line when the pane exists (never a format). */
void set_status_text(const char *text);

#endif
