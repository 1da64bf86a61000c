/*
 * auth_test.cpp - STARTTLS and SMTP authentication on a session's first
 * job, through whole walks against a scripted smart host: the exact
 * dialogue, what each job came to, the reports and counter 2509.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "auth_env.h"
#include "fixtures/peer.h"
#include "relay/relay.h"
#include "relay/auth.h"

namespace
{
/* The credentials of the CRAM-MD5 example of RFC 2195. */
const char k_user[] = "tim";
const char k_password[] = "tanstaaftanstaaf";
const char k_challenge[] = "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+";
const char k_cram_answer[] = "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw";

peer_script cat(std::initializer_list<peer_script> parts)
{
    peer_script s;
    for (const peer_script &p : parts)
        s.insert(s.end(), p.begin(), p.end());
    return s;
}

const peer_script k_greeting = {peer_say("220 smart.test ESMTP"), peer_hear("EHLO cv.example")};
peer_script ehlo(std::initializer_list<std::string> extensions)
{
    peer_script s = {peer_say("250-smart.test")};
    for (const std::string &e : extensions)
        s.push_back(peer_say("250-" + e));
    s.push_back(peer_say("250 HELP"));
    return s;
}
const peer_script k_reehlo = {peer_hear("EHLO cv.example")};
/* Job 1 is sent (its one recipient refused, so it is finished without
   DATA), then job 2 begins with RSET, then the walk's QUIT. */
const peer_script k_two_jobs = {peer_hear("MAIL FROM:<a@example.org>"),
                                peer_say("250 ok"),
                                peer_hear("RCPT TO:<b@example.com>"),
                                peer_say("550 unknown"),
                                peer_hear("RSET"),
                                peer_say("250 ok"),
                                peer_hear("MAIL FROM:<a@example.org>"),
                                peer_say("250 ok"),
                                peer_hear("RCPT TO:<b@example.com>"),
                                peer_say("550 unknown"),
                                peer_hear("QUIT"),
                                peer_say("221 bye")};
const peer_script k_quit = {peer_hear("QUIT"), peer_say("221 bye")};

struct setup_case {
    const char *name;
    unsigned connflags;
    const char *password;
    peer_script script;
    const char *job1;   /* "done", "queued", "failed" */
    const char *job2;   /* the same, or "untouched" */
    std::string report; /* whole-job report of job 1, "" for none */
    int starttls_failures;
    std::string log_entry = ""; /* a general-log text that must be there */
    int require_tls = 0;        /* SMTP_RequireTLS */
};

