/*
 * services.cpp - the host interface block and its services.
 */
#include "host/services/services.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

#include "host/services/address.h"
#include "host/services/base64.h"
#include "host/services/files.h"
#include "host/window/help.h"
#include "host/store/housekeep.h"
#include "host/services/inifile.h"
#include "host/services/localtime.h"
#include "host/services/modhost.h"
#include "host/cli/oauth_login.h"
#include "host/store/queue.h"
#include "host/services/stats.h"
#include "host/store/modstate.h"

host_context g_host;

namespace
{
std::atomic<int> g_unexpected_count{0};
std::atomic<long> g_job_calls{0};
std::atomic<int> g_unexpected[64];

void note_unexpected(int k)
{
    int n = g_unexpected_count++;
    if (n < 64)
        g_unexpected[n] = k;
}

/* One recording stub per slot, so the record names the service number. */
template <int K> intptr_t CV_CDECL unexpected_service()
{
    note_unexpected(K);
    return 0;
}
template <int... K> void fill_unexpected(unsigned char *block, std::integer_sequence<int, K...>)
{
    (host_block_set(block, K, reinterpret_cast<const void *>(&unexpected_service<K>)), ...);
}

queue_job *job_of(host_job j)
{
    return static_cast<queue_job *>(j);
}

host_job CV_CDECL svc_queue_first_job(int, int, uint32_t *walk)
{
    return queue_walk_first(walk);
}
host_job CV_CDECL svc_queue_next_job(uint32_t *walk)
{
    return queue_walk_next(walk);
}
void CV_CDECL svc_queue_end_walk(uint32_t *walk)
{
    queue_walk_end(walk);
}
int CV_CDECL svc_job_is_eligible(host_job j)
{
    return qj_is_eligible(job_of(j));
}
void CV_CDECL svc_job_complete(host_job j)
{
    qj_complete(job_of(j));
}
void CV_CDECL svc_job_rewind(host_job j, int)
{
    qj_rewind(job_of(j));
}
void CV_CDECL svc_job_close(host_job j)
{
    qj_close(job_of(j));
}
void CV_CDECL svc_job_open(host_job j)
{
    qj_open(job_of(j));
}
void CV_CDECL svc_job_fail(host_job j, int permanent)
{
    qj_fail(job_of(j), permanent);
}
void CV_CDECL svc_job_get_info(host_job j, void *record)
{
    qj_get_info(job_of(j), static_cast<job_record *>(record));
}
int CV_CDECL svc_job_read_line(host_job j, char *buffer, int size)
{
    g_job_calls.fetch_add(1, std::memory_order_relaxed);
    return qj_read_line(job_of(j), buffer, size);
}
int CV_CDECL svc_job_next_recipient(host_job j, int mode, void *record)
{
    if (mode != RCPT_NEXT) {
        note_unexpected(HS_JOB_NEXT_RECIPIENT * 1000 + mode);
        return 0;
    }
    return qj_next_recipient(job_of(j), static_cast<job_record *>(record));
}
void CV_CDECL svc_recipient_set_status(host_job j, int status, int)
{
    g_job_calls.fetch_add(1, std::memory_order_relaxed);
    qj_set_status(job_of(j), status);
}
void CV_CDECL svc_job_add_report_text(host_job j, int scope, const char *text)
{
    qj_add_text(job_of(j), scope, text);
}
void *CV_CDECL svc_stats_create_category(const char *title)
{
    return stats_new_category(title);
}
void CV_CDECL svc_stats_add_counter(void *c, const char *label, int id, int, int, int)
{
    stats_new_counter(c, label, id);
}
void CV_CDECL svc_stats_increment(void *c, int id, int by)
{
    stats_add(c, id, by);
}
void CV_CDECL svc_queue_lock(int)
{
    queue_lock_enter();
}
void CV_CDECL svc_queue_unlock(int)
{
    queue_lock_leave();
}
/* the extras (module/extras_api.h) */
void CV_CDECL extra_console_line(const char *line)
{
    if (void (*fn)(const char *) = g_host.console_line)
        fn(line ? line : "");
}
void CV_CDECL extra_poll_done(int outcome)
{
    /* after every walk, so that `stats` is current while a host runs */
    if (outcome == POLL_WALKED && g_host.cfg) {
        stats_save(g_host.cfg->stats);
        housekeeping_after_walk(*g_host.cfg);
    }
    if (void (*fn)(int) = g_host.poll_done)
        fn(outcome);
}
/* Session-level endings and the pace store (the sending policy): the job
   on the wire is not charged, the headless runs learn the wait. */
void CV_CDECL extra_session_end(int kind, const char *text, long wait_seconds)
{
    modstate_note_ending(kind, text, wait_seconds);
}
int CV_CDECL extra_state_load(const char *key, char *out, int size)
{
    return g_host.cfg ? modstate_load(g_host.cfg->base, key, out, size) : 0;
}
int CV_CDECL extra_state_save(const char *key, const char *value)
{
    return g_host.cfg && modstate_save(g_host.cfg->base, key, value) ? 1 : 0;
}
/* The [GENERAL] keys the configuration dialog shows and sets. */
bool dialog_key(const char *key)
{
    return key && (strcmp(key, "CAFILE") == 0 || strcmp(key, "PIN") == 0);
}
int CV_CDECL extra_general_get(const char *key, char *out, int size)
{
    std::string ini, v;
    if (!dialog_key(key) || !out || size < 1 || !g_host.cfg)
        return -1;
    if (!read_whole_file(g_host.cfg->ini, ini, 1u << 20) || !ini_get(ini, "GENERAL", key, v))
        v.clear();
    snprintf(out, static_cast<size_t>(size), "%s", v.c_str());
    return static_cast<int>(strlen(out));
}
int CV_CDECL extra_general_set(const char *key, const char *value, int apply, char *why,
                               int why_size)
{
    char reason[256] = "";
    std::string taken, ini;
    host_config *c = g_host.cfg;
    int done = 0;
    if (!dialog_key(key) || !value || !c)
        snprintf(reason, sizeof reason, "the host does not set this key");
    else if (host_tls_value(*c, key, value, taken, reason, sizeof reason))
        done = 1;
    if (done && apply) {
        done = 0;
        std::string out;
        if (read_whole_file(c->ini, ini, 1u << 20))
            out = ini_set_key(ini, "GENERAL", key, value);
        if (out.empty() || !write_file_atomic(c->ini, out.data(), out.size(), "ini")) {
            snprintf(reason, sizeof reason, "%.200s cannot be written", c->ini);
        } else {
            (strcmp(key, "PIN") == 0 ? c->pin : c->ca_file) = taken;
            /* for the connections opened from now on; without the library
               loaded there are none to tell */
            if (HMODULE tcp = GetModuleHandleA("tcpip.dll"))
                tls_policy_apply(tcp, *c, true, reason, sizeof reason);
            done = 1;
        }
    }
    if (why && why_size > 0)
        snprintf(why, static_cast<size_t>(why_size), "%s", done ? "" : reason);
    return done;
}
int CV_CDECL extra_recipient_restart(host_job j)
{
    qj_restart_recipients(job_of(j));
    return 1;
}
} // namespace

