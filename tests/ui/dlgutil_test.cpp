/*
 * dlgutil_test.cpp - creation routines, the frame control and the standard
 * dialog procedure with its events, in real windows.
 */
#include <gtest/gtest.h>

#include "controls/listctl.h"
#include "fixtures/testhost.h"
#include "config/dialog.h"
#include "module/host.h"
#include "ui/uitest.h"

namespace
{
// Each test gets a 400 by 300 parent window that offers an empty list to any list control asking
// for its source, and a host attached for the length of the test. The dialog tests further down do
// not use the parent; they run modal dialogs and collect their events in globals.
struct dialog_utilities : ::testing::Test {
    test_parent parent{400, 300};
    line_list list = {};

    void SetUp() override
    {
        test_host::get().reset();
        host_attach(test_host::get().block_ptr());
        list_init(&list, 4, LIST_POINTER, 0);
        parent.source = {&list, 16, nullptr, LS_BORDER | LS_3D, nullptr, 0};
    }
    void TearDown() override { host_detach(); }
};

// Returning TRUE for WM_INITDIALOG lets the system set the first focus; every other message is
// left to the default dialog handling.
INT_PTR CALLBACK plain_proc(HWND, UINT m, WPARAM, LPARAM)
{
    return m == WM_INITDIALOG;
}

/* The LDUwin control asks its parent, the dialog, for the source. */
list_source g_dialog_source;
INT_PTR CALLBACK source_proc(HWND d, UINT m, WPARAM, LPARAM lp)
{
    if (m == LN_GETSOURCE) {
        *reinterpret_cast<list_source *>(lp) = g_dialog_source;
        // The return value of a dialog procedure only says whether the message was handled. The
        // result that the sender sees has to be stored in DWLP_MSGRESULT, followed by TRUE.
        SetWindowLongPtrA(d, DWLP_MSGRESULT, 0);
        return TRUE;
    }
    return m == WM_INITDIALOG;
}

TEST_F(dialog_utilities, create_dialog_from_template_needs_the_template)
{
    EXPECT_EQ(nullptr, create_dialog_from_template("NO_SUCH_TEMPLATE", parent.window, plain_proc));
    HWND child = create_dialog_from_template("TESTCHILD", parent.window, plain_proc);
    ASSERT_NE(nullptr, child);
    EXPECT_EQ(parent.window, GetParent(child));
    EXPECT_NE(nullptr, GetDlgItem(child, 87));
    DestroyWindow(child);
}

TEST_F(dialog_utilities, list_in_place_lands_on_the_placeholder_or_is_refused)
{
    // The source must be complete before a list is created, because source_proc copies it out as
    // soon as the new control asks for it.
    g_dialog_source = {&list, 16, nullptr, LS_BORDER, nullptr, 0};
    HWND child = create_dialog_from_template("TESTCHILD", parent.window, source_proc);
    HWND captioned = create_dialog_from_template("TESTDLG", nullptr, source_proc);
    ASSERT_NE(nullptr, child);
    ASSERT_NE(nullptr, captioned);
    ShowWindow(captioned, SW_SHOW);
    EXPECT_EQ(nullptr, create_list_in_place(nullptr, 87, 100, 1));
    EXPECT_EQ(nullptr, create_list_in_place(child, 99, 100, 1)) << "no such placeholder";
    EXPECT_EQ(nullptr, create_list_in_place(captioned, 88, 101, 1)) << "zero width";
    // One dialog is a child and the other has a caption. The caption moves the client area away
    // from the window's corner, so mixing up window and client coordinates would put the control
    // in the wrong place.
    for (HWND dialog : {child, captioned}) {
        HWND control = create_list_in_place(dialog, 87, 100, 1);
        ASSERT_NE(nullptr, control);
        RECT c, h, hc;
        GetWindowRect(control, &c);
        GetWindowRect(GetDlgItem(dialog, 87), &h);
        GetClientRect(GetDlgItem(dialog, 87), &hc);
        EXPECT_EQ(h.left, c.left);
        EXPECT_EQ(h.top, c.top);
        // The control starts at the placeholder's outer corner but takes the size of its client
        // area, so the two sizes differ if the placeholder has a border.
        EXPECT_EQ(hc.right, c.right - c.left);
        EXPECT_EQ(hc.bottom, c.bottom - c.top);
        EXPECT_EQ(100, GetDlgCtrlID(control));
        EXPECT_TRUE(GetWindowLongA(control, GWL_STYLE) & WS_TABSTOP);
        ASSERT_NE(nullptr, control_of(control));
        EXPECT_EQ(&list, control_of(control)->list);
    }
    /* Keep-background 0 gives the whole class the white brush. */
    HWND white = create_list_in_place(child, 87, 102, 0);
    ASSERT_NE(nullptr, white);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(GetStockObject(WHITE_BRUSH)),
              GetClassLongPtrA(white, GCLP_HBRBACKGROUND));
    // The brush belongs to the window class and would stay white for later windows of that class,
    // so the system window colour is put back. COLOR_WINDOW + 1 is the form in which a class takes
    // a system colour instead of a brush handle.
    SetClassLongPtrA(white, GCLP_HBRBACKGROUND, COLOR_WINDOW + 1);
    DestroyWindow(child);
    DestroyWindow(captioned);
}

