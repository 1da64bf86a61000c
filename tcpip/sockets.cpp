/*
 * sockets.cpp - connections: name resolution, connect, buffered line input
 * and output, all under the connection's time-out: a non-blocking connect
 * with a select() wait, then blocking transfers with the socket's own
 * receive and send time-outs.
 */
#include "tcpip/tcpip.h"
#include "tcpip/bytes.h"
#include "tcpip/internal.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace
{
const bool g_sse2 = IsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE) != 0;

/* Waits until s is readable (or writable); 1 ready, 0 time-out, -1 error. */
int wait_socket(SOCKET s, bool for_write, int timeout_ms)
{
    fd_set set, errs;
    FD_ZERO(&set);
    FD_ZERO(&errs);
    FD_SET(s, &set);
    FD_SET(s, &errs);
    timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    int r = select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, &errs, &tv);
    if (r == SOCKET_ERROR)
        return -1;
    if (r == 0)
        return 0;
    return 1;
}

/* One address: a non-blocking connect that waits at most timeout_ms. */
SOCKET connect_one(const addrinfo *ai, int timeout_ms, int *error)
{
    SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
        *error = WSAGetLastError();
        return s;
    }
    u_long nb = 1;
    ioctlsocket(s, FIONBIO, &nb);
    if (connect(s, ai->ai_addr, (int)ai->ai_addrlen) == 0)
        return s;
    int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK || e == WSAEINPROGRESS) {
        int w = wait_socket(s, true, timeout_ms);
        if (w > 0) {
            int so = 0, len = sizeof so;
            getsockopt(s, SOL_SOCKET, SO_ERROR, (char *)&so, &len);
            if (so == 0)
                return s;
            e = so;
        } else {
            e = w == 0 ? WSAETIMEDOUT : WSAGetLastError();
        }
    }
    *error = e;
    closesocket(s);
    return INVALID_SOCKET;
}

/* Resolves host (IPv4 and IPv6) and tries each address in turn. */
int sock_connect(tcp_connection *c, const char *host, int port)
{
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *list = nullptr;
    int r = getaddrinfo(host, service, &hints, &list);
    if (r != 0) {
        tcp_fail(c, r);
        return 0;
    }
    int error = WSAHOST_NOT_FOUND;
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        int wait = conn_wait_ms(c);
        if (wait <= 0) {
            error = WSAETIMEDOUT;
            break;
        }
        SOCKET s = connect_one(ai, wait, &error);
        if (s == INVALID_SOCKET)
            continue;
        BOOL on = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&on, sizeof on);
        /* From here on blocking calls with the socket's own time-outs: one
           call per transfer instead of a readiness wait before each. */
        u_long nb = 0;
        ioctlsocket(s, FIONBIO, &nb);
        getnameinfo(ai->ai_addr, (socklen_t)ai->ai_addrlen, c->addr, sizeof c->addr, nullptr, 0,
                    NI_NUMERICHOST);
        c->s = s;
        break;
    }
    freeaddrinfo(list);
    if (c->s == INVALID_SOCKET) {
        tcp_fail(c, error);
        return 0;
    }
    return 1;
}

/* Sets the socket's time-outs to what the next wait may take; 0 when the
   step's deadline has passed (recorded as a time-out).  A time-out already
   set that is no longer than what is left keeps the wait inside the step,
   so it stays unless it falls short by more than a fiftieth (at most a
   second): the remaining time shrinks by a millisecond or two between the
   waits of a step, and two setsockopt calls per wait would cost more than
   the wait itself. */
int apply_timeout(tcp_connection *c)
{
    int ms = conn_wait_ms(c);
    if (ms <= 0) {
        tcp_fail(c, TCP_ERR_TIMEOUT);
        return 0;
    }
    int slack = ms / 50 < 1000 ? ms / 50 : 1000;
    if (c->applied_timeout_ms > 0 && c->applied_timeout_ms <= ms &&
        ms - c->applied_timeout_ms <= slack)
        return 1;
    /* inside a step the time left shrinks with every read: change the
       socket's time-outs only once it is shorter by more than the slack */
    if (c->has_deadline && ms < c->applied_timeout_ms &&
        c->applied_timeout_ms - ms <= TCP_STEP_SLACK_MS)
        return 1;
    DWORD v = (DWORD)ms;
    setsockopt(c->s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&v, sizeof v);
    setsockopt(c->s, SOL_SOCKET, SO_SNDTIMEO, (const char *)&v, sizeof v);
    c->applied_timeout_ms = ms;
    return 1;
}

int fill_input(tcp_connection *c)
{
    char *at = c->in + c->in_len;
    int room = TCP_IN_SIZE - c->in_len;
    int r = c->tls ? tls_recv(c, at, room) : sock_recv_some(c, at, room);
    if (r > 0)
        c->in_len += r;
    return r;
}

int deliver(tcp_connection *c, char *buffer, int n)
{
    if (g_sse2)
        bytes::copy_sse2(buffer, c->in + c->in_pos, n);
    else
        bytes::copy(buffer, c->in + c->in_pos, n);
    buffer[n] = 0;
    c->in_pos += n;
    if (c->in_pos == c->in_len)
        c->in_pos = c->in_len = 0;
    log_server(c, buffer, n);
    return n;
}

