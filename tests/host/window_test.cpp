/*
 * window_test.cpp - the main window of the real program with the real
 * module: the pane inside it, the statistics panel, the resize notice
 * reaching the pane's console, the Pause menu reaching the pane's check
 * box, and a walk relaying a job to the loopback smart host while the
 * window keeps answering (it never waits for the queue lock).
 */
#include <cstdio>
#include <cstdlib>

#include "host/queue.h"
#include "host/window.h"
#include "hostfix.h"

#ifndef HOST_E2E_DIR
#error "HOST_E2E_DIR names the smart host fixture's folder"
#endif

namespace
{
struct HostWindow : base_dir_test {
    PROCESS_INFORMATION pi = {};

    void TearDown() override
    {
        if (pi.hProcess) {
            if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT)
                TerminateProcess(pi.hProcess, 9);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
        base_dir_test::TearDown();
    }

    HWND start_window()
    {
        char exe[MAX_PATH];
        GetModuleFileNameA(nullptr, exe, sizeof exe);
        strcpy(strrchr(exe, '\\') + 1, "corvane.exe");
        std::string cmd =
            std::string("\"") + exe + "\" --base \"" + base + "\" run --exit-after 120";
        std::vector<char> line(cmd.begin(), cmd.end());
        line.push_back(0);
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                            &pi))
            return nullptr;
        for (int t = 0; t < 300; t++) {
            for (HWND w = FindWindowExA(nullptr, nullptr, "CorvaneMain", nullptr); w;
                 w = FindWindowExA(nullptr, w, "CorvaneMain", nullptr)) {
                DWORD pid = 0;
                GetWindowThreadProcessId(w, &pid);
                if (pid == pi.dwProcessId && IsWindowVisible(w))
                    return w;
            }
            Sleep(100);
        }
        return nullptr;
    }
};

int width_of(HWND w)
{
    RECT r;
    GetWindowRect(w, &r);
    return r.right - r.left;
}
int height_of(HWND w)
{
    RECT r;
    GetWindowRect(w, &r);
    return r.bottom - r.top;
}
std::string text_of(HWND w)
{
    char buf[1024] = "";
    SendMessageTimeoutA(w, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG,
                        2000, nullptr);
    return buf;
}
/* Wait up to ms for cond. */
template <typename F> bool eventually(F cond, int ms = 5000)
{
    for (int t = 0; t < ms / 50; t++) {
        if (cond())
            return true;
        Sleep(50);
    }
    return cond();
}
} // namespace

TEST_F(HostWindow, PaneMenusResizeAndAWalkBesideTheWindow)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "no display";
    int port = 0;
    FILE *f = fopen(HOST_E2E_DIR "/smarthost.port", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fscanf(f, "%d", &port), 1);
    fclose(f);
    char ini[512];
    snprintf(ini, sizeof ini,
             "[GENERAL]\nMYNAME : example.org\n\n[CorvaneC]\nHost : 127.0.0.1\nServer_Port : "
             "%d\nPoll : 3000\n",
             port);
    ASSERT_TRUE(spit(path("CORVANE.INI"), ini));
    queue_set_clock(nullptr);
    std::string id =
        submit("win@example.org", {"w1@example.com"}, "Subject: window walk\r\n\r\nbody\r\n");

    HWND main = start_window();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(text_of(main), "Corvane SMTP Client (relay version)");
    HWND pane = FindWindowExA(main, nullptr, "mdlg_cvc", nullptr);
    ASSERT_NE(pane, nullptr);
    HWND console = GetDlgItem(pane, 100);
    ASSERT_NE(console, nullptr);
    HWND stats = GetDlgItem(main, 301);
    EXPECT_TRUE(eventually([&] { return SendMessageA(stats, LB_GETCOUNT, 0, 0) == 10; }));

    /* Resizing the window resizes the pane's console through the notice. */
    int w0 = width_of(console), h0 = height_of(console);
    RECT r;
    GetWindowRect(main, &r);
    SetWindowPos(main, nullptr, 0, 0, r.right - r.left + 120, r.bottom - r.top + 80,
                 SWP_NOMOVE | SWP_NOZORDER);
    /* The pane gets the room; its console spans it less its margins. */
    EXPECT_TRUE(eventually(
        [&] { return width_of(pane) == w0 + 120 + (width_of(pane) - width_of(console)); }));
    RECT pr, cr;
    GetWindowRect(pane, &pr);
    GetWindowRect(console, &cr);
    int margin = cr.left - pr.left;
    EXPECT_EQ(width_of(console), width_of(pane) - 2 * margin) << w0;
    EXPECT_GT(width_of(console), w0 + 110);
    EXPECT_EQ(height_of(console), h0 + 80);

    /* Pause from the menu shows in the pane's check box, and back. */
    SendMessageA(main, WM_COMMAND, IDM_PAUSE, 0);
    EXPECT_EQ(SendMessageA(GetDlgItem(pane, 202), BM_GETCHECK, 0, 0), BST_CHECKED);
    SendMessageA(main, WM_COMMAND, IDM_PAUSE, 0);
    EXPECT_EQ(SendMessageA(GetDlgItem(pane, 202), BM_GETCHECK, 0, 0), BST_UNCHECKED);

    /* Poll now: the job is relayed while the window keeps answering. */
    PostMessageA(main, WM_COMMAND, IDM_POLL_NOW, 0);
    bool responsive = true;
    bool gone = eventually(
        [&] {
            DWORD_PTR res;
            responsive = responsive && SendMessageTimeoutA(main, WM_NULL, 0, 0, SMTO_ABORTIFHUNG,
                                                           2000, &res) != 0;
            return queue_scan().empty();
        },
        30000);
    EXPECT_TRUE(gone);
    EXPECT_TRUE(responsive);
    EXPECT_TRUE(eventually([&] {
        return text_of(GetDlgItem(main, 300)).find("1 delivered") != std::string::npos;
    })) << text_of(GetDlgItem(main, 300));

    /* Copy console lines: a click selects the first line, the menu puts
       it on the clipboard through the pane. */
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    CloseClipboard();
    SendMessageA(console, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(8, 4));
    SendMessageA(console, WM_LBUTTONUP, 0, MAKELPARAM(8, 4));
    SendMessageA(main, WM_COMMAND, IDM_COPY_CONSOLE, 0);
    std::string clip;
    EXPECT_TRUE(eventually([&] {
        if (!OpenClipboard(nullptr))
            return false;
        HANDLE h = GetClipboardData(CF_TEXT);
        const char *p = h ? static_cast<const char *>(GlobalLock(h)) : nullptr;
        clip = p ? p : "";
        if (p)
            GlobalUnlock(h);
        CloseClipboard();
        return !clip.empty();
    }));
    EXPECT_EQ(clip.find("Corvane"), 0u) << clip;
    EXPECT_EQ(clip.substr(clip.size() >= 2 ? clip.size() - 2 : 0), "\r\n") << clip;

    SendMessageA(main, WM_COMMAND, IDM_EXIT, 0);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 15000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
}
