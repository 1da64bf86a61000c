/*
 * eventlog.h - where the service's lines go: the Event Log (an event
 * source of the Application log whose message table is this program's)
 * and the general log file.
 *
 * eventlog_register/unregister change the machine's registry and need an
 * administrator.  eventlog_open/report/close and genlog_append may be
 * called from any thread; genlog_append serialises its writers.
 */
#ifndef CV_HOST_EVENTLOG_H
#define CV_HOST_EVENTLOG_H

#include <cstddef>

#include "host/winservice/events.h"

/* The source's key under the Application log (in HKEY_LOCAL_MACHINE). */
#define EVENTLOG_KEY_PREFIX "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\"

/* Make source an event source whose messages come from message_file
   (this program); false with a reason, also when another program's
   source has that name. */
bool eventlog_register(const char *source, const char *message_file, char *why, size_t why_size);
/* Remove the source's key when its messages are this program's (a
   corvane.exe); true when it is gone (or was never there), false when it
   stays. */
bool eventlog_unregister(const char *source);

/* Report events as source from now on; eventlog_report does nothing
   before this or after eventlog_close. */
void eventlog_open(const char *source);
void eventlog_report(const event_record &ev);
void eventlog_close();

/* A progress line of the host's queue as its event, if it is one (the
   disk is full, a report was sent, ...); before eventlog_open the source
   is the default service name's.  For every face of the host: the
   service, the window, the headless run.  Returns the line's log kind. */
char eventlog_host_line(const char *line);

/* The general log file for genlog_append; NULL or "" writes nothing. */
void genlog_set_file(const char *path);
/* One entry "K YYYYMMDD HHMMSS THREAD text" (local time, the calling
   thread's id in hex), the file opened, appended and closed each time. */
void genlog_append(char kind, const char *text);

#endif
