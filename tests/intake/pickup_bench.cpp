/*
 * pickup_bench.cpp - the pickup door's cost per file (a benchmark, not a
 * test): a folder of N waiting 4 KB files in the form .NET Framework
 * writes, taken in one look; then N more written while the watcher runs,
 * from the first write to the last job queued.  Each file is read, parsed,
 * queued (flushed) and deleted; each accepted file's line goes to the
 * Event Log path as in every face.  No network.
 *
 *   pickup_bench DIR [FILES]
 */
#include <windows.h>

#include <psapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/winservice/eventlog.h"
#include "host/services/files.h"
#include "host/services/hostconf.h"
#include "host/intake/pickup.h"
#include "host/store/queue.h"

namespace
{
std::atomic<long> g_lines{0};

void sink(const char *line)
{
    eventlog_host_line(line);
    g_lines++;
}

double seconds()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

double cpu_seconds()
{
    FILETIME c, e, k, u;
    GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
    auto v = [](const FILETIME &t) {
        return (static_cast<double>(t.dwHighDateTime) * 4294967296.0 + t.dwLowDateTime) / 1e7;
    };
    return v(k) + v(u);
}

double peak_mb()
{
    PROCESS_MEMORY_COUNTERS pm = {};
    GetProcessMemoryInfo(GetCurrentProcess(), &pm, sizeof pm);
    return static_cast<double>(pm.PeakWorkingSetSize) / 1048576.0;
}

std::string file_4k(int i)
{
    char head[400];
    snprintf(head, sizeof head,
             "X-Sender: app@example.org\r\nX-Receiver: user%d@example.com\r\nMIME-Version: 1.0\r\n"
             "From: app@example.org\r\nTo: user%d@example.com\r\nDate: 2 Jan 2027 04:00:00 "
             "+0000\r\nSubject: bench %d\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n",
             i, i, i);
    std::string m = head;
    while (m.size() < 4096)
        m += "0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ0123\r\n";
    return m;
}

bool write_files(const pickup_settings &s, int from, int n)
{
    for (int i = from; i < from + n; i++) {
        char name[64], path[HOST_PATH_MAX];
        snprintf(name, sizeof name, "%08d.eml", i);
        std::string text = file_4k(i);
        if (!join_path(path, sizeof path, s.folder, name))
            return false;
        /* As an application writes it: created, written, closed. */
        HANDLE h =
            CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr);
        DWORD n_written = 0;
        bool ok = h != INVALID_HANDLE_VALUE &&
                  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n_written, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        if (!ok)
            return false;
    }
    return true;
}

void report(const char *what, int files, double wall, double cpu)
{
    queue_counts c = queue_count(queue_now());
    printf("%-44s %6d files %7.2f s %8.0f files/s %6.2f ms/file wall %6.2f ms/file CPU; "
           "%d jobs queued\n",
           what, files, wall, files / wall, 1000.0 * wall / files, 1000.0 * cpu / files, c.jobs);
}
} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: pickup_bench DIR [FILES]\n");
        return 2;
    }
    int files = argc > 2 ? atoi(argv[2]) : 10000;
    std::string base = std::string(argv[1]) + "\\base";
    make_dirs(base.c_str());
    std::string ini = "[GENERAL]\r\nMYNAME : example.org\r\n\r\n[CorvaneC]\r\nHost : 127.0.0.1\r\n";
    std::string ini_path = base + "\\CORVANE.INI";
    host_config cfg;
    pickup_settings s;
    char why[512];
    if (!write_file_atomic(ini_path.c_str(), ini.data(), ini.size(), nullptr) ||
        !host_set_base(cfg, base.c_str()) || !host_load_config(cfg, why, sizeof why) ||
        !queue_open(&cfg) || !pickup_settings_ready(cfg, s, why, sizeof why)) {
        fprintf(stderr, "pickup_bench: cannot set up %s\n", base.c_str());
        return 1;
    }

    /* A folder of waiting files, taken in one look. */
    double t0 = seconds();
    if (!write_files(s, 0, files))
        return 1;
    printf("%-44s %6d files %7.2f s\n", "writing the waiting files (4 KB each)", files,
           seconds() - t0);
    Sleep(1100); /* past the door's quiet time */
    double w0 = seconds(), c0 = cpu_seconds();
    pickup_pass_result r = pickup_pass(cfg, s, sink);
    report("one look at a folder of waiting files", r.taken, seconds() - w0, cpu_seconds() - c0);

    /* Files written while the watcher runs (its change notifications). */
    if (!pickup_start(&cfg, sink, why, sizeof why))
        return 1;
    w0 = seconds();
    c0 = cpu_seconds();
    long before = g_lines;
    if (!write_files(s, files, files))
        return 1;
    double written = seconds() - w0;
    while (g_lines - before < files + 0L && seconds() - w0 < 600)
        Sleep(20);
    double wall = seconds() - w0, cpu = cpu_seconds() - c0;
    pickup_stop();
    printf("%-44s %6d files %7.2f s (writing them took %.2f s, in this process)\n",
           "written while the watcher runs, to queued", static_cast<int>(g_lines - before - 0),
           wall, written);
    report("  the same, per file", files, wall, cpu);
    printf("peak working set %.1f MB; spool %lld bytes\n", peak_mb(),
           static_cast<long long>(
               file_size((std::string(cfg.queue) + "\\spool-00000001.dat").c_str())));
    queue_close();
    return 0;
}
