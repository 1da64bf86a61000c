/*
 * listctl_test.cpp - the line-list control in a real window: layout,
 * showing and resetting, mouse and keyboard selection, scrolling, the lock
 * hook and the painted pixels.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "controls/listctl.h"
#include "support/alloc.h"
#include "ui/status.h"
#include "ui/uitest.h"

namespace
{
// The style that most tests start from; they add or remove single bits to reach another mode.
// LS_NOSETFONT keeps the line height at LH even if a font is sent, which the row and pixel
// arithmetic below depends on.
const DWORD CONSOLE = LS_BORDER | LS_MULTISEL | LS_EXTSEL | LS_NOSETFONT | LS_3D;
// LH is the line height handed to the control and BORDER the thickness of its frame. In a picture,
// row r therefore begins at y = 2 + 16 * r.
enum { LH = 16, BORDER = 2 };

struct lines {
    line_list list;
    std::vector<std::string> texts;
    explicit lines(int n)
    {
        list_init(&list, 4, LIST_POINTER, 0);
        // list_append is handed the address of each string's characters. Short strings keep them
        // inside the object, so letting the vector grow and move its strings would change those
        // addresses.
        texts.reserve(static_cast<size_t>(n));
        for (int i = 1; i <= n; i++) {
            texts.push_back("line " + std::to_string(i));
            list_append(&list, texts.back().data(), 1);
        }
    }
    // The destructor body runs before the members are destroyed, so the list is cleared while the
    // strings still exist.
    ~lines() { list_clear(&list); }
    list_node *node(int ordinal) { return list_find(&list, ordinal); }
    // Creating a control selects the first line, so tests that compare an exact selection call
    // this after make.
    void select_none()
    {
        for (list_node *n = list.first; n; n = n->next)
            n->flags &= ~NF_SELECTED;
    }
};

// Tests send messages straight to the control and then look in three places: its record through
// ctl(), the node flags in the list, and the notices that the parent has collected. Queued work
// such as a refresh takes effect only after drain or pump, so the order of these calls matters.
struct line_list_control : ::testing::Test {
    test_parent parent{400, 300};
    HWND list_window = nullptr;

    // The source has to be in place before make_list, because the control asks its parent for it
    // while it is being created. Only the newest window is remembered, so a loop destroys the old
    // one before calling make again. The default height of 100 gives a page of 6 lines.
    HWND make(line_list *list, DWORD style = CONSOLE, int height = 100, line_draw_fn draw = nullptr)
    {
        parent.source = {list, LH, draw, style, nullptr, 0};
        list_window = parent.make_list(10, 10, 200, height);
        return list_window;
    }
    list_control *ctl() { return control_of(list_window); }
    /* A row's middle in client coordinates (hit test rows start at y 0). */
    static LPARAM row_point(int row, int x = 40) { return MAKELPARAM(x, row * LH + LH / 2); }
    // Looks only for LM_REFRESH and leaves it in the queue. A refresh from an earlier step would
    // also be found, so drain has to run before the step under test.
    bool refresh_queued()
    {
        MSG m;
        return PeekMessageA(&m, list_window, LM_REFRESH, LM_REFRESH, PM_NOREMOVE) != 0;
    }
    void drain() { pump(); }
};

TEST_F(line_list_control, page_comes_from_the_height_border_and_line_height)
{
    lines l(20);
    make(&l.list, CONSOLE, 100);
    EXPECT_EQ(6, ctl()->page); /* (100 - 2 x 2) / 16 */
    EXPECT_EQ(BORDER, ctl()->border);
    // At a height of 116, 112 pixels are left inside the border, which is 7 lines of 16.
    SetWindowPos(list_window, nullptr, 0, 0, 200, 116, SWP_NOMOVE | SWP_NOZORDER);
    EXPECT_EQ(7, ctl()->page);
    /* Creation selects the first line when nothing is selected. */
    EXPECT_EQ(std::vector<int>{1}, selected_lines(&l.list));
}

TEST_F(line_list_control, show_item_scrolls_only_when_the_line_is_out_of_view)
{
    struct {
        int top_before, ordinal, options;
        int top_after;
        bool refresh;
    } cases[] = {
        {1, 10, 1, 5, true},  /* below: becomes the bottom row */
        {12, 3, 1, 3, true},  /* above: becomes the top row */
        {1, 4, 1, 1, false},  /* visible: no refresh */
        {1, 4, 3, 1, true},   /* visible, options bit 2: refresh */
        {1, 20, 0, 15, true}, /* the last line */
    };
    lines l(20);
    make(&l.list);
    for (const auto &c : cases) {
        drain();
        // The top is written directly, without a message, so a refresh found afterwards can only
        // come from LM_SHOWITEM.
        ctl()->top = c.top_before;
        SendMessageA(list_window, LM_SHOWITEM, c.options,
                     reinterpret_cast<LPARAM>(l.node(c.ordinal)));
        EXPECT_EQ(c.top_after, ctl()->top) << c.ordinal;
        EXPECT_EQ(c.refresh, refresh_queued()) << c.ordinal;
        EXPECT_EQ(c.ordinal, ctl()->caret);
        EXPECT_TRUE(l.node(c.ordinal)->flags & NF_FOCUS);
        if (c.options & 1) {
            EXPECT_EQ(std::vector<int>{c.ordinal}, selected_lines(&l.list));
        }
    }
    /* A node that is not in the list (its ordinal is out of range) does nothing. */
    list_node stray = {};
    stray.ordinal = 99;
    int top = ctl()->top;
    SendMessageA(list_window, LM_SHOWITEM, 1, reinterpret_cast<LPARAM>(&stray));
    EXPECT_EQ(top, ctl()->top);
}

