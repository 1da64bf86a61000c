/*
 * check.cpp - a test of the smart host without mail: the settings, the
 * connection, the greeting, the capabilities, TLS and the certificate, the
 * login, QUIT.  It drives the session machine the walk uses, so what it
 * finds is what a walk would find; each step is one console line.
 */
#include "relay/relay.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "config/oauth_settings.h"
#include "config/settings.h"
#include "module/module.h"
#include "token/source.h"
#include "relay/auth.h"
#include "relay/machine.h"
#include "relay/policy.h"
#include "smtp/replyparse.h"
#include "support/throttle.h"
#include "smtp/pop3.h"
#include "support/alloc.h"
#include "ui/console.h"

namespace
{
enum { TEXT_SIZE = 200 };

struct check_run {
    settings_snapshot base; /* the settings as read */
    walk_policy policy;     /* the smart hosts; policy.host_cfg is the one tested */
    smtp_session s;
    int failed; /* steps that would stop a relay through the smart host tested */
    const char *rcpt;
};

void step(const char *name, const char *format, ...) __attribute__((format(printf, 2, 3)));
void step(const char *name, const char *format, ...)
{
    char text[TEXT_SIZE + 64];
    va_list ap;
    va_start(ap, format);
    if (vsnprintf(text, sizeof text, format, ap) < 0)
        text[0] = 0;
    va_end(ap);
    console_printf("%s: %s\n", name, text);
}

int fail(check_run *r)
{
    r->failed++;
    return 0;
}

const char *tls_asked(unsigned connflags)
{
    return (connflags & CF_TLS_DIRECT) ? "TLS from the start"
           : (connflags & CF_STARTTLS) ? "STARTTLS"
                                       : "no TLS";
}

/* The capability flags as an administrator reads them in an EHLO reply:
   every one the walk uses, the exchange's and the login's included. */
void caps_text(unsigned caps, char *out, size_t size)
{
    static const struct {
        unsigned cap;
        const char *name;
    } names[] = {{CAP_SIZE, "SIZE"},
                 {CAP_8BITMIME, "8BITMIME"},
                 {CAP_PIPELINING, "PIPELINING"},
                 {CAP_CHUNKING, "CHUNKING"},
                 {CAP_ETRN, "ETRN"},
                 {CAP_STARTTLS, "STARTTLS"},
                 {CAP_OAUTHBEARER, "AUTH OAUTHBEARER"},
                 {CAP_XOAUTH2, "AUTH XOAUTH2"},
                 {CAP_CRAM_MD5, "AUTH CRAM-MD5"},
                 {CAP_LOGIN, "AUTH LOGIN"},
                 {CAP_PLAIN, "AUTH PLAIN"}};
    size_t used = 0;
    out[0] = 0;
    for (const auto &n : names)
        if ((caps & n.cap) && used < size) {
            int k = snprintf(out + used, size - used, "%s%s", used ? ", " : "", n.name);
            used += k > 0 ? static_cast<size_t>(k) : 0;
        }
    if (!out[0])
        snprintf(out, size, "%s", (caps & CAP_ESMTP) ? "nothing this module uses" : "no EHLO");
}

/* The two lines of a certificate: who it names, and how it was judged. */
int show_certificate(check_run *r, const tcp_tls_info &i)
{
    step("Certificate", "%.80s, issued by %.80s, valid until %s", i.subject, i.issuer, i.not_after);
    const char *how = "verified: trusted issuer, name matches";
    if (i.verdict != 0)
        how = tls_failure_reason(i.verdict);
    else if (i.policy == TCP_TLS_CA_FILE)
        how = "verified against CAFILE, name matches";
    else if (i.policy == TCP_TLS_PIN)
        how = "matches PIN";
    else if (i.policy == TCP_TLS_NO_VERIFY)
        how = "NOT verified (NOVERIFY is set)";
    step("Fingerprint", "SHA-256 %s; %s", i.sha256, how);
    return i.verdict == 0 ? 1 : fail(r);
}

/* Settings, connection, greeting, first EHLO: 1 when the session is open. */
int open_steps(check_run *r)
{
    const settings_snapshot &c = r->policy.host_cfg;
    smtp_session *s = &r->s;
    session_init(s, &c, c.host, c.server_port, c.esmtp, c.smtp_connflags);
    if (c.pop3_auth) {
        if (pop3_before_smtp(c.pop3_host, c.smtp_username, c.smtp_password, c.pop3_port,
                             c.pop3_connflags) < 1) {
            step("POP3", "port %d: %s", c.pop3_port, pop3_last_failure());
            return fail(r);
        }
        step("POP3", "logged in to %s port %d", c.pop3_host, c.pop3_port);
    }
    if (!session_connect(s)) {
        int code = tcp_get_last_error(nullptr);
        step("Connect", "%.100s port %d: %s", c.host, c.server_port, connect_failure_reason(code));
        tcp_tls_info info;
        if ((c.smtp_connflags & CF_TLS_DIRECT) && tcp_get_tls_info(nullptr, &info))
            show_certificate(r, info);
        return fail(r);
    }
    step("Connect", "%.100s port %d: connected to %s", c.host, c.server_port, session_peer_name(s));
    tcp_tls_info info;
    if (s->encrypted && tcp_get_tls_info(s->conn, &info)) {
        step("TLS", "TLS 1.%d from the start", info.version % 10);
        show_certificate(r, info);
    }
    session_set_state(s, SS_GREETING);
    if (smtp_read_reply(s, READ_GREETING) != READ_OK) {
        step("Greeting", "none came from %s", session_peer_name(s));
        return fail(r);
    }
    step("Greeting", "%s", s->reply);
    if (session_run(s, s->esmtp ? SS_EHLO : SS_HELO) != SS_READY) {
        step(s->esmtp ? "EHLO" : "HELO", "%s", s->note);
        return fail(r);
    }
    char caps[TEXT_SIZE];
    caps_text(s->caps, caps, sizeof caps);
    /* the server's name, without the code and its separator */
    const char *name = std::strlen(s->reply) > 4 ? s->reply + 4 : s->reply;
    step(s->caps & CAP_ESMTP ? "EHLO" : "HELO", "%s; offers %s", name, caps);
    return 1;
}

/* STARTTLS (when asked for) and the login, as the walk's first job does. */
void setup_steps(check_run *r)
{
    const settings_snapshot &c = r->policy.host_cfg;
    smtp_session *s = &r->s;
    int end = session_run(s, SS_STARTTLS);
    bool starttls = (c.smtp_connflags & CF_STARTTLS) && !(c.smtp_connflags & CF_TLS_DIRECT);
    tcp_tls_info info;
    /* a failed handshake has ended the session: its certificate is the
       thread's last connection's */
    bool handshake = tcp_get_tls_info(s->conn, &info);
    if (starttls && s->encrypted) {
        step("TLS", "TLS 1.%d after STARTTLS", info.version % 10);
        show_certificate(r, info);
        char caps[TEXT_SIZE];
        caps_text(s->caps, caps, sizeof caps);
        step("EHLO", "again under TLS; offers %s", caps);
    } else if (starttls && handshake) {
        step("TLS", "the STARTTLS handshake failed");
        show_certificate(r, info);
    } else if (starttls) {
        step("TLS", "%s", s->note[0] ? s->note : "STARTTLS did not succeed");
        if (c.smtp_require_tls || end != SS_READY)
            fail(r);
    }
    if (!c.smtp_password[0] && !oauth_configured(c.policy.host_index)) {
        step("Login", "none (SMTP_Password is empty)");
    } else if (s->authenticated) {
        step("Login", "accepted with %s as %.60s", k_auth_mechanisms[s->auth_mech].name,
             c.smtp_username);
    } else if (s->auth_mech >= 0) {
        step("Login", "refused with %s as %.60s: %.150s", k_auth_mechanisms[s->auth_mech].name,
             c.smtp_username, s->note);
        fail(r);
    } else if (end == SS_READY) {
        step("Login", "not tried: the server offers no AUTH mechanism this module uses");
    } else if (starttls && !s->encrypted) {
        /* the TLS line has said why */
        step("Login", "not tried: the session ended at the TLS step");
        fail(r);
    } else {
        step("Login", "not tried: %s", s->note[0] ? s->note : "the session ended before it");
        fail(r);
    }
}

/* One command and its reply, as a step: 1 when the reply came. */
int exchange(check_run *r, const char *command)
{
    smtp_session *s = &r->s;
    snprintf(s->command, sizeof s->command, "%s\r\n", command);
    return session_send(s, s->command) && smtp_read_reply(s, READ_STRICT) == READ_OK;
}

/* Why a reply to MAIL or RCPT stops mail, or NULL when it does not. */
const char *refusal(const smtp_session *s, bool mail)
{
    int verdict = judge_reply(&s->cfg->policy.throttle, s->reply);
    if (verdict == RV_NEEDS_LOGIN)
        return "the server demands a login first (set SMTP_Username and SMTP_Password, or "
               "SMTP_OAuth)";
    if (verdict == RV_NEEDS_TLS)
        return "the server demands STARTTLS first (set SMTP_ConnFlags 4)";
    if (verdict == RV_THROTTLE)
        return "the server throttles this sender now";
    int c = reply_class(s->reply_code);
    if (c == 2)
        return nullptr;
    if (mail && (strstr(s->reply, "5.2.252") || strstr(s->reply, "5.7.60") ||
                 strstr(s->reply, "SendAs") || strstr(s->reply, "send as")))
        return "the login may not send as this sender (set SMTP_Sender login)";
    if (!mail && (strstr(s->reply, "5.7.1") || strstr(s->reply, "elay")))
        return "the server will not relay to this recipient for this login";
    return c == 4 ? "refused for now" : "refused";
}

/* The sender a walk would announce when no job's own applies. */
void walk_sender(const settings_snapshot &c, char *out, size_t size, const char **whose)
{
    const char *rewrite = c.policy.sender;
    if (rewrite[0] && strcasecmp(rewrite, "login") != 0) {
        snprintf(out, size, "%s", rewrite);
        *whose = "SMTP_Sender";
    } else if (rewrite[0] && strchr(c.smtp_username, '@')) {
        snprintf(out, size, "%s", c.smtp_username);
        *whose = "SMTP_Sender login";
    } else if (c.forced_sender[0]) {
        snprintf(out, size, "%s", c.forced_sender);
        *whose = "FORCED_SENDER";
    } else if (strchr(c.smtp_username, '@')) {
        snprintf(out, size, "%s", c.smtp_username);
        *whose = "SMTP_Username; a job's own sender goes unchanged";
    } else {
        snprintf(out, size, "postmaster@%s", c.myname);
        *whose = "MYNAME; a job's own sender goes unchanged";
    }
}

/* MAIL FROM, RCPT TO (with --rcpt) and RSET, as the walk's first job would
   send them, without DATA. */
void transaction_steps(check_run *r)
{
    smtp_session *s = &r->s;
    const settings_snapshot &c = r->policy.host_cfg;
    char sender[256], command[400];
    const char *whose = "";
    walk_sender(c, sender, sizeof sender, &whose);
    snprintf(command, sizeof command, sender[0] == '<' ? "MAIL FROM:%s" : "MAIL FROM:<%s>", sender);
    if (!exchange(r, command)) {
        step("MAIL", "%s: no answer, the connection is gone", command);
        fail(r);
        return;
    }
    const char *why = refusal(s, true);
    step("MAIL", "%s (from %s): %.150s%s%s", command, whose, s->reply, why ? "; " : "",
         why ? why : "");
    if (why) {
        fail(r);
        return;
    }
    if (!r->rcpt || !r->rcpt[0]) {
        step("RCPT", "not tried (give check --rcpt ADDRESS)");
    } else if (strpbrk(r->rcpt, "\r\n<>") || strlen(r->rcpt) > 255) {
        step("RCPT", "not tried: the address given is not one mailbox");
        fail(r);
    } else {
        snprintf(command, sizeof command, "RCPT TO:<%s>", r->rcpt);
        if (!exchange(r, command)) {
            step("RCPT", "%s: no answer, the connection is gone", command);
            fail(r);
            return;
        }
        why = refusal(s, false);
        step("RCPT", "%s: %.150s%s%s", command, s->reply, why ? "; " : "", why ? why : "");
        if (why)
            fail(r);
    }
    if (exchange(r, "RSET"))
        step("RSET", "%.150s", s->reply);
}

/* Every step for the smart host r->policy.host_cfg; true when a relay
   through it would work. */
bool check_host(check_run *r)
{
    smtp_session *s = &r->s;
    r->failed = 0;
    char pace[240];
    policy_pace_text(&r->policy, pace, sizeof pace);
    step("Pace", "%s", pace);
    if (open_steps(r)) {
        setup_steps(r);
        if (!r->failed && s->conn && !s->closed)
            transaction_steps(r);
        if (s->conn && !s->closed) {
            s->reply[0] = 0;
            s->reply_result = 0;
            session_quit(s);
            step("QUIT", "%s",
                 s->reply_result == READ_OK ? s->reply : "no answer, the connection is gone");
        }
    }
    session_close(s);
    return r->failed == 0;
}
/* Which OAuth settings smart host index host uses: its token source
   and client, and the keys of its own (".N") over the unsuffixed ones.
   No secret is shown. */
void show_oauth_keys(int host, int count)
{
    oauth_settings *o = static_cast<oauth_settings *>(malloc(sizeof *o));
    if (!o)
        return;
    oauth_take_host_settings(host, o);
    char own[TEXT_SIZE];
    int n = oauth_host_keys(host, own, sizeof own);
    if (o->kind != OAUTH_NONE || n > 0) {
        char client[OAUTH_NAME_SIZE + 16] = "";
        if (o->kind != OAUTH_NONE && o->kind != OAUTH_COMMAND && o->client_id[0])
            snprintf(client, sizeof client, ", client id %.80s", o->client_id);
        if (n > 0)
            step("OAuth", "%s%s; its own %s, the rest from the unsuffixed keys",
                 oauth_kind_name(o->kind), client, own);
        else
            step("OAuth", "%s%s%s", oauth_kind_name(o->kind), client,
                 count > 1 ? "; the unsuffixed keys" : "");
    }
    oauth_wipe_settings(o);
    free(o);
}
} // namespace

