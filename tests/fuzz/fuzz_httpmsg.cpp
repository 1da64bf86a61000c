/*
 * fuzz_httpmsg.cpp - the HTTPS client's text side over any line: address
 * splitting, status line, header and chunk-size reading stay inside their
 * inputs and outputs, and what they accept has the shape they promise.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tcpip/httpmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string line(reinterpret_cast<const char *>(data), size);
    const char *text = line.c_str();

    http_url u;
    if (http_parse_url(text, &u)) {
        if (!u.host[0] || u.port < 1 || u.port > 65535 || u.path[0] != '/' ||
            std::strpbrk(u.path, " \r\n#") || std::strpbrk(u.host, " \r\n/@"))
            std::abort();
    }
    int status = 0;
    if (http_status_line(text, &status) && (status < 100 || status > 999))
        std::abort();
    char out[8];
    if (http_header(text, "Content-Length", out, sizeof out) && !std::memchr(out, 0, sizeof out))
        std::abort();
    long n = http_content_length(text);
    long c = http_chunk_size(text);
    if (n < -1 || c < -1)
        std::abort();
    return 0;
}
