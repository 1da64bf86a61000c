/*
 * queue.cpp - one poll's walk over the host's queue: every eligible job
 * goes to the smart host over one SMTP session per walk.
 */
#include <windows.h>

#include <cstdio>

#include "config/settings.h"
#include "module/host.h"
#include "module/module.h"
#include "relay/machine.h"
#include "relay/policy.h"
#include "relay/relay.h"
#include "smtp/pop3.h"
#include "smtp/smtp.h"
#include "ui/console.h"
#include "ui/genlog.h"

namespace
{
const char *const k_months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/* The walk's copy of the settings, its policy and its session record:
   too big for the poll thread's stack. */
thread_local settings_snapshot t_snapshot;
thread_local walk_policy t_policy;
thread_local smtp_session t_session;

struct walk {
    const settings_snapshot *cfg;
    walk_policy *p;
    smtp_session *s;
    bool session_open;
    bool note_shown;    /* s->note is on the console and in the log (a refused greeting) */
    bool note_logged;   /* s->note is in the log (the set-up's failure) */
    bool not_connected; /* the last smart host tried took no connection: cause says why */
    char cause[160];
    char reason[SESSION_NOTE_SIZE]; /* why the walk ended on the network, for its last line */
    uint32_t context;
};

/* Status-line text from the string table, formatted with HOST. */
void show_status(int entry, const char *host)
{
    char format[60];
    char text[128];
    load_string(entry, format, sizeof format);
    snprintf(text, sizeof text, format, host);
    set_status_text(text);
}

/*
 * One smart host of the list: connect, greet, then STARTTLS and AUTH as
 * the first job would.  1 ready for mail; 0 it did not serve in a way the
 * next smart host may mend (no connection, a refused greeting or EHLO, a
 * failed TLS handshake, a time-out), s->note saying why when there is
 * more to say; -1 a session-level ending (a refused login, TLS required
 * and not had), s->session_end and s->note set, the connection still open.
 */
int try_host(walk *w)
{
    smtp_session *s = w->s;
    const settings_snapshot *c = &w->p->host_cfg;
    session_init(s, c, c->host, c->server_port, c->esmtp, c->smtp_connflags);
    show_status(IDS_CONNECTING, c->host);
    int opened = session_open(s);
    w->note_shown = opened < 0;
    w->note_logged = opened < 0;
    w->not_connected = opened == 0 && !s->note[0];
    if (w->not_connected) {
        snprintf(w->cause, sizeof w->cause, "%s",
                 connect_failure_reason(tcp_get_last_error(nullptr)));
        snprintf(s->note, sizeof s->note, "cannot connect to %s port %d: %s", c->host,
                 c->server_port, w->cause);
    }
    if (opened != 1)
        return 0;
    w->note_logged = true;
    if (session_run(s, SS_STARTTLS) == SS_READY) {
        s->set_up = true;
        return 1;
    }
    if (s->end_walk && !s->tcpip_error && !s->closed) {
        s->session_end =
            s->auth_mech >= 0 && !s->authenticated ? SE_LOGIN_REFUSED : SE_TLS_REQUIRED;
        return -1;
    }
    session_close(s);
    return 0;
}

/* Open the session on the first eligible job: 1 open, 0 tcp_before said
   no, -1 connection failure on every smart host of the list (told once on
   the console, in the log and in the job's report; the walk ends), -2 a
   session-level ending (the session is open; the walk ends). */
int open_session(walk *w, host_job job)
{
    const settings_snapshot *cfg = w->cfg;
    walk_policy *p = w->p;
    smtp_session *s = w->s;
    if (!tcp_before())
        return 0;
    int opened = 0;
    w->note_logged = false;
    w->note_shown = false;
    w->not_connected = false;
    if (cfg->pop3_auth && pop3_before_smtp(cfg->pop3_host, cfg->smtp_username, cfg->smtp_password,
                                           cfg->pop3_port, cfg->pop3_connflags) < 1) {
        snprintf(s->note, sizeof s->note, "%s", pop3_last_failure());
    } else {
        int first = p->index;
        for (int k = 0; k < p->hosts.count; k++) {
            int i = (first + k) % p->hosts.count;
            if (i != p->index)
                policy_select(p, i);
            opened = try_host(w);
            if (opened != 0 || p->hosts.count == 1)
                break;
            /* why, where it is not told yet: the next one is tried */
            const settings_snapshot &h = p->host_cfg;
            char head[300], line[SESSION_NOTE_SIZE + 300];
            snprintf(head, sizeof head, "Smart host %s port %d did not serve", h.host,
                     h.server_port);
            snprintf(line, sizeof line, "%s: %.600s", head, s->note);
            bool why = s->note[0] != 0;
            console_printf("%s\n", why && !w->note_shown ? line : head);
            if (!why || !w->note_logged)
                general_log_write(session_log_file(s), -1, 'W', "%s", why ? line : head);
        }
    }
    policy_served(p, opened != 0);
    if (opened == 0) {
        const char *host = p->host_cfg.host;
        count(CTR_CONNECT_FAILURES);
        if (w->not_connected) {
            /* the host, the port and the cause: in the log, in the job's
               report (so the queue listing shows it) and in the walk's
               last console line */
            const settings_snapshot &h = p->host_cfg;
            general_log_write(session_log_file(s), -1, 'E', "Error connecting to %s port %d: %s.",
                              host, h.server_port, w->cause);
            job_add_report_text(job, REPORT_JOB, s->note);
        } else if (s->note[0] && !w->note_shown) {
            /* a refused POP3 login, certificate or STARTTLS says why */
            if (!w->note_logged)
                general_log_write(session_log_file(s), -1, 'E', "%s", s->note);
            report_failure(REPORT_JOB, job, s->note);
        } else if (s->note[0]) {
            /* a failed greeting has been shown and logged already */
            job_add_report_text(job, REPORT_JOB, s->note);
        } else {
            general_log_write(session_log_file(s), -1, 'E', "Error connecting to %s.", host);
        }
        snprintf(w->reason, sizeof w->reason, "%s", s->note);
        s->tcpip_error = true;
        tcp_after(0);
        return -1;
    }
    const settings_snapshot &h = p->host_cfg;
    if (p->hosts.count > 1) {
        general_log_write(session_log_file(s), -1, 'T', "Smart host %s port %d serves this walk",
                          h.host, h.server_port);
        console_printf("Smart host %s port %d serves this walk.\n", h.host, h.server_port);
    }
    if (cfg->log_verbose)
        general_log_write(session_log_file(s), -1, 'T', "Established %sSMTP connection to %s",
                          s->caps ? "E" : "", h.host);
    show_status(IDS_TALKING, h.host);
    w->session_open = true;
    return opened == 1 ? 1 : -2;
}

/* The console line of a job, up to its outcome. */
void servicing_line(host_job job)
{
    date_record d;
    job_record info;
    get_date_time(&d);
    job_get_info(job, &info);
    int month = d.month >= 1 && d.month <= 12 ? d.month - 1 : 0;
    console_printf("%2.2d %s %02d %2.2d:%02d, Servicing job %s...", d.day, k_months[month],
                   d.year % 100, d.hour, d.minute, jr_id(info));
}

/* A job the walk ends on for the session's sake: our host leaves it as it
   was; any other host is told the job failed for now, as ever. */
int session_ending(walk *w, host_job job, bool reported)
{
    smtp_session *s = w->s;
    if (!reported)
        report_failure(REPORT_JOB, job, s->note);
    policy_session_ended(w->p, s);
    if (policy_host_takes_endings()) {
        console_printf(" kept (the session's fault, not the job's).\n");
        job_close(job);
        return 0;
    }
    console_printf(" failed.\n");
    job_fail(job, 0);
    count(CTR_JOB_ERRORS);
    return 0;
}

/* One eligible job, and the one place the host is told how it ended; 0
   when the walk must end. */
int handle_job(walk *w, host_job job)
{
    if (!policy_admit(w->p))
        return 0; /* paced: the job is not touched */
    count(CTR_JOBS);
    job_open(job);
    smtp_session *s = w->s;
    if (!w->session_open && open_session(w, job) == -2) {
        servicing_line(job);
        return session_ending(w, job, false);
    }
    int outcome = JOB_KEEP_QUEUED;
    if (w->session_open) {
        servicing_line(job);
        outcome = process_job(s, job);
    }
    /* a session that broke serves no further job */
    bool go_on = !s->end_walk && !s->tcpip_error && !s->closed;
    switch (outcome) {
    case JOB_FAILED_FOR_GOOD:
        job_fail(job, 1);
        console_printf(" [Failed].\n");
        return go_on;
    case JOB_DONE:
        job_complete(job);
        job_close(job);
        console_printf(" OK.\n");
        policy_delivered(w->p, s->accepted);
        return go_on;
    }
    if (s->session_end != SE_NONE)
        return session_ending(w, job, true);
    console_printf(" failed.\n");
    job_fail(job, 0);
    if (s->tcpip_error) {
        count(CTR_TCP_ERRORS);
        return 0;
    }
    count(CTR_JOB_ERRORS);
    return go_on;
}
} // namespace

