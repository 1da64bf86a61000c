/*
 * queue.cpp - the durable queue: the spool files and their index, the
 * facts a submit appends on, the journal, the spool's rewrite, submission,
 * locking and the lock-free views.
 */
#include "host/store/queuecore.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/services/address.h"
#include "host/services/files.h"
#include "host/services/localtime.h"
#include "host/store/msginput.h"
#include "host/store/wake.h"

using namespace qstore;

namespace qstore
{
const host_config *g_cfg;
int g_lock_depth;
bool g_synced; /* the index matches the files for this hold of the lock */
/* Set when the host is stopping: the walk finishes its current job and
   finds no other eligible. */
std::atomic<bool> g_winding_down{false};
spool_state g_spool;
std::vector<owed_outcome> g_owed;
std::string g_trouble; /* why outcomes are held, "" when none are */
int g_orphans;
bool g_orphans_said;
std::vector<std::string> g_too_large_said; /* old-layout jobs left in place, warned once */
std::atomic<long> g_walks, g_seen, g_delivered, g_failed, g_deferred, g_reports;
std::atomic<long> g_attempts; /* attempts ended, for telling an idle walk */
walk_slot g_walk[4];
} // namespace qstore

namespace
{
CRITICAL_SECTION g_lock;
bool g_lock_ready;
HANDLE g_lock_file = INVALID_HANDLE_VALUE;
HANDLE g_lock_mutex;
std::string g_facts_written;                /* spool.state as this process last wrote it */
HANDLE g_facts_file = INVALID_HANDLE_VALUE; /* kept open: a walk's process saves often */
void (*g_progress)(const char *);
int64_t (*g_clock)();
bool g_low_space_said;
int64_t g_compact_failed_at = -1;
} // namespace

