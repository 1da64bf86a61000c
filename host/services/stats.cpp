/*
 * stats.cpp - statistics categories and counters.
 */
#include "host/services/stats.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/services/files.h"

namespace
{
struct counter {
    int id;
    char label[STATS_LABEL_MAX + 1];
    std::atomic<long> value;
    long saved; /* the value STATS.DAT held for it when last read or written */
};
struct category {
    char title[STATS_LABEL_MAX + 1];
    int count;
    counter counters[STATS_COUNTERS];
};

category g_cats[STATS_CATEGORIES];
std::atomic<int> g_ncats{0};
std::vector<stats_row> g_earlier;

CRITICAL_SECTION *lock()
{
    static CRITICAL_SECTION cs;
    static LONG once = 0;
    static volatile LONG ready = 0;
    if (InterlockedCompareExchange(&once, 1, 0) == 0) {
        InitializeCriticalSection(&cs);
        ready = 1;
    }
    while (!ready)
        Sleep(0);
    return &cs;
}

category *find_cat(void *handle)
{
    for (int i = 0; i < g_ncats; i++)
        if (handle == &g_cats[i])
            return &g_cats[i];
    return nullptr;
}

/* Field separator of STATS.DAT; labels never hold it (it is replaced). */
void clean(char *s)
{
    for (; *s; s++)
        if (*s == '\t' || *s == '\r' || *s == '\n')
            *s = ' ';
}
} // namespace

void *stats_new_category(const char *title)
{
    EnterCriticalSection(lock());
    category *c = nullptr;
    int n = g_ncats;
    for (int i = 0; i < n && !c; i++)
        if (strcmp(g_cats[i].title, title ? title : "") == 0)
            c = &g_cats[i];
    if (!c && n < STATS_CATEGORIES) {
        c = &g_cats[n];
        snprintf(c->title, sizeof c->title, "%s", title ? title : "");
        clean(c->title);
        c->count = 0;
        g_ncats = n + 1;
    }
    LeaveCriticalSection(lock());
    return c;
}

void stats_new_counter(void *handle, const char *label, int id)
{
    EnterCriticalSection(lock());
    category *c = find_cat(handle);
    if (c) {
        counter *k = nullptr;
        for (int i = 0; i < c->count && !k; i++)
            if (c->counters[i].id == id)
                k = &c->counters[i];
        if (!k && c->count < STATS_COUNTERS) {
            k = &c->counters[c->count];
            k->id = id;
            k->value = 0;
            for (const stats_row &r : g_earlier)
                if (r.category == c->title && r.id == id)
                    k->value = r.value;
            k->saved = k->value;
            c->count++;
        }
        if (k) {
            snprintf(k->label, sizeof k->label, "%s", label ? label : "");
            clean(k->label);
        }
    }
    LeaveCriticalSection(lock());
}

void stats_add(void *handle, int id, int by)
{
    /* Counters are never removed, so the lookup needs no lock. */
    category *c = find_cat(handle);
    if (!c)
        return;
    for (int i = 0; i < c->count; i++)
        if (c->counters[i].id == id) {
            c->counters[i].value += by;
            return;
        }
}

bool stats_snapshot(std::vector<stats_row> &rows)
{
    if (!TryEnterCriticalSection(lock()))
        return false;
    rows.clear();
    for (int i = 0; i < g_ncats; i++)
        for (int k = 0; k < g_cats[i].count; k++) {
            const counter &n = g_cats[i].counters[k];
            rows.push_back({g_cats[i].title, n.label, n.id, n.value.load()});
        }
    LeaveCriticalSection(lock());
    return true;
}

bool stats_read_file(const char *path, std::vector<stats_row> &rows)
{
    rows.clear();
    std::string text;
    if (!read_whole_file(path, text, 1u << 20))
        return false;
    size_t i = 0;
    while (i < text.size()) {
        size_t nl = text.find('\n', i);
        std::string l = text.substr(i, nl == std::string::npos ? std::string::npos : nl - i);
        i = nl == std::string::npos ? text.size() : nl + 1;
        size_t a = l.find('\t'), b = a == std::string::npos ? a : l.find('\t', a + 1),
               c = b == std::string::npos ? b : l.find('\t', b + 1);
        if (c == std::string::npos)
            continue;
        rows.push_back({l.substr(0, a), l.substr(c + 1), atoi(l.substr(a + 1, b - a - 1).c_str()),
                        atol(l.substr(b + 1, c - b - 1).c_str())});
    }
    return true;
}

bool stats_load(const char *path)
{
    std::vector<stats_row> rows;
    if (!stats_read_file(path, rows))
        return false;
    EnterCriticalSection(lock());
    g_earlier = rows;
    LeaveCriticalSection(lock());
    return true;
}

/* One writer of a STATS.DAT at a time, across processes (a service and a
   headless run on one base). */
HANDLE stats_file_lock(const char *path)
{
    unsigned h = 2166136261u; /* FNV-1a over the upper-cased path */
    for (const char *p = path; *p; p++) {
        char c = *p >= 'a' && *p <= 'z' ? static_cast<char>(*p - 32) : *p;
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    char name[64];
    snprintf(name, sizeof name, "Global\\CorvaneStats-%08X", h);
    HANDLE m = CreateMutexA(nullptr, FALSE, name);
    if (m)
        WaitForSingleObject(m, 10000); /* abandoned or slow: write anyway */
    return m;
}

bool stats_save(const char *path)
{
    /* What this process counted since it last read or wrote the file is
       added to what the file holds now, so that several processes on one
       base add up instead of overwriting each other. */
    HANDLE m = stats_file_lock(path);
    std::vector<stats_row> on_disk, rows;
    stats_read_file(path, on_disk);
    EnterCriticalSection(lock());
    for (int i = 0; i < g_ncats; i++)
        for (int k = 0; k < g_cats[i].count; k++) {
            counter &n = g_cats[i].counters[k];
            long disk = n.saved;
            for (const stats_row &r : on_disk)
                if (r.category == g_cats[i].title && r.id == n.id)
                    disk = r.value;
            long v = n.value.load();
            long total = disk + (v - n.saved);
            n.value += total - v;
            n.saved = total;
            rows.push_back({g_cats[i].title, n.label, n.id, total});
        }
    /* Counters this run did not register stay as the file has them. */
    for (const stats_row &e : on_disk.empty() ? g_earlier : on_disk) {
        bool seen = false;
        for (const stats_row &r : rows)
            seen = seen || (r.category == e.category && r.id == e.id);
        if (!seen)
            rows.push_back(e);
    }
    LeaveCriticalSection(lock());
    std::string text;
    for (const stats_row &r : rows) {
        char line[512];
        snprintf(line, sizeof line, "%s\t%d\t%ld\t%s\n", r.category.c_str(), r.id, r.value,
                 r.label.c_str());
        text += line;
    }
    bool ok = write_file_atomic(path, text.data(), text.size(), nullptr);
    if (m) {
        ReleaseMutex(m);
        CloseHandle(m);
    }
    return ok;
}
