/*
 * dialog.cpp - the configuration dialog "CONFIG" (cvconfig_proc), the
 * helpers dialogs share (font, centring, owned texts from edit fields) and
 * the rewrite of the module's INI section through "CVCONFIG.$$$".
 *
 * The dialog runs on the host's user-interface thread while the poll
 * thread reads the settings block, so every change of the block is made
 * under settings_lock, and no lock is held across a file, library or host
 * call.
 */
#include "config/dialog.h"

#include <cstdio>
#include <cstring>

#include "config/oauth_settings.h"
#include "config/pages.h"
#include "config/policy_settings.h"
#include "config/secret.h"
#include "config/settings.h"
#include "controls/controls.h"
#include "module/host.h"
#include "module/module.h"
#include "support/alloc.h"
#include "support/files.h"
#include "support/inicomments.h"
#include "support/text.h"
#include "tcpip/tcpip.h"
#include "ui/console.h"

namespace
{
enum { SECTION_TEXT_MAX = 65536 };

/* The fields that follow the POP3 box. */
const int pop3_fields[] = {IDC_POP3_HOST_LABEL, IDC_POP3_HOST, IDC_POP3_PORT_LABEL, IDC_POP3_PORT,
                           IDC_POP3_TYPE};

void enable_pop3_fields(HWND dialog, bool on)
{
    for (int id : pop3_fields)
        EnableWindow(GetDlgItem(dialog, id), on ? TRUE : FALSE);
}

void set_signed(HWND dialog, int id, long value)
{
    char text[32];
    snprintf(text, sizeof text, "%ld", value);
    SetDlgItemTextA(dialog, id, text);
}

void set_unsigned(HWND dialog, int id, unsigned long value)
{
    char text[32];
    snprintf(text, sizeof text, "%lu", value);
    SetDlgItemTextA(dialog, id, text);
}

long field_number(HWND dialog, int id)
{
    char text[64];
    GetDlgItemTextA(dialog, id, text, sizeof text);
    return parse_number(text);
}

bool checked(HWND dialog, int id)
{
    return IsDlgButtonChecked(dialog, id) == BST_CHECKED;
}

/* List position for bits 4 and 8: STARTTLS first, as the loader applies it. */
int type_position(uint32_t flags)
{
    if (flags & CF_STARTTLS)
        return 1;
    return (flags & CF_TLS_DIRECT) ? 2 : 0;
}

uint32_t with_type(uint32_t flags, LRESULT position)
{
    flags &= ~static_cast<uint32_t>(CF_STARTTLS | CF_TLS_DIRECT);
    if (position == 1)
        flags |= CF_STARTTLS;
    else if (position == 2)
        flags |= CF_TLS_DIRECT;
    return flags;
}

/* Owned texts are copied under the lock before the dialog touches them. */
void fill_text(HWND dialog, int id, char *const *setting)
{
    char text[256] = "";
    bool set = false;
    settings_lock();
    if (*setting) {
        snprintf(text, sizeof text, "%s", *setting);
        set = true;
    }
    settings_unlock();
    if (set)
        SetDlgItemTextA(dialog, id, text);
}

void init_dialog(HWND dialog)
{
    pages_discard();
    set_dialog_font(dialog);
    centre_window(dialog);
    fill_text(dialog, IDC_HOST, &g_settings.host);
    fill_text(dialog, IDC_HELO, &g_settings.helo);
    fill_text(dialog, IDC_FAILFILE, &g_settings.failfile);
    fill_text(dialog, IDC_LOGFILE, &g_settings.logfile);

    char dir[256] = "";
    int mode = tcp_get_global_logging(g_tcp_instance, dir);
    SetDlgItemTextA(dialog, IDC_SESSION_DIR, dir);
    CheckDlgButton(dialog, IDC_SESSION_ON, mode ? BST_CHECKED : BST_UNCHECKED);

    settings_snapshot s;
    settings_take_snapshot(&s);
    CheckDlgButton(dialog, IDC_VERBOSE, s.log_verbose ? BST_CHECKED : BST_UNCHECKED);
    SetDlgItemTextA(dialog, IDC_USERNAME, s.smtp_username);
    SetDlgItemTextA(dialog, IDC_PASSWORD, s.smtp_password);
    SetDlgItemTextA(dialog, IDC_POP3_HOST, s.pop3_host);
    CheckDlgButton(dialog, IDC_POP3_AUTH, s.pop3_auth ? BST_CHECKED : BST_UNCHECKED);
    set_unsigned(dialog, IDC_POP3_PORT, static_cast<unsigned>(s.pop3_port));
    if (!s.pop3_auth)
        enable_pop3_fields(dialog, false);
    set_unsigned(dialog, IDC_TIMEOUT, g_settings.timeout);
    set_signed(dialog, IDC_POLL, s.poll);
    set_signed(dialog, IDC_SERVER_PORT, s.server_port);
    CheckDlgButton(dialog, IDC_ESMTP, s.esmtp ? BST_CHECKED : BST_UNCHECKED);

    for (int id = IDS_CONN_PLAIN; id <= IDS_CONN_TLS_DIRECT; id++) {
        char entry[128];
        load_string(id, entry, sizeof entry);
        SendDlgItemMessageA(dialog, IDC_POP3_TYPE, CB_ADDSTRING, 0,
                            reinterpret_cast<LPARAM>(entry));
        SendDlgItemMessageA(dialog, IDC_SMTP_TYPE, CB_ADDSTRING, 0,
                            reinterpret_cast<LPARAM>(entry));
    }
    SendDlgItemMessageA(dialog, IDC_SMTP_TYPE, CB_SETCURSEL, type_position(s.smtp_connflags), 0);
    CheckDlgButton(dialog, IDC_NO_CRAM,
                   (s.smtp_connflags & CF_NO_CRAM_MD5) ? BST_CHECKED : BST_UNCHECKED);
    SendDlgItemMessageA(dialog, IDC_POP3_TYPE, CB_SETCURSEL, type_position(s.pop3_connflags), 0);
    SetDlgItemTextA(dialog, IDC_FORCED_SENDER, s.forced_sender);
    settings_wipe_snapshot(&s);
    ShowWindow(dialog, SW_SHOW);
}

/*
 * take_fields - OK: the fields into the block, the session log and the
 * time-out into the TCP library.  0 when the session-log directory names
 * a file: the dialog stays open with what was taken so far.
 */
int take_fields(HWND dialog)
{
    read_text_setting(dialog, IDC_HOST, &g_settings.host);
    read_text_setting(dialog, IDC_HELO, &g_settings.helo);
    read_text_setting(dialog, IDC_FAILFILE, &g_settings.failfile);
    read_text_setting(dialog, IDC_LOGFILE, &g_settings.logfile);
    g_settings.log_verbose = checked(dialog, IDC_VERBOSE) ? 1 : 0;

    char typed[256] = "", in_base[HOST_PATH_SIZE];
    GetDlgItemTextA(dialog, IDC_SESSION_DIR, typed, sizeof typed);
    const char *dir = path_in_base(typed, in_base);
    int mode = checked(dialog, IDC_SESSION_ON) ? 1 : 0;
    if (dir[0]) {
        int kind = path_kind(dir);
        if (kind == 1)
            return 0;
        if (kind == 0 && mode)
            make_directories(dir);
    }
    tcp_set_global_logging(g_tcp_instance, dir, "CV", mode);

    char user[FIXED_TEXT_SIZE], password[FIXED_TEXT_SIZE], pop3_host[FIXED_TEXT_SIZE];
    char sender[FIXED_TEXT_SIZE - 1];
    GetDlgItemTextA(dialog, IDC_USERNAME, user, sizeof user);
    GetDlgItemTextA(dialog, IDC_PASSWORD, password, sizeof password);
    GetDlgItemTextA(dialog, IDC_POP3_HOST, pop3_host, sizeof pop3_host);
    GetDlgItemTextA(dialog, IDC_FORCED_SENDER, sender, sizeof sender);
    long pop3_port = field_number(dialog, IDC_POP3_PORT);
    long timeout = field_number(dialog, IDC_TIMEOUT);
    long poll = field_number(dialog, IDC_POLL);
    long server_port = field_number(dialog, IDC_SERVER_PORT);
    LRESULT smtp_type = SendDlgItemMessageA(dialog, IDC_SMTP_TYPE, CB_GETCURSEL, 0, 0);
    LRESULT pop3_type = SendDlgItemMessageA(dialog, IDC_POP3_TYPE, CB_GETCURSEL, 0, 0);
    bool pop3_auth = checked(dialog, IDC_POP3_AUTH), esmtp = checked(dialog, IDC_ESMTP);
    bool no_cram = checked(dialog, IDC_NO_CRAM);

    settings_lock();
    snprintf(g_settings.smtp_username, FIXED_TEXT_SIZE, "%s", user);
    snprintf(g_settings.smtp_password, FIXED_TEXT_SIZE, "%s", password);
    snprintf(g_settings.pop3_host, FIXED_TEXT_SIZE, "%s", pop3_host);
    g_settings.pop3_auth = pop3_auth ? 1 : 0;
    g_settings.pop3_port = pop3_port ? static_cast<int>(pop3_port) : 110;
    g_settings.timeout = static_cast<unsigned>(timeout);
    g_settings.poll = poll;
    g_settings.server_port = static_cast<int>(server_port);
    g_settings.esmtp = esmtp ? 1 : 0;
    uint32_t smtp = with_type(g_settings.smtp_connflags, smtp_type) & ~uint32_t(CF_NO_CRAM_MD5);
    g_settings.smtp_connflags = no_cram ? smtp | CF_NO_CRAM_MD5 : smtp;
    g_settings.pop3_connflags = with_type(g_settings.pop3_connflags, pop3_type);
    snprintf(g_settings.forced_sender, FIXED_TEXT_SIZE, "%s", sender);
    settings_unlock();
    wipe_secret(password, sizeof password);

    if (timeout != 0)
        tcp_set_global(g_tcp_instance, TCP_GLOBAL_TIMEOUT, static_cast<int>(timeout));
    return 1;
}

/*
 * typed_value_refused - a name or port typed in that the settings would
 * refuse: it stays out of the block, so the walks go on with the value
 * they had, and why says which field and why (the dialog stays open).
 */
bool typed_value_refused(HWND dialog, char *why, size_t why_size)
{
    static const struct {
        int id;
        const char *key, *label;
    } fields[] = {{IDC_HOST, "HOST", "Smart host name"},
                  {IDC_SERVER_PORT, "SERVER_PORT", "Smart host port"},
                  {IDC_HELO, "HELO", "Announce myself as"},
                  {IDC_POP3_HOST, "POP3_HOST", "POP3 host"},
                  {IDC_POP3_PORT, "POP3_PORT", "POP3 port"}};
    for (const auto &f : fields) {
        char typed[256] = "", reason[200] = "";
        GetDlgItemTextA(dialog, f.id, typed, sizeof typed);
        /* a port is taken as the number its field reads as (" 26x" is 26) */
        if ((f.id == IDC_SERVER_PORT || f.id == IDC_POP3_PORT) && typed[0])
            snprintf(typed, sizeof typed, "%ld", field_number(dialog, f.id));
        if (typed[0] && settings_value_refused(f.key, typed, reason, sizeof reason)) {
            snprintf(why, why_size, "%s (%s) cannot be taken: %s. The earlier value stays.",
                     f.label, f.key, reason);
            return true;
        }
    }
    return false;
}

/* Everything the section needs, copied under the lock. */
struct section_values {
    char host[256], failfile[256], helo[256], scratch[256], logfile[256];
    bool has_host, has_failfile, has_helo, has_scratch, has_logfile;
    long poll;
    int returnlines;
    unsigned timeout;
    int esmtp, server_port, pop3_auth, pop3_port, log_verbose;
    uint32_t smtp_connflags, pop3_connflags;
    char username[FIXED_TEXT_SIZE], password[FIXED_TEXT_SIZE], pop3_host[FIXED_TEXT_SIZE];
    char forced_sender[FIXED_TEXT_SIZE];
    int require_tls;
    secret_form secrets; /* the scope the password is saved in */
    int pipelining, chunking;
    long queue_pause;
};

bool copy_owned(char *out, size_t size, const char *text)
{
    out[0] = 0;
    if (!text)
        return false;
    snprintf(out, size, "%s", text);
    return true;
}

void collect(section_values *v)
{
    settings_lock();
    v->has_host = copy_owned(v->host, sizeof v->host, g_settings.host);
    v->has_failfile = copy_owned(v->failfile, sizeof v->failfile, g_settings.failfile);
    v->has_helo = copy_owned(v->helo, sizeof v->helo, g_settings.helo);
    v->has_scratch = copy_owned(v->scratch, sizeof v->scratch, g_settings.scratch);
    v->has_logfile = copy_owned(v->logfile, sizeof v->logfile, g_settings.logfile);
    v->poll = g_settings.poll;
    v->returnlines = g_settings.returnlines;
    v->timeout = g_settings.timeout;
    v->esmtp = g_settings.esmtp ? 1 : 0;
    v->server_port = g_settings.server_port;
    v->pop3_auth = g_settings.pop3_auth ? 1 : 0;
    v->pop3_port = g_settings.pop3_port;
    v->log_verbose = g_settings.log_verbose ? 1 : 0;
    v->smtp_connflags = g_settings.smtp_connflags;
    v->pop3_connflags = g_settings.pop3_connflags;
    snprintf(v->username, sizeof v->username, "%s", g_settings.smtp_username);
    snprintf(v->password, sizeof v->password, "%s", g_settings.smtp_password);
    snprintf(v->pop3_host, sizeof v->pop3_host, "%s", g_settings.pop3_host);
    snprintf(v->forced_sender, sizeof v->forced_sender, "%s", g_settings.forced_sender);
    v->require_tls = g_settings.smtp_require_tls ? 1 : 0;
    v->secrets = settings_secret_scope();
    v->pipelining = g_settings.smtp_pipelining;
    v->chunking = g_settings.smtp_chunking;
    v->queue_pause = g_settings.queue_pause;
    settings_unlock();
}

/* One line from a text value. */
void put_text(FILE *f, int id, const char *value)
{
    char fmt[256];
    fprintf(f, load_string(id, fmt, sizeof fmt), value);
}

void put_number(FILE *f, int id, long value)
{
    char fmt[256];
    fprintf(f, load_string(id, fmt, sizeof fmt), value);
}

/* The section's lines into f; false when a secret could not be protected
   (the section must then not replace the one in the file). */
bool write_lines(FILE *f, section_values *v)
{
    bool ok = true;
    if (v->has_host && v->host[0])
        put_text(f, IDS_INI_HOST, v->host);
    if (v->has_failfile && v->failfile[0])
        put_text(f, IDS_INI_FAILFILE, v->failfile);
    if (v->has_helo && v->helo[0])
        put_text(f, IDS_INI_HELO, v->helo);
    put_number(f, IDS_INI_POLL, v->poll);
    if (v->has_scratch && v->scratch[0])
        put_text(f, IDS_INI_SCRATCH, v->scratch);
    put_number(f, IDS_INI_RETURNLINES, v->returnlines);
    put_number(f, IDS_INI_TIMEOUT, static_cast<long>(v->timeout));
    put_number(f, IDS_INI_ESMTP, v->esmtp);
    if (v->server_port != 25)
        put_number(f, IDS_INI_SERVER_PORT, v->server_port);
    if (v->username[0])
        put_text(f, IDS_INI_SMTP_USERNAME, v->username);
    if (v->password[0]) {
        /* Stored protected in the configured scope, never in the clear. */
        char stored[SECRET_STORED_SIZE];
        if (protect_secret(v->password, v->secrets, stored, sizeof stored))
            put_text(f, IDS_INI_SMTP_PASSWORD, stored);
        else
            ok = false;
        wipe_secret(stored, sizeof stored);
    }
    if (v->smtp_connflags != 0)
        put_number(f, IDS_INI_SMTP_CONNFLAGS, static_cast<long>(v->smtp_connflags));
    put_number(f, IDS_INI_POP3_AUTH, v->pop3_auth);
    if (v->pop3_host[0])
        put_text(f, IDS_INI_POP3_HOST, v->pop3_host);
    if (v->pop3_port != 110)
        put_number(f, IDS_INI_POP3_PORT, v->pop3_port);
    if (v->pop3_connflags != 0)
        put_number(f, IDS_INI_POP3_CONNFLAGS, static_cast<long>(v->pop3_connflags));
    if (v->has_logfile)
        put_text(f, IDS_INI_LOGFILE, v->logfile);
    put_number(f, IDS_INI_LOG_VERBOSE, v->log_verbose);
    char dir[256] = "";
    int mode = tcp_get_global_logging(g_tcp_instance, dir);
    if (dir[0]) {
        put_text(f, IDS_INI_SESSION_LOGGING, dir);
        put_number(f, IDS_INI_SESSION_LOGMODE, mode);
    }
    if (v->forced_sender[0])
        put_text(f, IDS_INI_FORCED_SENDER, v->forced_sender);
    /* on the TLS page (CVPAGES) */
    if (v->require_tls)
        fprintf(f, "SMTP_RequireTLS : %d\n", v->require_tls);
    /* some on CVPAGES, the others kept as they are */
    oauth_write_settings(f);
    ok = policy_write_settings(f) && ok;
    if (v->pipelining != 1)
        fprintf(f, "SMTP_Pipelining : %d\n", v->pipelining);
    if (v->chunking != 1)
        fprintf(f, "SMTP_Chunking : %d\n", v->chunking);
    if (v->queue_pause != 5)
        fprintf(f, "Queue_Pause : %ld\n", v->queue_pause);
    return ok;
}
} // namespace

