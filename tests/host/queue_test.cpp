/*
 * queue_test.cpp - the durable queue through the job services the module
 * uses: completion with mixed recipient outcomes, retries and the maximum
 * age, permanent failures, reports, line reads, submission checks, the
 * lock file.
 */
#include <cstring>

#include "host/envelope.h"
#include "host/files.h"
#include "host/queue.h"
#include "hostfix.h"

namespace
{
struct HostQueue : base_dir_test {
    uint32_t walk = 0;

    /* Start a walk and return the job with this id (the walk stays open). */
    queue_job *find(const std::string &id)
    {
        for (queue_job *j = queue_walk_first(&walk); j; j = queue_walk_next(&walk)) {
            job_record r;
            qj_get_info(j, &r);
            if (id == jr_id(r))
                return j;
        }
        return nullptr;
    }
    envelope on_disk(const std::string &id)
    {
        envelope e;
        EXPECT_TRUE(envelope_from_text(env_text(id), e)) << id;
        return e;
    }
    /* Give each recipient in turn a status (0: none) and report text. */
    void attempt(queue_job *j, const std::vector<std::pair<int, const char *>> &outcomes)
    {
        qj_open(j);
        job_record r;
        for (const auto &o : outcomes) {
            ASSERT_EQ(qj_next_recipient(j, &r), 1);
            if (o.first)
                qj_set_status(j, o.first);
            if (o.second)
                qj_add_text(j, REPORT_RECIPIENT, o.second);
        }
    }
    bool job_exists(const std::string &id)
    {
        return file_exists((std::string(cfg.queue) + "\\" + id + ".env").c_str());
    }
};

DWORD WINAPI take_and_note(LPVOID p)
{
    queue_lock_enter();
    InterlockedExchange(static_cast<LONG *>(p), 1);
    queue_lock_leave();
    return 0;
}

const std::string k_message = "Subject: test\r\nFrom: joe@example.org\r\n\r\nbody line\r\n";
} // namespace

TEST_F(HostQueue, CompleteKeepsTemporaryAndUnsetRecipientsQueued)
{
    std::string id = submit(
        "joe@example.org", {"a@x.example", "b@x.example", "c@x.example", "d@x.example"}, k_message);
    queue_lock_enter();
    queue_job *j = find(id);
    ASSERT_NE(j, nullptr);
    ASSERT_EQ(qj_is_eligible(j), 1);
    attempt(j, {{RCPT_ACCEPTED, nullptr},
                {RCPT_FAILED, "550 5.1.1 no such user"},
                {RCPT_TEMPFAIL, "450 4.2.1 busy"},
                {0, nullptr}});
    qj_complete(j);
    qj_close(j);
    queue_walk_end(&walk);
    queue_lock_leave();

    envelope e = on_disk(id);
    ASSERT_EQ(e.rcpts.size(), 4u);
    EXPECT_EQ(e.rcpts[0].state, RS_DELIVERED);
    EXPECT_EQ(e.rcpts[1].state, RS_FAILED);
    EXPECT_EQ(e.rcpts[2].state, RS_PENDING);
    EXPECT_EQ(e.rcpts[3].state, RS_PENDING);
    EXPECT_EQ(e.rcpts[2].texts, std::vector<std::string>{"450 4.2.1 busy"});
    EXPECT_EQ(e.attempts, 1);
    EXPECT_EQ(e.next_attempt, now + 600);

    /* One report, for the refused recipient only. */
    std::vector<std::string> r = reports();
    ASSERT_EQ(r.size(), 1u);
    std::string report = slurp(std::string(cfg.reports) + "\\" + r[0]);
    EXPECT_NE(report.find("Final-Recipient: rfc822; b@x.example\r\n"), std::string::npos);
    EXPECT_EQ(report.find("Final-Recipient: rfc822; c@x.example"), std::string::npos);
    EXPECT_NE(report.find("To: <joe@example.org>\r\n"), std::string::npos);
    EXPECT_NE(report.find("Content-Type: text/rfc822-headers\r\n\r\nSubject: test\r\n"),
              std::string::npos);

    /* Not due before the back-off has passed; then only c and d are asked for. */
    queue_lock_enter();
    j = find(id);
    EXPECT_EQ(qj_is_eligible(j), 0);
    queue_walk_end(&walk);
    now += 600;
    j = find(id);
    ASSERT_EQ(qj_is_eligible(j), 1);
    qj_open(j);
    job_record rec;
    std::vector<std::string> asked;
    while (qj_next_recipient(j, &rec))
        asked.push_back(jr_recipient(rec));
    EXPECT_EQ(asked, (std::vector<std::string>{"c@x.example", "d@x.example"}));
    /* a pipelined exchange sends every RCPT, then asks again to judge them */
    qj_restart_recipients(j);
    std::vector<std::string> again;
    while (qj_next_recipient(j, &rec))
        again.push_back(jr_recipient(rec));
    EXPECT_EQ(again, asked);
    queue_walk_end(&walk);
    queue_lock_leave();
}

