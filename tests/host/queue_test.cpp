/*
 * queue_test.cpp - the durable queue through the job services the module
 * uses: completion with mixed recipient outcomes, retries and the maximum
 * age, permanent failures, reports, line reads, submission checks, the
 * lock file.
 */
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/store/envelope.h"
#include "host/services/files.h"
#include "host/store/msginput.h"
#include "host/store/queue.h"
#include "host/store/spoolrec.h"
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
        EXPECT_TRUE(base_dir_test::on_disk(id, e)) << id;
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
        envelope e;
        return base_dir_test::on_disk(id, e);
    }
};

DWORD WINAPI take_and_note(LPVOID p)
{
    queue_lock_enter();
    InterlockedExchange(static_cast<LONG *>(p), 1);
    queue_lock_leave();
    return 0;
}

using namespace std::string_literals;
const std::string k_message =
    "Subject: test\r\nFrom: joe@example.org\r\nMessage-ID: <t1@example.org>\r\n\r\nbody line\r\n";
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

std::vector<std::string> g_progress_lines;
void keep_progress(const char *line)
{
    g_progress_lines.push_back(line);
}

TEST_F(HostQueue, AReportThatFailsForGoodStaysMarkedAndIsToldOnce)
{
    /* No report about a report, so the one that failed is kept, marked
       beside its file, and said once (the log and the Event Log take the
       line). */
    std::string id = submit("joe@example.org", {"gone@x.example"}, k_message);
    queue_lock_enter();
    queue_job *j = find(id);
    attempt(j, {{RCPT_FAILED, "550 no such user"}});
    qj_complete(j);
    queue_walk_end(&walk);
    queue_lock_leave();
    std::vector<queue_entry> q = queue_scan();
    ASSERT_EQ(q.size(), 1u);
    std::string report_job = q[0].env.id;
    EXPECT_EQ(q[0].env.sender, "<>");

    g_progress_lines.clear();
    queue_set_progress(keep_progress);
    queue_lock_enter();
    j = find(report_job);
    ASSERT_NE(j, nullptr);
    attempt(j, {{RCPT_FAILED, "554 5.0.0 DATA refused"}});
    qj_complete(j);
    queue_walk_end(&walk);
    queue_lock_leave();
    queue_set_progress(nullptr);
    EXPECT_TRUE(queue_scan().empty());
    std::vector<std::string> r = reports();
    ASSERT_EQ(r.size(), 1u);
    std::string note = slurp(std::string(cfg.reports) + "\\" + r[0] + ".undelivered");
    EXPECT_EQ(note, "the report job " + report_job +
                        " to <joe@example.org> failed for good: 554 5.0.0 DATA refused\r\n");
    int told = 0;
    for (const std::string &l : g_progress_lines)
        told += l.find("the delivery report ") != std::string::npos &&
                l.find(r[0]) != std::string::npos && l.find("did not reach") != std::string::npos;
    EXPECT_EQ(told, 1);
}

/* The spool's data files' text, every generation. */
std::string spool_text(const char *queue)
{
    std::string all;
    for (const std::string &n : list_files(queue, ".dat")) {
        std::string t;
        read_whole_file((std::string(queue) + "\\" + n).c_str(), t);
        all += t;
    }
    return all;
}

TEST_F(HostQueue, AnIdleWalkReclaimsTheSpaceOfJobsThatLeft)
{
    /* Far below the size that makes a busy walk rewrite the spool. */
    std::string gone =
        submit("joe@example.org", {"a@x.example"}, "Subject: a\r\n\r\nsecret one\r\n");
    std::string stays =
        submit("joe@example.org", {"b@x.example"}, "Subject: b\r\n\r\nstill here\r\n");
    queue_lock_enter();
    queue_job *j = find(gone);
    attempt(j, {{RCPT_ACCEPTED, nullptr}});
    qj_complete(j);
    j = queue_walk_next(&walk);
    attempt(j, {{0, "451 later"}});
    qj_complete(j);
    queue_walk_end(&walk);
    queue_lock_leave();
    EXPECT_NE(spool_text(cfg.queue).find("secret one"), std::string::npos);
    /* the next walk finds nothing due: the queue is idle */
    queue_lock_enter();
    for (j = queue_walk_first(&walk); j; j = queue_walk_next(&walk))
        EXPECT_EQ(qj_is_eligible(j), 0);
    queue_walk_end(&walk);
    queue_lock_leave();
    std::string text = spool_text(cfg.queue);
    EXPECT_EQ(text.find("secret one"), std::string::npos);
    EXPECT_NE(text.find("still here"), std::string::npos);
    EXPECT_EQ(queue_scan().size(), 1u);
}

