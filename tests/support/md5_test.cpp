/*
 * md5_test.cpp - MD5 and HMAC-MD5 against the published test vectors, and
 * the buffering of md5_update over arbitrary chunks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "smtp/md5.h"

namespace
{

// Checks MD5 and HMAC-MD5 against fixed known answers and against each other, without help from
// the system. Two wrappers do the repeated work: md5_hex runs init, update and final in one go,
// and hmac calls the keyed function and checks how it fills its output buffer. The remaining tests
// drive the context directly to cover split updates, the wiping done by md5_final and the
// treatment of keys shorter than, equal to and longer than a block.
std::string hex(const unsigned char *d, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// Hashes the whole message in a single update, which makes it the reference for the chunked test.
// The size is passed along, so zero bytes inside the message count.
std::string md5_hex(const std::string &m)
{
    md5_context ctx;
    unsigned char d[16];
    md5_init(&ctx);
    md5_update(&ctx, m.data(), m.size());
    md5_final(d, &ctx);
    return hex(d, 16);
}

std::string hmac(const std::string &message, const std::string &key)
{
    // 32 digits, a terminator and one guard byte. The guard must still be '#' afterwards, which
    // shows that exactly 33 bytes were written.
    char out[34];
    std::memset(out, '#', sizeof out);
    hmac_md5_hex(message.data(), message.size(), key.data(), key.size(), out);
    EXPECT_EQ(out[32], 0);
    EXPECT_EQ(out[33], '#');
    // strspn stops at the first character outside the set, so 32 means that all digits are
    // lower-case hex and none is missing.
    EXPECT_EQ(std::strspn(out, "0123456789abcdef"), 32u);
    return out;
}

TEST(Md5, Rfc1321Vectors)
{
    struct {
        const char *message, *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto &c : cases)
        EXPECT_EQ(md5_hex(c.message), c.digest) << '"' << c.message << '"';
    // A million bytes are exactly 15625 blocks of 64, so the padding falls into a block of its own
    // after a long run.
    EXPECT_EQ(md5_hex(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, ChunkedUpdatesGiveTheSameDigest)
{
    /* Lengths around the 56- and 64-byte edges of the padding and buffer. */
    std::mt19937 rng(7);
    // Padding needs one marker byte and an 8-byte length. A tail of 55 just fits (55 + 1 + 8 =
    // 64), while 56 forces another block; 119 and 120 repeat that edge one block later.
    for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 121, 128, 1000}) {
        std::string m(len, 0);
        for (auto &ch : m)
            ch = static_cast<char>(rng());
        std::string whole = md5_hex(m);
        for (int trial = 0; trial < 20; trial++) {
            // Each trial needs a newly initialised context, because md5_final ends the one before.
            md5_context ctx;
            md5_init(&ctx);
            size_t at = 0;
            while (at < len) {
                // Chunks run from 0 to 79 bytes, so some are empty and some are larger than a
                // block. The minimum keeps the last one inside the message; an empty chunk must
                // change nothing and the loop simply goes round again.
                size_t n = std::min<size_t>(len - at, rng() % 80);
                md5_update(&ctx, m.data() + at, n);
                at += n;
            }
            unsigned char d[16];
            md5_final(d, &ctx);
            EXPECT_EQ(hex(d, 16), whole) << "length " << len;
        }
    }
}

TEST(Md5, FinalClearsTheContext)
{
    md5_context ctx;
    unsigned char d[16];
    md5_init(&ctx);
    md5_update(&ctx, "secret", 6);
    md5_final(d, &ctx);
    md5_context zero;
    // memset rather than an initialiser, so that any padding bytes in the structure are zero as
    // well and the memcmp below compares like with like.
    std::memset(&zero, 0, sizeof zero);
    // The whole structure must be wiped, so no part of the message or the running state stays in
    // memory. A context therefore needs md5_init before it is used again.
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

TEST(HmacMd5, Rfc2104AndRfc2202Vectors)
{
    // 80 bytes are more than one block, so the rows with this key take the path that hashes the
    // key first.
    std::string aa80(80, '\xaa');
    std::string k25;
    // Builds the key from the byte values 1 to 25 in order.
    for (int i = 1; i <= 25; i++)
        k25 += static_cast<char>(i);
    struct {
        std::string key, message;
        const char *mac;
    } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {k25, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {aa80, "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {aa80, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
        /* The CRAM-MD5 example exchange. */
        {"tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>",
         "b913a602c7eda7a495b4e6e7334d3890"},
    };
    for (auto &c : cases)
        EXPECT_EQ(hmac(c.message, c.key), c.mac) << c.message;
}

TEST(HmacMd5, KeyLengthsAroundTheBlockSize)
{
    /* An empty key is the all-zero pad; 64 bytes are used as they are;
       65 bytes are replaced by their digest first. */
    std::string m = "<challenge@example.net>";
    // Short keys are filled up with zero bytes to 64, so no key and 64 zero bytes must give the
    // same result.
    EXPECT_EQ(hmac(m, ""), hmac(m, std::string(64, '\0')));
    std::string k64(64, 'k'), k65(65, 'k');
    // Dropping one byte must change the result, which proves that the 64th key byte is used.
    EXPECT_NE(hmac(m, k64), hmac(m, k64.substr(0, 63)));
    // Works out by hand what the function should do with a 65-byte key.
    md5_context ctx;
    unsigned char d[16];
    md5_init(&ctx);
    md5_update(&ctx, k65.data(), k65.size());
    md5_final(d, &ctx);
    // The key is the 16 raw digest bytes, not their hex text. The length is given because a digest
    // may contain a zero byte, which would cut a plain C string short.
    EXPECT_EQ(hmac(m, k65), hmac(m, std::string(reinterpret_cast<char *>(d), 16)));
    // Guards against a long key merely being cut to its first 64 bytes, which would make these two
    // equal.
    EXPECT_NE(hmac(m, k65), hmac(m, k64));
    /* An empty message is valid too. */
    EXPECT_EQ(hmac("", ""), "74e6f7298a9c2d168935f58c001bad88");
}

} // namespace
