/*
 * pages.cpp - CVPAGES, the second configuration dialog: its fields from
 * the blocks (or from what an earlier OK left pending), its OK's checks,
 * the device sign-in on a thread of its own, and the pending values into
 * the blocks at CONFIG's OK.
 *
 * Every record here is static: both dialogs are modal, so one CVPAGES at
 * most is open, and its sign-in thread is joined before it closes.
 */
#include "config/pages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/oauth_settings.h"
#include "config/policy_settings.h"
#include "config/secret.h"
#include "config/settings.h"
#include "controls/controls.h"
#include "module/host.h"
#include "module/module.h"
#include "support/files.h"
#include "support/text.h"
#include "ui/console.h"

namespace
{
enum {
    WM_SIGN_IN_CODE = WM_APP + 41, /* the provider gave the code: show it */
    WM_SIGN_IN_DONE = WM_APP + 42, /* the sign-in thread has ended */
    PIN_TEXT_SIZE = 200,
    WHY_SIZE = 300
};

const char CAPTION[] = "CorvaneC TLS, OAuth and Pacing";

/* What the dialog shows and its OK keeps. */
struct page_values {
    char cafile[HOST_PATH_SIZE], pin[PIN_TEXT_SIZE];
    int require_tls;
    int kind;
    char provider[32], tenant[OAUTH_NAME_SIZE], client_id[OAUTH_NAME_SIZE];
    char refresh_token[OAUTH_TOKEN_SIZE]; /* a sign-in's, "" when none was made */
    long pace_minute, pace_day, return_after;
    char sender[POLICY_TEXT_SIZE];
};

page_values g_pending; /* CVPAGES' OK, for CONFIG's OK */
bool g_has_pending;
page_values g_shown;       /* while CVPAGES is open */
page_values g_host_values; /* CAFILE and PIN as the host had them */

/* One sign-in: the request, its texts, and what came back. */
struct sign_in_job {
    HANDLE thread;
    HWND dialog;
    volatile long cancel;
    int result;
    cvx_sign_in request;
    char provider[32], tenant[OAUTH_NAME_SIZE], client_id[OAUTH_NAME_SIZE];
    char client_secret[OAUTH_NAME_SIZE * 2];
    char token_url[OAUTH_URL_SIZE], device_url[OAUTH_URL_SIZE], scope[OAUTH_URL_SIZE];
    char address[OAUTH_URL_SIZE], code[64];
    char token[OAUTH_TOKEN_SIZE], why[WHY_SIZE];
};
sign_in_job g_job;

void copy(char *out, size_t size, const char *text)
{
    snprintf(out, size, "%s", text ? text : "");
}

void values_from_blocks(page_values *v)
{
    memset(v, 0, sizeof *v);
    host_general_get("CAFILE", v->cafile, sizeof v->cafile);
    host_general_get("PIN", v->pin, sizeof v->pin);
    settings_lock();
    v->require_tls = g_settings.smtp_require_tls ? 1 : 0;
    settings_unlock();
    oauth_settings *o = static_cast<oauth_settings *>(malloc(sizeof *o));
    if (o) {
        oauth_take_settings(o);
        v->kind = o->kind;
        copy(v->provider, sizeof v->provider, o->provider);
        copy(v->tenant, sizeof v->tenant, o->tenant);
        copy(v->client_id, sizeof v->client_id, o->client_id);
        oauth_wipe_settings(o);
        free(o);
    }
    policy_settings *p = static_cast<policy_settings *>(malloc(sizeof *p));
    if (p) {
        policy_take_settings(p);
        v->pace_minute = p->pace_per_minute;
        v->pace_day = p->pace_rcpts_per_day;
        v->return_after = p->return_after;
        copy(v->sender, sizeof v->sender, p->sender);
        policy_wipe_settings(p);
        free(p);
    }
}

void set_number(HWND dialog, int id, long value)
{
    char text[32];
    snprintf(text, sizeof text, "%ld", value);
    SetDlgItemTextA(dialog, id, text);
}

void show_values(HWND dialog, const page_values *v)
{
    bool general = host_offers_general();
    SetDlgItemTextA(dialog, IDC_TLS_CAFILE, v->cafile);
    SetDlgItemTextA(dialog, IDC_TLS_PIN, v->pin);
    EnableWindow(GetDlgItem(dialog, IDC_TLS_CAFILE), general);
    EnableWindow(GetDlgItem(dialog, IDC_TLS_PIN), general);
    SetDlgItemTextA(dialog, IDC_TLS_NOTE,
                    general ? "CAFILE and PIN are the host's ([GENERAL]): they apply to every "
                              "connection it makes."
                            : "This host does not let the module set CAFILE and PIN: they are "
                              "in [GENERAL] of CORVANE.INI.");
    CheckDlgButton(dialog, IDC_REQUIRE_TLS, v->require_tls ? BST_CHECKED : BST_UNCHECKED);

    for (int kind = OAUTH_NONE; kind <= OAUTH_REFRESH_TOKEN; kind++)
        SendDlgItemMessageA(dialog, IDC_OAUTH_SOURCE, CB_ADDSTRING, 0,
                            reinterpret_cast<LPARAM>(oauth_kind_name(kind)));
    SendDlgItemMessageA(dialog, IDC_OAUTH_SOURCE, CB_SETCURSEL, v->kind, 0);
    for (const char *name : {"microsoft", "google"})
        SendDlgItemMessageA(dialog, IDC_OAUTH_PROVIDER, CB_ADDSTRING, 0,
                            reinterpret_cast<LPARAM>(name));
    SetDlgItemTextA(dialog, IDC_OAUTH_PROVIDER, v->provider);
    SetDlgItemTextA(dialog, IDC_OAUTH_TENANT, v->tenant);
    SetDlgItemTextA(dialog, IDC_OAUTH_CLIENT, v->client_id);
    bool sign_in = host_offers_sign_in();
    EnableWindow(GetDlgItem(dialog, IDC_SIGN_IN), sign_in);
    SetDlgItemTextA(dialog, IDC_SIGN_IN_STATUS,
                    !sign_in              ? "This host offers no sign-in here."
                    : v->refresh_token[0] ? "Signed in: OK here and in the configuration keeps it."
                                          : "");

    set_number(dialog, IDC_PACE_MINUTE, v->pace_minute);
    set_number(dialog, IDC_PACE_DAY, v->pace_day);
    set_number(dialog, IDC_RETURN_AFTER, v->return_after);
    SetDlgItemTextA(dialog, IDC_SENDER, v->sender);
}

/* A count field: digits only (blank is 0); false when it is not one. */
bool read_count(HWND dialog, int id, long *out)
{
    char text[32];
    GetDlgItemTextA(dialog, id, text, sizeof text);
    const char *p = skip_blanks(text);
    long v = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 9; p++, digits++)
        v = v * 10 + (*p - '0');
    *out = v;
    return *skip_blanks(p) == 0;
}

