/*
 * servers_test.cpp - the set-up and the POP3 login against real servers on
 * loopback (started by the auth_servers fixture): an SMTP server with
 * STARTTLS and AUTH PLAIN, LOGIN and CRAM-MD5, and a private Dovecot with
 * STLS and POP3S.  The test CA is trusted through the CA-file policy.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "auth_env.h"
#include "relay/relay.h"
#include "smtp/pop3.h"

namespace
{
const std::string k_dir = CV_AUTH_SERVER_DIR;

struct ports {
    int a = 0, b = 0, c = 0, d = 0;
};

ports read_ports(const char *name)
{
    ports p;
    std::ifstream f(wine_path(k_dir + "/" + name));
    f >> p.a >> p.b >> p.c >> p.d;
    return p;
}

/* "mechanism user" for each message from sender that the SMTP server
   accepted (tests run in parallel: each has a sender of its own). */
std::vector<std::string> accepted_from(const std::string &sender)
{
    std::vector<std::string> out;
    std::ifstream f(wine_path(k_dir + "/smtp.log"));
    for (std::string l; std::getline(f, l);) {
        std::istringstream fields(l);
        std::string mech, user, from;
        fields >> mech >> user >> from;
        if (from == sender)
            out.push_back(mech + " " + user);
    }
    return out;
}

/* AUTH attempts the server saw with this login name. */
int auth_attempts(const std::string &login)
{
    int n = 0;
    std::ifstream f(wine_path(k_dir + "/auth.log"));
    for (std::string l; std::getline(f, l);) {
        std::istringstream fields(l);
        std::string mech, user;
        fields >> mech >> user;
        n += user == login ? 1 : 0;
    }
    return n;
}

std::string test_sender()
{
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
           "@example.org";
}

class RealServers : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        auth_env_setup();
        smtp = read_ports("smtp.ports");
        pop3 = read_ports("pop3.ports");
        ASSERT_NE(smtp.a, 0);
        ASSERT_NE(pop3.a, 0);
        set_setting("SMTP_USERNAME", "cvuser");
        snprintf(g_settings.smtp_password, sizeof g_settings.smtp_password, "%s", "cv-secret-1");
    }
    void trust_test_ca()
    {
        ASSERT_EQ(tcp_set_tls_policy(g_tcp_instance, TCP_TLS_CA_FILE,
                                     wine_path(k_dir + "/ca.crt").c_str()),
                  1);
    }
    void add_jobs(int n)
    {
        for (int i = 0; i < n; i++) {
            test_job j;
            j.id = "R" + std::to_string(i + 1);
            j.sender = test_sender();
            j.recipients = {"b@example.com"};
            j.lines = {"Subject: relay test\r\n", "\r\n", "body\r\n"};
            test_host::get().jobs.push_back(j);
        }
    }
    /* What the server logged for this test's messages. */
    std::vector<std::string> accepted() { return accepted_from(test_sender()); }
    ports smtp, pop3;
};

TEST_F(RealServers, StartTlsThenCramMd5FromTheRenewedCapabilities)
{
    trust_test_ca();
    add_jobs(2);
    set_setting("SERVER_PORT", std::to_string(smtp.a));
    set_setting("SMTP_CONNFLAGS", "4");
    service_queue();
    test_host &h = test_host::get();
    EXPECT_EQ(h.jobs[0].completed, 1);
    EXPECT_EQ(h.jobs[1].completed, 1);
    EXPECT_EQ(h.counter(2509), 0);
    /* before STARTTLS the server lists no AUTH at all */
    EXPECT_EQ(accepted(), (std::vector<std::string>{"CRAM-MD5 cvuser", "CRAM-MD5 cvuser"}));
}

TEST_F(RealServers, StartTlsThenLoginWithoutCramMd5)
{
    trust_test_ca();
    add_jobs(1);
    set_setting("SERVER_PORT", std::to_string(smtp.a));
    set_setting("SMTP_CONNFLAGS", "20");
    service_queue();
    EXPECT_EQ(test_host::get().jobs[0].completed, 1);
    EXPECT_EQ(accepted(), (std::vector<std::string>{"LOGIN cvuser"}));
}

/* AUTH offered before STARTTLS and not after it: the renewed capabilities
   replace the first ones, so no AUTH is tried and the mail goes on. */
TEST_F(RealServers, CapabilitiesAfterStartTlsReplaceTheFirstOnes)
{
    trust_test_ca();
    add_jobs(1);
    set_setting("SMTP_USERNAME", "swap-probe");
    set_setting("SERVER_PORT", std::to_string(smtp.c));
    set_setting("SMTP_CONNFLAGS", "4");
    service_queue();
    EXPECT_EQ(test_host::get().jobs[0].completed, 1);
    EXPECT_EQ(accepted(), (std::vector<std::string>{"none -"}));
    EXPECT_EQ(auth_attempts("swap-probe"), 0);
}

TEST_F(RealServers, WrongPasswordLeavesTheQueueForTheNextPoll)
{
    trust_test_ca();
    add_jobs(2);
    set_setting("SMTP_USERNAME", "wrongpass-probe");
    snprintf(g_settings.smtp_password, sizeof g_settings.smtp_password, "%s", "wrong");
    set_setting("SERVER_PORT", std::to_string(smtp.a));
    set_setting("SMTP_CONNFLAGS", "4");
    service_queue();
    test_host &h = test_host::get();
    EXPECT_EQ(h.jobs[0].failed, 0);
    EXPECT_EQ(h.jobs[1].opened, 0);
    EXPECT_TRUE(accepted().empty());
    EXPECT_EQ(auth_attempts("wrongpass-probe"), 1); /* one attempt, not one per job */
}

