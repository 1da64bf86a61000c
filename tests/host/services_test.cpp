/*
 * services_test.cpp - the host interface block and the services behind
 * it: slots, host_info, paths, dates, INI section replacement, Base64.
 */
#include <cstdlib>
#include <cstring>

#include "host/services/files.h"
#include "host/services/localtime.h"
#include "host/services/services.h"
#include "hostfix.h"

namespace
{
struct HostServices : base_dir_test {
};
} // namespace

TEST_F(HostServices, BlockHoldsEveryServiceAndRecordingStubs)
{
    unsigned char block[HOST_BLOCK_SIZE];
    host_build_block(block);
    EXPECT_EQ(host_block_get(block, HS_HOST_INFO), reinterpret_cast<void *>(&svc_host_info));
    EXPECT_EQ(host_block_get(block, HS_EXPAND_PATH), reinterpret_cast<void *>(&svc_expand_path));
    for (int k = 0; k < HOST_BLOCK_SERVICES; k++)
        ASSERT_NE(host_block_get(block, k), nullptr) << k;

    /* A slot the module has no business calling records the call and
       returns 0, whatever it was given. */
    int before = host_unexpected_calls(nullptr, 0);
    typedef intptr_t(CV_CDECL * any_fn)(int, int, int);
    any_fn stray = reinterpret_cast<any_fn>(host_block_get(block, 100));
    EXPECT_EQ(stray(1, 2, 3), 0);
    int calls[64];
    int n = host_unexpected_calls(calls, 64);
    ASSERT_EQ(n, before + 1);
    EXPECT_EQ(calls[n - 1], 100);
}

TEST_F(HostServices, HostInfo)
{
    g_host.main_window = reinterpret_cast<HWND>(0x1234);
    EXPECT_STREQ(reinterpret_cast<const char *>(svc_host_info(HI_MAIL_DOMAIN)), "example.org");
    EXPECT_STREQ(reinterpret_cast<const char *>(svc_host_info(HI_BASE_DIR)), cfg.base);
    EXPECT_EQ(svc_host_info(HI_DIALOG_OWNER), 0x1234);
    EXPECT_EQ(svc_host_info(99), 0);
    g_host.main_window = nullptr;
}

TEST_F(HostServices, ExpandPathIsBoundedTo128Bytes)
{
    char out[128 + 16];
    svc_expand_path(out, "ETRN.DAT");
    EXPECT_EQ(std::string(out), std::string(cfg.base) + "\\ETRN.DAT");
    svc_expand_path(out, "sub\\..\\log.txt");
    EXPECT_EQ(std::string(out), std::string(cfg.base) + "\\log.txt");
    memset(out, '#', sizeof out);
    svc_expand_path(out, (std::string(140, 'p') + ".txt").c_str());
    EXPECT_STREQ(out, "");
    EXPECT_EQ(out[1], '#');
}

TEST_F(HostServices, DatesCarryTheLocalZone)
{
    char a[128], b[128];
    svc_format_date(0, a, 0);
    EXPECT_EQ(svc_date_text(b), b);
    EXPECT_STREQ(a, b);
    /* The offset is the system's zone (the clock stands in winter). */
    TIME_ZONE_INFORMATION tz;
    DWORD kind = GetTimeZoneInformation(&tz);
    int off = -static_cast<int>(
        tz.Bias + (kind == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias : tz.StandardBias));
    char expect[8];
    snprintf(expect, sizeof expect, "%c%02d%02d", off < 0 ? '-' : '+', abs(off) / 60,
             abs(off) % 60);
    EXPECT_EQ(std::string(a).substr(strlen(a) - 5), expect) << a;
    date_record d;
    svc_get_date_time(&d);
    SYSTEMTIME st;
    GetLocalTime(&st);
    EXPECT_EQ(d.year, st.wYear % 100);
    EXPECT_EQ(d.month, st.wMonth);
}

