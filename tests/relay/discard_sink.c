/*
 * discard_sink.c - the relay benchmark's SMTP sink: a Linux server on
 * 127.0.0.1 and an ephemeral port that answers every command at once and
 * drops the message data, DATA or BDAT.  One session at a time.
 *
 *   discard_sink PORT_FILE delack|quickack plain|pipe|chunk
 *
 * delack keeps the kernel's delayed ACKs, as an ordinary server does;
 * quickack sets TCP_QUICKACK after every read.  pipe offers PIPELINING,
 * chunk PIPELINING and CHUNKING.  Replies to the commands of one read go
 * out in one write, once the read is used up, as a pipelining server's do.
 *
 * After each session it prints one line: its messages and bytes and the
 * seconds from its first MAIL FROM to its last message taken, the time
 * the relay itself took, without the client's start-up and exit.  On
 * SIGTERM it prints the totals and exits.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { IN_SIZE = 1 << 20, OUT_SIZE = 1 << 16, LINE_MAX_LEN = 4096 };

static volatile sig_atomic_t g_stop;
static long long g_messages, g_bytes, g_sessions, g_reads, g_writes;
static int g_quickack;
static const char *g_offer = "plain";

static double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void on_term(int sig)
{
    (void)sig;
    g_stop = 1;
}

struct session {
    int fd;
    char out[OUT_SIZE];
    int out_len;
    char line[LINE_MAX_LEN];
    int line_len;
    int in_data;          /* inside DATA: looking for the lone "." */
    int at_line_start;    /* in DATA: the next byte begins a line */
    int dot_state;        /* in DATA: 1 after "." at a line start, 2 after ".\r" */
    long long bdat_left;  /* BDAT bytes still to drop */
    int bdat_last;        /* the chunk being dropped is the LAST one */
    long long bdat_total; /* bytes of the message's chunks so far */
    int quit;
    long long messages, bytes; /* this session's */
    double first_mail, last_message;
};

static void message_taken(struct session *s)
{
    g_messages++;
    s->messages++;
    s->last_message = now_s();
}

static int flush_out(struct session *s)
{
    int done = 0;
    while (done < s->out_len) {
        ssize_t r = send(s->fd, s->out + done, (size_t)(s->out_len - done), MSG_NOSIGNAL);
        if (r <= 0)
            return 0;
        done += (int)r;
    }
    if (s->out_len > 0)
        g_writes++;
    s->out_len = 0;
    return 1;
}

static void reply(struct session *s, const char *text)
{
    int n = (int)strlen(text);
    if (s->out_len + n > OUT_SIZE && !flush_out(s))
        return;
    memcpy(s->out + s->out_len, text, (size_t)n);
    s->out_len += n;
}

static void command(struct session *s, const char *line)
{
    if (strncasecmp(line, "EHLO", 4) == 0) {
        reply(s, "250-sink.test\r\n250-SIZE 200000000\r\n");
        if (strcmp(g_offer, "plain") != 0)
            reply(s, "250-PIPELINING\r\n");
        if (strcmp(g_offer, "chunk") == 0)
            reply(s, "250-CHUNKING\r\n");
        reply(s, "250 8BITMIME\r\n");
    } else if (strncasecmp(line, "MAIL", 4) == 0) {
        if (s->first_mail == 0)
            s->first_mail = now_s();
        reply(s, "250 ok\r\n");
    } else if (strncasecmp(line, "DATA", 4) == 0) {
        reply(s, "354 go on\r\n");
        s->in_data = 1;
        s->at_line_start = 1;
        s->dot_state = 0;
    } else if (strncasecmp(line, "BDAT ", 5) == 0) {
        char *end = NULL;
        long long n = strtoll(line + 5, &end, 10);
        if (n < 0 || end == line + 5) {
            reply(s, "501 bad count\r\n");
            return;
        }
        while (*end == ' ')
            end++;
        s->bdat_left = n;
        s->bdat_last = strncasecmp(end, "LAST", 4) == 0;
        s->bdat_total += n;
        g_bytes += n;
        s->bytes += n;
        if (n == 0 && s->bdat_last) {
            message_taken(s);
            s->bdat_total = 0;
            reply(s, "250 taken\r\n");
        }
    } else if (strncasecmp(line, "QUIT", 4) == 0) {
        reply(s, "221 bye\r\n");
        s->quit = 1;
    } else {
        reply(s, "250 ok\r\n");
    }
}

