/*
 * intakeconf.cpp - reading the SMTP door's keys of [INTAKE].
 */
#include "host/intake/intakeconf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/services/base64.h"
#include "host/services/inifile.h"

namespace
{
std::vector<std::string> words(const std::string &s, const char *seps)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && strchr(seps, s[i]))
            i++;
        size_t j = i;
        while (j < s.size() && !strchr(seps, s[j]))
            j++;
        if (j > i)
            out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

bool lower_eq(const std::string &a, const char *b)
{
    if (a.size() != strlen(b))
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        if (x != b[i])
            return false;
    }
    return true;
}

/* A whole number in [lo, hi], with an optional k or M suffix when sized. */
bool number(const std::string &v, int64_t lo, int64_t hi, bool sized, int64_t &out)
{
    if (v.empty())
        return false;
    char *end = nullptr;
    long long n = strtoll(v.c_str(), &end, 10);
    if (end == v.c_str() || n < 0)
        return false;
    if (sized && (*end == 'k' || *end == 'K')) {
        n *= 1024;
        end++;
    } else if (sized && (*end == 'm' || *end == 'M')) {
        n <<= 20;
        end++;
    }
    if (*end || n < lo || n > hi)
        return false;
    out = n;
    return true;
}

bool int_key(const std::string &ini, const char *key, int64_t lo, int64_t hi, bool sized,
             int64_t &out, char *why, size_t why_size)
{
    std::string v;
    if (!ini_get(ini, INTAKE_SECTION, key, v))
        return true;
    if (!number(v, lo, hi, sized, out)) {
        snprintf(why, why_size, "%s in [INTAKE] is not a number from %lld to %lld: %.60s", key,
                 static_cast<long long>(lo), static_cast<long long>(hi), v.c_str());
        return false;
    }
    return true;
}

bool parse_rule(const std::string &text, intake_rule &r, char *why, size_t why_size)
{
    r = intake_rule();
    r.text = text;
    bool have_action = false;
    for (const std::string &w : words(text, " \t,")) {
        net_range range;
        if (net_parse_range(w.c_str(), range)) {
            r.ranges.push_back(range);
        } else if (lower_eq(w, "relay") || lower_eq(w, "login") || lower_eq(w, "deny")) {
            r.action = lower_eq(w, "relay")   ? RULE_RELAY
                       : lower_eq(w, "login") ? RULE_LOGIN
                                              : RULE_DENY;
            have_action = true;
        } else if (lower_eq(w, "plainauth")) {
            r.plain_auth = true;
        } else if (w.size() > 8 && lower_eq(w.substr(0, 8), "senders=")) {
            for (const std::string &d : words(w.substr(8), ";"))
                r.sender_domains.push_back(d);
        } else {
            snprintf(why, why_size,
                     "RULE in [INTAKE]: \"%.60s\" is neither an address range nor relay, login, "
                     "deny, plainauth or senders=",
                     w.c_str());
            return false;
        }
    }
    if (r.ranges.empty() || !have_action) {
        snprintf(why, why_size,
                 "RULE in [INTAKE] needs address ranges and one of relay, login, deny: %.80s",
                 text.c_str());
        return false;
    }
    return true;
}

bool same_domain(const char *a, size_t n, const std::string &b)
{
    if (n != b.size())
        return false;
    for (size_t i = 0; i < n; i++) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y)
            return false;
    }
    return true;
}
} // namespace

