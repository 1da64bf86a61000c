/*
 * policy_test.cpp - the sending policy's pure parts: which replies are
 * throttles or a session's configuration fault, the pace of a smart host
 * (and its record across a restart), and the smart host list.
 */
#include <gtest/gtest.h>

#include <string>

#include "smtp/pace.h"
#include "support/throttle.h"
#include "support/hostlist.h"

TEST(ReplyVerdict, ShippedTableOfRepliesToOutcomes)
{
    throttle_table t;
    throttle_defaults(&t);
    const struct {
        const char *reply;
        int verdict;
    } cases[] = {
        {"432 4.3.2 STOREDRV.ClientSubmit; sender thread limit exceeded", RV_THROTTLE},
        {"421 4.7.0 Try again later, closing connection.", RV_THROTTLE},
        {"421 4.7.28 Our system has detected an unusual rate", RV_THROTTLE},
        {"450 4.2.1 The user you are trying to contact is receiving mail at a rate that "
         "prevents additional messages from being delivered",
         RV_THROTTLE},
        {"450 4.2.1 Peak SMTP relay limit exceeded for customer", RV_THROTTLE},
        {"450 4.2.1 mailbox busy, try later", RV_MESSAGE},
        {"550 5.4.5 Daily user sending quota exceeded.", RV_THROTTLE},
        {"554 5.2.0 STOREDRV.Submission.Exception:SubmissionQuotaExceededException", RV_THROTTLE},
        {"530 5.7.57 Client not authenticated to send mail.", RV_NEEDS_LOGIN},
        {"530 5.7.0 Authentication Required.", RV_NEEDS_LOGIN},
        {"530 5.7.0 Must issue a STARTTLS command first.", RV_NEEDS_TLS},
        {"530 Must issue a STARTTLS command first", RV_NEEDS_TLS},
        /* the message's own business */
        {"554 5.2.0 STOREDRV.Deliver.Exception:ConversionFailed", RV_MESSAGE},
        {"554 5.2.252 SendAsDenied; relay@x.test not allowed to send as a@y.test", RV_MESSAGE},
        {"550 5.1.1 No such user", RV_MESSAGE},
        {"421 4.3.0 Service shutting down", RV_MESSAGE},
        {"450 4.2.0 Mailbox busy", RV_MESSAGE},
        {"452 4.5.3 Too many recipients", RV_MESSAGE},
        {"250 2.0.0 OK", RV_MESSAGE},
        {"43", RV_MESSAGE},
        {"", RV_MESSAGE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(judge_reply(&t, c.reply), c.verdict) << c.reply;
}

TEST(ReplyVerdict, ConfiguredPatternsAddToTheShippedOnesOrReplaceThem)
{
    throttle_table t;
    throttle_defaults(&t);
    char why[128];
    ASSERT_EQ(throttle_add(&t, "451 4.7.500 *later*", why, sizeof why), 1);
    ASSERT_EQ(throttle_add(&t, "47?", why, sizeof why), 1); /* code alone: any text */
    EXPECT_EQ(judge_reply(&t, "451 4.7.500 Server busy. Please try again later"), RV_THROTTLE);
    EXPECT_EQ(judge_reply(&t, "451 4.7.500 Access denied"), RV_MESSAGE);
    EXPECT_EQ(judge_reply(&t, "471 whatever"), RV_THROTTLE);
    EXPECT_EQ(judge_reply(&t, "450 4.2.1 rate limit"), RV_THROTTLE);

    ASSERT_EQ(throttle_add(&t, "none", why, sizeof why), 1);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(judge_reply(&t, "450 4.2.1 rate limit"), RV_MESSAGE);
    /* a 530 is no pattern: it is always the session's */
    EXPECT_EQ(judge_reply(&t, "530 5.7.0 Authentication required"), RV_NEEDS_LOGIN);
    ASSERT_EQ(throttle_add(&t, "450 * *per minute*", why, sizeof why), 1);
    EXPECT_EQ(judge_reply(&t, "450 4.7.1 too many messages per minute"), RV_THROTTLE);
    EXPECT_EQ(judge_reply(&t, "450 too many messages per minute"), RV_THROTTLE);

    EXPECT_EQ(throttle_add(&t, "45", why, sizeof why), 0);
    EXPECT_NE(std::string(why).find("no reply code"), std::string::npos);
    EXPECT_EQ(throttle_add(&t, "abc 4.2.1", why, sizeof why), 0);
    EXPECT_EQ(throttle_add(&t, "", why, sizeof why), 0);
    for (int i = t.count; i < THROTTLE_MAX; i++)
        ASSERT_EQ(throttle_add(&t, "499", why, sizeof why), 1);
    EXPECT_EQ(throttle_add(&t, "499", why, sizeof why), 0);
}

TEST(ReplyVerdict, BackOffGrowsToAnHour)
{
    EXPECT_EQ(throttle_backoff(1), 60);
    EXPECT_EQ(throttle_backoff(2), 120);
    EXPECT_EQ(throttle_backoff(3), 240);
    EXPECT_EQ(throttle_backoff(7), 3600);
    EXPECT_EQ(throttle_backoff(30), 3600);
}

TEST(Pace, MessagesPerMinuteWaitForTheOldestToLeaveTheWindow)
{
    pace_record r;
    pace_reset(&r);
    pace_limits l = {30, 0};
    int64_t t0 = 1800000000;
    int64_t wait = 0;
    for (int i = 0; i < 30; i++) {
        ASSERT_EQ(pace_check(&r, l, t0 + i, &wait), PACE_GO) << i;
        pace_note(&r, t0 + i, 1);
    }
    EXPECT_EQ(pace_check(&r, l, t0 + 30, &wait), PACE_MINUTE);
    /* the first send leaves the window at t0 + 61: whole seconds may hide
       most of one from a server that measures finer */
    EXPECT_EQ(wait, 31);
    EXPECT_EQ(pace_sent_last_minute(&r, t0 + 30), 30);
    EXPECT_EQ(pace_check(&r, l, t0 + 60, &wait), PACE_MINUTE);
    EXPECT_EQ(pace_check(&r, l, t0 + 61, &wait), PACE_GO);
    EXPECT_EQ(pace_sent_last_minute(&r, t0 + 61), 29);
    /* no limit: always go */
    EXPECT_EQ(pace_check(&r, pace_limits{0, 0}, t0 + 30, &wait), PACE_GO);
}

TEST(Pace, RecipientsPerDayAndTheThrottleBackOff)
{
    pace_record r;
    pace_reset(&r);
    pace_limits l = {0, 100};
    int64_t t0 = 1800000000 - 1800000000 % PACE_BUCKET_SECONDS;
    int64_t wait = 0;
    pace_note(&r, t0 + 10, 60);
    pace_note(&r, t0 + 3600, 40);
    EXPECT_EQ(pace_rcpts_last_day(&r, t0 + 4000), 100);
    EXPECT_EQ(pace_check(&r, l, t0 + 4000, &wait), PACE_DAY);
    /* the first quarter hour leaves the day at t0 + 900 + 86400 */
    EXPECT_EQ(wait, t0 + PACE_BUCKET_SECONDS + 86400 - (t0 + 4000));
    EXPECT_EQ(pace_check(&r, l, t0 + PACE_BUCKET_SECONDS + 86400, &wait), PACE_GO);
    EXPECT_EQ(pace_rcpts_last_day(&r, t0 + PACE_BUCKET_SECONDS + 86400), 40);

    EXPECT_EQ(pace_throttled(&r, t0), 60);
    EXPECT_EQ(pace_check(&r, pace_limits{0, 0}, t0 + 59, &wait), PACE_THROTTLED);
    EXPECT_EQ(wait, 1);
    EXPECT_EQ(pace_throttled(&r, t0 + 60), 120); /* in a row: it grows */
    pace_note(&r, t0 + 200, 1);                  /* a delivery ends it */
    EXPECT_EQ(pace_check(&r, pace_limits{0, 0}, t0 + 201, &wait), PACE_GO);
    EXPECT_EQ(pace_throttled(&r, t0 + 300), 60);
}

TEST(Pace, TheRecordComesBackWholeAfterARestart)
{
    pace_record r;
    pace_reset(&r);
    pace_limits l = {30, 10000};
    int64_t t0 = 1800000000;
    for (int i = 0; i < 30; i++)
        pace_note(&r, t0 + i, 2);
    pace_throttled(&r, t0 + 29);
    char text[PACE_TEXT_SIZE];
    ASSERT_TRUE(pace_to_text(&r, t0 + 30, text, sizeof text));

    pace_record back;
    ASSERT_TRUE(pace_from_text(&back, text)) << text;
    int64_t wait = 0, wait_back = 0;
    EXPECT_EQ(pace_check(&back, l, t0 + 30, &wait_back), pace_check(&r, l, t0 + 30, &wait));
    EXPECT_EQ(wait_back, wait);
    EXPECT_EQ(pace_sent_last_minute(&back, t0 + 30), 30);
    EXPECT_EQ(pace_rcpts_last_day(&back, t0 + 30), 60);
    EXPECT_EQ(back.throttle_level, 1);
    /* an hour later only the day's count is written */
    ASSERT_TRUE(pace_to_text(&r, t0 + 3600, text, sizeof text));
    ASSERT_TRUE(pace_from_text(&back, text));
    EXPECT_EQ(pace_sent_last_minute(&back, t0 + 3600), 0);
    EXPECT_EQ(pace_rcpts_last_day(&back, t0 + 3600), 60);

    char small[16];
    EXPECT_FALSE(pace_to_text(&r, t0, small, sizeof small));
    for (const char *bad : {"", "pace2 T0 L0 M D", "pace1 T0 L0 M5,3 D", "pace1 T0 L0 M D7:1",
                            "pace1 T0 L-1 M D", "pace1 Tx"}) {
        EXPECT_FALSE(pace_from_text(&back, bad)) << bad;
        EXPECT_EQ(back.recent_count, 0);
    }
}

TEST(SmartHostList, ItemsPortsAndRefusals)
{
    host_list l;
    char why[160];
    ASSERT_EQ(parse_host_list(" a.example:587, b.example ,[2001:db8::1]:25,::1,10.0.0.1:2525", &l,
                              why, sizeof why),
              1)
        << why;
    ASSERT_EQ(l.count, 5);
    EXPECT_STREQ(l.hosts[0].name, "a.example");
    EXPECT_EQ(l.hosts[0].port, 587);
    EXPECT_STREQ(l.hosts[1].name, "b.example");
    EXPECT_EQ(l.hosts[1].port, 0);
    EXPECT_STREQ(l.hosts[2].name, "2001:db8::1");
    EXPECT_EQ(l.hosts[2].port, 25);
    EXPECT_STREQ(l.hosts[3].name, "::1"); /* a bare IPv6 address takes no port */
    EXPECT_EQ(l.hosts[3].port, 0);
    EXPECT_EQ(l.hosts[4].port, 2525);
    ASSERT_EQ(parse_host_list("", &l, why, sizeof why), 1);
    EXPECT_EQ(l.count, 0);

    const struct {
        const char *text;
        const char *why;
    } refused[] = {
        {"a.example,", "item 2 of the list is empty"},
        {"a.example:0", "no port number"},
        {"a.example:70000", "no port number"},
        {"a.example:25x", "no port number"},
        {"a.example:", "no port number"},
        {"[::1", "no closing"},
        {"[::1]x", "text after"},
        {":25", "no name"},
        {"a b.example", "blank or control"},
        {"a,b,c,d,e,f,g,h,i", "more than 8"},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(parse_host_list(c.text, &l, why, sizeof why), 0) << c.text;
        EXPECT_NE(std::string(why).find(c.why), std::string::npos) << c.text << ": " << why;
    }
}