extern "C" {

intptr_t CV_CDECL svc_host_info(int code)
{
    switch (code) {
    case HI_MAIL_DOMAIN:
        return g_host.cfg ? reinterpret_cast<intptr_t>(g_host.cfg->myname.c_str()) : 0;
    case HI_CONSOLE_FONT:
        return reinterpret_cast<intptr_t>(g_host.console_font);
    case HI_DIALOG_OWNER:
        return reinterpret_cast<intptr_t>(g_host.main_window);
    case HI_DIALOG_FONT:
        return reinterpret_cast<intptr_t>(g_host.dialog_font);
    case HI_BASE_DIR:
        return g_host.cfg ? reinterpret_cast<intptr_t>(g_host.cfg->base) : 0;
    default:
        note_unexpected(HS_HOST_INFO * 1000 + code);
        return 0;
    }
}

void CV_CDECL svc_address_bare(char *out, const char *address, int max)
{
    if (out)
        addr_bare(out, address ? address : "", max);
}

int CV_CDECL svc_address_list_next(char *out, const char *list, int position)
{
    if (!out)
        return position;
    return addr_list_next(out, list ? list : "", position);
}

void CV_CDECL svc_address_comment(char *out, const char *address, int max)
{
    if (out)
        addr_comment(out, address ? address : "", max);
}

void CV_CDECL svc_get_date_time(date_record *d)
{
    if (!d)
        return;
    civil_time t = local_now();
    memset(d, 0, sizeof *d);
    d->year = static_cast<uint8_t>(t.year % 100);
    d->month = static_cast<uint8_t>(t.month);
    d->day = static_cast<uint8_t>(t.day);
    d->hour = static_cast<uint8_t>(t.hour);
    d->minute = static_cast<uint8_t>(t.minute);
}

int CV_CDECL svc_ini_replace_section(const char *section, const char *path)
{
    if (!section || !path || !g_host.cfg)
        return 0;
    std::string ini, body;
    if (!read_whole_file(g_host.cfg->ini, ini, 1u << 20) || !read_whole_file(path, body, 1u << 20))
        return 0;
    std::string out = ini_replace_text(ini, section, body);
    return write_file_atomic(g_host.cfg->ini, out.data(), out.size(), "ini") ? 1 : 0;
}

void CV_CDECL svc_format_date(int, char *buffer, int)
{
    if (buffer)
        rfc5322_date_of(buffer, 128, queue_now());
}

char *CV_CDECL svc_date_text(char *buffer)
{
    if (buffer)
        rfc5322_date_of(buffer, 128, queue_now());
    return buffer;
}

int CV_CDECL svc_base64_encode(char *out, const void *data, int length)
{
    if (!out || length < 0 || (length > 0 && !data))
        return 0;
    b64_encode(out, data, static_cast<size_t>(length));
    return 1;
}

int CV_CDECL svc_base64_decode(char *out, const char *text, int)
{
    if (!out || !text)
        return -1;
    long n = b64_decode(out, text);
    return n < 0 ? -1 : static_cast<int>(n);
}

void CV_CDECL svc_expand_path(char *out, const char *path)
{
    if (!out)
        return;
    out[0] = 0;
    if (!path || !g_host.cfg)
        return;
    bool absolute = (path[0] && path[1] == ':') || path[0] == '\\' || path[0] == '/';
    char joined[HOST_PATH_MAX * 2];
    if (absolute) {
        if (snprintf(joined, sizeof joined, "%s", path) >= static_cast<int>(sizeof joined))
            return;
    } else if (!join_path(joined, sizeof joined, g_host.cfg->base, path)) {
        return;
    }
    /* The module's buffer is 128 bytes: a longer name is no name. */
    char full[HOST_PATH_MAX];
    DWORD n = GetFullPathNameA(joined, sizeof full, full, nullptr);
    if (n > 0 && n < 128)
        memcpy(out, full, n + 1);
}

void CV_CDECL svc_show_help(int a, int b, int)
{
    show_help_window(a, b);
}
}