namespace qstore
{
void progress(const char *format, ...)
{
    if (!g_progress)
        return;
    char line[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    g_progress(line);
}

bool queue_path(char *out, const char *name)
{
    return g_cfg && join_path(out, HOST_PATH_MAX, g_cfg->queue, name);
}

} // namespace qstore

namespace
{
bool gen_path(char *out, int gen, const char *ext)
{
    char name[64];
    snprintf(name, sizeof name, "spool-%08d.%s", gen, ext);
    return queue_path(out, name);
}

bool gen_exists(int gen, const char *ext)
{
    char p[HOST_PATH_MAX];
    return gen_path(p, gen, ext) && file_exists(p);
}

/* The highest generation whose data file and journal are both in place
   (the journal is written last: it commits a generation); 0: none. */
int current_generation()
{
    int best = 0;
    for (const std::string &n : list_files(g_cfg->queue, ".jnl")) {
        int g = 0;
        if (sscanf(n.c_str(), "spool-%8d.jnl", &g) == 1 && g > best && gen_exists(g, "dat"))
            best = g;
    }
    return best;
}

HANDLE open_spool_file(const char *path, bool write)
{
    return CreateFileA(path, GENERIC_READ | (write ? GENERIC_WRITE : 0),
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void close_spool(spool_state &s)
{
    if (s.dat != INVALID_HANDLE_VALUE)
        CloseHandle(s.dat);
    if (s.jnl != INVALID_HANDLE_VALUE)
        CloseHandle(s.jnl);
    s = spool_state();
}

} // namespace

namespace qstore
{
spool_entry *entry_of(spool_state &s, const std::string &id, int64_t created)
{
    auto it = s.by_id.find(id);
    if (it == s.by_id.end())
        return nullptr;
    spool_entry &e = s.jobs[it->second];
    return e.env.created == created ? &e : nullptr;
}

} // namespace qstore

namespace
{
void note_id(spool_state &s, const std::string &id)
{
    int64_t sec = spool_id_second(id);
    if (sec < s.top_second)
        return;
    if (sec > s.top_second) {
        s.top_second = sec;
        s.top_ids.clear();
    }
    s.top_ids.push_back(id);
}

void add_entry(spool_state &s, const spool_head &h, const char *env, int64_t msg_off)
{
    note_id(s, h.id);
    spool_entry e;
    e.damaged = !envelope_from_text(std::string(env, static_cast<size_t>(h.env_len)), e.env) ||
                e.env.id != h.id;
    if (e.damaged) {
        e.env = envelope();
        e.env.id = h.id;
        e.env.state = -1;
    }
    e.env.created = h.created;
    e.msg_off = msg_off;
    e.msg_len = h.msg_len;
    e.rec_len = static_cast<int64_t>(h.head_len) + h.env_len + h.msg_len;
    auto it = s.by_id.find(h.id);
    if (it != s.by_id.end()) {
        /* A job migrated twice by a crash in between: the first copy stands. */
        if (s.jobs[it->second].live) {
            s.dead_bytes += e.rec_len;
            return;
        }
    }
    s.live_bytes += e.rec_len;
    s.by_id[h.id] = s.jobs.size();
    s.jobs.push_back(std::move(e));
}

void apply_change(spool_state &s, const spool_head &h, const char *env)
{
    spool_entry *e = entry_of(s, h.id, h.created);
    if (!e || !e->live)
        return;
    if (h.type == 'G') {
        e->live = false;
        s.live_bytes -= e->rec_len;
        s.dead_bytes += e->rec_len;
        return;
    }
    envelope n;
    if (envelope_from_text(std::string(env, static_cast<size_t>(h.env_len)), n)) {
        n.created = h.created;
        e->env = n;
    }
}

/* Parse records of the data file (type J) or the journal (S, G) from
 *end on, moving *end past every whole one. */
void load_records(spool_state &s, HANDLE h, int64_t *end, bool journal)
{
    int64_t size = file_size_of(h);
    std::string block;
    int64_t block_at = *end;
    /* Small reads first: a journal's tail is mostly its reserve. */
    size_t want = 16 * 1024;
    for (;;) {
        size_t have = block.size() - static_cast<size_t>(*end - block_at);
        if (have < SPOOL_HEAD_MAX && block_at + static_cast<int64_t>(block.size()) < size) {
            /* refill from *end */
            int64_t rest = size - *end;
            block.resize(static_cast<size_t>(rest < static_cast<int64_t>(want) ? rest : want));
            if (want < static_cast<size_t>(LOAD_BLOCK))
                want *= 4;
            size_t got = 0;
            if (!read_at(h, *end, &block[0], block.size(), &got))
                return;
            block.resize(got);
            block_at = *end;
            have = got;
        }
        const char *p = block.data() + (*end - block_at);
        spool_head head;
        if (have == 0 || spool_parse_head(p, have, head) != 1)
            return;
        if (journal ? head.type == 'J' : head.type != 'J')
            return;
        int64_t env_at = *end + static_cast<int64_t>(head.head_len);
        int64_t msg_at = env_at + head.env_len;
        int64_t next = msg_at + head.msg_len;
        if (next > size)
            return; /* torn by a crash */
        std::string env;
        if (env_at + head.env_len <= block_at + static_cast<int64_t>(block.size())) {
            env.assign(block.data() + (env_at - block_at), static_cast<size_t>(head.env_len));
        } else {
            env.resize(static_cast<size_t>(head.env_len));
            size_t got = 0;
            if (!read_at(h, env_at, &env[0], env.size(), &got) || got != env.size())
                return;
        }
        if (!spool_check(head, env.data()))
            return;
        if (journal)
            apply_change(s, head, env.data());
        else
            add_entry(s, head, env.data(), msg_at);
        (journal ? s.jnl_last : s.dat_last) = *end;
        *end = next;
        if (*end - block_at > static_cast<int64_t>(block.size())) {
            block.clear(); /* skipped past a long message */
            block_at = *end;
        }
    }
}

/* Open generation gen and read its index.  A writer (holding the lock)
   cuts a torn tail off the data file. */
bool open_generation(spool_state &s, int gen, bool write)
{
    close_spool(s);
    char dp[HOST_PATH_MAX], jp[HOST_PATH_MAX];
    if (!gen_path(dp, gen, "dat") || !gen_path(jp, gen, "jnl"))
        return false;
    s.gen = gen;
    s.dat = open_spool_file(dp, write);
    s.jnl = open_spool_file(jp, write);
    if (s.dat == INVALID_HANDLE_VALUE || s.jnl == INVALID_HANDLE_VALUE) {
        close_spool(s);
        return false;
    }
    s.dat_end = sizeof k_spool_data_magic - 1;
    s.jnl_end = sizeof k_spool_journal_magic - 1;
    load_records(s, s.dat, &s.dat_end, false);
    load_records(s, s.jnl, &s.jnl_end, true);
    s.jnl_size = file_size_of(s.jnl);
    if (write && file_size_of(s.dat) > s.dat_end)
        truncate_at(s.dat, s.dat_end);
    return true;
}

/* Write a new file under a temporary name, flush it, rename it into
   place: the data file's header, or the journal's header and reserve. */
bool create_spool_file(const char *path, const char *magic, int64_t reserve)
{
    std::string text = magic;
    text.append(static_cast<size_t>(reserve), '\0');
    return write_file_atomic(path, text.data(), text.size(), nullptr);
}

void remove_other_generations(int keep)
{
    char p[HOST_PATH_MAX];
    for (const char *suffix : {".dat", ".jnl"})
        for (const std::string &n : list_files(g_cfg->queue, suffix)) {
            int g = 0;
            if (sscanf(n.c_str(), "spool-%8d.", &g) == 1 && g != keep && queue_path(p, n.c_str()))
                DeleteFileA(p);
        }
}

void mark_held(spool_state &s)
{
    for (const owed_outcome &o : g_owed)
        if (spool_entry *e = entry_of(s, o.id, o.created))
            e->held = true;
}

} // namespace

namespace qstore
{
/* Bring the index up to the files (the lock is held): another process may
   have added records or written a new generation since. */
bool spool_sync()
{
    spool_state &s = g_spool;
    if (g_synced && !s.partial)
        return true;
    if (s.partial)
        close_spool(s); /* the jobs themselves are wanted now */
    if (s.gen != 0 && gen_exists(s.gen, "jnl") && !gen_exists(s.gen + 1, "jnl")) {
        if (file_size_of(s.dat) != s.dat_end)
            load_records(s, s.dat, &s.dat_end, false);
        if (file_size_of(s.dat) > s.dat_end)
            truncate_at(s.dat, s.dat_end);
        load_records(s, s.jnl, &s.jnl_end, true);
        s.jnl_size = file_size_of(s.jnl);
        mark_held(s);
        g_synced = true;
        return true;
    }
    int gen = current_generation();
    if (gen == 0) {
        char dp[HOST_PATH_MAX], jp[HOST_PATH_MAX];
        gen = 1;
        if (!gen_path(dp, gen, "dat") || !gen_path(jp, gen, "jnl") ||
            !create_spool_file(dp, k_spool_data_magic, 0) ||
            !create_spool_file(jp, k_spool_journal_magic, JOURNAL_RESERVE))
            return false;
    }
    remove_other_generations(gen);
    if (!open_generation(s, gen, true))
        return false;
    mark_held(s);
    g_synced = true;
    return true;
}

} // namespace qstore

namespace
{
/* true when the whole record starting at last ends at end (last 0: the
   file holds no record, only its first line of first bytes); in the
   journal nothing may follow but its reserve. */
bool record_ends_at(HANDLE h, int64_t last, int64_t end, int64_t first, bool journal)
{
    if (last == 0) {
        if (end != first)
            return false;
    } else {
        char head[SPOOL_HEAD_MAX];
        size_t got = 0;
        spool_head rec;
        if (last < first || !read_at(h, last, head, sizeof head, &got) ||
            spool_parse_head(head, got, rec) != 1 || (rec.type == 'J') == journal ||
            last + static_cast<int64_t>(rec.head_len) + rec.env_len + rec.msg_len != end ||
            rec.env_len > (4 << 20))
            return false;
        std::string env(static_cast<size_t>(rec.env_len), '\0');
        if (!env.empty() &&
            (!read_at(h, last + static_cast<int64_t>(rec.head_len), &env[0], env.size(), &got) ||
             got != env.size()))
            return false;
        if (!spool_check(rec, env.data()))
            return false;
    }
    char next = 0;
    size_t got = 0;
    return !journal || (read_at(h, end, &next, 1, &got) && (got == 0 || next == 0));
}

bool facts_path(char *out)
{
    return queue_path(out, "spool.state");
}

/* Take the index facts of spool.state for a submit of a job created at
   created, when they still tell the files as they are: the generation in
   force, no record added or lost since, and no job id of a later second
   (a clock set back) whose ids they do not list. */
bool sync_from_facts(int64_t created)
{
    spool_state &s = g_spool;
    close_spool(s);
    char p[HOST_PATH_MAX], dp[HOST_PATH_MAX], jp[HOST_PATH_MAX];
    std::string text;
    spool_facts f;
    if (!facts_path(p) || !read_whole_file(p, text, 1u << 20) || !spool_facts_parse(text, f) ||
        f.top_second > (created & 0xFFFFFFFF) || current_generation() != f.gen ||
        !gen_path(dp, f.gen, "dat") || !gen_path(jp, f.gen, "jnl"))
        return false;
    remove_other_generations(f.gen);
    s.gen = f.gen;
    s.dat = open_spool_file(dp, true);
    s.jnl = open_spool_file(jp, true);
    if (s.dat == INVALID_HANDLE_VALUE || s.jnl == INVALID_HANDLE_VALUE ||
        file_size_of(s.dat) != f.dat_end ||
        !record_ends_at(s.dat, f.dat_last, f.dat_end, sizeof k_spool_data_magic - 1, false) ||
        !record_ends_at(s.jnl, f.jnl_last, f.jnl_end, sizeof k_spool_journal_magic - 1, true)) {
        close_spool(s);
        return false;
    }
    s.dat_end = f.dat_end;
    s.dat_last = f.dat_last;
    s.jnl_end = f.jnl_end;
    s.jnl_last = f.jnl_last;
    s.jnl_size = file_size_of(s.jnl);
    s.live_bytes = f.live_bytes;
    s.dead_bytes = f.dead_bytes;
    s.top_second = f.top_second;
    s.top_ids = std::move(f.top_ids);
    s.partial = true;
    g_synced = true;
    g_facts_written = text;
    return true;
}

/* What a submit needs of the index: the facts when they hold, else the
   whole index as every other caller reads it. */
bool spool_sync_for_submit(int64_t created)
{
    if (g_synced)
        return true;
    if ((g_spool.gen == 0 || g_spool.partial) && g_owed.empty() && sync_from_facts(created))
        return true;
    return spool_sync();
}

/* Keep the index facts beside the spool for the next submitter, once
   what they tell is on disk (the journal flushed; a job's data is flushed
   before it counts).  Written in place: a torn write fails its checksum,
   and facts that no longer match the files are never used. */
void save_facts()
{
    spool_state &s = g_spool;
    if (!g_synced || s.gen == 0 || s.jnl_dirty)
        return;
    spool_facts f;
    f.gen = s.gen;
    f.dat_end = s.dat_end;
    f.dat_last = s.dat_last;
    f.jnl_end = s.jnl_end;
    f.jnl_last = s.jnl_last;
    f.live_bytes = s.live_bytes;
    f.dead_bytes = s.dead_bytes;
    f.top_second = s.top_second;
    f.top_ids.swap(s.top_ids); /* lent, not copied: a busy second has many */
    std::string text = spool_facts_text(f);
    f.top_ids.swap(s.top_ids);
    char p[HOST_PATH_MAX];
    if (text == g_facts_written || !facts_path(p))
        return;
    if (g_facts_file == INVALID_HANDLE_VALUE)
        g_facts_file =
            CreateFileA(p, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (g_facts_file == INVALID_HANDLE_VALUE)
        return;
    bool ok = write_at(g_facts_file, 0, text.data(), text.size()) &&
              truncate_at(g_facts_file, static_cast<int64_t>(text.size()));
    g_facts_written = ok ? text : std::string();
}

void close_facts()
{
    if (g_facts_file != INVALID_HANDLE_VALUE)
        CloseHandle(g_facts_file);
    g_facts_file = INVALID_HANDLE_VALUE;
    g_facts_written.clear();
}

void note_low_space()
{
    if (!g_low_space_said) {
        g_low_space_said = true;
        progress("queue: the disk is nearly full: the journal's reserve cannot grow");
    }
}

} // namespace

namespace qstore
{
/* Append a record to the journal.  Inside the reserve this needs no new
   space, so it succeeds on a full disk. */
bool journal_append(const std::string &rec)
{
    spool_state &s = g_spool;
    if (!write_at(s.jnl, s.jnl_end, rec.data(), rec.size()))
        return false;
    s.jnl_last = s.jnl_end;
    s.jnl_end += static_cast<int64_t>(rec.size());
    s.jnl_dirty = true;
    crash_point("journal-written");
    if (s.jnl_size - s.jnl_end < JOURNAL_LOW) {
        std::string zeros(JOURNAL_RESERVE, '\0');
        if (write_at(s.jnl, s.jnl_size, zeros.data(), zeros.size()))
            s.jnl_size += JOURNAL_RESERVE;
        else
            note_low_space();
    }
    if (s.jnl_size < s.jnl_end)
        s.jnl_size = s.jnl_end;
    return true;
}

/* Append a job to the data file and flush it (unless the caller flushes
   after several); the index learns it. */
bool data_append(const envelope &e, const std::string &message, bool flush, const std::string &head)
{
    spool_state &s = g_spool;
    std::string rec = spool_record('J', e.id, e.created, envelope_to_text(e),
                                   static_cast<int64_t>(head.size() + message.size()));
    if (rec.empty()) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    int64_t at = s.dat_end;
    char want[64];
    if (GetEnvironmentVariableA(CRASH_HOOK_VARIABLE, want, sizeof want) > 0 &&
        strcmp(want, "submit-torn") == 0) {
        write_at(s.dat, at, rec.data(), rec.size() / 2);
        crash_point("submit-torn");
    }
    int64_t body = at + static_cast<int64_t>(rec.size());
    bool ok =
        write_at(s.dat, at, rec.data(), rec.size()) &&
        (head.empty() || write_at(s.dat, body, head.data(), head.size())) &&
        write_at(s.dat, body + static_cast<int64_t>(head.size()), message.data(), message.size());
    if (ok)
        crash_point("submit-written");
    ok = ok && (!flush || FlushFileBuffers(s.dat));
    if (!ok) {
        DWORD err = GetLastError();
        truncate_at(s.dat, at);
        SetLastError(err);
        return false;
    }
    crash_point("submit-flushed");
    int64_t end = at;
    load_records(s, s.dat, &end, false);
    s.dat_end = end;
    return end > at;
}

/* Outcomes reach the disk at the end of a walk, and at least once a
   second while one runs: a crash of the machine (not of the process, whose
   writes the system keeps) loses at most that second's outcomes, and
   those jobs are sent once more, as SMTP itself may do. */
bool flush_journal(bool now)
{
    static DWORD last;
    if (!g_spool.jnl_dirty || g_spool.jnl == INVALID_HANDLE_VALUE)
        return true;
    if (!now && GetTickCount() - last < 1000)
        return true;
    last = GetTickCount();
    g_spool.jnl_dirty = false;
    return FlushFileBuffers(g_spool.jnl) != 0;
}

/* A job id not in use: time, process and a sequence number. */
bool new_job_id(int64_t created, char *id)
{
    static std::atomic<unsigned> seq{0};
    for (int tries = 0; tries < 1000; tries++) {
        snprintf(id, 32, "%08llX%04lX%04X",
                 static_cast<unsigned long long>(created) & 0xFFFFFFFFull,
                 static_cast<unsigned long>(GetCurrentProcessId() & 0xFFFF), (seq++) & 0xFFFF);
        bool taken = g_spool.by_id.find(id) != g_spool.by_id.end();
        if (g_spool.partial && !taken && spool_id_second(id) == g_spool.top_second)
            for (const std::string &t : g_spool.top_ids)
                taken = taken || t == id;
        if (!taken)
            return true;
    }
    return false;
}

/* Rewrite the spool without the jobs that have left, once they take more
   room than the ones still queued, or when the journal has grown long.
   The new journal commits the new generation; a crash before it leaves
   the old one in force. */
void compact_if_due(bool idle)
{
    spool_state &s = g_spool;
    /* After a rewrite that failed (no room for the copy), wait until it
       would win another COMPACT_MIN before trying again.  Once the queue
       goes idle, any dead space goes (a delivered message's text does not
       stay on disk until the next busy day), unless the jobs still queued
       are large enough that their copy would cost more than it wins. */
    int64_t &failed_at = g_compact_failed_at;
    bool idle_due = idle && s.dead_bytes > 0 && s.live_bytes <= IDLE_COMPACT_LIVE_MAX;
    if (!g_owed.empty() || s.gen == 0 ||
        !((s.dead_bytes >= COMPACT_MIN && s.dead_bytes > s.live_bytes) || s.jnl_end > JOURNAL_MAX ||
          idle_due) ||
        (failed_at >= 0 && s.dead_bytes + s.jnl_end < failed_at + COMPACT_MIN))
        return;
    if (s.partial) {
        /* Due by the facts: the rewrite copies the jobs, so read them. */
        g_synced = false;
        if (spool_sync())
            compact_if_due(idle);
        return;
    }
    failed_at = s.dead_bytes + s.jnl_end;
    int gen = s.gen + 1;
    char dp[HOST_PATH_MAX], jp[HOST_PATH_MAX], tmp[HOST_PATH_MAX + 8];
    if (!gen_path(dp, gen, "dat") || !gen_path(jp, gen, "jnl"))
        return;
    snprintf(tmp, sizeof tmp, "%s.tmp", dp);
    HANDLE out =
        CreateFileA(tmp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return;
    int64_t at = 0;
    bool ok = write_at(out, at, k_spool_data_magic, sizeof k_spool_data_magic - 1);
    at += sizeof k_spool_data_magic - 1;
    std::string buf;
    for (const spool_entry &e : s.jobs) {
        if (!ok)
            break;
        if (!e.live || e.damaged)
            continue;
        std::string rec =
            spool_record('J', e.env.id, e.env.created, envelope_to_text(e.env), e.msg_len);
        ok = write_at(out, at, rec.data(), rec.size());
        at += static_cast<int64_t>(rec.size());
        for (int64_t done = 0; ok && done < e.msg_len;) {
            size_t n =
                static_cast<size_t>(e.msg_len - done < LOAD_BLOCK ? e.msg_len - done : LOAD_BLOCK);
            buf.resize(n);
            size_t got = 0;
            ok = read_at(s.dat, e.msg_off + done, &buf[0], n, &got) && got == n &&
                 write_at(out, at, buf.data(), n);
            at += static_cast<int64_t>(n);
            done += static_cast<int64_t>(n);
        }
    }
    ok = ok && FlushFileBuffers(out);
    CloseHandle(out);
    ok = ok && MoveFileExA(tmp, dp, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) {
        DeleteFileA(tmp);
        DeleteFileA(dp);
        return;
    }
    crash_point("compact-data");
    if (!create_spool_file(jp, k_spool_journal_magic, JOURNAL_RESERVE)) {
        DeleteFileA(dp);
        return;
    }
    crash_point("compact-committed");
    failed_at = -1;
    remove_other_generations(gen);
    if (!open_generation(s, gen, true))
        g_synced = false;
}

size_t message_limit()
{
    return static_cast<size_t>(MESSAGE_LIMIT_MB) << 20;
}

} // namespace qstore

namespace
{
bool has_control(const char *s)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++)
        if (*p < 0x20 || *p == 0x7f)
            return true;
    return false;
}

/* Lock-free view of the files: the highest generation as it stands, read
   with handles of its own, plus old-style jobs not yet taken in. */
void read_view(spool_state &v)
{
    for (int tries = 0; tries < 3; tries++) {
        int gen = current_generation();
        if (gen == 0 || open_generation(v, gen, false))
            return;
    }
}

} // namespace

int64_t queue_now()
{
    return g_clock ? g_clock() : utc_now();
}

void queue_set_clock(int64_t (*fn)())
{
    g_clock = fn;
}

void queue_set_progress(void (*fn)(const char *))
{
    g_progress = fn;
}

void queue_wind_down()
{
    g_winding_down = true;
}

bool queue_open(const host_config *cfg)
{
    queue_close();
    g_cfg = cfg;
    if (!g_lock_ready) {
        InitializeCriticalSection(&g_lock);
        g_lock_ready = true;
    }
    if (!make_dirs(cfg->queue) || !make_dirs(cfg->reports))
        return false;
    /* Processes on one queue queue up for it in turn (the lock file alone
       would let a waiting submitter starve while a walk takes it back). */
    char name[96];
    unsigned h = 2166136261u;
    for (const char *p = cfg->queue; *p; p++)
        h = (h ^ static_cast<unsigned char>(*p >= 'A' && *p <= 'Z' ? *p + 32 : *p)) * 16777619u;
    snprintf(name, sizeof name, "Local\\corvane-queue-%08x", h);
    g_lock_mutex = CreateMutexA(nullptr, FALSE, name);
    g_orphans = sweep_leftovers();
    g_orphans_said = false;
    g_too_large_said.clear();
    return true;
}

void queue_close()
{
    close_spool(g_spool);
    close_facts();
    g_owed.clear();
    g_trouble.clear();
    g_synced = false;
    g_low_space_said = false;
    g_compact_failed_at = -1;
    for (walk_slot &w : g_walk) {
        free_job(w.current);
        w = walk_slot();
    }
    if (g_lock_mutex) {
        CloseHandle(g_lock_mutex);
        g_lock_mutex = nullptr;
    }
}

int queue_orphans_removed()
{
    return g_orphans;
}

const char *queue_trouble()
{
    return g_trouble.empty() ? nullptr : g_trouble.c_str();
}

int queue_held()
{
    return static_cast<int>(g_owed.size());
}

const char *address_refusal(const char *address, bool sender, char *bare_out)
{
    bare_out[0] = 0;
    if (strchr(address, '\r') || strchr(address, '\n'))
        return "it contains a line break (CR or LF)";
    if (has_control(address))
        return "it contains a control character";
    if (strlen(address) > 255)
        return "it is longer than 255 characters";
    if (sender && (strcmp(address, "<>") == 0 || *address == 0)) {
        snprintf(bare_out, 256, "<>");
        return nullptr;
    }
    addr_bare(bare_out, address, 255);
    if (bare_out[0] == 0 || strcmp(bare_out, "<>") == 0)
        return sender ? "it holds no mailbox"
                      : "it holds no mailbox (the null path is only a sender)";
    if (strpbrk(bare_out, "<>,;") || strchr(bare_out, ' '))
        return "it is not a single mailbox";
    return nullptr;
}

namespace
{
/* A mailbox without a domain gets MYNAME's, as the module does for the
   sender: "bob" would otherwise go out as RCPT TO:<bob>. */
std::string qualified(const char *bare)
{
    std::string a = bare;
    if (a.find('@') == std::string::npos && !g_cfg->myname.empty())
        a += "@" + g_cfg->myname;
    return a;
}

} // namespace

bool queue_submit(const char *sender, const std::vector<std::string> &rcpts, std::string message,
                  char *id_out, char *why, size_t why_size, bool *unwritable)
{
    id_out[0] = 0;
    if (unwritable)
        *unwritable = false;
    envelope e;
    char bare[256];
    if (const char *r = address_refusal(sender, true, bare)) {
        snprintf(why, why_size, "sender refused: %s", r);
        return false;
    }
    e.sender = strcmp(bare, "<>") == 0 ? std::string(bare) : qualified(bare);
    if (rcpts.empty()) {
        snprintf(why, why_size, "no recipient given");
        return false;
    }
    for (const std::string &a : rcpts) {
        if (const char *r = address_refusal(a.c_str(), false, bare)) {
            snprintf(why, why_size, "recipient %.60s refused: %s", a.c_str(), r);
            return false;
        }
        envelope_rcpt rc;
        rc.address = qualified(bare);
        e.rcpts.push_back(rc);
    }
    std::string &text = message;
    if (!message_input(text, why, why_size))
        return false;
    if (text.size() > message_limit()) {
        snprintf(why, why_size, "the message is larger than the %d MB limit", MESSAGE_LIMIT_MB);
        return false;
    }
    e.created = queue_now();
    e.next_attempt = e.created;

    queue_lock_enter();
    bool ok = spool_sync_for_submit(e.created);
    char id[32] = "";
    if (!ok)
        snprintf(why, why_size, "cannot open the queue's files in %s: %s", g_cfg->queue,
                 file_error_text(GetLastError()));
    else if (!(ok = new_job_id(e.created, id)))
        snprintf(why, why_size, "no free job id");
    if (ok) {
        e.id = id;
        /* a header section (or a line) ahead of the message, never a copy
           of a large one */
        std::string head =
            message_has_header(text)
                ? message_id_line(text, id, static_cast<long long>(e.created),
                                  g_cfg->myname.c_str())
                : message_made_header(text, e.sender.c_str(), date_of(e.created).c_str(),
                                      message_id_line(std::string(), id,
                                                      static_cast<long long>(e.created),
                                                      g_cfg->myname.c_str()));
        ok = data_append(e, text, true, head);
        if (!ok)
            snprintf(why, why_size, "cannot write the message to the queue's data file in %s: %s",
                     g_cfg->queue, file_error_text(GetLastError()));
    }
    if (!ok && unwritable)
        *unwritable = true;
    if (ok) {
        snprintf(id_out, JR_ID_SIZE, "%s", e.id.c_str());
        compact_if_due();
    }
    queue_lock_leave();
    if (ok)
        wake_relayers(g_cfg->queue);
    return ok;
}

void queue_lock_enter()
{
    EnterCriticalSection(&g_lock);
    if (g_lock_depth++ > 0)
        return;
    if (g_lock_mutex)
        WaitForSingleObject(g_lock_mutex, INFINITE); /* abandoned: ours now, as wanted */
    char path[HOST_PATH_MAX];
    if (!g_cfg || !join_path(path, sizeof path, g_cfg->queue, "queue.lck"))
        return;
    /* Another host process on this queue holds the file while it walks. */
    for (;;) {
        g_lock_file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (g_lock_file != INVALID_HANDLE_VALUE)
            break;
        DWORD err = GetLastError();
        if (err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED &&
            err != ERROR_LOCK_VIOLATION)
            break; /* the folder is gone: nothing to keep apart */
        Sleep(20);
    }
    g_synced = false;
}

void queue_lock_leave()
{
    if (g_lock_depth <= 0)
        return;
    if (--g_lock_depth == 0) {
        flush_journal(false);
        save_facts();
        g_synced = false;
        if (g_lock_file != INVALID_HANDLE_VALUE) {
            CloseHandle(g_lock_file);
            g_lock_file = INVALID_HANDLE_VALUE;
        }
        if (g_lock_mutex)
            ReleaseMutex(g_lock_mutex);
    }
    LeaveCriticalSection(&g_lock);
}

std::vector<queue_entry> queue_scan()
{
    std::vector<queue_entry> out;
    if (!g_cfg)
        return out;
    spool_state v;
    read_view(v);
    for (const spool_entry &e : v.jobs) {
        if (!e.live)
            continue;
        queue_entry q;
        q.env = e.env;
        q.message_present = !e.damaged;
        q.size = e.msg_len;
        out.push_back(q);
    }
    legacy_entries(v, out);
    close_spool(v);
    return out;
}

queue_counts queue_count(int64_t now)
{
    queue_counts c;
    for (const queue_entry &q : queue_scan()) {
        c.jobs++;
        if (q.env.state < 0) {
            c.damaged++;
            continue;
        }
        if (q.too_large) {
            c.too_large++;
            continue;
        }
        int pending = count_pending(q.env);
        c.recipients += pending;
        if (q.env.held)
            c.held++;
        else if (pending > 0 && q.message_present && q.env.next_attempt <= now)
            c.due++;
        else
            c.waiting++;
    }
    return c;
}

queue_activity queue_activity_get()
{
    queue_activity a;
    a.walks = g_walks;
    a.jobs_seen = g_seen;
    a.delivered = g_delivered;
    a.failed = g_failed;
    a.deferred = g_deferred;
    a.reports = g_reports;
    return a;
}

std::vector<std::string> report_files()
{
    if (!g_cfg)
        return {};
    return list_files(g_cfg->reports, ".eml");
}
