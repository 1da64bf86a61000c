/*
 * datefmt.cpp - RFC 5322 date texts.
 */
#include "host/datefmt.h"

#include <cstdio>

const char *month_name(int month)
{
    static const char *const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return month >= 1 && month <= 12 ? names[month - 1] : "???";
}

size_t format_rfc5322_date(char *out, size_t size, const civil_time &t, int offset_minutes)
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    if (size == 0)
        return 0;
    const char *day = t.weekday >= 0 && t.weekday <= 6 ? days[t.weekday] : "Sun";
    char sign = offset_minutes < 0 ? '-' : '+';
    int off = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    int n =
        snprintf(out, size, "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d", day, t.day,
                 month_name(t.month), t.year, t.hour, t.minute, t.second, sign, off / 60, off % 60);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        out[0] = 0;
        return 0;
    }
    return static_cast<size_t>(n);
}
