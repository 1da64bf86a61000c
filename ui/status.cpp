/*
 * status.cpp - the status pane (class mdlg_cvc, template CV1): status line,
 * "Poll now", "Pause" and the console control; the host's resize notice,
 * the clipboard copy and the painting of one console line.
 */
#include "ui/status.h"

#include <cstdio>
#include <cstring>

#include "controls/controls.h"
#include "module/host.h"
#include "module/module.h"
#include "ui/console.h"

namespace
{
enum { CONSOLE_STYLE = LS_BORDER | LS_MULTISEL | LS_EXTSEL | LS_NOSETFONT | LS_3D };

/* Window rectangle of a child relative to the pane's window rectangle. */
RECT offset_in_pane(HWND pane, HWND child)
{
    RECT p, c;
    GetWindowRect(pane, &p);
    GetWindowRect(child, &c);
    OffsetRect(&c, -p.left, -p.top);
    return c;
}

void on_resize(HWND pane, const void *notice)
{
    if (!notice || rn_field(notice, RN_KIND_A) == 1 || rn_field(notice, RN_KIND_B) == 2)
        return;
    int dw = rn_field(notice, RN_DELTA_WIDTH), dh = rn_field(notice, RN_DELTA_HEIGHT);
    int width = rn_field(notice, RN_NEW_WIDTH);
    const UINT size_only = SWP_NOMOVE | SWP_NOZORDER;
    const UINT move_only = SWP_NOSIZE | SWP_NOZORDER;
    HWND console = GetDlgItem(pane, IDC_CONSOLE);
    int left = console ? offset_in_pane(pane, console).left : 0;
    if (HWND group = GetDlgItem(pane, IDC_STATUS_GROUP)) {
        RECT r = offset_in_pane(pane, group);
        SetWindowPos(group, nullptr, 0, 0, r.right - r.left + dw, r.bottom - r.top, size_only);
    }
    if (console) {
        RECT r = offset_in_pane(pane, console);
        SetWindowPos(console, nullptr, 0, 0, width - 2 * left, r.bottom - r.top + dh, size_only);
        /* The newest lines stay in sight: a resize keeps the first visible
           line, which would leave empty room below a grown console or
           push the newest lines out of a shrunk one. */
        SendMessageA(console, WM_VSCROLL, SB_BOTTOM, 0);
    }
    for (int id : {IDC_POLL_NOW, IDC_PAUSE}) {
        if (HWND b = GetDlgItem(pane, id)) {
            RECT r = offset_in_pane(pane, b);
            SetWindowPos(b, nullptr, r.left + dw, r.top, 0, 0, move_only);
        }
    }
    InvalidateRect(pane, nullptr, TRUE);
}

void on_get_source(HWND pane, list_source *src)
{
    local_parts t;
    if (g_next_poll_time.load() != 0 && local_split(g_next_poll_time.load(), &t)) {
        char text[32];
        snprintf(text, sizeof text, "%d:%02d:%02d", t.hour, t.minute, t.second);
        SetDlgItemTextA(pane, IDC_STATUS_LINE, text);
    }
    src->list = console_list();
    src->line_height = 0;
    src->draw = paint_console_line;
    src->style = CONSOLE_STYLE;
    src->font = reinterpret_cast<HFONT>(host_info(HI_CONSOLE_FONT));
}

void force_poll()
{
    local_parts t;
    if (!local_split(local_now(), &t))
        t = local_parts{};
    console_printf("%d:%02d:%02d: Forcing poll.\n", t.hour, t.minute, t.second);
    g_forced_poll = 1;
    poll_wake();
}
} // namespace

