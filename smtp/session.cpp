/*
 * session.cpp - opening an SMTP session: connect, greeting, EHLO/HELO with
 * the capability flags, and QUIT.
 */
#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "smtp/caps.h"
#include "smtp/smtp.h"
#include "ui/console.h"
#include "ui/genlog.h"

thread_local int t_tcpip_error;
thread_local int t_session_closed;
thread_local const settings_snapshot *t_smtp_settings;

namespace
{
enum { LINE_SIZE = 1024 };

/* A snapshot for callers that set no t_smtp_settings; kept off the stack,
   which is 20 KB on the poll thread. */
thread_local settings_snapshot t_own_settings;

const settings_snapshot *session_settings()
{
    if (t_smtp_settings)
        return t_smtp_settings;
    settings_take_snapshot(&t_own_settings);
    /* the session needs no password */
    settings_wipe_snapshot(&t_own_settings);
    return &t_own_settings;
}

const char *log_file(const settings_snapshot *s)
{
    return s->has_logfile && s->logfile[0] ? s->logfile : nullptr;
}

/* The one failure path of the handshake: flag, message, close. */
int handshake_failure(tcp_connection *c, const char *host, const settings_snapshot *cfg, char *line)
{
    t_tcpip_error = 1;
    snprintf(line, LINE_SIZE, "Connection error during handshake with %s.\n", host);
    console_printf("%s", line);
    /* the log writes its own line end */
    line[std::strcspn(line, "\n")] = 0;
    general_log_write(log_file(cfg), -1, 'E', "%s", line);
    tcp_close_connection(c);
    t_session_closed = 1;
    return -1;
}

/* The EHLO reply goes on while the line last read has "-" as its fourth
   character; unlike other replies, its first character is not tested. */
int ehlo_line_continues(const char *line)
{
    return line[0] && line[1] && line[2] && line[3] == '-';
}

/* EHLO exchange: 1 accepted (caps filled), 0 fall back to HELO, -1 failure. */
int extended_hello(tcp_connection *c, const settings_snapshot *cfg, unsigned *caps, char *line)
{
    long bytes = 0;
    if (tcp_printf(c, "EHLO %s\r\n", cfg->helo) <= 0)
        return -1;
    if (smtp_read_line(c, line, LINE_SIZE, &bytes) <= 0)
        return -1;
    int accepted = line[0] == '2';
    if (!accepted && line[0] == '4')
        return -1;
    if (accepted)
        *caps |= CAP_ESMTP;
    /* the first line is the server's name; keywords follow */
    for (int lines = 1; ehlo_line_continues(line); lines++) {
        if (lines >= REPLY_MAX_LINES)
            return -1;
        if (smtp_read_line(c, line, LINE_SIZE, &bytes) <= 0)
            return -1;
        if (accepted)
            *caps |= ehlo_line_caps(line, cfg->smtp_connflags);
    }
    return accepted;
}
} // namespace

int smtp_hello(tcp_connection *c, const char *host, int esmtp, unsigned *caps)
{
    const settings_snapshot *cfg = session_settings();
    char line[LINE_SIZE];
    *caps = 0;
    int result = 0;
    if (esmtp)
        result = extended_hello(c, cfg, caps, line);
    if (result == 0) {
        if (tcp_printf(c, "HELO %s\r\n", cfg->helo) <= 0 ||
            smtp_read_reply(c, line, LINE_SIZE) <= 0 || line[0] != '2')
            result = -1;
        else
            result = 1;
    }
    if (result < 0) {
        *caps = 0;
        return handshake_failure(c, host, cfg, line);
    }
    return 1;
}

int smtp_open(tcp_connection *c, const char *host, int port, int esmtp, unsigned *caps,
              unsigned connflags)
{
    t_session_closed = 0;
    *caps = 0;
    int opened = (connflags & CF_TLS_DIRECT) ? tcp_open_secure_connection(host, port, c, 0, 0)
                                             : tcp_open_connection(host, port, c);
    if (opened < 0) {
        tcp_dispose(c);
        t_session_closed = 1;
        return -1;
    }
    t_tcpip_error = 0;
    char line[LINE_SIZE];
    /* any greeting that can be read lets the session go on */
    if (smtp_read_reply(c, line, LINE_SIZE) <= 0)
        return handshake_failure(c, host, session_settings(), line);
    *caps = 0;
    return smtp_hello(c, host, esmtp, caps);
}

int smtp_quit(tcp_connection *c)
{
    char line[LINE_SIZE];
    if (tcp_puts(c, "QUIT\r\n") > 0)
        smtp_read_reply(c, line, LINE_SIZE);
    tcp_close_connection(c);
    t_session_closed = 1;
    return 1;
}
