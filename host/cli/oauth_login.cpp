/*
 * oauth_login.cpp - "corvane oauth login": the device authorization grant
 * (ask for a user code, show where to enter it, poll the token endpoint at
 * the pace the provider sets) or the authorization code with PKCE through
 * the browser and a loopback redirect; either way the refresh token is
 * stored protected in [CorvaneC].
 */
#include "host/cli/oauth_login.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/secret.h"
#include "host/services/files.h"
#include "host/services/inifile.h"
#include "host/services/services.h"
#include "entry/exports.h"
#include "oauth/authcode.h"
#include "oauth/jwt.h"
#include "oauth/oauth.h"
#include "tcpip/tcpip.h"

namespace
{
enum { EXIT_SIGNED_IN = 0, EXIT_FAILED = 1, EXIT_SETTINGS = 2 };

const char DEVICE_GRANT[] = "urn:ietf:params:oauth:grant-type:device_code";

/* How long the browser sign-in waits for the redirect. */
const int BROWSER_WAIT_SECONDS = 300;

/* How the provider is asked. */
enum login_flow { FLOW_DEFAULT, FLOW_DEVICE, FLOW_BROWSER };

struct login_options {
    login_flow flow = FLOW_DEFAULT;
    bool open_browser = true;
};

/* The TCP library's functions the login needs, from the program's folder. */
struct tcp_library {
    HMODULE dll = nullptr;
    int(CV_CDECL *startup)(int, int) = nullptr;
    void(CV_CDECL *shutdown)(int) = nullptr;
    void(CV_CDECL *set_global)(int, int, int) = nullptr;
    void(CV_CDECL *set_logging)(int, const char *, const char *, int) = nullptr;
    int(CV_CDECL *set_policy)(int, int, const char *) = nullptr;
    int(CV_CDECL *post)(int, const char *, const char *, char *, int, int *) = nullptr;
    void(CV_CDECL *error_text)(int, char *, int) = nullptr;
    int(CV_CDECL *last_error)(tcp_connection *) = nullptr;
    int instance = 0;
};

bool load_tcp(tcp_library &t)
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    char *slash = n > 0 && n < sizeof path ? strrchr(path, '\\') : nullptr;
    if (!slash)
        return false;
    snprintf(slash + 1, sizeof path - static_cast<size_t>(slash + 1 - path), "%s", "tcpip.dll");
    t.dll = LoadLibraryA(path);
    return t.dll && cpmi_find(t.dll, "tcp_startup", t.startup) &&
           cpmi_find(t.dll, "tcp_shutdown", t.shutdown) &&
           cpmi_find(t.dll, "tcp_set_global", t.set_global) &&
           cpmi_find(t.dll, "tcp_set_global_logging", t.set_logging) &&
           cpmi_find(t.dll, "tcp_set_tls_policy", t.set_policy) &&
           cpmi_find(t.dll, "tcp_https_post", t.post) &&
           cpmi_find(t.dll, "tcp_error_text", t.error_text) &&
           cpmi_find(t.dll, "tcp_get_last_error", t.last_error);
}

/* What the login reads from [CorvaneC]. */
struct login_settings {
    std::string provider, tenant, client_id, client_secret, token_url, device_url, authorize_url,
        scope;
    int timeout = 30;
    std::string log_dir;
    int log_mode = -1;
    /* the secret goes however the login ends */
    ~login_settings()
    {
        if (!client_secret.empty())
            wipe_secret(&client_secret[0], client_secret.size());
    }
};

std::string key(const std::string &ini, const char *name)
{
    std::string v;
    ini_get(ini, "CorvaneC", name, v);
    return v;
}

/* The working storage of one exchange: an answer and its reading. */
struct exchange {
    char form[OAUTH_FORM_SIZE];
    char body[OAUTH_ANSWER_SIZE];
    oauth_answer answer;
    int status;
    ~exchange() { wipe_secret(this, sizeof *this); }
};

