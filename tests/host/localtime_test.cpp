/*
 * localtime_test.cpp - the host's local time, whose zone offset is asked
 * of the system once a minute, against the system's own conversion of
 * every instant, across both of a year's daylight-saving changes.  Runs
 * with TZ=Europe/Berlin (tests/host/CMakeLists.txt), which Wine's zone
 * follows.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "host/services/localtime.h"

namespace
{
/* Local minus UTC at t, minutes, as the system converts it. */
int system_offset(int64_t t)
{
    ULARGE_INTEGER u;
    u.QuadPart = static_cast<uint64_t>(t) * 10000000ULL + 116444736000000000ULL;
    FILETIME ft = {u.LowPart, u.HighPart};
    SYSTEMTIME utc, local;
    FileTimeToSystemTime(&ft, &utc);
    EXPECT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
    FILETIME a, b;
    SystemTimeToFileTime(&utc, &a);
    SystemTimeToFileTime(&local, &b);
    ULARGE_INTEGER ua = {{a.dwLowDateTime, a.dwHighDateTime}};
    ULARGE_INTEGER ub = {{b.dwLowDateTime, b.dwHighDateTime}};
    return static_cast<int>(
        (static_cast<int64_t>(ub.QuadPart) - static_cast<int64_t>(ua.QuadPart)) / 600000000LL);
}
} // namespace

TEST(HostLocalTime, EveryInstantAsTheSystemConvertsIt)
{
    const int64_t spring = 1774746000; /* 2026-03-29 01:00 UTC: +60 -> +120 */
    const int64_t autumn = 1792890000; /* 2026-10-25 01:00 UTC: +120 -> +60 */
    const int64_t winter = 1768478400, summer = 1784116800;
    /* in an order that makes the kept minute wrong at every step */
    const int64_t moments[] = {winter,      summer,      spring - 1,  spring,
                               spring - 60, spring + 59, autumn - 1,  autumn,
                               autumn + 61, winter + 30, winter + 29, utc_now()};
    for (int64_t t : moments) {
        civil_time c;
        int offset = 99999;
        local_time_of(t, c, offset);
        EXPECT_EQ(offset, system_offset(t)) << t;
        civil_time want = civil_of_seconds(t + static_cast<int64_t>(system_offset(t)) * 60);
        EXPECT_EQ(c.year, want.year) << t;
        EXPECT_EQ(c.month, want.month) << t;
        EXPECT_EQ(c.day, want.day) << t;
        EXPECT_EQ(c.hour, want.hour) << t;
        EXPECT_EQ(c.minute, want.minute) << t;
        EXPECT_EQ(c.second, want.second) << t;
        EXPECT_EQ(c.weekday, want.weekday) << t;
    }
    /* the zone really is one with daylight saving */
    EXPECT_EQ(system_offset(winter), 60);
    EXPECT_EQ(system_offset(summer), 120);
}