/* A submit takes spool.state's facts instead of reading every job only
   while they tell the files as they are; otherwise it reads the whole
   index, with the same result: every job whole, the rewrite done when
   due, and facts written that hold. */
TEST_F(HostQueue, SubmitTrustsTheSpoolFactsOnlyWhileTheyHold)
{
    const std::string big =
        "Subject: big\r\nMessage-ID: <big@x.test>\r\n\r\n" + std::string(200000, 'y') + "\r\n";
    struct {
        const char *name;
        int spoil; /* 0 none, 1 remove, 2 tear, 3 damage, 4 journal since, 5 data since, 6 clock
                      back */
    } const cases[] = {{"as written", 0},    {"missing", 1},       {"torn", 2},
                       {"damaged", 3},       {"journal since", 4}, {"data since", 5},
                       {"clock set back", 6}};
    for (const auto &c : cases) {
        make_base();
        const std::string facts_file = std::string(cfg.queue) + "\\spool.state";
        std::map<std::string, std::string> kept;
        kept[submit("joe@example.org", {"k@x.example"}, k_message)] = k_message;
        std::vector<std::string> six;
        for (int i = 0; i < 6; i++)
            six.push_back(submit("joe@example.org", {"d@x.example"}, big));
        const std::string before_deliveries = slurp(facts_file);
        ASSERT_FALSE(before_deliveries.empty()) << c.name;
        const bool delivered = c.spoil != 5;
        if (!delivered) {
            /* another process appended a job after the facts were written */
            const std::string later =
                "Subject: later\r\nMessage-ID: <l@x.test>\r\n\r\nappended since\r\n";
            kept[submit("ann@example.org", {"l@x.example"}, later)] = later;
            queue_close();
            ASSERT_TRUE(spit(facts_file, before_deliveries));
            for (const std::string &id : six)
                kept[id] = big;
        } else {
            /* Deliver the six in a walk left open: this process leaves the
               rewrite to the next submitter. */
            queue_lock_enter();
            for (queue_job *j = queue_walk_first(&walk); j; j = queue_walk_next(&walk)) {
                job_record r;
                qj_get_info(j, &r);
                if (kept.count(jr_id(r)))
                    continue;
                attempt(j, {{RCPT_ACCEPTED, nullptr}});
                qj_complete(j);
            }
            queue_lock_leave();
        }
        queue_close(); /* as a new process */
        std::string text = slurp(facts_file);
        if (c.spoil == 1)
            DeleteFileA(facts_file.c_str());
        else if (c.spoil == 2)
            spit(facts_file, text.substr(0, text.size() / 2));
        else if (c.spoil == 3)
            spit(facts_file, text.replace(text.find('\n') + 3, 1, "9"));
        else if (c.spoil == 4)
            spit(facts_file, before_deliveries); /* the journal's outcomes came after */
        else if (c.spoil == 6)
            now -= 3600;
        ASSERT_TRUE(queue_open(&cfg));
        const std::string mine = "Subject: new\r\nMessage-ID: <n@x.test>\r\n\r\nsubmitted now\r\n";
        for (int round = 0; round < 2; round++) { /* the second one on the facts just written */
            std::string id = submit("bob@example.org", {"n@x.example"}, mine);
            ASSERT_FALSE(id.empty()) << c.name;
            EXPECT_EQ(kept.count(id), 0u) << c.name << ": an id given twice";
            kept[id] = mine;
            queue_close();
            ASSERT_TRUE(queue_open(&cfg));
        }
        /* the six delivered ones made the rewrite due: the submit did it
           (before any walk here could) */
        const char *dat = delivered ? "spool-00000002.dat" : "spool-00000001.dat";
        EXPECT_EQ(list_files(cfg.queue, ".dat"), std::vector<std::string>{dat}) << c.name;
        spool_facts f;
        ASSERT_TRUE(spool_facts_parse(slurp(facts_file), f)) << c.name;
        EXPECT_EQ(f.gen, delivered ? 2 : 1) << c.name;
        EXPECT_EQ(f.dat_end, file_size((std::string(cfg.queue) + "\\" + dat).c_str())) << c.name;
        EXPECT_EQ(f.dead_bytes, 0) << c.name;
        std::vector<queue_entry> jobs = queue_scan();
        EXPECT_EQ(jobs.size(), kept.size()) << c.name;
        for (const auto &k : kept)
            EXPECT_EQ(message_of(k.first), k.second) << c.name;
        queue_close();
        ASSERT_TRUE(queue_open(&cfg));
    }
}

