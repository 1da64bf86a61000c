/*
 * config_test.cpp - the configuration dialog, run modally and driven from a
 * second thread, and the module section it has the host write back.
 */
#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "config/dialog.h"
#include "config/oauth_settings.h"
#include "config/pages.h"
#include "config/policy_settings.h"
#include "config/secret.h"
#include "config/settings.h"
#include "fixtures/testhost.h"
#include "module/host.h"
#include "module/module.h"
#include "support/files.h"
#include "support/text.h"
#include "tcpip/tcpip.h"
#include "ui/uitest.h"

namespace
{
const char *const CAPTION = "CorvaneC SMTP Relay Client Configuration";

struct config_dialog : ::testing::Test {
    std::string base;

    void SetUp() override
    {
        ui_setup();
        test_host &h = test_host::get();
        h.reset();
        base = make_temp_dir("cvcfg");
        h.base_dir = base;
        host_attach(h.block_ptr());
        if (g_tcp_instance <= 0)
            g_tcp_instance = tcp_startup(0, 30);
        tcp_set_global_logging(g_tcp_instance, "", "CV", 0);
        tcp_set_global(g_tcp_instance, TCP_GLOBAL_TIMEOUT, 30);
        reset_settings();
    }
    void TearDown() override
    {
        reset_settings();
        host_detach();
    }
    static void set(const char *key, const char *value)
    {
        ASSERT_EQ(1, apply_setting("CORVANEC", key, value)) << key;
    }
    /* Run the dialog with the actions; the section the host received, or "<none>". */
    std::string run(const std::function<void(HWND)> &actions, INT_PTR expect = IDOK)
    {
        driven_result r = run_driven(
            CAPTION, [] { return run_config_dialog(); }, actions);
        EXPECT_TRUE(r.found);
        EXPECT_FALSE(r.left_open);
        EXPECT_EQ(expect, r.result);
        auto &rep = test_host::get().ini_replacements;
        if (rep.empty())
            return "<none>";
        EXPECT_EQ("[CorvaneC]", rep.back().first);
        return rep.back().second;
    }
    static std::string text(HWND d, int id)
    {
        char buf[256];
        GetDlgItemTextA(d, id, buf, sizeof buf);
        return buf;
    }
};

void ok(HWND d)
{
    click(d, IDOK);
}

std::string crlf(const char *lines)
{
    std::string out;
    for (const char *p = lines; *p; p++) {
        if (*p == '\n')
            out += '\r';
        out += *p;
    }
    return out;
}

TEST_F(config_dialog, ok_without_changes_writes_the_defaults_back_as_the_always_lines)
{
    std::string section = run(ok);
    EXPECT_EQ(crlf("Poll : 30\nReturnLines : 20\nTimeout : 30\nESMTP : 1\nPOP3_Auth : 0\n"
                   "Log_Verbose : 0\n"),
              section);
    EXPECT_FALSE(std::ifstream(base + "\\CVCONFIG.$$$").good()) << "temporary file deleted";
}

/* The administrator's notes in the section stay beside their keys. */
TEST_F(config_dialog, the_rewrite_keeps_the_comment_lines_of_the_section)
{
    std::ofstream(base + "\\CORVANE.INI")
        << "[GENERAL]\nMYNAME : example.org\n\n[CorvaneC]\n"
           "; relayed through the branch office\nHost : smtp.example.org\n"
           "# every 45 s since the 2026 outage\nPoll : 45\n"
           "; no longer used\nScratch : old\n\n[Other]\n; not ours\nKey : 1\n";
    set("HOST", "smtp.example.org");
    set("POLL", "45");
    std::string section = run(ok);
    EXPECT_EQ(crlf("; relayed through the branch office\nHost : smtp.example.org\n"
                   "# every 45 s since the 2026 outage\nPoll : 45\nReturnLines : 20\n"
                   "Timeout : 30\nESMTP : 1\nPOP3_Auth : 0\nLog_Verbose : 0\n"
                   "; no longer used\n"),
              section);
}

TEST_F(config_dialog, ok_without_changes_writes_every_setting_back_and_it_loads_the_same)
{
    std::string logdir = make_temp_dir("cvsess");
    tcp_set_global_logging(g_tcp_instance, logdir.c_str(), "CV", 1);
    const char *pairs[][2] = {
        {"HOST", "smtp.example.org"},
        {"FAILFILE", "fail.txt"},
        {"HELO", "me.example"},
        {"POLL", "45"},
        {"SCRATCH", "scratch"},
        {"RETURNLINES", "12"},
        {"TIMEOUT", "60"},
        {"ESMTP", "5"},
        {"SERVER_PORT", "587"},
        {"SMTP_USERNAME", "user"},
        {"SMTP_PASSWORD", "s3cret pass"},
        {"SMTP_CONNFLAGS", "20"},
        {"POP3_AUTH", "1"},
        {"POP3_HOST", "pop.example"},
        {"POP3_PORT", "995"},
        {"POP3_CONNFLAGS", "8"},
        {"LOGFILE", "log.txt"},
        {"LOG_VERBOSE", "7"},
        {"FORCED_SENDER", "bounce@example.org"},
        {"SMTP_REQUIRETLS", "1"},
        {"SMTP_PIPELINING", "0"},
        {"SMTP_CHUNKING", "0"},
        {"QUEUE_PAUSE", "0"},
    };
    for (auto &p : pairs)
        set(p[0], p[1]);
    std::string section = run(ok);

    /* The password line is protected; everything else is as written. */
    std::istringstream in(section);
    std::string line, stored, rest;
    while (std::getline(in, line)) {
        if (line.rfind("SMTP_Password: ", 0) == 0)
            stored = line.substr(15, line.size() - 16);
        else
            rest += line + "\n";
    }
    EXPECT_EQ(crlf("Host : smtp.example.org\nFailfile : fail.txt\nHELO : me.example\n"
                   "Poll : 45\nScratch : scratch\nReturnLines : 12\nTimeout : 60\nESMTP : 1\n"
                   "Server_Port : 587\nSMTP_Username: user\nSMTP_ConnFlags : 20\n"
                   "POP3_Auth : 1\nPOP3_Host : pop.example\nPOP3_Port : 995\n"
                   "POP3_ConnFlags : 8\nLogfile : log.txt\nLog_Verbose : 1\n") +
                  "Session_logging : " + logdir + "\r\nSession_logmode : 1\r\n" +
                  "Forced_Sender: bounce@example.org\r\nSMTP_RequireTLS : 1\r\n"
                  "SMTP_Pipelining : 0\r\nSMTP_Chunking : 0\r\nQueue_Pause : 0\r\n",
              rest);
    ASSERT_EQ(0u, stored.rfind(SECRET_PREFIX, 0)) << stored;
    EXPECT_EQ(std::string::npos, section.find("s3cret")) << "never in the clear";
    char plain[128];
    ASSERT_EQ(1, unprotect_secret(stored.c_str(), plain, sizeof plain));
    EXPECT_STREQ("s3cret pass", plain);

    /* The loader reads the written section back into the same block. */
    settings_block before = g_settings;
    std::string host = before.host, helo = before.helo, failfile = before.failfile;
    reset_settings();
    ASSERT_TRUE(write_file(base + "\\CORVANE.INI", "[GENERAL]\r\n[CorvaneC]\r\n" + section));
    ASSERT_EQ(1, load_settings());
    ASSERT_NE(nullptr, g_settings.host);
    EXPECT_EQ(host, g_settings.host);
    EXPECT_EQ(helo, g_settings.helo);
    EXPECT_EQ(failfile, g_settings.failfile);
    EXPECT_EQ(45, g_settings.poll);
    EXPECT_EQ(587, g_settings.server_port);
    EXPECT_EQ(995, g_settings.pop3_port);
    EXPECT_EQ(20u, g_settings.smtp_connflags);
    EXPECT_STREQ("s3cret pass", g_settings.smtp_password);
    EXPECT_STREQ("bounce@example.org", g_settings.forced_sender);
    EXPECT_EQ(1, g_settings.smtp_require_tls);
    EXPECT_EQ(0, g_settings.smtp_pipelining);
    EXPECT_EQ(0, g_settings.smtp_chunking);
    EXPECT_EQ(0, g_settings.queue_pause);
}

TEST_F(config_dialog, a_password_typed_in_is_saved_in_the_secrets_scope_and_loads_back)
{
    const struct {
        const char *secrets, *prefix;
    } cases[] = {{"machine", "DPAPI-M:"}, {"user", "DPAPI:"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.secrets);
        reset_settings();
        test_host::get().ini_replacements.clear();
        ASSERT_EQ(1, apply_setting("GENERAL", "SECRETS", c.secrets));
        std::string section = run([](HWND d) {
            SetDlgItemTextA(d, IDC_PASSWORD, "typed: in #1");
            ok(d);
        });
        size_t at = section.find("SMTP_Password: ");
        ASSERT_NE(std::string::npos, at) << section;
        std::string stored = section.substr(at + 15, section.find('\r', at) - at - 15);
        EXPECT_EQ(0u, stored.rfind(c.prefix, 0)) << stored;
        EXPECT_EQ(std::string::npos, section.find("typed")) << "never in the clear";

        reset_settings();
        ASSERT_TRUE(write_file(base + "\\CORVANE.INI", std::string("[GENERAL]\r\nSECRETS : ") +
                                                           c.secrets + "\r\n[CorvaneC]\r\n" +
                                                           section));
        ASSERT_EQ(1, load_settings());
        EXPECT_STREQ("typed: in #1", g_settings.smtp_password);
    }
}

TEST_F(config_dialog, oauth_keys_are_kept_with_their_secrets_protected_and_load_the_same)
{
    /* a refresh token the size Microsoft hands out: its protected line is long */
    std::string refresh(2000, 'r');
    const char *pairs[][2] = {
        {"SMTP_OAuth", "refresh_token"},
        {"SMTP_OAuthProvider", "microsoft"},
        {"SMTP_OAuthTenant", "contoso.onmicrosoft.com"},
        {"SMTP_OAuthClientID", "client-1"},
        {"SMTP_OAuthClientSecret", "client-secret-Kq9"},
        {"SMTP_OAuthRefreshToken", refresh.c_str()},
        {"SMTP_OAuthTokenURL", "https://idp.example/token"},
        {"SMTP_OAuthAuthorizeURL", "https://idp.example/authorize"},
        {"SMTP_OAuthCertificate", "relay-cert.pfx"},
        {"SMTP_OAuthCertificatePassword", "pfx-password-Wq2"},
    };
    for (auto &p : pairs)
        set(p[0], p[1]);
    std::string section = run(ok);
    EXPECT_NE(std::string::npos, section.find("SMTP_OAuth : refresh_token\r\n"));
    EXPECT_NE(std::string::npos, section.find("SMTP_OAuthTenant : contoso.onmicrosoft.com\r\n"));
    EXPECT_NE(std::string::npos, section.find("SMTP_OAuthClientSecret : " SECRET_PREFIX));
    EXPECT_NE(std::string::npos, section.find("SMTP_OAuthRefreshToken : " SECRET_PREFIX));
    EXPECT_NE(std::string::npos, section.find("SMTP_OAuthCertificatePassword : " SECRET_PREFIX));
    EXPECT_NE(std::string::npos, section.find("SMTP_OAuthCertificate : relay-cert.pfx\r\n"));
    EXPECT_EQ(std::string::npos, section.find("client-secret-Kq9")) << "never in the clear";
    EXPECT_EQ(std::string::npos, section.find("pfx-password-Wq2"));
    EXPECT_EQ(std::string::npos, section.find(refresh));

    reset_settings();
    ASSERT_TRUE(write_file(base + "\\CORVANE.INI", "[GENERAL]\r\n[CorvaneC]\r\n" + section));
    ASSERT_EQ(1, load_settings());
    auto s = std::make_unique<oauth_settings>();
    oauth_take_settings(s.get());
    EXPECT_EQ(OAUTH_REFRESH_TOKEN, s->kind);
    EXPECT_STREQ("microsoft", s->provider);
    EXPECT_STREQ("client-1", s->client_id);
    EXPECT_STREQ("client-secret-Kq9", s->client_secret);
    EXPECT_EQ(refresh, s->refresh_token);
    EXPECT_STREQ("https://idp.example/token", s->token_url);
    EXPECT_STREQ("https://idp.example/authorize", s->authorize_url);
    EXPECT_STREQ("relay-cert.pfx", s->certificate);
    EXPECT_STREQ("pfx-password-Wq2", s->certificate_password);
    oauth_wipe_settings(s.get());
}

TEST_F(config_dialog, sending_policy_keys_are_kept_and_load_the_same)
{
    const char *pairs[][2] = {
        {"HOST", "a.example:587, b.example, [::1]:2525"},
        {"SMTP_PacePerMinute", "30"},
        {"SMTP_PaceRcptsPerDay", "10000"},
        {"Host_ReturnAfter", "900"},
        {"SMTP_Sender", "login"},
        {"SMTP_Throttle", "451 4.7.500 *later*"},
        {"SMTP_ConnFlags.2", "8"},
        {"SMTP_Username.2", "relay@b.example"},
        {"SMTP_Password.2", "second-secret-Zt4"},
        {"SMTP_OAuth.2", "none"},
    };
    for (auto &p : pairs)
        set(p[0], p[1]);
    std::string section = run(ok);
    for (const char *line :
         {"Host : a.example:587, b.example, [::1]:2525\r\n", "SMTP_PacePerMinute : 30\r\n",
          "SMTP_PaceRcptsPerDay : 10000\r\n", "Host_ReturnAfter : 900\r\n",
          "SMTP_Sender : login\r\n", "SMTP_Throttle : none\r\n", "SMTP_Throttle : 432 4.3.2 *\r\n",
          "SMTP_Throttle : 451 4.7.500 *later*\r\n", "SMTP_ConnFlags.2 : 8\r\n",
          "SMTP_Username.2 : relay@b.example\r\n", "SMTP_Password.2 : " SECRET_PREFIX})
        EXPECT_NE(std::string::npos, section.find(line)) << line << "\n" << section;
    EXPECT_EQ(std::string::npos, section.find("second-secret-Zt4")) << "never in the clear";

    reset_settings();
    ASSERT_TRUE(write_file(base + "\\CORVANE.INI", "[GENERAL]\r\n[CorvaneC]\r\n" + section));
    ASSERT_EQ(1, load_settings());
    auto p = std::make_unique<policy_settings>();
    policy_take_settings(p.get());
    EXPECT_EQ(30, p->pace_per_minute);
    EXPECT_EQ(10000, p->pace_rcpts_per_day);
    EXPECT_EQ(900, p->return_after);
    EXPECT_STREQ("login", p->sender);
    throttle_table shipped;
    throttle_defaults(&shipped);
    EXPECT_EQ(shipped.count + 1, p->throttle.count); /* written whole, read once */
    EXPECT_TRUE(p->hosts[1].has_connflags);
    EXPECT_EQ(8u, p->hosts[1].connflags);
    EXPECT_STREQ("relay@b.example", p->hosts[1].username);
    EXPECT_STREQ("second-secret-Zt4", p->hosts[1].password);
    EXPECT_FALSE(p->hosts[0].has_connflags);
    policy_wipe_settings(p.get());
    auto o = std::make_unique<oauth_settings>();
    oauth_take_host_settings(1, o.get());
    EXPECT_EQ(OAUTH_NONE, o->kind) << "SMTP_OAuth.2 : none kept";
    oauth_wipe_settings(o.get());
}

TEST_F(config_dialog, per_host_oauth_keys_are_kept_and_fall_back_to_the_unsuffixed_ones)
{
    const char *pairs[][2] = {
        {"HOST", "a.example, b.example, c.example"},
        {"SMTP_OAuth", "client_credentials"},
        {"SMTP_OAuthProvider", "microsoft"},
        {"SMTP_OAuthTenant", "contoso.onmicrosoft.com"},
        {"SMTP_OAuthClientID", "client-a"},
        {"SMTP_OAuthClientSecret", "secret-a-Rr7"},
        {"SMTP_OAuthScope", "https://outlook.office365.com/.default"},
        {"SMTP_OAuth.2", "refresh_token"},
        {"SMTP_OAuthProvider.2", "google"},
        {"SMTP_OAuthClientID.2", "client-b"},
        {"SMTP_OAuthClientSecret.2", "secret-b-Wm3"},
        {"SMTP_OAuthRefreshToken.2", "refresh-b-Jx5"},
        {"SMTP_OAuthTokenURL.2", "https://idp-b.example/token"},
        {"SMTP_OAuthCertificate.3", "host3-cert.pfx"},
        {"SMTP_OAuthScope.3", ""}, /* given empty: the host asks for no scope */
    };
    for (auto &p : pairs)
        set(p[0], p[1]);
    std::string section = run(ok);
    for (const char *line :
         {"SMTP_OAuthClientID : client-a\r\n", "SMTP_OAuth.2 : refresh_token\r\n",
          "SMTP_OAuthProvider.2 : google\r\n", "SMTP_OAuthClientID.2 : client-b\r\n",
          "SMTP_OAuthClientSecret.2 : " SECRET_PREFIX, "SMTP_OAuthRefreshToken.2 : " SECRET_PREFIX,
          "SMTP_OAuthTokenURL.2 : https://idp-b.example/token\r\n",
          "SMTP_OAuthCertificate.3 : host3-cert.pfx\r\n", "SMTP_OAuthScope.3 : \r\n"})
        EXPECT_NE(std::string::npos, section.find(line)) << line << "\n" << section;
    for (const char *secret : {"secret-a-Rr7", "secret-b-Wm3", "refresh-b-Jx5"})
        EXPECT_EQ(std::string::npos, section.find(secret)) << "never in the clear";

    reset_settings();
    ASSERT_TRUE(write_file(base + "\\CORVANE.INI", "[GENERAL]\r\n[CorvaneC]\r\n" + section));
    ASSERT_EQ(1, load_settings());
    auto s = std::make_unique<oauth_settings>();
    const struct {
        int host;
        int kind;
        const char *provider, *tenant, *client_id, *secret, *refresh, *token_url, *scope, *cert;
    } cases[] = {
        {0, OAUTH_CLIENT_CREDENTIALS, "microsoft", "contoso.onmicrosoft.com", "client-a",
         "secret-a-Rr7", "", "", "https://outlook.office365.com/.default", ""},
        {1, OAUTH_REFRESH_TOKEN, "google", "contoso.onmicrosoft.com", "client-b", "secret-b-Wm3",
         "refresh-b-Jx5", "https://idp-b.example/token", "https://outlook.office365.com/.default",
         ""},
        {2, OAUTH_CLIENT_CREDENTIALS, "microsoft", "contoso.onmicrosoft.com", "client-a",
         "secret-a-Rr7", "", "", "", "host3-cert.pfx"},
        {5, OAUTH_CLIENT_CREDENTIALS, "microsoft", "contoso.onmicrosoft.com", "client-a",
         "secret-a-Rr7", "", "", "https://outlook.office365.com/.default", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host + 1);
        oauth_take_host_settings(c.host, s.get());
        EXPECT_EQ(c.kind, s->kind);
        EXPECT_STREQ(c.provider, s->provider);
        EXPECT_STREQ(c.tenant, s->tenant);
        EXPECT_STREQ(c.client_id, s->client_id);
        EXPECT_STREQ(c.secret, s->client_secret);
        EXPECT_STREQ(c.refresh, s->refresh_token);
        EXPECT_STREQ(c.token_url, s->token_url);
        EXPECT_STREQ(c.scope, s->scope);
        EXPECT_STREQ(c.cert, s->certificate);
        oauth_wipe_settings(s.get());
    }
    char keys[200];
    EXPECT_EQ(2, oauth_host_keys(2, keys, sizeof keys));
    EXPECT_STREQ("SMTP_OAuthScope.3, SMTP_OAuthCertificate.3", keys);
    EXPECT_EQ(0, oauth_host_keys(0, keys, sizeof keys));
}

TEST_F(config_dialog, clearing_the_host_leaves_it_unset)
{
    set("HOST", "smtp.example.org");
    std::string section = run([](HWND d) {
        EXPECT_EQ("smtp.example.org", text(d, 101));
        SetDlgItemTextA(d, 101, "");
        ok(d);
    });
    EXPECT_EQ(nullptr, g_settings.host);
    EXPECT_EQ(std::string::npos, section.find("Host :"));
}

TEST_F(config_dialog, connection_type_lists_set_bits_4_and_8_and_keep_the_others)
{
    struct {
        uint32_t smtp_before;
        int smtp_shown, smtp_pick;
        bool no_cram;
        uint32_t smtp_after;
        uint32_t pop3_before;
        int pop3_pick;
        uint32_t pop3_after;
    } cases[] = {
        {4 | 8 | 64, 1, 2, false, 8 | 64, 4 | 8 | 32, 1, 4 | 32},
        {4 | 8 | 64, 1, 0, false, 64, 8, 0, 0},
        {16 | 128, 0, 1, true, 4 | 16 | 128, 0, 2, 8},
        {16 | 8, 2, 2, false, 8, 2, 1, 2 | 4},
    };
    for (const auto &c : cases) {
        reset_settings();
        test_host::get().ini_replacements.clear();
        g_settings.smtp_connflags = c.smtp_before;
        g_settings.pop3_connflags = c.pop3_before;
        std::string section = run([&](HWND d) {
            EXPECT_EQ(c.smtp_shown, SendDlgItemMessageA(d, 120, CB_GETCURSEL, 0, 0));
            EXPECT_EQ(3, SendDlgItemMessageA(d, 120, CB_GETCOUNT, 0, 0));
            SendDlgItemMessageA(d, 120, CB_SETCURSEL, c.smtp_pick, 0);
            SendDlgItemMessageA(d, 119, CB_SETCURSEL, c.pop3_pick, 0);
            CheckDlgButton(d, 121, c.no_cram ? BST_CHECKED : BST_UNCHECKED);
            ok(d);
        });
        EXPECT_EQ(c.smtp_after, g_settings.smtp_connflags) << c.smtp_before;
        EXPECT_EQ(c.pop3_after, g_settings.pop3_connflags) << c.pop3_before;
        std::string want = "SMTP_ConnFlags : " + std::to_string(c.smtp_after) + "\r\n";
        EXPECT_EQ(c.smtp_after != 0, section.find(want) != std::string::npos) << section;
    }
}

TEST_F(config_dialog, pop3_port_that_reads_as_0_stores_110_and_writes_no_line)
{
    const char *fields[] = {"0", "", "abc"};
    for (const char *field : fields) {
        test_host::get().ini_replacements.clear();
        g_settings.pop3_port = 995;
        std::string section = run([&](HWND d) {
            SetDlgItemTextA(d, 116, field);
            ok(d);
        });
        EXPECT_EQ(110, g_settings.pop3_port) << field;
        EXPECT_EQ(std::string::npos, section.find("POP3_Port")) << field;
    }
}

TEST_F(config_dialog, time_out_0_is_stored_and_written)
{
    std::string section = run([](HWND d) {
        SetDlgItemTextA(d, 104, "0");
        SetDlgItemTextA(d, 105, "-5");
        SetDlgItemTextA(d, 107, " 26x");
        ok(d);
    });
    EXPECT_EQ(0u, g_settings.timeout);
    EXPECT_NE(std::string::npos, section.find("Timeout : 0\r\n"));
    EXPECT_EQ(-5, g_settings.poll);
    EXPECT_EQ(26, g_settings.server_port);
    EXPECT_NE(std::string::npos, section.find("Server_Port : 26\r\n"));
}

/* Seconds until a read on a silent loopback connection gives up. */
double silent_read_seconds()
{
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listener, 1);
    int len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    tcp_connection *c = tcp_new(g_tcp_instance, 0, 0, 0);
    double seconds = -1;
    if (c && tcp_open_connection("127.0.0.1", ntohs(a.sin_port), c) != -1) {
        char buf[64];
        DWORD t0 = GetTickCount();
        EXPECT_LE(tcp_gets(c, buf, sizeof buf), 0);
        seconds = (GetTickCount() - t0) / 1000.0;
        tcp_close_connection(c);
    } else if (c) {
        tcp_dispose(c);
    }
    closesocket(listener);
    return seconds;
}

