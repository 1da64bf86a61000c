/*
 * fuzz_wildcard_match.cpp - the wildcard matcher against a plain table of
 * "pattern prefix matches name prefix", on any pattern and name.
 */
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/text.h"

namespace
{
/* Row i of the table: which name prefixes the first i pattern characters
   match.  Two rows suffice. */
bool reference(const std::string &p, const std::string &n)
{
    auto up = [](char c) { return std::toupper(static_cast<unsigned char>(c)); };
    std::vector<char> row(n.size() + 1, 0), next(n.size() + 1, 0);
    row[0] = 1;
    for (size_t i = 1; i <= p.size(); i++) {
        for (size_t j = 0; j <= n.size(); j++) {
            if (p[i - 1] == '*')
                next[j] = row[j] || (j > 0 && next[j - 1]);
            else
                next[j] = j > 0 && row[j - 1] && (p[i - 1] == '?' || up(p[i - 1]) == up(n[j - 1]));
        }
        row.swap(next);
    }
    return row[n.size()];
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 300)
        return 0;
    size_t split = data[0] % size; /* pattern length; the name is the rest */
    std::string pattern(reinterpret_cast<const char *>(data + 1), split);
    std::string name(reinterpret_cast<const char *>(data + 1 + split), size - 1 - split);
    pattern = pattern.c_str(); /* up to the first NUL, as the matcher sees it */
    name = name.c_str();
    if (wildcard_match(pattern.c_str(), name.c_str()) != (reference(pattern, name) ? 1 : 0))
        std::abort();
    return 0;
}
