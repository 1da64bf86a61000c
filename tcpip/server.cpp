/*
 * server.cpp - the server side of the library: listening sockets,
 * accepted connections, raw reads, a connection's own time-out, and
 * ending a connection's transfers from another thread.
 */
#include "tcpip/tcpip.h"
#include "tcpip/internal.h"

#include <cstdlib>
#include <cstring>

struct tcp_listener {
    int instance;
    SOCKET s;
};

tcp_listener *tcp_listen(int instance, const char *address, int port)
{
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    addrinfo *ai = nullptr;
    int r = getaddrinfo(address, service, &hints, &ai);
    if (r != 0 || !ai) {
        tcp_fail(nullptr, r ? r : WSAEINVAL);
        return nullptr;
    }
    SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    int err = 0;
    if (s == INVALID_SOCKET) {
        err = WSAGetLastError();
    } else {
        /* a port another program holds is its, never shared */
        BOOL on = TRUE;
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char *)&on, sizeof on);
        if (ai->ai_family == AF_INET6) {
            /* [::] stands for IPv6 alone; IPv4 has listeners of its own */
            DWORD v6only = 1;
            setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, (const char *)&v6only, sizeof v6only);
        }
        if (bind(s, ai->ai_addr, (int)ai->ai_addrlen) != 0 || listen(s, SOMAXCONN) != 0) {
            err = WSAGetLastError();
            closesocket(s);
            s = INVALID_SOCKET;
        }
    }
    freeaddrinfo(ai);
    if (s == INVALID_SOCKET) {
        tcp_fail(nullptr, err);
        return nullptr;
    }
    tcp_listener *l = (tcp_listener *)calloc(1, sizeof *l);
    if (!l) {
        closesocket(s);
        tcp_fail(nullptr, WSAENOBUFS);
        return nullptr;
    }
    l->instance = instance;
    l->s = s;
    return l;
}

tcp_connection *tcp_accept(tcp_listener *l, int wait_ms)
{
    if (!l) {
        tcp_fail(nullptr, WSAEINVAL);
        return nullptr;
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(l->s, &set);
    timeval tv;
    tv.tv_sec = wait_ms / 1000;
    tv.tv_usec = (wait_ms % 1000) * 1000;
    int r = select(0, &set, nullptr, nullptr, &tv);
    if (r == 0) {
        tcp_fail(nullptr, TCP_ERR_TIMEOUT);
        return nullptr;
    }
    if (r == SOCKET_ERROR) {
        tcp_fail(nullptr, WSAGetLastError());
        return nullptr;
    }
    sockaddr_storage peer;
    int len = sizeof peer;
    SOCKET s = accept(l->s, (sockaddr *)&peer, &len);
    if (s == INVALID_SOCKET) {
        tcp_fail(nullptr, WSAGetLastError());
        return nullptr;
    }
    tcp_connection *c = tcp_new(l->instance, 0, 0, 0);
    if (!c || !conn_take_settings(c)) {
        if (c)
            tcp_dispose(c);
        closesocket(s);
        tcp_fail(nullptr, WSAENOBUFS);
        return nullptr;
    }
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&on, sizeof on);
    c->s = s;
    c->accepted = 1;
    getnameinfo((sockaddr *)&peer, len, c->addr, sizeof c->addr, nullptr, 0, NI_NUMERICHOST);
    /* an IPv4 client of an IPv6 socket reads as its IPv4 address */
    if (strncmp(c->addr, "::ffff:", 7) == 0 && strchr(c->addr + 7, '.'))
        memmove(c->addr, c->addr + 7, strlen(c->addr + 7) + 1);
    snprintf(c->host, sizeof c->host, "%s", c->addr);
    /* No transcript: its masking of credentials is the client side's
       (the lines after a 334 that we send would be written in full). */
    c->open = 1;
    return c;
}

void tcp_close_listener(tcp_listener *l)
{
    if (!l)
        return;
    closesocket(l->s);
    free(l);
}

void tcp_peer_address(tcp_connection *c, char *buffer, int size)
{
    if (buffer && size > 0)
        snprintf(buffer, (size_t)size, "%s", c ? c->addr : "");
}

int tcp_read(tcp_connection *c, char *buffer, int size)
{
    if (!c || !buffer || size <= 0) {
        tcp_fail(c, WSAEINVAL);
        return -1;
    }
    int r = conn_read(c, buffer, size);
    if (r > 0)
        log_server(c, buffer, r);
    return r;
}

int tcp_pending(tcp_connection *c)
{
    return c ? c->in_len - c->in_pos : 0;
}

void tcp_set_timeout(tcp_connection *c, int seconds)
{
    if (c)
        c->own_timeout = seconds > 0 ? seconds : 0;
}

void tcp_abort(tcp_connection *c)
{
    if (c && c->s != INVALID_SOCKET)
        shutdown(c->s, SD_BOTH);
}
