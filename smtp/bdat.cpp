/*
 * bdat.cpp - BDAT command texts and the chunk arithmetic behind them.
 */
#include "smtp/bdat.h"

#include <cstdio>

int bdat_command(char *out, int size, long length, int last)
{
    if (!out || size <= 0 || length < 0)
        return -1;
    int n = snprintf(out, static_cast<size_t>(size), last ? "BDAT %ld LAST\r\n" : "BDAT %ld\r\n",
                     length);
    if (n < 0 || n >= size) {
        out[0] = 0;
        return -1;
    }
    return n;
}

int bdat_chunks(long long total, int chunk_size, int *last_length)
{
    if (total <= 0 || chunk_size <= 0) {
        if (last_length)
            *last_length = 0;
        return 1;
    }
    long long full = (total - 1) / chunk_size;
    if (last_length)
        *last_length = static_cast<int>(total - full * chunk_size);
    return static_cast<int>(full + 1);
}
