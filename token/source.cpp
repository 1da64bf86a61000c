/*
 * source.cpp - getting access tokens: the token command, the
 * client-credentials and refresh-token grants over the TCP library's
 * HTTPS client, and the in-memory cache in front of them.
 */
#include "token/source.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/oauth_settings.h"
#include "config/secret.h"
#include "config/settings.h"
#include "module/module.h"
#include "token/certkey.h"
#include "oauth/jwt.h"
#include "oauth/oauth.h"
#include "tcpip/tcpip.h"
#include "ui/console.h"

namespace
{
/* The cache: one token per smart host of the list, each for the
   settings it was fetched with. */
struct token_slot {
    bool have;
    char token[OAUTH_TOKEN_SIZE];
    ULONGLONG usable_until; /* GetTickCount64 milliseconds */
    unsigned long long identity;
};

struct token_cache {
    CRITICAL_SECTION lock;
    token_slot slots[HOSTLIST_MAX];
    token_cache() { InitializeCriticalSection(&lock); }
};

token_cache &cache()
{
    static token_cache c; /* thread-safe initialisation */
    return c;
}

struct cache_guard {
    cache_guard() { EnterCriticalSection(&cache().lock); }
    ~cache_guard() { LeaveCriticalSection(&cache().lock); }
    cache_guard(const cache_guard &) = delete;
    cache_guard &operator=(const cache_guard &) = delete;
};

/* FNV-1a over the settings a token depends on: a change drops the cache. */
unsigned long long identity_of(const oauth_settings *s)
{
    unsigned long long h = 1469598103934665603ULL;
    auto mix = [&h](const char *t) {
        for (; *t; t++)
            h = (h ^ static_cast<unsigned char>(*t)) * 1099511628211ULL;
        h = (h ^ 0xFF) * 1099511628211ULL;
    };
    char kind[8];
    snprintf(kind, sizeof kind, "%d", s->kind);
    mix(kind);
    mix(s->command);
    mix(s->provider);
    mix(s->tenant);
    mix(s->client_id);
    mix(s->token_url);
    mix(s->scope);
    mix(s->certificate);
    return h;
}

/* An endpoint's or command's text in a message: control characters out. */
void clean_copy(char *out, size_t size, const char *text)
{
    size_t n = 0;
    for (; *text && n + 1 < size; text++)
        out[n++] = static_cast<unsigned char>(*text) < 0x20 ? ' ' : *text;
    out[n] = 0;
}

/* A token goes into a SASL text: printable ASCII without blanks. */
bool plausible_token(const char *t)
{
    if (!t[0])
        return false;
    for (; *t; t++)
        if (static_cast<unsigned char>(*t) <= 0x20 || static_cast<unsigned char>(*t) >= 0x7F)
            return false;
    return true;
}

int why_text(char *why, size_t size, const char *text)
{
    snprintf(why, size, "%s", text);
    return 0;
}

/* The token endpoint's answer to a grant; the work record is on the heap
   (the poll thread's stack is small). */
struct grant_work {
    oauth_endpoints e;
    char assertion[JWT_ASSERTION_SIZE];
    char form[OAUTH_FORM_SIZE];
    char body[OAUTH_ANSWER_SIZE];
    oauth_answer answer;
};

int fetch_from_endpoint(int host, const oauth_settings *s, char *token, size_t size, long *lifetime,
                        char *why, size_t why_size)
{
    grant_work *w = static_cast<grant_work *>(calloc(1, sizeof(grant_work)));
    if (!w)
        return why_text(why, why_size, "out of memory for the token request");
    int ok = 0;
    bool refresh = s->kind == OAUTH_REFRESH_TOKEN;
    size_t len = 0;
    char reason[OAUTH_WHY_SIZE] = "";
    if (!oauth_resolve(&w->e, s->provider, s->tenant, s->token_url, s->device_url, s->scope,
                       refresh, reason, sizeof reason)) {
        snprintf(why, why_size, "OAuth settings: %s", reason);
    } else if (!s->client_id[0]) {
        why_text(why, why_size, "OAuth settings: SMTP_OAuthClientID is not set");
    } else if (refresh && !s->refresh_token[0]) {
        why_text(why, why_size,
                 "OAuth settings: no SMTP_OAuthRefreshToken (run corvane oauth login)");
    } else if (!refresh && !s->client_secret[0] && !s->certificate[0]) {
        why_text(why, why_size,
                 "OAuth settings: neither SMTP_OAuthClientSecret nor SMTP_OAuthCertificate is set");
    } else if (!refresh && s->certificate[0] &&
               !oauth_client_assertion(s->certificate, s->certificate_password, s->client_id,
                                       w->e.token_url, w->assertion, sizeof w->assertion, reason,
                                       sizeof reason)) {
        snprintf(why, why_size, "OAuth client assertion: %s", reason);
    } else if (!oauth_form_add(w->form, sizeof w->form, &len, "grant_type",
                               refresh ? "refresh_token" : "client_credentials") ||
               !oauth_form_add(w->form, sizeof w->form, &len, "client_id", s->client_id) ||
               /* a certificate's assertion stands in for the secret */
               (w->assertion[0] &&
                (!oauth_form_add(w->form, sizeof w->form, &len, "client_assertion_type",
                                 "urn:ietf:params:oauth:client-assertion-type:jwt-bearer") ||
                 !oauth_form_add(w->form, sizeof w->form, &len, "client_assertion",
                                 w->assertion))) ||
               (!w->assertion[0] && s->client_secret[0] &&
                !oauth_form_add(w->form, sizeof w->form, &len, "client_secret",
                                s->client_secret)) ||
               (refresh && !oauth_form_add(w->form, sizeof w->form, &len, "refresh_token",
                                           s->refresh_token)) ||
               (w->e.scope[0] &&
                !oauth_form_add(w->form, sizeof w->form, &len, "scope", w->e.scope))) {
        why_text(why, why_size, "OAuth settings: the token request does not fit");
    } else {
        int status = 0;
        int n = tcp_https_post(g_tcp_instance, w->e.token_url, w->form, w->body, sizeof w->body,
                               &status);
        if (n < 0) {
            char cause[128];
            tcp_error_text(tcp_get_last_error(nullptr), cause, sizeof cause);
            snprintf(why, why_size, "token endpoint %s: %s", w->e.token_url, cause);
        } else if (!oauth_read_answer(&w->answer, w->body, static_cast<size_t>(n))) {
            snprintf(why, why_size, "token endpoint %s answered HTTP %d without JSON",
                     w->e.token_url, status);
        } else if (status != 200 || !w->answer.access_token[0]) {
            char error[64 + OAUTH_ERROR_SIZE + 4];
            snprintf(error, sizeof error, "%s%s%s",
                     w->answer.error[0] ? w->answer.error : "no access token",
                     w->answer.error_description[0] ? ": " : "", w->answer.error_description);
            char shown[sizeof error];
            clean_copy(shown, sizeof shown, error);
            snprintf(why, why_size, "token endpoint %s refused (HTTP %d): %s", w->e.token_url,
                     status, shown);
        } else if (!plausible_token(w->answer.access_token) ||
                   strlen(w->answer.access_token) >= size) {
            snprintf(why, why_size, "token endpoint %s answered an unusable access token",
                     w->e.token_url);
        } else {
            snprintf(token, size, "%s", w->answer.access_token);
            *lifetime = w->answer.expires_in;
            /* A provider that rotates refresh tokens has made the old one
               useless: keep the new one, in memory and in the file. */
            if (refresh && w->answer.refresh_token[0] &&
                strcmp(w->answer.refresh_token, s->refresh_token) != 0 &&
                !oauth_store_refresh_token(host, w->answer.refresh_token))
                console_printf("%s", "Warning: the new OAuth refresh token could not be written "
                                     "to CORVANE.INI; after a restart run corvane oauth login.\n");
            ok = 1;
        }
    }
    wipe_secret(w, sizeof *w);
    free(w);
    return ok;
}

/*
 * start_child - CreateProcess for the token command, letting it inherit
 * only its three standard handles: the module's sockets (the smart host's
 * connection among them) are inheritable too, and a child that kept one
 * would keep a connection open that the walk has closed.
 */
BOOL start_child(char *line, STARTUPINFOA *si, PROCESS_INFORMATION *pi)
{
    HANDLE handles[2] = {si->hStdOutput, si->hStdInput}; /* stderr is the NUL input's handle */
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    LPPROC_THREAD_ATTRIBUTE_LIST list =
        size ? static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(malloc(size)) : nullptr;
    BOOL restricted = list && InitializeProcThreadAttributeList(list, 1, 0, &size) &&
                      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                                sizeof handles, nullptr, nullptr);
    BOOL ok;
    if (restricted) {
        STARTUPINFOEXA ex = {};
        ex.StartupInfo = *si;
        ex.StartupInfo.cb = sizeof ex;
        ex.lpAttributeList = list;
        ok = CreateProcessA(nullptr, line, nullptr, nullptr, TRUE,
                            CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                            &ex.StartupInfo, pi);
    } else {
        ok = CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                            nullptr, si, pi);
    }
    if (list) {
        DeleteProcThreadAttributeList(list);
        free(list);
    }
    return ok;
}

