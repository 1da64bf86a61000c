/*
 * consoletap.h - the module's console lines for a host without a visible
 * window.  The module shows its console only in its status pane, so the
 * tap creates the pane inside a hidden window and reads each line as the
 * pane's console control is told of it.
 *
 * A console line may be continued ("Servicing job X..." then " OK.") until
 * the next line starts, so a line is handed on once a newer one exists, or
 * after console_tap_tick finds it unchanged for a while (unless it ends in
 * "...", the module's mark of a line to be continued), or at
 * console_tap_close.  A line handed on early and then continued is handed
 * on again whole.
 *
 * Everything runs on the calling thread, which must keep dispatching its
 * messages (the poll thread waits for the control to take each line) and
 * must never wait for the queue lock meanwhile.  The sink is called on
 * that thread.
 */
#ifndef CV_HOST_CONSOLETAP_H
#define CV_HOST_CONSOLETAP_H

#include "host/modhost.h"

typedef void (*console_sink_fn)(const char *line);

/* Create the hidden window and the module's pane, after _cpmi_init and
   before _cpmi_startup, and hand on the lines written so far; false when
   either window cannot be made. */
bool console_tap_open(module_host &m, console_sink_fn sink);
/* Call about once a second. */
void console_tap_tick();
/* Hand on the pending line and destroy the windows. */
void console_tap_close();

#endif
