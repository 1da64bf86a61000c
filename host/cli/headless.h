/*
 * headless.h - relaying without a window: until the queue is idle, or for
 * a while as a service's loop does.  The module has been started with the
 * echo hooks installed (echo.h); progress goes to standard output.
 */
#ifndef CV_HOST_HEADLESS_H
#define CV_HOST_HEADLESS_H

#include "host/services/modhost.h"

/* Process exit codes of corvane.exe. */
enum { EXIT_OK = 0, EXIT_JOBS = 1, EXIT_USAGE = 2, EXIT_MODULE = 3, EXIT_QUEUE = 4 };

/*
 * Walk until a walk leaves nothing due, the queue cannot be written
 * (queue_trouble: the caller reports it), or until a walk makes no progress
 * (nothing delivered, nothing failed for good: the next walk would only
 * repeat it, e.g. a refused login).  EXIT_OK, EXIT_JOBS (something failed,
 * waits, made no progress or stalled), EXIT_USAGE (a refused setting),
 * EXIT_MODULE (the module never began a walk).
 */
int headless_until_idle(module_host &m);
/* The first walk at once, later ones on the module's interval; EXIT_JOBS
   as above and also when no walk ran in that time. */
int headless_for(module_host &m, int seconds);

#endif
