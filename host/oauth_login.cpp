/*
 * oauth_login.cpp - the device authorization grant for "corvane oauth
 * login": ask the provider for a user code, show where to enter it, poll
 * the token endpoint at the pace the provider sets, and store the refresh
 * token protected in [CorvaneC].
 */
#include "host/oauth_login.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/secret.h"
#include "host/files.h"
#include "host/inifile.h"
#include "module/exports.h"
#include "oauth/oauth.h"
#include "tcpip/tcpip.h"

namespace
{
enum { EXIT_SIGNED_IN = 0, EXIT_FAILED = 1, EXIT_SETTINGS = 2 };

const char DEVICE_GRANT[] = "urn:ietf:params:oauth:grant-type:device_code";

/* The TCP library's functions the login needs, from the program's folder. */
struct tcp_library {
    HMODULE dll = nullptr;
    int(CV_CDECL *startup)(int, int) = nullptr;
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
           cpmi_find(t.dll, "tcp_set_global", t.set_global) &&
           cpmi_find(t.dll, "tcp_set_global_logging", t.set_logging) &&
           cpmi_find(t.dll, "tcp_set_tls_policy", t.set_policy) &&
           cpmi_find(t.dll, "tcp_https_post", t.post) &&
           cpmi_find(t.dll, "tcp_error_text", t.error_text) &&
           cpmi_find(t.dll, "tcp_get_last_error", t.last_error);
}

/* What the login reads from [CorvaneC]. */
struct login_settings {
    std::string provider, tenant, client_id, client_secret, token_url, device_url, scope;
    int timeout = 30;
    std::string log_dir;
    int log_mode = -1;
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

/* POST form to url; false with the reason printed. */
bool post(tcp_library &t, const char *url, exchange &x, const char *what)
{
    int n = t.post(t.instance, url, x.form, x.body, sizeof x.body, &x.status);
    wipe_secret(x.form, sizeof x.form);
    if (n < 0) {
        char cause[160];
        t.error_text(t.last_error(nullptr), cause, sizeof cause);
        fprintf(stderr, "corvane: %s at %s failed: %s\n", what, url, cause);
        return false;
    }
    if (!oauth_read_answer(&x.answer, x.body, static_cast<size_t>(n))) {
        fprintf(stderr, "corvane: %s at %s answered HTTP %d without JSON\n", what, url, x.status);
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

int login(const host_config &cfg)
{
    std::string ini;
    if (!read_whole_file(cfg.ini, ini, 1u << 20)) {
        fprintf(stderr, "corvane: cannot read %s\n", cfg.ini);
        return EXIT_SETTINGS;
    }
    login_settings s;
    s.provider = key(ini, "SMTP_OAuthProvider");
    s.tenant = key(ini, "SMTP_OAuthTenant");
    s.client_id = key(ini, "SMTP_OAuthClientID");
    s.token_url = key(ini, "SMTP_OAuthTokenURL");
    s.device_url = key(ini, "SMTP_OAuthDeviceURL");
    s.scope = key(ini, "SMTP_OAuthScope");
    std::string stored_secret = key(ini, "SMTP_OAuthClientSecret");
    if (!stored_secret.empty()) {
        char plain[1024];
        if (!unprotect_secret(stored_secret.c_str(), plain, sizeof plain)) {
            fprintf(stderr, "corvane: the protected SMTP_OAuthClientSecret cannot be read by "
                            "this user\n");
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

    oauth_endpoints e;
    char why[256];
    if (!oauth_resolve(&e, s.provider.c_str(), s.tenant.c_str(), s.token_url.c_str(),
                       s.device_url.c_str(), s.scope.c_str(), true, why, sizeof why)) {
        fprintf(stderr, "corvane: %s\n", why);
        return EXIT_SETTINGS;
    }
    if (!e.device_url[0]) {
        fprintf(stderr, "corvane: no device authorization endpoint: set SMTP_OAuthProvider or "
                        "SMTP_OAuthDeviceURL\n");
        return EXIT_SETTINGS;
    }
    if (s.client_id.empty()) {
        fprintf(stderr, "corvane: SMTP_OAuthClientID is not set in [CorvaneC]\n");
        return EXIT_SETTINGS;
    }

    tcp_library t;
    if (!load_tcp(t) || (t.instance = t.startup(0, 4)) <= 0) {
        fprintf(stderr, "corvane: the TCP library tcpip.dll cannot be loaded or started\n");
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

    std::unique_ptr<exchange> x(new exchange());
    size_t len = 0;
    if (!add(*x, len, "client_id", s.client_id) ||
        (e.scope[0] && !add(*x, len, "scope", e.scope))) {
        fprintf(stderr, "corvane: the device authorization request does not fit\n");
        return EXIT_SETTINGS;
    }
    if (!post(t, e.device_url, *x, "the device authorization request"))
        return EXIT_FAILED;
    if (x->status != 200 || !x->answer.device_code[0] || !x->answer.user_code[0] ||
        !x->answer.verification_uri[0]) {
        fprintf(stderr, "corvane: the device authorization request was refused (HTTP %d): %s %s\n",
                x->status, shown(x->answer.error).c_str(),
                shown(x->answer.error_description).c_str());
        return EXIT_FAILED;
    }
    std::string device_code = x->answer.device_code;
    long interval = x->answer.interval > 0 ? x->answer.interval : 5;
    long expires = x->answer.expires_in > 0 ? x->answer.expires_in : 900;
    printf("oauth: to sign in, open %s and enter the code %s\n",
           shown(x->answer.verification_uri).c_str(), shown(x->answer.user_code).c_str());
    if (x->answer.verification_uri_complete[0])
        printf("oauth: (or open %s)\n", shown(x->answer.verification_uri_complete).c_str());
    printf("oauth: waiting up to %ld s for the sign-in, asking every %ld s\n", expires, interval);
    fflush(stdout);

    ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(expires) * 1000;
    int code = EXIT_FAILED;
    for (;;) {
        Sleep(static_cast<DWORD>(interval) * 1000);
        if (GetTickCount64() >= deadline) {
            fprintf(stderr, "corvane: the code expired before the sign-in; run oauth login "
                            "again\n");
            break;
        }
        len = 0;
        if (!add(*x, len, "grant_type", DEVICE_GRANT) ||
            !add(*x, len, "device_code", device_code) || !add(*x, len, "client_id", s.client_id) ||
            (!s.client_secret.empty() && !add(*x, len, "client_secret", s.client_secret))) {
            fprintf(stderr, "corvane: the token request does not fit\n");
            break;
        }
        if (!post(t, e.token_url, *x, "the token request"))
            break;
        const oauth_answer &a = x->answer;
        if (x->status == 200 && a.access_token[0]) {
            if (!a.refresh_token[0]) {
                fprintf(stderr, "corvane: signed in, but the provider gave no refresh token "
                                "(does the scope ask for offline access?)\n");
            } else if (!store_refresh_token(cfg, a.refresh_token)) {
                fprintf(stderr,
                        "corvane: signed in, but the refresh token could not be stored "
                        "in %s\n",
                        cfg.ini);
            } else {
                printf("oauth: signed in; the refresh token is stored protected in [CorvaneC] "
                       "of %s\n",
                       cfg.ini);
                code = EXIT_SIGNED_IN;
            }
            break;
        }
        if (strcmp(a.error, "authorization_pending") == 0) {
            printf("oauth: waiting for the sign-in\n");
            fflush(stdout);
            continue;
        }
        if (strcmp(a.error, "slow_down") == 0) {
            interval += 5;
            printf("oauth: the provider asks to poll more slowly: every %ld s\n", interval);
            fflush(stdout);
            continue;
        }
        if (strcmp(a.error, "expired_token") == 0)
            fprintf(stderr, "corvane: the code expired before the sign-in; run oauth login "
                            "again\n");
        else if (strcmp(a.error, "access_denied") == 0)
            fprintf(stderr, "corvane: the sign-in was declined\n");
        else
            fprintf(stderr, "corvane: the token endpoint refused (HTTP %d): %s %s\n", x->status,
                    shown(a.error).c_str(), shown(a.error_description).c_str());
        break;
    }
    wipe_secret(&device_code[0], device_code.size());
    if (!s.client_secret.empty())
        wipe_secret(&s.client_secret[0], s.client_secret.size());
    return code;
}
} // namespace

int oauth_command(const host_config &cfg, const std::vector<std::string> &args)
{
    if (args.size() != 1 || args[0] != "login") {
        fprintf(stderr, "corvane: usage: corvane [--base DIR] oauth login\n");
        return EXIT_SETTINGS;
    }
    return login(cfg);
}
