/*
 * settings.cpp - the settings block, the keyword handler and the loader of
 * the [GENERAL] and [CorvaneC] sections of CORVANE.INI.
 */
#include "config/settings.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/oauth_settings.h"
#include "config/policy_settings.h"
#include "config/secret.h"
#include "module/host.h"
#include "module/module.h"
#include "support/alloc.h"
#include "support/files.h"
#include "support/text.h"
#include "tcpip/tcpip.h"
#include "ui/console.h"
#include "ui/genlog.h"

settings_block g_settings = {nullptr, nullptr, nullptr, 30,          nullptr, 20,      30, 1, 25,
                             "",      "",      0,       "",          110,     nullptr, 0,  0, 0,
                             "",      nullptr, 0,       SECRET_USER, 1,       1,       5};

namespace
{
const settings_block k_defaults = {
    nullptr, nullptr, nullptr, 30, nullptr, 20, 30,      1, 25,          "", "", 0, "",
    110,     nullptr, 0,       0,  0,       "", nullptr, 0, SECRET_USER, 1,  1,  5};

enum {
    LINE_SIZE = 180, /* lines of at most 179 characters */
    KEY_SIZE = 60,
    VALUE_SIZE = 120,
    READ_SIZE = OAUTH_STORED_SIZE + 80 /* room for a protected password or token line */
};

enum setting_kind {
    SK_LOG_DIR,  /* not stored: the session-log directory */
    SK_LOG_MODE, /* not stored: the session-log mode */
    SK_OWNED,    /* char *, tracked copy */
    SK_LONG,
    SK_INT,
    SK_UNSIGNED,
    SK_FLAG,   /* uint8_t, low 8 bits */
    SK_BITS,   /* uint32_t */
    SK_FIXED,  /* char[FIXED_TEXT_SIZE] */
    SK_SECRET, /* char[FIXED_TEXT_SIZE], stored protected or plain */
    SK_SCOPE,  /* uint8_t secret_form: user or machine */
    SK_IGNORED
};

enum setting_rule {
    SR_NONE,
    SR_ZERO_IS_110,
    SR_TO_LIBRARY,
    SR_TRIM_END,
    SR_PORT,      /* 1 to 65535, digits only */
    SR_HOST_NAME, /* no control characters: the name goes into commands and headers */
    SR_HOST_LIST  /* the same, and a list of host[:port] (support/hostlist.h) */
};

struct setting_key {
    const char *name;
    setting_kind kind;
    void *field;
    uint16_t tag;
    setting_rule rule;
};

const setting_key k_module_keys[] = {
    {"SESSION_LOGGING", SK_LOG_DIR, nullptr, 0, SR_NONE},
    {"SESSION_LOGMODE", SK_LOG_MODE, nullptr, 0, SR_NONE},
    {"FAILFILE", SK_OWNED, &g_settings.failfile, TAG_SETTING_FAILFILE, SR_NONE},
    {"HELO", SK_OWNED, &g_settings.helo, TAG_SETTING_HELO, SR_HOST_NAME},
    {"HOST", SK_OWNED, &g_settings.host, TAG_SETTING_HOST, SR_HOST_LIST},
    {"POLL", SK_LONG, &g_settings.poll, 0, SR_NONE},
    {"SCRATCH", SK_OWNED, &g_settings.scratch, TAG_SETTING_SCRATCH, SR_NONE},
    {"RETURNLINES", SK_INT, &g_settings.returnlines, 0, SR_NONE},
    {"SWITCH", SK_IGNORED, nullptr, 0, SR_NONE},
    {"TIMEOUT", SK_UNSIGNED, &g_settings.timeout, 0, SR_TO_LIBRARY},
    {"ESMTP", SK_FLAG, &g_settings.esmtp, 0, SR_NONE},
    {"SERVER_PORT", SK_INT, &g_settings.server_port, 0, SR_PORT},
    {"SMTP_USERNAME", SK_FIXED, g_settings.smtp_username, 0, SR_NONE},
    {"SMTP_PASSWORD", SK_SECRET, g_settings.smtp_password, 0, SR_NONE},
    {"POP3_AUTH", SK_FLAG, &g_settings.pop3_auth, 0, SR_NONE},
    {"POP3_HOST", SK_FIXED, g_settings.pop3_host, 0, SR_HOST_NAME},
    {"POP3_PORT", SK_INT, &g_settings.pop3_port, 0, SR_ZERO_IS_110},
    {"LOGFILE", SK_OWNED, &g_settings.logfile, TAG_SETTING_LOGFILE, SR_NONE},
    {"LOG_VERBOSE", SK_FLAG, &g_settings.log_verbose, 0, SR_NONE},
    {"SMTP_CONNFLAGS", SK_BITS, &g_settings.smtp_connflags, 0, SR_NONE},
    {"POP3_CONNFLAGS", SK_BITS, &g_settings.pop3_connflags, 0, SR_NONE},
    {"FORCED_SENDER", SK_FIXED, g_settings.forced_sender, 0, SR_TRIM_END},
    {"SMTP_PIPELINING", SK_FLAG, &g_settings.smtp_pipelining, 0, SR_NONE},
    {"SMTP_CHUNKING", SK_FLAG, &g_settings.smtp_chunking, 0, SR_NONE},
    {"QUEUE_PAUSE", SK_LONG, &g_settings.queue_pause, 0, SR_NONE},
    {"SMTP_REQUIRETLS", SK_FLAG, &g_settings.smtp_require_tls, 0, SR_NONE},
};

const setting_key k_general_keys[] = {
    {"MYNAME", SK_OWNED, &g_settings.myname, TAG_SETTING_MYNAME, SR_HOST_NAME},
    {"SECRETS", SK_SCOPE, &g_settings.secrets, 0, SR_NONE},
};

enum {
    MODULE_KEYS = sizeof k_module_keys / sizeof k_module_keys[0],
    ALL_KEYS = MODULE_KEYS + sizeof k_general_keys / sizeof k_general_keys[0],
    WHY_SIZE = 160
};
static_assert(ALL_KEYS <= 32, "one bit per key in g_refused");

/* Keys whose value was refused, one bit per key of the two tables (the
   module's first); guarded by the settings lock. */
uint32_t g_refused;

int key_index(const setting_key &k)
{
    if (&k >= k_module_keys && &k < k_module_keys + MODULE_KEYS)
        return static_cast<int>(&k - k_module_keys);
    return MODULE_KEYS + static_cast<int>(&k - k_general_keys);
}

const char *key_name(int index)
{
    return index < MODULE_KEYS ? k_module_keys[index].name
                               : k_general_keys[index - MODULE_KEYS].name;
}

/* A port as an operator writes it: digits only (blanks around them). */
bool port_text(const char *text, long *out)
{
    const char *p = skip_blanks(text);
    long v = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; p++, digits++)
        if (v <= 65535)
            v = v * 10 + (*p - '0');
    p = skip_blanks(p);
    *out = v;
    return digits > 0 && *p == 0;
}