/* A pipe end our child may inherit, the other end kept. */
bool make_pipe(HANDLE *read_end, HANDLE *write_end)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    if (!CreatePipe(read_end, write_end, &sa, 0))
        return false;
    SetHandleInformation(*read_end, HANDLE_FLAG_INHERIT, 0);
    return true;
}
} // namespace

int oauth_run_command(const char *command, int timeout_seconds, char *out, size_t size, char *why,
                      size_t why_size)
{
    out[0] = 0;
    if (!command[0])
        return why_text(why, why_size, "OAuth settings: SMTP_OAuthTokenCommand is not set");
    char *line = _strdup(command); /* CreateProcess may write into it */
    char *output = static_cast<char *>(calloc(1, OAUTH_TOKEN_SIZE + 1));
    HANDLE rd = nullptr, wr = nullptr;
    HANDLE nul =
        CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (nul != INVALID_HANDLE_VALUE)
        SetHandleInformation(nul, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    int ok = 0;
    PROCESS_INFORMATION pi = {};
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    if (!line || !output || nul == INVALID_HANDLE_VALUE || !make_pipe(&rd, &wr)) {
        why_text(why, why_size, "token command: no pipe for its output");
        goto done;
    }
    si.hStdInput = nul;
    si.hStdOutput = wr;
    si.hStdError = nul;
    if (!start_child(line, &si, &pi)) {
        snprintf(why, why_size, "token command could not be started (error %lu)",
                 static_cast<unsigned long>(GetLastError()));
        goto done;
    }
    CloseHandle(wr);
    wr = nullptr;
    {
        /* Read what it prints until it ends, at most the bound kept; the
           rest is drained so that it is never stuck on a full pipe. */
        size_t got = 0;
        ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_seconds) * 1000;
        bool timed_out = false;
        for (;;) {
            DWORD avail = 0;
            if (!PeekNamedPipe(rd, nullptr, 0, nullptr, &avail, nullptr))
                break; /* the writer is gone and everything is read */
            if (avail > 0) {
                char chunk[1024];
                DWORD n = 0;
                if (!ReadFile(rd, chunk, avail < sizeof chunk ? avail : sizeof chunk, &n,
                              nullptr) ||
                    n == 0)
                    break;
                size_t keep = got + n <= OAUTH_TOKEN_SIZE ? n : OAUTH_TOKEN_SIZE - got;
                memcpy(output + got, chunk, keep);
                got += keep;
                wipe_secret(chunk, sizeof chunk);
                continue;
            }
            if (GetTickCount64() >= deadline) {
                timed_out = true;
                break;
            }
            if (WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0) {
                /* ended: take what is left in the pipe, then stop */
                if (PeekNamedPipe(rd, nullptr, 0, nullptr, &avail, nullptr) && avail > 0)
                    continue;
                break;
            }
        }
        DWORD code = 1;
        if (timed_out || WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) {
            TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, 5000);
            snprintf(why, why_size, "token command did not finish within %d s", timeout_seconds);
        } else if (!GetExitCodeProcess(pi.hProcess, &code) || code != 0) {
            snprintf(why, why_size, "token command ended with exit code %lu",
                     static_cast<unsigned long>(code));
        } else {
            output[got] = 0;
            output[strcspn(output, "\r\n")] = 0;
            if (!plausible_token(output) || strlen(output) >= size)
                why_text(why, why_size, "token command printed no usable token on its first line");
            else {
                snprintf(out, size, "%s", output);
                ok = 1;
            }
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
done:
    if (rd)
        CloseHandle(rd);
    if (wr)
        CloseHandle(wr);
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
    if (output) {
        wipe_secret(output, OAUTH_TOKEN_SIZE + 1);
        free(output);
    }
    free(line);
    return ok;
}

bool oauth_configured(int host)
{
    oauth_settings *s = static_cast<oauth_settings *>(malloc(sizeof *s));
    if (!s)
        return false;
    oauth_take_host_settings(host, s);
    bool on = s->kind != OAUTH_NONE;
    oauth_wipe_settings(s);
    free(s);
    return on;
}

int oauth_get_token(int host, bool fresh, char *token, size_t size, bool *cached, char *why,
                    size_t why_size)
{
    token[0] = 0;
    *cached = false;
    why[0] = 0;
    if (host < 0 || host >= HOSTLIST_MAX)
        host = 0;
    oauth_settings *s = static_cast<oauth_settings *>(malloc(sizeof *s));
    if (!s)
        return why_text(why, why_size, "out of memory for the OAuth settings");
    oauth_take_host_settings(host, s);
    unsigned long long id = identity_of(s);
    int ok = 0;
    {
        cache_guard guard;
        token_slot &c = cache().slots[host];
        if (c.have && (fresh || c.identity != id || GetTickCount64() >= c.usable_until)) {
            wipe_secret(c.token, sizeof c.token);
            c.have = false;
        }
        if (c.have && strlen(c.token) < size) {
            snprintf(token, size, "%s", c.token);
            *cached = true;
            ok = 1;
        }
    }
    if (!ok) {
        long lifetime = 0;
        switch (s->kind) {
        case OAUTH_COMMAND: {
            unsigned t = g_settings.timeout ? g_settings.timeout : 30;
            ok = oauth_run_command(s->command, static_cast<int>(t), token, size, why, why_size);
            lifetime = 0; /* the command says nothing: an hour, less the margin */
            break;
        }
        case OAUTH_CLIENT_CREDENTIALS:
        case OAUTH_REFRESH_TOKEN:
            ok = fetch_from_endpoint(host, s, token, size, &lifetime, why, why_size);
            break;
        default:
            why_text(why, why_size, "no OAuth token source is configured");
            break;
        }
        long usable = oauth_usable_seconds(lifetime);
        if (ok && usable > 0) {
            cache_guard guard;
            token_slot &c = cache().slots[host];
            snprintf(c.token, sizeof c.token, "%s", token);
            c.usable_until = GetTickCount64() + static_cast<ULONGLONG>(usable) * 1000;
            c.identity = id;
            c.have = true;
        }
    }
    oauth_wipe_settings(s);
    free(s);
    return ok;
}

void oauth_forget_token()
{
    cache_guard guard;
    for (token_slot &c : cache().slots) {
        wipe_secret(c.token, sizeof c.token);
        c.have = false;
    }
}
