/*
 * text.cpp - in-place text helpers, the INI line splitter and section
 * finder, the quoted-token scanner, path composition and wildcard matching.
 */
#include "support/text.h"

#include <cctype>
#include <cstring>

namespace
{
/* INI lines are judged on their first 179 characters. */
constexpr size_t INI_LINE_MAX = 179;

bool is_blank(char c)
{
    /* Spelled out so that bytes with the high bit set never count, whatever
       the locale says. */
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_trailing_blank(char c)
{
    return c == '\n' || c == '\r' || c == ' ' || c == '\t';
}

int upper(char c)
{
    return std::toupper(static_cast<unsigned char>(c));
}

bool same_text_ignoring_case(const char *a, const char *b)
{
    while (*a && *b && upper(*a) == upper(*b)) {
        a++;
        b++;
    }
    return *a == 0 && *b == 0;
}

/* Copy at most size - 1 characters of text and a NUL. */
void copy_cut(char *out, size_t size, const char *text)
{
    size_t n = std::strlen(text);
    if (n >= size)
        n = size - 1;
    std::memcpy(out, text, n);
    out[n] = 0;
}

/* Token output that never grows past its buffer; excess is passed over. */
struct token_out {
    char *out;
    size_t size;
    size_t used;

    void put(char c)
    {
        if (size && used + 1 < size)
            out[used++] = c;
    }
    void finish()
    {
        if (size)
            out[used] = 0;
    }
};

enum scan_state { SCAN_BEFORE, SCAN_PLAIN, SCAN_QUOTED, SCAN_ESCAPED };

bool is_one_of(char c, const char *set)
{
    return set && c && std::strchr(set, c);
}
} // namespace

void trim_line_end(char *text)
{
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n'))
        n--;
    text[n] = 0;
}

char *skip_blanks(char *text)
{
    while (is_blank(*text))
        text++;
    return text;
}

const char *skip_blanks(const char *text)
{
    while (is_blank(*text))
        text++;
    return text;
}

void trim_trailing_blanks(char *text)
{
    size_t n = std::strlen(text);
    while (n > 0 && is_trailing_blank(text[n - 1]))
        n--;
    text[n] = 0;
}

/*
 * split_ini_line - key and value of "key <sep> value # comment".
 */
int split_ini_line(const char *line, char *key, size_t key_size, char *value, size_t value_size,
                   char separator)
{
    if (!line || !key || !value || key_size == 0 || value_size == 0)
        return 0;

    char copy[INI_LINE_MAX + 1];
    size_t n = strnlen(line, INI_LINE_MAX);
    std::memcpy(copy, line, n);
    copy[n] = 0;

    /* A "#" starts a comment even inside quotes: values never hold one. */
    char *hash = std::strchr(copy, '#');
    if (hash)
        *hash = 0;

    char *sep = separator ? std::strchr(copy, separator) : nullptr;
    if (!sep)
        return 0;
    *sep = 0;

    char *k = copy;
    trim_trailing_blanks(k);
    k = skip_blanks(k);

    char *v = sep + 1;
    trim_trailing_blanks(v);
    v = skip_blanks(v);
    if (*v == '"') {
        /* Drop the opening quote and, when there is one, the closing quote;
           a lone quote leaves an empty value. */
        v++;
        size_t vn = std::strlen(v);
        if (vn > 0 && v[vn - 1] == '"')
            v[vn - 1] = 0;
    }

    copy_cut(key, key_size, k);
    copy_cut(value, value_size, v);
    return 1;
}

/* One line of f into line (at most size - 1 characters kept, the rest of a
   longer line passed over).  False at end of file. */
static bool read_ini_line(FILE *f, char *line, size_t size)
{
    size_t n = 0;
    int c = std::fgetc(f);
    if (c == EOF)
        return false;
    while (c != EOF && c != '\n') {
        if (n + 1 < size)
            line[n++] = static_cast<char>(c);
        c = std::fgetc(f);
    }
    line[n] = 0;
    return true;
}

/*
 * find_ini_section - position f after "[name]".  A line longer than the
 * buffer counts once: its tail is passed over, never read as a line of its
 * own, so text inside a long value cannot pose as a header.
 */
int find_ini_section(FILE *f, const char *name)
{
    if (!f || !name)
        return 0;
    std::rewind(f);

    char line[INI_LINE_MAX + 1];
    while (read_ini_line(f, line, sizeof line)) {
        if (line[0] != '[')
            continue;
        trim_line_end(line);
        /* The last character is taken as the closing bracket, whatever it is. */
        size_t n = std::strlen(line);
        line[n - 1] = 0;
        const char *text = n >= 2 ? line + 1 : "";
        if (same_text_ignoring_case(text, name))
            return 1;
    }
    return 0;
}

/*
 * scan_token - one word or quoted string of text, from index start.
 */
int scan_token(const char *text, const char *separators, const char *terminators, char *out,
               size_t out_size, int start)
{
    token_out tok = {out, out ? out_size : 0, 0};
    if (!text || start < 0 || static_cast<size_t>(start) > std::strlen(text)) {
        tok.finish();
        return 0;
    }

    scan_state state = SCAN_BEFORE;
    int i = start;
    int result = 0;
    bool done = false;
    for (; text[i] && !done; i++) {
        char c = text[i];
        switch (state) {
        case SCAN_BEFORE:
            if (c == '"') {
                state = SCAN_QUOTED;
            } else if (is_one_of(c, separators)) {
                /* skip */
            } else {
                tok.put(c);
                if (is_one_of(c, terminators)) {
                    result = i + 1;
                    done = true;
                } else {
                    state = SCAN_PLAIN;
                }
            }
            break;
        case SCAN_PLAIN:
            if (is_one_of(c, separators)) {
                result = i + 1;
                done = true;
            } else if (is_one_of(c, terminators)) {
                /* The terminator is the next call's token. */
                result = i;
                done = true;
            } else {
                tok.put(c);
            }
            break;
        case SCAN_QUOTED:
            if (c == '"') {
                result = i + 1;
                done = true;
            } else if (c == '\\') {
                state = SCAN_ESCAPED;
            } else {
                tok.put(c);
            }
            break;
        case SCAN_ESCAPED:
            tok.put(c);
            state = SCAN_QUOTED;
            break;
        }
    }
    if (!done) {
        if (state == SCAN_BEFORE)
            result = 0;
        else if (state == SCAN_PLAIN)
            result = i;
        else
            result = -1;
    }
    tok.finish();
    return result;
}

/*
 * make_path - directory and name joined by one backslash where needed.
 */
char *make_path(char *out, size_t out_size, const char *directory, const char *name)
{
    if (!out || out_size == 0)
        return nullptr;
    if (!directory)
        directory = "";
    if (!name)
        name = "";
    size_t dl = std::strlen(directory);
    size_t nl = std::strlen(name);
    char last = dl ? directory[dl - 1] : 0;
    size_t sep = (dl == 0 || last == '\\' || last == '/' || last == ':') ? 0 : 1;
    if (dl + sep + nl >= out_size) {
        out[0] = 0;
        return nullptr;
    }
    /* Name first, then directory: either may be out itself. */
    std::memmove(out + dl + sep, name, nl + 1);
    std::memmove(out, directory, dl);
    if (sep)
        out[dl] = '\\';
    return out;
}

/*
 * wildcard_match - "?" and "*" over the whole name, ignoring case.  A
 * mismatch after a star retries that star with one more character, so the
 * cost stays at most pattern length times name length.
 */
int wildcard_match(const char *pattern, const char *name)
{
    if (!pattern || !name)
        return 0;
    const char *p = pattern;
    const char *n = name;
    const char *star = nullptr; /* pattern position after the last star */
    const char *star_name = nullptr;
    while (*n) {
        if (*p == '*') {
            while (*p == '*')
                p++;
            if (!*p)
                return 1;
            star = p;
            star_name = n;
        } else if (*p && (*p == '?' || upper(*p) == upper(*n))) {
            p++;
            n++;
        } else if (star) {
            p = star;
            n = ++star_name;
        } else {
            return 0;
        }
    }
    while (*p == '*')
        p++;
    return *p == 0;
}
