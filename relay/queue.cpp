/*
 * queue.cpp - one poll's walk over the host's queue: every eligible job
 * goes to the smart host over one SMTP session per walk.
 */
#include <windows.h>

#include <cstdio>

#include "config/settings.h"
#include "module/host.h"
#include "module/module.h"
#include "relay/relay.h"
#include "relay/machine.h"
#include "smtp/pop3.h"
#include "smtp/smtp.h"
#include "ui/console.h"
#include "ui/genlog.h"

namespace
{
const char *const k_months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/* The walk's copy of the settings and its session record: too big for the
   poll thread's stack. */
thread_local settings_snapshot t_snapshot;
thread_local smtp_session t_session;

struct walk {
    const settings_snapshot *cfg;
    smtp_session *s;
    bool session_open;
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

/* Open the session on the first eligible job: 1 open, 0 tcp_before said
   no, -1 connection failure (told once on the console, in the log and in
   the job's report; the walk ends). */
int open_session(walk *w, host_job job)
{
    const settings_snapshot *cfg = w->cfg;
    smtp_session *s = w->s;
    if (!tcp_before())
        return 0;
    int opened = 0;
    if (cfg->pop3_auth && pop3_before_smtp(cfg->pop3_host, cfg->smtp_username, cfg->smtp_password,
                                           cfg->pop3_port, cfg->pop3_connflags) < 1) {
        snprintf(s->note, sizeof s->note, "%s", pop3_last_failure());
    } else {
        show_status(IDS_CONNECTING, cfg->host);
        opened = session_open(s);
    }
    if (opened != 1) {
        count(CTR_CONNECT_FAILURES);
        if (opened < 0) {
            /* a failed greeting has been shown and logged already */
            job_add_report_text(job, REPORT_JOB, s->note);
        } else if (s->note[0]) {
            /* a refused POP3 login or certificate says why */
            general_log_write(session_log_file(s), -1, 'E', "%s", s->note);
            report_failure(1, job, s->note);
        } else {
            general_log_write(session_log_file(s), -1, 'E', "Error connecting to %s.", cfg->host);
        }
        s->tcpip_error = true;
        tcp_after(0);
        return -1;
    }
    if (cfg->log_verbose)
        general_log_write(session_log_file(s), -1, 'T', "Established %sSMTP connection to %s",
                          s->caps ? "E" : "", cfg->host);
    show_status(IDS_TALKING, cfg->host);
    w->session_open = true;
    return 1;
}

/* One eligible job, and the one place the host is told how it ended; 0
   when the walk must end. */
int handle_job(walk *w, host_job job)
{
    count(CTR_JOBS);
    job_open(job);
    smtp_session *s = w->s;
    if (!w->session_open)
        open_session(w, job);
    int outcome = JOB_KEEP_QUEUED;
    if (w->session_open) {
        date_record d;
        job_record info;
        get_date_time(&d);
        job_get_info(job, &info);
        int month = d.month >= 1 && d.month <= 12 ? d.month - 1 : 0;
        console_printf("%2.2d %s %02d %2.2d:%02d, Servicing job %s...", d.day, k_months[month],
                       d.year % 100, d.hour, d.minute, jr_id(info));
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
        return go_on;
    }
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
    session_init(&t_session, &t_snapshot, t_snapshot.host, t_snapshot.server_port, t_snapshot.esmtp,
                 t_snapshot.smtp_connflags);
    walk w = {};
    w.cfg = &t_snapshot;
    w.s = &t_session;

    queue_lock(1);
    int jobs = 0;
    host_job job = queue_first_job(1, 1, &w.context);
    if (!job) {
        queue_unlock(1);
        goto done;
    }
    while (job) {
        jobs++;
        if (job_is_eligible(job) && !handle_job(&w, job))
            break;
        if (jobs % 10 == 0 && w.cfg->queue_pause > 0) {
            /* let the host's other threads at the queue (QUEUE_PAUSE 0:
               the host has none waiting for it) */
            queue_unlock(1);
            Sleep(static_cast<DWORD>(w.cfg->queue_pause));
            queue_lock(1);
        }
        job = queue_next_job(&w.context);
    }
    queue_end_walk(&w.context);
    queue_unlock(1);

    if (w.session_open) {
        char text[128];
        set_status_text(load_string(IDS_CLOSING, text, sizeof text));
        /* a session whose connection is already closed gets no QUIT */
        session_quit(w.s);
        tcp_after(0);
    }
    if (w.s->tcpip_error)
        console_printf("Error %X servicing queue job.\n", 255);
done:
    session_close(w.s);
    settings_wipe_snapshot(&t_snapshot);
}