TEST_F(line_list_control, reset_then_show_last_leaves_only_the_last_line_selected_and_marked)
{
    lines l(12);
    make(&l.list);
    /* Sent as the system sends it; a real focus change could be taken away
       by another test process's window meanwhile. */
    SendMessageA(list_window, WM_SETFOCUS, 0, 0);
    // The mark on the caret line depends on the focus, so the check at the end would mean nothing
    // if the control had not taken the message.
    ASSERT_TRUE(ctl()->has_focus);
    l.node(2)->flags |= NF_SELECTED;
    l.node(5)->flags |= NF_SELECTED | NF_FOCUS;
    /* The writer removed the head line: ordinals are stale until LM_RESET. */
    list_remove(&l.list, l.list.first);
    SendMessageA(list_window, LM_RESET, 0, 0);
    EXPECT_EQ(1, ctl()->top);
    // An lParam of 0 stands for the last line.
    SendMessageA(list_window, LM_SHOWITEM, 1, 0);
    drain();
    for (list_node *n = l.list.first; n; n = n->next) {
        bool last = n == l.list.last;
        EXPECT_EQ(last, (n->flags & NF_SELECTED) != 0) << n->ordinal;
        EXPECT_EQ(last, (n->flags & NF_FOCUS) != 0) << n->ordinal;
    }
    // One of the 12 lines is gone, so the last ordinal is 11 and the top is 11 - 6 + 1 = 6. The
    // caret shows that the ordinals were counted again.
    EXPECT_EQ(11, ctl()->caret);
    EXPECT_EQ(6, ctl()->top);
}

/* One mouse gesture: press at a row with keys, optional move, release. */
struct gesture {
    int row;
    // MK_CONTROL or MK_SHIFT, added to the button flag when the press is sent.
    WPARAM keys;
    int move_to; /* -1: no move */
};

struct mouse_case {
    const char *name;
    std::vector<gesture> steps;
    std::vector<int> selected;
};

TEST_F(line_list_control, mouse_selection)
{
    const mouse_case cases[] = {
        {"click", {{2, 0, -1}}, {3}},
        {"click on the only selected line clears it", {{2, 0, -1}, {2, 0, -1}}, {}},
        {"ctrl adds", {{2, 0, -1}, {4, MK_CONTROL, -1}}, {3, 5}},
        {"ctrl removes", {{2, 0, -1}, {4, MK_CONTROL, -1}, {2, MK_CONTROL, -1}}, {5}},
        {"shift selects the range from the anchor", {{1, 0, -1}, {4, MK_SHIFT, -1}}, {2, 3, 4, 5}},
        {"shift upwards", {{4, 0, -1}, {1, MK_SHIFT, -1}}, {2, 3, 4, 5}},
        {"sweep with shift held", {{1, 0, 4}}, {2, 3, 4, 5}},
        {"ctrl-click after a sweep takes one line out",
         {{1, 0, 4}, {4, MK_CONTROL, -1}},
         {2, 3, 4}},
    };
    for (const mouse_case &mc : cases) {
        lines l(10);
        make(&l.list);
        l.select_none();
        int last_row = -1;
        for (const gesture &g : mc.steps) {
            if (g.row == last_row) /* not a double click */
                Sleep(GetDoubleClickTime() + 50);
            last_row = g.move_to >= 0 ? g.move_to : g.row;
            SendMessageA(list_window, WM_LBUTTONDOWN, MK_LBUTTON | g.keys, row_point(g.row));
            WPARAM up_keys = g.keys;
            if (g.move_to >= 0) {
                up_keys |= MK_SHIFT;
                // The sweep visits each row in turn and includes the target: from row 1 to row 4
                // the moves go to 2, 3 and 4. The sign of step allows upward sweeps too.
                int step = g.move_to > g.row ? 1 : -1;
                for (int r = g.row + step; r != g.move_to + step; r += step)
                    SendMessageA(list_window, WM_MOUSEMOVE, MK_LBUTTON | MK_SHIFT, row_point(r));
            }
            SendMessageA(list_window, WM_LBUTTONUP, up_keys, row_point(last_row));
            drain();
        }
        EXPECT_EQ(mc.selected, selected_lines(&l.list)) << mc.name;
        auto sel = parent.of(LN_SELECT);
        ASSERT_FALSE(sel.empty()) << mc.name;
        // LN_SELECT carries the ordinal of the line where the gesture ended, which is also the new
        // caret. It is sent even when the click cleared the selection.
        EXPECT_EQ(static_cast<WPARAM>(last_row + 1), sel.back().wp) << mc.name;
        EXPECT_EQ(last_row + 1, ctl()->caret) << mc.name;
        DestroyWindow(list_window);
        parent.notices.clear();
        // last_row starts again at -1 and cannot tell that the next case presses the same row, as
        // the first two cases do. The wait keeps the two presses from counting as a double click.
        Sleep(GetDoubleClickTime() + 50);
    }
}

