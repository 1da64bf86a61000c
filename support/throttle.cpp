/*
 * throttle.cpp - the throttle reply patterns and the verdict on a reply.
 */
#include "support/throttle.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "support/text.h"

namespace
{
const throttle_pattern k_shipped[] = {
    {"432", "4.3.2", "*"},                 /* concurrent connections limit */
    {"421", "4.7.*", "*"},                 /* throttled, try later */
    {"450", "4.2.1", "*limit*"},           /* an organisation's rate limit ... */
    {"450", "4.2.1", "*rate*"},            /* ... (a busy mailbox is the recipient's) */
    {"550", "5.4.5", "*"},                 /* daily sending limit */
    {"554", "5.2.0", "*SubmissionQuota*"}, /* recipients per day exceeded */
};

/* The next blank-separated word of *p into out; false when none is left. */
bool next_word(const char **p, char *out, size_t size)
{
    const char *s = skip_blanks(*p);
    size_t n = 0;
    while (s[n] && s[n] != ' ' && s[n] != '\t')
        n++;
    if (n == 0)
        return false;
    snprintf(out, size, "%.*s", static_cast<int>(n), s);
    *p = s + n;
    return true;
}

bool code_pattern(const char *w)
{
    if (strlen(w) != 3)
        return false;
    for (const char *c = w; *c; c++)
        if (!isdigit(static_cast<unsigned char>(*c)) && *c != '?' && *c != '*')
            return false;
    return true;
}

bool contains_nocase(const char *text, const char *word)
{
    size_t n = strlen(word);
    for (; *text; text++)
        if (strncasecmp(text, word, n) == 0)
            return true;
    return false;
}

/* An enhanced status code begins with its class digit and a dot. */
bool looks_enhanced(const char *w)
{
    return (w[0] == '2' || w[0] == '4' || w[0] == '5') && w[1] == '.';
}
} // namespace

void throttle_defaults(throttle_table *t)
{
    t->count = 0;
    for (const throttle_pattern &p : k_shipped)
        t->patterns[t->count++] = p;
}

int throttle_add(throttle_table *t, const char *line, char *why, size_t why_size)
{
    if (why_size)
        why[0] = 0;
    const char *p = line ? line : "";
    char code[16] = "", enhanced[32] = "*";
    if (!next_word(&p, code, sizeof code)) {
        snprintf(why, why_size, "it is empty");
        return 0;
    }
    if (strcasecmp(code, "none") == 0 && !*skip_blanks(p)) {
        t->count = 0;
        return 1;
    }
    if (!code_pattern(code)) {
        snprintf(why, why_size, "'%.20s' is no reply code (three digits, ? or *)", code);
        return 0;
    }
    if (t->count == THROTTLE_MAX) {
        snprintf(why, why_size, "the table holds %d patterns already", THROTTLE_MAX);
        return 0;
    }
    const char *rest = p;
    char word[32];
    if (next_word(&rest, word, sizeof word) && (looks_enhanced(word) || strcmp(word, "*") == 0)) {
        snprintf(enhanced, sizeof enhanced, "%s", word);
        p = rest;
    }
    throttle_pattern &out = t->patterns[t->count];
    snprintf(out.code, sizeof out.code, "%s", code);
    snprintf(out.enhanced, sizeof out.enhanced, "%s", enhanced);
    char text[THROTTLE_TEXT_SIZE];
    snprintf(text, sizeof text, "%s", skip_blanks(p));
    trim_trailing_blanks(text);
    snprintf(out.text, sizeof out.text, "%s", text[0] ? text : "*");
    t->count++;
    return 1;
}

int judge_reply(const throttle_table *t, const char *reply)
{
    const char *p = reply ? reply : "";
    char code[8] = "", enhanced[32] = "";
    if (strlen(p) < 3)
        return RV_MESSAGE;
    snprintf(code, sizeof code, "%.3s", p);
    p += 3;
    if (*p == ' ' || *p == '-')
        p++;
    const char *rest = p;
    char word[32];
    if (next_word(&rest, word, sizeof word) && looks_enhanced(word)) {
        snprintf(enhanced, sizeof enhanced, "%s", word);
        p = rest;
    }
    const char *text = skip_blanks(p);
    if (strcmp(code, "530") == 0) {
        /* the session lacks what the server demands before mail */
        if (contains_nocase(text, "TLS"))
            return RV_NEEDS_TLS;
        return RV_NEEDS_LOGIN;
    }
    for (int i = 0; i < t->count; i++) {
        const throttle_pattern &pt = t->patterns[i];
        if (!wildcard_match(pt.code, code))
            continue;
        if (strcmp(pt.enhanced, "*") != 0 && !wildcard_match(pt.enhanced, enhanced))
            continue;
        if (wildcard_match(pt.text, text))
            return RV_THROTTLE;
    }
    return RV_MESSAGE;
}

int64_t throttle_backoff(int level)
{
    int64_t wait = 60;
    for (int i = 1; i < level && wait < 3600; i++)
        wait *= 2;
    return wait < 3600 ? wait : 3600;
}

void throttle_pattern_text(const throttle_pattern &p, char *out, size_t size)
{
    snprintf(out, size, "%s %s %s", p.code, p.enhanced, p.text);
}
