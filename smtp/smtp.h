/*
 * smtp.h - the record of one SMTP session and what smtp/ offers on it:
 * connecting, the reply reader, sending, closing, and the POP3 login.
 *
 * Whoever runs a session owns its record: the queue walk one per walk,
 * each ETRN run one of its own.  Every state of the session machine
 * (relay/machine.h) is handed the record; nothing about a session lives
 * anywhere else.  A record is used by one thread at a time.
 */
#ifndef CV_SMTP_SMTP_H
#define CV_SMTP_SMTP_H

#include "tcpip/tcpip.h"

enum {
    CAP_ESMTP = 0x01,
    CAP_SIZE = 0x02,
    CAP_8BITMIME = 0x04,
    CAP_ETRN = 0x08,
    CAP_CRAM_MD5 = 0x10,
    CAP_PLAIN = 0x20,
    CAP_LOGIN = 0x40,
    CAP_STARTTLS = 0x80,
    CAP_PIPELINING = 0x100, /* RFC 2920 */
    CAP_CHUNKING = 0x200,   /* RFC 3030 BDAT */
    CAP_XOAUTH2 = 0x400,
    CAP_OAUTHBEARER = 0x800
};

enum {
    SESSION_TEXT_SIZE = 8192, /* reply and command buffers */
    SESSION_NOTE_SIZE = 1024, /* a message about the session, server's words quoted */
    SESSION_PEER_SIZE = 512
};

struct settings_snapshot;
struct transaction;

/* How smtp_read_reply judges the lines of a reply. */
enum reply_reading {
    READ_STRICT,   /* every line by the reply grammar (smtp/replyparse.h), all
                      with the first line's code (RFC 5321 section 4.2.1) */
    READ_GREETING, /* any whole line: a readable greeting lets the session go on */
    READ_EHLO      /* a first line by the grammar, then any whole lines while
                      the fourth character is "-"; their flags into reply_caps */
};

/* Results of smtp_read_reply; all but READ_OK leave no usable reply. */
enum reply_result {
    READ_OK = 1,
    READ_FAILED = -1,     /* the read failed or the peer closed before a line */
    READ_TIMEOUT = -2,    /* no whole reply within the time-out */
    READ_CUT = -3,        /* the peer closed inside a line */
    READ_MALFORMED = -4,  /* a line that is not a reply line */
    READ_TOO_LONG = -5,   /* past REPLY_MAX_LINES or REPLY_MAX_BYTES (smtp/caps.h) */
    READ_OUT_OF_STEP = -6 /* a whole reply that does not answer the command (set by
                             the session machine, never by the reader) */
};

struct smtp_session {
    tcp_connection *conn;         /* NULL before the connect and once closed */
    const settings_snapshot *cfg; /* the run's snapshot, owned by the runner */
    const char *host;             /* the server: HOST, or an ETRN.DAT server line */
    int port;
    unsigned connflags; /* CF_* of this session: SMTP_CONNFLAGS, 0 for ETRN */
    int esmtp;
    unsigned caps; /* CAP_* of the last EHLO reply */
    bool encrypted;
    bool authenticated;
    bool closed;          /* the connection is gone: nothing more on it, no QUIT */
    bool tcpip_error;     /* a network failure: the walk ends after this job */
    bool end_walk;        /* the walk ends after this job, the rest stays queued */
    bool renewing;        /* greeting again after STARTTLS */
    bool set_up;          /* STARTTLS and AUTH went through before the first job */
    int session_end;      /* SE_* of relay/policy.h: the walk ends, no job at fault */
    int jobs;             /* jobs begun on this session */
    int accepted;         /* recipients the server took for the last job */
    int state;            /* the machine's state (relay/machine.h) */
    int auth_mech;        /* index into the AUTH mechanism table, -1 none */
    int auth_step;        /* challenges answered in this AUTH exchange */
    bool auth_cached;     /* the bearer token sent came from the token cache */
    bool auth_renew;      /* that token was refused: AUTH once more with a fresh one */
    char auth_status[32]; /* "status" of a bearer mechanism's JSON error challenge */
    transaction *tx;      /* the job under way; NULL outside a job */

    int reply_result;                /* reply_result of the last read */
    int reply_code;                  /* 200 to 599 for a well-formed first line, else 0 */
    unsigned reply_caps;             /* READ_EHLO: flags of the extension lines */
    char reply[SESSION_TEXT_SIZE];   /* first line of the last reply, no line end,
                                        control characters shown as "?" */
    char command[SESSION_TEXT_SIZE]; /* a command being built; wiped after a secret */
    char raw[SESSION_TEXT_SIZE];     /* the reader's first line as it came */
    char note[SESSION_NOTE_SIZE];    /* the message a failure reports and logs */
    char peer[SESSION_PEER_SIZE];    /* tcp_getpeername, filled by session_peer_name */
};

/* A fresh record for host:port; cfg must outlive it.  Nothing is opened. */
void session_init(smtp_session *s, const settings_snapshot *cfg, const char *host, int port,
                  int esmtp, unsigned connflags);
/* Create the connection and connect (TLS from the start with connflags
   bit 8).  1 connected; 0 failed, s->note says why, s->closed is set. */
int session_connect(smtp_session *s);
/* The one place a session's connection is closed; harmless when closed. */
void session_close(smtp_session *s);

/* Send text as it is (it carries its own "\r\n").  1 sent, 0 failed. */
int session_send(smtp_session *s, const char *text);
/*
 * Read one whole reply within the time-out (all its lines): s->reply gets
 * its first line, s->reply_code its code when the grammar holds.  Returns
 * a reply_result and stores it in s->reply_result.
 */
int smtp_read_reply(smtp_session *s, int reading);
/* The server's name ("host [address]") into s->peer; returns s->peer. */
const char *session_peer_name(smtp_session *s);
/* Why the last read failed, for messages: "" for a plain failure, else
   e.g. ": no whole reply within the time-out" or ": not a reply: '2x0'". */
void session_read_failure_text(const smtp_session *s, char *out, int size);
/* Why a TLS connection or handshake failed, from tcp_get_last_error: the
   TCP library's text (tcp_error_text) for a certificate refusal, injected
   plaintext or a time-out, "" for any other code.  The text lives in a
   per-thread buffer until the thread's next call. */
const char *tls_failure_reason(int code);
/* Why a connection could not be made, from tcp_get_last_error: refused,
   no answer within the time-out, a name that does not resolve, a host
   that cannot be reached, or the TLS reason; never "". */
const char *connect_failure_reason(int code);
/* A remark in the connection's session transcript (when logging is on). */
void session_trace(smtp_session *s, const char *text);

/*
 * Read one line: its first piece goes to buffer (size bytes), the rest of a
 * line longer than that is read and dropped.  *bytes (when not NULL) grows
 * by everything read.  The count of the first piece, or -1 when a read
 * fails or *bytes runs past REPLY_MAX_BYTES (smtp/caps.h).  *whole (when
 * not NULL) is set when the line arrived with its line feed.
 */
int smtp_read_line(tcp_connection *c, char *buffer, int size, long *bytes, int *whole = nullptr);

/*
 * POP3 login before the SMTP session (POP3_AUTH): 1 logged in, below 1 a
 * failure (the walk counts it as a connection failure).
 */
int pop3_before_smtp(const char *host, const char *user, const char *password, int port,
                     unsigned connflags);

#endif
