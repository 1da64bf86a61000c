/*
 * poll_test.cpp - the poll thread with a short interval: timing of due
 * polls, forced polls, paused and inactive polls, and the status line.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "config/settings.h"
#include "entry/exports.h"
#include "console_util.h"
#include "module/module.h"
#include "recorder.h"
#include "relay/poll.h"
#include "relay/relay.h"
#include "version.h"

namespace
{
struct walk {
    local_time_t at;  /* when the walk started */
    local_time_t due; /* the poll time it was due at */
};

std::mutex g_mu;
std::vector<walk> g_walks;
std::atomic<bool> g_done;

void record_walk()
{
    std::lock_guard<std::mutex> guard(g_mu);
    g_walks.push_back({local_now(), g_next_poll_time.load()});
}

std::vector<walk> walks()
{
    std::lock_guard<std::mutex> guard(g_mu);
    return g_walks;
}

DWORD WINAPI thread_body(LPVOID)
{
    poll_thread_main();
    g_done = true;
    return 0;
}

std::string idle_text(local_time_t t)
{
    char b[64];
    format_idle_text(b, sizeof b, t);
    return b;
}

class poll_thread : public ::testing::Test
{
  protected:
    HANDLE thread = nullptr;

    void SetUp() override
    {
        g_module_instance = GetModuleHandleA(nullptr);
        reset_settings();
        g_settings.poll = 2;
        g_active = 1;
        g_paused = 0;
        g_forced_poll = 0;
        g_status_window = nullptr;
        console_clear();
        {
            std::lock_guard<std::mutex> guard(g_mu);
            g_walks.clear();
        }
        poll_set_service_hook(record_walk);
        poll_clear_stop();
        g_done = false;
    }

    void start() { thread = CreateThread(nullptr, 0, thread_body, nullptr, 0, nullptr); }

    void TearDown() override
    {
        poll_request_stop();
        if (thread) {
            /* The thread may be sending to a window of this thread. */
            EXPECT_TRUE(pump_until([] { return g_done.load(); }, 5000));
            WaitForSingleObject(thread, 5000);
            CloseHandle(thread);
        }
        poll_set_service_hook(nullptr);
        g_status_window = nullptr;
        g_active = 1;
        g_paused = 0;
        g_forced_poll = 0;
        reset_settings();
        console_clear();
    }
};

TEST_F(poll_thread, banner_then_polls_strictly_after_the_due_second)
{
    local_time_t started = local_now();
    start();
    ASSERT_TRUE(pump_until([] { return walks().size() >= 2; }, 12000));
    auto w = walks();
    for (auto &x : w)
        EXPECT_GT(x.at, x.due);
    /* The first poll comes one interval after the start, not at once. */
    EXPECT_GE(w[0].at, started + 3);
    /* The interval runs from the end of one poll, tested once a second. */
    EXPECT_GE(w[1].at - w[0].at, 3);

    auto lines = console_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Corvane Transport System, SMTP Relay Client Module v" CV_VERSION_TEXT ",");
    EXPECT_FALSE(lines[1].empty());
    EXPECT_EQ(lines[2], "");
}

TEST_F(poll_thread, forced_poll_walks_within_a_second_and_reschedules)
{
    recorder_pane rec;
    g_status_window = rec.pane;
    g_settings.poll = 100;
    apply_setting("CORVANEC", "HOST", "mx.example.org");
    start();
    ASSERT_TRUE(pump_until([&] { return !rec.status_texts().empty(); }, 3000));
    EXPECT_EQ(rec.status_texts()[0], "mx.example.org");

    local_time_t forced_at = local_now();
    g_forced_poll = 1;
    ASSERT_TRUE(pump_until([] { return !walks().empty(); }, 2500));
    ASSERT_TRUE(pump_until([&] { return rec.status_texts().size() >= 3; }, 2000));
    auto w = walks();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_LE(w[0].at - forced_at, 2);
    EXPECT_EQ(g_forced_poll.load(), 0);
    local_time_t next = g_next_poll_time.load();
    EXPECT_GE(next, w[0].at + 100);
    EXPECT_LE(next, w[0].at + 101);

    auto texts = rec.status_texts();
    EXPECT_EQ(texts[1], "*Active*");
    EXPECT_EQ(texts[2], idle_text(next));
}

