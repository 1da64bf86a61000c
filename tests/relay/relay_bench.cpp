/*
 * relay_bench.cpp - relay figures (a benchmark, not a test): 1000 queued
 * 4 KB messages in one walk, and the peak memory of relaying one 1 KB
 * message against one 100 MB message served line by line.  With "puts",
 * only the raw rate of tcp_puts: one DATA of MB megabytes of 78-character
 * lines, a call per line, against the same sink.
 *
 *   relay_bench PORT_FILE
 *   relay_bench PORT_FILE puts MB
 */
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "fixtures/testhost.h"
#include "module/host.h"
#include "module/module.h"
#include "relay/relay.h"
#include "tcpip/tcpip.h"

namespace
{
/* A generated message: a few headers, then body lines of 78 characters
   until the wanted size, never held whole. */
struct generated {
    // The size to reach, headers included; a rewind leaves it alone.
    long long wanted;
    // Bytes handed out since the last rewind.
    long long served;
    // Index of the next header line to serve; 4 means that the body has begun.
    int header;
};
// One state serves the whole queue, as the callbacks make no use of their job argument. That works
// while jobs are read one after another, each from a rewind.
generated g_message;

const char *const k_headers[] = {"From: bench@example.com\r\n", "Subject: bench\r\n",
                                 "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n", "\r\n"};

// Returns 1 with a line in the buffer, or 0 at the end of the message.
int CV_CDECL generated_read_line(host_job, char *buffer, int size)
{
    if (g_message.header < 4) {
        snprintf(buffer, static_cast<size_t>(size), "%s", k_headers[g_message.header++]);
        g_message.served += static_cast<long long>(std::strlen(buffer));
        return 1;
    }
    // Tested before a whole line is added, so a message may pass its size by up to 77 bytes. For
    // 4096 the headers give 81 and 52 lines of 78 give 4056, which makes 4137.
    if (g_message.served >= g_message.wanted)
        return 0;
    static const char line[] =
        "0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ0123\r\n";
    snprintf(buffer, static_cast<size_t>(size), "%s", line);
    g_message.served += static_cast<long long>(sizeof line - 1);
    return 1;
}

// Both fields have to go back, or the next job would find the message already served and get no
// line.
void CV_CDECL generated_rewind(host_job, int)
{
    g_message.served = 0;
    g_message.header = 0;
}

void queue(int jobs, long long size)
{
    test_host &h = test_host::get();
    h.reset();
    // The reader and the rewind are replaced so that no message lies in memory, which would spoil
    // the peak figures.
    host_block_set(h.block, HS_JOB_READ_LINE, reinterpret_cast<const void *>(&generated_read_line));
    host_block_set(h.block, HS_JOB_REWIND, reinterpret_cast<const void *>(&generated_rewind));
    for (int i = 0; i < jobs; i++) {
        test_job j;
        j.id = "B" + std::to_string(i + 1);
        j.sender = "bench@example.com";
        j.recipients = {"sink@example.net"};
        j.size = static_cast<int32_t>(size);
        h.jobs.push_back(j);
    }
    host_attach(h.block_ptr());
    // Sets the wanted size with nothing served yet; it holds for every job in the queue.
    g_message = {size, 0, 0};
}

int completed()
{
    int n = 0;
    for (auto &j : test_host::get().jobs)
        n += j.completed;
    return n;
}

// The peak of committed memory over the life of the process. It never falls, so a later call can
// only show the same figure or a higher one.
double peak_mb()
{
    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof pmc;
    GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
    return static_cast<double>(pmc.PeakPagefileUsage) / (1024.0 * 1024.0);
}

// The same for physical memory, also a peak that never falls.
double peak_ws_mb()
{
    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof pmc;
    GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
    return static_cast<double>(pmc.PeakWorkingSetSize) / (1024.0 * 1024.0);
}

// Seconds from an arbitrary start, so only the difference of two calls means anything.
double now_s()
{
    LARGE_INTEGER f, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

/* One reply line (the sink's are one line each, or EHLO's several). */
bool reply_ok(tcp_connection *c)
{
    char line[1024];
    // Continuation lines have a dash as their fourth character, so the loop stops at the last
    // line, whose first digit decides. A 3 passes too, for the 354 that answers DATA.
    do {
        if (tcp_gets(c, line, sizeof line) <= 0)
            return false;
    } while (line[3] == '-');
    return line[0] == '2' || line[0] == '3';
}

/* The raw rate of tcp_puts: a message of mb megabytes, one call per line. */
int raw_puts(int port, long long mb)
{
    tcp_connection *c = tcp_new(g_tcp_instance, 1, 0, 0);
    if (tcp_open_connection("127.0.0.1", port, c) == -1) {
        printf("raw tcp_puts: cannot connect (%d)\n", tcp_get_last_error(c));
        tcp_dispose(c);
        return 1;
    }
    const char *const envelope[] = {"EHLO bench\r\n", "MAIL FROM:<a@example.org>\r\n",
                                    "RCPT TO:<b@example.net>\r\n", "DATA\r\n"};
    // The greeting is read before the first command. From here on ok short-circuits: after one
    // failure no further command or line is sent.
    bool ok = reply_ok(c);
    for (const char *cmd : envelope)
        ok = ok && tcp_puts(c, cmd) > 0 && reply_ok(c);
    static const char line[] =
        "0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ0123\r\n";
    // Rounded down to whole lines: 1 MB gives 1048576 / 78 = 13443 lines, or 1048554 bytes. The
    // rate is worked out from that byte count and not from mb.
    long long lines = mb * 1024 * 1024 / static_cast<long long>(sizeof line - 1);
    double a = now_s();
    for (long long i = 0; ok && i < lines; i++)
        ok = tcp_puts(c, line) > 0;
    // The final dot and its reply fall within the timed part, so the clock runs until the sink has
    // answered for the whole message.
    ok = ok && tcp_puts(c, ".\r\n") > 0 && reply_ok(c);
    double seconds = now_s() - a;
    double bytes = static_cast<double>(lines) * static_cast<double>(sizeof line - 1);
    printf("raw tcp_puts: %.0f MB in %.2f s, %.0f MB/s%s\n", bytes / 1048576.0, seconds,
           bytes / 1048576.0 / seconds, ok ? "" : " (failed)");
    tcp_puts(c, "QUIT\r\n");
    reply_ok(c);
    tcp_close_connection(c);
    return ok ? 0 : 1;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: relay_bench PORT_FILE [puts MB]\n");
        return 2;
    }
    std::string port = read_file(argv[1]);
    // Has to come before either mode, since raw_puts opens its connection with this instance.
    g_tcp_instance = tcp_startup(0, 30);
    if (argc > 3 && std::strcmp(argv[2], "puts") == 0)
        return raw_puts(std::atoi(port.c_str()), std::atoll(argv[3]));
    g_stats_category = reinterpret_cast<void *>(0x5150);
    apply_setting("CorvaneC", "HOST", "127.0.0.1");
    apply_setting("CorvaneC", "SERVER_PORT", port.c_str());
    apply_setting("GENERAL", "MYNAME", "bench.example.org");

    /* each job re-reads the generated message from its rewind */
    queue(1000, 4096);
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    service_queue();
    QueryPerformanceCounter(&b);
    double seconds = static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart);
    printf("1000 x 4 KB in one walk: %d completed, %.2f s, %.0f messages/s\n", completed(), seconds,
           completed() / seconds);

    // The small message goes before the large one because the peaks never fall; the other way
    // round the difference would always be zero.
    queue(1, 1024);
    service_queue();
    // Kept as the base for the large run. The peaks cover the whole process, so they include the
    // walk of 1000 jobs above.
    double small_peak = peak_mb(), small_ws = peak_ws_mb();
    printf("one 1 KB message: %d completed, peak private %.1f MB, peak working set %.1f MB\n",
           completed(), small_peak, small_ws);

    queue(1, 100LL * 1024 * 1024);
    QueryPerformanceCounter(&a);
    service_queue();
    QueryPerformanceCounter(&b);
    seconds = static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart);
    // The figures in brackets are the growth over the small message. A relay that held the message
    // whole would show about 100 MB there.
    printf("one 100 MB message: %d completed in %.2f s, peak private %.1f MB (+%.2f), peak "
           "working set %.1f MB (+%.2f)\n",
           completed(), seconds, peak_mb(), peak_mb() - small_peak, peak_ws_mb(),
           peak_ws_mb() - small_ws);
    return 0;
}
