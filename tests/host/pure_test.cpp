/*
 * pure_test.cpp - the host's text work: address parsing, dates, Base64,
 * INI section replacement, envelopes, retry schedules, delivery reports.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/services/address.h"
#include "host/services/base64.h"
#include "host/services/datefmt.h"
#include "host/services/dsn.h"
#include "host/store/envelope.h"
#include "host/services/inifile.h"
#include "host/store/spoolrec.h"

namespace
{
std::vector<std::string> split_list(const char *list)
{
    std::vector<std::string> items;
    int pos = 0;
    for (int guard = 0; guard < 100; guard++) {
        char out[256];
        pos = addr_list_next(out, list, pos);
        if (!out[0])
            break;
        items.push_back(out);
    }
    return items;
}
} // namespace

TEST(HostAddress, ListSplitting)
{
    struct {
        const char *list;
        std::vector<std::string> items;
    } const cases[] = {
        {"joe", {"joe"}},
        {"ann@example.com, b", {"ann@example.com", "b"}},
        {"\"Bloggs, Joe\" <joe@example.com>, ann@example.com",
         {"\"Bloggs, Joe\" <joe@example.com>", "ann@example.com"}},
        {"joe@example.com (Bloggs, Joe), sue", {"joe@example.com (Bloggs, Joe)", "sue"}},
        {"<a,b@example.com>, c", {"<a,b@example.com>", "c"}},
        {"Team: ann@example.com, bob@example.com;, carl",
         {"ann@example.com", "bob@example.com", "carl"}},
        {"undisclosed-recipients:;", {}},
        {"a@x,, ,b@y", {"a@x", "b@y"}},
        {"Joe\r\n Bloggs <joe>", {"Joe   Bloggs <joe>"}},
        {"<>", {"<>"}},
        {"", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(split_list(c.list), c.items) << c.list;
}

TEST(HostAddress, BareAndComment)
{
    struct {
        const char *address, *bare, *comment;
    } const cases[] = {
        {"joe", "joe", ""},
        {"Joe Bloggs <joe>", "joe", "Joe Bloggs"},
        {"\"Bloggs, Joe\" <joe@example.com>", "joe@example.com", "Bloggs, Joe"},
        {"joe@example.com (Joe Bloggs)", "joe@example.com", "Joe Bloggs"},
        {"(Joe \\(JB\\) Bloggs) joe", "joe", "Joe (JB) Bloggs"},
        {"Joe (the (nested) one) <joe@x>", "joe@x", "Joe"},
        {"<> ", "<>", ""},
        {"Mailer <>", "<>", "Mailer"},
        {"<@relay.example,@b.example:joe@example.com>", "joe@example.com", ""},
        {"\"john smith\"@example.com", "\"john smith\"@example.com", ""},
        {" sue @ example.com ", "sue@example.com", ""},
        {"Joe\r\n Bloggs <joe>", "joe", "Joe Bloggs"},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        char bare[256], comment[256];
        addr_bare(bare, c.address, 255);
        addr_comment(comment, c.address, 255);
        EXPECT_STREQ(bare, c.bare) << c.address;
        EXPECT_STREQ(comment, c.comment) << c.address;
    }
}

TEST(HostAddress, OutputsStayWithinTheirBounds)
{
    std::string longname(300, 'x');
    std::string address = "\"" + longname + "\" <" + longname + "@example.com>";
    char item[256 + 8];
    memset(item, '#', sizeof item);
    addr_list_next(item, address.c_str(), 0);
    EXPECT_EQ(strlen(item), 255u);
    EXPECT_EQ(item[257], '#');

    char small[11 + 4];
    memset(small, '#', sizeof small);
    addr_bare(small, address.c_str(), 10);
    EXPECT_EQ(std::string(small), std::string(10, 'x'));
    EXPECT_EQ(small[11], '#');
    addr_comment(small, address.c_str(), 10);
    EXPECT_EQ(std::string(small), std::string(10, 'x'));
    char none[1];
    addr_bare(none, "<>", 0);
    EXPECT_STREQ(none, "");
}

/* The civil time the host's local dates are made from: leap days, the
   turn of a century, days before 1970. */
