/*
 * pop3.h - POP3 login before the SMTP session (POP3_AUTH).
 *
 * Runs on the poll thread, once per walk, on a connection of its own that
 * is closed before the call returns.  Nothing is shown or logged here: the
 * caller reports every failure as a failed connection to the smart host.
 */
#ifndef CV_SMTP_POP3_H
#define CV_SMTP_POP3_H

/* Step codes stored as the last error when a reply is negative. */
enum { POP3_STEP_GREETING = 128, POP3_STEP_USER = 129, POP3_STEP_PASS = 130, POP3_STEP_QUIT = 137 };

/*
 * Log in and log out again.  connflags: bit 4 STLS after the greeting,
 * bit 8 TLS from the start.  1 logged in; 0 USER or PASS refused or failed
 * (also: STLS asked for and not had while a password is set, so the
 * password is never sent in the clear); -1 any other failure (no
 * connection, no or negative greeting, TLS handshake, failed QUIT).
 */
int pop3_before_smtp(const char *host, const char *user, const char *password, int port,
                     unsigned connflags);

/* The last error of the last call on this thread: 0, a step code or a TCP library code. */
int pop3_last_error();
/* What the last failed call on this thread ran into, for a log entry:
   "POP3 login to HOST refused at PASS: '-ERR [AUTH] no'"; "" after a
   login without a failure. */
const char *pop3_last_failure();

#endif
