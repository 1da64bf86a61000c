/*
 * netaddr.h - client addresses of the mail intake: IPv4 and IPv6 texts,
 * address ranges (CIDR) and listening points ("127.0.0.1:25",
 * "[::1]:25").  Pure, no Windows header.
 *
 * An address is kept as 16 bytes: IPv6 as it is, IPv4 as the IPv4-mapped
 * IPv6 address (::ffff:a.b.c.d), so a rule for 127.0.0.1 also matches a
 * client that reached an IPv6 listener through a mapped address.
 */
#ifndef CV_HOST_INTAKE_NETADDR_H
#define CV_HOST_INTAKE_NETADDR_H

#include <cstddef>

struct net_addr {
    unsigned char b[16];
    bool v4; /* written as IPv4 */
};

/* "192.0.2.1" or "2001:db8::1" (no brackets, no zone); false otherwise. */
bool net_parse_addr(const char *text, net_addr &out);
/* The address as text ("192.0.2.1", "2001:db8::1"); out at least 46 bytes. */
void net_format_addr(const net_addr &a, char *out, size_t size);

struct net_range {
    net_addr base; /* host bits cleared */
    int bits;      /* prefix length over the 16 bytes (IPv4 /n is 96 + n) */
};

/* "10.0.0.0/8", "::1", "fd00::/8", "192.0.2.7"; a single address is a
   full-length range.  Host bits set below the prefix are refused, so a
   typo such as 10.0.0.1/8 is not taken for something else. */
bool net_parse_range(const char *text, net_range &out);
bool net_in_range(const net_addr &a, const net_range &r);
/* "10.0.0.0/8", or the address alone for a full-length range. */
void net_format_range(const net_range &r, char *out, size_t size);

/* A listening point "127.0.0.1:25", "[::1]:25", "0.0.0.0:587", "[::]:25";
   the port 1 to 65535.  addr_out (46 bytes) gets the address without
   brackets. */
bool net_parse_listen(const char *text, char *addr_out, size_t addr_size, int &port);

#endif
