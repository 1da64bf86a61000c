/*
 * oauth_settings.cpp - the OAuth keys of the module section: applying
 * them, copying them out, writing them back, and storing a rotated
 * refresh token in CORVANE.INI.
 */
#include "config/oauth_settings.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "config/secret.h"
#include "config/settings.h"
#include "module/host.h"
#include "support/files.h"
#include "support/text.h"
#include "ui/console.h"

namespace
{
oauth_settings g_oauth;

enum oauth_field_kind { OF_KIND, OF_TEXT, OF_SECRET };

struct oauth_key {
    const char *name;
    oauth_field_kind kind;
    char *field;
    size_t size;
};

/* In the order the section is written back. */
const oauth_key k_keys[] = {
    {"SMTP_OAuth", OF_KIND, nullptr, 0},
    {"SMTP_OAuthTokenCommand", OF_TEXT, g_oauth.command, sizeof g_oauth.command},
    {"SMTP_OAuthProvider", OF_TEXT, g_oauth.provider, sizeof g_oauth.provider},
    {"SMTP_OAuthTenant", OF_TEXT, g_oauth.tenant, sizeof g_oauth.tenant},
    {"SMTP_OAuthClientID", OF_TEXT, g_oauth.client_id, sizeof g_oauth.client_id},
    {"SMTP_OAuthClientSecret", OF_SECRET, g_oauth.client_secret, sizeof g_oauth.client_secret},
    {"SMTP_OAuthRefreshToken", OF_SECRET, g_oauth.refresh_token, sizeof g_oauth.refresh_token},
    {"SMTP_OAuthTokenURL", OF_TEXT, g_oauth.token_url, sizeof g_oauth.token_url},
    {"SMTP_OAuthDeviceURL", OF_TEXT, g_oauth.device_url, sizeof g_oauth.device_url},
    {"SMTP_OAuthScope", OF_TEXT, g_oauth.scope, sizeof g_oauth.scope},
    {"SMTP_OAuthAuthorizeURL", OF_TEXT, g_oauth.authorize_url, sizeof g_oauth.authorize_url},
    {"SMTP_OAuthCertificate", OF_TEXT, g_oauth.certificate, sizeof g_oauth.certificate},
    {"SMTP_OAuthCertificatePassword", OF_SECRET, g_oauth.certificate_password,
     sizeof g_oauth.certificate_password},
};

const oauth_key *find_key(const char *name)
{
    for (const oauth_key &k : k_keys)
        if (_stricmp(k.name, name) == 0)
            return &k;
    return nullptr;
}

struct lock_guard {
    lock_guard() { settings_lock(); }
    ~lock_guard() { settings_unlock(); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;
};

/* "Key : protected value\n" for a secret, in the scope of [GENERAL]
   SECRETS; nothing when protection fails. */
void put_secret(FILE *f, const char *name, const char *plain)
{
    char *stored = static_cast<char *>(malloc(OAUTH_STORED_SIZE));
    if (stored && protect_secret(plain, settings_secret_scope(), stored, OAUTH_STORED_SIZE))
        fprintf(f, "%s : %s\n", name, stored);
    if (stored) {
        wipe_secret(stored, OAUTH_STORED_SIZE);
        free(stored);
    }
}

/* true when line is "name : ..." (blanks around the key allowed). */
bool line_has_key(const char *line, const char *name)
{
    const char *p = skip_blanks(line);
    size_t n = strlen(name);
    if (_strnicmp(p, name, n) != 0)
        return false;
    p += n;
    while (*p == ' ' || *p == '\t')
        p++;
    return *p == ':';
}
} // namespace

bool oauth_long_key(const char *key)
{
    const oauth_key *k = find_key(key);
    return k && k->kind != OF_KIND;
}

bool oauth_secret_key(const char *key)
{
    const oauth_key *k = find_key(key);
    return k && k->kind == OF_SECRET;
}

int oauth_apply_setting(const char *key, const char *value)
{
    const oauth_key *k = find_key(key);
    if (!k)
        return 0;
    lock_guard guard;
    switch (k->kind) {
    case OF_KIND: {
        int kind = oauth_kind_from_text(value);
        if (kind < 0) {
            console_printf("Warning: SMTP_OAuth '%s' in CORVANE.INI is none of none, command, "
                           "client_credentials, refresh_token; none is used.\n",
                           value);
            kind = OAUTH_NONE;
        }
        g_oauth.kind = kind;
        break;
    }
    case OF_TEXT:
        snprintf(k->field, k->size, "%s", value);
        break;
    case OF_SECRET:
        if (!unprotect_secret(value, k->field, k->size))
            console_printf("Warning: the protected %s in CORVANE.INI cannot be read by this "
                           "user.\n",
                           k->name);
        break;
    }
    return 1;
}

void oauth_take_settings(oauth_settings *out)
{
    lock_guard guard;
    *out = g_oauth;
}

void oauth_wipe_settings(oauth_settings *s)
{
    wipe_secret(s, sizeof *s);
}

void oauth_reset_settings()
{
    lock_guard guard;
    wipe_secret(&g_oauth, sizeof g_oauth);
    g_oauth.kind = OAUTH_NONE;
}

void oauth_write_settings(FILE *f)
{
    oauth_settings *s = static_cast<oauth_settings *>(malloc(sizeof *s));
    if (!s)
        return;
    oauth_take_settings(s);
    if (s->kind != OAUTH_NONE)
        fprintf(f, "SMTP_OAuth : %s\n", oauth_kind_name(s->kind));
    for (const oauth_key &k : k_keys) {
        if (k.kind == OF_KIND)
            continue;
        /* the field's place in the copy */
        const char *v = reinterpret_cast<const char *>(s) +
                        (k.field - reinterpret_cast<const char *>(&g_oauth));
        if (!v[0])
            continue;
        if (k.kind == OF_SECRET)
            put_secret(f, k.name, v);
        else
            fprintf(f, "%s : %s\n", k.name, v);
    }
    oauth_wipe_settings(s);
    free(s);
}

int oauth_store_refresh_token(const char *token)
{
    {
        lock_guard guard;
        snprintf(g_oauth.refresh_token, sizeof g_oauth.refresh_token, "%s", token);
    }
    char ini[HOST_PATH_SIZE], temp[HOST_PATH_SIZE];
    if (!host_file_path(ini, "CORVANE.INI") || !host_file_path(temp, "CVOAUTH.$$$"))
        return 0;
    FILE *in = fopen(ini, "rt");
    if (!in)
        return 0;
    FILE *out = fopen(temp, "wt");
    const size_t LINE = OAUTH_STORED_SIZE + 256;
    char *line = static_cast<char *>(malloc(LINE));
    int ok = 0;
    if (out && line && find_ini_section(in, "CorvaneC")) {
        /* the section's lines as they are, the token's own line replaced */
        while (fgets(line, static_cast<int>(LINE), in) && line[0] != '[') {
            if (line_has_key(line, "SMTP_OAuthRefreshToken"))
                continue;
            if (skip_blanks(line)[0] == 0)
                continue; /* blank lines: the host keeps those between sections */
            fputs(line, out);
            size_t n = strlen(line);
            if (n > 0 && line[n - 1] != '\n')
                fputc('\n', out);
        }
        put_secret(out, "SMTP_OAuthRefreshToken", token);
        ok = 1;
    }
    fclose(in);
    if (out && fclose(out) != 0)
        ok = 0;
    if (line) {
        wipe_secret(line, LINE);
        free(line);
    }
    if (ok)
        ok = ini_replace_section("[CorvaneC]", temp) ? 1 : 0;
    remove(temp);
    return ok;
}
