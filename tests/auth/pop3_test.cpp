/*
 * pop3_test.cpp - the POP3 login against a scripted server: results, the
 * step code left as the last error, and the exact dialogue.
 */
#include <gtest/gtest.h>

#include "auth_env.h"
#include "fixtures/peer.h"
#include "smtp/pop3.h"

namespace
{
struct pop3_case {
    const char *name;
    unsigned flags;
    const char *password;
    peer_script script; /* the whole exchange */
    int result;
    int last_error;           /* -1: a library error code (not a step code, not 0) */
    const char *failure = ""; /* pop3_last_failure: what the log entry says */
};

const pop3_case k_cases[] = {
    {"login and logout",
     0,
     "pw",
     {peer_say("+OK ready"), peer_hear("USER u1"), peer_say("+OK"), peer_hear("PASS pw"),
      peer_say("+OK logged in"), peer_hear("QUIT"), peer_say("+OK bye")},
     1,
     0},
    {"negative greeting still ends with QUIT",
     0,
     "pw",
     {peer_say("-ERR go away"), peer_hear("QUIT"), peer_say("+OK")},
     -1,
     POP3_STEP_GREETING},
    {"USER refused",
     0,
     "pw",
     {peer_say("+OK ready"), peer_hear("USER u1"), peer_say("-ERR who"), peer_hear("QUIT"),
      peer_say("+OK")},
     0,
     POP3_STEP_USER},
    {"PASS refused",
     0,
     "pw",
     {peer_say("+OK ready"), peer_hear("USER u1"), peer_say("+OK"), peer_hear("PASS pw"),
      peer_say("-ERR [AUTH] no"), peer_hear("QUIT"), peer_say("+OK")},
     0,
     POP3_STEP_PASS,
     "POP3 login to 127.0.0.1 refused at PASS: '-ERR [AUTH] no'"},
    {"drop during PASS: no QUIT",
     0,
     "pw",
     {peer_say("+OK ready"), peer_hear("USER u1"), peer_say("+OK"), peer_hear("PASS pw"),
      peer_step{PEER_DROP}},
     0,
     -1,
     "POP3 login to 127.0.0.1 lost the connection at PASS"},
    {"negative reply to QUIT fails a good login",
     0,
     "pw",
     {peer_say("+OK ready"), peer_hear("USER u1"), peer_say("+OK"), peer_hear("PASS pw"),
      peer_say("+OK"), peer_hear("QUIT"), peer_say("-ERR odd")},
     -1,
     POP3_STEP_QUIT},
    {"STLS refused without a password goes on in the clear",
     CF_STARTTLS,
     "",
     {peer_say("+OK ready"), peer_hear("STLS"), peer_say("-ERR no TLS here"), peer_hear("USER u1"),
      peer_say("+OK"), peer_hear("PASS "), peer_say("+OK"), peer_hear("QUIT"), peer_say("+OK")},
     1,
     POP3_STEP_GREETING},
    {"STLS refused with a password: the password is not sent",
     CF_STARTTLS,
     "pw",
     {peer_say("+OK ready"), peer_hear("STLS"), peer_say("-ERR no TLS here"), peer_hear("QUIT"),
      peer_say("+OK")},
     0,
     POP3_STEP_GREETING,
     "POP3 login to 127.0.0.1 refused at STLS: '-ERR no TLS here'"},
    {"STLS accepted and the handshake fails: no QUIT", CF_STARTTLS, "pw",
     not_tls({peer_say("+OK ready"), peer_hear("STLS"), peer_say("+OK begin TLS")}), -1, -1},
};

void PrintTo(const pop3_case &c, std::ostream *os)
{
    *os << c.name;
}

class Pop3 : public ::testing::TestWithParam<pop3_case>
{
  protected:
    void SetUp() override { auth_env_setup(); }
};

TEST_P(Pop3, Dialogue)
{
    const pop3_case &c = GetParam();
    peer *p = peer_start(peer_sessions({c.script}));
    int r = pop3_before_smtp("127.0.0.1", "u1", c.password, peer_port(p), c.flags);
    EXPECT_EQ(r, c.result);
    EXPECT_TRUE(peer_wait(p)) << peer_error(p);
    peer_stop(p);
    if (c.last_error == -1) {
        EXPECT_NE(pop3_last_error(), 0);
        EXPECT_NE(pop3_last_error(), POP3_STEP_GREETING);
    } else {
        EXPECT_EQ(pop3_last_error(), c.last_error);
    }
    if (c.failure[0]) {
        EXPECT_EQ(pop3_last_failure(), std::string(c.failure));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Pop3, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<pop3_case> &i) {
                             std::string n;
                             for (const char *p = i.param.name; *p; p++)
                                 n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

TEST(Pop3Connect, RefusedConnectionIsATransportFailure)
{
    auth_env_setup();
    EXPECT_EQ(pop3_before_smtp("127.0.0.1", "u1", "pw", closed_port(), 0), -1);
    EXPECT_NE(pop3_last_error(), 0);
}
} // namespace
