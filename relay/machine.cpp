/*
 * machine.cpp - the session machine: the state table, the one setter, the
 * dispatcher, the opening states (greeting, EHLO, HELO), STARTTLS and the
 * renewed EHLO, QUIT, and the funnels every job ending goes through.
 */
#include "relay/machine.h"

#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "module/host.h"
#include "module/module.h"
#include "relay/policy.h"
#include "relay/relay.h"
#include "relay/transaction.h"
#include "smtp/replyparse.h"
#include "ui/console.h"
#include "ui/genlog.h"

namespace
{
/* ---- opening ----------------------------------------------------------- */

/*
 * The one failure path of the greeting and EHLO/HELO: logged, the
 * connection closed.  Inside a job it is the job's failure (its console
 * line and report as well); the job stays queued and the walk ends.
 * Otherwise the run stops closed and the opener shows s->note.
 */
int handshake_failure(smtp_session *s)
{
    char why[SESSION_NOTE_SIZE / 2];
    const char *step = s->state == SS_GREETING ? "greeting" : s->state == SS_HELO ? "HELO" : "EHLO";
    if (s->reply_result == READ_OK)
        snprintf(why, sizeof why, ": %s answered '%.200s'", step, s->reply);
    else
        session_read_failure_text(s, why, sizeof why);
    snprintf(s->note, sizeof s->note, "Connection error during handshake with %s%s.", s->host, why);
    session_report(s, 'E', s->note);
    session_close(s);
    s->tcpip_error = true;
    if (!s->tx)
        return SS_CLOSED;
    s->tx->outcome = JO_KEEP_QUEUED;
    return SS_JOB_END;
}

int greeting_send(smtp_session *)
{
    return SS_AWAIT_REPLY;
}

/* Any greeting that can be read lets the session go on, whatever its code. */
int greeting_judge(smtp_session *s)
{
    return s->esmtp ? SS_EHLO : SS_HELO;
}

int hello_done(smtp_session *s)
{
    if (!s->renewing)
        return SS_READY;
    s->renewing = false;
    return after_tls(s);
}

int ehlo_send(smtp_session *s)
{
    snprintf(s->command, sizeof s->command, "EHLO %s\r\n", s->cfg->helo);
    if (!session_send(s, s->command)) {
        s->reply_result = READ_FAILED;
        return handshake_failure(s);
    }
    return SS_AWAIT_REPLY;
}

/* 2xx accepted, 4xx a failure, anything else (a server that does not know
   EHLO): try HELO. */
int ehlo_judge(smtp_session *s)
{
    int c = reply_class(s->reply_code);
    if (c == 2) {
        s->caps = CAP_ESMTP | s->reply_caps;
        return hello_done(s);
    }
    if (c == 4)
        return handshake_failure(s);
    return SS_HELO;
}

int helo_send(smtp_session *s)
{
    s->caps = 0;
    snprintf(s->command, sizeof s->command, "HELO %s\r\n", s->cfg->helo);
    if (!session_send(s, s->command)) {
        s->reply_result = READ_FAILED;
        return handshake_failure(s);
    }
    return SS_AWAIT_REPLY;
}

int helo_judge(smtp_session *s)
{
    if (reply_class(s->reply_code) != 2)
        return handshake_failure(s);
    return hello_done(s);
}

int hello_lost(smtp_session *s)
{
    s->caps = 0;
    return handshake_failure(s);
}

/* ---- STARTTLS ------------------------------------------------------------ */

int starttls_lost(smtp_session *s)
{
    char why[SESSION_NOTE_SIZE / 2];
    session_read_failure_text(s, why, sizeof why);
    snprintf(s->note, sizeof s->note, "Network failure during STARTTLS with %s%s", s->host, why);
    count(CTR_STARTTLS_FAILURES);
    return job_network_failure(s, s->note);
}

/* TLS was asked for and the session goes on in clear: say so every time. */
void tls_not_had(smtp_session *s, const char *why)
{
    snprintf(s->note, sizeof s->note, "STARTTLS with %s: %s; the session goes on unencrypted",
             s->host, why);
    general_log_write(session_log_file(s), -1, 'W', "%s", s->note);
    count(CTR_STARTTLS_FAILURES);
}

int starttls_send(smtp_session *s)
{
    if (!(s->connflags & CF_STARTTLS) || s->encrypted)
        return after_tls(s);
    if (!(s->caps & CAP_STARTTLS)) {
        tls_not_had(s, "not offered");
        return after_tls(s);
    }
    if (!session_send(s, "STARTTLS\r\n")) {
        s->reply_result = READ_FAILED;
        return starttls_lost(s);
    }
    return SS_AWAIT_REPLY;
}

int starttls_judge(smtp_session *s)
{
    int c = reply_class(s->reply_code);
    if (c != 2 && c != 3) {
        char why[SESSION_NOTE_SIZE / 2];
        snprintf(why, sizeof why, "refused with '%.200s'", s->reply);
        tls_not_had(s, why);
        /* greet again all the same, as after the upgrade */
        s->renewing = true;
        return s->esmtp ? SS_TLS_EHLO : SS_HELO;
    }
    if (tcp_starttls(s->conn, 0, s->host, 1024) < 1) {
        const char *reason = tls_failure_reason(tcp_get_last_error(s->conn));
        snprintf(s->note, sizeof s->note, "Handshake failure during STARTTLS with %s%s%s", s->host,
                 reason[0] ? ": " : "", reason);
        count(CTR_STARTTLS_FAILURES);
        return job_network_failure(s, s->note);
    }
    s->encrypted = true;
    s->renewing = true;
    return s->esmtp ? SS_TLS_EHLO : SS_HELO;
}

/* ---- QUIT ---------------------------------------------------------------- */

int quit_send(smtp_session *s)
{
    if (!session_send(s, "QUIT\r\n")) {
        session_close(s);
        return SS_CLOSED;
    }
    return SS_AWAIT_REPLY;
}

/* Whatever the answer, the session is over. */
int quit_end(smtp_session *s)
{
    session_close(s);
    return SS_CLOSED;
}

const session_state_def k_states[SS_STATE_COUNT] = {
    /* name          send            judge           lost          reading */
    {"GREETING", greeting_send, greeting_judge, hello_lost, READ_GREETING},
    {"EHLO", ehlo_send, ehlo_judge, hello_lost, READ_EHLO},
    {"HELO", helo_send, helo_judge, hello_lost, READ_STRICT},
    {"STARTTLS", starttls_send, starttls_judge, starttls_lost, READ_STRICT},
    {"TLS_EHLO", ehlo_send, ehlo_judge, hello_lost, READ_EHLO},
    {"AUTH", auth_send, auth_judge, auth_lost, READ_STRICT},
    {"AUTH_REPLY", auth_reply_send, auth_judge, auth_lost, READ_STRICT},
    {"RSET", rset_send, rset_judge, nullptr, READ_STRICT},
    {"MAIL", mail_send, mail_judge, nullptr, READ_STRICT},
    {"RCPT", rcpt_send, rcpt_judge, rcpt_lost, READ_STRICT},
    {"DATA", data_send, data_judge, nullptr, READ_STRICT},
    {"CONTENT", content_send, content_judge, nullptr, READ_STRICT},
    {"PIPELINE", pipeline_send, group_judge, group_lost, READ_STRICT},
    {"GROUP_REPLY", group_reply_send, group_judge, group_lost, READ_STRICT},
    {"GROUP_DOT", group_dot_send, group_dot_end, group_dot_end, READ_STRICT},
    {"BDAT", bdat_send, group_judge, group_lost, READ_STRICT},
    {"QUIT", quit_send, quit_end, quit_end, READ_GREETING},
    {"READY", nullptr, nullptr, nullptr, 0},
    {"JOB_END", nullptr, nullptr, nullptr, 0},
    {"CLOSED", nullptr, nullptr, nullptr, 0},
};

/* The states whose replies answer a job's commands. */
bool transaction_state(int state)
{
    switch (state) {
    case SS_RSET:
    case SS_MAIL:
    case SS_RCPT:
    case SS_DATA:
    case SS_CONTENT:
    case SS_PIPELINE:
    case SS_GROUP_REPLY:
    case SS_BDAT:
        return true;
    }
    return false;
}

/* The phrase of a lost reply for the states whose lost function is the
   generic one: "<phrase> <peer><why>". */
const char *lost_phrase(int state)
{
    switch (state) {
    case SS_RSET:
        return "Network failure after RSET with";
    case SS_MAIL:
        return "Network failure during MAIL FROM with";
    case SS_DATA:
        return "Network failure before DATA with";
    case SS_CONTENT:
        return "Network failure during DATA with";
    }
    return "Network failure with";
}
} // namespace

