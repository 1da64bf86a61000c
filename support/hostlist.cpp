/*
 * hostlist.cpp - parsing the Host setting into its ordered smart hosts.
 */
#include "support/hostlist.h"

#include <cstdio>
#include <cstring>

namespace
{
bool blank(char c)
{
    return c == ' ' || c == '\t';
}

/* "name", "name:port", "[v6]" or "[v6]:port" in item (length n) into h. */
bool parse_item(const char *item, size_t n, smart_host *h, char *why, size_t why_size)
{
    const char *end = item + n;
    const char *name = item;
    const char *name_end = end;
    const char *port = nullptr;
    if (*item == '[') {
        const char *close = static_cast<const char *>(memchr(item, ']', n));
        if (!close) {
            snprintf(why, why_size, "'%.*s' has no closing ']'", static_cast<int>(n), item);
            return false;
        }
        name = item + 1;
        name_end = close;
        if (close + 1 < end) {
            if (close[1] != ':') {
                snprintf(why, why_size, "'%.*s' has text after ']'", static_cast<int>(n), item);
                return false;
            }
            port = close + 2;
        }
    } else {
        /* one colon is a port; more than one is a bare IPv6 address */
        const char *colon = static_cast<const char *>(memchr(item, ':', n));
        if (colon && !memchr(colon + 1, ':', static_cast<size_t>(end - colon - 1))) {
            name_end = colon;
            port = colon + 1;
        }
    }
    size_t len = static_cast<size_t>(name_end - name);
    if (len == 0 || len >= sizeof h->name) {
        snprintf(why, why_size, "'%.*s' has %s", static_cast<int>(n), item,
                 len ? "a name too long" : "no name");
        return false;
    }
    for (const char *p = name; p < name_end; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x21 || c == 0x7F || c == ',') {
            snprintf(why, why_size, "'%.*s' holds a blank or control character",
                     static_cast<int>(n), item);
            return false;
        }
    }
    memcpy(h->name, name, len);
    h->name[len] = 0;
    h->port = 0;
    if (port) {
        long v = 0;
        int digits = 0;
        for (const char *p = port; p < end; p++, digits++) {
            if (*p < '0' || *p > '9' || digits > 5) {
                digits = 0;
                break;
            }
            v = v * 10 + (*p - '0');
        }
        if (digits == 0 || v < 1 || v > 65535) {
            snprintf(why, why_size, "'%.*s' has no port number from 1 to 65535",
                     static_cast<int>(n), item);
            return false;
        }
        h->port = static_cast<int>(v);
    }
    return true;
}
} // namespace

int parse_host_list(const char *text, host_list *list, char *why, size_t why_size)
{
    list->count = 0;
    if (why_size)
        why[0] = 0;
    const char *p = text ? text : "";
    while (blank(*p))
        p++;
    if (!*p)
        return 1;
    for (;;) {
        const char *comma = strchr(p, ',');
        const char *end = comma ? comma : p + strlen(p);
        const char *a = p, *b = end;
        while (a < b && blank(*a))
            a++;
        while (b > a && blank(b[-1]))
            b--;
        if (a == b) {
            snprintf(why, why_size, "item %d of the list is empty", list->count + 1);
            return 0;
        }
        if (list->count == HOSTLIST_MAX) {
            snprintf(why, why_size, "it names more than %d smart hosts", HOSTLIST_MAX);
            return 0;
        }
        if (!parse_item(a, static_cast<size_t>(b - a), &list->hosts[list->count], why, why_size))
            return 0;
        list->count++;
        if (!comma)
            return 1;
        p = comma + 1;
    }
}
