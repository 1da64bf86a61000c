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