TEST_F(config_dialog, a_time_out_of_0_leaves_the_library_time_out_as_it_was)
{
    tcp_set_global(g_tcp_instance, TCP_GLOBAL_TIMEOUT, 1);
    run([](HWND d) {
        SetDlgItemTextA(d, 104, "0");
        ok(d);
    });
    EXPECT_EQ(0u, g_settings.timeout);
    /* Still the 1-second time-out, not the library's 30-second default. */
    double waited = silent_read_seconds();
    EXPECT_GE(waited, 0.5);
    EXPECT_LT(waited, 10.0);
}

TEST_F(config_dialog, the_pop3_box_enables_and_disables_its_fields)
{
    const int fields[] = {113, 114, 115, 116, 119};
    run(
        [&](HWND d) {
            for (int id : fields)
                EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, id))) << id;
            click(d, 112);
            for (int id : fields)
                EXPECT_TRUE(IsWindowEnabled(GetDlgItem(d, id))) << id;
            click(d, 112);
            for (int id : fields)
                EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, id))) << id;
            click(d, IDCANCEL);
        },
        IDCANCEL);
    g_settings.pop3_auth = 1;
    run(
        [&](HWND d) {
            for (int id : fields)
                EXPECT_TRUE(IsWindowEnabled(GetDlgItem(d, id))) << id;
            click(d, IDCANCEL);
        },
        IDCANCEL);
}