TEST(HostDates, CivilTimeOfSeconds)
{
    struct {
        int64_t t;
        civil_time want;
    } const cases[] = {
        {0, {1970, 1, 1, 4, 0, 0, 0}},
        {-1, {1969, 12, 31, 3, 23, 59, 59}},
        {951782400, {2000, 2, 29, 2, 0, 0, 0}},
        {951782400 - 1, {2000, 2, 28, 1, 23, 59, 59}},
        {1709164800, {2024, 2, 29, 4, 0, 0, 0}},
        {4102444800 - 1, {2099, 12, 31, 4, 23, 59, 59}},
        {1798866123, {2027, 1, 2, 6, 5, 2, 3}},
    };
    for (const auto &c : cases) {
        civil_time got = civil_of_seconds(c.t);
        EXPECT_EQ(got.year, c.want.year) << c.t;
        EXPECT_EQ(got.month, c.want.month) << c.t;
        EXPECT_EQ(got.day, c.want.day) << c.t;
        EXPECT_EQ(got.weekday, c.want.weekday) << c.t;
        EXPECT_EQ(got.hour, c.want.hour) << c.t;
        EXPECT_EQ(got.minute, c.want.minute) << c.t;
        EXPECT_EQ(got.second, c.want.second) << c.t;
    }
}

TEST(HostDates, Rfc5322WithZoneOffset)
{
    civil_time t = {2026, 12, 22, 2, 19, 7, 5};
    struct {
        int offset;
        const char *text;
    } const cases[] = {
        {0, "Tue, 22 Dec 2026 19:07:05 +0000"},
        {60, "Tue, 22 Dec 2026 19:07:05 +0100"},
        {-330, "Tue, 22 Dec 2026 19:07:05 -0530"},
        {345, "Tue, 22 Dec 2026 19:07:05 +0545"},
    };
    for (const auto &c : cases) {
        char out[128];
        EXPECT_EQ(format_rfc5322_date(out, sizeof out, t, c.offset), strlen(c.text));
        EXPECT_STREQ(out, c.text);
    }
    char tiny[8];
    EXPECT_EQ(format_rfc5322_date(tiny, sizeof tiny, t, 0), 0u);
    EXPECT_STREQ(tiny, "");
}

TEST(HostBase64, RoundTripsAndVectors)
{
    const char *const vectors[][2] = {{"", ""},
                                      {"f", "Zg=="},
                                      {"fo", "Zm8="},
                                      {"foo", "Zm9v"},
                                      {"foob", "Zm9vYg=="},
                                      {"fooba", "Zm9vYmE="},
                                      {"foobar", "Zm9vYmFy"}};
    for (const auto &v : vectors) {
        char text[32], back[32];
        EXPECT_EQ(b64_encode(text, v[0], strlen(v[0])), strlen(v[1]));
        EXPECT_STREQ(text, v[1]);
        EXPECT_EQ(b64_decode(back, text), static_cast<long>(strlen(v[0])));
        EXPECT_STREQ(back, v[0]);
    }
    unsigned char all[256];
    for (int i = 0; i < 256; i++)
        all[i] = static_cast<unsigned char>(255 - i);
    for (size_t n = 250; n <= 256; n++) {
        char text[400], back[300];
        b64_encode(text, all, n);
        ASSERT_EQ(b64_decode(back, text), static_cast<long>(n));
        EXPECT_EQ(memcmp(back, all, n), 0);
    }
}

