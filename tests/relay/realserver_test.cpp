/*
 * realserver_test.cpp - a queue relayed in one session to a real SMTP
 * server (aiosmtpd, started by the CTest fixture), and what arrived there
 * compared byte for byte, envelope included.
 */
#include "walk_fixture.h"

#include <cstdio>

#include "module/module.h"
#include "relay/relay.h"

#ifndef RELAY_SINK_DIR
#error "RELAY_SINK_DIR names the folder of the SMTP sink"
#endif

namespace
{
std::string sink_file(const char *name)
{
    return std::string(RELAY_SINK_DIR) + "/" + name;
}

// Counts the lines as they are queued, so a line that ends in a bare LF adds one byte for its end
// and not two.
int32_t size_of(const std::vector<std::string> &lines)
{
    size_t n = 0;
    for (auto &l : lines)
        n += l.size();
    return static_cast<int32_t>(n);
}
} // namespace

class RealServerTest : public WalkTest
{
};

TEST_F(RealServerTest, QueueArrivesAsItShould)
{
    std::string port = read_file(sink_file("port"));
    ASSERT_FALSE(port.empty()) << "no SMTP sink running";
    set("SERVER_PORT", port.c_str());

    const std::vector<std::string> one = {"From: ann\r\n", "Subject: one\r\n", "\r\n", "Hello\r\n",
                                          ".\r\n",         "..two\r\n",        "end\n"};
    const std::vector<std::string> two = {"Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n",
                                          "X-Transcript-To: x@example.net\r\n",
                                          "Reply-To: help\r\n",
                                          "\r\n",
                                          "body\r\n",
                                          "Reply-To: help\r\n"};
    const std::vector<std::string> three = {"Subject: bounce\r\n", "\r\n", ".leading dot\r\n"};
    add_job("J1", "ann@example.com", {"bob@example.net"}, one).size = size_of(one);
    add_job("J2", "carl", {"d1@example.net", "d2@example.net"}, two);
    add_job("J3", "<>", {"e@example.net"}, three);
    service_queue();

    for (int j = 0; j < 3; j++)
        EXPECT_EQ(host().jobs[j].completed, 1) << host().jobs[j].id;
    const std::string date = "Date: Mon, 01 Jan 2024 09:03:07 +0000\r\n";
    const std::string first =
        received_header("J1") +
        "Comment: 'From' field corrected by mail host example.net.\r\n"
        "From: ann@example.net\r\nSubject: one\r\n"
        "Comment: Missing date header inserted by host relay.example.org.\r\n" +
        date + "\r\nHello\r\n.\r\n..two\r\nend\r\n";
    /* SIZE is the octets the server stored, not the spool's figure */
    const std::string expected[] = {
        "MAIL FROM:<ann@example.com> SIZE=" + std::to_string(first.size()) +
            "\r\nRCPT TO:<bob@example.net>\r\n\r\n" + first,
        "MAIL FROM:<carl@relay.example.org>\r\nRCPT TO:<d1@example.net>\r\n"
        "RCPT TO:<d2@example.net>\r\n\r\n" +
            received_header("J2") +
            "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
            "Comment: 'Reply-to' header corrected by mail host example.net.\r\n"
            "Reply-to: help@example.net\r\n\r\nbody\r\nReply-To: help\r\n",
        "MAIL FROM:<>\r\nRCPT TO:<e@example.net>\r\n\r\n" + received_header("J3") +
            "Subject: bounce\r\nComment: Missing date header inserted by host "
            "relay.example.org.\r\n" +
            date + "\r\n.leading dot\r\n",
    };
    for (int j = 0; j < 3; j++) {
        char name[16];
        snprintf(name, sizeof name, "%04d.eml", j + 1);
        EXPECT_EQ(read_file(sink_file(name)), expected[j]) << name;
    }
}
