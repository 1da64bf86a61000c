/*
 * echo.h - what the module tells the host, for the faces without a window:
 * its finished console lines on standard output as they come (in a timed
 * run batched: a write per fifth of a second, not per line), and the end
 * of each of its polls, which a headless run waits for instead of sleeping.
 *
 * echo_begin installs the hooks of g_host before the module is started (so
 * the warnings of its settings load are shown too); the hooks run on the
 * module's threads, every other call on any thread.
 */
#ifndef CV_HOST_ECHO_H
#define CV_HOST_ECHO_H

#include <cstdint>
#include <string>

enum echo_mode {
    ECHO_QUIET, /* lines are only remembered */
    ECHO_TIMED, /* "HH:MM:SS line" */
    ECHO_PLAIN  /* the line as it is */
};

void echo_begin(echo_mode mode);
/* Unhook (what is still buffered goes out); lines after this go nowhere. */
void echo_end();
/* One of the host's own lines on standard output, batched as the module's
   are in a timed run (ECHO_TIMED: out within about 0.2 s, the headless
   wait flushes), at once otherwise. */
void echo_print(const char *line);

/* Polls ended so far; *outcome (when not NULL) gets the last one's. */
long echo_polls(int *outcome);
/* Wait up to ms for more than `seen` polls to have ended; true when so. */
bool echo_wait_poll(long seen, unsigned ms);
/* Milliseconds since the module last said something (a line or a poll's end). */
uint64_t echo_quiet_ms();
/* The last line that tells more than how a job ended ("" before any). */
std::string echo_last_line();

#endif
