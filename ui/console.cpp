/*
 * console.cpp - the console list (placeholder until the console lands:
 * lines are formatted and dropped).
 */
#include "ui/console.h"

#include <cstdarg>
#include <cstdio>

int console_printf(const char *format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return n;
}
