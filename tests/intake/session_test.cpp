/*
 * session_test.cpp - the SMTP door's dialogue over a scripted transport:
 * what the client sends is one byte string (pipelined as a client may),
 * the replies and the queued messages are compared.  The smuggling cases,
 * the relay decision, the limits and bad input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/intake/smtpd.h"

namespace
{
struct script {
    std::string in;
    size_t at = 0;
    std::string out;
    bool timeout_at_end = false; /* the client stays silent instead of closing */
    std::vector<std::string> queued, senders;
    std::vector<std::vector<std::string>> rcpts;
    std::vector<std::string> said;
    bool tls_offered = false, tls_done = false;
};

int read_line(void *ctx, char *buf, int size, int, bool)
{
    script &s = *static_cast<script *>(ctx);
    if (s.at >= s.in.size())
        return s.timeout_at_end ? SR_TIMEOUT : SR_CLOSED;
    size_t nl = s.in.find('\n', s.at);
    size_t n = nl == std::string::npos ? s.in.size() - s.at : nl + 1 - s.at;
    if (n > static_cast<size_t>(size - 1))
        n = static_cast<size_t>(size - 1);
    memcpy(buf, s.in.data() + s.at, n);
    buf[n] = 0;
    s.at += n;
    return static_cast<int>(n);
}

int read_bytes(void *ctx, char *buf, int size, int)
{
    script &s = *static_cast<script *>(ctx);
    if (s.at >= s.in.size())
        return s.timeout_at_end ? SR_TIMEOUT : SR_CLOSED;
    size_t n = s.in.size() - s.at < static_cast<size_t>(size) ? s.in.size() - s.at : size;
    memcpy(buf, s.in.data() + s.at, n);
    s.at += n;
    return static_cast<int>(n);
}

bool write_text(void *ctx, const char *t, size_t n)
{
    static_cast<script *>(ctx)->out.append(t, n);
    return true;
}
bool flush(void *)
{
    return true;
}
int pending(void *ctx)
{
    script &s = *static_cast<script *>(ctx);
    return static_cast<int>(s.in.size() - s.at);
}
bool starttls(void *ctx, char *, size_t)
{
    static_cast<script *>(ctx)->tls_done = true;
    return true;
}
bool check_login(void *, const char *user, const char *password)
{
    return strcmp(user, "scanner") == 0 && strcmp(password, "s3cret") == 0;
}
const char *refusal(void *, const char *address, bool)
{
    return strchr(address, '!') ? "no such mailbox form" : nullptr;
}
bool submit(void *ctx, const smtpd_session &ses, std::string &msg, char *id, char *, size_t)
{
    script &s = *static_cast<script *>(ctx);
    s.queued.push_back(msg);
    s.senders.push_back(ses.sender);
    s.rcpts.push_back(ses.rcpts);
    snprintf(id, 32, "JOB%u", static_cast<unsigned>(s.queued.size()));
    return true;
}
void say(void *ctx, const char *line)
{
    static_cast<script *>(ctx)->said.push_back(line);
}

/* The session from client (one string), with these settings. */
script run(const std::string &client, const char *client_addr = "127.0.0.1",
           const char *ini = "[INTAKE]\nACCOUNT : scanner "
                             "PBKDF2-SHA256:200000:AAAAAAAAAAAAAAAAAAAAAA==:"
                             "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n",
           bool tls = false, bool timeout_at_end = false)
{
    static smtp_door_config cfg;
    char why[300];
    EXPECT_TRUE(smtp_door_load(ini, cfg, why, sizeof why)) << why;
    script sc;
    sc.in = client;
    sc.timeout_at_end = timeout_at_end;
    smtpd_io io;
    io.ctx = &sc;
    io.read_line = read_line;
    io.read_bytes = read_bytes;
    io.write = write_text;
    io.flush = flush;
    io.pending = pending;
    io.starttls = tls ? starttls : nullptr;
    io.check_login = check_login;
    io.address_refusal = refusal;
    io.submit = submit;
    io.say = say;
    smtpd_session s;
    s.cfg = &cfg;
    snprintf(s.client, sizeof s.client, "%s", client_addr);
    s.myname = "relay.test";
    net_addr a;
    if (net_parse_addr(client_addr, a))
        s.rule = rule_for(cfg, a);
    smtpd_run(s, io);
    return sc;
}

/* The replies' codes in order, "220 250 250 ..." (one per reply, its last line). */
std::string codes(const std::string &out)
{
    std::string c;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find("\r\n", at);
        if (nl == std::string::npos)
            break;
        if (nl - at >= 4 && out[at + 3] == ' ')
            c += (c.empty() ? "" : " ") + out.substr(at, 3);
        at = nl + 2;
    }
    return c;
}

