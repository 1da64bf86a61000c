/*
 * lifecycle_test.cpp - the module as the host drives it, with the real
 * tcpip.dll: init, startup, the status word and its change bits, the pane
 * check box, the window classes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixtures/testhost.h"
#include "loaded_module.h"

namespace
{
// Drives the module through its exported entry points and checks return values, the record buffer,
// what the test host recorded and real window state. The fixture resets the host, loads the
// module, initialises it and then forces it active and unpaused, in that order, so each test
// begins with status word 0x81. The forced state matters because the library stays loaded between
// tests and may still hold what an earlier one set. Startup is left to the tests that need
// counters or polling.
struct Lifecycle : ::testing::Test {
    loaded_module m;
    test_host &host = test_host::get();

    void SetUp() override
    {
        host.reset();
        host.base_dir = make_base_dir("cvlife");
        ASSERT_TRUE(m.load());
        // A fatal failure in SetUp keeps the test body from running against a module that was not
        // initialised.
        ASSERT_EQ(low16(m.init("", host.block_ptr(), record)), 1);
        /* Every test starts from an active, unpaused module. */
        m.state(1, SC_ACTIVATE | SC_UNPAUSE);
    }
    // Receives the names from init: the short one at offset 0, the long one at offset 148. The
    // long name's terminator lands at 148 + 20 = 168, within the 256 bytes.
    char record[256];
};

TEST_F(Lifecycle, InitWritesTheTwoNamesAndNothingElse)
{
    // SetUp already ran init on this buffer, so it is filled afresh with a value neither name
    // contains.
    std::memset(record, 0xCC, sizeof record);
    ASSERT_EQ(low16(m.init("unused text", host.block_ptr(), record)), 1);
    EXPECT_STREQ(record, "CorvaneC");
    EXPECT_STREQ(record + 148, "CorvaneC SMTP Client");
    for (size_t i = 0; i < sizeof record; i++) {
        // Both ranges include the terminating NUL: 8 characters make bytes 0 to 8, and 20
        // characters make bytes 148 to 168. The other 226 bytes must keep the fill.
        bool short_name = i <= std::strlen("CorvaneC");
        bool long_name = i >= 148 && i <= 148 + std::strlen("CorvaneC SMTP Client");
        if (!short_name && !long_name) {
            EXPECT_EQ(static_cast<unsigned char>(record[i]), 0xCC) << "byte " << i;
        }
    }
}

TEST_F(Lifecycle, StartupRegistersTheTenCountersInOrder)
{
    // Entry i belongs to counter id 2500 + i, so the last label is 2509. The string table holds
    // the same texts under the same ids.
    static const char *const labels[10] = {"Total remote jobs processed",
                                           "Total jobs with errors",
                                           "400-series errors to RCPT",
                                           "TCP/IP errors during processing",
                                           "TCP/IP connection failures",
                                           "500-series errors to RCPT",
                                           "Total RCPTs sent",
                                           "400-series errors to MAIL",
                                           "500-series errors to MAIL",
                                           "STARTTLS failures"};
    EXPECT_EQ(m.startup(record), 1);
    EXPECT_EQ(host.category_title, "CorvaneC SMTP Client");
    ASSERT_EQ(host.added.size(), 10u);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(host.added[i].first, 2500 + i);
        EXPECT_EQ(host.added[i].second, labels[i]);
        EXPECT_EQ(host.counter_args[i], std::to_string(2500 + i) + ",0,4,1");
    }
}

/* Each row is one call; the word returned is the state before the call. */
TEST_F(Lifecycle, StatusWordAndChangeBits)
{
    // The rows form a chain: each before equals the previous after, so a row that changes the
    // state can't be moved alone. In the word, 0x01 and 0x02 mean active and inactive, 0x80 and
    // 0x40 unpaused and paused. Within one call the set bit acts first, then the clear bit, then
    // the toggle: from 0x82, deactivate leaves 0x82 and the toggle gives 0x81.
    static const struct {
        int apply;
        unsigned flags;
        int before, after;
    } steps[] = {
        {0, 0, 0x81, 0x81},
        {0, 0xFFFFFFFFu, 0x81, 0x81}, /* apply 0 changes nothing */
        {0, SC_DEACTIVATE | SC_PAUSE | SC_FORCE_POLL, 0x81, 0x81},
        {1, SC_ACTIVATE | SC_DEACTIVATE, 0x81, 0x82}, /* set, then cleared */
        {1, SC_TOGGLE_ACTIVE, 0x82, 0x81},
        {1, SC_TOGGLE_ACTIVE, 0x81, 0x82}, /* twice: back where it was */
        {1, SC_DEACTIVATE | SC_TOGGLE_ACTIVE, 0x82, 0x81},
        {1, SC_PAUSE, 0x81, 0x41},
        {1, SC_PAUSE | SC_UNPAUSE, 0x41, 0x81},
        {1, SC_UNPAUSE | SC_TOGGLE_PAUSE, 0x81, 0x41},
        {1, SC_TOGGLE_PAUSE, 0x41, 0x81},
        {1, SC_FORCE_POLL, 0x81, 0x81},
        {1, SC_DEACTIVATE | SC_PAUSE, 0x81, 0x42},
        {1, SC_ACTIVATE | SC_UNPAUSE, 0x42, 0x81},
    };
    int i = 0;
    for (auto &s : steps) {
        EXPECT_EQ(m.state(s.apply, s.flags), s.before) << "step " << i;
        // Apply 0 makes this a pure read, so it doesn't disturb the next step.
        EXPECT_EQ(m.state(0, 0), s.after) << "step " << i;
        i++;
    }
}

