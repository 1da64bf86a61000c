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

/* The Message-ID header a message lacks, made once when it is queued (so
   every attempt carries the same one; some smart hosts refuse a message
   without it): "Message-ID: <ID.CREATED@DOMAIN>" with the message's own
   line end, or "" when its header block holds one. */
std::string message_id_line(const std::string &msg, const char *id, long long created,
                            const char *domain);

#endif
