/*
 * machine.h - the SMTP session as one state machine: greeting, EHLO (or
 * HELO), STARTTLS and the renewed EHLO, AUTH, then per job RSET, MAIL,
 * RCPT, DATA, CONTENT, and QUIT at the end.
 *
 * Every state has a row in the state table: a send function, a judge, a
 * lost handler, the reading, the phrase a lost reply is told with, and
 * the reply classes that answer its command.  The dispatcher
 * (session_run) calls send; when it returns SS_AWAIT_REPLY the dispatcher
 * reads one whole reply (smtp_read_reply, with the state's reading).  A
 * reply that does not answer the command (a 250 to DATA, a 354 to RCPT)
 * is a session out of step and goes the way of a reply that could not be
 * read: to lost, or to session_fail with the row's phrase.  A 421 is the
 * server closing the channel: session_fail as well.  Any other reply goes
 * to judge.  Whatever they return is the next state, set by
 * session_set_state, the only place the state changes; it traces every
 * move by name in the session transcript.  A run stops in SS_READY
 * (greeted, no job under way), SS_JOB_END (the job's outcome is set) or
 * SS_CLOSED (the connection is gone).
 *
 * A job's envelope goes as groups (relay/pipeline.cpp): RSET, MAIL, every
 * RCPT and DATA (or the BDAT chunk) are written while the window allows
 * (ENVELOPE_WINDOW commands with PIPELINING, else one) and nothing is
 * waiting for its reply; the states RSET, MAIL, RCPT and DATA then judge
 * the replies in order.  One command at a time is the same machine with a
 * window of one.  pipelined() is the one place that chooses the window.
 *
 * A job ends in exactly one explicit outcome (JOB_* of relay/relay.h), set
 * through one of the funnels below: a state never leaves a text for a
 * later state to judge, and no state tells the host how a job ended: the
 * walk does, from the outcome.  A session that breaks ends in one place,
 * session_fail: the connection closed, the walk told to stop, the job on
 * the wire kept queued with the reason.
 *
 * Adding a state: add it to enum session_state (before SS_READY), give it
 * a row in k_states (relay/machine.cpp), and let an existing state return
 * it.  Send and judge stay apart, so the envelope can send several
 * commands and judge their replies in turn.  Adding an AUTH mechanism: a
 * row in the mechanism table (relay/auth.cpp); the AUTH states need no
 * change.
 *
 * Threads: a session is driven by one thread: the poll thread for the
 * walk (relay/queue.cpp), the host's calling thread for ETRN
 * (relay/etrn.cpp) and for the check of the smart host (relay/check.cpp).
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
    /* the envelope: each writes the next group when no reply is due, then
       judges its command's reply */
    SS_RSET,
    SS_MAIL,
    SS_RCPT,
    SS_DATA,
    SS_CONTENT,
    SS_BDAT,  /* the chunks of a large message, once its envelope is accepted */
    SS_CHUNK, /* a BDAT chunk's reply; the last one's is the final reply */
    SS_DOT,   /* the lone "." a DATA taken with no recipient waits for */
    SS_QUIT,
    /* where a run stops */
    SS_READY,
    SS_JOB_END,
    SS_CLOSED,
    SS_STATE_COUNT
};

/* Returned by a send function: read the reply and judge it. */
enum { SS_AWAIT_REPLY = -1 };

/* Reply classes that answer a command (session_state_def.answers). */
enum { ANSWER_2XX = 1 << 2, ANSWER_3XX = 1 << 3, ANSWER_4XX = 1 << 4, ANSWER_5XX = 1 << 5 };

struct session_state_def {
    const char *name; /* traced: "EHLO", "AUTH_REPLY" */
    int (*send)(smtp_session *s);
    int (*judge)(smtp_session *s); /* s->reply, s->reply_code hold the reply */
    int (*lost)(smtp_session *s);  /* NULL: session_fail with the phrase */
    int reading;                   /* READ_STRICT, READ_GREETING or READ_EHLO */
    const char *phrase;            /* a lost reply: "<phrase> <peer><why>" */
    const char *write_phrase;      /* a failed write, when it is told otherwise */
    unsigned answers;              /* ANSWER_*: the classes that fit; 0 any reply */
    int answer_code;               /* and this one code besides (354 to DATA) */
    int counter_4xx, counter_5xx;  /* counted for a refusal of the class, 0 none */
};

/* The row of a state (a state outside the enum gets the CLOSED row). */
const session_state_def &session_state_row(int state);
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

/* ---- the funnels every job ending goes through; each returns SS_JOB_END
   (SS_CLOSED for session_fail outside a job).  They set the outcome only;
   the walk tells the host.  A failure's one console line is its report
   (report_failure, session_report), given by the funnel that takes the
   text. */
int job_delivered(smtp_session *s);
int job_keep_queued(smtp_session *s);
int job_failed_for_good(smtp_session *s);
/*
 * The one place a session breaks: a read that failed (time-out, close,
 * malformed, out of step), a write that failed, a 421, a failed greeting
 * or handshake.  text is told once: reported for the whole job (when the
 * job has no ending yet, or waits already) and logged with kind; the
 * connection is closed without QUIT; s->tcpip_error ends the walk.  The
 * job on the wire stays queued unless the server had already ended it.
 */
int session_fail(smtp_session *s, char kind, const char *text);
/* session_fail with "<phrase> <peer><why the last read failed>". */
int session_lost(smtp_session *s, const char *phrase);
/* A write of the command of state failed: session_lost with its phrase. */
int session_send_failed(smtp_session *s, int state);
/*
 * A refusal told once: the log entry "<command> answered '<reply>'" (kind
 * "W" for a 4xx, "E" otherwise), the state's counter for the class, and
 * the reply as a report text of scope (REPORT_JOB, REPORT_RECIPIENT; 0 no
 * report).
 */
void session_refusal(smtp_session *s, const char *command, int scope);

/* A report for the whole job and a log entry of kind ("E" or "W"), one
   text: what an administrator reads in both places. */
void session_report(smtp_session *s, char kind, const char *text);
/* The general log of the session's settings (NULL when none). */
const char *session_log_file(const smtp_session *s);

/* States other files contribute (relay/auth.cpp, relay/job.cpp,
   relay/pipeline.cpp). */
int auth_send(smtp_session *s);
int auth_judge(smtp_session *s);
int auth_lost(smtp_session *s);
int auth_reply_send(smtp_session *s);
int envelope_send(smtp_session *s);  /* RSET, MAIL, RCPT, DATA, CHUNK */
int envelope_judge(smtp_session *s); /* the same five */
int content_send(smtp_session *s);
int content_judge(smtp_session *s);
int bdat_send(smtp_session *s);
int dot_send(smtp_session *s);
int dot_judge(smtp_session *s);
/* The state after the TLS step: AUTH, or a job ending when TLS was
   required and not had (relay/machine.cpp). */
int after_tls(smtp_session *s);
/* The state after a successful AUTH (or none): MAIL in a job, else READY. */
int after_auth(smtp_session *s);

#endif
