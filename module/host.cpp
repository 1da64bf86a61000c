/*
 * host.cpp - calls through the module's copy of the host interface block.
 */
#include "module/host.h"
#include "support/alloc.h"
#include "support/files.h"

namespace
{
unsigned char *g_block; /* tracked, TAG_HOST_BLOCK */
cvx_table g_extras;     /* the host's entries; all NULL for a plain host */

template <typename F> F service(int k)
{
    if (!g_block)
        return nullptr;
    return reinterpret_cast<F>(host_block_get(g_block, k));
}
} // namespace

int host_attach(const void *block)
{
    host_detach();
    std::memset(&g_extras, 0, sizeof g_extras);
    g_block = static_cast<unsigned char *>(tracked_alloc(HOST_BLOCK_SIZE, TAG_HOST_BLOCK));
    if (!g_block)
        return 0;
    std::memcpy(g_block, block, HOST_BLOCK_SIZE);
    return 1;
}

void host_detach()
{
    tracked_free(g_block);
    g_block = nullptr;
}

void host_take_extras(const cvx_table *t)
{
    std::memset(&g_extras, 0, sizeof g_extras);
    if (cvx_has(t->size, offsetof(cvx_table, console_line)))
        g_extras.console_line = t->console_line;
    if (cvx_has(t->size, offsetof(cvx_table, poll_done)))
        g_extras.poll_done = t->poll_done;
    if (cvx_has(t->size, offsetof(cvx_table, recipient_restart)))
        g_extras.recipient_restart = t->recipient_restart;
    if (cvx_has(t->size, offsetof(cvx_table, session_end)))
        g_extras.session_end = t->session_end;
    if (cvx_has(t->size, offsetof(cvx_table, state_load)))
        g_extras.state_load = t->state_load;
    if (cvx_has(t->size, offsetof(cvx_table, state_save)))
        g_extras.state_save = t->state_save;
    if (cvx_has(t->size, offsetof(cvx_table, general_get)))
        g_extras.general_get = t->general_get;
    if (cvx_has(t->size, offsetof(cvx_table, general_set)))
        g_extras.general_set = t->general_set;
    if (cvx_has(t->size, offsetof(cvx_table, sign_in)))
        g_extras.sign_in = t->sign_in;
}

intptr_t host_info(int code)
{
    auto f = service<hs_host_info_fn>(HS_HOST_INFO);
    return f ? f(code) : 0;
}

const char *host_base_dir()
{
    return reinterpret_cast<const char *>(host_info(HI_BASE_DIR));
}

char *host_file_path(char *out, const char *name)
{
    return base_file_path(out, host_base_dir(), name);
}

void address_bare(char *out, const char *address, int max)
{
    out[0] = 0;
    if (auto f = service<hs_address_bare_fn>(HS_ADDRESS_BARE))
        f(out, address, max);
}

int address_list_next(char *out, const char *list, int position)
{
    out[0] = 0;
    auto f = service<hs_address_list_next_fn>(HS_ADDRESS_LIST_NEXT);
    return f ? f(out, list, position) : 0;
}

void address_comment(char *out, const char *address, int max)
{
    out[0] = 0;
    if (auto f = service<hs_address_comment_fn>(HS_ADDRESS_COMMENT))
        f(out, address, max);
}

void get_date_time(date_record *d)
{
    std::memset(d, 0, sizeof *d);
    if (auto f = service<hs_get_date_time_fn>(HS_GET_DATE_TIME))
        f(d);
}

int ini_replace_section(const char *section, const char *path)
{
    auto f = service<hs_ini_replace_section_fn>(HS_INI_REPLACE_SECTION);
    return f ? f(section, path) : 0;
}

host_job queue_first_job(int selection, int order, uint32_t *walk)
{
    auto f = service<hs_queue_first_job_fn>(HS_QUEUE_FIRST_JOB);
    return f ? f(selection, order, walk) : nullptr;
}

host_job queue_next_job(uint32_t *walk)
{
    auto f = service<hs_queue_next_job_fn>(HS_QUEUE_NEXT_JOB);
    return f ? f(walk) : nullptr;
}

void queue_end_walk(uint32_t *walk)
{
    if (auto f = service<hs_queue_end_walk_fn>(HS_QUEUE_END_WALK))
        f(walk);
}

int job_is_eligible(host_job job)
{
    auto f = service<hs_job_is_eligible_fn>(HS_JOB_IS_ELIGIBLE);
    return f ? f(job) : 0;
}

void job_complete(host_job job)
{
    if (auto f = service<hs_job_complete_fn>(HS_JOB_COMPLETE))
        f(job);
}

void job_rewind(host_job job, int mode)
{
    if (auto f = service<hs_job_rewind_fn>(HS_JOB_REWIND))
        f(job, mode);
}

void job_close(host_job job)
{
    if (auto f = service<hs_job_close_fn>(HS_JOB_CLOSE))
        f(job);
}

void job_open(host_job job)
{
    if (auto f = service<hs_job_open_fn>(HS_JOB_OPEN))
        f(job);
}

void job_fail(host_job job, int permanent)
{
    if (auto f = service<hs_job_fail_fn>(HS_JOB_FAIL))
        f(job, permanent);
}

