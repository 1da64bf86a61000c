/*
 * throttle.h - which replies are not the message's fault: a provider
 * throttling the sender (a table of reply patterns, configurable, with the
 * known ones built in), and a 530 to a transaction command (the session
 * lacks a login or TLS).  Either keeps every job queued uncharged and ends
 * the walk.  Pure code (no Windows header).
 */
#ifndef CV_SMTP_THROTTLE_H
#define CV_SMTP_THROTTLE_H

#include <cstddef>
#include <cstdint>

enum { THROTTLE_MAX = 24, THROTTLE_TEXT_SIZE = 96 };

/* One pattern: wildcards (support/text.h wildcard_match) on the reply
   code, the enhanced status code and the text after them. */
struct throttle_pattern {
    char code[8];
    char enhanced[16];
    char text[THROTTLE_TEXT_SIZE];
};

struct throttle_table {
    throttle_pattern patterns[THROTTLE_MAX];
    int count;
};

/* What a reply to MAIL, RCPT, DATA or the end of data means. */
enum reply_verdict {
    RV_MESSAGE = 0,  /* the job's own business: judged as always */
    RV_THROTTLE = 1, /* the provider throttles this sender: wait and back off */
    RV_NEEDS_LOGIN,  /* 530: authentication required */
    RV_NEEDS_TLS     /* 530: must issue STARTTLS first */
};

/* The table shipped: 432 4.3.2, 421 4.7.*, 450 4.2.1, 550 5.4.5, 554 5.2.0
 *SubmissionQuota*. */
void throttle_defaults(throttle_table *t);
/*
 * One SMTP_Throttle line: "CODE [ENHANCED [TEXT]]" (each a wildcard;
 * missing parts match anything), or "none", which empties the table
 * (the shipped patterns and those given before).  1 taken, 0 refused
 * with why (a code that is not three characters of digits and wildcards,
 * or a full table).
 */
int throttle_add(throttle_table *t, const char *line, char *why, size_t why_size);
/* The verdict on a reply's first line ("554 5.2.0 text"). */
int judge_reply(const throttle_table *t, const char *reply);
/* The wait after the level-th throttle in a row (level 1: 60 s), doubling
   up to an hour. */
int64_t throttle_backoff(int level);
/* The pattern as written back: "432 4.3.2 *" into out. */
void throttle_pattern_text(const throttle_pattern &p, char *out, size_t size);

#endif
