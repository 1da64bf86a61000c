/*
 * fuzz_address.cpp - the host's address parser over any header text:
 * every output stays within the size it is given (exact-size buffers, so
 * ASan sees one byte too many), ends with a NUL, never holds CR or LF,
 * and walking a list always moves on and ends.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/services/address.h"

namespace
{
void check_text(const char *out, size_t size)
{
    const char *end = static_cast<const char *>(std::memchr(out, 0, size));
    if (!end || std::memchr(out, '\r', end - out) || std::memchr(out, '\n', end - out))
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int max = data[0] % 64; /* small outputs: the cuts are where faults hide */
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *list = text.c_str();
    int length = static_cast<int>(std::strlen(list));

    char *item = static_cast<char *>(std::malloc(ADDRESS_ITEM_MAX + 1));
    char *bare = static_cast<char *>(std::malloc(max + 1));
    char *comment = static_cast<char *>(std::malloc(max + 1));
    int position = 0;
    for (int guard = 0;; guard++) {
        int next = addr_list_next(item, list, position);
        check_text(item, ADDRESS_ITEM_MAX + 1);
        if (!item[0])
            break;
        if (next <= position || next > length || guard > length)
            std::abort();
        addr_bare(bare, item, max);
        check_text(bare, max + 1);
        addr_comment(comment, item, max);
        check_text(comment, max + 1);
        position = next;
    }
    /* the whole text as one address too: a header value need not be split */
    addr_bare(bare, list, max);
    check_text(bare, max + 1);
    addr_comment(comment, list, max);
    check_text(comment, max + 1);
    std::free(item);
    std::free(bare);
    std::free(comment);
    return 0;
}
