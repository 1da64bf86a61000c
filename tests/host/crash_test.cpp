/*
 * crash_test.cpp - a submitting host process killed at each step of
 * writing a job leaves the job whole or absent, never half-written.
 * The child is the real corvane.exe, ended by TerminateProcess at a hook
 * point (CORVANE_CRASH_AT).
 */
#include "host/files.h"
#include "host/queue.h"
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
} // namespace

TEST_F(HostCrash, KilledWriterLeavesNoPartialJob)
{
    std::string message = "Subject: crash\r\n\r\n" + std::string(200000, 'x') + "\r\n";
    ASSERT_TRUE(spit(path("msg.txt"), message));
    struct {
        const char *point;
        bool job_survives;
    } const cases[] = {
        {"msg-written", false}, /* message flushed under its temporary name */
        {"msg-renamed", false}, /* message in place, no envelope yet */
        {"env-written", false}, /* envelope flushed, not renamed */
        {"env-renamed", true},  /* committed: the job is whole */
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
        if (!c.job_survives) {
            EXPECT_TRUE(jobs.empty()) << c.point;
        } else {
            ASSERT_EQ(jobs.size(), 1u) << c.point;
            EXPECT_EQ(jobs[0].env.rcpts.size(), 2u);
            EXPECT_TRUE(jobs[0].message_present);
            EXPECT_EQ(slurp(std::string(cfg.queue) + "\\" + jobs[0].env.id + ".msg"), message);
        }
        /* A walk sees the same: only whole jobs. */
        queue_lock_enter();
        uint32_t walk = 0;
        int seen = 0;
        for (queue_job *j = queue_walk_first(&walk); j; j = queue_walk_next(&walk))
            seen += qj_is_eligible(j);
        if (seen)
            queue_walk_end(&walk);
        queue_lock_leave();
        EXPECT_EQ(seen, c.job_survives ? 1 : 0) << c.point;

        /* Old leftovers are swept when a host opens the queue. */
        age_files(cfg.queue);
        ASSERT_TRUE(queue_open(&cfg));
        EXPECT_TRUE(list_files(cfg.queue, ".tmp").empty()) << c.point;
        EXPECT_EQ(list_files(cfg.queue, ".msg").size(), c.job_survives ? 1u : 0u) << c.point;
    }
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
