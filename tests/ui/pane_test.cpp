/*
 * pane_test.cpp - the status pane inside a host window: creation from CV1,
 * "Poll now", "Pause", the resize notice, the clipboard copy, the status
 * line and the console following its newest line.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "controls/listctl.h"
#include "module/host.h"
#include "module/module.h"
#include "relay/relay.h"
#include "fixtures/testhost.h"
#include "ui/console.h"
#include "ui/status.h"
#include "ui/uitest.h"

namespace
{
// Each test gets a new host window, an empty console list and cleared globals, then calls
// open_pane, which builds the pane as a child of that host and pumps its messages. The tests drive
// the pane as Windows or the host would, by sending it messages, and judge the outcome from the
// shared globals, the console list, window rectangles, clipboard text or painted pixels. SetUp has
// to run before open_pane, because the pane works with the global poll, pause and console state
// that outlives a single test.
struct status_pane : ::testing::Test {
    HWND host = nullptr, pane = nullptr;

    void SetUp() override
    {
        ui_setup();
        test_host::get().reset();
        host_attach(test_host::get().block_ptr());
        console_clear();
        g_status_window = nullptr;
        g_forced_poll = 0;
        g_paused = 0;
        g_next_poll_time = 0;
        host = CreateWindowExA(0, "cvtest_parent", "host", WS_POPUP | WS_VISIBLE, 30, 30, 500, 400,
                               nullptr, nullptr, g_module_instance, nullptr);
    }
    void TearDown() override
    {
        // The global gives up the handle before the window goes, so it never names a destroyed
        // pane. The console is cleared while the host block is still attached.
        g_status_window = nullptr;
        DestroyWindow(host);
        pump();
        console_clear();
        host_detach();
    }
    void open_pane()
    {
        pane = create_status_window(host);
        ASSERT_NE(nullptr, pane);
        ShowWindow(pane, SW_SHOW); /* the host shows the pane it asked for */
        pump();
    }
    HWND item(int id) { return GetDlgItem(pane, id); }
    // Coordinates count from the pane's outer top left corner, not its client area. Moving the
    // host therefore does not change them, and rectangles taken before and after a message can be
    // compared directly.
    RECT in_pane(int id)
    {
        RECT p, r;
        GetWindowRect(pane, &p);
        GetWindowRect(item(id), &r);
        OffsetRect(&r, -p.left, -p.top);
        return r;
    }
    std::string status_line()
    {
        char text[64];
        GetDlgItemTextA(pane, IDC_STATUS_LINE, text, sizeof text);
        return text;
    }
    list_control *console_control() { return control_of(item(IDC_CONSOLE)); }
};

TEST_F(status_pane, is_built_from_its_template_with_the_console_over_the_placeholder)
{
    // Written while no pane exists. The count of 1 at the end shows that the line waits in the
    // list and that opening the pane neither drops nor repeats it.
    console_printf("before the pane\n");
    open_pane();
    char title[80];
    GetWindowTextA(host, title, sizeof title);
    EXPECT_STREQ("Corvane SMTP Client (relay version)", title);
    EXPECT_EQ(pane, g_status_window.load());
    HWND console = item(IDC_CONSOLE), holder = item(IDC_CONSOLE_PLACEHOLDER);
    ASSERT_NE(nullptr, console);
    char cls[16];
    GetClassNameA(console, cls, sizeof cls);
    EXPECT_STREQ("LDUwin", cls);
    RECT c, h, hc;
    GetWindowRect(console, &c);
    GetWindowRect(holder, &h);
    GetClientRect(holder, &hc);
    // The console starts at the placeholder's outer corner but takes the size of its client area,
    // so any border on the placeholder makes the console smaller than the placeholder's window
    // rectangle.
    EXPECT_EQ(h.left, c.left);
    EXPECT_EQ(h.top, c.top);
    EXPECT_EQ(hc.right, c.right - c.left);
    EXPECT_EQ(hc.bottom, c.bottom - c.top);
    EXPECT_FALSE(IsWindowVisible(holder));
    ASSERT_NE(nullptr, console_control());
    // The control works on the console's own list and lock, not on copies, so printing and
    // painting meet on the same data.
    EXPECT_EQ(console_list(), console_control()->list);
    EXPECT_EQ(0x0127u, console_control()->style);
    EXPECT_EQ(static_cast<void *>(console_lock_object()), console_control()->lock);
    EXPECT_EQ(1, console_list()->count);
}

