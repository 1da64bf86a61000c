/*
 * etrn_test.cpp - ETRN requests from ETRN.DAT against scripted servers:
 * the exact dialogue per server, and a run beside a walk.
 */
#include <gtest/gtest.h>

#include <thread>

#include "auth_env.h"
#include "line_peer.h"
#include "relay/relay.h"
#include "smtp/smtp.h"

namespace
{
const peer_script k_greet_etrn = {"> 220 relay.test ESMTP", "< EHLO cv.example", "> 250-relay.test",
                                  "> 250-SIZE 1000", "> 250 ETRN"};

peer_script greet_etrn(std::initializer_list<std::string> rest)
{
    peer_script s = k_greet_etrn;
    s.insert(s.end(), rest);
    return s;
}

struct etrn_case {
    const char *name;
    const char *file; /* "@" stands for the peer's address, "%" for address:port */
    std::vector<peer_script> sessions;
    int failures; /* domains not released, as the run answers */
};

const etrn_case k_cases[] = {
    {"one server two domains",
     "@\n example.com\n example.org\n",
     {greet_etrn({"< ETRN example.com", "> 250 queued", "< ETRN example.org", "> 250 queued",
                  "< QUIT", "> 221 bye"})},
     0},
    {"two servers: the first is quit before the second is opened",
     "@\n a.example\n@\n b.example\n",
     {greet_etrn({"< ETRN a.example", "> 250 ok", "< QUIT", "> 221 bye"}),
      greet_etrn({"< ETRN b.example", "> 250 ok", "< QUIT", "> 221 bye"})},
     0},
    {"leading blanks and tabs are not sent, trailing ones are cut",
     "@\n  example\n\t \tb.example \t\r\n",
     {greet_etrn(
         {"< ETRN example", "> 250 ok", "< ETRN b.example", "> 250 ok", "< QUIT", "> 221 bye"})},
     0},
    {"comments, empty lines, and a blank before # makes a domain",
     "# list of servers\n; another comment\n\n@\n#not.sent\n #sent.example\n   \n",
     {greet_etrn({"< ETRN #sent.example", "> 250 ok", "< QUIT", "> 221 bye"})},
     0},
    {"domain lines before the first server are skipped",
     " early.example\n@\n late.example\n",
     {greet_etrn({"< ETRN late.example", "> 250 ok", "< QUIT", "> 221 bye"})},
     1},
    {"no ETRN in the EHLO reply: QUIT at once",
     "@\n example.com\n",
     {{"> 220 relay.test ESMTP", "< EHLO cv.example", "> 250-relay.test", "> 250 SIZE 1000",
       "< QUIT", "> 221 bye"}},
     1},
    {"a 458 reply keeps the session for the next domain",
     "@\n a.example\n b.example\n",
     {greet_etrn({"< ETRN a.example", "> 458 unable to queue", "< ETRN b.example", "> 250 ok",
                  "< QUIT", "> 221 bye"})},
     1},
    {"a 5 reply ends the server's session; its other domains are skipped",
     "@\n a.example\n b.example\n@\n c.example\n",
     {greet_etrn({"< ETRN a.example", "> 550 not here", "< QUIT", "> 221 bye"}),
      greet_etrn({"< ETRN c.example", "> 250 ok", "< QUIT", "> 221 bye"})},
     2},
    {"a carriage return inside a domain would start a second command: skipped",
     "@\n a.example\rRSET\n b.example\n",
     {greet_etrn({"< ETRN b.example", "> 250 ok", "< QUIT", "> 221 bye"})},
     1},
    {"a server that fails the greeting: its domains wait for the next server",
     "@\n a.example\n@\n b.example\n",
     {{"drop"}, greet_etrn({"< ETRN b.example", "> 250 ok", "< QUIT", "> 221 bye"})},
     1},
    {"a server line with a port of its own",
     "%\n example.com\n",
     {greet_etrn({"< ETRN example.com", "> 250 queued", "< QUIT", "> 221 bye"})},
     0},
};

void PrintTo(const etrn_case &c, std::ostream *os)
{
    *os << c.name;
}

class Etrn : public ::testing::TestWithParam<etrn_case>
{
  protected:
    void SetUp() override
    {
        auth_env_setup();
        dir = make_temp_dir("cvetrn");
        test_host::get().base_dir = dir;
    }
    void write_list(std::string text, int port = 0)
    {
        for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@'))
            text.replace(at, 1, "127.0.0.1");
        for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%'))
            text.replace(at, 1, "127.0.0.1:" + std::to_string(port));
        ASSERT_TRUE(write_file(dir + "\\ETRN.DAT", text));
    }
    std::string dir;
};

TEST_P(Etrn, Dialogue)
{
    const etrn_case &c = GetParam();
    line_peer peer(c.sessions);
    write_list(c.file, peer.port());
    g_etrn_port = std::strchr(c.file, '%') ? 1 : peer.port();
    EXPECT_EQ(send_etrn_requests(), c.failures);
    for (size_t i = 0; i < c.sessions.size(); i++)
        EXPECT_EQ(peer.transcript(i), c.sessions[i]) << "session " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, Etrn, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<etrn_case> &i) {
                             std::string n;
                             for (const char *p = i.param.name; *p; p++)
                                 n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n.substr(0, 60);
                         });

