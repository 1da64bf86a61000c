/*
 * oauth.cpp - provider presets, form bodies, endpoint answers, token
 * lifetimes and the SASL texts of the two bearer-token mechanisms.
 */
#include "oauth/oauth.h"

#include <cstdio>
#include <cstring>

#include "support/json.h"

namespace
{
bool same_text(const char *a, const char *b)
{
    for (;; a++, b++) {
        char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a + 32) : *a;
        char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b + 32) : *b;
        if (x != y)
            return false;
        if (!x)
            return true;
    }
}

bool starts_https(const char *url)
{
    return std::strncmp(url, "https://", 8) == 0 && url[8] && url[8] != '/';
}

/* A tenant goes into a URL path: letters, digits, ".", "-" and "_" only. */
bool plain_tenant(const char *t)
{
    if (!t[0])
        return false;
    for (; *t; t++)
        if (!((*t >= 'a' && *t <= 'z') || (*t >= 'A' && *t <= 'Z') || (*t >= '0' && *t <= '9') ||
              *t == '.' || *t == '-' || *t == '_'))
            return false;
    return true;
}

int fail(char *why, size_t size, const char *text)
{
    if (why && size)
        snprintf(why, size, "%s", text);
    return 0;
}

bool has_ctrl_a(const char *t)
{
    return std::strchr(t, '\x01') != nullptr;
}

/* out[*n ...] += text, within size; false when it does not fit. */
bool put(char *out, size_t size, size_t *n, const char *text, size_t len)
{
    if (*n + len >= size)
        return false;
    std::memcpy(out + *n, text, len);
    *n += len;
    out[*n] = 0;
    return true;
}

bool puts0(char *out, size_t size, size_t *n, const char *text)
{
    return put(out, size, n, text, std::strlen(text));
}

/* A composed SASL text's length, or 0 (out cleared) when it was cut. */
int sasl_result(char *out, size_t size, int n)
{
    if (n <= 0 || static_cast<size_t>(n) >= size) {
        std::memset(out, 0, size);
        return 0;
    }
    return n;
}

const char *const k_kind_names[] = {"none", "command", "client_credentials", "refresh_token"};
} // namespace

int oauth_kind_from_text(const char *text)
{
    for (int i = 0; i < 4; i++)
        if (same_text(text, k_kind_names[i]))
            return i;
    return -1;
}

const char *oauth_kind_name(int kind)
{
    return kind >= 0 && kind < 4 ? k_kind_names[kind] : "?";
}

int oauth_resolve(oauth_endpoints *e, const char *provider, const char *tenant,
                  const char *token_url, const char *device_url, const char *scope, bool delegated,
                  char *why, size_t why_size)
{
    std::memset(e, 0, sizeof *e);
    if (why && why_size)
        why[0] = 0;
    if (same_text(provider, "microsoft")) {
        const char *t = tenant[0] ? tenant : (delegated ? "organizations" : "");
        if (!token_url[0] || (delegated && !device_url[0])) {
            if (!t[0])
                return fail(why, why_size,
                            "SMTP_OAuthTenant is needed for client_credentials with microsoft");
            if (!plain_tenant(t))
                return fail(why, why_size, "SMTP_OAuthTenant holds characters a tenant cannot");
        }
        snprintf(e->token_url, sizeof e->token_url,
                 "https://login.microsoftonline.com/%s/oauth2/v2.0/token", t);
        snprintf(e->device_url, sizeof e->device_url,
                 "https://login.microsoftonline.com/%s/oauth2/v2.0/devicecode", t);
        snprintf(e->authorize_url, sizeof e->authorize_url,
                 "https://login.microsoftonline.com/%s/oauth2/v2.0/authorize", t);
        snprintf(e->scope, sizeof e->scope, "%s",
                 delegated ? "https://outlook.office.com/SMTP.Send offline_access"
                           : "https://outlook.office365.com/.default");
    } else if (same_text(provider, "google")) {
        snprintf(e->token_url, sizeof e->token_url, "%s", "https://oauth2.googleapis.com/token");
        snprintf(e->device_url, sizeof e->device_url, "%s",
                 "https://oauth2.googleapis.com/device/code");
        snprintf(e->authorize_url, sizeof e->authorize_url, "%s",
                 "https://accounts.google.com/o/oauth2/v2/auth");
        snprintf(e->scope, sizeof e->scope, "%s", "https://mail.google.com/");
    } else if (provider[0]) {
        return fail(why, why_size, "SMTP_OAuthProvider is neither microsoft nor google");
    }
    if (token_url[0])
        snprintf(e->token_url, sizeof e->token_url, "%s", token_url);
    if (device_url[0])
        snprintf(e->device_url, sizeof e->device_url, "%s", device_url);
    if (scope[0])
        snprintf(e->scope, sizeof e->scope, "%s", scope);
    if (!e->token_url[0])
        return fail(why, why_size,
                    "no token endpoint: set SMTP_OAuthProvider or SMTP_OAuthTokenURL");
    if (!starts_https(e->token_url) || (e->device_url[0] && !starts_https(e->device_url)))
        return fail(why, why_size, "the token endpoint must be an https:// address");
    return 1;
}

