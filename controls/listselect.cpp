/*
 * listselect.cpp - the line-list control LDUwin: window procedure with its
 * lock hook, creation, layout, the LM_ messages and focus handling.
 * Painting is in listpaint.cpp, mouse, keyboard and scrolling in
 * listinput.cpp.
 */
#include <windowsx.h>

#include "controls/listctl.h"
#include "module/module.h"
#include "support/alloc.h"

list_interaction g_lsi = {false, 0,       {0, 0, 0, 0}, false, 0,      false, false,
                          false, nullptr, nullptr,      false, {0, 0}, 0,     -1};

list_control *control_of(HWND w)
{
    return reinterpret_cast<list_control *>(GetWindowLongPtrA(w, 0));
}

/* ---- geometry ---- */

void text_area(const list_control *c, HWND w, RECT *out)
{
    GetClientRect(w, out);
    out->right -= GetSystemMetrics(SM_CXVSCROLL);
    if (c->style & LS_HSCROLL)
        out->bottom -= GetSystemMetrics(SM_CYHSCROLL);
    out->left += c->border;
    out->top += c->border;
    out->bottom -= c->border;
    if (c->style & LS_3D)
        out->right -= c->border;
}

void row_rect(const list_control *c, HWND w, int row, RECT *out)
{
    text_area(c, w, out);
    out->top += row * c->line_height;
    out->bottom = out->top + c->line_height;
}

bool line_visible(const list_control *c, int ordinal)
{
    return ordinal > 0 && ordinal >= c->top && ordinal < c->top + c->page;
}

int line_at(const list_control *c, HWND w, int y)
{
    (void)w;
    if (y < 0 || c->line_height <= 0 || !c->list)
        return 0;
    int i = y / c->line_height;
    if (i >= c->page || c->top + i > c->list->count)
        return 0;
    return c->top + i;
}

/* ---- parent ---- */

LRESULT send_parent(HWND w, UINT message, WPARAM wp, LPARAM lp)
{
    HWND parent = GetParent(w);
    return parent ? SendMessageA(parent, message, wp, lp) : 0;
}

void notify_parent(HWND w, UINT message, WPARAM wp, LPARAM lp)
{
    send_parent(w, message, wp, lp);
}

/* ---- selection ---- */

void set_selected(list_control *c, HWND w, list_node *node, bool on)
{
    bool was = (node->flags & NF_SELECTED) != 0;
    if (was == on)
        return;
    if (on)
        node->flags |= NF_SELECTED;
    else
        node->flags &= ~NF_SELECTED;
    redraw_line(c, w, node->ordinal);
}

/* The line becomes the only selected one; changed visible lines repainted. */
void select_only(list_control *c, HWND w, int ordinal)
{
    for (list_node *n = c->list->first; n; n = n->next)
        set_selected(c, w, n, n->ordinal == ordinal);
}

/* Exactly the lines between from and to (both included) are selected. */
void select_range(list_control *c, HWND w, int from, int to)
{
    int lo = from < to ? from : to, hi = from < to ? to : from;
    for (list_node *n = c->list->first; n; n = n->next)
        set_selected(c, w, n, n->ordinal >= lo && n->ordinal <= hi);
}

/* LM_FOCUSMARK: mark the caret line (true) or clear every mark (false). */
void focus_mark(list_control *c, HWND w, bool mark)
{
    if (!c->list)
        return;
    if (mark)
        list_renumber(c->list);
    for (list_node *n = c->list->first; n; n = n->next) {
        bool had = (n->flags & NF_FOCUS) != 0;
        if (mark && n->ordinal == c->caret) {
            n->flags |= NF_FOCUS;
            redraw_line(c, w, n->ordinal);
        } else if (had) {
            n->flags &= ~NF_FOCUS;
            redraw_line(c, w, n->ordinal);
        }
    }
    if (!mark)
        c->caret = 0;
}

/* ---- creation and layout ---- */