/* What both grants work with. */
struct login_context {
    const host_config *cfg;
    login_settings s;
    oauth_endpoints e;
    tcp_library t;
    std::unique_ptr<exchange> x;
    /* the configuration dialog's sign-in, through the extras; NULL for
       the command line */
    cvx_sign_in *request = nullptr;
};

/* A line for the administrator: on the console for the command line
   (errors on stderr), for the dialog the last error in its why. */
__attribute__((format(printf, 3, 4))) void tell(login_context &c, bool error, const char *fmt, ...)
{
    char text[700];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (c.request) {
        if (error && c.request->why && c.request->why_size > 0)
            snprintf(c.request->why, static_cast<size_t>(c.request->why_size), "%s", text);
        return;
    }
    fprintf(error ? stderr : stdout, "%s%s\n", error ? "corvane: " : "oauth: ", text);
    fflush(stdout);
}

/* Sleep ms, in short steps when the dialog may cancel; false cancelled. */
bool pause_for(login_context &c, DWORD ms)
{
    volatile long *cancel = c.request ? c.request->cancel : nullptr;
    if (!cancel) {
        Sleep(ms);
        return true;
    }
    for (DWORD slept = 0; slept < ms; slept += 100) {
        if (*cancel)
            return false;
        Sleep(100);
    }
    return !*cancel;
}

/* POST form to url; false with the reason told. */
bool post(login_context &c, const char *url, exchange &x, const char *what)
{
    tcp_library &t = c.t;
    int n = t.post(t.instance, url, x.form, x.body, sizeof x.body, &x.status);
    wipe_secret(x.form, sizeof x.form);
    if (n < 0) {
        char cause[160];
        t.error_text(t.last_error(nullptr), cause, sizeof cause);
        tell(c, true, "%s at %s failed: %s", what, url, cause);
        return false;
    }
    if (!oauth_read_answer(&x.answer, x.body, static_cast<size_t>(n))) {
        tell(c, true, "%s at %s answered HTTP %d without JSON", what, url, x.status);
        return false;
    }
    return true;
}

/* An endpoint's text on the console: printable characters only. */
std::string shown(const char *text)
{
    std::string s;
    for (; *text && s.size() < 300; text++)
        s += static_cast<unsigned char>(*text) < 0x20 ? ' ' : *text;
    return s;
}

bool add(exchange &x, size_t &len, const char *name, const std::string &value)
{
    return oauth_form_add(x.form, sizeof x.form, &len, name, value.c_str()) != 0;
}

/* The refresh token into [CorvaneC], protected; SMTP_OAuth set to
   refresh_token when it names no source yet. */
bool store_refresh_token(const host_config &cfg, const char *token)
{
    std::string ini;
    if (!read_whole_file(cfg.ini, ini, 1u << 20))
        return false;
    /* in the scope new secrets are saved in ([GENERAL] SECRETS) */
    std::string scope_text;
    secret_form scope = SECRET_USER;
    if (ini_get(ini, "GENERAL", "SECRETS", scope_text) &&
        !parse_secret_scope(scope_text.c_str(), &scope))
        return false;
    std::unique_ptr<char[]> stored(new char[16384]);
    if (!protect_secret(token, scope, stored.get(), 16384))
        return false;
    ini = ini_set_key(ini, "CorvaneC", "SMTP_OAuthRefreshToken", stored.get());
    wipe_secret(stored.get(), 16384);
    std::string kind = key(ini, "SMTP_OAuth");
    if (kind.empty() || oauth_kind_from_text(kind.c_str()) == OAUTH_NONE)
        ini = ini_set_key(ini, "CorvaneC", "SMTP_OAuth", "refresh_token");
    return write_file_atomic(cfg.ini, ini.data(), ini.size(), "ini");
}

/* A token answer that signs the relay in: the refresh token stored, the
   outcome printed.  EXIT_SIGNED_IN or EXIT_FAILED. */
