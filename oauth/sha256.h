/*
 * sha256.h - SHA-256 (FIPS 180-4) of a byte string, for the PKCE challenge
 * and the digest a client assertion's signature covers.  Pure, no Windows
 * header.
 */
#ifndef CV_OAUTH_SHA256_H
#define CV_OAUTH_SHA256_H

#include <cstddef>

enum { SHA256_SIZE = 32 };

/* The digest of n bytes of data into out. */
void sha256(const void *data, size_t n, unsigned char out[SHA256_SIZE]);

#endif
