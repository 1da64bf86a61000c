/*
 * window_test.cpp - the main window of the real program with the real
 * module: the pane inside it, the statistics panel, the resize notice
 * reaching the pane's console, the Pause menu reaching the pane's check
 * box, and a walk relaying a job to the loopback smart host while the
 * window keeps answering (it never waits for the queue lock).
 */
#include <cstdio>
#include <cstdlib>

#include "fixtures/pixels.h"
#include "host/store/queue.h"
#include "host/window/window.h"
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
/* What the screen shows of a window's client area (another process's
   window: read from the screen, not from its DC). */
struct screen_shot {
    int width = 0, height = 0;
    std::vector<COLORREF> px;
    explicit screen_shot(HWND w)
    {
        RECT r;
        GetClientRect(w, &r);
        POINT o = {0, 0};
        ClientToScreen(w, &o);
        width = r.right;
        height = r.bottom;
        px = grab_pixels(nullptr, o.x, o.y, width, height);
    }
    COLORREF at(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
    /* Pixels of a rectangle (client coordinates) darker than mid-grey: text. */
    int dark_in(RECT r) const
    {
        int n = 0;
        for (int y = r.top > 0 ? r.top : 0; y < r.bottom && y < height; y++)
            for (int x = r.left > 0 ? r.left : 0; x < r.right && x < width; x++)
                n += GetRValue(at(x, y)) + GetGValue(at(x, y)) + GetBValue(at(x, y)) < 3 * 100;
        return n;
    }
    void save(const char *path) const { save_ppm(path, px, width, height); }
};

/* A child's rectangle in its parent's client coordinates. */
RECT rect_in(HWND parent, HWND child)
{
    RECT r;
    GetWindowRect(child, &r);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT *>(&r), 2);
    return r;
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

    /* Pause from the menu shows in the pane's check box and its status
       line, and back. */
    HWND status = GetDlgItem(pane, 103);
    SendMessageA(main, WM_COMMAND, IDM_PAUSE, 0);
    EXPECT_EQ(SendMessageA(GetDlgItem(pane, 202), BM_GETCHECK, 0, 0), BST_CHECKED);
    EXPECT_TRUE(eventually([&] { return text_of(status) == "Paused"; })) << text_of(status);
    SendMessageA(main, WM_COMMAND, IDM_PAUSE, 0);
    EXPECT_EQ(SendMessageA(GetDlgItem(pane, 202), BM_GETCHECK, 0, 0), BST_UNCHECKED);
    EXPECT_TRUE(eventually([&] { return text_of(status).find("Idle: next poll ") == 0; }))
        << text_of(status);

    /* Without ETRN.DAT, Send ETRN requests says so. */
    SendMessageA(main, WM_COMMAND, IDM_ETRN, 0);
    EXPECT_TRUE(eventually([&] {
        return text_of(GetDlgItem(main, 300)).find("Send ETRN requests: there is no ") !=
               std::string::npos;
    })) << text_of(GetDlgItem(main, 300));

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

    /* Test smart host: the module's check, its verdict in the summary. */
    PostMessageA(main, WM_COMMAND, IDM_CHECK_SMART_HOST, 0);
    EXPECT_TRUE(eventually(
        [&] {
            return text_of(GetDlgItem(main, 300)).find("Test smart host: a relay would work") !=
                   std::string::npos;
        },
        20000))
        << text_of(GetDlgItem(main, 300));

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

/*
 * Maximised and resized again, the window gives the pane's console its
 * whole width, keeps every statistics row and the queue summary on the
 * screen, and leaves nothing stray on its background.
 */
TEST_F(HostWindow, ResizedLayoutRepaintsEveryControl)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "no display";
    ASSERT_TRUE(spit(path("CORVANE.INI"), "[GENERAL]\nMYNAME : example.org\n\n[CorvaneC]\n"
                                          "Host : 127.0.0.1\nServer_Port : 2\nPoll : 3000\n"));
    HWND main = start_window();
    ASSERT_NE(main, nullptr);
    HWND pane = FindWindowExA(main, nullptr, "mdlg_cvc", nullptr);
    ASSERT_NE(pane, nullptr);
    HWND console = GetDlgItem(pane, 100), stats = GetDlgItem(main, 301);
    HWND summary = GetDlgItem(main, 300);
    ASSERT_TRUE(eventually([&] { return SendMessageA(stats, LB_GETCOUNT, 0, 0) == 10; }));
    ASSERT_TRUE(eventually([&] { return !text_of(summary).empty(); }));
    int narrow = width_of(console);

