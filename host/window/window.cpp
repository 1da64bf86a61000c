/*
 * window.cpp - the main window: the module's pane across the whole width
 * (its console gets the room), and below it the queue summary beside the
 * statistics list.
 */
#include "host/window/window.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/winservice/eventlog.h"
#include "host/intake/intake.h"
#include "host/store/queue.h"
#include "host/window/queueview.h"
#include "host/services/services.h"
#include "host/services/stats.h"

namespace
{
enum { IDC_QUEUE_SUMMARY = 300, IDC_STATS = 301, TIMER_REFRESH = 1, TIMER_EXIT = 2 };
enum {
    STATS_WIDTH = 300, /* a counter's label, a tab and its value */
    STATS_ROWS = 10,
    MIN_SUMMARY_WIDTH = 380,
    GAP = 6
};

struct main_state {
    module_host *m = nullptr;
    HWND pane = nullptr;
    int strip_h = 0;            /* the summary and statistics below the pane */
    int room_w = 0, room_h = 0; /* room given to the pane so far */
    std::string last_stats, last_queue;
    volatile LONG command_running = 0; /* ETRN or the smart host test under way */
    int saves = 0;
} g_main;

/* The queue's latest progress line: written on the poll thread, read by
   the window with a try-lock only. */
CRITICAL_SECTION g_event_lock;
char g_event[256];
char g_event_shown[256];

void note_event(const char *line)
{
    EnterCriticalSection(&g_event_lock);
    snprintf(g_event, sizeof g_event, "%s", line);
    LeaveCriticalSection(&g_event_lock);
    eventlog_host_line(line);
}

HMENU build_menu()
{
    HMENU bar = CreateMenu();
    HMENU file = CreatePopupMenu();
    AppendMenuA(file, MF_STRING, IDM_EXIT, "E&xit");
    HMENU mod = CreatePopupMenu();
    AppendMenuA(mod, MF_STRING, IDM_CONFIGURE, "&Configure...");
    AppendMenuA(mod, MF_STRING, IDM_QUEUE_VIEW, "&Queue...");
    AppendMenuA(mod, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(mod, MF_STRING, IDM_POLL_NOW, "&Poll now");
    AppendMenuA(mod, MF_STRING, IDM_PAUSE, "P&ause");
    AppendMenuA(mod, MF_STRING, IDM_ACTIVE, "A&ctive");
    AppendMenuA(mod, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(mod, MF_STRING, IDM_ETRN, "Send &ETRN requests");
    AppendMenuA(mod, MF_STRING, IDM_CHECK_SMART_HOST, "&Test smart host");
    AppendMenuA(mod, MF_STRING, IDM_COPY_CONSOLE, "C&opy console lines");
    AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), "&File");
    AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(mod), "&Relay");
    return bar;
}

void refresh(HWND w)
{
    std::vector<stats_row> rows;
    if (stats_snapshot(rows)) {
        std::string text;
        for (const stats_row &r : rows) {
            char line[256];
            snprintf(line, sizeof line, "%-40.40s %8ld", r.label.c_str(), r.value);
            text += line;
            text += '\n';
        }
        if (text != g_main.last_stats) {
            g_main.last_stats = text;
            HWND list = GetDlgItem(w, IDC_STATS);
            SendMessageA(list, WM_SETREDRAW, FALSE, 0);
            SendMessageA(list, LB_RESETCONTENT, 0, 0);
            for (const stats_row &r : rows) {
                char line[256];
                snprintf(line, sizeof line, "%s\t%ld", r.label.c_str(), r.value);
                SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line));
            }
            SendMessageA(list, WM_SETREDRAW, TRUE, 0);
            InvalidateRect(list, nullptr, TRUE);
        }
    }
    queue_counts c = queue_count(queue_now());
    queue_activity a = queue_activity_get();
    if (TryEnterCriticalSection(&g_event_lock)) {
        memcpy(g_event_shown, g_event, sizeof g_event_shown);
        LeaveCriticalSection(&g_event_lock);
    }
    char text[768], held[32] = "";
    if (c.held > 0)
        snprintf(held, sizeof held, ", %d held", c.held);
    snprintf(
        text, sizeof text,
        "Queue: %d job(s), %d due, %d waiting%s, %d recipient(s) pending%s\r\n"
        "This session: %ld walk(s), %ld delivered, %ld deferred, %ld failed, %ld report(s)\r\n%s",
        c.jobs, c.due, c.waiting, held, c.recipients, c.damaged ? " (damaged entries!)" : "",
        a.walks, a.delivered, a.deferred, a.failed, a.reports, g_event_shown);
    if (g_main.last_queue != text) {
        g_main.last_queue = text;
        SetDlgItemTextA(w, IDC_QUEUE_SUMMARY, text);
    }
    if (++g_main.saves % 30 == 0)
        stats_save(g_host.cfg->stats);
}

