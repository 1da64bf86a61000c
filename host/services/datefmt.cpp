/*
 * datefmt.cpp - RFC 5322 date texts.
 */
#include "host/services/datefmt.h"

#include <cstdio>

const char *month_name(int month)
{
    static const char *const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return month >= 1 && month <= 12 ? names[month - 1] : "???";
}

civil_time civil_of_seconds(int64_t t)
{
    int64_t days = t / 86400, secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        days--;
    }
    civil_time c;
    c.weekday = static_cast<int>(((days % 7) + 11) % 7); /* 1970-01-01 was a Thursday */
    days += 719468;                                      /* from 0000-03-01 */
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    c.year = static_cast<int>(yoe + era * 400 + (c.month <= 2));
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>(secs / 60 % 60);
    c.second = static_cast<int>(secs % 60);
    return c;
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
