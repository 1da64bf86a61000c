/*
 * tcpip.cpp - the TCP library: instances, availability and global settings.
 * Connections are completed in the following change.
 */
#include "tcpip/tcpip.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{
LONG g_instances;
bool g_wsa_ok;
int g_timeout = 30;
int g_log_mode;
char g_log_dir[256];
} // namespace

extern "C" {

int tcp_startup(int, int)
{
    if (!g_wsa_ok) {
        WSADATA d;
        g_wsa_ok = WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }
    if (!g_wsa_ok)
        return 0;
    return InterlockedIncrement(&g_instances);
}

int tcp_is_available(void) { return g_wsa_ok ? 1 : 0; }

void tcp_shutdown(int)
{
    if (g_instances > 0)
        InterlockedDecrement(&g_instances);
}

int tcp_count_instances(void) { return g_instances; }
int tcp_before(void) { return g_wsa_ok ? 1 : 0; }
void tcp_after(int) {}

tcp_connection *tcp_new(int, int, int, int) { return nullptr; }
int tcp_open_connection(const char *, int, tcp_connection *) { return -1; }
int tcp_open_secure_connection(const char *, int, tcp_connection *, int, int) { return -1; }
void tcp_dispose(tcp_connection *) {}
void tcp_close_connection(tcp_connection *) {}
int tcp_gets(tcp_connection *, char *buffer, int size)
{
    if (buffer && size > 0)
        buffer[0] = 0;
    return -1;
}
int tcp_puts(tcp_connection *, const char *) { return -1; }
int tcp_printf(tcp_connection *, const char *, ...) { return -1; }
int tcp_flush(tcp_connection *) { return 0; }
int tcp_starttls(tcp_connection *, int, const char *, int) { return 0; }
void tcp_getpeername(tcp_connection *, char *buffer, int size, int)
{
    if (buffer && size > 0)
        buffer[0] = 0;
}
int tcp_get_last_error(tcp_connection *) { return 0; }

void tcp_set_global(int, int selector, int value)
{
    if (selector == TCP_GLOBAL_TIMEOUT)
        g_timeout = value;
}

void tcp_set_global_logging(int, const char *directory, const char *, int mode)
{
    if (directory)
        snprintf(g_log_dir, sizeof g_log_dir, "%s", directory);
    if (mode != -1)
        g_log_mode = mode;
}

int tcp_get_global_logging(int, char *directory_out)
{
    if (directory_out)
        snprintf(directory_out, 256, "%s", g_log_dir);
    return g_log_mode;
}

int tcp_set_tls_policy(int, int, const char *) { return 0; }
}