TEST_F(status_pane, status_line_shows_the_next_poll_time_when_the_console_asks_for_its_source)
{
    local_parts t = {2024, 1, 5, 9, 3, 7};
    g_next_poll_time = local_join(t);
    open_pane();
    // The hour has no leading zero while minutes and seconds have two digits: 9, 3, 7 gives
    // 9:03:07.
    EXPECT_EQ("9:03:07", status_line());
    /* No poll time yet, or one that does not convert: the line keeps its text. */
    list_source src = {};
    for (local_time_t t : {local_time_t(0), local_time_t(-5)}) {
        g_next_poll_time = t;
        SetDlgItemTextA(pane, IDC_STATUS_LINE, "Status");
        SendMessageA(pane, LN_GETSOURCE, IDC_CONSOLE, reinterpret_cast<LPARAM>(&src));
        EXPECT_EQ("Status", status_line()) << t;
    }
    EXPECT_EQ(console_list(), src.list);
    EXPECT_EQ(paint_console_line, src.draw);
}

TEST_F(status_pane, poll_now_acts_only_on_a_click)
{
    open_pane();
    // None of these codes is BN_CLICKED, so the poll flag stays 0 and no console line is written.
    for (int code : {BN_SETFOCUS, BN_KILLFOCUS, BN_DOUBLECLICKED, 7}) {
        SendMessageA(pane, WM_COMMAND, MAKEWPARAM(IDC_POLL_NOW, code),
                     reinterpret_cast<LPARAM>(item(IDC_POLL_NOW)));
        EXPECT_EQ(0, g_forced_poll.load()) << code;
    }
    EXPECT_EQ(0, console_list()->count);
    click(pane, IDC_POLL_NOW);
    pump();
    EXPECT_EQ(1, g_forced_poll.load());
    ASSERT_EQ(1, console_list()->count);
    const char *line = static_cast<const char *>(console_list()->last->data);
    EXPECT_NE(nullptr, std::strstr(line, ": Forcing poll.")) << line;
}

TEST_F(status_pane, pause_reads_the_box_on_any_command)
{
    open_pane();
    click(pane, IDC_PAUSE);
    pump();
    EXPECT_EQ(1, g_paused.load());
    EXPECT_FALSE(IsWindowEnabled(item(IDC_POLL_NOW)));
    // CheckDlgButton changes the box without sending WM_COMMAND, so g_paused keeps its 1 until the
    // next command arrives. That command carries a code that is no click, yet the box is read
    // again and the flag drops to 0.
    CheckDlgButton(pane, IDC_PAUSE, BST_UNCHECKED); /* as _cpmi_state sets it: no command */
    EXPECT_EQ(1, g_paused.load());
    SendMessageA(pane, WM_COMMAND, MAKEWPARAM(IDC_PAUSE, 0x1234),
                 reinterpret_cast<LPARAM>(item(IDC_PAUSE)));
    EXPECT_EQ(0, g_paused.load());
    EXPECT_TRUE(IsWindowEnabled(item(IDC_POLL_NOW)));
}

