/*
 * console_test.cpp - console lines: continuation, CR/LF rules, limits, the
 * bound of 100 lines and what the pane's list control is sent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "console_util.h"
#include "fixtures/testhost.h"
#include "module/host.h"
#include "module/module.h"
#include "recorder.h"
#include "ui/console.h"

namespace
{
struct console_case {
    const char *name;
    std::vector<std::string> calls; /* each printed with "%s" */
    std::vector<std::string> lines;
    bool unfinished;
};

const console_case k_cases[] = {
    {"continued line", {"abc", "def\n"}, {"abcdef"}, false},
    {"unfinished after a finished line", {"one\ntwo"}, {"one", "two"}, true},
    {"unfinished line completed", {"one\ntwo", " three\n"}, {"one", "two three"}, false},
    {"several lines in one call", {"a\nb\nc\n"}, {"a", "b", "c"}, false},
    {"CR LF ends the line", {"abc\r\n"}, {"abc"}, false},
    {"CR then text overwrites", {"abc\rxy\n"}, {"xy"}, false},
    {"CR CR LF is an empty line", {"abc\r\r\n"}, {""}, false},
    {"LF alone is an empty line", {"\n"}, {""}, false},
    {"trailing CR adds nothing", {"abc\r"}, {}, false},
    {"trailing CR then LF is an empty line", {"abc\r", "\n"}, {""}, false},
    {"CR inside a continued line", {"abc", "\rxy\n"}, {"xy"}, false},
    {"line cut at 255 characters", {std::string(300, 'x') + "\n"}, {std::string(255, 'x')}, false},
    {"carried line and text cut at 1023 bytes",
     {std::string(200, 'a'), std::string(1000, 'b') + "\n"},
     {std::string(200, 'a') + std::string(55, 'b')},
     true},
};

/* Names, not bytes, in test listings. */
void PrintTo(const console_case &c, std::ostream *os)
{
    *os << c.name;
}

class console_cases : public ::testing::TestWithParam<console_case>
{
  protected:
    void SetUp() override
    {
        g_status_window = nullptr;
        console_clear();
        test_host::get().reset();
        ASSERT_EQ(host_attach(test_host::get().block_ptr()), 1);
        host_take_extras(test_host::get().extras_ptr());
    }
    void TearDown() override
    {
        console_clear();
        host_detach();
    }
};

TEST_P(console_cases, lines_and_flag)
{
    const console_case &c = GetParam();
    for (const std::string &call : c.calls)
        console_printf("%s", call.c_str());
    EXPECT_EQ(console_lines(), c.lines);
    EXPECT_EQ(console_unfinished(), c.unfinished);
    /* The host is handed each line once, when it is finished. */
    std::vector<std::string> finished = c.lines;
    if (c.unfinished)
        finished.pop_back();
    EXPECT_EQ(test_host::get().console_lines, finished);
}

INSTANTIATE_TEST_SUITE_P(table, console_cases, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<console_case> &i) {
                             std::string n = i.param.name;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

class console_window : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_status_window = nullptr;
        console_clear();
    }
    void TearDown() override
    {
        g_status_window = nullptr;
        console_clear();
    }
};

TEST_F(console_window, flag_set_by_unfinished_text_and_cleared_by_its_end)
{
    console_printf("abc");
    EXPECT_TRUE(console_unfinished());
    console_printf("def\n");
    EXPECT_FALSE(console_unfinished());
}

TEST_F(console_window, result_counts_only_this_calls_format)
{
    EXPECT_EQ(console_printf("%d-%s", 42, "x"), 4);
    EXPECT_EQ(console_printf(" %s\n", "done"), 6);
    EXPECT_EQ(console_lines(), std::vector<std::string>{"42-x done"});
}

TEST_F(console_window, lines_before_the_pane_are_kept_and_nothing_is_sent)
{
    recorder_pane rec;
    for (int i = 0; i < 5; i++)
        console_printf("early %d\n", i);
    EXPECT_TRUE(rec.console_messages().empty());
    EXPECT_EQ(console_list()->count, 5);

    g_status_window = rec.pane;
    console_printf("late\n");
    auto msgs = rec.console_messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].msg, static_cast<UINT>(LM_SHOWITEM_MSG));
    EXPECT_EQ(console_lines().front(), "early 0");
}

TEST_F(console_window, hundred_and_first_line_drops_the_first_and_resets_the_control)
{
    recorder_pane rec;
    g_status_window = rec.pane;
    for (int i = 1; i <= 100; i++)
        console_printf("line %d\n", i);
    auto msgs = rec.console_messages();
    ASSERT_EQ(msgs.size(), 100u);
    for (auto &m : msgs) {
        EXPECT_EQ(m.msg, static_cast<UINT>(LM_SHOWITEM_MSG));
        EXPECT_EQ(m.wp, 1u);
    }
    rec.clear();

    console_printf("line %d\n", 101);
    msgs = rec.console_messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].msg, static_cast<UINT>(LM_RESET_MSG));
    EXPECT_EQ(msgs[0].wp, 0u);
    EXPECT_EQ(msgs[0].lp, 0);
    EXPECT_EQ(msgs[1].msg, static_cast<UINT>(LM_SHOWITEM_MSG));
    EXPECT_EQ(msgs[1].wp, 1u);
    EXPECT_EQ(msgs[1].lp, reinterpret_cast<LPARAM>(console_list()->last));

    auto lines = console_lines();
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_EQ(lines.front(), "line 2");
    EXPECT_EQ(lines.back(), "line 101");
    EXPECT_EQ(console_list()->first->ordinal, 1);
    EXPECT_EQ(console_list()->last->ordinal, 100);
}

TEST_F(console_window, one_call_past_the_bound_trims_once_after_all_its_lines)
{
    recorder_pane rec;
    g_status_window = rec.pane;
    for (int i = 1; i <= 99; i++)
        console_printf("line %d\n", i);
    rec.clear();
    console_printf("%s", "a\nb\nc\n");
    auto msgs = rec.console_messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].msg, static_cast<UINT>(LM_RESET_MSG));
    EXPECT_EQ(console_lines().front(), "line 3");
}

TEST_F(console_window, writer_on_another_thread_sends_without_holding_the_lock)
{
    /* The control takes the console lock on the pane's thread; a writer
       that kept it across its sends would never get an answer. */
    recorder_pane rec;
    rec.take_console_lock(true);
    g_status_window = rec.pane;
    static std::atomic<bool> done; /* outlives a detached writer */
    done = false;
    std::thread writer([] {
        for (int i = 1; i <= 150; i++)
            console_printf("bg %d\n", i);
        done = true;
    });
    bool finished = pump_until([] { return done.load(); }, 10000);
    if (!finished) {
        writer.detach(); /* stuck in a send: nothing to join */
        FAIL() << "the writer never got its sends answered";
    }
    writer.join();
    EXPECT_EQ(rec.console_messages().size(), 150u + 50u);
    EXPECT_EQ(console_lines().back(), "bg 150");
}

TEST_F(console_window, writers_on_several_threads_keep_whole_lines)
{
    /* The lock keeps the list and the bound consistent under contention. */
    std::vector<std::thread> writers;
    for (int id = 0; id < 4; id++)
        writers.emplace_back([id] {
            for (int i = 0; i < 300; i++)
                console_printf("t%d-%d\n", id, i);
        });
    for (auto &w : writers)
        w.join();
    auto lines = console_lines();
    ASSERT_EQ(lines.size(), 100u);
    for (auto &l : lines)
        EXPECT_EQ(l[0], 't') << l;
    EXPECT_EQ(console_list()->count, 100);
}
} // namespace
