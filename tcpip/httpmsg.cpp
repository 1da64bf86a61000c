/*
 * httpmsg.cpp - address splitting and response-head reading for the
 * HTTPS client.
 */
#include "tcpip/httpmsg.h"

#include <cstdio>
#include <cstring>

namespace
{
// Takes apart the text of an HTTPS exchange: an address becomes host, port and path, and response
// lines are then tested one by one. The parsers allocate nothing and keep no state, and they
// refuse what does not fit with 0 or, for the two sizes, -1. They rely on NUL-terminated input,
// since the terminator fails the digit and letter tests and so ends a scan on a short line.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

/* A host name's characters, or (bracketed) an IPv6 address's: the name
   goes into the Host header and to the resolver as it is. */
bool host_chars(const char *h, size_t n, bool bracketed)
{
    for (size_t i = 0; i < n; i++) {
        char c = lower(h[i]);
        // In brackets "::1" passes, but a zone suffix does not, because '%' is refused.
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        bool ok = bracketed ? hex || c == ':' || c == '.'
                            : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' ||
                                  c == '.' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}
} // namespace

int http_parse_url(const char *url, http_url *u)
{
    // The zero fill also terminates host, which is copied below without its NUL. After a refusal u
    // may be partly filled.
    std::memset(u, 0, sizeof *u);
    if (!url || std::strncmp(url, "https://", 8) != 0)
        return 0;
    // The cast keeps bytes above 0x7F from counting as negative and being refused here. They may
    // stand in the path, but host_chars refuses them in the host.
    for (const char *p = url; *p; p++)
        if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7F)
            return 0;
    const char *h = url + 8;
    const char *host_end;
    const char *rest;
    bool bracketed = *h == '[';
    if (bracketed) {
        host_end = std::strchr(h, ']');
        if (!host_end)
            return 0;
        h++;
        rest = host_end + 1;
    } else {
        host_end = h + std::strcspn(h, ":/?#");
        rest = host_end;
    }
    size_t host_len = static_cast<size_t>(host_end - h);
    if (host_len == 0 || host_len >= sizeof u->host || !host_chars(h, host_len, bracketed))
        return 0;
    std::memcpy(u->host, h, host_len);
    u->port = 443;
    if (*rest == ':') {
        long port = 0;
        const char *p = rest + 1;
        if (*p < '0' || *p > '9')
            return 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            port = port * 10 + (*p - '0');
            // Testing after each digit keeps port at 655359 or less, so it cannot overflow however
            // many digits follow.
            if (port > 65535)
                return 0;
        }
        if (port == 0)
            return 0;
        u->port = static_cast<int>(port);
        rest = p;
    }
    if (*rest == '#' || (*rest && *rest != '/' && *rest != '?') || std::strchr(rest, '#'))
        return 0;
    int n = snprintf(u->path, sizeof u->path, "%s%s", *rest == '/' ? "" : "/", rest);
    return n > 0 && n < static_cast<int>(sizeof u->path) ? 1 : 0;
}

int http_status_line(const char *line, int *status)
{
    if (std::strncmp(line, "HTTP/1.", 7) != 0 || line[7] < '0' || line[7] > '9' || line[8] != ' ')
        return 0;
    const char *d = line + 9;
    for (int i = 0; i < 3; i++)
        if (d[i] < '0' || d[i] > '9')
            return 0;
    if (d[3] && d[3] != ' ' && d[3] != '\r' && d[3] != '\n')
        return 0;
    *status = (d[0] - '0') * 100 + (d[1] - '0') * 10 + (d[2] - '0');
    return *status >= 100 ? 1 : 0;
}

int http_header(const char *line, const char *name, char *out, size_t size)
{
    size_t n = std::strlen(name);
    for (size_t i = 0; i < n; i++)
        if (lower(line[i]) != lower(name[i]))
            return 0;
    if (line[n] != ':')
        return 0;
    const char *v = line + n + 1;
    while (is_blank(*v))
        v++;
    size_t len = std::strlen(v);
    while (len > 0 && (is_blank(v[len - 1]) || v[len - 1] == '\r' || v[len - 1] == '\n'))
        len--;
    if (size == 0)
        return 1;
    if (len >= size)
        len = size - 1;
    std::memcpy(out, v, len);
    out[len] = 0;
    return 1;
}

long http_content_length(const char *text)
{
    long v = 0;
    if (!*text)
        return -1;
    for (const char *p = text; *p; p++) {
        // The limit is tested before multiplying, so v stays in range where long has 32 bits.
        if (*p < '0' || *p > '9' || v > (2147483647L - 9) / 10)
            return -1;
        v = v * 10 + (*p - '0');
    }
    return v;
}

long http_chunk_size(const char *line)
{
    long v = 0;
    int digits = 0;
    const char *p = line;
    for (;; p++) {
        char c = lower(*p);
        int h = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (h < 0)
            break;
        // The largest v let through is 134217727, and 134217727 * 16 + 15 is exactly 2147483647.
        // "80000000" is refused at its eighth digit.
        if (v > (2147483647L >> 4))
            return -1;
        v = v * 16 + h;
        digits++;
    }
    while (is_blank(*p))
        p++;
    // The digit count tells an empty line (-1) from "0" (size 0). "1A;x" gives 1 * 16 + 10 = 26.
    if (digits == 0 || (*p && *p != ';' && *p != '\r' && *p != '\n'))
        return -1;
    return v;
}