TEST_F(config_dialog, a_missing_session_log_directory_is_created_only_when_logging_is_enabled)
{
    for (bool enable : {false, true}) {
        std::string dir = base + (enable ? "\\on\\one\\two" : "\\off\\one\\two");
        run([&](HWND d) {
            SetDlgItemTextA(d, 108, dir.c_str());
            CheckDlgButton(d, 109, enable ? BST_CHECKED : BST_UNCHECKED);
            ok(d);
        });
        EXPECT_EQ(enable ? 2 : 0, path_kind(dir.c_str())) << dir;
        char reported[256];
        EXPECT_EQ(enable ? 1 : 0, tcp_get_global_logging(g_tcp_instance, reported));
        EXPECT_EQ(dir, reported);
    }
}

TEST_F(config_dialog, a_session_log_directory_that_names_a_file_keeps_the_dialog_open)
{
    std::string file = base + "\\a-file.txt";
    ASSERT_TRUE(write_file(file, "x"));
    bool open_after_ok = false;
    run(
        [&](HWND d) {
            SetDlgItemTextA(d, 101, "taken.example");
            SetDlgItemTextA(d, 105, "77");
            SetDlgItemTextA(d, 108, file.c_str());
            ok(d);
            open_after_ok = still_open(d);
            click(d, IDCANCEL);
        },
        IDCANCEL);
    EXPECT_TRUE(open_after_ok);
    EXPECT_TRUE(test_host::get().ini_replacements.empty());
    /* What was taken before the directory check stays; the rest was not taken. */
    ASSERT_NE(nullptr, g_settings.host);
    EXPECT_STREQ("taken.example", g_settings.host);
    EXPECT_EQ(30, g_settings.poll);
}