static void place_bars(list_control *c, HWND w)
{
    RECT cr;
    GetClientRect(w, &cr);
    int cxv = GetSystemMetrics(SM_CXVSCROLL), cyh = GetSystemMetrics(SM_CYHSCROLL);
    RECT v = cr;
    v.left = v.right - cxv;
    if (c->style & LS_HSCROLL)
        v.bottom -= cyh;
    if (c->style & LS_3D) {
        v.top += c->border;
        v.bottom -= c->border;
        v.left -= c->border;
        v.right -= c->border;
    }
    if (c->vbar)
        MoveWindow(c->vbar, v.left, v.top, v.right - v.left, v.bottom - v.top, TRUE);
    if ((c->style & LS_HSCROLL) && c->hbar) {
        RECT h = cr;
        h.right = cr.right - cxv;
        h.top = h.bottom - cyh;
        SetScrollRange(c->hbar, SB_CTL, 0, HSCROLL_MAX, FALSE);
        if (c->style & LS_3D) {
            h.top -= c->border;
            h.bottom -= c->border;
            h.left += c->border;
            h.right -= c->border;
        }
        MoveWindow(c->hbar, h.left, h.top, h.right - h.left, h.bottom - h.top, TRUE);
    }
}

static void layout(list_control *c, HWND w, int height)
{
    int h = height;
    if (c->style & LS_BORDER)
        h -= 2 * c->border;
    if (c->style & LS_HSCROLL)
        h -= GetSystemMetrics(SM_CYHSCROLL);
    c->page = c->line_height > 0 && h > 0 ? h / c->line_height : 0;
    place_bars(c, w);
    SendMessageA(w, LM_UPDATESCROLL, 0, 0);
}

static void on_create(HWND w, const CREATESTRUCTA *cs)
{
    list_control *c =
        static_cast<list_control *>(tracked_calloc(sizeof(list_control), TAG_LIST_CONTROL));
    SetWindowLongPtrA(w, 0, reinterpret_cast<LONG_PTR>(c));
    if (!c)
        return; /* inert control */
    list_source *src =
        static_cast<list_source *>(tracked_calloc(sizeof(list_source), TAG_LIST_SOURCE));
    if (!src)
        return;
    int id = static_cast<int>(reinterpret_cast<INT_PTR>(cs->hMenu));
    send_parent(w, LN_GETSOURCE, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(src));
    if (src->list) {
        c->font = src->font;
        c->caret = 1;
        c->anchor = 1;
        c->user = src->user;
        c->style = src->style;
        c->border = (c->style & LS_BORDER) ? 1 : 0;
        if (c->style & LS_3D)
            c->border++;
        c->draw = src->draw ? src->draw : builtin_draw;
        c->top = 1;
        c->line_height = src->line_height;
        c->list = src->list;
        if (c->line_height == 0)
            SendMessageA(w, LM_MEASURE, 0, 0);
        c->vbar =
            CreateWindowExA(0, "SCROLLBAR", "", WS_CHILD | WS_VISIBLE | SBS_VERT | SBS_RIGHTALIGN,
                            0, 0, 0, 0, w, nullptr, g_module_instance, nullptr);
        if (c->style & LS_HSCROLL)
            c->hbar = CreateWindowExA(0, "SCROLLBAR", "",
                                      WS_CHILD | WS_VISIBLE | SBS_HORZ | SBS_BOTTOMALIGN, 0, 0, 0,
                                      0, w, nullptr, g_module_instance, nullptr);
        place_bars(c, w);
        bool any = false;
        for (list_node *n = c->list->first; n && !any; n = n->next)
            any = (n->flags & NF_SELECTED) != 0;
        if (!any && c->list->first)
            c->list->first->flags |= NF_SELECTED;
    }
    tracked_free(src);
}

/* ---- LM_ messages ---- */

static void update_scroll(list_control *c, HWND w)
{
    if (!c->list)
        return;
    int count = c->list->count;
    if (c->top > 1 && count <= c->page) {
        c->top = 1;
        PostMessageA(w, LM_REFRESH, 0, 0);
        return;
    }
    if (!c->vbar)
        return;
    if (count <= c->page) {
        EnableScrollBar(c->vbar, SB_CTL, ESB_DISABLE_BOTH);
        return;
    }
    EnableScrollBar(c->vbar, SB_CTL, ESB_ENABLE_BOTH);
    SCROLLINFO si = {};
    si.cbSize = sizeof si;
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
    si.nMin = 1;
    si.nMax = count;
    si.nPage = static_cast<UINT>(c->page);
    si.nPos = c->top;
    SetScrollInfo(c->vbar, SB_CTL, &si, TRUE);
}

static void refresh(list_control *c, HWND w, bool select)
{
    SendMessageA(w, LM_UPDATESCROLL, 0, 0);
    if (c->list) {
        if (c->caret > c->list->count)
            c->caret = c->list->count;
        if (c->caret == 0)
            c->caret = 1;
        if (select && c->has_focus) {
            for (list_node *n = c->list->first; n; n = n->next) {
                if (n->ordinal == c->caret)
                    n->flags |= NF_FOCUS | NF_SELECTED;
                else
                    n->flags &= ~(NF_FOCUS | NF_SELECTED);
            }
        }
    }
    InvalidateRect(w, nullptr, TRUE);
    UpdateWindow(w);
}

