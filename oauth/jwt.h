/*
 * jwt.h - the client assertion of RFC 7523 (a JSON Web Token signed with
 * RS256) that stands in for a client secret, and the base64url text it
 * and the PKCE challenge are written in.
 *
 * Pure, no Windows header: the signature itself is made by the caller
 * (token/certkey.h) over the SHA-256 of the signing input built here.
 * Every output is bounded by the size passed and NUL-terminated; a result
 * that does not fit is 0 with the output cleared.
 */
#ifndef CV_OAUTH_JWT_H
#define CV_OAUTH_JWT_H

#include <cstddef>

enum {
    JWT_THUMBPRINT_SIZE = 20, /* SHA-1 of the certificate, its x5t */
    JWT_ASSERTION_SIZE = 4096,
    JWT_LIFETIME = 600 /* seconds an assertion is valid from its nbf */
};

/* base64url (RFC 4648 section 5, no "=" padding) of n bytes into out
   (size bytes): the text's length, or 0 when it does not fit. */
size_t b64url_encode(char *out, size_t size, const void *data, size_t n);

/* What a client assertion states. */
struct jwt_claims {
    const char *client_id; /* iss and sub */
    const char *audience;  /* aud: the token endpoint */
    const char *jti;       /* unique per assertion */
    long long now;         /* nbf, seconds since 1970 */
    long lifetime;         /* exp = now + lifetime */
};

/*
 * The signing input base64url(header) "." base64url(claims), header
 * {"alg":"RS256","typ":"JWT","x5t":...} with the certificate's SHA-1
 * thumbprint; the texts of claims are escaped as JSON.  Its length, or 0
 * when it does not fit.
 */
size_t jwt_signing_input(char *out, size_t size,
                         const unsigned char thumbprint[JWT_THUMBPRINT_SIZE],
                         const jwt_claims *claims);

/* Append "." base64url(signature) to the signing input of length in out:
   the assertion's length, or 0 (out cleared). */
size_t jwt_append_signature(char *out, size_t size, size_t length, const void *signature, size_t n);

#endif
