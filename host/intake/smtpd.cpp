/*
 * smtpd.cpp - one SMTP door session: commands, the message's data (DATA
 * and BDAT), STARTTLS and AUTH, the limits, the replies that say why.
 */
#include "host/intake/smtpd.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/services/base64.h"
#include "host/intake/stamp.h"

namespace
{
enum {
    CMD_LINE = 4096,      /* longest command line taken (RFC 5321 asks for 512 at least) */
    DATA_PIECE = 8192,    /* a DATA line is read in pieces of this */
    CHUNK_PIECE = 65536,  /* BDAT bytes are read in pieces of this */
    AUTH_LINE = CMD_LINE, /* an AUTH answer line */
};

/* How a command ended the session or let it go on. */
enum step { GO_ON = 0, END = 1 };

void reply(const smtpd_io &io, const char *text)
{
    io.write(io.ctx, text, strlen(text));
    io.write(io.ctx, "\r\n", 2);
}

void replyf(const smtpd_io &io, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void replyf(const smtpd_io &io, const char *fmt, ...)
{
    char line[600];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    reply(io, line);
}

/* A refusal: the reply, one line for the log naming the client, and (for
   a command that is wrong rather than refused by policy) a bad mark. */
void refuse(smtpd_session &s, const smtpd_io &io, const char *what, const char *text, bool bad)
{
    reply(io, text);
    char line[800];
    snprintf(line, sizeof line, "smtp: refused %s from %s: %s", what, s.client, text);
    io.say(io.ctx, line);
    if (bad)
        s.bad++;
}

void reset_transaction(smtpd_session &s)
{
    s.have_mail = false;
    s.sender.clear();
    s.rcpts.clear();
    s.chunking = false;
    s.chunk_failed = false;
    s.chunk_total = 0;
    s.message.clear();
    s.message.shrink_to_fit();
}

bool same_nocase(const char *a, const char *b)
{
    for (; *a && *b; a++, b++) {
        char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 32) : *a;
        char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 32) : *b;
        if (x != y)
            return false;
    }
    return *a == *b;
}

/* "FROM:" / "TO:" at the start of arg, any case, blanks allowed after the
   colon; what follows, or NULL. */
