/*
 * pickup_parse.cpp - envelope, dot-stuffing and header repairs of a
 * pickup file.
 */
#include "host/intake/pickup_parse.h"

#include <cstdio>
#include <cstring>

#include "host/services/address.h"
#include "host/intake/stamp.h"
#include "host/store/msginput.h"

namespace
{
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_text(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

/* Every line ends with CRLF as the SMTP door makes it (a bare CR or LF
   is a line end), the last line too: what is read here is what is
   queued. */
void to_crlf(std::string &s)
{
    stamp_line_ends(s);
    if (s.size() < 2 || s[s.size() - 2] != '\r' || s[s.size() - 1] != '\n')
        s += "\r\n";
}

/* The offset just past the CRLF of the line that starts at at. */
size_t next_line(const std::string &s, size_t at)
{
    size_t nl = s.find('\n', at);
    return nl == std::string::npos ? s.size() : nl + 1;
}

/* Length of the field name of the line at at (printable, no ':', followed
   by ':'), 0 when the line is no field. */
size_t field_name_length(const std::string &s, size_t at)
{
    size_t i = at;
    while (i < s.size() && s[i] > ' ' && s[i] < 127 && s[i] != ':')
        i++;
    return i > at && i < s.size() && s[i] == ':' ? i - at : 0;
}

bool is_continuation(const std::string &s, size_t at)
{
    return at < s.size() && (s[at] == ' ' || s[at] == '\t');
}

/* One header field: name, its whole lines [begin, end), its value unfolded. */
struct field {
    std::string name, value;
    size_t begin, end;
};

/* The field that starts at at, with its continuation lines. */
field read_field(const std::string &s, size_t at, size_t name_length)
{
    field f;
    f.name.assign(s, at, name_length);
    f.begin = at;
    size_t p = at;
    do {
        size_t e = next_line(s, p);
        size_t from = p == at ? at + name_length + 1 : p;
        size_t to = e >= 2 && s[e - 2] == '\r' ? e - 2 : e - 1;
        if (to > from)
            f.value.append(s, from, to - from);
        p = e;
    } while (is_continuation(s, p));
    f.end = p;
    size_t b = f.value.find_first_not_of(" \t");
    size_t e = f.value.find_last_not_of(" \t");
    f.value = b == std::string::npos ? std::string() : f.value.substr(b, e - b + 1);
    return f;
}

bool set_why(char *why, size_t why_size, const char *text)
{
    snprintf(why, why_size, "%s", text);
    return false;
}

/* Add the bare mailbox of address to list unless it is there already. */
void add_rcpt(std::vector<std::string> &list, const char *address)
{
    char bare[ADDRESS_ITEM_MAX + 1];
    addr_bare(bare, address, ADDRESS_ITEM_MAX);
    if (!bare[0])
        return;
    for (const std::string &r : list)
        if (same_text(r, bare))
            return;
    list.push_back(bare);
}

/* Every address of an address list into list. */
void add_list(std::vector<std::string> &list, const std::string &value)
{
    char item[ADDRESS_ITEM_MAX + 1];
    int pos = 0;
    for (;;) {
        pos = addr_list_next(item, value.c_str(), pos);
        if (!item[0])
            return;
        add_rcpt(list, item);
    }
}

/* True when no line of s from at on begins with a single '.': what a
   writer that doubles leading dots leaves. */
bool looks_stuffed(const std::string &s, size_t at)
{
    for (size_t p = at; p < s.size(); p = next_line(s, p))
        if (s[p] == '.' && (p + 1 >= s.size() || s[p + 1] != '.'))
            return false;
    return true;
}

void unstuff(std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t p = 0; p < s.size();) {
        size_t e = next_line(s, p);
        size_t from = s[p] == '.' ? p + 1 : p;
        out.append(s, from, e - from);
        p = e;
    }
    s.swap(out);
}
} // namespace

