/*
 * fuzz_json.cpp - the JSON reader over any bytes: no read or write past
 * the text or an output, every node inside the text and its subtree
 * inside the node table, every string readable into a bounded buffer.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = static_cast<char *>(std::malloc(size ? size : 1));
    std::memcpy(text, data, size);
    json_doc d;
    if (json_parse(&d, text, size)) {
        for (int i = 0; i < d.count; i++) {
            const json_node &n = d.nodes[i];
            if (n.start < 0 || n.length < 0 || static_cast<size_t>(n.start + n.length) > size ||
                n.end <= i || n.end > d.count)
                std::abort();
            char out[16];
            if (json_string(&d, i, out, sizeof out) && !std::memchr(out, 0, sizeof out))
                std::abort();
            long v;
            json_count(&d, i, &v);
        }
        json_member(&d, 0, "access_token");
    }
    std::free(text);
    return 0;
}
