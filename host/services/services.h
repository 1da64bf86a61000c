/*
 * services.h - the host interface block handed to _cpmi_init: every
 * service the module calls, each a cdecl function over the host's queue,
 * configuration, statistics and windows.  Slots the module does not use
 * hold a function that records the unexpected call and returns 0.
 */
#ifndef CV_HOST_SERVICES_H
#define CV_HOST_SERVICES_H

#include <windows.h>

#include <atomic>

#include "host/services/hostconf.h"
#include "module/extras_api.h"
#include "module/host_api.h"

/* What the services read; set up before the block is handed over. */
struct host_context {
    host_config *cfg = nullptr;
    HWND main_window = nullptr; /* host_info 6: owner of modal dialogs */
    HFONT console_font = nullptr;
    HFONT dialog_font = nullptr;
    /* Where the module's finished console lines and the ends of its polls
       go, through the extras (any thread; the poll thread for poll_done);
       NULL: nowhere. */
    std::atomic<void (*)(const char *line)> console_line{nullptr};
    std::atomic<void (*)(int outcome)> poll_done{nullptr};
};
extern host_context g_host;

/* Fill block (HOST_BLOCK_SIZE bytes). */
void host_build_block(unsigned char *block);
/* Our extras for the module (_cpmi_extras): console lines, the end of a
   poll, the recipient restart; the module's entries left NULL for it. */
void host_build_extras(cvx_table *table);

/* Message lines read and recipient statuses set so far: a walk that moves
   these is not stalled, however long its message takes. */
long host_job_calls();

/* Unexpected calls so far (service numbers), for the progress output. */
int host_unexpected_calls(int *numbers, int max);

/* The services themselves, for tests and for the host's own use. */
extern "C" {
intptr_t CV_CDECL svc_host_info(int code);
void CV_CDECL svc_address_bare(char *out, const char *address, int max);
int CV_CDECL svc_address_list_next(char *out, const char *list, int position);
void CV_CDECL svc_address_comment(char *out, const char *address, int max);
void CV_CDECL svc_get_date_time(date_record *d);
int CV_CDECL svc_ini_replace_section(const char *section, const char *path);
void CV_CDECL svc_format_date(int a, char *buffer, int c);
char *CV_CDECL svc_date_text(char *buffer);
int CV_CDECL svc_base64_encode(char *out, const void *data, int length);
int CV_CDECL svc_base64_decode(char *out, const char *text, int flags);
void CV_CDECL svc_expand_path(char *out, const char *path);
void CV_CDECL svc_show_help(int a, int b, int c);
}

#endif
