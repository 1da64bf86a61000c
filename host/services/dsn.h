/*
 * dsn.h - delivery reports: RFC 3464 multipart/report messages (text part,
 * message/delivery-status part, the original message's headers) for the
 * recipients of a job that failed for good.  Pure, no Windows header.
 */
#ifndef CV_HOST_DSN_H
#define CV_HOST_DSN_H

#include <string>
#include <vector>

struct dsn_recipient {
    std::string address;
    std::vector<std::string> texts; /* replies and messages of the last attempt */
    bool expired = false;           /* gave up after the maximum age */
};

struct dsn_input {
    std::string mta;    /* reporting host name (MYNAME) */
    std::string sender; /* envelope sender: the report's addressee */
    std::string job_id;
    std::string arrival;  /* RFC 5322 date of submission */
    std::string now;      /* RFC 5322 date of the report */
    std::string boundary; /* unique in the message */
    std::vector<std::string> job_texts;
    std::vector<dsn_recipient> recipients;
    std::string headers; /* the original header block, CRLF lines */
};

/* The report, CRLF line ends. */
std::string build_dsn(const dsn_input &in);

/* "5.1.1" from a reply such as "550 5.1.1 no such user", else "5.0.0" for
   a 5xx reply, "4.0.0" for a 4xx one (a temporary failure that ran out of
   time), and "5.0.0" for any other text. */
std::string dsn_status(const std::string &text, bool expired);

#endif
