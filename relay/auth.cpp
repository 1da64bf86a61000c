/*
 * auth.cpp - the AUTH states of the session machine and the mechanisms
 * they use: OAUTHBEARER and XOAUTH2 (relay/bearer.cpp) with a token
 * source, then CRAM-MD5, LOGIN and PLAIN, in that order of preference.
 */
#include "relay/auth.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "module/host.h"
#include "token/source.h"
#include "relay/machine.h"
#include "smtp/md5.h"
#include "smtp/replyparse.h"
#include "support/text.h"
#include "ui/genlog.h"

namespace
{
enum { PLAIN_TEXT_SIZE = 2 * FIXED_TEXT_SIZE };

void wipe(void *p, size_t n)
{
    SecureZeroMemory(p, n);
}

/* fixed_length - length of a settings text, never past its array. */
size_t fixed_length(const char *text)
{
    return strnlen(text, FIXED_TEXT_SIZE - 1);
}

/* Encode into out when the Base64 text (with its NUL) fits out_size. */
int encode_bounded(char *out, int out_size, const void *data, int length)
{
    if ((length + 2) / 3 * 4 + 1 > out_size)
        return 0;
    return base64_encode(out, data, length);
}

/* ---- mechanisms ------------------------------------------------------- */

int cram_start(smtp_session *, char *out, int size)
{
    snprintf(out, static_cast<size_t>(size), "AUTH CRAM-MD5");
    return 1;
}

int cram_answer(smtp_session *s, int step, const char *challenge, char *out, int size)
{
    if (step != 0)
        return 0;
    return cram_md5_response(out, size, challenge, s->cfg->smtp_username, s->cfg->smtp_password);
}

int login_start(smtp_session *, char *out, int size)
{
    snprintf(out, static_cast<size_t>(size), "AUTH LOGIN");
    return 1;
}

/* The user name to a prompt that begins with "USER", then the password to
   one that begins with "PASS" (case ignored: "Username:", "Password:"). */
int login_answer(smtp_session *s, int step, const char *challenge, char *out, int size)
{
    if (step > 1)
        return 0;
    char prompt[AUTH_CHALLENGE_SIZE];
    int ok = 0;
    const char *expected = step == 0 ? "USER" : "PASS";
    const char *secret = step == 0 ? s->cfg->smtp_username : s->cfg->smtp_password;
    if (decode_challenge(prompt, challenge) >= 0 && _strnicmp(prompt, expected, 4) == 0)
        ok = encode_bounded(out, size, secret, static_cast<int>(fixed_length(secret))) ? 1 : 0;
    wipe(prompt, sizeof prompt);
    return ok;
}

/* An empty authorization identity, then the user name and the password. */
int plain_start(smtp_session *s, char *out, int size)
{
    char text[PLAIN_TEXT_SIZE];
    size_t user_len = fixed_length(s->cfg->smtp_username);
    size_t pass_len = fixed_length(s->cfg->smtp_password);
    text[0] = 0;
    std::memcpy(text + 1, s->cfg->smtp_username, user_len);
    text[1 + user_len] = 0;
    std::memcpy(text + 2 + user_len, s->cfg->smtp_password, pass_len);
    static const char k_prefix[] = "AUTH PLAIN ";
    int n = static_cast<int>(sizeof k_prefix) - 1;
    std::memcpy(out, k_prefix, static_cast<size_t>(n));
    int ok = encode_bounded(out + n, size - n, text, static_cast<int>(user_len + pass_len + 2));
    wipe(text, sizeof text);
    return ok ? 1 : 0;
}

int plain_answer(smtp_session *, int, const char *, char *, int)
{
    return 0; /* the initial response said it all */
}

/* The mechanism under way, for messages. */
const char *mech_name(const smtp_session *s)
{
    if (s->auth_mech < 0 || s->auth_mech >= k_auth_mechanism_count)
        return "?";
    return k_auth_mechanisms[s->auth_mech].name;
}

/*
 * An authentication that did not succeed.  Jobs after it on this session
 * would go unauthenticated and a smart host would refuse them for good,
 * so the walk ends here and leaves this job and the rest queued.
 */
int auth_failed(smtp_session *s)
{
    session_report(s, 'E', s->note);
    s->end_walk = true;
    return job_keep_queued(s);
}

/* Send s->command with its line end, then clear it: it holds a secret. */
int send_secret(smtp_session *s)
{
    size_t n = strnlen(s->command, sizeof s->command - 3);
    s->command[n] = '\r';
    s->command[n + 1] = '\n';
    s->command[n + 2] = 0;
    int sent = session_send(s, s->command);
    wipe(s->command, sizeof s->command);
    return sent;
}
} // namespace

/* A bearer token is a password: clear_text for the TLS rule as well. */
const auth_mechanism k_auth_mechanisms[] = {
    {"OAUTHBEARER", CAP_OAUTHBEARER, true, true, oauthbearer_start, oauthbearer_answer},
    {"XOAUTH2", CAP_XOAUTH2, true, true, xoauth2_start, xoauth2_answer},
    {"CRAM-MD5", CAP_CRAM_MD5, false, false, cram_start, cram_answer},
    {"LOGIN", CAP_LOGIN, true, false, login_start, login_answer},
    {"PLAIN", CAP_PLAIN, true, false, plain_start, plain_answer},
};
const int k_auth_mechanism_count = sizeof k_auth_mechanisms / sizeof k_auth_mechanisms[0];

