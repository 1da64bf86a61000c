/*
 * poll.h - the poll thread's body and the hooks its tests use.
 *
 * The hooks exist for tests only; production never sets them, and the
 * thread then behaves as a plain endless loop.
 */
#ifndef CV_RELAY_POLL_H
#define CV_RELAY_POLL_H

#include "module/timebase.h"

/* The thread body: banner, exit handler, then the once-a-second loop.
   Returns only after poll_request_stop (tests). */
void poll_thread_main();

/* Tests: the time between checks when nothing wakes the thread (0: 1 s). */
void poll_set_check_interval(unsigned ms);
/* Tests: run fn instead of service_queue (NULL: service_queue again). */
void poll_set_service_hook(void (*fn)());
/* Tests: make a running poll_thread_main return within about a second. */
void poll_request_stop();
/* Tests: clear the stop request before starting another thread. */
void poll_clear_stop();

/* "Idle: next poll %d:%02d:%02d" for time t into out (size bytes). */
void format_idle_text(char *out, int size, local_time_t t);

#endif
