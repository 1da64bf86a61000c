/*
 * netaddr.cpp - parsing and matching the intake's client addresses.
 */
#include "host/intake/netaddr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
bool parse_v4(const char *p, const char *end, unsigned char out[4])
{
    for (int i = 0; i < 4; i++) {
        if (p >= end || *p < '0' || *p > '9')
            return false;
        int v = 0, digits = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            v = v * 10 + (*p++ - '0');
            if (++digits > 3 || v > 255)
                return false;
        }
        out[i] = static_cast<unsigned char>(v);
        if (i < 3) {
            if (p >= end || *p != '.')
                return false;
            p++;
        }
    }
    return p == end;
}

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* RFC 4291 text: groups of up to four hex digits, one "::", an IPv4 tail. */
bool parse_v6(const char *p, const char *end, unsigned char out[16])
{
    unsigned short groups[8] = {};
    int n = 0, gap = -1;
    if (end - p >= 2 && p[0] == ':' && p[1] == ':') {
        gap = 0;
        p += 2;
    } else if (p < end && *p == ':') {
        return false;
    }
    while (p < end) {
        const char *q = p;
        int v = 0, digits = 0;
        while (q < end && hexval(*q) >= 0 && digits < 5) {
            v = v * 16 + hexval(*q++);
            digits++;
        }
        if (q < end && *q == '.') {
            /* an IPv4 tail takes the last two groups */
            unsigned char v4[4];
            if (n > 6 || !parse_v4(p, end, v4))
                return false;
            groups[n++] = static_cast<unsigned short>(v4[0] << 8 | v4[1]);
            groups[n++] = static_cast<unsigned short>(v4[2] << 8 | v4[3]);
            p = end;
            break;
        }
        if (digits == 0 || digits > 4 || n >= 8)
            return false;
        groups[n++] = static_cast<unsigned short>(v);
        p = q;
        if (p == end)
            break;
        if (*p != ':')
            return false;
        p++;
        if (p < end && *p == ':') {
            if (gap >= 0)
                return false;
            gap = n;
            p++;
        } else if (p == end) {
            return false; /* a trailing single colon */
        }
    }
    if (gap < 0 && n != 8)
        return false;
    if (gap >= 0 && n > 7)
        return false;
    unsigned short full[8] = {};
    if (gap < 0) {
        memcpy(full, groups, sizeof full);
    } else {
        for (int i = 0; i < gap; i++)
            full[i] = groups[i];
        int tail = n - gap;
        for (int i = 0; i < tail; i++)
            full[8 - tail + i] = groups[gap + i];
    }
    for (int i = 0; i < 8; i++) {
        out[2 * i] = static_cast<unsigned char>(full[i] >> 8);
        out[2 * i + 1] = static_cast<unsigned char>(full[i] & 0xFF);
    }
    return true;
}

bool parse_span(const char *p, const char *end, net_addr &out)
{
    memset(&out, 0, sizeof out);
    unsigned char v4[4];
    if (parse_v4(p, end, v4)) {
        out.b[10] = out.b[11] = 0xFF;
        memcpy(out.b + 12, v4, 4);
        out.v4 = true;
        return true;
    }
    return parse_v6(p, end, out.b);
}

bool mapped_v4(const net_addr &a)
{
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return memcmp(a.b, prefix, 12) == 0;
}
} // namespace

bool net_parse_addr(const char *text, net_addr &out)
{
    return text && parse_span(text, text + strlen(text), out);
}

void net_format_addr(const net_addr &a, char *out, size_t size)
{
    if (a.v4 || mapped_v4(a)) {
        snprintf(out, size, "%u.%u.%u.%u", a.b[12], a.b[13], a.b[14], a.b[15]);
        return;
    }
    /* the longest run of zero groups (two or more) becomes "::" */
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && a.b[2 * j] == 0 && a.b[2 * j + 1] == 0)
            j++;
        if (j - i > best_len && j - i >= 2) {
            best = i;
            best_len = j - i;
        }
        i = j > i ? j : i + 1;
    }
    char buf[64];
    size_t at = 0;
    for (int i = 0; i < 8; i++) {
        if (i == best) {
            at += static_cast<size_t>(snprintf(buf + at, sizeof buf - at, "::"));
            i += best_len - 1;
            continue;
        }
        if (at > 0 && buf[at - 1] != ':')
            buf[at++] = ':';
        at += static_cast<size_t>(
            snprintf(buf + at, sizeof buf - at, "%x", a.b[2 * i] << 8 | a.b[2 * i + 1]));
    }
    buf[at] = 0;
    snprintf(out, size, "%s", buf);
}

bool net_parse_range(const char *text, net_range &out)
{
    if (!text)
        return false;
    const char *end = text + strlen(text);
    const char *slash = strchr(text, '/');
    if (!parse_span(text, slash ? slash : end, out.base))
        return false;
    int width = out.base.v4 ? 32 : 128;
    int bits = width;
    if (slash) {
        const char *p = slash + 1;
        if (p == end || end - p > 3)
            return false;
        bits = 0;
        for (; p < end; p++) {
            if (*p < '0' || *p > '9')
                return false;
            bits = bits * 10 + (*p - '0');
        }
        if (bits > width)
            return false;
    }
    out.bits = out.base.v4 ? 96 + bits : bits;
    for (int i = out.bits; i < 128; i++)
        if (out.base.b[i / 8] & (0x80 >> (i % 8)))
            return false;
    return true;
}

bool net_in_range(const net_addr &a, const net_range &r)
{
    int full = r.bits / 8;
    if (memcmp(a.b, r.base.b, static_cast<size_t>(full)) != 0)
        return false;
    int rest = r.bits % 8;
    if (rest == 0)
        return true;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a.b[full] & mask) == (r.base.b[full] & mask);
}

void net_format_range(const net_range &r, char *out, size_t size)
{
    char a[64];
    net_format_addr(r.base, a, sizeof a);
    int width = r.base.v4 ? 32 : 128;
    int bits = r.base.v4 ? r.bits - 96 : r.bits;
    if (bits == width)
        snprintf(out, size, "%s", a);
    else
        snprintf(out, size, "%s/%d", a, bits);
}

bool net_parse_listen(const char *text, char *addr_out, size_t addr_size, int &port)
{
    if (!text || !*text)
        return false;
    const char *colon;
    const char *a = text, *a_end;
    if (*text == '[') {
        const char *close = strchr(text, ']');
        if (!close || close[1] != ':')
            return false;
        a = text + 1;
        a_end = close;
        colon = close + 1;
    } else {
        colon = strrchr(text, ':');
        if (!colon || strchr(text, ':') != colon)
            return false; /* an IPv6 address needs its brackets */
        a_end = colon;
    }
    net_addr tmp;
    if (!parse_span(a, a_end, tmp) || static_cast<size_t>(a_end - a) >= addr_size)
        return false;
    const char *p = colon + 1;
    if (!*p || strlen(p) > 5)
        return false;
    long v = 0;
    for (; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
    }
    if (v < 1 || v > 65535)
        return false;
    memcpy(addr_out, a, static_cast<size_t>(a_end - a));
    addr_out[a_end - a] = 0;
    port = static_cast<int>(v);
    return true;
}
