/*
 * housekeep.h - keeping the base directory from growing without bound:
 * the general log rotated by size, delivery reports and session
 * transcripts removed once old.  The settings are [GENERAL]'s (hostconf.h):
 *   LOGSIZE          rotate the general log when it reaches this size
 *                    ("10M", "512K", bytes; 0: never)            10M
 *   LOGKEEP          rotated files kept (NAME.1 newest ... NAME.N)   5
 *   KEEPREPORTS      reports older than this are removed (0: kept)  30d
 *   KEEPTRANSCRIPTS  session transcripts (CV*.log in the
 *                    Session_Logging folder) older than this go     14d
 */
#ifndef CV_HOST_HOUSEKEEP_H
#define CV_HOST_HOUSEKEEP_H

#include <cstdint>

#include "host/services/hostconf.h"

/* Rotate path when it has reached max_bytes: NAME.keep goes, NAME.k
   becomes NAME.k+1, NAME becomes NAME.1.  A writer that holds the file
   open makes the rename fail; the next call tries again.  true when it
   rotated. */
bool log_rotate_if_due(const char *path, int64_t max_bytes, int keep);

/* After a walk: the general log rotated when due, and, at most once an
   hour, old reports and transcripts removed. */
void housekeeping_after_walk(const host_config &c);

/* "10M", "512K", "2G" or a number of bytes; -1 when it is none. */
int64_t parse_size(const char *text);

#endif
