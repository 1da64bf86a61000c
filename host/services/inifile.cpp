/*
 * inifile.cpp - reading keys from and replacing sections of INI text.
 */
#include "host/services/inifile.h"

#include <cstring>
#include <vector>

namespace
{

struct line_span {
    size_t begin, end, next; /* text [begin, end), next line at next */
};

std::vector<line_span> split_lines(const std::string &text)
{
    std::vector<line_span> lines;
    size_t i = 0;
    while (i < text.size()) {
        size_t nl = text.find('\n', i);
        size_t next = nl == std::string::npos ? text.size() : nl + 1;
        size_t end = nl == std::string::npos ? text.size() : nl;
        if (end > i && text[end - 1] == '\r')
            end--;
        lines.push_back({i, end, next});
        i = next;
    }
    return lines;
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

std::string trimmed(const std::string &s, size_t begin, size_t end)
{
    while (begin < end && blank(s[begin]))
        begin++;
    while (end > begin && blank(s[end - 1]))
        end--;
    return s.substr(begin, end - begin);
}

bool same_nocase(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

std::string bracketed(const char *section)
{
    std::string s = section ? section : "";
    if (s.empty() || s[0] != '[')
        s = "[" + s + "]";
    return s;
}

/* Index of the header line of section, or -1. */
long find_section(const std::string &ini, const std::vector<line_span> &lines, const char *section)
{
    std::string want = bracketed(section);
    for (size_t k = 0; k < lines.size(); k++) {
        if (lines[k].end > lines[k].begin && ini[lines[k].begin] == '[' &&
            same_nocase(trimmed(ini, lines[k].begin, lines[k].end), want))
            return static_cast<long>(k);
    }
    return -1;
}

} // namespace

bool ini_has_section(const std::string &ini, const char *section)
{
    std::vector<line_span> lines = split_lines(ini);
    return find_section(ini, lines, section) >= 0;
}

bool ini_get(const std::string &ini, const char *section, const char *key, std::string &value)
{
    std::vector<std::string> all = ini_get_all(ini, section, key);
    if (all.empty())
        return false;
    value = all.back();
    return true;
}

std::vector<std::string> ini_get_all(const std::string &ini, const char *section, const char *key)
{
    std::vector<std::string> found;
    std::vector<line_span> lines = split_lines(ini);
    long head = find_section(ini, lines, section);
    if (head < 0)
        return found;
    for (size_t k = static_cast<size_t>(head) + 1; k < lines.size(); k++) {
        const line_span &l = lines[k];
        if (l.end > l.begin && ini[l.begin] == '[')
            break;
        if (l.end > l.begin && ini[l.begin] == '#')
            continue;
        size_t colon = ini.find(':', l.begin);
        if (colon == std::string::npos || colon >= l.end)
            continue;
        if (!same_nocase(trimmed(ini, l.begin, colon), key))
            continue;
        std::string v = trimmed(ini, colon + 1, l.end);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            v = v.substr(1, v.size() - 2);
        found.push_back(v);
    }
    return found;
}

std::string ini_replace_text(const std::string &ini, const char *section, const std::string &body)
{
    std::vector<line_span> lines = split_lines(ini);
    bool crlf = ini.find("\r\n") != std::string::npos;
    const char *eol = crlf ? "\r\n" : "\n";

    std::string new_body;
    for (const line_span &l : split_lines(body)) {
        new_body.append(body, l.begin, l.end - l.begin);
        new_body += eol;
    }

    long head = find_section(ini, lines, section);
    if (head < 0) {
        std::string out = ini;
        if (!out.empty() && out.back() != '\n')
            out += eol;
        out += bracketed(section);
        out += eol;
        out += new_body;
        return out;
    }
    size_t k = static_cast<size_t>(head) + 1;
    size_t stop = k;
    while (stop < lines.size() &&
           !(lines[stop].end > lines[stop].begin && ini[lines[stop].begin] == '['))
        stop++;
    /* The blank lines just before the next section separate it: keep them. */
    size_t keep = stop;
    while (keep > k && trimmed(ini, lines[keep - 1].begin, lines[keep - 1].end).empty())
        keep--;

    std::string out;
    size_t head_end = lines[head].next;
    out.append(ini, 0, head_end);
    if (head_end == ini.size() && (ini.empty() || ini.back() != '\n'))
        out += eol;
    out += new_body;
    size_t tail = keep < lines.size() ? lines[keep].begin : ini.size();
    out.append(ini, tail, std::string::npos);
    return out;
}

std::string ini_set_key(const std::string &ini, const char *section, const char *key,
                        const std::string &value)
{
    std::vector<line_span> lines = split_lines(ini);
    bool crlf = ini.find("\r\n") != std::string::npos;
    std::string entry = std::string(key) + " : " + value + (crlf ? "\r\n" : "\n");
    long head = find_section(ini, lines, section);
    if (head < 0)
        return ini_replace_text(ini, section, entry);
    size_t k = static_cast<size_t>(head) + 1;
    size_t stop = k;
    while (stop < lines.size() &&
           !(lines[stop].end > lines[stop].begin && ini[lines[stop].begin] == '['))
        stop++;
    size_t last = k; /* one past the section's last non-blank line */
    std::string out;
    out.append(ini, 0, lines[head].next);
    if (lines[head].next == ini.size() && ini.back() != '\n')
        out += crlf ? "\r\n" : "\n";
    bool placed = false;
    for (size_t i = k; i < stop; i++) {
        if (!trimmed(ini, lines[i].begin, lines[i].end).empty())
            last = i + 1;
    }
    for (size_t i = k; i < stop; i++) {
        const line_span &l = lines[i];
        size_t colon = ini.find(':', l.begin);
        bool is_key = l.end > l.begin && ini[l.begin] != '#' && colon != std::string::npos &&
                      colon < l.end && same_nocase(trimmed(ini, l.begin, colon), key);
        if (is_key) {
            if (!placed)
                out += entry;
            placed = true;
        } else {
            out.append(ini, l.begin, l.next - l.begin);
            if (l.next == l.end && l.next == ini.size())
                out += crlf ? "\r\n" : "\n";
        }
        if (i + 1 == last && !placed) {
            out += entry;
            placed = true;
        }
    }
    if (!placed)
        out += entry;
    if (stop < lines.size())
        out.append(ini, lines[stop].begin, std::string::npos);
    return out;
}
