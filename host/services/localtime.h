/*
 * localtime.h - local date and time with the zone offset of that moment,
 * for the host's date services and report dates.
 */
#ifndef CV_HOST_LOCALTIME_H
#define CV_HOST_LOCALTIME_H

#include <cstddef>
#include <cstdint>

#include "host/services/datefmt.h"

/* Local civil time of t (seconds since 1970, UTC) and local minus UTC in
   minutes.  The zone is asked once a minute (see localtime.cpp). */
void local_time_of(int64_t t, civil_time &out, int &offset_minutes);
/* Seconds since 1970, UTC, from the system clock.  The C library's time()
   under Wine asks the zone each call (two stat calls). */
int64_t utc_now();
/* The local civil time now (the system clock, not the queue's). */
civil_time local_now();
/* RFC 5322 date of t in local time with its offset; "" when it does not fit. */
void rfc5322_date_of(char *out, size_t size, int64_t t);

#endif
