/*
 * session_test.cpp - the reply reader and session opening against a
 * scripted peer: results, capability flags and the exact client lines.
 */
#include "walk_fixture.h"

#include "config/settings.h"
#include "module/module.h"
#include "relay/machine.h"
#include "smtp/smtp.h"

#include <memory>

namespace
{
// A copy of what the tests look at, because the session and the peer are gone when open_session
// returns.
struct opened {
    int result;
    unsigned caps;
    bool closed;
    bool tcpip_error;
    std::string transcript;
    std::string peer_error;
};

/* A session record on the heap (it is too big for a test's stack) with
   the settings as they are now. */
struct session_box {
    // Kept beside the session because session_init is given its address.
    settings_snapshot cfg;
    smtp_session s;
    session_box(int port, int esmtp, unsigned connflags)
    {
        // Taken when the box is made, so a test has to apply its settings before that.
        settings_take_snapshot(&cfg);
        session_init(&s, &cfg, "127.0.0.1", port, esmtp, connflags);
    }
};

/* session_open against the script, then QUIT when it opened. */
opened open_session(script &s, int esmtp, unsigned connflags = 0)
{
    opened o = {};
    peer *p = peer_start(s.table());
    auto box = std::make_unique<session_box>(peer_port(p), esmtp, connflags);
    o.result = session_open(&box->s);
    // The flags are copied before session_quit, which closes the session; otherwise closed would
    // be true for a session that had opened well.
    o.caps = box->s.caps;
    o.closed = box->s.closed;
    o.tcpip_error = box->s.tcpip_error;
    // A failed opening gets no QUIT, and the expected transcripts of those cases end with the last
    // greeting command.
    if (o.result == 1)
        session_quit(&box->s);
    // A peer that does not finish its script is reported with its own error, or as timed out if it
    // has none, so the field is empty only for a script played to its end.
    if (!peer_wait(p, 10000))
        o.peer_error = peer_error(p).empty() ? "timed out" : peer_error(p);
    o.transcript = peer_transcript(p);
    peer_stop(p);
    return o;
}

const char k_greeting[] = "220 peer.test\r\n";
} // namespace

class SessionTest : public WalkTest
{
};

// Each row gives one EHLO reply and the exact flags it should leave. The flags are compared as a
// whole, so a capability set without being offered fails the test as well.
TEST_F(SessionTest, EhloRepliesGiveCapabilityFlags)
{
    // Gives five flags: ESMTP itself, SIZE, the two mechanisms and STARTTLS, which together make
    // 0xD3. With connflags 16 the CRAM-MD5 bit, 0x10, is left out and 0xC3 remains.
    const char full[] =
        "250-host\r\n250-SIZE 5000000\r\n250-AUTH LOGIN CRAM-MD5\r\n250 STARTTLS\r\n";
    // The last two rows set the limits of the parsing. SIZE on the first line gives no flag, as
    // that line is not examined. A line with a damaged code still counts when its fourth character
    // is a dash, and its keyword is taken.
    const struct {
        const char *name;
        const char *reply;
        const char *connflags;
        unsigned caps;
    } cases[] = {
        {"full", full, "0", 0xD3},
        {"no CRAM-MD5 wanted", full, "16", 0xC3},
        {"one line", "250 host\r\n", "0", CAP_ESMTP},
        {"mechanisms in either form",
         "250-host\r\n250-auth=plain\r\n250-AUTH=LOGIN PLAIN\r\n250 ETRN\r\n", "0",
         CAP_ESMTP | CAP_PLAIN | CAP_LOGIN | CAP_ETRN},
        {"first line not examined", "250-SIZE\r\n250 8BITMIME\r\n", "0", CAP_ESMTP | CAP_8BITMIME},
        {"the fourth character alone marks a continuation",
         "250-host\r\nx50-SIZE 100\r\n250 STARTTLS\r\n", "0", CAP_ESMTP | CAP_SIZE | CAP_STARTTLS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        apply_setting("CorvaneC", "SMTP_CONNFLAGS", c.connflags);
        script s;
        s.send(k_greeting).expect("EHLO relay.example.org").send(c.reply).quit();
        // The same value goes in as a setting and as the argument, so the snapshot and the session
        // agree.
        opened o = open_session(s, 1, static_cast<unsigned>(std::stoul(c.connflags)));
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.caps, c.caps);
        EXPECT_EQ(o.peer_error, "");
        EXPECT_EQ(o.transcript, "EHLO relay.example.org\r\nQUIT\r\n");
    }
}