int run_config_dialog()
{
    HWND focus = GetFocus();
    HWND owner = reinterpret_cast<HWND>(host_info(HI_DIALOG_OWNER));
    INT_PTR result =
        DialogBoxParamA(g_module_instance, DIALOG_NAME(DLG_CONFIG), owner, cvconfig_proc, 0);
    SetFocus(focus);
    return static_cast<int>(result);
}

/*
 * cvconfig_proc - the "CONFIG" dialog: 101-122 the settings fields, 1 OK,
 * 2 Cancel, 9 / 25 / 32651 Help, 123 More (CVPAGES, whose values OK takes
 * in too).  Commands count only with notification 0.
 */
extern "C" INT_PTR CALLBACK cvconfig_proc(HWND dialog, UINT m, WPARAM wp, LPARAM)
{
    if (m == WM_INITDIALOG) {
        init_dialog(dialog);
        return TRUE;
    }
    if (m != WM_COMMAND)
        return FALSE;
    if (HIWORD(wp) != 0)
        return TRUE;
    switch (LOWORD(wp)) {
    case IDC_POP3_AUTH:
        enable_pop3_fields(dialog, checked(dialog, IDC_POP3_AUTH));
        break;
    case 9:
    case IDC_HELP_BUTTON:
    case 32651:
        show_help(512, 61, 0);
        break;
    case IDC_MORE:
        run_pages_dialog(dialog);
        break;
    case IDCANCEL:
        pages_discard();
        EndDialog(dialog, IDCANCEL);
        break;
    case IDOK: {
        char why[320];
        if (typed_value_refused(dialog, why, sizeof why)) {
            char caption[128];
            GetWindowTextA(dialog, caption, sizeof caption);
            MessageBoxA(dialog, why, caption, MB_OK | MB_ICONWARNING);
            break;
        }
        if (take_fields(dialog)) {
            pages_commit();
            settings_recheck();
            write_module_section();
            EndDialog(dialog, IDOK);
        }
        break;
    }
    }
    return TRUE;
}

