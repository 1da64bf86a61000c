/*
 * source.h - access tokens for the smart host: from the configured token
 * source (a command, or a token endpoint with the client-credentials grant,
 * by a secret or a certificate's client assertion, or the refresh-token
 * grant), kept in memory until shortly before they expire.
 *
 * Called on the poll thread; the cache has a lock of its own, so a
 * forget from another thread is safe.  Tokens are handed out into the
 * caller's buffer and never logged or shown; a refresh token the endpoint
 * rotates is stored (config/oauth_settings.h).  Failure texts name the
 * source and the cause, never a secret.
 */
#ifndef CV_OAUTH_SOURCE_H
#define CV_OAUTH_SOURCE_H

#include <cstddef>

enum { OAUTH_WHY_SIZE = 512 };

/* true when SMTP_OAuth names a token source (not none). */
bool oauth_configured();

/*
 * An access token in token (size bytes).  A cached one while it is still
 * usable, unless fresh is true (the server refused the cached one): then
 * the cache is dropped and a new one fetched.  1 with the token (*cached
 * tells whether it came from the cache); 0 with the reason in why, token
 * empty.
 */
int oauth_get_token(bool fresh, char *token, size_t size, bool *cached, char *why, size_t why_size);

/* Drop the cached token (a server refused it, or the settings changed). */
void oauth_forget_token();

/*
 * Run command (no shell: the program and its arguments as CreateProcess
 * splits them) with no input, waiting at most timeout_seconds and reading
 * at most OAUTH_TOKEN_SIZE bytes of its standard output; the first line
 * goes to out.  1 when the command ended with exit code 0 and printed a
 * non-empty first line; 0 with the reason in why (the command is
 * stopped when it overruns its time).
 */
int oauth_run_command(const char *command, int timeout_seconds, char *out, size_t size, char *why,
                      size_t why_size);

#endif
