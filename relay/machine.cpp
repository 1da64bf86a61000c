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
/* The connection closed by the machine, the move traced while the
   transcript is still there. */
void close_traced(smtp_session *s)
{
    if (s->conn && !s->closed) {
        char line[80];
        snprintf(line, sizeof line, "state %s -> CLOSED", session_state_name(s->state));
        session_trace(s, line);
    }
    session_close(s);
}

/* ---- opening ----------------------------------------------------------- */

/*
 * The one failure path of the greeting and EHLO/HELO: "Connection error
 * during handshake with <host><why>.", told once, and the session ends
 * (inside a job the job stays queued and the walk ends; outside one the
 * opener shows s->note).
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
    return session_fail(s, 'E', s->note);
}

// The server speaks first in SMTP, so nothing is sent and the dispatcher goes straight to reading.
int greeting_send(smtp_session *)
{
    return SS_AWAIT_REPLY;
}

/* Any greeting that can be read lets the session go on, whatever its code
   (a 421 is the server closing: the dispatcher has ended the session). */
int greeting_judge(smtp_session *s)
{
    return s->esmtp ? SS_EHLO : SS_HELO;
}

// Both EHLO and HELO end here once accepted. The first greeting stops the run in SS_READY, while
// one repeated after STARTTLS must carry on towards AUTH; the renewing flag tells them apart and
// is cleared so that it counts once.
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
        // No reply was read for this command, so reply_result may still be READ_OK from the
        // previous one. Without this line handshake_failure would quote that old reply as the
        // answer to EHLO.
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
        // The capabilities are replaced, not merged: after STARTTLS only what the server offers in
        // the renewed EHLO counts, and anything announced in clear is dropped.
        s->caps = CAP_ESMTP | s->reply_caps;
        return hello_done(s);
    }
    if (c == 4)
        return handshake_failure(s);
    return SS_HELO;
}

int helo_send(smtp_session *s)
{
    // HELO announces no extensions. Clearing caps keeps those of an earlier EHLO from being used,
    // so starttls_send, for example, then finds STARTTLS not offered.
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

// Serves the greeting and every EHLO or HELO state. reply_result is not READ_OK on this path, so
// handshake_failure gives the read failure as the reason.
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
    snprintf(s->note, sizeof s->note, "%s %s%s", session_state_row(SS_STARTTLS).phrase, s->host,
             why);
    count(CTR_STARTTLS_FAILURES);
    return session_fail(s, 'E', s->note);
}

/* TLS was asked for and the session goes on in clear: say so every time. */
void tls_not_had(smtp_session *s, const char *why)
{
    // Written to the log as a warning and not through session_report, because the job has not
    // failed: after_tls decides later whether going on in clear is allowed.
    snprintf(s->note, sizeof s->note, "STARTTLS with %s: %s; the session goes on unencrypted",
             s->host, why);
    general_log_write(session_log_file(s), -1, 'W', "%s", s->note);
    count(CTR_STARTTLS_FAILURES);
}

