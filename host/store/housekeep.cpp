/*
 * housekeep.cpp - log rotation by size, old reports and transcripts
 * removed by age.
 */
#include "host/store/housekeep.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "host/services/files.h"

namespace
{
enum { SWEEP_INTERVAL = 3600 };

/* Files of folder whose names end in suffix (and, with prefix, start
   with it) older than max_age seconds are removed; how many went. */
int remove_older(const char *folder, const char *prefix, const char *suffix, int64_t max_age)
{
    int removed = 0;
    if (!folder[0] || max_age <= 0)
        return 0;
    for (const std::string &n : list_files(folder, suffix)) {
        char path[HOST_PATH_MAX];
        if (prefix && _strnicmp(n.c_str(), prefix, strlen(prefix)) != 0)
            continue;
        if (join_path(path, sizeof path, folder, n.c_str()) && file_age(path) >= max_age &&
            DeleteFileA(path))
            removed++;
    }
    return removed;
}
} // namespace

int64_t parse_size(const char *text)
{
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p < '0' || *p > '9')
        return -1;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        if ((v = v * 10 + (*p - '0')) > (static_cast<int64_t>(1) << 40))
            return -1;
    while (*p == ' ')
        p++;
    int shift = 0;
    if (*p) {
        const char *units = "kmg", *u = strchr(units, *p | 0x20);
        if (!u)
            return -1;
        shift = 10 * static_cast<int>(u - units + 1);
        p++;
        if ((*p | 0x20) == 'b')
            p++;
    }
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p || v > (static_cast<int64_t>(1) << (40 - shift)))
        return -1;
    return v << shift;
}

bool log_rotate_if_due(const char *path, int64_t max_bytes, int keep)
{
    if (!path || !path[0] || max_bytes <= 0 || keep < 1 || file_size(path) < max_bytes)
        return false;
    char from[HOST_PATH_MAX + 8], to[HOST_PATH_MAX + 8];
    snprintf(to, sizeof to, "%s.%d", path, keep);
    DeleteFileA(to);
    for (int k = keep - 1; k >= 1; k--) {
        snprintf(from, sizeof from, "%s.%d", path, k);
        snprintf(to, sizeof to, "%s.%d", path, k + 1);
        MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING);
    }
    snprintf(to, sizeof to, "%s.1", path);
    return MoveFileExA(path, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

void housekeeping_after_walk(const host_config &c)
{
    log_rotate_if_due(c.module_log, c.log_max_bytes, c.log_keep);
    static int64_t last_sweep;
    int64_t now = static_cast<int64_t>(time(nullptr));
    if (last_sweep && now - last_sweep < SWEEP_INTERVAL)
        return;
    last_sweep = now;
    remove_older(c.reports, nullptr, ".eml", c.report_max_age);
    /* a report's undelivered mark goes with it */
    remove_older(c.reports, nullptr, ".undelivered", c.report_max_age);
    remove_older(c.transcripts, "CV", ".log", c.transcript_max_age);
}
