/*
 * fuzz_envelope.cpp - the envelope reader over any file text: whatever it
 * accepts is written back in a form it reads again to the same envelope,
 * and that form is stable (writing it once more changes nothing).  The
 * retry schedule reader takes the same text as a schedule.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/store/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    envelope e;
    if (envelope_from_text(text, e)) {
        std::string once = envelope_to_text(e);
        envelope again;
        if (!envelope_from_text(once, again))
            std::abort();
        if (envelope_to_text(again) != once)
            std::abort();
        if (again.rcpts.size() != e.rcpts.size() || again.sender != e.sender || again.id != e.id ||
            again.attempts != e.attempts || again.state != e.state)
            std::abort();
        count_pending(e);
    }

    retry_policy p;
    p.delays = {60};
    if (parse_schedule(text, p)) {
        if (p.delays.empty())
            std::abort();
        for (int64_t d : p.delays)
            if (d < 0)
                std::abort();
        for (int a = 1; a < 4; a++)
            if (retry_delay(p, a) < 0)
                std::abort();
    } else if (p.delays.size() != 1 || p.delays[0] != 60) {
        std::abort(); /* a refused schedule leaves the policy as it was */
    }
    return 0;
}
