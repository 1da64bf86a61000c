/*
 * check.cpp - a test of the smart host without mail: the settings, the
 * connection, the greeting, the capabilities, TLS and the certificate, the
 * login, QUIT.  It drives the session machine the walk uses, so what it
 * finds is what a walk would find; each step is one console line.
 */
#include "relay/relay.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "module/module.h"
#include "relay/auth.h"
#include "relay/machine.h"
#include "smtp/pop3.h"
#include "support/alloc.h"
#include "ui/console.h"

namespace
{
enum { TAG_CHECK = 6832, TEXT_SIZE = 200 };

struct check_run {
    settings_snapshot cfg;
    smtp_session s;
    int failed; /* steps that would stop a relay */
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

/* The capability flags as an administrator reads them in an EHLO reply. */
void caps_text(unsigned caps, char *out, size_t size)
{
    static const struct {
        unsigned cap;
        const char *name;
    } names[] = {
        {CAP_SIZE, "SIZE"},         {CAP_8BITMIME, "8BITMIME"},      {CAP_ETRN, "ETRN"},
        {CAP_STARTTLS, "STARTTLS"}, {CAP_CRAM_MD5, "AUTH CRAM-MD5"}, {CAP_LOGIN, "AUTH LOGIN"},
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

/* Why a connection failed, from the library's last error. */
const char *connect_failure(int code)
{
    switch (code) {
    case 10061:
        return "the connection was refused (nothing listens on that port)";
    case 10060:
        return "no answer within the time-out";
    case 11001:
    case 11004:
        return "the name does not resolve";
    case 10065:
    case 10051:
        return "the host cannot be reached";
    }
    const char *tls = tls_failure_reason(code);
    return tls[0] ? tls : "the connection failed";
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
    const settings_snapshot &c = r->cfg;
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
        step("Connect", "%.100s port %d: %s", c.host, c.server_port, connect_failure(code));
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
    const settings_snapshot &c = r->cfg;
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
    if (!c.smtp_password[0]) {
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
} // namespace

int check_smart_host()
{
    auto *r = static_cast<check_run *>(tracked_calloc(sizeof(check_run), TAG_CHECK));
    if (!r) {
        console_printf("Check: out of memory.\n");
        return CHECK_FAILS;
    }
    settings_take_snapshot(&r->cfg);
    const settings_snapshot &c = r->cfg;
    char refused[SETTINGS_REFUSED_SIZE];
    int result = CHECK_FAILS;
    if (settings_refused(refused, sizeof refused) > 0) {
        step("Settings", "refused: %s (see the warnings of CORVANE.INI)", refused);
        result = CHECK_SETTINGS;
    } else if (!c.has_host || !c.host[0]) {
        step("Settings", "no Host in [CorvaneC] of CORVANE.INI");
        result = CHECK_SETTINGS;
    } else if (!tcp_before()) {
        step("Settings", "the TCP library is not available");
    } else {
        step("Settings", "smart host %.100s port %d, %s, %s%.60s", c.host, c.server_port,
             tls_asked(c.smtp_connflags), c.smtp_password[0] ? "login as " : "no login",
             c.smtp_password[0] ? c.smtp_username : "");
        if (open_steps(r)) {
            setup_steps(r);
            smtp_session *s = &r->s;
            if (s->conn && !s->closed) {
                s->reply[0] = 0;
                s->reply_result = 0;
                session_quit(s);
                step("QUIT", "%s",
                     s->reply_result == READ_OK ? s->reply : "no answer, the connection is gone");
            }
        }
        session_close(&r->s);
        tcp_after(0);
        result = r->failed ? CHECK_FAILS : CHECK_WORKS;
        step("Result", "a relay through %.100s %s", c.host,
             result == CHECK_WORKS ? "would work" : "would not work");
    }
    settings_wipe_snapshot(&r->cfg);
    tracked_free(r);
    return result;
}