int starttls_send(smtp_session *s)
{
    // Nothing to negotiate when STARTTLS is not asked for or the session is already encrypted. The
    // step is still left through after_tls, so the TLS requirement is checked on every path.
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

/* Only 220 lets the handshake begin (RFC 3207); any other reply is a
   refusal, and the session goes on in clear (or ends, when TLS is
   required: after_tls). */
int starttls_judge(smtp_session *s)
{
    if (s->reply_code != 220) {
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
        return session_fail(s, 'E', s->note);
    }
    s->encrypted = true;
    s->renewing = true;
    return s->esmtp ? SS_TLS_EHLO : SS_HELO;
}

/* ---- QUIT ---------------------------------------------------------------- */

int quit_send(smtp_session *s)
{
    if (!session_send(s, "QUIT\r\n")) {
        close_traced(s);
        return SS_CLOSED;
    }
    return SS_AWAIT_REPLY;
}

/* Whatever the answer, the session is over. */
int quit_end(smtp_session *s)
{
    close_traced(s);
    return SS_CLOSED;
}

const unsigned k_envelope_answers = ANSWER_2XX | ANSWER_4XX | ANSWER_5XX;
const char k_lost_data[] = "Network failure during DATA with";

/* The envelope states judge the replies of their own command in a group;
   RCPT and MAIL count their refusals.  DATA is answered only by 354 or a
   refusal (RFC 5321 section 4.3.2). */
const session_state_def k_states[SS_STATE_COUNT] = {
    /* name, send, judge, lost, reading,
       phrase, write phrase, answers, answer code, counters 4xx and 5xx */
    {"GREETING", greeting_send, greeting_judge, hello_lost, READ_GREETING, nullptr, nullptr, 0, 0,
     0, 0},
    {"EHLO", ehlo_send, ehlo_judge, hello_lost, READ_EHLO, nullptr, nullptr, 0, 0, 0, 0},
    {"HELO", helo_send, helo_judge, hello_lost, READ_STRICT, nullptr, nullptr, 0, 0, 0, 0},
    {"STARTTLS", starttls_send, starttls_judge, starttls_lost, READ_STRICT,
     "Network failure during STARTTLS with", nullptr, 0, 0, 0, 0},
    {"TLS_EHLO", ehlo_send, ehlo_judge, hello_lost, READ_EHLO, nullptr, nullptr, 0, 0, 0, 0},
    {"AUTH", auth_send, auth_judge, auth_lost, READ_STRICT, "Network failure during AUTH", nullptr,
     0, 0, 0, 0},
    {"AUTH_REPLY", auth_reply_send, auth_judge, auth_lost, READ_STRICT,
     "Network failure during AUTH", nullptr, 0, 0, 0, 0},
    {"RSET", envelope_send, envelope_judge, nullptr, READ_STRICT, "Network failure after RSET with",
     nullptr, k_envelope_answers, 0, 0, 0},
    {"MAIL", envelope_send, envelope_judge, nullptr, READ_STRICT,
     "Network failure during MAIL FROM with", "Network write failure during MAIL FROM with",
     k_envelope_answers, 0, CTR_MAIL_4XX, CTR_MAIL_5XX},
    {"RCPT", envelope_send, envelope_judge, nullptr, READ_STRICT,
     "Network read failure after RCPT with", "Network write failure during RCPT with",
     k_envelope_answers, 0, CTR_RCPT_4XX, CTR_RCPT_5XX},
    {"DATA", envelope_send, envelope_judge, nullptr, READ_STRICT,
     "Network failure before DATA with", nullptr, ANSWER_4XX | ANSWER_5XX, 354, 0, 0},
    {"CONTENT", content_send, content_judge, nullptr, READ_STRICT, k_lost_data, nullptr,
     k_envelope_answers, 0, 0, 0},
    {"BDAT", bdat_send, envelope_judge, nullptr, READ_STRICT, k_lost_data, nullptr,
     k_envelope_answers, 0, 0, 0},
    {"CHUNK", envelope_send, envelope_judge, nullptr, READ_STRICT, k_lost_data, nullptr,
     k_envelope_answers, 0, 0, 0},
    {"DOT", dot_send, dot_judge, nullptr, READ_STRICT, k_lost_data, nullptr, 0, 0, 0, 0},
    {"QUIT", quit_send, quit_end, quit_end, READ_GREETING, nullptr, nullptr, 0, 0, 0, 0},
    {"READY", nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0, 0},
    {"JOB_END", nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0, 0},
    {"CLOSED", nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0, 0},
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
    case SS_CHUNK:
        return true;
    }
    return false;
}

bool envelope_state(int state)
{
    return transaction_state(state) && state != SS_CONTENT;
}

bool answers(const session_state_def &d, int code)
{
    return d.answers == 0 || (d.answers & (1u << reply_class(code))) || code == d.answer_code;
}

bool greeting_state(int state)
{
    return state == SS_GREETING || state == SS_EHLO || state == SS_HELO || state == SS_TLS_EHLO;
}

/* The command a reply answers, for the log. */
const char *answered_command(const smtp_session *s)
{
    switch (s->state) {
    case SS_RSET:
    case SS_MAIL:
    case SS_RCPT:
    case SS_DATA:
        return s->command; /* set when its reply was made due */
    case SS_CONTENT:
    case SS_CHUNK:
    case SS_DOT:
        return "End of data";
    case SS_AUTH:
    case SS_AUTH_REPLY:
        return "AUTH";
    }
    return session_state_name(s->state);
}

/*
 * A 421: the server closes the channel (RFC 5321 section 3.8), whatever
 * the command.  Told as a refusal of the command (unless the sending
 * policy has told it as a throttle already); the session ends here.
 */
int server_closing(smtp_session *s, bool told)
{
    if (greeting_state(s->state))
        return handshake_failure(s);
    if (told) {
        close_traced(s);
        return SS_JOB_END;
    }
    session_refusal(s, answered_command(s), 0);
    snprintf(s->note, sizeof s->note, "%s", s->reply);
    return session_fail(s, 0, s->note);
}
} // namespace

/* ---- the machine --------------------------------------------------------- */

const session_state_def &session_state_row(int state)
{
    return k_states[state >= 0 && state < SS_STATE_COUNT ? state : SS_CLOSED];
}

const char *session_state_name(int state)
{
    return state >= 0 && state < SS_STATE_COUNT ? k_states[state].name : "?";
}

