/*
 * session.cpp - the session record's plumbing: connect, send, close, the
 * server's name and transcript remarks.  The dialogue itself is the session
 * machine's (relay/machine.cpp).
 */
#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "module/module.h"
#include "smtp/smtp.h"

void session_init(smtp_session *s, const settings_snapshot *cfg, const char *host, int port,
                  int esmtp, unsigned connflags)
{
    std::memset(s, 0, sizeof *s);
    s->cfg = cfg;
    s->host = host;
    s->port = port;
    s->esmtp = esmtp;
    s->connflags = connflags;
    s->auth_mech = -1;
}

const char *tls_failure_reason(int code)
{
    switch (code) {
    case TCP_ERR_CERT_UNTRUSTED:
    case TCP_ERR_CERT_NAME:
    case TCP_ERR_CERT_EXPIRED:
    case TCP_ERR_CERT_PIN:
    case TCP_ERR_STARTTLS_INJECTION:
    case TCP_ERR_TIMEOUT:
        break;
    default:
        return "";
    }
    /* the library's own words, so the log and the token endpoint's
       refusals name a certificate failure alike */
    static thread_local char text[128];
    tcp_error_text(code, text, sizeof text);
    return text;
}

const char *connect_failure_reason(int code)
{
    switch (code) {
    case WSAECONNREFUSED:
        return "the connection was refused (nothing listens on that port)";
    case WSAETIMEDOUT:
        return "no answer within the time-out";
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
        return "the name does not resolve";
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
        return "the host cannot be reached (no route)";
    }
    const char *tls = tls_failure_reason(code);
    return tls[0] ? tls : "the connection failed";
}

int session_connect(smtp_session *s)
{
    s->note[0] = 0;
    s->conn = tcp_new(g_tcp_instance, 1, 0, 0);
    if (!s->conn) {
        s->closed = true;
        return 0;
    }
    bool direct = (s->connflags & CF_TLS_DIRECT) != 0;
    int opened = direct ? tcp_open_secure_connection(s->host, s->port, s->conn, 0, 0)
                        : tcp_open_connection(s->host, s->port, s->conn);
    if (opened < 0) {
        const char *why = tls_failure_reason(tcp_get_last_error(s->conn));
        if (direct && why[0])
            snprintf(s->note, sizeof s->note, "TLS with %s refused: %s", s->host, why);
        session_close(s);
        return 0;
    }
    s->closed = false;
    s->encrypted = direct;
    return 1;
}

void session_close(smtp_session *s)
{
    if (s->conn)
        tcp_close_connection(s->conn);
    s->conn = nullptr;
    s->closed = true;
}

int session_send(smtp_session *s, const char *text)
{
    if (!s->conn || s->closed)
        return 0;
    return tcp_puts(s->conn, text) > 0 ? 1 : 0;
}

const char *session_peer_name(smtp_session *s)
{
    s->peer[0] = 0;
    if (s->conn)
        tcp_getpeername(s->conn, s->peer, sizeof s->peer, 0);
    if (!s->peer[0])
        snprintf(s->peer, sizeof s->peer, "%s", s->host ? s->host : "");
    return s->peer;
}

void session_trace(smtp_session *s, const char *text)
{
    if (s->conn)
        tcp_note(s->conn, text);
}
