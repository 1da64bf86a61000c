/*
 * pickup_parse.h - a file of the pickup folder read as a message and its
 * envelope.  Pure text work, no Windows header.
 *
 * Envelope: leading "X-Sender:" and "X-Receiver:" lines (the form .NET's
 * SpecifiedPickupDirectory writes, one X-Receiver per recipient, Bcc ones
 * included) give the sender and the recipients and are removed.  What
 * they leave out comes from the header: the sender from "Sender:", else
 * the first mailbox of "From:"; the recipients from every "To:", "Cc:" and
 * "Bcc:".  A "Bcc:" field is always removed from the message.  Recipients
 * named twice are queued once.
 *
 * Dot-stuffing: .NET Framework writes pickup files as they would go over
 * SMTP, every line that begins with "." doubled; .NET since Core 3.0,
 * Mono and other writers do not.  A file with the X-Sender/X-Receiver
 * envelope in which no line begins with a single "." (no line ".x" or
 * "."; a doubled writer never leaves one) is read back as stuffed: one
 * leading "." of each line is dropped.  Every other file keeps its lines.
 *
 * Line ends become CRLF, a bare CR or LF being a line end as in the SMTP
 * door (a file with LF line ends is common), and the
 * message ends with CRLF; the Received field, Date and Message-ID are the
 * caller's (stamp.h).  Refused, with the reason: an
 * empty file, a NUL byte, a file that does not begin with a header field,
 * a header line that is neither a field nor a continuation, a second
 * X-Sender, an envelope line without an address, no sender, no recipient.
 */
#ifndef CV_HOST_INTAKE_PICKUP_PARSE_H
#define CV_HOST_INTAKE_PICKUP_PARSE_H

#include <cstddef>
#include <string>
#include <vector>

struct pickup_message {
    std::string sender;             /* as found: "<>", "a@b", "Name <a@b>" */
    std::vector<std::string> rcpts; /* bare mailboxes, each once */
    std::string text;               /* the message to queue */
    bool envelope_lines = false;    /* X-Sender/X-Receiver were there */
    bool unstuffed = false;         /* leading dots were undoubled */
};

/* file is taken (moved from); false with the reason in why. */
bool pickup_parse(std::string file, pickup_message &out, char *why, size_t why_size);

#endif
