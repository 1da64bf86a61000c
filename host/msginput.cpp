/*
 * msginput.cpp - checks and line-end repair of a submitted message.
 */
#include "host/msginput.h"

#include <cstdio>
#include <cstring>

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

void message_add_header(std::string &msg, const char *sender, const char *date,
                        const char *message_id)
{
    bool opens_blank = msg.rfind("\r\n", 0) == 0 || msg.rfind("\n", 0) == 0;
    std::string head = "From: ";
    head += sender[0] && strcmp(sender, "<>") != 0 ? sender : "MAILER-DAEMON";
    head += "\r\nDate: ";
    head += date;
    head += "\r\nMessage-ID: <";
    head += message_id;
    head += ">\r\n";
    if (!opens_blank)
        head += "\r\n";
    msg.insert(0, head);
}
