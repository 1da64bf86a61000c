/*
 * machine.h - the SMTP session as one state machine: greeting, EHLO (or
 * HELO), STARTTLS and the renewed EHLO, AUTH, then per job RSET, MAIL,
 * RCPT, DATA, CONTENT, and QUIT at the end.
 *
 * Every state has a send function and a judge function.  The dispatcher
 * (session_run) calls send; when it returns SS_AWAIT_REPLY the dispatcher
 * reads one whole reply (smtp_read_reply, with the state's reading) and
 * hands it to judge, or to lost when no usable reply came.  Whatever they
 * return is the next state, set by session_set_state, the only place the
 * state changes; it traces every move by name in the session transcript.
 * A run stops in SS_READY (greeted, no job under way), SS_JOB_END (the
 * job's outcome is set) or SS_CLOSED (the connection is gone).
 *
 * A job ends in exactly one explicit outcome, set through one of the
 * funnels below (job_delivered, job_keep_queued, job_failed_for_good,
 * job_network_failure): a state never leaves a text for a later state to
 * judge.  s->end_walk and s->tcpip_error tell the walk to stop.
 *
 * Adding a state: add it to enum session_state (before SS_READY), give it
 * a row in k_states (relay/machine.cpp) with its name, send, judge, lost
 * and reading, and let an existing state return it.  Send and judge stay
 * apart, so a pipelined exchange can send several commands and judge their
 * replies in turn.  Adding an AUTH mechanism: a row in the mechanism table
 * (relay/auth.cpp); the AUTH states need no change.
 *
 * Threads: a session is driven by one thread (the poll thread for the
 * walk, the host's calling thread for ETRN).
 */
#ifndef CV_RELAY_MACHINE_H
#define CV_RELAY_MACHINE_H

#include "smtp/smtp.h"

enum session_state {
    SS_GREETING,
    SS_EHLO,
    SS_HELO,
    SS_STARTTLS,
    SS_TLS_EHLO,   /* EHLO again once STARTTLS is through (or refused) */
    SS_AUTH,       /* AUTH <mechanism> [initial response] */
    SS_AUTH_REPLY, /* the answer to a 334 challenge */
    SS_RSET,
    SS_MAIL,
    SS_RCPT,
    SS_DATA,
    SS_CONTENT,
    SS_PIPELINE,    /* RSET, MAIL, every RCPT and DATA (or the BDAT chunks) in one write */
    SS_GROUP_REPLY, /* the group's next reply */
    SS_GROUP_DOT,   /* the lone "." a DATA taken with no recipient waits for */
    SS_BDAT,        /* the chunks of a large message, once its envelope is accepted */
    SS_QUIT,
    /* where a run stops */
    SS_READY,
    SS_JOB_END,
    SS_CLOSED,
    SS_STATE_COUNT
};

/* Returned by a send function: read the reply and judge it. */
enum { SS_AWAIT_REPLY = -1 };

struct session_state_def {
    const char *name; /* traced: "EHLO", "AUTH_REPLY" */
    int (*send)(smtp_session *s);
    int (*judge)(smtp_session *s); /* s->reply, s->reply_code hold the reply */
    int (*lost)(smtp_session *s);  /* s->reply_result says what went wrong */
    int reading;                   /* READ_STRICT, READ_GREETING or READ_EHLO */
};

/* "EHLO", "RCPT", ...; "?" outside the enum. */
const char *session_state_name(int state);
/* The one state setter: traces "state FROM -> TO" and sets s->state. */
void session_set_state(smtp_session *s, int state);
/* Run from state until a stopping state; returns it. */
int session_run(smtp_session *s, int state);

/*
 * Connect, read the greeting, EHLO (HELO when EHLO is not known).  1 open
 * and greeted (s->caps set); 0 no connection (s->note says why when there
 * is more to say than that, e.g. a refused certificate; nothing shown or
 * logged yet); -1 the greeting or EHLO/HELO failed: the connection is
 * closed, the failure shown and logged, and s->note holds its text.
 * Without a job the machine itself shows nothing on the console: it logs,
 * and leaves s->note for its caller to show (session_open does).
 *
 * The set-up alone, without a job (s->tx NULL), as a check of the smart
 * host: session_run (s, SS_STARTTLS) ends in SS_READY once STARTTLS (when
 * asked for) and AUTH (when a password is set) went through, and otherwise
 * in SS_JOB_END or SS_CLOSED with s->note saying why; no mail is sent.
 */
int session_open(smtp_session *s);
/* QUIT (when the connection is still there) and close. */
void session_quit(smtp_session *s);

/* Job outcomes, set by the funnels. */
enum job_outcome {
    JO_NONE,
    JO_DELIVERED,
    JO_KEEP_QUEUED,
    JO_FAILED_FOR_GOOD /* job_fail (job, 1) has been called */
};

/* ---- the funnels every job ending goes through; each returns SS_JOB_END */
int job_delivered(smtp_session *s);
/* The funnels show nothing: a failure's one console line is its report
   (report_failure, session_report), given before the funnel is called. */
int job_keep_queued(smtp_session *s);
int job_failed_for_good(smtp_session *s);
/* "<what> <peer><why>" reported for the whole job and logged "E" (text
   NULL: reported already); the job stays queued and the walk ends (TCP/IP
   error). */
int job_network_failure(smtp_session *s, const char *what);
/* The same with the reason the last read failed appended. */
int job_reply_lost(smtp_session *s, const char *what);

/* A report for the whole job and a log entry of kind ("E" or "W"), one
   text: what an administrator reads in both places. */
void session_report(smtp_session *s, char kind, const char *text);
/* The general log of the session's settings (NULL when none). */
const char *session_log_file(const smtp_session *s);

/* States other files contribute (relay/auth.cpp, relay/job.cpp). */
int auth_send(smtp_session *s);
int auth_judge(smtp_session *s);
int auth_lost(smtp_session *s);
int auth_reply_send(smtp_session *s);
int rset_send(smtp_session *s);
int rset_judge(smtp_session *s);
int mail_send(smtp_session *s);
int mail_judge(smtp_session *s);
int rcpt_send(smtp_session *s);
int rcpt_judge(smtp_session *s);
int rcpt_lost(smtp_session *s);
int data_send(smtp_session *s);
int data_judge(smtp_session *s);
int content_send(smtp_session *s);
int content_judge(smtp_session *s);
/* The pipelined group (relay/pipeline.cpp). */
int pipeline_send(smtp_session *s);
int group_reply_send(smtp_session *s);
int group_judge(smtp_session *s);
int group_lost(smtp_session *s);
int group_dot_send(smtp_session *s);
int bdat_send(smtp_session *s);
int group_dot_end(smtp_session *s);
/* The state after the TLS step: AUTH, or a job ending when TLS was
   required and not had (relay/machine.cpp). */
int after_tls(smtp_session *s);
/* The state after a successful AUTH (or none): MAIL in a job, else READY. */
int after_auth(smtp_session *s);

#endif
