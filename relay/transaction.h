/*
 * transaction.h - the job transaction: its states, its working record and
 * the state functions that other files (session set-up and AUTH, content)
 * contribute.
 *
 * The machine runs on the poll thread only, one job at a time.  Each state
 * function does its step and returns the next state; the two endings
 * (TX_NET_FAILURE, TX_REPLY_END) set t->result and return TX_DONE.
 */
#ifndef CV_RELAY_TRANSACTION_H
#define CV_RELAY_TRANSACTION_H

#include "config/settings.h"
#include "smtp/smtp.h"
#include "module/host_api.h"
#include "tcpip/tcpip.h"

enum tx_state {
    TX_RSET,
    TX_AUTH_CRAM_MD5,
    TX_AUTH_LOGIN,
    TX_AUTH_PLAIN,
    TX_MAIL,
    TX_MAIL_REPLY,
    TX_RCPT,
    TX_DATA,
    TX_CONTENT,
    TX_PIPELINE, /* RSET, MAIL, every RCPT and DATA or BDAT in one write, then their replies */
    TX_NET_FAILURE,
    TX_REPLY_END,
    TX_DONE, /* an ending has set the result */
    TX_STATE_COUNT
};

/* "RSET", "MAIL_REPLY", ...; "?" for a value outside the enum. */
const char *tx_state_name(int state);

enum { TX_BUFFER_SIZE = 8192, TX_SENDER_SIZE = 256, TX_QUALIFY_SIZE = 512 };

/*
 * One job's working storage.  Too big for the poll thread's 20 KB stack,
 * so process_job takes it from the tracked heap (tag 6830).
 */
struct transaction {
    tcp_connection *conn;
    host_job job;
    const settings_snapshot *cfg; /* the walk's snapshot (or own_cfg), never NULL */
    unsigned *caps;               /* the session capability flags */
    job_record info;              /* job_get_info; recipients come into it too */
    int accepted;                 /* recipients the server took */
    int result;                   /* set by the endings: 1, 0 or -1 */
    char sender[TX_SENDER_SIZE];
    char qualify_a[TX_QUALIFY_SIZE];
    char qualify_b[TX_QUALIFY_SIZE];
    char reply[TX_BUFFER_SIZE];   /* every reply; the text REPLY_END judges */
    char command[TX_BUFFER_SIZE]; /* RCPT TO, texts of content and AUTH */
    char peer[TX_BUFFER_SIZE];    /* tcp_getpeername, filled before a message names it */
    char line[TX_BUFFER_SIZE];    /* the sending pass's line buffer */
    char out[TX_BUFFER_SIZE];     /* message data gathered into large writes */
    int chunks;                   /* BDAT commands the content went out with */
    bool pipelining;              /* this job's envelope goes as one group */
    bool chunking;                /* and its message as BDAT chunks with it */
    bool rset;                    /* the group begins with RSET (a later job) */
    unsigned char *kinds;         /* per recipient of the group: RK_* */
    int kinds_count, kinds_room;
    char held[TX_BUFFER_SIZE]; /* the ending's text while later replies are read */
    settings_snapshot own_cfg; /* used when no walk snapshot is set */
};

/* What became of one recipient when its RCPT TO was formatted. */
enum { RK_SENT = 1, RK_LINE_BREAK, RK_TOO_LONG };

/*
 * The steps of the envelope, shared by the one-at-a-time exchange and the
 * pipelined one (relay/pipeline.cpp).  The judges take the reply in
 * t->reply and return the next state: TX_MAIL / TX_RCPT / TX_CONTENT to go
 * on, TX_REPLY_END or TX_DONE as an ending.
 */
int tx_judge_rset(transaction *t);
int tx_judge_mail(transaction *t);
int tx_judge_rcpt(transaction *t);  /* per recipient; TX_RCPT goes on */
int tx_judge_data(transaction *t);  /* the reply to DATA */
int tx_judge_final(transaction *t); /* the reply to the end of the message */
/* MAIL FROM into t->reply: 1, or 0 when it cannot be sent (reported). */
int tx_mail_command(transaction *t);
/* RCPT TO for the current recipient into t->command: RK_*. */
int tx_rcpt_command(transaction *t);
/* A recipient refused here (RK_LINE_BREAK or RK_TOO_LONG); TX_RCPT. */
int tx_refuse_recipient(transaction *t, int kind);

/* The pipelined exchange of one job (relay/pipeline.cpp): the whole
   envelope (with RSET first when t->rset) in one write, DATA or the
   message as BDAT chunks behind it, then every reply judged in order. */
int state_pipeline(transaction *t);

/* Fill t->peer with the server's name. */
void tx_peer_name(transaction *t);
/* "<what> <peer name>" into t->reply, reported for the whole job; returns
   TX_NET_FAILURE.  what is e.g. "Network failure after RSET with". */
int tx_network_failure(transaction *t, const char *what);
/* Read a reply into t->reply (size 8192) with its line end removed, so
   reports, console lines and log entries carry none; the count or -1. */
int tx_read_reply(transaction *t);

/* Set by a transaction that ends with result 0 and wants the walk to stop
   after it, leaving the rest of the queue untouched (cleared per walk). */
extern thread_local int t_end_walk;

/* The session capability flags of queue servicing.  The walk's settings
   are t_smtp_settings (smtp.h). */
extern unsigned g_session_caps;

/*
 * Session set-up of the first job of a session (STARTTLS, renewed
 * greeting, choice of AUTH).  Returns the first state: TX_MAIL, one of the
 * AUTH states or TX_NET_FAILURE.  When the renewed greeting failed the
 * connection is already closed; it sets t_session_closed (smtp.h) so the
 * walk sends no QUIT on it.
 */
int session_setup(transaction *t);
/* The AUTH states; each returns the next state (TX_MAIL or an ending). */
int state_auth_cram_md5(transaction *t);
int state_auth_login(transaction *t);
int state_auth_plain(transaction *t);

/* The sending half of CONTENT (content.cpp): Received header, the
   message, end of data, final reply read into t->reply.  1 when the reply
   is there; 0 after a network failure already reported for the whole job. */
int send_message_content(transaction *t);
/* The same message as BDAT chunks gathered in chunk (BDAT_CHUNK_SIZE + 1
   bytes): no dot-stuffing, no end-of-data line, t->chunks commands, the
   last one LAST.  Sends only (the replies are the caller's); 1 when all
   went out, 0 after a write failure (not reported). */
int send_message_chunks(transaction *t, char *chunk);

/* The first pass over the header block: corrected From / Reply-To texts
   (empty when nothing needs correcting).  Always 1. */
int scan_originator_headers(host_job job, char *from_out, char *reply_to_out, int size);
/* Kind 1 "From:", 2 "Reply-To:".  1 when the header held an address
   (out = corrected text, or empty when none needed it), 0 otherwise. */
int correct_address_header(const char *header, int kind, char *out, int size);

#endif
