/*
 * events.h - the host's Event Log events: their stable ids and the
 * reading of the module's console lines and the host's own progress lines
 * as general-log entries and events.
 *
 * Pure text work, no Windows header.  The ids are the full message ids of
 * the message table in events.mc (severity in the top two bits, the id an
 * operator sees in the low 16); eventlog.cpp checks that both agree.
 *
 * An event carries its facts as insertion strings, each at most
 * EVENT_STRING_SIZE - 1 characters, with control characters replaced by
 * blanks and "%%" broken up (the Event Log viewer would read "%%n" in an
 * insertion string as a reference to another message).  No line the
 * module or the host writes holds a password, and none is added here.
 */
#ifndef CV_HOST_EVENTS_H
#define CV_HOST_EVENTS_H

#include <cstddef>

enum {
    EVENT_SEV_INFO = 0x40000000u,
    EVENT_SEV_WARNING = 0x80000000u,
    EVENT_SEV_ERROR = 0xC0000000u,
    EVENT_SEV_MASK = 0xC0000000u
};

/* Insertion strings of each event, in order, are named beside it. */
enum event_id : unsigned {
    EV_NONE = 0,
    EV_STARTED = EVENT_SEV_INFO | 1000,                  /* service, base, smart host */
    EV_STOPPED = EVENT_SEV_INFO | 1001,                  /* service, what it did */
    EV_SETTINGS_REFUSED = EVENT_SEV_ERROR | 1002,        /* settings file, reason */
    EV_SMARTHOST_UNREACHABLE = EVENT_SEV_WARNING | 1003, /* smart host, line */
    EV_AUTH_REFUSED = EVENT_SEV_ERROR | 1004,            /* smart host, line */
    EV_CERT_REFUSED = EVENT_SEV_ERROR | 1005,            /* smart host, line */
    EV_QUEUE_UNWRITABLE = EVENT_SEV_ERROR | 1006,        /* what failed */
    EV_REPORT_SENT = EVENT_SEV_INFO | 1007,              /* job, report file or job */
    EV_ALREADY_RUNNING = EVENT_SEV_ERROR | 1008,         /* base, service */
    EV_MODULE_WARNING = EVENT_SEV_WARNING | 1009,        /* line */
    EV_MODULE_ERROR = EVENT_SEV_ERROR | 1010,            /* line */
    EV_QUEUE_RECOVERED = EVENT_SEV_INFO | 1011,          /* line */
    EV_HOST_WARNING = EVENT_SEV_WARNING | 1012,          /* line */
    EV_REPORT_UNDELIVERED = EVENT_SEV_WARNING | 1013,    /* report job, line */
    EV_PICKUP_ACCEPTED = EVENT_SEV_INFO | 1020,          /* file, line */
    EV_PICKUP_BADMAIL = EVENT_SEV_WARNING | 1021,        /* file, line */
    EV_SMTP_ACCEPTED = EVENT_SEV_INFO | 1030,            /* client, line */
    EV_SMTP_REFUSED = EVENT_SEV_WARNING | 1031,          /* client, line */
    EV_SMTP_DOOR_FAILED = EVENT_SEV_ERROR | 1032         /* line */
};

/* Every id above but EV_NONE, for the checks of the message table. */
extern const event_id k_event_ids[19];

enum { EVENT_STRINGS_MAX = 3, EVENT_STRING_SIZE = 256 };

struct event_record {
    event_id id = EV_NONE;
    int count = 0;
    char strings[EVENT_STRINGS_MAX][EVENT_STRING_SIZE] = {};
};

/* Start ev as id with no strings; event_add appends one (cut to size,
   made safe as said above; ignored past EVENT_STRINGS_MAX). */
void event_begin(event_record &ev, event_id id);
void event_add(event_record &ev, const char *text, size_t length = static_cast<size_t>(-1));

/* The general-log kind of a finished console line of the module ('T',
   'W' or 'E') and its event, if it is one (ev.id EV_NONE otherwise).
   smart_host names the configured smart host for lines that do not. */
char event_of_console_line(const char *line, const char *smart_host, event_record &ev);

/* The same for a progress line of the host's queue ("job ID: ...") or of
   the doors ("smtp: ...", "pickup: ..."). */
char event_of_host_line(const char *line, event_record &ev);

/* 'T', 'W' or 'E' for an id's severity. */
char event_kind(event_id id);

#endif
