/*
 * reply.cpp - the one SMTP reply reader.
 */
#include <cstring>

#include "smtp/caps.h"
#include "smtp/smtp.h"

namespace
{
int ends_line(const char *piece, int length)
{
    return length > 0 && piece[length - 1] == '\n';
}
} // namespace

int smtp_read_line(tcp_connection *c, char *buffer, int size, long *bytes)
{
    long ignored = 0;
    if (!bytes)
        bytes = &ignored;
    int n = tcp_gets(c, buffer, size);
    if (n <= 0)
        return -1;
    *bytes += n;
    if (*bytes > REPLY_MAX_BYTES)
        return -1;
    /* A line longer than the buffer comes in pieces (a full piece without
       its line end); only the first piece is judged, and the rest must not
       be taken for lines of their own. */
    char rest[1024];
    const char *piece = buffer;
    int len = static_cast<int>(std::strlen(buffer));
    int room = size - 1;
    while (!ends_line(piece, len) && len >= room) {
        int r = tcp_gets(c, rest, sizeof rest);
        if (r <= 0)
            return -1;
        *bytes += r;
        if (*bytes > REPLY_MAX_BYTES)
            return -1;
        piece = rest;
        len = static_cast<int>(std::strlen(rest));
        room = static_cast<int>(sizeof rest) - 1;
    }
    return n;
}

int smtp_read_reply(tcp_connection *c, char *buffer, int size)
{
    long bytes = 0;
    int first = smtp_read_line(c, buffer, size, &bytes);
    if (first <= 0)
        return -1;
    char scratch[1024];
    int lines = 1;
    const char *last = buffer;
    while (reply_line_continues(last)) {
        if (++lines > REPLY_MAX_LINES)
            return -1;
        if (smtp_read_line(c, scratch, 1023, &bytes) <= 0)
            return -1;
        last = scratch;
    }
    return first;
}