template <size_t N> std::string bytes(const char (&text)[N])
{
    return std::string(text, N - 1);
}

const char k_env[] = "EHLO app\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.net>\r\n";
} // namespace

TEST(SmtpSession, PipelinedDialogueQueuesOnce)
{
    script s = run(std::string(k_env) + "DATA\r\nSubject: x\r\n\r\n..dot\r\nend\r\n.\r\nQUIT\r\n");
    EXPECT_EQ("220 250 250 250 354 250 221", codes(s.out));
    ASSERT_EQ(1u, s.queued.size());
    EXPECT_EQ("Subject: x\r\n\r\n.dot\r\nend\r\n", s.queued[0]);
    EXPECT_NE(std::string::npos, s.out.find("250 2.0.0 Ok: queued as JOB1\r\n"));
    EXPECT_NE(std::string::npos, s.out.find("250-SIZE 26214400\r\n"));
    EXPECT_NE(std::string::npos, s.out.find("250-CHUNKING\r\n"));
    EXPECT_EQ(std::string::npos, s.out.find("STARTTLS")); /* no certificate */
    EXPECT_EQ(std::string::npos, s.out.find("AUTH"));     /* login only over TLS */
}

/* Only CRLF "." CRLF ends the data: every bare form stays text, and the
   dialogue goes on with what the client sends after the real end. */
TEST(SmtpSession, SmugglingNeverEndsTheMessageEarly)
{
    const char *smuggled = "MAIL FROM:<evil@example.org>\r\nRCPT TO:<victim@example.net>\r\n"
                           "DATA\r\nSubject: smuggled\r\n\r\nx\r\n";
    struct {
        const char *name, *end;
    } cases[] = {{"\\n.\\n", "\n.\n"},      {"\\r.\\r", "\r.\r"},      {"\\n.\\r\\n", "\n.\r\n"},
                 {"\\r.\\r\\n", "\r.\r\n"}, {"\\r\\n.\\n", "\r\n.\n"}, {"\\r\\n.\\r", "\r\n.\r"}};
    for (const auto &k : cases) {
        std::string body = std::string("Subject: real\r\n\r\nhello") + k.end + smuggled;
        script s = run(std::string(k_env) + "DATA\r\n" + body + ".\r\nQUIT\r\n");
        EXPECT_EQ("220 250 250 250 354 250 221", codes(s.out)) << k.name;
        ASSERT_EQ(1u, s.queued.size()) << k.name;
        EXPECT_NE(std::string::npos, s.queued[0].find("Subject: smuggled")) << k.name;
        EXPECT_EQ("a@example.org", s.senders[0]) << k.name;

        /* BDAT: the bytes are counted, nothing in them is a command */
        std::string chunk = body;
        script b = run(std::string(k_env) + "BDAT " + std::to_string(chunk.size()) + " LAST\r\n" +
                       chunk + "QUIT\r\n");
        EXPECT_EQ("220 250 250 250 250 221", codes(b.out)) << k.name;
        ASSERT_EQ(1u, b.queued.size()) << k.name;
        EXPECT_EQ(chunk, b.queued[0]) << k.name;
    }
}

TEST(SmtpSession, ChunksAddUpAndRefusedChunksAreDrained)
{
    script s = run(std::string(k_env) + "BDAT 5\r\nab\r\ncBDAT 3 LAST\r\nd\r\nQUIT\r\n");
    EXPECT_EQ("220 250 250 250 250 250 221", codes(s.out));
    ASSERT_EQ(1u, s.queued.size());
    EXPECT_EQ("ab\r\ncd\r\n", s.queued[0]);
    /* without a transaction the chunk's bytes are still read, never run */
    s = run("EHLO app\r\nBDAT 12 LAST\r\nQUIT\r\nQUIT\r\nQUIT\r\n");
    EXPECT_EQ("220 250 503 221", codes(s.out));
    EXPECT_TRUE(s.queued.empty());
    /* DATA after BDAT, and a BDAT without size (the bytes cannot be told) */
    s = run(std::string(k_env) + "BDAT 2\r\nabDATA\r\nBDAT x\r\n");
    EXPECT_EQ("220 250 250 250 250 503 501", codes(s.out));
}