extern "C" LRESULT CALLBACK core_proc(HWND w, UINT m, WPARAM wp, LPARAM lp)
{
    switch (m) {
    case WM_GETMINMAXINFO:
        reinterpret_cast<MINMAXINFO *>(lp)->ptMinTrackSize = POINT{300, 160};
        return 0;
    case WM_COMMAND:
        switch (LOWORD(wp)) {
        case CMD_COPY_CONSOLE:
            copy_console_selection(console_list(), GetDlgItem(w, IDC_CONSOLE));
            break;
        case IDC_POLL_NOW:
            if (HIWORD(wp) == BN_CLICKED)
                force_poll();
            break;
        case IDC_PAUSE: {
            uint8_t paused = IsDlgButtonChecked(w, IDC_PAUSE) ? 1 : 0;
            g_paused = paused;
            poll_wake();
            EnableWindow(GetDlgItem(w, IDC_POLL_NOW), paused ? FALSE : TRUE);
            break;
        }
        }
        break;
    case LN_GETSOURCE:
        on_get_source(w, reinterpret_cast<list_source *>(lp));
        return 0;
    case WM_HOST_RESIZE:
        on_resize(w, reinterpret_cast<const void *>(lp));
        break;
    }
    return DefDlgProcA(w, m, wp, lp);
}

ATOM register_status_class(HINSTANCE instance)
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = core_proc;
    wc.cbWndExtra = 30; /* the dialog manager's reserve */
    wc.hInstance = instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = STATUS_CLASS;
    return RegisterClassA(&wc);
}

/*
 * create_status_window - the pane and its console control.  The console's
 * lock is held while the control is built (it walks the list) and handed
 * to the control before any writer can reach it: the pane's handle is
 * published only once the control is complete.
 */
HWND create_status_window(HWND parent)
{
    char title[80];
    load_string(IDS_PANE_TITLE, title, sizeof title);
    if (parent)
        SetWindowTextA(parent, title);
    HWND pane = create_dialog_from_template(DIALOG_NAME(DLG_STATUS), parent, nullptr);
    if (!pane)
        return nullptr;
    CRITICAL_SECTION *lock = console_lock_object();
    EnterCriticalSection(lock);
    HWND console = create_list_in_place(pane, IDC_CONSOLE_PLACEHOLDER, IDC_CONSOLE, 1);
    if (console)
        SendMessageA(console, LM_SETLOCK, 0, reinterpret_cast<LPARAM>(lock));
    LeaveCriticalSection(lock);
    g_status_window = pane;
    return pane;
}

int copy_console_selection(line_list *list, HWND owner)
{
    if (!list)
        return 0;
    CRITICAL_SECTION *lock = console_lock_object();
    int result = 0;
    EnterCriticalSection(lock);
    size_t total = 0;
    for (list_node *n = list->first; n; n = n->next)
        if ((n->flags & NF_SELECTED) && n->data)
            total += std::strlen(static_cast<const char *>(n->data)) + 2;
    HGLOBAL block = total ? GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, total + 1) : nullptr;
    char *p = block ? static_cast<char *>(GlobalLock(block)) : nullptr;
    if (p) {
        size_t used = 0;
        for (list_node *n = list->first; n; n = n->next) {
            if (!(n->flags & NF_SELECTED) || !n->data)
                continue;
            size_t len = std::strlen(static_cast<const char *>(n->data));
            std::memcpy(p + used, n->data, len);
            std::memcpy(p + used + len, "\r\n", 2);
            used += len + 2;
        }
        p[used] = 0;
        GlobalUnlock(block);
    }
    LeaveCriticalSection(lock);
    if (!p) {
        if (block)
            GlobalFree(block);
        return 0;
    }
    if (OpenClipboard(owner)) {
        EmptyClipboard();
        if (SetClipboardData(CF_TEXT, block))
            result = 1;
        else
            GlobalFree(block);
        CloseClipboard();
    } else {
        GlobalFree(block);
    }
    return result;
}

void paint_console_line(list_node *node, HDC dc, RECT *rect, int selected, LPARAM)
{
    COLORREF back = GetSysColor(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW);
    COLORREF fore = GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT);
    HBRUSH brush = CreateSolidBrush(back);
    FillRect(dc, rect, brush);
    DeleteObject(brush);
    SetTextColor(dc, fore);
    SetBkColor(dc, back);
    const char *text = node && node->data ? static_cast<const char *>(node->data) : "";
    ExtTextOutA(dc, rect->left + 2, rect->top, ETO_OPAQUE | ETO_CLIPPED, rect, text,
                static_cast<UINT>(std::strlen(text)), nullptr);
    if (node && (node->flags & NF_FOCUS))
        DrawFocusRect(dc, rect);
}
