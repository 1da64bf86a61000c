/*
 * tcp_transcript_test.cpp - session transcripts: one file per connection,
 * named with the prefix and a unique number, stamped entries per line, and
 * credentials never written: AUTH arguments, answers to 334 challenges and
 * the POP3 PASS argument come out as ********.
 */
#include "fixtures/peer.h"
#include "tcpip/tcpip.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace
{
struct TcpTranscript : ::testing::Test {
    int inst = 0;
    char dir[MAX_PATH] = "";

    void SetUp() override
    {
        inst = tcp_startup(0, 30);
        ASSERT_GT(inst, 0);
        char tmp[MAX_PATH];
        GetTempPathA(sizeof tmp, tmp);
        snprintf(dir, sizeof dir, "%scvlog-%lu-%lu", tmp, GetCurrentProcessId(), GetTickCount());
        ASSERT_TRUE(CreateDirectoryA(dir, nullptr));
    }
    void TearDown() override
    {
        for (const std::string &f : files())
            DeleteFileA((std::string(dir) + "\\" + f).c_str());
        RemoveDirectoryA(dir);
        tcp_shutdown(inst);
    }
    std::vector<std::string> files()
    {
        std::vector<std::string> names;
        WIN32_FIND_DATAA fd;
        HANDLE h = FindFirstFileA((std::string(dir) + "\\*").c_str(), &fd);
        if (h == INVALID_HANDLE_VALUE)
            return names;
        do {
            if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                names.push_back(fd.cFileName);
        } while (FindNextFileA(h, &fd));
        FindClose(h);
        return names;
    }
    std::string read(const std::string &name)
    {
        std::string path = std::string(dir) + "\\" + name, text;
        FILE *f = fopen(path.c_str(), "rb");
        if (!f)
            return text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        fclose(f);
        return text;
    }
    /* Runs the client side: each element is sent (">") or read ("<"). */
    void session(const peer_step *script, const std::vector<std::string> &client)
    {
        peer *p = peer_start(script);
        ASSERT_NE(p, nullptr);
        tcp_connection *c = tcp_new(inst, 1, 0, 0);
        ASSERT_NE(tcp_open_connection("127.0.0.1", peer_port(p), c), -1);
        char buf[512];
        for (const std::string &step : client) {
            if (step[0] == '>')
                EXPECT_GT(tcp_puts(c, step.c_str() + 1), 0);
            else
                EXPECT_GT(tcp_gets(c, buf, sizeof buf), 0);
        }
        tcp_close_connection(c);
        EXPECT_TRUE(peer_wait(p)) << peer_error(p);
        peer_stop(p);
    }
};

struct redaction_case {
    const char *name;
    std::vector<peer_step> script;
    std::vector<std::string> client; /* ">text" sent as is, "<" one line read */
    std::vector<std::string> shown;  /* entries that must appear, after the stamp */
    std::vector<std::string> secret; /* texts that must not appear anywhere */
};

TEST_F(TcpTranscript, CredentialsAreNeverWritten)
{
    const redaction_case cases[] = {
        {"AUTH PLAIN with initial response",
         {{PEER_SEND, "220 hi\r\n"},
          {PEER_EXPECT, "AUTH PLAIN AHVzZXIAc2VjcmV0"},
          {PEER_SEND, "235 ok\r\n"},
          {PEER_END}},
         {"<", ">AUTH PLAIN AHVzZXIAc2VjcmV0\r\n", "<"},
         {"< 220 hi", "> AUTH PLAIN ********", "< 235 ok"},
         {"AHVzZXIAc2VjcmV0"}},
        {"AUTH PLAIN answering the challenge, sent in pieces",
         {{PEER_EXPECT, "auth plain"},
          {PEER_SEND, "334 \r\n"},
          {PEER_EXPECT, "AHVzZXIAc2VjcmV0"},
          {PEER_SEND, "235 ok\r\n"},
          {PEER_END}},
         {">auth plain\r\n", "<", ">AHVzZX", ">IAc2VjcmV0", ">\r\n", "<"},
         {"> auth plain", "< 334 ", "> ********", "< 235 ok"},
         {"AHVzZX", "IAc2VjcmV0"}},
        {"AUTH LOGIN",
         {{PEER_EXPECT, "AUTH LOGIN"},
          {PEER_SEND, "334 VXNlcm5hbWU6\r\n"},
          {PEER_EXPECT, "dXNlcg=="},
          {PEER_SEND, "334 UGFzc3dvcmQ6\r\n"},
          {PEER_EXPECT, "c2VjcmV0"},
          {PEER_SEND, "235 ok\r\n"},
          {PEER_EXPECT, "NOOP"},
          {PEER_SEND, "250 ok\r\n"},
          {PEER_END}},
         {">AUTH LOGIN\r\n", "<", ">dXNlcg==\r\n", "<", ">c2VjcmV0\r\n", "<", ">NOOP\r\n", "<"},
         {"> AUTH LOGIN", "< 334 VXNlcm5hbWU6", "> ********", "< 334 UGFzc3dvcmQ6", "< 235 ok",
          "> NOOP"},
         {"dXNlcg==", "c2VjcmV0"}},
        {"AUTH LOGIN with the user name at once",
         {{PEER_EXPECT, "AUTH LOGIN dXNlcg=="},
          {PEER_SEND, "334 UGFzc3dvcmQ6\r\n"},
          {PEER_EXPECT, "c2VjcmV0"},
          {PEER_SEND, "235 ok\r\n"},
          {PEER_END}},
         {">AUTH LOGIN dXNlcg==\r\n", "<", ">c2VjcmV0\r\n", "<"},
         {"> AUTH LOGIN ********", "> ********"},
         {"dXNlcg==", "c2VjcmV0"}},
        {"CRAM-MD5",
         {{PEER_EXPECT, "AUTH CRAM-MD5"},
          {PEER_SEND, "334 PDEyMzQ1QGhvc3Q+\r\n"},
          {PEER_EXPECT, "dXNlciBhYmNkZWYwMTIzNDU2Nzg5"},
          {PEER_SEND, "235 ok\r\n"},
          {PEER_END}},
         {">AUTH CRAM-MD5\r\n", "<", ">dXNlciBhYmNkZWYwMTIzNDU2Nzg5\r\n", "<"},
         {"> AUTH CRAM-MD5", "< 334 PDEyMzQ1QGhvc3Q+", "> ********", "< 235 ok"},
         {"dXNlciBhYmNkZWYwMTIzNDU2Nzg5"}},
        {"POP3 USER and PASS",
         {{PEER_SEND, "+OK pop\r\n"},
          {PEER_EXPECT, "USER bob"},
          {PEER_SEND, "+OK\r\n"},
          {PEER_EXPECT, "PASS s3cr3t pass"},
          {PEER_SEND, "+OK in\r\n"},
          {PEER_END}},
         {"<", ">USER bob\r\n", "<", ">PASS s3cr3t pass\r\n", "<"},
         {"> USER bob", "> PASS ********", "< +OK in"},
         {"s3cr3t"}},
    };
    tcp_set_global_logging(inst, dir, "CV", -1);
    tcp_set_global_logging(inst, nullptr, "CV", 1);
    for (const redaction_case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<peer_step> script = k.script;
        script.push_back({PEER_END});
        session(script.data(), k.client);
        std::vector<std::string> names = files();
        ASSERT_EQ(names.size(), 1u);
        std::string text = read(names[0]);
        DeleteFileA((std::string(dir) + "\\" + names[0]).c_str());
        for (const std::string &s : k.shown)
            EXPECT_NE(text.find(" " + s + "\r\n"), std::string::npos) << s << "\n" << text;
        for (const std::string &s : k.secret)
            EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
    }
}

TEST_F(TcpTranscript, OneStampedFilePerConnection)
{
    static const peer_step script[] = {{PEER_SEND, "220 off\r\n"},   {PEER_ACCEPT},
                                       {PEER_SEND, "220 hi\r\n"},    {PEER_EXPECT, "QUIT"},
                                       {PEER_SEND, "221 bye\r\n"},   {PEER_ACCEPT},
                                       {PEER_SEND, "220 again\r\n"}, {PEER_END}};
    /* mode off: no file */
    tcp_set_global_logging(inst, dir, "CV", 0);
    peer *p = peer_start(script);
    tcp_connection *c = tcp_new(inst, 1, 0, 0);
    ASSERT_NE(tcp_open_connection("127.0.0.1", peer_port(p), c), -1);
    tcp_close_connection(c);
    EXPECT_TRUE(files().empty());

    /* on, with a prefix that is no plain file name: "CV" stays */
    tcp_set_global_logging(inst, nullptr, "..\\up", 1);
    c = tcp_new(inst, 1, 0, 0);
    ASSERT_NE(tcp_open_connection("127.0.0.1", peer_port(p), c), -1);
    char buf[64];
    tcp_gets(c, buf, sizeof buf);
    tcp_puts(c, "QUIT\r\n");
    tcp_gets(c, buf, sizeof buf);
    tcp_close_connection(c);
    c = tcp_new(inst, 1, 0, 0);
    ASSERT_NE(tcp_open_connection("127.0.0.1", peer_port(p), c), -1);
    tcp_gets(c, buf, sizeof buf);
    tcp_close_connection(c);
    EXPECT_TRUE(peer_wait(p)) << peer_error(p);
    peer_stop(p);

    std::vector<std::string> names = files();
    ASSERT_EQ(names.size(), 2u);
    std::regex name("CV[0-9]+\\.log", std::regex::icase);
    std::regex entry("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} [<>=] .*");
    for (const std::string &n : names) {
        EXPECT_TRUE(std::regex_match(n, name)) << n;
        std::string text = read(n);
        size_t at = 0, end;
        int count = 0;
        while ((end = text.find("\r\n", at)) != std::string::npos) {
            EXPECT_TRUE(std::regex_match(text.substr(at, end - at), entry)) << text;
            at = end + 2;
            count++;
        }
        EXPECT_EQ(at, text.size());
        EXPECT_GE(count, 2);
    }
    std::string both = read(names[0]) + read(names[1]);
    EXPECT_NE(both.find("< 220 hi\r\n"), std::string::npos);
    EXPECT_NE(both.find("> QUIT\r\n"), std::string::npos);
    EXPECT_NE(both.find("< 220 again\r\n"), std::string::npos);
    EXPECT_NE(both.find("= connected to 127.0.0.1 [127.0.0.1]"), std::string::npos);
}
} // namespace