TEST_F(dialog_utilities, frame_control_paints_the_sunken_frame_and_erases_unless_told_not_to)
{
    // WS_VISIBLE is left out on purpose: the check below shows that the control makes itself
    // visible.
    HWND frame = CreateWindowExA(0, "Frame3DH", "", WS_CHILD, 10, 10, 60, 40, parent.window,
                                 nullptr, GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(nullptr, frame);
    EXPECT_TRUE(IsWindowVisible(frame)) << "shown at creation";
    // The frame is 60 pixels wide and two thick: columns 0 and 1 are its left edge, 59 and 58 its
    // right edge, and 30 lies in the background.
    capture shot(frame);
    EXPECT_EQ(GetSysColor(COLOR_BTNSHADOW), shot.at(0, 20));
    EXPECT_EQ(RGB(0, 0, 0), shot.at(1, 20));
    EXPECT_EQ(RGB(255, 255, 255), shot.at(59, 20));
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), shot.at(58, 20));
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), shot.at(30, 20)) << "erased with the button face";

    const COLORREF red = RGB(255, 0, 0);
    // Paints straight into the window and not through WM_PAINT. If the control erases at the next
    // painting, the red is gone; if it leaves the background alone, the red is still there.
    auto paint_red = [&] {
        HDC dc = GetDC(frame);
        RECT r = {0, 0, 60, 40};
        HBRUSH b = CreateSolidBrush(red);
        FillRect(dc, &r, b);
        DeleteObject(b);
        ReleaseDC(frame, dc);
    };
    SendMessageA(frame, FM_SETOPTIONS, 0, 1);
    paint_red();
    EXPECT_EQ(red, capture(frame).at(30, 20)) << "option 1: background left alone";
    SendMessageA(frame, FM_SETOPTIONS, 0, 0);
    paint_red();
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), capture(frame).at(30, 20));
    DestroyWindow(frame);
}

/* The standard dialog: each event reaches the callback; the replies decide. */
struct event_record {
    int event, value;
};
// The callback gets only the window, the event and a value, with no pointer for test data, so the
// events and the replies are kept in globals. Each test that records events clears the list first.
std::vector<event_record> g_events;
int g_ok_reply, g_other_reply;

// Event 3 is answered with g_ok_reply, events 5 and 6 with g_other_reply, so a test can choose how
// the dialog reacts to each group.
int record_event(HWND, int event, int value)
{
    g_events.push_back({event, value});
    if (event == 3)
        return g_ok_reply;
    if (event == 5 || event == 6)
        return g_other_reply;
    return 0;
}

// Builds the message as a control would send it, with the code in the high word and the control's
// handle as lParam. SendMessageA returns after the dialog has handled it, so the events are
// recorded in the order of the calls.
void command(HWND dialog, int id, int code)
{
    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, code),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

