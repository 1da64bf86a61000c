/*
 * walk.cpp - the walk's job services the module calls: walks over the
 * index, a job's message in blocks, its recipients, statuses and texts,
 * completion and failure.
 */
#include "host/store/queuecore.h"

#include <cstring>

#include "host/services/files.h"
#include "support/scan.h"

using namespace qstore;

namespace qstore
{
void close_message(queue_job *j)
{
    j->block.clear();
    j->block_at = 0;
}

void free_job(queue_job *j)
{
    delete j;
}

} // namespace qstore

namespace
{
walk_slot *slot_of(uint32_t *walk)
{
    if (!walk || *walk < 1 || *walk > 4 || !g_walk[*walk - 1].used)
        return nullptr;
    return &g_walk[*walk - 1];
}

queue_job *advance(walk_slot *w)
{
    free_job(w->current);
    w->current = nullptr;
    /* An outcome that cannot be written ends the walk: no more is sent. */
    if (!g_owed.empty() || !spool_sync())
        return nullptr;
    while (w->pos < w->ids.size()) {
        auto it = g_spool.by_id.find(w->ids[w->pos++]);
        if (it == g_spool.by_id.end())
            continue;
        const spool_entry &e = g_spool.jobs[it->second];
        if (!e.live || e.held || e.damaged)
            continue;
        queue_job *j = new queue_job;
        j->env = e.env;
        j->msg_off = e.msg_off;
        j->msg_len = e.msg_len;
        j->status.assign(j->env.rcpts.size(), 0);
        j->rtexts.assign(j->env.rcpts.size(), {});
        w->current = j;
        g_seen++;
        return j;
    }
    return nullptr;
}

/* counted: a walk that ran to its end (abandoned ones are not). */
void end_slot(walk_slot *w, bool counted = true)
{
    free_job(w->current);
    bool idle = g_attempts.load() == w->attempts_before; /* the walk tried no job */
    *w = walk_slot();
    if (counted) {
        g_walks++;
        flush_journal(true);
        if (g_lock_depth > 0 && g_synced)
            compact_if_due(idle);
    }
}

void take_attempt_texts(queue_job *j)
{
    if (!j->jtexts.empty())
        j->env.texts = j->jtexts;
    for (size_t i = 0; i < j->env.rcpts.size(); i++)
        if (!j->rtexts[i].empty())
            j->env.rcpts[i].texts = j->rtexts[i];
}

} // namespace

queue_job *queue_walk_first(uint32_t *walk)
{
    if (!walk || !g_cfg)
        return nullptr;
    int k = 0;
    while (k < 4 && g_walk[k].used)
        k++;
    if (k == 4) {
        /* Walks never overlap (one poll thread); walks left open without
           queue_end_walk are abandoned, so reclaim them. */
        for (walk_slot &w : g_walk)
            end_slot(&w, false);
        k = 0;
    }
    walk_slot *w = &g_walk[k];
    w->used = true;
    w->attempts_before = g_attempts.load();
    *walk = static_cast<uint32_t>(k + 1);
    if (g_orphans > 0 && !g_orphans_said) {
        g_orphans_said = true;
        progress("queue: removed %d orphaned message file(s) (no envelope, older than %d min)",
                 g_orphans, static_cast<int>(ORPHAN_GRACE / 60));
    }
    /* While held outcomes cannot be written the walk sees an empty queue:
       nothing is handed out, so nothing is sent twice. */
    if (settle_owed() && spool_sync()) {
        take_legacy_jobs();
        for (const spool_entry &e : g_spool.jobs)
            if (e.live && !e.held && !e.damaged)
                w->ids.push_back(e.env.id);
    }
    queue_job *j = advance(w);
    if (!j) {
        /* An empty queue: the module ends such a walk without end_walk. */
        end_slot(w);
        *walk = 0;
    }
    return j;
}

queue_job *queue_walk_next(uint32_t *walk)
{
    walk_slot *w = slot_of(walk);
    return w ? advance(w) : nullptr;
}

void queue_walk_end(uint32_t *walk)
{
    if (walk_slot *w = slot_of(walk))
        end_slot(w);
    if (walk)
        *walk = 0;
}

int qj_is_eligible(queue_job *j)
{
    if (!j || g_winding_down.load() || j->finished || j->env.state != JS_QUEUED || j->env.held ||
        count_pending(j->env) == 0)
        return 0;
    return j->env.next_attempt <= queue_now();
}

void qj_open(queue_job *j)
{
    if (!j || j->finished)
        return;
    close_message(j);
    j->pos = 0;
    j->opened = true;
    j->cursor = -1;
    j->status.assign(j->env.rcpts.size(), 0);
    j->rtexts.assign(j->env.rcpts.size(), {});
    j->jtexts.clear();
}

