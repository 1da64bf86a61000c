/*
 * genlog.cpp - the general log file: one self-contained line per entry,
 * the file opened, appended and closed each time under one lock.
 */
#include "ui/genlog.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

#include "module/host.h"
#include "module/timebase.h"
#include "support/text.h"

namespace
{
enum { LOG_TEXT_SIZE = 1080, LOG_NAME_SIZE = 128 };

struct log_lock {
    CRITICAL_SECTION cs;
    log_lock() { InitializeCriticalSection(&cs); }
};

/* Created once (library load, or the first entry), never deleted. */
CRITICAL_SECTION *lock_object()
{
    static log_lock lock; /* thread-safe initialisation */
    return &lock.cs;
}

struct log_guard {
    log_guard() { EnterCriticalSection(lock_object()); }
    ~log_guard() { LeaveCriticalSection(lock_object()); }
    log_guard(const log_guard &) = delete;
    log_guard &operator=(const log_guard &) = delete;
};
} // namespace

void general_log_init()
{
    lock_object();
}

int general_log_write(const char *file, long thread, char kind, const char *format, ...)
{
    if (!file)
        return 0;

    log_guard guard;
    char text[LOG_TEXT_SIZE];
    va_list ap;
    va_start(ap, format);
    if (vsnprintf(text, sizeof text, format, ap) < 0)
        text[0] = 0;
    va_end(ap);

    char name[LOG_NAME_SIZE];
    expand_path(name, file);
    name[LOG_NAME_SIZE - 1] = 0;
    if (!name[0])
        return 0;
    FILE *f = fopen(name, "a+t");
    if (!f)
        return 0;
    fseek(f, 0, SEEK_END);

    local_parts t = {};
    local_split(local_now(), &t);
    trim_line_end(text);
    unsigned long id = thread == -1 ? GetCurrentThreadId() : static_cast<unsigned long>(thread);
    fprintf(f, "%c %04d%02d%02d %02d%02d%02d %lx %s\n", kind, t.year, t.month, t.day, t.hour,
            t.minute, t.second, id, text);
    fclose(f);
    return 1;
}