TEST_F(dialog_utilities, standard_dialog_passes_events_and_ends_as_the_replies_say)
{
    g_events.clear();
    // The same reply has opposite effects: 0xFFFF keeps the dialog open after OK, but ends it
    // after another button or a double click, where 0 keeps it open.
    g_ok_reply = 0xFFFF;
    g_other_reply = 0;
    bool open_after_ok = false, open_after_other = false;
    auto run = [] { return run_standard_dialog("TESTDLG", record_event); };
    driven_result r = run_driven("cv standard dialog test", run, [&](HWND d) {
        click(d, 25);                        /* help: 4 */
        command(d, 304, BN_CLICKED);         /* other button, reply 0: stays */
        command(d, 304, BN_SETFOCUS);        /* not a click: nothing */
        command(d, 301, EN_CHANGE);          /* 8 */
        command(d, 301, EN_SETFOCUS);        /* nothing */
        command(d, 302, CBN_SELCHANGE);      /* 9 */
        command(d, 303, LBN_SELCHANGE);      /* 9 */
        command(d, 303, LBN_DBLCLK);         /* 6, reply 0: stays */
        SendMessageA(d, WM_COMMAND, 304, 0); /* no control window: ignored */
        open_after_other = still_open(d);
        click(d, IDOK); /* 3, reply 0xFFFF: stays */
        open_after_ok = still_open(d);
        g_other_reply = 0xFFFF;
        command(d, 304, BN_CLICKED); /* 5, reply 0xFFFF: ends with 304 */
    });
    ASSERT_TRUE(r.found);
    EXPECT_FALSE(r.left_open);
    EXPECT_TRUE(open_after_other);
    EXPECT_TRUE(open_after_ok);
    EXPECT_EQ(304, r.result);
    std::vector<std::pair<int, int>> got;
    for (auto &e : g_events)
        got.push_back({e.event, e.value});
    // The first entry comes from the dialog's start. The two focus codes and the command without a
    // control window leave no entry, and 304 appears twice: first with reply 0, then with the
    // reply that ends the dialog.
    std::vector<std::pair<int, int>> want = {{1, 0},   {4, 0},   {5, 304}, {8, 301}, {9, 302},
                                             {9, 303}, {6, 303}, {3, 0},   {5, 304}};
    EXPECT_EQ(want, got);
}

TEST_F(dialog_utilities, standard_dialog_without_a_callback_ends_with_ok_or_cancel)
{
    auto run = [] { return run_standard_dialog("TESTDLG", nullptr); };
    for (int id : {IDOK, IDCANCEL}) {
        driven_result r = run_driven("cv standard dialog test", run, [&](HWND d) {
            click(d, 304); /* nothing without a callback */
            click(d, id);
        });
        EXPECT_TRUE(r.found);
        EXPECT_FALSE(r.left_open);
        EXPECT_EQ(id, r.result);
    }
}

// Both dialogs come from the same template, so the inner one is renamed at event 1 for the driver
// to find it. Adding 100 keeps its events apart from those of the outer dialog.
int inner_event(HWND d, int event, int)
{
    if (event == 1)
        SetWindowTextA(d, "cv inner dialog");
    g_events.push_back({100 + event, 0});
    return 0;
}

/* The outer dialog's help button runs an inner dialog with its own callback. */
int outer_event(HWND d, int event, int value)
{
    // The inner dialog runs to its end before the outer event is recorded, which is why 4 comes
    // after 101 and 103 in the expected list.
    if (event == 4)
        run_standard_dialog("TESTDLG", inner_event);
    return record_event(d, event, value);
}

