/*
 * auth.h - STARTTLS and SMTP authentication on the first job of a session.
 *
 * The set-up and the AUTH states themselves are declared with the job
 * transaction (relay/transaction.h); this header offers the pieces they
 * are built from.  Everything runs on the poll thread.  Buffers that held
 * a password or a text derived from it are cleared before these return.
 */
#ifndef CV_SMTP_AUTH_H
#define CV_SMTP_AUTH_H

#include <cstddef>

#include "tcpip/tcpip.h"

enum {
    AUTH_CHALLENGE_SIZE = 1024, /* a decoded challenge or prompt, with its NUL */
    /* The longest Base64 text whose decoding fits AUTH_CHALLENGE_SIZE. */
    AUTH_CHALLENGE_TEXT_MAX = (AUTH_CHALLENGE_SIZE - 1) / 3 * 4,
    AUTH_LOGIN_LINE_SIZE = 128
};

/*
 * Decode a server's Base64 text (up to its first CR or LF) into out
 * (AUTH_CHALLENGE_SIZE bytes).  The decoded length, 0 when nothing was
 * decoded, negative when the text is not Base64 or too long to fit.
 */
int decode_challenge(char *out, const char *text);

/*
 * The CRAM-MD5 answer to challenge: Base64 of "user digest", the digest
 * being HMAC-MD5 of the decoded challenge keyed with password.  1 with the
 * answer in out (out_size bytes), 0 when the challenge does not decode (or
 * the answer would not fit).
 */
int cram_md5_response(char *out, int out_size, const char *challenge, const char *user,
                      const char *password);

/*
 * The AUTH LOGIN prompts after the first "334": challenge points at the
 * first prompt's Base64 text inside the caller's reply buffer, room is the
 * number of bytes from there to the buffer's end; later lines are read
 * into the same place.  1 when the server accepted the password, else -1.
 */
int auth_login_exchange(tcp_connection *c, char *challenge, int room, const char *user,
                        const char *password);

struct transaction;
/* An authentication that did not succeed: the walk ends after this job
   (later jobs would go unauthenticated); returns next. */
int auth_failed(int next);
/* The general log's file for the transaction, or NULL. */
const char *auth_log_file(const transaction *t);
/* Clear a buffer that held a secret, in a way the compiler keeps. */
void auth_wipe(void *p, size_t n);

#endif
