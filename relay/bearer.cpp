/*
 * bearer.cpp - the AUTH mechanisms XOAUTH2 and OAUTHBEARER: an access
 * token from the token source (token/source.h) sent as the initial
 * response; the server's JSON error challenge taken and given up, so that
 * its final reply says the token was refused.  Renewing a refused cached
 * token once is the AUTH state's (relay/auth.cpp).
 */
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "module/host.h"
#include "oauth/oauth.h"
#include "token/source.h"
#include "relay/auth.h"

namespace
{
/* "AUTH <name> " and the Base64 form of the SASL text for the token. */
int bearer_start(smtp_session *s, bool xoauth2, char *out, int size)
{
    const char *name = xoauth2 ? "XOAUTH2" : "OAUTHBEARER";
    char token[OAUTH_TOKEN_SIZE];
    char why[OAUTH_WHY_SIZE];
    s->auth_status[0] = 0;
    if (!oauth_get_token(s->cfg->policy.host_index, s->auth_renew, token, sizeof token,
                         &s->auth_cached, why, sizeof why)) {
        snprintf(s->note, sizeof s->note, "No OAuth access token for %s: %s", s->host, why);
        return 0;
    }
    /* the SASL text goes into the reply buffer: nothing is read before it
       is sent, and it is cleared right after */
    char *text = s->raw;
    int n = xoauth2 ? xoauth2_text(text, sizeof s->raw, s->cfg->smtp_username, token)
                    : oauthbearer_text(text, sizeof s->raw, s->cfg->smtp_username, s->host, s->port,
                                       token);
    SecureZeroMemory(token, sizeof token);
    int prefix = snprintf(out, static_cast<size_t>(size), "AUTH %s ", name);
    bool ok = n > 0 && prefix > 0 && (n + 2) / 3 * 4 + 1 <= size - prefix &&
              base64_encode(out + prefix, text, n) != 0;
    SecureZeroMemory(text, sizeof s->raw);
    if (!ok)
        snprintf(s->note, sizeof s->note, "AUTH %s with %s: the access token does not fit", name,
                 s->host);
    return ok ? 1 : 0;
}

/* One challenge only: the JSON error.  Its "status" is kept for the
   message; the answer gives up so that the server sends its refusal. */
int bearer_answer(smtp_session *s, int step, const char *challenge, const char *cancel, char *out,
                  int size)
{
    if (step != 0)
        return 0;
    char decoded[AUTH_CHALLENGE_SIZE];
    int n = decode_challenge(decoded, challenge);
    if (n > 0)
        oauth_error_status(decoded, static_cast<size_t>(n), s->auth_status, sizeof s->auth_status);
    snprintf(out, static_cast<size_t>(size), "%s", cancel);
    return 1;
}
} // namespace

int xoauth2_start(smtp_session *s, char *out, int size)
{
    return bearer_start(s, true, out, size);
}

int oauthbearer_start(smtp_session *s, char *out, int size)
{
    return bearer_start(s, false, out, size);
}

int xoauth2_answer(smtp_session *s, int step, const char *challenge, char *out, int size)
{
    return bearer_answer(s, step, challenge, "", out, size);
}

int oauthbearer_answer(smtp_session *s, int step, const char *challenge, char *out, int size)
{
    return bearer_answer(s, step, challenge, "AQ==", out, size);
}
