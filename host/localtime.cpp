/*
 * localtime.cpp - local time and zone offset through the system's time
 * zone rules (daylight saving included).
 */
#include "host/localtime.h"

#include <windows.h>

namespace
{
/* 100 ns ticks between 1601 and 1970 */
const uint64_t k_epoch = 116444736000000000ULL;

uint64_t ticks_of(const SYSTEMTIME &st)
{
    FILETIME ft;
    SystemTimeToFileTime(&st, &ft);
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    return u.QuadPart;
}
} // namespace

void local_time_of(int64_t t, civil_time &out, int &offset_minutes)
{
    ULARGE_INTEGER u;
    u.QuadPart = static_cast<uint64_t>(t) * 10000000ULL + k_epoch;
    FILETIME ft;
    ft.dwLowDateTime = u.LowPart;
    ft.dwHighDateTime = u.HighPart;
    SYSTEMTIME utc, local;
    FileTimeToSystemTime(&ft, &utc);
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
        local = utc;
    int64_t diff = static_cast<int64_t>(ticks_of(local)) - static_cast<int64_t>(ticks_of(utc));
    offset_minutes = static_cast<int>(diff / 600000000LL);
    out.year = local.wYear;
    out.month = local.wMonth;
    out.day = local.wDay;
    out.weekday = local.wDayOfWeek;
    out.hour = local.wHour;
    out.minute = local.wMinute;
    out.second = local.wSecond;
}

void rfc5322_date_of(char *out, size_t size, int64_t t)
{
    civil_time c;
    int off = 0;
    local_time_of(t, c, off);
    format_rfc5322_date(out, size, c, off);
}