static LRESULT show_item(list_control *c, HWND w, WPARAM options, list_node *node)
{
    if (!c->list)
        return 0;
    if (!node)
        node = c->list->last;
    /* Only a node of this list: a writer on another thread may have
       dropped the one it named before this message was handled, and its
       memory is then not to be read. */
    list_node *n = c->list->first;
    while (n && n != node)
        n = n->next;
    if (!n)
        return 0;
    int ord = node->ordinal;
    c->caret = ord;
    SendMessageA(w, LM_FOCUSMARK, 1, 0);
    if (!(c->style & LS_MULTISEL) || (options & 1)) {
        for (list_node *n = c->list->first; n; n = n->next)
            set_selected(c, w, n, false);
    }
    node->flags |= NF_SELECTED;
    SendMessageA(w, LM_MARKCARET, 0, 0);
    if (ord < c->top) {
        c->top = ord;
        PostMessageA(w, LM_REFRESH, 1, 0);
    } else if (ord >= c->top + c->page) {
        c->top = ord - c->page + 1;
        if (c->top < 1)
            c->top = 1;
        PostMessageA(w, LM_REFRESH, 1, 0);
    } else if (options & 2) {
        PostMessageA(w, LM_REFRESH, 1, 0);
    }
    return 0;
}

static void measure(list_control *c, HWND w)
{
    HDC dc = GetDC(w);
    HGDIOBJ old = c->font ? SelectObject(dc, c->font) : nullptr;
    TEXTMETRICA tm;
    if (GetTextMetricsA(dc, &tm))
        c->line_height = tm.tmHeight + tm.tmExternalLeading;
    if (old)
        SelectObject(dc, old);
    ReleaseDC(w, dc);
    if (c->line_height <= 0)
        c->line_height = 1;
}

static LRESULT set_font(list_control *c, HWND w, HFONT font, bool redraw)
{
    c->font = font;
    SendMessageA(w, LM_MEASURE, 0, 0);
    if (c->list) {
        RECT cr;
        GetClientRect(w, &cr);
        layout(c, w, cr.bottom - cr.top);
    }
    if (redraw)
        SendMessageA(w, LM_REFRESH, 0, 0);
    return 0;
}

static void set_focus_state(list_control *c, HWND w, bool gaining)
{
    if (gaining) {
        SendMessageA(w, LM_MARKCARET, 0, 0);
    } else if (c->list && line_visible(c, c->caret)) {
        if (list_node *n = list_find(c->list, c->caret)) {
            n->flags &= ~NF_FOCUS;
            redraw_line(c, w, c->caret);
        }
    }
    c->has_focus = c->has_focus ? 0 : 1;
    notify_parent(w, LN_FOCUS, gaining ? WM_SETFOCUS : WM_KILLFOCUS, reinterpret_cast<LPARAM>(w));
}

