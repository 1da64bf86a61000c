/*
 * bdat_test.cpp - BDAT command texts (how a message splits into chunks is
 * shown by the walks of pipeline_test.cpp).
 */
#include <gtest/gtest.h>

#include <string>

#include "smtp/bdat.h"

TEST(BdatCommand, ExactCountAndLast)
{
    const struct {
        long length;
        int last;
        const char *text;
    } cases[] = {
        {0, 1, "BDAT 0 LAST\r\n"},
        {297, 1, "BDAT 297 LAST\r\n"},
        {262144, 0, "BDAT 262144\r\n"},
        {2147483647L, 1, "BDAT 2147483647 LAST\r\n"},
        {-1, 1, nullptr},
    };
    for (const auto &c : cases) {
        char out[BDAT_COMMAND_SIZE];
        int n = bdat_command(out, sizeof out, c.length, c.last);
        if (!c.text) {
            EXPECT_EQ(n, -1) << c.length;
            continue;
        }
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(n, static_cast<int>(std::string(c.text).size()));
    }
}

TEST(BdatCommand, TooSmallABufferGetsNothing)
{
    char out[12];
    EXPECT_EQ(bdat_command(out, sizeof out, 297, 1), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(bdat_command(out, sizeof out, 297, 0), 10); /* "BDAT 297\r\n" fits */
}
