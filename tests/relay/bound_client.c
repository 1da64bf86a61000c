/*
 * bound_client.c - the relay benchmark's bound: the least a client under
 * Wine can do per job against discard_sink offering CHUNKING, straight on
 * Winsock.  One send per job (MAIL FROM, RCPT TO and BDAT n LAST with the
 * message behind them) and receives until its three replies are in: one
 * round trip.  The message is the benchmark queue's (a few headers, then
 * lines of 78 characters), built once.
 *
 *   bound_client PORT_FILE JOBS SIZE
 *
 * Prints the client's own seconds for the jobs; the sink's session line is
 * the figure set beside corvane's.
 */
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char k_head[] = "From: bench@example.org\r\nTo: sink@example.net\r\nSubject: "
                             "bench\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n\r\n";
static const char k_line[] =
    "0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ0123\r\n";

static char g_in[65536];
static int g_in_len;

/* Read until COUNT reply lines (continuation lines not counted) are in;
   0 on a failed read or a reply that is no success. */
static int replies(SOCKET s, int count)
{
    int done = 0, ok = 1;
    while (done < count) {
        char *nl = memchr(g_in, '\n', (size_t)g_in_len);
        if (!nl) {
            int r = recv(s, g_in + g_in_len, (int)sizeof g_in - g_in_len, 0);
            if (r <= 0)
                return 0;
            g_in_len += r;
            continue;
        }
        if (g_in_len >= 4 && g_in[3] != '-') {
            done++;
            ok = ok && (g_in[0] == '2' || g_in[0] == '3');
        }
        int used = (int)(nl - g_in) + 1;
        memmove(g_in, nl + 1, (size_t)(g_in_len - used));
        g_in_len -= used;
    }
    return ok;
}

static int send_all(SOCKET s, const char *p, int n)
{
    while (n > 0) {
        int r = send(s, p, n, 0);
        if (r <= 0)
            return 0;
        p += r;
        n -= r;
    }
    return 1;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: bound_client PORT_FILE JOBS SIZE\n");
        return 2;
    }
    FILE *f = fopen(argv[1], "r");
    int port = 0;
    if (!f || fscanf(f, "%d", &port) != 1)
        return 2;
    fclose(f);
    int jobs = atoi(argv[2]);
    int size = atoi(argv[3]);
    if (jobs < 1 || size < (int)sizeof k_head)
        return 2;

    /* the message as bench_queue.py makes it */
    char *message = malloc((size_t)size);
    if (!message)
        return 1;
    int len = (int)strlen(k_head);
    memcpy(message, k_head, (size_t)len);
    int line = (int)strlen(k_line);
    while (len + line <= size) {
        memcpy(message + len, k_line, (size_t)line);
        len += line;
    }
    if (len < size) {
        memset(message + len, 'x', (size_t)(size - len - 2));
        memcpy(message + size - 2, "\r\n", 2);
        len = size;
    }
    char envelope[256];
    int env = snprintf(envelope, sizeof envelope,
                       "MAIL FROM:<bench@example.org>\r\nRCPT TO:<sink@example.net>\r\nBDAT %d "
                       "LAST\r\n",
                       len);
    int job_len = env + len;
    char *job = malloc((size_t)job_len);
    if (!job)
        return 1;
    memcpy(job, envelope, (size_t)env);
    memcpy(job + env, message, (size_t)len);

    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return 1;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((u_short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s == INVALID_SOCKET || connect(s, (struct sockaddr *)&a, sizeof a) != 0) {
        fprintf(stderr, "bound_client: cannot connect\n");
        return 1;
    }
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&one, sizeof one);
    int ok = replies(s, 1) && send_all(s, "EHLO bound.example.org\r\n", 24) && replies(s, 1);
    LARGE_INTEGER freq, t0, t1;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&t0);
    int done = 0;
    for (; ok && done < jobs; done++)
        ok = send_all(s, job, job_len) && replies(s, 3);
    QueryPerformanceCounter(&t1);
    if (ok)
        ok = send_all(s, "QUIT\r\n", 6) && replies(s, 1);
    closesocket(s);
    WSACleanup();
    double seconds = (double)(t1.QuadPart - t0.QuadPart) / (double)freq.QuadPart;
    printf("bound client: %d x %d bytes in %.3f s, %.0f msg/s%s\n", done, len, seconds,
           seconds > 0 ? done / seconds : 0.0, ok ? "" : " (failed)");
    return ok ? 0 : 1;
}