TEST_F(config_dialog, help_leaves_it_open_and_cancel_changes_nothing)
{
    set("HOST", "kept.example");
    bool open_after_help = false;
    run(
        [&](HWND d) {
            click(d, 25);
            open_after_help = still_open(d);
            SetDlgItemTextA(d, 101, "changed.example");
            SetDlgItemTextA(d, 105, "99");
            CheckDlgButton(d, 106, BST_UNCHECKED);
            click(d, IDCANCEL);
        },
        IDCANCEL);
    EXPECT_TRUE(open_after_help);
    EXPECT_EQ(1u, test_host::get().calls_matching("show_help(512,61,0)").size());
    EXPECT_TRUE(test_host::get().ini_replacements.empty());
    EXPECT_STREQ("kept.example", g_settings.host);
    EXPECT_EQ(30, g_settings.poll);
    EXPECT_EQ(1, g_settings.esmtp);
}

TEST_F(config_dialog, the_dialog_shows_the_block)
{
    set("HELO", "me.example");
    set("LOGFILE", "log.txt");
    set("SMTP_USERNAME", "user");
    set("POP3_PORT", "1110");
    set("LOG_VERBOSE", "1");
    set("ESMTP", "0");
    set("FORCED_SENDER", "f@example.org");
    run(
        [](HWND d) {
            EXPECT_EQ("me.example", text(d, 102));
            EXPECT_EQ("log.txt", text(d, 117));
            EXPECT_EQ("user", text(d, 110));
            EXPECT_EQ("1110", text(d, 116));
            EXPECT_EQ("30", text(d, 104));
            EXPECT_EQ("30", text(d, 105));
            EXPECT_EQ("25", text(d, 107));
            EXPECT_EQ("f@example.org", text(d, 122));
            EXPECT_TRUE(IsDlgButtonChecked(d, 118));
            EXPECT_FALSE(IsDlgButtonChecked(d, 106));
            char entry[64];
            SendDlgItemMessageA(d, 119, CB_GETLBTEXT, 2, reinterpret_cast<LPARAM>(entry));
            EXPECT_STREQ("SSL encryption using direct connection", entry);
            click(d, IDCANCEL);
        },
        IDCANCEL);
}