/* The fields into v; false with the reason in why (the dialog stays). */
bool values_from_fields(HWND dialog, page_values *v, char *why, size_t why_size)
{
    if (host_offers_general()) {
        GetDlgItemTextA(dialog, IDC_TLS_CAFILE, v->cafile, sizeof v->cafile);
        GetDlgItemTextA(dialog, IDC_TLS_PIN, v->pin, sizeof v->pin);
        const char *keys[] = {"CAFILE", "PIN"};
        const char *values[] = {v->cafile, v->pin};
        for (int i = 0; i < 2; i++)
            if (!host_general_set(keys[i], values[i], 0, why, static_cast<int>(why_size)))
                return false;
    }
    v->require_tls = IsDlgButtonChecked(dialog, IDC_REQUIRE_TLS) == BST_CHECKED ? 1 : 0;
    LRESULT kind = SendDlgItemMessageA(dialog, IDC_OAUTH_SOURCE, CB_GETCURSEL, 0, 0);
    v->kind = kind >= OAUTH_NONE && kind <= OAUTH_REFRESH_TOKEN ? static_cast<int>(kind) : 0;
    GetDlgItemTextA(dialog, IDC_OAUTH_PROVIDER, v->provider, sizeof v->provider);
    GetDlgItemTextA(dialog, IDC_OAUTH_TENANT, v->tenant, sizeof v->tenant);
    GetDlgItemTextA(dialog, IDC_OAUTH_CLIENT, v->client_id, sizeof v->client_id);
    const struct {
        int id;
        long *out;
        const char *name;
    } counts[] = {{IDC_PACE_MINUTE, &v->pace_minute, "Messages per minute"},
                  {IDC_PACE_DAY, &v->pace_day, "Recipients per day"},
                  {IDC_RETURN_AFTER, &v->return_after, "Back to the first host"}};
    for (const auto &c : counts)
        if (!read_count(dialog, c.id, c.out)) {
            snprintf(why, why_size, "%s is not a count (0 or more).", c.name);
            return false;
        }
    if (v->pace_minute > PACE_PER_MINUTE_MAX) {
        snprintf(why, why_size, "Messages per minute is at most %d.", PACE_PER_MINUTE_MAX);
        return false;
    }
    GetDlgItemTextA(dialog, IDC_SENDER, v->sender, sizeof v->sender);
    /* it becomes MAIL FROM and the From: header: one bare address */
    if (strpbrk(v->sender, "\r\n,<>\" \t")) {
        snprintf(why, why_size, "%s", "The sender is login or one bare address.");
        return false;
    }
    return true;
}

