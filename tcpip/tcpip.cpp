/*
 * tcpip.cpp - the TCP library's instances, global settings, connection
 * handles and last-error bookkeeping.  Transfer lives in sockets.cpp,
 * TLS in tls.cpp, session transcripts in transcript.cpp.
 */
#include "tcpip/tcpip.h"
#include "tcpip/internal.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

CRITICAL_SECTION g_lock;
tcp_instance g_inst[TCP_MAX_INSTANCES];

namespace
{
bool g_wsa_ok;
bool g_wsa_tried;
LONG g_instances;
LONG g_uses; /* tcp_before calls not yet matched by tcp_after(0) */
thread_local int t_last_error;

struct lock_init {
    lock_init() { InitializeCriticalSection(&g_lock); }
} g_lock_init;

struct guard {
    guard() { EnterCriticalSection(&g_lock); }
    ~guard() { LeaveCriticalSection(&g_lock); }
};

tcp_instance *instance_of(int instance)
{
    if (instance < 1 || instance > TCP_MAX_INSTANCES || !g_inst[instance - 1].used)
        return nullptr;
    return &g_inst[instance - 1];
}
} // namespace

void tcp_fail(tcp_connection *c, int code)
{
    if (c)
        c->last_error = code;
    t_last_error = code;
}

int conn_take_settings(tcp_connection *c)
{
    tcp_instance copy;
    {
        guard g;
        tcp_instance *in = instance_of(c->instance);
        if (!in)
            return 0;
        copy = *in;
    }
    c->settings = copy;
    return 1;
}

int conn_timeout_ms(const tcp_connection *c)
{
    if (c->own_timeout > 0)
        return c->own_timeout * 1000;
    int seconds = 0;
    if (c->instance >= 1 && c->instance <= TCP_MAX_INSTANCES)
        seconds = *(volatile int *)&g_inst[c->instance - 1].timeout;
    return (seconds > 0 ? seconds : TCP_DEFAULT_TIMEOUT) * 1000;
}

int conn_wait_ms(const tcp_connection *c)
{
    int ms = conn_timeout_ms(c);
    if (!c->has_deadline)
        return ms;
    /* unsigned difference: right across the tick counter's wrap */
    DWORD left = c->deadline - GetTickCount();
    if (left == 0 || left > 0x7FFFFFFFu)
        return 0;
    return (int)left < ms ? (int)left : ms;
}

step_saved step_begin(tcp_connection *c)
{
    step_saved saved = {c->has_deadline, c->deadline};
    DWORD end = GetTickCount() + (DWORD)conn_timeout_ms(c);
    if (!c->has_deadline || (LONG)(end - c->deadline) < 0) {
        c->deadline = end;
        c->has_deadline = 1;
    }
    return saved;
}

void step_restore(tcp_connection *c, step_saved saved)
{
    c->has_deadline = saved.has_deadline;
    c->deadline = saved.deadline;
}