// Follows the opening from the greeting to an accepted EHLO or HELO. HELO is tried after a 500 to
// EHLO, but not after a 421 or a line that is no reply. A greeting with a 554 code does not stop
// the session; one that is missing or too long does.
TEST_F(SessionTest, GreetingAndHelloOutcomes)
{
    const struct {
        const char *name;
        std::vector<std::pair<peer_op, std::string>> steps;
        int esmtp;
        const char *helo;
        int result;
        std::string transcript;
    } cases[] = {
        {"EHLO unknown: HELO follows",
         {{PEER_SEND, k_greeting},
          {PEER_EXPECT, "EHLO relay.example.org"},
          {PEER_SEND, "500-unknown\r\n500 command\r\n"},
          {PEER_EXPECT, "HELO relay.example.org"},
          {PEER_SEND, "250 hi\r\n"},
          {PEER_EXPECT, "QUIT"},
          {PEER_SEND, "221 bye\r\n"}},
         1,
         "",
         1,
         "EHLO relay.example.org\r\nHELO relay.example.org\r\nQUIT\r\n"},
        {"EHLO busy: failure, no HELO",
         {{PEER_SEND, k_greeting},
          {PEER_EXPECT, "EHLO relay.example.org"},
          {PEER_SEND, "421 busy\r\n"}},
         1,
         "",
         -1,
         "EHLO relay.example.org\r\n"},
        {"EHLO answered by no reply line: failure, no HELO",
         {{PEER_SEND, k_greeting},
          {PEER_EXPECT, "EHLO relay.example.org"},
          {PEER_SEND, "2x0 hi\r\n"}},
         1,
         "",
         -1,
         "EHLO relay.example.org\r\n"},
        {"ESMTP off: HELO only",
         {{PEER_SEND, k_greeting},
          {PEER_EXPECT, "HELO relay.example.org"},
          {PEER_SEND, "250 hi\r\n"},
          {PEER_EXPECT, "QUIT"},
          {PEER_SEND, "221 bye\r\n"}},
         0,
         "",
         1,
         "HELO relay.example.org\r\nQUIT\r\n"},
        {"HELO refused",
         {{PEER_SEND, k_greeting},
          {PEER_EXPECT, "HELO relay.example.org"},
          {PEER_SEND, "550 go away\r\n"}},
         0,
         "",
         -1,
         "HELO relay.example.org\r\n"},
        {"a 554 greeting is read and the session goes on",
         {{PEER_SEND, "554 not you\r\n"},
          {PEER_EXPECT, "EHLO relay.example.org"},
          {PEER_SEND, "250 host\r\n"},
          {PEER_EXPECT, "QUIT"},
          {PEER_SEND, "221 bye\r\n"}},
         1,
         "",
         1,
         "EHLO relay.example.org\r\nQUIT\r\n"},
        {"HELO setting is the announced name",
         {{PEER_SEND, k_greeting},
          {PEER_EXPECT, "EHLO gw.example.org"},
          {PEER_SEND, "250 host\r\n"},
          {PEER_EXPECT, "QUIT"},
          {PEER_SEND, "221 bye\r\n"}},
         1,
         "gw.example.org",
         1,
         "EHLO gw.example.org\r\nQUIT\r\n"},
        {"no greeting", {{PEER_DROP, ""}}, 1, "", -1, ""},
        {"greeting past 1000 lines is a read failure",
         {{PEER_SEND, std::string() +
                          [] {
                              // Makes 1001 lines of 7 bytes, 7007 in all. That is one line too
                              // many but far below 64 KB, so the line limit is what ends the
                              // reading. The next case does the opposite, with 70006 bytes in a
                              // single line.
                              std::string g;
                              for (int i = 0; i < 1000; i++)
                                  g += "220-x\r\n";
                              return g + "220 x\r\n";
                          }()},
          {PEER_DELAY, ""}},
         1,
         "",
         -1,
         ""},
        {"greeting past 64 KB is a read failure",
         {{PEER_SEND, "220 " + std::string(70000, 'g') + "\r\n"}, {PEER_DELAY, ""}},
         1,
         "",
         -1,
         ""},
        {"a long greeting line is one line",
         {{PEER_SEND, "220-" + std::string(3000, 'g') + "\r\n220 end\r\n"},
          {PEER_EXPECT, "EHLO relay.example.org"},
          {PEER_SEND, "250 host\r\n"},
          {PEER_EXPECT, "QUIT"},
          {PEER_SEND, "221 bye\r\n"}},
         1,
         "",
         1,
         "EHLO relay.example.org\r\nQUIT\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the HELO setting that an earlier row may have left, and with it the host name,
        // which is therefore set again.
        reset_settings();
        apply_setting("GENERAL", "MYNAME", "relay.example.org");
        if (c.helo[0])
            apply_setting("CorvaneC", "HELO", c.helo);
        // The check below looks at the start of the console text, so it must not still hold an
        // earlier row's message.
        fresh_console();
        script s;
        // Only the delay steps get a number, 200. They follow the oversized greetings, so that the
        // peer does not drop the connection at once and the reader meets its own limit.
        for (auto &st : c.steps)
            s.add(st.first, st.second, st.first == PEER_DELAY ? 200 : 0);
        opened o = open_session(s, c.esmtp);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.transcript, c.transcript);
        // Every failed opening ends in the same state, whether the server refused, sent nonsense
        // or went away: no flags, the connection closed and the error marked. The rfind at
        // position 0 tests that the console text starts with the message. The peer's own error is
        // checked only for a session that opened.
        if (c.result < 0) {
            EXPECT_EQ(o.caps, 0u);
            EXPECT_TRUE(o.tcpip_error);
            EXPECT_TRUE(o.closed);
            EXPECT_EQ(console().rfind("Connection error during handshake with 127.0.0.1", 0), 0u)
                << console();
        } else {
            EXPECT_EQ(o.peer_error, "");
            EXPECT_FALSE(o.tcpip_error);
        }
    }
}

