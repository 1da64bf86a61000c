/*
 * bytes_test.cpp - the word-wise and SSE2 scanning and copying of the line
 * paths against the C runtime, at every alignment and length up to a few
 * words, with the newline (or NUL) at every position or absent.
 */
#include "tcpip/bytes.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(TcpBytes, AgreeWithTheRuntimeAtEveryOffset)
{
    alignas(16) char buf[160], to[160];
    for (int start = 0; start < 16; start++) {
        for (int len = 0; len <= 80; len++) {
            for (int nl = -1; nl < len; nl++) {
                memset(buf, 'x', sizeof buf);
                char *p = buf + start;
                if (nl >= 0)
                    p[nl] = '\n';
                p[len] = '\n'; /* just past the range: must not be found */
                const char *want = (const char *)memchr(p, '\n', (size_t)len);
                ASSERT_EQ(bytes::find_newline(p, len), want) << start << " " << len << " " << nl;
                ASSERT_EQ(bytes::find_newline_sse2(p, len), want) << start << " " << len;

                memset(to, 0, sizeof to);
                bytes::copy(to + (15 - start), p, len);
                ASSERT_EQ(memcmp(to + (15 - start), p, (size_t)len), 0);
                ASSERT_EQ(to[15 - start + len], 0);
                memset(to, 0, sizeof to);
                bytes::copy_sse2(to + (15 - start), p, len);
                ASSERT_EQ(memcmp(to + (15 - start), p, (size_t)len), 0);
                ASSERT_EQ(to[15 - start + len], 0);
            }
            memset(buf, 'x', sizeof buf);
            buf[start + len] = 0;
            ASSERT_EQ(bytes::length(buf + start), len) << start;
        }
    }
}
