/*
 * queue.cpp - the durable queue: submission, locking, walks, job services,
 * retries and delivery reports.
 */
#include "host/queue.h"

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/address.h"
#include "host/datefmt.h"
#include "host/dsn.h"
#include "host/files.h"
#include "host/localtime.h"

struct queue_job {
    envelope env;
    char msg_path[HOST_PATH_MAX];
    char env_path[HOST_PATH_MAX];
    FILE *msg = nullptr;
    int64_t size = 0;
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
void (*g_progress)(const char *);
int64_t (*g_clock)();

std::atomic<long> g_walks, g_seen, g_delivered, g_failed, g_deferred, g_reports;

struct walk_slot {
    bool used = false;
    std::vector<std::string> names;
    size_t pos = 0;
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

bool job_paths(const char *id, char *msg, char *env)
{
    char name[64];
    snprintf(name, sizeof name, "%s.msg", id);
    if (!join_path(msg, HOST_PATH_MAX, g_cfg->queue, name))
        return false;
    snprintf(name, sizeof name, "%s.env", id);
    return join_path(env, HOST_PATH_MAX, g_cfg->queue, name);
}

bool load_envelope(const char *path, envelope &e)
{
    std::string text;
    return read_whole_file(path, text, 4u << 20) && envelope_from_text(text, e);
}

bool save_envelope(queue_job *j)
{
    std::string text = envelope_to_text(j->env);
    return write_file_atomic(j->env_path, text.data(), text.size(), "env");
}

queue_job *load_job(const std::string &env_name)
{
    std::string id = env_name.substr(0, env_name.size() - 4);
    if (!valid_job_id(id.c_str()))
        return nullptr;
    queue_job *j = new queue_job;
    if (!job_paths(id.c_str(), j->msg_path, j->env_path) || !load_envelope(j->env_path, j->env) ||
        j->env.id != id) {
        delete j;
        return nullptr;
    }
    j->size = file_size(j->msg_path);
    j->status.assign(j->env.rcpts.size(), 0);
    j->rtexts.assign(j->env.rcpts.size(), {});
    return j;
}

void close_message(queue_job *j)
{
    if (j->msg) {
        fclose(j->msg);
        j->msg = nullptr;
    }
}

void free_job(queue_job *j)
{
    if (!j)
        return;
    close_message(j);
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
    while (w->pos < w->names.size()) {
        queue_job *j = load_job(w->names[w->pos++]);
        if (j) {
            w->current = j;
            g_seen++;
            return j;
        }
    }
    return nullptr;
}

/* counted: a walk that ran to its end (abandoned ones are not). */
void end_slot(walk_slot *w, bool counted = true)
{
    free_job(w->current);
    *w = walk_slot();
    if (counted)
        g_walks++;
}

std::string date_of(int64_t t)
{
    char buf[64];
    rfc5322_date_of(buf, sizeof buf, t);
    return buf;
}

/* The original header block, CRLF lines, at most 16 KB. */
std::string original_headers(const char *msg_path)
{
    std::string out;
    FILE *f = fopen(msg_path, "rb");
    if (!f)
        return out;
    char line[1024];
    while (out.size() < 16384 && fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            line[--n] = 0;
        if (n == 0)
            break;
        out += line;
        out += "\r\n";
    }
    fclose(f);
    return out;
}

/* Write one delivery report for the failed recipients; the null sender
   never gets one (a report about a report would loop). */
void write_report(queue_job *j, const std::vector<dsn_recipient> &failed)
{
    if (failed.empty())
        return;
    if (j->env.sender.empty() || j->env.sender == "<>") {
        progress("job %s: no delivery report (the sender is the null path)", j->env.id.c_str());
        return;
    }
    dsn_input in;
    in.mta = g_cfg->myname;
    in.sender = j->env.sender;
    in.job_id = j->env.id;
    in.arrival = date_of(j->env.created);
    in.now = date_of(queue_now());
    char boundary[64];
    snprintf(boundary, sizeof boundary, "=_cv_%s_%d", j->env.id.c_str(), j->env.attempts);
    in.boundary = boundary;
    in.job_texts = j->env.texts;
    in.recipients = failed;
    in.headers = original_headers(j->msg_path);
    std::string text = build_dsn(in);

    make_dirs(g_cfg->reports);
    char path[HOST_PATH_MAX];
    /* <id>-01.eml, <id>-02.eml ...: a job's reports in the order written. */
    for (int n = 1; n < 1000; n++) {
        char name[64];
        snprintf(name, sizeof name, "%s-%02d.eml", j->env.id.c_str(), n);
        if (!join_path(path, sizeof path, g_cfg->reports, name))
            return;
        if (!file_exists(path))
            break;
    }
    if (write_file_atomic(path, text.data(), text.size(), "report")) {
        g_reports++;
        progress("job %s: delivery report %s", j->env.id.c_str(), path);
    } else {
        progress("job %s: cannot write the delivery report %s", j->env.id.c_str(), path);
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
   fail for good once the job is too old), the report is written, and the
   job leaves the queue when no recipient is pending. */
void finish_attempt(queue_job *j, std::vector<dsn_recipient> &failed)
{
    close_message(j);
    j->finished = true;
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
    write_report(j, failed);
    if (pending == 0) {
        /* The envelope is the commit point: remove it first. */
        j->env.state = failed.empty() ? JS_DONE : JS_FAILED;
        if (!DeleteFileA(j->env_path))
            progress("job %s: cannot remove %s", j->env.id.c_str(), j->env_path);
        DeleteFileA(j->msg_path);
        return;
    }
    if (!save_envelope(j))
        progress("job %s: cannot write its envelope %s", j->env.id.c_str(), j->env_path);
}

void sweep_leftovers()
{
    const int64_t old = 3600;
    char path[HOST_PATH_MAX];
    for (const std::string &n : list_files(g_cfg->queue, ".tmp"))
        if (join_path(path, sizeof path, g_cfg->queue, n.c_str()) && file_age(path) >= old)
            DeleteFileA(path);
    for (const std::string &n : list_files(g_cfg->queue, ".msg")) {
        std::string env = n.substr(0, n.size() - 4) + ".env";
        char env_path[HOST_PATH_MAX];
        if (join_path(path, sizeof path, g_cfg->queue, n.c_str()) &&
            join_path(env_path, sizeof env_path, g_cfg->queue, env.c_str()) &&
            !file_exists(env_path) && file_age(path) >= old)
            DeleteFileA(path);
    }
}

bool has_control(const char *s)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++)
        if (*p < 0x20 || *p == 0x7f)
            return true;
    return false;
}

} // namespace

