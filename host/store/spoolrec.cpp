/*
 * spoolrec.cpp - record framing of the queue's data file and journal.
 */
#include "host/store/spoolrec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char k_spool_data_magic[17] = "corvane-spool 1\n";
const char k_spool_journal_magic[19] = "corvane-journal 1\n";

namespace
{
uint32_t fnv(const char *p, size_t n, uint32_t h)
{
    for (size_t i = 0; i < n; i++) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 16777619u;
    }
    return h;
}

bool valid_type(char c)
{
    return c == 'J' || c == 'S' || c == 'G';
}

/* A decimal field ending at a blank; false when it is not one. */
bool field(const char *&p, const char *end, int64_t &v)
{
    const char *s = p;
    int64_t x = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        x = x * 10 + (*p - '0');
        if (x > (int64_t(1) << 50))
            return false;
        p++;
    }
    if (p == s || p >= end || *p != ' ')
        return false;
    p++;
    v = x;
    return true;
}
} // namespace

std::string spool_record(char type, const std::string &id, int64_t created,
                         const std::string &env_text, int64_t msg_len)
{
    char head[SPOOL_HEAD_MAX];
    int n = snprintf(head, sizeof head, "%c %s %lld %lld %lld ", type, id.c_str(),
                     static_cast<long long>(created), static_cast<long long>(env_text.size()),
                     static_cast<long long>(msg_len));
    if (n < 0 || n > static_cast<int>(SPOOL_HEAD_MAX) - 10)
        return std::string();
    uint32_t sum =
        fnv(env_text.data(), env_text.size(), fnv(head, static_cast<size_t>(n), 2166136261u));
    snprintf(head + n, sizeof head - static_cast<size_t>(n), "%08x\n", sum);
    return std::string(head) + env_text;
}

int spool_parse_head(const char *p, size_t n, spool_head &h)
{
    const size_t most = SPOOL_HEAD_MAX;
    const void *nl = memchr(p, '\n', n < most ? n : most);
    if (!nl)
        return n < most && (n == 0 || valid_type(p[0])) ? 0 : -1;
    const char *end = static_cast<const char *>(nl);
    if (end - p < 4 || !valid_type(p[0]) || p[1] != ' ')
        return -1;
    h = spool_head();
    h.type = p[0];
    const char *q = p + 2;
    const char *id = q;
    while (q < end && *q != ' ')
        q++;
    if (q == id || q >= end || q - id > 21)
        return -1;
    h.id.assign(id, static_cast<size_t>(q - id));
    q++;
    if (!field(q, end, h.created) || !field(q, end, h.env_len) || !field(q, end, h.msg_len))
        return -1;
    if (end - q != 8)
        return -1;
    char hex[9];
    memcpy(hex, q, 8);
    hex[8] = 0;
    char *stop = nullptr;
    h.sum = static_cast<uint32_t>(strtoul(hex, &stop, 16));
    if (!stop || *stop)
        return -1;
    h.head_len = static_cast<size_t>(end - p) + 1;
    return 1;
}

bool spool_check(const spool_head &h, const char *env)
{
    std::string again = spool_record(h.type, h.id, h.created,
                                     std::string(env, static_cast<size_t>(h.env_len)), h.msg_len);
    size_t head = again.find('\n');
    if (head == std::string::npos || head < 8)
        return false;
    return strtoul(again.substr(head - 8, 8).c_str(), nullptr, 16) == h.sum;
}
