/*
 * timebase.h - the module's time base: seconds of local wall-clock time.
 *
 * A value is counted as if local time were UTC, so turning it back into
 * hours, minutes and seconds applies no zone or daylight offset.
 */
#ifndef CV_MODULE_TIMEBASE_H
#define CV_MODULE_TIMEBASE_H

#include <cstdint>

typedef int64_t local_time_t;

struct local_parts {
    int year, month, day, hour, minute, second; /* month 1-12 */
};

local_time_t local_now();
/* 1 when t converts (t > 0), with the parts filled. */
int local_split(local_time_t t, local_parts *out);
local_time_t local_join(const local_parts &p);

#endif
