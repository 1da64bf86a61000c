/*
 * msginput.cpp - checks and line-end repair of a submitted message.
 */
#include "host/store/msginput.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

bool message_input(std::string &msg, char *why, size_t why_size)
{
    size_t nul = msg.find('\0');
    if (nul != std::string::npos) {
        size_t line = 1;
        for (size_t i = 0; i < nul; i++)
            line +=
                msg[i] == '\n' || (msg[i] == '\r' && (i + 1 >= msg.size() || msg[i + 1] != '\n'));
        snprintf(why, why_size, "the message holds a NUL byte on line %zu (mail cannot carry one)",
                 line);
        return false;
    }
    if (msg.find('\n') == std::string::npos && msg.find('\r') != std::string::npos) {
        std::string out;
        out.reserve(msg.size() + msg.size() / 32 + 2);
        for (char c : msg) {
            out += c;
            if (c == '\r')
                out += '\n';
        }
        msg.swap(out);
    }
    return true;
}

bool message_has_header(const std::string &msg)
{
    size_t i = 0;
    for (; i < msg.size(); i++) {
        unsigned char c = static_cast<unsigned char>(msg[i]);
        if (c == ':')
            return i > 0;
        if (c <= ' ' || c >= 0x7F)
            return false;
    }
    return false;
}

std::string message_made_header(const std::string &msg, const char *sender, const char *date,
                                const std::string &message_id_line)
{
    bool opens_blank = msg.rfind("\r\n", 0) == 0 || msg.rfind("\n", 0) == 0;
    std::string head = "From: ";
    head += sender[0] && strcmp(sender, "<>") != 0 ? sender : "MAILER-DAEMON";
    head += "\r\nDate: ";
    head += date;
    head += "\r\n";
    head += message_id_line;
    if (!opens_blank)
        head += "\r\n";
    return head;
}

std::string message_id_line(const std::string &msg, const char *id, long long created,
                            const char *domain)
{
    size_t at = 0;
    while (at < msg.size()) {
        size_t end = msg.find('\n', at);
        size_t stop = end == std::string::npos ? msg.size() : end;
        size_t len = stop - at;
        if (len > 0 && msg[stop - 1] == '\r')
            len--;
        if (len == 0)
            break; /* the header block ends */
        if (len >= 11 && strncasecmp(msg.data() + at, "Message-ID:", 11) == 0)
            return "";
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    size_t first = msg.find('\n');
    bool crlf = first == std::string::npos || (first > 0 && msg[first - 1] == '\r');
    char line[400];
    snprintf(line, sizeof line, "Message-ID: <%.64s.%lld@%.200s>%s", id, created,
             domain && domain[0] ? domain : "localhost", crlf ? "\r\n" : "\n");
    return line;
}
