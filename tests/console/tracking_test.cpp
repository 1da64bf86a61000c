/*
 * tracking_test.cpp - with allocation tracking on (AMAENABLE=yes, set
 * before the process starts): the tags of console lines and setting texts,
 * and a clean unfreed-memory report after init and shutdown.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "config/settings.h"
#include "fixtures/testhost.h"
#include "entry/exports.h"
#include "module/host.h"
#include "module/module.h"
#include "support/alloc.h"
#include "ui/console.h"

namespace
{
struct tag_counts {
    unsigned text, node, part_text, part_node;
};

tag_counts console_tags()
{
    return {tracked_live(6800), tracked_live(6801), tracked_live(6802), tracked_live(6803)};
}

TEST(tracking, console_lines_carry_their_tags)
{
    ASSERT_TRUE(tracking_enabled());
    console_clear();
    struct {
        const char *text;
        tag_counts after;
    } steps[] = {
        {"abc", {0, 0, 1, 1}},   /* unfinished line: its text and node */
        {"def\n", {1, 0, 0, 1}}, /* completed: a finished text, the node keeps its tag */
        {"x\n", {2, 1, 0, 1}},   /* a finished line of its own */
        {"y", {2, 1, 1, 2}},     /* unfinished again */
        {"z", {2, 1, 1, 2}},     /* continued: the text is replaced, not added */
    };
    for (auto &s : steps) {
        console_printf("%s", s.text);
        tag_counts c = console_tags();
        EXPECT_EQ(c.text, s.after.text) << s.text;
        EXPECT_EQ(c.node, s.after.node) << s.text;
        EXPECT_EQ(c.part_text, s.after.part_text) << s.text;
        EXPECT_EQ(c.part_node, s.after.part_node) << s.text;
    }
    /* Trimming releases text and node together. */
    for (int i = 0; i < 150; i++)
        console_printf("line %d\n", i);
    EXPECT_EQ(console_list()->count, 100);
    tag_counts c = console_tags();
    EXPECT_EQ(c.text + c.part_text, 100u);
    EXPECT_EQ(c.node + c.part_node, 100u);
    console_clear();
    c = console_tags();
    EXPECT_EQ(c.text + c.node + c.part_text + c.part_node, 0u);
}

TEST(tracking, init_then_shutdown_reports_nothing)
{
    ASSERT_TRUE(tracking_enabled());
    g_module_instance = GetModuleHandleA(nullptr);
    test_host &h = test_host::get();
    h.reset();
    std::string dir = make_temp_dir("cvtrack");
    h.base_dir = dir;
    ASSERT_TRUE(write_file(dir + "\\CORVANE.INI",
                           "[GENERAL]\nMyName: example.org\n[CorvaneC]\nHost: first\n"
                           "Host: mx.example.org\nHELO: relay\nFailfile: fail.txt\n"
                           "Scratch: s\nLogfile: cv.log\nLogfile: cv2.log\n"));
    char info[256] = {};
    ASSERT_EQ(cpmi_init("", h.block_ptr(), info), 1);
    for (int tag = 4000; tag <= 4005; tag++)
        EXPECT_EQ(tracked_live(static_cast<uint16_t>(tag)), 1u) << tag;
    EXPECT_EQ(tracked_live(6808), 1u);

    ASSERT_EQ(cpmi_shutdown(0), 1);
    EXPECT_EQ(read_file(dir + "\\CORVANEC.UMR"),
              "Corvane SMTP Relay Client unfreed memory report\r\n\r\n");

    free_settings();
    for (int tag = 4000; tag <= 4005; tag++)
        EXPECT_EQ(tracked_live(static_cast<uint16_t>(tag)), 0u) << tag;
}
} // namespace
