/*
 * walk_test.cpp - queue walks against a scripted SMTP peer: the exact
 * client transcript, the host calls, counters and console lines.
 */
#include "walk_fixture.h"

#include "module/module.h"
#include "relay/relay.h"
#include "smtp/smtp.h"

namespace
{
const std::vector<std::string> k_plain = {"Subject: hi\r\n", "Date: x\r\n", "\r\n", "body\r\n"};

std::string plain_data(const std::string &id)
{
    return received_header(id) + "Subject: hi\r\nDate: x\r\n\r\nbody\r\n.\r\n";
}

const char k_ehlo[] = "EHLO relay.example.org\r\n";
} // namespace

TEST_F(WalkTest, ThreeJobsShareOneSessionWithRset)
{
    add_job("J1", "a@example.com", {"b@example.net"}).size = 123;
    add_job("J2", "a@example.com", {"c@example.net", "d@example.net"});
    add_job("J3", "a@example.com", {"e@example.net"});
    script s;
    s.open();
    const std::string size = " SIZE=" + std::to_string(plain_data("J1").size() - 3);
    s.job("MAIL FROM:<a@example.com>" + size, {"RCPT TO:<b@example.net>"});
    s.expect("RSET").send("250 reset\r\n");
    s.job("MAIL FROM:<a@example.com>", {"RCPT TO:<c@example.net>", "RCPT TO:<d@example.net>"});
    s.expect("RSET").send("250 reset\r\n");
    s.job("MAIL FROM:<a@example.com>", {"RCPT TO:<e@example.net>"});
    s.quit();
    std::string t = walk(s);
    EXPECT_EQ(peer_failure, "");
    EXPECT_EQ(t, std::string(k_ehlo) + "MAIL FROM:<a@example.com>" + size + "\r\n" +
                     "RCPT TO:<b@example.net>\r\nDATA\r\n" + plain_data("J1") + "RSET\r\n" +
                     "MAIL FROM:<a@example.com>\r\nRCPT TO:<c@example.net>\r\n" +
                     "RCPT TO:<d@example.net>\r\nDATA\r\n" + plain_data("J2") + "RSET\r\n" +
                     "MAIL FROM:<a@example.com>\r\nRCPT TO:<e@example.net>\r\nDATA\r\n" +
                     plain_data("J3") + "QUIT\r\n");
    std::vector<std::string> expected = {"queue_lock(1)", "queue_first_job(1,1)"};
    for (const char *j : {"J1", "J2", "J3"}) {
        std::string id = j;
        expected.push_back("job_open(" + id + ")");
        if (id == "J1") {
            /* SIZE: the message counted in a pass of its own */
            expected.push_back("job_rewind(J1,2)");
            expected.push_back("job_rewind(J1,2)");
        }
        expected.push_back("recipient_set_status(" + id + ",3)");
        if (id == "J2")
            expected.push_back("recipient_set_status(J2,3)");
        expected.push_back("job_rewind(" + id + ",2)");
        expected.push_back("job_complete(" + id + ")");
        expected.push_back("job_close(" + id + ")");
    }
    expected.push_back("queue_end_walk");
    expected.push_back("queue_unlock(1)");
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(host().counter(CTR_JOBS), 3);
    EXPECT_EQ(host().counter(CTR_RCPTS), 4);
    EXPECT_EQ(host().counter(CTR_JOB_ERRORS), 0);
    EXPECT_EQ(console(), "05 Jan 24 09:03, Servicing job J1... OK.\n"
                         "05 Jan 24 09:03, Servicing job J2... OK.\n"
                         "05 Jan 24 09:03, Servicing job J3... OK.");
}

