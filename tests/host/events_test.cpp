/*
 * events_test.cpp - console and progress lines read as log kinds and
 * Event Log events, and the insertion strings made safe and bounded.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/winservice/events.h"

namespace
{
struct line_case {
    const char *line;
    char kind;
    event_id id;
    std::vector<std::string> strings;
};

std::vector<std::string> strings_of(const event_record &ev)
{
    return std::vector<std::string>(ev.strings, ev.strings + ev.count);
}

/* The strings an event of a console line carries: the host it names
   (when it has one) and the line without its leading blanks. */
std::vector<std::string> console_strings(event_id id, const char *host, const char *line)
{
    std::string text = line + std::strspn(line, " ");
    if (id == EV_NONE)
        return {};
    if (id == EV_SETTINGS_REFUSED)
        return {"CORVANE.INI", text};
    if (!host)
        return {text};
    return {host, text};
}

TEST(HostEvents, ConsoleLinesOfTheModule)
{
    struct console_case {
        const char *line;
        char kind;
        event_id id;
        const char *host; /* the host named in the event, NULL: none */
    };
    const console_case cases[] = {
        {"Connection error during handshake with mail.example.net: EHLO answered '554 no'.", 'E',
         EV_SMARTHOST_UNREACHABLE, "mail.example.net"},
        {"Connection error during handshake with mail.example.net.", 'E', EV_SMARTHOST_UNREACHABLE,
         "mail.example.net"},
        {"  Handshake failure during STARTTLS with mx.example.net: certificate expired", 'E',
         EV_CERT_REFUSED, "mx.example.net"},
        {"  TLS with smtps.example refused: certificate does not match the server name", 'E',
         EV_CERT_REFUSED, "smtps.example"},
        {"  Network failure during AUTH PLAIN with 127.0.0.1: the connection was closed", 'E',
         EV_SMARTHOST_UNREACHABLE, "127.0.0.1"},
        {"  Network failure after RSET with relay.example", 'E', EV_SMARTHOST_UNREACHABLE,
         "relay.example"},
        {"Error FF servicing queue job.", 'E', EV_SMARTHOST_UNREACHABLE, "smart.example"},
        /* the reason after it reaches the event whole */
        {"Error FF servicing queue job. cannot connect to smart.example port 587: no answer "
         "within the time-out",
         'E', EV_SMARTHOST_UNREACHABLE, "smart.example"},
        {"TCP/IP error during processing.", 'E', EV_SMARTHOST_UNREACHABLE, "smart.example"},
        {"  AUTH PLAIN refused by 10.1.2.3: '535 5.7.8 bad credentials'", 'E', EV_AUTH_REFUSED,
         "10.1.2.3"},
        {"  AUTH LOGIN: unexpected challenge from mx.example: '334 eA=='", 'E', EV_AUTH_REFUSED,
         "mx.example"},
        {"  AUTH CRAM-MD5 with mx.example: the credentials do not fit", 'E', EV_AUTH_REFUSED,
         "mx.example"},
        {"  TLS was requested but is not available with mx.example; the password was not sent", 'E',
         EV_AUTH_REFUSED, "mx.example"},
        {"535 5.7.8 Authentication credentials invalid", 'E', EV_AUTH_REFUSED, "smart.example"},
        {"454 4.7.0 Temporary authentication failure", 'E', EV_AUTH_REFUSED, "smart.example"},
        {"Fatal error: no CORVANEC section in CORVANE.INI", 'E', EV_SETTINGS_REFUSED, nullptr},
        {"Warning: unknown keyword 'Colour' in CORVANE.INI.", 'W', EV_MODULE_WARNING, nullptr},
        {"  Out of memory for the transaction.", 'E', EV_MODULE_ERROR, nullptr},
        /* a refused recipient is the job's business: logged, no event */
        {"  550 5.1.1 no such user here", 'E', EV_NONE, nullptr},
        {"451 4.3.0 try again later", 'W', EV_NONE, nullptr},
        {"24 Dec 26 21:01, Servicing job 6B2D8838017C0000... OK.", 'T', EV_NONE, nullptr},
        {"Error messages are not this", 'T', EV_NONE, nullptr},
        {"AUTH is not an event by itself", 'T', EV_NONE, nullptr},
        {"", 'T', EV_NONE, nullptr},
    };
    for (const console_case &c : cases) {
        event_record ev;
        EXPECT_EQ(event_of_console_line(c.line, "smart.example", ev), c.kind) << c.line;
        EXPECT_EQ(ev.id, c.id) << c.line;
        EXPECT_EQ(strings_of(ev), console_strings(c.id, c.host, c.line)) << c.line;
    }
}

