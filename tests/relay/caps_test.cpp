/*
 * caps_test.cpp - EHLO keyword lines to capability flags, and the reply
 * continuation mark.
 */
#include <gtest/gtest.h>

#include "config/settings.h"
#include "smtp/caps.h"
#include "smtp/smtp.h"

TEST(ReplyContinuation, JudgedByDigitAndFourthCharacter)
{
    const struct {
        const char *line;
        int continues;
    } cases[] = {
        {"250-first\r\n", 1},
        {"250 last\r\n", 0},
        {"250\r\n", 0},
        {"250", 0},
        {"-50-x\r\n", 0},
        {"2", 0},
        {"", 0},
        {"25-", 0},
        {"999-\r\n", 1},
        {"a50-x", 0},
        {"250-", 1},
        {"250 -", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(reply_line_continues(c.line), c.continues) << c.line;
}

TEST(EhloLineCaps, KeywordsAndMechanisms)
{
    const struct {
        const char *line;
        unsigned connflags;
        unsigned caps;
    } cases[] = {
        {"250-SIZE 10240000\r\n", 0, CAP_SIZE},
        {"250-size\r\n", 0, CAP_SIZE},
        {"250-SIZEX\r\n", 0, CAP_SIZE}, /* a prefix test */
        {"250 STARTTLS\r\n", 0, CAP_STARTTLS},
        {"250-8BITMIME\r\n", 0, CAP_8BITMIME},
        {"250-ETRN\r\n", 0, CAP_ETRN},
        {"250-   ETRN\r\n", 0, CAP_ETRN}, /* blanks after the code skipped */
        {"250-AUTH LOGIN CRAM-MD5\r\n", 0, CAP_LOGIN | CAP_CRAM_MD5},
        {"250-AUTH LOGIN CRAM-MD5\r\n", CF_NO_CRAM_MD5, CAP_LOGIN},
        {"250-auth=plain\r\n", 0, CAP_PLAIN},
        {"250-AUTH=LOGIN PLAIN\r\n", 0, CAP_LOGIN},
        {"250-AUTH \"LOGIN\"\r\n", 0, CAP_LOGIN},
        {"250-AUTH  plain\tlogin cram-md5\r\n", 0, CAP_PLAIN | CAP_LOGIN | CAP_CRAM_MD5},
        {"250-AUTH LOGINX PLAINER CRAM\r\n", 0, 0}, /* mechanisms compared whole */
        {"250-AUTHLOGIN\r\n", 0, 0},
        {"250-AUTH\r\n", 0, 0},
        {"250-PIPELINING\r\n", 0, CAP_PIPELINING},
        {"250 chunking\r\n", 0, CAP_CHUNKING},
        {"250-PIPELIN\r\n", 0, 0},
        {"250-host.example\r\n", 0, 0},
        {"250", 0, 0},
        {"", 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ehlo_line_caps(c.line, c.connflags), c.caps) << c.line;
}

TEST(EhloLineCaps, MechanismListAsLongAsTheLine)
{
    std::string line = "250-AUTH ";
    line += std::string(900, 'X');
    line += " PLAIN\r\n";
    EXPECT_EQ(ehlo_line_caps(line.c_str(), 0), static_cast<unsigned>(CAP_PLAIN));
}