HWND wait_window(const char *caption, HWND owner);

/* A name or port the settings would refuse is told in a message box; the
   dialog stays open and the walks keep the value they had. */
TEST_F(config_dialog, a_refused_value_typed_in_is_told_and_the_earlier_one_stays)
{
    set("HOST", "smtp.example.org");
    set("SERVER_PORT", "587");
    const struct {
        int id;
        const char *value, *told;
    } cases[] = {
        {IDC_SERVER_PORT, "70000", "Smart host port (SERVER_PORT) cannot be taken"},
        {IDC_POP3_PORT, "99999", "POP3 port (POP3_PORT) cannot be taken"},
        {IDC_HOST, "smtp\x01.example.org", "Smart host name (HOST) cannot be taken"},
    };
    std::string section = run(
        [&](HWND d) {
            for (const auto &c : cases) {
                SCOPED_TRACE(c.value);
                char before[256];
                GetDlgItemTextA(d, c.id, before, sizeof before);
                SetDlgItemTextA(d, c.id, c.value);
                PostMessageA(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
                HWND box = wait_window(CAPTION, d);
                ASSERT_NE(nullptr, box);
                char told[400] = "";
                GetDlgItemTextA(box, 0xFFFF, told, sizeof told);
                EXPECT_NE(nullptr, strstr(told, c.told)) << told;
                SendMessageA(box, WM_COMMAND, IDOK, 0);
                EXPECT_TRUE(still_open(d));
                SetDlgItemTextA(d, c.id, before);
            }
            click(d, IDCANCEL);
        },
        IDCANCEL);
    EXPECT_EQ("<none>", section);
    EXPECT_EQ(587, g_settings.server_port);
    EXPECT_STREQ("smtp.example.org", g_settings.host);
}

/* ---- CVPAGES: TLS, OAuth, pacing and failover, from More ---- */

const char *const PAGES = "CorvaneC TLS, OAuth and Pacing";
const char PIN64[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

/* A window of this process with the caption whose owner is owner (the
   pages' message box has the pages' caption too). */
HWND wait_window(const char *caption, HWND owner = nullptr)
{
    for (int i = 0; i < 500; i++, Sleep(10))
        for (HWND w = FindWindowExA(nullptr, nullptr, "#32770", caption); w;
             w = FindWindowExA(nullptr, w, "#32770", caption)) {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            if (pid == GetCurrentProcessId() && IsWindowVisible(w) &&
                (!owner || GetWindow(w, GW_OWNER) == owner))
                return w;
        }
    return nullptr;
}

/* More on the main dialog: posted, since the pages run modally inside
   the click; the pages once shown. */
HWND open_pages(HWND d)
{
    PostMessageA(d, WM_COMMAND, MAKEWPARAM(IDC_MORE, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(d, IDC_MORE)));
    HWND p = wait_window(PAGES, d);
    EXPECT_NE(nullptr, p) << "the pages open";
    return p;
}

/* Until the field's text holds part (the sign-in thread posts its news). */
bool wait_text(HWND d, int id, const char *part)
{
    for (int i = 0; i < 300; i++, Sleep(10)) {
        char buf[700];
        GetDlgItemTextA(d, id, buf, sizeof buf);
        if (strstr(buf, part))
            return true;
    }
    return false;
}

struct pages_dialog : config_dialog {
    void SetUp() override
    {
        config_dialog::SetUp();
        host_take_extras(test_host::get().dialog_extras());
        test_host::get().general = {{"CAFILE", "certs\\ca.pem"}, {"PIN", ""}};
        set("SMTP_REQUIRETLS", "1");
        set("SMTP_OAuth", "client_credentials");
        set("SMTP_OAuthProvider", "microsoft");
        set("SMTP_OAuthTenant", "contoso");
        set("SMTP_OAuthClientID", "c-1");
        set("SMTP_PacePerMinute", "30");
        set("SMTP_PaceRcptsPerDay", "1000");
        set("Host_ReturnAfter", "900");
        set("SMTP_Sender", "login");
    }
    static bool has(const std::string &section, const char *line)
    {
        return section.find(line) != std::string::npos;
    }
};

TEST_F(pages_dialog, shows_the_blocks_and_its_ok_goes_into_the_section_with_the_main_ok)
{
    std::string section = run([](HWND d) {
        HWND p = open_pages(d);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ("certs\\ca.pem", text(p, IDC_TLS_CAFILE));
        EXPECT_EQ("", text(p, IDC_TLS_PIN));
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(p, IDC_TLS_PIN)));
        EXPECT_TRUE(IsDlgButtonChecked(p, IDC_REQUIRE_TLS));
        EXPECT_EQ("client_credentials", text(p, IDC_OAUTH_SOURCE));
        EXPECT_EQ("microsoft", text(p, IDC_OAUTH_PROVIDER));
        EXPECT_EQ("contoso", text(p, IDC_OAUTH_TENANT));
        EXPECT_EQ("c-1", text(p, IDC_OAUTH_CLIENT));
        EXPECT_EQ("30", text(p, IDC_PACE_MINUTE));
        EXPECT_EQ("1000", text(p, IDC_PACE_DAY));
        EXPECT_EQ("900", text(p, IDC_RETURN_AFTER));
        EXPECT_EQ("login", text(p, IDC_SENDER));
        SetDlgItemTextA(p, IDC_TLS_PIN, PIN64);
        CheckDlgButton(p, IDC_REQUIRE_TLS, BST_UNCHECKED);
        SendDlgItemMessageA(p, IDC_OAUTH_SOURCE, CB_SETCURSEL, OAUTH_REFRESH_TOKEN, 0);
        SetDlgItemTextA(p, IDC_OAUTH_CLIENT, "c-2");
        SetDlgItemTextA(p, IDC_PACE_MINUTE, "45");
        SetDlgItemTextA(p, IDC_PACE_DAY, "");
        SetDlgItemTextA(p, IDC_SENDER, "relay@example.org");
        click(p, IDOK);
        EXPECT_FALSE(still_open(p));
        /* reopened before the main OK: what the pages' OK kept */
        p = open_pages(d);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ("c-2", text(p, IDC_OAUTH_CLIENT));
        EXPECT_EQ(PIN64, text(p, IDC_TLS_PIN));
        click(p, IDOK);
        EXPECT_TRUE(test_host::get().general_sets.size() == 4) << "checked only, twice";
        EXPECT_EQ(1, g_settings.smtp_require_tls) << "the block waits for the main OK";
        ok(d);
    });
    EXPECT_TRUE(has(section, "SMTP_OAuth : refresh_token\r\n")) << section;
    EXPECT_TRUE(has(section, "SMTP_OAuthClientID : c-2\r\n"));
    EXPECT_TRUE(has(section, "SMTP_OAuthTenant : contoso\r\n"));
    EXPECT_TRUE(has(section, "SMTP_PacePerMinute : 45\r\n"));
    EXPECT_FALSE(has(section, "SMTP_PaceRcptsPerDay")) << "blank is 0, the default";
    EXPECT_TRUE(has(section, "Host_ReturnAfter : 900\r\n"));
    EXPECT_TRUE(has(section, "SMTP_Sender : relay@example.org\r\n"));
    EXPECT_FALSE(has(section, "SMTP_RequireTLS"));
    EXPECT_EQ(0, g_settings.smtp_require_tls);
    /* the host is asked to write only what changed */
    auto &sets = test_host::get().general_sets;
    EXPECT_EQ(std::string("PIN=") + PIN64 + " 1", sets.back());
    EXPECT_EQ(5u, sets.size());
    EXPECT_EQ(PIN64, test_host::get().general["PIN"]);
}

