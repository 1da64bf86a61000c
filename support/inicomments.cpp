/*
 * inicomments.cpp - comment lines of a rewritten INI section put back
 * beside the keys they were written for.
 */
#include "support/inicomments.h"

#include <cstring>

namespace
{
enum { KEY_MAX = 64, BLOCKS_MAX = 128 };

struct span {
    const char *p;
    size_t n; /* with its line end */
};

/* The line starting at p, its end included. */
span line_at(const char *p)
{
    const char *e = strchr(p, '\n');
    return span{p, e ? static_cast<size_t>(e - p + 1) : strlen(p)};
}

const char *first_visible(span l)
{
    const char *p = l.p;
    while (p < l.p + l.n && (*p == ' ' || *p == '\t'))
        p++;
    return p;
}

bool is_comment(span l)
{
    const char *p = first_visible(l);
    return p < l.p + l.n && (*p == '#' || *p == ';');
}

/* The key of a setting line, lower-cased into key; false for none. */
bool key_of(span l, char *key)
{
    const char *p = first_visible(l), *end = l.p + l.n;
    size_t n = 0;
    while (p < end && *p != ':' && *p != '=' && *p != '\r' && *p != '\n') {
        if (n + 1 < KEY_MAX)
            key[n++] = static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p + 32 : *p);
        p++;
    }
    if (p >= end || (*p != ':' && *p != '='))
        return false;
    while (n > 0 && (key[n - 1] == ' ' || key[n - 1] == '\t'))
        n--;
    key[n] = 0;
    return n > 0;
}

/* A run of comment lines and the key of the line below it ("" at the end). */
struct block {
    span text;
    char key[KEY_MAX];
    bool used;
};

struct writer {
    char *out;
    size_t size, len;
    bool full;
};

void put(writer *w, const char *p, size_t n)
{
    if (w->full || w->len + n + 1 > w->size) {
        w->full = true;
        return;
    }
    memcpy(w->out + w->len, p, n);
    w->len += n;
    w->out[w->len] = 0;
}

/* A block's lines; a last line without its end gets one. */
void put_block(writer *w, const block &b)
{
    put(w, b.text.p, b.text.n);
    if (b.text.n && b.text.p[b.text.n - 1] != '\n')
        put(w, "\n", 1);
}
} // namespace

long ini_keep_comments(const char *old_section, const char *new_lines, char *out, size_t out_size)
{
    if (!out || out_size == 0)
        return -1;
    out[0] = 0;
    /* Off the stack: the section may have many notes. */
    static thread_local block blocks[BLOCKS_MAX];
    int count = 0, pending = 0; /* blocks from pending on wait for their key */
    const char *start = nullptr;
    auto close_run = [&](const char *end) {
        if (start && count < BLOCKS_MAX) {
            blocks[count].text = span{start, static_cast<size_t>(end - start)};
            blocks[count].key[0] = 0;
            blocks[count].used = false;
            count++;
        }
        start = nullptr;
    };
    for (const char *p = old_section; p && *p;) {
        span l = line_at(p);
        char key[KEY_MAX];
        if (is_comment(l)) {
            if (!start)
                start = l.p;
        } else {
            close_run(l.p);
            /* A blank line keeps the notes above waiting for the next key. */
            if (key_of(l, key)) {
                for (int i = pending; i < count; i++)
                    memcpy(blocks[i].key, key, sizeof key);
                pending = count;
            }
        }
        p = l.p + l.n;
    }
    close_run(old_section ? old_section + strlen(old_section) : nullptr);

    writer w = {out, out_size, 0, false};
    for (const char *p = new_lines; p && *p;) {
        span l = line_at(p);
        char key[KEY_MAX];
        if (key_of(l, key)) {
            for (int i = 0; i < count; i++) {
                if (!blocks[i].used && blocks[i].key[0] && strcmp(blocks[i].key, key) == 0) {
                    put_block(&w, blocks[i]);
                    blocks[i].used = true;
                }
            }
        }
        put(&w, l.p, l.n);
        if (l.n && l.p[l.n - 1] != '\n')
            put(&w, "\n", 1);
        p = l.p + l.n;
    }
    for (int i = 0; i < count; i++)
        if (!blocks[i].used)
            put_block(&w, blocks[i]);
    if (w.full) {
        out[0] = 0;
        return -1;
    }
    return static_cast<long>(w.len);
}
