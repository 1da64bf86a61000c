/*
 * policy_settings.cpp - the sending-policy keys: applying them, copying
 * them out, writing them back.
 */
#include "config/policy_settings.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "config/secret.h"
#include "config/settings.h"
#include "support/text.h"
#include "ui/console.h"

namespace
{
policy_settings g_policy;

struct lock_guard {
    lock_guard() { settings_lock(); }
    ~lock_guard() { settings_unlock(); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;
};

void set_defaults(policy_settings *p)
{
    wipe_secret(p, sizeof *p);
    p->return_after = POLICY_RETURN_DEFAULT;
    throttle_defaults(&p->throttle);
}

struct policy_defaults {
    policy_defaults() { set_defaults(&g_policy); }
} g_init;

/* The kinds of per-host key. */
enum { HK_NONE, HK_CONNFLAGS, HK_USERNAME, HK_PASSWORD };

const struct {
    const char *name;
    int kind;
} k_host_keys[] = {
    {"SMTP_ConnFlags", HK_CONNFLAGS},
    {"SMTP_Username", HK_USERNAME},
    {"SMTP_Password", HK_PASSWORD},
};

/* "SMTP_Password.2" -> HK_PASSWORD and index 1; HK_NONE otherwise. */
int host_key(const char *key, int *index)
{
    const char *dot = strrchr(key, '.');
    if (!dot || dot[1] < '1' || dot[1] > '0' + HOSTLIST_MAX || dot[2])
        return HK_NONE;
    for (const auto &k : k_host_keys) {
        size_t n = strlen(k.name);
        if (static_cast<size_t>(dot - key) == n && _strnicmp(key, k.name, n) == 0) {
            *index = dot[1] - '1';
            return k.kind;
        }
    }
    return HK_NONE;
}

/* A count of 0 or more; false (with a warning) for anything else. */
bool count_value(const char *key, const char *value, long *out)
{
    const char *p = skip_blanks(value);
    long v = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 9; p++, digits++)
        v = v * 10 + (*p - '0');
    if (digits == 0 || *skip_blanks(p)) {
        console_printf("Warning: %s in CORVANE.INI is '%.20s', not a count; it is left as it "
                       "was.\n",
                       key, value);
        return false;
    }
    *out = v;
    return true;
}

void put_secret(FILE *f, const char *name, const char *plain, bool *ok)
{
    char stored[SECRET_STORED_SIZE];
    if (protect_secret(plain, settings_secret_scope(), stored, sizeof stored))
        fprintf(f, "%s : %s\n", name, stored);
    else
        *ok = false;
    wipe_secret(stored, sizeof stored);
}
} // namespace

bool policy_secret_key(const char *key)
{
    int index = 0;
    return host_key(key, &index) == HK_PASSWORD;
}

