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

/* true when smart host index host (0 is Host's first item) has a token
   source: its SMTP_OAuth.N, else SMTP_OAuth, names one (not none). */
bool oauth_configured(int host);

/*
 * An access token for smart host index host in token (size bytes), from
 * that host's OAuth settings; each host has a cache of its own, so one
 * host's token never goes to another.  A cached one while it is still
 * usable, unless fresh is true (the server refused the cached one): then
 * the cache is dropped and a new one fetched.  1 with the token (*cached
 * tells whether it came from the cache); 0 with the reason in why, token
 * empty.
 */
int oauth_get_token(int host, bool fresh, char *token, size_t size, bool *cached, char *why,
                    size_t why_size);

/* Drop every host's cached token (a server refused one, or the settings
   changed). */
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