int64_t queue_now()
{
    return g_clock ? g_clock() : static_cast<int64_t>(time(nullptr));
}
void queue_set_clock(int64_t (*fn)())
{
    g_clock = fn;
}
void queue_set_progress(void (*fn)(const char *))
{
    g_progress = fn;
}

bool queue_open(const host_config *cfg)
{
    g_cfg = cfg;
    if (!g_lock_ready) {
        InitializeCriticalSection(&g_lock);
        g_lock_ready = true;
    }
    if (!make_dirs(cfg->queue) || !make_dirs(cfg->reports))
        return false;
    sweep_leftovers();
    return true;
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

bool queue_submit(const char *sender, const std::vector<std::string> &rcpts,
                  const std::string &message, char *id_out, char *why, size_t why_size)
{
    id_out[0] = 0;
    envelope e;
    char bare[256];
    if (const char *r = address_refusal(sender, true, bare)) {
        snprintf(why, why_size, "sender refused: %s", r);
        return false;
    }
    e.sender = bare;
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
        rc.address = bare;
        e.rcpts.push_back(rc);
    }
    e.created = queue_now();
    e.next_attempt = e.created;

    static std::atomic<unsigned> seq{0};
    char msg_path[HOST_PATH_MAX], env_path[HOST_PATH_MAX];
    for (int tries = 0;; tries++) {
        char id[32];
        snprintf(id, sizeof id, "%08llX%04lX%04X",
                 static_cast<unsigned long long>(e.created) & 0xFFFFFFFFull,
                 static_cast<unsigned long>(GetCurrentProcessId() & 0xFFFF), (seq++) & 0xFFFF);
        if (!job_paths(id, msg_path, env_path)) {
            snprintf(why, why_size, "the queue folder name is too long");
            return false;
        }
        if (!file_exists(msg_path) && !file_exists(env_path)) {
            e.id = id;
            break;
        }
        if (tries > 1000) {
            snprintf(why, why_size, "no free job id");
            return false;
        }
    }
    if (!write_file_atomic(msg_path, message.data(), message.size(), "msg")) {
        snprintf(why, why_size, "cannot write %s", msg_path);
        return false;
    }
    std::string text = envelope_to_text(e);
    if (!write_file_atomic(env_path, text.data(), text.size(), "env")) {
        DeleteFileA(msg_path);
        snprintf(why, why_size, "cannot write %s", env_path);
        return false;
    }
    snprintf(id_out, JR_ID_SIZE, "%s", e.id.c_str());
    return true;
}

