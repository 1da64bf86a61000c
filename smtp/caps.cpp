/*
 * caps.cpp - continuation mark and EHLO keyword judgement.
 */
#include "smtp/caps.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "config/settings.h"
#include "smtp/smtp.h"
#include "support/text.h"

int reply_line_continues(const char *line)
{
    if (!isdigit(static_cast<unsigned char>(line[0])))
        return 0;
    /* a line shorter than four characters ends the reply */
    for (int i = 1; i < 3; i++)
        if (!line[i])
            return 0;
    return line[3] == '-';
}

namespace
{
/* Keyword prefixes and the flag each one sets. */
const struct {
    const char *prefix;
    unsigned flag;
} k_prefixes[] = {
    {"SIZE", CAP_SIZE},
    {"STARTTLS", CAP_STARTTLS},
    {"8BITMIME", CAP_8BITMIME},
    {"ETRN", CAP_ETRN},
    {"AUTH=LOGIN", CAP_LOGIN},
    {"AUTH=PLAIN", CAP_PLAIN},
    {"PIPELINING", CAP_PIPELINING},
    {"CHUNKING", CAP_CHUNKING},
};

/* The mechanisms of an "AUTH " line, each token compared whole. */
unsigned mechanism_caps(const char *list, unsigned connflags)
{
    unsigned caps = 0;
    size_t room = std::strlen(list) + 1;
    /* a token is never longer than the rest of the line */
    char token[1024];
    if (room > sizeof token)
        room = sizeof token;
    int at = 0;
    for (;;) {
        at = scan_token(list, " \t\r\n", nullptr, token, room, at);
        if (at <= 0)
            break;
        if (strcasecmp(token, "CRAM-MD5") == 0) {
            if (!(connflags & CF_NO_CRAM_MD5))
                caps |= CAP_CRAM_MD5;
        } else if (strcasecmp(token, "LOGIN") == 0) {
            caps |= CAP_LOGIN;
        } else if (strcasecmp(token, "PLAIN") == 0) {
            caps |= CAP_PLAIN;
        } else if (strcasecmp(token, "XOAUTH2") == 0) {
            caps |= CAP_XOAUTH2;
        } else if (strcasecmp(token, "OAUTHBEARER") == 0) {
            caps |= CAP_OAUTHBEARER;
        }
    }
    return caps;
}
} // namespace

unsigned ehlo_line_caps(const char *line, unsigned connflags)
{
    for (int i = 0; i < 4; i++)
        if (!line[i])
            return 0;
    const char *keyword = skip_blanks(line + 4);
    unsigned caps = 0;
    for (const auto &p : k_prefixes)
        if (strncasecmp(keyword, p.prefix, std::strlen(p.prefix)) == 0)
            caps |= p.flag;
    if (strncasecmp(keyword, "AUTH", 4) == 0 && keyword[4] == ' ')
        caps |= mechanism_caps(skip_blanks(keyword + 4), connflags);
    return caps;
}