/* The height of the strip below the pane: every statistics row shown. */
int strip_height(HWND w)
{
    HWND stats = GetDlgItem(w, IDC_STATS);
    LRESULT row = SendMessageA(stats, LB_GETITEMHEIGHT, 0, 0);
    if (row <= 0 || row > 100)
        row = 13;
    RECT frame = {0, 0, 0, static_cast<LONG>(row) * STATS_ROWS};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongA(stats, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongA(stats, GWL_EXSTYLE)));
    return frame.bottom - frame.top + 2;
}

/*
 * The pane gets the whole width and the height above the strip, and is
 * told of the change; then everything is painted again, since moving
 * children of a window that clips them leaves stale pixels behind.
 */
void layout(HWND w, int cw, int ch)
{
    int strip = g_main.strip_h;
    int room_w = cw > 100 ? cw : 100;
    int room_h = ch - strip - 2 * GAP > 100 ? ch - strip - 2 * GAP : 100;
    if (g_main.pane) {
        SetWindowPos(g_main.pane, nullptr, 0, 0, room_w, room_h, SWP_NOZORDER | SWP_NOMOVE);
        if (g_main.room_w && (room_w != g_main.room_w || room_h != g_main.room_h)) {
            unsigned char notice[RESIZE_NOTICE_SIZE];
            build_resize_notice(notice, room_w - g_main.room_w, room_h - g_main.room_h, room_w);
            SendMessageA(g_main.pane, WM_HOST_RESIZE, 0, reinterpret_cast<LPARAM>(notice));
        }
    }
    g_main.room_w = room_w;
    g_main.room_h = room_h;
    int y = room_h + GAP;
    int stats_x = cw - STATS_WIDTH - GAP > GAP ? cw - STATS_WIDTH - GAP : GAP;
    MoveWindow(GetDlgItem(w, IDC_QUEUE_SUMMARY), GAP, y, stats_x - 2 * GAP, strip, FALSE);
    MoveWindow(GetDlgItem(w, IDC_STATS), stats_x, y, STATS_WIDTH, strip, FALSE);
    RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_FRAME);
}

/* ETRN and the smart host test run to completion on the calling thread;
   not ours, so the window keeps answering the pane's console messages
   meanwhile.  Their lines go to the pane's console. */
DWORD WINAPI command_thread(LPVOID arg)
{
    int command = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    int r = module_extra(*g_main.m, command);
    if (command == MX_CHECK)
        note_event(r == CHECK_WORKS ? "Test smart host: a relay would work"
                                    : "Test smart host: a relay would NOT work (see the console)");
    if (command == MX_ETRN) {
        char line[128];
        if (r > 0)
            snprintf(line, sizeof line,
                     "Send ETRN requests: %d request(s) failed (see the console)", r);
        else
            snprintf(line, sizeof line, "%s", "Send ETRN requests: sent (see the console)");
        note_event(line);
    }
    InterlockedExchange(&g_main.command_running, 0);
    return 0;
}

void start_command(int command)
{
    if (InterlockedCompareExchange(&g_main.command_running, 1, 0) != 0)
        return;
    HANDLE t = CreateThread(nullptr, 0, command_thread,
                            reinterpret_cast<LPVOID>(static_cast<intptr_t>(command)), 0, nullptr);
    if (t)
        CloseHandle(t);
    else
        InterlockedExchange(&g_main.command_running, 0);
}