TEST_F(status_pane, resize_notice_moves_the_controls_unless_its_kind_says_to_ignore_it)
{
    open_pane();
    // A notice is ignored for kind_a 1 with kind_b 0 and for kind_a 0 with kind_b 2. The cases run
    // on one pane, so the rectangles are measured afresh each round: the fourth case starts from
    // the layout the third one left.
    struct {
        int32_t kind_a, kind_b;
        bool moves;
    } cases[] = {{1, 0, false}, {0, 2, false}, {0, 0, true}, {2, 1, true}};
    for (const auto &k : cases) {
        RECT group = in_pane(500), console = in_pane(IDC_CONSOLE);
        RECT poll = in_pane(IDC_POLL_NOW), pause = in_pane(IDC_PAUSE);
        RECT status = in_pane(IDC_STATUS_LINE);
        // The notice is filled by byte offset: growth in width at 0, growth in height at 4, the
        // new full width at 32 and the two kinds at 40 and 44. The rest stays zero.
        unsigned char notice[48] = {};
        int32_t dw = 40, dh = 30, width = 600;
        std::memcpy(notice + 0, &dw, 4);
        std::memcpy(notice + 4, &dh, 4);
        std::memcpy(notice + 32, &width, 4);
        std::memcpy(notice + 40, &k.kind_a, 4);
        std::memcpy(notice + 44, &k.kind_b, 4);
        SendMessageA(pane, 2371, 0, reinterpret_cast<LPARAM>(notice));
        int mw = k.moves ? dw : 0;
        RECT g2 = in_pane(500), c2 = in_pane(IDC_CONSOLE);
        RECT p2 = in_pane(IDC_POLL_NOW), q2 = in_pane(IDC_PAUSE), s2 = in_pane(IDC_STATUS_LINE);
        EXPECT_EQ(group.right - group.left + mw, g2.right - g2.left) << k.kind_a << k.kind_b;
        EXPECT_EQ(group.bottom - group.top, g2.bottom - g2.top);
        // The console's width comes from the full width, not from the growth, with its left margin
        // repeated on the right: a left edge of 10 gives 600 - 20 = 580. A second moving notice
        // with the same 600 leaves the width alone, while the height still gains 30.
        EXPECT_EQ(k.moves ? width - 2 * console.left : console.right - console.left,
                  c2.right - c2.left);
        EXPECT_EQ(console.bottom - console.top + (k.moves ? dh : 0), c2.bottom - c2.top);
        EXPECT_EQ(console.left, c2.left);
        EXPECT_EQ(poll.left + mw, p2.left);
        EXPECT_EQ(poll.top, p2.top);
        EXPECT_EQ(pause.left + mw, q2.left);
        EXPECT_EQ(poll.right - poll.left, p2.right - p2.left);
        EXPECT_TRUE(EqualRect(&status, &s2));
    }
}

/* Grown or shrunk, the console shows its newest lines, even when the
   reader had scrolled up. */
TEST_F(status_pane, console_shows_its_newest_lines_after_a_resize)
{
    open_pane();
    for (int i = 1; i <= 60; i++)
        console_printf("line %d\n", i);
    pump();
    list_control *c = console_control();
    for (int32_t dh : {-30, 60}) {
        SendMessageA(item(IDC_CONSOLE), WM_VSCROLL, SB_TOP, 0);
        ASSERT_EQ(1, c->top);
        unsigned char notice[48] = {};
        int32_t dw = 0, width = 600;
        std::memcpy(notice + 0, &dw, 4);
        std::memcpy(notice + 4, &dh, 4);
        std::memcpy(notice + 32, &width, 4);
        SendMessageA(pane, 2371, 0, reinterpret_cast<LPARAM>(notice));
        pump();
        EXPECT_EQ(61 - c->page, c->top) << "resized by " << dh;
    }
}

