/*
 * text.h - in-place text helpers, the INI line splitter and section finder,
 * the quoted-token scanner, path composition and wildcard matching.
 *
 * Pure code (no Windows header).  Strings are 8-bit and NUL-terminated.
 * Blanks are space, tab, LF, VT, FF and CR; a byte with the high bit set is
 * never a blank.  Every output is bounded by the size the caller passes and
 * always NUL-terminated (sizes count the NUL).
 */
#ifndef CV_SUPPORT_TEXT_H
#define CV_SUPPORT_TEXT_H

#include <cstddef>
#include <cstdio>

/* Remove every CR and LF at the end of text, in any mix. */
void trim_line_end(char *text);
/* First character that is not a blank (the NUL if there is none). */
char *skip_blanks(char *text);
const char *skip_blanks(const char *text);
/* Remove trailing LF, CR, space and tab (not VT or FF). */
void trim_trailing_blanks(char *text);

/*
 * Split an INI line at the first separator: key and value trimmed, a "#"
 * anywhere starts a comment, one pair of surrounding double quotes is taken
 * off the value.  Only the first 179 characters of line are looked at.
 * 1 when the separator was found and both outputs written (cut to their
 * sizes), 0 otherwise with both outputs untouched (also for a size of 0).
 */
int split_ini_line(const char *line, char *key, size_t key_size, char *value, size_t value_size,
                   char separator);

/*
 * Position f after the header "[name]" (case ignored, "[" in column 1),
 * searching from the top of the file.  Lines are judged on their first 179
 * characters; the rest of a longer line is passed over.  1 when found, 0 at
 * end of file.
 */
int find_ini_section(FILE *f, const char *name);

/*
 * Scan one token of text from index start: separators skip, double quotes
 * group (backslash escapes inside), terminators (or NULL) are one-character
 * tokens.  The token goes to out (at most out_size - 1 characters, the rest
 * of a longer token is passed over; with out_size 0, out may be NULL and
 * nothing is written).  Returns the index to continue from, 0 when nothing
 * but separators remained (or start is outside the text), -1 for an
 * unclosed quote.
 */
int scan_token(const char *text, const char *separators, const char *terminators, char *out,
               size_t out_size, int start);

/*
 * out := directory "\" name, without the backslash when directory is empty
 * or ends with "\", "/" or ":".  Returns out, or NULL (out empty) when the
 * result does not fit out_size.
 */
char *make_path(char *out, size_t out_size, const char *directory, const char *name);

/* "?" one character, "*" any run, others equal ignoring case; 1 or 0. */
int wildcard_match(const char *pattern, const char *name);

#endif