TEST(HostBase64, InvalidInputFails)
{
    const char *const bad[] = {"Zg=",  "Zg=a",     "Z===",      "Zm9v!A==", "Zm 9v",
                               "=Zm9", "Zg==Zg==", "Zm9vYg=\n", "Zm9\r\nv", "Zm9vY"};
    for (const char *t : bad) {
        char out[32];
        memset(out, 'x', sizeof out);
        EXPECT_EQ(b64_decode(out, t), -1) << t;
        EXPECT_STREQ(out, "") << t;
    }
}

TEST(HostIni, ReplacesOneSectionKeepingEverythingElse)
{
    const std::string ini = "; site settings\n"
                            "[GENERAL]\n"
                            "MYNAME : example.org\n"
                            "\n"
                            "[CorvaneC]\n"
                            "Host : old.example\n"
                            "# a note\n"
                            "Poll : 30\n"
                            "\n"
                            "\n"
                            "[Other]\n"
                            "Key : [not a section]\n";
    const std::string body = "Host : new.example\nPoll : 60\n";
    EXPECT_EQ(ini_replace_text(ini, "[CorvaneC]", body), "; site settings\n"
                                                         "[GENERAL]\n"
                                                         "MYNAME : example.org\n"
                                                         "\n"
                                                         "[CorvaneC]\n"
                                                         "Host : new.example\n"
                                                         "Poll : 60\n"
                                                         "\n"
                                                         "\n"
                                                         "[Other]\n"
                                                         "Key : [not a section]\n");
    /* Name without brackets, other case, CRLF file: lines come out CRLF. */
    EXPECT_EQ(ini_replace_text("[general]\r\nA : 1\r\n[corvanec]\r\nHost : x\r\n", "CorvaneC",
                               "Host : y\n"),
              "[general]\r\nA : 1\r\n[corvanec]\r\nHost : y\r\n");
    /* A missing section is appended; a last line without its end is kept. */
    EXPECT_EQ(ini_replace_text("[GENERAL]\nA : 1", "[CorvaneC]", "Host : y\n"),
              "[GENERAL]\nA : 1\n[CorvaneC]\nHost : y\n");
    /* The section at the very end, header without a line end. */
    EXPECT_EQ(ini_replace_text("[GENERAL]\n[CorvaneC]", "[CorvaneC]", "Host : y\n"),
              "[GENERAL]\n[CorvaneC]\nHost : y\n");
}

TEST(HostIni, SetsOneKeyAndKeepsEveryOtherLine)
{
    const struct {
        const char *ini, *want;
    } cases[] = {
        /* replaced in place, a later duplicate dropped, the case of the key ignored */
        {"[CorvaneC]\nHost : h\nsmtp_oauthrefreshtoken : old\nPoll : 5\nSMTP_OAuthRefreshToken : "
         "2\n",
         "[CorvaneC]\nHost : h\nK : new\nPoll : 5\n"},
        /* added after the last line, before the blank lines and the next section */
        {"[CorvaneC]\nHost : h\n# K : no\n\n[X]\nK : other\n",
         "[CorvaneC]\nHost : h\n# K : no\nK : new\n\n[X]\nK : other\n"},
        /* CRLF kept; the section at the end without a line end */
        {"[GENERAL]\r\n[CorvaneC]\r\nHost : h",
         "[GENERAL]\r\n[CorvaneC]\r\nHost : h\r\nK : new\r\n"},
        {"[CorvaneC]", "[CorvaneC]\nK : new\n"},
        /* a missing section is appended */
        {"[GENERAL]\nA : 1\n", "[GENERAL]\nA : 1\n[CorvaneC]\nK : new\n"},
    };
    for (const auto &c : cases) {
        std::string ini = c.ini;
        for (size_t at; (at = ini.find("SMTP_OAuthRefreshToken")) != std::string::npos;)
            ini.replace(at, 22, "K");
        for (size_t at; (at = ini.find("smtp_oauthrefreshtoken")) != std::string::npos;)
            ini.replace(at, 22, "k");
        EXPECT_EQ(ini_set_key(ini, "CorvaneC", "K", "new"), c.want) << c.ini;
    }
}

