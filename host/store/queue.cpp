/*
 * queue.cpp - the durable queue: submission, locking, the spool files and
 * their index, walks, job services, retries, delivery reports, and the
 * outcomes held in memory while the disk cannot take them.
 */
#include "host/store/queue.h"

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "host/services/address.h"
#include "host/services/datefmt.h"
#include "host/services/dsn.h"
#include "host/services/files.h"
#include "host/services/localtime.h"
#include "host/store/msginput.h"
#include "host/store/spoolrec.h"
#include "host/store/wake.h"
#include "support/scan.h"

namespace
{
enum : int64_t {
    JOURNAL_RESERVE = 64 * 1024,      /* zero bytes kept past the journal's end */
    JOURNAL_LOW = 16 * 1024,          /* grow the reserve below this */
    JOURNAL_MAX = 4 << 20,            /* fold a journal longer than this */
    COMPACT_MIN = 1 << 20,            /* dead bytes worth a rewrite of the data file */
    READ_BLOCK = 64 * 1024,           /* message reads */
    LOAD_BLOCK = 1 << 20,             /* index loading */
    ORPHAN_GRACE = 3600,              /* seconds before a leftover file is removed */
    IDLE_COMPACT_LIVE_MAX = 64 << 20, /* queued bytes an idle walk still copies to drop dead ones */
};

/* One job as the spool files tell it. */
struct spool_entry {
    envelope env;
    int64_t msg_off = 0; /* in the data file */
    int64_t msg_len = 0;
    int64_t rec_len = 0; /* the whole J record */
    bool live = true;
    bool held = false; /* an outcome waits to be written: handed out no more */
    bool damaged = false;
};

/* One generation of the spool files, open, with its index. */
struct spool_state {
    int gen = 0;
    HANDLE dat = INVALID_HANDLE_VALUE;
    HANDLE jnl = INVALID_HANDLE_VALUE;
    int64_t dat_end = 0; /* end of the last whole record */
    int64_t jnl_end = 0; /* end of the last whole record */
    int64_t jnl_size = 0;
    int64_t dat_last = 0, jnl_last = 0; /* where the last whole record starts, 0: none */
    int64_t live_bytes = 0, dead_bytes = 0;
    std::vector<spool_entry> jobs; /* in the order submitted */
    std::unordered_map<std::string, size_t> by_id;
    int64_t top_second = 0;           /* the newest second a job id names */
    std::vector<std::string> top_ids; /* the ids that name it */
    /* Only the facts of spool.state, no jobs: enough to append a job. */
    bool partial = false;
    bool jnl_dirty = false;
};

/* An attempt's outcome not yet safely written. */
struct owed_outcome {
    std::string id;
    int64_t created = 0;
    envelope final_env;
    bool gone = false;
    std::string report; /* the delivery report, "" when none is owed */
    std::string report_to;
    bool report_file_done = false, report_job_done = false;
};
} // namespace

struct queue_job {
    envelope env;
    int64_t msg_off = 0, msg_len = 0;
    int64_t pos = 0;   /* read position in the message */
    std::string block; /* bytes read ahead */
    size_t block_at = 0;
    int cursor = -1;                              /* current recipient, -1 before the first */
    std::vector<int> status;                      /* per recipient, this attempt; 0 = none */
    std::vector<std::vector<std::string>> rtexts; /* per recipient, this attempt */
    std::vector<std::string> jtexts;              /* whole job, this attempt */
    bool opened = false;
    bool finished = false; /* completed or failed: no more changes */
};

