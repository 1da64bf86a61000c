/*
 * scan.h - byte searches a word at a time for the message paths (the
 * host's line reads, the module's content pass): under Wine the C
 * runtime's strlen and memchr are byte loops, and on a large message they
 * cost more than the rest of a line's work.  Pure; reads only inside the
 * range it is given.
 */
#ifndef CV_SUPPORT_SCAN_H
#define CV_SUPPORT_SCAN_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace scan
{
inline uint32_t load4(const char *p)
{
    uint32_t w;
    std::memcpy(&w, p, sizeof w); /* constant size: a plain load */
    return w;
}

/* Nonzero when a byte of w is 0 (exact: no false hit). */
inline uint32_t zero_bytes(uint32_t w)
{
    return (w - 0x01010101u) & ~w & 0x80808080u;
}

/* The first c in p[0 .. n), or NULL. */
inline const char *find_byte(const char *p, size_t n, char c)
{
    const uint32_t pattern = 0x01010101u * static_cast<unsigned char>(c);
    const char *end = p + n;
    while (static_cast<size_t>(end - p) >= 8 &&
           !(zero_bytes(load4(p) ^ pattern) | zero_bytes(load4(p + 4) ^ pattern)))
        p += 8;
    for (; p < end; p++)
        if (*p == c)
            return p;
    return nullptr;
}
} // namespace scan

#endif