/* Drop message data up to the lone "." line; the bytes used. */
static int data_bytes(struct session *s, const char *p, int n)
{
    for (int i = 0; i < n; i++) {
        char c = p[i];
        if (s->dot_state == 1) {
            s->dot_state = c == '\r' ? 2 : 0;
        } else if (s->dot_state == 2) {
            if (c == '\n') {
                s->in_data = 0;
                message_taken(s);
                reply(s, "250 taken\r\n");
                return i + 1;
            }
            s->dot_state = 0;
        } else if (s->at_line_start && c == '.') {
            s->dot_state = 1;
        }
        s->at_line_start = c == '\n';
        g_bytes++;
        s->bytes++;
    }
    return n;
}

static void serve(int fd)
{
    static struct session s;
    static char in[IN_SIZE];
    memset(&s, 0, sizeof s);
    s.fd = fd;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reply(&s, "220 sink.test ready\r\n");
    flush_out(&s);
    while (!s.quit && !g_stop) {
        ssize_t r = recv(fd, in, sizeof in, 0);
        if (r <= 0)
            break;
        g_reads++;
        if (g_quickack)
            setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        int at = 0, n = (int)r;
        while (at < n && !s.quit) {
            if (s.bdat_left > 0) {
                long long take = n - at < s.bdat_left ? n - at : s.bdat_left;
                s.bdat_left -= take;
                at += (int)take;
                if (s.bdat_left == 0) {
                    if (s.bdat_last) {
                        message_taken(&s);
                        s.bdat_total = 0;
                        reply(&s, "250 taken\r\n");
                    } else {
                        reply(&s, "250 chunk taken\r\n");
                    }
                }
                continue;
            }
            if (s.in_data) {
                at += data_bytes(&s, in + at, n - at);
                continue;
            }
            char c = in[at++];
            if (s.line_len < LINE_MAX_LEN - 1)
                s.line[s.line_len++] = c;
            if (c == '\n') {
                s.line[s.line_len] = 0;
                s.line_len = 0;
                command(&s, s.line);
            }
        }
        /* everything read is answered: one write for the lot */
        if (!flush_out(&s))
            break;
    }
    close(fd);
    g_sessions++;
    double span = s.messages > 0 ? s.last_message - s.first_mail : 0;
    printf("session %lld: %lld messages, %lld bytes, %.3f s from the first MAIL to the last "
           "message\n",
           g_sessions, s.messages, s.bytes, span);
    fflush(stdout);
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: discard_sink PORT_FILE delack|quickack plain|pipe|chunk\n");
        return 2;
    }
    g_quickack = strcmp(argv[2], "quickack") == 0;
    g_offer = argv[3];
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (struct sockaddr *)&a, sizeof a) != 0 || listen(ls, 8) != 0) {
        perror("discard_sink");
        return 1;
    }
    socklen_t len = sizeof a;
    getsockname(ls, (struct sockaddr *)&a, &len);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, NULL); /* no SA_RESTART: accept returns */
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.tmp", argv[1]);
    FILE *f = fopen(tmp, "w");
    if (!f)
        return 1;
    fprintf(f, "%d\n", ntohs(a.sin_port));
    fclose(f);
    rename(tmp, argv[1]);
    while (!g_stop) {
        int fd = accept(ls, NULL, NULL);
        if (fd < 0)
            continue;
        serve(fd);
    }
    printf("sink (%s, %s) took %lld messages, %lld bytes in %lld sessions; %lld reads, %lld "
           "writes\n",
           argv[2], g_offer, g_messages, g_bytes, g_sessions, g_reads, g_writes);
    return 0;
}
