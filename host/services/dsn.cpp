/*
 * dsn.cpp - RFC 3464 delivery reports.
 */
#include "host/services/dsn.h"

namespace
{
bool digit(char c)
{
    return c >= '0' && c <= '9';
}

bool has_reply_code(const std::string &t)
{
    return t.size() >= 3 && digit(t[0]) && digit(t[1]) && digit(t[2]) &&
           (t.size() == 3 || t[3] == ' ' || t[3] == '-');
}

void add(std::string &out, const std::string &text)
{
    out += text;
    out += "\r\n";
}

/* The envelope sender as an address for "To:" (the null path is never
   written to; the caller does not build a report for it). */
std::string angle(const std::string &a)
{
    if (!a.empty() && a.front() == '<')
        return a;
    return "<" + a + ">";
}
std::string bare(const std::string &a)
{
    if (a.size() >= 2 && a.front() == '<' && a.back() == '>')
        return a.substr(1, a.size() - 2);
    return a;
}
} // namespace

std::string dsn_status(const std::string &text, bool expired)
{
    /* An enhanced status code right after the reply code wins. */
    if (has_reply_code(text) && text.size() > 9) {
        size_t i = 4;
        size_t s = i;
        if ((text[i] == '2' || text[i] == '4' || text[i] == '5') && text[i + 1] == '.') {
            i += 2;
            size_t d1 = i;
            while (i < text.size() && digit(text[i]) && i - d1 < 3)
                i++;
            if (i > d1 && i < text.size() && text[i] == '.') {
                size_t d2 = ++i;
                while (i < text.size() && digit(text[i]) && i - d2 < 3)
                    i++;
                if (i > d2 && (i == text.size() || text[i] == ' '))
                    return expired && text[s] == '4' ? "4.4.7" : text.substr(s, i - s);
            }
        }
    }
    if (expired)
        return "4.4.7";
    if (has_reply_code(text) && text[0] == '4')
        return "4.0.0";
    return "5.0.0";
}

std::string build_dsn(const dsn_input &in)
{
    std::string out;
    const std::string b = in.boundary;
    add(out, "From: Mail Delivery System <MAILER-DAEMON@" + in.mta + ">");
    add(out, "To: " + angle(in.sender));
    add(out, "Subject: Delivery Status Notification (Failure)");
    add(out, "Date: " + in.now);
    add(out, "Message-ID: <" + in.job_id + "." + b + "@" + in.mta + ">");
    add(out, "Auto-Submitted: auto-replied");
    add(out, "MIME-Version: 1.0");
    add(out, "Content-Type: multipart/report; report-type=delivery-status;");
    add(out, "\tboundary=\"" + b + "\"");
    add(out, "");
    add(out, "This is a MIME-encapsulated delivery report.");
    add(out, "");

    add(out, "--" + b);
    add(out, "Content-Type: text/plain; charset=us-ascii");
    add(out, "");
    add(out, "Your message (queue job " + in.job_id + ") could not be delivered to the");
    add(out, "following recipients:");
    add(out, "");
    for (const dsn_recipient &r : in.recipients) {
        add(out, "  " + bare(r.address));
        if (r.expired)
            add(out, "    the message could not be delivered before it reached its maximum age");
        for (const std::string &t : r.texts)
            add(out, "    " + t);
    }
    if (!in.job_texts.empty()) {
        add(out, "");
        add(out, "Reported for the whole message:");
        for (const std::string &t : in.job_texts)
            add(out, "    " + t);
    }
    add(out, "");

    add(out, "--" + b);
    add(out, "Content-Type: message/delivery-status");
    add(out, "");
    add(out, "Reporting-MTA: dns; " + in.mta);
    add(out, "X-Queue-ID: " + in.job_id);
    if (!in.arrival.empty())
        add(out, "Arrival-Date: " + in.arrival);
    for (const dsn_recipient &r : in.recipients) {
        add(out, "");
        /* The last SMTP reply is the diagnostic; the job's texts stand in
           when the recipient has none of its own. */
        std::string diag;
        for (const std::string &t : r.texts)
            if (has_reply_code(t))
                diag = t;
        if (diag.empty())
            for (const std::string &t : in.job_texts)
                if (has_reply_code(t))
                    diag = t;
        add(out, "Final-Recipient: rfc822; " + bare(r.address));
        add(out, "Action: failed");
        add(out, "Status: " + dsn_status(diag, r.expired));
        if (!diag.empty())
            add(out, "Diagnostic-Code: smtp; " + diag);
        add(out, "Last-Attempt-Date: " + in.now);
    }
    add(out, "");

    add(out, "--" + b);
    add(out, "Content-Type: text/rfc822-headers");
    add(out, "");
    out += in.headers;
    if (!in.headers.empty() && in.headers.back() != '\n')
        out += "\r\n";
    add(out, "");
    add(out, "--" + b + "--");
    return out;
}