/* read_text_setting - an owned text from an edit field; empty = unset. */
void read_text_setting(HWND dialog, int id, char **setting)
{
    char text[256] = "";
    GetDlgItemTextA(dialog, id, text, sizeof text);
    char *copy = text[0] ? tracked_strdup(text, TAG_DIALOG_TEXT) : nullptr;
    settings_lock();
    char *old = *setting;
    *setting = copy;
    settings_unlock();
    if (old)
        tracked_free(old);
}

/* Up to size - 1 bytes of f from where it stands to its end, or to the
   next section's header when stop_at_section; the length read. */
size_t read_rest(FILE *f, char *buf, size_t size, bool stop_at_section)
{
    size_t len = 0;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        if (stop_at_section && line[0] == '[')
            break;
        size_t n = strlen(line);
        if (len + n + 1 > size)
            break;
        memcpy(buf + len, line, n);
        len += n;
    }
    buf[len] = 0;
    return len;
}

/*
 * keep_comments - the administrator's comment lines of the section in
 * CORVANE.INI go into the rewritten section at path, beside the keys they
 * were written for. Without them (none, too long, no memory) the file at
 * path stays as written.
 */
void keep_comments(const char *path)
{
    char ini[HOST_PATH_SIZE];
    FILE *old = host_file_path(ini, "CORVANE.INI") ? fopen(ini, "rt") : nullptr;
    if (!old)
        return;
    char *before = static_cast<char *>(tracked_alloc(SECTION_TEXT_MAX, TAG_SECTION_TEXT));
    char *fresh = static_cast<char *>(tracked_alloc(SECTION_TEXT_MAX, TAG_SECTION_TEXT));
    char *merged = static_cast<char *>(tracked_alloc(2 * SECTION_TEXT_MAX, TAG_SECTION_TEXT));
    FILE *f = nullptr;
    if (before && fresh && merged && find_ini_section(old, "CorvaneC") &&
        read_rest(old, before, SECTION_TEXT_MAX, true) > 0 && (f = fopen(path, "rt")) != nullptr) {
        read_rest(f, fresh, SECTION_TEXT_MAX, false);
        fclose(f);
        long n = ini_keep_comments(before, fresh, merged, 2 * SECTION_TEXT_MAX);
        if (n > 0 && strcmp(merged, fresh) != 0 && (f = fopen(path, "wt")) != nullptr) {
            fwrite(merged, 1, static_cast<size_t>(n), f);
            fclose(f);
        }
    }
    fclose(old);
    /* the section holds the protected password: nothing of it stays behind */
    if (fresh)
        wipe_secret(fresh, SECTION_TEXT_MAX);
    if (merged)
        wipe_secret(merged, 2 * SECTION_TEXT_MAX);
    if (before)
        wipe_secret(before, SECTION_TEXT_MAX);
    tracked_free(before);
    tracked_free(fresh);
    tracked_free(merged);
}

int write_module_section()
{
    char path[HOST_PATH_SIZE];
    if (!host_file_path(path, "CVCONFIG.$$$"))
        return 0;
    FILE *f = fopen(path, "wt");
    if (!f)
        return 0;
    section_values v;
    collect(&v);
    bool whole = write_lines(f, &v);
    wipe_secret(v.password, sizeof v.password);
    whole = fclose(f) == 0 && whole;
    if (whole)
        keep_comments(path);
    /* A section without its password would lose it from the file. */
    int done = whole && ini_replace_section("[CorvaneC]", path) == 1;
    remove(path);
    if (!whole)
        console_printf("%s", "Warning: the password cannot be protected; CORVANE.INI is left "
                             "as it was.\n");
    return done;
}