// The reader keeps the text of the first line without its line end, and gives a code only when the
// whole reply is well formed. So "250-first" followed by "25x last" leaves the first text but code
// 0.
TEST_F(SessionTest, ReplyReaderKeepsFirstLine)
{
    // "-50-x" ends the reply at once although its fourth character is a dash, or the "250 next"
    // behind it would be swallowed as a continuation. A null first leaves the text of the overlong
    // line unchecked.
    const struct {
        std::string reply;
        int result;
        int code;
        const char *first;
    } cases[] = {
        {"250-first\r\n250-second\r\n250 last\r\n", READ_OK, 250, "250-first"},
        {"250\r\n", READ_OK, 250, "250"},
        {"-50-x\r\n", READ_MALFORMED, 0, "-50-x"},
        {"250-first\r\n25x last\r\n", READ_MALFORMED, 0, "250-first"},
        {"250-" + std::string(3000, 'x') + "\r\n250 end\r\n", READ_OK, 250, nullptr},
        /* a long last line whose fourth character is a CR is no reply line */
        {"250-first\r\n250\r" + std::string(3000, 'x') + "\r\n", READ_MALFORMED, 0, "250-first"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        script s;
        // The second reply is a marker: if the reader stopped too early or too late in the first
        // one, the next read would not return it.
        s.send(c.reply).send("250 next\r\n");
        peer *p = peer_start(s.table());
        auto box = std::make_unique<session_box>(peer_port(p), 1, 0);
        // Connects without reading a greeting, so the reply under test is the first thing the
        // reader sees.
        ASSERT_EQ(session_connect(&box->s), 1);
        EXPECT_EQ(smtp_read_reply(&box->s, READ_STRICT), c.result);
        EXPECT_EQ(box->s.reply_code, c.code);
        if (c.first) {
            EXPECT_STREQ(box->s.reply, c.first);
        }
        /* nothing of the reply is left behind */
        EXPECT_EQ(smtp_read_reply(&box->s, READ_STRICT), READ_OK);
        EXPECT_STREQ(box->s.reply, "250 next");
        session_close(&box->s);
        peer_wait(p, 5000);
        peer_stop(p);
    }
}

// The peer drops the connection after the EHLO reply, so the QUIT goes to a server that has left.
// session_quit still has to end with the session closed and its connection pointer null.
TEST_F(SessionTest, QuitOnAConnectionTheServerClosed)
{
    script s;
    s.send(k_greeting).expect("EHLO relay.example.org").send("250 host\r\n").add(PEER_DROP);
    peer *p = peer_start(s.table());
    auto box = std::make_unique<session_box>(peer_port(p), 1, 0);
    ASSERT_EQ(session_open(&box->s), 1);
    // Waits for the peer to finish its script, so that the drop comes before the QUIT and not
    // after it.
    peer_wait(p, 5000);
    session_quit(&box->s);
    EXPECT_TRUE(box->s.closed);
    EXPECT_EQ(box->s.conn, nullptr);
    peer_stop(p);
}

/* The set-up alone, as a check of the smart host: no job, no mail; it ends
   READY when the login went through, else with a note that says why. */
TEST_F(SessionTest, SetUpWithoutAJob)
{
    // Both rows have the same opening and differ only in the answer to AUTH. The note quotes the
    // server's line without its line end.
    const struct {
        const char *auth_reply;
        int end;
        bool authenticated;
        const char *note;
    } cases[] = {
        {"235 ok\r\n", SS_READY, true, ""},
        {"535 5.7.8 no\r\n", SS_JOB_END, false,
         "AUTH PLAIN refused by 127.0.0.1 [127.0.0.1]: '535 5.7.8 no'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.auth_reply);
        // Set before the box is made, because the session works from the snapshot taken there.
        apply_setting("CorvaneC", "SMTP_USERNAME", "tim");
        apply_setting("CorvaneC", "SMTP_PASSWORD", "secret");
        script s;
        s.send(k_greeting).expect("EHLO relay.example.org").send("250-host\r\n250 AUTH PLAIN\r\n");
        // Only the start of the line is matched, as the rest depends on the login set above.
        s.add(PEER_EXPECT_PREFIX, "AUTH PLAIN ").send(c.auth_reply).quit();
        peer *p = peer_start(s.table());
        auto box = std::make_unique<session_box>(peer_port(p), 1, 0);
        ASSERT_EQ(session_open(&box->s), 1);
        // Starts at the STARTTLS step. The peer does not offer it, so the run goes on to AUTH and
        // ends at READY or JOB_END.
        EXPECT_EQ(session_run(&box->s, SS_STARTTLS), c.end);
        EXPECT_EQ(box->s.authenticated, c.authenticated);
        EXPECT_STREQ(box->s.note, c.note);
        // The script expects QUIT in both rows, so a refused login still leaves a connection that
        // has to be ended properly.
        session_quit(&box->s);
        EXPECT_TRUE(peer_wait(p, 5000)) << peer_error(p);
        // Shows that the check of the login started no mail transaction.
        EXPECT_EQ(peer_transcript(p).find("MAIL"), std::string::npos);
        peer_stop(p);
    }
}
