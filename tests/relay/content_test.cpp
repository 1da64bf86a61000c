/*
 * content_test.cpp - the message data as it goes out: dot-stuffing, line
 * ends, long lines, pieces, and the header repairs.
 */
#include "walk_fixture.h"

namespace
{
/* The data the peer received for the walk's one job, Received header and
   end-of-data line left out. */
std::string data_of(const std::string &transcript, const std::string &id)
{
    std::string head = "DATA\r\n" + received_header(id);
    size_t a = transcript.find(head);
    size_t b = transcript.rfind("\r\n.\r\n");
    if (a == std::string::npos || b == std::string::npos || b < a)
        return "<no data in: " + transcript + ">";
    a += head.size();
    return transcript.substr(a, b + 2 - a);
}

/* A long line as it goes out: pieces of at most 998 octets, each
   after the first introduced by CRLF and one blank. */
std::string folded(const std::string &line)
{
    std::string out = line.substr(0, 998);
    for (size_t at = 998; at < line.size(); at += 997)
        out += "\r\n " + line.substr(at, 997);
    return out + "\r\n";
}

const char k_comment_from[] = "Comment: 'From' field corrected by mail host example.net.\r\n";
const char k_date[] = "Date: x\r\n";
} // namespace

class ContentTest : public WalkTest
{
  protected:
    /* Relay one job with these lines; the data that arrived. */
    std::string relay(const std::vector<std::string> &lines)
    {
        fresh_host();
        add_job("J1", "a@example.com", {"b@example.net"}, lines);
        script s;
        s.open();
        s.job("MAIL FROM:<a@example.com>", {"RCPT TO:<b@example.net>"});
        s.quit();
        std::string t = walk(s);
        EXPECT_EQ(peer_failure, "");
        peer_failure.clear();
        EXPECT_EQ(host().jobs[0].completed, 1);
        return data_of(t, "J1");
    }
};