namespace
{
const host_config *g_cfg;
CRITICAL_SECTION g_lock;
bool g_lock_ready;
int g_lock_depth;
HANDLE g_lock_file = INVALID_HANDLE_VALUE;
HANDLE g_lock_mutex;
bool g_synced;               /* the index matches the files for this hold of the lock */
std::string g_facts_written; /* spool.state as this process last wrote it */
HANDLE g_facts_file = INVALID_HANDLE_VALUE; /* kept open: a walk's process saves often */
void (*g_progress)(const char *);
int64_t (*g_clock)();
/* Set when the host is stopping: the walk finishes its current job and
   finds no other eligible. */
std::atomic<bool> g_winding_down{false};

spool_state g_spool;
std::vector<owed_outcome> g_owed;
std::string g_trouble; /* why outcomes are held, "" when none are */
bool g_low_space_said;
int g_orphans;
bool g_orphans_said;
std::vector<std::string> g_too_large_said; /* old-layout jobs left in place, warned once */
int64_t g_compact_failed_at = -1;

std::atomic<long> g_walks, g_seen, g_delivered, g_failed, g_deferred, g_reports;
std::atomic<long> g_attempts; /* attempts ended, for telling an idle walk */

struct walk_slot {
    bool used = false;
    std::vector<std::string> ids;
    size_t pos = 0;
    long attempts_before = 0; /* g_attempts when the walk began */
    queue_job *current = nullptr;
};
walk_slot g_walk[4];

void progress(const char *format, ...) __attribute__((format(printf, 1, 2)));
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

spool_entry *entry_of(spool_state &s, const std::string &id, int64_t created)
{
    auto it = s.by_id.find(id);
    if (it == s.by_id.end())
        return nullptr;
    spool_entry &e = s.jobs[it->second];
    return e.env.created == created ? &e : nullptr;
}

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
    f.top_ids = s.top_ids;
    std::string text = spool_facts_text(f);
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
bool data_append(const envelope &e, const std::string &message, bool flush = true,
                 const std::string &head = std::string())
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
void compact_if_due(bool idle = false)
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

std::string date_of(int64_t t)
{
    char buf[64];
    rfc5322_date_of(buf, sizeof buf, t);
    return buf;
}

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

size_t message_limit()
{
    return static_cast<size_t>(MESSAGE_LIMIT_MB) << 20;
}

/* true when the warning about this job was given already; it is given now
   otherwise. */
bool said_too_large(const std::string &id)
{
    for (const std::string &s : g_too_large_said)
        if (s == id)
            return true;
    g_too_large_said.push_back(id);
    return false;
}

/* Old queue folders hold each job as <id>.env and <id>.msg: take such jobs
   into the spool (flushed) before their files go. */
void take_legacy_jobs()
{
    std::vector<std::string> names = list_files(g_cfg->queue, ".env");
    std::vector<std::string> taken;
    for (const std::string &n : names) {
        std::string id = n.substr(0, n.size() - 4);
        char ep[HOST_PATH_MAX], mp[HOST_PATH_MAX];
        if (!valid_job_id(id.c_str()) || !queue_path(ep, n.c_str()) ||
            !queue_path(mp, (id + ".msg").c_str()))
            continue;
        if (g_spool.by_id.count(id)) {
            taken.push_back(id); /* taken before a crash: only the files are left */
            continue;
        }
        std::string text, message;
        envelope e;
        if (!read_whole_file(ep, text, 4u << 20) || !envelope_from_text(text, e) || e.id != id)
            continue; /* damaged: shown by the listing as before */
        if (!read_whole_file(mp, message, message_limit())) {
            /* Without its message (shown by the listing), or too large for
               the spool: left in place for the administrator, never due. */
            if (GetLastError() == ERROR_FILE_TOO_LARGE && !said_too_large(id))
                progress("queue: job %s is left in %s: its message is larger than the %d MB "
                         "limit",
                         id.c_str(), mp, MESSAGE_LIMIT_MB);
            continue;
        }
        if (!data_append(e, message, false))
            break;
        taken.push_back(id);
    }
    if (taken.empty() || !FlushFileBuffers(g_spool.dat))
        return;
    for (const std::string &id : taken) {
        char p[HOST_PATH_MAX];
        if (queue_path(p, (id + ".env").c_str()))
            DeleteFileA(p);
        if (queue_path(p, (id + ".msg").c_str()))
            DeleteFileA(p);
    }
}

/* Leftovers of a crash once they are old enough not to be a write in
   progress: temporary files and message files without an envelope. */
int sweep_leftovers()
{
    int orphans = 0;
    char path[HOST_PATH_MAX];
    for (const std::string &n : list_files(g_cfg->queue, ".tmp"))
        if (queue_path(path, n.c_str()) && file_age(path) >= ORPHAN_GRACE)
            DeleteFileA(path);
    for (const std::string &n : list_files(g_cfg->queue, ".msg")) {
        char env_path[HOST_PATH_MAX];
        if (queue_path(path, n.c_str()) &&
            queue_path(env_path, (n.substr(0, n.size() - 4) + ".env").c_str()) &&
            !file_exists(env_path) && file_age(path) >= ORPHAN_GRACE && DeleteFileA(path))
            orphans++;
    }
    return orphans;
}

void close_message(queue_job *j)
{
    j->block.clear();
    j->block_at = 0;
}

void free_job(queue_job *j)
{
    delete j;
}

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
    /* Jobs of an old queue folder not yet taken into the spool. */
    for (const std::string &n : list_files(g_cfg->queue, ".env")) {
        char env_path[HOST_PATH_MAX], msg_path[HOST_PATH_MAX];
        std::string id = n.substr(0, n.size() - 4);
        if (!valid_job_id(id.c_str()) || v.by_id.count(id) || !queue_path(env_path, n.c_str()) ||
            !queue_path(msg_path, (id + ".msg").c_str()))
            continue;
        queue_entry q;
        std::string text;
        if (!read_whole_file(env_path, text, 4u << 20) || !envelope_from_text(text, q.env)) {
            q.env = envelope();
            q.env.id = id; /* damaged: shown with no recipients */
            q.env.state = -1;
        }
        q.message_present = file_exists(msg_path);
        q.size = q.message_present ? file_size(msg_path) : 0;
        q.too_large = q.size > static_cast<int64_t>(message_limit());
        out.push_back(q);
    }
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