TEST_F(HostQueue, LinesComeWholeOrInPiecesAndRewind)
{
    std::string msg = "Subject: long\r\nMessage-ID: <long@x.test>\r\n\r\n" +
                      std::string(3000, 'L') + "\r\nlf only\n\r\r\nlast";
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
            EXPECT_EQ(lines, 7);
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

namespace
{
/* A smart host stand-in for whole walks: each recipient gets the status
   its address names, and the test counts how often each is asked for. */
struct HostQueueDisk : HostQueue {
    std::map<std::string, int> asked;
    std::map<std::string, std::pair<int, const char *>> answers = {
        {"a@x.example", {RCPT_ACCEPTED, nullptr}},
        {"soft@x.example", {RCPT_TEMPFAIL, "450 4.2.1 busy"}},
        {"hard@x.example", {RCPT_FAILED, "550 5.1.1 no such user"}},
        {"joe@example.org", {RCPT_ACCEPTED, nullptr}},
    };
    /* One walk; how many jobs it handed out. */
    int walk_once()
    {
        int jobs = 0;
        queue_lock_enter();
        for (queue_job *j = queue_walk_first(&walk); j; j = queue_walk_next(&walk)) {
            if (!qj_is_eligible(j))
                continue;
            jobs++;
            qj_open(j);
            job_record r;
            while (qj_next_recipient(j, &r)) {
                auto a = answers[jr_recipient(r)];
                asked[jr_recipient(r)]++;
                qj_set_status(j, a.first);
                if (a.second)
                    qj_add_text(j, REPORT_RECIPIENT, a.second);
            }
            qj_complete(j);
            qj_close(j);
        }
        if (walk)
            queue_walk_end(&walk);
        queue_lock_leave();
        return jobs;
    }
};
} // namespace

TEST_F(HostQueueDisk, FullDiskNeverSendsASecondCopyAndKeepsEveryReport)
{
    struct {
        const char *name;
        int fault;         /* while the first attempt runs */
        const char *other; /* the second recipient */
        bool held;         /* the outcome waits in memory */
        bool restart;      /* the process ends while the disk is still full */
    } const cases[] = {
        /* The journal's reserve takes the outcome although the disk is full. */
        {"partial delivery, full disk", FAULT_FULL, "soft@x.example", false, false},
        /* The report needs new space: the job waits, nothing is handed out. */
        {"refused recipient, full disk", FAULT_FULL, "hard@x.example", true, false},
        {"refused recipient, full disk, restart", FAULT_FULL, "hard@x.example", true, true},
        /* Not even the reserve can be written. */
        {"partial delivery, no write at all", FAULT_ALL, "soft@x.example", true, false},
    };
    for (const auto &c : cases) {
        make_base();
        asked.clear();
        std::string id = submit("joe@example.org", {"a@x.example", c.other}, k_message);
        files_set_fault(c.fault);
        EXPECT_EQ(walk_once(), 1) << c.name;
        EXPECT_EQ(queue_trouble() != nullptr, c.held) << c.name;
        for (int k = 0; k < 5; k++)
            EXPECT_EQ(walk_once(), 0) << c.name << ": no job handed out while the disk is full";
        if (c.restart) {
            queue_close(); /* what is held is lost; the deliveries are recorded */
            ASSERT_TRUE(queue_open(&cfg));
        }
        files_set_fault(FAULT_NONE);
        /* Space is back: the held outcome is written, later attempts go on. */
        for (int k = 0; k < 3; k++, now += 600)
            walk_once();
        EXPECT_EQ(queue_trouble(), nullptr) << c.name;
        EXPECT_EQ(asked["a@x.example"], 1) << c.name << ": copies to the accepted recipient";
        bool refused = std::string(c.other) == "hard@x.example";
        /* Refused once, or again after the restart; deferred: the first
           attempt and the one retry due 10 minutes later. */
        EXPECT_EQ(asked[c.other], refused ? (c.restart ? 2 : 1) : 2) << c.name;
        EXPECT_EQ(reports().size(), refused ? 1u : 0u) << c.name;
        EXPECT_EQ(asked["joe@example.org"], refused ? 1 : 0) << c.name << ": report to the sender";
        envelope e;
        EXPECT_EQ(base_dir_test::on_disk(id, e), !refused) << c.name;
    }
}

TEST_F(HostQueueDisk, ReportsStayInTheFolderWithoutSendReports)
{
    make_base("SENDREPORTS : 0\n");
    std::string id = submit("joe@example.org", {"hard@x.example"}, k_message);
    walk_once();
    walk_once();
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_TRUE(queue_scan().empty());
    EXPECT_EQ(asked["joe@example.org"], 0);

    /* With reports sent, the report job is from the null path, to the
       sender, holding the report; a report about it is never made. */
    make_base();
    asked.clear();
    submit("joe@example.org", {"hard@x.example"}, k_message);
    answers["joe@example.org"] = {RCPT_FAILED, "550 gone"};
    walk_once();
    std::vector<queue_entry> q = queue_scan();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].env.sender, "<>");
    ASSERT_EQ(q[0].env.rcpts.size(), 1u);
    EXPECT_EQ(q[0].env.rcpts[0].address, "joe@example.org");
    EXPECT_NE(message_of(q[0].env.id).find("Final-Recipient: rfc822; hard@x.example"),
              std::string::npos);
    walk_once();
    EXPECT_TRUE(queue_scan().empty());
    EXPECT_EQ(reports().size(), 1u);
}

