/*
 * base64.cpp - strict Base64 encoding and decoding.
 */
#include "host/services/base64.h"

#include <cstring>

namespace
{
const char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}
} // namespace

size_t b64_encode(char *out, const void *data, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    size_t o = 0;
    for (size_t i = 0; i < n; i += 3) {
        unsigned v = p[i] << 16;
        if (i + 1 < n)
            v |= p[i + 1] << 8;
        if (i + 2 < n)
            v |= p[i + 2];
        out[o++] = k_alphabet[(v >> 18) & 63];
        out[o++] = k_alphabet[(v >> 12) & 63];
        out[o++] = i + 1 < n ? k_alphabet[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < n ? k_alphabet[v & 63] : '=';
    }
    out[o] = 0;
    return o;
}

long b64_decode(char *out, const char *text)
{
    out[0] = 0;
    size_t len = strlen(text);
    if (len % 4 != 0)
        return -1;
    long o = 0;
    for (size_t i = 0; i < len; i += 4) {
        bool last = i + 4 == len;
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; k++) {
            char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                pad++;
                continue;
            }
            if (pad) /* data after padding */
                return out[0] = 0, -1;
            v[k] = value_of(c);
            if (v[k] < 0)
                return out[0] = 0, -1;
        }
        unsigned bits = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
        out[o++] = static_cast<char>(bits >> 16);
        if (pad < 2)
            out[o++] = static_cast<char>(bits >> 8);
        if (pad < 1)
            out[o++] = static_cast<char>(bits);
    }
    out[o] = 0;
    return o;
}
