/*
 * fuzz_redirect.cpp - a request to the browser sign-in's loopback
 * listener, any bytes: each field read stays NUL-terminated inside its
 * array and holds no control character, an answer has a code or an error,
 * and a malformed request leaves nothing behind.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "oauth/authcode.h"

namespace
{
void check_field(const char *field, size_t size)
{
    const char *end = static_cast<const char *>(std::memchr(field, 0, size));
    if (!end)
        std::abort();
    for (const char *p = field; p < end; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F)
            std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto a = std::make_unique<redirect_answer>();
    redirect_kind k = read_redirect(a.get(), reinterpret_cast<const char *>(data), size);
    check_field(a->code, sizeof a->code);
    check_field(a->state, sizeof a->state);
    check_field(a->error, sizeof a->error);
    check_field(a->error_description, sizeof a->error_description);
    if (k == REDIRECT_ANSWER && !a->code[0] && !a->error[0])
        std::abort();
    if (k == REDIRECT_MALFORMED && (a->code[0] || a->state[0] || a->error[0]))
        std::abort();
    return 0;
}