TEST_F(pages_dialog, cancel_on_either_dialog_changes_nothing)
{
    const struct {
        const char *name;
        int pages_end, main_end;
    } cases[] = {{"pages cancelled, main OK", IDCANCEL, IDOK},
                 {"pages OK, main cancelled", IDOK, IDCANCEL}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_host::get().ini_replacements.clear();
        test_host::get().general_sets.clear();
        std::string section = run(
            [&](HWND d) {
                HWND p = open_pages(d);
                ASSERT_NE(nullptr, p);
                SetDlgItemTextA(p, IDC_TLS_CAFILE, "other.pem");
                SetDlgItemTextA(p, IDC_OAUTH_CLIENT, "changed");
                SetDlgItemTextA(p, IDC_PACE_MINUTE, "7");
                CheckDlgButton(p, IDC_REQUIRE_TLS, BST_UNCHECKED);
                click(p, c.pages_end);
                click(d, c.main_end);
            },
            c.main_end);
        for (const auto &set : test_host::get().general_sets)
            EXPECT_EQ(' ', set[set.size() - 2]) << set << ": checked, never applied";
        EXPECT_EQ("certs\\ca.pem", test_host::get().general["CAFILE"]);
        EXPECT_EQ(1, g_settings.smtp_require_tls);
        if (c.main_end == IDCANCEL) {
            EXPECT_EQ("<none>", section);
        } else {
            EXPECT_TRUE(has(section, "SMTP_OAuthClientID : c-1\r\n")) << section;
            EXPECT_TRUE(has(section, "SMTP_PacePerMinute : 30\r\n"));
            EXPECT_TRUE(has(section, "SMTP_RequireTLS : 1\r\n"));
        }
    }
}