int keep_sign_in(login_context &c, const oauth_answer &a)
{
    const host_config &cfg = *c.cfg;
    if (!a.refresh_token[0]) {
        tell(c, true,
             "signed in, but the provider gave no refresh token (does the scope ask "
             "for offline access?)");
        return EXIT_FAILED;
    }
    if (c.request) {
        /* the dialog keeps it until its OK writes the section */
        if (!c.request->refresh_token ||
            snprintf(c.request->refresh_token, static_cast<size_t>(c.request->refresh_token_size),
                     "%s", a.refresh_token) >= c.request->refresh_token_size) {
            tell(c, true, "signed in, but the refresh token is too long to keep");
            return EXIT_FAILED;
        }
        return EXIT_SIGNED_IN;
    }
    if (!store_refresh_token(cfg, a.refresh_token)) {
        fprintf(stderr, "corvane: signed in, but the refresh token could not be stored in %s\n",
                cfg.ini);
        return EXIT_FAILED;
    }
    printf("oauth: signed in; the refresh token is stored protected in [CorvaneC] of %s\n",
           cfg.ini);
    return EXIT_SIGNED_IN;
}

int device_flow(login_context &c)
{
    login_settings &s = c.s;
    exchange &x = *c.x;
    if (!c.e.device_url[0]) {
        tell(c, true,
             "no device authorization endpoint: set SMTP_OAuthProvider or "
             "SMTP_OAuthDeviceURL");
        return EXIT_SETTINGS;
    }
    size_t len = 0;
    if (!add(x, len, "client_id", s.client_id) ||
        (c.e.scope[0] && !add(x, len, "scope", c.e.scope))) {
        tell(c, true, "the device authorization request does not fit");
        return EXIT_SETTINGS;
    }
    if (!post(c, c.e.device_url, x, "the device authorization request"))
        return EXIT_FAILED;
    if (x.status != 200 || !x.answer.device_code[0] || !x.answer.user_code[0] ||
        !x.answer.verification_uri[0]) {
        /* Google refuses the device flow for its mail scope */
        bool scope = strcmp(x.answer.error, "invalid_scope") == 0;
        tell(c, true, "the device authorization request was refused (HTTP %d): %s %s%s", x.status,
             shown(x.answer.error).c_str(), shown(x.answer.error_description).c_str(),
             scope ? "; the provider does not sign in to this scope with a device code: run "
                     "oauth login --browser"
                   : "");
        return EXIT_FAILED;
    }
    std::string device_code = x.answer.device_code;
    long interval = x.answer.interval > 0 ? x.answer.interval : 5;
    long expires = x.answer.expires_in > 0 ? x.answer.expires_in : 900;
    std::string where = shown(x.answer.verification_uri), code_text = shown(x.answer.user_code);
    if (c.request && c.request->show)
        c.request->show(c.request->context, where.c_str(), code_text.c_str());
    tell(c, false, "to sign in, open %s and enter the code %s", where.c_str(), code_text.c_str());
    if (x.answer.verification_uri_complete[0])
        tell(c, false, "(or open %s)", shown(x.answer.verification_uri_complete).c_str());
    tell(c, false, "waiting up to %ld s for the sign-in, asking every %ld s", expires, interval);

    ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(expires) * 1000;
    const char *again = c.request ? "sign in again" : "run oauth login again";
    int code = EXIT_FAILED;
    for (;;) {
        if (!pause_for(c, static_cast<DWORD>(interval) * 1000)) {
            tell(c, true, "the sign-in was cancelled");
            break;
        }
        if (GetTickCount64() >= deadline) {
            tell(c, true, "the code expired before the sign-in; %s", again);
            break;
        }
        len = 0;
        if (!add(x, len, "grant_type", DEVICE_GRANT) || !add(x, len, "device_code", device_code) ||
            !add(x, len, "client_id", s.client_id) ||
            (!s.client_secret.empty() && !add(x, len, "client_secret", s.client_secret))) {
            tell(c, true, "the token request does not fit");
            break;
        }
        if (!post(c, c.e.token_url, x, "the token request"))
            break;
        const oauth_answer &a = x.answer;
        if (x.status == 200 && a.access_token[0]) {
            code = keep_sign_in(c, a);
            break;
        }
        if (strcmp(a.error, "authorization_pending") == 0) {
            tell(c, false, "waiting for the sign-in");
            continue;
        }
        if (strcmp(a.error, "slow_down") == 0) {
            interval += 5;
            tell(c, false, "the provider asks to poll more slowly: every %ld s", interval);
            continue;
        }
        if (strcmp(a.error, "expired_token") == 0)
            tell(c, true, "the code expired before the sign-in; %s", again);
        else if (strcmp(a.error, "access_denied") == 0)
            tell(c, true, "the sign-in was declined");
        else
            tell(c, true, "the token endpoint refused (HTTP %d): %s %s", x.status,
                 shown(a.error).c_str(), shown(a.error_description).c_str());
        break;
    }
    wipe_secret(&device_code[0], device_code.size());
    return code;
}

