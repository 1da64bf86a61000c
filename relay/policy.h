/*
 * policy.h - the sending policy of a walk: which smart host of the Host
 * list serves (failover, and the return to the first after
 * Host_ReturnAfter), its pace (messages a minute, recipients a day, the
 * back-off after a throttle reply), and the session-level endings that
 * keep every job queued: a throttle, a 530 to a transaction command, a
 * refused login, a walk ended by the pace.
 *
 * The pace record of each smart host is the host's durable state when our
 * host offers a store through its announced channel, else it is kept in
 * memory for the life of the process.  Runs on the poll thread (check
 * runs on the caller's thread and only reads).
 */
#ifndef CV_RELAY_POLICY_H
#define CV_RELAY_POLICY_H

#include "config/settings.h"
#include "smtp/pace.h"
#include "smtp/smtp.h"
#include "support/hostlist.h"

/* Session-level endings (s->session_end): no job is at fault. */
enum {
    SE_NONE = 0,
    SE_LOGIN_REFUSED,
    SE_THROTTLED,
    SE_NEEDS_LOGIN, /* 530: authentication required */
    SE_NEEDS_TLS,   /* 530: must issue STARTTLS */
    SE_PACED,       /* the smart host's pace is reached */
    SE_TLS_REQUIRED /* SMTP_RequireTLS and the session is not encrypted */
};

struct walk_policy {
    const settings_snapshot *base;    /* the walk's snapshot */
    host_list hosts;                  /* Host as a list (one item: the old single host) */
    int index;                        /* the smart host tried, then the one serving */
    int began;                        /* the one the walk began with */
    settings_snapshot host_cfg;       /* base with hosts[index]'s own keys applied */
    char key[HOSTLIST_NAME_SIZE + 8]; /* "name:port" of hosts[index]: its pace, its turn */
    pace_limits limits;
    pace_record pace; /* of hosts[index] */
    int ending;       /* SE_* that ended the walk */
    long wait;        /* seconds the next walk waits (paced, throttled) */
    char text[SESSION_NOTE_SIZE];
};

/* The list and the smart host to begin with.  false when Host is no list
   (the settings refuse it, so no walk gets here). */
bool policy_begin(walk_policy *p, const settings_snapshot *base);
/* Make hosts[i] the one tried: host_cfg, and its pace record. */
void policy_select(walk_policy *p, int i);
/* The session on host_cfg served (or the walk gave up on every host). */
void policy_served(walk_policy *p, bool served);
/* Before a job is opened: true when the pace lets one more message go to
   the smart host; false ends the walk (a console line says why). */
bool policy_admit(walk_policy *p);
/* A message went to the smart host with rcpts accepted recipients. */
void policy_delivered(walk_policy *p, int rcpts);
/* The walk ended at a session-level ending of the session: its wait is
   worked out (a throttle backs off) and kept. */
void policy_session_ended(walk_policy *p, const smtp_session *s);
/* After the walk: the host is told the ending and the wait, if any. */
void policy_end(walk_policy *p);
/* Seconds the poll thread waits before the next walk, 0 for POLL. */
long policy_next_walk_wait();

/*
 * The session machine's question for every reply to RSET, MAIL, RCPT,
 * DATA and the end of data: a throttle or a 530 ends the job as the
 * session's (s->session_end, s->note, s->end_walk set) and returns
 * SS_JOB_END; anything else returns -1 and the state judges the reply.
 */
int policy_judge_reply(smtp_session *s);

/* The pace of the smart host p->hosts[p->index] as check shows it. */
void policy_pace_text(const walk_policy *p, char *out, size_t size);

/* Whether our host took the session-level ending in place of the job's
   outcome (the job is then left as it was: no attempt, no new schedule). */
bool policy_host_takes_endings();

#endif