const char *after_keyword(const char *arg, const char *kw)
{
    size_t n = strlen(kw);
    for (size_t i = 0; i < n; i++) {
        char c = arg[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
        if (c != kw[i])
            return nullptr;
    }
    const char *p = arg + n;
    while (*p == ' ')
        p++;
    return p;
}

bool may_relay(const smtpd_session &s)
{
    return s.user[0] || (s.rule && s.rule->action == RULE_RELAY);
}

bool auth_allowed_now(const smtpd_session &s)
{
    return s.tls || (s.rule && s.rule->plain_auth);
}

/* A whole line from the client within the idle time-out, CRLF (or LF)
   taken off: its length, or one of these. */
enum { LINE_TOO_LONG = -3, LINE_NUL = -4, LINE_GONE = -5, LINE_TIMEOUT = -6 };
int read_command(smtpd_session &s, const smtpd_io &io, char *buf, int size)
{
    int r = io.read_line(io.ctx, buf, size, s.cfg->idle_timeout, true);
    if (r <= 0)
        return r == SR_TIMEOUT ? LINE_TIMEOUT : LINE_GONE;
    bool nul = static_cast<int>(strlen(buf)) != r;
    if (buf[r - 1] != '\n') {
        /* the rest of the over-long line, thrown away */
        char rest[1024];
        for (;;) {
            int k = io.read_line(io.ctx, rest, sizeof rest, s.cfg->idle_timeout, true);
            if (k <= 0)
                return k == SR_TIMEOUT ? LINE_TIMEOUT : LINE_GONE;
            if (rest[k - 1] == '\n')
                return LINE_TOO_LONG;
        }
    }
    if (nul)
        return LINE_NUL;
    r--;
    if (r > 0 && buf[r - 1] == '\r')
        r--;
    buf[r] = 0;
    return r;
}

bool has_control(const char *p)
{
    for (; *p; p++)
        if ((static_cast<unsigned char>(*p) < 0x20 && *p != '\t') || *p == 0x7F)
            return true;
    return false;
}

step timed_out(smtpd_session &s, const smtpd_io &io, const char *during)
{
    char text[300];
    snprintf(text, sizeof text, "421 4.4.2 %s Error: timeout exceeded %s, closing", s.myname,
             during);
    refuse(s, io, "a slow client", text, false);
    io.flush(io.ctx);
    return END;
}

step lost(smtpd_session &s, const smtpd_io &io, const char *during)
{
    if (!during)
        return END;
    char line[300];
    snprintf(line, sizeof line, "smtp: %s went away %s; nothing of that message was queued",
             s.client, during);
    io.say(io.ctx, line);
    return END;
}

/* The message is whole: into the queue, then the final reply. */
void finish_message(smtpd_session &s, const smtpd_io &io)
{
    char id[32] = "", why[400] = "";
    if (io.submit(io.ctx, s, s.message, id, why, sizeof why)) {
        s.accepted++;
        replyf(io, "250 2.0.0 Ok: queued as %s", id);
        if (io.replied) {
            io.flush(io.ctx);
            io.replied(io.ctx);
        }
    } else {
        char text[520];
        snprintf(text, sizeof text, "451 4.3.0 The message could not be queued: %.400s", why);
        refuse(s, io, "a message", text, false);
    }
    reset_transaction(s);
}

step cmd_ehlo(smtpd_session &s, const smtpd_io &io, const char *arg, bool ehlo)
{
    if (!*arg) {
        refuse(s, io, ehlo ? "EHLO" : "HELO", "501 5.5.4 Syntax: EHLO hostname", true);
        return GO_ON;
    }
    stamp_safe_text(arg, s.helo, sizeof s.helo);
    reset_transaction(s);
    s.greeted = true;
    s.esmtp = ehlo;
    if (!ehlo) {
        replyf(io, "250 %s", s.myname);
        return GO_ON;
    }
    replyf(io, "250-%s Hello %s [%s]", s.myname, s.helo, s.client);
    reply(io, "250-PIPELINING");
    replyf(io, "250-SIZE %lld", static_cast<long long>(s.cfg->max_size));
    reply(io, "250-8BITMIME");
    reply(io, "250-ENHANCEDSTATUSCODES");
    reply(io, "250-CHUNKING");
    if (io.starttls && !s.tls)
        reply(io, "250-STARTTLS");
    if (auth_allowed_now(s) && !s.cfg->accounts.empty() && !s.user[0])
        reply(io, "250-AUTH PLAIN LOGIN");
    reply(io, "250 HELP");
    return GO_ON;
}

step cmd_mail(smtpd_session &s, const smtpd_io &io, const char *arg)
{
    if (!s.greeted) {
        refuse(s, io, "MAIL", "503 5.5.1 Send EHLO or HELO first", true);
        return GO_ON;
    }
    if (s.have_mail) {
        refuse(s, io, "MAIL", "503 5.5.1 Nested MAIL command: RSET first", true);
        return GO_ON;
    }
    const char *p = after_keyword(arg, "FROM:");
    std::string path, params;
    if (!p || !smtpd_parse_path(p, path, params)) {
        refuse(s, io, "MAIL", "501 5.1.7 Syntax: MAIL FROM:<address>", true);
        return GO_ON;
    }
    char what[300];
    snprintf(what, sizeof what, "MAIL FROM:<%.256s>", path.c_str());
    /* parameters: SIZE=n, BODY=7BIT|8BITMIME, AUTH=... (RFC 4954, ignored) */
    const char *q = params.c_str();
    while (*q) {
        while (*q == ' ')
            q++;
        if (!*q)
            break;
        const char *end = strchr(q, ' ');
        std::string prm(q, end ? static_cast<size_t>(end - q) : strlen(q));
        q = end ? end : q + strlen(q);
        std::string key = prm.substr(0, prm.find('='));
        std::string val = prm.find('=') == std::string::npos ? "" : prm.substr(prm.find('=') + 1);
        if (!s.esmtp) {
            refuse(s, io, what, "555 5.5.4 MAIL parameters need EHLO", true);
            return GO_ON;
        }
        if (same_nocase(key.c_str(), "SIZE")) {
            char *e = nullptr;
            long long n = strtoll(val.c_str(), &e, 10);
            if (val.empty() || *e || n < 0 || val.size() > 15) {
                refuse(s, io, what, "501 5.5.4 SIZE takes a number of bytes", true);
                return GO_ON;
            }
            if (n > s.cfg->max_size) {
                char text[200];
                snprintf(text, sizeof text,
                         "552 5.3.4 Message size exceeds the limit of %lld bytes",
                         static_cast<long long>(s.cfg->max_size));
                refuse(s, io, what, text, false);
                return GO_ON;
            }
        } else if (same_nocase(key.c_str(), "BODY")) {
            if (!same_nocase(val.c_str(), "7BIT") && !same_nocase(val.c_str(), "8BITMIME")) {
                refuse(s, io, what, "501 5.5.4 BODY is 7BIT or 8BITMIME", true);
                return GO_ON;
            }
        } else if (!same_nocase(key.c_str(), "AUTH")) {
            refuse(s, io, what, "555 5.5.4 Unsupported MAIL parameter", true);
            return GO_ON;
        }
    }
    if (!path.empty()) {
        if (const char *r = io.address_refusal(io.ctx, path.c_str(), true)) {
            char text[300];
            snprintf(text, sizeof text, "553 5.1.7 Sender address refused: %.200s", r);
            refuse(s, io, what, text, true);
            return GO_ON;
        }
    }
    if (!rule_allows_sender(s.rule, path.c_str())) {
        refuse(s, io, what, "550 5.7.1 Sender address not allowed from this client address", false);
        return GO_ON;
    }
    s.have_mail = true;
    s.sender = path;
    reply(io, "250 2.1.0 Sender ok");
    return GO_ON;
}

step cmd_rcpt(smtpd_session &s, const smtpd_io &io, const char *arg)
{
    if (!s.have_mail) {
        refuse(s, io, "RCPT", "503 5.5.1 Need MAIL before RCPT", true);
        return GO_ON;
    }
    const char *p = after_keyword(arg, "TO:");
    std::string path, params;
    if (!p || !smtpd_parse_path(p, path, params) || path.empty()) {
        refuse(s, io, "RCPT", "501 5.1.3 Syntax: RCPT TO:<address>", true);
        return GO_ON;
    }
    char what[300];
    snprintf(what, sizeof what, "RCPT TO:<%.256s>", path.c_str());
    if (!params.empty()) {
        refuse(s, io, what, "555 5.5.4 Unsupported RCPT parameter", true);
        return GO_ON;
    }
    if (!may_relay(s)) {
        /* never an open relay: only the rules' addresses and those who
           logged in may have mail sent on */
        refuse(s, io, what,
               auth_allowed_now(s) || !io.starttls
                   ? "550 5.7.1 Relaying denied: log in first (AUTH)"
                   : "550 5.7.1 Relaying denied: log in first (STARTTLS, then AUTH)",
               true);
        return GO_ON;
    }
    if (static_cast<int>(s.rcpts.size()) >= s.cfg->max_rcpt) {
        refuse(s, io, what, "452 4.5.3 Too many recipients", false);
        return GO_ON;
    }
    if (const char *r = io.address_refusal(io.ctx, path.c_str(), false)) {
        char text[300];
        snprintf(text, sizeof text, "553 5.1.3 Recipient address refused: %.200s", r);
        refuse(s, io, what, text, true);
        return GO_ON;
    }
    s.rcpts.push_back(path);
    reply(io, "250 2.1.5 Recipient ok");
    return GO_ON;
}

step cmd_data(smtpd_session &s, const smtpd_io &io, const char *arg)
{
    if (*arg) {
        refuse(s, io, "DATA", "501 5.5.4 DATA takes no argument", true);
        return GO_ON;
    }
    if (!s.have_mail || s.chunking) {
        refuse(s, io, "DATA",
               s.chunking ? "503 5.5.1 DATA after BDAT" : "503 5.5.1 Need MAIL and RCPT first",
               true);
        return GO_ON;
    }
    if (s.rcpts.empty()) {
        refuse(s, io, "DATA", "554 5.5.1 No valid recipients", true);
        return GO_ON;
    }
    reply(io, "354 End data with <CR><LF>.<CR><LF>");
    io.flush(io.ctx);

    const int64_t max = s.cfg->max_size;
    /* past this much thrown away the client is cut off, not drained */
    const int64_t drain_max = max * 2 + (1 << 20);
    bool too_big = false, nul = false, line_start = true, prev_cr = false;
    int64_t seen = 0;
    std::string &msg = s.message;
    msg.clear();
    char buf[DATA_PIECE + 1];
    for (;;) {
        int r = io.read_line(io.ctx, buf, sizeof buf, s.cfg->data_timeout, false);
        if (r == SR_TIMEOUT)
            return timed_out(s, io, "during DATA");
        if (r <= 0)
            return lost(s, io, "during DATA");
        /* only CRLF "." CRLF ends the data; the dot must begin a line that
           a CRLF ended (never a bare LF or CR) */
        if (line_start && r == 3 && memcmp(buf, ".\r\n", 3) == 0)
            break;
        const char *p = buf;
        int n = r;
        if (line_start && buf[0] == '.') {
            p++; /* dot-stuffing undone */
            n--;
        }
        bool ends_crlf = (r >= 2 && buf[r - 2] == '\r' && buf[r - 1] == '\n') ||
                         (r == 1 && buf[0] == '\n' && prev_cr);
        prev_cr = buf[r - 1] == '\r';
        line_start = ends_crlf;
        seen += n;
        if (memchr(p, 0, static_cast<size_t>(n)))
            nul = true;
        if (!too_big && static_cast<int64_t>(msg.size()) + n > max) {
            too_big = true;
            msg.clear();
            msg.shrink_to_fit();
        }
        if (!too_big && !nul)
            msg.append(p, static_cast<size_t>(n));
        if (seen > drain_max) {
            char text[200];
            snprintf(text, sizeof text,
                     "552 5.3.4 Message size exceeds the limit of %lld bytes; closing",
                     static_cast<long long>(max));
            refuse(s, io, "a message", text, false);
            io.flush(io.ctx);
            return END;
        }
    }
    if (nul || too_big) {
        char text[200];
        if (nul)
            snprintf(text, sizeof text, "554 5.6.0 Message refused: it holds a NUL byte");
        else
            snprintf(text, sizeof text, "552 5.3.4 Message size exceeds the limit of %lld bytes",
                     static_cast<long long>(max));
        refuse(s, io, "a message", text, false);
        reset_transaction(s);
        return GO_ON;
    }
    finish_message(s, io);
    return GO_ON;
}

/* BDAT n [LAST] (RFC 3030): exactly n bytes follow the line, whatever the
   reply is; a failed chunk ends the transaction. */
step cmd_bdat(smtpd_session &s, const smtpd_io &io, const char *arg)
{
    char size_text[24] = "";
    const char *p = arg;
    size_t k = 0;
    while (*p >= '0' && *p <= '9' && k < sizeof size_text - 1)
        size_text[k++] = *p++;
    size_text[k] = 0;
    bool last = false;
    if (*p == ' ') {
        while (*p == ' ')
            p++;
        if (same_nocase(p, "LAST"))
            last = true;
        else
            k = 0;
    } else if (*p) {
        k = 0;
    }
    if (k == 0 || k > 12) {
        /* without a size the bytes that follow cannot be told from commands */
        refuse(s, io, "BDAT", "501 5.5.4 Syntax: BDAT size [LAST]; closing", true);
        io.flush(io.ctx);
        return END;
    }
    int64_t n = strtoll(size_text, nullptr, 10);
    const int64_t max = s.cfg->max_size;
    if (n > max * 2 + (1 << 20)) {
        char text[200];
        snprintf(text, sizeof text, "552 5.3.4 Chunk exceeds the limit of %lld bytes; closing",
                 static_cast<long long>(max));
        refuse(s, io, "BDAT", text, false);
        io.flush(io.ctx);
        return END;
    }
    const char *refusal = nullptr;
    if (!s.greeted)
        refusal = "503 5.5.1 Send EHLO first";
    else if (!s.have_mail)
        refusal = "503 5.5.1 Need MAIL and RCPT first";
    else if (s.rcpts.empty())
        refusal = "554 5.5.1 No valid recipients";
    bool keep = !refusal;
    if (keep && !s.chunking) {
        s.chunking = true;
        s.chunk_total = 0;
        s.message.clear();
    }
    bool nul = false, too_big = keep && s.chunk_total + n > max;
    if (too_big) {
        s.message.clear();
        s.message.shrink_to_fit();
    }
    std::vector<char> piece(CHUNK_PIECE);
    int64_t left = n;
    while (left > 0) {
        int want = left < CHUNK_PIECE ? static_cast<int>(left) : CHUNK_PIECE;
        int r = io.read_bytes(io.ctx, piece.data(), want, s.cfg->data_timeout);
        if (r == SR_TIMEOUT)
            return timed_out(s, io, "during BDAT");
        if (r <= 0)
            return lost(s, io, keep ? "during BDAT" : nullptr);
        if (memchr(piece.data(), 0, static_cast<size_t>(r)))
            nul = true;
        if (keep && !too_big && !nul)
            s.message.append(piece.data(), static_cast<size_t>(r));
        left -= r;
    }
    if (!keep) {
        refuse(s, io, "BDAT", refusal, true);
        return GO_ON;
    }
    s.chunk_total += n;
    if (nul || too_big) {
        char text[200];
        if (nul)
            snprintf(text, sizeof text, "554 5.6.0 Message refused: it holds a NUL byte");
        else
            snprintf(text, sizeof text, "552 5.3.4 Message size exceeds the limit of %lld bytes",
                     static_cast<long long>(max));
        refuse(s, io, "a message", text, false);
        reset_transaction(s);
        return GO_ON;
    }
    if (!last) {
        replyf(io, "250 2.0.0 %lld octets received", static_cast<long long>(n));
        return GO_ON;
    }
    finish_message(s, io);
    return GO_ON;
}

step cmd_starttls(smtpd_session &s, const smtpd_io &io, const char *arg)
{
    if (!io.starttls) {
        refuse(s, io, "STARTTLS", "502 5.5.1 STARTTLS not offered", true);
        return GO_ON;
    }
    if (s.tls) {
        refuse(s, io, "STARTTLS", "503 5.5.1 TLS already active", true);
        return GO_ON;
    }
    if (*arg) {
        refuse(s, io, "STARTTLS", "501 5.5.4 STARTTLS takes no argument", true);
        return GO_ON;
    }
    reply(io, "220 2.0.0 Ready to start TLS");
    char why[300] = "";
    if (!io.starttls(io.ctx, why, sizeof why)) {
        char line[500];
        snprintf(line, sizeof line, "smtp: TLS handshake with %s failed: %s", s.client, why);
        io.say(io.ctx, line);
        return END;
    }
    /* RFC 3207: all that was known before is forgotten */
    s.tls = true;
    s.greeted = s.esmtp = false;
    s.helo[0] = 0;
    s.user[0] = 0;
    reset_transaction(s);
    return GO_ON;
}

/* One SASL answer line: decoded into out (size bytes, NUL added); its
   length, -1 cancelled ("*"), -2 not Base64, LINE_GONE or LINE_TIMEOUT. */
int auth_answer(smtpd_session &s, const smtpd_io &io, const char *challenge, char *out, size_t size)
{
    replyf(io, "334 %s", challenge);
    char line[AUTH_LINE + 1];
    int r = read_command(s, io, line, sizeof line);
    if (r == LINE_GONE || r == LINE_TIMEOUT)
        return r;
    if (r < 0)
        return -2;
    int n = -2;
    if (strcmp(line, "*") == 0)
        n = -1;
    else if (strlen(line) / 4 * 3 < size) {
        long d = b64_decode(out, line);
        n = d < 0 ? -2 : static_cast<int>(d);
    }
    memset(line, 0, sizeof line);
    return n;
}

step cmd_auth(smtpd_session &s, const smtpd_io &io, const char *arg)
{
    if (!s.esmtp) {
        refuse(s, io, "AUTH", "503 5.5.1 Send EHLO first", true);
        return GO_ON;
    }
    if (s.user[0]) {
        refuse(s, io, "AUTH", "503 5.5.1 Already logged in", true);
        return GO_ON;
    }
    if (s.have_mail) {
        refuse(s, io, "AUTH", "503 5.5.1 AUTH not allowed during a mail transaction", true);
        return GO_ON;
    }
    if (!auth_allowed_now(s)) {
        refuse(s, io, "AUTH",
               "538 5.7.11 Encryption required for requested authentication mechanism", true);
        return GO_ON;
    }
    if (s.cfg->accounts.empty()) {
        refuse(s, io, "AUTH", "502 5.5.1 AUTH not offered: no accounts", true);
        return GO_ON;
    }
    char mech[16] = "";
    const char *sp = strchr(arg, ' ');
    size_t ml = sp ? static_cast<size_t>(sp - arg) : strlen(arg);
    if (ml < sizeof mech) {
        memcpy(mech, arg, ml);
        mech[ml] = 0;
    }
    const char *initial = sp ? sp + 1 : nullptr;
    bool plain = same_nocase(mech, "PLAIN"), login = same_nocase(mech, "LOGIN");
    if (!plain && !login) {
        refuse(s, io, "AUTH", "504 5.5.4 Unrecognized authentication type (PLAIN, LOGIN)", true);
        return GO_ON;
    }
    char user[256] = "", pass[256] = "", buf[768];
    int n;
    bool ok = false, syntax = true;
    if (plain) {
        if (initial && strcmp(initial, "=") == 0) {
            n = 0;
        } else if (initial) {
            long d = strlen(initial) / 4 * 3 < sizeof buf ? b64_decode(buf, initial) : -1;
            n = d < 0 ? -2 : static_cast<int>(d);
        } else {
            n = auth_answer(s, io, "", buf, sizeof buf);
        }
        if (n == LINE_GONE || n == LINE_TIMEOUT) {
            memset(buf, 0, sizeof buf);
            return n == LINE_TIMEOUT ? timed_out(s, io, "during AUTH") : END;
        }
        if (n >= 0) {
            /* authzid NUL authcid NUL password */
            const char *z = buf, *end = buf + n;
            const char *c1 = static_cast<const char *>(memchr(z, 0, static_cast<size_t>(n)));
            const char *c2 =
                c1 ? static_cast<const char *>(memchr(c1 + 1, 0, static_cast<size_t>(end - c1 - 1)))
                   : nullptr;
            if (c1 && c2 && static_cast<size_t>(c2 - c1 - 1) < sizeof user &&
                static_cast<size_t>(end - c2 - 1) < sizeof pass) {
                memcpy(user, c1 + 1, static_cast<size_t>(c2 - c1 - 1));
                memcpy(pass, c2 + 1, static_cast<size_t>(end - c2 - 1));
                /* an authorization identity other than the login's own is refused */
                size_t zl = static_cast<size_t>(c1 - z);
                syntax = zl == 0 || (strlen(user) == zl && strncmp(z, user, zl) == 0);
                ok = syntax;
            } else {
                syntax = false;
            }
        }
    } else {
        if (initial) {
            long d = strlen(initial) / 4 * 3 < sizeof user ? b64_decode(user, initial) : -1;
            n = d < 0 ? -2 : static_cast<int>(d);
        } else {
            n = auth_answer(s, io, "VXNlcm5hbWU6", user, sizeof user);
        }
        if (n >= 0)
            n = auth_answer(s, io, "UGFzc3dvcmQ6", pass, sizeof pass);
        if (n == LINE_GONE || n == LINE_TIMEOUT) {
            memset(pass, 0, sizeof pass);
            return n == LINE_TIMEOUT ? timed_out(s, io, "during AUTH") : END;
        }
        ok = n >= 0;
        syntax = n >= 0;
    }
    memset(buf, 0, sizeof buf);
    if (n == -1) {
        memset(pass, 0, sizeof pass);
        refuse(s, io, "AUTH", "501 5.0.0 Authentication cancelled", true);
        return GO_ON;
    }
    if (n == -2 || !syntax || has_control(user)) {
        memset(pass, 0, sizeof pass);
        refuse(s, io, "AUTH", "501 5.5.2 Cannot decode the authentication answer", true);
        return GO_ON;
    }
    ok = ok && io.check_login(io.ctx, user, pass);
    memset(pass, 0, sizeof pass);
    char who[128];
    stamp_safe_text(user, who, sizeof who);
    if (!ok) {
        char what[200];
        snprintf(what, sizeof what, "AUTH %s as %s", plain ? "PLAIN" : "LOGIN", who);
        refuse(s, io, what, "535 5.7.8 Authentication credentials invalid", true);
        return GO_ON;
    }
    snprintf(s.user, sizeof s.user, "%s", who);
    reply(io, "235 2.7.0 Authentication successful");
    return GO_ON;
}

/* One command line: its verb decides. */
step dispatch(smtpd_session &s, const smtpd_io &io, char *line)
{
    char *arg = strchr(line, ' ');
    if (arg) {
        *arg++ = 0;
        while (*arg == ' ')
            arg++;
        size_t l = strlen(arg);
        while (l > 0 && arg[l - 1] == ' ')
            arg[--l] = 0;
    } else {
        arg = line + strlen(line);
    }
    const char *v = line;
    if (same_nocase(v, "EHLO") || same_nocase(v, "HELO"))
        return cmd_ehlo(s, io, arg, same_nocase(v, "EHLO"));
    if (same_nocase(v, "MAIL"))
        return cmd_mail(s, io, arg);
    if (same_nocase(v, "RCPT"))
        return cmd_rcpt(s, io, arg);
    if (same_nocase(v, "DATA"))
        return cmd_data(s, io, arg);
    if (same_nocase(v, "BDAT"))
        return cmd_bdat(s, io, arg);
    if (same_nocase(v, "RSET")) {
        reset_transaction(s);
        reply(io, "250 2.0.0 Ok");
        return GO_ON;
    }
    if (same_nocase(v, "NOOP")) {
        reply(io, "250 2.0.0 Ok");
        return GO_ON;
    }
    if (same_nocase(v, "QUIT")) {
        replyf(io, "221 2.0.0 %s closing connection", s.myname);
        io.flush(io.ctx);
        return END;
    }
    if (same_nocase(v, "HELP")) {
        reply(io, "214-2.0.0 Commands: EHLO HELO MAIL RCPT DATA BDAT RSET NOOP QUIT HELP VRFY");
        reply(io, "214 2.0.0 STARTTLS AUTH (when offered); mail is queued for the smart host");
        return GO_ON;
    }
    if (same_nocase(v, "VRFY")) {
        reply(io, "252 2.5.0 Cannot VRFY user, but will accept message and attempt delivery");
        return GO_ON;
    }
    if (same_nocase(v, "EXPN")) {
        refuse(s, io, "EXPN", "502 5.5.1 EXPN not offered", false);
        return GO_ON;
    }
    if (same_nocase(v, "STARTTLS"))
        return cmd_starttls(s, io, arg);
    if (same_nocase(v, "AUTH"))
        return cmd_auth(s, io, arg);
    char what[40];
    stamp_safe_text(v, what, sizeof what);
    refuse(s, io, what[0] ? what : "an empty line", "500 5.5.2 Command unrecognized", true);
    return GO_ON;
}
} // namespace

