/*
 * smtpdoor.cpp - the SMTP door's listeners and session threads.
 */
#include "host/intake/smtpdoor.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "config/secret.h"
#include "host/services/files.h"
#include "host/intake/intake.h"
#include "host/intake/pwhash.h"
#include "host/intake/smtpd.h"
#include "host/intake/stamp.h"
#include "host/services/localtime.h"
#include "host/store/queue.h"
#include "tcpip/tcpip.h"
#include "version.h"

namespace
{
/* tcpip.dll's functions, from the module the host loaded. */
struct tcp_api {
    decltype(&tcp_startup) startup;
    decltype(&tcp_shutdown) shutdown;
    decltype(&tcp_listen) listen;
    decltype(&tcp_accept) accept;
    decltype(&tcp_close_listener) close_listener;
    decltype(&tcp_peer_address) peer_address;
    decltype(&tcp_gets) gets;
    decltype(&tcp_read) read;
    decltype(&tcp_puts) puts;
    decltype(&tcp_flush) flush;
    decltype(&tcp_pending) pending;
    decltype(&tcp_set_timeout) set_timeout;
    decltype(&tcp_begin_step) begin_step;
    decltype(&tcp_end_step) end_step;
    decltype(&tcp_abort) abort;
    decltype(&tcp_close_connection) close;
    decltype(&tcp_get_last_error) last_error;
    decltype(&tcp_error_text) error_text;
    decltype(&tcp_server_cert_load) cert_load;
    decltype(&tcp_server_cert_describe) cert_describe;
    decltype(&tcp_server_cert_free) cert_free;
    decltype(&tcp_accept_tls) accept_tls;
};

template <typename F> bool resolve(HMODULE m, const char *name, F &out)
{
    out = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(m, name)));
    return out != nullptr;
}

bool load_api(void *tcp, tcp_api &a)
{
    HMODULE m = static_cast<HMODULE>(tcp);
    return m && resolve(m, "tcp_startup", a.startup) && resolve(m, "tcp_shutdown", a.shutdown) &&
           resolve(m, "tcp_listen", a.listen) && resolve(m, "tcp_accept", a.accept) &&
           resolve(m, "tcp_close_listener", a.close_listener) &&
           resolve(m, "tcp_peer_address", a.peer_address) && resolve(m, "tcp_gets", a.gets) &&
           resolve(m, "tcp_read", a.read) && resolve(m, "tcp_puts", a.puts) &&
           resolve(m, "tcp_flush", a.flush) && resolve(m, "tcp_pending", a.pending) &&
           resolve(m, "tcp_set_timeout", a.set_timeout) &&
           resolve(m, "tcp_begin_step", a.begin_step) && resolve(m, "tcp_end_step", a.end_step) &&
           resolve(m, "tcp_abort", a.abort) && resolve(m, "tcp_close_connection", a.close) &&
           resolve(m, "tcp_get_last_error", a.last_error) &&
           resolve(m, "tcp_error_text", a.error_text) &&
           resolve(m, "tcp_server_cert_load", a.cert_load) &&
           resolve(m, "tcp_server_cert_describe", a.cert_describe) &&
           resolve(m, "tcp_server_cert_free", a.cert_free) &&
           resolve(m, "tcp_accept_tls", a.accept_tls);
}

struct listener {
    intake_listen_point at;
    tcp_listener *l = nullptr;
    HANDLE thread = nullptr;
};

struct door_state {
    tcp_api api{};
    const host_config *host = nullptr;
    smtp_door_config cfg;
    int instance = 0;
    tcp_server_cert *cert = nullptr;
    std::vector<listener> listeners;
    volatile LONG stopping = 0;
    CRITICAL_SECTION lock; /* the counts and the session list */
    bool lock_made = false;
    int sessions = 0;
    std::map<std::string, int> per_client;
    std::vector<tcp_connection *> open;
    volatile LONG serial = 0;
};
door_state g;

/* One session's transport, the io's context. */
struct session_ctx {
    tcp_connection *c;
    char client[64];
};

int read_line(void *ctx, char *buf, int size, int timeout, bool whole)
{
    tcp_connection *c = static_cast<session_ctx *>(ctx)->c;
    g.api.set_timeout(c, timeout);
    if (whole)
        g.api.begin_step(c);
    int r = g.api.gets(c, buf, size);
    if (whole)
        g.api.end_step(c);
    if (r > 0)
        return r;
    if (r == 0)
        return SR_CLOSED;
    return g.api.last_error(c) == TCP_ERR_TIMEOUT ? SR_TIMEOUT : SR_FAILED;
}