    for (int step = 0; step < 2; step++) {
        if (step == 0) {
            ShowWindow(main, SW_MAXIMIZE);
        } else {
            ShowWindow(main, SW_RESTORE);
            SetWindowPos(main, nullptr, 0, 0, 700, 520, SWP_NOMOVE | SWP_NOZORDER);
        }
        Sleep(1500); /* let it lay out and paint; nothing here asks it to */
        RECT client;
        GetClientRect(main, &client);
        SCOPED_TRACE(step == 0 ? "maximised" : "resized to 700x520");
        screen_shot shot(main);
        if (const char *keep = getenv("CORVANE_TEST_SHOT"))
            shot.save((std::string(keep) + std::to_string(step) + ".ppm").c_str());

        /* The console spans the window, less the pane's margins. */
        RECT cr = rect_in(main, console);
        EXPECT_LE(cr.left, 12);
        EXPECT_GE(cr.right, client.right - 12);
        /* Console lines are drawn past where the narrow console ended. */
        RECT banner = {cr.left + narrow, cr.top, cr.right, cr.top + 40};
        if (step == 0) {
            EXPECT_GT(width_of(console), narrow + 200);
            EXPECT_GT(shot.dark_in(banner), 20) << "the banner line is cut";
        }

        /* All ten statistics rows are inside the list and painted. */
        RECT sr = rect_in(main, stats);
        RECT last;
        SendMessageA(stats, LB_GETITEMRECT, 9, reinterpret_cast<LPARAM>(&last));
        RECT inner;
        GetClientRect(stats, &inner);
        EXPECT_EQ(SendMessageA(stats, LB_GETTOPINDEX, 0, 0), 0);
        EXPECT_LE(last.bottom, inner.bottom);
        for (int row = 0; row < 10; row++) {
            RECT ir;
            SendMessageA(stats, LB_GETITEMRECT, row, reinterpret_cast<LPARAM>(&ir));
            OffsetRect(&ir, sr.left + 2, sr.top + 2);
            EXPECT_GT(shot.dark_in(ir), 10) << "statistics row " << row;
        }
        /* The queue summary is on the screen. */
        EXPECT_GT(shot.dark_in(rect_in(main, summary)), 50);
        /* The pane's buttons stay inside the pane, right of its status line. */
        for (int id : {201, 202}) {
            RECT br = rect_in(main, GetDlgItem(pane, id));
            RECT pr = rect_in(main, pane);
            EXPECT_LE(br.right, pr.right) << id;
        }
        /* Outside the children, only the window's own background. */
        std::vector<RECT> children;
        for (HWND c = GetWindow(main, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
            if (IsWindowVisible(c))
                children.push_back(rect_in(main, c));
        COLORREF face = GetSysColor(COLOR_BTNFACE);
        int stray = 0;
        for (int y = 0; y < shot.height; y++)
            for (int x = 0; x < shot.width; x++) {
                POINT p = {x, y};
                bool covered = false;
                for (const RECT &r : children)
                    covered = covered || PtInRect(&r, p);
                stray += !covered && shot.at(x, y) != face;
            }
        EXPECT_EQ(stray, 0);
    }
    SendMessageA(main, WM_COMMAND, IDM_EXIT, 0);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 15000), WAIT_OBJECT_0);
}
