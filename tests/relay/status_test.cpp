/*
 * status_test.cpp - the status-line texts a walk shows, in order, read from
 * a real status control (id 103) in a window of the test's own.
 */
#include "walk_fixture.h"

#include "module/module.h"
#include "relay/relay.h"

namespace
{
// The texts in the order the control got them. They are copied, because the pointer in lParam need
// only stay good while the message is handled.
std::vector<std::string> g_texts;
WNDPROC g_original;

LRESULT CALLBACK recording_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    // WM_SETTEXT may carry a null text, and a std::string cannot be built from null.
    if (msg == WM_SETTEXT && lp)
        g_texts.push_back(reinterpret_cast<const char *>(lp));
    return CallWindowProcA(g_original, w, msg, wp, lp);
}
} // namespace

class StatusTest : public WalkTest
{
};

TEST_F(StatusTest, WalkShowsConnectingTalkingClosing)
{
    g_module_instance = GetModuleHandle(nullptr);
    HWND pane = CreateWindowA("STATIC", "", WS_POPUP, 0, 0, 200, 50, nullptr, nullptr,
                              g_module_instance, nullptr);
    ASSERT_NE(pane, nullptr);
    HWND line = CreateWindowA("STATIC", "", WS_CHILD, 0, 0, 200, 20, pane,
                              reinterpret_cast<HMENU>(static_cast<intptr_t>(IDC_STATUS_LINE)),
                              g_module_instance, nullptr);
    ASSERT_NE(line, nullptr);
    // The control is subclassed after its creation and before the walk, so the list holds only
    // texts set from here on.
    g_original = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(line, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&recording_proc)));
    g_status_window = pane;

    add_job("J1", "a@example.com", {"b@example.net"});
    script s;
    s.open();
    s.job("MAIL FROM:<a@example.com>", {"RCPT TO:<b@example.net>"});
    s.quit();
    walk(s);
    EXPECT_EQ(peer_failure, "");

    // Cleared before the pane goes, so that no later code finds a dead handle in the global.
    g_status_window = nullptr;
    DestroyWindow(pane);
    // An exact comparison: a repeated, blank or extra text would fail it as surely as a missing
    // one.
    EXPECT_EQ(g_texts, (std::vector<std::string>{"Connecting to 127.0.0.1", "Talking to 127.0.0.1",
                                                 "Closing connection..."}));
}
