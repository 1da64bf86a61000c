/*
 * job.cpp - the transaction states of one queue job (RSET, MAIL, RCPT,
 * DATA, CONTENT), each a send and a judge, and process_job, which runs a
 * job through the session machine and turns its outcome into the result
 * the walk acts on.
 */
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "module/host.h"
#include "module/module.h"
#include "relay/machine.h"
#include "relay/relay.h"
#include "relay/transaction.h"
#include "smtp/bdat.h"
#include "smtp/replyparse.h"
#include "support/alloc.h"
#include "support/text.h"
#include "ui/console.h"
#include "ui/genlog.h"

namespace
{

/* A log entry of the first 80 characters of a command or reply, without
   its line end. */
void log_text(const smtp_session *s, char kind, const char *text)
{
    int n = static_cast<int>(std::strcspn(text, "\r\n"));
    if (n > 80)
        n = 80;
    general_log_write(session_log_file(s), -1, kind, "%.*s", n, text);
}

void log_verbose(const smtp_session *s, const char *text)
{
    if (s->cfg->log_verbose)
        log_text(s, 'T', text);
}

const char *text_or_empty(const char *p)
{
    return p ? p : "";
}

/* An address that would end the command line early is never sent. */
bool holds_line_break(const char *text)
{
    return std::strpbrk(text, "\r\n") != nullptr;
}

/* The envelope sender: SMTP_Sender's address, FORCED_SENDER or the job's,
   qualified with MYNAME when it has no domain. */
void choose_sender(transaction *t)
{
    const settings_snapshot *cfg = t->s->cfg;
    const char *rewrite = sender_rewrite(cfg);
    const char *source = rewrite                 ? rewrite
                         : cfg->forced_sender[0] ? cfg->forced_sender
                                                 : text_or_empty(jr_sender(t->info));
    snprintf(t->sender, sizeof t->sender, "%s", source);
    if (std::strchr(t->sender, '@') || std::strstr(t->sender, "<>"))
        return;
    address_bare(t->qualify_a, t->sender, TX_QUALIFY_SIZE - 1);
    snprintf(t->qualify_b, sizeof t->qualify_b, "%.256s@%.200s", t->qualify_a, cfg->myname);
    snprintf(t->sender, sizeof t->sender, "%s", t->qualify_b);
}

} // namespace

const char *sender_rewrite(const settings_snapshot *cfg)
{
    const char *v = cfg->policy.sender;
    if (!v[0])
        return nullptr;
    if (strcasecmp(v, "login") != 0)
        return v;
    /* the signed-in mailbox: a user name that is no address names none */
    return std::strchr(cfg->smtp_username, '@') ? cfg->smtp_username : nullptr;
}

/* A recipient that cannot be sent as it is fails on its own. */
int refuse_recipient(smtp_session *s, int kind)
{
    const char *why = kind == RK_LINE_BREAK ? "Recipient address not sent: it holds a line break."
                                            : "Recipient address not sent: it is too long.";
    log_text(s, 'E', why);
    recipient_set_status(s->tx->job, RCPT_FAILED, 0);
    report_failure(REPORT_RECIPIENT, s->tx->job, why);
    return SS_RCPT;
}

bool pipelined(const smtp_session *s)
{
    return (s->caps & CAP_PIPELINING) && s->cfg->smtp_pipelining;
}

/* ---- the envelope's judges ------------------------------------------- */

/* A 3xx to RSET, MAIL or RCPT, or a 2xx to DATA, never comes here: the
   machine takes it for a session out of step. */
int rset_judge(smtp_session *s)
{
    int c = reply_class(s->reply_code);
    if (c == 4 || c == 5) {
        session_refusal(s, "RSET", REPORT_JOB);
        return c == 5 ? job_failed_for_good(s) : job_keep_queued(s);
    }
    return SS_MAIL;
}

/* ---- MAIL FROM ----------------------------------------------------------- */

int mail_command(smtp_session *s)
{
    transaction *t = s->tx;
    choose_sender(t);
    if (holds_line_break(t->sender)) {
        snprintf(s->note, sizeof s->note, "Envelope sender not sent: it holds a line break.");
        log_text(s, 'E', s->note);
        report_failure(REPORT_JOB, t->job, s->note);
        return job_failed_for_good(s);
    }
    bool bracketed = std::strchr(t->sender, '<') && std::strchr(t->sender, '>');
    /* the sender holds at most 255 characters: the command always fits */
    char size_text[32] = "";
    /* the octets that go, never the spool's figure: the Received header
       and the repairs add to it (RFC 1870) */
    if ((s->caps & CAP_ESMTP) && (s->caps & CAP_SIZE) && jr_size(t->info) > 0) {
        long long octets = t->octets > 0 ? t->octets : measure_message(t, nullptr);
        snprintf(size_text, sizeof size_text, " SIZE=%lld", octets);
    }
    snprintf(s->command, sizeof s->command,
             bracketed ? "MAIL FROM:%s%s\r\n" : "MAIL FROM:<%s>%s\r\n", t->sender, size_text);
    log_verbose(s, s->command);
    return SS_MAIL;
}

int mail_judge(smtp_session *s)
{
    switch (reply_class(s->reply_code)) {
    case 2:
        log_verbose(s, s->reply);
        return SS_RCPT;
    case 5:
        session_refusal(s, s->command, REPORT_JOB);
        return job_failed_for_good(s);
    }
    session_refusal(s, s->command, REPORT_RECIPIENT);
    if (s->tx->cursor < 0)
        recipient_set_status(s->tx->job, RCPT_TEMPFAIL, 0);
    return job_keep_queued(s);
}

/* ---- RCPT TO ------------------------------------------------------------- */