TEST_F(HostServices, IniReplaceSectionKeepsOtherSections)
{
    std::string ini = "[GENERAL]\r\nMYNAME : example.org\r\n\r\n[CorvaneC]\r\nHost : "
                      "old\r\n\r\n[Later]\r\nX : 1\r\n";
    ASSERT_TRUE(spit(path("CORVANE.INI"), ini));
    ASSERT_TRUE(spit(path("CVCONFIG.$$$"), "Host : new.example\nPoll : 45\n"));
    EXPECT_EQ(svc_ini_replace_section("[CorvaneC]", path("CVCONFIG.$$$").c_str()), 1);
    EXPECT_EQ(slurp(path("CORVANE.INI")),
              "[GENERAL]\r\nMYNAME : example.org\r\n\r\n[CorvaneC]\r\nHost : new.example\r\nPoll : "
              "45\r\n\r\n"
              "[Later]\r\nX : 1\r\n");
    /* No temporary file is left, and a missing body file changes nothing. */
    EXPECT_TRUE(list_files(cfg.base, ".tmp").empty());
    EXPECT_EQ(svc_ini_replace_section("[CorvaneC]", path("missing.$$$").c_str()), 0);
    EXPECT_NE(slurp(path("CORVANE.INI")).find("new.example"), std::string::npos);
}

TEST_F(HostServices, Base64Results)
{
    char text[16], back[16];
    EXPECT_NE(svc_base64_encode(text, "user", 4), 0);
    EXPECT_STREQ(text, "dXNlcg==");
    EXPECT_EQ(svc_base64_decode(back, text, 0), 4);
    EXPECT_STREQ(back, "user");
    EXPECT_EQ(svc_base64_decode(back, "", 0), 0);
    EXPECT_LT(svc_base64_decode(back, "dXNlcg=", 0), 0);
    EXPECT_LT(svc_base64_decode(back, "dX*lcg==", 0), 0);
}

TEST_F(HostServices, ShowHelpOpensOneHelpWindow)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "no display";
    svc_show_help(512, 61, 0);
    svc_show_help(512, 61, 0); /* a second call brings the same window forward */
    int windows = 0;
    HWND help = nullptr;
    for (HWND w = FindWindowExA(nullptr, nullptr, "CorvaneHelp", nullptr); w;
         w = FindWindowExA(nullptr, w, "CorvaneHelp", nullptr)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid == GetCurrentProcessId()) {
            windows++;
            help = w;
        }
    }
    ASSERT_EQ(windows, 1);
    EXPECT_TRUE(IsWindowVisible(help));
    char text[4096];
    GetDlgItemTextA(help, 1, text, sizeof text);
    EXPECT_NE(strstr(text, "Smart host name"), nullptr);
    EXPECT_NE(strstr(text, "[CorvaneC]"), nullptr);
    DestroyWindow(help);
}

/* Asked from a dialog, the help window opens beside it, not over it. */
TEST_F(HostServices, HelpOpensBesideTheWindowThatAsked)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "no display";
    RECT work;
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    /* At the left of the screen (help to its right) and at the right (to
       its left); narrow enough that the help window fits beside it on a
       screen 1024 pixels wide. */
    for (int x : {0, static_cast<int>(work.right - 300)}) {
        HWND asker = CreateWindowExA(0, "STATIC", "asker", WS_POPUP | WS_VISIBLE, x, 40, 300, 300,
                                     nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(asker, nullptr);
        SetActiveWindow(asker);
        svc_show_help(512, 61, 0);
        HWND help = FindWindowA("CorvaneHelp", nullptr);
        ASSERT_NE(help, nullptr);
        RECT a, h, both;
        GetWindowRect(asker, &a);
        GetWindowRect(help, &h);
        EXPECT_FALSE(IntersectRect(&both, &a, &h))
            << "asker at " << x << ", help at " << h.left << "," << h.top;
        EXPECT_GE(h.left, work.left);
        EXPECT_LE(h.right, work.right);
        DestroyWindow(help);
        DestroyWindow(asker);
    }
}