const setup_case k_cases[] = {
    {"STARTTLS asked for but not offered, no password: on in the clear", CF_STARTTLS, "",
     cat({k_greeting, ehlo({"AUTH PLAIN LOGIN"}), k_two_jobs}), "done", "done", "", 1,
     "W STARTTLS with 127.0.0.1: not offered; the session goes on unencrypted"},
    {"STARTTLS refused with 454: greet again, go on in the clear", CF_STARTTLS, "",
     cat({k_greeting,
          ehlo({"STARTTLS"}),
          {peer_hear("STARTTLS"), peer_say("454 TLS not available")},
          k_reehlo,
          ehlo({"AUTH PLAIN"}),
          k_two_jobs}),
     "done", "done", "", 1,
     "W STARTTLS with 127.0.0.1: refused with '454 TLS not available'; the session goes on "
     "unencrypted"},
    {"STARTTLS answered 354: no handshake, greet again, go on in the clear", CF_STARTTLS, "",
     cat({k_greeting,
          ehlo({"STARTTLS"}),
          {peer_hear("STARTTLS"), peer_say("354 go on")},
          k_reehlo,
          ehlo({"AUTH PLAIN"}),
          k_two_jobs}),
     "done", "done", "", 1,
     "W STARTTLS with 127.0.0.1: refused with '354 go on'; the session goes on unencrypted"},
    {"STARTTLS answered 250: no handshake, greet again, go on in the clear", CF_STARTTLS, "",
     cat({k_greeting,
          ehlo({"STARTTLS"}),
          {peer_hear("STARTTLS"), peer_say("250 fine")},
          k_reehlo,
          ehlo({"AUTH PLAIN"}),
          k_two_jobs}),
     "done", "done", "", 1,
     "W STARTTLS with 127.0.0.1: refused with '250 fine'; the session goes on unencrypted"},
    {"STARTTLS accepted, handshake fails", CF_STARTTLS, "pw",
     cat({k_greeting, ehlo({"STARTTLS"}),
          not_tls({peer_hear("STARTTLS"), peer_say("220 go ahead")})}),
     "queued", "untouched", "Handshake failure during STARTTLS with 127.0.0.1", 1},
    {"STARTTLS reply lost", CF_STARTTLS, "pw",
     cat({k_greeting, ehlo({"STARTTLS"}), {peer_hear("STARTTLS"), peer_step{PEER_DROP}}}), "queued",
     "untouched",
     "Network failure during STARTTLS with 127.0.0.1: the server closed the connection", 1},
    {"renewed greeting refused: no QUIT on the connection it closed", CF_STARTTLS, "",
     cat({k_greeting,
          ehlo({"STARTTLS"}),
          {peer_hear("STARTTLS"), peer_say("454 not now")},
          k_reehlo,
          {peer_say("421 busy")}}),
     "queued", "untouched",
     "Connection error during handshake with 127.0.0.1: EHLO answered '421 busy'.", 1,
     "E Connection error during handshake with 127.0.0.1: EHLO answered '421 busy'."},
    {"CRAM-MD5 preferred over LOGIN and PLAIN", 0, k_password,
     cat({k_greeting,
          ehlo({"AUTH LOGIN CRAM-MD5 PLAIN"}),
          {peer_hear("AUTH CRAM-MD5"), peer_say(std::string("334 ") + k_challenge),
           peer_hear(k_cram_answer), peer_say("235 ok")},
          k_two_jobs}),
     "done", "done", "", 0},
    {"no CRAM-MD5 with bit 16: LOGIN", CF_NO_CRAM_MD5, k_password,
     cat({k_greeting,
          ehlo({"AUTH LOGIN CRAM-MD5 PLAIN"}),
          {peer_hear("AUTH LOGIN"), peer_say("334 VXNlcm5hbWU6"), peer_hear("dGlt"),
           peer_say("334 UGFzc3dvcmQ6"), peer_hear("dGFuc3RhYWZ0YW5zdGFhZg=="), peer_say("235 ok")},
          k_two_jobs}),
     "done", "done", "", 0},
    {"only AUTH=PLAIN: PLAIN on the command line", 0, k_password,
     cat({k_greeting,
          ehlo({"AUTH=PLAIN"}),
          {peer_hear("AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm"), peer_say("235 ok")},
          k_two_jobs}),
     "done", "done", "", 0},
    {"empty password: no AUTH whatever is offered", 0, "",
     cat({k_greeting, ehlo({"AUTH LOGIN CRAM-MD5 PLAIN"}), k_two_jobs}), "done", "done", "", 0},
    {"CRAM-MD5 answer refused with 535", 0, k_password,
     cat({k_greeting,
          ehlo({"AUTH CRAM-MD5"}),
          {peer_hear("AUTH CRAM-MD5"), peer_say(std::string("334 ") + k_challenge),
           peer_hear(k_cram_answer), peer_say("535 5.7.8 no")},
          k_quit}),
     "queued", "untouched", "AUTH CRAM-MD5 refused by 127.0.0.1 [127.0.0.1]: '535 5.7.8 no'", 0,
     "E AUTH CRAM-MD5 refused by 127.0.0.1 [127.0.0.1]: '535 5.7.8 no'"},
    {"AUTH CRAM-MD5 answered 504: the job waits, the reply is quoted", 0, k_password,
     cat({k_greeting,
          ehlo({"AUTH CRAM-MD5"}),
          {peer_hear("AUTH CRAM-MD5"), peer_say("504 5.5.4 not supported")},
          k_quit}),
     "queued", "untouched",
     "AUTH CRAM-MD5 refused by 127.0.0.1 [127.0.0.1]: '504 5.5.4 not supported'", 0},
    {"undecodable CRAM-MD5 challenge", 0, k_password,
     cat({k_greeting,
          ehlo({"AUTH CRAM-MD5"}),
          {peer_hear("AUTH CRAM-MD5"), peer_say("334 !!not base64!!")},
          k_quit}),
     "queued", "untouched",
     "AUTH CRAM-MD5: unexpected challenge from 127.0.0.1 [127.0.0.1]: '334 !!not base64!!'", 0},
    {"CRAM-MD5 challenge too long for its buffer", 0, k_password,
     cat({k_greeting,
          ehlo({"AUTH CRAM-MD5"}),
          {peer_hear("AUTH CRAM-MD5"), peer_say("334 " + std::string(1368, 'A'))},
          k_quit}),
     "queued", "untouched",
     "AUTH CRAM-MD5: unexpected challenge from 127.0.0.1 [127.0.0.1]: '334 " +
         std::string(196, 'A') + "'",
     0},
    {"PLAIN refused with 535", 0, k_password,
     cat({k_greeting,
          ehlo({"AUTH PLAIN"}),
          {peer_hear("AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm"), peer_say("535 5.7.8 no")},
          k_quit}),
     "queued", "untouched", "AUTH PLAIN refused by 127.0.0.1 [127.0.0.1]: '535 5.7.8 no'", 0,
     "E AUTH PLAIN refused by 127.0.0.1 [127.0.0.1]: '535 5.7.8 no'"},
    {"LOGIN password refused with 535", 0, k_password,
     cat({k_greeting,
          ehlo({"AUTH LOGIN"}),
          {peer_hear("AUTH LOGIN"), peer_say("334 VXNlcm5hbWU6"), peer_hear("dGlt"),
           peer_say("334 UGFzc3dvcmQ6"), peer_hear("dGFuc3RhYWZ0YW5zdGFhZg=="),
           peer_say("535 5.7.8 no")},
          k_quit}),
     "queued", "untouched", "AUTH LOGIN refused by 127.0.0.1 [127.0.0.1]: '535 5.7.8 no'", 0,
     "E AUTH LOGIN refused by 127.0.0.1 [127.0.0.1]: '535 5.7.8 no'"},
    {"LOGIN first prompt is not a user-name prompt", 0, k_password,
     cat({k_greeting,
          ehlo({"AUTH LOGIN"}),
          {peer_hear("AUTH LOGIN"), peer_say("334 TG9naW46")},
          k_quit}),
     "queued", "untouched",
     "AUTH LOGIN: unexpected challenge from 127.0.0.1 [127.0.0.1]: '334 TG9naW46'", 0},
    /* TLS asked for and not had: LOGIN and PLAIN would show the password. */
    {"bit 4, no STARTTLS offered, password set: LOGIN and PLAIN withheld", CF_STARTTLS, k_password,
     cat({k_greeting, ehlo({"AUTH LOGIN PLAIN"}), k_quit}), "queued", "untouched",
     "TLS was requested but is not available with 127.0.0.1; the password was not sent", 1},
    {"bit 4, STARTTLS refused, password set: PLAIN withheld", CF_STARTTLS, k_password,
     cat({k_greeting,
          ehlo({"STARTTLS", "AUTH PLAIN"}),
          {peer_hear("STARTTLS"), peer_say("454 not now")},
          k_reehlo,
          ehlo({"AUTH PLAIN"}),
          k_quit}),
     "queued", "untouched",
     "TLS was requested but is not available with 127.0.0.1; the password was not sent", 1},
    {"bit 4, no STARTTLS offered, password set: CRAM-MD5 is still used", CF_STARTTLS, k_password,
     cat({k_greeting,
          ehlo({"AUTH LOGIN CRAM-MD5"}),
          {peer_hear("AUTH CRAM-MD5"), peer_say(std::string("334 ") + k_challenge),
           peer_hear(k_cram_answer), peer_say("235 ok")},
          k_two_jobs}),
     "done", "done", "", 1},
    {"bit 4, not offered, SMTP_RequireTLS: no mail goes out in clear", CF_STARTTLS, "",
     cat({k_greeting, ehlo({"AUTH PLAIN"}), k_quit}), "queued", "untouched",
     "TLS is required with 127.0.0.1 and the session is not encrypted: no mail is sent", 1,
     "E TLS is required with 127.0.0.1 and the session is not encrypted: no mail is sent", 1},
    {"bit 4, STARTTLS refused, SMTP_RequireTLS: no mail goes out in clear", CF_STARTTLS, "",
     cat({k_greeting,
          ehlo({"STARTTLS"}),
          {peer_hear("STARTTLS"), peer_say("454 not now")},
          k_reehlo,
          ehlo({"SIZE 1000"}),
          k_quit}),
     "queued", "untouched",
     "TLS is required with 127.0.0.1 and the session is not encrypted: no mail is sent", 1, "", 1},
};