TEST_F(pages_dialog, a_value_it_cannot_take_is_told_and_keeps_the_pages_open)
{
    const struct {
        int id;
        const char *value, *told;
    } cases[] = {
        {IDC_TLS_PIN, "bad", "PIN in [GENERAL] is refused"},
        {IDC_PACE_MINUTE, "ten", "Messages per minute is not a count"},
        {IDC_PACE_MINUTE, "601", "at most 600"},
        {IDC_RETURN_AFTER, "-5", "Back to the first host is not a count"},
        {IDC_SENDER, "Relay <r@example.org>", "one bare address"},
    };
    run(
        [&](HWND d) {
            HWND p = open_pages(d);
            ASSERT_NE(nullptr, p);
            for (const auto &c : cases) {
                SCOPED_TRACE(c.value);
                char before[256];
                GetDlgItemTextA(p, c.id, before, sizeof before);
                SetDlgItemTextA(p, c.id, c.value);
                PostMessageA(p, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
                HWND box = wait_window(PAGES, p);
                ASSERT_NE(nullptr, box);
                char told[300] = "";
                GetDlgItemTextA(box, 0xFFFF, told, sizeof told);
                EXPECT_NE(nullptr, strstr(told, c.told)) << told;
                SendMessageA(box, WM_COMMAND, IDOK, 0);
                EXPECT_TRUE(still_open(p));
                SetDlgItemTextA(p, c.id, before);
            }
            click(p, IDCANCEL);
            click(d, IDCANCEL);
        },
        IDCANCEL);
}

TEST_F(pages_dialog, a_host_without_the_extras_leaves_cafile_pin_and_sign_in_disabled)
{
    host_take_extras(test_host::get().extras_ptr());
    std::string section = run([](HWND d) {
        HWND p = open_pages(d);
        ASSERT_NE(nullptr, p);
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(p, IDC_TLS_CAFILE)));
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(p, IDC_TLS_PIN)));
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(p, IDC_SIGN_IN)));
        EXPECT_EQ("", text(p, IDC_TLS_CAFILE));
        EXPECT_NE(std::string::npos, text(p, IDC_TLS_NOTE).find("does not let the module"));
        EXPECT_NE(std::string::npos, text(p, IDC_SIGN_IN_STATUS).find("no sign-in"));
        SetDlgItemTextA(p, IDC_OAUTH_CLIENT, "c-3");
        click(p, IDOK);
        ok(d);
    });
    EXPECT_TRUE(has(section, "SMTP_OAuthClientID : c-3\r\n")) << section;
    EXPECT_TRUE(test_host::get().general_sets.empty());
    EXPECT_TRUE(test_host::get().census.count("extras.sign_in(request)") == 0);
}

