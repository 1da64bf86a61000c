/*
 * tcpip.h - the host system's TCP library (tcpip.dll).
 *
 * One library instance per user, line-oriented connection handles with
 * optional TLS (Schannel), a network time-out, and session transcripts.
 * All functions are cdecl and exported by name.  Texts sent with tcp_puts
 * and tcp_printf carry their own "\r\n"; the library adds nothing.
 *
 * Certificates are verified by default: the chain must end in a trusted
 * root (the Windows store, or the CA file set by tcp_set_tls_policy) and
 * the certificate must match the name given to the open call or to
 * tcp_starttls.  Transcripts never hold credentials: AUTH arguments, lines
 * answering a 334 reply and the POP3 PASS argument are written as ********.
 */
#ifndef CV_TCPIP_TCPIP_H
#define CV_TCPIP_TCPIP_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tcp_connection tcp_connection;
typedef struct tcp_server_cert tcp_server_cert;

int tcp_startup(int reserved, int max_connections); /* instance, 0 or less = failure */
int tcp_is_available(void);                         /* 0 = no network service */
void tcp_shutdown(int instance);
int tcp_count_instances(void);
int tcp_before(void);     /* non-zero: the network may be used now */
void tcp_after(int flag); /* 0 after a use of the network; 1 at shutdown */

tcp_connection *tcp_new(int instance, int a, int b, int c);             /* 0 = failure */
int tcp_open_connection(const char *host, int port, tcp_connection *c); /* -1 = failure */
int tcp_open_secure_connection(const char *host, int port, tcp_connection *c, int a, int b);
void tcp_dispose(tcp_connection *c);          /* a handle whose open failed */
void tcp_close_connection(tcp_connection *c); /* close and release */

/* One line with its line end, NUL-terminated; a line longer than size - 1
   comes in pieces of size - 1, the rest on the next calls.  Characters
   read; 0 = the peer closed (a last line without its end is delivered
   first), -1 = failure or time-out.  Buffered output is sent first.  Once
   the stream has ended, failed or timed out every transfer of the
   connection fails (lines already received are still delivered), and a
   failed tcp_starttls leaves it unusable: no clear text after a refused
   upgrade. */
int tcp_gets(tcp_connection *c, char *buffer, int size);
int tcp_puts(tcp_connection *c, const char *text); /* 0 or less = failure */
int tcp_printf(tcp_connection *c, const char *format, ...) __attribute__((format(printf, 2, 3)));
int tcp_flush(tcp_connection *c); /* 1, 0 = failure */
/* < 1 fails, also (TCP_ERR_STARTTLS_INJECTION) when the peer has sent
   anything not yet read before the handshake begins. */
int tcp_starttls(tcp_connection *c, int reserved, const char *server_name, int size);
void tcp_getpeername(tcp_connection *c, char *buffer, int size, int reserved);

/* A step's time bound: from tcp_begin_step until tcp_end_step, every
   transfer on c together takes at most the time-out; past it the transfer
   fails with TCP_ERR_TIMEOUT and the stream is lost.  Without a step each
   wait has the time-out to itself.  Connecting (all of a host's addresses)
   and the TLS handshake are each one step of their own. */
void tcp_begin_step(tcp_connection *c);
void tcp_end_step(tcp_connection *c);
/* A remark of the caller's in c's session transcript (when logging is on). */
void tcp_note(tcp_connection *c, const char *text);
int tcp_get_last_error(tcp_connection *c); /* c may be 0: the thread's last failure */

enum { TCP_GLOBAL_TIMEOUT = 0 };
void tcp_set_global(int instance, int selector, int value);
/* directory NULL leaves the directory; mode -1 leaves the mode. */
void tcp_set_global_logging(int instance, const char *directory, const char *prefix, int mode);
int tcp_get_global_logging(int instance, char *directory_out /* 256 bytes */);

/* TLS policy for the host (beyond the module's interface).  It applies to
   the instance's connections opened after the call.  Under TCP_TLS_VERIFY
   and TCP_TLS_CA_FILE the trusted roots are the Windows store's, the
   current user's Root store and (CA_FILE) the file's certificates; the
   name must match.  A pin replaces those checks: the certificate is
   accepted when its fingerprint matches, whatever its issuer and names. */
enum {
    TCP_TLS_VERIFY = 0,   /* Windows trust store (default) */
    TCP_TLS_CA_FILE = 1,  /* value: PEM file of extra trusted CAs */
    TCP_TLS_PIN = 2,      /* value: SHA-256 fingerprint of the server certificate (hex) */
    TCP_TLS_NO_VERIFY = 3 /* no verification; written to the session log on every use */
};
/* 1 or 0 (unknown instance or kind, missing value, a pin that is not 64
   hex digits, colons and blanks allowed between them). */
int tcp_set_tls_policy(int instance, int kind, const char *value);

/* What the last TLS handshake of a connection showed of the server's
   certificate and how the policy judged it. */
