/*
 * spoolrec.cpp - record framing of the queue's data file and journal.
 */
#include "host/store/spoolrec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char k_spool_data_magic[17] = "corvane-spool 1\n";
const char k_spool_journal_magic[19] = "corvane-journal 1\n";
static const char k_facts_magic[] = "corvane-spool-state 1\n";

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

/* Sequence numbers: an id of 16 hex digits whose last four count up. */
int64_t hex_at(const std::string &s, size_t at, size_t n)
{
    int64_t v = 0;
    for (size_t i = at; i < at + n; i++) {
        char c = s[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

bool next_id(std::string &id)
{
    int64_t seq = id.size() == 16 ? hex_at(id, 12, 4) : -1;
    if (seq < 0 || seq == 0xFFFF)
        return false;
    char tail[8];
    snprintf(tail, sizeof tail, "%04X", static_cast<unsigned>(seq + 1));
    id.replace(12, 4, tail);
    return true;
}

bool id_follows(const std::string &a, const std::string &b)
{
    int64_t seq = a.size() == 16 && b.size() == 16 ? hex_at(a, 12, 4) : -1;
    return seq >= 0 && hex_at(b, 12, 4) == seq + 1 && a.compare(0, 12, b, 0, 12) == 0;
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

int64_t spool_id_second(const std::string &id)
{
    if (id.size() != 16 || hex_at(id, 8, 8) < 0)
        return -1;
    return hex_at(id, 0, 8);
}

std::string spool_facts_text(const spool_facts &f)
{
    char line[256];
    snprintf(line, sizeof line, "%d %lld %lld %lld %lld %lld %lld %lld %u \n", f.gen,
             static_cast<long long>(f.dat_end), static_cast<long long>(f.dat_last),
             static_cast<long long>(f.jnl_end), static_cast<long long>(f.jnl_last),
             static_cast<long long>(f.live_bytes), static_cast<long long>(f.dead_bytes),
             static_cast<long long>(f.top_second), static_cast<unsigned>(f.top_ids.size()));
    std::string text = std::string(k_facts_magic) + line;
    /* "<id> <n>": the id and the n-1 after it in sequence, as one process
       takes them (a burst of a thousand jobs a second is one line). */
    for (size_t i = 0; i < f.top_ids.size();) {
        size_t n = 1;
        while (i + n < f.top_ids.size() && id_follows(f.top_ids[i + n - 1], f.top_ids[i + n]))
            n++;
        snprintf(line, sizeof line, " %u\n", static_cast<unsigned>(n));
        text += f.top_ids[i] + line;
        i += n;
    }
    snprintf(line, sizeof line, "%08x\n", fnv(text.data(), text.size(), 2166136261u));
    return text + line;
}

bool spool_facts_parse(const std::string &text, spool_facts &f)
{
    const size_t magic = sizeof k_facts_magic - 1;
    if (text.size() < magic + 9 || text.compare(0, magic, k_facts_magic) != 0 ||
        text.back() != '\n')
        return false;
    size_t body = text.size() - 9;
    char hex[9];
    memcpy(hex, text.data() + body, 8);
    hex[8] = 0;
    char *stop = nullptr;
    uint32_t sum = static_cast<uint32_t>(strtoul(hex, &stop, 16));
    if (!stop || *stop || sum != fnv(text.data(), body, 2166136261u))
        return false;
    const char *p = text.data() + magic, *end = text.data() + body;
    int64_t v[9];
    for (int64_t &x : v)
        if (!field(p, end, x))
            return false;
    if (p >= end || *p != '\n')
        return false;
    p++;
    f = spool_facts();
    f.gen = static_cast<int>(v[0]);
    f.dat_end = v[1];
    f.dat_last = v[2];
    f.jnl_end = v[3];
    f.jnl_last = v[4];
    f.live_bytes = v[5];
    f.dead_bytes = v[6];
    f.top_second = v[7];
    while (p < end) {
        const char *blank = static_cast<const char *>(memchr(p, ' ', static_cast<size_t>(end - p)));
        if (!blank || blank == p || blank - p > 32)
            return false;
        std::string id(p, static_cast<size_t>(blank - p));
        p = blank + 1;
        int64_t n = 0;
        const char *digits = p;
        while (p < end && *p >= '0' && *p <= '9' && n <= v[8])
            n = n * 10 + (*p++ - '0');
        if (p == digits || p >= end || *p != '\n' || n < 1 ||
            n > v[8] - static_cast<int64_t>(f.top_ids.size()))
            return false;
        p++;
        f.top_ids.push_back(id);
        for (int64_t k = 1; k < n; k++) {
            if (!next_id(id))
                return false;
            f.top_ids.push_back(id);
        }
    }
    return f.gen > 0 && f.top_ids.size() == static_cast<size_t>(v[8]);
}
