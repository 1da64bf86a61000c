/*
 * queue_bench.cpp - the host's own cost per job (a benchmark, not a test):
 * N queued 4 KB messages, a fresh process's view of the queue, and one
 * walk making the calls the module makes for a job that its smart host
 * accepts at once, and what one submit costs a new process at each size
 * (the index it reads before it can append).  No network, no pause
 * between jobs: only the queue.
 *
 *   queue_bench DIR [JOBS ...]   the figures (default 0, 1000, 10000 jobs)
 *   queue_bench fill DIR JOBS    only queue JOBS jobs in DIR\qJOBS
 */
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/services/hostconf.h"
#include "host/store/queue.h"

namespace
{
double seconds()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

std::string message_4k()
{
    std::string m = "From: bench@example.com\r\nSubject: bench\r\n"
                    "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n\r\n";
    while (m.size() < 4096)
        m += "0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ0123\r\n";
    return m;
}

double g_read, g_done, g_lock;

/* One job as the module handles it: open, recipients, every line, done. */
void relay_job(queue_job *j, long long *bytes)
{
    double t0 = seconds();
    qj_open(j);
    job_record r;
    qj_get_info(j, &r);
    while (qj_next_recipient(j, &r))
        qj_set_status(j, RCPT_ACCEPTED);
    char line[1024];
    int n;
    while ((n = qj_read_line(j, line, sizeof line)) > 0)
        *bytes += n;
    double t1 = seconds();
    qj_complete(j);
    qj_close(j);
    g_read += t1 - t0;
    g_done += seconds() - t1;
}

/* A submit as a new process makes it: the index let go before each. */
void fresh_submits(const host_config *cfg, const std::string &msg, int jobs)
{
    enum { ROUNDS = 9 };
    double t[ROUNDS];
    char id[JR_ID_SIZE], why[256];
    for (double &d : t) {
        queue_close();
        queue_open(cfg);
        double t0 = seconds();
        if (!queue_submit("bench@example.com", {"sink@example.net"}, msg, id, why, sizeof why)) {
            printf("submit failed: %s\n", why);
            return;
        }
        d = seconds() - t0;
    }
    for (int i = 1; i < ROUNDS; i++)
        for (int k = i; k > 0 && t[k] < t[k - 1]; k--) {
            double x = t[k];
            t[k] = t[k - 1];
            t[k - 1] = x;
        }
    printf("%6d jobs queued: a new process's submit %.2f ms (median of %d; %.2f to %.2f)\n", jobs,
           t[ROUNDS / 2] * 1000, ROUNDS, t[0] * 1000, t[ROUNDS - 1] * 1000);
}

void run(const char *dir, int jobs, bool fill_only = false)
{
    char base[MAX_PATH];
    snprintf(base, sizeof base, "%s\\q%d", dir, jobs);
    CreateDirectoryA(base, nullptr);
    char ini[MAX_PATH];
    snprintf(ini, sizeof ini, "%s\\CORVANE.INI", base);
    FILE *f = fopen(ini, "wb");
    if (!f)
        return;
    fputs("[GENERAL]\nMYNAME : example.org\n\n[CorvaneC]\nHost : 127.0.0.1\n", f);
    fclose(f);
    static host_config cfg;
    char why[256];
    if (!host_set_base(cfg, base) || !host_load_config(cfg, why, sizeof why) || !queue_open(&cfg)) {
        printf("cannot set up %s\n", base);
        return;
    }
    const std::string msg = message_4k();
    double t0 = seconds();
    for (int i = 0; i < jobs; i++) {
        char id[JR_ID_SIZE];
        if (!queue_submit("bench@example.com", {"sink@example.net"}, msg, id, why, sizeof why)) {
            printf("submit failed: %s\n", why);
            return;
        }
    }
    double t1 = seconds();
    if (fill_only) {
        queue_close();
        return;
    }
    fresh_submits(&cfg, msg, jobs);
    if (jobs == 0)
        return;
#ifndef QUEUE_BENCH_BEFORE
    queue_close(); /* what a new process sees */
#endif
    queue_open(&cfg);

    double tc = seconds();
    queue_counts c = queue_count(0);
    printf("  the listing's view (window, queue command): %d jobs in %.1f ms\n", c.jobs,
           (seconds() - tc) * 1000);
    double t2 = seconds();
    long long bytes = 0;
    int handled = 0;
    uint32_t walk = 0;
    queue_lock_enter();
    double tf = seconds();
    queue_job *first = queue_walk_first(&walk);
    printf("  first job after %.1f ms\n", (seconds() - tf) * 1000);
    for (queue_job *j = first; j; j = queue_walk_next(&walk)) {
        if (qj_is_eligible(j)) {
            relay_job(j, &bytes);
            handled++;
        }
        if (handled % 10 == 0) {
            /* the module lets go of the queue after every tenth job */
            double t = seconds();
            queue_lock_leave();
            queue_lock_enter();
            g_lock += seconds() - t;
        }
    }
    double te = seconds();
    if (walk)
        queue_walk_end(&walk);
    queue_lock_leave();
    double t3 = seconds();
    printf("  walk end (journal flushed, spool rewritten when due) %.1f ms\n", (t3 - te) * 1000);
    printf("  of which: open and read %.4f, complete %.4f, lock cycles %.4f ms per job\n",
           g_read * 1000 / jobs, g_done * 1000 / jobs, g_lock * 1000 / jobs);
    g_read = g_done = g_lock = 0;
    printf("%6d jobs of 4 KB: submit %.3f ms/job; walk %.1f ms, %.4f ms per job (%d relayed, "
           "%.1f MB read)\n",
           jobs, (t1 - t0) * 1000 / jobs, (t3 - t2) * 1000, (t3 - t2) * 1000 / jobs, handled,
           static_cast<double>(bytes) / 1e6);
    fflush(stdout);
}
} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: queue_bench DIR [JOBS ...]\n");
        return 2;
    }
    if (argc == 4 && strcmp(argv[1], "fill") == 0) {
        run(argv[2], atoi(argv[3]), true);
        return 0;
    }
    if (argc == 2) {
        run(argv[1], 0);
        run(argv[1], 1000);
        run(argv[1], 10000);
    }
    for (int i = 2; i < argc; i++)
        run(argv[1], atoi(argv[i]));
    return 0;
}