/*
 * Why a value cannot be taken for key k (into why), or false when it can.
 * A wrapped port relays elsewhere and a control character in a name
 * changes what a command says, so either stops the walks until mended.
 */
bool refuse(const setting_key &k, const char *value, char *why, size_t size)
{
    if (k.rule == SR_HOST_NAME || k.rule == SR_HOST_LIST) {
        for (const char *p = value; *p; p++) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c == 0x7F) {
                snprintf(why, size, "it holds a control character (code %u at position %d)", c,
                         static_cast<int>(p - value) + 1);
                return true;
            }
        }
        host_list list;
        return k.rule == SR_HOST_LIST && !parse_host_list(value, &list, why, size);
    }
    long port = 0;
    if (k.rule == SR_PORT) {
        if (port_text(value, &port) && port >= 1 && port <= 65535)
            return false;
    } else if (k.rule == SR_ZERO_IS_110) {
        /* POP3_Port keeps its reading of 0 and of text without digits as 110 */
        port = parse_number(value);
        if (port >= 0 && port <= 65535)
            return false;
    } else {
        return false;
    }
    snprintf(why, size, "'%.20s' is not a port number from 1 to 65535", value);
    return true;
}

struct settings_mutex {
    CRITICAL_SECTION cs;
    settings_mutex() { InitializeCriticalSection(&cs); }
};