void on_command(HWND w, int id)
{
    module_host &m = *g_main.m;
    switch (id) {
    case IDM_CONFIGURE:
        m.config();
        break;
    case IDM_POLL_NOW:
        m.state(1, SC_FORCE_POLL);
        break;
    case IDM_PAUSE:
        /* Going on again walks at once: what queued up meanwhile is due. */
        if (m.state(1, SC_TOGGLE_PAUSE) & ST_PAUSED)
            m.state(1, SC_FORCE_POLL);
        break;
    case IDM_ACTIVE:
        m.state(1, SC_TOGGLE_ACTIVE);
        break;
    case IDM_ETRN: {
        /* Without the file the module sends nothing and says nothing. */
        char etrn[HOST_PATH_MAX + 16];
        snprintf(etrn, sizeof etrn, "%s\\ETRN.DAT", g_host.cfg->base);
        if (GetFileAttributesA(etrn) == INVALID_FILE_ATTRIBUTES) {
            char line[HOST_PATH_MAX + 64];
            snprintf(line, sizeof line, "Send ETRN requests: there is no %s", etrn);
            note_event(line);
        } else {
            start_command(MX_ETRN);
        }
        break;
    }
    case IDM_CHECK_SMART_HOST:
        start_command(MX_CHECK);
        break;
    case IDM_COPY_CONSOLE:
        if (g_main.pane)
            SendMessageA(g_main.pane, WM_COMMAND, MAKEWPARAM(CMD_COPY_CONSOLE, 0), 0);
        break;
    case IDM_QUEUE_VIEW:
        queue_view_open(w, g_host.dialog_font);
        break;
    case IDM_EXIT:
        DestroyWindow(w);
        break;
    }
}

LRESULT CALLBACK main_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_SIZE:
        if (wp != SIZE_MINIMIZED)
            layout(w, LOWORD(lp), HIWORD(lp));
        return 0;
    case WM_GETMINMAXINFO: {
        RECT least = {0, 0, MIN_SUMMARY_WIDTH + STATS_WIDTH + 3 * GAP,
                      g_main.strip_h + 2 * GAP + 160};
        AdjustWindowRect(&least, WS_OVERLAPPEDWINDOW, TRUE);
        MINMAXINFO *mm = reinterpret_cast<MINMAXINFO *>(lp);
        mm->ptMinTrackSize = POINT{least.right - least.left, least.bottom - least.top};
        return 0;
    }
    case WM_TIMER:
        if (wp == TIMER_REFRESH)
            refresh(w);
        else if (wp == TIMER_EXIT)
            DestroyWindow(w);
        return 0;
    case WM_INITMENUPOPUP: {
        HMENU menu = reinterpret_cast<HMENU>(wp);
        int word = g_main.m->state(0, 0);
        CheckMenuItem(menu, IDM_PAUSE, (word & ST_PAUSED) ? MF_CHECKED : MF_UNCHECKED);
        CheckMenuItem(menu, IDM_ACTIVE, (word & ST_ACTIVE) ? MF_CHECKED : MF_UNCHECKED);
        /* Offline, a poll walks nothing: nothing to offer. */
        EnableMenuItem(menu, IDM_POLL_NOW, (word & ST_ACTIVE) ? MF_ENABLED : MF_GRAYED);
        EnableMenuItem(menu, IDM_ETRN, g_main.command_running ? MF_GRAYED : MF_ENABLED);
        EnableMenuItem(menu, IDM_CHECK_SMART_HOST, g_main.command_running ? MF_GRAYED : MF_ENABLED);
        return 0;
    }
    case WM_COMMAND:
        on_command(w, LOWORD(wp));
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(w, msg, wp, lp);
}
} // namespace

void build_resize_notice(unsigned char *notice, int dw, int dh, int new_width)
{
    memset(notice, 0, RESIZE_NOTICE_SIZE);
    int32_t v = dw;
    memcpy(notice + RN_DELTA_WIDTH, &v, 4);
    v = dh;
    memcpy(notice + RN_DELTA_HEIGHT, &v, 4);
    v = new_width;
    memcpy(notice + RN_NEW_WIDTH, &v, 4);
}