TEST_F(line_list_control, second_press_on_a_line_within_the_double_click_time_is_a_double_click)
{
    lines l(10);
    make(&l.list);
    // Lets the double-click time pass, so a press from an earlier test cannot pair up with the
    // first one here.
    Sleep(GetDoubleClickTime() + 50);
    SendMessageA(list_window, WM_LBUTTONDOWN, MK_LBUTTON, row_point(3));
    SendMessageA(list_window, WM_LBUTTONUP, 0, row_point(3));
    SendMessageA(list_window, WM_LBUTTONDOWN, MK_LBUTTON, row_point(3));
    SendMessageA(list_window, WM_LBUTTONUP, 0, row_point(3));
    auto dbl = parent.of(LN_DBLCLK);
    ASSERT_EQ(1u, dbl.size());
    EXPECT_EQ(reinterpret_cast<LPARAM>(l.node(4)), dbl[0].lp);
    // As a second single click the press would have cleared the line; as a double click it leaves
    // it selected.
    EXPECT_TRUE(l.node(4)->flags & NF_SELECTED);
    /* On another line a quick press is a new click. */
    SendMessageA(list_window, WM_LBUTTONDOWN, MK_LBUTTON, row_point(5));
    SendMessageA(list_window, WM_LBUTTONUP, 0, row_point(5));
    EXPECT_EQ(1u, parent.of(LN_DBLCLK).size());
    EXPECT_EQ(std::vector<int>{6}, selected_lines(&l.list));
}

// caret and top are the state before the key, and the fields ending in _after the state expected
// from it. The selection is compared in each row, so an empty list means that no line may be
// selected.
struct key_case {
    const char *name;
    int caret, top;
    int key;
    std::initializer_list<int> held;
    int caret_after, top_after;
    std::vector<int> selected; /* empty with check false: not compared */
    bool select_sent;
};

TEST_F(line_list_control, keyboard_moves_the_caret_and_selection)
{
    /* 20 lines, page 6 */
    const key_case cases[] = {
        {"down", 3, 1, VK_DOWN, {}, 4, 1, {4}, true},
        {"down on the bottom row scrolls", 6, 1, VK_DOWN, {}, 7, 2, {7}, true},
        {"down on the last line", 20, 15, VK_DOWN, {}, 20, 15, {}, false},
        {"up on the top row scrolls", 5, 5, VK_UP, {}, 4, 4, {4}, true},
        {"up on the first line", 1, 1, VK_UP, {}, 1, 1, {}, false},
        {"page up on the first line", 1, 1, VK_PRIOR, {}, 1, 1, {}, false},
        {"page up inside the page goes to the top row", 4, 2, VK_PRIOR, {}, 2, 2, {2}, true},
        {"page down on the bottom row pages", 6, 1, VK_NEXT, {}, 11, 6, {11}, true},
        {"page down near the end stops at the last line", 18, 13, VK_NEXT, {}, 20, 15, {20}, true},
        {"page down on the last line", 20, 15, VK_NEXT, {}, 20, 15, {}, false},
        {"shift extends from the old caret", 3, 1, VK_DOWN, {VK_SHIFT}, 4, 1, {3, 4}, false},
        {"ctrl moves only the caret", 3, 1, VK_DOWN, {VK_CONTROL}, 4, 1, {}, false},
    };
    for (const key_case &kc : cases) {
        lines l(20);
        make(&l.list);
        l.select_none();
        ctl()->caret = kc.caret;
        ctl()->top = kc.top;
        // The anchor for Shift is global and would survive from one case to the next. With -1
        // there is none, so the range has to begin at the caret of this case.
        g_lsi.key_anchor = -1;
        hold_keys(kc.held);
        SendMessageA(list_window, WM_KEYDOWN, static_cast<WPARAM>(kc.key), 0);
        // The keys have to be released before the next case, or its key press would be treated as
        // held with Shift or Ctrl.
        hold_keys({});
        drain();
        EXPECT_EQ(kc.caret_after, ctl()->caret) << kc.name;
        EXPECT_EQ(kc.top_after, ctl()->top) << kc.name;
        EXPECT_EQ(kc.selected, selected_lines(&l.list)) << kc.name;
        EXPECT_EQ(kc.select_sent, !parent.of(LN_SELECT).empty()) << kc.name;
        auto keys = parent.of(LN_KEY);
        ASSERT_EQ(1u, keys.size()) << kc.name;
        // A key arrives in the high byte of wParam and a character in the low byte, so one notice
        // can carry both kinds: VK_DOWN, 0x28, is sent as 0x2800. The notice comes even when the
        // caret cannot move.
        EXPECT_EQ(static_cast<WPARAM>(kc.key * 256), keys[0].wp) << kc.name;
        DestroyWindow(list_window);
        parent.notices.clear();
    }
}