CRITICAL_SECTION *lock_object()
{
    static settings_mutex m; /* thread-safe initialisation */
    return &m.cs;
}

struct settings_guard {
    settings_guard() { settings_lock(); }
    ~settings_guard() { settings_unlock(); }
    settings_guard(const settings_guard &) = delete;
    settings_guard &operator=(const settings_guard &) = delete;
};

bool same_name(const char *a, const char *b)
{
    for (;; a++, b++) {
        char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 32) : *a;
        char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 32) : *b;
        if (x != y)
            return false;
        if (!x)
            return true;
    }
}

/* The warnings of one load (refusals, unknown keys, values taken as
   something else), shown at once and logged once LOGFILE is known, so
   that a service whose module keeps the general log has them there. */
struct load_notes {
    char text[8][WHY_SIZE + 80];
    int count;
};
load_notes g_notes;

void load_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
void load_warning(const char *format, ...)
{
    char text[sizeof g_notes.text[0]];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    console_printf("%s\n", text);
    if (g_notes.count < 8)
        memcpy(g_notes.text[g_notes.count++], text, sizeof text);
}

void copy_fixed(char *field, const char *value)
{
    snprintf(field, FIXED_TEXT_SIZE, "%s", value);
}

void store(const setting_key &k, const char *value)
{
    long n = parse_number(value);
    switch (k.kind) {
    case SK_LOG_DIR: {
        char dir[HOST_PATH_SIZE];
        const char *folder = path_in_base(value, dir);
        DWORD attributes = folder[0] ? GetFileAttributesA(folder) : 0;
        if (folder[0] &&
            (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)))
            load_warning("Warning: Session_Logging names %.160s, which is not a folder; no "
                         "session transcripts are written until it exists.",
                         folder);
        tcp_set_global_logging(g_tcp_instance, folder, "CV", -1);
        break;
    }
    case SK_LOG_MODE:
        tcp_set_global_logging(g_tcp_instance, nullptr, "CV", static_cast<int>(n));
        break;
    case SK_OWNED: {
        char **field = static_cast<char **>(k.field);
        tracked_free(*field);
        *field = tracked_strdup(value, k.tag);
        break;
    }
    case SK_LONG:
        *static_cast<long *>(k.field) = n;
        break;
    case SK_INT:
        if (k.rule == SR_ZERO_IS_110 && n == 0)
            n = 110;
        *static_cast<int *>(k.field) = static_cast<int>(n);
        break;
    case SK_UNSIGNED:
        *static_cast<unsigned *>(k.field) = static_cast<unsigned>(n);
        if (k.rule == SR_TO_LIBRARY && n <= 0)
            load_warning("Warning: Timeout : %ld in CORVANE.INI means the default, 30 s.", n);
        if (k.rule == SR_TO_LIBRARY)
            tcp_set_global(g_tcp_instance, TCP_GLOBAL_TIMEOUT, static_cast<int>(n));
        break;
    case SK_FLAG:
        *static_cast<uint8_t *>(k.field) = static_cast<uint8_t>(n & 0xFF);
        break;
    case SK_BITS:
        *static_cast<uint32_t *>(k.field) = static_cast<uint32_t>(n);
        break;
    case SK_FIXED:
        copy_fixed(static_cast<char *>(k.field), value);
        if (k.rule == SR_TRIM_END)
            trim_trailing_blanks(static_cast<char *>(k.field));
        break;
    case SK_SECRET:
        if (!unprotect_secret(value, static_cast<char *>(k.field), FIXED_TEXT_SIZE))
            load_warning("Warning: the protected SMTP_Password in CORVANE.INI cannot be read "
                         "%s.",
                         stored_secret_form(value) == SECRET_MACHINE ? "on this machine"
                                                                     : "by this user");
        break;
    case SK_SCOPE: {
        /* A typo must not pass unseen: it decides who can read what is saved. */
        secret_form scope = SECRET_USER;
        if (!parse_secret_scope(value, &scope))
            load_warning("Warning: SECRETS in CORVANE.INI is '%.20s', neither user nor "
                         "machine; secrets are saved for the current user.",
                         value);
        *static_cast<uint8_t *>(k.field) = static_cast<uint8_t>(scope);
        break;
    }
    case SK_IGNORED:
        break;
    }
}

