/*
 * datefmt.h - RFC 5322 date texts.  Pure, no Windows header: the caller
 * supplies the local time and the zone offset.
 */
#ifndef CV_HOST_DATEFMT_H
#define CV_HOST_DATEFMT_H

#include <cstddef>
#include <cstdint>

struct civil_time {
    int year, month, day; /* month 1-12 */
    int weekday;          /* 0 = Sunday */
    int hour, minute, second;
};

/* "Tue, 22 Dec 2026 19:22:30 +0100": offset_minutes is local time minus
   UTC.  Returns the text's length, or 0 when it did not fit (out empty). */
size_t format_rfc5322_date(char *out, size_t size, const civil_time &t, int offset_minutes);

/* The civil time of t seconds since 1970 on a clock of its own (UTC, or
   local seconds when the zone offset is added first). */
civil_time civil_of_seconds(int64_t t);

/* Three-letter English month name for 1-12, "???" otherwise. */
const char *month_name(int month);

#endif
