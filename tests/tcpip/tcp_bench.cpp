/*
 * tcp_bench.cpp - figures for the TCP library, printed, never asserted:
 * small request/reply exchanges and a data phase of short lines against an
 * ordinary Linux server (delayed ACKs as the kernel has them), and 100 MB
 * written with tcp_puts and read with tcp_gets beside a plain Winsock loop,
 * in clear and under TLS.  Run by bench.sh, which starts the servers.
 *   tcp_bench PORTS_FILE [megabytes]
 */
#include "tcpip/tcpip.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
char g_ports[4096];
int g_inst;

int port_of(const char *role)
{
    char key[64];
    snprintf(key, sizeof key, "%s=", role);
    for (const char *p = g_ports; p && *p; p = strchr(p, '\n') ? strchr(p, '\n') + 1 : nullptr)
        if (strncmp(p, key, strlen(key)) == 0)
            return atoi(p + strlen(key));
    return 0;
}

double now_ms()
{
    static LARGE_INTEGER f;
    if (!f.QuadPart)
        QueryPerformanceFrequency(&f);
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart * 1000.0 / (double)f.QuadPart;
}

tcp_connection *open_role(const char *role, bool tls)
{
    tcp_connection *c = tcp_new(g_inst, 1, 0, 0);
    int r = tls ? tcp_open_secure_connection("localhost", port_of(role), c, 0, 0)
                : tcp_open_connection("127.0.0.1", port_of(role), c);
    if (r == -1) {
        printf("cannot open %s: %d\n", role, tcp_get_last_error(c));
        tcp_dispose(c);
        return nullptr;
    }
    return c;
}

void exchanges(bool tls)
{
    tcp_connection *c = open_role(tls ? "sinktls" : "sink", tls);
    if (!c)
        return;
    char line[256];
    const int N = 1000;
    double worst = 0, start = now_ms();
    int slow = 0;
    for (int i = 0; i < N; i++) {
        double t = now_ms();
        tcp_printf(c, "NOOP %d\r\n", i);
        if (tcp_gets(c, line, sizeof line) <= 0)
            break;
        double d = now_ms() - t;
        worst = d > worst ? d : worst;
        slow += d > 30;
    }
    double total = now_ms() - start;
    printf("%-5s %d request/reply exchanges: %.1f ms total, %.3f ms mean, %.2f ms worst, %d over "
           "30 ms\n",
           tls ? "tls" : "clear", N, total, total / N, worst, slow);
    tcp_close_connection(c);
}

/* Messages of 40 short lines each, sent line by line, one reply each. */
void data_phase(bool tls)
{
    tcp_connection *c = open_role(tls ? "sinktls" : "sink", tls);
    if (!c)
        return;
    const int MESSAGES = 200, LINES = 40;
    char text[80], line[256];
    snprintf(text, sizeof text, "%s\r\n", std::string(70, 'd').c_str());
    int size = (int)strlen(text) * LINES;
    double worst = 0, start = now_ms();
    int slow = 0;
    for (int m = 0; m < MESSAGES; m++) {
        double t = now_ms();
        tcp_printf(c, "SINK %d\r\n", size);
        tcp_gets(c, line, sizeof line);
        for (int i = 0; i < LINES; i++)
            tcp_puts(c, text);
        if (tcp_gets(c, line, sizeof line) <= 0 || strncmp(line, "250 got", 7) != 0)
            break;
        double d = now_ms() - t;
        worst = d > worst ? d : worst;
        slow += d > 30;
    }
    double total = now_ms() - start;
    printf("%-5s data phase: %d messages of %d lines: %.0f messages/s, %.2f ms worst, %d over "
           "30 ms\n",
           tls ? "tls" : "clear", MESSAGES, LINES, MESSAGES * 1000.0 / total, worst, slow);
    tcp_close_connection(c);
}

/* The same data phase from a naive client: Nagle on, one send per line. */
void data_phase_naive()
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((u_short)port_of("sink"));
    if (connect(s, (sockaddr *)&a, sizeof a) != 0)
        return;
    const int MESSAGES = 50, LINES = 40;
    char text[80], cmd[64], buf[256];
    snprintf(text, sizeof text, "%s\r\n", std::string(70, 'd').c_str());
    int size = (int)strlen(text) * LINES;
    double start = now_ms();
    for (int m = 0; m < MESSAGES; m++) {
        snprintf(cmd, sizeof cmd, "SINK %d\r\n", size);
        send(s, cmd, (int)strlen(cmd), 0);
        recv(s, buf, sizeof buf, 0); /* "250 go" */
        for (int i = 0; i < LINES; i++)
            send(s, text, (int)strlen(text), 0);
        recv(s, buf, sizeof buf, 0); /* "250 got" */
    }
    double total = now_ms() - start;
    printf("naive data phase (Nagle on, a send per line): %.0f messages/s\n",
           MESSAGES * 1000.0 / total);
    closesocket(s);
}

