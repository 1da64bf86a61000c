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
/* What one smart host of the list has of its own (keys with ".N" after
   them): its values, and which keys were given (bit i for k_keys[i]). */
oauth_settings g_host[HOSTLIST_MAX];
unsigned g_given[HOSTLIST_MAX];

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

const int k_key_count = static_cast<int>(sizeof k_keys / sizeof k_keys[0]);

/* "SMTP_OAuthClientID" -> its entry, *host -1; "SMTP_OAuthClientID.2" ->
   the same entry, *host 1.  nullptr for other keys. */
const oauth_key *find_key(const char *name, int *host = nullptr)
{
    size_t n = strlen(name);
    int index = -1;
    if (n > 2 && name[n - 2] == '.' && name[n - 1] >= '1' && name[n - 1] <= '0' + HOSTLIST_MAX) {
        index = name[n - 1] - '1';
        n -= 2;
    }
    for (const oauth_key &k : k_keys)
        if (strlen(k.name) == n && _strnicmp(k.name, name, n) == 0) {
            if (host)
                *host = index;
            return &k;
        }
    return nullptr;
}

/* The key's field in another block of the same layout. */
char *field_in(oauth_settings *block, const oauth_key &k)
{
    return reinterpret_cast<char *>(block) + (k.field - reinterpret_cast<char *>(&g_oauth));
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
    int host = -1;
    const oauth_key *k = find_key(key, &host);
    if (!k)
        return 0;
    lock_guard guard;
    oauth_settings *block = host < 0 ? &g_oauth : &g_host[host];
    char *field = k->kind == OF_KIND ? nullptr : field_in(block, *k);
    switch (k->kind) {
    case OF_KIND: {
        int kind = oauth_kind_from_text(value);
        if (kind < 0) {
            console_printf("Warning: SMTP_OAuth '%s' in CORVANE.INI is none of none, command, "
                           "client_credentials, refresh_token; none is used.\n",
                           value);
            kind = OAUTH_NONE;
        }
        block->kind = kind;
        break;
    }
    case OF_TEXT:
        snprintf(field, k->size, "%s", value);
        break;
    case OF_SECRET:
        if (!unprotect_secret(value, field, k->size)) {
            console_printf("Warning: the protected %s in CORVANE.INI cannot be read by this "
                           "user.\n",
                           key);
            return 1; /* not given: the host falls back to the unsuffixed key */
        }
        break;
    }
    if (host >= 0)
        g_given[host] |= 1u << (k - k_keys);
    return 1;
}

void oauth_take_settings(oauth_settings *out)
{
    lock_guard guard;
    *out = g_oauth;
}

void oauth_take_host_settings(int host, oauth_settings *out)
{
    lock_guard guard;
    *out = g_oauth;
    if (host < 0 || host >= HOSTLIST_MAX)
        return;
    for (int i = 0; i < k_key_count; i++) {
        const oauth_key &k = k_keys[i];
        if (!(g_given[host] & (1u << i)))
            continue;
        if (k.kind == OF_KIND)
            out->kind = g_host[host].kind;
        else
            memcpy(field_in(out, k), field_in(&g_host[host], k), k.size);
    }
}

int oauth_host_keys(int host, char *out, size_t size)
{
    size_t len = 0;
    int count = 0;
    out[0] = 0;
    lock_guard guard;
    for (int i = 0; host >= 0 && host < HOSTLIST_MAX && i < k_key_count; i++) {
        if (!(g_given[host] & (1u << i)))
            continue;
        int n =
            snprintf(out + len, size - len, "%s%s.%d", count ? ", " : "", k_keys[i].name, host + 1);
        if (n < 0 || static_cast<size_t>(n) >= size - len) {
            out[len] = 0; /* the names that fit */
            break;
        }
        len += static_cast<size_t>(n);
        count++;
    }
    return count;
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
    wipe_secret(g_host, sizeof g_host);
    memset(g_given, 0, sizeof g_given);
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
    /* each smart host's own keys, as given (an empty one too: it hides
       the unsuffixed value) */
    for (int h = 0; h < HOSTLIST_MAX; h++) {
        unsigned given;
        {
            lock_guard guard;
            given = g_given[h];
            *s = g_host[h];
        }
        for (int i = 0; i < k_key_count; i++) {
            const oauth_key &k = k_keys[i];
            if (!(given & (1u << i)))
                continue;
            char name[48];
            snprintf(name, sizeof name, "%s.%d", k.name, h + 1);
            if (k.kind == OF_KIND)
                fprintf(f, "%s : %s\n", name, oauth_kind_name(s->kind));
            else if (k.kind == OF_SECRET)
                put_secret(f, name, field_in(s, k));
            else
                fprintf(f, "%s : %s\n", name, field_in(s, k));
        }
        oauth_wipe_settings(s);
    }
    free(s);
}

int oauth_store_refresh_token(int host, const char *token)
{
    /* where the token came from: the host's own key or the unsuffixed one */
    char key[48] = "SMTP_OAuthRefreshToken";
    const unsigned bit = 1u << (find_key(key) - k_keys);
    {
        lock_guard guard;
        if (host >= 0 && host < HOSTLIST_MAX && (g_given[host] & bit)) {
            snprintf(g_host[host].refresh_token, sizeof g_host[host].refresh_token, "%s", token);
            snprintf(key, sizeof key, "SMTP_OAuthRefreshToken.%d", host + 1);
        } else {
            snprintf(g_oauth.refresh_token, sizeof g_oauth.refresh_token, "%s", token);
        }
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
            if (line_has_key(line, key))
                continue;
            if (skip_blanks(line)[0] == 0)
                continue; /* blank lines: the host keeps those between sections */
            fputs(line, out);
            size_t n = strlen(line);
            if (n > 0 && line[n - 1] != '\n')
                fputc('\n', out);
        }
        put_secret(out, key, token);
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