TEST_F(HostQueue, RetryBackOffThenMaximumAge)
{
    std::string id = submit("joe@example.org", {"slow@x.example"}, k_message);
    const int64_t created = now;
    const int64_t delays[] = {600, 3600, 3600, 3600};
    for (int64_t d : delays) {
        queue_lock_enter();
        queue_job *j = find(id);
        ASSERT_EQ(qj_is_eligible(j), 1);
        qj_open(j);
        qj_add_text(j, REPORT_JOB, "Network failure during DATA with smart.example");
        qj_fail(j, 0);
        queue_walk_end(&walk);
        queue_lock_leave();
        EXPECT_EQ(on_disk(id).next_attempt, now + d);
        now += d;
    }
    EXPECT_EQ(on_disk(id).attempts, 4);
    EXPECT_TRUE(reports().empty());

    /* A failure at the maximum age (1 day) is a failure for good. */
    now = created + 86400;
    queue_lock_enter();
    queue_job *j = find(id);
    ASSERT_EQ(qj_is_eligible(j), 1);
    qj_open(j);
    qj_fail(j, 0);
    queue_walk_end(&walk);
    queue_lock_leave();
    EXPECT_FALSE(job_exists(id));
    EXPECT_FALSE(file_exists((std::string(cfg.queue) + "\\" + id + ".msg").c_str()));
    std::vector<std::string> r = reports();
    ASSERT_EQ(r.size(), 1u);
    std::string report = slurp(std::string(cfg.reports) + "\\" + r[0]);
    EXPECT_NE(report.find(
                  "Final-Recipient: rfc822; slow@x.example\r\nAction: failed\r\nStatus: 4.4.7\r\n"),
              std::string::npos);
    EXPECT_NE(report.find("maximum age"), std::string::npos);
    EXPECT_NE(report.find("Network failure during DATA with smart.example"), std::string::npos);
}

TEST_F(HostQueue, FailuresForGoodAndWithinARetriedTransaction)
{
    /* job_fail(0) after a 421: the 5xx recipient is refused for good, the
       rest waits; job_fail(1) fails every pending recipient. */
    std::string id =
        submit("joe@example.org", {"a@x.example", "b@x.example", "c@x.example"}, k_message);
    queue_lock_enter();
    queue_job *j = find(id);
    attempt(j, {{RCPT_FAILED, "550 unknown"}, {RCPT_ACCEPTED, nullptr}});
    qj_add_text(j, REPORT_JOB, "421 closing");
    qj_fail(j, 0);
    qj_fail(j, 1); /* a second outcome for the same attempt changes nothing */
    queue_walk_end(&walk);
    queue_lock_leave();
    envelope e = on_disk(id);
    EXPECT_EQ(e.rcpts[0].state, RS_FAILED);
    EXPECT_EQ(e.rcpts[1].state, RS_PENDING);
    EXPECT_EQ(e.rcpts[2].state, RS_PENDING);
    EXPECT_EQ(reports().size(), 1u);

    now += 600;
    queue_lock_enter();
    j = find(id);
    attempt(j, {{RCPT_ACCEPTED, nullptr}, {RCPT_ACCEPTED, nullptr}});
    qj_add_text(j, REPORT_JOB, "552 message too big");
    qj_fail(j, 1);
    queue_walk_end(&walk);
    queue_lock_leave();
    EXPECT_FALSE(job_exists(id));
    std::vector<std::string> r = reports();
    ASSERT_EQ(r.size(), 2u);
    std::string report = slurp(std::string(cfg.reports) + "\\" + r[1]);
    EXPECT_NE(report.find("Final-Recipient: rfc822; b@x.example"), std::string::npos);
    EXPECT_NE(report.find("Final-Recipient: rfc822; c@x.example"), std::string::npos);
    EXPECT_NE(report.find("Diagnostic-Code: smtp; 552 message too big"), std::string::npos);
}

