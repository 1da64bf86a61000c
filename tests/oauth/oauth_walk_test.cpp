/*
 * oauth_walk_test.cpp - walks with a token source against a scripted SMTP
 * peer: the exact client transcripts of XOAUTH2 and OAUTHBEARER with their
 * JSON error path, the session transcript with the secrets masked, a
 * refused cached token replaced once, the choice of mechanism, and no
 * bearer token on a session TLS was asked for and not had.  Tokens come
 * from the token command token_cmd.exe beside the test.
 */
#include "relay/walk_fixture.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "config/settings.h"
#include "host/services/base64.h"
#include "module/module.h"
#include "oauth/oauth.h"
#include "token/source.h"
#include "relay/relay.h"

namespace
{
const char k_user[] = "relay@cv.example";

std::string exe_dir()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string p(path, n);
    return p.substr(0, p.find_last_of('\\'));
}

std::string b64(const std::string &s)
{
    std::string out(b64_encoded_size(s.size()) + 1, '\0');
    out.resize(b64_encode(&out[0], s.data(), s.size()));
    return out;
}

std::string xoauth2(const std::string &token)
{
    return "AUTH XOAUTH2 " + b64(std::string("user=") + k_user +
                                 "\x01"
                                 "auth=Bearer " +
                                 token + "\x01\x01");
}

std::string oauthbearer(const std::string &token, int port)
{
    return "AUTH OAUTHBEARER " + b64(std::string("n,a=") + k_user +
                                     ",\x01host=127.0.0.1\x01port=" + std::to_string(port) +
                                     "\x01"
                                     "auth=Bearer " +
                                     token + "\x01\x01");
}

const char k_job_lines[] = "MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.net>\r\nDATA\r\n";

class OAuthWalk : public WalkTest
{
  protected:
    void SetUp() override
    {
        WalkTest::SetUp();
        oauth_forget_token();
        dir = make_temp_dir("cvoauth");
        set("SMTP_USERNAME", k_user);
        set("SMTP_OAuth", "command");
        set("SESSION_LOGGING", dir.c_str());
        set("SESSION_LOGMODE", "1");
        set("LOGFILE", (dir + "\\general.log").c_str());
    }
    void TearDown() override
    {
        oauth_forget_token();
        set("SESSION_LOGMODE", "0");
        WalkTest::TearDown();
    }
    void token_command(const std::string &args)
    {
        set("SMTP_OAuthTokenCommand", ("\"" + exe_dir() + "\\token_cmd.exe\" " + args).c_str());
    }
    /* The session transcripts of the directory, oldest first, without
       their time stamps. */
    std::string transcripts()
    {
        std::string out;
        WIN32_FIND_DATAA fd;
        HANDLE h = FindFirstFileA((dir + "\\CV*.log").c_str(), &fd);
        std::vector<std::string> names;
        if (h != INVALID_HANDLE_VALUE) {
            do
                names.push_back(fd.cFileName);
            while (FindNextFileA(h, &fd));
            FindClose(h);
        }
        std::sort(names.begin(), names.end());
        for (const std::string &n : names) {
            std::istringstream lines(read_file(dir + "\\" + n));
            for (std::string l; std::getline(lines, l);) {
                if (!l.empty() && l.back() == '\r')
                    l.pop_back();
                l = l.size() > 24 ? l.substr(24) : l;
                if (l.compare(0, 8, "= state ") != 0) /* the machine's moves */
                    out += l + "\n";
            }
        }
        return out;
    }
    std::string dir;
};

std::string ehlo(const std::string &auth)
{
    return "250-peer.test\r\n250-" + auth + "\r\n250 8BITMIME\r\n";
}
} // namespace