TEST_F(dialog_utilities, a_nested_dialog_has_its_own_callback_and_the_outer_one_is_restored)
{
    g_events.clear();
    g_ok_reply = 0;
    auto outer = [] { return run_standard_dialog("TESTDLG", outer_event); };
    driven_result r = run_driven("cv standard dialog test", outer, [&](HWND d) {
        /* Posted: the help command runs the inner dialog's modal loop. */
        PostMessageA(d, WM_COMMAND, MAKEWPARAM(25, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(d, 25)));
        HWND inner = nullptr;
        // Waits up to 5 seconds, 500 times 10 ms, because the posted command is handled later on
        // the dialog's own thread.
        for (int i = 0; i < 500 && !inner; i++, Sleep(10))
            inner = find_own_dialog("cv inner dialog");
        ASSERT_NE(nullptr, inner);
        click(inner, IDOK);
        /* The outer dialog's commands count once the inner run is over. */
        for (int i = 0; i < 500 && IsWindow(inner); i++)
            Sleep(10);
        // The inner window is gone slightly before its run has returned to the outer callback. The
        // pause gives that return time to finish before OK is clicked.
        Sleep(100);
        click(d, IDOK);
    });
    EXPECT_FALSE(r.left_open);
    EXPECT_EQ(IDOK, r.result);
    std::vector<std::pair<int, int>> got;
    for (auto &e : g_events)
        got.push_back({e.event, e.value});
    std::vector<std::pair<int, int>> want = {{1, 0}, {101, 0}, {103, 0}, {4, 0}, {3, 0}};
    EXPECT_EQ(want, got);
}
TEST_F(dialog_utilities, standard_dialog_gets_the_host_font_and_is_centred)
{
    HFONT font = CreateFontA(-13, 0, 0, 0, FW_BOLD, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "Tahoma");
    test_host::get().dialog_font = reinterpret_cast<intptr_t>(font);
    HFONT edit_font = nullptr, own_font = nullptr;
    RECT placed = {};
    auto run = [] { return run_standard_dialog("TESTDLG", nullptr); };
    run_driven("cv standard dialog test", run, [&](HWND d) {
        edit_font = reinterpret_cast<HFONT>(SendDlgItemMessageA(d, 301, WM_GETFONT, 0, 0));
        own_font = reinterpret_cast<HFONT>(SendDlgItemMessageA(d, 7001, WM_GETFONT, 0, 0));
        GetWindowRect(d, &placed);
        click(d, IDCANCEL);
    });
    EXPECT_EQ(font, edit_font);
    EXPECT_NE(font, own_font) << "ids 7001 to 7050 keep their font";
    RECT desk;
    GetClientRect(GetDesktopWindow(), &desk);
    int w = placed.right - placed.left, h = placed.bottom - placed.top;
    // The halves are taken separately, as whole numbers: a width of 401 is moved left by 200.
    // Writing it as (desk.right - w) / 2 could differ by one pixel.
    EXPECT_EQ(desk.right / 2 - w / 2, placed.left);
    EXPECT_EQ(desk.bottom / 2 - h / 2, placed.top);
    // The host must forget the font before it is deleted, or a later dialog could be given a dead
    // handle.
    test_host::get().dialog_font = 0;
    DeleteObject(font);
}

TEST_F(dialog_utilities, centring_keeps_a_window_at_least_5_pixels_from_the_corner)
{
    /* A child wider than its parent's client area ends at (5, 5). */
    HWND wide = CreateWindowExA(0, "STATIC", "", WS_CHILD, 0, 0, 900, 700, parent.window, nullptr,
                                nullptr, nullptr);
    // Plain centring would give (400 - 900) / 2 = -250 across and (300 - 700) / 2 = -200 down, so
    // both are raised to 5. The size stays as it was.
    centre_window(wide);
    RECT r;
    GetWindowRect(wide, &r);
    // GetWindowRect gives screen coordinates. The rectangle is passed as two points to turn both
    // corners into the parent's client coordinates.
    MapWindowPoints(nullptr, parent.window, reinterpret_cast<POINT *>(&r), 2);
    EXPECT_EQ(5, r.left);
    EXPECT_EQ(5, r.top);
    EXPECT_EQ(900, r.right - r.left);
    HWND small = CreateWindowExA(0, "STATIC", "", WS_CHILD, 0, 0, 100, 60, parent.window, nullptr,
                                 nullptr, nullptr);
    centre_window(small);
    GetWindowRect(small, &r);
    MapWindowPoints(nullptr, parent.window, reinterpret_cast<POINT *>(&r), 2);
    EXPECT_EQ(150, r.left); /* (400 - 100) / 2 */
    EXPECT_EQ(120, r.top);  /* (300 - 60) / 2 */
}
} // namespace