TEST_F(Etrn, PausedModuleSendsNothing)
{
    write_list("@\n example.com\n");
    line_peer peer({{"> 220 should not be reached"}}, 1);
    g_etrn_port = peer.port();
    g_paused.store(1);
    send_etrn_requests();
    g_paused.store(0);
    EXPECT_EQ(peer.sessions_served(), 0u);
}

/* Each domain the server does not take is one log entry with its reply;
   an accepted one is logged only when the log is verbose. */
TEST_F(Etrn, RefusedDomainsAreLoggedWithTheReply)
{
    write_list("@\n a.example\n b.example\n c.example\n");
    line_peer peer(
        {greet_etrn({"< ETRN a.example", "> 250 ok", "< ETRN b.example", "> 458 unable to queue",
                     "< ETRN c.example", "> 2x0 odd", "< QUIT", "> 221 bye"})});
    g_etrn_port = peer.port();
    std::string log = dir + "\\general.log";
    set_setting("LOGFILE", log);
    send_etrn_requests();
    peer.finish();
    std::string text = read_file(log);
    EXPECT_EQ(text.find("a.example"), std::string::npos) << text;
    EXPECT_NE(text.find("ETRN b.example at 127.0.0.1: '458 unable to queue'"), std::string::npos)
        << text;
    EXPECT_NE(text.find("ETRN c.example at 127.0.0.1: not an SMTP reply: '2x0 odd'"),
              std::string::npos)
        << text;
}

/*
 * ETRN runs on the host's thread with a session record of its own: a run
 * whose greeting fails leaves the walk's session untouched.
 */
TEST_F(Etrn, FailedRunLeavesTheWalkAlone)
{
    write_list("@\n a.example\n");
    line_peer etrn_peer({peer_script{"drop"}});
    g_etrn_port = etrn_peer.port();
    const peer_script walk_script = {"> 220 smart.test", "< EHLO cv.example",
                                     "> 250 smart.test", "< MAIL FROM:<a@example.org>",
                                     "> 250 ok",         "< RCPT TO:<b@example.com>",
                                     "> 550 unknown",    "< QUIT",
                                     "> 221 bye"};
    line_peer smart({walk_script});
    set_setting("SERVER_PORT", std::to_string(smart.port()));
    test_job j;
    j.id = "J1";
    j.sender = "a@example.org";
    j.recipients = {"b@example.com"};
    j.lines = {"Subject: t\r\n", "\r\n", "body\r\n"};
    test_host::get().jobs.push_back(j);

    std::thread host_thread([] { send_etrn_requests(); });
    host_thread.join();
    etrn_peer.finish();
    service_queue();
    smart.finish();
    EXPECT_EQ(smart.transcript(0), walk_script);
    EXPECT_EQ(test_host::get().jobs[0].completed, 1);
    EXPECT_EQ(test_host::get().counter(2503), 0);
}
} // namespace