TEST_F(OAuthWalk, BothMechanismsAcceptedAndRefusedWithTheJsonError)
{
    const std::string google_error = b64(R"({"status":"401","schemes":"bearer"})");
    const std::string bearer_error = b64(R"({"status":"invalid_token","scope":"smtp"})");
    const struct {
        const char *name;
        const char *offered;
        bool bearer;
        bool accepted;
        const char *refusal; /* reported and logged, "" for none */
    } cases[] = {
        {"XOAUTH2 accepted", "AUTH LOGIN XOAUTH2", false, true, ""},
        {"OAUTHBEARER preferred and accepted", "AUTH XOAUTH2 OAUTHBEARER PLAIN", true, true, ""},
        {"XOAUTH2 refused", "AUTH XOAUTH2", false, false,
         "AUTH XOAUTH2 refused by 127.0.0.1 [127.0.0.1] (status 401): '535 5.7.8 no'"},
        {"OAUTHBEARER refused", "AUTH OAUTHBEARER", true, false,
         "AUTH OAUTHBEARER refused by 127.0.0.1 [127.0.0.1] (status invalid_token): '535 5.7.8 "
         "no'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_host();
        oauth_forget_token();
        token_command("print tok-Secret-1");
        add_job("J1", "a@example.com", {"b@example.net"});
        script s;
        s.open(ehlo(c.offered));
        /* the port is known only once the peer listens: expect any line,
           and compare the transcript below */
        s.add(PEER_ANY);
        if (c.accepted) {
            s.send("235 2.7.0 ok\r\n");
            s.job("MAIL FROM:<a@example.com>", {"RCPT TO:<b@example.net>"});
        } else {
            s.send("334 " + (c.bearer ? bearer_error : google_error) + "\r\n");
            s.expect(c.bearer ? "AQ==" : "");
            s.send("535 5.7.8 no\r\n");
        }
        s.quit();
        std::string t = walk(s);
        EXPECT_EQ(peer_failure, "");
        int port = g_settings.server_port;
        std::string auth = c.bearer ? oauthbearer("tok-Secret-1", port) : xoauth2("tok-Secret-1");
        std::string want = "EHLO relay.example.org\r\n" + auth + "\r\n";
        if (c.accepted)
            want +=
                k_job_lines + received_header("J1") + "Subject: hi\r\nDate: x\r\n\r\nbody\r\n.\r\n";
        else
            want += c.bearer ? "AQ==\r\n" : "\r\n";
        EXPECT_EQ(t, want + "QUIT\r\n");
        auto &job = host().jobs[0];
        EXPECT_EQ(job.completed, c.accepted ? 1 : 0);
        if (!c.accepted) {
            EXPECT_EQ(job.failed, 0) << "kept queued";
            ASSERT_FALSE(job.reports.empty());
            EXPECT_EQ(job.reports[0].second, c.refusal);
            EXPECT_NE(read_file(dir + "\\general.log").find(c.refusal), std::string::npos)
                << read_file(dir + "\\general.log");
        }
    }
    /* The session transcripts hold the mechanisms, never the token (the
       machine's state moves left out). */
    std::string logs = transcripts();
    EXPECT_EQ(logs.find("tok-Secret-1"), std::string::npos);
    EXPECT_EQ(logs.find(b64("tok")), std::string::npos);
    EXPECT_NE(logs.find("> AUTH XOAUTH2 ********\n< 235 2.7.0 ok\n"), std::string::npos) << logs;
    EXPECT_NE(logs.find("> AUTH OAUTHBEARER ********\n< 334 " + bearer_error + "\n> AQ==\n"),
              std::string::npos)
        << logs;
    EXPECT_NE(logs.find("> AUTH XOAUTH2 ********\n< 334 " + google_error + "\n> \n< 535"),
              std::string::npos)
        << logs;
    std::string general = read_file(dir + "\\general.log");
    EXPECT_EQ(general.find("tok-Secret-1"), std::string::npos);
}

TEST_F(OAuthWalk, ARefusedCachedTokenIsReplacedOnceThenTheWalkEnds)
{
    std::string counter = dir + "\\count.txt";
    token_command("count \"" + counter + "\" tok");
    /* walk 1: tok-1 fetched and accepted */
    add_job("J1", "a@example.com", {"b@example.net"});
    script s1;
    s1.open(ehlo("AUTH XOAUTH2")).expect(xoauth2("tok-1")).send("235 ok\r\n");
    s1.job("MAIL FROM:<a@example.com>", {"RCPT TO:<b@example.net>"}).quit();
    walk(s1);
    EXPECT_EQ(peer_failure, "");
    EXPECT_EQ(host().jobs[0].completed, 1);

    /* walk 2: the cached tok-1 refused, tok-2 fetched once and accepted */
    fresh_host();
    add_job("J2", "a@example.com", {"b@example.net"});
    script s2;
    s2.open(ehlo("AUTH XOAUTH2")).expect(xoauth2("tok-1")).send("535 5.7.8 revoked\r\n");
    s2.expect(xoauth2("tok-2")).send("235 ok\r\n");
    s2.job("MAIL FROM:<a@example.com>", {"RCPT TO:<b@example.net>"}).quit();
    walk(s2);
    EXPECT_EQ(peer_failure, "");
    EXPECT_EQ(host().jobs[0].completed, 1);

    /* walk 3: the cached tok-2 refused, the fresh tok-3 refused too: the
       walk ends there and the job stays queued */
    fresh_host();
    add_job("J3", "a@example.com", {"b@example.net"});
    add_job("J4", "a@example.com", {"b@example.net"});
    script s3;
    s3.open(ehlo("AUTH XOAUTH2")).expect(xoauth2("tok-2")).send("535 5.7.8 revoked\r\n");
    s3.expect(xoauth2("tok-3")).send("535 5.7.8 revoked\r\n").quit();
    walk(s3);
    EXPECT_EQ(peer_failure, "");
    EXPECT_EQ(host().jobs[0].failed, 0);
    EXPECT_EQ(host().jobs[1].opened, 0) << "the walk ended before the second job";
    EXPECT_EQ(atoi(read_file(counter).c_str()), 3) << "three token command runs";
}

TEST_F(OAuthWalk, MechanismChoiceWithAndWithoutATokenSource)
{
    const struct {
        const char *offered;
        bool token_source;
        const char *password;
        const char *first; /* the client's first line after EHLO (prefix) */
    } cases[] = {
        {"AUTH PLAIN LOGIN CRAM-MD5 XOAUTH2", true, "pw", "AUTH XOAUTH2 "},
        {"AUTH XOAUTH2 OAUTHBEARER", true, "", "AUTH OAUTHBEARER "},
        {"AUTH PLAIN LOGIN", true, "pw", "AUTH LOGIN"},
        {"AUTH PLAIN LOGIN", true, "", "MAIL FROM:"},
        {"AUTH PLAIN LOGIN XOAUTH2", false, "pw", "AUTH LOGIN"},
        {"AUTH XOAUTH2 OAUTHBEARER", false, "pw", "MAIL FROM:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.offered) + (c.token_source ? " with" : " without") +
                     " a token source, password '" + c.password + "'");
        fresh_host();
        oauth_forget_token();
        set("SMTP_OAuth", c.token_source ? "command" : "none");
        token_command("print tok-choice");
        snprintf(g_settings.smtp_password, sizeof g_settings.smtp_password, "%s", c.password);
        add_job("J1", "a@example.com", {"b@example.net"});
        script s;
        s.open(ehlo(c.offered)).add(PEER_ANY).add(PEER_DROP);
        size_t logged = read_file(dir + "\\general.log").size();
        std::string t = walk(s);
        std::string second = t.substr(t.find("\r\n") + 2);
        EXPECT_EQ(second.compare(0, strlen(c.first), c.first), 0) << t;
        bool warned =
            read_file(dir + "\\general.log").find("offers neither OAUTHBEARER nor", logged) !=
            std::string::npos;
        EXPECT_EQ(warned, c.token_source && !c.password[0] && c.first[0] == 'M')
            << "a token source without a mechanism for it is logged";
    }
}

TEST_F(OAuthWalk, NoBearerTokenWithoutTheTlsThatWasAskedFor)
{
    std::string counter = dir + "\\count.txt";
    token_command("count \"" + counter + "\" tok");
    set("SMTP_CONNFLAGS", "4");
    add_job("J1", "a@example.com", {"b@example.net"});
    script s;
    s.open(ehlo("AUTH XOAUTH2 OAUTHBEARER")).quit();
    std::string t = walk(s);
    EXPECT_EQ(peer_failure, "");
    EXPECT_EQ(t, "EHLO relay.example.org\r\nQUIT\r\n");
    EXPECT_EQ(host().jobs[0].failed, 0);
    ASSERT_FALSE(host().jobs[0].reports.empty());
    EXPECT_EQ(host().jobs[0].reports[0].second,
              "TLS was requested but is not available with 127.0.0.1; the access token was not "
              "sent");
    EXPECT_EQ(GetFileAttributesA(counter.c_str()), INVALID_FILE_ATTRIBUTES)
        << "no token was even fetched";
}

TEST_F(OAuthWalk, AFailingTokenSourceSendsNoAuthAndKeepsTheJob)
{
    const struct {
        const char *args;
        const char *why;
    } cases[] = {
        {"exit 3", "token command ended with exit code 3"},
        {"sleep 5", "token command did not finish within 1 s"},
        {"print", "token command ended with exit code 2"},
    };
    set("TIMEOUT", "1");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        fresh_host();
        oauth_forget_token();
        token_command(c.args);
        add_job("J1", "a@example.com", {"b@example.net"});
        script s;
        s.open(ehlo("AUTH XOAUTH2")).quit();
        std::string t = walk(s);
        EXPECT_EQ(t, "EHLO relay.example.org\r\nQUIT\r\n");
        ASSERT_FALSE(host().jobs[0].reports.empty());
        EXPECT_EQ(host().jobs[0].reports[0].second,
                  std::string("No OAuth access token for 127.0.0.1: ") + c.why);
        EXPECT_EQ(host().jobs[0].failed, 0);
    }
    set("TIMEOUT", "5");
}