extern "C" {

int tcp_startup(int, int)
{
    guard g;
    if (!g_wsa_tried) {
        WSADATA d;
        g_wsa_tried = true;
        g_wsa_ok = WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }
    if (!g_wsa_ok)
        return 0;
    for (int i = 0; i < TCP_MAX_INSTANCES; i++) {
        if (!g_inst[i].used) {
            memset(&g_inst[i], 0, sizeof g_inst[i]);
            g_inst[i].used = 1;
            snprintf(g_inst[i].log_prefix, sizeof g_inst[i].log_prefix, "%s", "CV");
            g_instances++;
            return i + 1;
        }
    }
    return 0;
}

int tcp_is_available(void)
{
    return g_wsa_ok ? 1 : 0;
}

void tcp_shutdown(int instance)
{
    guard g;
    tcp_instance *in = instance_of(instance);
    if (in) {
        in->used = 0;
        g_instances--;
    }
}

int tcp_count_instances(void)
{
    return (int)g_instances;
}

/* The network may be used while Winsock runs and an instance is alive. */
int tcp_before(void)
{
    if (!g_wsa_ok || g_instances <= 0)
        return 0;
    InterlockedIncrement(&g_uses);
    return 1;
}

void tcp_after(int flag)
{
    if (flag == 1) {
        InterlockedExchange(&g_uses, 0);
        return;
    }
    if (InterlockedDecrement(&g_uses) < 0)
        InterlockedIncrement(&g_uses);
}

tcp_connection *tcp_new(int instance, int, int, int)
{
    {
        guard g;
        if (!instance_of(instance)) {
            tcp_fail(nullptr, WSANOTINITIALISED);
            return nullptr;
        }
    }
    tcp_connection *c = (tcp_connection *)calloc(1, sizeof *c);
    if (!c)
        return nullptr;
    c->in = (char *)malloc(TCP_IN_SIZE);
    c->out = (char *)malloc(TCP_OUT_SIZE);
    if (!c->in || !c->out) {
        free(c->in);
        free(c->out);
        free(c);
        return nullptr;
    }
    c->instance = instance;
    c->s = INVALID_SOCKET;
    return c;
}

void tcp_dispose(tcp_connection *c)
{
    if (!c)
        return;
    tls_release(c);
    if (c->s != INVALID_SOCKET)
        closesocket(c->s);
    log_close(c);
    free(c->in);
    free(c->out);
    free(c);
}

void tcp_close_connection(tcp_connection *c)
{
    if (!c)
        return;
    if (c->open) {
        if (!c->broken)
            tcp_flush(c);
        /* close_notify, also in answer to the peer's; not into a stream
           that failed, where it could only wait for the time-out again */
        if (c->tls && (!c->broken || c->last_error == TCP_ERR_CLOSED))
            tls_close(c);
        if (c->s != INVALID_SOCKET)
            shutdown(c->s, SD_SEND);
        log_note(c, "connection closed");
    }
    tcp_dispose(c);
}

void tcp_begin_step(tcp_connection *c)
{
    if (!c)
        return;
    c->has_deadline = 0;
    step_begin(c);
}

void tcp_end_step(tcp_connection *c)
{
    if (c)
        c->has_deadline = 0;
}

void tcp_note(tcp_connection *c, const char *text)
{
    if (c && text)
        log_note(c, text);
}

void tcp_getpeername(tcp_connection *c, char *buffer, int size, int)
{
    if (!buffer || size <= 0)
        return;
    buffer[0] = 0;
    if (!c)
        return;
    if (c->addr[0])
        snprintf(buffer, (size_t)size, "%s [%s]", c->host, c->addr);
    else
        snprintf(buffer, (size_t)size, "%s", c->host);
}

int tcp_get_last_error(tcp_connection *c)
{
    return c ? c->last_error : t_last_error;
}

void tcp_set_global(int instance, int selector, int value)
{
    guard g;
    tcp_instance *in = instance_of(instance);
    if (in && selector == TCP_GLOBAL_TIMEOUT)
        in->timeout = value > 0 ? value : 0;
}

void tcp_set_global_logging(int instance, const char *directory, const char *prefix, int mode)
{
    guard g;
    tcp_instance *in = instance_of(instance);
    if (!in)
        return;
    if (directory)
        snprintf(in->log_dir, sizeof in->log_dir, "%s", directory);
    /* the prefix names files inside the directory: letters, digits, - and _ */
    bool plain_name = prefix && prefix[0] && strlen(prefix) < sizeof in->log_prefix;
    for (const char *p = prefix; plain_name && *p; p++)
        plain_name = isalnum((unsigned char)*p) || *p == '-' || *p == '_';
    if (plain_name)
        snprintf(in->log_prefix, sizeof in->log_prefix, "%s", prefix);
    if (mode != -1)
        in->log_mode = mode;
}

int tcp_get_global_logging(int instance, char *directory_out)
{
    guard g;
    tcp_instance *in = instance_of(instance);
    if (directory_out)
        snprintf(directory_out, 256, "%s", in ? in->log_dir : "");
    return in ? in->log_mode : 0;
}

void tcp_error_text(int code, char *out, int size)
{
    if (!out || size <= 0)
        return;
    const char *text = nullptr;
    switch (code) {
    case 0:
        text = "no error";
        break;
    case TCP_ERR_TIMEOUT:
        text = "no answer within the time-out";
        break;
    case TCP_ERR_CLOSED:
        text = "the peer closed the connection";
        break;
    case TCP_ERR_TLS_HANDSHAKE:
        text = "TLS handshake failed";
        break;
    case TCP_ERR_CERT_UNTRUSTED:
    case TCP_ERR_CERT_NAME:
    case TCP_ERR_CERT_EXPIRED:
    case TCP_ERR_CERT_PIN:
        text = tls_error_text(code);
        break;
    case TCP_ERR_STARTTLS_INJECTION:
        text = "plaintext received before the TLS handshake";
        break;
    case TCP_ERR_URL:
        text = "not an https:// address";
        break;
    case TCP_ERR_HTTP:
        text = "the answer is not valid HTTP";
        break;
    case TCP_ERR_HTTP_TOO_LARGE:
        text = "the answer is too large";
        break;
    case WSAECONNREFUSED:
        text = "connection refused";
        break;
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
        text = "host name not found";
        break;
    }
    if (text)
        snprintf(out, (size_t)size, "%s", text);
    else
        snprintf(out, (size_t)size, "network error %d", code);
}

int tcp_set_tls_policy(int instance, int kind, const char *value)
{
    guard g;
    tcp_instance *in = instance_of(instance);
    if (!in || kind < TCP_TLS_VERIFY || kind > TCP_TLS_NO_VERIFY)
        return 0;
    if ((kind == TCP_TLS_CA_FILE || kind == TCP_TLS_PIN) && (!value || !value[0]))
        return 0;
    if (kind == TCP_TLS_PIN) {
        /* 64 hex digits, colons and blanks allowed between them */
        int digits = 0;
        for (const char *p = value; *p; p++) {
            if (isxdigit((unsigned char)*p))
                digits++;
            else if (*p != ':' && *p != ' ')
                return 0;
        }
        if (digits != 64)
            return 0;
    }
    in->tls_kind = kind;
    snprintf(in->tls_value, sizeof in->tls_value, "%s", value ? value : "");
    return 1;
}
}