TEST_F(HostQueueDisk, OldQueueFolderIsReadAsBefore)
{
    /* A job of the older layout: envelope and message as files of their own. */
    envelope e;
    e.id = "00000001ABCD0001";
    e.sender = "joe@example.org";
    e.created = now - 100;
    e.next_attempt = now - 10;
    e.attempts = 1;
    envelope_rcpt done, left;
    done.address = "b@x.example";
    done.state = RS_DELIVERED;
    left.address = "a@x.example";
    e.rcpts = {done, left};
    std::string q = std::string(cfg.queue) + "\\";
    ASSERT_TRUE(spit(q + e.id + ".msg", k_message));
    ASSERT_TRUE(spit(q + e.id + ".env", envelope_to_text(e)));
    std::vector<queue_entry> listed = queue_scan();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].env.attempts, 1);
    EXPECT_EQ(message_of(e.id), k_message);
    EXPECT_FALSE(file_exists((q + e.id + ".env").c_str())); /* taken into the spool */
    answers["a@x.example"] = {RCPT_TEMPFAIL, "451 later"};
    walk_once();
    EXPECT_EQ(asked["a@x.example"], 1);
    EXPECT_EQ(asked["b@x.example"], 0);
    envelope back;
    ASSERT_TRUE(base_dir_test::on_disk(e.id, back));
    EXPECT_EQ(back.attempts, 2);
}

namespace
{
std::vector<std::string> g_progress;
} // namespace

TEST_F(HostQueueDisk, OldJobOverTheSizeLimitIsLeftInPlaceAndNeverDue)
{
    /* Two jobs of the older layout: one of ordinary size, one whose
       message (a sparse file, nothing is written) is over the limit. */
    std::string q = std::string(cfg.queue) + "\\";
    const char *const ids[] = {"00000001ABCD0001", "00000001ABCD0002"};
    for (const char *id : ids) {
        envelope e;
        e.id = id;
        e.sender = "joe@example.org";
        e.created = now - 100;
        e.next_attempt = now - 10;
        envelope_rcpt r;
        r.address = "a@x.example";
        e.rcpts = {r};
        ASSERT_TRUE(spit(q + id + ".env", envelope_to_text(e)));
        ASSERT_TRUE(spit(q + id + ".msg", k_message));
    }
    std::string big = q + ids[1] + ".msg";
    ASSERT_TRUE(spit_sparse(big, (static_cast<int64_t>(MESSAGE_LIMIT_MB) << 20) + 1));

    g_progress.clear();
    queue_set_progress([](const char *line) { g_progress.push_back(line); });
    EXPECT_EQ(queue_count(now).due, 1);
    EXPECT_EQ(walk_once(), 1); /* the ordinary one, taken in and sent */
    EXPECT_EQ(walk_once(), 0);
    queue_set_progress(nullptr);

    queue_counts c = queue_count(now);
    EXPECT_EQ(c.jobs, 1);
    EXPECT_EQ(c.due, 0); /* so a run until idle ends */
    EXPECT_EQ(c.waiting, 0);
    EXPECT_EQ(c.too_large, 1);
    EXPECT_EQ(asked["a@x.example"], 1);
    EXPECT_TRUE(file_exists(big.c_str()));
    std::vector<queue_entry> listed = queue_scan();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].too_large);
    int warnings = 0;
    for (const std::string &l : g_progress)
        if (l.find(ids[1]) != std::string::npos) {
            warnings++;
            EXPECT_NE(l.find(big), std::string::npos) << l;
            EXPECT_NE(l.find("MB limit"), std::string::npos) << l;
        }
    EXPECT_EQ(warnings, 1); /* once, not at every walk */
}

