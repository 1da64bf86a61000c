/*
 * transaction.h - one job's working record inside a session (s->tx while
 * the job is under way), and the content pass the CONTENT state uses.
 *
 * The record belongs to process_job, which takes it from the tracked heap
 * (the poll thread's stack is 20 KB) once per walk and reuses it for every
 * job.  Runs on the poll thread only.
 */
#ifndef CV_RELAY_TRANSACTION_H
#define CV_RELAY_TRANSACTION_H

#include "config/settings.h"
#include "module/host_api.h"
#include "relay/machine.h"
#include "relay/relay.h"
#include "smtp/smtp.h"
#include "tcpip/tcpip.h"

enum { TX_BUFFER_SIZE = 8192, TX_SENDER_SIZE = 256, TX_QUALIFY_SIZE = 512 };

struct transaction {
    smtp_session *s;
    host_job job;
    job_record info; /* job_get_info; recipients come into it too */
    int accepted;    /* recipients the server took */
    int outcome;     /* JOB_* (relay/relay.h), set by the funnels (relay/machine.h) */
    char sender[TX_SENDER_SIZE];
    char qualify_a[TX_QUALIFY_SIZE];
    char qualify_b[TX_QUALIFY_SIZE];
    char line[TX_BUFFER_SIZE]; /* the sending pass's line buffer */
    char out[TX_BUFFER_SIZE];  /* message data gathered into large writes */
    int chunks;                /* BDAT commands the message went out with */

    /* the envelope's groups (relay/pipeline.cpp) */
    int window;                /* commands one group may hold: 1, or ENVELOPE_WINDOW */
    bool rset;                 /* it begins with RSET (a later job) */
    bool chunking;             /* the message goes as BDAT chunks */
    bool chunks_with_envelope; /* behind the envelope, in its last group (it fits one chunk) */
    char *chunk;               /* the chunk buffer: job_chunk_room's */
    unsigned char *kinds;      /* per recipient asked: RK_*, tracked (tag 6831) */
    int kinds_count, kinds_room;
    bool rset_sent, mail_sent, tail_sent; /* written: RSET, MAIL, DATA or the chunk */
    bool rset_judged, mail_judged, tail_judged;
    bool rcpts_done;    /* the host has no recipient after the last asked */
    int rcpt_judged;    /* recipients whose reply (or local refusal) is judged */
    int cursor;         /* the host's current recipient, -1 before the first */
    int due;            /* replies written and not read yet */
    int chunk_index;    /* BDAT: replies read */
    bool cursor_only;   /* the host cannot go back: one RCPT a group */
    bool chunk_refused; /* held is a refused chunk's reply */
    int held_code;
    char held[SESSION_TEXT_SIZE];
    char mail_line[TX_SENDER_SIZE + 64]; /* the MAIL FROM sent, for the judge's log */

    /* the message as it goes (content.cpp) */
    long long octets; /* its count (measure_message), 0 not counted yet */
    int rendered;     /* the BDAT form kept whole in chunk: its length, else 0 */
    struct {
        bool received_taken, inserted_taken;
        char received[256]; /* the Received header's date */
        char inserted[128]; /* an inserted Date header's */
    } dates;
};

/* Commands one pipelined group holds at most before its replies are read
   (RFC 2920 section 3.1: a client that writes on without reading can
   deadlock against a server whose replies fill the connection). */
enum { ENVELOPE_WINDOW = 100 };

/* The chunk buffer (BDAT_CHUNK_SIZE + 1 bytes) every job of the walk on
   this thread reuses, taken on first use; NULL when out of memory. */
char *job_chunk_room();

/* What became of one recipient when its RCPT TO was formatted. */
enum { RK_SENT = 1, RK_LINE_BREAK, RK_TOO_LONG };

/* MAIL FROM into s->command: SS_MAIL, or a job ending (funnelled) when the
   sender cannot be sent (relay/job.cpp). */
int mail_command(smtp_session *s);
/* The address SMTP_Sender puts in MAIL FROM and From: (the signed-in
   mailbox for "login", when the user name is an address), NULL when the
   job's own sender goes. */
const char *sender_rewrite(const settings_snapshot *cfg);
/* RCPT TO for the current recipient into s->command: RK_*. */
int rcpt_command(smtp_session *s);
/* The judges of the envelope's replies (relay/job.cpp): the next state of
   one command at a time, or an ending (funnelled).  s->command holds the
   command the reply answers. */
int rset_judge(smtp_session *s);
int mail_judge(smtp_session *s);
int rcpt_judge(smtp_session *s);
int data_judge(smtp_session *s);
/* A recipient refused here (RK_LINE_BREAK or RK_TOO_LONG); SS_RCPT. */
int refuse_recipient(smtp_session *s, int kind);
/* The one choice of the exchange: the session offers PIPELINING and
   SMTP_Pipelining allows it: the envelope goes in groups of up to
   ENVELOPE_WINDOW commands, as far as the host's recipient cursor allows
   (relay/pipeline.cpp); otherwise one command at a time. */
bool pipelined(const smtp_session *s);

/* The octets the message goes out as, in the form of the exchange
   (t->chunking): the Received header and the repairs included, without
   DATA's doubled dots and end of data (RFC 1870), so that SIZE is never
   below what goes.  A pass that sends nothing, then job_rewind.  With keep
   (BDAT_CHUNK_SIZE + 1 bytes) a BDAT form that fits is kept there
   (t->rendered) for send_message_chunks. */
long long measure_message(transaction *t, char *keep);
/* The sending half of CONTENT (content.cpp): Received header, the
   message, the end-of-data line.  1 when all was sent. */
int send_message_content(transaction *t);
/* The same message as BDAT chunks gathered in chunk (BDAT_CHUNK_SIZE + 1
   bytes): no dot-stuffing, no end-of-data line, t->chunks commands, the
   last one LAST.  Sends only; 1 when all went out. */
int send_message_chunks(transaction *t, char *chunk);

/* The first pass over the header block: corrected From / Reply-To texts
   (empty when nothing needs correcting), and (from_raw, when not NULL)
   the From header's addresses as they came, size bytes.  Always 1. */
int scan_originator_headers(host_job job, char *from_out, char *reply_to_out, int size,
                            char *from_raw = nullptr);
/* Kind 1 "From:", 2 "Reply-To:".  1 when the header held an address
   (out = corrected text, or empty when none needed it or the corrected
   text would not fit size), 0 otherwise. */
int correct_address_header(const char *header, int kind, char *out, int size);

#endif