TEST_F(Lifecycle, CanProcessAndUnknownCommandsDoNothing)
{
    for (int command : {0, 2, 3, -1, 1000}) {
        EXPECT_EQ(m.command(command), 0) << command;
        EXPECT_EQ(m.can_process(), 0);
    }
    // The host was reset before init, so this also covers init and the state call in SetUp.
    EXPECT_TRUE(host.calls_snapshot().empty());
    EXPECT_EQ(m.state(0, 0), 0x81);
}

TEST_F(Lifecycle, LoadRegistersTheStatusWindowClass)
{
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof wc;
    ASSERT_TRUE(GetClassInfoExA(m.dll, "mdlg_cvc", &wc));
    EXPECT_EQ(wc.style, 0u);
    EXPECT_EQ(reinterpret_cast<void *>(wc.lpfnWndProc),
              reinterpret_cast<void *>(GetProcAddress(m.dll, "core_proc")));
    EXPECT_EQ(wc.cbClsExtra, 0);
    // Thirty bytes is DLGWINDOWEXTRA on 32-bit Windows, the room the dialog manager needs in a
    // window of a private dialog class. The status pane template names this class.
    EXPECT_EQ(wc.cbWndExtra, 30);
    EXPECT_EQ(wc.hIcon, nullptr);
    EXPECT_EQ(wc.hCursor, LoadCursor(nullptr, IDC_ARROW));
    EXPECT_EQ(wc.hbrBackground, reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
    EXPECT_EQ(wc.lpszMenuName, nullptr);
    for (const char *name : {"LDUwin", "Frame3DH"})
        EXPECT_TRUE(GetClassInfoExA(m.dll, name, &wc)) << name;
}

/* The first poll is one interval (30 s) after startup; 0x400 brings it
   to the poll thread's next one-second check. */
TEST_F(Lifecycle, ForcedPollStartsAWalkAtTheNextCheck)
{
    ASSERT_EQ(m.startup(record), 1);
    // Longer than one check of the poll thread, so a check can pass without a walk before the poll
    // is forced.
    Sleep(1500);
    EXPECT_TRUE(host.calls_matching("queue_lock").empty());
    EXPECT_EQ(m.state(1, SC_FORCE_POLL), 0x81);
    bool walked = false;
    // Waits up to 30 x 100 ms = 3 s and stops early on success. Even with the 1.5 s above, that is
    // far short of the regular 30 s interval.
    for (int i = 0; i < 30 && !walked; i++) {
        Sleep(100);
        walked = !host.calls_matching("queue_lock(1)").empty();
    }
    EXPECT_TRUE(walked);
}

/* apply 0 never touches the pane; any apply makes its "Pause" box show
   the paused flag. */
TEST_F(Lifecycle, PauseBoxFollowsTheFlagOnlyWhenApplied)
{
    HWND parent = CreateWindowExA(0, "STATIC", "", WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, nullptr,
                                  nullptr, GetModuleHandleA(nullptr), nullptr);
    ASSERT_TRUE(parent);
    HWND pane = m.create_dialog(parent);
    // The skip returns from the test at once, so the parent is destroyed first.
    if (!pane) {
        DestroyWindow(parent);
        GTEST_SKIP() << "no status pane in this build";
    }
    char title[100];
    GetWindowTextA(parent, title, sizeof title);
    EXPECT_STREQ(title, "Corvane SMTP Client (relay version)");

    m.state(1, SC_PAUSE);
    EXPECT_EQ(IsDlgButtonChecked(pane, 202), BST_CHECKED);
    // Puts the box at odds with the paused flag to show which calls touch it: apply 0 leaves it
    // unchecked, while apply 1 with no change bits checks it again.
    CheckDlgButton(pane, 202, BST_UNCHECKED);
    EXPECT_EQ(m.state(0, SC_TOGGLE_PAUSE | SC_UNPAUSE), 0x41);
    EXPECT_EQ(IsDlgButtonChecked(pane, 202), BST_UNCHECKED);
    EXPECT_EQ(m.state(1, 0), 0x41);
    EXPECT_EQ(IsDlgButtonChecked(pane, 202), BST_CHECKED);
    m.state(1, SC_TOGGLE_PAUSE);
    EXPECT_EQ(IsDlgButtonChecked(pane, 202), BST_UNCHECKED);
    // Takes the pane with it, since the pane is a child window.
    DestroyWindow(parent);
}
} // namespace
