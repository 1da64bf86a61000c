/*
 * host.h - the module's calls into the transport host.
 *
 * _cpmi_init copies the host's interface block (host_attach); every service
 * is then called through that copy, never through the host's own block.
 * A service slot that is empty in the block is treated as absent: the
 * wrapper does nothing and returns 0 (or an empty text).
 *
 * Output sizes the host honours (the host never writes past them):
 * expand_path 128 bytes, address_list_next 256, format_date 128,
 * date_text 256; address_bare and address_comment write at most max
 * characters plus the NUL.  base64_decode writes at most 3/4 of the text's
 * length plus a NUL: callers check the text's length against their buffer.
 *
 * Several services take fixed values (queue_first_job 1 and 1, show_help
 * 512, 61 and 0, format_date 0 and 0, stats_add_counter 0, 4 and 1): what
 * the host makes of them is its business; the parameter names only say
 * which is which.
 */
#ifndef CV_MODULE_HOST_H
#define CV_MODULE_HOST_H

#include "module/extras_api.h"
#include "module/host_api.h"

/* Copy the host's block into a tracked allocation (tag 6808); 1 or 0.
   Forgets the extras of an earlier host. */
int host_attach(const void *block);
/* Keep the host's entries of an extras table (those inside its size);
   the module's own entries are the caller's (_cpmi_extras).  Before the
   poll thread starts. */
void host_take_extras(const cvx_table *table);
/* Release the copy (failure paths of _cpmi_init); services become absent. */
void host_detach();

intptr_t host_info(int code);
const char *host_base_dir(); /* host_info(8); may be NULL */
/* name in the host's base directory (base_file_path, support/files.h). */
char *host_file_path(char *out, const char *name);
void address_bare(char *out, const char *address, int max);
int address_list_next(char *out, const char *list, int position);
void address_comment(char *out, const char *address, int max);
void get_date_time(date_record *d);
int ini_replace_section(const char *section, const char *path);
host_job queue_first_job(int selection, int order, uint32_t *walk);
host_job queue_next_job(uint32_t *walk);
void queue_end_walk(uint32_t *walk);
int job_is_eligible(host_job job);
void job_complete(host_job job);
void job_rewind(host_job job, int mode);
void job_close(host_job job);
void job_open(host_job job);
void job_fail(host_job job, int permanent);
void job_get_info(host_job job, job_record *record);
int job_read_line(host_job job, char *buffer, int size);
int job_next_recipient(host_job job, int mode, job_record *record);
/* Back to before the job's first recipient (an extra): 1, or 0 when the
   host does not offer it and the cursor has not moved. */
int job_restart_recipients(host_job job);
bool host_offers_recipient_restart();
void recipient_set_status(host_job job, int status, int reserved);
void job_add_report_text(host_job job, int scope, const char *text);
void show_help(int help_file, int topic, int flags);
void format_date(int style, char *buffer, int flags); /* buffer of 128 bytes */
char *date_text(char *buffer);
int base64_encode(char *out, const void *data, int length);
int base64_decode(char *out, const char *text, int flags);
void *stats_create_category(const char *title);
void stats_add_counter(void *category, const char *label, int id, int kind, int width, int flags);
void stats_increment(void *category, int id, int by);
void expand_path(char *out, const char *path);
void queue_lock(int mode);
void queue_unlock(int mode);
/* The extras; each does nothing when the host does not offer it. */
void host_console_line(const char *line);
void host_poll_done(int outcome);
/* Session-level endings (CVX_END_*): offered, the host takes them in
   place of the job's outcome. */
bool host_offers_session_end();
void host_session_end(int kind, const char *text, long wait_seconds);
/* The host's durable store: the value's length (0: none, or no store);
   1 when saved. */
int host_state_load(const char *key, char *out, int size);
int host_state_save(const char *key, const char *value);
/* The host's [GENERAL] keys the dialog shows (CAFILE, PIN): the value's
   length, -1 when not offered; set with apply 0 checks, 1 writes and
   uses (1 accepted, 0 refused with why). */
bool host_offers_general();
int host_general_get(const char *key, char *out, int size);
int host_general_set(const char *key, const char *value, int apply, char *why, int why_size);
/* The host's device sign-in (cvx_sign_in): 1 signed in, 0 not or not
   offered.  Blocks: not on the user-interface thread. */
bool host_offers_sign_in();
int host_sign_in(cvx_sign_in *request);

#endif