/* ---- the sign-in ---------------------------------------------------- */

void CV_CDECL sign_in_show(void *context, const char *address, const char *code)
{
    sign_in_job *j = static_cast<sign_in_job *>(context);
    copy(j->address, sizeof j->address, address);
    copy(j->code, sizeof j->code, code);
    PostMessageA(j->dialog, WM_SIGN_IN_CODE, 0, 0);
}

DWORD WINAPI sign_in_thread(LPVOID context)
{
    sign_in_job *j = static_cast<sign_in_job *>(context);
    j->result = host_sign_in(&j->request);
    PostMessageA(j->dialog, WM_SIGN_IN_DONE, 0, 0);
    return 0;
}

/* The fields as they stand, the rest of the OAuth block as it is. */
void start_sign_in(HWND dialog)
{
    sign_in_job *j = &g_job;
    if (j->thread)
        return;
    wipe_secret(j, sizeof *j);
    GetDlgItemTextA(dialog, IDC_OAUTH_PROVIDER, j->provider, sizeof j->provider);
    GetDlgItemTextA(dialog, IDC_OAUTH_TENANT, j->tenant, sizeof j->tenant);
    GetDlgItemTextA(dialog, IDC_OAUTH_CLIENT, j->client_id, sizeof j->client_id);
    oauth_settings *o = static_cast<oauth_settings *>(malloc(sizeof *o));
    if (o) {
        oauth_take_settings(o);
        copy(j->client_secret, sizeof j->client_secret, o->client_secret);
        copy(j->token_url, sizeof j->token_url, o->token_url);
        copy(j->device_url, sizeof j->device_url, o->device_url);
        copy(j->scope, sizeof j->scope, o->scope);
        oauth_wipe_settings(o);
        free(o);
    }
    cvx_sign_in &r = j->request;
    r.provider = j->provider;
    r.tenant = j->tenant;
    r.client_id = j->client_id;
    r.client_secret = j->client_secret;
    r.token_url = j->token_url;
    r.device_url = j->device_url;
    r.scope = j->scope;
    r.show = &sign_in_show;
    r.context = j;
    r.cancel = &j->cancel;
    r.refresh_token = j->token;
    r.refresh_token_size = sizeof j->token;
    r.why = j->why;
    r.why_size = sizeof j->why;
    j->dialog = dialog;
    j->thread = CreateThread(nullptr, 65536, &sign_in_thread, j, 0, nullptr);
    if (!j->thread) {
        SetDlgItemTextA(dialog, IDC_SIGN_IN_STATUS, "The sign-in could not be started.");
        return;
    }
    EnableWindow(GetDlgItem(dialog, IDC_SIGN_IN), FALSE);
    SetDlgItemTextA(dialog, IDC_SIGN_IN_STATUS, "Asking the provider for a code...");
}

/* Wait for the thread (cancelled first when cancel); true when it had
   signed in. */
bool end_sign_in(bool cancel)
{
    sign_in_job *j = &g_job;
    if (!j->thread)
        return false;
    if (cancel)
        j->cancel = 1;
    WaitForSingleObject(j->thread, INFINITE);
    CloseHandle(j->thread);
    j->thread = nullptr;
    return !cancel && j->result == 1;
}

void sign_in_finished(HWND dialog)
{
    sign_in_job *j = &g_job;
    if (!j->thread)
        return;
    char status[WHY_SIZE + 40];
    if (end_sign_in(false)) {
        copy(g_shown.refresh_token, sizeof g_shown.refresh_token, j->token);
        /* a refresh token is what the relay now signs in with */
        if (SendDlgItemMessageA(dialog, IDC_OAUTH_SOURCE, CB_GETCURSEL, 0, 0) == OAUTH_NONE)
            SendDlgItemMessageA(dialog, IDC_OAUTH_SOURCE, CB_SETCURSEL, OAUTH_REFRESH_TOKEN, 0);
        snprintf(status, sizeof status, "%s",
                 "Signed in: OK here and in the configuration keeps it.");
    } else {
        snprintf(status, sizeof status, "Not signed in: %s",
                 j->why[0] ? j->why : "the host gave no reason");
    }
    SetDlgItemTextA(dialog, IDC_SIGN_IN_STATUS, status);
    EnableWindow(GetDlgItem(dialog, IDC_SIGN_IN), TRUE);
    wipe_secret(j, sizeof *j);
}