/*
 * One whole line of f into buf (size bytes): the part that does not fit is
 * read and dropped, so a long line never comes back as a line of its own.
 * 1 a line was read, 0 end of file.
 */
int read_line(FILE *f, char *buf, size_t size)
{
    if (!fgets(buf, static_cast<int>(size), f))
        return 0;
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] != '\n') {
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n')
            ;
    }
    return 1;
}

bool is_secret_key(const char *key)
{
    for (const setting_key &k : k_module_keys)
        if (k.kind == SK_SECRET && same_name(key, k.name))
            return true;
    return policy_secret_key(key);
}

/*
 * A protected secret does not fit the 119-character value, nor do the
 * OAuth commands and addresses: take the whole text after the first ":"
 * of the line instead.
 */
bool long_secret_value(const char *key, const char *value, const char *line, char *out, size_t size)
{
    if (!oauth_long_key(key) && (!is_secret_key(key) || stored_secret_form(value) == SECRET_PLAIN))
        return false;
    const char *colon = strchr(line, ':');
    if (!colon)
        return false;
    snprintf(out, size, "%s", skip_blanks(colon + 1));
    trim_trailing_blanks(out);
    return true;
}

/*
 * apply_setting with the refusal: 1 known key (stored, or refused with the
 * reason in why), 0 unknown key or section, -1 no section.
 */
int apply_checked(const char *section, const char *key, const char *value, char *why,
                  size_t why_size)
{
    why[0] = 0;
    if (!section || !section[0])
        return -1;
    if (!key || !value)
        return 0;
    char wrapped[64];
    const char *name = section;
    if (section[0] != '[') {
        snprintf(wrapped, sizeof wrapped, "[%.50s]", section);
        name = wrapped;
    }
    const setting_key *table;
    size_t n;
    if (same_name(name, "[CORVANEC]")) {
        table = k_module_keys;
        n = MODULE_KEYS;
    } else if (same_name(name, "[GENERAL]")) {
        table = k_general_keys;
        n = ALL_KEYS - MODULE_KEYS;
    } else {
        return 0;
    }
    for (size_t i = 0; i < n; i++) {
        if (same_name(key, table[i].name)) {
            settings_guard guard;
            uint32_t bit = 1u << key_index(table[i]);
            if (refuse(table[i], value, why, why_size)) {
                g_refused |= bit;
            } else {
                g_refused &= ~bit;
                store(table[i], value);
            }
            return 1;
        }
    }
    if (table == k_module_keys)
        return oauth_apply_setting(key, value) || policy_apply_setting(key, value);
    return 0;
}

/* The lines of the section f is positioned in, up to the next header. */
void read_section(FILE *f, const char *section, bool warn)
{
    /* on the heap: two lines of this size would crowd a thread's stack */
    char *line = static_cast<char *>(malloc(READ_SIZE));
    char *secret = static_cast<char *>(malloc(READ_SIZE));
    while (line && secret && read_line(f, line, READ_SIZE) && line[0] != '[') {
        char key[KEY_SIZE], value[VALUE_SIZE];
        if (!split_ini_line(line, key, sizeof key, value, sizeof value, ':'))
            continue;
        const char *v = value;
        if (long_secret_value(key, value, line, secret, READ_SIZE))
            v = secret;
        char why[WHY_SIZE];
        int r = apply_checked(section, key, v, why, sizeof why);
        if (warn && r <= 0)
            load_warning("Warning: unknown keyword '%s' in CORVANE.INI.", key);
        if (r > 0 && why[0])
            load_warning("Warning: %s in CORVANE.INI is refused: %s; nothing is relayed until "
                         "it is mended.",
                         key, why);
        wipe_secret(secret, READ_SIZE);
        wipe_secret(value, sizeof value);
        wipe_secret(line, READ_SIZE);
    }
    free(line);
    free(secret);
}
} // namespace

void settings_lock()
{
    EnterCriticalSection(lock_object());
}
void settings_unlock()
{
    LeaveCriticalSection(lock_object());
}

long parse_number(const char *text)
{
    if (!text)
        return 0;
    const char *p = skip_blanks(text);
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    /* Wraps like a 32-bit register instead of overflowing. */
    uint32_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        v = v * 10u + static_cast<uint32_t>(*p - '0');
    if (negative)
        v = 0u - v;
    return static_cast<long>(static_cast<int32_t>(v));
}

