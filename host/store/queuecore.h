/*
 * queuecore.h - what the queue's files share (queue.cpp: the spool index,
 * its facts and compaction, submission, locking, the views; outcome.cpp:
 * outcomes and delivery reports; walk.cpp: the walk's job services;
 * legacy.cpp: the old-layout import).  Internal: only those files include
 * it.  Everything here is used under the queue lock on the walking thread,
 * as queue.h says, unless it says otherwise.
 */
#ifndef CV_HOST_QUEUECORE_H
#define CV_HOST_QUEUECORE_H

#include <windows.h>

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/services/dsn.h"
#include "host/store/envelope.h"
#include "host/store/queue.h"
#include "host/store/spoolrec.h"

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

namespace qstore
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

struct walk_slot {
    bool used = false;
    std::vector<std::string> ids;
    size_t pos = 0;
    long attempts_before = 0; /* g_attempts when the walk began */
    queue_job *current = nullptr;
};

extern const host_config *g_cfg;
extern int g_lock_depth;
extern bool g_synced; /* the index matches the files for this hold of the lock */
/* Set when the host is stopping: the walk finishes its current job and
   finds no other eligible. */
extern std::atomic<bool> g_winding_down;
extern spool_state g_spool;
extern std::vector<owed_outcome> g_owed;
extern std::string g_trouble; /* why outcomes are held, "" when none are */
extern int g_orphans;
extern bool g_orphans_said;
extern std::vector<std::string> g_too_large_said; /* old-layout jobs left in place, warned once */
extern std::atomic<long> g_walks, g_seen, g_delivered, g_failed, g_deferred, g_reports;
extern std::atomic<long> g_attempts; /* attempts ended, for telling an idle walk */
extern walk_slot g_walk[4];

/* queue.cpp */
void progress(const char *format, ...) __attribute__((format(printf, 1, 2)));
bool queue_path(char *out, const char *name);
spool_entry *entry_of(spool_state &s, const std::string &id, int64_t created);
bool spool_sync();
bool journal_append(const std::string &rec);
bool data_append(const envelope &e, const std::string &message, bool flush = true,
                 const std::string &head = std::string());
bool flush_journal(bool now);
bool new_job_id(int64_t created, char *id);
void compact_if_due(bool idle = false);
size_t message_limit();

/* outcome.cpp */
std::string date_of(int64_t t);
bool settle_owed();
dsn_recipient failed_entry(const envelope_rcpt &r, bool expired);
void finish_attempt(queue_job *j, const envelope &before, std::vector<dsn_recipient> &failed);

/* walk.cpp */
void close_message(queue_job *j);
void free_job(queue_job *j);

/* legacy.cpp */
void take_legacy_jobs();
int sweep_leftovers();
void legacy_entries(const spool_state &v, std::vector<queue_entry> &out);
} // namespace qstore

#endif
