/*
 * pickup_test.cpp - the pickup door on a real folder: files taken into
 * the queue and deleted, bad ones to badmail with their reason (told
 * once), a file still open for writing left until it is closed, a host
 * killed between queueing and deleting (at most one duplicate, never a
 * loss), and the watcher taking a file dropped while it runs.
 */
#include <mutex>

#include "host/services/files.h"
#include "host/intake/pickup.h"
#include "host/store/queue.h"
#include "hostfix.h"

namespace
{
std::mutex g_lines_lock;
std::vector<std::string> g_lines;

void record_line(const char *line)
{
    std::lock_guard<std::mutex> hold(g_lines_lock);
    g_lines.push_back(line);
}

std::vector<std::string> lines()
{
    std::lock_guard<std::mutex> hold(g_lines_lock);
    return g_lines;
}

const char k_net[] =
    "X-Sender: ann@example.org\r\nX-Receiver: bob@example.com\r\n"
    "X-Receiver: hid@example.com\r\nFrom: ann@example.org\r\nTo: bob@example.com\r\n"
    "Date: 2 Jan 2027 04:00:00 +0000\r\nMessage-ID: <m1@example.org>\r\n"
    "Subject: s\r\n\r\n..dot\r\nbody\r\n";
const char k_net_queued[] = "From: ann@example.org\r\nTo: bob@example.com\r\n"
                            "Date: 2 Jan 2027 04:00:00 +0000\r\nMessage-ID: <m1@example.org>\r\n"
                            "Subject: s\r\n\r\n.dot\r\nbody\r\n";

/* A file last written seconds ago (2: past the door's quiet time). */
bool spit_aged(const std::string &path, const std::string &text, int seconds = 2)
{
    if (!spit(path, text))
        return false;
    HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    u.QuadPart -= static_cast<ULONGLONG>(seconds) * 10000000ULL;
    ft.dwLowDateTime = u.LowPart;
    ft.dwHighDateTime = u.HighPart;
    bool ok = h != INVALID_HANDLE_VALUE && SetFileTime(h, nullptr, nullptr, &ft);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return ok;
}

/* A queued message without the Received field the door puts first. */
std::string after_received(const std::string &m)
{
    EXPECT_EQ(m.rfind("Received: by example.org (Corvane v", 0), 0u) << m;
    size_t at = 0;
    do
        at = m.find("\r\n", at) + 2;
    while (at < m.size() && m[at] == '\t');
    return m.substr(at);
}

struct Pickup : base_dir_test {
    pickup_settings s;
    void SetUp() override
    {
        base_dir_test::SetUp();
        char why[256];
        ASSERT_TRUE(pickup_settings_load(cfg, s, why, sizeof why)) << why;
        ASSERT_TRUE(make_dirs(s.folder));
        g_lines.clear();
    }
    void TearDown() override
    {
        pickup_stop();
        base_dir_test::TearDown();
    }
    std::string in_folder(const char *name) const { return std::string(s.folder) + "\\" + name; }
    std::string in_badmail(const char *name) const { return std::string(s.badmail) + "\\" + name; }
};

TEST_F(Pickup, TakesGoodFilesAndSendsBadOnesToBadmailOnce)
{
    ASSERT_TRUE(spit_aged(in_folder("good.eml"), k_net));
    ASSERT_TRUE(spit_aged(in_folder("bad.eml"), "no header here\r\n"));
    ASSERT_TRUE(spit_aged(in_folder("ctl.eml"), "From: a@x\r\nTo: b\x01@x\r\n\r\nx\r\n"));
    ASSERT_TRUE(spit(in_folder("note.txt"), "not mail"));
    pickup_pass_result r = pickup_pass(cfg, s, record_line);
    EXPECT_EQ(r.taken, 1);
    EXPECT_EQ(r.bad, 2);
    EXPECT_EQ(r.busy + r.failed, 0);

    std::vector<queue_entry> jobs = queue_scan();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].env.sender, "ann@example.org");
    ASSERT_EQ(jobs[0].env.rcpts.size(), 2u);
    EXPECT_EQ(jobs[0].env.rcpts[1].address, "hid@example.com");
    EXPECT_EQ(after_received(message_of(jobs[0].env.id)), k_net_queued);
    EXPECT_EQ(list_files(s.folder, ""), std::vector<std::string>{"note.txt"});

    EXPECT_EQ(slurp(in_badmail("bad.eml")), "no header here\r\n");
    EXPECT_NE(slurp(in_badmail("bad.bad")).find("Reason: the file does not begin with a header"),
              std::string::npos);
    EXPECT_NE(slurp(in_badmail("ctl.bad"))
                  .find("Reason: recipient b?@x refused: it contains a control character"),
              std::string::npos);

    std::vector<std::string> told = lines();
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[0].rfind("pickup: bad.eml moved to badmail: the file does not begin", 0), 0u);
    EXPECT_EQ(told[2], "pickup: accepted good.eml from <ann@example.org> to <bob@example.com>, "
                       "<hid@example.com> (" +
                           std::to_string(message_of(jobs[0].env.id).size()) + " bytes) as job " +
                           jobs[0].env.id);

    /* Nothing more to say on the next look; a second bad file of the same
       name keeps the first one's. */
    EXPECT_EQ(pickup_pass(cfg, s, record_line).taken, 0);
    EXPECT_EQ(lines().size(), 3u);
    ASSERT_TRUE(spit_aged(in_folder("bad.eml"), "\r\n"));
    EXPECT_EQ(pickup_pass(cfg, s, record_line).bad, 1);
    /* An empty file may be one a Linux writer has created and not yet
       filled (under Wine its open is not seen): left for half a minute. */
    ASSERT_TRUE(spit_aged(in_folder("empty.eml"), ""));
    EXPECT_EQ(pickup_pass(cfg, s, record_line).busy, 1);
    ASSERT_TRUE(spit_aged(in_folder("empty.eml"), "", 31));
    EXPECT_EQ(pickup_pass(cfg, s, record_line).bad, 1);
    EXPECT_NE(slurp(in_badmail("empty.bad")).find("Reason: the file is empty"), std::string::npos);
    EXPECT_EQ(slurp(in_badmail("bad.eml")), "no header here\r\n");
    EXPECT_EQ(slurp(in_badmail("bad-2.eml")), "\r\n");
    EXPECT_NE(slurp(in_badmail("bad-2.bad")).find("Reason: the file is empty"), std::string::npos);
}

