/*
 * oauth_server_test.cpp - the HTTPS client, the token sources and whole
 * walks against the OAuth test servers (oauth_servers fixture): a token
 * endpoint over TLS with the test CA, one with an unknown authority, and
 * an SMTP server that takes only the current access token.  Each test
 * resets the servers and, when it ends, searches every file of its own
 * base directory for the tokens and secrets the servers handed out.
 */
#include "relay/walk_fixture.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "config/oauth_settings.h"
#include "config/secret.h"
#include "config/settings.h"
#include "module/module.h"
#include "oauth/oauth.h"
#include "token/source.h"
#include "relay/relay.h"
#include "support/json.h"
#include "tcpip/tcpip.h"

namespace
{
const char k_client_secret[] = "cv-client-secret-Q7x";

std::string wine_path(const std::string &unix_path)
{
    std::string p = "Z:" + unix_path;
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

const std::string k_dir = wine_path(OAUTH_SERVER_DIR);

std::map<std::string, int> read_ports()
{
    std::map<std::string, int> ports;
    std::ifstream f(k_dir + "\\ports");
    for (std::string l; std::getline(f, l);) {
        size_t eq = l.find('=');
        if (eq != std::string::npos)
            ports[l.substr(0, eq)] = atoi(l.c_str() + eq + 1);
    }
    return ports;
}

/* Every file below dir, recursively. */
void list_files(const std::string &dir, std::vector<std::string> &out)
{
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return;
    do {
        std::string name = fd.cFileName;
        if (name == "." || name == "..")
            continue;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            list_files(dir + "\\" + name, out);
        else
            out.push_back(dir + "\\" + name);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
}

class OAuthServers : public WalkTest
{
  protected:
    void SetUp() override
    {
        WalkTest::SetUp();
        ports = read_ports();
        ASSERT_NE(ports["token"], 0);
        ASSERT_EQ(tcp_set_tls_policy(g_tcp_instance, TCP_TLS_CA_FILE, (k_dir + "\\ca.crt").c_str()),
                  1);
        base = make_temp_dir("cvoauthbase");
        host().base_dir = base;
        write_file(base + "\\CORVANE.INI",
                   "[GENERAL]\r\nMYNAME : relay.example.org\r\n\r\n[CorvaneC]\r\nHost : "
                   "127.0.0.1\r\nSMTP_OAuth : client_credentials\r\n");
        set("SESSION_LOGGING", base.c_str());
        set("SESSION_LOGMODE", "1");
        set("LOGFILE", (base + "\\general.log").c_str());
        set("SMTP_USERNAME", "relay@cv.example");
        set("SMTP_OAuth", "client_credentials");
        set("SMTP_OAuthClientID", "cv-client");
        set("SMTP_OAuthClientSecret", k_client_secret);
        set("SMTP_OAuthTokenURL", url("token", "/token").c_str());
        set("SMTP_OAuthScope", "smtp.send");
        control("reset=1");
        oauth_forget_token();
    }
    void TearDown() override
    {
        oauth_forget_token();
        set("SESSION_LOGMODE", "0");
        expect_no_secrets_in(base);
        WalkTest::TearDown();
    }
    std::string url(const char *role, const char *path)
    {
        return "https://127.0.0.1:" + std::to_string(ports[role]) + path;
    }
    /* POST form to the endpoint's path; the answer's body. */
    std::string post(const char *path, const std::string &form, int *status = nullptr)
    {
        std::string body(OAUTH_ANSWER_SIZE, '\0');
        int st = 0;
        int n = tcp_https_post(g_tcp_instance, url("token", path).c_str(), form.c_str(), &body[0],
                               static_cast<int>(body.size()), &st);
        if (status)
            *status = st;
        body.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return body;
    }
    void control(const std::string &form) { post("/control", form); }
    /* One counter of the servers (token requests, AUTH results, ...). */
    long stat(const char *name)
    {
        std::string text = post("/stats", "x=1");
        json_doc d;
        long v = -1;
        if (!json_parse(&d, text.data(), text.size()) || !json_get_count(&d, name, &v))
            ADD_FAILURE() << "no " << name << " in " << text;
        return v;
    }
    std::string stat_text(const char *name)
    {
        std::string text = post("/stats", "x=1");
        json_doc d;
        char v[256] = "";
        if (json_parse(&d, text.data(), text.size()))
            json_get_string(&d, name, v, sizeof v);
        return v;
    }
    void expect_no_secrets_in(const std::string &dir)
    {
        std::vector<std::string> secrets;
        std::istringstream lines(read_file(k_dir + "\\secrets"));
        for (std::string l; std::getline(lines, l);)
            if (l.size() >= 6)
                secrets.push_back(l);
        ASSERT_FALSE(secrets.empty());
        std::vector<std::string> files;
        list_files(dir, files);
        for (const std::string &f : files) {
            std::string text = read_file(f);
            for (const std::string &s : secrets)
                EXPECT_EQ(text.find(s), std::string::npos) << s << " in " << f;
        }
    }
    /* One walk of one job to the SMTP server of role; the job's record. */
    test_job walk_one(const char *role, const std::string &id)
    {
        fresh_host();
        host().base_dir = base;
        add_job(id, "oauth@example.org", {"rcpt@example.net"});
        set("SERVER_PORT", std::to_string(ports[role]).c_str());
        service_queue();
        return host().jobs[0];
    }
    std::map<std::string, int> ports;
    std::string base;
};
} // namespace

TEST_F(OAuthServers, HttpsPostReadsTheAnswerAndKeepsBodiesOutOfTheTranscript)
{
    int status = 0;
    std::string body = post("/token",
                            "grant_type=client_credentials&client_id=cv-client&client_secret=" +
                                std::string(k_client_secret),
                            &status);
    EXPECT_EQ(status, 200);
    json_doc d;
    char token[128];
    ASSERT_TRUE(json_parse(&d, body.data(), body.size())) << body;
    ASSERT_TRUE(json_get_string(&d, "access_token", token, sizeof token));
    body = post("/token", "grant_type=client_credentials&client_id=cv-client", &status);
    EXPECT_EQ(status, 401);
    EXPECT_NE(body.find("invalid_client"), std::string::npos);

    std::vector<std::string> files;
    list_files(base, files);
    std::string logs;
    for (const std::string &f : files)
        if (f.find("\\CV") != std::string::npos)
            logs += read_file(f);
    EXPECT_NE(logs.find("> POST /token HTTP/1.1"), std::string::npos) << logs;
    EXPECT_NE(logs.find("> ********"), std::string::npos) << logs;
    EXPECT_NE(logs.find("< HTTP/1.1 401"), std::string::npos) << logs;
    EXPECT_NE(logs.find("< ********"), std::string::npos) << logs;
    EXPECT_EQ(logs.find(token), std::string::npos);

    char out[8];
    EXPECT_EQ(
        tcp_https_post(g_tcp_instance, "http://127.0.0.1/token", "a=b", out, sizeof out, &status),
        -1);
    EXPECT_EQ(tcp_get_last_error(nullptr), TCP_ERR_URL);
    EXPECT_EQ(tcp_https_post(g_tcp_instance, url("token", "/token").c_str(),
                             "grant_type=client_credentials&client_id=cv-client", out, sizeof out,
                             &status),
              -1)
        << "an answer larger than the buffer";
    EXPECT_EQ(tcp_get_last_error(nullptr), TCP_ERR_HTTP_TOO_LARGE);
}

TEST_F(OAuthServers, AnUntrustedCertificateAtTheTokenEndpointIsRefusedSayingWhy)
{
    char body[256];
    int status = 0;
    EXPECT_EQ(tcp_https_post(g_tcp_instance, url("untrusted", "/token").c_str(), "a=b", body,
                             sizeof body, &status),
              -1);
    EXPECT_EQ(tcp_get_last_error(nullptr), TCP_ERR_CERT_UNTRUSTED);

    set("SMTP_OAuthTokenURL", url("untrusted", "/token").c_str());
    char token[OAUTH_TOKEN_SIZE], why[OAUTH_WHY_SIZE];
    bool cached = false;
    EXPECT_FALSE(oauth_get_token(0, false, token, sizeof token, &cached, why, sizeof why));
    EXPECT_EQ(std::string(why), "token endpoint " + url("untrusted", "/token") +
                                    ": certificate not issued by a trusted authority");
    EXPECT_EQ(stat("token"), 0) << "nothing reached the trusted endpoint either";
}

TEST_F(OAuthServers, TheExchangeIsBoundedByTheTimeOut)
{
    tcp_set_global(g_tcp_instance, TCP_GLOBAL_TIMEOUT, 1);
    control("slow=3");
    char body[256];
    int status = 0;
    DWORD start = GetTickCount();
    EXPECT_EQ(tcp_https_post(g_tcp_instance, url("token", "/token").c_str(), "a=b", body,
                             sizeof body, &status),
              -1);
    DWORD took = GetTickCount() - start;
    EXPECT_EQ(tcp_get_last_error(nullptr), TCP_ERR_TIMEOUT);
    EXPECT_LT(took, 2900u) << "the slow answer was not waited for";
    tcp_set_global(g_tcp_instance, TCP_GLOBAL_TIMEOUT, 5);
    Sleep(2500); /* let the server finish its slow answer */
}

TEST_F(OAuthServers, ClientCredentialsTokenCachedUntilShortlyBeforeItExpires)
{
    char token[OAUTH_TOKEN_SIZE], first[OAUTH_TOKEN_SIZE], why[OAUTH_WHY_SIZE];
    bool cached = true;
    ASSERT_TRUE(oauth_get_token(0, false, first, sizeof first, &cached, why, sizeof why)) << why;
    EXPECT_FALSE(cached);
    ASSERT_TRUE(oauth_get_token(0, false, token, sizeof token, &cached, why, sizeof why)) << why;
    EXPECT_TRUE(cached);
    EXPECT_STREQ(token, first);
    EXPECT_EQ(stat("client_credentials"), 1);
    ASSERT_TRUE(oauth_get_token(0, true, token, sizeof token, &cached, why, sizeof why)) << why;
    EXPECT_FALSE(cached) << "fresh asks the endpoint again";
    EXPECT_EQ(stat("client_credentials"), 2);

    control("lifetime=2");
    oauth_forget_token();
    ASSERT_TRUE(oauth_get_token(0, false, token, sizeof token, &cached, why, sizeof why)) << why;
    Sleep(2300);
    ASSERT_TRUE(oauth_get_token(0, false, token, sizeof token, &cached, why, sizeof why)) << why;
    EXPECT_FALSE(cached) << "expired in the cache";
    EXPECT_EQ(stat("client_credentials"), 4);

    set("SMTP_OAuthClientSecret", "not-the-secret-X1");
    oauth_forget_token();
    EXPECT_FALSE(oauth_get_token(0, false, token, sizeof token, &cached, why, sizeof why));
    EXPECT_EQ(std::string(why), "token endpoint " + url("token", "/token") +
                                    " refused (HTTP 401): invalid_client: bad client secret");
}

TEST_F(OAuthServers, RotatedRefreshTokenIsStoredProtectedAndUsedNext)
{
    set("SMTP_OAuth", "refresh_token");
    set("SMTP_OAuthRefreshToken", "rt-first-Z3k9");
    control("rotate=1");
    char token[OAUTH_TOKEN_SIZE], why[OAUTH_WHY_SIZE];
    bool cached = false;
    ASSERT_TRUE(oauth_get_token(0, false, token, sizeof token, &cached, why, sizeof why)) << why;
    std::string rotated = stat_text("refresh");
    ASSERT_NE(rotated, "rt-first-Z3k9");
    ASSERT_FALSE(host().ini_replacements.empty());
    const std::string &section = host().ini_replacements.back().second;
    EXPECT_NE(section.find("Host : 127.0.0.1"), std::string::npos) << "other lines kept";
    size_t at = section.find("SMTP_OAuthRefreshToken : " SECRET_PREFIX);
    ASSERT_NE(at, std::string::npos) << section;
    EXPECT_EQ(section.find(rotated), std::string::npos);
    std::string stored = section.substr(at + 25);
    stored = stored.substr(0, stored.find_first_of("\r\n"));
    char plain[OAUTH_TOKEN_SIZE];
    ASSERT_TRUE(unprotect_secret(stored.c_str(), plain, sizeof plain));
    EXPECT_EQ(rotated, plain);
    /* the old one is gone at the endpoint: only the stored one works */
    ASSERT_TRUE(oauth_get_token(0, true, token, sizeof token, &cached, why, sizeof why)) << why;
    EXPECT_EQ(stat("refresh_token"), 2);
}

TEST_F(OAuthServers, ThreeWalksShareOneTokenWhileItIsValid)
{
    set("SMTP_CONNFLAGS", "4");
    long counts[3];
    for (int i = 0; i < 3; i++) {
        test_job j = walk_one("smtp_tls", "W" + std::to_string(i + 1));
        EXPECT_EQ(j.completed, 1) << console();
        counts[i] = stat("token");
    }
    printf("token requests after walks 1, 2, 3: %ld %ld %ld; AUTH accepted %ld\n", counts[0],
           counts[1], counts[2], stat("auth_ok"));
    EXPECT_EQ(counts[0], 1);
    EXPECT_EQ(counts[2], 1);

    /* revoked early: refused once, a fresh one fetched and accepted */
    control("revoke=1");
    test_job j = walk_one("smtp_tls", "W4");
    EXPECT_EQ(j.completed, 1) << console();
    EXPECT_EQ(stat("token"), 2);
    EXPECT_EQ(stat("auth_refused"), 1);

    /* expired: fetched again before the walk's AUTH */
    control("lifetime=2");
    oauth_forget_token();
    walk_one("smtp_tls", "W5");
    Sleep(2300);
    j = walk_one("smtp_tls", "W6");
    EXPECT_EQ(j.completed, 1) << console();
    EXPECT_EQ(stat("token"), 4);
    EXPECT_EQ(stat("auth_refused"), 1) << "an expired token is not even offered";
    printf("with a 2 s lifetime, 3 walks later: %ld token requests, %ld refusals\n", stat("token"),
           stat("auth_refused"));
}

TEST_F(OAuthServers, NoTokenOnAnUnencryptedSessionWhenTlsWasAsked)
{
    set("SMTP_CONNFLAGS", "4");
    test_job j = walk_one("smtp_clear", "C1");
    EXPECT_EQ(j.failed, 0);
    EXPECT_EQ(stat("token"), 0);
    EXPECT_EQ(stat("auth_ok") + stat("auth_refused"), 0);
    set("SMTP_CONNFLAGS", "0");
    j = walk_one("smtp_xo", "C2");
    EXPECT_EQ(j.completed, 1) << "without bit 4 the clear session is the administrator's choice";
}

/* Two smart hosts: the first is down, the second takes only a token of a
   client of its own (the unsuffixed client is unknown at the endpoint).
   The walk fails over and logs in with host 2's token; host 1's source
   never hands out host 2's cached one. */
TEST_F(OAuthServers, AFailoverHostLogsInWithATokenOfItsOwnClient)
{
    set("SMTP_CONNFLAGS", "4");
    set("SMTP_OAuthClientID", "cv-other-client");
    set("SMTP_OAuthClientSecret", "not-the-secret-X1");
    set("SMTP_OAuthClientID.2", "cv-client");
    set("SMTP_OAuthClientSecret.2", k_client_secret);
    set("HOST", "127.0.0.1:1, 127.0.0.1"); /* nothing listens on port 1 */
    test_job j = walk_one("smtp_tls", "F1");
    EXPECT_EQ(j.completed, 1) << console();
    EXPECT_EQ(j.failed, -1) << "the failover charged nothing";
    EXPECT_EQ(stat("token"), 1) << "one token, host 2's: host 1 never got as far as AUTH";
    EXPECT_EQ(stat("auth_ok"), 1);

    char token[OAUTH_TOKEN_SIZE], why[OAUTH_WHY_SIZE];
    bool cached = false;
    ASSERT_TRUE(oauth_get_token(1, false, token, sizeof token, &cached, why, sizeof why)) << why;
    EXPECT_TRUE(cached) << "host 2's token is kept for host 2";
    EXPECT_FALSE(oauth_get_token(0, false, token, sizeof token, &cached, why, sizeof why));
    EXPECT_STREQ(token, "");
    EXPECT_EQ(std::string(why), "token endpoint " + url("token", "/token") +
                                    " refused (HTTP 401): invalid_client: unknown client");

    /* check says which OAuth settings each one uses, and logs in to host 2 */
    oauth_forget_token();
    fresh_host();
    host().base_dir = base;
    EXPECT_EQ(check_smart_host(), CHECK_WORKS) << console();
    std::string text = console();
    for (const char *line :
         {"OAuth: client_credentials, client id cv-other-client; the unsuffixed keys\n",
          "OAuth: client_credentials, client id cv-client; its own SMTP_OAuthClientID.2, "
          "SMTP_OAuthClientSecret.2, the rest from the unsuffixed keys\n",
          "Login: accepted with "})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
    printf("%s", text.c_str());
}
