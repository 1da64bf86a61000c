/*
 * bytes.h - byte scanning and copying for the line paths of the library.
 * The C runtime's strlen, memchr and memcpy cost more than the rest of
 * tcp_puts and tcp_gets together under Wine (byte loops); these work a
 * word at a time, or 16 bytes at a time where the processor has SSE2 (the
 * caller asks IsProcessorFeaturePresent once).  The target is built with
 * -fno-tree-loop-distribute-patterns so the compiler does not turn them
 * back into those calls.
 */
#ifndef CV_TCPIP_BYTES_H
#define CV_TCPIP_BYTES_H

#include <cstdint>
#include <cstring>
#include <emmintrin.h>

namespace bytes
{
typedef uint32_t word;
const word ONES = 0x01010101u, HIGHS = 0x80808080u;

inline bool has_zero(word w)
{
    return ((w - ONES) & ~w & HIGHS) != 0;
}

inline word load(const char *p)
{
    word w;
    memcpy(&w, p, sizeof w); /* constant size: a plain load */
    return w;
}

inline int length(const char *s)
{
    const char *p = s;
    while (((uintptr_t)p & (sizeof(word) - 1)) != 0) {
        if (!*p)
            return (int)(p - s);
        p++;
    }
    /* aligned loads never cross into an unmapped page */
    while (!has_zero(load(p)))
        p += sizeof(word);
    while (*p)
        p++;
    return (int)(p - s);
}

/* The first '\n' in p[0 .. n), or 0. */
inline const char *find_newline(const char *p, int n)
{
    const word NL = 0x0A0A0A0Au;
    const char *end = p + n;
    while (end - p >= (int)sizeof(word) && !has_zero(load(p) ^ NL))
        p += sizeof(word);
    for (; p < end; p++)
        if (*p == '\n')
            return p;
    return nullptr;
}

/* SSE2 forms, for processors that have it (see have_sse2). */
__attribute__((target("sse2"))) inline const char *find_newline_sse2(const char *p, int n)
{
    const char *end = p + n;
    const __m128i nl = _mm_set1_epi8('\n');
    while (end - p >= 16) {
        int m = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)p), nl));
        if (m)
            return p + __builtin_ctz((unsigned)m);
        p += 16;
    }
    for (; p < end; p++)
        if (*p == '\n')
            return p;
    return nullptr;
}

__attribute__((target("sse2"))) inline void copy_sse2(char *to, const char *from, int n)
{
    while (n >= 16) {
        _mm_storeu_si128((__m128i *)to, _mm_loadu_si128((const __m128i *)from));
        to += 16, from += 16, n -= 16;
    }
    while (n-- > 0)
        *to++ = *from++;
}

inline void copy(char *to, const char *from, int n)
{
    while (n >= 16) {
        word a = load(from), b = load(from + 4), c = load(from + 8), d = load(from + 12);
        memcpy(to, &a, 4);
        memcpy(to + 4, &b, 4);
        memcpy(to + 8, &c, 4);
        memcpy(to + 12, &d, 4);
        to += 16, from += 16, n -= 16;
    }
    while (n-- > 0)
        *to++ = *from++;
}
} // namespace bytes

#endif