void close_pages(HWND dialog, int code)
{
    end_sign_in(true);
    wipe_secret(&g_job, sizeof g_job);
    EndDialog(dialog, code);
}

INT_PTR CALLBACK pages_proc(HWND dialog, UINT m, WPARAM wp, LPARAM)
{
    switch (m) {
    case WM_INITDIALOG:
        set_dialog_font(dialog);
        centre_window(dialog);
        show_values(dialog, &g_shown);
        return TRUE;
    case WM_SIGN_IN_CODE: {
        char text[OAUTH_URL_SIZE + 100];
        snprintf(text, sizeof text, "Open %s and enter the code %s", g_job.address, g_job.code);
        SetDlgItemTextA(dialog, IDC_SIGN_IN_STATUS, text);
        return TRUE;
    }
    case WM_SIGN_IN_DONE:
        sign_in_finished(dialog);
        return TRUE;
    case WM_COMMAND:
        break;
    default:
        return FALSE;
    }
    if (HIWORD(wp) != 0)
        return TRUE;
    switch (LOWORD(wp)) {
    case IDC_SIGN_IN:
        start_sign_in(dialog);
        break;
    case IDCANCEL:
        close_pages(dialog, IDCANCEL);
        break;
    case IDOK: {
        char why[WHY_SIZE];
        if (!values_from_fields(dialog, &g_shown, why, sizeof why)) {
            MessageBoxA(dialog, why, CAPTION, MB_OK | MB_ICONWARNING);
            break;
        }
        g_pending = g_shown;
        g_has_pending = true;
        close_pages(dialog, IDOK);
        break;
    }
    }
    return TRUE;
}

void put_count(const char *key, long value)
{
    char text[32];
    snprintf(text, sizeof text, "%ld", value);
    policy_apply_setting(key, text);
}
} // namespace

int run_pages_dialog(HWND owner)
{
    if (g_has_pending) {
        g_shown = g_pending;
    } else {
        values_from_blocks(&g_shown);
        g_host_values = g_shown;
    }
    INT_PTR result =
        DialogBoxParamA(g_module_instance, DIALOG_NAME(DLG_PAGES), owner, pages_proc, 0);
    wipe_secret(&g_shown, sizeof g_shown);
    return static_cast<int>(result);
}

void pages_commit()
{
    if (!g_has_pending)
        return;
    page_values *v = &g_pending;
    const struct {
        const char *key, *now, *before;
    } general[] = {{"CAFILE", v->cafile, g_host_values.cafile}, {"PIN", v->pin, g_host_values.pin}};
    for (const auto &g : general) {
        char why[WHY_SIZE];
        if (host_offers_general() && strcmp(g.now, g.before) != 0 &&
            !host_general_set(g.key, g.now, 1, why, sizeof why))
            console_printf("Warning: %s is left as it was: %s\n", g.key, why);
    }
    settings_lock();
    g_settings.smtp_require_tls = static_cast<uint8_t>(v->require_tls);
    settings_unlock();
    oauth_apply_setting("SMTP_OAuth", oauth_kind_name(v->kind));
    oauth_apply_setting("SMTP_OAuthProvider", v->provider);
    oauth_apply_setting("SMTP_OAuthTenant", v->tenant);
    oauth_apply_setting("SMTP_OAuthClientID", v->client_id);
    if (v->refresh_token[0])
        oauth_apply_setting("SMTP_OAuthRefreshToken", v->refresh_token);
    put_count("SMTP_PacePerMinute", v->pace_minute);
    put_count("SMTP_PaceRcptsPerDay", v->pace_day);
    put_count("Host_ReturnAfter", v->return_after);
    policy_apply_setting("SMTP_Sender", v->sender);
    pages_discard();
}

void pages_discard()
{
    wipe_secret(&g_pending, sizeof g_pending);
    wipe_secret(&g_host_values, sizeof g_host_values);
    g_has_pending = false;
}
