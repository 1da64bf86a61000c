/*
 * recorder.cpp - the recording test pane.
 */
#include "recorder.h"

#include <atomic>
#include <mutex>

#include "ui/console.h"

namespace
{
// Keeps one message log shared by all panes, written by record_proc and read by the query methods,
// both under g_mu. The window procedure runs on the thread that created the pane, so a message
// sent from another thread waits, and its sender with it, until that thread pumps in pump_until.
// Control ids tell the console child's entries from the status line's when the log is read.
std::mutex g_mu;
std::vector<recorded_message> g_log;
std::atomic<bool> g_take_lock{false};

LRESULT CALLBACK record_proc(HWND w, UINT m, WPARAM wp, LPARAM lp)
{
    int id = GetDlgCtrlID(w);
    // A sender on another thread that held the console lock while waiting for its answer would
    // hang here, so taking the lock brings such an order to light.
    if ((m == LM_RESET_MSG || m == LM_SHOWITEM_MSG) && g_take_lock) {
        /* As the line-list control does: the console lock around its work. */
        EnterCriticalSection(console_lock_object());
        LeaveCriticalSection(console_lock_object());
    }
    if (m == LM_RESET_MSG || m == LM_SHOWITEM_MSG || m == WM_SETTEXT) {
        recorded_message r{id, m, wp, lp, ""};
        // The text is copied at once, as the sender's pointer is good only while the message is
        // being handled.
        if (m == WM_SETTEXT && lp)
            r.text = reinterpret_cast<const char *>(lp);
        std::lock_guard<std::mutex> guard(g_mu);
        g_log.push_back(r);
    }
    return DefWindowProcA(w, m, wp, lp);
}

const char *class_name()
{
    // The static initialiser runs once, so later panes reuse the class; registering the same name
    // again would fail.
    static ATOM atom = [] {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = record_proc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "cv_test_recorder";
        return RegisterClassA(&wc);
    }();
    (void)atom;
    return "cv_test_recorder";
}
} // namespace

recorder_pane::recorder_pane()
{
    HINSTANCE inst = GetModuleHandleA(nullptr);
    pane = CreateWindowA(class_name(), "pane", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr,
                         nullptr, inst, nullptr);
    CreateWindowA(class_name(), "", WS_CHILD, 0, 0, 100, 100, pane,
                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(100)), inst, nullptr);
    CreateWindowA(class_name(), "", WS_CHILD, 0, 100, 100, 20, pane,
                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(103)), inst, nullptr);
    clear();
}

recorder_pane::~recorder_pane()
{
    g_take_lock = false;
    if (pane)
        DestroyWindow(pane);
}

std::vector<recorded_message> recorder_pane::console_messages()
{
    std::lock_guard<std::mutex> guard(g_mu);
    std::vector<recorded_message> out;
    for (auto &r : g_log)
        if (r.id == 100 && r.msg != WM_SETTEXT)
            out.push_back(r);
    return out;
}

std::vector<std::string> recorder_pane::status_texts()
{
    std::lock_guard<std::mutex> guard(g_mu);
    std::vector<std::string> out;
    for (auto &r : g_log)
        if (r.id == 103 && r.msg == WM_SETTEXT)
            out.push_back(r.text);
    return out;
}

void recorder_pane::take_console_lock(bool on)
{
    g_take_lock = on;
}

void recorder_pane::clear()
{
    std::lock_guard<std::mutex> guard(g_mu);
    g_log.clear();
}

bool pump_until(const std::function<bool()> &done, DWORD timeout_ms)
{
    DWORD start = GetTickCount();
    for (;;) {
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
        if (done())
            return true;
        // Unsigned subtraction keeps the elapsed time right when GetTickCount wraps to 0.
        if (GetTickCount() - start >= timeout_ms)
            return false;
        // Wakes for a message or after 20 ms, so done() is tested again even when nothing arrives.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}