bool smtp_door_load(const std::string &ini, smtp_door_config &c, char *why, size_t why_size)
{
    c = smtp_door_config();
    std::string v;
    if (ini_get(ini, INTAKE_SECTION, "LISTEN", v)) {
        for (const std::string &w : words(v, " \t,")) {
            intake_listen_point p;
            if (!net_parse_listen(w.c_str(), p.addr, sizeof p.addr, p.port)) {
                snprintf(why, why_size,
                         "LISTEN in [INTAKE]: \"%.60s\" is not ADDRESS:PORT (an IPv6 address in "
                         "brackets, [::1]:25)",
                         w.c_str());
                return false;
            }
            c.listen.push_back(p);
        }
    }
    std::vector<std::string> rules = ini_get_all(ini, INTAKE_SECTION, "RULE");
    if (rules.empty())
        rules.push_back("127.0.0.0/8 ::1 relay");
    for (const std::string &t : rules) {
        intake_rule r;
        if (!parse_rule(t, r, why, why_size))
            return false;
        c.rules.push_back(r);
    }
    for (const std::string &t : ini_get_all(ini, INTAKE_SECTION, "ACCOUNT")) {
        std::vector<std::string> w = words(t, " \t");
        pw_hash h;
        if (w.size() != 2 || !pw_hash_parse(w[1].c_str(), h)) {
            /* never the value: it may be a password typed in by mistake */
            snprintf(why, why_size,
                     "ACCOUNT in [INTAKE] is not \"NAME HASH\" with a hash that `corvane.exe "
                     "intake account NAME` writes (%s)",
                     w.empty() ? "empty" : "account named first");
            return false;
        }
        for (char ch : w[0])
            if (static_cast<unsigned char>(ch) < 0x21 || ch == 0x7F) {
                snprintf(why, why_size, "ACCOUNT in [INTAKE]: a name holds a control character");
                return false;
            }
        c.accounts.push_back({w[0], w[1]});
    }
    if (ini_get(ini, INTAKE_SECTION, "TLS_CERT", v))
        c.tls_cert = v;
    if (ini_get(ini, INTAKE_SECTION, "TLS_CERT_PASSWORD", v))
        c.tls_cert_password = v;
    if (ini_get(ini, INTAKE_SECTION, "TLS_MIN", v)) {
        if (v == "1.2")
            c.tls_min = 12;
        else if (v == "1.3")
            c.tls_min = 13;
        else {
            snprintf(why, why_size, "TLS_MIN in [INTAKE] is neither 1.2 nor 1.3: %.20s", v.c_str());
            return false;
        }
    }
    int64_t n = c.max_size;
    if (!int_key(ini, "MAX_SIZE", 1024, 256LL << 20, true, n, why, why_size))
        return false;
    c.max_size = n;
    struct {
        const char *key;
        int *field;
        int64_t lo, hi;
    } ints[] = {
        {"MAX_RCPT", &c.max_rcpt, 1, 100000},
        {"MAX_CONN", &c.max_conn, 1, 1000},
        {"MAX_CONN_PER_CLIENT", &c.max_conn_per_client, 1, 1000},
        {"IDLE_TIMEOUT", &c.idle_timeout, 1, 3600},
        {"DATA_TIMEOUT", &c.data_timeout, 1, 3600},
        {"MAX_BAD_COMMANDS", &c.max_bad, 1, 1000},
    };
    for (auto &k : ints) {
        n = *k.field;
        if (!int_key(ini, k.key, k.lo, k.hi, false, n, why, why_size))
            return false;
        *k.field = static_cast<int>(n);
    }
    return true;
}

const intake_rule *rule_for(const smtp_door_config &c, const net_addr &client)
{
    for (const intake_rule &r : c.rules)
        for (const net_range &range : r.ranges)
            if (net_in_range(client, range))
                return &r;
    return nullptr;
}

bool rule_allows_sender(const intake_rule *rule, const char *address)
{
    if (!rule || rule->sender_domains.empty() || !address[0])
        return true;
    const char *at = strrchr(address, '@');
    if (!at)
        return false;
    const char *dom = at + 1;
    for (const std::string &d : rule->sender_domains)
        if (same_domain(dom, strlen(dom), d))
            return true;
    return false;
}

bool pw_hash_parse(const char *text, pw_hash &out)
{
    static const char k_kind[] = "PBKDF2-SHA256:";
    if (strncmp(text, k_kind, sizeof k_kind - 1) != 0)
        return false;
    std::vector<std::string> parts = words(text + sizeof k_kind - 1, ":");
    if (parts.size() != 3 || parts[0].size() > 9)
        return false;
    char *end = nullptr;
    unsigned long it = strtoul(parts[0].c_str(), &end, 10);
    if (*end || it < 1000 || it > 100000000)
        return false;
    out.iterations = static_cast<unsigned>(it);
    char buf[128];
    for (int k = 1; k <= 2; k++) {
        if (parts[k].size() > 88)
            return false;
        long n = b64_decode(buf, parts[k].c_str());
        if (n < 16 || n > 64)
            return false;
        if (k == 1) {
            memcpy(out.salt, buf, static_cast<size_t>(n));
            out.salt_len = static_cast<size_t>(n);
        } else {
            memcpy(out.key, buf, static_cast<size_t>(n));
            out.key_len = static_cast<size_t>(n);
        }
    }
    return true;
}

void pw_hash_format(const pw_hash &h, char *out, size_t size)
{
    char salt[100], key[100];
    b64_encode(salt, h.salt, h.salt_len);
    b64_encode(key, h.key, h.key_len);
    snprintf(out, size, "PBKDF2-SHA256:%u:%s:%s", h.iterations, salt, key);
}