TEST_F(line_list_control, space_toggles_the_caret_line)
{
    lines l(5);
    make(&l.list);
    l.select_none();
    ctl()->caret = 3;
    SendMessageA(list_window, WM_CHAR, ' ', 0);
    EXPECT_EQ(std::vector<int>{3}, selected_lines(&l.list));
    SendMessageA(list_window, WM_CHAR, ' ', 0);
    EXPECT_TRUE(selected_lines(&l.list).empty());
    // Both presses are reported, the one that clears the line as well. The x below gives only a
    // third LN_KEY and no LN_SELECT.
    EXPECT_EQ(2u, parent.of(LN_SELECT).size());
    EXPECT_EQ(3u, parent.of(LN_SELECT)[1].wp);
    SendMessageA(list_window, WM_CHAR, 'x', 0);
    auto keys = parent.of(LN_KEY);
    ASSERT_EQ(3u, keys.size());
    EXPECT_EQ(static_cast<WPARAM>('x'), keys[2].wp);
}

TEST_F(line_list_control, an_empty_list_paints_its_frame_and_ignores_keys)
{
    lines l(0);
    make(&l.list);
    capture shot(list_window);
    EXPECT_EQ(GetSysColor(COLOR_BTNSHADOW), shot.at(shot.width / 2, 0));
    EXPECT_FALSE(IsWindowEnabled(ctl()->vbar));
    SendMessageA(list_window, WM_KEYDOWN, VK_DOWN, 0);
    SendMessageA(list_window, WM_CHAR, ' ', 0);
    SendMessageA(list_window, WM_LBUTTONDOWN, MK_LBUTTON, row_point(0));
    SendMessageA(list_window, WM_LBUTTONUP, 0, row_point(0));
    // With no lines there is no caret line to act on, so neither the arrow nor the blank is passed
    // on to the parent.
    EXPECT_TRUE(parent.of(LN_KEY).empty());
    EXPECT_TRUE(parent.of(LN_SELECT).empty()); /* a press on no line starts no tracking */
}

TEST_F(line_list_control, a_short_list_scrolled_down_returns_to_the_top)
{
    lines l(4);
    make(&l.list);
    // Four lines fit into a page of 6, so the only valid top is 1. Writing 3 directly imitates a
    // list that was longer when it was scrolled.
    ctl()->top = 3;
    SendMessageA(list_window, LM_UPDATESCROLL, 0, 0);
    EXPECT_EQ(1, ctl()->top);
    EXPECT_TRUE(refresh_queued());
}

TEST_F(line_list_control, vertical_scroll_requests)
{
    // With 20 lines and a page of 6 the top stays within 1 to 15. The two page steps differ: down
    // moves by 5, from 1 to 6, and up moves by 6, from 10 to 4. From 13 and from 4 the step would
    // leave the range and is cut to 15 and 1.
    struct {
        int code, top_before, top_after;
    } cases[] = {
        {SB_LINEDOWN, 1, 2}, {SB_LINEDOWN, 15, 15}, {SB_LINEUP, 1, 1}, {SB_LINEUP, 4, 3},
        {SB_PAGEDOWN, 1, 6}, {SB_PAGEDOWN, 13, 15}, {SB_PAGEUP, 4, 1}, {SB_PAGEUP, 10, 4},
        {SB_TOP, 9, 1},      {SB_BOTTOM, 1, 15},
    };
    lines l(20);
    make(&l.list);
    for (const auto &c : cases) {
        ctl()->top = c.top_before;
        SendMessageA(list_window, WM_VSCROLL, static_cast<WPARAM>(c.code), 0);
        EXPECT_EQ(c.top_after, ctl()->top) << c.code << " from " << c.top_before;
    }
}

TEST_F(line_list_control, bottom_of_a_list_shorter_than_the_page_is_its_first_line)
{
    lines l(4);
    make(&l.list);
    SendMessageA(list_window, WM_VSCROLL, SB_BOTTOM, 0);
    EXPECT_EQ(1, ctl()->top);
}

