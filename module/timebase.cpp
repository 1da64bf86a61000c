/*
 * timebase.cpp - local wall-clock seconds without zone arithmetic.
 */
#include "module/timebase.h"

#include <windows.h>

namespace
{
/* Days since 1970-01-01 of a civil date (proleptic Gregorian). */
int64_t days_from_civil(int y, int m, int d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}
} // namespace

local_time_t local_join(const local_parts &p)
{
    return days_from_civil(p.year, p.month, p.day) * 86400 + p.hour * 3600 + p.minute * 60 +
           p.second;
}

/* Under Wine every conversion through the zone re-reads the zone file;
   offsets change only on whole minutes, so the system is asked once a
   minute (a changed zone is seen from the next minute on). */
local_time_t local_now()
{
    static SRWLOCK lock = SRWLOCK_INIT;
    static int64_t memo_minute = -1;
    static int64_t memo_offset; /* local minus UTC, seconds */
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    const uint64_t ticks_per_minute = 600000000ULL;
    int64_t minute = static_cast<int64_t>(u.QuadPart / ticks_per_minute);
    int64_t second = static_cast<int64_t>(u.QuadPart % ticks_per_minute / 10000000ULL);
    AcquireSRWLockExclusive(&lock);
    if (minute != memo_minute) {
        u.QuadPart = static_cast<uint64_t>(minute) * ticks_per_minute;
        ft.dwLowDateTime = u.LowPart;
        ft.dwHighDateTime = u.HighPart;
        SYSTEMTIME utc, local;
        FileTimeToSystemTime(&ft, &utc);
        if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
            local = utc;
        local_parts a{utc.wYear, utc.wMonth, utc.wDay, utc.wHour, utc.wMinute, 0};
        local_parts b{local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, 0};
        memo_offset = local_join(b) - local_join(a);
        memo_minute = minute;
    }
    int64_t offset = memo_offset;
    ReleaseSRWLockExclusive(&lock);
    /* FILETIME minutes count from 1601; the time base from 1970 */
    return (minute - 194074560LL) * 60 + second + offset;
}

int local_split(local_time_t t, local_parts *out)
{
    if (t <= 0)
        return 0;
    int64_t days = t / 86400;
    int64_t secs = t % 86400;
    days += 719468;
    const int64_t era = days / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    out->year = static_cast<int>(yoe + era * 400 + (m <= 2));
    out->month = m;
    out->day = d;
    out->hour = static_cast<int>(secs / 3600);
    out->minute = static_cast<int>(secs / 60 % 60);
    out->second = static_cast<int>(secs % 60);
    return 1;
}
