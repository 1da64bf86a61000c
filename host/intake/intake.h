/*
 * intake.h - the doors through which applications hand mail to the host:
 * the SMTP door (smtpdoor.h) and the pickup folder.  Each face of the
 * host (the service, the main window, run --headless --for) opens them
 * after the queue and closes them before the queue.
 *
 * Every door puts a message into the queue with queue_submit (queue.h),
 * the one way in: it is flushed there before the door says "taken", and
 * the walk is woken from there.  A door's lines (each accepted message
 * once, each refusal once, trouble) go to the line function given here,
 * the same the queue's progress lines go to, so they reach the console,
 * the general log and the Event Log as the face sends them on.
 */
#ifndef CV_HOST_INTAKE_INTAKE_H
#define CV_HOST_INTAKE_INTAKE_H

#include <cstddef>
#include <string>

#include "host/services/hostconf.h"

/* A line of the doors; may be called from any of their threads. */
typedef void (*intake_line_fn)(const char *line);

/* Read [INTAKE] and open every door it configures; tcp is the loaded
   tcpip.dll.  false with a reason (a port already in use, a bad
   setting): the caller stops with it. */
bool intake_open(const host_config *cfg, void *tcp, intake_line_fn line, char *why,
                 size_t why_size);
/* Stop taking mail: listeners closed, sessions told 421 and ended, the
   doors' threads gone. */
void intake_close();

/* One look at the pickup folder without opening the doors (a run until
   idle, before its first walk): what waits there is queued.  false with
   a reason when the pickup door's settings are refused. */
bool intake_pickup_once(const host_config *cfg, intake_line_fn line, char *why, size_t why_size);

/* What the doors would do, a line each, for check (reads [INTAKE] itself;
   opens nothing). */
std::string intake_describe(const host_config *cfg, void *tcp);

/* One line of a door as the faces get it ("smtp: ...", "pickup: ..."). */
void intake_say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
