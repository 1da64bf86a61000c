/*
 * reply.cpp - the one SMTP reply reader: whole replies, judged by the reply
 * grammar, within one time-out for all their lines.
 */
#include <cstdio>
#include <cstring>

#include "smtp/caps.h"
#include "smtp/replyparse.h"
#include "smtp/smtp.h"

namespace
{
enum { SCRATCH_SIZE = 1024 };

int ends_line(const char *piece, int length)
{
    return length > 0 && piece[length - 1] == '\n';
}

/* One line as read, for the grammar and the continuation tests: its first
   piece, or (for a line that came in pieces) its first four characters, a
   stand-in for the rest and the line end the line did have.  The stand-in
   keeps a fourth character that is neither a blank nor a dash (a CR, say)
   from passing for the line's end. */
struct judged_line {
    char head[8];
    const char *text;
    int length;
};

void judge_form(judged_line *j, const char *piece, int n, int whole)
{
    if (ends_line(piece, n) || !whole) {
        j->text = piece;
        j->length = n;
        return;
    }
    int k = n < 4 ? n : 4;
    std::memcpy(j->head, piece, static_cast<size_t>(k));
    j->head[k] = 'x';
    j->head[k + 1] = '\n';
    j->head[k + 2] = 0;
    j->text = j->head;
    j->length = k + 2;
}

/* The first line into s->reply without its line end; NULs and other control
   characters become "?", so a quoted reply never breaks a log line. */
void keep_first_line(smtp_session *s, const char *line, int n)
{
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        n--;
    int k = 0;
    for (; k < n && k < SESSION_TEXT_SIZE - 1; k++) {
        unsigned char ch = static_cast<unsigned char>(line[k]);
        s->reply[k] = ch < 0x20 || ch == 0x7F ? '?' : static_cast<char>(ch);
    }
    s->reply[k] = 0;
}

/* Whether the reply goes on after this line, by the reading's rule. */
int line_continues(int reading, const judged_line &j)
{
    if (reading == READ_EHLO)
        return j.length > 4 && j.text[0] && j.text[1] && j.text[2] && j.text[3] == '-';
    if (reading == READ_GREETING)
        return reply_line_continues(j.text);
    reply_line r;
    reply_line_parse(j.text, static_cast<size_t>(j.length), &r);
    return r.more;
}

/* A read that failed: after a time-out, or (when part of the reply came)
   a close inside the reply, or anything else. */
int failure_kind(smtp_session *s, bool partial)
{
    int error = tcp_get_last_error(s->conn);
    if (error == TCP_ERR_TIMEOUT)
        return READ_TIMEOUT;
    return partial && error == TCP_ERR_CLOSED ? READ_CUT : READ_FAILED;
}

/* The body of smtp_read_reply, inside the step's time bound. */
int read_whole_reply(smtp_session *s, int reading)
{
    long bytes = 0;
    int whole = 0;
    char *first = s->raw;
    int n = smtp_read_line(s->conn, first, SESSION_TEXT_SIZE, &bytes, &whole);
    if (n <= 0)
        return bytes > REPLY_MAX_BYTES ? READ_TOO_LONG : failure_kind(s, false);
    keep_first_line(s, first, n);
    if (!whole)
        return READ_CUT;
    judged_line j;
    judge_form(&j, first, n, whole);
    reply_line r;
    reply_line_parse(j.text, static_cast<size_t>(j.length), &r);
    /* the EHLO reply's first line too; only its continuation is loose */
    if (reading != READ_GREETING && !r.well_formed)
        return READ_MALFORMED;
    s->reply_code = r.code;
    bool extended = reading == READ_EHLO && reply_class(r.code) == 2;

    char scratch[SCRATCH_SIZE];
    for (int lines = 1; line_continues(reading, j); lines++) {
        if (lines >= REPLY_MAX_LINES)
            return READ_TOO_LONG;
        int m = smtp_read_line(s->conn, scratch, SCRATCH_SIZE, &bytes, &whole);
        if (m <= 0)
            return bytes > REPLY_MAX_BYTES ? READ_TOO_LONG : failure_kind(s, true);
        if (!whole)
            return READ_CUT;
        judge_form(&j, scratch, m, whole);
        /* lines of another code are another reply run together with this
           one: the session is out of step */
        int code = s->reply_code;
        if (reading == READ_STRICT &&
            (!reply_line_parse(j.text, static_cast<size_t>(j.length), &r) || r.code != code))
            return READ_MALFORMED;
        if (extended)
            s->reply_caps |= ehlo_line_caps(scratch, s->connflags);
    }
    return READ_OK;
}
} // namespace

int smtp_read_line(tcp_connection *c, char *buffer, int size, long *bytes, int *whole)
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
    char rest[SCRATCH_SIZE];
    const char *piece = buffer;
    int len = n;
    int room = size - 1;
    while (!ends_line(piece, len) && len >= room) {
        int r = tcp_gets(c, rest, sizeof rest);
        if (r <= 0)
            return -1;
        *bytes += r;
        if (*bytes > REPLY_MAX_BYTES)
            return -1;
        piece = rest;
        len = r;
        room = static_cast<int>(sizeof rest) - 1;
    }
    if (whole)
        *whole = ends_line(piece, len);
    return n;
}

int smtp_read_reply(smtp_session *s, int reading)
{
    s->reply[0] = 0;
    s->reply_code = 0;
    s->reply_caps = 0;
    int result = READ_FAILED;
    if (s->conn && !s->closed) {
        tcp_begin_step(s->conn);
        result = read_whole_reply(s, reading);
        tcp_end_step(s->conn);
    }
    if (result != READ_OK)
        s->reply_code = 0;
    s->reply_result = result;
    return result;
}

void session_read_failure_text(const smtp_session *s, char *out, int size)
{
    switch (s->reply_result) {
    case READ_TIMEOUT:
        snprintf(out, static_cast<size_t>(size), ": no whole reply within the time-out");
        break;
    case READ_CUT:
        snprintf(out, static_cast<size_t>(size), ": connection closed inside the reply '%.200s'",
                 s->reply);
        break;
    case READ_MALFORMED:
        snprintf(out, static_cast<size_t>(size), ": not an SMTP reply: '%.200s'", s->reply);
        break;
    case READ_TOO_LONG:
        snprintf(out, static_cast<size_t>(size), ": reply too long");
        break;
    case READ_OUT_OF_STEP:
        snprintf(out, static_cast<size_t>(size), ": reply out of step: '%.200s'", s->reply);
        break;
    default:
        out[0] = 0;
        if (s->conn && tcp_get_last_error(s->conn) == TCP_ERR_CLOSED)
            snprintf(out, static_cast<size_t>(size), ": the server closed the connection");
    }
}
