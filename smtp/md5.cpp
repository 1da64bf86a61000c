/*
 * md5.cpp - MD5 after RFC 1321 and HMAC-MD5 after RFC 2104.
 */
#include "smtp/md5.h"

#include <cstring>

namespace
{
constexpr size_t BLOCK = 64;

/* floor(2^32 * |sin(i)|) for i = 1 .. 64 */
const uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

/* Rotation amounts, four per round. */
const unsigned S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

uint32_t rotl(uint32_t x, unsigned n)
{
    return (x << n) | (x >> (32 - n));
}

uint32_t load_le(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store_le(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

/* Clear memory the compiler may not drop as a dead store (key material). */
void wipe(void *p, size_t n)
{
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    while (n--)
        *v++ = 0;
}

/*
 * transform - the four rounds over one 64-byte block.  Step i of round r
 * uses the auxiliary function of that round and the message word the RFC
 * names for it.
 */
void transform(uint32_t state[4], const unsigned char block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = load_le(block + 4 * i);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        int round = i / 16;
        uint32_t f;
        int g;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            g = (1 + 5 * i) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (5 + 3 * i) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
            break;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + K[i] + x[g], S[round][i % 4]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    wipe(x, sizeof x);
}
} // namespace

void md5_init(md5_context *ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->count[0] = 0;
    ctx->count[1] = 0;
}

void md5_update(md5_context *ctx, const void *bytes, size_t length)
{
    const unsigned char *in = static_cast<const unsigned char *>(bytes);
    size_t have = (ctx->count[0] >> 3) & (BLOCK - 1);

    /* Bit count modulo 2^64, low word first. */
    uint64_t bits = (uint64_t(ctx->count[1]) << 32 | ctx->count[0]) + (uint64_t(length) << 3);
    ctx->count[0] = static_cast<uint32_t>(bits);
    ctx->count[1] = static_cast<uint32_t>(bits >> 32);

    size_t room = BLOCK - have;
    size_t i = 0;
    if (length >= room) {
        std::memcpy(ctx->buffer + have, in, room);
        transform(ctx->state, ctx->buffer);
        for (i = room; i + BLOCK <= length; i += BLOCK)
            transform(ctx->state, in + i);
        have = 0;
    }
    if (length > i)
        std::memcpy(ctx->buffer + have, in + i, length - i);
}

void md5_final(unsigned char digest[16], md5_context *ctx)
{
    unsigned char bits[8];
    store_le(bits, ctx->count[0]);
    store_le(bits + 4, ctx->count[1]);

    static const unsigned char padding[BLOCK] = {0x80};
    size_t have = (ctx->count[0] >> 3) & (BLOCK - 1);
    md5_update(ctx, padding, have < 56 ? 56 - have : 120 - have);
    md5_update(ctx, bits, sizeof bits);

    for (int i = 0; i < 4; i++)
        store_le(digest + 4 * i, ctx->state[i]);
    wipe(ctx, sizeof *ctx);
}

/*
 * hmac_md5_hex - MD5(K ^ opad, MD5(K ^ ipad, message)) as lower-case hex.
 * The key's copies on the stack are cleared: it is usually a password.
 */
void hmac_md5_hex(const void *message, size_t message_length, const void *key, size_t key_length,
                  char out[33])
{
    unsigned char k[BLOCK] = {0};
    md5_context ctx;
    if (key_length > BLOCK) {
        md5_init(&ctx);
        md5_update(&ctx, key, key_length);
        md5_final(k, &ctx);
    } else if (key_length) {
        std::memcpy(k, key, key_length);
    }

    unsigned char pad[BLOCK];
    unsigned char inner[16];
    for (size_t i = 0; i < BLOCK; i++)
        pad[i] = k[i] ^ 0x36;
    md5_init(&ctx);
    md5_update(&ctx, pad, BLOCK);
    md5_update(&ctx, message, message_length);
    md5_final(inner, &ctx);

    unsigned char digest[16];
    for (size_t i = 0; i < BLOCK; i++)
        pad[i] = k[i] ^ 0x5c;
    md5_init(&ctx);
    md5_update(&ctx, pad, BLOCK);
    md5_update(&ctx, inner, sizeof inner);
    md5_final(digest, &ctx);

    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[32] = 0;

    wipe(k, sizeof k);
    wipe(pad, sizeof pad);
    wipe(inner, sizeof inner);
}
