/*
 * jwt.cpp - base64url and the header, claims and signature parts of a
 * client assertion.
 */
#include "oauth/jwt.h"

#include <cstdio>
#include <cstring>

namespace
{
const char k_b64url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

size_t fail(char *out, size_t size)
{
    if (size)
        std::memset(out, 0, size);
    return 0;
}

/* A JSON string's contents: quote, backslash and controls escaped. */
bool json_text(char *out, size_t size, size_t *n, const char *text)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        char esc[8];
        size_t len;
        if (*p == '"' || *p == '\\') {
            esc[0] = '\\';
            esc[1] = static_cast<char>(*p);
            len = 2;
        } else if (*p < 0x20) {
            len = static_cast<size_t>(snprintf(esc, sizeof esc, "\\u%04x", *p));
        } else {
            esc[0] = static_cast<char>(*p);
            len = 1;
        }
        if (*n + len >= size)
            return false;
        std::memcpy(out + *n, esc, len);
        *n += len;
    }
    out[*n] = 0;
    return true;
}

/* Appends base64url of the text in src (len bytes) to out at *n. */
bool put_b64url(char *out, size_t size, size_t *n, const void *src, size_t len)
{
    size_t k = b64url_encode(out + *n, size - *n, src, len);
    if (k == 0 && len != 0)
        return false;
    *n += k;
    return true;
}
} // namespace

size_t b64url_encode(char *out, size_t size, const void *data, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    size_t need = n / 3 * 4 + (n % 3 ? n % 3 + 1 : 0);
    if (need >= size)
        return fail(out, size);
    size_t k = 0;
    for (size_t i = 0; i < n; i += 3) {
        unsigned v = static_cast<unsigned>(p[i]) << 16;
        if (i + 1 < n)
            v |= static_cast<unsigned>(p[i + 1]) << 8;
        if (i + 2 < n)
            v |= p[i + 2];
        out[k++] = k_b64url[(v >> 18) & 63];
        out[k++] = k_b64url[(v >> 12) & 63];
        if (i + 1 < n)
            out[k++] = k_b64url[(v >> 6) & 63];
        if (i + 2 < n)
            out[k++] = k_b64url[v & 63];
    }
    out[k] = 0;
    return k;
}

size_t jwt_signing_input(char *out, size_t size,
                         const unsigned char thumbprint[JWT_THUMBPRINT_SIZE], const jwt_claims *c)
{
    char x5t[32];
    if (!b64url_encode(x5t, sizeof x5t, thumbprint, JWT_THUMBPRINT_SIZE))
        return fail(out, size);
    char header[96];
    int h =
        snprintf(header, sizeof header, "{\"alg\":\"RS256\",\"typ\":\"JWT\",\"x5t\":\"%s\"}", x5t);
    /* the claims: each text escaped as JSON */
    char claims[2048];
    size_t n = 0;
    char times[64];
    snprintf(times, sizeof times, "\",\"nbf\":%lld,\"exp\":%lld}", c->now,
             c->now + static_cast<long long>(c->lifetime));
    const char *parts[] = {"{\"aud\":\"",   c->audience,  "\",\"iss\":\"", c->client_id,
                           "\",\"sub\":\"", c->client_id, "\",\"jti\":\"", c->jti};
    bool ok = h > 0 && static_cast<size_t>(h) < sizeof header;
    for (size_t i = 0; ok && i < sizeof parts / sizeof parts[0]; i++) {
        if (i % 2 == 0) {
            size_t len = std::strlen(parts[i]);
            ok = n + len < sizeof claims;
            if (ok) {
                std::memcpy(claims + n, parts[i], len + 1);
                n += len;
            }
        } else {
            ok = json_text(claims, sizeof claims, &n, parts[i]);
        }
    }
    size_t tail = std::strlen(times);
    ok = ok && n + tail < sizeof claims;
    if (ok) {
        std::memcpy(claims + n, times, tail + 1);
        n += tail;
    }
    size_t k = 0;
    if (!ok || !put_b64url(out, size, &k, header, static_cast<size_t>(h)) || k + 1 >= size)
        return fail(out, size);
    out[k++] = '.';
    out[k] = 0;
    if (!put_b64url(out, size, &k, claims, n))
        return fail(out, size);
    return k;
}

size_t jwt_append_signature(char *out, size_t size, size_t length, const void *signature, size_t n)
{
    if (n == 0 || length + 1 >= size)
        return fail(out, size);
    out[length] = '.';
    out[length + 1] = 0;
    size_t k = length + 1;
    if (!put_b64url(out, size, &k, signature, n))
        return fail(out, size);
    return k;
}