/* Plain Winsock: sends of chunk bytes, then the reply. */
double plain_send(long long bytes, int chunk_size)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((u_short)port_of("sink"));
    if (connect(s, (sockaddr *)&a, sizeof a) != 0)
        return 0;
    char cmd[64], buf[256];
    snprintf(cmd, sizeof cmd, "SINK %lld\r\n", bytes);
    send(s, cmd, (int)strlen(cmd), 0);
    recv(s, buf, sizeof buf, 0);
    static char chunk[262144];
    memset(chunk, 'p', sizeof chunk);
    double start = now_ms();
    long long left = bytes;
    while (left > 0) {
        int n = left < (long long)chunk_size ? (int)left : chunk_size;
        int r = send(s, chunk, n, 0);
        if (r <= 0)
            break;
        left -= r;
    }
    recv(s, buf, sizeof buf, 0);
    double ms = now_ms() - start;
    closesocket(s);
    return bytes / 1048576.0 / (ms / 1000.0);
}

double plain_read(long long bytes, int chunk_size)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((u_short)port_of("sink"));
    if (connect(s, (sockaddr *)&a, sizeof a) != 0)
        return 0;
    char cmd[64];
    snprintf(cmd, sizeof cmd, "SEND %lld\r\n", bytes);
    send(s, cmd, (int)strlen(cmd), 0);
    static char chunk[262144];
    double start = now_ms();
    long long got = 0;
    for (;;) {
        int r = recv(s, chunk, chunk_size, 0);
        if (r <= 0)
            break;
        got += r;
        if (r >= 3 && memcmp(chunk + r - 3, ".\r\n", 3) == 0 && (r == 3 || chunk[r - 4] == '\n'))
            break;
    }
    double ms = now_ms() - start;
    closesocket(s);
    return got / 1048576.0 / (ms / 1000.0);
}

/* tcp_puts of 100-byte lines. */
double lib_send(long long bytes, bool tls)
{
    tcp_connection *c = open_role(tls ? "sinktls" : "sink", tls);
    if (!c)
        return 0;
    char line[256];
    tcp_printf(c, "SINK %lld\r\n", bytes);
    tcp_gets(c, line, sizeof line);
    static char text[101];
    const int len = 100;
    memset(text, 'l', len - 2);
    memcpy(text + len - 2, "\r\n", 3);
    double start = now_ms();
    long long left = bytes;
    while (left >= len) {
        if (tcp_puts(c, text) <= 0)
            break;
        left -= len;
    }
    if (left > 0) {
        text[left] = 0;
        tcp_puts(c, text);
    }
    tcp_gets(c, line, sizeof line);
    double ms = now_ms() - start;
    tcp_close_connection(c);
    return bytes / 1048576.0 / (ms / 1000.0);
}

double lib_read(long long bytes, bool tls)
{
    tcp_connection *c = open_role(tls ? "sinktls" : "sink", tls);
    if (!c)
        return 0;
    char line[1024];
    tcp_printf(c, "SEND %lld\r\n", bytes);
    double start = now_ms();
    long long got = 0;
    for (;;) {
        int n = tcp_gets(c, line, sizeof line);
        if (n <= 0)
            break;
        got += n;
        if (strcmp(line, ".\r\n") == 0)
            break;
    }
    double ms = now_ms() - start;
    tcp_close_connection(c);
    return got / 1048576.0 / (ms / 1000.0);
}
double best(double a, double b)
{
    return a > b ? a : b;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: tcp_bench PORTS_FILE [megabytes]\n");
        return 2;
    }
    FILE *f = fopen(argv[1], "rb");
    if (!f) {
        fprintf(stderr, "no ports file %s\n", argv[1]);
        return 2;
    }
    size_t n = fread(g_ports, 1, sizeof g_ports - 1, f);
    g_ports[n] = 0;
    fclose(f);
    long long mb = argc > 2 ? atoll(argv[2]) : 100;
    long long bytes = mb * 1048576;
    g_inst = tcp_startup(0, 30);
    if (argc > 3)
        tcp_set_tls_policy(g_inst, TCP_TLS_CA_FILE, argv[3]);
    setvbuf(stdout, nullptr, _IONBF, 0);

    exchanges(false);
    data_phase(false);
    data_phase_naive();
    exchanges(true);
    data_phase(true);

    /* Each figure is the best of three runs: the machine is shared. */
    double ps64 = 0, ps256 = 0, ls = 0, pr64 = 0, pr256 = 0, lr = 0;
    for (int i = 0; i < 3; i++) {
        ps64 = best(ps64, plain_send(bytes, 65536));
        ps256 = best(ps256, plain_send(bytes, 262144));
        ls = best(ls, lib_send(bytes, false));
        pr64 = best(pr64, plain_read(bytes, 65536));
        pr256 = best(pr256, plain_read(bytes, 262144));
        lr = best(lr, lib_read(bytes, false));
    }
    printf("send %lld MB: plain Winsock %.1f MB/s (64 KB sends), %.1f MB/s (256 KB sends); "
           "tcp_puts of 100-byte lines %.1f MB/s; ratio %.2f / %.2f\n",
           mb, ps64, ps256, ls, ls / ps64, ls / ps256);
    printf("read %lld MB: plain Winsock %.1f MB/s (64 KB recvs), %.1f MB/s (256 KB recvs); "
           "tcp_gets of 100-byte lines %.1f MB/s; ratio %.2f / %.2f\n",
           mb, pr64, pr256, lr, lr / pr64, lr / pr256);
    printf("tls  %lld MB: tcp_puts %.1f MB/s, tcp_gets %.1f MB/s\n", mb, lib_send(bytes, true),
           lib_read(bytes, true));
    tcp_shutdown(g_inst);
    return 0;
}