TEST_F(line_list_control, one_line_scroll_moves_pixels_and_draws_the_new_line)
{
    lines l(20);
    make(&l.list, CONSOLE, 100, paint_console_line);
    l.select_none();
    l.node(2)->flags |= NF_SELECTED;
    capture before(list_window);
    // The middle of row 1 is at 2 + 16 + 8 = 26. The samples are taken at x = 150, to the right of
    // the short texts, so they show background and not letters.
    int y_row1 = BORDER + LH + LH / 2;
    ASSERT_EQ(GetSysColor(COLOR_HIGHLIGHT), before.at(150, y_row1));
    SendMessageA(list_window, WM_VSCROLL, SB_LINEDOWN, 0);
    // Handles the painting that the scroll left queued, before the second picture is taken.
    pump();
    capture after(list_window, false);
    EXPECT_EQ(GetSysColor(COLOR_HIGHLIGHT), after.at(150, BORDER + LH / 2)); /* line 2 now on top */
    EXPECT_EQ(GetSysColor(COLOR_WINDOW), after.at(150, y_row1));
    EXPECT_EQ(2, GetScrollPos(ctl()->vbar, SB_CTL));
}

TEST_F(line_list_control, horizontal_position_stays_within_0_to_99)
{
    // A page step is 9, so 10 and 19 lead to each other, while 95 and 5 are cut to 99 and 0.
    // Releasing the thumb takes its position, but SB_THUMBTRACK leaves the position alone while it
    // is being dragged.
    struct {
        int code, thumb, before, after;
    } cases[] = {
        {SB_LINERIGHT, 0, 0, 1},   {SB_LINELEFT, 0, 0, 0},    {SB_PAGERIGHT, 0, 95, 99},
        {SB_PAGELEFT, 0, 5, 0},    {SB_PAGERIGHT, 0, 10, 19}, {SB_PAGELEFT, 0, 19, 10},
        {SB_RIGHT, 0, 3, 99},      {SB_LEFT, 0, 50, 0},       {SB_THUMBPOSITION, 42, 0, 42},
        {SB_THUMBTRACK, 42, 7, 7}, {SB_LINERIGHT, 0, 99, 99},
    };
    lines l(5);
    make(&l.list, CONSOLE | LS_HSCROLL);
    ASSERT_NE(nullptr, ctl()->hbar);
    for (const auto &c : cases) {
        ctl()->hpos = c.before;
        SetScrollPos(ctl()->hbar, SB_CTL, c.before, FALSE);
        SendMessageA(list_window, WM_HSCROLL, MAKEWPARAM(c.code, c.thumb), 0);
        EXPECT_EQ(c.after, ctl()->hpos) << c.code << " from " << c.before;
        // The drawing offset is 20 times the position: position 42 gives 840.
        EXPECT_EQ(c.after * 20, SendMessageA(list_window, LM_GETHOFFSET, 0, 0));
    }
}