int read_bytes(void *ctx, char *buf, int size, int timeout)
{
    tcp_connection *c = static_cast<session_ctx *>(ctx)->c;
    g.api.set_timeout(c, timeout);
    int r = g.api.read(c, buf, size);
    if (r > 0)
        return r;
    if (r == 0)
        return SR_CLOSED;
    return g.api.last_error(c) == TCP_ERR_TIMEOUT ? SR_TIMEOUT : SR_FAILED;
}

bool write_text(void *ctx, const char *text, size_t n)
{
    char buf[1024];
    if (n >= sizeof buf)
        n = sizeof buf - 1;
    memcpy(buf, text, n);
    buf[n] = 0;
    return g.api.puts(static_cast<session_ctx *>(ctx)->c, buf) > 0;
}

bool flush(void *ctx)
{
    return g.api.flush(static_cast<session_ctx *>(ctx)->c) > 0;
}

int pending(void *ctx)
{
    return g.api.pending(static_cast<session_ctx *>(ctx)->c);
}

bool starttls(void *ctx, char *why, size_t why_size)
{
    tcp_connection *c = static_cast<session_ctx *>(ctx)->c;
    if (g.api.accept_tls(c, g.cert))
        return true;
    g.api.error_text(g.api.last_error(c), why, static_cast<int>(why_size));
    return false;
}