TEST_F(WalkTest, RefusedConnectionFailsFirstJobAndEndsWalk)
{
    add_job("J1", "a@example.com", {"b@example.net"});
    add_job("J2", "a@example.com", {"b@example.net"});
    /* a port nobody listens on: bind, read it back, close */
    SOCKET sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a);
    int len = sizeof a;
    getsockname(sock, reinterpret_cast<sockaddr *>(&a), &len);
    closesocket(sock);
    std::string port = std::to_string(ntohs(a.sin_port));
    set("SERVER_PORT", port.c_str());
    service_queue();
    /* the host, the port and the cause: in the job's report (the queue
       listing's last attempt) and after the walk's last line */
    const std::string why = "cannot connect to 127.0.0.1 port " + port +
                            ": the connection was refused (nothing listens on that port)";
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"queue_lock(1)", "queue_first_job(1,1)", "job_open(J1)",
                                        "job_add_report_text(J1,2," + why + ")", "job_fail(J1,0)",
                                        "queue_end_walk", "queue_unlock(1)"}));
    EXPECT_EQ(host().counter(CTR_JOBS), 1);
    EXPECT_EQ(host().counter(CTR_CONNECT_FAILURES), 1);
    EXPECT_EQ(host().counter(CTR_TCP_ERRORS), 1);
    EXPECT_EQ(host().counter(CTR_JOB_ERRORS), 0);
    EXPECT_EQ(host().jobs[1].opened, 0);
    EXPECT_EQ(console(), " failed.\nError FF servicing queue job. " + why);
}

TEST_F(WalkTest, PermanentRefusalOfSecondJobLetsTheThirdGoOn)
{
    add_job("J1", "a@example.com", {"b@example.net"});
    add_job("J2", "bad@example.com", {"b@example.net"});
    add_job("J3", "a@example.com", {"b@example.net"});
    script s;
    s.open();
    s.job("MAIL FROM:<a@example.com>", {"RCPT TO:<b@example.net>"});
    s.expect("RSET").send("250 reset\r\n");
    s.expect("MAIL FROM:<bad@example.com>").send("550 sender refused\r\n");
    s.expect("RSET").send("250 reset\r\n");
    s.job("MAIL FROM:<a@example.com>", {"RCPT TO:<b@example.net>"});
    s.quit();
    std::string t = walk(s);
    EXPECT_EQ(peer_failure, "");
    EXPECT_EQ(host().jobs[1].failed, 1);
    EXPECT_EQ(host().jobs[1].completed, 0);
    EXPECT_EQ(host().jobs[1].reports,
              (std::vector<std::pair<int, std::string>>{{2, "550 sender refused"}}));
    EXPECT_EQ(host().jobs[2].completed, 1);
    EXPECT_EQ(host().counter(CTR_MAIL_5XX), 1);
    EXPECT_EQ(host().counter(CTR_JOB_ERRORS), 0);
    EXPECT_EQ(console(), "05 Jan 24 09:03, Servicing job J1... OK.\n"
                         "05 Jan 24 09:03, Servicing job J2...  550 sender refused\n"
                         " [Failed].\n"
                         "05 Jan 24 09:03, Servicing job J3... OK.");
}

TEST_F(WalkTest, LockIsReleasedAfterEveryTenthJobUnlessThePauseIsZero)
{
    for (const char *pause : {"5", "0"}) {
        SCOPED_TRACE(std::string("QUEUE_PAUSE ") + pause);
        fresh_host();
        set("QUEUE_PAUSE", pause);
        for (int i = 1; i <= 21; i++)
            add_job("J" + std::to_string(i), "a@example.com", {"b@example.net"}).eligible = false;
        service_queue();
        std::vector<std::string> expected = {"queue_lock(1)", "queue_first_job(1,1)"};
        for (int i = 2; i <= 21; i++) {
            if ((i == 11 || i == 21) && pause[0] != '0') {
                expected.push_back("queue_unlock(1)");
                expected.push_back("queue_lock(1)");
            }
            expected.push_back("queue_next_job");
        }
        expected.push_back("queue_next_job"); /* the end of the queue */
        expected.push_back("queue_end_walk");
        expected.push_back("queue_unlock(1)");
        EXPECT_EQ(host().calls_snapshot(), expected);
        EXPECT_EQ(console(), "");
        EXPECT_EQ(host().counter(CTR_JOBS), 0);
    }
}

TEST_F(WalkTest, EmptyQueueTouchesNothing)
{
    service_queue();
    EXPECT_EQ(
        host().calls_snapshot(),
        (std::vector<std::string>{"queue_lock(1)", "queue_first_job(1,1)", "queue_unlock(1)"}));
    EXPECT_EQ(console(), "");
}

