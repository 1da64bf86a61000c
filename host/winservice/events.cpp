/*
 * events.cpp - console and progress lines read as log kinds and events.
 */
#include "host/winservice/events.h"

#include <cstring>

const event_id k_event_ids[19] = {EV_STARTED,          EV_STOPPED,
                                  EV_SETTINGS_REFUSED, EV_SMARTHOST_UNREACHABLE,
                                  EV_AUTH_REFUSED,     EV_CERT_REFUSED,
                                  EV_QUEUE_UNWRITABLE, EV_REPORT_SENT,
                                  EV_ALREADY_RUNNING,  EV_MODULE_WARNING,
                                  EV_MODULE_ERROR,     EV_QUEUE_RECOVERED,
                                  EV_HOST_WARNING,     EV_REPORT_UNDELIVERED,
                                  EV_PICKUP_ACCEPTED,  EV_PICKUP_BADMAIL,
                                  EV_SMTP_ACCEPTED,    EV_SMTP_REFUSED,
                                  EV_SMTP_DOOR_FAILED};

namespace
{
/* A console line of the module that tells of trouble: it starts with
   prefix (after leading blanks) and holds also (unless NULL).  The smart
   host's name follows the text host_after where the line names it; NULL
   means the configured smart host, "" an event without one. */
struct line_rule {
    const char *prefix;
    const char *also;
    const char *host_after;
    event_id id;
    char kind;
};

/* The first match wins.  Replies of the smart host are judged apart
   (refuses_authentication). */
const line_rule k_console_rules[] = {
    {"Connection error during handshake with ", nullptr, "Connection error during handshake with ",
     EV_SMARTHOST_UNREACHABLE, 'E'},
    {"Handshake failure during STARTTLS with ", nullptr, "Handshake failure during STARTTLS with ",
     EV_CERT_REFUSED, 'E'},
    {"TLS with ", " refused", "TLS with ", EV_CERT_REFUSED, 'E'},
    {"Network failure ", " with ", " with ", EV_SMARTHOST_UNREACHABLE, 'E'},
    {"TCP/IP error during processing", nullptr, nullptr, EV_SMARTHOST_UNREACHABLE, 'E'},
    {"Error ", " servicing queue job", nullptr, EV_SMARTHOST_UNREACHABLE, 'E'},
    {"AUTH ", " refused by ", " refused by ", EV_AUTH_REFUSED, 'E'},
    {"AUTH ", " unexpected challenge from ", " from ", EV_AUTH_REFUSED, 'E'},
    {"AUTH ", ": the credentials do not fit", " with ", EV_AUTH_REFUSED, 'E'},
    {"TLS was requested but is not available with ", nullptr,
     "TLS was requested but is not available with ", EV_AUTH_REFUSED, 'E'},
    {"Fatal error:", nullptr, "", EV_SETTINGS_REFUSED, 'E'},
    {"Warning:", nullptr, "", EV_MODULE_WARNING, 'W'},
    {"Out of memory", nullptr, "", EV_MODULE_ERROR, 'E'},
};

const char *skip_blanks(const char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

bool starts_with(const char *s, const char *prefix)
{
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

bool ends_with(const char *s, const char *suffix)
{
    size_t n = std::strlen(s), m = std::strlen(suffix);
    return n >= m && std::strcmp(s + n - m, suffix) == 0;
}

/* The host name that starts at p: up to a blank, ';', ',', ':', a quote
   or the end, without a trailing dot. */
void add_host_word(event_record &ev, const char *p)
{
    size_t n = std::strcspn(p, " \t;,:'");
    while (n > 0 && p[n - 1] == '.')
        n--;
    event_add(ev, p, n);
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

/* A reply of the smart host shown on the console: "NNN text" or "NNN-". */
bool is_reply(const char *p)
{
    return is_digit(p[0]) && is_digit(p[1]) && is_digit(p[2]) &&
           (p[3] == ' ' || p[3] == '-' || p[3] == 0);
}

/* A reply that refuses the client's authentication (RFC 4954: 530, 534,
   535, 538; 454 with the 4.7 enhanced codes is a temporary refusal). */
bool refuses_authentication(const char *p)
{
    static const char *const codes[] = {"530", "534", "535", "538"};
    for (const char *c : codes)
        if (std::strncmp(p, c, 3) == 0)
            return true;
    return std::strncmp(p, "454", 3) == 0 && std::strstr(p, " 4.7.") != nullptr;
}
/* The pickup door's lines: an accepted file ("accepted NAME from ..."),
   one moved to badmail ("NAME moved to badmail: ..."), and its troubles
   ("cannot ...", "no change notifications ...", "the door is shut ..."). */
char pickup_line_event(const char *what, const char *line, event_record &ev)
{
    if (starts_with(what, "accepted ")) {
        const char *name = what + std::strlen("accepted ");
        event_begin(ev, EV_PICKUP_ACCEPTED);
        event_add(ev, name, std::strcspn(name, " "));
        event_add(ev, line);
        return 'T';
    }
    if (const char *moved = std::strstr(what, " moved to badmail: ")) {
        event_begin(ev, EV_PICKUP_BADMAIL);
        event_add(ev, what, static_cast<size_t>(moved - what));
        event_add(ev, line);
        return 'W';
    }
    if (starts_with(what, "cannot ") || starts_with(what, "no change notifications ") ||
        starts_with(what, "the door is shut")) {
        event_begin(ev, EV_HOST_WARNING);
        event_add(ev, line);
        return 'W';
    }
    return 'T';
}

/* The SMTP door's lines: "accepted from CLIENT: ...", "refused ... from
   CLIENT: ...", and its troubles ("the SMTP door cannot ...", "STARTTLS
   is not offered: ..."). */
char smtp_line_event(const char *what, const char *line, event_record &ev)
{
    const char *from = nullptr;
    event_id id = EV_NONE;
    if (starts_with(what, "accepted from ")) {
        id = EV_SMTP_ACCEPTED;
        from = what + std::strlen("accepted from ");
    } else if (starts_with(what, "refused ")) {
        id = EV_SMTP_REFUSED;
        from = std::strstr(what, " from ");
        from = from ? from + std::strlen(" from ") : nullptr;
    }
    if (id != EV_NONE && from) {
        event_begin(ev, id);
        const char *end = std::strstr(from, ": "); /* an IPv6 address holds colons */
        event_add(ev, from, end ? static_cast<size_t>(end - from) : std::strlen(from));
        event_add(ev, line);
        return id == EV_SMTP_ACCEPTED ? 'T' : 'W';
    }
    if (starts_with(what, "the SMTP door cannot ")) {
        event_begin(ev, EV_SMTP_DOOR_FAILED);
        event_add(ev, line);
        return 'E';
    }
    if (starts_with(what, "STARTTLS is not offered") || starts_with(what, "TLS handshake ")) {
        event_begin(ev, EV_HOST_WARNING);
        event_add(ev, line);
        return 'W';
    }
    return 'T';
}
} // namespace

void event_begin(event_record &ev, event_id id)
{
    ev.id = id;
    ev.count = 0;
    for (char *s : ev.strings)
        s[0] = 0;
}

void event_add(event_record &ev, const char *text, size_t length)
{
    if (ev.count >= EVENT_STRINGS_MAX)
        return;
    char *out = ev.strings[ev.count++];
    size_t o = 0;
    for (size_t i = 0; i < length && text[i] && o < EVENT_STRING_SIZE - 1; i++) {
        char c = text[i];
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
        /* "%%" followed by digits names a parameter message to the viewer */
        if (c == '%' && o > 0 && out[o - 1] == '%')
            c = ' ';
        out[o++] = c;
    }
    out[o] = 0;
}

char event_kind(event_id id)
{
    switch (static_cast<unsigned>(id) & EVENT_SEV_MASK) {
    case EVENT_SEV_ERROR:
        return 'E';
    case EVENT_SEV_WARNING:
        return 'W';
    default:
        return 'T';
    }
}

char event_of_console_line(const char *line, const char *smart_host, event_record &ev)
{
    event_begin(ev, EV_NONE);
    const char *p = skip_blanks(line);
    for (const line_rule &r : k_console_rules) {
        if (!starts_with(p, r.prefix) || (r.also && !std::strstr(p, r.also)))
            continue;
        event_begin(ev, r.id);
        if (r.id == EV_SETTINGS_REFUSED)
            event_add(ev, "CORVANE.INI");
        if (!r.host_after) {
            event_add(ev, smart_host);
        } else if (r.host_after[0]) {
            const char *at = starts_with(p, r.host_after) ? p : std::strstr(p, r.host_after);
            add_host_word(ev, at + std::strlen(r.host_after));
        }
        event_add(ev, p);
        return r.kind;
    }
    if (is_reply(p)) {
        if (refuses_authentication(p)) {
            event_begin(ev, EV_AUTH_REFUSED);
            event_add(ev, smart_host);
            event_add(ev, p);
            return 'E';
        }
        /* A refused recipient or job is the job's business: it gets a
           retry or a delivery report (an event of its own), not an event. */
        if (p[0] == '4')
            return 'W';
        if (p[0] == '5')
            return 'E';
    }
    return 'T';
}

char event_of_host_line(const char *line, event_record &ev)
{
    event_begin(ev, EV_NONE);
    /* the queue's own state: its held outcomes written at last, the disk
       nearly full */
    static const struct {
        const char *prefix;
        event_id id;
        char kind;
    } queue_rules[] = {
        {"queue: the held outcomes are written", EV_QUEUE_RECOVERED, 'T'},
        {"queue: the disk is nearly full", EV_HOST_WARNING, 'W'},
    };
    for (const auto &r : queue_rules)
        if (starts_with(line, r.prefix)) {
            event_begin(ev, r.id);
            event_add(ev, line);
            return r.kind;
        }
    if (starts_with(line, "pickup: "))
        return pickup_line_event(line + std::strlen("pickup: "), line, ev);
    if (starts_with(line, "smtp: "))
        return smtp_line_event(line + std::strlen("smtp: "), line, ev);
    if (starts_with(line, "intake: ")) {
        /* the doors could not open (the main window goes on without them) */
        event_begin(ev, EV_SMTP_DOOR_FAILED);
        event_add(ev, line);
        return 'E';
    }
    if (!starts_with(line, "job "))
        return 'T';
    const char *id = line + 4;
    const char *colon = std::strstr(id, ": ");
    if (!colon)
        return 'T';
    const char *what = colon + 2;
    if (starts_with(what, "the delivery report ") && std::strstr(what, " did not reach ")) {
        /* a report job failed for good: nobody else is told */
        event_begin(ev, EV_REPORT_UNDELIVERED);
        event_add(ev, id, static_cast<size_t>(colon - id));
        event_add(ev, what);
        return 'W';
    }
    if (starts_with(what, "delivery report ") || starts_with(what, "report job ")) {
        /* stored in the reports folder, or queued as a job to the sender */
        event_begin(ev, EV_REPORT_SENT);
        event_add(ev, id, static_cast<size_t>(colon - id));
        event_add(ev, starts_with(what, "delivery report ") ? what + std::strlen("delivery report ")
                                                            : what);
        return 'T';
    }
    if (starts_with(what, "cannot ")) {
        event_begin(ev, EV_QUEUE_UNWRITABLE);
        event_add(ev, line);
        return 'E';
    }
    if (ends_with(what, "failed for good") || starts_with(what, "gave up"))
        return 'W';
    return 'T';
}
