/*
 * httpmsg.h - the text side of the TCP library's HTTPS client: splitting
 * an https:// address, the status line, the headers the client acts on,
 * and chunk sizes.  Pure code (no Windows header), so it is also tested
 * natively.  Outputs are bounded and NUL-terminated.
 */
#ifndef CV_TCPIP_HTTPMSG_H
#define CV_TCPIP_HTTPMSG_H

#include <cstddef>

enum { HTTP_HOST_SIZE = 256, HTTP_PATH_SIZE = 1024 };

struct http_url {
    char host[HTTP_HOST_SIZE]; /* without brackets for an IPv6 address */
    int port;                  /* 443 unless given */
    char path[HTTP_PATH_SIZE]; /* "/" at least; the query stays in it */
};

/* "https://host[:port][/path]" (IPv6 in brackets); no user part, no
   fragment, no control characters or blanks.  1, or 0 when it is not such
   an address. */
int http_parse_url(const char *url, http_url *u);

/* "HTTP/1.x NNN reason": 1 with the status, 0 when the line is not one. */
int http_status_line(const char *line, int *status);

/* For a header line "Name: value" whose name is name (case ignored): 1 with
   the trimmed value in out (cut to size), else 0. */
int http_header(const char *line, const char *name, char *out, size_t size);

/* A decimal Content-Length up to 2^31 - 1, or -1 when the text is not one. */
long http_content_length(const char *text);

/* The size of a chunk from its size line (hex digits, then optional ";"
   extensions and the line end); -1 when the line is not one or the size
   passes 2^31 - 1. */
long http_chunk_size(const char *line);

#endif