int apply_setting(const char *section, const char *key, const char *value)
{
    char why[WHY_SIZE];
    return apply_checked(section, key, value, why, sizeof why);
}

int load_settings()
{
    char path[HOST_PATH_SIZE];
    FILE *f = host_file_path(path, "CORVANE.INI") ? fopen(path, "rt") : nullptr;
    if (!f) {
        console_printf("%s", "\n\nFatal error: unable to open CORVANE.INI\n");
        return 0;
    }
    int ok = 0;
    g_notes.count = 0;
    if (!find_ini_section(f, "GENERAL")) {
        console_printf("%s", "\n\nFatal error: no GENERAL section in CORVANE.INI.\n");
    } else {
        read_section(f, "GENERAL", false);
        if (!find_ini_section(f, "CorvaneC")) {
            console_printf("%s", "\nFatal error: no CORVANEC section in CORVANE.INI\n");
        } else {
            read_section(f, "CORVANEC", true);
            ok = 1;
        }
    }
    fclose(f);
    char logfile[256];
    {
        settings_guard guard;
        snprintf(logfile, sizeof logfile, "%s", g_settings.logfile ? g_settings.logfile : "");
    }
    for (int i = 0; i < g_notes.count && logfile[0]; i++)
        general_log_write(logfile, -1, 'W', "%s", g_notes.text[i]);
    g_notes.count = 0;
    return ok;
}

secret_form settings_secret_scope()
{
    settings_guard guard;
    return g_settings.secrets == SECRET_MACHINE ? SECRET_MACHINE : SECRET_USER;
}

int scan_stored_secrets(stored_secret *out, int max)
{
    char path[HOST_PATH_SIZE];
    FILE *f = host_file_path(path, "CORVANE.INI") ? fopen(path, "rt") : nullptr;
    if (!f)
        return -1;
    int count = -1;
    /* a protected refresh token is some 6 KB: the values are read whole */
    char *line = static_cast<char *>(malloc(READ_SIZE));
    char *whole = static_cast<char *>(malloc(READ_SIZE));
    char *plain = static_cast<char *>(malloc(READ_SIZE));
    if (line && whole && plain && find_ini_section(f, "CorvaneC")) {
        count = 0;
        while (read_line(f, line, READ_SIZE) && line[0] != '[') {
            char key[KEY_SIZE], value[VALUE_SIZE];
            if (!split_ini_line(line, key, sizeof key, value, sizeof value, ':') ||
                (!is_secret_key(key) && !oauth_secret_key(key))) {
                wipe_secret(line, READ_SIZE);
                continue;
            }
            const char *v = long_secret_value(key, value, line, whole, READ_SIZE) ? whole : value;
            if (count < max) {
                stored_secret &s = out[count];
                snprintf(s.key, sizeof s.key, "%s", key);
                s.form = stored_secret_form(v);
                s.empty = v[0] == 0;
                s.readable = unprotect_secret(v, plain, READ_SIZE) == 1;
            }
            count++;
            wipe_secret(plain, READ_SIZE);
            wipe_secret(whole, READ_SIZE);
            wipe_secret(value, sizeof value);
            wipe_secret(line, READ_SIZE);
        }
    }
    fclose(f);
    free(line);
    free(whole);
    free(plain);
    return count;
}

void free_settings()
{
    settings_guard guard;
    char **owned[] = {&g_settings.failfile, &g_settings.helo,    &g_settings.host,
                      &g_settings.scratch,  &g_settings.logfile, &g_settings.myname};
    for (char **p : owned) {
        tracked_free(*p);
        *p = nullptr;
    }
}

const char *path_in_base(const char *path, char *out)
{
    bool absolute = (path[0] && path[1] == ':') || path[0] == '\\' || path[0] == '/';
    if (!path[0] || absolute || !host_file_path(out, path))
        return path;
    return out;
}

