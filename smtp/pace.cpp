/*
 * pace.cpp - the pace record of a smart host, its checks and its text form.
 */
#include "smtp/pace.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/throttle.h"

namespace
{
/* A send counts for a minute and the second its whole-second time may
   have hidden: a server that measures finer never sees one too many. */
enum { MINUTE_WINDOW = 61 };

/* The first send time still inside the window. */
int first_in_minute(const pace_record *r, int64_t now)
{
    int i = 0;
    while (i < r->recent_count && now - r->recent[i] >= MINUTE_WINDOW)
        i++;
    return i;
}

/* A bucket still counts while any of its quarter hour lies in the last
   day: the count errs on the side of waiting. */
bool bucket_live(int64_t start, int64_t now)
{
    return start > 0 && start + PACE_BUCKET_SECONDS > now - 86400 && start <= now;
}

/* Append piece to out (size bytes, *used of them taken); false when it
   does not fit. */
bool append(char *out, size_t size, size_t *used, const char *piece)
{
    size_t n = strlen(piece);
    if (n >= size - *used)
        return false;
    memcpy(out + *used, piece, n + 1);
    *used += n;
    return true;
}

bool read_number(const char **p, int64_t *out)
{
    char *end = nullptr;
    long long v = strtoll(*p, &end, 10);
    if (end == *p)
        return false;
    *out = v;
    *p = end;
    return true;
}
} // namespace

void pace_reset(pace_record *r)
{
    memset(r, 0, sizeof *r);
}

int pace_sent_last_minute(const pace_record *r, int64_t now)
{
    return r->recent_count - first_in_minute(r, now);
}

long pace_rcpts_last_day(const pace_record *r, int64_t now)
{
    long sum = 0;
    for (int i = 0; i < PACE_BUCKETS; i++)
        if (bucket_live(r->bucket_start[i], now))
            sum += r->bucket_rcpts[i];
    return sum;
}

int pace_check(const pace_record *r, const pace_limits &l, int64_t now, int64_t *wait)
{
    *wait = 0;
    if (r->throttle_until > now) {
        *wait = r->throttle_until - now;
        return PACE_THROTTLED;
    }
    if (l.per_minute > 0) {
        int first = first_in_minute(r, now);
        long in_minute = r->recent_count - first;
        if (in_minute >= l.per_minute) {
            /* the send that must leave the window before one more may go */
            int64_t t = r->recent[r->recent_count - l.per_minute];
            *wait = t + MINUTE_WINDOW - now;
            if (*wait < 1)
                *wait = 1;
            return PACE_MINUTE;
        }
    }
    if (l.rcpts_per_day > 0 && pace_rcpts_last_day(r, now) >= l.rcpts_per_day) {
        int64_t oldest = 0;
        for (int i = 0; i < PACE_BUCKETS; i++)
            if (bucket_live(r->bucket_start[i], now) && r->bucket_rcpts[i] > 0 &&
                (oldest == 0 || r->bucket_start[i] < oldest))
                oldest = r->bucket_start[i];
        *wait = oldest + PACE_BUCKET_SECONDS + 86400 - now;
        if (*wait < 1)
            *wait = 1;
        return PACE_DAY;
    }
    return PACE_GO;
}

void pace_note(pace_record *r, int64_t now, int rcpts)
{
    int first = first_in_minute(r, now);
    if (r->recent_count - first == PACE_RECENT_MAX)
        first++;
    if (first > 0) {
        memmove(r->recent, r->recent + first,
                static_cast<size_t>(r->recent_count - first) * sizeof r->recent[0]);
        r->recent_count -= first;
    }
    r->recent[r->recent_count++] = now;
    int64_t start = now - now % PACE_BUCKET_SECONDS;
    int i = static_cast<int>((now / PACE_BUCKET_SECONDS) % PACE_BUCKETS);
    if (r->bucket_start[i] != start) {
        r->bucket_start[i] = start;
        r->bucket_rcpts[i] = 0;
    }
    r->bucket_rcpts[i] += rcpts > 0 ? rcpts : 0;
    r->throttle_level = 0;
    r->throttle_until = 0;
}