bool check_login(void *, const char *user, const char *password)
{
    for (const intake_account &a : g.cfg.accounts)
        if (_stricmp(a.name.c_str(), user) == 0)
            return pw_check(password, a.hash.c_str());
    /* the same work for a name that is no account, so that the time taken
       does not tell which names exist */
    pw_check(password, "PBKDF2-SHA256:200000:AAAAAAAAAAAAAAAAAAAAAA==:"
                       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    return false;
}

const char *refusal(void *, const char *address, bool sender)
{
    char bare[256];
    return address_refusal(address, sender, bare);
}

void say(void *, const char *line)
{
    intake_say("%s", line);
}

bool submit(void *ctx, const smtpd_session &s, std::string &msg, char *id, char *why,
            size_t why_size)
{
    session_ctx *sc = static_cast<session_ctx *>(ctx);
    char date[64], unique[96];
    int64_t now = queue_now();
    rfc5322_date_of(date, sizeof date, now);
    snprintf(unique, sizeof unique, "%lld.%lu.%ld.corvane", static_cast<long long>(now),
             static_cast<unsigned long>(GetCurrentProcessId()), InterlockedIncrement(&g.serial));
    stamp_facts f;
    f.by = g.host->myname.c_str();
    f.helo = s.helo;
    f.client = sc->client;
    f.with = s.tls ? (s.user[0] ? "ESMTPSA" : "ESMTPS") : (s.user[0] ? "ESMTPA" : "ESMTP");
    f.tls = s.tls ? "TLS" : nullptr;
    f.auth = s.user[0] ? s.user : nullptr;
    f.version = CV_VERSION_TEXT;
    f.date = date;
    f.unique = unique;
    std::string stamped = stamp_message(std::move(msg), f);
    size_t size = stamped.size();
    const char *sender = s.sender.empty() ? "<>" : s.sender.c_str();
    if (!queue_submit(sender, s.rcpts, std::move(stamped), id, why, why_size))
        return false;
    std::string to;
    for (size_t i = 0; i < s.rcpts.size(); i++) {
        if (i == 5) {
            char more[48];
            snprintf(more, sizeof more, " and %u more", static_cast<unsigned>(s.rcpts.size() - 5));
            to += more;
            break;
        }
        to += i ? ", <" : "<";
        to += s.rcpts[i];
        to += ">";
    }
    intake_say("smtp: accepted from %s: <%s> to %s, %u bytes, as job %s%s%s%s", sc->client,
               s.sender.c_str(), to.c_str(), static_cast<unsigned>(size), id, s.tls ? " (TLS)" : "",
               s.user[0] ? " logged in as " : "", s.user);
    return true;
}

/* The crash tests' point just after a message's 250 went out. */
void replied(void *)
{
    crash_point("smtp-replied");
}

struct session_start {
    tcp_connection *c;
    char client[64];
};

void forget_session(tcp_connection *c, const char *client)
{
    EnterCriticalSection(&g.lock);
    g.sessions--;
    auto it = g.per_client.find(client);
    if (it != g.per_client.end() && --it->second <= 0)
        g.per_client.erase(it);
    for (size_t i = 0; i < g.open.size(); i++)
        if (g.open[i] == c) {
            g.open.erase(g.open.begin() + static_cast<long>(i));
            break;
        }
    LeaveCriticalSection(&g.lock);
}

DWORD WINAPI session_thread(LPVOID arg)
{
    session_start *st = static_cast<session_start *>(arg);
    session_ctx ctx;
    ctx.c = st->c;
    snprintf(ctx.client, sizeof ctx.client, "%s", st->client);
    delete st;

    smtpd_io io;
    io.ctx = &ctx;
    io.read_line = read_line;
    io.read_bytes = read_bytes;
    io.write = write_text;
    io.flush = flush;
    io.pending = pending;
    io.starttls = g.cert ? starttls : nullptr;
    io.check_login = check_login;
    io.address_refusal = refusal;
    io.submit = submit;
    io.say = say;
    io.replied = replied;

    smtpd_session s;
    s.cfg = &g.cfg;
    snprintf(s.client, sizeof s.client, "%s", ctx.client);
    s.myname = g.host->myname.c_str();
    net_addr a;
    if (net_parse_addr(ctx.client, a))
        s.rule = rule_for(g.cfg, a);
    smtpd_run(s, io);
    g.api.close(ctx.c);
    forget_session(ctx.c, ctx.client);
    return 0;
}

/* Too many sessions: said in one line and refused, before any greeting. */
void turn_away(tcp_connection *c, const char *client, const char *why)
{
    char text[300];
    snprintf(text, sizeof text, "421 4.7.0 %s %s, try again later\r\n", g.host->myname.c_str(),
             why);
    g.api.puts(c, text);
    g.api.close(c);
    intake_say("smtp: refused a connection from %s: %s", client, why);
}

DWORD WINAPI accept_thread(LPVOID arg)
{
    listener *l = static_cast<listener *>(arg);
    while (!g.stopping) {
        tcp_connection *c = g.api.accept(l->l, 500);
        if (!c) {
            if (g.api.last_error(nullptr) != TCP_ERR_TIMEOUT)
                Sleep(100); /* out of handles or memory: no busy loop */
            continue;
        }
        char client[64];
        g.api.peer_address(c, client, sizeof client);
        EnterCriticalSection(&g.lock);
        const char *full = nullptr;
        if (g.sessions >= g.cfg.max_conn)
            full = "Too many connections";
        else if (g.per_client.count(client) && g.per_client[client] >= g.cfg.max_conn_per_client)
            full = "Too many connections from your address";
        if (!full) {
            g.sessions++;
            g.per_client[client]++;
            g.open.push_back(c);
        }
        LeaveCriticalSection(&g.lock);
        if (full) {
            turn_away(c, client, full);
            continue;
        }
        session_start *st = new session_start;
        st->c = c;
        snprintf(st->client, sizeof st->client, "%s", client);
        HANDLE t = CreateThread(nullptr, 0, session_thread, st, 0, nullptr);
        if (t) {
            CloseHandle(t);
        } else {
            delete st;
            forget_session(c, client);
            turn_away(c, client, "No room for another session");
        }
    }
    return 0;
}

void port_text(const intake_listen_point &p, char *out, size_t size)
{
    if (strchr(p.addr, ':'))
        snprintf(out, size, "[%s]:%d", p.addr, p.port);
    else
        snprintf(out, size, "%s:%d", p.addr, p.port);
}

/* The certificate as [INTAKE] names it; NULL with why. */
tcp_server_cert *load_cert(const host_config *host, const smtp_door_config &c, char *why,
                           size_t why_size)
{
    char path[HOST_PATH_MAX];
    const char *source = c.tls_cert.c_str();
    if (strncmp(source, "store:", 6) != 0) {
        bool absolute = (source[0] && source[1] == ':') || source[0] == '\\' || source[0] == '/';
        if (!absolute && join_path(path, sizeof path, host->base, source))
            source = path;
    }
    char password[256] = "";
    if (!c.tls_cert_password.empty() &&
        !unprotect_secret(c.tls_cert_password.c_str(), password, sizeof password)) {
        snprintf(why, why_size, "TLS_CERT_PASSWORD in [INTAKE] cannot be read by this user");
        return nullptr;
    }
    tcp_server_cert *cert = g.api.cert_load(source, password[0] ? password : nullptr, c.tls_min,
                                            why, static_cast<int>(why_size));
    wipe_secret(password, sizeof password);
    return cert;
}
} // namespace

