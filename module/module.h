/*
 * module.h - module-wide state owned by the entry points.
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

extern HINSTANCE g_module_instance; /* resources, window classes */
extern int g_tcp_instance;          /* tcp_startup result */
extern void *g_stats_category;      /* stats_create_category result */
extern std::atomic<HWND> g_status_window;
extern std::atomic<uint8_t> g_active;      /* 1 */
extern std::atomic<uint8_t> g_paused;      /* 0 */
extern std::atomic<uint8_t> g_forced_poll; /* 0 */

/* Statistics counter ids */
enum {
    CTR_JOBS = 2500,
    CTR_JOB_ERRORS = 2501,
    CTR_RCPT_4XX = 2502,
    CTR_TCP_ERRORS = 2503,
    CTR_CONNECT_FAILURES = 2504,
    CTR_RCPT_5XX = 2505,
    CTR_RCPTS = 2506,
    CTR_MAIL_4XX = 2507,
    CTR_MAIL_5XX = 2508,
    CTR_STARTTLS_FAILURES = 2509
};

/* stats_increment on the module's category. */
void count(int counter);

/* Load string-table entry id into buf (size bytes); returns buf ("" when missing). */
char *load_string(int id, char *buf, int size);

/* Status-window control ids */
enum {
    IDC_CONSOLE = 100,
    IDC_STATUS_LINE = 103,
    IDC_POLL_NOW = 201,
    IDC_PAUSE = 202,
    IDC_CONSOLE_PLACEHOLDER = 87
};

/* Show text on the status line when the pane exists (never a format). */
void set_status_text(const char *text);

#endif
