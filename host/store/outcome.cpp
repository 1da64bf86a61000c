/*
 * outcome.cpp - the end of an attempt and of an administrator's action:
 * outcomes held in memory until written, delivery reports (stored, and
 * queued as jobs), the trouble told while the disk cannot take them.
 */
#include "host/store/queuecore.h"

#include <cstdio>
#include <cstring>

#include "host/services/localtime.h"
#include "host/services/files.h"
#include "host/store/wake.h"

using namespace qstore;

namespace qstore
{
std::string date_of(int64_t t)
{
    char buf[64];
    rfc5322_date_of(buf, sizeof buf, t);
    return buf;
}

} // namespace qstore

namespace
{
/* The message of a job as stored, at most limit bytes. */
std::string message_text(const spool_entry *e, int64_t limit)
{
    std::string text(static_cast<size_t>(e->msg_len < limit ? e->msg_len : limit), '\0');
    size_t got = 0;
    if (text.empty() || !read_at(g_spool.dat, e->msg_off, &text[0], text.size(), &got))
        got = 0;
    text.resize(got);
    return text;
}

/* The original header block, CRLF lines, at most 16 KB. */
std::string original_headers(const spool_entry *e)
{
    if (!e)
        return std::string();
    std::string text = message_text(e, 16384);
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t nl = text.find('\n', i);
        if (nl == std::string::npos)
            break;
        size_t n = nl;
        while (n > i && (text[n - 1] == '\r' || text[n - 1] == '\n'))
            n--;
        if (n == i)
            break;
        out.append(text, i, n - i);
        out += "\r\n";
        i = nl + 1;
    }
    return out;
}

/* A report job (from <>) failed for good: find the report it carried in
   the reports folder (its Message-ID starts with the job it reports on,
   its text is the job's message), leave a note beside it
   (<file>.undelivered) and say so. */
void mark_report_undelivered(const spool_entry *e, const envelope &env,
                             const std::vector<dsn_recipient> &failed)
{
    std::string why =
        failed.empty() || failed[0].texts.empty()
            ? std::string(failed.empty() || !failed[0].expired ? "refused for good"
                                                               : "it reached its maximum age")
            : failed[0].texts.back();
    std::string to = failed.empty() ? std::string() : failed[0].address;
    char found[HOST_PATH_MAX] = "";
    if (e && e->msg_len <= (4 << 20)) {
        std::string text = message_text(e, 4 << 20);
        size_t at = text.find("\r\nMessage-ID: <");
        std::string about = at == std::string::npos ? std::string() : text.substr(at + 15, 32);
        about = about.substr(0, about.find('.'));
        for (int n = 1; valid_job_id(about.c_str()) && n < 1000; n++) {
            char name[64], path[HOST_PATH_MAX];
            snprintf(name, sizeof name, "%s-%02d.eml", about.c_str(), n);
            if (!join_path(path, sizeof path, g_cfg->reports, name) || !file_exists(path))
                break;
            std::string stored;
            if (read_whole_file(path, stored, 4u << 20) && stored == text) {
                snprintf(found, sizeof found, "%s", path);
                break;
            }
        }
    }
    char line[1400];
    snprintf(line, sizeof line, "the report job %s to <%s> failed for good: %s", env.id.c_str(),
             to.c_str(), why.c_str());
    if (found[0]) {
        char note[HOST_PATH_MAX + 16];
        snprintf(note, sizeof note, "%s.undelivered", found);
        std::string body = std::string(line) + "\r\n";
        write_file_atomic(note, body.data(), body.size(), "report");
    }
    progress("job %s: the delivery report %s did not reach <%s>: %s; it stays in the reports "
             "folder, marked undelivered",
             env.id.c_str(), found[0] ? found : "(not found in the reports folder)", to.c_str(),
             why.c_str());
}

/* The report for the failed recipients; "" for the null sender (a report
   about a report could loop). */
std::string make_report(const spool_entry *entry, const envelope &env,
                        const std::vector<dsn_recipient> &failed)
{
    if (failed.empty())
        return std::string();
    if (env.sender.empty() || env.sender == "<>") {
        /* A report about a report could loop; the report it carried
           stays in the reports folder, marked, and this is said once. */
        mark_report_undelivered(entry, env, failed);
        return std::string();
    }
    dsn_input in;
    in.mta = g_cfg->myname;
    in.sender = env.sender;
    in.job_id = env.id;
    in.arrival = date_of(env.created);
    in.now = date_of(queue_now());
    char boundary[64];
    snprintf(boundary, sizeof boundary, "=_cv_%s_%d", env.id.c_str(), env.attempts);
    in.boundary = boundary;
    in.job_texts = env.texts;
    in.recipients = failed;
    in.headers = original_headers(entry);
    return build_dsn(in);
}

/* The line says "job <id>: cannot ...", the form the service's log and
   Event Log take as the queue being unwritable. */
