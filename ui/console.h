/*
 * console.h - the console: the last 100 progress lines.
 *
 * console_printf may be called from any thread.  The list is guarded by
 * console_lock_object(), which the pane hands to its line-list control with
 * LM_SETLOCK, so painting and input never interleave with a change.  The
 * writer releases the lock before it sends LM_RESET / LM_SHOWITEM to the
 * control (the control takes the same lock on the pane's thread).
 */
#ifndef CV_UI_CONSOLE_H
#define CV_UI_CONSOLE_H

#include <windows.h>

#include "support/linelist.h"

enum { CONSOLE_MAX_LINES = 100, LM_RESET_MSG = 1614, LM_SHOWITEM_MSG = 1618 };

/* printf-style; returns the characters this call's format produced. */
int console_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* The console list (mode 0, items are tracked texts). */
line_list *console_list();
/* The lock that guards the list and the unfinished-line flag. */
CRITICAL_SECTION *console_lock_object();
/* Whether the last line is still unfinished. */
bool console_unfinished();
/* Hand the finished lines kept so far to the host's console_line, oldest
   first (a host that takes the extras after _cpmi_init sees init's lines
   too).  Any thread. */
void console_resend_to_host();
/* Drop every line (tests). */
void console_clear();

#endif
