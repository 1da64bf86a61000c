/*
 * caps.h - pure judgements of SMTP reply lines: the continuation mark and
 * the capability flags an EHLO extension line announces.
 *
 * No Windows header, no I/O: the session code feeds lines read from the
 * connection, and the native build tests these with sanitizers.
 */
#ifndef CV_SMTP_CAPS_H
#define CV_SMTP_CAPS_H

/* 1 when line begins with a decimal digit and its fourth character is "-". */
int reply_line_continues(const char *line);

/*
 * The CAP_* bits one EHLO extension line (as read, code included, e.g.
 * "250-AUTH LOGIN CRAM-MD5\r\n") announces.  The keyword text starts after
 * the first four characters, blanks skipped.  CRAM-MD5 is left out when
 * connflags holds bit 16.  0 for a line of fewer than four characters.
 */
unsigned ehlo_line_caps(const char *line, unsigned connflags);

/* Reply size bounds: a reply running past either is a read failure. */
enum { REPLY_MAX_LINES = 1000, REPLY_MAX_BYTES = 65536 };

#endif