/* n random bytes from the system's generator as base64url text. */
bool random_text(char *out, size_t size, size_t n)
{
    unsigned char bytes[PKCE_RANDOM_BYTES];
    if (n > sizeof bytes || BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(n),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        return false;
    size_t k = n == PKCE_RANDOM_BYTES ? pkce_verifier(out, size, bytes, n)
                                      : b64url_encode(out, size, bytes, n);
    wipe_secret(bytes, sizeof bytes);
    return k > 0;
}

/* The loopback listener: 127.0.0.1 on a port the system picks. */
SOCKET listen_loopback(int *port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return s;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int alen = sizeof a;
    /* no other program may take the same port from under us */
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&exclusive),
               sizeof exclusive);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    *port = ntohs(a.sin_port);
    return s;
}

/* Up to the end of the request's headers (or the buffer's), with a time-out:
   a connection a browser opens ahead and leaves idle holds the next back
   for that long at most. */
size_t read_request(SOCKET s, char *buf, size_t size)
{
    DWORD ms = 5000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
    size_t n = 0;
    while (n + 1 < size) {
        int got = recv(s, buf + n, static_cast<int>(size - 1 - n), 0);
        if (got <= 0)
            break;
        n += static_cast<size_t>(got);
        buf[n] = 0;
        if (strstr(buf, "\r\n\r\n") || strstr(buf, "\n\n"))
            break;
    }
    buf[n] = 0;
    return n;
}

/* A fixed page for the browser; nothing of the request goes into it. */
void reply(SOCKET s, int status, const char *reason, const char *text)
{
    char page[512], head[256];
    int body = snprintf(page, sizeof page,
                        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Corvane "
                        "sign-in</title></head><body><p>%s</p></body></html>\n",
                        text);
    int h = snprintf(head, sizeof head,
                     "HTTP/1.1 %d %s\r\nContent-Type: text/html; charset=utf-8\r\n"
                     "Content-Length: %d\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n",
                     status, reason, body);
    send(s, head, h, 0);
    send(s, page, body, 0);
    shutdown(s, SD_SEND);
    closesocket(s);
}

/* The redirect's code exchanged, with the verifier, at the token endpoint. */
int exchange_code(login_context &c, const char *code, const char *redirect_uri,
                  const char *verifier)
{
    exchange &x = *c.x;
    size_t len = 0;
    if (!add(x, len, "grant_type", "authorization_code") || !add(x, len, "code", code) ||
        !add(x, len, "redirect_uri", redirect_uri) || !add(x, len, "client_id", c.s.client_id) ||
        !add(x, len, "code_verifier", verifier) ||
        (!c.s.client_secret.empty() && !add(x, len, "client_secret", c.s.client_secret))) {
        fprintf(stderr, "corvane: the token request does not fit\n");
        return EXIT_FAILED;
    }
    if (!post(c, c.e.token_url, x, "the token request"))
        return EXIT_FAILED;
    if (x.status != 200 || !x.answer.access_token[0]) {
        fprintf(stderr, "corvane: the token endpoint refused the code (HTTP %d): %s %s\n", x.status,
                shown(x.answer.error).c_str(), shown(x.answer.error_description).c_str());
        return EXIT_FAILED;
    }
    return keep_sign_in(c, x.answer);
}

