/*
 * replyparse_test.cpp - the reply-line grammar: what counts as a reply
 * line, its code and its continuation mark.
 */
#include <gtest/gtest.h>

#include <string>

#include "smtp/replyparse.h"

TEST(ReplyLineGrammar, CodesMarksAndLineEnds)
{
    const struct {
        std::string line;
        int well_formed;
        int code;
        int more;
        size_t text;
    } cases[] = {
        {"250 ok\r\n", 1, 250, 0, 4},
        {"250-SIZE 100\r\n", 1, 250, 1, 4},
        {"250\r\n", 1, 250, 0, 3},
        {"354 go on\n", 1, 354, 0, 4}, /* a bare LF ends a line too */
        {"421-\r\n", 1, 421, 1, 4},
        {"599 x\r\n", 1, 599, 0, 4},
        {"", 0, 0, 0, 0},
        {"\r\n", 0, 0, 0, 0},
        {"25\r\n", 0, 0, 0, 0},
        {"2x0 ok\r\n", 0, 0, 0, 0},
        {"199 weird\r\n", 0, 0, 0, 0},
        {"600 out of range\r\n", 0, 0, 0, 0},
        {"hello\r\n", 0, 0, 0, 0},
        {"250ok\r\n", 0, 0, 0, 0},
        {"250\tok\r\n", 0, 0, 0, 0},
        {"250\r\r\n", 0, 0, 0, 0},
        {std::string("2\0\0 ok\r\n", 8), 0, 0, 0, 0},
        {std::string("250\0ok\r\n", 8), 0, 0, 0, 0},
        {"2", 0, 0, 0, 0},          /* cut off by a close */
        {"250 queued", 0, 0, 0, 0}, /* no line end: not whole */
        {"250 queued\r", 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        reply_line r;
        EXPECT_EQ(reply_line_parse(c.line.data(), c.line.size(), &r), c.well_formed);
        EXPECT_EQ(r.well_formed, c.well_formed);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.more, c.more);
        EXPECT_EQ(r.text, c.text);
    }
}
