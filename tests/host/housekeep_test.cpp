/*
 * housekeep_test.cpp - the general log rotated by size, old reports and
 * transcripts removed by age, and the settings that say how.
 */
#include <string>

#include "host/services/files.h"
#include "host/store/housekeep.h"
#include "hostfix.h"

namespace
{
struct HostHousekeep : base_dir_test {
    /* Age a file by days (its last write moved back). */
    void age(const std::string &p, int days)
    {
        HANDLE h = CreateFileA(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << p;
        FILETIME ft;
        GetSystemTimeAsFileTime(&ft);
        ULARGE_INTEGER t = {{ft.dwLowDateTime, ft.dwHighDateTime}};
        t.QuadPart -= static_cast<ULONGLONG>(days) * 86400ull * 10000000ull;
        ft.dwLowDateTime = t.LowPart;
        ft.dwHighDateTime = t.HighPart;
        SetFileTime(h, nullptr, nullptr, &ft);
        CloseHandle(h);
    }
};
} // namespace

TEST_F(HostHousekeep, TheLogRotatesBySizeKeepingNFiles)
{
    std::string log = path("general.log");
    /* Below the size nothing moves; at it, NAME.1 is the newest, the
       oldest beyond LOGKEEP goes. */
    ASSERT_TRUE(spit(log, std::string(99, 'a')));
    EXPECT_FALSE(log_rotate_if_due(log.c_str(), 100, 3));
    for (char round : {'b', 'c', 'd', 'e'}) {
        ASSERT_TRUE(spit(log, std::string(100, round)));
        EXPECT_TRUE(log_rotate_if_due(log.c_str(), 100, 3)) << round;
        EXPECT_FALSE(file_exists(log.c_str())) << round;
    }
    EXPECT_EQ(slurp(log + ".1"), std::string(100, 'e'));
    EXPECT_EQ(slurp(log + ".2"), std::string(100, 'd'));
    EXPECT_EQ(slurp(log + ".3"), std::string(100, 'c'));
    EXPECT_FALSE(file_exists((log + ".4").c_str()));
    /* 0: never */
    ASSERT_TRUE(spit(log, std::string(5000, 'f')));
    EXPECT_FALSE(log_rotate_if_due(log.c_str(), 0, 3));
}

TEST_F(HostHousekeep, OldReportsAndTranscriptsGoTheLogRotatesAfterAWalk)
{
    make_base("KEEPREPORTS : 7d\nKEEPTRANSCRIPTS : 2d\nLOGSIZE : 1K\nLOGKEEP : 2\n[CorvaneC]\n"
              "Logfile : general.log\nSession_Logging : logs\n");
    EXPECT_EQ(cfg.report_max_age, 7 * 86400);
    EXPECT_EQ(cfg.transcript_max_age, 2 * 86400);
    EXPECT_EQ(cfg.log_max_bytes, 1024);
    EXPECT_EQ(cfg.log_keep, 2);
    EXPECT_EQ(std::string(cfg.module_log), path("general.log"));
    EXPECT_EQ(std::string(cfg.transcripts), path("logs"));
    CreateDirectoryA(path("logs").c_str(), nullptr);
    const struct {
        std::string file;
        int days;
        bool stays;
    } files[] = {
        {std::string(cfg.reports) + "\\old-01.eml", 8, false},
        {std::string(cfg.reports) + "\\old-01.eml.undelivered", 8, false},
        {std::string(cfg.reports) + "\\new-01.eml", 6, true},
        {path("logs\\CV000001.log"), 3, false},
        {path("logs\\CV000002.log"), 1, true},
        {path("logs\\other.log"), 30, true}, /* not a transcript */
    };
    for (const auto &f : files) {
        ASSERT_TRUE(spit(f.file, "x"));
        age(f.file, f.days);
    }
    ASSERT_TRUE(spit(path("general.log"), std::string(2000, 'l')));
    housekeeping_after_walk(cfg);
    for (const auto &f : files)
        EXPECT_EQ(file_exists(f.file.c_str()), f.stays) << f.file;
    EXPECT_TRUE(file_exists(path("general.log.1").c_str()));
}

TEST(HostHousekeepSettings, SizesAndSoundDefaults)
{
    const struct {
        const char *text;
        int64_t bytes;
    } sizes[] = {{"10M", 10 << 20}, {"512K", 512 << 10}, {"512 kb", 512 << 10},
                 {"2g", 2LL << 30}, {"4096", 4096},      {"0", 0},
                 {"", -1},          {"10X", -1},         {"-1M", -1},
                 {"1M2", -1},       {"99999999999G", -1}};
    for (const auto &s : sizes)
        EXPECT_EQ(parse_size(s.text), s.bytes) << s.text;
    host_config c;
    EXPECT_EQ(c.log_max_bytes, 10 << 20);
    EXPECT_EQ(c.log_keep, 5);
    EXPECT_EQ(c.report_max_age, 30 * 86400);
    EXPECT_EQ(c.transcript_max_age, 14 * 86400);
}
