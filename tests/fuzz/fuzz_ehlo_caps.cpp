/*
 * fuzz_ehlo_caps.cpp - the continuation mark and the capability flags of
 * any EHLO reply line: only known flags come out, case never matters,
 * connection-flag bit 16 takes away CRAM-MD5 and nothing else, and a line
 * continues exactly when it starts with a digit and has "-" fourth.
 */
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/settings.h"
#include "smtp/caps.h"
#include "smtp/smtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string line(reinterpret_cast<const char *>(data), size);
    const char *l = line.c_str(); /* stops at the first NUL, as a read line does */

    unsigned all = ehlo_line_caps(l, 0);
    unsigned no_cram = ehlo_line_caps(l, CF_NO_CRAM_MD5);
    const unsigned known = CAP_OAUTHBEARER * 2 - 1; /* the highest flag and all below */
    if (all & ~known)
        std::abort();
    if (no_cram != (all & ~static_cast<unsigned>(CAP_CRAM_MD5)))
        std::abort();

    std::string upper(l), lower(l);
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ehlo_line_caps(upper.c_str(), 0) != all || ehlo_line_caps(lower.c_str(), 0) != all)
        std::abort();

    size_t n = upper.size();
    bool continues = n >= 4 && std::isdigit(static_cast<unsigned char>(l[0])) && l[3] == '-';
    if ((reply_line_continues(l) != 0) != continues)
        std::abort();
    return 0;
}
