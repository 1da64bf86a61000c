/*
 * md5.h - MD5 (RFC 1321) and HMAC-MD5 (RFC 2104) for CRAM-MD5.
 * Pure code, no allocation.
 */
#ifndef CV_SMTP_MD5_H
#define CV_SMTP_MD5_H

#include <cstddef>
#include <cstdint>

struct md5_context {
    uint32_t state[4];
    uint32_t count[2]; /* bits, low word first */
    unsigned char buffer[64];
};

void md5_init(md5_context *ctx);
void md5_update(md5_context *ctx, const void *bytes, size_t length);
void md5_final(unsigned char digest[16], md5_context *ctx); /* clears ctx */

/* 32 lower-case hex digits and a NUL into out[33]. */
void hmac_md5_hex(const void *message, size_t message_length, const void *key, size_t key_length,
                  char out[33]);

#endif