TEST_F(HostQueue, SubmittedMessageInput)
{
    /* queued: the message as queued after the Message-ID made for it (none
       when it has one), its line end as the message's own */
    struct {
        std::string message;
        const char *refusal; /* NULL: queued */
        std::string queued;
        const char *made; /* the Message-ID line's end, NULL: none made */
    } const cases[] = {
        {"Subject: a\r\n\r\nbody\r\n", nullptr, "Subject: a\r\n\r\nbody\r\n", "\r\n"},
        {"Subject: a\r\rbo\0dy\r"s, "NUL byte on line 3", "", nullptr},
        {"Subject: a\n\nbody\0\n"s, "NUL byte on line 3", "", nullptr},
        {"Subject: cr\r\rline one\rline two\r", nullptr,
         "Subject: cr\r\n\r\nline one\r\nline two\r\n", "\r\n"},
        /* CR alone inside a text that has LF line ends stays as it is */
        {"Subject: a\n\nx\ry\n", nullptr, "Subject: a\n\nx\ry\n", "\n"},
        /* one of its own, in any case: none made */
        {"message-id: <a@b>\r\n\r\nx\r\n", nullptr, "message-id: <a@b>\r\n\r\nx\r\n", nullptr},
        /* one in the body is not the header's */
        {"Subject: a\r\n\r\nMessage-ID: <a@b>\r\n", nullptr,
         "Subject: a\r\n\r\nMessage-ID: <a@b>\r\n", "\r\n"},
        /* no header section: one is made (made "+"), so the text stays the body */
        {"Dear Ann,\r\nsee you.\r\n", nullptr, "\r\nDear Ann,\r\nsee you.\r\n", "+"},
        {"Hello there: a blank before the colon\r\n", nullptr,
         "\r\nHello there: a blank before the colon\r\n", "+"},
        {"\r\nafter an empty header\r\n", nullptr, "\r\nafter an empty header\r\n", "+"},
        {"From:joe@example.org\r\n\r\nx\r\n", nullptr, "From:joe@example.org\r\n\r\nx\r\n", "\r\n"},
    };
    for (const auto &c : cases) {
        char id[JR_ID_SIZE], why[256] = "";
        bool ok = queue_submit("joe@example.org", {"a@x.example"}, c.message, id, why, sizeof why);
        EXPECT_EQ(ok, c.refusal == nullptr) << why;
        if (c.refusal) {
            EXPECT_NE(strstr(why, c.refusal), nullptr) << why;
            continue;
        }
        std::string m = message_of(id);
        std::string made = c.made ? "Message-ID: <" + std::string(id) + "." +
                                        std::to_string(queue_now()) + "@example.org>" +
                                        (c.made[0] == '+' ? "\r\n" : c.made)
                                  : "";
        if (c.made && c.made[0] == '+') {
            /* From and Date above it; the date is the job's, taken as it came */
            size_t date = m.find("\r\nDate: ");
            size_t end = date == std::string::npos ? date : m.find("\r\n", date + 2);
            ASSERT_NE(end, std::string::npos) << m;
            made = "From: joe@example.org" + m.substr(date, end - date + 2) + made;
        }
        EXPECT_EQ(m, made + c.queued);
    }
}

TEST_F(HostQueue, UnqualifiedAddressesTakeMyName)
{
    char id[JR_ID_SIZE], why[256];
    ASSERT_TRUE(queue_submit("joe", {"bob", "ann@x.example", "Carl <carl>"}, k_message, id, why,
                             sizeof why));
    std::vector<queue_entry> q = queue_scan();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].env.sender, "joe@example.org");
    ASSERT_EQ(q[0].env.rcpts.size(), 3u);
    EXPECT_EQ(q[0].env.rcpts[0].address, "bob@example.org");
    EXPECT_EQ(q[0].env.rcpts[1].address, "ann@x.example");
    EXPECT_EQ(q[0].env.rcpts[2].address, "carl@example.org");
}
