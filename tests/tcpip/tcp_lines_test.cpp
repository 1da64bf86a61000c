/*
 * tcp_lines_test.cpp - the TCP library over plain connections against the
 * scripted peer: connecting (IPv4, IPv6, refusals), line reads however the
 * bytes arrive, long lines in pieces, output buffering, time-outs, a peer
 * that goes away, and the library's instance bookkeeping.
 */
#include "fixtures/peer.h"
#include "tcpip/tcpip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
struct TcpLines : ::testing::Test {
    int inst = 0;
    tcp_connection *c = nullptr;
    peer *p = nullptr;

    void SetUp() override
    {
        inst = tcp_startup(0, 30);
        ASSERT_GT(inst, 0);
    }
    void TearDown() override
    {
        if (c)
            tcp_close_connection(c);
        if (p)
            peer_stop(p);
        tcp_shutdown(inst);
    }
    /* Starts the peer and connects to it; fails the test otherwise. */
    void connect(const peer_step *script, const char *host = "127.0.0.1", int family = AF_INET)
    {
        p = peer_start(script, family);
        ASSERT_NE(p, nullptr);
        c = tcp_new(inst, 1, 0, 0);
        ASSERT_NE(c, nullptr);
        ASSERT_NE(tcp_open_connection(host, peer_port(p), c), -1) << tcp_get_last_error(c);
    }
    std::string line(int size = 1024)
    {
        std::vector<char> buf((size_t)size);
        int n = tcp_gets(c, buf.data(), size);
        if (n <= 0)
            return "<" + std::to_string(n) + ">";
        EXPECT_EQ((size_t)n, strlen(buf.data()));
        return std::string(buf.data(), (size_t)n);
    }
    void finish()
    {
        tcp_close_connection(c);
        c = nullptr;
        EXPECT_TRUE(peer_wait(p)) << peer_error(p);
    }
};

TEST_F(TcpLines, ExchangeKeepsLineEndsAndNamesThePeer)
{
    static const peer_step script[] = {{PEER_SEND, "220 ready\r\n"},
                                       {PEER_EXPECT, "EHLO me"},
                                       {PEER_SEND, "250-first\r\n250 second\r\n"},
                                       {PEER_EXPECT, "QUIT"},
                                       {PEER_SEND, "221 bye\r\n"},
                                       {PEER_END}};
    connect(script, "localhost");
    char name[8192];
    tcp_getpeername(c, name, sizeof name, 0);
    EXPECT_TRUE(std::string(name) == "localhost [127.0.0.1]" ||
                std::string(name) == "localhost [::1]")
        << name;
    EXPECT_EQ(line(), "220 ready\r\n");
    EXPECT_GT(tcp_printf(c, "EHLO %s\r\n", "me"), 0);
    EXPECT_EQ(line(), "250-first\r\n");
    EXPECT_EQ(line(), "250 second\r\n");
    EXPECT_GT(tcp_puts(c, "QUIT\r\n"), 0);
    EXPECT_EQ(line(), "221 bye\r\n");
    finish();
    EXPECT_EQ(peer_transcript(p), "EHLO me\r\nQUIT\r\n");
}

TEST_F(TcpLines, Ipv6Loopback)
{
    static const peer_step script[] = {
        {PEER_SEND, "+OK v6\r\n"}, {PEER_EXPECT, "QUIT"}, {PEER_END}};
    connect(script, "::1", AF_INET6);
    char name[256];
    tcp_getpeername(c, name, sizeof name, 0);
    EXPECT_STREQ(name, "::1 [::1]");
    EXPECT_EQ(line(), "+OK v6\r\n");
    tcp_puts(c, "QUIT\r\n");
    finish();
}