TEST(SmtpSession, NeverAnOpenRelay)
{
    const char *ini = "[INTAKE]\nRULE : 127.0.0.1 relay\nRULE : 10.0.0.0/8 login plainauth\n"
                      "ACCOUNT : scanner PBKDF2-SHA256:200000:AAAAAAAAAAAAAAAAAAAAAA==:"
                      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
    const std::string plain = "AUTH PLAIN AHNjYW5uZXIAczNjcmV0\r\n"; /* scanner / s3cret */
    const std::string data = "DATA\r\nx\r\n.\r\nQUIT\r\n";
    struct {
        const char *client;
        bool tls_available;
        std::string login;
        const char *want;
    } cases[] = {
        {"127.0.0.1", false, "", "220 250 250 250 354 250 221"},
        {"127.0.0.2", false, "", "220 250 250 550 554 500 500 221"},
        {"127.0.0.2", false, plain, "220 250 538 250 550 554 500 500 221"},
        {"127.0.0.2", true, plain, "220 250 538 250 550 554 500 500 221"},
        {"127.0.0.2", true, "STARTTLS\r\nEHLO app\r\n" + plain,
         "220 250 220 250 235 250 250 354 250 221"},
        {"127.0.0.2", true, "STARTTLS\r\nEHLO app\r\nAUTH PLAIN AHNjYW5uZXIAd3Jvbmc=\r\n",
         "220 250 220 250 535 250 550 554 500 500 221"},
        {"10.1.2.3", false, plain, "220 250 235 250 250 354 250 221"},
        {"10.1.2.3", false, "", "220 250 250 550 554 500 500 221"},
        {"::1", false, "", "220 250 250 550 554 500 500 221"},
    };
    /* the client pipelines its data after DATA; refused, the two lines are
       read as commands (500) and never as a message */
    for (const auto &k : cases) {
        std::string in = "EHLO app\r\n" + k.login + "MAIL FROM:<a@example.org>\r\n" +
                         "RCPT TO:<b@example.net>\r\n" + data;
        script s = run(in, k.client, ini, k.tls_available);
        EXPECT_EQ(k.want, codes(s.out)) << k.client << " " << k.login;
        bool relayed = !s.queued.empty();
        EXPECT_EQ(std::string(k.want).find("354") != std::string::npos, relayed) << k.client;
        if (!relayed) {
            EXPECT_NE(std::string::npos, s.out.find("550 5.7.1 Relaying denied")) << k.client;
            bool logged = false;
            for (const std::string &l : s.said)
                logged |=
                    l.find(k.client) != std::string::npos && l.find("5.7.1") != std::string::npos;
            EXPECT_TRUE(logged) << k.client;
        }
    }
}

TEST(SmtpSession, SenderDomainsOfTheRule)
{
    const char *ini = "[INTAKE]\nRULE : 127.0.0.1 relay senders=example.org\n";
    script s = run("EHLO app\r\nMAIL FROM:<x@example.com>\r\nMAIL FROM:<x@example.org>\r\n"
                   "RSET\r\nMAIL FROM:<>\r\nQUIT\r\n",
                   "127.0.0.1", ini);
    EXPECT_EQ("220 250 550 250 250 250 221", codes(s.out));
}

TEST(SmtpSession, LimitsAndBadInput)
{
    std::string rcpts;
    for (int i = 0; i < 101; i++)
        rcpts += "RCPT TO:<r" + std::to_string(i) + "@example.net>\r\n";
    script s = run("EHLO app\r\nMAIL FROM:<a@example.org>\r\n" + rcpts + "DATA\r\nx\r\n.\r\n");
    EXPECT_NE(std::string::npos, s.out.find("452 4.5.3 Too many recipients"));
    ASSERT_EQ(1u, s.queued.size());
    EXPECT_EQ(100u, s.rcpts[0].size());

    struct {
        const char *name;
        std::string in;
        const char *want;
        const char *text;
    } cases[] = {
        {"over-long command", "EHLO app\r\nNOOP " + std::string(5000, 'x') + "\r\nQUIT\r\n",
         "220 250 500 221", "500 5.5.2 Line too long"},
        {"NUL in a command", bytes("EHLO app\r\nNO\0OP\r\nQUIT\r\n"), "220 250 500 221",
         "NUL byte"},
        {"bare CR in a command", "EHLO a\rpp\r\nQUIT\r\n", "220 500 221", "Control character"},
        {"NUL in the data", std::string(k_env) + bytes("DATA\r\na\0b\r\n.\r\nQUIT\r\n"),
         "220 250 250 250 354 554 221", "554 5.6.0"},
        {"declared size too large",
         "EHLO app\r\nMAIL FROM:<a@example.org> SIZE=99999999\r\nQUIT\r\n", "220 250 552 221",
         "552 5.3.4"},
        {"data over the size",
         std::string(k_env) + "DATA\r\n" + std::string(2000, 'y') + "\r\n.\r\nQUIT\r\n",
         "220 250 250 250 354 552 221", "552 5.3.4"},
        {"chunk over the size",
         std::string(k_env) + "BDAT 2000 LAST\r\n" + std::string(2000, 'z') + "QUIT\r\n",
         "220 250 250 250 552 221", "552 5.3.4"},
        {"too many bad commands", "EHLO app\r\nX1\r\nX2\r\nX3\r\nNOOP\r\n",
         "220 250 500 500 500 421", "421 4.7.0"},
        {"nested MAIL", "EHLO app\r\nMAIL FROM:<a@b.c>\r\nMAIL FROM:<a@b.c>\r\nQUIT\r\n",
         "220 250 250 503 221", "503 5.5.1"},
        {"VRFY and EXPN", "EHLO app\r\nVRFY joe\r\nEXPN list\r\nHELP\r\nQUIT\r\n",
         "220 250 252 502 214 221", "252 2.5.0"},
        {"bad senders, then too many errors",
         "EHLO app\r\nMAIL FROM:a@b.c\r\nMAIL FROM:<a!b>\r\nMAIL FROM:<a@b.c> X=1\r\nQUIT\r\n",
         "220 250 501 553 555 421", "553 5.1.7"},
        {"bad recipients",
         "EHLO app\r\nMAIL FROM:<a@b.c>\r\nRCPT TO:<>\r\nRCPT TO:<a@b.c> NOTIFY=NEVER\r\nQUIT\r\n",
         "220 250 250 501 555 221", "555 5.5.4"},
    };
    const char *ini = "[INTAKE]\nMAX_SIZE : 1024\nMAX_BAD_COMMANDS : 3\n";
    for (const auto &k : cases) {
        script r = run(k.in, "127.0.0.1", ini);
        EXPECT_EQ(k.want, codes(r.out)) << k.name << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find(k.text)) << k.name;
        EXPECT_TRUE(r.queued.empty()) << k.name;
    }
}