TEST_F(HostQueue, NullSenderGetsNoReportAndDoneJobsLeave)
{
    std::string bounce = submit("<>", {"a@x.example"}, k_message);
    std::string ok = submit("joe@example.org", {"b@x.example"}, k_message);
    queue_lock_enter();
    queue_job *j = find(bounce);
    attempt(j, {{RCPT_FAILED, "550 no"}});
    qj_complete(j);
    j = queue_walk_next(&walk);
    ASSERT_NE(j, nullptr);
    attempt(j, {{RCPT_ACCEPTED, nullptr}});
    qj_complete(j);
    qj_close(j);
    EXPECT_EQ(queue_walk_next(&walk), nullptr);
    queue_walk_end(&walk);
    queue_lock_leave();
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(queue_scan().empty());
    EXPECT_TRUE(list_files(cfg.queue, ".msg").empty());
}

TEST_F(HostQueue, LinesComeWholeOrInPiecesAndRewind)
{
    std::string msg = "Subject: long\r\n\r\n" + std::string(3000, 'L') + "\r\nlf only\n\r\r\nlast";
    std::string id = submit("joe@example.org", {"a@x.example"}, msg);
    queue_lock_enter();
    queue_job *j = find(id);
    qj_open(j);
    job_record r;
    qj_get_info(j, &r);
    EXPECT_STREQ(jr_sender(r), "joe@example.org");
    EXPECT_STREQ(jr_recipient(r), "");
    EXPECT_EQ(jr_size(r), static_cast<int32_t>(msg.size()));
    EXPECT_EQ(jr_id(r), id);
    for (int size : {2, 7, 100, 8188}) {
        qj_rewind(j);
        std::string back;
        char buf[8192];
        int n, lines = 0;
        while ((n = qj_read_line(j, buf, size)) > 0) {
            ASSERT_LT(n, size);
            ASSERT_EQ(static_cast<int>(strlen(buf)), n);
            back += buf;
            lines++;
        }
        EXPECT_EQ(back, msg) << size;
        if (size == 8188) {
            EXPECT_EQ(lines, 6);
        }
    }
    queue_walk_end(&walk);
    queue_lock_leave();
}

TEST_F(HostQueue, SubmissionRefusesUnsafeAddresses)
{
    struct {
        const char *address;
        bool sender;
        const char *bare; /* NULL: refused */
    } const cases[] = {
        {"joe@example.org", true, "joe@example.org"},
        {"Joe Bloggs <joe@example.org>", false, "joe@example.org"},
        {"<>", true, "<>"},
        {"<>", false, nullptr},
        {"joe@example.org\r\nRCPT TO:<x@y>", true, nullptr},
        {"a@x\nb", false, nullptr},
        {"a\x01@x", false, nullptr},
        {"a@x, b@y", false, nullptr},
        {"group: a@x, b@y;", false, nullptr},
        {"", false, nullptr},
    };
    for (const auto &c : cases) {
        char bare[256];
        const char *why = address_refusal(c.address, c.sender, bare);
        if (c.bare) {
            EXPECT_EQ(why, nullptr) << c.address;
            EXPECT_STREQ(bare, c.bare) << c.address;
        } else {
            EXPECT_NE(why, nullptr) << c.address;
        }
    }
    std::string longer(300, 'a');
    char bare[256];
    EXPECT_NE(address_refusal((longer + "@x").c_str(), false, bare), nullptr);
    char id[JR_ID_SIZE], why[256];
    EXPECT_FALSE(
        queue_submit("joe@example.org", {"ok@x", "bad\r\n@x"}, k_message, id, why, sizeof why));
    EXPECT_TRUE(queue_scan().empty());
}

TEST_F(HostQueue, LockFileKeepsOtherProcessesOut)
{
    std::string lock = std::string(cfg.queue) + "\\queue.lck";
    queue_lock_enter();
    queue_lock_enter(); /* reentrant on one thread */
    HANDLE h = CreateFileA(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0,
                           nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    queue_lock_leave();
    h = CreateFileA(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0,
                    nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    queue_lock_leave();
    h = CreateFileA(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0,
                    nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);

    /* While another holder has it, a walk waits for it. */
    volatile LONG entered = 0;
    HANDLE t = CreateThread(nullptr, 0, take_and_note, const_cast<LONG *>(&entered), 0, nullptr);
    Sleep(300);
    EXPECT_EQ(entered, 0);
    CloseHandle(h);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(entered, 1);
    CloseHandle(t);
}
