/*
 * content.cpp - the message data of one job: the Received header, the
 * message streamed line by line with its header repairs (Date inserted,
 * unqualified From / Reply-To corrected, X-Transcript-To dropped),
 * dot-stuffing and CRLF ends, the end-of-data line and the final reply.
 *
 * Memory use does not depend on the message: lines are streamed through
 * fixed buffers, and only the header being corrected is held as a list.
 * A line the host delivers in several reads (no line end at the end of a
 * read) is one line: its later pieces are never judged as lines of their
 * own.  Output lines keep at most 998 octets; a longer line is folded
 * with CRLF and one blank instead of being cut, and a carriage return
 * inside a line goes out as a blank, so no bare CR reaches the server.
 *
 * The same pass, sending nothing, counts the octets that will go (for
 * SIZE and the choice of BDAT with the envelope); the texts of the
 * module's own that vary (the dates) are taken once per job, so the count
 * and the message agree.
 */
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "module/host.h"
#include "relay/relay.h"
#include "relay/transaction.h"
#include "smtp/bdat.h"
#include "support/alloc.h"
#include "support/linelist.h"
#include "support/scan.h"
#include "support/text.h"
#include "version.h"

namespace
{
enum {
    OUT_LINE_MAX = 998,    /* octets of one output line before its CRLF (RFC 5321) */
    SEND_READ_SIZE = 8188, /* a line keeps at most 8187 characters per read */
    SCAN_READ_SIZE = 1020,
    HEADER_SIZE = 1024
};

const char k_version[] = "Corvane v" CV_VERSION_TEXT;

/* ---- pieces of a logical line ---------------------------------------- */

/* One read of job_read_line: text, length, whether it ends the line. */
struct piece {
    char *text;
    int length;
    bool last;
    int held_cr; /* trailing CRs of a non-last piece, not yet judged */
};

/* Read the next piece into buffer with the read size (at most size - 1
   characters).  A full read without a line end is followed by more of the
   same line.  0 at the end of the message. */
int read_piece(host_job job, char *buffer, int size, piece *p)
{
    if (!job_read_line(job, buffer, size))
        return 0;
    buffer[size - 1] = 0;
    /* not strlen: under Wine a byte loop */
    int n = static_cast<int>(scan::find_byte(buffer, static_cast<size_t>(size), 0) - buffer);
    p->text = buffer;
    p->last = n < size - 1 || (n > 0 && buffer[n - 1] == '\n');
    p->held_cr = 0;
    if (p->last) {
        /* the line end off, from the length already known (a second and
           third pass over every line cost more than the rest of it) */
        while (n > 0 && (buffer[n - 1] == '\r' || buffer[n - 1] == '\n'))
            n--;
        buffer[n] = 0;
    } else {
        /* a CR at the end of a read may be the start of the line end */
        while (n > 0 && buffer[n - 1] == '\r') {
            n--;
            p->held_cr++;
        }
    }
    p->length = n;
    return 1;
}

/* ---- output ------------------------------------------------------------ */

/* Output gathered into large writes.  For DATA the buffer is t->out; for
   BDAT it is a whole chunk, and a full one goes out as a chunk of its own
   only when more data follows, so a message that fits is one LAST chunk. */
struct writer {
    transaction *t;
    char *buffer;
    int capacity; /* bytes, NUL not counted */
    int length;
    bool bdat;
    bool stuffing; /* the DATA form: a leading dot doubled (it takes a column) */
    bool counting; /* nothing goes: the octets are counted (RFC 1870: without
                      the doubled dots and the end of data), and kept in
                      buffer while they fit */
    bool overflowed;
    long long counted;
    int column; /* characters on the current output line */
    bool failed;
};

/* Send what is gathered: as it is (DATA), or behind its BDAT command.
   tcp_puts sends up to the NUL, and no message byte is a NUL: the count
   is the bytes that go. */
void send_gathered(writer *w, bool last)
{
    tcp_connection *c = w->t->s->conn;
    if (w->counting || w->failed || (w->length == 0 && !w->bdat))
        return;
    w->buffer[w->length] = 0;
    if (w->bdat) {
        char command[BDAT_COMMAND_SIZE];
        if (bdat_command(command, sizeof command, w->length, last) < 0 || tcp_puts(c, command) <= 0)
            w->failed = true;
        w->t->chunks++;
    }
    if (!w->failed && w->length > 0 && tcp_puts(c, w->buffer) <= 0)
        w->failed = true;
    w->length = 0;
}

void flush_out(writer *w)
{
    send_gathered(w, false);
}

/* Counted, and kept while the buffer holds it all. */
bool counted_only(writer *w, int length)
{
    if (!w->counting)
        return false;
    w->counted += length;
    if (!w->buffer || w->overflowed || w->length + length > w->capacity) {
        w->overflowed = true;
        return true;
    }
    return false;
}

/* Bytes as they are (texts of the module's own, CRLFs included). */
void put_raw(writer *w, const char *text, int length)
{
    if (counted_only(w, length))
        return;
    while (length > 0 && !w->failed) {
        int room = w->capacity - w->length;
        if (room == 0) {
            flush_out(w);
            continue;
        }
        int n = length < room ? length : room;
        std::memcpy(w->buffer + w->length, text, static_cast<size_t>(n));
        w->length += n;
        text += n;
        length -= n;
    }
}

void put_text(writer *w, const char *text)
{
    put_raw(w, text, static_cast<int>(std::strlen(text)));
}

/* Message characters as they are but a CR, sent as a blank. */
void put_data(writer *w, const char *text, int length)
{
    if (counted_only(w, length))
        return;
    while (length > 0 && !w->failed) {
        int room = w->capacity - w->length;
        if (room == 0) {
            flush_out(w);
            continue;
        }
        int n = length < room ? length : room;
        /* copied in runs between CRs (most lines have none) */
        char *to = w->buffer + w->length;
        const char *from = text;
        for (int left = n; left > 0;) {
            const char *cr = scan::find_byte(from, static_cast<size_t>(left), '\r');
            int run = cr ? static_cast<int>(cr - from) : left;
            std::memcpy(to, from, static_cast<size_t>(run));
            to += run;
            from += run;
            left -= run;
            if (cr) {
                *to++ = ' ';
                from++;
                left--;
            }
        }
        w->length += n;
        text += n;
        length -= n;
    }
}

/* Message characters: folded at OUT_LINE_MAX, CR sent as a blank. */
void put_line_data(writer *w, const char *text, int length)
{
    while (length > 0 && !w->failed) {
        if (w->column >= OUT_LINE_MAX) {
            put_raw(w, "\r\n ", 3);
            w->column = 1;
            continue;
        }
        int n = OUT_LINE_MAX - w->column;
        if (n > length)
            n = length;
        put_data(w, text, n);
        w->column += n;
        text += n;
        length -= n;
    }
}

void put_blanks(writer *w, int count)
{
    while (count-- > 0)
        put_line_data(w, " ", 1);
}

/* ---- the sending pass ------------------------------------------------- */

struct sender {
    transaction *t;
    writer w;
    piece p;
    bool have; /* p holds the first piece of the next line */
};

void next_line(sender *s)
{
    s->have = read_piece(s->t->job, s->t->line, SEND_READ_SIZE, &s->p) != 0;
}

/* Send the line whose first piece is in s->p, with its later pieces. */
void send_line(sender *s)
{
    writer *w = &s->w;
    w->column = 0;
    if (s->p.text[0] == '.' && w->stuffing) {
        /* the doubled dot is the DATA framing's, not the message's */
        if (!w->counting)
            put_raw(w, ".", 1);
        w->column = 1;
    }
    put_line_data(w, s->p.text, s->p.length);
    int held = s->p.held_cr;
    bool last = s->p.last;
    while (!last && !w->failed) {
        if (!read_piece(s->t->job, s->t->line, SEND_READ_SIZE, &s->p))
            break;
        /* held CRs were inside the line unless only the line end follows */
        if (!(s->p.last && s->p.length == 0))
            put_blanks(w, held);
        put_line_data(w, s->p.text, s->p.length);
        held = s->p.held_cr;
        last = s->p.last;
    }
    put_raw(w, "\r\n", 2);
}

/* Pass over the rest of the current line without sending it. */
void skip_line(sender *s)
{
    bool last = s->p.last;
    while (!last) {
        if (!read_piece(s->t->job, s->t->line, SEND_READ_SIZE, &s->p))
            return;
        last = s->p.last;
    }
}

bool begins_with(const char *text, const char *prefix)
{
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

bool is_continuation(const piece &p)
{
    return p.text[0] == ' ' || p.text[0] == '\t';
}

/* A header field of this name: the name, blanks allowed before the colon
   (RFC 5322's obsolete form), the colon.  Case ignored. */
bool is_field(const char *text, const char *name)
{
    size_t n = std::strlen(name);
    if (strncasecmp(text, name, n) != 0)
        return false;
    const char *p = text + n;
    while (*p == ' ' || *p == '\t')
        p++;
    return *p == ':';
}

/* Drop the current line and the continuation lines of its field. */
void drop_field(sender *s)
{
    skip_line(s);
    for (next_line(s); s->have && is_continuation(s->p); next_line(s))
        skip_line(s);
}

/* Replace a From / Reply-To header, its continuation lines included. */
void replace_header(sender *s, const char *corrected)
{
    char *buffer = s->t->s->command;
    snprintf(buffer, TX_BUFFER_SIZE, "%.2048s\r\n", corrected);
    put_text(&s->w, buffer);
    drop_field(s);
}

/*
 * From: for the sender the smart host demands: the original header's
 * first display name kept (quoted), the address replaced.  The original
 * bare address into bare (256 bytes) for Reply-To.  false when the
 * message has no From address or the header would not fit.
 */
bool rewritten_from(const char *original, const char *address, char *out, int size, char *bare)
{
    char first[256];
    address_list_next(first, original, 0);
    first[255] = 0;
    address_bare(bare, first, 255);
    bare[255] = 0;
    if (!first[0])
        return false;
    char name[256], quoted[520];
    address_comment(name, first, 255);
    name[255] = 0;
    int q = 0;
    for (const char *p = name; *p && q < static_cast<int>(sizeof quoted) - 3; p++) {
        if (*p == '"' || *p == '\\')
            quoted[q++] = '\\';
        quoted[q++] = *p == '\r' || *p == '\n' ? ' ' : *p;
    }
    quoted[q] = 0;
    int n = name[0] ? snprintf(out, static_cast<size_t>(size), "From: \"%s\" <%s>", quoted, address)
                    : snprintf(out, static_cast<size_t>(size), "From: <%s>", address);
    if (n < 0 || n >= size) {
        out[0] = 0;
        return false;
    }
    return true;
}

/* The job's dates, taken once so that every pass writes the same. */
const char *received_date(transaction *t)
{
    if (!t->dates.received_taken) {
        char *date = date_text(t->s->raw);
        snprintf(t->dates.received, sizeof t->dates.received, "%s", date ? date : "");
        t->dates.received_taken = true;
    }
    return t->dates.received;
}

const char *inserted_date(transaction *t)
{
    if (!t->dates.inserted_taken) {
        char stamp[128];
        stamp[0] = 0;
        format_date(0, stamp, 0);
        stamp[sizeof stamp - 1] = 0;
        snprintf(t->dates.inserted, sizeof t->dates.inserted, "%s", stamp);
        t->dates.inserted_taken = true;
    }
    return t->dates.inserted;
}

/* Received header, both passes, end of data (DATA), or the same as BDAT
   chunks gathered in chunk (BDAT_CHUNK_SIZE + 1 bytes); or, counting,
   the octets that would go (kept in keep, BDAT_CHUNK_SIZE + 1 bytes or
   NULL, while they fit).  1 when all was sent. */
int send_all(transaction *t, char *chunk, bool counting = false, bool data_form = false,
             char *keep = nullptr)
{
    static_assert(static_cast<int>(SEND_READ_SIZE) <= static_cast<int>(TX_BUFFER_SIZE),
                  "line buffer");
    const char *host_name = t->s->cfg->helo;
    sender s = {};
    s.t = t;
    s.w.t = t;
    s.w.counting = counting;
    s.w.bdat = !counting && chunk != nullptr;
    s.w.stuffing = counting ? data_form : chunk == nullptr;
    s.w.buffer = counting ? keep : chunk ? chunk : t->out;
    s.w.capacity =
        counting || chunk ? static_cast<int>(BDAT_CHUNK_SIZE) : static_cast<int>(sizeof t->out) - 1;
    if (!counting)
        t->chunks = 0;

    snprintf(t->s->command, sizeof t->s->command, "Received: from %s by %s (%s) ID %s;\r\n  %s\r\n",
             "Spooler", host_name, k_version, jr_id(t->info), received_date(t));
    /* gathered with the message: one write, no wait for a delayed ACK */
    put_text(&s.w, t->s->command);

    char from[HEADER_SIZE];
    char reply_to[HEADER_SIZE];
    char original[HEADER_SIZE];
    scan_originator_headers(t->job, from, reply_to, HEADER_SIZE - 1, original);
    job_rewind(t->job, REWIND_FIRST_LINE);
    /* the sender the smart host demands: From: is its address, the
       original one answers replies */
    char original_bare[256] = "";
    const char *rewrite = sender_rewrite(t->s->cfg);
    if (rewrite && rewritten_from(original, rewrite, from, HEADER_SIZE - 1, original_bare))
        reply_to[0] = 0;
    else
        rewrite = nullptr;

    bool header = true;
    bool date_seen = false, reply_to_seen = false;
    next_line(&s);
    while (s.have && !s.w.failed) {
        const char *text = s.p.text;
        if (header) {
            if (s.p.last && s.p.length == 0) {
                header = false;
                if (!date_seen) {
                    snprintf(t->s->command, sizeof t->s->command,
                             "Comment: Missing date header inserted by host %s.\r\nDate: %s\r\n",
                             host_name, inserted_date(t));
                    put_text(&s.w, t->s->command);
                }
                if (rewrite && !reply_to_seen && original_bare[0]) {
                    snprintf(t->s->command, sizeof t->s->command, "Reply-To: <%s>\r\n",
                             original_bare);
                    put_text(&s.w, t->s->command);
                }
            } else if (is_field(text, "X-Transcript-To")) {
                /* the field goes whole: a continuation left behind would
                   join the field above it */
                drop_field(&s);
                continue;
            } else if (begins_with(text, "DATE:")) {
                date_seen = true;
            } else if (begins_with(text, "FROM:") && from[0]) {
                replace_header(&s, from);
                continue;
            } else if (begins_with(text, "REPLY-TO:")) {
                reply_to_seen = true;
                if (reply_to[0]) {
                    replace_header(&s, reply_to);
                    continue;
                }
            }
        }
        send_line(&s);
        next_line(&s);
    }
    if (counting) {
        t->octets = s.w.counted;
        t->rendered = keep && !s.w.overflowed ? s.w.length : 0;
        return 1;
    }
    if (s.w.stuffing)
        put_raw(&s.w, ".\r\n", 3);
    /* no flush: the reply read that follows sends it, with whatever else
       is gathered */
    send_gathered(&s.w, true);
    return s.w.failed ? 0 : 1;
}

/* ---- the first pass --------------------------------------------------- */

struct collected {
    char text[HEADER_SIZE];
    int length;
    int room; /* may go below 0: later text is then dropped */
};

/* Append a piece of the header; CRs inside become blanks, as they are sent.
   CRs held at the end of a read are left out. */
void collect(collected *h, const piece &p)
{
    if (h->room > 0) {
        int n = p.length < h->room ? p.length : h->room;
        for (int i = 0; i < n; i++)
            h->text[h->length + i] = p.text[i] == '\r' ? ' ' : p.text[i];
        h->length += n;
        h->text[h->length] = 0;
    }
    h->room -= p.length;
}

/* Collect the rest of a line's pieces; 0 when the message ends first. */
int collect_rest(host_job job, char *buffer, collected *h, piece *p)
{
    while (!p->last) {
        if (!read_piece(job, buffer, SCAN_READ_SIZE, p))
            return 0;
        collect(h, *p);
    }
    return 1;
}
} // namespace

int send_message_content(transaction *t)
{
    return send_all(t, nullptr);
}

int send_message_chunks(transaction *t, char *chunk)
{
    if (t->rendered <= 0 || t->rendered > BDAT_CHUNK_SIZE)
        return send_all(t, chunk);
    /* the count kept the whole message: it goes as it is, one LAST chunk */
    char command[BDAT_COMMAND_SIZE];
    t->chunks = 1;
    chunk[t->rendered] = 0;
    tcp_connection *c = t->s->conn;
    bool sent = bdat_command(command, sizeof command, t->rendered, 1) > 0 &&
                tcp_puts(c, command) > 0 && tcp_puts(c, chunk) > 0;
    return sent ? 1 : 0;
}

long long measure_message(transaction *t, char *keep)
{
    send_all(t, nullptr, true, !t->chunking, keep);
    job_rewind(t->job, 2);
    return t->octets;
}

int scan_originator_headers(host_job job, char *from_out, char *reply_to_out, int size,
                            char *from_raw)
{
    from_out[0] = 0;
    reply_to_out[0] = 0;
    if (from_raw)
        from_raw[0] = 0;
    char buffer[HEADER_SIZE];
    piece p;
    int have = read_piece(job, buffer, SCAN_READ_SIZE, &p);
    while (have) {
        /* an empty line ends the header block */
        if (p.last && p.length == 0)
            return 1;
        int kind = begins_with(p.text, "FROM:") ? 1 : begins_with(p.text, "REPLY-TO:") ? 2 : 0;
        if (kind == 0) {
            while (have && !p.last)
                have = read_piece(job, buffer, SCAN_READ_SIZE, &p);
            if (have)
                have = read_piece(job, buffer, SCAN_READ_SIZE, &p);
            continue;
        }
        collected h;
        h.length = 0;
        h.text[0] = 0;
        h.room = HEADER_SIZE - 1; /* the line itself: up to 1023 characters */
        collect(&h, p);
        h.room = HEADER_SIZE - 2 - h.length; /* continuations: up to 1022 in all */
        if (!collect_rest(job, buffer, &h, &p))
            return 1;
        for (;;) {
            have = read_piece(job, buffer, SCAN_READ_SIZE, &p);
            if (!have)
                return 1; /* the message ended inside the header: no correction */
            if (!is_continuation(p))
                break;
            collect(&h, p);
            if (!collect_rest(job, buffer, &h, &p))
                return 1;
        }
        if (kind == 1 && from_raw)
            snprintf(from_raw, static_cast<size_t>(size), "%s", skip_blanks(h.text + 5));
        correct_address_header(h.text, kind, kind == 1 ? from_out : reply_to_out, size);
    }
    return 1;
}

namespace
{
/* Append to a NUL-terminated text of size bytes; false (nothing added)
   when the whole of text does not fit. */
bool append(char *out, int size, int *length, const char *text)
{
    int n = static_cast<int>(std::strlen(text));
    if (n > size - 1 - *length)
        return false;
    std::memcpy(out + *length, text, static_cast<size_t>(n) + 1);
    *length += n;
    return true;
}

void release_addresses(line_list *list)
{
    for (list_node *n = list->first; n; n = n->next)
        tracked_free(n->data);
    list_clear(list);
}
} // namespace

int correct_address_header(const char *header, int kind, char *out, int size)
{
    out[0] = 0;
    const char *list_text = skip_blanks(header + (kind == 1 ? 5 : 9));
    line_list addresses;
    list_init(&addresses, 4, LIST_POINTER, 0);
    char one[256];
    int position = 0;
    for (;;) {
        int next = address_list_next(one, list_text, position);
        if (!one[0])
            break;
        char *copy = tracked_strdup(one, TAG_HEADER_ADDRESS);
        if (!copy || !list_append(&addresses, copy, TAG_HEADER_ADDRESS)) {
            tracked_free(copy);
            break;
        }
        /* a splitter that does not move on would loop forever */
        if (next <= position)
            break;
        position = next;
    }
    if (addresses.count == 0) {
        release_addresses(&addresses);
        return 0;
    }

    const char *domain = nullptr;
    int corrected = 0;
    for (list_node *n = addresses.first; n; n = n->next) {
        const char *address = static_cast<const char *>(n->data);
        char bare[256];
        address_bare(bare, address, 255);
        bare[255] = 0;
        if (!bare[0] || strcasecmp(bare, "<>") == 0 || std::strchr(bare, '@'))
            continue;
        if (!domain) {
            domain = reinterpret_cast<const char *>(host_info(HI_MAIL_DOMAIN));
            if (!domain)
                domain = "";
        }
        char comment[256];
        address_comment(comment, address, 255);
        comment[255] = 0;
        char fixed[256];
        if (comment[0])
            snprintf(fixed, sizeof fixed, "<%s@%s> (%s)", bare, domain, comment);
        else
            snprintf(fixed, sizeof fixed, "%s@%s", bare, domain);
        char *copy = tracked_strdup(fixed, TAG_HEADER_CORRECTED);
        if (!copy)
            continue;
        tracked_free(n->data);
        n->data = copy;
        corrected++;
    }
    if (corrected == 0) {
        release_addresses(&addresses);
        return 1;
    }

    const char *first = static_cast<const char *>(addresses.first->data);
    int length = 0;
    int column;
    if (kind == 1) {
        length =
            snprintf(out, static_cast<size_t>(size),
                     "Comment: 'From' field corrected by mail host %s.\r\nFrom: %s", domain, first);
        column = static_cast<int>(std::strlen(first)) + 6;
    } else {
        length = snprintf(out, static_cast<size_t>(size),
                          "Comment: 'Reply-to' header corrected by mail host %s.\r\nReply-to: %s",
                          domain, first);
        column = static_cast<int>(std::strlen(first)) + 10;
    }
    /* A corrected header cut to fit would lose addresses, or end inside a
       line end: when it does not fit, the header goes out as it came. */
    bool fits = length >= 0 && length < size;
    for (list_node *n = addresses.first->next; n && fits; n = n->next) {
        const char *address = static_cast<const char *>(n->data);
        if (column > 80) {
            fits = append(out, size, &length, ",\r\n ");
            column = 1;
        } else {
            fits = append(out, size, &length, ", ");
            column += 2;
        }
        fits = fits && append(out, size, &length, address);
        column += static_cast<int>(std::strlen(address));
    }
    if (!fits)
        out[0] = 0;
    release_addresses(&addresses);
    return 1;
}