void set_trouble(const std::string &id, const char *what, DWORD err)
{
    char line[512];
    snprintf(line, sizeof line,
             "job %s: cannot write %s: %s; its outcome is kept in memory and no job is handed "
             "out until it is written",
             id.c_str(), what, file_error_text(err));
    if (g_trouble != line) {
        g_trouble = line;
        progress("%s", line);
    }
}

/* Store the report file, queue the report job, then record the outcome:
   a job leaves the queue only after every report it owes is stored. */
bool settle(owed_outcome &o)
{
    if (!o.report.empty() && !o.report_file_done) {
        make_dirs(g_cfg->reports);
        char path[HOST_PATH_MAX] = "";
        /* <id>-01.eml, <id>-02.eml ...: a job's reports in the order written. */
        for (int n = 1; n < 1000; n++) {
            char name[64];
            snprintf(name, sizeof name, "%s-%02d.eml", o.id.c_str(), n);
            if (!join_path(path, sizeof path, g_cfg->reports, name) || !file_exists(path))
                break;
        }
        if (!write_file_atomic(path, o.report.data(), o.report.size(), "report")) {
            char what[HOST_PATH_MAX + 64];
            snprintf(what, sizeof what, "the delivery report %s", path);
            set_trouble(o.id, what, GetLastError());
            return false;
        }
        o.report_file_done = true;
        g_reports++;
        progress("job %s: delivery report %s", o.id.c_str(), path);
    }
    if (!o.report.empty() && g_cfg->send_reports && !o.report_job_done) {
        envelope r;
        r.sender = "<>";
        envelope_rcpt rc;
        rc.address = o.report_to;
        r.rcpts.push_back(rc);
        r.created = queue_now();
        r.next_attempt = r.created;
        char id[32];
        if (!new_job_id(r.created, id)) {
            set_trouble(o.id, "a delivery report job", ERROR_TOO_MANY_NAMES);
            return false;
        }
        r.id = id;
        if (!data_append(r, o.report)) {
            set_trouble(o.id, "the delivery report job to the queue's data file", GetLastError());
            return false;
        }
        o.report_job_done = true;
        progress("job %s: report job %s queued to <%s>", o.id.c_str(), id, o.report_to.c_str());
        wake_relayers(g_cfg->queue); /* the report leaves with the next walk, not the next poll */
    }
    envelope final_env = o.final_env;
    std::string rec = o.gone ? spool_record('G', o.id, o.created, std::string(), 0)
                             : spool_record('S', o.id, o.created, envelope_to_text(final_env), 0);
    if (!journal_append(rec)) {
        set_trouble(o.id, "the queue's journal", GetLastError());
        return false;
    }
    if (spool_entry *e = entry_of(g_spool, o.id, o.created)) {
        e->held = false;
        if (o.gone) {
            e->live = false;
            g_spool.live_bytes -= e->rec_len;
            g_spool.dead_bytes += e->rec_len;
        } else {
            e->env = final_env;
        }
    }
    return true;
}

} // namespace

namespace qstore
{
/* Write every held outcome, oldest first; true when none is left. */
bool settle_owed()
{
    if (g_owed.empty())
        return true;
    if (!spool_sync())
        return false;
    while (!g_owed.empty()) {
        if (!settle(g_owed.front()))
            return false;
        g_owed.erase(g_owed.begin());
    }
    if (!g_trouble.empty()) {
        progress("queue: the held outcomes are written; going on");
        g_trouble.clear();
    }
    return true;
}

dsn_recipient failed_entry(const envelope_rcpt &r, bool expired)
{
    dsn_recipient d;
    d.address = r.address;
    d.texts = r.texts;
    d.expired = expired;
    return d;
}

/* The end of one attempt: pending recipients wait for the next one (or
   fail for good once the job is too old), the report is owed, and the job
   leaves the queue when no recipient is pending.  All of it is held in
   memory until written; while it cannot be, the job stays out of walks. */
void finish_attempt(queue_job *j, const envelope &before, std::vector<dsn_recipient> &failed)
{
    close_message(j);
    j->finished = true;
    g_attempts++;
    int64_t now = queue_now();
    int pending = count_pending(j->env);
    if (pending > 0) {
        j->env.attempts++;
        if (now - j->env.created >= g_cfg->retry.max_age) {
            for (envelope_rcpt &r : j->env.rcpts)
                if (r.state == RS_PENDING) {
                    r.state = RS_FAILED;
                    failed.push_back(failed_entry(r, true));
                }
            pending = 0;
            progress("job %s: gave up after %d attempts (maximum age reached)", j->env.id.c_str(),
                     j->env.attempts);
        } else {
            j->env.next_attempt = now + retry_delay(g_cfg->retry, j->env.attempts);
            g_deferred++;
            progress("job %s: %d recipient(s) wait for attempt %d in %lld s", j->env.id.c_str(),
                     pending, j->env.attempts + 1,
                     static_cast<long long>(j->env.next_attempt - now));
        }
    }
    if (!failed.empty())
        g_failed++;
    spool_entry *e = spool_sync() ? entry_of(g_spool, j->env.id, j->env.created) : nullptr;
    owed_outcome o;
    o.id = j->env.id;
    o.created = j->env.created;
    o.final_env = j->env;
    o.gone = pending == 0;
    if (o.gone)
        o.final_env.state = failed.empty() ? JS_DONE : JS_FAILED;
    o.report = make_report(e, j->env, failed);
    o.report_to = j->env.sender;
    if (e)
        e->held = true;
    bool was_clear = g_owed.empty();
    g_owed.push_back(o);
    crash_point("outcome-reached"); /* delivered, nothing written yet */
    if (settle_owed() || !was_clear || !e)
        return;
    /* The outcome cannot be written whole yet (a report cannot be stored):
       record what was delivered now, so that no recipient is sent a
       second copy even if this process ends before the rest is written.
       The rest stays due as it was. */
    envelope partial = before;
    bool any = false;
    for (size_t i = 0; i < partial.rcpts.size() && i < j->env.rcpts.size(); i++)
        if (partial.rcpts[i].state == RS_PENDING && j->env.rcpts[i].state == RS_DELIVERED) {
            partial.rcpts[i] = j->env.rcpts[i];
            any = true;
        }
    if (any && journal_append(spool_record('S', o.id, o.created, envelope_to_text(partial), 0)))
        e->env = partial;
}

} // namespace qstore

