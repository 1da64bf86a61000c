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
/* The header section for a message without one, to be written ahead of
   it: From (the sender, or MAILER-DAEMON for the null path), Date, the
   Message-ID line (message_id_line), then the blank line that ends it
   (unless the text opens with a blank line already). */
std::string message_made_header(const std::string &msg, const char *sender, const char *date,
                                const std::string &message_id_line);

/* The Message-ID header a message lacks, made once when it is queued (so
   every attempt carries the same one; some smart hosts refuse a message
   without it): "Message-ID: <ID.CREATED@DOMAIN>" with the message's own
   line end, or "" when its header block holds one. */
std::string message_id_line(const std::string &msg, const char *id, long long created,
                            const char *domain);

#endif