/* The lock hook: a writer changing the list inside the lock never meets painting. */
std::atomic<int> g_writing{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_draws{0};
void *g_expected_lock;
int g_expected_kind;

// Runs while the control is painting. A writer that is busy at that moment counts as an overlap,
// and so does, for kind 1, a section that does not name the control as its owner. The test needs
// both counts to stay at 0.
void checking_draw(list_node *node, HDC dc, RECT *rect, int selected, LPARAM user)
{
    g_draws++;
    if (g_writing.load())
        g_overlaps++;
    if (g_expected_kind == 1) {
        auto *ws = static_cast<watched_section *>(g_expected_lock);
        if (ws->owner != LOCK_OWNER_CONTROL)
            g_overlaps++;
    }
    paint_console_line(node, dc, rect, selected, user);
}

TEST_F(line_list_control, lock_hook_serialises_a_writer_thread_against_painting)
{
    for (int kind = 0; kind <= 1; kind++) {
        lines l(30);
        CRITICAL_SECTION plain;
        watched_section watched;
        InitializeCriticalSection(&plain);
        InitializeCriticalSection(&watched.cs);
        watched.owner = 0;
        CRITICAL_SECTION *cs = kind ? &watched.cs : &plain;
        g_expected_lock = kind ? static_cast<void *>(&watched) : static_cast<void *>(&plain);
        g_expected_kind = kind;
        g_overlaps = 0;
        g_draws = 0;
        make(&l.list, CONSOLE, 100, checking_draw);
        SendMessageA(list_window, LM_SETLOCK, kind, reinterpret_cast<LPARAM>(g_expected_lock));
        g_overlaps = 0; /* painting before the lock was set does not count */
        g_draws = 0;
        std::atomic<bool> stop{false};
        std::string extra = "appended";
        std::thread writer([&] {
            while (!stop) {
                EnterCriticalSection(cs);
                g_writing = 1;
                list_append(&l.list, extra.data(), 1);
                Sleep(1);
                list_remove(&l.list, l.list.first);
                g_writing = 0;
                LeaveCriticalSection(cs);
                /* A critical section is not fair: a writer that takes it
                   again at once starves the painter on a busy machine
                   (minutes under a parallel test run). The poll thread
                   writes a line at a time, so leave a gap as it does. */
                Sleep(1);
            }
        });
        for (int i = 0; i < 60; i++) {
            RedrawWindow(list_window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
            SendMessageA(list_window, WM_VSCROLL, i % 2 ? SB_LINEUP : SB_LINEDOWN, 0);
            SendMessageA(list_window, WM_KEYDOWN, VK_DOWN, 0);
        }
        stop = true;
        writer.join();
        EXPECT_GT(g_draws.load(), 60) << kind;
        EXPECT_EQ(0, g_overlaps.load()) << kind;
        DestroyWindow(list_window);
        DeleteCriticalSection(&plain);
        DeleteCriticalSection(&watched.cs);
    }
}

TEST_F(line_list_control, painting_shows_the_sunken_frame_and_a_selected_line_in_highlight_colours)
{
    lines l(10);
    make(&l.list, CONSOLE, 100, paint_console_line);
    l.select_none();
    l.node(2)->flags |= NF_SELECTED;
    capture shot(list_window);
    const int w = shot.width, h = shot.height;
    const COLORREF white = RGB(255, 255, 255), black = RGB(0, 0, 0);
    const COLORREF face = GetSysColor(COLOR_BTNFACE), shadow = GetSysColor(COLOR_BTNSHADOW);
    // The frame is two pixels thick. Outside it is shadow at the left and top and white at the
    // right and bottom; inside it is black and button face in the same order.
    struct {
        int x, y;
        COLORREF colour;
        const char *edge;
    } points[] = {
        {0, h / 2, shadow, "outer left"},      {w / 2, 0, shadow, "outer top"},
        {w / 2, h - 1, white, "outer bottom"}, {w - 1, h / 2, white, "outer right"},
        {1, h / 2, black, "inner left"},       {w / 2, 1, black, "inner top"},
        {w / 2, h - 2, face, "inner bottom"},  {w - 2, h / 2, face, "inner right"},
    };
    for (const auto &p : points)
        EXPECT_EQ(p.colour, shot.at(p.x, p.y)) << p.edge;
    /* Row 1 (line 2) selected: highlight background and highlight text. */
    int y0 = BORDER + LH, y1 = y0 + LH;
    EXPECT_EQ(GetSysColor(COLOR_HIGHLIGHT), shot.at(150, y0 + LH / 2));
    // Letters have no fixed pixel to test, so the band from x = 2 to 80 is searched for the text
    // colour. The ordinary text colour must not appear there, which rules out a line drawn with
    // the new background only.
    EXPECT_TRUE(shot.row_has(y0, y1, BORDER, 80, GetSysColor(COLOR_HIGHLIGHTTEXT)));
    EXPECT_FALSE(shot.row_has(y0, y1, BORDER, 80, GetSysColor(COLOR_WINDOWTEXT)));
    /* Row 0 (line 1) not selected: window colours. */
    EXPECT_EQ(GetSysColor(COLOR_WINDOW), shot.at(150, BORDER + LH / 2));
    EXPECT_TRUE(shot.row_has(BORDER, BORDER + LH, BORDER, 80, GetSysColor(COLOR_WINDOWTEXT)));
}

TEST_F(line_list_control, focus_changes_mark_the_caret_and_notify_the_parent)
{
    lines l(5);
    make(&l.list);
    SendMessageA(list_window, WM_KILLFOCUS, 0, 0); /* not focused: no change */
    EXPECT_TRUE(parent.of(LN_FOCUS).empty());
    SendMessageA(list_window, WM_SETFOCUS, 0, 0);
    SendMessageA(list_window, WM_SETFOCUS, 0, 0); /* no change: no second notice */
    ASSERT_EQ(1u, parent.of(LN_FOCUS).size());
    EXPECT_EQ(static_cast<WPARAM>(WM_SETFOCUS), parent.of(LN_FOCUS)[0].wp);
    EXPECT_TRUE(l.node(1)->flags & NF_FOCUS);
    SendMessageA(list_window, WM_KILLFOCUS, 0, 0);
    ASSERT_EQ(2u, parent.of(LN_FOCUS).size());
    EXPECT_EQ(static_cast<WPARAM>(WM_KILLFOCUS), parent.of(LN_FOCUS)[1].wp);
    EXPECT_FALSE(l.node(1)->flags & NF_FOCUS);
    EXPECT_EQ(DLGC_WANTARROWS | DLGC_WANTCHARS, SendMessageA(list_window, WM_GETDLGCODE, 0, 0));
}

TEST_F(line_list_control, record_released_at_destroy)
{
    lines l(3);
    // The count is taken before the window exists, so a record that something else still holds
    // does not fail the test.
    unsigned before = tracked_live(TAG_LIST_CONTROL);
    make(&l.list);
    DestroyWindow(list_window);
    EXPECT_EQ(before, tracked_live(TAG_LIST_CONTROL));
    EXPECT_EQ(0u, tracked_live(TAG_LIST_SOURCE));
}

/* Further modes: right button, outline keys, fill-empty and pre-paint. */
int g_fill_calls;
// A null node means a row without a line. It is counted and then passed on like the others, so the
// normal drawing still happens.
void fill_draw(list_node *node, HDC dc, RECT *rect, int selected, LPARAM user)
{
    if (!node)
        g_fill_calls++;
    builtin_draw(node, dc, rect, selected, user);
}

TEST_F(line_list_control, fill_empty_draws_the_rows_below_the_last_line)
{
    lines l(2);
    g_fill_calls = 0;
    make(&l.list, CONSOLE | LS_FILLEMPTY, 100, fill_draw);
    // Cleared again because creating the window may already have painted once; only the painting
    // for the picture is counted. A page of 6 with 2 lines leaves 4 empty rows, and one more call
    // covers the rest.
    g_fill_calls = 0;
    capture shot(list_window);
    EXPECT_EQ(5, g_fill_calls); /* four empty rows and the rest below them */
}

TEST_F(line_list_control, right_button_selects_an_unselected_line_and_reports)
{
    lines l(5);
    make(&l.list);
    SendMessageA(list_window, WM_RBUTTONDOWN, MK_RBUTTON, row_point(3));
    EXPECT_EQ(std::vector<int>{4}, selected_lines(&l.list));
    ASSERT_EQ(1u, parent.of(LN_RCLICK).size());
    EXPECT_EQ(row_point(3), parent.of(LN_RCLICK)[0].lp);
    /* A selected line keeps the selection as it is. */
    l.node(2)->flags |= NF_SELECTED;
    SendMessageA(list_window, WM_RBUTTONDOWN, MK_RBUTTON, row_point(1));
    EXPECT_EQ((std::vector<int>{2, 4}), selected_lines(&l.list));
}

// Answering 1 lets the control go on with expanding or collapsing. While this procedure is
// installed the parent neither records notices nor offers a list source, so it is put in place
// after make.
LRESULT CALLBACK tree_parent_proc(HWND w, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == LN_EXPAND || m == LN_COLLAPSE)
        return 1;
    return DefWindowProcA(w, m, wp, lp);
}

TEST_F(line_list_control, outline_left_collapses_and_removes_the_children)
{
    lines l(5); /* 1 parent, 2 and 3 its children, 4 parent, 5 its child */
    l.node(1)->flags |= NF_PARENT | NF_EXPANDED;
    l.node(2)->level = l.node(3)->level = 1;
    l.node(4)->flags |= NF_PARENT | NF_EXPANDED;
    l.node(5)->level = 1;
    make(&l.list, CONSOLE | LS_TREE);
    SetWindowLongPtrA(parent.window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(tree_parent_proc));
    l.select_none();
    l.node(3)->flags |= NF_SELECTED;
    SendMessageA(list_window, WM_KEYDOWN, VK_LEFT, 0); /* a child: its parent collapses */
    drain();
    EXPECT_EQ(3, l.list.count);
    EXPECT_FALSE(l.list.first->flags & NF_EXPANDED);
    EXPECT_EQ(std::vector<int>{1}, selected_lines(&l.list));
    capture shot(list_window); /* tree lines paint without fault */
    // Takes the original procedure from the window class, so the parent answers normally again
    // when the fixture closes it.
    SetWindowLongPtrA(parent.window, GWLP_WNDPROC, GetClassLongPtrA(parent.window, GCLP_WNDPROC));
}

// Answering 256 to LN_PREPAINT tells the control that the parent has taken over the painting.
LRESULT CALLBACK prepaint_parent_proc(HWND w, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == LN_PREPAINT)
        return 256;
    return DefWindowProcA(w, m, wp, lp);
}

