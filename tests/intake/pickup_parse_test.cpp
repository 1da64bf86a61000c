/*
 * pickup_parse_test.cpp - pickup files read as envelope and message: the
 * forms the writers produce (.NET Framework with its doubled dots, .NET
 * since Core 3.0, Mono, a script's LF file), Bcc, headers only, the
 * refusals that send a file to badmail, and the PICKUP_ settings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/intake/pickup_parse.h"
#include "host/intake/pickupconf.h"

namespace
{

TEST(PickupParse, WritersFormsGiveEnvelopeAndMessage)
{
    struct {
        const char *what;
        std::string file;
        const char *sender;
        std::vector<std::string> rcpts;
        std::string text;
        bool unstuffed;
    } const cases[] = {
        {".NET Framework: envelope lines, Bcc only among them, every leading dot doubled",
         "X-Sender: ann@example.org\r\nX-Receiver: bob@example.com\r\nX-Receiver: "
         "hid@example.com\r\nMIME-Version: 1.0\r\nFrom: ann@example.org\r\nTo: "
         "bob@example.com\r\nDate: 2 Jan 2027 04:00:00 +0000\r\nSubject: s\r\n\r\n..\r\n..x\r\n"
         "...y\r\nend.\r\n",
         "ann@example.org",
         {"bob@example.com", "hid@example.com"},
         "MIME-Version: 1.0\r\nFrom: ann@example.org\r\nTo: bob@example.com\r\nDate: 2 Jan 2027 "
         "04:00:00 +0000\r\nSubject: s\r\n\r\n.\r\n.x\r\n..y\r\n"
         "end.\r\n",
         true},
        {".NET since Core 3.0: envelope lines, dots as written (a single leading dot shows it)",
         "X-Sender: ann@example.org\r\nX-Receiver: bob@example.com\r\nFrom: ann@example.org\r\n"
         "To: bob@example.com\r\nMessage-ID: <m@x>\r\nDate: d\r\n\r\n.\r\n..x\r\n",
         "ann@example.org",
         {"bob@example.com"},
         "From: ann@example.org\r\nTo: bob@example.com\r\nMessage-ID: <m@x>\r\nDate: d\r\n\r\n"
         ".\r\n..x\r\n",
         false},
        {"Mono: no envelope lines, dots as written, recipients from To and Cc",
         "Date: d\r\nFrom: \"Ann Example\" <ann@example.org>\r\nTo: bob@example.com\r\nCc: "
         "carl@example.com, Bob <BOB@example.com>\r\nSubject: s\r\n\r\n..two\r\n",
         "\"Ann Example\" <ann@example.org>",
         {"bob@example.com", "carl@example.com"},
         "Date: d\r\nFrom: \"Ann Example\" <ann@example.org>\r\nTo: bob@example.com\r\nCc: "
         "carl@example.com, Bob <BOB@example.com>\r\nSubject: s\r\n\r\n..two\r\n",
         false},
        {"Bcc (folded, two fields) gives recipients and leaves the message; groups, Sender wins",
         "From: a@x, b@x\r\nSender: s@x\r\nTo: team: t1@x, t2@x;\r\nBcc: h1@x,\r\n h2@x\r\n"
         "Subject: s\r\nBcc: h3@x\r\n\r\nbody\r\n",
         "s@x",
         {"t1@x", "t2@x", "h1@x", "h2@x", "h3@x"},
         std::string("From: a@x, b@x\r\nSender: s@x\r\nTo: team: t1@x, t2@x;\r\nSubject: s\r\n") +
             "\r\nbody\r\n",
         false},
        {"a bare CR ends a line, as in the SMTP door: what is read is what is queued",
         "From: a@x\r\nTo: b@x\rBcc: c@x\r\n\r\nx\ry\r\n",
         "a@x",
         {"b@x", "c@x"},
         "From: a@x\r\nTo: b@x\r\n\r\nx\r\ny\r\n",
         false},
        {"headers only, LF line ends, no end of line at the end",
         "From: a@x\nTo: b@x\nSubject: only",
         "a@x",
         {"b@x"},
         "From: a@x\r\nTo: b@x\r\nSubject: only\r\n",
         false},
        {"envelope sender only: recipients from the header; a null sender",
         "x-sender: <>\r\nFrom: a@x\r\nTo: b@x\r\nBcc: c@x\r\n\r\n.x\r\n",
         "<>",
         {"b@x", "c@x"},
         "From: a@x\r\nTo: b@x\r\n\r\n.x\r\n",
         false},
        {"envelope recipients only: the sender from From, the Bcc field still removed",
         "X-Receiver: <r@x>\r\nFrom: a@x\r\nTo: b@x\r\nBcc: c@x\r\n\r\nb\r\n",
         "a@x",
         {"r@x"},
         "From: a@x\r\nTo: b@x\r\n\r\nb\r\n",
         true},
    };
    for (const auto &c : cases) {
        pickup_message m;
        char why[300] = "";
        ASSERT_TRUE(pickup_parse(c.file, m, why, sizeof why)) << c.what << ": " << why;
        EXPECT_EQ(m.sender, c.sender) << c.what;
        EXPECT_EQ(m.rcpts, c.rcpts) << c.what;
        EXPECT_EQ(m.text, c.text) << c.what;
        EXPECT_EQ(m.unstuffed, c.unstuffed) << c.what;
    }
}

TEST(PickupParse, FilesThatCannotBeUnderstoodSayWhy)
{
    struct {
        std::string file;
        const char *why;
    } const cases[] = {
        {"", "the file is empty"},
        {"\r\n \r\n", "the file is empty"},
        {"This is no header\r\n\r\nbody\r\n", "the file does not begin with a header field"},
        {" From: a@x\r\nTo: b@x\r\n\r\n", "the file does not begin with a header field"},
        {"X-Sender: a@x\r\nX-Receiver: b@x\r\nbody\r\n",
         "the file does not begin with a header field after its X-Sender/X-Receiver lines"},
        {"From: a@x\r\nTo: b@x\r\nbody without a blank line\r\n",
         "line 3 is neither a header field nor the continuation of one"},
        {"X-Sender: a@x\r\nX-Receiver: b@x\r\nFrom: a@x\r\nno field\r\n",
         "line 4 is neither a header field nor the continuation of one"},
        {std::string("From: a@x\r\nTo: b@x\r\n\r\nnul \0 here\r\n", 28),
         "the message holds a NUL byte on line 4 (mail cannot carry one)"},
        {"X-Sender: a@x\r\nX-Sender: b@x\r\nX-Receiver: c@x\r\nFrom: a@x\r\n\r\n",
         "the file has two X-Sender lines"},
        {"X-Sender:\r\nX-Receiver: c@x\r\nFrom: a@x\r\n\r\n", "the X-Sender line holds no address"},
        {"X-Sender: a@x\r\nX-Receiver:  \r\nFrom: a@x\r\n\r\n",
         "an X-Receiver line holds no address"},
        {"X-Sender: a@x\r\nX-Receiver: ()\r\nFrom: a@x\r\n\r\n",
         "an X-Receiver line holds no mailbox"},
        {"To: b@x\r\nSubject: s\r\n\r\n",
         "no sender: neither an X-Sender line nor a mailbox in Sender: or From:"},
        {"From: <>\r\nTo: b@x\r\n\r\n",
         "no sender: neither an X-Sender line nor a mailbox in Sender: or From:"},
        {"From: a@x\r\nTo: undisclosed-recipients:;\r\n\r\n",
         "no recipient: neither X-Receiver lines nor a mailbox in To:, Cc: or Bcc:"},
    };
    for (const auto &c : cases) {
        pickup_message m;
        char why[300] = "";
        EXPECT_FALSE(pickup_parse(c.file, m, why, sizeof why)) << c.file;
        EXPECT_STREQ(why, c.why) << c.file;
    }
}

TEST(PickupParse, ReasonsStayWithinTheirBuffer)
{
    pickup_message m;
    char why[12];
    EXPECT_FALSE(pickup_parse("To: b@x\r\n\r\n", m, why, sizeof why));
    EXPECT_EQ(std::string(why), "no sender: ");
}

TEST(PickupSettings, KeysOfIntake)
{
    struct {
        const char *ini;
        bool ok;
        bool enabled;
        const char *folder, *badmail;
        int rescan;
    } const cases[] = {
        {"[GENERAL]\nMYNAME : x\n", true, true, "pickup", "badmail", 30},
        {"[INTAKE]\nPICKUP_FOLDER : D:\\drop\nPICKUP_BADMAIL : bad\nPICKUP_RESCAN : 5s\n", true,
         true, "D:\\drop", "bad", 5},
        {"[INTAKE]\nPICKUP_FOLDER :\n", true, false, "", "badmail", 30},
        {"[INTAKE]\nPICKUP_RESCAN : 0\n", false, true, "", "", 0},
        {"[INTAKE]\nPICKUP_RESCAN : 3601\n", false, true, "", "", 0},
        {"[INTAKE]\nPICKUP_RESCAN : ten\n", false, true, "", "", 0},
        {"[INTAKE]\nPICKUP_RESCAN :\n", false, true, "", "", 0},
    };
    for (const auto &c : cases) {
        pickup_door_config p;
        char why[200] = "";
        ASSERT_EQ(pickup_door_load(c.ini, p, why, sizeof why), c.ok) << c.ini << why;
        if (!c.ok) {
            EXPECT_NE(std::string(why).find("[INTAKE] PICKUP_"), std::string::npos) << why;
            continue;
        }
        EXPECT_EQ(p.enabled, c.enabled) << c.ini;
        EXPECT_EQ(p.folder, c.folder) << c.ini;
        EXPECT_EQ(p.badmail, c.badmail) << c.ini;
        EXPECT_EQ(p.rescan_seconds, c.rescan) << c.ini;
    }
}
} // namespace