void queue_lock_enter()
{
    EnterCriticalSection(&g_lock);
    if (g_lock_depth++ > 0)
        return;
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
}

void queue_lock_leave()
{
    if (g_lock_depth <= 0)
        return;
    if (--g_lock_depth == 0 && g_lock_file != INVALID_HANDLE_VALUE) {
        CloseHandle(g_lock_file);
        g_lock_file = INVALID_HANDLE_VALUE;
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
    w->names = list_files(g_cfg->queue, ".env");
    w->pos = 0;
    *walk = static_cast<uint32_t>(k + 1);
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
    if (!j || j->finished || j->env.state != JS_QUEUED || count_pending(j->env) == 0)
        return 0;
    return j->env.next_attempt <= queue_now() && file_exists(j->msg_path);
}

void qj_open(queue_job *j)
{
    if (!j || j->finished)
        return;
    close_message(j);
    j->msg = fopen(j->msg_path, "rb");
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
    if (!j || !j->msg || size < 2)
        return 0;
    /* A line longer than the buffer comes in pieces: nothing is dropped. */
    int n = 0;
    while (n < size - 1) {
        int c = getc(j->msg);
        if (c == EOF)
            break;
        buffer[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    buffer[n] = 0;
    return n;
}

void qj_rewind(queue_job *j)
{
    if (j && j->msg)
        fseek(j->msg, 0, SEEK_SET);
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
    jr_set_size(*r, j->size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(j->size));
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
    finish_attempt(j, failed);
}

void qj_fail(queue_job *j, int permanent)
{
    if (!j || j->finished)
        return;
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
    finish_attempt(j, failed);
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
    for (const std::string &n : list_files(g_cfg->queue, ".env")) {
        char env_path[HOST_PATH_MAX], msg_path[HOST_PATH_MAX];
        std::string id = n.substr(0, n.size() - 4);
        queue_entry q;
        if (!valid_job_id(id.c_str()) || !job_paths(id.c_str(), msg_path, env_path))
            continue;
        if (!load_envelope(env_path, q.env)) {
            q.env.id = id; /* damaged: shown with no recipients */
            q.env.state = -1;
        }
        q.message_present = file_exists(msg_path);
        q.size = q.message_present ? file_size(msg_path) : 0;
        out.push_back(q);
    }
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
        int pending = count_pending(q.env);
        c.recipients += pending;
        if (pending > 0 && q.message_present && q.env.next_attempt <= now)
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
