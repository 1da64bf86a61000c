/*
 * smtp.h - the SMTP reply reader and session operations.
 *
 * The TCP/IP-error flag is per thread: the poll thread's flag is the
 * walk's, and ETRN (run on the host's thread) keeps its own, so an ETRN run
 * beside a walk never changes the walk's flag.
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
    CAP_CHUNKING = 0x200    /* RFC 3030 BDAT */
};

/* Set by a network failure in the current poll (or ETRN run) of this thread. */
extern thread_local int t_tcpip_error;

/*
 * 1 once smtp_open / smtp_hello of this thread has closed (or disposed of)
 * the connection it was given; cleared when smtp_open starts.  The walk
 * reads it to send no QUIT on a connection that is already gone.
 */
extern thread_local int t_session_closed;

/*
 * The settings this thread's SMTP session uses (HELO/MYNAME, SMTP_CONNFLAGS
 * bit 16): the walk (or ETRN run) points it at its snapshot for the run.
 * When NULL, smtp_hello takes a snapshot of its own.
 */
struct settings_snapshot;
extern thread_local const settings_snapshot *t_smtp_settings;

/*
 * Read one whole reply; buffer gets its first line.  The count of the
 * first line's tcp_gets, or -1 when a read fails or the reply runs past
 * 1000 lines / 64 KB (so a server cannot hold the walk forever).
 */
int smtp_read_reply(tcp_connection *c, char *buffer, int size);
/* EHLO (or HELO) and the capability flags; 1, or -1 with c closed and the failure shown. */
int smtp_hello(tcp_connection *c, const char *host, int esmtp, unsigned *caps);
/* Connect (TLS from the start with connflags bit 8), greeting, hello; 1 or -1
   (c disposed of or closed). */
int smtp_open(tcp_connection *c, const char *host, int port, int esmtp, unsigned *caps,
              unsigned connflags);
/* QUIT and close; always 1. */
int smtp_quit(tcp_connection *c);

/*
 * Read one line: its first piece goes to buffer (size bytes), the rest of a
 * line longer than that is read and dropped.  *bytes (when not NULL) grows
 * by everything read.  The count of the first piece, or -1 when a read
 * fails or *bytes runs past REPLY_MAX_BYTES (smtp/caps.h).
 */
int smtp_read_line(tcp_connection *c, char *buffer, int size, long *bytes);

/*
 * POP3 login before the SMTP session (POP3_AUTH): 1 logged in, below 1 a
 * failure (the walk counts it as a connection failure).
 */
int pop3_before_smtp(const char *host, const char *user, const char *password, int port,
                     unsigned connflags);

#endif