TEST(HostIni, ReadsKeysOfASection)
{
    const std::string ini =
        "[CorvaneC]\nMYNAME : wrong\n[GENERAL]\n# MYNAME : comment\n"
        "myname:  first \nQueue : \"q dir\"\nMYNAME : example.org\n[X]\nRETRY : 1m\n";
    std::string v;
    ASSERT_TRUE(ini_get(ini, "GENERAL", "MYNAME", v));
    EXPECT_EQ(v, "example.org");
    ASSERT_TRUE(ini_get(ini, "[general]", "QUEUE", v));
    EXPECT_EQ(v, "q dir");
    EXPECT_FALSE(ini_get(ini, "GENERAL", "RETRY", v));
    EXPECT_FALSE(ini_has_section(ini, "CORVANE"));
}

TEST(HostEnvelope, RoundTripAndTornFilesAreRefused)
{
    envelope e;
    e.id = "6B2AD0BC00CC0001";
    e.sender = "joe@example.org";
    e.created = 1797968060;
    e.next_attempt = 1797968960;
    e.attempts = 2;
    add_text(e.texts, "Network failure during DATA with\r\n smart.example");
    for (const char *a : {"a@example.com", "b@example.com", "c@example.com"}) {
        envelope_rcpt r;
        r.address = a;
        e.rcpts.push_back(r);
    }
    e.rcpts[1].state = RS_DELIVERED;
    e.rcpts[2].state = RS_FAILED;
    add_text(e.rcpts[0].texts, "450 4.2.1 busy");
    /* A job never held is written as older hosts wrote it. */
    EXPECT_EQ(envelope_to_text(e).find("held"), std::string::npos);
    e.held = true;
    std::string text = envelope_to_text(e);

    envelope back;
    ASSERT_TRUE(envelope_from_text(text, back));
    EXPECT_EQ(envelope_to_text(back), text);
    EXPECT_EQ(back.texts[0], "Network failure during DATA with smart.example");
    EXPECT_EQ(back.rcpts[0].texts[0], "450 4.2.1 busy");
    EXPECT_EQ(count_pending(back), 1);
    EXPECT_TRUE(back.held);
    /* Every cut of the file fails: a torn write never passes for a job. */
    for (size_t n = 0; n < text.size(); n++)
        EXPECT_FALSE(envelope_from_text(text.substr(0, n), back)) << n;
}

TEST(HostEnvelope, JobIdsAndReportTexts)
{
    EXPECT_TRUE(valid_job_id("6B2AD0BC00CC0001"));
    EXPECT_TRUE(valid_job_id("ABCDEFGHIJ0123456789Z"));
    EXPECT_FALSE(valid_job_id("ABCDEFGHIJ0123456789ZZ")); /* 22: no room for the NUL */
    EXPECT_FALSE(valid_job_id("..\\x"));
    EXPECT_FALSE(valid_job_id(""));
    std::vector<std::string> texts;
    for (int i = 0; i < ENV_TEXTS_MAX + 3; i++)
        add_text(texts, std::to_string(i).c_str());
    ASSERT_EQ(texts.size(), static_cast<size_t>(ENV_TEXTS_MAX));
    EXPECT_EQ(texts.front(), "3");
    add_text(texts, std::string(5000, 'y').c_str());
    EXPECT_EQ(texts.back().size(), static_cast<size_t>(ENV_TEXT_MAX));
}

