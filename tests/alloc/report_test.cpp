/*
 * report_test.cpp - the tracked allocator with tracking on (AMAENABLE=yes
 * in this test's environment): live counts per tag and the unfreed-memory
 * report.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/alloc.h"

namespace
{
// Returns the whole file, or "<missing>" if it can't be opened, so a report that was never written
// differs from an empty one. Text mode turns CRLF into a bare newline on Windows, which lets one
// expected string serve everywhere.
std::string read_text(const std::string &path)
{
    std::string out;
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return "<missing>";
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

// Owns the blocks it allocates and frees them on leaving scope, even when a failed assertion ends
// the test early. The counts outlive a test, so a block left behind would upset later ones that
// expect zero.
struct live_blocks {
    std::vector<void *> blocks;
    void add(uint16_t tag, int n)
    {
        for (int i = 0; i < n; i++)
            blocks.push_back(tracked_alloc(16, tag));
    }
    ~live_blocks()
    {
        for (void *p : blocks)
            tracked_free(p);
    }
};

TEST(TrackedAllocator, IsOn)
{
    // The tests below count on tracking; a failure here points to the environment, not to the
    // counting.
    ASSERT_TRUE(tracking_enabled());
}

TEST(TrackedAllocator, CountsFollowAllocAndFree)
{
    EXPECT_EQ(tracked_live(4002), 0u);
    void *a = tracked_alloc(10, 4002);
    void *b = tracked_calloc(40, 4002);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u); /* malloc's alignment kept */
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(static_cast<unsigned char *>(b)[i], 0) << i;
    EXPECT_EQ(tracked_live(4002), 2u);
    tracked_free(a);
    EXPECT_EQ(tracked_live(4002), 1u);
    // Freeing null must leave the count at 1.
    tracked_free(nullptr);
    EXPECT_EQ(tracked_live(4002), 1u);
    tracked_free(b);
    EXPECT_EQ(tracked_live(4002), 0u);
}

TEST(TrackedAllocator, StrdupCopiesUnderItsTag)
{
    // An empty string still gets a counted block of its own, hence 2 live blocks below.
    char *empty = tracked_strdup("", 13803);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty[0], 0);
    char *text = tracked_strdup("smtp.example.net", 13803);
    ASSERT_TRUE(text);
    EXPECT_STREQ(text, "smtp.example.net");
    EXPECT_EQ(tracked_live(13803), 2u);
    tracked_free(empty);
    tracked_free(text);
    EXPECT_EQ(tracked_live(13803), 0u);
}

TEST(TrackedAllocator, ReportListsTagsOverTheThresholdThatAreNotSkipped)
{
    live_blocks live;
    // Tags 0 and 65535 are the two ends of uint16_t.
    live.add(0, 2);
    live.add(100, 3);
    live.add(4002, 2);
    live.add(6808, 1);
    live.add(65535, 5);
    const char *const title = "Corvane SMTP Relay Client unfreed memory report";
    const std::string l0 = "Allocator ID=0 left 2 unfreed instances.\n";
    const std::string l100 = "Allocator ID=100 left 3 unfreed instances.\n";
    const std::string l4002 = "Allocator ID=4002 left 2 unfreed instances.\n";
    const std::string l6808 = "Allocator ID=6808 left 1 unfreed instances.\n";
    const std::string l65535 = "Allocator ID=65535 left 5 unfreed instances.\n";
    // The list ends at -1, not at 0, because 0 is a valid tag.
    static const int skip_4002_0[] = {4002, 0, -1};
    static const int skip_none[] = {-1};
    // A tag is listed only if its count is above the threshold: 6808 with one block shows at 0 but
    // not at 1, and at 5 even the five blocks of 65535 drop out, leaving the title alone.
    const struct {
        const int *skip;
        unsigned threshold;
        std::string lines;
    } cases[] = {
        {nullptr, 1, l0 + l100 + l4002 + l65535},
        {nullptr, 0, l0 + l100 + l4002 + l6808 + l65535},
        {skip_none, 1, l0 + l100 + l4002 + l65535},
        {nullptr, 2, l100 + l65535},
        {skip_4002_0, 1, l100 + l65535},
        {nullptr, 5, ""},
    };
    std::string path = ::testing::TempDir() + "cv_alloc_report.txt";
    int i = 0;
    for (auto &c : cases) {
        // The result is 1 even when no tag is listed. The path is reused, so the exact comparison
        // also shows that each report replaces the last.
        EXPECT_EQ(write_unfreed_report(path.c_str(), title, c.skip, c.threshold), 1);
        EXPECT_EQ(read_text(path), std::string(title) + "\n\n" + c.lines) << "case " << i;
        i++;
    }
    std::remove(path.c_str());
}

TEST(TrackedAllocator, ReportToAnUncreatableFileFails)
{
    // The parent directories don't exist, so the file can't be created.
    std::string path = ::testing::TempDir() + "no-such-dir/sub/report.txt";
    EXPECT_EQ(write_unfreed_report(path.c_str(), "t", nullptr, 1), 0);
}
} // namespace
