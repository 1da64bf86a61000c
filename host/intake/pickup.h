/*
 * pickup.h - the pickup door: a folder watched for .eml files, each taken
 * into the queue as pickup_parse.h reads it.
 *
 * A file is taken only when it can be opened exclusively (its writer has
 * closed it) and was last written a second ago or earlier, an empty one
 * 30 seconds ago (under Wine a Linux writer's open file does not keep the
 * exclusive open out); one still open or that young is left and looked
 * at again a second later.
 * The exclusive handle is kept while the job is queued (flushed) and the
 * file is deleted through it afterwards: a crash in between leaves the
 * file, so it is queued once more at the next start (at most one
 * duplicate, never a loss), and no other host process can take it at the
 * same time.  A file that cannot be understood moves to the badmail
 * folder with NAME.bad beside it saying why.  Every accepted file, every
 * bad file and every trouble is told once ("pickup: ...") to the line
 * function the face gave the intake (intake.h), which sends it to its
 * console, general log and Event Log.
 *
 * The watcher thread waits for change notifications of the folder and
 * looks at it whole every PICKUP_RESCAN seconds as well (a notification
 * can be lost, a network folder may give none).
 */
#ifndef CV_HOST_INTAKE_PICKUP_H
#define CV_HOST_INTAKE_PICKUP_H

#include <cstddef>
#include <string>

#include "host/services/hostconf.h"

/* A line of the door ("pickup: ..."); called from the watcher's thread. */
typedef void (*pickup_line_fn)(const char *line);

struct pickup_settings {
    bool enabled = false;
    char folder[HOST_PATH_MAX] = "";
    char badmail[HOST_PATH_MAX] = "";
    int rescan_seconds = 30;
};

/* The PICKUP_ keys of CORVANE.INI, folders made absolute against the
   base; false with the reason in why. */
bool pickup_settings_load(const host_config &cfg, pickup_settings &s, char *why, size_t why_size);
/* The same, and the pickup folder made when the door is on. */
bool pickup_settings_ready(const host_config &cfg, pickup_settings &s, char *why, size_t why_size);

struct pickup_pass_result {
    int taken = 0;  /* queued and deleted */
    int bad = 0;    /* moved to badmail */
    int busy = 0;   /* still open elsewhere: looked at again soon */
    int failed = 0; /* left for now (the queue or the folder refused) */
};
/* One look at the folder: every .eml file that can be taken now. */
pickup_pass_result pickup_pass(const host_config &cfg, const pickup_settings &s,
                               pickup_line_fn line);

/* Passes until no file is busy, a second apart, at most ten more (a run
   until idle, which has no watcher); the counts of all of them. */
pickup_pass_result pickup_take_waiting(const host_config &cfg, const pickup_settings &s,
                                       pickup_line_fn line);

/* Load the settings, make the folder and start the watcher (its first
   look at once).  true also when the door is off (nothing started);
   false with the reason in why. */
bool pickup_start(const host_config *cfg, pickup_line_fn line, char *why, size_t why_size);
/* Stop the watcher after the file it is taking (before the queue is
   wound down for good). */
void pickup_stop();

/* The lines of `check` for the pickup door (its settings, or why they
   are refused). */
std::string pickup_describe(const host_config &cfg);

#endif
