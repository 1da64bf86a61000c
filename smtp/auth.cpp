/*
 * auth.cpp - the session set-up of a session's first job (STARTTLS, the
 * renewed greeting, the choice of mechanism) and the AUTH states
 * CRAM-MD5, LOGIN and PLAIN of the job transaction.
 */
#include "smtp/auth.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "module/host.h"
#include "module/module.h"
#include "oauth/source.h"
#include "relay/relay.h"
#include "relay/transaction.h"
#include "smtp/md5.h"
#include "support/text.h"
#include "ui/genlog.h"

namespace
{
enum { PLAIN_TEXT_SIZE = 2 * FIXED_TEXT_SIZE };

void wipe(void *p, size_t n)
{
    auth_wipe(p, n);
}

const char *log_file(const transaction *t)
{
    return auth_log_file(t);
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

/* read_login_line - one line of the LOGIN exchange at the prompt position. */
int read_login_line(tcp_connection *c, char *at, int room)
{
    int size = room < AUTH_LOGIN_LINE_SIZE ? room : AUTH_LOGIN_LINE_SIZE;
    return tcp_gets(c, at, size) > 0 ? 1 : 0;
}

/* Send a Base64 answer, then clear it. */
int send_secret_line(tcp_connection *c, char *encoded, size_t size)
{
    int sent = tcp_printf(c, "%s\r\n", encoded);
    wipe(encoded, size);
    return sent > 0 ? 1 : 0;
}

/* A "334" prompt whose decoded text begins with prefix (case ignored). */
int prompt_is(const char *line, const char *prefix, char *scratch)
{
    if (line[0] != '3')
        return 0;
    const char *blank = std::strchr(line, ' ');
    if (!blank)
        return 0;
    if (decode_challenge(scratch, skip_blanks(blank)) < 0)
        return 0;
    return _strnicmp(scratch, prefix, std::strlen(prefix)) == 0 ? 1 : 0;
}
} // namespace

void auth_wipe(void *p, size_t n)
{
    SecureZeroMemory(p, n);
}

const char *auth_log_file(const transaction *t)
{
    return t->cfg->has_logfile && t->cfg->logfile[0] ? t->cfg->logfile : nullptr;
}

/*
 * auth_failed - jobs after a failed authentication on this session would
 * go unauthenticated and a smart host would refuse them for good, so the
 * walk ends here and leaves them queued for the next poll.
 */
int auth_failed(int next)
{
    t_end_walk = 1;
    return next;
}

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

int auth_login_exchange(tcp_connection *c, char *challenge, int room, const char *user,
                        const char *password)
{
    char buffer[AUTH_CHALLENGE_SIZE];
    int result = -1;

    int n = decode_challenge(buffer, challenge);
    if (n < 0 || _strnicmp(buffer, "USER", 4) != 0)
        return -1;
    if (!encode_bounded(buffer, sizeof buffer, user, static_cast<int>(fixed_length(user))))
        return -1;
    if (!send_secret_line(c, buffer, sizeof buffer) || !read_login_line(c, challenge, room))
        goto done;
    if (!prompt_is(challenge, "PASS", buffer))
        goto done;
    if (!encode_bounded(buffer, sizeof buffer, password, static_cast<int>(fixed_length(password))))
        goto done;
    if (!send_secret_line(c, buffer, sizeof buffer) || !read_login_line(c, challenge, room))
        goto done;
    result = challenge[0] == '2' ? 1 : -1;
done:
    wipe(buffer, sizeof buffer);
    return result;
}

/*
 * session_setup - STARTTLS when asked for and offered, the renewed
 * greeting, and the mechanism: with a token source OAUTHBEARER or
 * XOAUTH2 before any password, then CRAM-MD5, LOGIN, PLAIN.  LOGIN and PLAIN
 * show the password to anyone on the path, so when TLS was asked for and
 * not had they are not used.
 */
int session_setup(transaction *t)
{
    const settings_snapshot *cfg = t->cfg;
    int first = TX_MAIL;
    bool encrypted = (cfg->smtp_connflags & CF_TLS_DIRECT) != 0;

    if ((cfg->smtp_connflags & CF_STARTTLS) && (*t->caps & CAP_STARTTLS)) {
        if (tcp_puts(t->conn, "STARTTLS\r\n") < 1 || tx_read_reply(t) <= 0) {
            snprintf(t->reply, sizeof t->reply, "Network failure during STARTTLS with %s",
                     cfg->host);
            report_failure(1, t->job, t->reply);
            count(CTR_STARTTLS_FAILURES);
            first = TX_NET_FAILURE;
        } else if (t->reply[0] == '2' || t->reply[0] == '3') {
            if (tcp_starttls(t->conn, 0, cfg->host, 1024) < 1) {
                snprintf(t->reply, sizeof t->reply, "Handshake failure during STARTTLS with %s",
                         cfg->host);
                report_failure(1, t->job, t->reply);
                count(CTR_STARTTLS_FAILURES);
                first = TX_NET_FAILURE;
            } else {
                encrypted = true;
            }
        }
        if (first == TX_MAIL && smtp_hello(t->conn, cfg->host, cfg->esmtp, t->caps) == -1) {
            t_session_closed = 1;
            first = TX_NET_FAILURE;
        }
    }
    if (first != TX_MAIL)
        return first;

    unsigned offered = *t->caps;
    /* A bearer token is a password: not in the clear when TLS was asked for. */
    bool clear_text_ok = encrypted || !(cfg->smtp_connflags & (CF_STARTTLS | CF_TLS_DIRECT));
    if ((offered & (CAP_XOAUTH2 | CAP_OAUTHBEARER)) && oauth_configured()) {
        if (!clear_text_ok) {
            snprintf(t->reply, sizeof t->reply,
                     "TLS was requested but is not available with %s; the access token was not "
                     "sent",
                     cfg->host);
            report_failure(1, t->job, t->reply);
            general_log_write(log_file(t), -1, 'E', "%s", t->reply);
            return auth_failed(TX_REPLY_END);
        }
        return (offered & CAP_OAUTHBEARER) ? TX_AUTH_OAUTHBEARER : TX_AUTH_XOAUTH2;
    }
    if (!cfg->smtp_password[0])
        return first;
    if (offered & CAP_CRAM_MD5)
        return TX_AUTH_CRAM_MD5;
    if ((offered & (CAP_LOGIN | CAP_PLAIN)) && !clear_text_ok) {
        snprintf(t->reply, sizeof t->reply,
                 "TLS was requested but is not available with %s; the password was not sent",
                 cfg->host);
        report_failure(1, t->job, t->reply);
        general_log_write(log_file(t), -1, 'E', "%s", t->reply);
        return auth_failed(TX_REPLY_END);
    }
    if (offered & CAP_LOGIN)
        return TX_AUTH_LOGIN;
    if (offered & CAP_PLAIN)
        return TX_AUTH_PLAIN;
    return TX_MAIL;
}

int state_auth_cram_md5(transaction *t)
{
    if (tcp_puts(t->conn, "AUTH CRAM-MD5\r\n") < 1 || tx_read_reply(t) <= 0)
        return tx_network_failure(t, "Network failure during AUTH with");
    if (t->reply[0] != '3') {
        report_failure(1, t->job, t->reply);
        return auth_failed(TX_REPLY_END);
    }

    const char *blank = std::strchr(t->reply, ' ');
    if (blank && cram_md5_response(t->command, sizeof t->command, skip_blanks(blank),
                                   t->cfg->smtp_username, t->cfg->smtp_password)) {
        int sent = send_secret_line(t->conn, t->command, sizeof t->command);
        if (!sent || tx_read_reply(t) <= 0)
            return tx_network_failure(t, "Network failure during AUTH(2) with");
        if (t->reply[0] == '2')
            return TX_MAIL;
    }

    tx_peer_name(t);
    snprintf(t->reply, sizeof t->reply, "Bad response to AUTH command from %s", t->peer);
    report_failure(1, t->job, t->reply);
    general_log_write(log_file(t), -1, 'E', "Bad AUTH CRAM-MD5 response from server %s", t->peer);
    return auth_failed(TX_REPLY_END);
}

int state_auth_login(transaction *t)
{
    if (tcp_puts(t->conn, "AUTH LOGIN\r\n") < 1 || tx_read_reply(t) <= 0)
        return TX_NET_FAILURE;
    if (t->reply[0] != '3')
        return auth_failed(TX_REPLY_END);

    char *blank = std::strchr(t->reply, ' ');
    if (blank) {
        char *at = skip_blanks(blank);
        int room = static_cast<int>(t->reply + sizeof t->reply - at);
        if (auth_login_exchange(t->conn, at, room, t->cfg->smtp_username, t->cfg->smtp_password) ==
            1)
            return TX_MAIL;
    }
    tx_peer_name(t);
    general_log_write(log_file(t), -1, 'E', "Bad AUTH LOGIN response from server %s", t->peer);
    return auth_failed(TX_REPLY_END);
}

int state_auth_plain(transaction *t)
{
    /* An empty authorization identity, then the user name and the password. */
    char text[PLAIN_TEXT_SIZE];
    size_t user_len = fixed_length(t->cfg->smtp_username);
    size_t pass_len = fixed_length(t->cfg->smtp_password);
    text[0] = 0;
    std::memcpy(text + 1, t->cfg->smtp_username, user_len);
    text[1 + user_len] = 0;
    std::memcpy(text + 2 + user_len, t->cfg->smtp_password, pass_len);
    encode_bounded(t->command, sizeof t->command, text, static_cast<int>(user_len + pass_len + 2));
    wipe(text, sizeof text);

    int sent = tcp_printf(t->conn, "AUTH PLAIN %s\r\n", t->command);
    wipe(t->command, sizeof t->command);
    if (sent < 1 || tx_read_reply(t) <= 0)
        return TX_NET_FAILURE;
    if (t->reply[0] == '2')
        return TX_MAIL;

    tx_peer_name(t);
    snprintf(t->reply, sizeof t->reply, "Network failure during AUTH(3) with %s", t->peer);
    report_failure(1, t->job, t->reply);
    return auth_failed(TX_REPLY_END);
}
