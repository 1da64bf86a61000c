/*
 * intake.cpp - opening and closing the mail doors, and their lines.
 */
#include "host/intake/intake.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

namespace
{
intake_line_fn g_line;
} // namespace

void intake_say(const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (g_line)
        g_line(line);
}

bool intake_open(const host_config *, void *, intake_line_fn line, char *why, size_t why_size)
{
    g_line = line;
    if (why_size)
        why[0] = 0;
    return true;
}

void intake_close()
{
    g_line = nullptr;
}