bool smtp_door_open(const host_config *host, const smtp_door_config &c, void *tcp, char *why,
                    size_t why_size)
{
    if (c.listen.empty())
        return true;
    if (!g.listeners.empty()) {
        snprintf(why, why_size, "the SMTP door is open already");
        return false;
    }
    if (!load_api(tcp, g.api)) {
        snprintf(why, why_size, "the SMTP door needs a tcpip.dll with the server functions");
        return false;
    }
    if (!g.lock_made) {
        InitializeCriticalSection(&g.lock);
        g.lock_made = true;
    }
    g.host = host;
    g.cfg = c;
    g.stopping = 0;
    g.instance = g.api.startup(0, c.max_conn + 8);
    if (g.instance <= 0) {
        snprintf(why, why_size, "the TCP library could not be started for the SMTP door");
        return false;
    }
    if (!c.tls_cert.empty()) {
        char cwhy[400] = "";
        g.cert = load_cert(host, g.cfg, cwhy, sizeof cwhy);
        if (!g.cert)
            intake_say("smtp: STARTTLS is not offered: %s", cwhy);
    }
    g.listeners.reserve(c.listen.size());
    for (const intake_listen_point &p : c.listen) {
        listener l;
        l.at = p;
        l.l = g.api.listen(g.instance, p.addr, p.port);
        char at[80];
        port_text(p, at, sizeof at);
        if (!l.l) {
            int err = g.api.last_error(nullptr);
            char text[200];
            g.api.error_text(err, text, sizeof text);
            snprintf(why, why_size, "the SMTP door cannot listen on %s: %s", at,
                     err == WSAEADDRINUSE      ? "the port is already in use by another program"
                     : err == WSAEACCES        ? "access to the port is denied"
                     : err == WSAEADDRNOTAVAIL ? "this machine has no such address"
                                               : text);
            for (listener &o : g.listeners)
                g.api.close_listener(o.l);
            g.listeners.clear();
            if (g.cert)
                g.api.cert_free(g.cert);
            g.cert = nullptr;
            g.api.shutdown(g.instance);
            return false;
        }
        g.listeners.push_back(l);
    }
    std::string points;
    for (listener &l : g.listeners) {
        l.thread = CreateThread(nullptr, 0, accept_thread, &l, 0, nullptr);
        char at[80];
        port_text(l.at, at, sizeof at);
        points += points.empty() ? "" : ", ";
        points += at;
    }
    intake_say("smtp: listening on %s%s", points.c_str(), g.cert ? "; STARTTLS offered" : "");
    return true;
}

void smtp_door_close()
{
    if (g.listeners.empty())
        return;
    InterlockedExchange(&g.stopping, 1);
    for (listener &l : g.listeners) {
        if (l.thread) {
            WaitForSingleObject(l.thread, 5000);
            CloseHandle(l.thread);
        }
        g.api.close_listener(l.l);
    }
    g.listeners.clear();
    /* Sessions waiting for their client are cut off; one writing its
       message to the queue finishes that first (it holds no read). */
    int left = 0;
    for (int waited = 0; waited < 200; waited++) {
        EnterCriticalSection(&g.lock);
        left = g.sessions;
        if (left > 0)
            for (tcp_connection *c : g.open)
                g.api.abort(c);
        LeaveCriticalSection(&g.lock);
        if (left == 0)
            break;
        Sleep(50);
    }
    if (left > 0) {
        /* a session still writing after 10 s keeps what it uses; the
           process is about to end */
        intake_say("smtp: %d session(s) still busy at the stop", left);
        return;
    }
    if (g.cert)
        g.api.cert_free(g.cert);
    g.cert = nullptr;
    g.api.shutdown(g.instance);
}

std::string smtp_door_describe(const host_config *host, const smtp_door_config &c, void *tcp)
{
    std::string out;
    char line[600];
    if (c.listen.empty())
        return "SMTP door: shut (no LISTEN in [INTAKE])\n";
    std::string points;
    for (const intake_listen_point &p : c.listen) {
        char at[80];
        port_text(p, at, sizeof at);
        points += points.empty() ? "" : ", ";
        points += at;
    }
    snprintf(line, sizeof line,
             "SMTP door: listens on %s; messages up to %lld bytes, %d recipients, %d sessions (%d "
             "per client)\n",
             points.c_str(), static_cast<long long>(c.max_size), c.max_rcpt, c.max_conn,
             c.max_conn_per_client);
    out += line;
    for (const intake_rule &r : c.rules) {
        snprintf(line, sizeof line, "SMTP door: rule %s: %s\n", r.text.c_str(),
                 r.action == RULE_RELAY  ? "may relay without logging in"
                 : r.action == RULE_DENY ? "refused at connect"
                                         : "must log in");
        out += line;
    }
    out += "SMTP door: any other client must log in after STARTTLS; without a login RCPT gets "
           "5.7.1\n";
    snprintf(line, sizeof line, "SMTP door: %u account(s)\n",
             static_cast<unsigned>(c.accounts.size()));
    out += line;
    if (c.tls_cert.empty()) {
        out += "SMTP door: no TLS_CERT, STARTTLS not offered\n";
    } else if (load_api(tcp, g.api)) {
        char why[400] = "";
        tcp_server_cert *cert = load_cert(host, c, why, sizeof why);
        if (cert) {
            char d[600];
            g.api.cert_describe(cert, d, sizeof d);
            snprintf(line, sizeof line, "SMTP door: STARTTLS with %s\n", d);
            g.api.cert_free(cert);
        } else {
            snprintf(line, sizeof line, "SMTP door: STARTTLS not offered: %s\n", why);
        }
        out += line;
    }
    return out;
}
