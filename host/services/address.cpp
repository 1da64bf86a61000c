/*
 * address.cpp - mail address parsing (display names, quoted strings,
 * comments, angle addresses, groups).
 */
#include "host/services/address.h"

#include <cstring>

namespace
{

/* A bounded output that never takes more than its limit. */
struct out_text {
    char *p;
    int max; /* characters, without the NUL */
    int n;
};

void put(out_text &o, char c)
{
    if (c == '\r' || c == '\n' || c == 0)
        return;
    if (o.n < o.max)
        o.p[o.n++] = c;
    o.p[o.n] = 0;
}

void start(out_text &o, char *p, int max)
{
    o.p = p;
    o.max = max < 0 ? 0 : max;
    o.n = 0;
    p[0] = 0;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* Offset just past the quoted string that begins at s[i] == '"'. */
int skip_quoted(const char *s, int i)
{
    i++;
    while (s[i] && s[i] != '"') {
        if (s[i] == '\\' && s[i + 1])
            i++;
        i++;
    }
    return s[i] ? i + 1 : i;
}

/* Offset just past the (possibly nested) comment that begins at s[i] == '('. */
int skip_comment(const char *s, int i)
{
    int depth = 0;
    while (s[i]) {
        if (s[i] == '\\' && s[i + 1])
            i++;
        else if (s[i] == '(')
            depth++;
        else if (s[i] == ')' && --depth == 0)
            return i + 1;
        i++;
    }
    return i;
}

/* Offset of the first top-level c in s[from, to), or -1. */
int find_top(const char *s, int from, int to, char c)
{
    for (int i = from; i < to && s[i];) {
        if (s[i] == '"')
            i = skip_quoted(s, i);
        else if (s[i] == '(')
            i = skip_comment(s, i);
        else if (s[i] == c)
            return i;
        else
            i++;
    }
    return -1;
}

/* Copy s[from, to) without comments and without blanks outside quotes. */
void copy_compact(out_text &o, const char *s, int from, int to)
{
    for (int i = from; i < to && s[i];) {
        if (s[i] == '(') {
            i = skip_comment(s, i);
        } else if (s[i] == '"') {
            int end = skip_quoted(s, i);
            if (end > to)
                end = to;
            for (; i < end; i++)
                put(o, s[i]);
        } else {
            if (!is_space(s[i]))
                put(o, s[i]);
            i++;
        }
    }
}

/* Copy the words of s[from, to): quotes and escapes removed, comments
   dropped, runs of blanks made one blank, no blank at either end. */
void copy_phrase(out_text &o, const char *s, int from, int to)
{
    bool blank = false;
    for (int i = from; i < to && s[i];) {
        char c = s[i];
        if (c == '(') {
            i = skip_comment(s, i);
            blank = true;
            continue;
        }
        if (is_space(c)) {
            blank = true;
            i++;
            continue;
        }
        if (blank && o.n > 0)
            put(o, ' ');
        blank = false;
        if (c == '"') {
            int end = skip_quoted(s, i);
            for (i++; i < end && i < to && s[i] != '"'; i++) {
                if (s[i] == '\\' && s[i + 1])
                    i++;
                put(o, s[i]);
            }
            i = end;
        } else {
            put(o, c);
            i++;
        }
    }
}

/* End offset of the angle address whose '<' is at s[lt]. */
int angle_end(const char *s, int lt)
{
    int gt = find_top(s, lt + 1, static_cast<int>(strlen(s)), '>');
    return gt < 0 ? static_cast<int>(strlen(s)) : gt;
}

} // namespace

int addr_list_next(char *out, const char *list, int position)
{
    out_text o;
    start(o, out, ADDRESS_ITEM_MAX);
    if (!list)
        return position;
    int len = static_cast<int>(strlen(list));
    int i = position < 0 ? 0 : (position > len ? len : position);
    for (;;) {
        while (i < len && (is_space(list[i]) || list[i] == ',' || list[i] == ';'))
            i++;
        if (i >= len)
            return i;
        /* One item runs to the first top-level ',' or ';' outside an angle
           address; a top-level ':' before it opens a group, whose name is
           dropped. */
        int begin = i;
        int angle = 0;
        while (i < len) {
            char c = list[i];
            if (c == '"') {
                i = skip_quoted(list, i);
                continue;
            }
            if (c == '(') {
                i = skip_comment(list, i);
                continue;
            }
            if (c == '<')
                angle++;
            else if (c == '>' && angle > 0)
                angle--;
            else if (angle == 0 && (c == ',' || c == ';'))
                break;
            else if (angle == 0 && c == ':')
                begin = i + 1;
            i++;
        }
        int end = i;
        while (begin < end && is_space(list[begin]))
            begin++;
        while (end > begin && is_space(list[end - 1]))
            end--;
        if (end > begin) {
            for (int k = begin; k < end; k++)
                put(o, is_space(list[k]) ? ' ' : list[k]);
            return i;
        }
        /* an empty group or a stray separator: go on */
    }
}

void addr_bare(char *out, const char *address, int max)
{
    out_text o;
    start(o, out, max);
    if (!address)
        return;
    int len = static_cast<int>(strlen(address));
    int lt = find_top(address, 0, len, '<');
    if (lt < 0) {
        copy_compact(o, address, 0, len);
        return;
    }
    int gt = angle_end(address, lt);
    int from = lt + 1;
    /* An old-style route "@a,@b:" in front of the mailbox is dropped. */
    int k = from;
    while (k < gt && is_space(address[k]))
        k++;
    if (k < gt && address[k] == '@') {
        int colon = find_top(address, k, gt, ':');
        if (colon >= 0)
            from = colon + 1;
    }
    copy_compact(o, address, from, gt);
    if (o.n == 0 && o.max >= 2) {
        put(o, '<');
        put(o, '>');
    }
}

void addr_comment(char *out, const char *address, int max)
{
    out_text o;
    start(o, out, max);
    if (!address)
        return;
    int len = static_cast<int>(strlen(address));
    int lt = find_top(address, 0, len, '<');
    if (lt > 0) {
        copy_phrase(o, address, 0, lt);
        if (o.n > 0)
            return;
    }
    /* The first comment's text, outer parentheses removed. */
    int paren = -1;
    for (int i = 0; i < len;) {
        if (address[i] == '"') {
            i = skip_quoted(address, i);
        } else if (address[i] == '(') {
            paren = i;
            break;
        } else {
            i++;
        }
    }
    if (paren < 0)
        return;
    int end = skip_comment(address, paren);
    if (end > paren && address[end - 1] == ')')
        end--;
    bool blank = false;
    for (int i = paren + 1; i < end; i++) {
        char c = address[i];
        if (c == '\\' && i + 1 < end)
            c = address[++i];
        else if (is_space(c)) {
            blank = true;
            continue;
        }
        if (blank && o.n > 0)
            put(o, ' ');
        blank = false;
        put(o, c);
    }
}
