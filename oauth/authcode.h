/*
 * authcode.h - the pure half of the authorization-code sign-in with PKCE
 * (RFC 6749 section 4.1, RFC 7636 with S256) and a loopback redirect
 * (RFC 8252): the verifier and its challenge, the address the browser
 * opens, and reading the request the browser is redirected with.
 *
 * No Windows header, no I/O; the random bytes come from the caller.
 * Outputs are bounded by the size passed and NUL-terminated; a result
 * that does not fit is 0 with the output cleared.
 */
#ifndef CV_OAUTH_AUTHCODE_H
#define CV_OAUTH_AUTHCODE_H

#include <cstddef>

#include "oauth/oauth.h"

enum {
    PKCE_RANDOM_BYTES = 32, /* 43 characters of verifier */
    PKCE_TEXT_SIZE = 64,    /* a verifier, a challenge or a state */
    REDIRECT_REQUEST_SIZE = 8192
};

/* The code verifier: base64url of n random bytes (32 to 96, giving the 43
   to 128 characters allowed).  Its length, or 0. */
size_t pkce_verifier(char *out, size_t size, const unsigned char *random, size_t n);

/* The S256 challenge: base64url(SHA-256(verifier)).  Its length, or 0. */
size_t pkce_challenge(char *out, size_t size, const char *verifier);

/* What the authorization request carries. */
struct authorize_request {
    const char *authorize_url; /* the endpoint, https:// */
    const char *client_id;
    const char *redirect_uri; /* http://127.0.0.1:PORT/ */
    const char *scope;
    const char *state;
    const char *challenge;
    bool offline; /* Google: access_type=offline&prompt=consent, or no refresh token */
};

/* The address the browser opens: the endpoint with the request's
   parameters form-encoded in its query.  Its length, or 0. */
size_t authorize_address(char *out, size_t size, const authorize_request *r);

/* What a request to the loopback listener turned out to be. */
enum redirect_kind {
    REDIRECT_MALFORMED, /* not an HTTP request line */
    REDIRECT_OTHER,     /* another path or method (a browser's favicon request) */
    REDIRECT_ANSWER     /* GET / with a code or an error */
};

struct redirect_answer {
    char code[OAUTH_TOKEN_SIZE];
    char state[PKCE_TEXT_SIZE * 2];
    char error[64];
    char error_description[OAUTH_ERROR_SIZE];
};

/*
 * Read the request line ("GET /?code=...&state=... HTTP/1.1", its CRLF
 * and headers may follow) the browser sent to the listener.  The query's
 * values are form-decoded; a value with a control character after
 * decoding, or too long for its field, makes the request malformed.
 * Unknown parameters are ignored.  A holds secrets; the caller wipes it.
 */
redirect_kind read_redirect(redirect_answer *a, const char *request, size_t length);

/* true when the provider refuses the device flow for its mail scope, so
   that oauth login signs in through the browser by default. */
bool oauth_prefers_browser(const char *provider);

#endif