TEST_F(ContentTest, LinesAsTheyGoOut)
{
    const std::string x3000(3000, 'x');
    const std::string dot3000 = "." + std::string(2999, 'y');
    std::string many_unqualified = "From: u00"; /* corrected, past 1023 characters */
    for (int i = 1; i < 70; i++)
        many_unqualified += ", u" + std::to_string(i / 10) + std::to_string(i % 10);
    const struct {
        const char *name;
        std::vector<std::string> lines;
        std::string sent;
    } cases[] = {
        {"dot-stuffing",
         {k_date, "\r\n", ".\r\n", ".x\r\n", "a.\r\n", "..\r\n"},
         std::string(k_date) + "\r\n..\r\n..x\r\na.\r\n...\r\n"},
        {"line ends",
         {k_date, "\n", "a\n", "b\r\r\n", "c\r\n", "d"},
         std::string(k_date) + "\r\na\r\nb\r\nc\r\nd\r\n"},
        {"bare CR inside a line becomes a blank",
         {k_date, "\r\n", "a\rb\r\n", "\rc\r\n"},
         std::string(k_date) + "\r\na b\r\n c\r\n"},
        {"long line folded, not cut",
         {k_date, "\r\n", x3000 + "\r\n"},
         std::string(k_date) + "\r\n" + folded(x3000)},
        {"long dot line: the stuffing dot counts",
         {k_date, "\r\n", dot3000 + "\r\n"},
         std::string(k_date) + "\r\n" + folded("." + dot3000)},
        {"exactly 998 octets are one line",
         {k_date, "\r\n", std::string(998, 'z') + "\r\n"},
         std::string(k_date) + "\r\n" + std::string(998, 'z') + "\r\n"},
        {"999 octets are folded (servers refuse longer lines)",
         {k_date, "\r\n", std::string(999, 'z') + "\r\n"},
         std::string(k_date) + "\r\n" + std::string(998, 'z') + "\r\n z\r\n"},
        {"a dot-stuffed line of 998 octets folds its last one",
         {k_date, "\r\n", "." + std::string(997, 'd') + "\r\n"},
         std::string(k_date) + "\r\n.." + std::string(996, 'd') + "\r\n d\r\n"},
        {"missing date inserted before the blank line",
         {"Subject: s\r\n", "\r\n", "body\r\n"},
         "Subject: s\r\nComment: Missing date header inserted by host relay.example.org.\r\n"
         "Date: Mon, 01 Jan 2024 09:03:07 +0000\r\n\r\nbody\r\n"},
        {"date in any case prevents the insertion",
         {"dAtE: d\r\n", "\r\n", "b\r\n"},
         "dAtE: d\r\n\r\nb\r\n"},
        {"header block without an end gets no date", {"Subject: s\r\n"}, "Subject: s\r\n"},
        {"x-transcript-to dropped with its continuation lines",
         {k_date, "x-Transcript-TO: a@b\r\n", "\tmore\r\n", "X-TRANSCRIPT-TO:c\r\n",
          "X-Transcript-To : d\r\n", "\r\n", "X-Transcript-To: body\r\n"},
         std::string(k_date) + "\r\nX-Transcript-To: body\r\n"},
        {"a continued x-transcript-to leaves its neighbours whole",
         {"From: a@b.test\r\n", "X-Transcript-To: x@y.test,\r\n", "  c@d.test\r\n", k_date, "\r\n"},
         "From: a@b.test\r\n" + std::string(k_date) + "\r\n"},
        {"only the exact field name: x-transcript-topic kept",
         {"X-Transcript-Topic: keep me\r\n", "X-Transcript-Tox: me too\r\n", k_date, "\r\n"},
         "X-Transcript-Topic: keep me\r\nX-Transcript-Tox: me too\r\n" + std::string(k_date) +
             "\r\n"},
        {"From without domain",
         {"From: joe\r\n", k_date, "\r\n"},
         std::string(k_comment_from) + "From: joe@example.net\r\n" + k_date + "\r\n"},
        {"From with display name",
         {"From: Joe Bloggs <joe>\r\n", k_date, "\r\n"},
         std::string(k_comment_from) + "From: <joe@example.net> (Joe Bloggs)\r\n" + k_date +
             "\r\n"},
        {"second address qualified",
         {"From: ann@example.com, b\r\n", k_date, "\r\n"},
         std::string(k_comment_from) + "From: ann@example.com, b@example.net\r\n" + k_date +
             "\r\n"},
        {"qualified and null From untouched",
         {"From: <>\r\n", "from: sue@example.com\r\n", k_date, "\r\n"},
         "From: <>\r\nfrom: sue@example.com\r\n" + std::string(k_date) + "\r\n"},
        {"corrected From folded past column 80",
         {"From: a1, a2, a3, a4, a5, a6, a7, a8\r\n", k_date, "\r\n"},
         std::string(k_comment_from) +
             "From: a1@example.net, a2@example.net, a3@example.net, a4@example.net, "
             "a5@example.net,\r\n a6@example.net, a7@example.net, a8@example.net\r\n" +
             k_date + "\r\n"},
        {"folded From replaced whole",
         {"From: joe\r\n", " (Joe)\r\n", k_date, "\r\n"},
         std::string(k_comment_from) + "From: <joe@example.net> (Joe)\r\n" + k_date + "\r\n"},
        {"Reply-To corrected",
         {"Reply-To: bob\r\n", k_date, "\r\n"},
         "Comment: 'Reply-to' header corrected by mail host example.net.\r\n"
         "Reply-to: bob@example.net\r\n" +
             std::string(k_date) + "\r\n"},
        {"a correction too long for its buffer leaves the header as it came",
         {many_unqualified + "\r\n", k_date, "\r\n"},
         many_unqualified + "\r\n" + k_date + "\r\n"},
        {"Reply-To and From in the body untouched",
         {k_date, "\r\n", "Reply-To: bob\r\n", "From: joe\r\n"},
         std::string(k_date) + "\r\nReply-To: bob\r\nFrom: joe\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(relay(c.lines), c.sent);
    }
}

/* A line the host delivers in several reads is one line: its later pieces
   are never a header, a blank line or a dot line of their own. */
TEST_F(ContentTest, LinesDeliveredInPiecesStayOneLine)
{
    /* the sending pass reads at most 8187 characters at a time */
    const std::string full(8187 - 8, 'h');
    const std::string header_long = "X-Long: " + full; /* exactly one read */
    const std::string body_long(8187, 'b');
    /* the first pass reads at most 1019 characters at a time */
    const std::string subject = "Subject: " + std::string(1010, 's');
    const std::string cr_end = std::string(8186, 'c');
    const struct {
        const char *name;
        std::vector<std::string> lines;
        std::string sent;
    } cases[] = {
        {"an empty second piece is not the end of the header block",
         {header_long + "\r\n", k_date, "\r\n", "b\r\n"},
         folded(header_long) + k_date + "\r\nb\r\n"},
        {"a second piece that is a dot is not stuffed",
         {k_date, "\r\n", body_long + ".\r\n"},
         std::string(k_date) + "\r\n" + folded(body_long + ".")},
        {"a second piece beginning From: is no header",
         {"From: sue@example.com\r\n", subject + "From: joe\r\n", k_date, "\r\n"},
         "From: sue@example.com\r\n" + folded(subject + "From: joe") + k_date + "\r\n"},
        {"a CR ending one read and LF the next is the line end",
         {k_date, "\r\n", cr_end + "\r\r\n", "next\r\n"},
         std::string(k_date) + "\r\n" + folded(cr_end) + "next\r\n"},
        {"a CR ending one read inside the line is a blank",
         {k_date, "\r\n", cr_end + "\rtail\r\n"},
         std::string(k_date) + "\r\n" + folded(cr_end + " tail")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string sent = relay(c.lines);
        EXPECT_EQ(sent, c.sent);
        for (size_t i = 0; i < sent.size(); i++) {
            if (sent[i] == '\r') {
                ASSERT_EQ(sent[i + 1], '\n') << "bare CR at " << i;
            }
        }
    }
}
