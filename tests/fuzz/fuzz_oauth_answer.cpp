/*
 * fuzz_oauth_answer.cpp - an endpoint's answer and a server's error
 * challenge, any bytes: every field read stays NUL-terminated inside its
 * array, and counts are never negative.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "oauth/oauth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    auto a = std::make_unique<oauth_answer>();
    if (oauth_read_answer(a.get(), text, size)) {
        if (!std::memchr(a->access_token, 0, sizeof a->access_token) ||
            !std::memchr(a->error, 0, sizeof a->error) ||
            !std::memchr(a->verification_uri, 0, sizeof a->verification_uri) || a->expires_in < 0 ||
            a->interval < 0)
            std::abort();
    }
    char status[8];
    if (oauth_error_status(text, size, status, sizeof status) &&
        !std::memchr(status, 0, sizeof status))
        std::abort();
    return 0;
}
