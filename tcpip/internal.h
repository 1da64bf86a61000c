/*
 * internal.h - what the files of the TCP library share: the instance
 * settings, the connection record and the calls between sockets, TLS and
 * transcript code.  Nothing here is exported from the DLL.
 *
 * Threading: a connection is used by one thread at a time; instance
 * settings are copied into a connection when it opens, under g_lock.
 */
#ifndef CV_TCPIP_INTERNAL_H
#define CV_TCPIP_INTERNAL_H

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>

#include "tcpip/tcpip.h"

enum {
    TCP_MAX_INSTANCES = 16,
    TCP_DEFAULT_TIMEOUT = 30, /* seconds */
    TCP_IN_SIZE = 262144,     /* received plaintext not yet handed out */
    TCP_OUT_SIZE = 262144,    /* output gathered before a send */
    TCP_HOST_SIZE = 256,
    TCP_ADDR_SIZE = 64,
    TCP_LOG_LINE = 2048,    /* longest transcript entry; longer lines continue */
    TCP_STEP_SLACK_MS = 100 /* how far a step may run past its deadline, to
                               spare a socket option change on every read */
};

struct tcp_instance {
    int used;
    int timeout; /* seconds, 0 = default */
    int log_mode;
    char log_dir[256];
    char log_prefix[16];
    int tls_kind; /* TCP_TLS_* */
    char tls_value[512];
};

struct tcp_transcript;
struct tcp_tls;

struct tcp_connection {
    int instance;
    SOCKET s;
    int last_error;
    int applied_timeout_ms; /* what the socket's time-outs are set to */
    int has_deadline;       /* transfers end at deadline (GetTickCount) */
    DWORD deadline;
    int open;
    int broken; /* the stream failed or ended: no more transfers */
    char host[TCP_HOST_SIZE];
    char addr[TCP_ADDR_SIZE];

    tcp_instance settings; /* the instance's, copied when the connection opens */
    int own_timeout;       /* seconds (tcp_set_timeout), 0: the instance's */
    int accepted;          /* the server side: reads wait in select(), so a
                              time-out leaves the socket usable for a reply */

    char *in; /* received plaintext: in[in_pos .. in_len) not yet delivered */
    int in_pos, in_len;
    char *out; /* output not yet sent */
    int out_len;

    tcp_tls *tls;
    tcp_transcript *log;
    int has_tls_info; /* tls_info holds the last handshake's certificate */
    tcp_tls_info tls_info;
};

extern CRITICAL_SECTION g_lock;
extern tcp_instance g_inst[TCP_MAX_INSTANCES];

/* Records a failure on the connection (may be 0) and for the thread. */
void tcp_fail(tcp_connection *c, int code);
/* Copies the instance's time-out, TLS policy and logging into c; 0 when
   the instance is gone. */
int conn_take_settings(tcp_connection *c);
/* The instance's time-out as it is now (it may change while c is open). */
int conn_timeout_ms(const tcp_connection *c);
/* What one wait on c may take: the time-out, cut to what is left of the
   step's deadline when one is set; 0 when the deadline has passed. */
int conn_wait_ms(const tcp_connection *c);
/* A deadline one time-out from now, unless an earlier one is set already;
   returns the one it replaces, for step_restore. */
struct step_saved {
    int has_deadline;
    DWORD deadline;
};
step_saved step_begin(tcp_connection *c);
void step_restore(tcp_connection *c, step_saved saved);

/* sockets.cpp: raw transfer under the connection's time-out.  Results: bytes
   moved, 0 = peer closed (recv only), -1 = failure (recorded). */
int sock_send_all(tcp_connection *c, const char *data, int len);
int sock_recv_some(tcp_connection *c, char *data, int len);
/* Bytes the kernel holds for us, or 0. */
int sock_pending(tcp_connection *c);
/* Up to len received bytes (buffered ones first), not written to the
   transcript; 0 = peer closed, -1 = failure. */
int conn_read(tcp_connection *c, char *data, int len);
/* Queue len bytes for sending without writing them to the transcript
   (the caller writes its own entry); 1, or 0 on failure. */
int conn_write_quiet(tcp_connection *c, const char *data, int len);

/* tls.cpp */
int tls_handshake(tcp_connection *c, const char *server_name); /* 1 or 0 (recorded) */
int tls_send(tcp_connection *c, const char *data, int len);    /* as sock_send_all */
int tls_recv(tcp_connection *c, char *data, int len);          /* as sock_recv_some */
void tls_close(tcp_connection *c);                             /* close_notify, release */
void tls_release(tcp_connection *c);
const char *tls_error_text(int code); /* a TCP_ERR_CERT_* code in words */

/* transcript.cpp */
void log_open(tcp_connection *c); /* after the connect, with c->settings */
void log_client(tcp_connection *c, const char *data, int len); /* gathered into lines */
void log_server(tcp_connection *c, const char *line, int len); /* one delivered line */
void log_note(tcp_connection *c, const char *text);            /* library remark */
void log_close(tcp_connection *c);

#endif