int run_main_window(module_host &m, int exit_after)
{
    g_main = main_state();
    g_main.m = &m;
    InitializeCriticalSection(&g_event_lock);
    queue_set_progress(note_event);
    HINSTANCE inst = GetModuleHandleA(nullptr);
    WNDCLASSA wc = {};
    wc.lpfnWndProc = main_proc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = "CorvaneMain";
    if (!RegisterClassA(&wc))
        return 3;
    HWND w = CreateWindowExA(0, "CorvaneMain", "Corvane", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                             CW_USEDEFAULT, CW_USEDEFAULT, 800, 480, nullptr, build_menu(), inst,
                             nullptr);
    if (!w)
        return 3;
    g_host.main_window = w;
    HWND summary = CreateWindowExA(0, "STATIC", "", WS_CHILD | WS_VISIBLE | SS_LEFT, 0, 0, 10, 10,
                                   w, reinterpret_cast<HMENU>(IDC_QUEUE_SUMMARY), inst, nullptr);
    HWND stats =
        CreateWindowExA(WS_EX_CLIENTEDGE, "LISTBOX", "",
                        WS_CHILD | WS_VISIBLE | LBS_NOSEL | LBS_USETABSTOPS | LBS_NOINTEGRALHEIGHT,
                        0, 0, 10, 10, w, reinterpret_cast<HMENU>(IDC_STATS), inst, nullptr);
    if (g_host.dialog_font) {
        SendMessageA(summary, WM_SETFONT, reinterpret_cast<WPARAM>(g_host.dialog_font), FALSE);
        SendMessageA(stats, WM_SETFONT, reinterpret_cast<WPARAM>(g_host.dialog_font), FALSE);
    }
    INT tabs[1] = {180};
    SendMessageA(stats, LB_SETTABSTOPS, 1, reinterpret_cast<LPARAM>(tabs));
    g_main.strip_h = strip_height(w);

    g_main.pane = m.create_dialog(w);
    if (g_main.pane) {
        RECT pr;
        GetWindowRect(g_main.pane, &pr);
        g_main.room_w = pr.right - pr.left;
        g_main.room_h = pr.bottom - pr.top;
        ShowWindow(g_main.pane, SW_SHOW);
        /* Start at the pane's own height above the strip, wide enough
           for the summary beside the statistics. */
        int least = MIN_SUMMARY_WIDTH + STATS_WIDTH + 3 * GAP;
        RECT want = {0, 0, g_main.room_w > least ? g_main.room_w : least,
                     g_main.room_h + 2 * GAP + g_main.strip_h};
        AdjustWindowRect(&want, WS_OVERLAPPEDWINDOW, TRUE);
        SetWindowPos(w, nullptr, 0, 0, want.right - want.left, want.bottom - want.top,
                     SWP_NOZORDER | SWP_NOMOVE);
    }
    RECT rc;
    GetClientRect(w, &rc);
    layout(w, rc.right, rc.bottom);
    refresh(w);
    SetTimer(w, TIMER_REFRESH, 1000, nullptr);
    if (exit_after > 0)
        SetTimer(w, TIMER_EXIT, static_cast<UINT>(exit_after) * 1000, nullptr);
    ShowWindow(w, SW_SHOW);
    UpdateWindow(w);
    m.state(1, SC_FORCE_POLL); /* the first walk now, not a poll interval later */
    /* The mail doors, their lines in the summary as the queue's are. */
    char why[512];
    if (g_host.cfg && !intake_open(g_host.cfg, m.tcp, note_event, why, sizeof why)) {
        intake_close();
        char line[600];
        snprintf(line, sizeof line, "intake: the mail doors are shut: %s", why);
        note_event(line);
    }

    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (g_main.pane && IsDialogMessageA(g_main.pane, &msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    intake_close();
    g_host.main_window = nullptr;
    queue_set_progress(nullptr);
    return 0;
}
