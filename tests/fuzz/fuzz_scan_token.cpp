/*
 * fuzz_scan_token.cpp - the token scanner over any text, separators and
 * terminators, with any output size: no write past the output, always
 * NUL-terminated, and every positive result moves forward.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    size_t out_size = data[0] % 64; /* 0 included: nothing may be written */
    size_t nsep = data[1] % 5, nterm = data[2] % 5;
    data += 3;
    size -= 3;
    if (nsep + nterm > size)
        return 0;
    std::string separators(reinterpret_cast<const char *>(data), nsep);
    std::string terminators(reinterpret_cast<const char *>(data + nsep), nterm);
    std::string text(reinterpret_cast<const char *>(data + nsep + nterm), size - nsep - nterm);
    size_t length = std::strlen(text.c_str());

    char *out = static_cast<char *>(std::malloc(out_size ? out_size : 1));
    int at = 0;
    for (;;) {
        int r = scan_token(text.c_str(), separators.c_str(), nterm ? terminators.c_str() : nullptr,
                           out_size ? out : nullptr, out_size, at);
        if (out_size && !std::memchr(out, 0, out_size))
            std::abort();
        if (r <= 0)
            break;
        if (r <= at || static_cast<size_t>(r) > length)
            std::abort();
        at = r;
    }
    std::free(out);
    return 0;
}