TEST(SmtpSession, SilentClientGetsTimeoutAndNothingHalfQueued)
{
    script s = run(std::string(k_env) + "DATA\r\nSubject: cut\r\n", "127.0.0.1", "[INTAKE]\n",
                   false, true);
    EXPECT_EQ("220 250 250 250 354 421", codes(s.out));
    EXPECT_NE(std::string::npos, s.out.find("421 4.4.2"));
    EXPECT_TRUE(s.queued.empty());
    s = run(std::string(k_env) + "DATA\r\nSubject: cut\r\n"); /* the client went away */
    EXPECT_TRUE(s.queued.empty());
}

TEST(SmtpSession, LoginMechanisms)
{
    const char *ini = "[INTAKE]\nRULE : 127.0.0.0/8 login plainauth\n"
                      "ACCOUNT : scanner PBKDF2-SHA256:200000:AAAAAAAAAAAAAAAAAAAAAA==:"
                      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
    struct {
        std::string in;
        const char *want;
    } cases[] = {
        {"EHLO a\r\nAUTH LOGIN\r\nc2Nhbm5lcg==\r\nczNjcmV0\r\nQUIT\r\n", "220 250 334 334 235 221"},
        {"EHLO a\r\nAUTH LOGIN c2Nhbm5lcg==\r\nczNjcmV0\r\nQUIT\r\n", "220 250 334 235 221"},
        {"EHLO a\r\nAUTH PLAIN\r\nAHNjYW5uZXIAczNjcmV0\r\nQUIT\r\n", "220 250 334 235 221"},
        {"EHLO a\r\nAUTH PLAIN\r\n*\r\nQUIT\r\n", "220 250 334 501 221"},
        {"EHLO a\r\nAUTH PLAIN !!!!\r\nQUIT\r\n", "220 250 501 221"},
        {"EHLO a\r\nAUTH CRAM-MD5\r\nQUIT\r\n", "220 250 504 221"},
        {"EHLO a\r\nAUTH PLAIN b3RoZXIAc2Nhbm5lcgBzM2NyZXQ=\r\nQUIT\r\n", "220 250 501 221"},
        {"EHLO a\r\nAUTH PLAIN c2NhAHNjYW5uZXIAczNjcmV0\r\nQUIT\r\n", "220 250 501 221"},
        {"EHLO a\r\nAUTH PLAIN c2Nhbm5lcgBzY2FubmVyAHMzY3JldA==\r\nQUIT\r\n", "220 250 235 221"},
        {"HELO a\r\nAUTH PLAIN AHNjYW5uZXIAczNjcmV0\r\nQUIT\r\n", "220 250 503 221"},
    };
    for (const auto &k : cases) {
        script s = run(k.in, "127.0.0.1", ini);
        EXPECT_EQ(k.want, codes(s.out)) << k.in;
        for (const std::string &l : s.said)
            EXPECT_EQ(std::string::npos, l.find("s3cret")) << l;
    }
}
