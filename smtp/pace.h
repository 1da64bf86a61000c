/*
 * pace.h - the pace of one smart host: messages in the last minute,
 * recipients in the last day, and the back-off after a throttle reply.
 * The record is the host's durable state (a one-line text form), so the
 * limits hold across walks and restarts.  Pure code (no Windows header);
 * times are the caller's seconds (the module's time base).
 */
#ifndef CV_SMTP_PACE_H
#define CV_SMTP_PACE_H

#include <cstddef>
#include <cstdint>

enum {
    PACE_RECENT_MAX = 600, /* messages a minute the limit may name */
    PACE_BUCKET_SECONDS = 900,
    PACE_BUCKETS = 96, /* a day in quarter hours */
    PACE_TEXT_SIZE = 16384
};

/* 0: no limit. */
struct pace_limits {
    long per_minute;
    long rcpts_per_day;
};

struct pace_record {
    int64_t recent[PACE_RECENT_MAX]; /* send times, oldest first */
    int recent_count;
    int64_t bucket_start[PACE_BUCKETS]; /* quarter hour a bucket counts, 0 unused */
    long bucket_rcpts[PACE_BUCKETS];
    int64_t throttle_until; /* no walk to this host before it */
    int throttle_level;     /* throttles in a row, 0 after a delivery */
};

/* Why a job must wait. */
enum { PACE_GO = 0, PACE_MINUTE, PACE_DAY, PACE_THROTTLED };

void pace_reset(pace_record *r);
/* PACE_GO, or why the next message must wait, with the seconds to wait
   in *wait. */
int pace_check(const pace_record *r, const pace_limits &l, int64_t now, int64_t *wait);
/* A message went with rcpts accepted recipients (a delivery ends the
   throttle back-off). */
void pace_note(pace_record *r, int64_t now, int rcpts);
/* The provider throttled: the next walk waits throttle_backoff of the
   level reached.  Returns the wait. */
int64_t pace_throttled(pace_record *r, int64_t now);
int pace_sent_last_minute(const pace_record *r, int64_t now);
long pace_rcpts_last_day(const pace_record *r, int64_t now);

/* One line without line end (what is older than its window left out);
   false when out is too small. */
bool pace_to_text(const pace_record *r, int64_t now, char *out, size_t size);
/* false (r reset) when text is not a pace line. */
bool pace_from_text(pace_record *r, const char *text);

/* "12 sent in the last minute (limit 30), 140 recipients in the last day
   (limit 10000)" or "no limit", with a throttle wait when there is one. */
void pace_summary(const pace_record *r, const pace_limits &l, int64_t now, char *out, size_t size);

#endif
