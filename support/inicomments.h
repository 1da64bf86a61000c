/*
 * inicomments.h - the comment lines of an INI section, kept when the
 * section is written anew from the settings (an administrator's notes on
 * a setting stay beside it).
 *
 * Pure code (no Windows header).
 */
#ifndef CV_SUPPORT_INICOMMENTS_H
#define CV_SUPPORT_INICOMMENTS_H

#include <cstddef>

/*
 * old_section: the lines of the section as the file has them (its header
 * left out), new_lines: the section written anew, both LF- or CRLF-ended.
 * Writes into out (out_size bytes, NUL-terminated) the new lines with each
 * block of comment lines (first non-blank character '#' or ';') of the
 * old section put back above the line of the key it stood above (keys
 * compared without case, up to ':' or '='); a block whose key is no longer
 * written, and the comments after the last key, go at the end. Returns the
 * length written, or -1 when out is too small (out is then empty).
 */
long ini_keep_comments(const char *old_section, const char *new_lines, char *out, size_t out_size);

#endif