void job_get_info(host_job job, job_record *record)
{
    std::memset(record, 0, sizeof *record);
    if (auto f = service<hs_job_get_info_fn>(HS_JOB_GET_INFO))
        f(job, record);
}

int job_read_line(host_job job, char *buffer, int size)
{
    buffer[0] = 0;
    auto f = service<hs_job_read_line_fn>(HS_JOB_READ_LINE);
    return f ? f(job, buffer, size) : 0;
}

int job_next_recipient(host_job job, int mode, job_record *record)
{
    auto f = service<hs_job_next_recipient_fn>(HS_JOB_NEXT_RECIPIENT);
    return f ? f(job, mode, record) : 0;
}

int job_restart_recipients(host_job job)
{
    auto f = g_extras.recipient_restart;
    return f && f(job) == 1 ? 1 : 0;
}

bool host_offers_recipient_restart()
{
    return g_extras.recipient_restart != nullptr;
}

void recipient_set_status(host_job job, int status, int reserved)
{
    if (auto f = service<hs_recipient_set_status_fn>(HS_RECIPIENT_SET_STATUS))
        f(job, status, reserved);
}

void job_add_report_text(host_job job, int scope, const char *text)
{
    if (auto f = service<hs_job_add_report_text_fn>(HS_JOB_ADD_REPORT_TEXT))
        f(job, scope, text);
}

void show_help(int help_file, int topic, int flags)
{
    if (auto f = service<hs_show_help_fn>(HS_SHOW_HELP))
        f(help_file, topic, flags);
}

void format_date(int style, char *buffer, int flags)
{
    buffer[0] = 0;
    if (auto f = service<hs_format_date_fn>(HS_FORMAT_DATE))
        f(style, buffer, flags);
}

char *date_text(char *buffer)
{
    buffer[0] = 0;
    auto f = service<hs_date_text_fn>(HS_DATE_TEXT);
    char *r = f ? f(buffer) : nullptr;
    return r ? r : buffer;
}

int base64_encode(char *out, const void *data, int length)
{
    out[0] = 0;
    auto f = service<hs_base64_encode_fn>(HS_BASE64_ENCODE);
    return f ? f(out, data, length) : 0;
}

int base64_decode(char *out, const char *text, int flags)
{
    out[0] = 0;
    auto f = service<hs_base64_decode_fn>(HS_BASE64_DECODE);
    return f ? f(out, text, flags) : -1;
}

void *stats_create_category(const char *title)
{
    auto f = service<hs_stats_create_category_fn>(HS_STATS_CREATE_CATEGORY);
    return f ? f(title) : nullptr;
}

void stats_add_counter(void *category, const char *label, int id, int kind, int width, int flags)
{
    if (auto f = service<hs_stats_add_counter_fn>(HS_STATS_ADD_COUNTER))
        f(category, label, id, kind, width, flags);
}

void stats_increment(void *category, int id, int by)
{
    if (auto f = service<hs_stats_increment_fn>(HS_STATS_INCREMENT))
        f(category, id, by);
}

void expand_path(char *out, const char *path)
{
    out[0] = 0;
    if (auto f = service<hs_expand_path_fn>(HS_EXPAND_PATH))
        f(out, path);
}

void queue_lock(int mode)
{
    if (auto f = service<hs_queue_lock_fn>(HS_QUEUE_LOCK))
        f(mode);
}

void queue_unlock(int mode)
{
    if (auto f = service<hs_queue_lock_fn>(HS_QUEUE_UNLOCK))
        f(mode);
}

void host_console_line(const char *line)
{
    if (auto f = g_extras.console_line)
        f(line);
}

void host_poll_done(int outcome)
{
    if (auto f = g_extras.poll_done)
        f(outcome);
}

bool host_offers_session_end()
{
    return g_extras.session_end != nullptr;
}

void host_session_end(int kind, const char *text, long wait_seconds)
{
    if (auto f = g_extras.session_end)
        f(kind, text ? text : "", wait_seconds);
}

int host_state_load(const char *key, char *out, int size)
{
    if (!out || size < 1)
        return 0;
    out[0] = 0;
    auto f = g_extras.state_load;
    int n = f ? f(key, out, size) : 0;
    out[size - 1] = 0;
    return n > 0 && n < size ? n : 0;
}

int host_state_save(const char *key, const char *value)
{
    auto f = g_extras.state_save;
    return f && f(key, value) == 1 ? 1 : 0;
}

bool host_offers_general()
{
    return g_extras.general_get && g_extras.general_set;
}

int host_general_get(const char *key, char *out, int size)
{
    if (!out || size < 1)
        return -1;
    out[0] = 0;
    auto f = g_extras.general_get;
    int n = f ? f(key, out, size) : -1;
    out[size - 1] = 0;
    return n >= 0 && n < size ? n : -1;
}

int host_general_set(const char *key, const char *value, int apply, char *why, int why_size)
{
    if (why && why_size > 0)
        why[0] = 0;
    auto f = g_extras.general_set;
    int done = f && f(key, value, apply, why, why_size) == 1 ? 1 : 0;
    if (why && why_size > 0)
        why[why_size - 1] = 0;
    return done;
}

bool host_offers_sign_in()
{
    return g_extras.sign_in != nullptr;
}

int host_sign_in(cvx_sign_in *request)
{
    auto f = g_extras.sign_in;
    return f && f(request) == 1 ? 1 : 0;
}