int send_out(tcp_connection *c, const char *data, int len)
{
    return c->tls ? tls_send(c, data, len) : sock_send_all(c, data, len);
}

int open_plain(const char *host, int port, tcp_connection *c)
{
    if (!c || !host || !host[0] || c->open || c->s != INVALID_SOCKET) {
        tcp_fail(c, WSAEINVAL);
        return 0;
    }
    if (!conn_take_settings(c)) {
        tcp_fail(c, WSANOTINITIALISED);
        return 0;
    }
    snprintf(c->host, sizeof c->host, "%s", host);
    step_saved saved = step_begin(c);
    int connected = sock_connect(c, host, port);
    step_restore(c, saved);
    if (!connected)
        return 0;
    c->open = 1;
    log_open(c);
    return 1;
}
} // namespace

int sock_send_all(tcp_connection *c, const char *data, int len)
{
    int done = 0;
    while (done < len) {
        if (!apply_timeout(c))
            return -1;
        int r = send(c->s, data + done, len - done, 0);
        if (r > 0) {
            done += r;
            continue;
        }
        tcp_fail(c, r == 0 ? WSAECONNRESET : WSAGetLastError());
        return -1;
    }
    return done;
}

int sock_recv_some(tcp_connection *c, char *data, int len)
{
    if (c->accepted) {
        /* a server tells a silent client why it is cut off: wait here, so
           that the socket's own time-out never leaves it undefined */
        int ms = conn_wait_ms(c);
        int w = ms > 0 ? wait_socket(c->s, false, ms) : 0;
        if (w <= 0) {
            tcp_fail(c, w == 0 ? TCP_ERR_TIMEOUT : WSAGetLastError());
            return -1;
        }
    } else if (!apply_timeout(c)) {
        return -1;
    }
    int r = recv(c->s, data, len, 0);
    if (r >= 0)
        return r;
    tcp_fail(c, WSAGetLastError());
    return -1;
}

int sock_pending(tcp_connection *c)
{
    u_long n = 0;
    if (ioctlsocket(c->s, FIONREAD, &n) != 0)
        return 0;
    return (int)n;
}

int conn_read(tcp_connection *c, char *data, int len)
{
    if (!c->open) {
        tcp_fail(c, WSAENOTCONN);
        return -1;
    }
    if (c->out_len > 0 && tcp_flush(c) <= 0)
        return -1;
    if (c->in_len - c->in_pos == 0) {
        if (c->broken) {
            tcp_fail(c, c->last_error ? c->last_error : TCP_ERR_CLOSED);
            return c->last_error == TCP_ERR_CLOSED ? 0 : -1;
        }
        c->in_pos = c->in_len = 0;
        int r = fill_input(c);
        if (r <= 0) {
            if (!(r < 0 && c->accepted && c->last_error == TCP_ERR_TIMEOUT))
                c->broken = 1;
            if (r == 0)
                tcp_fail(c, TCP_ERR_CLOSED);
            return r;
        }
    }
    int avail = c->in_len - c->in_pos;
    int n = avail < len ? avail : len;
    memcpy(data, c->in + c->in_pos, (size_t)n);
    c->in_pos += n;
    if (c->in_pos == c->in_len)
        c->in_pos = c->in_len = 0;
    return n;
}

int conn_write_quiet(tcp_connection *c, const char *data, int len)
{
    if (!c->open || c->broken)
        return 0;
    int done = 0;
    while (done < len) {
        int room = TCP_OUT_SIZE - c->out_len;
        int n = len - done < room ? len - done : room;
        memcpy(c->out + c->out_len, data + done, (size_t)n);
        c->out_len += n;
        done += n;
        if (c->out_len == TCP_OUT_SIZE && tcp_flush(c) <= 0)
            return 0;
    }
    return 1;
}

