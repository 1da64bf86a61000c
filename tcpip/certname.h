/*
 * certname.h - how a server name is compared with a DNS name from a
 * certificate: case ignored, one trailing dot ignored, and "*." standing
 * for exactly one left-most label.  Pure text work, no Windows header, so
 * the native build tests and fuzzes it.
 */
#ifndef CV_TCPIP_CERTNAME_H
#define CV_TCPIP_CERTNAME_H

#include <cstddef>

enum { CERT_NAME_SIZE = 256 /* a host name of up to 255 characters and the NUL */ };

/* name in lower case without its trailing dot into out (size bytes).  false
   (out empty) when it does not fit: a cut name must never match. */
bool cert_name_normalise(char *out, size_t size, const char *name);

/* pattern (a certificate's DNS name, any case) against name, which is
   already normalised.  A wildcard needs at least two labels after "*."
   ("*.com" matches nothing). */
bool cert_dns_matches(const char *pattern, const char *name);

#endif