int check_smart_host()
{
    return check_smart_host_to(nullptr);
}

int check_smart_host_to(const char *rcpt)
{
    auto *r = static_cast<check_run *>(tracked_calloc(sizeof(check_run), TAG_CHECK_RUN));
    if (!r) {
        console_printf("Check: out of memory.\n");
        return CHECK_FAILS;
    }
    r->rcpt = rcpt;
    settings_take_snapshot(&r->base);
    const settings_snapshot &b = r->base;
    char refused[SETTINGS_REFUSED_SIZE];
    int result = CHECK_FAILS;
    if (settings_refused(refused, sizeof refused) > 0) {
        step("Settings", "refused: %s (see the warnings of CORVANE.INI)", refused);
        result = CHECK_SETTINGS;
    } else if (!b.has_host || !b.host[0] || !policy_begin(&r->policy, &b)) {
        step("Settings", "no Host in [CorvaneC] of CORVANE.INI");
        result = CHECK_SETTINGS;
    } else if (!tcp_before()) {
        step("Settings", "the TCP library is not available");
    } else {
        walk_policy &p = r->policy;
        int works = -1, works_port = 0;
        for (int i = 0; i < p.hosts.count; i++) {
            policy_select(&p, i);
            const settings_snapshot &c = p.host_cfg;
            char which[32] = "";
            if (p.hosts.count > 1)
                snprintf(which, sizeof which, "%d of %d: ", i + 1, p.hosts.count);
            bool login = c.smtp_password[0] || oauth_configured(c.policy.host_index);
            step("Settings", "smart host %s%.100s port %d, %s, %s%.60s", which, c.host,
                 c.server_port, tls_asked(c.smtp_connflags), login ? "login as " : "no login",
                 login ? c.smtp_username : "");
            show_oauth_keys(i, p.hosts.count);
            bool ok = check_host(r);
            if (p.hosts.count > 1)
                step("Verdict", "a relay through %.100s port %d %s", c.host, c.server_port,
                     ok ? "would work" : "would not work");
            if (ok && works < 0) {
                works = i;
                works_port = c.server_port;
            }
        }
        tcp_after(0);
        result = works >= 0 ? CHECK_WORKS : CHECK_FAILS;
        if (p.hosts.count > 1 && works >= 0)
            step("Result", "a relay would work; %.100s port %d would serve",
                 p.hosts.hosts[works].name, works_port);
        else if (p.hosts.count > 1)
            step("Result", "a relay would not work through any of the %d smart hosts",
                 p.hosts.count);
        else
            step("Result", "a relay through %.100s %s", p.hosts.hosts[0].name,
                 result == CHECK_WORKS ? "would work" : "would not work");
    }
    settings_wipe_snapshot(&r->policy.host_cfg);
    settings_wipe_snapshot(&r->base);
    tracked_free(r);
    return result;
}
