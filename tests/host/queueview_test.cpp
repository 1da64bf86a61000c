/*
 * queueview_test.cpp - the main window's queue view: its rows, the
 * selected job told whole, and an action run off the window's thread.
 */
#include <string>

#include "host/store/queue.h"
#include "host/window/queueview.h"
#include "hostfix.h"

namespace
{
struct HostQueueView : base_dir_test {
    std::string text_of(HWND w, int id)
    {
        char buf[4096] = "";
        GetDlgItemTextA(w, id, buf, sizeof buf);
        return buf;
    }
    std::string row(HWND w, int i)
    {
        char buf[1024] = "";
        SendDlgItemMessageA(w, IDC_QV_LIST, LB_GETTEXT, i, reinterpret_cast<LPARAM>(buf));
        return buf;
    }
    /* Pump this thread's messages until cond holds or ms pass. */
    template <typename F> bool pump_until(F cond, DWORD ms)
    {
        DWORD start = GetTickCount();
        while (!cond() && GetTickCount() - start < ms) {
            MSG m;
            while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageA(&m);
            Sleep(10);
        }
        return cond();
    }
};
} // namespace

TEST_F(HostQueueView, RowsDetailAndAnActionOffTheWindowThread)
{
    std::string a = submit("joe@example.org", {"a@x.example"}, "Subject: a\r\n\r\nx\r\n");
    std::string b =
        submit("joe@example.org", {"b@x.example", "c@x.example"}, "Subject: b\r\n\r\ny\r\n");
    char why[256];
    ASSERT_EQ(queue_act(b.c_str(), QA_HOLD, nullptr, why, sizeof why), QAR_DONE);
    HWND w = queue_view_open(nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(SendDlgItemMessageA(w, IDC_QV_LIST, LB_GETCOUNT, 0, 0), 2);
    EXPECT_EQ(row(w, 0).rfind(a + "\tqueued\t0\tnow\ta@x.example", 0), 0u) << row(w, 0);
    EXPECT_EQ(row(w, 1).rfind(b + "\theld\t0\t-\tb@x.example +1", 0), 0u) << row(w, 1);
    /* the first job is selected and told whole */
    EXPECT_NE(text_of(w, IDC_QV_DETAIL).find("state:        queued"), std::string::npos);

    SendDlgItemMessageA(w, IDC_QV_LIST, LB_SETCURSEL, 1, 0);
    SendMessageA(w, WM_COMMAND, MAKEWPARAM(IDC_QV_LIST, LBN_SELCHANGE), 0);
    EXPECT_NE(text_of(w, IDC_QV_DETAIL).find("state:        held"), std::string::npos);
    /* Release runs on a thread of its own: the window keeps answering */
    SendMessageA(w, WM_COMMAND, MAKEWPARAM(IDC_QV_RELEASE, BN_CLICKED), 0);
    ASSERT_TRUE(pump_until(
        [&] { return text_of(w, IDC_QV_STATUS).find("is released") != std::string::npos; }, 10000))
        << text_of(w, IDC_QV_STATUS);
    EXPECT_EQ(row(w, 1).rfind(b + "\tqueued", 0), 0u) << row(w, 1);
    envelope e;
    ASSERT_TRUE(on_disk(b, e));
    EXPECT_FALSE(e.held);
    DestroyWindow(w);
}