/* The browser's requests to the listener until the redirect of this
   sign-in comes, or the time is up. */
int await_redirect(login_context &c, SOCKET listener, const char *state, const char *redirect_uri,
                   const char *verifier)
{
    std::unique_ptr<char[]> request(new char[REDIRECT_REQUEST_SIZE]);
    std::unique_ptr<redirect_answer> a(new redirect_answer());
    ULONGLONG deadline = GetTickCount64() + BROWSER_WAIT_SECONDS * 1000ULL;
    int code = -1;
    while (code < 0) {
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            fprintf(stderr, "corvane: no sign-in came back within %d s; run oauth login again\n",
                    BROWSER_WAIT_SECONDS);
            code = EXIT_FAILED;
            break;
        }
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(listener, &ready);
        ULONGLONG left = deadline - now;
        timeval tv = {static_cast<long>(left / 1000), static_cast<long>(left % 1000) * 1000};
        int ready_count = select(0, &ready, nullptr, nullptr, &tv);
        if (ready_count < 0) {
            fprintf(stderr, "corvane: waiting for the browser failed (error %d)\n",
                    WSAGetLastError());
            code = EXIT_FAILED;
            break;
        }
        if (ready_count == 0)
            continue;
        SOCKET s = accept(listener, nullptr, nullptr);
        if (s == INVALID_SOCKET)
            continue;
        size_t n = read_request(s, request.get(), REDIRECT_REQUEST_SIZE);
        redirect_kind kind = read_redirect(a.get(), request.get(), n);
        wipe_secret(request.get(), REDIRECT_REQUEST_SIZE);
        if (kind == REDIRECT_MALFORMED) {
            reply(s, 400, "Bad Request", "This is not a sign-in answer.");
        } else if (kind == REDIRECT_OTHER) {
            reply(s, 404, "Not Found", "Nothing here.");
        } else if (strcmp(a->state, state) != 0) {
            /* another sign-in's answer, or forged: not ours to take */
            reply(s, 400, "Bad Request", "This answer belongs to another sign-in.");
            printf("oauth: a redirect whose state is not this sign-in's was refused\n");
            fflush(stdout);
        } else if (a->error[0]) {
            reply(s, 200, "OK", "The sign-in was not completed; see the console.");
            if (strcmp(a->error, "access_denied") == 0)
                fprintf(stderr, "corvane: the sign-in was declined\n");
            else
                fprintf(stderr, "corvane: the provider ended the sign-in: %s %s\n",
                        shown(a->error).c_str(), shown(a->error_description).c_str());
            code = EXIT_FAILED;
        } else {
            printf("oauth: the browser came back; exchanging the code\n");
            fflush(stdout);
            code = exchange_code(c, a->code, redirect_uri, verifier);
            reply(s, 200, "OK",
                  code == EXIT_SIGNED_IN
                      ? "Signed in: Corvane has stored its sign-in. You can close this window."
                      : "The sign-in was not completed; see the console.");
        }
    }
    wipe_secret(a.get(), sizeof *a);
    return code;
}

