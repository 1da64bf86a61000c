/*
 * msginput.h - what the queue accepts as a submitted message.  Pure, no
 * Windows header.
 */
#ifndef CV_HOST_MSGINPUT_H
#define CV_HOST_MSGINPUT_H

#include <cstddef>
#include <string>

/* Larger than any message a mail host takes from the outside, small enough
   that one message held in memory does not starve the host. */
enum { MESSAGE_LIMIT_MB = 256 };

/* Refuse a message with a NUL byte (why names the first line holding
   one: the module's line handling would cut the line there), and turn CR
   line ends into CRLF when the text holds no LF at all (a file from a
   system that ends lines with CR alone would otherwise be one line).
   false with a reason in why. */
bool message_input(std::string &msg, char *why, size_t why_size);

/* Whether the message opens with a header field ("Name: ...", a name of
   printable characters other than ':' and blank); a text that does not
   would have the Received line the module puts above it run into its
   first lines. */
bool message_has_header(const std::string &msg);
/* Give a message without a header section one: From (the sender, or
   MAILER-DAEMON for the null path), Date, Message-ID, then the blank line
   that ends it (unless the text opens with a blank line already). */
void message_add_header(std::string &msg, const char *sender, const char *date,
                        const char *message_id);

#endif
