/*
 * queue.h - the host's durable outgoing queue and the job services behind
 * the module's queue walk.
 *
 * On disk, in the queue folder, a generation N of the spool is two files
 * (records framed as spoolrec.h says):
 *   spool-N.dat  every job as submitted, appended: its envelope (sender,
 *                recipients, attempts, next attempt, report texts) and
 *                its message, flushed before the submitter hears "queued";
 *   spool-N.jnl  the journal: each attempt's outcome appended as the job's
 *                new envelope, or as "gone" once no recipient is pending.
 *                It keeps zero bytes in reserve past its end, so outcomes
 *                can still be written when the disk is full.
 * Nothing is written per job but these appends; a record torn by a crash
 * fails its check and is ignored, so every job is whole or absent.  When
 * the jobs that left take more room than those still queued (or the
 * journal grows long), the spool is rewritten as generation N+1: data
 * file first, then the journal, whose arrival commits it; the old files
 * go after.  spool.state keeps the index facts a submit needs (spoolrec.h),
 * so a submit appends without reading every job; facts that do not match
 * the files are never used.  A folder of the older layout (<id>.env and <id>.msg per job)
 * is read as before: its jobs are taken into the spool at the first walk.
 * Leftovers (a message file without envelope, temporary files) are
 * removed on start-up once they are an hour old.
 *
 * Outcomes: an attempt's outcome is held in memory until it is written,
 * with the delivery report it owes (stored in the reports folder and, with
 * SENDREPORTS, queued as a job from <> to the sender) before the job may
 * leave.  While anything cannot be written, the walks see an empty queue
 * and queue_trouble() says why; each walk tries the writes again.
 *
 * Locking: queue_lock_enter/leave (the module's queue_lock/queue_unlock)
 * take a critical section and a lock file in the queue folder, so walks
 * of one process and of several host processes on one queue never
 * overlap.  The lock is reentrant within a thread.  Reading (queue_scan,
 * queue_counts) takes no lock: the spool files are only appended to and a
 * record not yet whole fails its check, so a reader sees each job before
 * or after a change, never in between; a generation replaced while it is
 * read is read again as the newer one.
 *
 * A job handle lives from the walk call that returned it until the walk
 * moves on or ends; the host owns it.  All job calls happen on the thread
 * that walks (the module's poll thread).
 */
#ifndef CV_HOST_QUEUE_H
#define CV_HOST_QUEUE_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/store/envelope.h"
#include "host/services/hostconf.h"
#include "module/host_api.h"

struct queue_job;

/* Make the folders, sweep old leftovers.  The configuration must outlive
   the queue. */
bool queue_open(const host_config *cfg);
/* Let go of the queue's files (held outcomes are dropped). */
void queue_close();
/* Message files without an envelope removed by queue_open. */
int queue_orphans_removed();
/* Why outcomes are held in memory (the disk is full, ...), NULL when none
   is; queue_held: how many jobs' outcomes wait to be written. */
const char *queue_trouble();
int queue_held();

/* A line of progress ("job ...: delivered to ...") goes here; NULL: none. */
void queue_set_progress(void (*fn)(const char *line));
/* Replace the clock (seconds since 1970, UTC) for tests; NULL: time(). */
void queue_set_clock(int64_t (*fn)());
int64_t queue_now();

/* Accept a message into the queue.  Addresses are checked (no CR, LF,
   NUL or control characters, at most 255 characters, a mailbox that
   address parsing can find; "<>" only as sender), the message as
   message_input says (msginput.h).  The message is taken by value so that
   a caller can move a large one in rather than have it copied.  id_out:
   22 bytes.  *unwritable (when given) tells a queue that cannot be written
   (a full disk) from a refused message. */
bool queue_submit(const char *sender, const std::vector<std::string> &rcpts, std::string message,
                  char *id_out, char *why, size_t why_size, bool *unwritable = nullptr);
/* Why an envelope address is refused, or NULL when it is fine; bare_out
   (256 bytes) receives the mailbox that will be used. */
const char *address_refusal(const char *address, bool sender, char *bare_out);

/* An administrator's action on a queued job, journaled as an attempt's
   outcome is (crash-safe, and seen by the next walk of any host process
   on the queue). */
enum queue_action {
    QA_RETRY,         /* due now */
    QA_HOLD,          /* never walked until released */
    QA_RELEASE,       /* due again on its schedule */
    QA_DELETE,        /* removed; no delivery report */
    QA_DELETE_REPORT, /* removed; the sender gets a report for the pending recipients */
};
enum queue_action_result {
    QAR_DONE,
    QAR_UNCHANGED, /* already so (held, released, due) */
    QAR_NO_JOB,    /* no such job in the queue */
    QAR_UNWRITABLE /* the journal or the report cannot be written: why says so */
};
/* Apply action to job id; with id NULL (QA_RETRY only) to every job not
   held, *changed counting them.  A job made due wakes the relaying
   processes. */
int queue_act(const char *id, int action, int *changed, char *why, size_t why_size);

/* From now on no job is eligible: a walk in progress ends after its
   current job, leaving the others as they are (the host is stopping). */
void queue_wind_down();

void queue_lock_enter();
void queue_lock_leave();

queue_job *queue_walk_first(uint32_t *walk);
queue_job *queue_walk_next(uint32_t *walk);
void queue_walk_end(uint32_t *walk);

int qj_is_eligible(queue_job *j);
void qj_open(queue_job *j);
int qj_read_line(queue_job *j, char *buffer, int size);
void qj_rewind(queue_job *j);
void qj_get_info(queue_job *j, job_record *r);
int qj_next_recipient(queue_job *j, job_record *r);
/* Back to before the first recipient; the statuses set stay. */
void qj_restart_recipients(queue_job *j);
void qj_set_status(queue_job *j, int status);
void qj_add_text(queue_job *j, int scope, const char *text);
void qj_complete(queue_job *j);
void qj_fail(queue_job *j, int permanent);
void qj_close(queue_job *j);

/* Lock-free views for the command line and the window. */
struct queue_entry {
    envelope env;
    bool message_present = false;
    bool too_large = false; /* an old-layout job over the size limit, left in place */
    int64_t size = 0;
};
std::vector<queue_entry> queue_scan();
struct queue_counts {
    int jobs = 0, due = 0, waiting = 0, recipients = 0, damaged = 0, held = 0;
    int too_large = 0; /* old-layout jobs left in place, neither due nor waiting */
};
queue_counts queue_count(int64_t now);

/* What this process's walks did since start. */
struct queue_activity {
    long walks = 0, jobs_seen = 0, delivered = 0, failed = 0, deferred = 0, reports = 0;
};
queue_activity queue_activity_get();

/* Delivery reports in the reports folder (file names, oldest first). */
std::vector<std::string> report_files();

#endif
