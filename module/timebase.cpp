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

local_time_t local_now()
{
    SYSTEMTIME st;
    GetLocalTime(&st);
    local_parts p{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
    return local_join(p);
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