TEST_F(pages_dialog, sign_in_shows_the_code_and_keeps_the_refresh_token_protected)
{
    test_host &h = test_host::get();
    std::string section = run([&](HWND d) {
        HWND p = open_pages(d);
        ASSERT_NE(nullptr, p);
        SendDlgItemMessageA(p, IDC_OAUTH_SOURCE, CB_SETCURSEL, OAUTH_NONE, 0);
        SetDlgItemTextA(p, IDC_OAUTH_CLIENT, "typed-client");
        click(p, IDC_SIGN_IN);
        EXPECT_TRUE(wait_text(p, IDC_SIGN_IN_STATUS,
                              "Open https://login.example/device and enter the code CVTE-STCD"))
            << text(p, IDC_SIGN_IN_STATUS);
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(p, IDC_SIGN_IN))) << "one sign-in at a time";
        h.sign_in_go = true;
        EXPECT_TRUE(wait_text(p, IDC_SIGN_IN_STATUS, "Signed in"));
        EXPECT_EQ("refresh_token", text(p, IDC_OAUTH_SOURCE)) << "what it now signs in with";
        click(p, IDOK);
        ok(d);
    });
    ASSERT_EQ(1u, h.sign_ins.size());
    EXPECT_EQ("microsoft|contoso|typed-client", h.sign_ins[0]) << "the fields as typed";
    EXPECT_TRUE(has(section, "SMTP_OAuth : refresh_token\r\n")) << section;
    EXPECT_TRUE(has(section, "SMTP_OAuthRefreshToken : " SECRET_PREFIX));
    EXPECT_FALSE(has(section, "rt-from-sign-in")) << "never in the clear";
    auto s = std::make_unique<oauth_settings>();
    oauth_take_settings(s.get());
    EXPECT_STREQ("rt-from-sign-in", s->refresh_token);
    oauth_wipe_settings(s.get());
}

TEST_F(pages_dialog, a_declined_or_cancelled_sign_in_keeps_no_token)
{
    test_host &h = test_host::get();
    const struct {
        const char *name;
        bool cancel;
    } cases[] = {{"declined", false}, {"pages cancelled while it waits", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        h.sign_in_ok = false;
        h.sign_in_go = false;
        std::string section = run([&](HWND d) {
            HWND p = open_pages(d);
            ASSERT_NE(nullptr, p);
            click(p, IDC_SIGN_IN);
            EXPECT_TRUE(wait_text(p, IDC_SIGN_IN_STATUS, "CVTE-STCD"));
            if (c.cancel) {
                click(p, IDCANCEL);
                EXPECT_FALSE(still_open(p)) << "the sign-in gave up";
            } else {
                h.sign_in_go = true;
                EXPECT_TRUE(
                    wait_text(p, IDC_SIGN_IN_STATUS, "Not signed in: the sign-in was declined"));
                EXPECT_TRUE(IsWindowEnabled(GetDlgItem(p, IDC_SIGN_IN)));
                click(p, IDOK);
            }
            ok(d);
        });
        EXPECT_TRUE(has(section, "SMTP_OAuth : client_credentials\r\n")) << section;
        EXPECT_FALSE(has(section, "SMTP_OAuthRefreshToken"));
    }
}
} // namespace