int rcpt_command(smtp_session *s)
{
    const char *rcpt = text_or_empty(jr_recipient(s->tx->info));
    if (holds_line_break(rcpt))
        return RK_LINE_BREAK;
    int n = snprintf(s->command, sizeof s->command, "RCPT TO:<%s>\r\n", rcpt);
    if (n < 0 || n >= static_cast<int>(sizeof s->command))
        return RK_TOO_LONG;
    log_verbose(s, s->command);
    return RK_SENT;
}

int rcpt_judge(smtp_session *s)
{
    transaction *t = s->tx;
    switch (reply_class(s->reply_code)) {
    case 2:
        log_verbose(s, s->reply);
        recipient_set_status(t->job, RCPT_ACCEPTED, 0);
        t->accepted++;
        break;
    case 5:
        recipient_set_status(t->job, RCPT_FAILED, 0);
        session_refusal(s, s->command, REPORT_RECIPIENT);
        break;
    case 4:
        if (s->reply_code / 10 == 42) {
            /* the server is busy: the whole job waits */
            session_refusal(s, s->command, REPORT_JOB);
            return job_keep_queued(s);
        }
        session_refusal(s, s->command, REPORT_RECIPIENT);
        recipient_set_status(t->job, RCPT_TEMPFAIL, 0);
        break;
    }
    return SS_RCPT;
}

/* ---- DATA ---------------------------------------------------------------- */

/* Only 354 lets the message go (RFC 5321 section 4.3.2); the machine has
   taken any other reply but a refusal for a session out of step. */
int data_judge(smtp_session *s)
{
    if (s->reply_code == 354)
        return SS_CONTENT;
    int c = reply_class(s->reply_code);
    /* the whole reply first: the report's reader sees the server's words */
    snprintf(s->note, sizeof s->note, "%.400s: Unexpected DATA reply from mail host.\n", s->reply);
    log_text(s, 'E', s->note);
    report_failure(REPORT_JOB, s->tx->job, s->note);
    return c == 5 ? job_failed_for_good(s) : job_keep_queued(s);
}

/* ---- CONTENT ------------------------------------------------------------- */

int content_send(smtp_session *s)
{
    if (!send_message_content(s->tx))
        return session_send_failed(s, SS_CONTENT);
    return SS_AWAIT_REPLY;
}

/* Only a 2xx reply to the end of data delivers.  A 5xx fails the job; a
   4xx leaves the message's fate unknown: the job stays queued and the walk
   ends, as after a network failure (a 3xx never comes here: out of step). */
int content_judge(smtp_session *s)
{
    transaction *t = s->tx;
    int c = reply_class(s->reply_code);
    if (c == 2) {
        general_log_write(session_log_file(s), -1, 'T', "Job %s from %.80s processed OK.",
                          jr_id(t->info), text_or_empty(jr_sender(t->info)));
        return job_delivered(s);
    }
    session_refusal(s, "End of data", REPORT_JOB);
    if (c == 5)
        return job_failed_for_good(s);
    s->tcpip_error = true;
    return job_keep_queued(s);
}

/* ---- the job ------------------------------------------------------------- */

void report_failure(int scope, host_job job, const char *text)
{
    /* one console line: the text up to its line end, at most 75 characters */
    int n = static_cast<int>(std::strcspn(text, "\r\n"));
    console_printf("  %.*s\n", n < 75 ? n : 75, text);
    job_add_report_text(job, scope, text);
}

namespace
{
/* What every job of a walk on this thread reuses, so that a job allocates
   nothing: the transaction record, its recipient list and the chunk
   buffer (a 256 KB block freed and taken again cost the heap a decommit
   and a commit per job). */
struct job_room {
    transaction *tx;
    unsigned char *kinds;
    int kinds_room;
    char *chunk;
};
thread_local job_room t_room;
} // namespace

char *job_chunk_room()
{
    if (!t_room.chunk)
        t_room.chunk = static_cast<char *>(tracked_alloc(BDAT_CHUNK_SIZE + 1, TAG_BDAT_CHUNK));
    return t_room.chunk;
}

void job_room_release()
{
    tracked_free(t_room.tx);
    tracked_free(t_room.kinds);
    tracked_free(t_room.chunk);
    t_room = {};
}

int process_job(smtp_session *s, host_job job)
{
    if (!t_room.tx)
        t_room.tx = static_cast<transaction *>(tracked_alloc(sizeof(transaction), TAG_TRANSACTION));
    transaction *t = t_room.tx;
    if (!t) {
        console_printf("  Out of memory for the transaction.\n");
        return JOB_KEEP_QUEUED;
    }
    std::memset(t, 0, sizeof *t);
    t->kinds = t_room.kinds;
    t->kinds_room = t_room.kinds_room;
    t->s = s;
    t->job = job;
    t->outcome = JOB_NONE;
    t->cursor = -1;
    s->tx = t;
    /* the first job of a session runs the set-up (STARTTLS, AUTH) unless
       the walk ran it already */
    t->rset = s->jobs++ != 0;
    job_get_info(job, &t->info);
    general_log_write(session_log_file(s), -1, 'T', "Begin processing job %s from %.60s",
                      jr_id(t->info), text_or_empty(jr_sender(t->info)));
    session_run(s, t->rset ? SS_RSET : s->set_up ? SS_MAIL : SS_STARTTLS);
    int outcome = t->outcome == JOB_NONE ? JOB_KEEP_QUEUED : t->outcome;
    s->accepted = t->accepted;
    s->tx = nullptr;
    /* the list may have grown */
    t_room.kinds = t->kinds;
    t_room.kinds_room = t->kinds_room;
    return outcome;
}
