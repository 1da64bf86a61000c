/*
 * crash_test.cpp - a host process killed at each step of writing a job,
 * or of rewriting the spool, leaves every job whole or absent, never
 * half-written; orphaned files of a crash go after their grace time.
 * The child is the real corvane.exe, ended by TerminateProcess at a hook
 * point (CORVANE_CRASH_AT).
 */
#include "host/services/files.h"
#include "host/store/msginput.h"
#include "host/store/queue.h"
#include "hostfix.h"

namespace
{
struct HostCrash : base_dir_test {
};

/* Pretend the leftovers were written two hours ago. */
void age_files(const char *dir)
{
    for (const char *suffix : {".tmp", ".msg"})
        for (const std::string &n : list_files(dir, suffix)) {
            std::string p = std::string(dir) + "\\" + n;
            HANDLE h = CreateFileA(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            FILETIME ft;
            GetSystemTimeAsFileTime(&ft);
            ULARGE_INTEGER u;
            u.LowPart = ft.dwLowDateTime;
            u.HighPart = ft.dwHighDateTime;
            u.QuadPart -= 7200ULL * 10000000ULL;
            ft.dwLowDateTime = u.LowPart;
            ft.dwHighDateTime = u.HighPart;
            SetFileTime(h, nullptr, nullptr, &ft);
            CloseHandle(h);
        }
}

/* Jobs a walk would hand out now. */
int eligible_jobs()
{
    queue_lock_enter();
    uint32_t walk = 0;
    int seen = 0;
    for (queue_job *j = queue_walk_first(&walk); j; j = queue_walk_next(&walk))
        seen += qj_is_eligible(j);
    if (walk)
        queue_walk_end(&walk);
    queue_lock_leave();
    return seen;
}
} // namespace

TEST_F(HostCrash, KilledWriterLeavesNoPartialJob)
{
    std::string message =
        "Subject: crash\r\nMessage-ID: <crash@x.test>\r\n\r\n" + std::string(200000, 'x') + "\r\n";
    struct {
        const char *point;
        bool job_survives;
    } const cases[] = {
        {"submit-torn", false},   /* half the record written */
        {"submit-written", true}, /* whole, not yet flushed: the system still has it */
        {"submit-flushed", true}, /* committed */
    };
    for (const auto &c : cases) {
        make_base();
        ASSERT_TRUE(spit(path("msg.txt"), message));
        std::string env = std::string("CORVANE_CRASH_AT=") + c.point;
        std::string out;
        int code =
            run_host("--base \"" + base +
                         "\" submit --from joe@example.org --to a@x.example --to b@x.example \"" +
                         path("msg.txt") + "\"",
                     env.c_str(), &out);
        EXPECT_EQ(code, 77) << c.point << ": " << out;
        std::vector<queue_entry> jobs = queue_scan();
        ASSERT_EQ(jobs.size(), c.job_survives ? 1u : 0u) << c.point;
        if (c.job_survives) {
            EXPECT_EQ(jobs[0].env.rcpts.size(), 2u);
            EXPECT_EQ(message_of(jobs[0].env.id), message) << c.point;
        }
        /* A walk sees the same: only whole jobs. */
        EXPECT_EQ(eligible_jobs(), c.job_survives ? 1 : 0) << c.point;

        /* The next writer goes on after the torn tail. */
        const std::string after = "Subject: after\r\nMessage-ID: <after@x.test>\r\n\r\nx\r\n";
        std::string id = submit("ann@example.org", {"c@x.example"}, after);
        EXPECT_EQ(message_of(id), after) << c.point;
        EXPECT_EQ(queue_scan().size(), c.job_survives ? 2u : 1u) << c.point;
    }
}

TEST_F(HostCrash, KilledRewriteLeavesEveryJobWhole)
{
    /* Six delivered jobs of 200 KB make the rewrite due; the submitting
       host process does it and is killed at each step. */
    const std::string big =
        "Subject: big\r\nMessage-ID: <big@x.test>\r\n\r\n" + std::string(200000, 'y') + "\r\n";
    const std::string kept = "Subject: kept\r\nMessage-ID: <kept@x.test>\r\n\r\nstill queued\r\n";
    struct {
        const char *point;
    } const cases[] = {{"compact-data"}, {"compact-committed"}};
    for (const auto &c : cases) {
        make_base();
        std::string waiting = submit("joe@example.org", {"w@x.example"}, kept);
        for (int i = 0; i < 6; i++)
            submit("joe@example.org", {"d@x.example"}, big);
        /* Deliver the six in a walk left open, so this process does not
           rewrite the spool itself. */
        queue_lock_enter();
        uint32_t walk = 0;
        for (queue_job *j = queue_walk_first(&walk); j; j = queue_walk_next(&walk)) {
            job_record r;
            qj_get_info(j, &r);
            if (waiting == jr_id(r))
                continue;
            qj_open(j);
            ASSERT_EQ(qj_next_recipient(j, &r), 1);
            qj_set_status(j, RCPT_ACCEPTED);
            qj_complete(j);
        }
        queue_lock_leave();
        ASSERT_TRUE(spit(path("msg.txt"), kept));
        std::string env = std::string("CORVANE_CRASH_AT=") + c.point, out;
        EXPECT_EQ(run_host("--base \"" + base + "\" submit --from a@x.example --to b@x.example \"" +
                               path("msg.txt") + "\"",
                           env.c_str(), &out),
                  77)
            << c.point << ": " << out;
        ASSERT_TRUE(queue_open(&cfg)); /* as a new process would */
        std::vector<queue_entry> jobs = queue_scan();
        ASSERT_EQ(jobs.size(), 2u) << c.point;
        for (const queue_entry &q : jobs)
            EXPECT_EQ(message_of(q.env.id), kept) << c.point;
        EXPECT_EQ(eligible_jobs(), 2) << c.point;
        /* One generation of the spool is left. */
        EXPECT_EQ(list_files(cfg.queue, ".dat").size(), 1u) << c.point;
        EXPECT_EQ(list_files(cfg.queue, ".jnl").size(), 1u) << c.point;
    }
}

TEST_F(HostCrash, OrphanedMessageFilesGoAfterTheGraceTime)
{
    /* Left by a crash of an older host between its two renames. */
    ASSERT_TRUE(spit(std::string(cfg.queue) + "\\0000000100000001.msg", "Subject: x\r\n\r\n"));
    ASSERT_TRUE(spit(std::string(cfg.queue) + "\\0000000100000002.msg", "Subject: y\r\n\r\n"));
    ASSERT_TRUE(spit(std::string(cfg.queue) + "\\x.dat.1.tmp", "partial"));
    ASSERT_TRUE(queue_open(&cfg));
    EXPECT_EQ(queue_orphans_removed(), 0); /* too young: maybe a write in progress */
    age_files(cfg.queue);
    ASSERT_TRUE(queue_open(&cfg));
    EXPECT_EQ(queue_orphans_removed(), 2);
    EXPECT_TRUE(list_files(cfg.queue, ".msg").empty());
    EXPECT_TRUE(list_files(cfg.queue, ".tmp").empty());
}

TEST_F(HostCrash, CommandLineErrors)
{
    struct {
        std::string args;
        int code;
        const char *says;
    } const cases[] = {
        {"--base \"" + base + "\" submit --to a@x.example msg.txt", 2, "--from"},
        {"--base \"" + base + "\" submit --from a@x.example", 2, "--to"},
        {"--base \"" + base + "\" submit --from a@x.example --to b@x.example \"" +
             path("none.txt") + "\"",
         2, "cannot read the message file"},
        {"--base \"" + base + "\" submit --from \"a@x.example\r\nRSET\" --to b@x.example x", 2,
         "line break"},
        {"--base \"" + base + "\" frobnicate", 2, "unknown command"},
        {"--base \"" + base + "\" run --headless", 2, "--until-idle"},
        {"--base \"" + base + "\" run --headless --for abc", 2, "seconds"},
        {"--base \"" + base + "\\nowhere\" queue", 2, "does not exist"},
        {"--base", 2, "--base needs"},
        {"--base \"" + base + "\" queue", 0, "the queue is empty"},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(run_host(c.args, "", &out), c.code) << c.args << "\n" << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
    }
    /* Causes named: a NUL byte with its line, the size limit, a full disk. */
    ASSERT_TRUE(spit(path("zero-byte.txt"), std::string("Subject: a\r\n\r\nx\0y\r\n", 19)));
    /* Over the limit by one byte, as a sparse file: refused by its size. */
    ASSERT_TRUE(spit_sparse(path("big.txt"), (static_cast<int64_t>(MESSAGE_LIMIT_MB) << 20) + 1));
    ASSERT_TRUE(spit(path("ok.txt"), "Subject: ok\r\n\r\nx\r\n"));
    CreateDirectoryA(path("a-folder").c_str(), nullptr);
    /* Exit codes as --help gives them: 2 the message, 4 the queue. */
    struct {
        const char *file, *env, *says;
        int code;
    } const causes[] = {
        {"zero-byte.txt", "", "NUL byte on line 3", 2},
        {"big.txt", "", "larger than the 256 MB limit", 2},
        {"a-folder", "", "is a folder, not a message file", 2},
        {"ok.txt", "CORVANE_DISK_FULL=1", "the disk is full", 4},
    };
    for (const auto &c : causes) {
        std::string out;
        EXPECT_EQ(run_host("--base \"" + base + "\" submit --from a@x.example --to b@x.example \"" +
                               path(c.file) + "\"",
                           c.env, &out),
                  c.code)
            << c.file << "\n"
            << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.file << "\n" << out;
    }
    EXPECT_TRUE(queue_scan().empty());

    /* A base without CORVANE.INI, and one whose INI has no [GENERAL]. */
    DeleteFileA(path("CORVANE.INI").c_str());
    std::string out;
    EXPECT_EQ(run_host("queue --base \"" + base + "\"", "", &out), 2);
    EXPECT_NE(out.find("no configuration file"), std::string::npos) << out;
    ASSERT_TRUE(spit(path("CORVANE.INI"), "[CorvaneC]\nHost : x\n"));
    EXPECT_EQ(run_host("queue --base \"" + base + "\"", "", &out), 2);
    EXPECT_NE(out.find("no [GENERAL] section"), std::string::npos) << out;
    ASSERT_TRUE(spit(path("CORVANE.INI"), "[GENERAL]\nRETRY : soon\n"));
    EXPECT_EQ(run_host("queue --base \"" + base + "\"", "", &out), 2);
    EXPECT_NE(out.find("RETRY"), std::string::npos) << out;
}