void service_queue()
{
    settings_take_snapshot(&t_snapshot);
    policy_begin(&t_policy, &t_snapshot);
    const settings_snapshot &first = t_policy.host_cfg;
    session_init(&t_session, &first, first.host, first.server_port, first.esmtp,
                 first.smtp_connflags);
    walk w = {};
    w.cfg = &t_snapshot;
    w.p = &t_policy;
    w.s = &t_session;

    queue_lock(QUEUE_LOCK_WALK);
    int jobs = 0;
    host_job job = queue_first_job(1, 1, &w.context);
    if (!job) {
        queue_unlock(QUEUE_LOCK_WALK);
        goto done;
    }
    while (job) {
        jobs++;
        if (job_is_eligible(job) && !handle_job(&w, job))
            break;
        if (jobs % 10 == 0 && w.cfg->queue_pause > 0) {
            /* let the host's other threads at the queue (QUEUE_PAUSE 0:
               the host has none waiting for it) */
            queue_unlock(QUEUE_LOCK_WALK);
            Sleep(static_cast<DWORD>(w.cfg->queue_pause));
            queue_lock(QUEUE_LOCK_WALK);
        }
        job = queue_next_job(&w.context);
    }
    queue_end_walk(&w.context);
    queue_unlock(QUEUE_LOCK_WALK);

    if (w.session_open) {
        char text[128];
        set_status_text(load_string(IDS_CLOSING, text, sizeof text));
        /* a session whose connection is already closed gets no QUIT */
        session_quit(w.s);
        tcp_after(0);
    }
    if (w.s->tcpip_error) {
        /* the line as it always read, then why */
        const char *why = w.reason[0] ? w.reason : w.s->note;
        console_printf("Error %X servicing queue job.%s%.300s\n", 255, why[0] ? " " : "", why);
    }
done:
    job_room_release();
    session_close(w.s);
    policy_end(&t_policy);
    settings_wipe_snapshot(&t_policy.host_cfg);
    settings_wipe_snapshot(&t_snapshot);
}