int64_t pace_throttled(pace_record *r, int64_t now)
{
    if (r->throttle_level < 30)
        r->throttle_level++;
    int64_t wait = throttle_backoff(r->throttle_level);
    r->throttle_until = now + wait;
    return wait;
}

bool pace_to_text(const pace_record *r, int64_t now, char *out, size_t size)
{
    size_t used = 0;
    if (size == 0)
        return false;
    out[0] = 0;
    char piece[64];
    snprintf(piece, sizeof piece, "pace1 T%" PRId64 " L%d M", r->throttle_until, r->throttle_level);
    if (!append(out, size, &used, piece))
        return false;
    int first = first_in_minute(r, now);
    for (int i = first; i < r->recent_count; i++) {
        snprintf(piece, sizeof piece, "%s%" PRId64, i > first ? "," : "", r->recent[i]);
        if (!append(out, size, &used, piece))
            return false;
    }
    if (!append(out, size, &used, " D"))
        return false;
    bool any = false;
    for (int i = 0; i < PACE_BUCKETS; i++) {
        if (!bucket_live(r->bucket_start[i], now) || r->bucket_rcpts[i] == 0)
            continue;
        snprintf(piece, sizeof piece, "%s%" PRId64 ":%ld", any ? "," : "", r->bucket_start[i],
                 r->bucket_rcpts[i]);
        if (!append(out, size, &used, piece))
            return false;
        any = true;
    }
    return true;
}

bool pace_from_text(pace_record *r, const char *text)
{
    pace_reset(r);
    const char *p = text ? text : "";
    int64_t v = 0;
    if (strncmp(p, "pace1 T", 7) != 0)
        return false;
    p += 7;
    bool ok = read_number(&p, &r->throttle_until) && strncmp(p, " L", 2) == 0;
    p += ok ? 2 : 0;
    ok = ok && read_number(&p, &v) && strncmp(p, " M", 2) == 0;
    r->throttle_level = static_cast<int>(v);
    p += ok ? 2 : 0;
    while (ok && *p && *p != ' ') {
        if (!read_number(&p, &v) || r->recent_count == PACE_RECENT_MAX ||
            (r->recent_count > 0 && v < r->recent[r->recent_count - 1])) {
            ok = false;
            break;
        }
        r->recent[r->recent_count++] = v;
        if (*p == ',')
            p++;
    }
    ok = ok && strncmp(p, " D", 2) == 0;
    p += ok ? 2 : 0;
    while (ok && *p) {
        int64_t start = 0, n = 0;
        if (!read_number(&p, &start) || *p++ != ':' || !read_number(&p, &n) || start <= 0 ||
            n < 0 || start % PACE_BUCKET_SECONDS != 0) {
            ok = false;
            break;
        }
        int i = static_cast<int>((start / PACE_BUCKET_SECONDS) % PACE_BUCKETS);
        r->bucket_start[i] = start;
        r->bucket_rcpts[i] = static_cast<long>(n);
        if (*p == ',')
            p++;
    }
    if (r->throttle_level < 0)
        ok = false;
    if (!ok)
        pace_reset(r);
    return ok;
}

void pace_summary(const pace_record *r, const pace_limits &l, int64_t now, char *out, size_t size)
{
    char minute[64], day[80], wait[64] = "";
    if (l.per_minute > 0)
        snprintf(minute, sizeof minute, "%d sent in the last minute (limit %ld)",
                 pace_sent_last_minute(r, now), l.per_minute);
    else
        snprintf(minute, sizeof minute, "%d sent in the last minute (no limit)",
                 pace_sent_last_minute(r, now));
    if (l.rcpts_per_day > 0)
        snprintf(day, sizeof day, "%ld recipients in the last day (limit %ld)",
                 pace_rcpts_last_day(r, now), l.rcpts_per_day);
    else
        snprintf(day, sizeof day, "%ld recipients in the last day (no limit)",
                 pace_rcpts_last_day(r, now));
    if (r->throttle_until > now)
        snprintf(wait, sizeof wait, "; throttled, next try in %" PRId64 " s",
                 r->throttle_until - now);
    snprintf(out, size, "%s, %s%s", minute, day, wait);
}
