/*
 * modstate.cpp - MODSTATE.DAT: "key<TAB>value" lines, read whole and
 * written whole through write_file_atomic.
 */
#include "host/store/modstate.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/services/files.h"

namespace
{
std::mutex g_lock;
session_ending g_ending;

enum { STATE_FILE_LIMIT = 1 << 20, KEY_MAX = 300 };

bool path_of(const char *base, char *out, size_t size)
{
    int n = snprintf(out, size, "%s\\MODSTATE.DAT", base ? base : ".");
    return n > 0 && static_cast<size_t>(n) < size;
}

/* A key or value that would break the line form is never stored. */
bool one_line(const char *text, bool key)
{
    for (const char *p = text; *p; p++)
        if (*p == '\r' || *p == '\n' || (key && *p == '\t'))
            return false;
    return true;
}
} // namespace

int modstate_load(const char *base, const char *key, char *out, int size)
{
    if (size <= 0)
        return 0;
    out[0] = 0;
    char path[MAX_PATH * 2];
    std::string text;
    std::lock_guard<std::mutex> guard(g_lock);
    if (!key || !path_of(base, path, sizeof path) || !read_whole_file(path, text, STATE_FILE_LIMIT))
        return 0;
    size_t klen = strlen(key);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (end - at > klen && text.compare(at, klen, key) == 0 && text[at + klen] == '\t') {
            size_t v = at + klen + 1, n = end - v;
            if (n > 0 && text[end - 1] == '\r')
                n--;
            if (n >= static_cast<size_t>(size))
                return 0; /* a value cut short is no value */
            memcpy(out, text.data() + v, n);
            out[n] = 0;
            return static_cast<int>(n);
        }
        at = end + 1;
    }
    return 0;
}

bool modstate_save(const char *base, const char *key, const char *value)
{
    if (!key || !value || !key[0] || strlen(key) > KEY_MAX || !one_line(key, true) ||
        !one_line(value, false))
        return false;
    char path[MAX_PATH * 2];
    if (!path_of(base, path, sizeof path))
        return false;
    std::lock_guard<std::mutex> guard(g_lock);
    std::string text, out;
    read_whole_file(path, text, STATE_FILE_LIMIT); /* none yet: an empty store */
    size_t klen = strlen(key);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        bool mine = end - at > klen && text.compare(at, klen, key) == 0 && text[at + klen] == '\t';
        if (!mine && end > at)
            out.append(text, at, end - at).append("\n");
        at = end + 1;
    }
    out.append(key).append("\t").append(value).append("\n");
    return write_file_atomic(path, out.data(), out.size(), "modstate");
}

std::string modstate_pace_lines(const char *base, int64_t now)
{
    char path[MAX_PATH * 2];
    std::string text, out;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!path_of(base, path, sizeof path) || !read_whole_file(path, text, STATE_FILE_LIMIT))
            return out;
    }
    /* "pace NAME:PORT<TAB>pace1 T<until> L<level> M<t>,<t>... D<start>:<n>,..." */
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t tab = line.find('\t');
        if (line.compare(0, 5, "pace ") != 0 || tab == std::string::npos)
            continue;
        long long until = 0;
        int level = 0;
        const char *v = line.c_str() + tab + 1;
        if (sscanf(v, "pace1 T%lld L%d", &until, &level) != 2)
            continue;
        long minute = 0, day = 0;
        const char *m = strstr(v, " M"), *d = strstr(v, " D");
        for (const char *p = m ? m + 2 : nullptr; p && d && p < d && *p != ' ';) {
            char *next = nullptr;
            long long t = strtoll(p, &next, 10);
            if (next == p)
                break;
            minute += now - t < 61;
            p = *next == ',' ? next + 1 : next;
        }
        for (const char *p = d ? d + 2 : nullptr; p && *p && *p != '\r';) {
            long long start = 0, n = 0;
            char *next = nullptr;
            start = strtoll(p, &next, 10);
            if (next == p || *next != ':')
                break;
            n = strtoll(next + 1, &next, 10);
            day += start + 900 > now - 86400 ? static_cast<long>(n) : 0;
            p = *next == ',' ? next + 1 : next;
        }
        char one[400];
        snprintf(one, sizeof one,
                 "pace of %.200s: %ld sent in the last minute, %ld recipients "
                 "in the last day%s\n",
                 line.substr(5, tab - 5).c_str(), minute, day,
                 until > now ? "; throttled, the walks wait" : "");
        out += one;
    }
    return out;
}

void modstate_note_ending(int kind, const char *text, long wait)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_ending.kind = kind;
    g_ending.text = text ? text : "";
    g_ending.wait = wait;
    g_ending.tick = GetTickCount64();
}

session_ending modstate_take_ending()
{
    std::lock_guard<std::mutex> guard(g_lock);
    session_ending e = g_ending;
    g_ending = session_ending();
    return e;
}