/* However the peer's bytes are cut into writes, lines come out whole. */
TEST_F(TcpLines, LinesSurviveAnySegmentation)
{
    static const peer_step script[] = {{PEER_SEND_BYTES, "250 one byte at a time\r\n", 2},
                                       {PEER_SEND, "250 split "},
                                       {PEER_DELAY, nullptr, 100},
                                       {PEER_SEND, "across writes\r\n251 and"},
                                       {PEER_DELAY, nullptr, 100},
                                       {PEER_SEND, " the next\r\nbare LF\n\r\n"},
                                       {PEER_END}};
    connect(script);
    EXPECT_EQ(line(), "250 one byte at a time\r\n");
    EXPECT_EQ(line(), "250 split across writes\r\n");
    EXPECT_EQ(line(), "251 and the next\r\n");
    EXPECT_EQ(line(), "bare LF\n");
    EXPECT_EQ(line(), "\r\n");
    finish();
}

/* A line longer than the caller's buffer is handed out in pieces of
   size - 1 characters, nothing lost, the line end with the last piece. */
TEST_F(TcpLines, LongLinesComeInPieces)
{
    std::string big(100000, 'x');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)('a' + i % 26);
    std::string text = "250 " + big + "\r\n250 after\r\n";
    const peer_step script[] = {{PEER_SEND, text.c_str()}, {PEER_END}};
    connect(script);

    EXPECT_EQ(line(8), "250 abc");
    EXPECT_EQ(line(4), "def");
    std::string rest;
    for (int i = 0; i < 1000; i++) {
        std::string piece = line(1000);
        ASSERT_NE(piece[0], '<') << "read failed after " << rest.size();
        ASSERT_LE(piece.size(), 999u);
        rest += piece;
        if (piece.back() == '\n')
            break;
    }
    EXPECT_EQ("250 abcdef" + rest, "250 " + big + "\r\n");
    EXPECT_EQ(line(), "250 after\r\n");
    finish();
}

TEST_F(TcpLines, PeerClosingMidLineGivesTheRestThenFailure)
{
    static const peer_step script[] = {
        {PEER_SEND, "250 whole\r\n250 half"}, {PEER_DROP}, {PEER_END}};
    connect(script);
    EXPECT_EQ(line(), "250 whole\r\n");
    EXPECT_EQ(line(), "250 half");
    EXPECT_EQ(line(), "<0>");
    EXPECT_EQ(line(), "<0>");
    EXPECT_EQ(tcp_get_last_error(c), TCP_ERR_CLOSED);
    /* nothing can be said to a peer that has gone */
    EXPECT_LE(tcp_puts(c, "QUIT\r\n"), 0);
    EXPECT_EQ(tcp_get_last_error(c), TCP_ERR_CLOSED);
    finish();
}

TEST_F(TcpLines, ResetConnectionFailsReadsAndWrites)
{
    static const peer_step script[] = {{PEER_SEND, "220 hi\r\n"}, {PEER_RESET}, {PEER_END}};
    connect(script);
    EXPECT_EQ(line(), "220 hi\r\n");
    EXPECT_TRUE(peer_wait(p)) << peer_error(p);
    char buf[64];
    EXPECT_LE(tcp_gets(c, buf, sizeof buf), 0);
    int error = tcp_get_last_error(c);
    EXPECT_TRUE(error == WSAECONNRESET || error == TCP_ERR_CLOSED) << error;
    EXPECT_LE(tcp_puts(c, "QUIT\r\n"), 0);
}

/* A peer that stops reading: the write that cannot finish times out. */
TEST_F(TcpLines, WriteTimeOutFires)
{
    tcp_set_global(inst, TCP_GLOBAL_TIMEOUT, 1);
    static const peer_step script[] = {{PEER_DELAY, nullptr, 4000}, {PEER_END}};
    connect(script);
    std::string block(1 << 20, 'w');
    int r = 1;
    for (int i = 0; i < 64 && r > 0; i++)
        r = tcp_puts(c, block.c_str());
    if (r > 0)
        r = tcp_flush(c);
    EXPECT_LE(r, 0);
    EXPECT_EQ(tcp_get_last_error(c), TCP_ERR_TIMEOUT);
    EXPECT_LE(tcp_puts(c, "QUIT\r\n"), 0); /* part of a write went: no more */
}