int qj_read_line(queue_job *j, char *buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    buffer[0] = 0;
    if (!j || !j->opened || j->finished || size < 2)
        return 0;
    /* A line longer than the buffer comes in pieces: nothing is dropped. */
    int n = 0;
    while (n < size - 1) {
        if (j->block_at >= j->block.size()) {
            int64_t left = j->msg_len - j->pos;
            if (left <= 0)
                break;
            j->block.resize(static_cast<size_t>(left < READ_BLOCK ? left : READ_BLOCK));
            size_t got = 0;
            if (!read_at(g_spool.dat, j->msg_off + j->pos, &j->block[0], j->block.size(), &got) ||
                got == 0) {
                j->block.clear();
                break;
            }
            j->block.resize(got);
            j->block_at = 0;
            j->pos += static_cast<int64_t>(got);
        }
        const char *p = j->block.data() + j->block_at;
        size_t avail = j->block.size() - j->block_at;
        size_t room = static_cast<size_t>(size - 1 - n);
        size_t take = avail < room ? avail : room;
        /* not memchr: under Wine a byte loop, the most of a large message's time */
        const char *nl = scan::find_byte(p, take, '\n');
        if (nl)
            take = static_cast<size_t>(nl - p) + 1;
        memcpy(buffer + n, p, take);
        n += static_cast<int>(take);
        j->block_at += take;
        if (nl)
            break;
    }
    buffer[n] = 0;
    return n;
}

void qj_rewind(queue_job *j)
{
    if (!j || !j->opened)
        return;
    /* a message that came in one read is still all here: no second read */
    if (!j->block.empty() && j->pos == static_cast<int64_t>(j->block.size())) {
        j->block_at = 0;
        return;
    }
    close_message(j);
    j->pos = 0;
}

void qj_get_info(queue_job *j, job_record *r)
{
    if (!r)
        return;
    memset(r->bytes, 0, sizeof r->bytes);
    if (!j)
        return;
    jr_set_sender(*r, j->env.sender.c_str());
    static const char none[] = "";
    bool current = j->cursor >= 0 && j->cursor < static_cast<int>(j->env.rcpts.size());
    jr_set_recipient(*r, current ? j->env.rcpts[j->cursor].address.c_str() : none);
    jr_set_size(*r, j->msg_len > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(j->msg_len));
    jr_set_id(*r, j->env.id.c_str());
}

int qj_next_recipient(queue_job *j, job_record *r)
{
    if (!j || j->finished)
        return 0;
    int n = static_cast<int>(j->env.rcpts.size());
    int k = j->cursor + 1;
    while (k < n && j->env.rcpts[k].state != RS_PENDING)
        k++;
    j->cursor = k < n ? k : n;
    if (k >= n)
        return 0;
    if (r)
        qj_get_info(j, r);
    return 1;
}

void qj_restart_recipients(queue_job *j)
{
    if (j && !j->finished)
        j->cursor = -1;
}

void qj_set_status(queue_job *j, int status)
{
    if (!j || j->finished || status < RCPT_FAILED || status > RCPT_ACCEPTED)
        return;
    int n = static_cast<int>(j->env.rcpts.size());
    if (j->cursor >= 0 && j->cursor < n) {
        j->status[j->cursor] = status;
        return;
    }
    /* A status before any recipient (a refused MAIL FROM) concerns the
       whole job; the walk fails or completes the job after it, and a
       temporary status changes nothing there, so only note it. */
}

void qj_add_text(queue_job *j, int scope, const char *text)
{
    if (!j || j->finished || !text)
        return;
    int n = static_cast<int>(j->env.rcpts.size());
    if (scope == REPORT_RECIPIENT && j->cursor >= 0 && j->cursor < n)
        add_text(j->rtexts[j->cursor], text);
    else
        add_text(j->jtexts, text);
}

void qj_complete(queue_job *j)
{
    if (!j || j->finished)
        return;
    envelope before = j->env;
    take_attempt_texts(j);
    std::vector<dsn_recipient> failed;
    std::string delivered;
    for (size_t i = 0; i < j->env.rcpts.size(); i++) {
        envelope_rcpt &r = j->env.rcpts[i];
        if (r.state != RS_PENDING)
            continue;
        if (j->status[i] == RCPT_ACCEPTED) {
            r.state = RS_DELIVERED;
            delivered += delivered.empty() ? "" : ", ";
            delivered += r.address;
        } else if (j->status[i] == RCPT_FAILED) {
            r.state = RS_FAILED;
            failed.push_back(failed_entry(r, false));
        }
        /* a temporary failure or no status: the recipient stays pending */
    }
    if (!delivered.empty()) {
        g_delivered++;
        progress("job %s: delivered to %s", j->env.id.c_str(), delivered.c_str());
    }
    for (const dsn_recipient &d : failed)
        progress("job %s: %s failed for good", j->env.id.c_str(), d.address.c_str());
    finish_attempt(j, before, failed);
}

void qj_fail(queue_job *j, int permanent)
{
    if (!j || j->finished)
        return;
    envelope before = j->env;
    take_attempt_texts(j);
    std::vector<dsn_recipient> failed;
    for (size_t i = 0; i < j->env.rcpts.size(); i++) {
        envelope_rcpt &r = j->env.rcpts[i];
        if (r.state != RS_PENDING)
            continue;
        /* A recipient refused with a 5xx reply is refused for good even
           when the transaction as a whole is to be retried. */
        if (permanent || j->status[i] == RCPT_FAILED) {
            r.state = RS_FAILED;
            failed.push_back(failed_entry(r, false));
            progress("job %s: %s failed for good", j->env.id.c_str(), r.address.c_str());
        }
    }
    finish_attempt(j, before, failed);
}

void qj_close(queue_job *j)
{
    if (j)
        close_message(j);
}
