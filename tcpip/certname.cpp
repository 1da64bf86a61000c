/*
 * certname.cpp - server name against a certificate's DNS name.
 */
#include "tcpip/certname.h"

#include <cctype>
#include <cstring>

bool cert_name_normalise(char *out, size_t size, const char *name)
{
    if (size == 0)
        return false;
    size_t n = std::strlen(name);
    if (n >= size) {
        out[0] = 0;
        return false;
    }
    if (n > 0 && name[n - 1] == '.')
        n--;
    for (size_t i = 0; i < n; i++)
        out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    out[n] = 0;
    return true;
}

bool cert_dns_matches(const char *pattern, const char *name)
{
    char p[CERT_NAME_SIZE];
    if (!cert_name_normalise(p, sizeof p, pattern) || !p[0] || !name[0])
        return false;
    if (p[0] == '*' && p[1] == '.') {
        /* the star takes the whole first label of name, never part of one */
        const char *dot = std::strchr(name, '.');
        return dot && dot != name && std::strcmp(dot + 1, p + 2) == 0 && std::strchr(p + 2, '.');
    }
    return std::strcmp(p, name) == 0;
}