TEST_F(TcpLines, ReadTimeOutFires)
{
    tcp_set_global(inst, TCP_GLOBAL_TIMEOUT, 1);
    static const peer_step script[] = {
        {PEER_DELAY, nullptr, 2500}, {PEER_SEND, "220 late\r\n"}, {PEER_END}};
    connect(script);
    char buf[64];
    EXPECT_LE(tcp_gets(c, buf, sizeof buf), 0);
    EXPECT_EQ(tcp_get_last_error(c), TCP_ERR_TIMEOUT);
    EXPECT_EQ(tcp_get_last_error(nullptr), TCP_ERR_TIMEOUT);
    /* the connection is over: a late reply would answer nothing */
    EXPECT_LE(tcp_puts(c, "QUIT\r\n"), 0);
    EXPECT_EQ(tcp_get_last_error(c), TCP_ERR_TIMEOUT);
}

/* A line that trickles in, each byte well within the time-out: alone each
   read waits its own time-out and the line arrives; inside a step the
   time-out bounds the whole, and the step fails.  After tcp_end_step reads
   have their own time-out again. */
TEST_F(TcpLines, StepBoundsAWholeReplyNotEachRead)
{
    tcp_set_global(inst, TCP_GLOBAL_TIMEOUT, 1);
    for (bool step : {false, true}) {
        SCOPED_TRACE(step ? "inside a step" : "no step");
        const peer_step script[] = {{PEER_SEND_BYTES, "250 slowly but surely\r\n", 100},
                                    {PEER_SEND, "250 next\r\n"},
                                    {PEER_END}};
        connect(script);
        if (step)
            tcp_begin_step(c);
        std::string got = line();
        tcp_end_step(c);
        if (step) {
            EXPECT_EQ(got, "<-1>");
            EXPECT_EQ(tcp_get_last_error(c), TCP_ERR_TIMEOUT);
        } else {
            EXPECT_EQ(got, "250 slowly but surely\r\n");
            EXPECT_EQ(line(), "250 next\r\n");
        }
        tcp_close_connection(c);
        c = nullptr;
        peer_stop(p);
        p = nullptr;
    }
}

/* The socket's time-out is kept from wait to wait while it fits what is
   left of the step: a fresh step after quick ones still has its whole
   time-out for a slow reply, and a kept time-out still ends a trickling
   line at the step's bound. */
TEST_F(TcpLines, KeptTimeOutStillEndsAtTheStepsBound)
{
    tcp_set_global(inst, TCP_GLOBAL_TIMEOUT, 1);
    static const peer_step script[] = {{PEER_SEND, "220 a\r\n"},
                                       {PEER_SEND, "220 b\r\n"},
                                       {PEER_SEND, "220 c\r\n"},
                                       {PEER_DELAY, nullptr, 800},
                                       {PEER_SEND, "250 late\r\n"},
                                       {PEER_SEND_BYTES, "250 trickle\r\n", 150},
                                       {PEER_END}};
    connect(script);
    char buf[64];
    for (const char *quick : {"220 a\r\n", "220 b\r\n", "220 c\r\n", "250 late\r\n"}) {
        tcp_begin_step(c);
        EXPECT_GT(tcp_gets(c, buf, sizeof buf), 0);
        tcp_end_step(c);
        EXPECT_STREQ(buf, quick);
    }
    tcp_begin_step(c);
    EXPECT_LE(tcp_gets(c, buf, sizeof buf), 0);
    tcp_end_step(c);
    EXPECT_EQ(tcp_get_last_error(c), TCP_ERR_TIMEOUT);
}

/* Output waits in the buffer until a flush, a read or a full buffer; all of
   it arrives unchanged, also texts larger than the buffer. */
