/*
 * http_msg_test.cpp - the text side of the HTTPS client: addresses,
 * status lines, headers and chunk sizes.
 */
#include "tcpip/httpmsg.h"

#include <gtest/gtest.h>

TEST(HttpMessage, SplitsHttpsAddressesAndRefusesOthers)
{
    const struct {
        const char *url;
        bool ok;
        const char *host;
        int port;
        const char *path;
    } cases[] = {
        {"https://login.example.com/t/oauth2/v2.0/token", true, "login.example.com", 443,
         "/t/oauth2/v2.0/token"},
        {"https://127.0.0.1:8443", true, "127.0.0.1", 8443, "/"},
        {"https://[::1]:9/x?y=1", true, "::1", 9, "/x?y=1"},
        {"https://h?q", true, "h", 443, "/?q"},
        {"http://h/x", false, "", 0, ""},
        {"https://", false, "", 0, ""},
        {"https://u@h/x", false, "", 0, ""},
        {"https://h:0/", false, "", 0, ""},
        {"https://h:65536/", false, "", 0, ""},
        {"https://h:x/", false, "", 0, ""},
        {"https://h/a b", false, "", 0, ""},
        {"https://h/a\r\nHost: evil", false, "", 0, ""},
        {"https://h/a#frag", false, "", 0, ""},
        {"https://[::1/x", false, "", 0, ""},
        {"https://[::1/a/]:8443/t", false, "", 0, ""},
        {"https://a]b/t", false, "", 0, ""},
        {"https://h%0d/t", false, "", 0, ""},
    };
    for (const auto &c : cases) {
        http_url u;
        EXPECT_EQ(http_parse_url(c.url, &u) == 1, c.ok) << c.url;
        if (c.ok) {
            EXPECT_STREQ(u.host, c.host);
            EXPECT_EQ(u.port, c.port);
            EXPECT_STREQ(u.path, c.path);
        }
    }
}

TEST(HttpMessage, StatusLinesHeadersAndChunkSizes)
{
    int status = 0;
    EXPECT_TRUE(http_status_line("HTTP/1.1 200 OK\r\n", &status));
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(http_status_line("HTTP/1.0 400\r\n", &status));
    EXPECT_EQ(status, 400);
    for (const char *bad : {"HTTP/2 200 OK\r\n", "HTTP/1.1 20 OK\r\n", "HTTP/1.1 2000\r\n",
                            "ICY 200 OK\r\n", "HTTP/1.1 099 x\r\n"})
        EXPECT_FALSE(http_status_line(bad, &status)) << bad;

    char v[16];
    EXPECT_TRUE(http_header("content-length:  42 \r\n", "Content-Length", v, sizeof v));
    EXPECT_STREQ(v, "42");
    EXPECT_FALSE(http_header("Content-Length-X: 1\r\n", "Content-Length", v, sizeof v));
    EXPECT_TRUE(http_header("X: 0123456789abcdefghij\r\n", "x", v, sizeof v));
    EXPECT_STREQ(v, "0123456789abcde");
    EXPECT_EQ(http_content_length("42"), 42);
    EXPECT_EQ(http_content_length("4 2"), -1);
    EXPECT_EQ(http_content_length(""), -1);
    EXPECT_EQ(http_content_length("99999999999"), -1);

    const struct {
        const char *line;
        long size;
    } chunks[] = {
        {"1a\r\n", 26},       {"0\r\n", 0}, {"FF;ext=1\r\n", 255}, {"7fffffff\r\n", 0x7fffffff},
        {"80000000\r\n", -1}, {"\r\n", -1}, {"x\r\n", -1},         {"1 2\r\n", -1}};
    for (const auto &c : chunks)
        EXPECT_EQ(http_chunk_size(c.line), c.size) << c.line;
}