namespace
{
/* One action on one live job (the lock is held, the index synced). */
int act_on(spool_entry &e, int action, char *why, size_t why_size)
{
    envelope env = e.env;
    owed_outcome o;
    o.id = env.id;
    o.created = env.created;
    int64_t now = queue_now();
    switch (action) {
    case QA_RETRY:
        if (env.next_attempt <= now)
            return QAR_UNCHANGED;
        env.next_attempt = now;
        break;
    case QA_HOLD:
    case QA_RELEASE:
        if (env.held == (action == QA_HOLD))
            return QAR_UNCHANGED;
        env.held = action == QA_HOLD;
        break;
    default: {
        o.gone = true;
        env.state = JS_FAILED;
        std::vector<dsn_recipient> failed;
        for (envelope_rcpt &r : env.rcpts)
            if (r.state == RS_PENDING) {
                r.state = RS_FAILED;
                add_text(r.texts, "deleted from the queue by the administrator");
                failed.push_back(failed_entry(r, false));
            }
        if (action == QA_DELETE_REPORT) {
            o.report = make_report(&e, env, failed);
            o.report_to = env.sender;
        }
    }
    }
    o.final_env = env;
    if (!settle(o)) {
        snprintf(why, why_size, "%s", g_trouble.c_str());
        g_trouble.clear();
        return QAR_UNWRITABLE;
    }
    static const char *const done[] = {"made due now", "held", "released", "deleted", "deleted"};
    progress("job %s: %s by the administrator", env.id.c_str(),
             done[action >= 0 && action <= QA_DELETE_REPORT ? action : 0]);
    return QAR_DONE;
}

} // namespace

int queue_act(const char *id, int action, int *changed, char *why, size_t why_size)
{
    why[0] = 0;
    if (changed)
        *changed = 0;
    if (!g_cfg || (!id && action != QA_RETRY))
        return QAR_NO_JOB;
    queue_lock_enter();
    int result = QAR_NO_JOB;
    if (!spool_sync()) {
        snprintf(why, why_size, "cannot open the queue's files in %s: %s", g_cfg->queue,
                 file_error_text(GetLastError()));
        result = QAR_UNWRITABLE;
    } else if (id) {
        auto it = g_spool.by_id.find(id);
        spool_entry *e = it == g_spool.by_id.end() ? nullptr : &g_spool.jobs[it->second];
        if (e && e->live && !e->damaged && !e->held)
            result = act_on(*e, action, why, why_size);
        if (result == QAR_DONE && changed)
            *changed = 1;
    } else {
        result = QAR_UNCHANGED;
        for (spool_entry &e : g_spool.jobs) {
            if (!e.live || e.damaged || e.held || e.env.held)
                continue;
            int r = act_on(e, action, why, why_size);
            if (r == QAR_UNWRITABLE) {
                result = r;
                break;
            }
            if (r == QAR_DONE) {
                result = QAR_DONE;
                if (changed)
                    ++*changed;
            }
        }
    }
    if (!flush_journal(true) && result == QAR_DONE) {
        snprintf(why, why_size, "cannot write the queue's journal in %s: %s", g_cfg->queue,
                 file_error_text(GetLastError()));
        result = QAR_UNWRITABLE;
    }
    queue_lock_leave();
    if (result == QAR_DONE && (action == QA_RETRY || action == QA_RELEASE))
        wake_relayers(g_cfg->queue);
    return result;
}