/* A network failure of one walk is not the next walk's: its session
   record starts afresh. */
TEST_F(WalkTest, EarlierFailureDoesNotCountInANewWalk)
{
    add_job("J1", "a@example.com", {"b@example.net"});
    script s;
    s.add(PEER_DROP);
    walk(s);
    EXPECT_NE(console().find("Error FF servicing queue job."), std::string::npos);
    fresh_console();
    host().jobs[0].eligible = false;
    service_queue();
    EXPECT_EQ(console(), "");
}

TEST_F(WalkTest, EnvelopeSenders)
{
    const struct {
        const char *sender;
        const char *forced;
        int size;
        bool helo;
        const char *mail;
    } cases[] = {
        {"user", "", 0, false, "MAIL FROM:<user@relay.example.org>"},
        {"Joe <user>", "", 0, false, "MAIL FROM:<user@relay.example.org>"},
        {"<>", "", 0, false, "MAIL FROM:<>"},
        {"x@example.com", "Postmaster <pm@example.org>", 0, false,
         "MAIL FROM:Postmaster <pm@example.org>"},
        /* SIZE is what goes, not the spool's figure */
        {"a@example.com", "", 1234, false, "MAIL FROM:<a@example.com> SIZE=137"},
        {"a@example.com", "", 1234, true, "MAIL FROM:<a@example.com>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mail);
        fresh_host();
        set("FORCED_SENDER", c.forced);
        add_job("J1", c.sender, {"b@example.net"}).size = c.size;
        script s;
        if (c.helo)
            s.open("500 unknown command\r\n").expect("HELO relay.example.org").send("250 hi\r\n");
        else
            s.open();
        s.job(c.mail, {"RCPT TO:<b@example.net>"});
        s.quit();
        walk(s);
        EXPECT_EQ(peer_failure, "");
        peer_failure.clear();
        EXPECT_EQ(host().jobs[0].completed, 1);
    }
}

TEST_F(WalkTest, RecipientStatusesAndCounters)
{
    add_job("J1", "a@example.com", {"r1@x.test", "r2@x.test", "r3@x.test"});
    script s;
    s.open();
    s.expect("MAIL FROM:<a@example.com>").send("250 ok\r\n");
    s.expect("RCPT TO:<r1@x.test>").send("250 ok\r\n");
    s.expect("RCPT TO:<r2@x.test>").send("550 no such user\r\n");
    s.expect("RCPT TO:<r3@x.test>").send("450 mailbox busy\r\n");
    s.expect("DATA").send("354 go\r\n").add(PEER_UNTIL, ".").send("250 queued\r\n");
    s.quit();
    walk(s);
    EXPECT_EQ(peer_failure, "");
    const test_job &j = host().jobs[0];
    EXPECT_EQ(j.statuses, (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(j.reports, (std::vector<std::pair<int, std::string>>{{1, "550 no such user"},
                                                                   {1, "450 mailbox busy"}}));
    EXPECT_EQ(j.completed, 1);
    EXPECT_EQ(host().counter(CTR_RCPTS), 3);
    EXPECT_EQ(host().counter(CTR_RCPT_5XX), 1);
    EXPECT_EQ(host().counter(CTR_RCPT_4XX), 1);
}

TEST_F(WalkTest, AllRecipientsRefusedFinishesWithoutData)
{
    add_job("J1", "a@example.com", {"r1@x.test", "r2@x.test"});
    script s;
    s.open();
    s.expect("MAIL FROM:<a@example.com>").send("250 ok\r\n");
    s.expect("RCPT TO:<r1@x.test>").send("550 no\r\n");
    s.expect("RCPT TO:<r2@x.test>").send("551 no\r\n");
    s.quit();
    walk(s);
    EXPECT_EQ(peer_failure, "");
    EXPECT_EQ(host().jobs[0].completed, 1);
    EXPECT_EQ(host().jobs[0].statuses, (std::vector<int>{1, 1}));
}

/* A 421 is the server closing the channel: the job on the wire waits with
   it as its reason, the session ends there (no RSET, no QUIT) and the
   next job is not touched. */
TEST_F(WalkTest, ClosingReplyEndsTheSessionAndNamesTheJobOnTheWire)
{
    const struct {
        const char *at; /* the command answered 421 */
        std::vector<int> statuses;
        int counter; /* counted for it, 0 none */
    } cases[] = {
        {"MAIL FROM:<a@example.com>", {0, 0}, CTR_MAIL_4XX},
        {"RCPT TO:<r1@x.test>", {0, 0}, CTR_RCPT_4XX},
        {"RCPT TO:<r2@x.test>", {3, 0}, CTR_RCPT_4XX},
        {"DATA", {3, 3}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.at);
        fresh_host();
        add_job("J1", "a@example.com", {"r1@x.test", "r2@x.test"});
        add_job("J2", "a@example.com", {"r1@x.test"});
        script s;
        s.open();
        std::string sent = k_ehlo;
        for (const char *line :
             {"MAIL FROM:<a@example.com>", "RCPT TO:<r1@x.test>", "RCPT TO:<r2@x.test>", "DATA"}) {
            s.expect(line);
            sent += std::string(line) + "\r\n";
            if (std::string(line) == c.at) {
                s.send("421 4.3.0 too many errors\r\n");
                break;
            }
            s.send("250 ok\r\n");
        }
        std::string t = walk(s);
        EXPECT_EQ(peer_failure, "");
        peer_failure.clear();
        EXPECT_EQ(t, sent);
        const test_job &j = host().jobs[0];
        EXPECT_EQ(j.failed, 0);
        EXPECT_EQ(j.statuses, c.statuses);
        EXPECT_EQ(j.reports,
                  (std::vector<std::pair<int, std::string>>{{2, "421 4.3.0 too many errors"}}));
        EXPECT_EQ(host().jobs[1].opened, 0);
        EXPECT_EQ(host().counter(CTR_TCP_ERRORS), 1);
        EXPECT_EQ(host().counter(CTR_JOB_ERRORS), 0);
        if (c.counter) {
            EXPECT_EQ(host().counter(c.counter), 1);
        }
        EXPECT_NE(console().find("Error FF servicing queue job."), std::string::npos);
    }
}

TEST_F(WalkTest, MailTemporaryRefusal)
{
    add_job("J1", "a@example.com", {"r1@x.test"});
    script s;
    s.open();
    s.expect("MAIL FROM:<a@example.com>").send("452 no room\r\n");
    s.quit();
    walk(s);
    EXPECT_EQ(peer_failure, "");
    EXPECT_EQ(host().jobs[0].failed, 0);
    EXPECT_EQ(host().counter(CTR_MAIL_4XX), 1);
    EXPECT_EQ(host().jobs[0].reports,
              (std::vector<std::pair<int, std::string>>{{1, "452 no room"}}));
    EXPECT_EQ(host().calls_matching("recipient_set_status"),
              (std::vector<std::string>{"recipient_set_status(J1,2)"}));
}

/* DATA and final replies: the job's fate and its report. */
TEST_F(WalkTest, DataAndFinalReplies)
{
    const struct {
        const char *data_reply;
        const char *final_reply; /* NULL: no data sent */
        int failed;              /* job_fail argument, -1 none */
        int completed;
        const char *report;
        bool ends_walk;
    } cases[] = {
        {"554 no valid recipients\r\n", nullptr, 1, 0,
         "554 no valid recipients: Unexpected DATA reply from mail host.\n", false},
        {"451 try later\r\n", nullptr, 0, 0,
         "451 try later: Unexpected DATA reply from mail host.\n", false},
        {"554 5.5.1 Error: no valid recipients for this message at all\r\n", nullptr, 1, 0,
         "554 5.5.1 Error: no valid recipients for this message at all: Unexpected DATA reply "
         "from mail host.\n",
         false},
        {"354 go\r\n", "250 queued\r\n", -1, 1, nullptr, false},
        {"354 go\r\n", "451 local error\r\n", 0, 0, "451 local error", true},
        {"354 go\r\n", "552 too big\r\n", 1, 0, "552 too big", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.final_reply ? c.final_reply : c.data_reply);
        fresh_host();
        add_job("J1", "a@example.com", {"r1@x.test"});
        add_job("J2", "a@example.com", {"r1@x.test"});
        script s;
        s.open();
        s.expect("MAIL FROM:<a@example.com>").send("250 ok\r\n");
        s.expect("RCPT TO:<r1@x.test>").send("250 ok\r\n");
        s.expect("DATA").send(c.data_reply);
        if (c.final_reply)
            s.add(PEER_UNTIL, ".").send(c.final_reply);
        if (!c.ends_walk) {
            s.expect("RSET").send("250 ok\r\n");
            s.job("MAIL FROM:<a@example.com>", {"RCPT TO:<r1@x.test>"});
        }
        s.quit();
        walk(s);
        EXPECT_EQ(peer_failure, "");
        peer_failure.clear();
        const test_job &j = host().jobs[0];
        EXPECT_EQ(j.failed, c.failed);
        EXPECT_EQ(j.completed, c.completed);
        if (c.report) {
            EXPECT_EQ(j.reports, (std::vector<std::pair<int, std::string>>{{2, c.report}}));
        } else {
            EXPECT_TRUE(j.reports.empty());
        }
        EXPECT_EQ(host().jobs[1].completed, c.ends_walk ? 0 : 1);
        EXPECT_EQ(host().counter(CTR_TCP_ERRORS), c.ends_walk ? 1 : 0);
    }
}

/* Drops in the middle of a job: reported with the step's text, the job
   stays queued, the walk ends (QUIT still tried on the dead connection). */
TEST_F(WalkTest, DropsDuringRcptAndData)
{
    const struct {
        const char *name;
        bool in_data;
        const char *report_start;
    } cases[] = {
        {"rcpt", false, "Network "},
        {"data", true, "Network failure during DATA with "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_host();
        add_job("J1", "a@example.com", {"r1@x.test"});
        add_job("J2", "a@example.com", {"r1@x.test"});
        script s;
        s.open();
        s.expect("MAIL FROM:<a@example.com>").send("250 ok\r\n");
        s.add(PEER_EXPECT, "RCPT TO:<r1@x.test>");
        if (c.in_data)
            s.send("250 ok\r\n")
                .expect("DATA")
                .send("354 go\r\n")
                .add(PEER_EXPECT_PREFIX, "Received:");
        s.add(PEER_DROP);
        walk(s);
        const test_job &j = host().jobs[0];
        EXPECT_EQ(j.failed, 0);
        EXPECT_EQ(j.completed, 0);
        ASSERT_EQ(j.reports.size(), 1u);
        EXPECT_EQ(j.reports[0].first, 2);
        EXPECT_EQ(j.reports[0].second.rfind(c.report_start, 0), 0u) << j.reports[0].second;
        if (!c.in_data) {
            EXPECT_NE(j.reports[0].second.find("RCPT with "), std::string::npos);
        }
        EXPECT_EQ(host().jobs[1].opened, 0);
        EXPECT_EQ(host().counter(CTR_TCP_ERRORS), 1);
        /* the step's own line says it; no second line for the same failure */
        EXPECT_EQ(console().find("TCP/IP error during processing."), std::string::npos);
        EXPECT_NE(console().find("Error FF servicing queue job."), std::string::npos);
    }
}

/* Addresses that would end the command line early are never sent. */
TEST_F(WalkTest, LineBreaksInAddressesAreNeverSent)
{
    add_job("J1", "a@example.com", {"ok@x.test", "evil@x.test>\r\nRSET\r\nRCPT TO:<y@x.test"});
    add_job("J2", "evil@example.com>\r\nRCPT TO:<z@x.test", {"ok@x.test"});
    add_job("J3", "a@example.com", {"ok@x.test"});
    script s;
    s.open();
    s.job("MAIL FROM:<a@example.com>", {"RCPT TO:<ok@x.test>"});
    s.expect("RSET").send("250 ok\r\n");
    /* J2: nothing of it is sent */
    s.expect("RSET").send("250 ok\r\n");
    s.job("MAIL FROM:<a@example.com>", {"RCPT TO:<ok@x.test>"});
    s.quit();
    walk(s);
    EXPECT_EQ(peer_failure, "");
    EXPECT_EQ(host().jobs[0].statuses, (std::vector<int>{3, 1}));
    EXPECT_EQ(host().jobs[0].reports,
              (std::vector<std::pair<int, std::string>>{
                  {1, "Recipient address not sent: it holds a line break."}}));
    EXPECT_EQ(host().jobs[0].completed, 1);
    EXPECT_EQ(host().jobs[1].failed, 1);
    EXPECT_EQ(host().jobs[1].reports,
              (std::vector<std::pair<int, std::string>>{
                  {2, "Envelope sender not sent: it holds a line break."}}));
    EXPECT_EQ(host().jobs[2].completed, 1);
}

TEST_F(WalkTest, ForcedSenderWithLineBreakIsNeverSent)
{
    set("FORCED_SENDER", "pm@example.org\rRCPT TO:<z@x.test>");
    add_job("J1", "a@example.com", {"ok@x.test"});
    script s;
    s.open();
    s.quit();
    walk(s);
    EXPECT_EQ(peer_failure, "");
    EXPECT_EQ(host().jobs[0].failed, 1);
    EXPECT_EQ(host().jobs[0].reports.size(), 1u);
}

/* The general log of a verbose walk, one command at a time and pipelined:
   kinds and texts, time and thread left out.  Pipelined, the commands are
   logged as they go and every refusal still names the command it answers. */
TEST_F(WalkTest, GeneralLogEntries)
{
    std::string dir = make_temp_dir("relaylog");
    for (bool pipelined : {false, true}) {
        SCOPED_TRACE(pipelined ? "pipelined" : "one at a time");
        fresh_host();
        std::string log = dir + (pipelined ? "\\pipelined.log" : "\\general.log");
        set("LOGFILE", log.c_str());
        set("LOG_VERBOSE", "1");
        add_job("J1", "a@example.com", {"r1@x.test", "r2@x.test", "r3@x.test"});
        const std::vector<std::pair<std::string, std::string>> steps = {
            {"MAIL FROM:<a@example.com>", "250 sender ok\r\n"},
            {"RCPT TO:<r1@x.test>", "250 ok\r\n"},
            {"RCPT TO:<r2@x.test>", "550 no such user\r\n"},
            {"RCPT TO:<r3@x.test>", "450 busy\r\n"},
            {"DATA", "354 go\r\n"}};
        script s;
        s.open(pipelined ? "250-peer.test\r\n250 PIPELINING\r\n" : "250-peer.test\r\n250 SIZE\r\n");
        std::string replies;
        for (auto &st : steps) {
            s.expect(st.first);
            if (pipelined)
                replies += st.second;
            else
                s.send(st.second);
        }
        if (pipelined)
            s.send(replies);
        s.add(PEER_UNTIL, ".").send("250 queued\r\n");
        s.quit();
        walk(s);
        EXPECT_EQ(peer_failure, "");
        std::string entries;
        std::string text;
        for (char ch : read_file(log))
            if (ch != '\r') /* the log is a text file */
                text += ch;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            at = end == std::string::npos ? text.size() : end + 1;
            /* "K yyyymmdd hhmmss thread text" */
            size_t third = line.find(' ', line.find(' ', 2) + 1);
            size_t fourth = line.find(' ', third + 1);
            entries += line.substr(0, 1) + " " + line.substr(fourth + 1) + "\n";
        }
        const char *judged = "T 250 sender ok\n"
                             "T 250 ok\n"
                             "E RCPT TO:<r2@x.test> answered '550 no such user'\n"
                             "W RCPT TO:<r3@x.test> answered '450 busy'\n";
        EXPECT_EQ(entries, pipelined
                               ? std::string("T Established ESMTP connection to 127.0.0.1\n"
                                             "T Begin processing job J1 from a@example.com\n"
                                             "T MAIL FROM:<a@example.com>\n"
                                             "T RCPT TO:<r1@x.test>\n"
                                             "T RCPT TO:<r2@x.test>\n"
                                             "T RCPT TO:<r3@x.test>\n") +
                                     judged + "T Job J1 from a@example.com processed OK.\n"
                               : std::string("T Established ESMTP connection to 127.0.0.1\n"
                                             "T Begin processing job J1 from a@example.com\n"
                                             "T MAIL FROM:<a@example.com>\n"
                                             "T 250 sender ok\n"
                                             "T RCPT TO:<r1@x.test>\n"
                                             "T 250 ok\n"
                                             "T RCPT TO:<r2@x.test>\n"
                                             "E RCPT TO:<r2@x.test> answered '550 no such user'\n"
                                             "T RCPT TO:<r3@x.test>\n"
                                             "W RCPT TO:<r3@x.test> answered '450 busy'\n"
                                             "T Job J1 from a@example.com processed OK.\n"));
    }
}

/* A 4xx to RSET keeps the job queued and the walk goes on; a 421 is the
   server closing, and the session ends there (not going on as before: the
   channel is gone, RFC 5321 section 3.8). */
TEST_F(WalkTest, RsetRefusalKeepsTheJobQueued)
{
    for (const char *reply : {"451 not now", "421 closing"}) {
        SCOPED_TRACE(reply);
        bool closing = reply[1] == '2';
        fresh_host();
        add_job("J1", "a@example.com", {"b@example.net"});
        add_job("J2", "a@example.com", {"b@example.net"});
        add_job("J3", "a@example.com", {"b@example.net"});
        script s;
        s.open();
        s.job("MAIL FROM:<a@example.com>", {"RCPT TO:<b@example.net>"});
        s.expect("RSET").send(std::string(reply) + "\r\n");
        if (!closing) {
            s.expect("RSET").send("250 reset\r\n");
            s.job("MAIL FROM:<a@example.com>", {"RCPT TO:<b@example.net>"});
            s.quit();
        }
        walk(s);
        EXPECT_EQ(peer_failure, "");
        peer_failure.clear();
        EXPECT_EQ(host().jobs[1].failed, 0);
        EXPECT_EQ(host().jobs[1].reports, (std::vector<std::pair<int, std::string>>{{2, reply}}));
        EXPECT_EQ(host().jobs[2].completed, closing ? 0 : 1);
        EXPECT_EQ(host().jobs[2].opened, closing ? 0 : 1);
        EXPECT_EQ(host().counter(CTR_JOB_ERRORS), closing ? 0 : 1);
        EXPECT_EQ(host().counter(CTR_TCP_ERRORS), closing ? 1 : 0);
    }
}

/* With session logging on, the transcript shows each move of the session
   machine by name beside the lines sent and received. */
TEST_F(WalkTest, TranscriptTracesTheStates)
{
    std::string dir = make_temp_dir("relaytrace");
    set("SESSION_LOGGING", dir.c_str());
    set("SESSION_LOGMODE", "1");
    add_job("J1", "a@example.com", {"b@example.net"});
    script s;
    s.open();
    s.job("MAIL FROM:<a@example.com>", {"RCPT TO:<b@example.net>"});
    s.quit();
    walk(s);
    tcp_set_global_logging(g_tcp_instance, "", "CV", 0);
    EXPECT_EQ(peer_failure, "");
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((dir + "\\CV*.log").c_str(), &found);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FindClose(h);
    std::string text = read_file(dir + "\\" + found.cFileName);
    std::string moves;
    for (size_t at = text.find("= state "); at != std::string::npos;
         at = text.find("= state ", at + 1))
        moves += text.substr(at + 8, text.find_first_of("\r\n", at) - at - 8) + "; ";
    /* the last move too, traced before the connection goes */
    EXPECT_EQ(moves, "CLOSED -> GREETING; GREETING -> EHLO; EHLO -> READY; READY -> STARTTLS; "
                     "STARTTLS -> AUTH; AUTH -> READY; READY -> MAIL; MAIL -> RCPT; RCPT -> DATA; "
                     "DATA -> CONTENT; CONTENT -> JOB_END; JOB_END -> QUIT; QUIT -> CLOSED; ");
}