/* Clipboard text, or "<none>". */
std::string clipboard_text(HWND owner)
{
    std::string out = "<none>";
    if (!OpenClipboard(owner))
        return "<no clipboard>";
    // The handle still belongs to the clipboard, so it is locked only to copy the text and is not
    // freed. The copy must be made before CloseClipboard.
    if (HANDLE h = GetClipboardData(CF_TEXT)) {
        if (const char *p = static_cast<const char *>(GlobalLock(h))) {
            out = p;
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return out;
}

void put_clipboard(HWND owner, const char *text)
{
    size_t n = std::strlen(text) + 1;
    HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, n);
    std::memcpy(GlobalLock(g), text, n);
    GlobalUnlock(g);
    ASSERT_TRUE(OpenClipboard(owner));
    EmptyClipboard();
    // The memory must be movable and unlocked by now. Once this call succeeds the system owns it,
    // so it is not freed here.
    SetClipboardData(CF_TEXT, g);
    CloseClipboard();
}

TEST_F(status_pane, copy_puts_the_selected_lines_on_the_clipboard)
{
    open_pane();
    console_printf("a\nbc\nnot this one\n");
    put_clipboard(host, "sentinel");
    // Printing leaves the newest line selected, so the flags are cleared to reach the state with
    // no selection. The sentinel text then tells an untouched clipboard from one that was emptied.
    for (list_node *n = console_list()->first; n; n = n->next)
        n->flags &= ~NF_SELECTED;
    SendMessageA(pane, WM_COMMAND, 133, 0);
    EXPECT_EQ("sentinel", clipboard_text(host)) << "nothing selected, nothing copied";
    EXPECT_EQ(0, copy_console_selection(console_list(), host));

    console_list()->first->flags |= NF_SELECTED;
    console_list()->first->next->flags |= NF_SELECTED;
    SendMessageA(pane, WM_COMMAND, MAKEWPARAM(133, 1), 0);
    EXPECT_EQ("a\r\nbc\r\n", clipboard_text(host));
}

TEST_F(status_pane, console_follows_its_newest_line_written_from_another_thread)
{
    open_pane();
    /* The writer waits for the pane's thread on every line; that thread
       keeps pumping, as the host's user-interface thread does. */
    std::atomic<bool> done{false};
    std::thread writer([&done] {
        for (int i = 1; i <= 150; i++)
            console_printf("line %d\n", i);
        done = true;
    });
    for (int spin = 0; spin < 4000 && !done; spin++) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        pump();
    }
    ASSERT_TRUE(done.load()) << "the writer is stuck";
    writer.join();
    pump();
    list_control *c = console_control();
    ASSERT_EQ(100, console_list()->count);
    EXPECT_EQ(100, c->caret);
    // Lines count from 1 and the newest sits on the last full row: with a page of 10, top is 91
    // and rows 91 to 100 show. Of the 150 lines written, the list keeps 100.
    EXPECT_EQ(101 - c->page, c->top);
    EXPECT_EQ(std::vector<int>{100}, selected_lines(console_list()));

    /* The newest line is painted in the highlight colours at the bottom row. */
    capture shot(item(IDC_CONSOLE));
    // Rows start 2 pixels down: a page of 10 and a line height of 13 put the bottom row at 2 + 9 *
    // 13 = 119. Background is sampled near the right edge, clear of the short text.
    int bottom_row = 2 + (c->page - 1) * c->line_height;
    EXPECT_EQ(GetSysColor(COLOR_HIGHLIGHT),
              shot.at(shot.width - 30, bottom_row + c->line_height / 2));
    EXPECT_TRUE(shot.row_has(bottom_row, bottom_row + c->line_height, 2, 60,
                             GetSysColor(COLOR_HIGHLIGHTTEXT)));
    EXPECT_EQ(GetSysColor(COLOR_WINDOW), shot.at(shot.width - 30, 2 + c->line_height / 2));
}

TEST_F(status_pane, minimum_tracking_size)
{
    open_pane();
    MINMAXINFO mm = {};
    EXPECT_EQ(0, SendMessageA(pane, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm)));
    EXPECT_EQ(300, mm.ptMinTrackSize.x);
    EXPECT_EQ(160, mm.ptMinTrackSize.y);
}
} // namespace
