/*
 * envelope.h - a queue job's envelope and delivery state, its text form on
 * disk, and the retry schedule.  Pure, no Windows header.
 *
 * The text form is a list of "key: value" lines ending with "end"; a file
 * without its "end" line is not an envelope (parse fails), so a torn write
 * can never pass for a job.  Values never hold CR or LF: texts handed in
 * are flattened to one line before they are stored.
 */
#ifndef CV_HOST_ENVELOPE_H
#define CV_HOST_ENVELOPE_H

#include <cstdint>
#include <string>
#include <vector>

enum { JOB_ID_MAX = 21 /* characters; the job record's id field holds 21 + NUL */ };

/* A recipient's standing across attempts. */
enum rcpt_state { RS_PENDING = 0, RS_DELIVERED = 1, RS_FAILED = 2 };
/* A job's standing. */
enum job_state { JS_QUEUED = 0, JS_DONE = 1, JS_FAILED = 2 };

struct envelope_rcpt {
    std::string address;
    int state = RS_PENDING;
    std::vector<std::string> texts; /* report texts of the last attempt */
};

struct envelope {
    std::string id;
    std::string sender;
    int64_t created = 0;      /* seconds since 1970, UTC */
    int64_t next_attempt = 0; /* due from this time on */
    int attempts = 0;
    int state = JS_QUEUED;
    bool held = false;              /* set by queue hold: never walked until released */
    std::vector<std::string> texts; /* whole-job report texts of the last attempt */
    std::vector<envelope_rcpt> rcpts;
};

enum { ENV_TEXT_MAX = 998, ENV_TEXTS_MAX = 16 };

std::string envelope_to_text(const envelope &e);
/* false when the text is not a whole envelope. */
bool envelope_from_text(const std::string &text, envelope &e);

/* Add a report text (flattened to one line, at most ENV_TEXT_MAX
   characters; the oldest is dropped beyond ENV_TEXTS_MAX). */
void add_text(std::vector<std::string> &texts, const char *text);

/* true when id is a job id this queue makes: 1..JOB_ID_MAX of [0-9A-Z]. */
bool valid_job_id(const char *id);

int count_pending(const envelope &e);

/* The retry schedule: delays in seconds after the 1st, 2nd, ... failed
   attempt; the last delay repeats. */
struct retry_policy {
    std::vector<int64_t> delays;
    int64_t max_age = 0; /* seconds after which a job fails for good */
};

/* "30s", "5m", "2h", "4d" or a plain number of seconds; -1 when invalid. */
int64_t parse_duration(const std::string &text);
/* "5m, 15m, 1h"; false (policy unchanged) when any item is invalid. */
bool parse_schedule(const std::string &text, retry_policy &p);
/* Delay before the attempt that follows attempts failed ones (attempts >= 1). */
int64_t retry_delay(const retry_policy &p, int attempts);

#endif
