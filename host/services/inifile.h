/*
 * inifile.h - the host's view of "CORVANE.INI" text: reading one key of a
 * section, and replacing one section's body while every other line stays
 * as it was.  Pure, no Windows header; the file I/O lives in services.
 *
 * Sections begin with a line whose first character is "[" and end before
 * the next such line.  Keys are "KEY : value" lines (split at the first
 * ":"), matched case-insensitively; "#" starts a comment line.
 */
#ifndef CV_HOST_INIFILE_H
#define CV_HOST_INIFILE_H

#include <string>
#include <vector>

/* The value of key in section ("GENERAL" or "[GENERAL]"); the last line
   wins.  Blanks around it and one pair of enclosing quotes are removed.
   false when the key is not there. */
bool ini_get(const std::string &ini, const char *section, const char *key, std::string &value);

/* Every value of a key that may be given several times, in file order. */
std::vector<std::string> ini_get_all(const std::string &ini, const char *section, const char *key);

/* true when the text has the section. */
bool ini_has_section(const std::string &ini, const char *section);

/* Replace the body of section (its header line stays; the blank lines that
   separate it from the next section stay) with the lines of body, written
   with the file's own line end (CRLF when the file uses it).  A missing
   section is appended at the end.  Returns the new text. */
std::string ini_replace_text(const std::string &ini, const char *section, const std::string &body);

/* Set one key of section to "key : value": the key's first line is
   replaced and its later lines dropped, or the line is added after the
   section's last non-blank line (the section is appended when missing).
   Every other line stays as it was.  Returns the new text. */
std::string ini_set_key(const std::string &ini, const char *section, const char *key,
                        const std::string &value);

#endif
