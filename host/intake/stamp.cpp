/*
 * stamp.cpp - the Received: field, Message-ID and Date of taken-in mail.
 */
#include "host/intake/stamp.h"

#include <cstdio>
#include <cstring>

namespace
{
bool same_nocase(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
        char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 32) : b[i];
        if (x != y)
            return false;
    }
    return true;
}
} // namespace

void stamp_line_ends(std::string &msg)
{
    size_t bare = 0;
    for (size_t i = 0; i < msg.size(); i++) {
        if (msg[i] == '\r') {
            if (i + 1 < msg.size() && msg[i + 1] == '\n')
                i++;
            else
                bare++;
        } else if (msg[i] == '\n') {
            bare++;
        }
    }
    if (bare == 0)
        return;
    std::string out;
    out.reserve(msg.size() + bare);
    for (size_t i = 0; i < msg.size(); i++) {
        char c = msg[i];
        if (c == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n') {
            out += "\r\n";
            i++;
        } else if (c == '\r' || c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    msg.swap(out);
}

size_t stamp_header_end(const std::string &msg)
{
    if (msg.compare(0, 2, "\r\n") == 0)
        return 2; /* no header at all */
    size_t at = msg.find("\r\n\r\n");
    return at == std::string::npos ? msg.size() : at + 4;
}

bool stamp_has_field(const std::string &msg, size_t header_end, const char *name)
{
    size_t n = strlen(name);
    for (size_t at = 0; at < header_end;) {
        if (header_end - at > n && msg[at + n] == ':' && same_nocase(msg.c_str() + at, name, n))
            return true;
        size_t nl = msg.find('\n', at);
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
    return false;
}

void stamp_safe_text(const char *in, char *out, size_t size)
{
    size_t o = 0;
    for (const char *p = in ? in : ""; *p && o + 1 < size; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c > 0x20 && c < 0x7F && !strchr("()\\<>", c))
            out[o++] = static_cast<char>(c);
    }
    if (size > 0)
        out[o] = 0;
}

std::string stamp_message(std::string msg, const stamp_facts &f)
{
    stamp_line_ends(msg);
    if (!msg.empty() && msg.compare(msg.size() - 2, 2, "\r\n") != 0)
        msg += "\r\n";

    /* Received: from HELO ([addr]) by NAME (Corvane V) with W (TLS1.2,
       authenticated); DATE -- RFC 5321 4.4; the with-types of RFC 3848
       say TLS and login, the comment names them in words. */
    char helo[256], client[64], by[256];
    stamp_safe_text(f.helo, helo, sizeof helo);
    stamp_safe_text(f.client, client, sizeof client);
    stamp_safe_text(f.by, by, sizeof by);
    std::string rec = "Received: ";
    if (f.client) {
        rec += "from ";
        rec += helo[0] ? helo : "unknown";
        rec += " ([";
        rec += client;
        rec += "])\r\n\t";
    }
    rec += "by ";
    rec += by;
    rec += " (Corvane v";
    rec += f.version;
    rec += ") with ";
    rec += f.with;
    std::string note;
    if (f.tls) {
        note += f.tls;
    }
    if (f.auth) {
        char who[128];
        stamp_safe_text(f.auth, who, sizeof who);
        if (!note.empty())
            note += ", ";
        note += "authenticated as ";
        note += who;
    }
    if (f.via) {
        if (!note.empty())
            note += ", ";
        note += f.via;
    }
    if (!note.empty())
        rec += " (" + note + ")";
    rec += ";\r\n\t";
    rec += f.date;
    rec += "\r\n";

    size_t end = stamp_header_end(msg);
    std::string added;
    if (!stamp_has_field(msg, end, "Message-ID")) {
        char unique[128], dom[256];
        stamp_safe_text(f.unique, unique, sizeof unique);
        stamp_safe_text(f.id_domain && *f.id_domain ? f.id_domain : f.by, dom, sizeof dom);
        added += "Message-ID: <";
        added += unique;
        added += "@";
        added += dom[0] ? dom : "localhost";
        added += ">\r\n";
    }
    if (!stamp_has_field(msg, end, "Date")) {
        added += "Date: ";
        added += f.date;
        added += "\r\n";
    }
    /* before the blank line that ends the header, or at the end of a
       message that is all header */
    size_t at = msg.size();
    if (msg.compare(0, 2, "\r\n") == 0)
        at = 0;
    else if (msg.find("\r\n\r\n") != std::string::npos)
        at = end - 2;
    std::string out;
    out.reserve(rec.size() + msg.size() + added.size());
    out += rec;
    out.append(msg, 0, at);
    out += added;
    out.append(msg, at, std::string::npos);
    return out;
}