TEST(HostEvents, ProgressLinesOfTheHost)
{
    const char *const unwritable =
        "job 6B2D: cannot write the journal Z:\\q\\spool-00000001.jnl: the disk is full; its "
        "outcome is kept in memory and no job is handed out until it is written";
    const char *const report_unwritable = "job 6B2D: cannot write the delivery report Z:\\r\\x.eml";
    const char *const recovered = "queue: the held outcomes are written; going on";
    const char *const low = "queue: the disk is nearly full: the journal's reserve cannot grow";
    const char *const smtp_accepted = "smtp: accepted from 127.0.0.1: <a@example.org> to "
                                 "<b@example.com>, 284 bytes, as job 6B2D";
    const char *const refused =
        "smtp: refused RCPT TO:<v@example.net> from ::1: 550 5.7.1 Relaying denied";
    const char *const door = "smtp: the SMTP door cannot listen on 127.0.0.1:25: the port is "
                             "already in use by another program";
    const char *const notls = "smtp: STARTTLS is not offered: no TLS server side";
    const char *const accepted =
        "pickup: accepted a1.eml from <a@x> to <b@x> (12 bytes) as job 6B2D";
    const char *const bad = "pickup: b 2.eml moved to badmail: the file is empty (Z:\\b\\b 2.eml)";
    const char *const cannot = "pickup: cannot queue c.eml: the disk is full; it stays";
    const char *const shut = "intake: the mail doors are shut: cannot create the pickup folder";
    const line_case cases[] = {
        {"job 6B2D: delivery report Z:\\base\\reports\\6B2D.eml",
         'T',
         EV_REPORT_SENT,
         {"6B2D", "Z:\\base\\reports\\6B2D.eml"}},
        {"job 6B2D: report job 7C3E queued to <ann@example.org>",
         'T',
         EV_REPORT_SENT,
         {"6B2D", "report job 7C3E queued to <ann@example.org>"}},
        {"job 7C3E: the delivery report Z:\\r\\6B2D-01.eml did not reach <ann@example.org>: 554 "
         "no; it stays in the reports folder, marked undelivered",
         'W',
         EV_REPORT_UNDELIVERED,
         {"7C3E", "the delivery report Z:\\r\\6B2D-01.eml did not reach <ann@example.org>: 554 "
                  "no; it stays in the reports folder, marked undelivered"}},
        {unwritable, 'E', EV_QUEUE_UNWRITABLE, {unwritable}},
        {report_unwritable, 'E', EV_QUEUE_UNWRITABLE, {report_unwritable}},
        {recovered, 'T', EV_QUEUE_RECOVERED, {recovered}},
        {low, 'W', EV_HOST_WARNING, {low}},
        {"queue: removed 2 orphaned message file(s) (no envelope, older than 60 min)",
         'T',
         EV_NONE,
         {}},
        {"job 6B2D: nobody@example.net failed for good", 'W', EV_NONE, {}},
        {"job 6B2D: gave up after 9 attempts (maximum age reached)", 'W', EV_NONE, {}},
        {"job 6B2D: delivered to a@example.com", 'T', EV_NONE, {}},
        {"job without a colon", 'T', EV_NONE, {}},
        {smtp_accepted, 'T', EV_SMTP_ACCEPTED, {"127.0.0.1", smtp_accepted}},
        {refused, 'W', EV_SMTP_REFUSED, {"::1", refused}},
        {"smtp: refused a connection from 192.0.2.7: Too many connections",
         'W',
         EV_SMTP_REFUSED,
         {"192.0.2.7", "smtp: refused a connection from 192.0.2.7: Too many connections"}},
        {door, 'E', EV_SMTP_DOOR_FAILED, {door}},
        {notls, 'W', EV_HOST_WARNING, {notls}},
        {"smtp: listening on 127.0.0.1:25, [::1]:25", 'T', EV_NONE, {}},
        {accepted, 'T', EV_PICKUP_ACCEPTED, {"a1.eml", accepted}},
        {bad, 'W', EV_PICKUP_BADMAIL, {"b 2.eml", bad}},
        {cannot, 'W', EV_HOST_WARNING, {cannot}},
        {"pickup: watching Z:\\p for .eml files", 'T', EV_NONE, {}},
        {shut, 'E', EV_SMTP_DOOR_FAILED, {shut}},
    };
    for (const line_case &c : cases) {
        event_record ev;
        EXPECT_EQ(event_of_host_line(c.line, ev), c.kind) << c.line;
        EXPECT_EQ(ev.id, c.id) << c.line;
        EXPECT_EQ(strings_of(ev), c.strings) << c.line;
    }
}

TEST(HostEvents, InsertionStringsAreSafeAndBounded)
{
    event_record ev;
    event_begin(ev, EV_MODULE_ERROR);
    event_add(ev, "line\r\nbreak\ttab");
    event_add(ev, "100%% sure %%1234 %1");
    event_add(ev, std::string(1000, 'x').c_str());
    event_add(ev, "past the last slot");
    ASSERT_EQ(ev.count, EVENT_STRINGS_MAX);
    EXPECT_STREQ(ev.strings[0], "line  break tab");
    /* the viewer's "%%n" parameter form cannot arise; "%1" alone is plain
       text to FormatMessage, which does not expand insertion strings */
    EXPECT_STREQ(ev.strings[1], "100%  sure % 1234 %1");
    EXPECT_EQ(std::string(ev.strings[2]), std::string(EVENT_STRING_SIZE - 1, 'x'));

    /* a server reply is cut to the string's size, never past it */
    std::string reply = "535 " + std::string(600, 'y');
    event_of_console_line(reply.c_str(), "h", ev);
    EXPECT_EQ(ev.id, EV_AUTH_REFUSED);
    EXPECT_EQ(std::string(ev.strings[1]).size(), static_cast<size_t>(EVENT_STRING_SIZE - 1));
}

TEST(HostEvents, KindFollowsSeverity)
{
    EXPECT_EQ(event_kind(EV_STARTED), 'T');
    EXPECT_EQ(event_kind(EV_SMARTHOST_UNREACHABLE), 'W');
    EXPECT_EQ(event_kind(EV_QUEUE_UNWRITABLE), 'E');
    for (event_id id : k_event_ids)
        EXPECT_NE(id, EV_NONE);
}
} // namespace
