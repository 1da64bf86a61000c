/*
 * inicomments_test.cpp - a rewritten section keeps its comment lines beside
 * the keys they were written for.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/inicomments.h"

namespace
{
TEST(IniComments, NotesStayBesideTheirKeys)
{
    struct {
        const char *what, *old_section, *new_lines, *want;
    } cases[] = {
        {"a note above a key stays above it", "; the smart host\nHost : a\nPoll : 30\n",
         "Host : b\nPoll : 60\n", "; the smart host\nHost : b\nPoll : 60\n"},
        {"keys compared without case, ':' or '='", "# port\nserver_port=587\n",
         "Host : b\nServer_Port : 587\n", "Host : b\n# port\nServer_Port : 587\n"},
        {"a blank line between note and key", "# poll\n\nPoll : 30\n", "Host : x\nPoll : 60\n",
         "Host : x\n# poll\nPoll : 60\n"},
        {"a removed key's note and trailing notes at the end",
         "# gone\nLogfile : a.log\nHost : a\n; last words\n", "Host : a\n",
         "Host : a\n# gone\n; last words\n"},
        {"CRLF lines, an indented note, a last line without its end",
         "  ; indented\r\nHost : a\r\n", "Host : a", "  ; indented\r\nHost : a\n"},
        {"no comments: the new lines as they are", "Host : a\n", "Host : b\nPoll : 1\n",
         "Host : b\nPoll : 1\n"},
        {"a '#' inside a value is no note", "Host : a # not a note\n", "Host : b\n", "Host : b\n"},
    };
    for (const auto &c : cases) {
        char out[512];
        long n = ini_keep_comments(c.old_section, c.new_lines, out, sizeof out);
        EXPECT_EQ(std::string(out), c.want) << c.what;
        EXPECT_EQ(n, static_cast<long>(std::string(c.want).size())) << c.what;
    }
}

TEST(IniComments, TooSmallAnOutputIsEmpty)
{
    char out[8];
    EXPECT_EQ(ini_keep_comments("# note\nHost : a\n", "Host : a\n", out, sizeof out), -1);
    EXPECT_STREQ(out, "");
}
} // namespace