void host_build_block(unsigned char *block)
{
    memset(block, 0, HOST_BLOCK_SIZE);
    fill_unexpected(block, std::make_integer_sequence<int, HOST_BLOCK_SERVICES>());
    struct {
        int k;
        const void *fn;
    } const table[] = {
        {HS_HOST_INFO, reinterpret_cast<const void *>(&svc_host_info)},
        {HS_ADDRESS_BARE, reinterpret_cast<const void *>(&svc_address_bare)},
        {HS_ADDRESS_LIST_NEXT, reinterpret_cast<const void *>(&svc_address_list_next)},
        {HS_ADDRESS_COMMENT, reinterpret_cast<const void *>(&svc_address_comment)},
        {HS_GET_DATE_TIME, reinterpret_cast<const void *>(&svc_get_date_time)},
        {HS_INI_REPLACE_SECTION, reinterpret_cast<const void *>(&svc_ini_replace_section)},
        {HS_QUEUE_FIRST_JOB, reinterpret_cast<const void *>(&svc_queue_first_job)},
        {HS_QUEUE_NEXT_JOB, reinterpret_cast<const void *>(&svc_queue_next_job)},
        {HS_QUEUE_END_WALK, reinterpret_cast<const void *>(&svc_queue_end_walk)},
        {HS_JOB_IS_ELIGIBLE, reinterpret_cast<const void *>(&svc_job_is_eligible)},
        {HS_JOB_COMPLETE, reinterpret_cast<const void *>(&svc_job_complete)},
        {HS_JOB_REWIND, reinterpret_cast<const void *>(&svc_job_rewind)},
        {HS_JOB_CLOSE, reinterpret_cast<const void *>(&svc_job_close)},
        {HS_JOB_OPEN, reinterpret_cast<const void *>(&svc_job_open)},
        {HS_JOB_FAIL, reinterpret_cast<const void *>(&svc_job_fail)},
        {HS_JOB_GET_INFO, reinterpret_cast<const void *>(&svc_job_get_info)},
        {HS_JOB_READ_LINE, reinterpret_cast<const void *>(&svc_job_read_line)},
        {HS_JOB_NEXT_RECIPIENT, reinterpret_cast<const void *>(&svc_job_next_recipient)},
        {HS_RECIPIENT_SET_STATUS, reinterpret_cast<const void *>(&svc_recipient_set_status)},
        {HS_JOB_ADD_REPORT_TEXT, reinterpret_cast<const void *>(&svc_job_add_report_text)},
        {HS_SHOW_HELP, reinterpret_cast<const void *>(&svc_show_help)},
        {HS_FORMAT_DATE, reinterpret_cast<const void *>(&svc_format_date)},
        {HS_DATE_TEXT, reinterpret_cast<const void *>(&svc_date_text)},
        {HS_BASE64_ENCODE, reinterpret_cast<const void *>(&svc_base64_encode)},
        {HS_BASE64_DECODE, reinterpret_cast<const void *>(&svc_base64_decode)},
        {HS_STATS_CREATE_CATEGORY, reinterpret_cast<const void *>(&svc_stats_create_category)},
        {HS_STATS_ADD_COUNTER, reinterpret_cast<const void *>(&svc_stats_add_counter)},
        {HS_STATS_INCREMENT, reinterpret_cast<const void *>(&svc_stats_increment)},
        {HS_EXPAND_PATH, reinterpret_cast<const void *>(&svc_expand_path)},
        {HS_QUEUE_LOCK, reinterpret_cast<const void *>(&svc_queue_lock)},
        {HS_QUEUE_UNLOCK, reinterpret_cast<const void *>(&svc_queue_unlock)},
    };
    for (const auto &e : table)
        host_block_set(block, e.k, e.fn);
}

void host_build_extras(cvx_table *t)
{
    memset(t, 0, sizeof *t);
    t->size = sizeof *t;
    t->version = CVX_VERSION;
    t->console_line = &extra_console_line;
    t->poll_done = &extra_poll_done;
    t->recipient_restart = &extra_recipient_restart;
    t->session_end = &extra_session_end;
    t->state_load = &extra_state_load;
    t->state_save = &extra_state_save;
    t->general_get = &extra_general_get;
    t->general_set = &extra_general_set;
    t->sign_in = &oauth_sign_in_extra;
}

long host_job_calls()
{
    return g_job_calls.load(std::memory_order_relaxed);
}

int host_unexpected_calls(int *numbers, int max)
{
    int n = g_unexpected_count;
    if (n > 64)
        n = 64;
    for (int i = 0; i < n && i < max; i++)
        numbers[i] = g_unexpected[i];
    return n;
}