extern "C" {

int tcp_open_connection(const char *host, int port, tcp_connection *c)
{
    return open_plain(host, port, c) ? 1 : -1;
}

int tcp_open_secure_connection(const char *host, int port, tcp_connection *c, int, int)
{
    if (!open_plain(host, port, c))
        return -1;
    step_saved saved = step_begin(c);
    int shaken = tls_handshake(c, host);
    step_restore(c, saved);
    if (!shaken) {
        c->open = 0;
        return -1;
    }
    return 1;
}

int tcp_gets(tcp_connection *c, char *buffer, int size)
{
    if (!buffer || size < 2) {
        if (buffer && size > 0)
            buffer[0] = 0;
        tcp_fail(c, WSAEINVAL);
        return -1;
    }
    buffer[0] = 0;
    if (!c || !c->open) {
        tcp_fail(c, WSAENOTCONN);
        return -1;
    }
    /* Whatever we said must reach the peer before we wait for its answer. */
    if (c->out_len > 0 && tcp_flush(c) <= 0)
        return -1;
    int limit = size - 1;
    for (;;) {
        int avail = c->in_len - c->in_pos;
        const char *start = c->in + c->in_pos;
        const char *nl =
            g_sse2 ? bytes::find_newline_sse2(start, avail) : bytes::find_newline(start, avail);
        if (nl) {
            int n = (int)(nl - start) + 1;
            return deliver(c, buffer, n < limit ? n : limit);
        }
        if (avail >= limit)
            return deliver(c, buffer, limit);
        if (c->in_pos > 0) {
            memmove(c->in, start, (size_t)avail);
            c->in_pos = 0;
            c->in_len = avail;
        }
        if (c->in_len == TCP_IN_SIZE)
            return deliver(c, buffer, avail);
        if (c->broken) {
            if (avail > 0)
                return deliver(c, buffer, avail);
            tcp_fail(c, c->last_error ? c->last_error : TCP_ERR_CLOSED);
            return c->last_error == TCP_ERR_CLOSED ? 0 : -1;
        }
        int r = fill_input(c);
        if (r < 0) {
            /* after a receive time-out too: Windows leaves the socket in an
               undefined state, and a late reply would answer nothing; an
               accepted connection's wait was select()'s, and its reply
               to the silent client may still go out */
            if (!(c->accepted && c->last_error == TCP_ERR_TIMEOUT))
                c->broken = 1;
            return -1;
        }
        if (r == 0) {
            c->broken = 1;
            /* The peer closed: a last line without its end still counts. */
            if (avail > 0)
                return deliver(c, buffer, avail);
            tcp_fail(c, TCP_ERR_CLOSED);
            return 0;
        }
    }
}

int tcp_flush(tcp_connection *c)
{
    if (!c || !c->open) {
        tcp_fail(c, WSAENOTCONN);
        return 0;
    }
    if (c->broken) {
        c->out_len = 0;
        tcp_fail(c, c->last_error ? c->last_error : TCP_ERR_CLOSED);
        return 0;
    }
    if (c->out_len == 0)
        return 1;
    int n = c->out_len;
    c->out_len = 0;
    if (send_out(c, c->out, n) == n)
        return 1;
    c->broken = 1; /* part of it may have gone: the stream is lost */
    return 0;
}

int tcp_puts(tcp_connection *c, const char *text)
{
    if (!c || !c->open || !text) {
        tcp_fail(c, c ? WSAEINVAL : WSAENOTCONN);
        return -1;
    }
    if (c->broken) {
        tcp_fail(c, c->last_error ? c->last_error : TCP_ERR_CLOSED);
        return -1;
    }
    int len = bytes::length(text);
    log_client(c, text, len);
    int done = 0;
    while (done < len) {
        int room = TCP_OUT_SIZE - c->out_len;
        int n = len - done < room ? len - done : room;
        if (g_sse2)
            bytes::copy_sse2(c->out + c->out_len, text + done, n);
        else
            bytes::copy(c->out + c->out_len, text + done, n);
        c->out_len += n;
        done += n;
        if (c->out_len == TCP_OUT_SIZE && tcp_flush(c) <= 0)
            return -1;
    }
    return len > 0 ? len : 1;
}

int tcp_printf(tcp_connection *c, const char *format, ...)
{
    if (!format) {
        tcp_fail(c, WSAEINVAL);
        return -1;
    }
    char local[8192];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(local, sizeof local, format, ap);
    va_end(ap);
    if (n < 0) {
        tcp_fail(c, WSAEINVAL);
        return -1;
    }
    if (n < (int)sizeof local)
        return tcp_puts(c, local);
    /* Longer than the local buffer: format once more into one of its size. */
    char *big = (char *)malloc((size_t)n + 1);
    if (!big) {
        tcp_fail(c, WSAENOBUFS);
        return -1;
    }
    va_start(ap, format);
    vsnprintf(big, (size_t)n + 1, format, ap);
    va_end(ap);
    int r = tcp_puts(c, big);
    free(big);
    return r;
}

int tcp_starttls(tcp_connection *c, int, const char *server_name, int size)
{
    if (!c || !c->open || c->tls) {
        tcp_fail(c, WSAEINVAL);
        return 0;
    }
    if (c->out_len > 0 && tcp_flush(c) <= 0)
        return 0;
    /* Before our ClientHello the server has nothing to say: bytes already
       here were sent in clear after its go-ahead and would otherwise be
       taken for answers given under TLS. */
    if (c->in_len - c->in_pos > 0 || sock_pending(c) > 0) {
        log_note(c, "plaintext received before the TLS handshake; refused");
        tcp_fail(c, TCP_ERR_STARTTLS_INJECTION);
        c->open = 0; /* and nothing more goes out in clear */
        return 0;
    }
    char name[TCP_HOST_SIZE];
    if (server_name && server_name[0]) {
        int n = size > 0 && size < (int)sizeof name ? size : (int)sizeof name;
        snprintf(name, (size_t)n, "%s", server_name);
    } else {
        snprintf(name, sizeof name, "%s", c->host);
    }
    step_saved saved = step_begin(c);
    int shaken = tls_handshake(c, name);
    step_restore(c, saved);
    return shaken ? 1 : 0;
}
}