/* ---- the machine --------------------------------------------------------- */

const char *session_state_name(int state)
{
    return state >= 0 && state < SS_STATE_COUNT ? k_states[state].name : "?";
}

void session_set_state(smtp_session *s, int state)
{
    if (state != s->state) {
        char line[80];
        snprintf(line, sizeof line, "state %s -> %s", session_state_name(s->state),
                 session_state_name(state));
        session_trace(s, line);
    }
    s->state = state;
}

int session_run(smtp_session *s, int state)
{
    session_set_state(s, state);
    while (s->state >= 0 && s->state < SS_READY) {
        const session_state_def &d = k_states[s->state];
        int next = d.send(s);
        if (next == SS_AWAIT_REPLY) {
            if (smtp_read_reply(s, d.reading) == READ_OK) {
                /* a throttle or a 530 is the session's, whatever the step */
                next = transaction_state(s->state) ? policy_judge_reply(s) : -1;
                if (next < 0)
                    next = d.judge(s);
            } else
                next = d.lost ? d.lost(s) : job_reply_lost(s, lost_phrase(s->state));
        }
        if (next < 0 || next >= SS_STATE_COUNT) {
            /* no state of the machine: end as a failure, never loop */
            s->reply_result = READ_FAILED;
            next = s->tx ? job_network_failure(s, "Internal error in the SMTP session")
                         : (session_close(s), SS_CLOSED);
        }
        session_set_state(s, next);
    }
    return s->state;
}