bool smtpd_parse_path(const char *arg, std::string &path, std::string &params)
{
    if (*arg != '<')
        return false;
    const char *p = arg + 1;
    bool quoted = false;
    path.clear();
    for (; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F)
            return false;
        if (quoted && c == '\\' && p[1]) {
            path += *p++;
            path += *p;
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == '>')
            break;
        else if (!quoted && (c == '<' || c == ' '))
            return false;
        path += static_cast<char>(c);
    }
    if (*p != '>' || path.size() > 256)
        return false;
    /* a source route (@a,@b:user@c) is read as the mailbox alone (RFC 5321 C) */
    if (!path.empty() && path[0] == '@') {
        size_t colon = path.find(':');
        if (colon == std::string::npos)
            return false;
        path.erase(0, colon + 1);
    }
    p++;
    if (*p && *p != ' ')
        return false;
    while (*p == ' ')
        p++;
    params = p;
    return true;
}

void smtpd_run(smtpd_session &s, const smtpd_io &io)
{
    if (s.rule && s.rule->action == RULE_DENY) {
        char text[300];
        snprintf(text, sizeof text, "554 5.7.1 %s No SMTP service for this client address",
                 s.myname);
        refuse(s, io, "a connection", text, false);
        io.flush(io.ctx);
        return;
    }
    replyf(io, "220 %s ESMTP Corvane ready", s.myname);
    char line[CMD_LINE + 1];
    for (;;) {
        if (s.bad >= s.cfg->max_bad) {
            char text[200];
            snprintf(text, sizeof text, "421 4.7.0 %s Too many errors, closing", s.myname);
            refuse(s, io, "a client with too many errors", text, false);
            io.flush(io.ctx);
            return;
        }
        int r = read_command(s, io, line, sizeof line);
        if (r == LINE_TIMEOUT) {
            timed_out(s, io, "while waiting for a command");
            return;
        }
        if (r == LINE_GONE)
            return;
        if (r == LINE_TOO_LONG) {
            refuse(s, io, "a command", "500 5.5.2 Line too long", true);
            continue;
        }
        if (r == LINE_NUL || has_control(line)) {
            refuse(s, io, "a command",
                   r == LINE_NUL ? "500 5.5.2 NUL byte in command refused"
                                 : "500 5.5.2 Control character in command refused",
                   true);
            continue;
        }
        if (dispatch(s, io, line) == END)
            return;
    }
}