/* The control's message handling, inside the lock when one is set. */
static LRESULT handle(HWND w, UINT m, WPARAM wp, LPARAM lp)
{
    list_control *c = control_of(w);
    switch (m) {
    case WM_CREATE:
        on_create(w, reinterpret_cast<CREATESTRUCTA *>(lp));
        return 0;
    case WM_DESTROY:
        if (GetCapture() == w) {
            /* A control that goes while it tracks the mouse leaves no
               tracking behind for the next one. */
            g_lsi.tracking = false;
            g_lsi.dragging = false;
            ReleaseCapture();
        }
        if (c) {
            SetWindowLongPtrA(w, 0, 0);
            tracked_free(c);
        }
        break;
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    }
    if (!c)
        return DefWindowProcA(w, m, wp, lp);

    switch (m) {
    case LM_SETLOCK:
        c->lock = reinterpret_cast<void *>(lp);
        c->lock_kind = wp ? 1 : 0;
        return 0;
    case LM_FOCUSMARK:
        focus_mark(c, w, wp == 1);
        return 0;
    case LM_MARKCARET:
        focus_mark(c, w, true);
        return 0;
    case LM_MEASURE:
        measure(c, w);
        return 0;
    case LM_UPDATESCROLL:
        update_scroll(c, w);
        return 0;
    case LM_REFRESH:
        refresh(c, w, wp != 0);
        return 0;
    case LM_RESET:
        if (!c->list)
            return 1;
        if (lp)
            c->list = reinterpret_cast<line_list *>(lp);
        list_renumber(c->list);
        c->caret = 1;
        c->top = 1;
        SendMessageA(w, LM_REFRESH, 1, 0);
        return 1;
    case LM_SHOWITEM:
        return show_item(c, w, wp, reinterpret_cast<list_node *>(lp));
    case LM_SETFONT:
        return set_font(c, w, reinterpret_cast<HFONT>(wp), lp != 0);
    case LM_GETHOFFSET:
        return c->hpos * HSCROLL_STEP;
    case LM_REDRAWITEM: {
        int ord = static_cast<int>(wp);
        if (lp)
            ord = reinterpret_cast<list_node *>(lp)->ordinal;
        return c->list && redraw_line(c, w, ord) ? 1 : 0;
    }
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(c->font);
    case WM_SETFONT:
        if (c->style & LS_NOSETFONT)
            break;
        return set_font(c, w, reinterpret_cast<HFONT>(wp), lp != 0);
    case WM_SIZE:
        if (c->list)
            layout(c, w, HIWORD(lp));
        break;
    case WM_PAINT:
        return paint_control(c, w);
    case WM_SETFOCUS:
    case WM_KILLFOCUS: {
        bool gaining = m == WM_SETFOCUS;
        if ((c->has_focus != 0) == gaining)
            break;
        set_focus_state(c, w, gaining);
        return 0;
    }
    case WM_VSCROLL:
        if (!c->list)
            return 0;
        return on_vscroll(c, w, LOWORD(wp), static_cast<short>(HIWORD(wp)));
    case WM_HSCROLL:
        if (!c->list || !(c->style & LS_HSCROLL))
            break;
        return on_hscroll(c, w, LOWORD(wp), static_cast<short>(HIWORD(wp)));
    case WM_LBUTTONDOWN:
        if (!c->list)
            break;
        return on_button_down(c, w, wp, GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
    case WM_LBUTTONDBLCLK:
        if (!c->list)
            break;
        return on_double_click(c, w, wp, GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
    case WM_MOUSEMOVE:
        if (c->list)
            on_mouse_move(c, w, wp, GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
        break;
    case WM_LBUTTONUP:
        on_button_up(c, w, wp, GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
        break;
    case WM_RBUTTONDOWN:
        if (c->list)
            on_right_button(c, w, wp, GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
        break;
    case WM_KEYDOWN:
        if (c->list)
            on_key_down(c, w, static_cast<int>(wp));
        break;
    case WM_CHAR:
        if (c->list)
            on_char(c, w, static_cast<int>(wp));
        break;
    case WM_SYSCHAR:
        if (c->list)
            notify_parent(w, LN_KEY, wp * 256, 0);
        break;
    }
    return DefWindowProcA(w, m, wp, lp);
}

/* Enter the hook's lock; returns the owner reference found inside it. */
static LONG lock_enter(void *lock, int kind)
{
    if (!kind) {
        EnterCriticalSection(static_cast<CRITICAL_SECTION *>(lock));
        return 0;
    }
    watched_section *ws = static_cast<watched_section *>(lock);
    EnterCriticalSection(&ws->cs);
    LONG previous = ws->owner; /* ours when this thread is nested inside */
    ws->owner = LOCK_OWNER_CONTROL;
    return previous;
}

static void lock_leave(void *lock, int kind, LONG previous_owner)
{
    if (!kind) {
        LeaveCriticalSection(static_cast<CRITICAL_SECTION *>(lock));
        return;
    }
    watched_section *ws = static_cast<watched_section *>(lock);
    ws->owner = previous_owner;
    LeaveCriticalSection(&ws->cs);
}

/*
 * listselect_proc - every message but LM_SETLOCK and WM_DESTROY runs inside
 * the lock handed over with LM_SETLOCK, so a writer of the list on another
 * thread never interleaves with painting or input.  The lock and its kind
 * are read before the handling and left the same way, whatever the
 * handling changes.
 */
extern "C" LRESULT CALLBACK listselect_proc(HWND w, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == LM_SETLOCK || m == WM_DESTROY)
        return handle(w, m, wp, lp);
    list_control *c = control_of(w);
    if (!c || !c->lock)
        return handle(w, m, wp, lp);
    void *lock = c->lock;
    int kind = c->lock_kind;
    LONG previous = lock_enter(lock, kind);
    LRESULT r = handle(w, m, wp, lp);
    lock_leave(lock, kind, previous);
    return r;
}
