/*
 * pure_test.cpp - the intake's pure text work: client address ranges,
 * listening points, the [INTAKE] settings, the stamp of taken-in mail.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/intake/intakeconf.h"
#include "host/intake/netaddr.h"
#include "host/intake/stamp.h"

namespace
{
bool in(const char *addr, const char *range)
{
    net_addr a;
    net_range r;
    EXPECT_TRUE(net_parse_addr(addr, a)) << addr;
    EXPECT_TRUE(net_parse_range(range, r)) << range;
    return net_in_range(a, r);
}
} // namespace

TEST(NetAddr, RangesMatchBothFamilies)
{
    EXPECT_TRUE(in("127.0.0.1", "127.0.0.0/8"));
    EXPECT_TRUE(in("127.255.0.9", "127.0.0.0/8"));
    EXPECT_FALSE(in("128.0.0.1", "127.0.0.0/8"));
    EXPECT_TRUE(in("127.0.0.1", "127.0.0.1"));
    EXPECT_FALSE(in("127.0.0.2", "127.0.0.1"));
    EXPECT_FALSE(in("127.0.0.2", "127.0.0.1/32"));
    EXPECT_TRUE(in("10.1.2.3", "0.0.0.0/0"));
    EXPECT_FALSE(in("::1", "0.0.0.0/0")); /* an IPv4 range holds only IPv4 clients */
    EXPECT_TRUE(in("::1", "::1"));
    EXPECT_FALSE(in("::2", "::1"));
    EXPECT_TRUE(in("2001:db8::17", "2001:db8::/32"));
    EXPECT_FALSE(in("2001:db9::17", "2001:db8::/32"));
    EXPECT_TRUE(in("fd12:3456::1", "fd00::/8"));
    EXPECT_TRUE(in("::ffff:127.0.0.1", "127.0.0.1")); /* mapped, through an IPv6 listener */
    EXPECT_TRUE(in("192.168.1.77", "192.168.1.64/27"));
    EXPECT_FALSE(in("192.168.1.96", "192.168.1.64/27"));
}

TEST(NetAddr, RefusesWhatIsNoAddress)
{
    net_range r;
    net_addr a;
    for (const char *bad : {"", "127.0.0", "127.0.0.1.1", "256.0.0.1", "10.0.0.1/8", "10.0.0.0/33",
                            "::1/129", "1:2:3:4:5:6:7:8:9", "1::2::3", ":1",
                            "1:", "12345::", "127.0.0.1/", "fe80::1%eth0", " 127.0.0.1"})
        EXPECT_FALSE(net_parse_range(bad, r)) << bad;
    EXPECT_FALSE(net_parse_addr("2001:db8::g", a));
    char text[64];
    ASSERT_TRUE(net_parse_range("2001:db8:0:0:0:0:0:0/32", r));
    net_format_range(r, text, sizeof text);
    EXPECT_STREQ("2001:db8::/32", text);
    ASSERT_TRUE(net_parse_addr("1:0:0:2:0:0:0:3", a));
    net_format_addr(a, text, sizeof text);
    EXPECT_STREQ("1:0:0:2::3", text);
    ASSERT_TRUE(net_parse_addr("::1", a));
    net_format_addr(a, text, sizeof text);
    EXPECT_STREQ("::1", text);
}

TEST(NetAddr, ListeningPoints)
{
    char addr[48];
    int port = 0;
    EXPECT_TRUE(net_parse_listen("127.0.0.1:25", addr, sizeof addr, port));
    EXPECT_STREQ("127.0.0.1", addr);
    EXPECT_EQ(25, port);
    EXPECT_TRUE(net_parse_listen("[::1]:2525", addr, sizeof addr, port));
    EXPECT_STREQ("::1", addr);
    EXPECT_EQ(2525, port);
    for (const char *bad : {"::1:25", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "[::1]25",
                            "host.example:25", "127.0.0.1:2x"})
        EXPECT_FALSE(net_parse_listen(bad, addr, sizeof addr, port)) << bad;
}

TEST(IntakeConf, DefaultsAndRules)
{
    smtp_door_config c;
    char why[300];
    ASSERT_TRUE(smtp_door_load("[GENERAL]\n", c, why, sizeof why)) << why;
    EXPECT_TRUE(c.listen.empty()); /* shut until configured */
    ASSERT_EQ(1u, c.rules.size());
    net_addr lo, lo6, other;
    net_parse_addr("127.0.0.1", lo);
    net_parse_addr("::1", lo6);
    net_parse_addr("192.0.2.1", other);
    EXPECT_EQ(RULE_RELAY, rule_for(c, lo)->action);
    EXPECT_EQ(RULE_RELAY, rule_for(c, lo6)->action);
    EXPECT_EQ(nullptr, rule_for(c, other));
    EXPECT_EQ(100, c.max_rcpt);

    ASSERT_TRUE(smtp_door_load("[INTAKE]\r\nLISTEN : 127.0.0.1:2525, [::1]:2525\r\n"
                               "RULE : 127.0.0.1 relay senders=example.org;example.net\r\n"
                               "RULE : 192.0.2.0/24 2001:db8::/32 login plainauth\r\n"
                               "MAX_SIZE : 10M\r\nMAX_RCPT : 5\r\n",
                               c, why, sizeof why))
        << why;
    ASSERT_EQ(2u, c.listen.size());
    EXPECT_EQ(2525, c.listen[1].port);
    EXPECT_EQ(10LL << 20, c.max_size);
    const intake_rule *r = rule_for(c, lo);
    ASSERT_NE(nullptr, r);
    EXPECT_TRUE(rule_allows_sender(r, "joe@Example.ORG"));
    EXPECT_FALSE(rule_allows_sender(r, "joe@example.com"));
    EXPECT_FALSE(rule_allows_sender(r, "joe@sub.example.org"));
    EXPECT_TRUE(rule_allows_sender(r, "")); /* the null sender (a report) */
    r = rule_for(c, other);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(RULE_LOGIN, r->action);
    EXPECT_TRUE(r->plain_auth);
    EXPECT_EQ(nullptr, rule_for(c, lo6)); /* the default is replaced, not added to */
}

