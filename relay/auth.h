/*
 * auth.h - SMTP authentication: the table of mechanisms the AUTH states
 * (relay/machine.h) choose from, and the pieces the mechanisms are built
 * from.  Buffers that held a password or a text derived from it are
 * cleared before these return.  Runs on the thread that drives the session.
 */
#ifndef CV_RELAY_AUTH_H
#define CV_RELAY_AUTH_H

#include "smtp/smtp.h"

enum {
    AUTH_CHALLENGE_SIZE = 1024, /* a decoded challenge or prompt, with its NUL */
    /* The longest Base64 text whose decoding fits AUTH_CHALLENGE_SIZE. */
    AUTH_CHALLENGE_TEXT_MAX = (AUTH_CHALLENGE_SIZE - 1) / 3 * 4,
    AUTH_MAX_CHALLENGES = 4 /* more 334 replies than any mechanism needs: refused */
};

/*
 * One mechanism.  The table is in order of preference; the first one the
 * server offers (cap in s->caps) whose credential is there is used: the
 * bearer mechanisms when a token source is configured, before any
 * password mechanism.  start writes the AUTH command
 * without its line end into out ("AUTH PLAIN <initial response>"); answer
 * writes the line that answers the step-th 334 challenge (step 0 first;
 * challenge is the reply's text after the code).  Both return 1, or 0 when
 * they cannot (a challenge the mechanism does not expect).
 */
struct auth_mechanism {
    const char *name; /* as sent after AUTH, and in messages */
    unsigned cap;     /* the CAP_* flag that offers it */
    bool clear_text;  /* the password itself goes over the wire */
    bool bearer;      /* an access token from the token source, not the password */
    int (*start)(smtp_session *s, char *out, int size);
    int (*answer)(smtp_session *s, int step, const char *challenge, char *out, int size);
};
extern const auth_mechanism k_auth_mechanisms[];
extern const int k_auth_mechanism_count;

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

/* The bearer mechanisms (relay/bearer.cpp): start gets the access token
   and writes "AUTH XOAUTH2 <initial response>" (s->note says why when
   there is no token); answer takes the server's JSON error challenge,
   keeps its "status" in s->auth_status and gives up (an empty line, or ^A
   in Base64). */
int xoauth2_start(smtp_session *s, char *out, int size);
int oauthbearer_start(smtp_session *s, char *out, int size);
int xoauth2_answer(smtp_session *s, int step, const char *challenge, char *out, int size);
int oauthbearer_answer(smtp_session *s, int step, const char *challenge, char *out, int size);

#endif
