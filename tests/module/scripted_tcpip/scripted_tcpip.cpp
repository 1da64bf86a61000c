/*
 * scripted_tcpip.cpp - a tcpip.dll whose results the test sets.  No
 * network is used: connections are never made.
 */
#include "tcpip/tcpip.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "scripted.h"

namespace
{
CRITICAL_SECTION g_lock;
int g_startup = 1, g_available = 1, g_instances = 1, g_before = 1;
char g_calls[16384];
int g_calls_len; /* full length, may exceed what was kept */

struct lock_guard {
    lock_guard() { EnterCriticalSection(&g_lock); }
    ~lock_guard() { LeaveCriticalSection(&g_lock); }
};

void record(const char *call)
{
    lock_guard guard;
    int n = static_cast<int>(std::strlen(call));
    int room = static_cast<int>(sizeof g_calls) - 1 - g_calls_len;
    if (room > n) {
        std::memcpy(g_calls + g_calls_len, call, static_cast<size_t>(n));
        g_calls[g_calls_len + n] = '\n';
        g_calls[g_calls_len + n + 1] = 0;
    }
    g_calls_len += n + 1;
}

void recordf(const char *name, int a)
{
    char line[64];
    snprintf(line, sizeof line, "%s(%d)", name, a);
    record(line);
}
} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        InitializeCriticalSection(&g_lock);
    return TRUE;
}

extern "C" {

void tcp_script_set(const char *name, int value)
{
    lock_guard guard;
    if (!std::strcmp(name, "startup"))
        g_startup = value;
    else if (!std::strcmp(name, "available"))
        g_available = value;
    else if (!std::strcmp(name, "instances"))
        g_instances = value;
    else if (!std::strcmp(name, "before"))
        g_before = value;
}

int tcp_script_calls(char *out, int size)
{
    lock_guard guard;
    if (out && size > 0)
        snprintf(out, static_cast<size_t>(size), "%s", g_calls);
    return g_calls_len;
}

void tcp_script_reset(void)
{
    lock_guard guard;
    g_startup = g_available = g_instances = g_before = 1;
    g_calls[0] = 0;
    g_calls_len = 0;
}

int tcp_startup(int reserved, int max_connections)
{
    char line[64];
    snprintf(line, sizeof line, "tcp_startup(%d,%d)", reserved, max_connections);
    record(line);
    return g_startup;
}

int tcp_is_available(void)
{
    record("tcp_is_available");
    return g_available;
}

void tcp_shutdown(int instance)
{
    recordf("tcp_shutdown", instance);
}

int tcp_count_instances(void)
{
    record("tcp_count_instances");
    return g_instances;
}

int tcp_before(void)
{
    record("tcp_before");
    return g_before;
}

void tcp_after(int flag)
{
    recordf("tcp_after", flag);
}

tcp_connection *tcp_new(int instance, int, int, int)
{
    recordf("tcp_new", instance);
    return nullptr;
}

int tcp_open_connection(const char *, int port, tcp_connection *)
{
    recordf("tcp_open_connection", port);
    return -1;
}

int tcp_open_secure_connection(const char *, int port, tcp_connection *, int, int)
{
    recordf("tcp_open_secure_connection", port);
    return -1;
}

void tcp_dispose(tcp_connection *)
{
    record("tcp_dispose");
}
void tcp_close_connection(tcp_connection *)
{
    record("tcp_close_connection");
}

int tcp_gets(tcp_connection *, char *buffer, int size)
{
    record("tcp_gets");
    if (buffer && size > 0)
        buffer[0] = 0;
    return -1;
}

int tcp_puts(tcp_connection *, const char *)
{
    record("tcp_puts");
    return -1;
}

int tcp_printf(tcp_connection *, const char *, ...)
{
    record("tcp_printf");
    return -1;
}

int tcp_flush(tcp_connection *)
{
    record("tcp_flush");
    return 0;
}

int tcp_starttls(tcp_connection *, int, const char *, int)
{
    record("tcp_starttls");
    return 0;
}

void tcp_getpeername(tcp_connection *, char *buffer, int size, int)
{
    if (buffer && size > 0)
        buffer[0] = 0;
}

int tcp_get_last_error(tcp_connection *)
{
    return 0;
}

/* A script has no handshake, so no certificate either. */
int tcp_get_tls_info(tcp_connection *, tcp_tls_info *out)
{
    if (out)
        memset(out, 0, sizeof *out);
    return 0;
}

/* Step bounds and transcript remarks change nothing a script can see. */
void tcp_begin_step(tcp_connection *) {}
void tcp_end_step(tcp_connection *) {}
void tcp_note(tcp_connection *, const char *) {}

void tcp_set_global(int, int selector, int value)
{
    char line[64];
    snprintf(line, sizeof line, "tcp_set_global(%d,%d)", selector, value);
    record(line);
}

void tcp_set_global_logging(int, const char *, const char *, int mode)
{
    recordf("tcp_set_global_logging", mode);
}

int tcp_get_global_logging(int, char *directory_out)
{
    if (directory_out)
        directory_out[0] = 0;
    return 0;
}

int tcp_set_tls_policy(int, int kind, const char *)
{
    recordf("tcp_set_tls_policy", kind);
    return 1;
}

/* No token endpoint behind the scripted library. */
int tcp_https_post(int, const char *, const char *, char *body, int size, int *status)
{
    if (body && size > 0)
        body[0] = 0;
    if (status)
        *status = 0;
    return -1;
}

void tcp_error_text(int code, char *out, int size)
{
    if (out && size > 0)
        snprintf(out, (size_t)size, "scripted error %d", code);
}

/* The server side is the host's (its mail intake), never the module's:
   here it only fails. */
tcp_listener *tcp_listen(int, const char *, int)
{
    return nullptr;
}
tcp_connection *tcp_accept(tcp_listener *, int)
{
    return nullptr;
}
void tcp_close_listener(tcp_listener *) {}
void tcp_peer_address(tcp_connection *, char *buffer, int size)
{
    if (buffer && size > 0)
        buffer[0] = 0;
}
int tcp_read(tcp_connection *, char *, int)
{
    return -1;
}
int tcp_pending(tcp_connection *)
{
    return 0;
}
void tcp_set_timeout(tcp_connection *, int) {}
void tcp_abort(tcp_connection *) {}
tcp_server_cert *tcp_server_cert_load(const char *, const char *, int, char *why, int size)
{
    if (why && size > 0)
        snprintf(why, (size_t)size, "scripted library");
    return nullptr;
}
void tcp_server_cert_describe(tcp_server_cert *, char *out, int size)
{
    if (out && size > 0)
        out[0] = 0;
}
void tcp_server_cert_free(tcp_server_cert *) {}
int tcp_accept_tls(tcp_connection *, tcp_server_cert *)
{
    return 0;
}
}