typedef struct tcp_tls_info {
    int version;       /* 12 TLS 1.2, 13 TLS 1.3 */
    int verdict;       /* 0 accepted, else TCP_ERR_CERT_* */
    int policy;        /* the TCP_TLS_* that judged it */
    char subject[256]; /* X.500 text, e.g. "CN=smtp.example.org, O=Example" */
    char issuer[256];
    char not_after[32]; /* "YYYY-MM-DD HH:MM UTC" */
    char sha256[96];    /* the certificate's fingerprint, "AB:CD:..." */
} tcp_tls_info;
/* 1 with out filled once a handshake of c (c 0: of this thread's last
   connection) got as far as the certificate, also when it was refused;
   0 when none did. */
int tcp_get_tls_info(tcp_connection *c, tcp_tls_info *out);

/*
 * HTTPS POST of a form (application/x-www-form-urlencoded) to url
 * ("https://host[:port]/path"), on a connection of the instance under its
 * TLS policy, the whole exchange (connect, handshake, request, answer)
 * bounded by the instance's time-out.  The answer's body goes to body (at
 * most size - 1 bytes, NUL added; a longer one is a failure) and its HTTP
 * status to *status.  Returns the body's length, or -1 with the reason in
 * tcp_get_last_error(0).  In the session transcript the request and
 * answer bodies are written as ********, never as they are.
 */
int tcp_https_post(int instance, const char *url, const char *form, char *body, int size,
                   int *status);

/* A short English text for an error code of tcp_get_last_error, for
   messages that say why ("certificate not issued by a trusted
   authority"); always NUL-terminated in out (size bytes). */
void tcp_error_text(int code, char *out, int size);

/*
 * The server side, for the host's mail intake.  A listener accepts
 * connections that are used as any other (tcp_gets, tcp_puts, ...);
 * no transcript is written for them (it would hold the client's
 * credentials).
 */
typedef struct tcp_listener tcp_listener;
/* Listen on address ("127.0.0.1", "::1", "0.0.0.0", "::") and port; 0 with
   the reason in tcp_get_last_error(0) (WSAEADDRINUSE: the port is taken). */
tcp_listener *tcp_listen(int instance, const char *address, int port);
/* The next connection, waiting at most wait_ms; 0 when none came
   (tcp_get_last_error(0) TCP_ERR_TIMEOUT) or the listener failed. */
tcp_connection *tcp_accept(tcp_listener *l, int wait_ms);
void tcp_close_listener(tcp_listener *l);
/* The peer's address alone ("192.0.2.1", "::1"), for any connection. */
void tcp_peer_address(tcp_connection *c, char *buffer, int size);
/* Up to size bytes as they came (buffered ones first), no line handling:
   bytes read, 0 the peer closed, -1 failure or time-out. */
int tcp_read(tcp_connection *c, char *buffer, int size);
/* Received bytes not yet read (those the library holds; under TLS the
   decrypted ones). */
int tcp_pending(tcp_connection *c);
/* This connection's own time-out in seconds (0: the instance's again). */
void tcp_set_timeout(tcp_connection *c, int seconds);
/* From another thread: end the connection's transfers, so that a read
   waiting in it returns (failed) at once.  The handle stays valid until
   its owner closes it. */
void tcp_abort(tcp_connection *c);

/* A server certificate with its private key for tcp_accept_tls: source is a
   PFX file ("C:\...\cert.pfx", password may be NULL), a PEM file (".pem"
   or ".crt": the certificate and its unencrypted RSA key, PKCS#8 or
   PKCS#1, the key in a key container of its own until the free) or
   "store:THUMBPRINT" (SHA-1, hex) in the machine's then the user's MY
   store; min_version 12 or 13.  0 with why (size bytes) filled. */
tcp_server_cert *tcp_server_cert_load(const char *source, const char *password, int min_version,
                                      char *why, int size);
/* What the certificate is ("CN=..., valid until ..., SHA-256 ..."). */
void tcp_server_cert_describe(tcp_server_cert *cert, char *out, int size);
void tcp_server_cert_free(tcp_server_cert *cert);
/* The server side of a TLS handshake on an accepted connection (after
   the STARTTLS reply is sent); 1, or 0 and the connection unusable.  Fails
   with TCP_ERR_STARTTLS_INJECTION when the client sent more after its
   command before the handshake. */
int tcp_accept_tls(tcp_connection *c, tcp_server_cert *cert);

/* Error codes of tcp_get_last_error beyond Winsock's. */
enum {
    TCP_ERR_TIMEOUT = 10060,     /* WSAETIMEDOUT */
    TCP_ERR_CLOSED = 0x7C000001, /* peer closed the connection */
    TCP_ERR_TLS_HANDSHAKE = 0x7C000002,
    TCP_ERR_CERT_UNTRUSTED = 0x7C000003,
    TCP_ERR_CERT_NAME = 0x7C000004,
    TCP_ERR_CERT_EXPIRED = 0x7C000005,
    TCP_ERR_CERT_PIN = 0x7C000006,
    TCP_ERR_STARTTLS_INJECTION = 0x7C000007,
    TCP_ERR_URL = 0x7C000008,           /* not an https:// address */
    TCP_ERR_HTTP = 0x7C000009,          /* the answer is not HTTP as the client reads it */
    TCP_ERR_HTTP_TOO_LARGE = 0x7C00000A /* the answer's body does not fit */
};

#ifdef __cplusplus
}
#endif

#endif
