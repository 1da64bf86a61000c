/*
 * pop3.cpp - POP3 login before the SMTP session: greeting, optional STLS,
 * USER, PASS, QUIT on a connection of its own.
 */
#include "smtp/pop3.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "module/module.h"
#include "smtp/smtp.h"
#include "tcpip/tcpip.h"

namespace
{
enum { REPLY_SIZE = 1024, QUIT_REPLY_SIZE = 256, FAILURE_SIZE = 512 };

thread_local int t_last_error;
thread_local char t_last_failure[FAILURE_SIZE];

/*
 * One dialogue.  The library's error codes are Winsock's and its own, all
 * above the step codes' range, so a transport failure is remembered by
 * kind rather than told apart from the step codes by size.
 */
struct pop3_dialogue {
    tcp_connection *c;
    const char *host;
    bool in_stls; /* step code 128 stands for STLS, not the greeting */
    int last_error;
    bool transport_failed;
    char buffer[REPLY_SIZE];
};

const char *step_name(int step, const pop3_dialogue *d)
{
    switch (step) {
    case POP3_STEP_GREETING:
        return d->in_stls ? "STLS" : "the greeting";
    case POP3_STEP_USER:
        return "USER";
    case POP3_STEP_PASS:
        return "PASS";
    }
    return "QUIT";
}

/* What went wrong, for the walk's log entry and report: the first failure
   of the dialogue is kept. */
void note_failure(const pop3_dialogue *d, int step, const char *what, const char *detail = "")
{
    if (t_last_failure[0])
        return;
    snprintf(t_last_failure, sizeof t_last_failure, "POP3 login to %s %s at %s%s", d->host, what,
             step_name(step, d), detail);
}

void transport_failure(pop3_dialogue *d, int step)
{
    d->last_error = tcp_get_last_error(d->c);
    d->transport_failed = true;
    note_failure(d, step,
                 d->last_error == TCP_ERR_TIMEOUT ? "got no reply within the time-out"
                                                  : "lost the connection");
}

/* read_reply - one reply line; only its first character is judged. */
int read_reply(pop3_dialogue *d, int step, int limit)
{
    /* the time-out bounds the whole line, however slowly it comes */
    tcp_begin_step(d->c);
    int n = tcp_gets(d->c, d->buffer, limit);
    tcp_end_step(d->c);
    if (n < 1) {
        transport_failure(d, step);
        return 0;
    }
    if (d->buffer[0] == '-') {
        d->last_error = step;
        /* the reply without its line end, control characters shown as "?" */
        char reply[REPLY_SIZE / 4];
        size_t n = 0;
        for (const char *p = d->buffer; *p && *p != '\r' && *p != '\n' && n < sizeof reply - 1; p++)
            reply[n++] = static_cast<unsigned char>(*p) < 0x20 ? '?' : *p;
        reply[n] = 0;
        char detail[REPLY_SIZE / 2];
        snprintf(detail, sizeof detail, ": '%s'", reply);
        note_failure(d, step, "refused", detail);
        return 0;
    }
    return 1;
}

/* send_command - the text is already in the buffer. */
int send_command(pop3_dialogue *d, int step, int limit)
{
    int sent = tcp_puts(d->c, d->buffer);
    if (sent < 1) {
        transport_failure(d, step);
        return 0;
    }
    return read_reply(d, step, limit);
}

int log_in(pop3_dialogue *d, const char *host, const char *user, const char *password,
           unsigned connflags)
{
    if (!read_reply(d, POP3_STEP_GREETING, REPLY_SIZE - 1))
        return -1;

    bool encrypted = (connflags & CF_TLS_DIRECT) != 0;
    if (connflags & CF_STARTTLS) {
        snprintf(d->buffer, sizeof d->buffer, "%s", "STLS\r\n");
        d->in_stls = true;
        int answered = send_command(d, POP3_STEP_GREETING, REPLY_SIZE - 1);
        if (answered && d->buffer[0] == '+') {
            if (tcp_starttls(d->c, 0, host, 1024) < 1) {
                const char *why = tls_failure_reason(tcp_get_last_error(d->c));
                char detail[256];
                snprintf(detail, sizeof detail, "%s%s", why[0] ? ": " : "", why);
                note_failure(d, POP3_STEP_GREETING, "failed the TLS handshake", detail);
                transport_failure(d, POP3_STEP_GREETING);
                return -1;
            }
            encrypted = true;
        }
        d->in_stls = false;
        /* Encryption was asked for and not had: the password stays here. */
        if (!encrypted && password[0])
            return 0;
    }

    snprintf(d->buffer, sizeof d->buffer, "USER %s\r\n", user);
    if (!send_command(d, POP3_STEP_USER, REPLY_SIZE - 1))
        return 0;
    snprintf(d->buffer, sizeof d->buffer, "PASS %s\r\n", password);
    int accepted = send_command(d, POP3_STEP_PASS, REPLY_SIZE - 1);
    return accepted ? 1 : 0;
}
} // namespace

int pop3_before_smtp(const char *host, const char *user, const char *password, int port,
                     unsigned connflags)
{
    pop3_dialogue d;
    d.host = host;
    d.in_stls = false;
    t_last_failure[0] = 0;
    d.c = tcp_new(g_tcp_instance, 1, 0, 0);
    d.last_error = 0;
    d.transport_failed = false;
    d.buffer[0] = 0;
    t_last_error = 0;
    if (!d.c)
        return -1;

    int opened = (connflags & CF_TLS_DIRECT) ? tcp_open_secure_connection(host, port, d.c, 0, 0)
                                             : tcp_open_connection(host, port, d.c);
    if (opened == -1) {
        t_last_error = tcp_get_last_error(nullptr);
        snprintf(t_last_failure, sizeof t_last_failure, "POP3 login to %s: no connection", host);
        tcp_dispose(d.c);
        return -1;
    }

    int result = log_in(&d, host, user, password, connflags);
    /* The buffer held the PASS command: clear it before it is reused. */
    SecureZeroMemory(d.buffer, sizeof d.buffer);

    if (!d.transport_failed) {
        snprintf(d.buffer, sizeof d.buffer, "%s", "QUIT\r\n");
        if (!send_command(&d, POP3_STEP_QUIT, QUIT_REPLY_SIZE - 1))
            result = -1;
    }
    tcp_close_connection(d.c);
    t_last_error = d.last_error;
    if (result == 1)
        t_last_failure[0] = 0;
    SecureZeroMemory(d.buffer, sizeof d.buffer);
    return result;
}

int pop3_last_error()
{
    return t_last_error;
}

const char *pop3_last_failure()
{
    return t_last_failure;
}
