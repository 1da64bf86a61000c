/*
 * mode_test.cpp - whether tracking is on, decided once from AMAENABLE.
 * CMakeLists.txt runs this program once per AMAENABLE value, with
 * --expect-tracking=0 or 1 saying what that value must give.
 */
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/alloc.h"

namespace
{
bool g_expected;
bool expected()
{
    return g_expected;
}

size_t block_size(void *p)
{
#ifdef _WIN32
    return _msize(p);
#else
    return malloc_usable_size(p);
#endif
}

TEST(AllocatorMode, FollowsAmaenable)
{
    EXPECT_EQ(tracking_enabled(), expected());
}

/* Tracking off: the plain heap, no prefix, nothing counted, no report;
   a block is interchangeable with malloc's.  (Natively ASan catches a
   pointer that is not the start of a heap block.)  Tracking on: counted,
   and the report is written. */
TEST(AllocatorMode, BlocksAndReportMatchTheMode)
{
    std::string path = ::testing::TempDir() + "cv_alloc_mode_report.txt";
    std::remove(path.c_str());
    if (expected()) {
        void *p = tracked_alloc(24, 4002);
        EXPECT_EQ(tracked_live(4002), 1u);
        EXPECT_EQ(write_unfreed_report(path.c_str(), "title", nullptr, 0), 1);
        tracked_free(p);
        EXPECT_EQ(tracked_live(4002), 0u);
        std::remove(path.c_str());
        return;
    }
    void *p = tracked_alloc(24, 4002);
    ASSERT_TRUE(p);
    EXPECT_GE(block_size(p), 24u);
#ifdef _WIN32
    EXPECT_EQ(block_size(p), 24u);
#endif
    std::free(p);
    char *s = tracked_strdup("", 4002);
    ASSERT_TRUE(s);
    EXPECT_EQ(s[0], 0);
    EXPECT_GE(block_size(s), 1u);
    std::free(s);
    tracked_free(std::malloc(10));
    EXPECT_EQ(tracked_live(4002), 0u);

    void *live = tracked_alloc(8, 4002);
    void *live2 = tracked_alloc(8, 4002);
    EXPECT_EQ(write_unfreed_report(path.c_str(), "title", nullptr, 0), 0);
    FILE *f = std::fopen(path.c_str(), "r");
    EXPECT_EQ(f, nullptr);
    if (f)
        std::fclose(f);
    tracked_free(live);
    tracked_free(live2);
}
} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; i++)
        if (std::string(argv[i]) == "--expect-tracking=1")
            g_expected = true;
    return RUN_ALL_TESTS();
}