int policy_apply_setting(const char *key, const char *value)
{
    int index = 0;
    int kind = host_key(key, &index);
    if (kind != HK_NONE) {
        lock_guard guard;
        host_override &h = g_policy.hosts[index];
        if (kind == HK_CONNFLAGS) {
            h.connflags = static_cast<uint32_t>(parse_number(value));
            h.has_connflags = true;
        } else if (kind == HK_USERNAME) {
            snprintf(h.username, sizeof h.username, "%s", value);
            h.has_username = true;
        } else if (unprotect_secret(value, h.password, sizeof h.password)) {
            h.has_password = true;
        } else {
            console_printf("Warning: the protected %s in CORVANE.INI cannot be read %s.\n", key,
                           stored_secret_form(value) == SECRET_MACHINE ? "on this machine"
                                                                       : "by this user");
        }
        return 1;
    }
    long n = 0;
    if (_stricmp(key, "SMTP_PacePerMinute") == 0) {
        if (count_value(key, value, &n)) {
            if (n > PACE_PER_MINUTE_MAX) {
                console_printf("Warning: SMTP_PacePerMinute in CORVANE.INI is above %d; %d is "
                               "used.\n",
                               PACE_PER_MINUTE_MAX, PACE_PER_MINUTE_MAX);
                n = PACE_PER_MINUTE_MAX;
            }
            lock_guard guard;
            g_policy.pace_per_minute = n;
        }
        return 1;
    }
    if (_stricmp(key, "SMTP_PaceRcptsPerDay") == 0) {
        if (count_value(key, value, &n)) {
            lock_guard guard;
            g_policy.pace_rcpts_per_day = n;
        }
        return 1;
    }
    if (_stricmp(key, "Host_ReturnAfter") == 0) {
        if (count_value(key, value, &n)) {
            lock_guard guard;
            g_policy.return_after = n;
        }
        return 1;
    }
    if (_stricmp(key, "SMTP_Sender") == 0) {
        /* it becomes MAIL FROM and the From: header: one line, one address */
        if (strpbrk(value, "\r\n,<>\"") || strchr(value, ' ')) {
            console_printf("Warning: SMTP_Sender in CORVANE.INI is '%.60s', neither login nor "
                           "one bare address; it is left as it was.\n",
                           value);
            return 1;
        }
        lock_guard guard;
        snprintf(g_policy.sender, sizeof g_policy.sender, "%s", value);
        return 1;
    }
    if (_stricmp(key, "SMTP_Throttle") == 0) {
        char why[120];
        lock_guard guard;
        if (throttle_add(&g_policy.throttle, value, why, sizeof why))
            g_policy.throttle_given = true;
        else
            console_printf("Warning: SMTP_Throttle '%.60s' in CORVANE.INI is refused: %s.\n", value,
                           why);
        return 1;
    }
    return 0;
}

void policy_take_settings(policy_settings *out)
{
    lock_guard guard;
    *out = g_policy;
}

void policy_wipe_settings(policy_settings *s)
{
    for (host_override &h : s->hosts)
        wipe_secret(h.password, sizeof h.password);
}

void policy_reset_settings()
{
    lock_guard guard;
    set_defaults(&g_policy);
}

bool policy_write_settings(FILE *f)
{
    policy_settings *p = static_cast<policy_settings *>(malloc(sizeof *p));
    if (!p)
        return false;
    policy_take_settings(p);
    bool ok = true;
    if (p->pace_per_minute)
        fprintf(f, "SMTP_PacePerMinute : %ld\n", p->pace_per_minute);
    if (p->pace_rcpts_per_day)
        fprintf(f, "SMTP_PaceRcptsPerDay : %ld\n", p->pace_rcpts_per_day);
    if (p->return_after != POLICY_RETURN_DEFAULT)
        fprintf(f, "Host_ReturnAfter : %ld\n", p->return_after);
    if (p->sender[0])
        fprintf(f, "SMTP_Sender : %s\n", p->sender);
    if (p->throttle_given) {
        /* the whole table: the shipped patterns are in it unless dropped */
        fprintf(f, "SMTP_Throttle : none\n");
        for (int i = 0; i < p->throttle.count; i++) {
            char text[THROTTLE_TEXT_SIZE + 32];
            throttle_pattern_text(p->throttle.patterns[i], text, sizeof text);
            fprintf(f, "SMTP_Throttle : %s\n", text);
        }
    }
    for (int i = 0; i < HOSTLIST_MAX; i++) {
        const host_override &h = p->hosts[i];
        char name[40];
        if (h.has_connflags)
            fprintf(f, "SMTP_ConnFlags.%d : %lu\n", i + 1, static_cast<unsigned long>(h.connflags));
        if (h.has_username)
            fprintf(f, "SMTP_Username.%d : %s\n", i + 1, h.username);
        if (h.has_password && h.password[0]) {
            snprintf(name, sizeof name, "SMTP_Password.%d", i + 1);
            put_secret(f, name, h.password, &ok);
        }
    }
    policy_wipe_settings(p);
    free(p);
    return ok;
}