int decode_challenge(char *out, const char *text)
{
    char copy[AUTH_CHALLENGE_TEXT_MAX + 1];
    size_t n = std::strcspn(text, "\r\n");
    out[0] = 0;
    if (n > AUTH_CHALLENGE_TEXT_MAX)
        return -1;
    std::memcpy(copy, text, n);
    copy[n] = 0;
    return base64_decode(out, copy, 0);
}

int cram_md5_response(char *out, int out_size, const char *challenge, const char *user,
                      const char *password)
{
    char decoded[AUTH_CHALLENGE_SIZE];
    char digest[33];
    char response[AUTH_CHALLENGE_SIZE];
    int ok = 0;

    int n = decode_challenge(decoded, challenge);
    if (n > 0) {
        hmac_md5_hex(decoded, static_cast<size_t>(n), password, fixed_length(password), digest);
        int len = snprintf(response, sizeof response, "%s %s", user, digest);
        if (len > 0 && len < static_cast<int>(sizeof response))
            ok = encode_bounded(out, out_size, response, len) ? 1 : 0;
    }
    wipe(digest, sizeof digest);
    wipe(response, sizeof response);
    return ok;
}

/*
 * auth_send - the AUTH state: the first mechanism the server offers whose
 * credential is there (an access token source, or a password), when the
 * session is not authenticated yet.  LOGIN, PLAIN and a bearer token show
 * the secret to anyone on the path, so when TLS was asked for (bit 4 or
 * 8) and not had they are not used.
 */
int auth_send(smtp_session *s)
{
    if (s->authenticated)
        return after_auth(s);
    bool password = s->cfg->smtp_password[0] != 0;
    bool token = oauth_configured(s->cfg->policy.host_index);
    bool clear_text_ok = s->encrypted || !(s->connflags & (CF_STARTTLS | CF_TLS_DIRECT));
    s->auth_mech = -1;
    for (int i = 0; i < k_auth_mechanism_count && s->auth_mech < 0; i++)
        if ((s->caps & k_auth_mechanisms[i].cap) &&
            (k_auth_mechanisms[i].bearer ? token : password))
            s->auth_mech = i;
    if (s->auth_mech < 0) {
        /* said once per session, so that a missing login is not a puzzle */
        if (token && !password)
            general_log_write(session_log_file(s), -1, 'W',
                              "AUTH with %s: a token source is set, but the server offers neither "
                              "OAUTHBEARER nor XOAUTH2; going on without AUTH",
                              s->host);
        return after_auth(s);
    }
    const auth_mechanism &m = k_auth_mechanisms[s->auth_mech];
    if (m.clear_text && !clear_text_ok) {
        snprintf(s->note, sizeof s->note,
                 "TLS was requested but is not available with %s; the %s was not sent", s->host,
                 m.bearer ? "access token" : "password");
        return auth_failed(s);
    }
    s->auth_step = 0;
    s->note[0] = 0;
    if (!m.start(s, s->command, sizeof s->command)) {
        wipe(s->command, sizeof s->command);
        if (!s->note[0])
            snprintf(s->note, sizeof s->note, "AUTH %s with %s: the credentials do not fit", m.name,
                     s->host);
        return auth_failed(s);
    }
    if (!send_secret(s)) {
        s->reply_result = READ_FAILED;
        return auth_lost(s);
    }
    return SS_AWAIT_REPLY;
}

/* AUTH_REPLY: the answer auth_judge put in s->command. */
int auth_reply_send(smtp_session *s)
{
    if (!send_secret(s)) {
        s->reply_result = READ_FAILED;
        return auth_lost(s);
    }
    return SS_AWAIT_REPLY;
}

/* A 2xx reply authenticates; a 334 is answered by the mechanism; anything
   else is a refusal. */
int auth_judge(smtp_session *s)
{
    if (reply_class(s->reply_code) == 2) {
        s->authenticated = true;
        return after_auth(s);
    }
    if (s->reply_code != 334) {
        const auth_mechanism &m = k_auth_mechanisms[s->auth_mech];
        /* A cached token may have been revoked before it ran out: a fresh
           one, once.  A temporary refusal is not the token's. */
        if (m.bearer && s->auth_cached && !s->auth_renew && reply_class(s->reply_code) == 5) {
            oauth_forget_token(); /* all hosts': a revocation may not be one host's alone */
            s->auth_renew = true;
            return SS_AUTH;
        }
        if (m.bearer && s->auth_status[0])
            snprintf(s->note, sizeof s->note, "AUTH %s refused by %s (status %s): '%.200s'", m.name,
                     session_peer_name(s), s->auth_status, s->reply);
        else
            snprintf(s->note, sizeof s->note, "AUTH %s refused by %s: '%.200s'", mech_name(s),
                     session_peer_name(s), s->reply);
        return auth_failed(s);
    }
    const auth_mechanism &m = k_auth_mechanisms[s->auth_mech];
    const char *challenge = skip_blanks(s->reply + 3);
    if (s->auth_step >= AUTH_MAX_CHALLENGES ||
        !m.answer(s, s->auth_step, challenge, s->command, sizeof s->command)) {
        wipe(s->command, sizeof s->command);
        snprintf(s->note, sizeof s->note, "AUTH %s: unexpected challenge from %s: '%.200s'", m.name,
                 session_peer_name(s), s->reply);
        return auth_failed(s);
    }
    s->auth_step++;
    return SS_AUTH_REPLY;
}

int auth_lost(smtp_session *s)
{
    char what[64];
    snprintf(what, sizeof what, "%s %s with", session_state_row(SS_AUTH).phrase, mech_name(s));
    return session_lost(s, what);
}
