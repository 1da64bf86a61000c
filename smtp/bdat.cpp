/*
 * bdat.cpp - BDAT command texts.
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
