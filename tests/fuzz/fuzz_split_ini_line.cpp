/*
 * fuzz_split_ini_line.cpp - the INI splitter on any line with any output
 * sizes: no write past either output, untouched outputs on 0, and results
 * that are NUL-terminated and free of comments.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    char separator = static_cast<char>(data[0]);
    size_t key_size = 1 + data[1] % 200;
    size_t value_size = 1 + data[2] % 200;
    std::vector<char> line(data + 3, data + size);
    line.push_back(0);

    /* Exact-size heap blocks: one byte too far is an ASan report. */
    char *key = static_cast<char *>(std::malloc(key_size));
    char *value = static_cast<char *>(std::malloc(value_size));
    std::memset(key, 'K', key_size);
    std::memset(value, 'V', value_size);

    int r = split_ini_line(line.data(), key, key_size, value, value_size, separator);
    if (r == 1) {
        if (!std::memchr(key, 0, key_size) || !std::memchr(value, 0, value_size))
            std::abort();
        if (std::strchr(key, '#') || std::strchr(value, '#'))
            std::abort();
    } else if (r == 0) {
        for (size_t i = 0; i < key_size; i++)
            if (key[i] != 'K')
                std::abort();
        for (size_t i = 0; i < value_size; i++)
            if (value[i] != 'V')
                std::abort();
    } else {
        std::abort();
    }
    std::free(key);
    std::free(value);
    return 0;
}