void session_set_state(smtp_session *s, int state)
{
    // A state that returns itself, such as GROUP_REPLY while more replies are due, leaves no line
    // in the transcript.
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
            if (smtp_read_reply(s, d.reading) == READ_OK && !answers(d, s->reply_code))
                s->reply_result = READ_OUT_OF_STEP;
            /* a throttle or a 530 is the session's, whatever the step (once
               the job has an ending, the rest of its group is only read) */
            int policy = -1;
            if (s->reply_result == READ_OK && transaction_state(s->state) && s->tx &&
                s->tx->outcome == JOB_NONE)
                policy = policy_judge_reply(s);
            if (s->reply_result != READ_OK)
                next = d.lost ? d.lost(s) : session_lost(s, d.phrase);
            else if (s->reply_code == 421 && s->state != SS_QUIT)
                next = server_closing(s, policy >= 0);
            else if (policy >= 0 && !envelope_state(s->state))
                next = policy;
            else
                next = d.judge(s);
        }
        if (next < 0 || next >= SS_STATE_COUNT) {
            /* no state of the machine: end as a failure, never loop */
            s->reply_result = READ_FAILED;
            next = session_fail(s, 'E', "Internal error in the SMTP session");
        }
        session_set_state(s, next);
    }
    return s->state;
}

int session_open(smtp_session *s)
{
    // Set directly, so no move is traced for a session that has not run yet; the first traced line
    // is then "state CLOSED -> GREETING".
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
    // Also needed when QUIT was skipped. After a QUIT run the connection has been closed already,
    // and this call comes as a second one.
    session_close(s);
}

int after_tls(smtp_session *s)
{
    bool asked = (s->connflags & (CF_STARTTLS | CF_TLS_DIRECT)) != 0;
    // The requirement applies only when the connection flags ask for TLS, by STARTTLS or directly.
    // Otherwise the session goes on to AUTH in clear.
    if (asked && !s->encrypted && s->cfg->smtp_require_tls) {
        snprintf(s->note, sizeof s->note,
                 "TLS is required with %s and the session is not encrypted: no mail is sent",
                 s->host);
        session_report(s, 'E', s->note);
        // The next job would meet the same unencrypted session, so the whole walk stops and not
        // just this job.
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
    // An enabled log with an empty name counts as no log.
    return s->cfg->has_logfile && s->cfg->logfile[0] ? s->cfg->logfile : nullptr;
}

void session_report(smtp_session *s, char kind, const char *text)
{
    if (s->tx)
        report_failure(REPORT_JOB, s->tx->job, text);
    general_log_write(session_log_file(s), -1, kind, "%s", text);
}

namespace
{
int set_outcome(smtp_session *s, int outcome)
{
    if (s->tx)
        s->tx->outcome = outcome;
    return SS_JOB_END;
}
} // namespace

int job_delivered(smtp_session *s)
{
    return set_outcome(s, JOB_DONE);
}

int job_keep_queued(smtp_session *s)
{
    return set_outcome(s, JOB_KEEP_QUEUED);
}

int job_failed_for_good(smtp_session *s)
{
    return set_outcome(s, JOB_FAILED_FOR_GOOD);
}

int session_fail(smtp_session *s, char kind, const char *text)
{
    transaction *t = s->tx;
    if (t && (t->outcome == JOB_NONE || t->outcome == JOB_KEEP_QUEUED))
        report_failure(REPORT_JOB, t->job, text);
    if (kind)
        general_log_write(session_log_file(s), -1, kind, "%s", text);
    if (text != s->note)
        snprintf(s->note, sizeof s->note, "%s", text);
    close_traced(s);
    s->tcpip_error = true;
    if (!t)
        return SS_CLOSED;
    if (t->outcome == JOB_NONE)
        t->outcome = JOB_KEEP_QUEUED;
    return SS_JOB_END;
}

int session_lost(smtp_session *s, const char *phrase)
{
    char why[SESSION_NOTE_SIZE / 2];
    session_read_failure_text(s, why, sizeof why);
    snprintf(s->note, sizeof s->note, "%s %s%s", phrase ? phrase : "Network failure with",
             session_peer_name(s), why);
    return session_fail(s, 'E', s->note);
}

int session_send_failed(smtp_session *s, int state)
{
    const session_state_def &d = session_state_row(state);
    s->reply_result = READ_FAILED;
    return session_lost(s, d.write_phrase ? d.write_phrase : d.phrase);
}

void session_refusal(smtp_session *s, const char *command, int scope)
{
    const session_state_def &d = session_state_row(s->state);
    int c = reply_class(s->reply_code);
    int n = static_cast<int>(std::strcspn(command, "\r\n"));
    general_log_write(session_log_file(s), -1, c == 4 ? 'W' : 'E', "%.*s answered '%.200s'",
                      n < 80 ? n : 80, command, s->reply);
    int counter = c == 4 ? d.counter_4xx : c == 5 ? d.counter_5xx : 0;
    if (counter)
        count(counter);
    if (scope && s->tx)
        report_failure(scope, s->tx->job, s->reply);
}
