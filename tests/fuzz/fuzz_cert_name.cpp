/*
 * fuzz_cert_name.cpp - the certificate name match over any pattern and
 * server name: case and one trailing dot never change the answer, a name
 * that does not fit never matches, a plain pattern matches only its own
 * name, and "*." takes exactly one whole, non-empty left-most label.
 */
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tcpip/certname.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t split = data[0] < size - 1 ? data[0] : size - 1;
    std::string pattern(reinterpret_cast<const char *>(data + 1), split);
    std::string wanted(reinterpret_cast<const char *>(data + 1 + split), size - 1 - split);
    pattern = pattern.c_str(); /* texts end at a NUL */
    wanted = wanted.c_str();

    char name[CERT_NAME_SIZE];
    bool fits = cert_name_normalise(name, sizeof name, wanted.c_str());
    if (!fits) {
        if (name[0] || wanted.size() < sizeof name)
            std::abort();
        return 0;
    }
    if (std::strlen(name) > wanted.size())
        std::abort();
    for (const char *q = name; *q; q++)
        if (std::isupper(static_cast<unsigned char>(*q)))
            std::abort();
    bool matched = cert_dns_matches(pattern.c_str(), name);

    std::string upper = pattern;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (cert_dns_matches(upper.c_str(), name) != matched)
        std::abort();
    if (!pattern.empty() && pattern.back() != '.' && pattern.size() + 1 < CERT_NAME_SIZE &&
        cert_dns_matches((pattern + ".").c_str(), name) != matched)
        std::abort();

    if (!matched)
        return 0;
    char p[CERT_NAME_SIZE];
    if (!cert_name_normalise(p, sizeof p, pattern.c_str()))
        std::abort();
    if (std::strncmp(p, "*.", 2) != 0) {
        if (std::strcmp(p, name) != 0)
            std::abort();
        return 0;
    }
    /* name = one label without a dot, then the pattern's rest, which has a dot */
    const char *rest = p + 2;
    size_t nl = std::strlen(name), rl = std::strlen(rest);
    if (nl < rl + 2 || std::strcmp(name + nl - rl, rest) != 0 || name[nl - rl - 1] != '.' ||
        std::memchr(name, '.', nl - rl - 1) || !std::strchr(rest, '.'))
        std::abort();
    return 0;
}
