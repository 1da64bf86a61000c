/*
 * pipeline_test.cpp - the pipelined exchange against a scripted peer that
 * reads a job's whole group before it answers any of it (a client that
 * waited for a reply would stall there): exact transcripts, the same
 * statuses, counters and endings as one command at a time, BDAT byte
 * counts, and the settings and hosts that keep the old exchange.
 */
#include "walk_fixture.h"

#include "module/host.h"

#include "module/module.h"
#include "relay/relay.h"
#include "smtp/bdat.h"

namespace
{
// Offers PIPELINING without CHUNKING, so the message has to go with DATA.
const std::string k_pipelining = "250-peer.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n";
// Adds CHUNKING, so a message that fits one chunk can go as BDAT in the same group as its
// envelope.
const std::string k_chunking =
    "250-peer.test\r\n250-PIPELINING\r\n250-CHUNKING\r\n250 8BITMIME\r\n";
// The ".dot" line tells the two forms apart: it gains a dot under DATA and stays as it is under
// BDAT. The Date line is needed because the relay inserts one where it is missing, which would
// change the expected bytes.
const std::vector<std::string> k_lines = {"Subject: hi\r\n", "Date: x\r\n", "\r\n", ".dot\r\n",
                                          "body\r\n"};
const char k_ehlo[] = "EHLO relay.example.org\r\n";

/* The message as it goes with DATA (dot-stuffed, with its end) and as BDAT
   data (as it is). */
std::string data_form(const std::string &id)
{
    return received_header(id) + "Subject: hi\r\nDate: x\r\n\r\n..dot\r\nbody\r\n.\r\n";
}
std::string bdat_form(const std::string &id)
{
    return received_header(id) + "Subject: hi\r\nDate: x\r\n\r\n.dot\r\nbody\r\n";
}
// The count covers the Received header as well as the queued lines. Those lines make 13 + 9 + 2 +
// 6 + 6 = 36 bytes, so the command carries the header's length plus 36.
std::string bdat_last(const std::string &id)
{
    return "BDAT " + std::to_string(bdat_form(id).size()) + " LAST";
}

/* Client lines the peer takes before it answers, then the answers in one write. */
script &group(script &s, const std::vector<std::string> &lines, const std::string &replies)
{
    // No answer is scripted between the lines, so a client that waited for one would leave the
    // peer stuck at its next expect.
    for (auto &l : lines)
        s.expect(l);
    return s.send(replies);
}

// Builds the transcript bytes of a group, since the expected lines are written without their line
// ends.
std::string crlf_joined(const std::vector<std::string> &lines)
{
    std::string out;
    for (auto &l : lines)
        out += l + "\r\n";
    return out;
}
} // namespace

class PipelineTest : public WalkTest
{
};