int oauth_use_authorize(oauth_endpoints *e, const char *authorize_url, char *why, size_t why_size)
{
    if (authorize_url[0])
        snprintf(e->authorize_url, sizeof e->authorize_url, "%s", authorize_url);
    if (!e->authorize_url[0])
        return fail(why, why_size,
                    "no authorization endpoint: set SMTP_OAuthProvider or SMTP_OAuthAuthorizeURL");
    if (!starts_https(e->authorize_url))
        return fail(why, why_size, "the authorization endpoint must be an https:// address");
    return 1;
}

int oauth_form_add(char *out, size_t size, size_t *length, const char *name, const char *value)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t n = *length;
    bool ok = (n == 0 || put(out, size, &n, "&", 1)) && puts0(out, size, &n, name) &&
              put(out, size, &n, "=", 1);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); ok && *p; p++) {
        unsigned char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            char one = static_cast<char>(c);
            ok = put(out, size, &n, &one, 1);
        } else if (c == ' ') {
            ok = put(out, size, &n, "+", 1);
        } else {
            char three[3] = {'%', hex[c >> 4], hex[c & 15]};
            ok = put(out, size, &n, three, 3);
        }
    }
    if (!ok) {
        std::memset(out, 0, size);
        *length = 0;
        return 0;
    }
    *length = n;
    return 1;
}

int oauth_read_answer(oauth_answer *a, const char *text, size_t length)
{
    std::memset(a, 0, sizeof *a);
    json_doc doc;
    json_doc *d = &doc;
    if (!json_parse(d, text, length) || d->nodes[0].type != JSON_OBJECT)
        return 0;
    json_get_string(d, "access_token", a->access_token, sizeof a->access_token);
    json_get_string(d, "refresh_token", a->refresh_token, sizeof a->refresh_token);
    json_get_count(d, "expires_in", &a->expires_in);
    json_get_count(d, "interval", &a->interval);
    json_get_string(d, "error", a->error, sizeof a->error);
    json_get_string(d, "error_description", a->error_description, sizeof a->error_description);
    json_get_string(d, "device_code", a->device_code, sizeof a->device_code);
    json_get_string(d, "user_code", a->user_code, sizeof a->user_code);
    /* Google names it verification_url */
    if (!json_get_string(d, "verification_uri", a->verification_uri, sizeof a->verification_uri))
        json_get_string(d, "verification_url", a->verification_uri, sizeof a->verification_uri);
    json_get_string(d, "verification_uri_complete", a->verification_uri_complete,
                    sizeof a->verification_uri_complete);
    return 1;
}

long oauth_usable_seconds(long expires_in)
{
    if (expires_in <= 0)
        expires_in = 3600;
    /* a minute short, or a tenth of a short lifetime */
    long margin = expires_in >= 600 ? 60 : expires_in / 10;
    return expires_in - margin;
}

int xoauth2_text(char *out, size_t size, const char *user, const char *token)
{
    if (size)
        out[0] = 0;
    if (size == 0 || has_ctrl_a(user) || has_ctrl_a(token))
        return 0;
    return sasl_result(out, size,
                       snprintf(out, size, "user=%s\001auth=Bearer %s\001\001", user, token));
}

int oauthbearer_text(char *out, size_t size, const char *user, const char *host, int port,
                     const char *token)
{
    if (size)
        out[0] = 0;
    if (size == 0 || has_ctrl_a(user) || has_ctrl_a(host) || has_ctrl_a(token))
        return 0;
    /* RFC 5801: "," and "=" in the authorization identity are =2C and =3D */
    char name[1024];
    size_t k = 0;
    bool fits = true;
    for (const char *p = user; *p && fits; p++)
        fits = *p == ','   ? puts0(name, sizeof name, &k, "=2C")
               : *p == '=' ? puts0(name, sizeof name, &k, "=3D")
                           : put(name, sizeof name, &k, p, 1);
    name[k] = 0;
    if (!fits)
        return 0;
    return sasl_result(out, size,
                       snprintf(out, size,
                                "n,a=%s,\001host=%s\001port=%d\001auth=Bearer %s\001\001", name,
                                host, port, token));
}

int oauth_error_status(const char *json, size_t length, char *status, size_t size)
{
    json_doc doc;
    status[0] = 0;
    if (!json_parse(&doc, json, length) || doc.nodes[0].type != JSON_OBJECT)
        return 0;
    int node = json_member(&doc, 0, "status");
    int ok = json_string(&doc, node, status, size);
    if (!ok && node >= 0 && doc.nodes[node].type == JSON_NUMBER &&
        static_cast<size_t>(doc.nodes[node].length) < size) {
        snprintf(status, size, "%.*s", doc.nodes[node].length, json + doc.nodes[node].start);
        ok = 1;
    }
    return ok;
}