TEST_F(TcpLines, BufferedOutputArrivesWhole)
{
    std::string big(200000, '.');
    for (size_t i = 0; i < big.size(); i += 100)
        big[i] = '\n';
    std::string expect_big = "DATA" + big + "\r\n";
    std::string wide(20000, 'w');
    const peer_step script[] = {{PEER_EXPECT, "A"},        {PEER_EXPECT, "B"},
                                {PEER_SEND, "354 go\r\n"}, {PEER_UNTIL, "END"},
                                {PEER_SEND, "250 ok\r\n"}, {PEER_END}};
    connect(script);
    EXPECT_GT(tcp_puts(c, "A\r\n"), 0);
    EXPECT_GT(tcp_puts(c, "B\r\n"), 0);
    EXPECT_EQ(line(), "354 go\r\n"); /* the read flushed A and B */
    EXPECT_GT(tcp_puts(c, expect_big.c_str()), 0);
    EXPECT_GT(tcp_printf(c, "%s\r\n", wide.c_str()), 0);
    EXPECT_GT(tcp_puts(c, "END\r\n"), 0);
    EXPECT_EQ(tcp_flush(c), 1);
    EXPECT_EQ(line(), "250 ok\r\n");
    finish();
    EXPECT_EQ(peer_transcript(p), "A\r\nB\r\n" + expect_big + wide + "\r\nEND\r\n");
}

TEST_F(TcpLines, FailedOpensTellWhy)
{
    /* a port nobody listens on: bind one, read it back, close it */
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    bind(s, (sockaddr *)&a, sizeof a);
    getsockname(s, (sockaddr *)&a, &len);
    int port = ntohs(a.sin_port);
    closesocket(s);

    struct {
        const char *host;
        int port;
        int error; /* 0: any non-zero */
    } cases[] = {
        {"127.0.0.1", port, WSAECONNREFUSED}, {"no-such-host.invalid", 25, 0}, {"", 25, 0}};
    for (auto &k : cases) {
        tcp_connection *x = tcp_new(inst, 1, 0, 0);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(tcp_open_connection(k.host, k.port, x), -1) << k.host;
        if (k.error)
            EXPECT_EQ(tcp_get_last_error(nullptr), k.error) << k.host;
        else
            EXPECT_NE(tcp_get_last_error(nullptr), 0) << k.host;
        EXPECT_EQ(tcp_get_last_error(x), tcp_get_last_error(nullptr));
        tcp_dispose(x);
    }
}

/* A STARTTLS go-ahead followed in the same write by a forged reply: the
   upgrade must refuse, since that reply would pass for one under TLS. */
TEST_F(TcpLines, StarttlsRefusesPlaintextAlreadyReceived)
{
    static const peer_step script[] = {{PEER_SEND, "220 ready\r\n"},
                                       {PEER_EXPECT, "STARTTLS"},
                                       {PEER_SEND, "220 go ahead\r\n250-FORGED\r\n250 AUTH\r\n"},
                                       {PEER_END}};
    connect(script);
    EXPECT_EQ(line(), "220 ready\r\n");
    tcp_puts(c, "STARTTLS\r\n");
    EXPECT_EQ(line(), "220 go ahead\r\n");
    EXPECT_LT(tcp_starttls(c, 0, "localhost", 1024), 1);
    EXPECT_EQ(tcp_get_last_error(c), TCP_ERR_STARTTLS_INJECTION);
    /* nothing more goes over this connection in clear */
    EXPECT_LE(tcp_puts(c, "MAIL FROM:<a@b>\r\n"), 0);
    finish();
    EXPECT_EQ(peer_transcript(p), "STARTTLS\r\n");
}

TEST(TcpLibrary, InstancesAndNetworkBrackets)
{
    int before = tcp_count_instances();
    int a = tcp_startup(0, 30), b = tcp_startup(0, 30);
    EXPECT_EQ(tcp_is_available(), 1);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(tcp_count_instances(), before + 2);
    EXPECT_NE(tcp_before(), 0);
    tcp_after(0);
    tcp_shutdown(a);
    EXPECT_EQ(tcp_count_instances(), before + 1);
    EXPECT_EQ(tcp_new(a, 1, 0, 0), nullptr); /* a shut-down instance */

    char dir[256] = "x";
    EXPECT_EQ(tcp_get_global_logging(b, dir), 0);
    EXPECT_STREQ(dir, "");
    tcp_set_global_logging(b, "C:\\logs", "CV", -1);
    tcp_set_global_logging(b, nullptr, "CV", 3);
    EXPECT_EQ(tcp_get_global_logging(b, dir), 3);
    EXPECT_STREQ(dir, "C:\\logs");
    tcp_shutdown(b);
}
} // namespace