TEST_F(line_list_control, a_parent_that_paints_itself_gets_no_painting_from_the_control)
{
    lines l(3);
    g_draws = 0;
    // With kind 0 checking_draw does not look at g_expected_lock, which may still point to a
    // section from the lock test that no longer exists.
    g_expected_kind = 0;
    make(&l.list, CONSOLE, 100, checking_draw);
    SetWindowLongPtrA(parent.window, GWLP_WNDPROC,
                      reinterpret_cast<LONG_PTR>(prepaint_parent_proc));
    g_draws = 0;
    RedrawWindow(list_window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    EXPECT_EQ(0, g_draws.load());
    // The control must mark the area as painted although it drew nothing, or Windows would go on
    // sending WM_PAINT.
    EXPECT_FALSE(GetUpdateRect(list_window, nullptr, FALSE));
    SetWindowLongPtrA(parent.window, GWLP_WNDPROC, GetClassLongPtrA(parent.window, GCLP_WNDPROC));
}
TEST_F(line_list_control, outline_right_expands_a_parent_and_shows_its_first_child)
{
    lines l(3);
    l.node(1)->flags |= NF_PARENT;
    l.node(2)->level = 1;
    make(&l.list, CONSOLE | LS_TREE);
    SetWindowLongPtrA(parent.window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(tree_parent_proc));
    SendMessageA(list_window, WM_KEYDOWN, VK_RIGHT, 0);
    drain();
    EXPECT_TRUE(l.node(1)->flags & NF_EXPANDED);
    EXPECT_EQ(std::vector<int>{2}, selected_lines(&l.list));
    EXPECT_EQ(2, ctl()->caret);
    SetWindowLongPtrA(parent.window, GWLP_WNDPROC, GetClassLongPtrA(parent.window, GCLP_WNDPROC));
}

TEST_F(line_list_control, dragging_out_of_the_pressed_line_asks_for_cursors_and_reports_the_drop)
{
    lines l(8);
    make(&l.list, CONSOLE | LS_DRAG);
    l.select_none();
    SendMessageA(list_window, WM_LBUTTONDOWN, MK_LBUTTON, row_point(1));
    SendMessageA(list_window, WM_MOUSEMOVE, MK_LBUTTON, row_point(1, 60)); /* inside: no drag */
    EXPECT_TRUE(parent.of(LN_DRAGCURSORS).empty());
    // Row 4 lies outside the pressed row 1. Leaving that row is what starts the drag; the sideways
    // move to x = 60 before it did not.
    SendMessageA(list_window, WM_MOUSEMOVE, MK_LBUTTON, row_point(4));
    EXPECT_EQ(1u, parent.of(LN_DRAGCURSORS).size());
    EXPECT_TRUE(g_lsi.dragging);
    /* The drop point is where the pointer is: over the parent, beside the list. */
    RECT pr;
    GetWindowRect(parent.window, &pr);
    // The drop uses the real pointer and not the position in the message, so the pointer has to be
    // moved. The list covers x 10 to 210 in the parent, and 300 is to the right of it.
    SetCursorPos(pr.left + 300, pr.top + 50);
    SendMessageA(list_window, WM_LBUTTONUP, 0, row_point(4));
    EXPECT_FALSE(g_lsi.dragging);
    auto drops = parent.of(LN_DROP);
    ASSERT_EQ(1u, drops.size());
    /* Other test processes' windows may lie on top at that point. */
    EXPECT_EQ(reinterpret_cast<WPARAM>(WindowFromPoint(POINT{pr.left + 300, pr.top + 50})),
              drops[0].wp);
    EXPECT_NE(reinterpret_cast<WPARAM>(list_window), drops[0].wp);
    const POINT *at = reinterpret_cast<const POINT *>(drops[0].lp);
    EXPECT_EQ(pr.left + 300, at->x);
    EXPECT_TRUE(parent.of(LN_SELECT).empty()) << "a drop is no click";
    EXPECT_EQ(std::vector<int>{2}, selected_lines(&l.list)) << "the pressed line";
}
TEST_F(line_list_control, set_font_measures_the_lines_again_unless_the_style_ignores_it)
{
    HFONT big = CreateFontA(-30, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "Tahoma");
    lines l(20);
    make(&l.list, CONSOLE); /* LS_NOSETFONT */
    SendMessageA(list_window, WM_SETFONT, reinterpret_cast<WPARAM>(big), 1);
    EXPECT_EQ(nullptr, reinterpret_cast<HFONT>(SendMessageA(list_window, WM_GETFONT, 0, 0)));
    EXPECT_EQ(LH, ctl()->line_height);
    // LM_SETFONT takes effect even with LS_NOSETFONT, which blocks only the standard WM_SETFONT
    // sent above.
    SendMessageA(list_window, LM_SETFONT, reinterpret_cast<WPARAM>(big), 1);
    EXPECT_EQ(big, reinterpret_cast<HFONT>(SendMessageA(list_window, WM_GETFONT, 0, 0)));
    EXPECT_GE(ctl()->line_height, 30);
    // The 96 pixels inside the border are divided by the new height: lines of 36, for example,
    // would leave a page of 2.
    EXPECT_EQ(96 / ctl()->line_height, ctl()->page);
    DestroyWindow(list_window);

    make(&l.list, CONSOLE & ~LS_NOSETFONT);
    SendMessageA(list_window, WM_SETFONT, reinterpret_cast<WPARAM>(big), 0);
    EXPECT_EQ(big, reinterpret_cast<HFONT>(SendMessageA(list_window, WM_GETFONT, 0, 0)));
    EXPECT_GE(ctl()->line_height, 30);
    // A window does not own a font set by message, so it is destroyed before the font is deleted.
    DestroyWindow(list_window);
    DeleteObject(big);
}
} // namespace