TEST(OAuthCommand, FirstLineOnlyAndOutputBounded)
{
    char token[OAUTH_TOKEN_SIZE], why[OAUTH_WHY_SIZE];
    std::string exe = "\"" + exe_dir() + "\\token_cmd.exe\"";
    ASSERT_TRUE(
        oauth_run_command((exe + " flood").c_str(), 10, token, sizeof token, why, sizeof why))
        << why;
    EXPECT_STREQ(token, "flood-token") << "4 MB of output read and dropped, the first line kept";
    EXPECT_FALSE(oauth_run_command("\"Z:\\no\\such\\program.exe\"", 5, token, sizeof token, why,
                                   sizeof why));
    EXPECT_STREQ(token, "");
    EXPECT_NE(std::string(why).find("could not be started"), std::string::npos) << why;
}

/* A smart host of the list with SMTP_OAuth.N none logs in with its
   password although a token source is set; the first, unreachable, is
   passed over. */
TEST_F(OAuthWalk, ASmartHostOfTheListCanDoWithoutTheTokenSource)
{
    token_command("print tok-Secret-1");
    SOCKET closed = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    bind(closed, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(closed, reinterpret_cast<sockaddr *>(&a), &len);
    std::string down = std::to_string(ntohs(a.sin_port));
    closesocket(closed); /* nothing listens there now */
    set("HOST", ("127.0.0.1:" + down + ", 127.0.0.1").c_str());
    set("SMTP_Password.2", "pw-2");
    set("SMTP_OAuth.2", "none");
    add_job("J1", "a@example.com", {"b@example.net"});
    script s;
    s.open(ehlo("AUTH PLAIN XOAUTH2"));
    s.expect("AUTH PLAIN " + b64(std::string("\0", 1) + k_user + std::string("\0", 1) + "pw-2"));
    s.send("235 2.7.0 ok\r\n");
    s.job("MAIL FROM:<a@example.com>", {"RCPT TO:<b@example.net>"});
    s.quit();
    walk(s);
    EXPECT_EQ(peer_failure, "");
    EXPECT_EQ(host().jobs[0].completed, 1);
    EXPECT_NE(console().find("Smart host 127.0.0.1 port " + down + " did not serve"),
              std::string::npos)
        << console();
}