int session_open(smtp_session *s)
{
    s->state = SS_CLOSED;
    if (!session_connect(s))
        return 0;
    if (session_run(s, SS_GREETING) == SS_READY)
        return 1;
    /* shown whole here: no job's line is open yet */
    if (s->note[0])
        console_printf("%s\n", s->note);
    return -1;
}

void session_quit(smtp_session *s)
{
    if (s->conn && !s->closed)
        session_run(s, SS_QUIT);
    session_close(s);
}

int after_tls(smtp_session *s)
{
    bool asked = (s->connflags & (CF_STARTTLS | CF_TLS_DIRECT)) != 0;
    if (asked && !s->encrypted && s->cfg->smtp_require_tls) {
        snprintf(s->note, sizeof s->note,
                 "TLS is required with %s and the session is not encrypted: no mail is sent",
                 s->host);
        session_report(s, 'E', s->note);
        s->end_walk = true;
        return job_keep_queued(s);
    }
    return SS_AUTH;
}

int after_auth(smtp_session *s)
{
    return s->tx ? SS_MAIL : SS_READY;
}

/* ---- endings ------------------------------------------------------------- */

const char *session_log_file(const smtp_session *s)
{
    return s->cfg->has_logfile && s->cfg->logfile[0] ? s->cfg->logfile : nullptr;
}

void session_report(smtp_session *s, char kind, const char *text)
{
    if (s->tx)
        report_failure(1, s->tx->job, text);
    general_log_write(session_log_file(s), -1, kind, "%s", text);
}

int job_delivered(smtp_session *s)
{
    if (s->tx)
        s->tx->outcome = JO_DELIVERED;
    return SS_JOB_END;
}

int job_keep_queued(smtp_session *s)
{
    if (s->tx)
        s->tx->outcome = JO_KEEP_QUEUED;
    return SS_JOB_END;
}

int job_failed_for_good(smtp_session *s)
{
    if (s->tx) {
        job_fail(s->tx->job, 1);
        s->tx->outcome = JO_FAILED_FOR_GOOD;
    }
    return SS_JOB_END;
}

int job_network_failure(smtp_session *s, const char *text)
{
    if (text)
        session_report(s, 'E', text);
    s->tcpip_error = true;
    if (s->tx)
        s->tx->outcome = JO_KEEP_QUEUED;
    return SS_JOB_END;
}

int job_reply_lost(smtp_session *s, const char *what)
{
    char why[SESSION_NOTE_SIZE / 2];
    session_read_failure_text(s, why, sizeof why);
    snprintf(s->note, sizeof s->note, "%s %s%s", what, session_peer_name(s), why);
    return job_network_failure(s, s->note);
}