// Two jobs share one session. The second group starts with RSET, and the peer does not answer it
// until DATA has come, so the client has to match six replies to six commands by position. A reply
// credited to the wrong command would show up in the statuses, the reports or the console text.
TEST_F(PipelineTest, EachJobIsOneGroupAndItsRepliesAreJudgedInOrder)
{
    add_job("J1", "a@example.com", {"b@example.net"}, k_lines);
    add_job("J2", "a@example.com", {"c@example.net", "d@example.net", "e@example.net"}, k_lines);
    script s;
    s.open(k_pipelining);
    const std::vector<std::string> g1 = {"MAIL FROM:<a@example.com>", "RCPT TO:<b@example.net>",
                                         "DATA"};
    group(s, g1, "250 ok\r\n250 ok\r\n354 go\r\n").add(PEER_UNTIL, ".").send("250 queued\r\n");
    const std::vector<std::string> g2 = {"RSET",
                                         "MAIL FROM:<a@example.com>",
                                         "RCPT TO:<c@example.net>",
                                         "RCPT TO:<d@example.net>",
                                         "RCPT TO:<e@example.net>",
                                         "DATA"};
    // The replies go to RSET, MAIL, the three RCPTs and DATA in that order. One recipient is
    // accepted, one refused for good and one put off, and the message still goes for the accepted
    // one.
    group(s, g2, "250 reset\r\n250 ok\r\n250 ok\r\n550 no such user\r\n450 busy\r\n354 go\r\n")
        .add(PEER_UNTIL, ".")
        .send("250 queued\r\n");
    s.quit();
    std::string t = walk(s);
    EXPECT_EQ(peer_failure, "");
    // QUIT directly after the second message shows that nothing is sent again for the refused
    // recipients.
    EXPECT_EQ(t, k_ehlo + crlf_joined(g1) + data_form("J1") + crlf_joined(g2) + data_form("J2") +
                     "QUIT\r\n");
    EXPECT_EQ(host().jobs[0].completed, 1);
    EXPECT_EQ(host().jobs[1].completed, 1);
    // One status per recipient in queue order: 3 for the accepted one, 1 for the 550 and 2 for the
    // 450.
    EXPECT_EQ(host().jobs[1].statuses, (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(host().jobs[1].reports,
              (std::vector<std::pair<int, std::string>>{{1, "550 no such user"}, {1, "450 busy"}}));
    // One RCPT from J1 and three from J2; refused ones count too.
    EXPECT_EQ(host().counter(CTR_RCPTS), 4);
    EXPECT_EQ(host().counter(CTR_RCPT_5XX), 1);
    EXPECT_EQ(host().counter(CTR_RCPT_4XX), 1);
    EXPECT_EQ(console(), "05 Jan 24 09:03, Servicing job J1... OK.\n"
                         "05 Jan 24 09:03, Servicing job J2...  550 no such user\n"
                         "  450 busy\n"
                         " OK.");
}

TEST_F(PipelineTest, RefusalsEndTheJobAsOneAtATimeAndNoDataFollows)
{
    enum { WITH_DATA = 1, WITH_BDAT = 2, BOTH = 3 };
    using reports = std::vector<std::pair<int, std::string>>;
    const struct {
        const char *name;
        int exchanges;
        std::string replies; /* to MAIL, two RCPTs, DATA or BDAT */
        const char *after;   /* a client line after the group (the lone "."), its answer */
        const char *answer_after;
        int completed, failed;
        std::vector<int> statuses;
        reports texts;
        int mail_5xx, rcpts;
    } cases[] = {
        {"refused MAIL: every RCPT refused with it",
         BOTH,
         "550 sender refused\r\n503 no MAIL\r\n503 no MAIL\r\n503 no valid recipients\r\n",
         nullptr,
         nullptr,
         0,
         1,
         {0, 0},
         reports{{2, "550 sender refused"}},
         1,
         0},
        {"every RCPT refused: DATA or the chunk refused, no message",
         BOTH,
         "250 ok\r\n550 no\r\n551 no\r\n554 no valid recipients\r\n",
         nullptr,
         nullptr,
         1,
         -1,
         {1, 1},
         reports{{1, "550 no"}, {1, "551 no"}},
         0,
         2},
        {"every RCPT refused but DATA taken: the lone dot ends it",
         WITH_DATA,
         "250 ok\r\n550 no\r\n551 no\r\n354 go\r\n",
         ".",
         "554 no valid recipients\r\n",
         1,
         -1,
         {1, 1},
         reports{{1, "550 no"}, {1, "551 no"}},
         0,
         2},
        {"422 to the first RCPT: the job waits, the rest is read and not judged",
         BOTH,
         "250 ok\r\n422 busy\r\n503 no\r\n503 no\r\n",
         nullptr,
         nullptr,
         0,
         0,
         {0, 0},
         reports{{2, "422 busy"}},
         0,
         1},
        {"temporary MAIL refusal",
         BOTH,
         "452 no room\r\n503 no MAIL\r\n503 no MAIL\r\n503 no valid recipients\r\n",
         nullptr,
         nullptr,
         0,
         0,
         {0, 0},
         reports{{1, "452 no room"}},
         0,
         0},
        {"BDAT refused for good",
         WITH_BDAT,
         "250 ok\r\n250 ok\r\n250 ok\r\n554 content refused\r\n",
         nullptr,
         nullptr,
         0,
         1,
         {3, 3},
         reports{{2, "554 content refused"}},
         0,
         2},
    };
    for (const auto &c : cases) {
        for (int exchange : {WITH_DATA, WITH_BDAT}) {
            if (!(c.exchanges & exchange))
                continue;
            bool chunking = exchange == WITH_BDAT;
            SCOPED_TRACE(std::string(c.name) + (chunking ? " (BDAT)" : " (DATA)"));
            fresh_host();
            add_job("J1", "a@example.com", {"b@example.net", "c@example.net"}, k_lines);
            std::vector<std::string> g = {"MAIL FROM:<a@example.com>", "RCPT TO:<b@example.net>",
                                          "RCPT TO:<c@example.net>"};
            script s;
            s.open(chunking ? k_chunking : k_pipelining);
            for (auto &l : g)
                s.expect(l);
            if (chunking)
                s.expect(bdat_last("J1"))
                    .add(PEER_BYTES, "", static_cast<int>(bdat_form("J1").size()));
            else
                s.expect("DATA");
            s.send(c.replies);
            if (c.after)
                s.expect(c.after).send(c.answer_after);
            s.quit();
            std::string t = walk(s);
            EXPECT_EQ(peer_failure, "");
            std::string sent =
                k_ehlo + crlf_joined(g) +
                (chunking ? bdat_last("J1") + "\r\n" + bdat_form("J1") : "DATA\r\n") +
                (c.after ? std::string(c.after) + "\r\n" : "") + "QUIT\r\n";
            EXPECT_EQ(t, sent);
            const test_job &j = host().jobs[0];
            EXPECT_EQ(j.completed, c.completed);
            EXPECT_EQ(j.failed, c.failed);
            EXPECT_EQ(j.statuses, c.statuses);
            EXPECT_EQ(j.reports, c.texts);
            EXPECT_EQ(host().counter(CTR_MAIL_5XX), c.mail_5xx);
            EXPECT_EQ(host().counter(CTR_RCPTS), c.rcpts);
            EXPECT_EQ(host().counter(CTR_TCP_ERRORS), 0);
        }
    }
}

TEST_F(PipelineTest, BdatCountsAreExactAndALargeMessageGoesInFullChunks)
{
    /* about 600 KB: two full chunks and the rest */
    std::vector<std::string> big = {"Subject: big\r\n", "Date: x\r\n", "\r\n"};
    std::string body;
    for (int i = 0; body.size() < 600000; i++) {
        std::string line = (i % 50 == 0 ? "." : "") + std::string(77, 'a' + i % 26) + "\r\n";
        big.push_back(line);
        body += line;
    }
    add_job("J1", "a@example.com", {"b@example.net"}, k_lines);
    std::string whole = received_header("J2") + "Subject: big\r\nDate: x\r\n\r\n" + body;
    /* more than a chunk: the chunks wait for the envelope's replies */
    add_job("J2", "a@example.com", {"b@example.net"}, big).size =
        static_cast<int32_t>(whole.size());
    /* two full chunks and the rest as LAST */
    ASSERT_GT(whole.size(), 2u * BDAT_CHUNK_SIZE);
    ASSERT_LT(whole.size(), 3u * BDAT_CHUNK_SIZE);
    int rest = static_cast<int>(whole.size() - 2u * BDAT_CHUNK_SIZE);

    script s;
    s.open(k_chunking);
    s.expect("MAIL FROM:<a@example.com>").expect("RCPT TO:<b@example.net>");
    s.expect(bdat_last("J1")).add(PEER_BYTES, "", static_cast<int>(bdat_form("J1").size()));
    s.send("250 ok\r\n250 ok\r\n250 taken\r\n");
    s.expect("RSET").expect("MAIL FROM:<a@example.com>").expect("RCPT TO:<b@example.net>");
    s.send("250 reset\r\n250 ok\r\n250 ok\r\n");
    s.expect("BDAT 262144").add(PEER_BYTES, "", BDAT_CHUNK_SIZE);
    s.expect("BDAT 262144").add(PEER_BYTES, "", BDAT_CHUNK_SIZE);
    s.expect("BDAT " + std::to_string(rest) + " LAST").add(PEER_BYTES, "", rest);
    s.send("250 more\r\n250 more\r\n250 taken\r\n");
    s.quit();
    std::string t = walk(s);
    EXPECT_EQ(peer_failure, "");
    EXPECT_EQ(t, k_ehlo + std::string("MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.net>\r\n") +
                     bdat_last("J1") + "\r\n" + bdat_form("J1") +
                     "RSET\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.net>\r\n" +
                     "BDAT 262144\r\n" + whole.substr(0, BDAT_CHUNK_SIZE) + "BDAT 262144\r\n" +
                     whole.substr(BDAT_CHUNK_SIZE, BDAT_CHUNK_SIZE) + "BDAT " +
                     std::to_string(rest) + " LAST\r\n" + whole.substr(2 * BDAT_CHUNK_SIZE) +
                     "QUIT\r\n");
    EXPECT_EQ(host().jobs[0].completed, 1);
    EXPECT_EQ(host().jobs[1].completed, 1);
}

/* A message of exactly a chunk's size is one full LAST chunk, never a full
   chunk and an empty LAST. */
TEST_F(PipelineTest, AMessageOfExactlyAChunkIsOneLastChunk)
{
    std::string head = received_header("J1") + "Subject: big\r\nDate: x\r\n\r\n";
    std::vector<std::string> lines = {"Subject: big\r\n", "Date: x\r\n", "\r\n"};
    std::string body;
    const size_t want = BDAT_CHUNK_SIZE - head.size();
    while (body.size() + 2 * 80 <= want) {
        lines.push_back(std::string(78, 'y') + "\r\n");
        body += lines.back();
    }
    lines.push_back(std::string(want - body.size() - 2, 'z') + "\r\n");
    body += lines.back();
    ASSERT_EQ(head.size() + body.size(), static_cast<size_t>(BDAT_CHUNK_SIZE));
    add_job("J1", "a@example.com", {"b@example.net"}, lines).size = BDAT_CHUNK_SIZE;

    script s;
    s.open(k_chunking);
    s.expect("MAIL FROM:<a@example.com>").expect("RCPT TO:<b@example.net>");
    s.expect("BDAT 262144 LAST").add(PEER_BYTES, "", BDAT_CHUNK_SIZE);
    s.send("250 ok\r\n250 ok\r\n250 taken\r\n");
    s.quit();
    std::string t = walk(s);
    EXPECT_EQ(peer_failure, "");
    EXPECT_EQ(t, k_ehlo + std::string("MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.net>\r\n") +
                     "BDAT 262144 LAST\r\n" + head + body + "QUIT\r\n");
    EXPECT_EQ(host().jobs[0].completed, 1);
}

/* A message of more than a chunk: its envelope is judged before any chunk
   goes, so a refused sender or recipient costs no data. */
TEST_F(PipelineTest, LargeMessageChunksFollowTheAcceptedEnvelope)
{
    using reports = std::vector<std::pair<int, std::string>>;
    const struct {
        const char *name;
        std::string envelope; /* replies to MAIL and RCPT */
        std::string chunks;   /* replies to two chunks and LAST; "" when none go */
        int completed, failed, tcp_errors;
        reports texts;
    } cases[] = {
        {"first chunk refused", "250 ok\r\n250 ok\r\n", "552 too big\r\n503 no\r\n503 no\r\n", 0, 1,
         0, reports{{2, "552 too big"}}},
        {"LAST answered 451", "250 ok\r\n250 ok\r\n", "250 more\r\n250 more\r\n451 later\r\n", 0, 0,
         1, reports{{2, "451 later"}}},
        {"recipient refused: no chunk", "250 ok\r\n550 no such user\r\n", "", 1, -1, 0,
         reports{{1, "550 no such user"}}},
        {"sender refused: no chunk", "550 sender refused\r\n503 no MAIL\r\n", "", 0, 1, 0,
         reports{{2, "550 sender refused"}}},
    };
    std::vector<std::string> big = {"Subject: big\r\n", "Date: x\r\n", "\r\n"};
    for (int i = 0; i < 7000; i++)
        big.push_back(std::string(78, 'x') + "\r\n");
    long long whole = static_cast<long long>(received_header("J1").size()) + 25 + 7000 * 80;
    ASSERT_GT(whole, 2LL * BDAT_CHUNK_SIZE); /* two full chunks and the rest as LAST */
    ASSERT_LT(whole, 3LL * BDAT_CHUNK_SIZE);
    int rest = static_cast<int>(whole - 2LL * BDAT_CHUNK_SIZE);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_host();
        add_job("J1", "a@example.com", {"b@example.net"}, big).size = static_cast<int32_t>(whole);
        script s;
        s.open(k_chunking);
        s.expect("MAIL FROM:<a@example.com>").expect("RCPT TO:<b@example.net>").send(c.envelope);
        if (!c.chunks.empty()) {
            s.expect("BDAT 262144").add(PEER_BYTES, "", BDAT_CHUNK_SIZE);
            s.expect("BDAT 262144").add(PEER_BYTES, "", BDAT_CHUNK_SIZE);
            s.expect("BDAT " + std::to_string(rest) + " LAST").add(PEER_BYTES, "", rest);
            s.send(c.chunks);
        }
        s.quit();
        std::string t = walk(s);
        EXPECT_EQ(peer_failure, "");
        if (c.chunks.empty()) {
            EXPECT_EQ(t, k_ehlo + std::string("MAIL FROM:<a@example.com>\r\n"
                                              "RCPT TO:<b@example.net>\r\nQUIT\r\n"));
        }
        const test_job &j = host().jobs[0];
        EXPECT_EQ(j.completed, c.completed);
        EXPECT_EQ(j.failed, c.failed);
        EXPECT_EQ(j.reports, c.texts);
        EXPECT_EQ(host().counter(CTR_TCP_ERRORS), c.tcp_errors);
    }
}

TEST_F(PipelineTest, SettingsAndHostsThatKeepOneCommandAtATime)
{
    /* how the envelope goes out */
    enum { ONE_AT_A_TIME, GROUP_WITH_DATA, GROUP_BY_CURSOR };
    const struct {
        const char *name;
        const char *key, *value;
        bool host_restarts;
        int exchange;
    } cases[] = {
        {"SMTP_Pipelining 0", "SMTP_PIPELINING", "0", true, ONE_AT_A_TIME},
        {"a host that cannot go back to the first recipient: the group its cursor allows", nullptr,
         nullptr, false, GROUP_BY_CURSOR},
        {"SMTP_Chunking 0: pipelined, with DATA", "SMTP_CHUNKING", "0", true, GROUP_WITH_DATA},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_host();
        set("SMTP_PIPELINING", "1");
        set("SMTP_CHUNKING", "1");
        if (c.key)
            set(c.key, c.value);
        host_take_extras(host().extras_ptr(c.host_restarts));
        add_job("J1", "a@example.com", {"b@example.net"}, k_lines);
        script s;
        s.open(k_chunking);
        if (c.exchange == GROUP_WITH_DATA) {
            group(s, {"MAIL FROM:<a@example.com>", "RCPT TO:<b@example.net>", "DATA"},
                  "250 ok\r\n250 ok\r\n354 go\r\n")
                .add(PEER_UNTIL, ".")
                .send("250 queued\r\n");
        } else if (c.exchange == GROUP_BY_CURSOR) {
            group(s, {"MAIL FROM:<a@example.com>", "RCPT TO:<b@example.net>"},
                  "250 ok\r\n250 ok\r\n")
                .expect("DATA")
                .send("354 go\r\n")
                .add(PEER_UNTIL, ".")
                .send("250 queued\r\n");
        } else {
            s.job("MAIL FROM:<a@example.com>", {"RCPT TO:<b@example.net>"});
        }
        s.quit();
        std::string t = walk(s);
        EXPECT_EQ(peer_failure, "");
        EXPECT_EQ(t, k_ehlo +
                         std::string("MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.net>\r\n"
                                     "DATA\r\n") +
                         data_form("J1") + "QUIT\r\n");
        EXPECT_EQ(host().jobs[0].completed, 1);
    }
}

/*
 * A group that breaks: a reply that never comes (after the job's ending is
 * set too), a reply of lines with two codes, a reply that does not answer
 * its command (DATA answered anything but 354 or a refusal), a 421.  The
 * session ends there, without QUIT: the job on the wire keeps what the
 * server said and waits with the reason; the next job is not touched; no
 * message goes.  One command at a time the same.
 */
TEST_F(PipelineTest, ABrokenGroupEndsTheSessionAndNamesTheJobOnTheWire)
{
    const std::vector<std::string> lines = {"MAIL FROM:<a@example.com>", "RCPT TO:<b@example.net>",
                                            "RCPT TO:<c@example.net>", "DATA"};
    const struct {
        const char *name;
        bool grouped;
        std::vector<std::string> replies; /* in order; "" the connection closed there */
        std::vector<int> statuses;
        const char *report; /* one of J1's reports holds it */
    } cases[] = {
        {"MAIL 452, then no more replies",
         true,
         {"452 no room", ""},
         {0, 0},
         "Network read failure after RCPT with"},
        {"MAIL 452, then a reply that is none",
         true,
         {"452 no room", "2x0 what"},
         {0, 0},
         "not an SMTP reply: '2x0 what'"},
        {"every RCPT refused, DATA's reply never comes",
         true,
         {"250 ok", "550 no", "550 no", ""},
         {1, 1},
         "Network failure before DATA with"},
        {"MAIL answered with lines of two codes",
         true,
         {"250-more\r\n503 5.5.1 need MAIL first", "503 5.5.1 need MAIL first", "503 no"},
         {0, 0},
         "not an SMTP reply: '250-more'"},
        {"421 to the first RCPT",
         true,
         {"250 ok", "421 closing", "503 no", "503 no"},
         {0, 0},
         "421 closing"},
        {"DATA 250",
         true,
         {"250 ok", "250 ok", "250 ok", "250 ok"},
         {3, 3},
         "Network failure before DATA with 127.0.0.1 [127.0.0.1]: reply out of step: '250 ok'"},
        {"DATA 350",
         true,
         {"250 ok", "250 ok", "250 ok", "350 go"},
         {3, 3},
         "out of step: '350 go'"},
        {"DATA 220",
         true,
         {"250 ok", "250 ok", "250 ok", "220 go"},
         {3, 3},
         "out of step: '220 go'"},
        {"DATA 334",
         true,
         {"250 ok", "250 ok", "250 ok", "334 go"},
         {3, 3},
         "out of step: '334 go'"},
        {"one at a time: DATA 350",
         false,
         {"250 ok", "250 ok", "250 ok", "350 go"},
         {3, 3},
         "out of step: '350 go'"},
        {"one at a time: DATA 250",
         false,
         {"250 ok", "250 ok", "250 ok", "250 ok"},
         {3, 3},
         "out of step: '250 ok'"},
        {"one at a time: RCPT 354",
         false,
         {"250 ok", "354 go"},
         {0, 0},
         "Network read failure after RCPT with 127.0.0.1 [127.0.0.1]: reply out of step"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_host();
        add_job("J1", "a@example.com", {"b@example.net", "c@example.net"}, k_lines);
        add_job("J2", "a@example.com", {"b@example.net"}, k_lines);
        script s;
        s.open(c.grouped ? k_pipelining : "250-peer.test\r\n250 8BITMIME\r\n");
        std::string sent = k_ehlo;
        std::string replies;
        for (size_t i = 0; i < lines.size(); i++) {
            bool last = i + 1 == c.replies.size();
            if (c.grouped || i < c.replies.size()) {
                s.expect(lines[i]);
                sent += lines[i] + "\r\n";
            }
            if (c.grouped || i >= c.replies.size())
                continue;
            if (c.replies[i].empty())
                s.add(PEER_DROP);
            else
                s.send(c.replies[i] + "\r\n");
            if (last)
                break;
        }
        if (c.grouped) {
            for (auto &r : c.replies)
                if (!r.empty())
                    replies += r + "\r\n";
            s.send(replies);
            if (c.replies.back().empty())
                s.add(PEER_DROP);
        }
        std::string t = walk(s);
        EXPECT_EQ(peer_failure, "");
        peer_failure.clear();
        EXPECT_EQ(t, sent);
        const test_job &j = host().jobs[0];
        EXPECT_EQ(j.completed, 0);
        EXPECT_EQ(j.failed, 0);
        EXPECT_EQ(j.statuses, c.statuses);
        if (c.report) {
            bool named = false;
            for (auto &r : j.reports)
                named = named || (r.first == 2 && r.second.find(c.report) != std::string::npos);
            EXPECT_TRUE(named) << (j.reports.empty() ? "" : j.reports.back().second);
        }
        EXPECT_EQ(host().jobs[1].opened, 0);
        EXPECT_EQ(host().counter(CTR_TCP_ERRORS), 1);
        EXPECT_NE(console().find("Error FF servicing queue job."), std::string::npos);
    }
}

/* Without the host's restart every status still lands on its recipient:
   the group holds the first RCPT, the others go once it is judged. */
TEST_F(PipelineTest, WithoutTheRestartEachRecipientIsJudgedWhereTheCursorIs)
{
    set("SMTP_PIPELINING", "1");
    host_take_extras(host().extras_ptr(false));
    add_job("J1", "a@example.com", {"b@example.net", "c@example.net", "d@example.net"}, k_lines);
    add_job("J2", "a@example.com", {"e@example.net"}, k_lines);
    script s;
    s.open(k_pipelining);
    group(s, {"MAIL FROM:<a@example.com>", "RCPT TO:<b@example.net>"},
          "250 ok\r\n550 no such user\r\n")
        .expect("RCPT TO:<c@example.net>")
        .send("250 ok\r\n")
        .expect("RCPT TO:<d@example.net>")
        .send("450 try later\r\n")
        .expect("DATA")
        .send("354 go\r\n")
        .add(PEER_UNTIL, ".")
        .send("250 queued\r\n");
    group(s, {"RSET", "MAIL FROM:<a@example.com>", "RCPT TO:<e@example.net>"},
          "250 ok\r\n250 ok\r\n250 ok\r\n")
        .expect("DATA")
        .send("354 go\r\n")
        .add(PEER_UNTIL, ".")
        .send("250 queued\r\n");
    s.quit();
    walk(s);
    EXPECT_EQ(peer_failure, "");
    EXPECT_EQ(host().jobs[0].statuses,
              (std::vector<int>{RCPT_FAILED, RCPT_ACCEPTED, RCPT_TEMPFAIL}));
    EXPECT_EQ(host().jobs[1].statuses, std::vector<int>{RCPT_ACCEPTED});
    EXPECT_EQ(host().jobs[0].completed, 1);
    EXPECT_EQ(host().jobs[1].completed, 1);
    EXPECT_EQ(host().calls_matching("job_restart_recipients"), std::vector<std::string>{});
}

/* SIZE declares the octets that go (the Received header and the repairs
   included, DATA's doubled dots not), never the spool's figure; BDAT goes
   with the envelope only when that figure fits one chunk. */
TEST_F(PipelineTest, SizeIsWhatGoesOutAndDecidesTheChunks)
{
    const std::vector<std::string> repaired = {"From: joe\r\n", "Subject: s\n", "\r\n", ".dot\r\n",
                                               "body"};
    const std::string form =
        received_header("J1") +
        "Comment: 'From' field corrected by mail host example.net.\r\nFrom: joe@example.net\r\n"
        "Subject: s\r\nComment: Missing date header inserted by host relay.example.org.\r\n"
        "Date: Mon, 01 Jan 2024 09:03:07 +0000\r\n\r\n.dot\r\nbody\r\n";
    const std::string mail = "MAIL FROM:<a@example.com> SIZE=" + std::to_string(form.size());
    for (bool chunking : {false, true}) {
        SCOPED_TRACE(chunking ? "BDAT" : "DATA");
        fresh_host();
        add_job("J1", "a@example.com", {"b@example.net"}, repaired).size = 78;
        script s;
        if (chunking) {
            s.open("250-peer.test\r\n250-SIZE 1000000\r\n250-PIPELINING\r\n250 CHUNKING\r\n");
            s.expect(mail).expect("RCPT TO:<b@example.net>");
            s.expect("BDAT " + std::to_string(form.size()) + " LAST")
                .add(PEER_BYTES, "", static_cast<int>(form.size()));
            s.send("250 ok\r\n250 ok\r\n250 queued\r\n");
        } else {
            s.open();
            s.job(mail, {"RCPT TO:<b@example.net>"});
        }
        s.quit();
        std::string t = walk(s);
        EXPECT_EQ(peer_failure, "");
        peer_failure.clear();
        std::string stuffed = form;
        stuffed.replace(stuffed.find("\r\n.dot") + 2, 1, "..");
        EXPECT_EQ(t, k_ehlo + mail + "\r\nRCPT TO:<b@example.net>\r\n" +
                         (chunking ? "BDAT " + std::to_string(form.size()) + " LAST\r\n" + form
                                   : "DATA\r\n" + stuffed + ".\r\n") +
                         "QUIT\r\n");
        EXPECT_EQ(host().jobs[0].completed, 1);
    }

    /* a spool figure of 100 for a message of more than a chunk: the chunks
       wait for the envelope, and a refused recipient costs none */
    fresh_host();
    std::vector<std::string> big = {"Subject: big\r\n", "Date: x\r\n", "\r\n"};
    for (int i = 0; i < 4000; i++)
        big.push_back(std::string(78, 'x') + "\r\n");
    add_job("J1", "a@example.com", {"b@example.net"}, big).size = 100;
    script s;
    s.open(k_chunking);
    s.expect("MAIL FROM:<a@example.com>").expect("RCPT TO:<b@example.net>");
    s.send("250 ok\r\n550 no such user\r\n");
    s.quit();
    std::string t = walk(s);
    EXPECT_EQ(peer_failure, "");
    EXPECT_EQ(t, k_ehlo + std::string("MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.net>\r\n"
                                      "QUIT\r\n"));
    EXPECT_EQ(host().jobs[0].statuses, std::vector<int>{RCPT_FAILED});
}

namespace
{
bool client_waits(peer_io *io, void *)
{
    return peer_io_idle(io, 300);
}
} // namespace

/* A job of 150 recipients: a group of 100 commands, then the client waits
   for their replies before it writes the rest (RFC 2920 section 3.1). */
TEST_F(PipelineTest, AGroupHoldsAHundredCommandsAndIsReadBeforeMore)
{
    std::vector<std::string> rcpts;
    for (int i = 0; i < 150; i++)
        rcpts.push_back("r" + std::to_string(i) + "@example.net");
    add_job("J1", "a@example.com", rcpts, k_lines);
    std::vector<std::string> first = {"MAIL FROM:<a@example.com>"};
    std::vector<std::string> second;
    for (int i = 0; i < 150; i++)
        (i < 99 ? first : second).push_back("RCPT TO:<" + rcpts[i] + ">");
    second.push_back("DATA");
    std::string replies_first, replies_second;
    for (size_t i = 0; i < first.size(); i++)
        replies_first += "250 ok\r\n";
    for (size_t i = 0; i + 1 < second.size(); i++)
        replies_second += i == 7 ? "550 no such user\r\n" : "250 ok\r\n";
    replies_second += "354 go\r\n";
    script s;
    s.open(k_pipelining);
    for (auto &l : first)
        s.expect(l);
    s.add(PEER_HOOK, "");
    s.send(replies_first);
    group(s, second, replies_second).add(PEER_UNTIL, ".").send("250 queued\r\n");
    s.quit();
    /* the hook step: the client has nothing more on its way */
    s.table();
    for (auto &st : s.final_steps)
        if (st.op == PEER_HOOK)
            st.hook = client_waits;
    peer *p = peer_start(s.final_steps.data());
    ASSERT_NE(p, nullptr);
    set("SERVER_PORT", std::to_string(peer_port(p)).c_str());
    service_queue();
    EXPECT_TRUE(peer_wait(p, 10000)) << peer_error(p);
    std::string t = peer_transcript(p);
    peer_stop(p);
    EXPECT_EQ(t, k_ehlo + crlf_joined(first) + crlf_joined(second) + data_form("J1") + "QUIT\r\n");
    const test_job &j = host().jobs[0];
    EXPECT_EQ(j.completed, 1);
    ASSERT_EQ(j.statuses.size(), 150u);
    EXPECT_EQ(j.statuses[99 + 7], RCPT_FAILED);
    EXPECT_EQ(j.statuses[0], RCPT_ACCEPTED);
    EXPECT_EQ(j.statuses[149], RCPT_ACCEPTED);
    EXPECT_EQ(host().counter(CTR_RCPTS), 150);
}
