/*
 * envelope.cpp - envelope text form and the retry schedule.
 */
#include "host/store/envelope.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
const char k_magic[] = "corvane-envelope 1";

void flatten_into(std::string &out, const char *text)
{
    for (const char *p = text; *p && out.size() < ENV_TEXT_MAX; p++) {
        char c = *p;
        if (c == '\r' || c == '\n' || c == '\t')
            c = ' ';
        if (c == ' ' && !out.empty() && out.back() == ' ')
            continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
}

void line(std::string &out, const char *key, const std::string &value)
{
    out += key;
    out += ": ";
    out += value;
    out += '\n';
}

std::string number(int64_t v)
{
    char b[32];
    snprintf(b, sizeof b, "%lld", static_cast<long long>(v));
    return b;
}

bool to_int64(const std::string &s, int64_t &v)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    long long x = strtoll(s.c_str(), &end, 10);
    if (!end || *end)
        return false;
    v = x;
    return true;
}
} // namespace

void add_text(std::vector<std::string> &texts, const char *text)
{
    if (!text)
        return;
    std::string t;
    flatten_into(t, text);
    if (t.empty())
        return;
    if (texts.size() >= ENV_TEXTS_MAX)
        texts.erase(texts.begin());
    texts.push_back(t);
}

bool valid_job_id(const char *id)
{
    size_t n = strlen(id);
    if (n == 0 || n > JOB_ID_MAX)
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = id[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    return true;
}

int count_pending(const envelope &e)
{
    int n = 0;
    for (const envelope_rcpt &r : e.rcpts)
        n += r.state == RS_PENDING;
    return n;
}

std::string envelope_to_text(const envelope &e)
{
    static const char *const states[] = {"queued", "done", "failed"};
    static const char *const rstates[] = {"pending", "delivered", "failed"};
    std::string out = k_magic;
    out += '\n';
    line(out, "id", e.id);
    line(out, "from", e.sender);
    line(out, "created", number(e.created));
    line(out, "next", number(e.next_attempt));
    line(out, "attempts", number(e.attempts));
    line(out, "state", states[e.state >= 0 && e.state <= 2 ? e.state : 0]);
    /* only when set, so that a job never held reads as before */
    if (e.held)
        line(out, "held", "1");
    for (const std::string &t : e.texts)
        line(out, "text", t);
    for (const envelope_rcpt &r : e.rcpts) {
        line(out, "rcpt",
             std::string(rstates[r.state >= 0 && r.state <= 2 ? r.state : 0]) + " " + r.address);
        for (const std::string &t : r.texts)
            line(out, "rcpt-text", t);
    }
    out += "end\n";
    return out;
}

bool envelope_from_text(const std::string &text, envelope &e)
{
    e = envelope();
    size_t i = 0;
    bool first = true, ended = false;
    while (i < text.size()) {
        size_t nl = text.find('\n', i);
        if (nl == std::string::npos)
            return false; /* every line of a whole file ends */
        std::string l = text.substr(i, nl - i);
        i = nl + 1;
        if (first) {
            if (l != k_magic)
                return false;
            first = false;
            continue;
        }
        if (l == "end") {
            ended = true;
            break;
        }
        size_t colon = l.find(": ");
        if (colon == std::string::npos)
            return false;
        std::string key = l.substr(0, colon), v = l.substr(colon + 2);
        int64_t n = 0;
        if (key == "id")
            e.id = v;
        else if (key == "from")
            e.sender = v;
        else if (key == "created" && to_int64(v, n))
            e.created = n;
        else if (key == "next" && to_int64(v, n))
            e.next_attempt = n;
        else if (key == "attempts" && to_int64(v, n))
            e.attempts = static_cast<int>(n);
        else if (key == "state")
            e.state = v == "done" ? JS_DONE : v == "failed" ? JS_FAILED : JS_QUEUED;
        else if (key == "held")
            e.held = v == "1";
        else if (key == "text")
            e.texts.push_back(v);
        else if (key == "rcpt") {
            size_t sp = v.find(' ');
            if (sp == std::string::npos)
                return false;
            envelope_rcpt r;
            std::string st = v.substr(0, sp);
            r.state = st == "delivered" ? RS_DELIVERED : st == "failed" ? RS_FAILED : RS_PENDING;
            r.address = v.substr(sp + 1);
            e.rcpts.push_back(r);
        } else if (key == "rcpt-text") {
            if (e.rcpts.empty())
                return false;
            e.rcpts.back().texts.push_back(v);
        } else {
            return false;
        }
    }
    return ended && valid_job_id(e.id.c_str()) && !e.rcpts.empty();
}

int64_t parse_duration(const std::string &text)
{
    size_t b = 0, n = text.size();
    while (b < n && (text[b] == ' ' || text[b] == '\t'))
        b++;
    while (n > b && (text[n - 1] == ' ' || text[n - 1] == '\t'))
        n--;
    if (b == n)
        return -1;
    int64_t v = 0;
    size_t i = b;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; i++) {
        v = v * 10 + (text[i] - '0');
        if (v > 100000000LL)
            return -1;
    }
    if (i == b)
        return -1;
    int64_t unit = 1;
    if (i < n) {
        if (i + 1 != n)
            return -1;
        switch (text[i] | 0x20) {
        case 's':
            unit = 1;
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'd':
            unit = 86400;
            break;
        default:
            return -1;
        }
    }
    return v * unit;
}

bool parse_schedule(const std::string &text, retry_policy &p)
{
    std::vector<int64_t> delays;
    size_t i = 0;
    while (i <= text.size()) {
        size_t comma = text.find(',', i);
        if (comma == std::string::npos)
            comma = text.size();
        int64_t d = parse_duration(text.substr(i, comma - i));
        if (d < 0)
            return false;
        delays.push_back(d);
        i = comma + 1;
    }
    if (delays.empty())
        return false;
    p.delays = delays;
    return true;
}

int64_t retry_delay(const retry_policy &p, int attempts)
{
    if (p.delays.empty())
        return 900;
    size_t k = attempts < 1 ? 0 : static_cast<size_t>(attempts - 1);
    if (k >= p.delays.size())
        k = p.delays.size() - 1;
    return p.delays[k];
}
