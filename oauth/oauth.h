/*
 * oauth.h - the pure half of OAuth 2.0 login: where a provider's endpoints
 * are, the form bodies of the token requests, reading the endpoints'
 * answers, how long an access token may be used, and the SASL texts of
 * XOAUTH2 and OAUTHBEARER.
 *
 * No Windows header; no I/O.  Every output is bounded by the size the
 * caller passes and NUL-terminated; a result that would not fit is a
 * failure with the output empty.  Nothing here keeps or logs a secret.
 */
#ifndef CV_OAUTH_OAUTH_H
#define CV_OAUTH_OAUTH_H

#include <cstddef>

enum {
    OAUTH_URL_SIZE = 512,
    OAUTH_TOKEN_SIZE = 4096,   /* an access or refresh token, with its NUL */
    OAUTH_FORM_SIZE = 8192,    /* a token request's body */
    OAUTH_ANSWER_SIZE = 16384, /* the largest endpoint answer read */
    OAUTH_ERROR_SIZE = 256
};

/* SMTP_OAuth: where access tokens come from. */
enum oauth_kind { OAUTH_NONE, OAUTH_COMMAND, OAUTH_CLIENT_CREDENTIALS, OAUTH_REFRESH_TOKEN };

/* "none", "command", "client_credentials", "refresh_token" (case ignored);
   -1 for anything else. */
int oauth_kind_from_text(const char *text);
const char *oauth_kind_name(int kind);

/* The endpoints and scope a token source uses. */
struct oauth_endpoints {
    char token_url[OAUTH_URL_SIZE];
    char device_url[OAUTH_URL_SIZE]; /* device authorization; may be empty */
    char authorize_url[OAUTH_URL_SIZE]; /* the browser's sign-in (authorization code); may be empty */
    char scope[OAUTH_URL_SIZE];
};

/*
 * Fill e from the provider preset ("microsoft", "google" or empty) and the
 * explicit values, which win where given.  delegated says whether a user
 * signs in (refresh token, device flow) rather than the application
 * itself (client credentials): Microsoft's scopes differ.  1, or 0 with a
 * reason in why (unknown provider, Microsoft client credentials without a
 * tenant, no token endpoint at all, a URL that is not https).
 */
int oauth_resolve(oauth_endpoints *e, const char *provider, const char *tenant,
                  const char *token_url, const char *device_url, const char *scope, bool delegated,
                  char *why, size_t why_size);

/* The authorization endpoint of the browser sign-in: authorize_url when
   given, else the preset's that oauth_resolve filled in.  1, or 0 with a
   reason in why (none at all, or not https). */
int oauth_use_authorize(oauth_endpoints *e, const char *authorize_url, char *why, size_t why_size);

/* Append "&name=value" (no "&" first) with the value form-encoded to the
   form of length *length in out (size bytes).  1, or 0 when it does not
   fit (out is then cleared). */
int oauth_form_add(char *out, size_t size, size_t *length, const char *name, const char *value);

/* What a token endpoint answered (success or error), as read from JSON. */
struct oauth_answer {
    char access_token[OAUTH_TOKEN_SIZE];
    char refresh_token[OAUTH_TOKEN_SIZE]; /* empty when not rotated */
    long expires_in;                      /* seconds, 0 when not given */
    long interval;                        /* device flow: seconds between polls, 0 when not given */
    char error[64];                       /* "invalid_grant", "authorization_pending", ... */
    char error_description[OAUTH_ERROR_SIZE];
    /* device authorization answer */
    char device_code[OAUTH_TOKEN_SIZE];
    char user_code[64];
    char verification_uri[OAUTH_URL_SIZE];
    char verification_uri_complete[OAUTH_URL_SIZE];
};

/* Read a token or device-authorization answer.  1 when the text is a
   JSON object (fields it lacks are empty or 0), 0 when it is not JSON
   within the reader's limits.  Secrets stay in a; the caller wipes it. */
int oauth_read_answer(oauth_answer *a, const char *text, size_t length);

/*
 * How long a token answered with expires_in (seconds) may be used from
 * the moment it was received: a little less, so that it does not run out
 * between the check and the server's; 0 means it may not be kept.  A
 * missing expires_in (0) counts as one hour.
 */
long oauth_usable_seconds(long expires_in);

/* The XOAUTH2 initial response (before Base64): "user=" user ^A "auth=Bearer "
   token ^A ^A.  Its length, or 0 when it does not fit or a text holds ^A. */
int xoauth2_text(char *out, size_t size, const char *user, const char *token);

/* The OAUTHBEARER initial response (before Base64), RFC 7628: the gs2
   header "n,a=" user "," (with "," and "=" in the name escaped), then
   ^A "host=" host ^A "port=" port ^A "auth=Bearer " token ^A ^A.  Its
   length, or 0 when it does not fit or a text holds ^A. */
int oauthbearer_text(char *out, size_t size, const char *user, const char *host, int port,
                     const char *token);

/* The "status" of a server's JSON error challenge (decoded), e.g. "401";
   1, or 0 (status empty) when the text is no such object. */
int oauth_error_status(const char *json, size_t length, char *status, size_t size);

#endif