bool pickup_parse(std::string file, pickup_message &out, char *why, size_t why_size)
{
    out = pickup_message();
    if (file.find_first_not_of(" \t\r\n") == std::string::npos)
        return set_why(why, why_size, "the file is empty");
    if (!message_input(file, why, why_size))
        return false;
    to_crlf(file);

    /* The envelope lines at the top. */
    size_t pos = 0;
    bool have_sender = false;
    int envelope_line_count = 0;
    std::vector<std::string> receivers;
    for (;;) {
        size_t n = field_name_length(file, pos);
        if (n == 0)
            break;
        field f = read_field(file, pos, n);
        bool sender = same_text(f.name, "X-Sender");
        if (!sender && !same_text(f.name, "X-Receiver"))
            break;
        if (f.value.empty())
            return set_why(why, why_size,
                           sender ? "the X-Sender line holds no address"
                                  : "an X-Receiver line holds no address");
        if (sender) {
            if (have_sender)
                return set_why(why, why_size, "the file has two X-Sender lines");
            out.sender = f.value;
            have_sender = true;
        } else {
            add_rcpt(receivers, f.value.c_str());
            if (receivers.empty())
                return set_why(why, why_size, "an X-Receiver line holds no mailbox");
        }
        out.envelope_lines = true;
        for (; pos < f.end; pos = next_line(file, pos))
            envelope_line_count++;
    }
    if (pos > 0)
        file.erase(0, pos);
    if (out.envelope_lines && looks_stuffed(file, 0)) {
        unstuff(file);
        out.unstuffed = true;
    }

    /* The header: fields up to the first empty line or the end. */
    std::vector<field> fields;
    size_t p = 0;
    int line = envelope_line_count + 1; /* as the file numbers it */
    while (p < file.size()) {
        if (file[p] == '\r' && p + 1 < file.size() && file[p + 1] == '\n')
            break;
        size_t n = field_name_length(file, p);
        if (n == 0) {
            char text[160];
            if (p == 0)
                snprintf(text, sizeof text, "the file does not begin with a header field%s",
                         out.envelope_lines ? " after its X-Sender/X-Receiver lines" : "");
            else
                snprintf(text, sizeof text,
                         "line %d is neither a header field nor the continuation of one", line);
            return set_why(why, why_size, text);
        }
        fields.push_back(read_field(file, p, n));
        for (; p < fields.back().end; p = next_line(file, p))
            line++;
    }
    size_t header_end = p;

    std::string from, sender_field;
    std::vector<std::string> header_rcpts;
    for (const field &f : fields) {
        if (same_text(f.name, "From") && from.empty())
            from = f.value;
        else if (same_text(f.name, "Sender") && sender_field.empty())
            sender_field = f.value;
        else if (same_text(f.name, "To") || same_text(f.name, "Cc") || same_text(f.name, "Bcc"))
            add_list(header_rcpts, f.value);
    }
    if (!have_sender) {
        char item[ADDRESS_ITEM_MAX + 1], bare[ADDRESS_ITEM_MAX + 1];
        addr_list_next(item, sender_field.empty() ? from.c_str() : sender_field.c_str(), 0);
        addr_bare(bare, item, ADDRESS_ITEM_MAX);
        if (!bare[0] || strcmp(bare, "<>") == 0)
            return set_why(why, why_size,
                           "no sender: neither an X-Sender line nor a mailbox in Sender: or From:");
        out.sender = item;
    }
    out.rcpts = receivers.empty() ? header_rcpts : receivers;
    if (out.rcpts.empty())
        return set_why(why, why_size,
                       "no recipient: neither X-Receiver lines nor a mailbox in To:, Cc: or Bcc:");

    /* The message: the header without Bcc, and the rest. */
    std::string &t = out.text;
    t.reserve(file.size() + 128);
    size_t copied = 0;
    for (const field &f : fields)
        if (same_text(f.name, "Bcc")) {
            t.append(file, copied, f.begin - copied);
            copied = f.end;
        }
    t.append(file, copied, header_end - copied);
    t.append(file, header_end, std::string::npos);
    return true;
}
