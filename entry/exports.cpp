/*
 * exports.cpp - the module's entry points.
 */
#include "entry/exports.h"

#include <cstdio>

#include "config/dialog.h"
#include "config/protect.h"
#include "config/settings.h"
#include "module/host.h"
#include "module/module.h"
#include "relay/relay.h"
#include "support/alloc.h"
#include "support/files.h"
#include "tcpip/tcpip.h"
#include "ui/console.h"
#include "ui/status.h"

extern "C" {

short CV_CDECL cpmi_init(const char *, const void *block, char *module_info)
{
    if (!host_attach(block))
        return 0;
    g_tcp_instance = tcp_startup(0, 30);
    if (g_tcp_instance <= 0 || !tcp_is_available()) {
        host_detach();
        return 0;
    }
    if (!load_settings()) {
        host_detach();
        return 0;
    }
    char name[MI_LONG_NAME_SIZE];
    load_string(IDS_LONG_NAME, name, sizeof name);
    snprintf(module_info + MI_LONG_NAME, MI_LONG_NAME_SIZE, "%s", name);
    load_string(IDS_SHORT_NAME, name, MI_SHORT_NAME_SIZE);
    snprintf(module_info + MI_SHORT_NAME, MI_SHORT_NAME_SIZE, "%s", name);
    return 1;
}

int CV_CDECL cpmi_startup(char *module_info)
{
    g_stats_category = stats_create_category(module_info + MI_LONG_NAME);
    for (int id = CTR_JOBS; id <= CTR_STARTTLS_FAILURES; id++) {
        char label[127];
        load_string(id, label, sizeof label);
        stats_add_counter(g_stats_category, label, id, 0, 4, 1);
    }
    poll_thread_start();
    return 1;
}

HWND CV_CDECL cpmi_create_dialog(HWND parent)
{
    return create_status_window(parent);
}

int CV_CDECL cpmi_state(int apply, unsigned flags)
{
    int word = g_active ? ST_ACTIVE : ST_INACTIVE;
    word |= g_paused ? ST_PAUSED : ST_UNPAUSED;
    if (tcp_count_instances() <= 0)
        word |= ST_NO_TCP;
    if (!apply)
        return word;
    if (flags & SC_ACTIVATE)
        g_active = 1;
    if (flags & SC_DEACTIVATE)
        g_active = 0;
    if (flags & SC_TOGGLE_ACTIVE)
        g_active = g_active ? 0 : 1;
    if (flags & SC_PAUSE)
        g_paused = 1;
    if (flags & SC_UNPAUSE)
        g_paused = 0;
    if (flags & SC_TOGGLE_PAUSE)
        g_paused = g_paused ? 0 : 1;
    if (HWND pane = g_status_window.load())
        CheckDlgButton(pane, IDC_PAUSE, g_paused ? BST_CHECKED : BST_UNCHECKED);
    if (flags & SC_FORCE_POLL)
        g_forced_poll = 1;
    poll_wake();
    return word;
}

int CV_CDECL cpmi_config(void)
{
    return run_config_dialog();
}

int CV_CDECL cpmi_can_process(void)
{
    return 0;
}

int CV_CDECL cpmi_command(int command)
{
    /* callers are promised 0: how many domains were not released is for
       our host only (the extras' etrn) */
    if (command == CMD_ETRN)
        send_etrn_requests();
    return 0;
}

namespace
{
int CV_CDECL extra_etrn(void)
{
    return send_etrn_requests();
}
int CV_CDECL extra_check(void)
{
    return check_smart_host();
}
int CV_CDECL extra_check_to(const char *rcpt)
{
    return check_smart_host_to(rcpt);
}
int CV_CDECL extra_protect(void)
{
    return protect_stored_secrets();
}
} // namespace

int CV_CDECL cpmi_extras(cvx_table *table)
{
    if (!table || table->size < CVX_TABLE_MIN_SIZE || table->version == 0)
        return 0;
    host_take_extras(table);
    /* what _cpmi_init said (a refused setting, why it failed) */
    console_resend_to_host();
    if (cvx_has(table->size, offsetof(cvx_table, etrn)))
        table->etrn = &extra_etrn;
    if (cvx_has(table->size, offsetof(cvx_table, check)))
        table->check = &extra_check;
    if (cvx_has(table->size, offsetof(cvx_table, protect)))
        table->protect = &extra_protect;
    if (cvx_has(table->size, offsetof(cvx_table, check_to)))
        table->check_to = &extra_check_to;
    return CVX_VERSION;
}

short CV_CDECL cpmi_shutdown(int flag)
{
    if (flag)
        return 1;
    char path[HOST_PATH_SIZE];
    if (host_file_path(path, "CORVANEC.UMR"))
        write_unfreed_report(path, "Corvane SMTP Relay Client unfreed memory report", nullptr, 1);
    tcp_after(1);
    return 1;
}
}