int browser_flow(login_context &c, const login_options &o)
{
    char why[256];
    if (!oauth_use_authorize(&c.e, c.s.authorize_url.c_str(), why, sizeof why)) {
        fprintf(stderr, "corvane: %s\n", why);
        return EXIT_SETTINGS;
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        fprintf(stderr, "corvane: Winsock cannot be started\n");
        return EXIT_FAILED;
    }
    int code = EXIT_FAILED;
    int port = 0;
    char verifier[PKCE_TEXT_SIZE], challenge[PKCE_TEXT_SIZE], state[PKCE_TEXT_SIZE];
    char redirect_uri[64];
    std::unique_ptr<char[]> address(new char[OAUTH_FORM_SIZE]);
    SOCKET listener = listen_loopback(&port);
    if (listener == INVALID_SOCKET) {
        fprintf(stderr, "corvane: no port on 127.0.0.1 to listen on for the sign-in (error %d)\n",
                WSAGetLastError());
    } else if (!random_text(verifier, sizeof verifier, PKCE_RANDOM_BYTES) ||
               !random_text(state, sizeof state, 16) ||
               !pkce_challenge(challenge, sizeof challenge, verifier)) {
        fprintf(stderr, "corvane: no random numbers for the sign-in\n");
    } else {
        snprintf(redirect_uri, sizeof redirect_uri, "http://127.0.0.1:%d/", port);
        authorize_request r = {c.e.authorize_url,
                               c.s.client_id.c_str(),
                               redirect_uri,
                               c.e.scope,
                               state,
                               challenge,
                               oauth_prefers_browser(c.s.provider.c_str())};
        if (!authorize_address(address.get(), OAUTH_FORM_SIZE, &r)) {
            fprintf(stderr, "corvane: the sign-in address does not fit\n");
        } else {
            printf("oauth: to sign in, open this address in a browser on this computer:\n%s\n",
                   address.get());
            printf("oauth: waiting up to %d s for the browser to come back to %s\n",
                   BROWSER_WAIT_SECONDS, redirect_uri);
            fflush(stdout);
            if (o.open_browser) {
                INT_PTR shell = reinterpret_cast<INT_PTR>(
                    ShellExecuteA(nullptr, "open", address.get(), nullptr, nullptr, SW_SHOWNORMAL));
                if (shell <= 32) {
                    printf("oauth: no browser could be opened (error %d); open the address "
                           "yourself\n",
                           static_cast<int>(shell));
                    fflush(stdout);
                }
            }
            code = await_redirect(c, listener, state, redirect_uri, verifier);
        }
    }
    if (listener != INVALID_SOCKET)
        closesocket(listener);
    wipe_secret(verifier, sizeof verifier);
    wipe_secret(state, sizeof state);
    WSACleanup();
    return code;
}

/* The settings of [CorvaneC], the dialog's in place of those it gives,
   and the TCP library started with the host's TLS policy: 0, or the exit
   code with the reason told. */
int prepare(login_context &c, const host_config &cfg)
{
    std::string ini;
    if (!read_whole_file(cfg.ini, ini, 1u << 20)) {
        tell(c, true, "cannot read %s", cfg.ini);
        return EXIT_SETTINGS;
    }
    c.cfg = &cfg;
    login_settings &s = c.s;
    s.provider = key(ini, "SMTP_OAuthProvider");
    s.tenant = key(ini, "SMTP_OAuthTenant");
    s.client_id = key(ini, "SMTP_OAuthClientID");
    s.token_url = key(ini, "SMTP_OAuthTokenURL");
    s.device_url = key(ini, "SMTP_OAuthDeviceURL");
    s.authorize_url = key(ini, "SMTP_OAuthAuthorizeURL");
    s.scope = key(ini, "SMTP_OAuthScope");
    std::string stored_secret = key(ini, "SMTP_OAuthClientSecret");
    if (const cvx_sign_in *r = c.request) {
        const struct {
            const char *given;
            std::string *into;
        } taken[] = {{r->provider, &s.provider},     {r->tenant, &s.tenant},
                     {r->client_id, &s.client_id},   {r->token_url, &s.token_url},
                     {r->device_url, &s.device_url}, {r->scope, &s.scope}};
        for (const auto &t : taken)
            if (t.given)
                *t.into = t.given;
        if (r->client_secret) {
            s.client_secret = r->client_secret;
            stored_secret.clear();
        }
    }
    if (!stored_secret.empty()) {
        char plain[1024];
        if (!unprotect_secret(stored_secret.c_str(), plain, sizeof plain)) {
            tell(c, true, "the protected SMTP_OAuthClientSecret cannot be read by this user");
            return EXIT_SETTINGS;
        }
        s.client_secret = plain;
        wipe_secret(plain, sizeof plain);
    }
    std::string timeout = key(ini, "TIMEOUT");
    if (!timeout.empty() && atoi(timeout.c_str()) > 0)
        s.timeout = atoi(timeout.c_str());
    s.log_dir = key(ini, "SESSION_LOGGING");
    std::string mode = key(ini, "SESSION_LOGMODE");
    if (!mode.empty())
        s.log_mode = atoi(mode.c_str());

    char why[256];
    if (!oauth_resolve(&c.e, s.provider.c_str(), s.tenant.c_str(), s.token_url.c_str(),
                       s.device_url.c_str(), s.scope.c_str(), true, why, sizeof why)) {
        tell(c, true, "%s", why);
        return EXIT_SETTINGS;
    }
    if (s.client_id.empty()) {
        tell(c, true, "SMTP_OAuthClientID is not set in [CorvaneC]");
        return EXIT_SETTINGS;
    }

    tcp_library &t = c.t;
    if (!load_tcp(t) || (t.instance = t.startup(0, 4)) <= 0) {
        tell(c, true, "the TCP library tcpip.dll cannot be loaded or started");
        return EXIT_SETTINGS;
    }
    t.set_global(t.instance, TCP_GLOBAL_TIMEOUT, s.timeout);
    if (!s.log_dir.empty())
        t.set_logging(t.instance, s.log_dir.c_str(), "CV", -1);
    if (s.log_mode >= 0)
        t.set_logging(t.instance, nullptr, "CV", s.log_mode);
    if (cfg.no_verify)
        t.set_policy(t.instance, TCP_TLS_NO_VERIFY, nullptr);
    else if (!cfg.pin.empty())
        t.set_policy(t.instance, TCP_TLS_PIN, cfg.pin.c_str());
    else if (!cfg.ca_file.empty())
        t.set_policy(t.instance, TCP_TLS_CA_FILE, cfg.ca_file.c_str());
    c.x.reset(new exchange());
    return 0;
}

