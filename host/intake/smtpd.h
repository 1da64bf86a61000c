/*
 * smtpd.h - the SMTP door's protocol, server side (RFC 5321 with SIZE,
 * 8BITMIME, PIPELINING, CHUNKING, ENHANCEDSTATUSCODES, STARTTLS and AUTH
 * PLAIN/LOGIN): one session from the greeting to its end.  Pure, no
 * Windows header: the transport, the login check and the queue are the
 * caller's, through smtpd_io, so the whole dialogue runs natively in the
 * tests.
 *
 * Rules the session keeps:
 *  - only CRLF "." CRLF ends DATA; a dot after a bare LF or bare CR is
 *    text (stamp.h says what bare line ends become);
 *  - RCPT is refused with 5.7.1 unless the client's rule lets it relay or
 *    it logged in: never an open relay;
 *  - AUTH only after STARTTLS unless the client's rule says plainauth;
 *  - the final 250 only after submit said the message is in the queue,
 *    flushed;
 *  - each refusal is told to say() once, with the client's address.
 *
 * Threading: a session and its io belong to one thread.
 */
#ifndef CV_HOST_INTAKE_SMTPD_H
#define CV_HOST_INTAKE_SMTPD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/intake/intakeconf.h"

/* How a read ended, beyond the bytes it brought. */
enum smtpd_read { SR_CLOSED = 0, SR_FAILED = -1, SR_TIMEOUT = -2 };

struct smtpd_session;

struct smtpd_io {
    void *ctx = nullptr;
    /* One line with its LF (a line longer than size - 1 in pieces), NUL
       added; bytes read or an smtpd_read.  whole: the line as a whole must
       arrive within timeout seconds, else each wait has them. */
    int (*read_line)(void *ctx, char *buf, int size, int timeout, bool whole) = nullptr;
    /* Up to size raw bytes; as read_line. */
    int (*read_bytes)(void *ctx, char *buf, int size, int timeout) = nullptr;
    /* Queue text for sending (sent at the next read, or by flush). */
    bool (*write)(void *ctx, const char *text, size_t n) = nullptr;
    bool (*flush)(void *ctx) = nullptr;
    /* Bytes received and not yet read. */
    int (*pending)(void *ctx) = nullptr;
    /* NULL when there is no certificate: STARTTLS is not offered.  The
       server side of the handshake; false and why when it failed (the
       connection is then lost). */
    bool (*starttls)(void *ctx, char *why, size_t why_size) = nullptr;
    /* The account's password check (slow by design). */
    bool (*check_login)(void *ctx, const char *user, const char *password) = nullptr;
    /* Why an envelope address is refused, NULL when it is fine. */
    const char *(*address_refusal)(void *ctx, const char *address, bool sender) = nullptr;
    /* Put the message into the queue, flushed; the job's id in id (32
       bytes) or false with why.  msg is taken (moved). */
    bool (*submit)(void *ctx, const smtpd_session &s, std::string &msg, char *id, char *why,
                   size_t why_size) = nullptr;
    /* A line for the console, the log and the Event Log. */
    void (*say)(void *ctx, const char *line) = nullptr;
    /* After a message's final 250 is sent (NULL: nothing to do). */
    void (*replied)(void *ctx) = nullptr;
};

struct smtpd_session {
    const smtp_door_config *cfg = nullptr;
    const intake_rule *rule = nullptr; /* the client's, NULL: none names it */
    char client[64] = "";              /* the client's address */
    const char *myname = "localhost";

    char helo[256] = "";
    bool greeted = false, esmtp = false;
    bool tls = false;
    char user[128] = ""; /* logged in as; "" none */
    int bad = 0;         /* refused commands so far */

    /* the transaction */
    bool have_mail = false;
    std::string sender;
    std::vector<std::string> rcpts;
    bool chunking = false, chunk_failed = false;
    int64_t chunk_total = 0;
    std::string message;

    int accepted = 0; /* messages taken in this session */
};

/* Run the session on io until it ends (QUIT, the peer gone, a time-out,
   too many bad commands, a failed TLS handshake).  The caller closes the
   connection. */
void smtpd_run(smtpd_session &s, const smtpd_io &io);

/* The parts of a MAIL or RCPT argument: the path inside <> (quoted local
   parts kept), and the parameters after it.  false: no path in brackets,
   a control character or a path over 256 characters. */
bool smtpd_parse_path(const char *arg, std::string &path, std::string &params);

#endif