TEST(IntakeConf, RefusedValuesNamed)
{
    struct {
        const char *ini, *key;
    } cases[] = {
        {"[INTAKE]\nLISTEN : ::1:25\n", "LISTEN"},
        {"[INTAKE]\nRULE : 10.0.0.1/8 relay\n", "RULE"},
        {"[INTAKE]\nRULE : 10.0.0.0/8\n", "RULE"},
        {"[INTAKE]\nRULE : relay\n", "RULE"},
        {"[INTAKE]\nMAX_SIZE : 300M\n", "MAX_SIZE"},
        {"[INTAKE]\nMAX_RCPT : 0\n", "MAX_RCPT"},
        {"[INTAKE]\nACCOUNT : joe secret\n", "ACCOUNT"},
        {"[INTAKE]\nTLS_MIN : 1.0\n", "TLS_MIN"},
    };
    for (const auto &k : cases) {
        smtp_door_config c;
        char why[300] = "";
        EXPECT_FALSE(smtp_door_load(k.ini, c, why, sizeof why)) << k.ini;
        EXPECT_NE(nullptr, strstr(why, k.key)) << why;
        EXPECT_EQ(nullptr, strstr(why, "secret")) << why; /* never the value of an ACCOUNT */
    }
}

TEST(IntakeConf, PasswordHashText)
{
    pw_hash h;
    h.iterations = 120000;
    h.salt_len = 16;
    h.key_len = 32;
    for (int i = 0; i < 32; i++)
        h.key[i] = static_cast<unsigned char>(i * 7);
    for (int i = 0; i < 16; i++)
        h.salt[i] = static_cast<unsigned char>(200 - i);
    char text[256];
    pw_hash_format(h, text, sizeof text);
    pw_hash back;
    ASSERT_TRUE(pw_hash_parse(text, back)) << text;
    EXPECT_EQ(120000u, back.iterations);
    EXPECT_EQ(0, memcmp(h.key, back.key, 32));
    EXPECT_EQ(0, memcmp(h.salt, back.salt, 16));
    EXPECT_FALSE(pw_hash_parse("PBKDF2-SHA256:10:AAAA:AAAA", back));
    EXPECT_FALSE(pw_hash_parse("secret", back));
}

TEST(Stamp, LineEndsBecomeCrlf)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"a\r\nb\r\n", "a\r\nb\r\n"}, {"a\nb\n", "a\r\nb\r\n"},   {"a\rb\r", "a\r\nb\r\n"},
        {"a\n.\nb", "a\r\n.\r\nb"},   {"a\r.\rb", "a\r\n.\r\nb"}, {"a\n.\r\nb", "a\r\n.\r\nb"},
        {"a\r\r\n", "a\r\n\r\n"},
    };
    for (const auto &k : cases) {
        std::string s = k.in;
        stamp_line_ends(s);
        EXPECT_EQ(k.out, s) << k.in;
    }
}

TEST(Stamp, ReceivedFirstMissingFieldsAtHeaderEnd)
{
    stamp_facts f;
    f.by = "relay.example.org";
    f.helo = "app(1)<x>";
    f.client = "127.0.0.1";
    f.with = "ESMTPSA";
    f.tls = "TLS1.2";
    f.auth = "scanner";
    f.version = "4.80.119";
    f.date = "Sat, 02 Jan 2027 04:00:00 +0000";
    f.unique = "20270102040000.abc";
    std::string out = stamp_message("Subject: hi\nBcc: hidden@example.net\n\nbody\n", f);
    EXPECT_EQ("Received: from app1x ([127.0.0.1])\r\n"
              "\tby relay.example.org (Corvane v4.80.119) with ESMTPSA (TLS1.2, authenticated as "
              "scanner);\r\n"
              "\tSat, 02 Jan 2027 04:00:00 +0000\r\n"
              "Subject: hi\r\nBcc: hidden@example.net\r\n"
              "Message-ID: <20270102040000.abc@relay.example.org>\r\n"
              "Date: Sat, 02 Jan 2027 04:00:00 +0000\r\n"
              "\r\nbody\r\n",
              out);
    /* present fields stay as they are; "Date" inside the body is not a field */
    out = stamp_message("Message-ID: <a@b>\r\nDATE: x\r\n\r\nDate: y\r\n", f);
    EXPECT_EQ(std::string::npos, out.find("Message-ID: <2027"));
    EXPECT_EQ(std::string::npos, out.find("Date: Sat"));
    /* no body at all, and no header at all */
    out = stamp_message("Subject: only\r\n", f);
    EXPECT_NE(std::string::npos, out.find("Subject: only\r\nMessage-ID: <"));
    out = stamp_message("\r\njust a body\r\n", f);
    EXPECT_NE(std::string::npos, out.find("+0000\r\nMessage-ID: <"));
    EXPECT_NE(std::string::npos, out.find("\r\n\r\njust a body\r\n"));
}
