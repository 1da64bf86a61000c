/*
 * http.cpp - the TCP library's HTTPS client: one POST of a form on a
 * connection of its own under the instance's TLS policy, the answer read
 * with Content-Length, chunked transfer or up to the close.  It serves
 * token endpoints, whose request and answer bodies carry secrets: the
 * transcript gets ******** in their place.
 */
#include "tcpip/tcpip.h"
#include "tcpip/httpmsg.h"
#include "tcpip/internal.h"

#include <cstdlib>
#include <cstring>

namespace
{
enum {
    HEAD_LINE_SIZE = 8192,
    MAX_HEAD_LINES = 200,
    FORM_MAX = 1 << 20 /* a request body larger than this is a caller's mistake */
};

const char HIDDEN[] = "********";

struct http_answer {
    int status;
    long length; /* Content-Length, -1 when absent */
    bool chunked;
};

void fail(tcp_connection *c, int code)
{
    tcp_fail(c, code);
}

/* One head line into line; false on failure (recorded). */
bool head_line(tcp_connection *c, char *line)
{
    int n = tcp_gets(c, line, HEAD_LINE_SIZE);
    if (n <= 0) {
        if (n == 0)
            fail(c, TCP_ERR_CLOSED);
        return false;
    }
    if (line[n - 1] != '\n') {
        fail(c, TCP_ERR_HTTP); /* a head line longer than we read */
        return false;
    }
    return true;
}

/* The status line and headers of one answer, 1xx answers passed over. */
bool read_head(tcp_connection *c, http_answer *a, char *line)
{
    for (int answers = 0; answers < 5; answers++) {
        a->length = -1;
        a->chunked = false;
        if (!head_line(c, line))
            return false;
        if (!http_status_line(line, &a->status)) {
            fail(c, TCP_ERR_HTTP);
            return false;
        }
        for (int i = 0;; i++) {
            if (i == MAX_HEAD_LINES || !head_line(c, line)) {
                if (i == MAX_HEAD_LINES)
                    fail(c, TCP_ERR_HTTP);
                return false;
            }
            if (line[0] == '\r' || line[0] == '\n')
                break;
            char value[128];
            if (http_header(line, "Content-Length", value, sizeof value)) {
                a->length = http_content_length(value);
                if (a->length < 0) {
                    fail(c, TCP_ERR_HTTP);
                    return false;
                }
            } else if (http_header(line, "Transfer-Encoding", value, sizeof value)) {
                a->chunked = _stricmp(value, "chunked") == 0;
                if (!a->chunked) {
                    fail(c, TCP_ERR_HTTP);
                    return false;
                }
            }
        }
        if (a->status >= 200)
            return true;
    }
    fail(c, TCP_ERR_HTTP);
    return false;
}

/* Exactly want bytes (or up to the close when exact is false) appended to
   body at *got; false on failure, a short read or no room. */
bool read_bytes(tcp_connection *c, char *body, int size, int *got, long want, bool exact)
{
    while (want > 0) {
        if (*got >= size - 1) {
            fail(c, TCP_ERR_HTTP_TOO_LARGE);
            return false;
        }
        int room = size - 1 - *got;
        int n = conn_read(c, body + *got, want < room ? (int)want : room);
        if (n < 0)
            return false;
        if (n == 0) {
            if (exact) {
                fail(c, TCP_ERR_HTTP);
                return false;
            }
            return true;
        }
        *got += n;
        want -= n;
    }
    return true;
}

bool read_chunked(tcp_connection *c, char *body, int size, int *got, char *line)
{
    for (;;) {
        if (!head_line(c, line))
            return false;
        long n = http_chunk_size(line);
        if (n < 0) {
            fail(c, TCP_ERR_HTTP);
            return false;
        }
        if (n == 0)
            break;
        if (n > size - 1 - *got) {
            fail(c, TCP_ERR_HTTP_TOO_LARGE);
            return false;
        }
        if (!read_bytes(c, body, size, got, n, true) || !head_line(c, line) ||
            (line[0] != '\r' && line[0] != '\n')) {
            if (c->last_error == 0)
                fail(c, TCP_ERR_HTTP);
            return false;
        }
    }
    /* trailer lines up to the empty one */
    for (int i = 0; i < MAX_HEAD_LINES; i++) {
        if (!head_line(c, line))
            return false;
        if (line[0] == '\r' || line[0] == '\n')
            return true;
    }
    fail(c, TCP_ERR_HTTP);
    return false;
}

/* The request: head through the transcript, body hidden from it. */
bool send_request(tcp_connection *c, const http_url &u, const char *form, int form_len)
{
    char port[16] = "";
    if (u.port != 443)
        snprintf(port, sizeof port, ":%d", u.port);
    bool v6 = strchr(u.host, ':') != nullptr;
    if (tcp_printf(c,
                   "POST %s HTTP/1.1\r\nHost: %s%s%s%s\r\nUser-Agent: CorvaneC\r\n"
                   "Accept: application/json\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: %d\r\nConnection: close\r\n\r\n",
                   u.path, v6 ? "[" : "", u.host, v6 ? "]" : "", port, form_len) <= 0)
        return false;
    log_client(c, "********\r\n", 10);
    return conn_write_quiet(c, form, form_len) && tcp_flush(c) > 0;
}
} // namespace

extern "C" int tcp_https_post(int instance, const char *url, const char *form, char *body, int size,
                              int *status)
{
    if (status)
        *status = 0;
    if (!body || size < 2 || !form || !status) {
        tcp_fail(nullptr, WSAEINVAL);
        return -1;
    }
    body[0] = 0;
    size_t form_len = strlen(form);
    http_url u;
    if (!http_parse_url(url, &u) || form_len > FORM_MAX) {
        tcp_fail(nullptr, TCP_ERR_URL);
        return -1;
    }
    tcp_connection *c = tcp_new(instance, 0, 0, 0);
    if (!c)
        return -1;
    char *line = (char *)malloc(HEAD_LINE_SIZE);
    if (!line) {
        tcp_dispose(c);
        tcp_fail(nullptr, WSAENOBUFS);
        return -1;
    }
    /* One time-out for the whole exchange, not one per transfer: the
       connect and the handshake are steps inside this one. */
    step_saved saved = step_begin(c);

    int got = 0;
    bool ok = false;
    http_answer a = {0, -1, false};
    if (tcp_open_secure_connection(u.host, u.port, c, 0, 0) == 1) {
        ok = send_request(c, u, form, (int)form_len) && read_head(c, &a, line);
        if (ok) {
            if (a.chunked)
                ok = read_chunked(c, body, size, &got, line);
            else if (a.length >= 0)
                ok = a.length <= size - 1 ? read_bytes(c, body, size, &got, a.length, true)
                                          : (fail(c, TCP_ERR_HTTP_TOO_LARGE), false);
            else
                ok = read_bytes(c, body, size, &got, (long)size, false) &&
                     (got < size - 1 || (fail(c, TCP_ERR_HTTP_TOO_LARGE), false));
            body[got] = 0;
            if (ok)
                log_server(c, HIDDEN, (int)sizeof HIDDEN - 1);
        }
    }
    int error = c->last_error;
    if (!ok && conn_wait_ms(c) == 0)
        error = TCP_ERR_TIMEOUT;
    step_restore(c, saved);
    if (c->open)
        tcp_close_connection(c);
    else
        tcp_dispose(c);
    free(line);
    if (!ok) {
        SecureZeroMemory(body, (size_t)size);
        tcp_fail(nullptr, error ? error : TCP_ERR_HTTP);
        return -1;
    }
    *status = a.status;
    return got;
}
