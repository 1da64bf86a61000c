/*
 * hostlist.h - the smart host list of the Host setting: an ordered,
 * comma-separated list of host[:port] (an IPv6 address in brackets,
 * "[2001:db8::1]:587").  Pure code (no Windows header).
 */
#ifndef CV_SUPPORT_HOSTLIST_H
#define CV_SUPPORT_HOSTLIST_H

#include <cstddef>

enum { HOSTLIST_MAX = 8, HOSTLIST_NAME_SIZE = 256 };

struct smart_host {
    char name[HOSTLIST_NAME_SIZE]; /* without brackets */
    int port;                      /* 0: none given, Server_Port applies */
};

struct host_list {
    smart_host hosts[HOSTLIST_MAX];
    int count;
};

/*
 * Parse text into list.  1 when every item is a name with an optional
 * port of 1 to 65535; 0 otherwise, with why (why_size bytes) saying which
 * item and what is wrong, and list holding the items before it.  Blanks
 * around items are dropped; an empty text is an empty list (1).  More
 * than HOSTLIST_MAX items, an empty item, a control character or a blank
 * inside a name are refused.
 */
int parse_host_list(const char *text, host_list *list, char *why, size_t why_size);

#endif
