/*
 * alloc.cpp - tracked heap allocations with per-tag live counts.
 */
#include "support/alloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace
{
/* The prefix is padded to 8 bytes so callers keep malloc's alignment; the
   tag sits in the two bytes just before the caller's pointer. */
constexpr unsigned PREFIX = 8;

std::mutex g_lock;
bool g_initialised;
bool g_enabled;
uint32_t *g_counts; /* 65536 counters, only while tracking is on */

void set_up()
{
    if (g_initialised)
        return;
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_initialised)
        return;
    const char *v = std::getenv("AMAENABLE");
    if (v && v[0]) {
        if (v[0] == 'y' || v[0] == 'Y')
            g_enabled = true;
        else if (v[0] == 'n' || v[0] == 'N')
            g_enabled = false;
    }
    if (g_enabled)
        g_counts = static_cast<uint32_t *>(std::calloc(65536, sizeof(uint32_t)));
    g_initialised = true;
}

uint16_t tag_of(const void *p)
{
    uint16_t tag;
    std::memcpy(&tag, static_cast<const unsigned char *>(p) - 2, 2);
    return tag;
}
} // namespace

void *tracked_alloc(unsigned size, uint16_t tag)
{
    set_up();
    if (!g_enabled)
        return std::malloc(size ? size : 1);
    std::lock_guard<std::mutex> guard(g_lock);
    unsigned char *block = static_cast<unsigned char *>(std::malloc(size + PREFIX));
    if (!block)
        return nullptr;
    std::memset(block, 0, PREFIX);
    std::memcpy(block + PREFIX - 2, &tag, 2);
    if (g_counts)
        g_counts[tag]++;
    return block + PREFIX;
}

void *tracked_calloc(unsigned size, uint16_t tag)
{
    void *p = tracked_alloc(size, tag);
    if (p)
        std::memset(p, 0, size);
    return p;
}

void tracked_free(void *p)
{
    set_up();
    if (!g_enabled) {
        std::free(p);
        return;
    }
    if (!p)
        return;
    std::lock_guard<std::mutex> guard(g_lock);
    uint16_t tag = tag_of(p);
    if (g_counts && g_counts[tag] > 0)
        g_counts[tag]--;
    std::free(static_cast<unsigned char *>(p) - PREFIX);
}

char *tracked_strdup(const char *text, uint16_t tag)
{
    size_t n = std::strlen(text);
    char *copy = static_cast<char *>(tracked_alloc(static_cast<unsigned>(n + 1), tag));
    if (!copy)
        return nullptr;
    std::memcpy(copy, text, n + 1);
    return copy;
}

int write_unfreed_report(const char *path, const char *title, const int *skip, unsigned threshold)
{
    if (!g_initialised || !g_enabled)
        return 0;
    FILE *f = std::fopen(path, "wt");
    if (!f)
        return 0;
    std::fprintf(f, "%s\n\n", title);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (int tag = 0; g_counts && tag < 65536; tag++) {
            bool skipped = false;
            for (const int *s = skip; s && *s != -1; s++)
                if (*s == tag)
                    skipped = true;
            unsigned n = g_counts[tag];
            if (!skipped && n > 0 && n > threshold)
                std::fprintf(f, "Allocator ID=%d left %u unfreed instances.\n", tag, n);
        }
    }
    std::fclose(f);
    return 1;
}

bool tracking_enabled()
{
    set_up();
    return g_enabled;
}

unsigned tracked_live(uint16_t tag)
{
    set_up();
    std::lock_guard<std::mutex> guard(g_lock);
    return g_counts ? g_counts[tag] : 0;
}
