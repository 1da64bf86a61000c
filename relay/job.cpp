/*
 * job.cpp - the SMTP transaction of one queue job as a state machine: one
 * function per state, one dispatcher, two endings every failure flows into.
 */
#include <cstdio>
#include <cstring>

#include "module/host.h"
#include "module/module.h"
#include "relay/relay.h"
#include "relay/transaction.h"
#include "smtp/smtp.h"
#include "support/alloc.h"
#include "support/text.h"
#include "ui/console.h"
#include "ui/genlog.h"

unsigned g_session_caps;
thread_local int t_end_walk;

namespace
{
enum { TAG_TRANSACTION = 6830 };

const char *const k_state_names[TX_STATE_COUNT] = {
    "RSET", "AUTH_CRAM_MD5", "AUTH_LOGIN", "AUTH_PLAIN",  "MAIL",      "MAIL_REPLY", "RCPT",
    "DATA", "CONTENT",       "PIPELINE",   "NET_FAILURE", "REPLY_END", "DONE"};

const char *log_file(const transaction *t)
{
    return t->cfg->has_logfile && t->cfg->logfile[0] ? t->cfg->logfile : nullptr;
}

/* A log entry of the first 80 characters of a command or reply, without
   its line end. */
void log_text(const transaction *t, char kind, const char *text)
{
    int n = static_cast<int>(std::strcspn(text, "\r\n"));
    if (n > 80)
        n = 80;
    general_log_write(log_file(t), -1, kind, "%.*s", n, text);
}

void log_verbose(const transaction *t, const char *text)
{
    if (t->cfg->log_verbose)
        log_text(t, 'T', text);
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

int state_rset(transaction *t)
{
    if (t->pipelining) {
        t->rset = true;
        return TX_PIPELINE;
    }
    if (tcp_puts(t->conn, "RSET\r\n") <= 0 || tx_read_reply(t) <= 0)
        return tx_network_failure(t, "Network failure after RSET with");
    return tx_judge_rset(t);
}

/* The envelope sender: FORCED_SENDER or the job's, qualified with MYNAME
   when it has no domain. */
} // namespace

void tx_choose_sender(transaction *t)
{
    const char *source =
        t->cfg->forced_sender[0] ? t->cfg->forced_sender : text_or_empty(jr_sender(t->info));
    snprintf(t->sender, sizeof t->sender, "%s", source);
    if (std::strchr(t->sender, '@') || std::strstr(t->sender, "<>"))
        return;
    address_bare(t->qualify_a, t->sender, TX_QUALIFY_SIZE - 1);
    snprintf(t->qualify_b, sizeof t->qualify_b, "%.256s@%.200s", t->qualify_a, t->cfg->myname);
    snprintf(t->sender, sizeof t->sender, "%s", t->qualify_b);
}

int tx_judge_rset(transaction *t)
{
    if (t->reply[0] == '4' || t->reply[0] == '5') {
        report_failure(1, t->job, t->reply);
        return TX_REPLY_END;
    }
    return TX_MAIL;
}

int tx_mail_command(transaction *t)
{
    tx_choose_sender(t);
    if (holds_line_break(t->sender)) {
        /* the "5" makes REPLY_END fail the job for good */
        snprintf(t->reply, sizeof t->reply, "5: Envelope sender not sent: it holds a line break.");
        log_text(t, 'E', t->reply);
        report_failure(1, t->job, t->reply);
        return 0;
    }
    bool bracketed = std::strchr(t->sender, '<') && std::strchr(t->sender, '>');
    /* the sender holds at most 255 characters: the command always fits */
    char size_text[24] = "";
    int32_t size = jr_size(t->info);
    if ((*t->caps & CAP_ESMTP) && (*t->caps & CAP_SIZE) && size > 0)
        snprintf(size_text, sizeof size_text, " SIZE=%ld", static_cast<long>(size));
    snprintf(t->reply, sizeof t->reply, bracketed ? "MAIL FROM:%s%s\r\n" : "MAIL FROM:<%s>%s\r\n",
             t->sender, size_text);
    log_verbose(t, t->reply);
    return 1;
}

namespace
{
int state_mail(transaction *t)
{
    if (t->pipelining)
        return TX_PIPELINE;
    if (!tx_mail_command(t))
        return TX_REPLY_END;
    if (tcp_puts(t->conn, t->reply) <= 0)
        return tx_network_failure(t, "Network write failure during MAIL FROM with");
    return TX_MAIL_REPLY;
}

int state_mail_reply(transaction *t)
{
    if (tx_read_reply(t) <= 0)
        return tx_network_failure(t, "Network failure during MAIL FROM with");
    return tx_judge_mail(t);
}
} // namespace

int tx_judge_mail(transaction *t)
{
    switch (t->reply[0]) {
    case '2':
        log_verbose(t, t->reply);
        return TX_RCPT;
    case '5':
        log_text(t, 'E', t->reply);
        count(CTR_MAIL_5XX);
        report_failure(1, t->job, t->reply);
        return TX_REPLY_END;
    case '4':
        log_text(t, 'W', t->reply);
        count(CTR_MAIL_4XX);
        report_failure(0, t->job, t->reply);
        recipient_set_status(t->job, RCPT_TEMPFAIL, 0);
        return TX_REPLY_END;
    }
    return TX_REPLY_END;
}

const char *tx_rcpt_refusal(int kind)
{
    return kind == RK_LINE_BREAK ? "Recipient address not sent: it holds a line break."
                                 : "Recipient address not sent: it is too long.";
}

int tx_refuse_recipient(transaction *t, int kind)
{
    const char *why = tx_rcpt_refusal(kind);
    log_text(t, 'E', why);
    recipient_set_status(t->job, RCPT_FAILED, 0);
    report_failure(0, t->job, why);
    return TX_RCPT;
}

int tx_rcpt_command(transaction *t)
{
    const char *rcpt = text_or_empty(jr_recipient(t->info));
    if (holds_line_break(rcpt))
        return RK_LINE_BREAK;
    int n = snprintf(t->command, sizeof t->command, "RCPT TO:<%s>\r\n", rcpt);
    if (n < 0 || n >= static_cast<int>(sizeof t->command))
        return RK_TOO_LONG;
    log_verbose(t, t->command);
    return RK_SENT;
}

namespace
{
int state_rcpt(transaction *t)
{
    if (!job_next_recipient(t->job, RCPT_NEXT, &t->info))
        return TX_DATA;
    int kind = tx_rcpt_command(t);
    if (kind != RK_SENT)
        return tx_refuse_recipient(t, kind);
    count(CTR_RCPTS);
    if (tcp_puts(t->conn, t->command) <= 0)
        return tx_network_failure(t, "Network write failure during RCPT with");
    if (tx_read_reply(t) <= 0)
        return tx_network_failure(t, "Network read failure after RCPT with");
    return tx_judge_rcpt(t);
}
} // namespace

int tx_judge_rcpt(transaction *t)
{
    switch (t->reply[0]) {
    case '2':
        log_verbose(t, t->reply);
        recipient_set_status(t->job, RCPT_ACCEPTED, 0);
        t->accepted++;
        break;
    case '5':
        log_text(t, 'E', t->reply);
        count(CTR_RCPT_5XX);
        recipient_set_status(t->job, RCPT_FAILED, 0);
        report_failure(0, t->job, t->reply);
        break;
    case '4':
        log_text(t, 'W', t->reply);
        count(CTR_RCPT_4XX);
        if (t->reply[1] == '2') {
            /* the server is closing: the whole job waits */
            report_failure(1, t->job, t->reply);
            return TX_REPLY_END;
        }
        report_failure(0, t->job, t->reply);
        recipient_set_status(t->job, RCPT_TEMPFAIL, 0);
        break;
    }
    return TX_RCPT;
}

namespace
{
int state_data(transaction *t)
{
    if (t->accepted == 0) {
        t->result = JOB_DONE;
        return TX_DONE;
    }
    if (tcp_puts(t->conn, "DATA\r\n") <= 0 || tx_read_reply(t) <= 0)
        return tx_network_failure(t, "Network failure before DATA with");
    return tx_judge_data(t);
}
} // namespace

int tx_judge_data(transaction *t)
{
    if (t->reply[0] == '2' || t->reply[0] == '3')
        return TX_CONTENT;
    trim_line_end(t->reply);
    snprintf(t->command, sizeof t->command, " : Unexpected DATA reply '%.35s' from mail host.\n",
             t->reply);
    /* the text carries the reply's class for REPLY_END */
    if (t->reply[0])
        t->command[0] = t->reply[0];
    snprintf(t->reply, sizeof t->reply, "%s", t->command);
    log_text(t, 'E', t->reply);
    report_failure(1, t->job, t->reply);
    return TX_REPLY_END;
}

namespace
{
int state_content(transaction *t)
{
    if (!send_message_content(t))
        return TX_NET_FAILURE;
    return tx_judge_final(t);
}
} // namespace

int tx_judge_final(transaction *t)
{
    switch (t->reply[0]) {
    case '4':
        /* the message may be half taken: like a network failure */
        report_failure(1, t->job, t->reply);
        log_text(t, 'W', t->reply);
        return TX_NET_FAILURE;
    case '5':
        log_text(t, 'E', t->reply);
        report_failure(1, t->job, t->reply);
        job_fail(t->job, 1);
        t->result = JOB_FAILED_FOR_GOOD;
        return TX_DONE;
    }
    general_log_write(log_file(t), -1, 'T', "Job %s from %.80s processed OK.", jr_id(t->info),
                      text_or_empty(jr_sender(t->info)));
    t->result = JOB_DONE;
    return TX_DONE;
}

namespace
{
int state_net_failure(transaction *t)
{
    t_tcpip_error = 1;
    console_printf("TCP/IP error during processing.\r\n");
    general_log_write(log_file(t), -1, 'E', "TCP/IP error.");
    t->result = JOB_KEEP_QUEUED;
    return TX_DONE;
}

int state_reply_end(transaction *t)
{
    console_printf("%.75s\r\n", t->reply);
    if (t->reply[0] == '5') {
        job_fail(t->job, 1);
        t->result = JOB_FAILED_FOR_GOOD;
    } else {
        t->result = JOB_KEEP_QUEUED;
    }
    return TX_DONE;
}

/* The dispatcher: the one place the machine moves from state to state. */
int run_state(transaction *t, int state)
{
    switch (state) {
    case TX_RSET:
        return state_rset(t);
    case TX_AUTH_CRAM_MD5:
        return state_auth_cram_md5(t);
    case TX_AUTH_LOGIN:
        return state_auth_login(t);
    case TX_AUTH_PLAIN:
        return state_auth_plain(t);
    case TX_MAIL:
        return state_mail(t);
    case TX_MAIL_REPLY:
        return state_mail_reply(t);
    case TX_RCPT:
        return state_rcpt(t);
    case TX_DATA:
        return state_data(t);
    case TX_CONTENT:
        return state_content(t);
    case TX_PIPELINE:
        return state_pipeline(t);
    case TX_NET_FAILURE:
        return state_net_failure(t);
    case TX_REPLY_END:
        return state_reply_end(t);
    }
    /* no state of the machine: end as a failure, never loop */
    return TX_NET_FAILURE;
}
} // namespace

const char *tx_state_name(int state)
{
    return state >= 0 && state < TX_STATE_COUNT ? k_state_names[state] : "?";
}

void tx_peer_name(transaction *t)
{
    tcp_getpeername(t->conn, t->peer, sizeof t->peer, 0);
}

int tx_network_failure(transaction *t, const char *what)
{
    tx_peer_name(t);
    snprintf(t->reply, sizeof t->reply, "%s %s", what, t->peer);
    report_failure(1, t->job, t->reply);
    return TX_NET_FAILURE;
}

int tx_read_reply(transaction *t)
{
    int n = smtp_read_reply(t->conn, t->reply, sizeof t->reply);
    if (n > 0)
        trim_line_end(t->reply);
    return n;
}

void report_failure(int whole_job, host_job job, const char *text)
{
    console_printf("  %.75s\n", text);
    job_add_report_text(job, whole_job ? REPORT_JOB : REPORT_RECIPIENT, text);
}

int process_job(tcp_connection *c, host_job job, int session_used)
{
    t_tcpip_error = 0;
    auto *t = static_cast<transaction *>(tracked_calloc(sizeof(transaction), TAG_TRANSACTION));
    if (!t) {
        console_printf("  Out of memory for the transaction.\n");
        return JOB_KEEP_QUEUED;
    }
    t->conn = c;
    t->job = job;
    t->caps = &g_session_caps;
    t->cfg = t_smtp_settings;
    if (!t->cfg) {
        settings_take_snapshot(&t->own_cfg);
        t->cfg = &t->own_cfg;
    }
    t->result = JOB_KEEP_QUEUED;
    int state = session_used ? TX_RSET : session_setup(t);
    /* after the set-up: STARTTLS renews the capabilities.  The group needs
       the host to go back to the first recipient once every RCPT is out. */
    t->pipelining = (*t->caps & CAP_PIPELINING) && t->cfg->smtp_pipelining &&
                    host_info(HI_RECIPIENT_RESTART) != 0;
    t->chunking = t->pipelining && (*t->caps & CAP_CHUNKING) && t->cfg->smtp_chunking;
    job_get_info(job, &t->info);
    general_log_write(log_file(t), -1, 'T', "Begin processing job %s from %.60s", jr_id(t->info),
                      text_or_empty(jr_sender(t->info)));
    while (state != TX_DONE)
        state = run_state(t, state);
    int result = t->result;
    tracked_free(t->kinds);
    settings_wipe_snapshot(&t->own_cfg);
    tracked_free(t);
    return result;
}
