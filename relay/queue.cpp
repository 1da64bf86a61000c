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
#include "relay/transaction.h"
#include "smtp/smtp.h"
#include "ui/console.h"
#include "ui/genlog.h"

namespace
{
enum { STATUS_TALKING = 5, STATUS_CONNECTING = 6, STATUS_CLOSING = 7 };

const char *const k_months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/* The walk's copy of the settings: too big for the poll thread's stack. */
thread_local settings_snapshot t_snapshot;

struct walk {
    const settings_snapshot *cfg;
    int session_open;
    int session_used;
    tcp_connection *conn;
    uint32_t context;
};

const char *log_file(const settings_snapshot *s)
{
    return s->has_logfile && s->logfile[0] ? s->logfile : nullptr;
}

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
   no (flag untouched), -1 connection failure (flag set, reported). */
int open_session(walk *w)
{
    const settings_snapshot *s = w->cfg;
    if (!tcp_before())
        return 0;
    int ok = 1;
    if (s->pop3_auth && pop3_before_smtp(s->pop3_host, s->smtp_username, s->smtp_password,
                                         s->pop3_port, s->pop3_connflags) < 1)
        ok = 0;
    if (ok) {
        show_status(STATUS_CONNECTING, s->host);
        w->conn = tcp_new(g_tcp_instance, 1, 0, 0);
        ok = w->conn != nullptr;
    }
    if (ok && smtp_open(w->conn, s->host, s->server_port, s->esmtp, &g_session_caps,
                        s->smtp_connflags) == -1)
        ok = 0;
    if (!ok) {
        count(CTR_CONNECT_FAILURES);
        general_log_write(log_file(s), -1, 'E', "Error connecting to %s.", s->host);
        t_tcpip_error = 1;
        tcp_after(0);
        w->conn = nullptr;
        return -1;
    }
    if (s->log_verbose)
        general_log_write(log_file(s), -1, 'T', "Established %sSMTP connection to %s",
                          g_session_caps ? "E" : "", s->host);
    show_status(STATUS_TALKING, s->host);
    w->session_open = 1;
    return 1;
}

/* One eligible job; 0 when the walk must end. */
int handle_job(walk *w, host_job job)
{
    count(CTR_JOBS);
    job_open(job);
    if (w->session_open)
        w->session_used = 1;
    else
        open_session(w);
    int result = JOB_KEEP_QUEUED;
    if (w->session_open) {
        date_record d;
        job_record info;
        get_date_time(&d);
        job_get_info(job, &info);
        int month = d.month >= 1 && d.month <= 12 ? d.month - 1 : 0;
        console_printf("%2.2d %s %02d %2.2d:%02d, Servicing job %s...", d.day, k_months[month],
                       d.year % 100, d.hour, d.minute, jr_id(info));
        result = process_job(w->conn, job, w->session_used);
    }
    if (result == JOB_FAILED_FOR_GOOD) {
        /* the transaction has told the host already */
        console_printf(" [Failed].\n");
        return !t_end_walk;
    }
    if (result != JOB_KEEP_QUEUED) {
        job_complete(job);
        job_close(job);
        console_printf(" OK.\n");
        return !t_end_walk;
    }
    console_printf(" failed.\n");
    job_fail(job, 0);
    if (t_tcpip_error) {
        count(CTR_TCP_ERRORS);
        return 0;
    }
    count(CTR_JOB_ERRORS);
    return !t_end_walk;
}
} // namespace

void service_queue()
{
    settings_take_snapshot(&t_snapshot);
    walk w = {};
    w.cfg = &t_snapshot;
    t_smtp_settings = &t_snapshot;
    /* a flag left by an earlier poll (or an ETRN run) is not this walk's */
    t_tcpip_error = 0;
    t_end_walk = 0;
    t_session_closed = 0;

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
        set_status_text(load_string(STATUS_CLOSING, text, sizeof text));
        /* a session whose connection is already closed gets no QUIT */
        if (!t_session_closed)
            smtp_quit(w.conn);
        tcp_after(0);
    }
    if (t_tcpip_error)
        console_printf("Error %X servicing queue job.\n", 255);
done:
    t_smtp_settings = nullptr;
    settings_wipe_snapshot(&t_snapshot);
}