TEST(HostRetry, DurationsAndSchedule)
{
    struct {
        const char *text;
        long long seconds;
    } const cases[] = {{"30", 30},     {"30s", 30},  {"5m", 300}, {" 2h ", 7200},
                       {"4d", 345600}, {"1H", 3600}, {"", -1},    {"m", -1},
                       {"5x", -1},     {"5 m", -1},  {"-5m", -1}, {"5mm", -1}};
    for (const auto &c : cases)
        EXPECT_EQ(parse_duration(c.text), c.seconds) << c.text;

    retry_policy p;
    ASSERT_TRUE(parse_schedule("5m, 15m,1h", p));
    EXPECT_EQ(retry_delay(p, 1), 300);
    EXPECT_EQ(retry_delay(p, 2), 900);
    EXPECT_EQ(retry_delay(p, 3), 3600);
    EXPECT_EQ(retry_delay(p, 9), 3600); /* the last delay repeats */
    EXPECT_FALSE(parse_schedule("5m,,1h", p));
    EXPECT_FALSE(parse_schedule("soon", p));
    EXPECT_EQ(p.delays.size(), 3u); /* unchanged by a refused schedule */
}

TEST(HostReport, MultipartReportForm)
{
    dsn_input in;
    in.mta = "example.org";
    in.sender = "joe@example.org";
    in.job_id = "6B2AD0BC00CC0001";
    in.arrival = "Tue, 22 Dec 2026 19:00:00 +0000";
    in.now = "Tue, 22 Dec 2026 19:30:00 +0000";
    in.boundary = "=_b1";
    in.job_texts = {"Network failure during DATA with smart.example"};
    dsn_recipient a;
    a.address = "bad@example.com";
    a.texts = {"550 5.1.1 no such user"};
    dsn_recipient b;
    b.address = "slow@example.com";
    b.texts = {"450 mailbox busy"};
    b.expired = true;
    in.recipients = {a, b};
    in.headers = "Subject: hi\r\nFrom: joe@example.org\r\n";
    std::string r = build_dsn(in);

    auto has = [&](const std::string &s) { return r.find(s) != std::string::npos; };
    EXPECT_TRUE(has("To: <joe@example.org>\r\n"));
    EXPECT_TRUE(
        has("Content-Type: multipart/report; report-type=delivery-status;\r\n\tboundary=\"=_b1\""));
    /* three parts in order, then the closing boundary */
    size_t p1 = r.find("--=_b1\r\nContent-Type: text/plain");
    size_t p2 = r.find(
        "--=_b1\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; example.org");
    size_t p3 = r.find("--=_b1\r\nContent-Type: text/rfc822-headers\r\n\r\nSubject: hi\r\n");
    size_t end = r.find("--=_b1--\r\n");
    ASSERT_NE(p1, std::string::npos);
    ASSERT_NE(p2, std::string::npos);
    ASSERT_NE(p3, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(p1 < p2 && p2 < p3 && p3 < end);
    EXPECT_EQ(end + strlen("--=_b1--\r\n"), r.size());
    EXPECT_TRUE(has(
        "\r\n\r\nFinal-Recipient: rfc822; bad@example.com\r\nAction: failed\r\nStatus: 5.1.1\r\n"
        "Diagnostic-Code: smtp; 550 5.1.1 no such user\r\n"));
    EXPECT_TRUE(
        has("Final-Recipient: rfc822; slow@example.com\r\nAction: failed\r\nStatus: 4.4.7\r\n"));
    EXPECT_TRUE(has("    Network failure during DATA with smart.example\r\n"));
    /* CRLF everywhere: no bare LF */
    for (size_t i = 0; i < r.size(); i++)
        if (r[i] == '\n') {
            ASSERT_TRUE(i > 0 && r[i - 1] == '\r') << i;
        }

    struct {
        const char *text;
        bool expired;
        const char *status;
    } const statuses[] = {{"550 5.7.1 relaying denied", false, "5.7.1"},
                          {"550 no such user", false, "5.0.0"},
                          {"554-5.2.2 full", false, "5.2.2"},
                          {"452 4.2.2 over quota", true, "4.4.7"},
                          {"421 closing", false, "4.0.0"},
                          {"Network failure", false, "5.0.0"},
                          {"", true, "4.4.7"}};
    for (const auto &s : statuses)
        EXPECT_EQ(dsn_status(s.text, s.expired), s.status) << s.text;
}

TEST(HostSpool, RecordsParseWholeAndNeverWhenTornOrDamaged)
{
    const std::string env = "corvane-envelope 1\nid: 6B2D0001\nend\n";
    const std::string rec = spool_record('S', "6B2D0001", 1800000000, env, 0);
    spool_head h;
    ASSERT_EQ(spool_parse_head(rec.data(), rec.size(), h), 1);
    EXPECT_EQ(h.type, 'S');
    EXPECT_EQ(h.id, "6B2D0001");
    EXPECT_EQ(h.created, 1800000000);
    EXPECT_EQ(h.env_len, static_cast<int64_t>(env.size()));
    EXPECT_EQ(rec.substr(h.head_len), env);
    EXPECT_TRUE(spool_check(h, rec.data() + h.head_len));

    /* A header cut short may still be whole later; zeros and text never are. */
    EXPECT_EQ(spool_parse_head(rec.data(), 10, h), 0);
    EXPECT_EQ(spool_parse_head(std::string(64, '\0').data(), 64, h), -1);
    EXPECT_EQ(spool_parse_head("X 1 2 3 4 00000000\n", 19, h), -1);
    EXPECT_EQ(spool_parse_head("S 1 2 x 4 00000000\n", 19, h), -1);

    /* Any changed byte of the header or the envelope fails the check. */
    for (size_t i = 0; i < rec.size(); i++) {
        std::string bad = rec;
        bad[i] = bad[i] == '1' ? '2' : '1';
        spool_head b;
        if (spool_parse_head(bad.data(), bad.size(), b) == 1 &&
            b.head_len + b.env_len <= bad.size()) {
            EXPECT_FALSE(spool_check(b, bad.data() + b.head_len)) << i;
        }
    }
}

TEST(HostSpool, StateFactsRoundTripAndNeverWhenTornOrDamaged)
{
    spool_facts f;
    f.gen = 7;
    f.dat_end = 44020016;
    f.dat_last = 44015614;
    f.jnl_end = 318;
    f.jnl_last = 18;
    f.live_bytes = 30000;
    f.dead_bytes = 14020000;
    f.top_second = 0x6B388431;
    /* a burst of one process, a lone id, the end of a sequence, an id of
       another form */
    f.top_ids = {"6B38843105E0FFFD", "6B38843105E0FFFE", "6B38843105E0FFFF", "6B38843102200000",
                 "6B38843102200001", "6B38843107770009", "6B38843105E00000", "old-one"};
    const std::string text = spool_facts_text(f);
    spool_facts g;
    ASSERT_TRUE(spool_facts_parse(text, g)) << text;
    EXPECT_EQ(g.gen, f.gen);
    EXPECT_EQ(g.dat_end, f.dat_end);
    EXPECT_EQ(g.dat_last, f.dat_last);
    EXPECT_EQ(g.jnl_end, f.jnl_end);
    EXPECT_EQ(g.jnl_last, f.jnl_last);
    EXPECT_EQ(g.live_bytes, f.live_bytes);
    EXPECT_EQ(g.dead_bytes, f.dead_bytes);
    EXPECT_EQ(g.top_second, f.top_second);
    EXPECT_EQ(g.top_ids, f.top_ids);
    EXPECT_LT(text.size(), 200u) << "runs of ids are one line each";
    EXPECT_EQ(spool_id_second("6B38843105E0FFFD"), 0x6B388431);
    EXPECT_EQ(spool_id_second("old-one"), -1);

    /* Torn anywhere, or any byte changed: refused. */
    for (size_t n = 0; n < text.size(); n++)
        EXPECT_FALSE(spool_facts_parse(text.substr(0, n), g)) << n;
    for (size_t i = 0; i < text.size(); i++) {
        std::string bad = text;
        bad[i] = bad[i] == '1' ? '2' : '1';
        EXPECT_FALSE(spool_facts_parse(bad, g)) << i;
    }
    EXPECT_FALSE(spool_facts_parse(text + text, g));
}
