/*
 * localtime.cpp - local time and zone offset through the system's time
 * zone rules (daylight saving included).
 *
 * Under Wine every conversion through the zone re-reads the zone file (two
 * stat calls each), and a walk asks for the local time several times per
 * job.  Zone changes and transitions fall on whole minutes, so the offset
 * of a minute is asked of the system once and kept: a changed zone is
 * seen from the next minute on.
 */
#include "host/services/localtime.h"

#include <windows.h>

namespace
{
/* 100 ns ticks between 1601 and 1970 */
const uint64_t k_epoch = 116444736000000000ULL;

struct zone_memo {
    SRWLOCK lock = SRWLOCK_INIT;
    bool valid = false;
    int64_t minute = 0; /* UTC minutes since 1970 the offset is for */
    int offset = 0;     /* local minus UTC, minutes */
};
zone_memo g_zone;

uint64_t ticks_of(const SYSTEMTIME &st)
{
    FILETIME ft;
    SystemTimeToFileTime(&st, &ft);
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    return u.QuadPart;
}

/* Local minus UTC at t, from the system's rules. */
int system_offset_at(int64_t t)
{
    ULARGE_INTEGER u;
    u.QuadPart = static_cast<uint64_t>(t) * 10000000ULL + k_epoch;
    FILETIME ft;
    ft.dwLowDateTime = u.LowPart;
    ft.dwHighDateTime = u.HighPart;
    SYSTEMTIME utc, local;
    FileTimeToSystemTime(&ft, &utc);
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
        return 0;
    int64_t diff = static_cast<int64_t>(ticks_of(local)) - static_cast<int64_t>(ticks_of(utc));
    return static_cast<int>(diff / 600000000LL);
}

int offset_at(int64_t t)
{
    int64_t minute = (t >= 0 ? t : t - 59) / 60;
    AcquireSRWLockExclusive(&g_zone.lock);
    if (!g_zone.valid || g_zone.minute != minute) {
        g_zone.offset = system_offset_at(minute * 60);
        g_zone.minute = minute;
        g_zone.valid = true;
    }
    int offset = g_zone.offset;
    ReleaseSRWLockExclusive(&g_zone.lock);
    return offset;
}
} // namespace

void local_time_of(int64_t t, civil_time &out, int &offset_minutes)
{
    offset_minutes = offset_at(t);
    out = civil_of_seconds(t + static_cast<int64_t>(offset_minutes) * 60);
}

int64_t utc_now()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    return static_cast<int64_t>((u.QuadPart - k_epoch) / 10000000ULL);
}

civil_time local_now()
{
    civil_time c;
    int offset = 0;
    local_time_of(utc_now(), c, offset);
    return c;
}

void rfc5322_date_of(char *out, size_t size, int64_t t)
{
    civil_time c;
    int off = 0;
    local_time_of(t, c, off);
    format_rfc5322_date(out, size, c, off);
}
