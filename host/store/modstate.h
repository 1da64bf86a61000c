/*
 * modstate.h - the module's durable state kept by the host: a few named
 * one-line values (the pace of each smart host) in MODSTATE.DAT of the
 * base directory, replaced whole at every change, so a crash leaves the
 * old file or the new one.  And the last session-level ending the module
 * told, with the wait it named, for the headless runs.
 *
 * Called on the module's poll thread (and the command line's thread);
 * a lock keeps them apart.
 */
#ifndef CV_HOST_MODSTATE_H
#define CV_HOST_MODSTATE_H

#include <cstdint>
#include <string>

/* The value under key into out (size bytes): its length, 0 when none. */
int modstate_load(const char *base, const char *key, char *out, int size);
/* Store a value (one line) under key: true once the file holds it. */
bool modstate_save(const char *base, const char *key, const char *value);

/* One line per smart host whose pace is kept ("smtp.example:587: 12 sent in
   the last minute, 140 recipients in the last day"), for the queue listing;
   now is seconds since 1970 (UTC). */
std::string modstate_pace_lines(const char *base, int64_t now);

/* A session-level ending as the module told it. */
struct session_ending {
    int kind = 0; /* the module's kind; 0: none since the last take */
    std::string text;
    long wait = 0;     /* seconds the next walk is worth waiting */
    uint64_t tick = 0; /* GetTickCount64 when it was told */
};
void modstate_note_ending(int kind, const char *text, long wait);
/* The last ending told, and forget it. */
session_ending modstate_take_ending();

#endif
