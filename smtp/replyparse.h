/*
 * replyparse.h - the grammar of one SMTP reply line, as a pure judgement.
 *
 * A reply line counts only when it begins with three digits, the first
 * 2 to 5, followed by a blank, a "-" (more lines follow) or the line end
 * (RFC 5321 section 4.2), and when it arrived whole, with its line feed.
 * Anything else is not a reply: the caller treats it like a failed read.
 *
 * No Windows header and no I/O: it builds natively, for the sanitizers and
 * the fuzzer.  The judgement looks at the bytes given, NULs included, and
 * never past length.
 */
#ifndef CV_SMTP_REPLYPARSE_H
#define CV_SMTP_REPLYPARSE_H

#include <cstddef>

struct reply_line {
    int well_formed; /* 1 when the line is a reply line by the grammar */
    int code;        /* 200 to 599 when well formed, else 0 */
    int more;        /* 1 when a "-" says more lines of the reply follow */
    size_t text;     /* offset of the text after the code and its mark */
};

/*
 * Judge one line as read, line end included ("250-SIZE 1000\r\n").  A line
 * without its line feed (cut off by a close) is not well formed.  Returns
 * out->well_formed.
 */
int reply_line_parse(const char *line, size_t length, reply_line *out);

/* The class of a well-formed code: 2 to 5; 0 for a code of 0. */
inline int reply_class(int code)
{
    return code / 100;
}

#endif
