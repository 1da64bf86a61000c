/*
 * check_test.cpp - the smart host test against a scripted peer: it logs in
 * as the walk would (the token source and its mechanism included), fails
 * when the login is refused by the server or no token comes, and names
 * every capability the walk uses.
 */
#include "relay/walk_fixture.h"

#include <windows.h>

#include "token/source.h"
#include "relay/relay.h"

namespace
{
std::string exe_dir()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string p(path, n);
    return p.substr(0, p.find_last_of('\\'));
}
} // namespace

class CheckTest : public WalkTest
{
  protected:
    void TearDown() override
    {
        oauth_forget_token();
        WalkTest::TearDown();
    }
};

TEST_F(CheckTest, LogsInAsTheWalkWouldAndFailsWhenTheLoginIsRefused)
{
    enum { PASSWORD, TOKEN, NO_TOKEN };
    const struct {
        const char *name;
        int login;
        const char *ehlo;
        int result;
        std::vector<std::string> lines; /* console lines expected, in order */
    } cases[] = {
        {"a password, and every capability the walk uses named",
         PASSWORD,
         "250-peer.test\r\n250-SIZE 1000000\r\n250-PIPELINING\r\n250-CHUNKING\r\n"
         "250-AUTH PLAIN XOAUTH2\r\n250 8BITMIME\r\n",
         CHECK_WORKS,
         {"EHLO: peer.test; offers SIZE, 8BITMIME, PIPELINING, CHUNKING, AUTH XOAUTH2, AUTH PLAIN",
          "Login: accepted with PLAIN as relay@cv.example",
          "Result: a relay through 127.0.0.1 would work"}},
        {"the server refuses the token (535)",
         TOKEN,
         "250-peer.test\r\n250-PIPELINING\r\n250 AUTH XOAUTH2\r\n",
         CHECK_FAILS,
         {"Settings: smart host 127.0.0.1 port PORT, no TLS, login as relay@cv.example",
          "Login: refused with XOAUTH2 as relay@cv.example: AUTH XOAUTH2 refused by 127.0.0.1 "
          "[127.0.0.1] (status 401): '535 5.7.8 Username and Password not accepted'",
          "Result: a relay through 127.0.0.1 would not work"}},
        {"the token source gives no token",
         NO_TOKEN,
         "250-peer.test\r\n250 AUTH XOAUTH2\r\n",
         CHECK_FAILS,
         {"Login: refused with XOAUTH2 as relay@cv.example: No OAuth access token for 127.0.0.1",
          "Result: a relay through 127.0.0.1 would not work"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_host();
        oauth_forget_token();
        set("SMTP_USERNAME", "relay@cv.example");
        set("SMTP_PASSWORD", c.login == PASSWORD ? "secret" : "");
        set("SMTP_OAuth", c.login == PASSWORD ? "none" : "command");
        set("SMTP_OAuthTokenCommand", ("\"" + exe_dir() + "\\token_cmd.exe\" " +
                                       (c.login == TOKEN ? "print bogus-token" : "sleep 30"))
                                          .c_str());
        set("TIMEOUT", "2");
        script s;
        s.open(c.ehlo);
        if (c.login == PASSWORD) {
            s.add(PEER_EXPECT_PREFIX, "AUTH PLAIN ").send("235 ok\r\n");
            s.expect("MAIL FROM:<relay@cv.example>").send("250 ok\r\n");
            s.expect("RSET").send("250 ok\r\n");
        } else if (c.login == TOKEN) {
            s.add(PEER_EXPECT_PREFIX, "AUTH XOAUTH2 ").send("334 eyJzdGF0dXMiOiI0MDEifQ==\r\n");
            s.expect("").send("535 5.7.8 Username and Password not accepted\r\n");
        }
        s.quit();
        peer *p = peer_start(s.table());
        ASSERT_NE(p, nullptr);
        std::string port = std::to_string(peer_port(p));
        set("SERVER_PORT", port.c_str());
        EXPECT_EQ(check_smart_host(), c.result);
        EXPECT_TRUE(peer_wait(p, 10000)) << peer_error(p);
        peer_stop(p);
        std::string text = console();
        size_t at = 0;
        for (std::string line : c.lines) {
            size_t k = line.find("PORT");
            if (k != std::string::npos)
                line.replace(k, 4, port);
            size_t found = text.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << "\nin\n" << text;
            at = found == std::string::npos ? at : found;
        }
        EXPECT_EQ(text.find("SMTP_Password is empty"), std::string::npos) << text;
        std::printf("%s:\n%s\n", c.name, text.c_str());
    }
}