void PrintTo(const setup_case &c, std::ostream *os)
{
    *os << c.name;
}

std::string outcome(const test_job &j)
{
    if (!j.opened)
        return "untouched";
    if (j.completed)
        return "done";
    if (j.failed == 0)
        return "queued";
    if (j.failed == 1)
        return "failed";
    return "?";
}

std::string whole_job_report(const test_job &j)
{
    for (const auto &r : j.reports)
        if (r.first == 2)
            return r.second;
    return "";
}

/* A line of kind `kind` whose text ends with `text`. */
bool has_log_entry(const std::string &log, char kind, const std::string &text)
{
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line[0] == kind && line.size() >= text.size() &&
            line.compare(line.size() - text.size(), text.size(), text) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

class SessionSetup : public ::testing::TestWithParam<setup_case>
{
  protected:
    void SetUp() override
    {
        auth_env_setup();
        test_host &h = test_host::get();
        for (const char *id : {"J1", "J2"}) {
            test_job j;
            j.id = id;
            j.sender = "a@example.org";
            j.recipients = {"b@example.com"};
            j.lines = {"Subject: t\r\n", "\r\n", "body\r\n"};
            h.jobs.push_back(j);
        }
    }
};

TEST_P(SessionSetup, Walk)
{
    const setup_case &c = GetParam();
    peer *p = peer_start(peer_sessions({c.script}));
    set_setting("SERVER_PORT", std::to_string(peer_port(p)));
    set_setting("SMTP_CONNFLAGS", std::to_string(c.connflags));
    set_setting("SMTP_REQUIRETLS", std::to_string(c.require_tls));
    set_setting("SMTP_USERNAME", k_user);
    snprintf(g_settings.smtp_password, sizeof g_settings.smtp_password, "%s", c.password);
    std::string log = make_temp_dir("cvauth") + "\\general.log";
    set_setting("LOGFILE", log);

    service_queue();

    test_host &h = test_host::get();
    EXPECT_TRUE(peer_wait(p)) << peer_error(p);
    peer_stop(p);
    EXPECT_EQ(outcome(h.jobs[0]), c.job1);
    EXPECT_EQ(outcome(h.jobs[1]), c.job2);
    EXPECT_EQ(whole_job_report(h.jobs[0]), c.report);
    EXPECT_EQ(h.counter(2509), c.starttls_failures);
    std::string written = read_file(log);
    if (!c.log_entry.empty()) {
        EXPECT_TRUE(has_log_entry(written, c.log_entry[0], c.log_entry.substr(2))) << written;
    }
    /* whatever went wrong, no credential reaches the log */
    EXPECT_EQ(written.find(k_password), std::string::npos);
    EXPECT_EQ(written.find("dGFuc3RhYWZ0YW5zdGFhZg=="), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionSetup, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<setup_case> &i) {
                             std::string n;
                             for (const char *p = i.param.name; *p; p++)
                                 n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n.substr(0, 60);
                         });

/* The CRAM-MD5 answer itself: RFC 2195's example, the longest challenge
   that fits the 1024-byte buffer, and challenges that must be refused. */
TEST(CramMd5, Responses)
{
    auth_env_setup();
    struct {
        std::string challenge;
        int result;
        const char *answer;
    } cases[] = {
        {k_challenge, 1, k_cram_answer},
        {std::string(k_challenge) + "\r\n", 1, k_cram_answer},
        {[] {
             std::string s;
             for (int i = 0; i < 341; i++)
                 s += "eHh4"; /* 1023 bytes of "x" */
             return s;
         }(),
         1, "dGltIGYwYzNkMmQ0ZGUwOTZkMzY4MjU3NDg5ZTA2ZmVjMzNm"},
        {std::string(1368, 'A'), 0, ""},
        {"", 0, ""},
        {"!!!!", 0, ""},
    };
    for (const auto &c : cases) {
        char out[2048] = "unchanged";
        EXPECT_EQ(cram_md5_response(out, sizeof out, c.challenge.c_str(), k_user, k_password),
                  c.result)
            << c.challenge.size();
        if (c.result) {
            EXPECT_STREQ(out, c.answer);
        }
    }
    char small[40];
    EXPECT_EQ(cram_md5_response(small, sizeof small, k_challenge, k_user, k_password), 0);
}
} // namespace
