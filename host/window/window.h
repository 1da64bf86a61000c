/*
 * window.h - the host's main window: the module's status pane, a
 * statistics panel, a queue summary and the menus that drive the module.
 * Runs on the calling thread (the user-interface thread) until the window
 * is closed.  The window never waits for the queue lock or anything the
 * poll thread holds: the queue summary reads the folder without a lock and
 * the statistics are read with a try-lock.
 */
#ifndef CV_HOST_WINDOW_H
#define CV_HOST_WINDOW_H

#include "host/services/modhost.h"

/* Menu command ids. */
enum {
    IDM_CONFIGURE = 40001,
    IDM_POLL_NOW,
    IDM_PAUSE,
    IDM_ACTIVE,
    IDM_ETRN,
    IDM_COPY_CONSOLE,
    IDM_EXIT,
    IDM_CHECK_SMART_HOST,
    IDM_QUEUE_VIEW /* 40009 */
};

/* Create the window with the module's pane and run the message loop;
   exit_after > 0 closes it after that many seconds (tests).  Returns the
   process exit code. */
int run_main_window(module_host &m, int exit_after);

/* The resize notice for a change of the pane's room (48 bytes). */
void build_resize_notice(unsigned char *notice, int dw, int dh, int new_width);

#endif