TEST_F(poll_thread, forced_poll_while_paused_reschedules_without_a_walk)
{
    recorder_pane rec;
    g_status_window = rec.pane;
    g_settings.poll = 100;
    g_paused = 1;
    start();
    ASSERT_TRUE(pump_until([&] { return !rec.status_texts().empty(); }, 3000));
    local_time_t first_due = g_next_poll_time.load();
    pump_until([] { return false; }, 1100); /* let the clock pass one second */

    g_forced_poll = 1;
    ASSERT_TRUE(pump_until([&] { return g_next_poll_time.load() != first_due; }, 2500));
    ASSERT_TRUE(pump_until([&] { return rec.status_texts().size() >= 3; }, 2000));
    EXPECT_TRUE(walks().empty());
    EXPECT_EQ(g_forced_poll.load(), 0);
    auto texts = rec.status_texts();
    EXPECT_EQ(texts[1], "*Active*");
    EXPECT_EQ(texts[2], "Paused"); /* no walk is coming: no poll time is promised */
}

TEST_F(poll_thread, a_forced_poll_wakes_the_thread_without_waiting_for_its_check)
{
    /* Checks a minute apart: only the wake-up can start the walk in time. */
    poll_set_check_interval(60000);
    g_settings.poll = 100;
    start();
    ASSERT_TRUE(pump_until([] { return !console_lines().empty(); }, 3000));
    pump_until([] { return false; }, 200); /* into its wait */
    cpmi_state(1, SC_FORCE_POLL);
    EXPECT_TRUE(pump_until([] { return !walks().empty(); }, 5000));
    poll_set_check_interval(0);
}

TEST_F(poll_thread, a_refused_setting_stops_the_walks_and_says_so_once)
{
    apply_setting("CORVANEC", "SERVER_PORT", "98237");
    g_settings.poll = 100;
    start();
    for (int i = 0; i < 2; i++) {
        g_forced_poll = 1;
        local_time_t due = g_next_poll_time.load();
        ASSERT_TRUE(pump_until([&] { return g_next_poll_time.load() != due; }, 3000));
    }
    EXPECT_TRUE(walks().empty());
    int said = 0;
    for (const std::string &l : console_lines())
        said += l == "Not relaying: mend SERVER_PORT in CORVANE.INI (see the warning above).";
    EXPECT_EQ(said, 1);
}

TEST_F(poll_thread, activation_changes_show_offline_and_the_idle_text)
{
    recorder_pane rec;
    g_status_window = rec.pane;
    start();
    ASSERT_TRUE(pump_until([&] { return !rec.status_texts().empty(); }, 3000));

    g_active = 0;
    ASSERT_TRUE(pump_until([&] { return rec.status_texts().back() == "Offline"; }, 2000));

    /* Inactive, due polls still move the poll time on, without a walk. */
    local_time_t due = g_next_poll_time.load();
    ASSERT_TRUE(pump_until([&] { return g_next_poll_time.load() > due; }, 6000));
    g_settings.poll = 100;
    due = g_next_poll_time.load();
    ASSERT_TRUE(pump_until([&] { return g_next_poll_time.load() > due + 50; }, 6000));
    ASSERT_TRUE(pump_until([&] { return rec.status_texts().back() == "Offline"; }, 2000));
    EXPECT_TRUE(walks().empty());

    g_active = 1;
    ASSERT_TRUE(pump_until(
        [&] { return rec.status_texts().back().compare(0, 16, "Idle: next poll ") == 0; }, 2000));
    EXPECT_EQ(rec.status_texts().back(), idle_text(g_next_poll_time.load()));
}

/* Paused, no walk comes: the line says so instead of promising a poll
   time, and going on again shows the idle text. Inactive wins. */
TEST_F(poll_thread, pausing_shows_paused_and_going_on_the_idle_text)
{
    recorder_pane rec;
    g_status_window = rec.pane;
    start();
    ASSERT_TRUE(pump_until([&] { return !rec.status_texts().empty(); }, 3000));

    g_paused = 1;
    ASSERT_TRUE(pump_until([&] { return rec.status_texts().back() == "Paused"; }, 2000));
    g_active = 0;
    ASSERT_TRUE(pump_until([&] { return rec.status_texts().back() == "Offline"; }, 2000));
    g_active = 1;
    ASSERT_TRUE(pump_until([&] { return rec.status_texts().back() == "Paused"; }, 2000));
    g_paused = 0;
    ASSERT_TRUE(pump_until(
        [&] { return rec.status_texts().back().compare(0, 16, "Idle: next poll ") == 0; }, 2000));
}

TEST(idle_text, hour_unpadded_minute_and_second_two_digits)
{
    local_parts p{2024, 1, 5, 9, 5, 7};
    EXPECT_EQ(idle_text(local_join(p)), "Idle: next poll 9:05:07");
    p.hour = 23;
    p.minute = 59;
    p.second = 0;
    EXPECT_EQ(idle_text(local_join(p)), "Idle: next poll 23:59:00");
}
} // namespace