int settings_refused(char *names, int size)
{
    settings_guard guard;
    int count = 0;
    size_t used = 0;
    if (size > 0)
        names[0] = 0;
    for (int i = 0; i < ALL_KEYS; i++) {
        if (!(g_refused & (1u << i)))
            continue;
        count++;
        if (size > 0 && used < static_cast<size_t>(size)) {
            int n = snprintf(names + used, static_cast<size_t>(size) - used, "%s%s",
                             count > 1 ? ", " : "", key_name(i));
            used += n > 0 ? static_cast<size_t>(n) : 0;
        }
    }
    return count;
}

bool settings_value_refused(const char *key, const char *value, char *why, size_t why_size)
{
    for (int i = 0; i < ALL_KEYS; i++) {
        const setting_key &k = i < MODULE_KEYS ? k_module_keys[i] : k_general_keys[i - MODULE_KEYS];
        if (same_name(k.name, key))
            return refuse(k, value, why, why_size);
    }
    return false;
}

void settings_recheck()
{
    load_notes said;
    said.count = 0;
    {
        settings_guard guard;
        const settings_block &b = g_settings;
        char server_port[16], pop3_port[16];
        snprintf(server_port, sizeof server_port, "%d", b.server_port);
        snprintf(pop3_port, sizeof pop3_port, "%d", b.pop3_port);
        const char *const values[][2] = {{"HOST", b.host},
                                         {"HELO", b.helo},
                                         {"POP3_HOST", b.pop3_host},
                                         {"MYNAME", b.myname},
                                         {"SERVER_PORT", server_port},
                                         {"POP3_PORT", pop3_port}};
        g_refused = 0;
        for (const auto &v : values) {
            for (int i = 0; i < ALL_KEYS; i++) {
                const setting_key &k =
                    i < MODULE_KEYS ? k_module_keys[i] : k_general_keys[i - MODULE_KEYS];
                char why[WHY_SIZE];
                if (!same_name(k.name, v[0]) || !v[1] || !refuse(k, v[1], why, sizeof why))
                    continue;
                g_refused |= 1u << i;
                if (said.count < 4)
                    snprintf(said.text[said.count++], sizeof said.text[0],
                             "Warning: %s in CORVANE.INI is refused: %s; nothing is relayed "
                             "until it is mended.",
                             k.name, why);
            }
        }
    }
    /* shown without the lock: the console sends to the pane */
    for (int i = 0; i < said.count; i++)
        console_printf("%s\n", said.text[i]);
}

void reset_settings()
{
    settings_guard guard;
    g_refused = 0;
    free_settings();
    wipe_secret(g_settings.smtp_password, sizeof g_settings.smtp_password);
    g_settings = k_defaults;
    oauth_reset_settings();
    policy_reset_settings();
}

void settings_take_snapshot(settings_snapshot *out)
{
    settings_guard guard;
    const settings_block &s = g_settings;
    out->has_host = s.host != nullptr;
    snprintf(out->host, sizeof out->host, "%s", s.host ? s.host : "");
    const char *helo = s.helo ? s.helo : s.myname;
    snprintf(out->helo, sizeof out->helo, "%s", helo ? helo : "");
    snprintf(out->myname, sizeof out->myname, "%s", s.myname ? s.myname : "");
    out->poll = s.poll;
    out->esmtp = s.esmtp;
    out->server_port = s.server_port;
    copy_fixed(out->smtp_username, s.smtp_username);
    copy_fixed(out->smtp_password, s.smtp_password);
    out->pop3_auth = s.pop3_auth;
    copy_fixed(out->pop3_host, s.pop3_host);
    out->pop3_port = s.pop3_port;
    out->has_logfile = s.logfile != nullptr;
    snprintf(out->logfile, sizeof out->logfile, "%s", s.logfile ? s.logfile : "");
    out->log_verbose = s.log_verbose;
    out->smtp_connflags = s.smtp_connflags;
    out->pop3_connflags = s.pop3_connflags;
    copy_fixed(out->forced_sender, s.forced_sender);
    out->smtp_pipelining = s.smtp_pipelining;
    out->smtp_chunking = s.smtp_chunking;
    out->queue_pause = s.queue_pause;
    out->smtp_require_tls = s.smtp_require_tls;
    policy_take_settings(&out->policy);
}

void settings_wipe_snapshot(settings_snapshot *s)
{
    wipe_secret(s->smtp_password, sizeof s->smtp_password);
    policy_wipe_settings(&s->policy);
}