TEST_F(RealServers, UntrustedCertificateFailsTheHandshake)
{
    add_jobs(1);
    set_setting("SERVER_PORT", std::to_string(smtp.a));
    set_setting("SMTP_CONNFLAGS", "4");
    service_queue();
    test_host &h = test_host::get();
    EXPECT_EQ(h.jobs[0].failed, 0);
    EXPECT_EQ(h.counter(2509), 1);
    ASSERT_FALSE(h.jobs[0].reports.empty());
    EXPECT_EQ(h.jobs[0].reports[0].second, "Handshake failure during STARTTLS with 127.0.0.1: "
                                           "certificate not issued by a trusted authority");
    EXPECT_TRUE(accepted().empty());
}

TEST_F(RealServers, ClearTextLoginOnlyWhenTlsWasNotAskedFor)
{
    add_jobs(1);
    set_setting("SERVER_PORT", std::to_string(smtp.b));
    service_queue();
    EXPECT_EQ(test_host::get().jobs[0].completed, 1);
    EXPECT_EQ(accepted(), (std::vector<std::string>{"LOGIN cvuser"}));

    /* the same server with TLS asked for: the password is not sent (a
       login name of this test's own shows any attempt) */
    auth_env_setup();
    set_setting("SMTP_USERNAME", "cleartext-probe");
    snprintf(g_settings.smtp_password, sizeof g_settings.smtp_password, "%s", "cv-secret-1");
    add_jobs(2);
    set_setting("SERVER_PORT", std::to_string(smtp.b));
    set_setting("SMTP_CONNFLAGS", "4");
    service_queue();
    test_host &h = test_host::get();
    EXPECT_EQ(h.jobs[0].failed, 0);
    EXPECT_EQ(h.jobs[1].opened, 0);
    EXPECT_EQ(accepted().size(), 1u); /* only the first walk's message */
    EXPECT_EQ(auth_attempts("cleartext-probe"), 0);
    ASSERT_FALSE(h.jobs[0].reports.empty());
    EXPECT_EQ(h.jobs[0].reports[0].second,
              "TLS was requested but is not available with 127.0.0.1; the password was not sent");
}

/* TLS from the start is encryption too: with bit 4 as well, LOGIN is used. */
TEST_F(RealServers, TlsFromTheStartAllowsLogin)
{
    trust_test_ca();
    add_jobs(1);
    set_setting("SERVER_PORT", std::to_string(smtp.d));
    set_setting("SMTP_CONNFLAGS", "12");
    service_queue();
    EXPECT_EQ(test_host::get().jobs[0].completed, 1);
    EXPECT_EQ(accepted(), (std::vector<std::string>{"LOGIN cvuser"}));
}

/* TLS from the start with a certificate nobody vouches for: no session, and
   the general log and the job's report say why. */
TEST_F(RealServers, TlsFromTheStartWithAnUntrustedCertificateSaysWhy)
{
    add_jobs(1);
    std::string log = make_temp_dir("cvtls") + "\\general.log";
    set_setting("LOGFILE", log);
    set_setting("SERVER_PORT", std::to_string(smtp.d));
    set_setting("SMTP_CONNFLAGS", "8");
    service_queue();
    test_host &h = test_host::get();
    EXPECT_EQ(h.jobs[0].failed, 0);
    const char why[] = "TLS with 127.0.0.1 refused: certificate not issued by a trusted authority";
    ASSERT_FALSE(h.jobs[0].reports.empty());
    EXPECT_EQ(h.jobs[0].reports[0].second, why);
    std::string text = read_file(log);
    EXPECT_NE(text.find(why), std::string::npos) << text;
    EXPECT_TRUE(accepted().empty());
}

TEST_F(RealServers, Pop3Logins)
{
    trust_test_ca();
    struct {
        int port;
        unsigned flags;
        const char *password;
        int result;
    } cases[] = {
        {pop3.a, 0, "cv-secret-1", 1}, {pop3.a, 4, "cv-secret-1", 1}, {pop3.b, 8, "cv-secret-1", 1},
        {pop3.b, 8, "wrong", 0},       {pop3.a, 4, "wrong", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pop3_before_smtp("127.0.0.1", "cvuser", c.password, c.port, c.flags), c.result)
            << c.port << " flags " << c.flags << " " << c.password;
}

TEST_F(RealServers, Pop3StlsWithAnUntrustedCertificate)
{
    EXPECT_EQ(pop3_before_smtp("127.0.0.1", "cvuser", "cv-secret-1", pop3.a, 4), -1);
}

TEST_F(RealServers, WalkWithPop3BeforeSmtp)
{
    trust_test_ca();
    add_jobs(1);
    set_setting("POP3_AUTH", "1");
    snprintf(g_settings.pop3_host, sizeof g_settings.pop3_host, "%s", "127.0.0.1");
    set_setting("POP3_PORT", std::to_string(pop3.a));
    set_setting("POP3_CONNFLAGS", "4");
    set_setting("SERVER_PORT", std::to_string(smtp.a));
    set_setting("SMTP_CONNFLAGS", "4");
    service_queue();
    EXPECT_EQ(test_host::get().jobs[0].completed, 1);
    EXPECT_EQ(test_host::get().counter(2504), 0);
}
} // namespace