TEST_F(Pickup, FileStillBeingWrittenIsLeftUntilItsWriterClosesAndItRests)
{
    HANDLE w = CreateFileA(in_folder("slow.eml").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_NEW, 0, nullptr);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    std::string text = k_net;
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(w, text.data(), 60, &n, nullptr));
    pickup_pass_result r = pickup_pass(cfg, s, record_line);
    EXPECT_EQ(r.busy, 1);
    EXPECT_EQ(r.taken + r.bad, 0);
    EXPECT_TRUE(queue_scan().empty());
    EXPECT_TRUE(file_exists(in_folder("slow.eml").c_str()));

    ASSERT_TRUE(WriteFile(w, text.data() + 60, static_cast<DWORD>(text.size() - 60), &n, nullptr));
    CloseHandle(w);
    /* Closed, but written a moment ago (a Linux writer under Wine is not
       seen holding it open): still left alone. */
    EXPECT_EQ(pickup_pass(cfg, s, record_line).busy, 1);
    ASSERT_TRUE(spit_aged(in_folder("slow.eml"), text));
    EXPECT_EQ(pickup_pass(cfg, s, record_line).taken, 1);
    std::vector<queue_entry> jobs = queue_scan();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(after_received(message_of(jobs[0].env.id)), k_net_queued);
    EXPECT_FALSE(file_exists(in_folder("slow.eml").c_str()));
}

TEST_F(Pickup, HostKilledAroundQueueingLosesNothing)
{
    struct {
        const char *point;
        size_t jobs_after_crash; /* the file is still there in every case */
    } const cases[] = {
        {"submit-torn", 0},   /* the job half written: absent */
        {"pickup-queued", 1}, /* queued, the file not yet deleted */
    };
    /* The child's module makes windows: when it is the first program to,
       the desktop process Wine starts for it inherits the child's output
       pipe and holds it open.  A window of ours starts that process first. */
    DestroyWindow(
        CreateWindowExA(0, "STATIC", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr));
    for (const auto &c : cases) {
        make_base();
        char why[256];
        ASSERT_TRUE(pickup_settings_load(cfg, s, why, sizeof why)) << why;
        ASSERT_TRUE(make_dirs(s.folder));
        ASSERT_TRUE(spit_aged(in_folder("m.eml"), k_net));
        std::string env = std::string("CORVANE_CRASH_AT=") + c.point, out;
        EXPECT_EQ(
            run_host("--base \"" + base + "\" run --headless --until-idle", env.c_str(), &out), 77)
            << c.point << ": " << out;
        ASSERT_TRUE(queue_open(&cfg)); /* as the next process would */
        EXPECT_EQ(queue_scan().size(), c.jobs_after_crash) << c.point;
        EXPECT_TRUE(file_exists(in_folder("m.eml").c_str())) << c.point;

        /* The next start takes the file again: one job more, whole. */
        EXPECT_EQ(pickup_pass(cfg, s, record_line).taken, 1) << c.point;
        std::vector<queue_entry> jobs = queue_scan();
        ASSERT_EQ(jobs.size(), c.jobs_after_crash + 1) << c.point;
        for (const queue_entry &q : jobs)
            EXPECT_EQ(after_received(message_of(q.env.id)), k_net_queued) << c.point;
        EXPECT_FALSE(file_exists(in_folder("m.eml").c_str())) << c.point;
    }
}

TEST_F(Pickup, WatcherTakesAFileDroppedWhileItRuns)
{
    char why[256];
    ASSERT_TRUE(pickup_start(&cfg, record_line, why, sizeof why)) << why;
    /* Written under another name and renamed in, as careful writers do;
       the change notification brings it in well before the rescan. */
    ASSERT_TRUE(spit(in_folder("drop.tmp"), k_net));
    ASSERT_TRUE(MoveFileA(in_folder("drop.tmp").c_str(), in_folder("drop.eml").c_str()));
    for (int i = 0; i < 100 && queue_scan().empty(); i++)
        Sleep(100);
    pickup_stop();
    ASSERT_EQ(queue_scan().size(), 1u);
    EXPECT_FALSE(file_exists(in_folder("drop.eml").c_str()));
    EXPECT_EQ(lines().front().rfind("pickup: watching " + std::string(s.folder), 0), 0u);
}
} // namespace
