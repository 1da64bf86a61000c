/*
 * bearer.cpp - the AUTH states XOAUTH2 and OAUTHBEARER of the job
 * transaction: an access token from the token source, sent as the initial
 * response; a server's JSON error challenge answered so that it gives its
 * final reply; a refused cached token replaced once.
 */
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "module/host.h"
#include "oauth/oauth.h"
#include "oauth/source.h"
#include "relay/relay.h"
#include "relay/transaction.h"
#include "smtp/auth.h"
#include "support/text.h"
#include "ui/genlog.h"

namespace
{
struct mechanism {
    const char *name;
    const char *cancel; /* the answer to an error challenge: empty, or ^A in Base64 */
};

const mechanism k_xoauth2 = {"XOAUTH2", "\r\n"};
const mechanism k_oauthbearer = {"OAUTHBEARER", "AQ==\r\n"};

/* The SASL text for the token, Base64 into t->command; false if it does
   not fit.  The plain text is cleared. */
bool encode_initial_response(transaction *t, const mechanism &m, const char *token)
{
    char *text = t->line; /* 8 KB of the record, unused before the content */
    int n = &m == &k_xoauth2 ? xoauth2_text(text, sizeof t->line, t->cfg->smtp_username, token)
                             : oauthbearer_text(text, sizeof t->line, t->cfg->smtp_username,
                                                t->cfg->host, t->cfg->server_port, token);
    bool ok = n > 0 && (n + 2) / 3 * 4 + 1 <= static_cast<int>(sizeof t->command) &&
              base64_encode(t->command, text, n) != 0;
    auth_wipe(text, sizeof t->line);
    return ok;
}

enum attempt_result { ATTEMPT_ACCEPTED, ATTEMPT_REFUSED, ATTEMPT_NET_FAILURE };

/*
 * One AUTH command with the token.  A 334 carries the server's JSON
 * error: answered with the mechanism's cancel line, the final reply then
 * lands in t->reply, and status gets the JSON's "status".
 */
attempt_result attempt(transaction *t, const mechanism &m, const char *token, char *status,
                       size_t status_size)
{
    status[0] = 0;
    if (!encode_initial_response(t, m, token))
        return ATTEMPT_REFUSED;
    int sent = tcp_printf(t->conn, "AUTH %s %s\r\n", m.name, t->command);
    auth_wipe(t->command, sizeof t->command);
    if (sent < 1 || tx_read_reply(t) <= 0)
        return ATTEMPT_NET_FAILURE;
    if (t->reply[0] == '3') {
        const char *blank = std::strchr(t->reply, ' ');
        char decoded[AUTH_CHALLENGE_SIZE];
        int n = blank ? decode_challenge(decoded, skip_blanks(blank)) : -1;
        if (n > 0)
            oauth_error_status(decoded, static_cast<size_t>(n), status, status_size);
        if (tcp_puts(t->conn, m.cancel) < 1 || tx_read_reply(t) <= 0)
            return ATTEMPT_NET_FAILURE;
    }
    return t->reply[0] == '2' ? ATTEMPT_ACCEPTED : ATTEMPT_REFUSED;
}

int bearer_state(transaction *t, const mechanism &m)
{
    char token[OAUTH_TOKEN_SIZE];
    char why[OAUTH_WHY_SIZE];
    char status[32] = "";
    bool fresh = false;
    for (int round = 0; round < 2; round++) {
        bool cached = false;
        if (!oauth_get_token(fresh, token, sizeof token, &cached, why, sizeof why)) {
            snprintf(t->reply, sizeof t->reply, "No OAuth access token for %s: %s", t->cfg->host,
                     why);
            report_failure(1, t->job, t->reply);
            general_log_write(auth_log_file(t), -1, 'E', "%s", t->reply);
            return auth_failed(TX_REPLY_END);
        }
        attempt_result r = attempt(t, m, token, status, sizeof status);
        auth_wipe(token, sizeof token);
        if (r == ATTEMPT_NET_FAILURE)
            return tx_network_failure(t, "Network failure during AUTH with");
        if (r == ATTEMPT_ACCEPTED)
            return TX_MAIL;
        /* a refused token from the cache may have been revoked early:
           one fresh one, once; a temporary refusal is not the token's */
        if (!cached || t->reply[0] != '5')
            break;
        oauth_forget_token();
        fresh = true;
    }
    /* The walk ends and the job stays queued, as for a refused password. */
    char reply[512];
    snprintf(reply, sizeof reply, "%s", t->reply);
    tx_peer_name(t);
    general_log_write(auth_log_file(t), -1, 'E', "AUTH %s refused by %s (status %s): %s", m.name,
                      t->peer, status[0] ? status : "-", reply);
    snprintf(t->reply, sizeof t->reply, "Bad response to AUTH %s from %s: %.400s", m.name, t->peer,
             reply);
    report_failure(1, t->job, t->reply);
    return auth_failed(TX_REPLY_END);
}
} // namespace

int state_auth_xoauth2(transaction *t)
{
    return bearer_state(t, k_xoauth2);
}

int state_auth_oauthbearer(transaction *t)
{
    return bearer_state(t, k_oauthbearer);
}
