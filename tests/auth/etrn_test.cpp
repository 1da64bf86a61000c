/*
 * etrn_test.cpp - ETRN requests from ETRN.DAT against scripted servers:
 * the exact dialogue per server, and a run beside a walk.
 */
#include <gtest/gtest.h>

#include <thread>

#include "auth_env.h"
#include "fixtures/peer.h"
#include "relay/relay.h"
#include "smtp/smtp.h"

namespace
{
const peer_script k_greet_etrn = {peer_say("220 relay.test ESMTP"), peer_hear("EHLO cv.example"),
                                  peer_say("250-relay.test"), peer_say("250-SIZE 1000"),
                                  peer_say("250 ETRN")};

peer_script greet_etrn(std::initializer_list<peer_step> rest)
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
     {greet_etrn({peer_hear("ETRN example.com"), peer_say("250 queued"),
                  peer_hear("ETRN example.org"), peer_say("250 queued"), peer_hear("QUIT"),
                  peer_say("221 bye")})},
     0},
    {"two servers: the first is quit before the second is opened",
     "@\n a.example\n@\n b.example\n",
     {greet_etrn({peer_hear("ETRN a.example"), peer_say("250 ok"), peer_hear("QUIT"),
                  peer_say("221 bye")}),
      greet_etrn({peer_hear("ETRN b.example"), peer_say("250 ok"), peer_hear("QUIT"),
                  peer_say("221 bye")})},
     0},
    {"leading blanks and tabs are not sent, trailing ones are cut",
     "@\n  example\n\t \tb.example \t\r\n",
     {greet_etrn({peer_hear("ETRN example"), peer_say("250 ok"), peer_hear("ETRN b.example"),
                  peer_say("250 ok"), peer_hear("QUIT"), peer_say("221 bye")})},
     0},
    {"comments, empty lines, and a blank before # makes a domain",
     "# list of servers\n; another comment\n\n@\n#not.sent\n #sent.example\n   \n",
     {greet_etrn({peer_hear("ETRN #sent.example"), peer_say("250 ok"), peer_hear("QUIT"),
                  peer_say("221 bye")})},
     0},
    {"domain lines before the first server are skipped",
     " early.example\n@\n late.example\n",
     {greet_etrn({peer_hear("ETRN late.example"), peer_say("250 ok"), peer_hear("QUIT"),
                  peer_say("221 bye")})},
     1},
    {"no ETRN in the EHLO reply: QUIT at once",
     "@\n example.com\n",
     {{peer_say("220 relay.test ESMTP"), peer_hear("EHLO cv.example"), peer_say("250-relay.test"),
       peer_say("250 SIZE 1000"), peer_hear("QUIT"), peer_say("221 bye")}},
     1},
    {"a 458 reply keeps the session for the next domain",
     "@\n a.example\n b.example\n",
     {greet_etrn({peer_hear("ETRN a.example"), peer_say("458 unable to queue"),
                  peer_hear("ETRN b.example"), peer_say("250 ok"), peer_hear("QUIT"),
                  peer_say("221 bye")})},
     1},
    {"a 5 reply ends the server's session; its other domains are skipped",
     "@\n a.example\n b.example\n@\n c.example\n",
     {greet_etrn({peer_hear("ETRN a.example"), peer_say("550 not here"), peer_hear("QUIT"),
                  peer_say("221 bye")}),
      greet_etrn({peer_hear("ETRN c.example"), peer_say("250 ok"), peer_hear("QUIT"),
                  peer_say("221 bye")})},
     2},
    {"a carriage return inside a domain would start a second command: skipped",
     "@\n a.example\rRSET\n b.example\n",
     {greet_etrn({peer_hear("ETRN b.example"), peer_say("250 ok"), peer_hear("QUIT"),
                  peer_say("221 bye")})},
     1},
    {"a server that fails the greeting: its domains wait for the next server",
     "@\n a.example\n@\n b.example\n",
     {{peer_step{PEER_DROP}},
      greet_etrn({peer_hear("ETRN b.example"), peer_say("250 ok"), peer_hear("QUIT"),
                  peer_say("221 bye")})},
     1},
    {"a server line with a port of its own",
     "%\n example.com\n",
     {greet_etrn({peer_hear("ETRN example.com"), peer_say("250 queued"), peer_hear("QUIT"),
                  peer_say("221 bye")})},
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
    peer *p = peer_start(peer_sessions(c.sessions));
    write_list(c.file, peer_port(p));
    g_etrn_port = std::strchr(c.file, '%') ? 1 : peer_port(p);
    EXPECT_EQ(send_etrn_requests(), c.failures);
    EXPECT_TRUE(peer_wait(p)) << peer_error(p);
    EXPECT_EQ(peer_clients(p), static_cast<int>(c.sessions.size()));
    peer_stop(p);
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
    peer *p = peer_start(peer_script{peer_say("220 should not be reached")});
    g_etrn_port = peer_port(p);
    g_paused.store(1);
    send_etrn_requests();
    g_paused.store(0);
    EXPECT_EQ(peer_clients(p), 0);
    peer_stop(p);
}

/* Each domain the server does not take is one log entry with its reply;
   an accepted one is logged only when the log is verbose. */
TEST_F(Etrn, RefusedDomainsAreLoggedWithTheReply)
{
    write_list("@\n a.example\n b.example\n c.example\n");
    peer *p = peer_start(peer_sessions(
        {greet_etrn({peer_hear("ETRN a.example"), peer_say("250 ok"), peer_hear("ETRN b.example"),
                     peer_say("458 unable to queue"), peer_hear("ETRN c.example"),
                     peer_say("2x0 odd"), peer_hear("QUIT"), peer_say("221 bye")})}));
    g_etrn_port = peer_port(p);
    std::string log = dir + "\\general.log";
    set_setting("LOGFILE", log);
    send_etrn_requests();
    EXPECT_TRUE(peer_wait(p)) << peer_error(p);
    peer_stop(p);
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
    peer *etrn_peer = peer_start(peer_script{{PEER_DROP}});
    g_etrn_port = peer_port(etrn_peer);
    const peer_script walk_script = {
        peer_say("220 smart.test"), peer_hear("EHLO cv.example"),
        peer_say("250 smart.test"), peer_hear("MAIL FROM:<a@example.org>"),
        peer_say("250 ok"),         peer_hear("RCPT TO:<b@example.com>"),
        peer_say("550 unknown"),    peer_hear("QUIT"),
        peer_say("221 bye")};
    peer *smart = peer_start(peer_sessions({walk_script}));
    set_setting("SERVER_PORT", std::to_string(peer_port(smart)));
    test_job j;
    j.id = "J1";
    j.sender = "a@example.org";
    j.recipients = {"b@example.com"};
    j.lines = {"Subject: t\r\n", "\r\n", "body\r\n"};
    test_host::get().jobs.push_back(j);

    std::thread host_thread([] { send_etrn_requests(); });
    host_thread.join();
    EXPECT_TRUE(peer_wait(etrn_peer)) << peer_error(etrn_peer);
    peer_stop(etrn_peer);
    service_queue();
    EXPECT_TRUE(peer_wait(smart)) << peer_error(smart);
    peer_stop(smart);
    EXPECT_EQ(test_host::get().jobs[0].completed, 1);
    EXPECT_EQ(test_host::get().counter(2503), 0);
}
} // namespace
