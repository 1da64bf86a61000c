/*
 * json.cpp - the strict JSON reader: a recursive descent over the text
 * that records one node per value, bounded in length, depth and nodes.
 */
#include "support/json.h"

#include <cstring>

namespace
{
struct parser {
    json_doc *doc;
    const char *p;   /* next character */
    const char *end; /* one past the last */
};

void skip_space(parser *ps)
{
    while (ps->p < ps->end && (*ps->p == ' ' || *ps->p == '\t' || *ps->p == '\n' || *ps->p == '\r'))
        ps->p++;
}

int new_node(parser *ps, json_type type)
{
    json_doc *d = ps->doc;
    if (d->count >= JSON_MAX_NODES)
        return -1;
    int n = d->count++;
    d->nodes[n].type = type;
    d->nodes[n].start = static_cast<int>(ps->p - d->text);
    d->nodes[n].length = 0;
    d->nodes[n].end = n + 1;
    return n;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Four hex digits at p (p + 4 <= end checked by the caller); -1 if not. */
long hex4(const char *p)
{
    long v = 0;
    for (int i = 0; i < 4; i++) {
        int h = hex_value(p[i]);
        if (h < 0)
            return -1;
        v = v * 16 + h;
    }
    return v;
}

/* Length of the UTF-8 sequence at p (before end), 0 when it is not valid
   (overlong forms, surrogates and values past U+10FFFF included). */
int utf8_length(const unsigned char *p, const unsigned char *end)
{
    unsigned c = p[0];
    int n;
    unsigned min, v;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, v = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, v = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (end - p < n)
        return 0;
    for (int i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        v = (v << 6) | (p[i] & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    return n;
}

/* A string from its opening quote; 1 with the node filled, 0 if invalid. */
int parse_string(parser *ps)
{
    int n = new_node(ps, JSON_STRING);
    if (n < 0)
        return 0;
    ps->p++; /* the quote */
    const char *first = ps->p;
    while (ps->p < ps->end) {
        unsigned char c = static_cast<unsigned char>(*ps->p);
        if (c == '"') {
            ps->doc->nodes[n].start = static_cast<int>(first - ps->doc->text);
            ps->doc->nodes[n].length = static_cast<int>(ps->p - first);
            ps->p++;
            return 1;
        }
        if (c < 0x20)
            return 0;
        if (c == '\\') {
            if (ps->end - ps->p < 2)
                return 0;
            char e = ps->p[1];
            if (e == 'u') {
                if (ps->end - ps->p < 6)
                    return 0;
                long v = hex4(ps->p + 2);
                if (v < 0)
                    return 0;
                ps->p += 6;
                if (v >= 0xDC00 && v <= 0xDFFF)
                    return 0; /* a low surrogate alone */
                if (v >= 0xD800 && v <= 0xDBFF) {
                    if (ps->end - ps->p < 6 || ps->p[0] != '\\' || ps->p[1] != 'u')
                        return 0;
                    long low = hex4(ps->p + 2);
                    if (low < 0xDC00 || low > 0xDFFF)
                        return 0;
                    ps->p += 6;
                }
                continue;
            }
            if (!std::strchr("\"\\/bfnrt", e) || e == 0)
                return 0;
            ps->p += 2;
            continue;
        }
        int k = utf8_length(reinterpret_cast<const unsigned char *>(ps->p),
                            reinterpret_cast<const unsigned char *>(ps->end));
        if (k == 0)
            return 0;
        ps->p += k;
    }
    return 0;
}

bool is_digit(const parser *ps)
{
    return ps->p < ps->end && *ps->p >= '0' && *ps->p <= '9';
}

int parse_number(parser *ps)
{
    int n = new_node(ps, JSON_NUMBER);
    if (n < 0)
        return 0;
    const char *first = ps->p;
    if (ps->p < ps->end && *ps->p == '-')
        ps->p++;
    if (!is_digit(ps))
        return 0;
    if (*ps->p == '0')
        ps->p++;
    else
        while (is_digit(ps))
            ps->p++;
    if (ps->p < ps->end && *ps->p == '.') {
        ps->p++;
        if (!is_digit(ps))
            return 0;
        while (is_digit(ps))
            ps->p++;
    }
    if (ps->p < ps->end && (*ps->p == 'e' || *ps->p == 'E')) {
        ps->p++;
        if (ps->p < ps->end && (*ps->p == '+' || *ps->p == '-'))
            ps->p++;
        if (!is_digit(ps))
            return 0;
        while (is_digit(ps))
            ps->p++;
    }
    ps->doc->nodes[n].length = static_cast<int>(ps->p - first);
    return 1;
}

int parse_word(parser *ps, const char *word, json_type type)
{
    size_t k = std::strlen(word);
    if (static_cast<size_t>(ps->end - ps->p) < k || std::memcmp(ps->p, word, k) != 0)
        return 0;
    int n = new_node(ps, type);
    if (n < 0)
        return 0;
    ps->doc->nodes[n].length = static_cast<int>(k);
    ps->p += k;
    return 1;
}

int parse_value(parser *ps, int depth);

/* An array or object from its opening bracket. */
int parse_container(parser *ps, int depth, bool object)
{
    if (depth >= JSON_MAX_DEPTH)
        return 0;
    int n = new_node(ps, object ? JSON_OBJECT : JSON_ARRAY);
    if (n < 0)
        return 0;
    const char close = object ? '}' : ']';
    ps->p++;
    skip_space(ps);
    if (ps->p < ps->end && *ps->p == close) {
        ps->p++;
    } else {
        for (;;) {
            skip_space(ps);
            if (object) {
                if (ps->p >= ps->end || *ps->p != '"' || !parse_string(ps))
                    return 0;
                skip_space(ps);
                if (ps->p >= ps->end || *ps->p != ':')
                    return 0;
                ps->p++;
            }
            if (!parse_value(ps, depth + 1))
                return 0;
            skip_space(ps);
            if (ps->p >= ps->end)
                return 0;
            if (*ps->p == ',') {
                ps->p++;
                continue;
            }
            if (*ps->p != close)
                return 0;
            ps->p++;
            break;
        }
    }
    json_node &node = ps->doc->nodes[n];
    node.length = static_cast<int>(ps->p - ps->doc->text) - node.start;
    node.end = ps->doc->count;
    return 1;
}

int parse_value(parser *ps, int depth)
{
    skip_space(ps);
    if (ps->p >= ps->end)
        return 0;
    switch (*ps->p) {
    case '{':
        return parse_container(ps, depth, true);
    case '[':
        return parse_container(ps, depth, false);
    case '"':
        return parse_string(ps);
    case 't':
        return parse_word(ps, "true", JSON_TRUE);
    case 'f':
        return parse_word(ps, "false", JSON_FALSE);
    case 'n':
        return parse_word(ps, "null", JSON_NULL);
    default:
        return parse_number(ps);
    }
}

/* Appends code point v as UTF-8 at out[*n], within size - 1. */
bool put_utf8(char *out, size_t size, size_t *n, unsigned long v)
{
    unsigned char b[4];
    int k;
    if (v < 0x80) {
        b[0] = static_cast<unsigned char>(v), k = 1;
    } else if (v < 0x800) {
        b[0] = static_cast<unsigned char>(0xC0 | (v >> 6));
        b[1] = static_cast<unsigned char>(0x80 | (v & 0x3F)), k = 2;
    } else if (v < 0x10000) {
        b[0] = static_cast<unsigned char>(0xE0 | (v >> 12));
        b[1] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 | (v & 0x3F)), k = 3;
    } else {
        b[0] = static_cast<unsigned char>(0xF0 | (v >> 18));
        b[1] = static_cast<unsigned char>(0x80 | ((v >> 12) & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
        b[3] = static_cast<unsigned char>(0x80 | (v & 0x3F)), k = 4;
    }
    if (*n + static_cast<size_t>(k) >= size)
        return false;
    std::memcpy(out + *n, b, static_cast<size_t>(k));
    *n += static_cast<size_t>(k);
    return true;
}
} // namespace

int json_parse(json_doc *doc, const char *text, size_t length)
{
    doc->text = text;
    doc->count = 0;
    if (!text || length > JSON_MAX_TEXT)
        return 0;
    parser ps = {doc, text, text + length};
    int ok = parse_value(&ps, 0);
    skip_space(&ps);
    if (!ok || ps.p != ps.end) {
        doc->count = 0;
        return 0;
    }
    return 1;
}

int json_member(const json_doc *doc, int object, const char *key)
{
    if (object < 0 || object >= doc->count || doc->nodes[object].type != JSON_OBJECT)
        return -1;
    char name[256];
    int i = object + 1;
    while (i < doc->nodes[object].end) {
        int value = i + 1; /* a key is a string: one node */
        if (json_string(doc, i, name, sizeof name) && std::strcmp(name, key) == 0)
            return value;
        i = doc->nodes[value].end;
    }
    return -1;
}

int json_string(const json_doc *doc, int node, char *out, size_t size)
{
    if (!out || size == 0)
        return 0;
    out[0] = 0;
    if (node < 0 || node >= doc->count || doc->nodes[node].type != JSON_STRING)
        return 0;
    const char *p = doc->text + doc->nodes[node].start;
    const char *end = p + doc->nodes[node].length;
    size_t n = 0;
    while (p < end) {
        unsigned long v;
        if (*p != '\\') {
            if (n + 1 >= size) {
                out[0] = 0;
                return 0;
            }
            out[n++] = *p++;
            continue;
        }
        char e = p[1];
        p += 2;
        switch (e) {
        case 'b':
            v = '\b';
            break;
        case 'f':
            v = '\f';
            break;
        case 'n':
            v = '\n';
            break;
        case 'r':
            v = '\r';
            break;
        case 't':
            v = '\t';
            break;
        case 'u':
            v = static_cast<unsigned long>(hex4(p));
            p += 4;
            if (v >= 0xD800 && v <= 0xDBFF) {
                unsigned long low = static_cast<unsigned long>(hex4(p + 2));
                v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
                p += 6;
            }
            break;
        default: /* " \ / */
            v = static_cast<unsigned char>(e);
            break;
        }
        if (v == 0 || !put_utf8(out, size, &n, v)) {
            out[0] = 0;
            return 0;
        }
    }
    out[n] = 0;
    return 1;
}

int json_count(const json_doc *doc, int node, long *out)
{
    if (node < 0 || node >= doc->count)
        return 0;
    const json_node &x = doc->nodes[node];
    if (x.type != JSON_NUMBER && x.type != JSON_STRING)
        return 0;
    const char *p = doc->text + x.start;
    if (x.length == 0 || x.length > 10)
        return 0;
    long long v = 0;
    for (int i = 0; i < x.length; i++) {
        if (p[i] < '0' || p[i] > '9')
            return 0;
        v = v * 10 + (p[i] - '0');
    }
    if (v > 2147483647LL)
        return 0;
    *out = static_cast<long>(v);
    return 1;
}

int json_get_string(const json_doc *doc, const char *key, char *out, size_t size)
{
    int n = json_member(doc, 0, key);
    if (n < 0) {
        if (out && size)
            out[0] = 0;
        return 0;
    }
    return json_string(doc, n, out, size);
}

int json_get_count(const json_doc *doc, const char *key, long *out)
{
    return json_count(doc, json_member(doc, 0, key), out);
}
