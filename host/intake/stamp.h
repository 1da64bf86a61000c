/*
 * stamp.h - what the host adds to a message it takes in, for both doors:
 * a Received: field at the top (the trace of where it came from), and,
 * as a submission agent does, Message-ID and Date when the header has
 * none (RFC 6409 section 8).  Nothing else in the message changes; Bcc
 * stays (the client chose the recipients).  Pure, no Windows header.
 *
 * Line ends: every bare LF and every bare CR in the message becomes CRLF
 * before it is queued.  A bare line end is what the 2023 smuggling
 * attacks hide a second message's end in; as a real line end it is plain
 * text to every later hop (the relay dot-stuffs each line it sends), so
 * it can no longer end the message anywhere.
 */
#ifndef CV_HOST_INTAKE_STAMP_H
#define CV_HOST_INTAKE_STAMP_H

#include <cstddef>
#include <cstdint>
#include <string>

struct stamp_facts {
    const char *by = "";          /* this host's name (MYNAME) */
    const char *helo = nullptr;   /* the client's EHLO/HELO name; NULL: none (pickup) */
    const char *client = nullptr; /* the client's address; NULL: a local file */
    const char *with = "ESMTP"; /* RFC 3848 protocol: ESMTP, ESMTPS, ESMTPA, ESMTPSA, or "local" */
    const char *tls = nullptr;  /* "TLS1.2" when the session was encrypted */
    const char *auth = nullptr; /* the account that logged in; NULL: none */
    const char *via = nullptr;  /* an extra comment ("pickup folder") or NULL */
    const char *version = "";   /* the product's version for the comment */
    const char *date = "";      /* this moment, an RFC 5322 date text */
    const char *unique = "";    /* a text unique to this message (Message-ID's left part) */
    const char *id_domain = ""; /* Message-ID's right part; "" means by */
};

/* Turn every bare CR and bare LF of msg into CRLF, in place. */
void stamp_line_ends(std::string &msg);

/* The header's end in msg (the index just past the blank line that ends
   it, or msg.size() when there is no body). */
size_t stamp_header_end(const std::string &msg);

/* true when the header (msg up to header_end) has a field of that name. */
bool stamp_has_field(const std::string &msg, size_t header_end, const char *name);

/* msg with CRLF line ends (as stamp_line_ends), a Received: field first and
   Message-ID and Date added at the header's end when missing. */
std::string stamp_message(std::string msg, const stamp_facts &f);

/* Texts from outside (a client's EHLO name) as a comment's or a domain's
   safe form: printable ASCII without "(", ")", "\\", "<" or ">", at most
   size - 1 characters. */
void stamp_safe_text(const char *in, char *out, size_t size);

#endif
