/*
 * wake.h - the signal by which every way into the queue wakes the host
 * processes relaying from that queue, so that a new job leaves at once
 * instead of at the next poll.
 *
 * One named event per queue folder (after its full name, upper-cased),
 * in the global namespace so that a submitter in a user's session reaches
 * the service.  A relaying process (service, main window, headless --for)
 * listens; a submitter signals after its job is flushed.  Signalling when
 * nobody listens does nothing and says so.
 */
#ifndef CV_HOST_WAKE_H
#define CV_HOST_WAKE_H

#include <cstddef>

/* The event's name for a queue folder; false when it does not fit. */
bool wake_name(char *out, size_t size, const char *queue_folder);

/* Wake the processes listening on this queue; true when one listens.
   Called by queue_submit, the one way into the queue, and by the queue
   commands that make a job due. */
bool wake_relayers(const char *queue_folder);

/* Listen on this queue: fn(arg) runs on a thread of its own each time a
   wake-up arrives (several close together may come as one).  One listener
   per process; false when the event cannot be made. */
bool wake_listen(const char *queue_folder, void (*fn)(void *), void *arg);
/* Stop listening; fn is not called after this returns. */
void wake_unlisten();

/* The usual fn: a forced poll of the module (a module_host *), which a
   paused or inactive module skips. */
void wake_force_poll(void *module);

#endif