int login(const host_config &cfg, const login_options &o)
{
    std::unique_ptr<login_context> c(new login_context());
    if (int code = prepare(*c, cfg))
        return code;
    bool browser = o.flow == FLOW_BROWSER ||
                   (o.flow == FLOW_DEFAULT && oauth_prefers_browser(c->s.provider.c_str()));
    return browser ? browser_flow(*c, o) : device_flow(*c);
}
} // namespace

int oauth_command(const host_config &cfg, const std::vector<std::string> &args)
{
    login_options o;
    bool ok = !args.empty() && args[0] == "login";
    for (size_t i = 1; ok && i < args.size(); i++) {
        if (args[i] == "--browser" && o.flow == FLOW_DEFAULT)
            o.flow = FLOW_BROWSER;
        else if (args[i] == "--device" && o.flow == FLOW_DEFAULT)
            o.flow = FLOW_DEVICE;
        else if (args[i] == "--no-open")
            o.open_browser = false;
        else
            ok = false;
    }
    if (!ok) {
        fprintf(stderr, "corvane: usage: corvane [--base DIR] oauth login [--browser [--no-open] | "
                        "--device]\n");
        return EXIT_SETTINGS;
    }
    return login(cfg, o);
}

int CV_CDECL oauth_sign_in_extra(cvx_sign_in *request)
{
    if (!request)
        return 0;
    if (request->why && request->why_size > 0)
        request->why[0] = 0;
    if (!g_host.cfg) {
        if (request->why && request->why_size > 0)
            snprintf(request->why, static_cast<size_t>(request->why_size), "%s",
                     "the host has no settings");
        return 0;
    }
    std::unique_ptr<login_context> c(new login_context());
    c->request = request;
    int code = prepare(*c, *g_host.cfg);
    if (code == 0)
        code = device_flow(*c);
    /* this sign-in's own library instance, not the module's */
    if (c->t.instance > 0 && c->t.shutdown)
        c->t.shutdown(c->t.instance);
    if (c->t.dll)
        FreeLibrary(c->t.dll);
    return code == EXIT_SIGNED_IN ? 1 : 0;
}
