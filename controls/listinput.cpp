/*
 * listinput.cpp - scrolling, mouse selection (click, Ctrl, Shift, sweep,
 * double click, right button, dragging) and keyboard handling of the
 * line-list control.
 */
#include "controls/listctl.h"
#include "module/module.h"

static int count_of(const list_control *c)
{
    return c->list ? c->list->count : 0;
}

static void set_bar_position(list_control *c, int position)
{
    if (c->vbar)
        SetScrollPos(c->vbar, SB_CTL, position, TRUE);
}

static void invalidate_text(list_control *c, HWND w, bool erase)
{
    RECT ta;
    text_area(c, w, &ta);
    InvalidateRect(w, &ta, erase ? TRUE : FALSE);
}

/* Move the visible rows one line with ScrollDC and draw only the new line. */
static void scroll_one(list_control *c, HWND w, int direction)
{
    RECT rows;
    text_area(c, w, &rows);
    rows.bottom = rows.top + c->page * c->line_height;
    HDC dc = GetDC(w);
    ScrollDC(dc, 0, -direction * c->line_height, &rows, &rows, nullptr, nullptr);
    ReleaseDC(w, dc);
    int row = direction > 0 ? c->page - 1 : 0;
    RECT strip;
    row_rect(c, w, row, &strip);
    redraw_line(c, w, c->top + row);
    InvalidateRect(w, &strip, FALSE);
    if (c->vbar)
        SetScrollPos(c->vbar, SB_CTL, GetScrollPos(c->vbar, SB_CTL) + direction, TRUE);
}

LRESULT on_vscroll(list_control *c, HWND w, int code, int position)
{
    int count = count_of(c);
    switch (code) {
    case SB_LINEUP:
        if (c->top > 1) {
            c->top--;
            scroll_one(c, w, -1);
        }
        return 0;
    case SB_LINEDOWN:
        if (c->top + c->page <= count) {
            c->top++;
            scroll_one(c, w, 1);
        }
        return 0;
    case SB_PAGEUP:
        c->top -= c->page;
        if (c->top < 1)
            c->top = 1;
        break;
    case SB_PAGEDOWN:
        if (count >= c->page) {
            int step = count - c->page - c->top + 1;
            if (step > c->page - 1)
                step = c->page - 1;
            c->top += step;
        }
        break;
    case SB_THUMBPOSITION:
        c->top = position;
        break;
    case SB_THUMBTRACK:
        if (position != c->top) {
            c->top = position;
            invalidate_text(c, w, true);
            UpdateWindow(w);
        }
        return 0;
    case SB_TOP:
        c->top = 1;
        break;
    case SB_BOTTOM:
        /* A list shorter than the page starts at its first line. */
        c->top = count - c->page + 1 > 1 ? count - c->page + 1 : 1;
        break;
    default:
        return 0;
    }
    invalidate_text(c, w, true);
    set_bar_position(c, c->top);
    return 0;
}

LRESULT on_hscroll(list_control *c, HWND w, int code, int position)
{
    int pos = c->hbar ? GetScrollPos(c->hbar, SB_CTL) : c->hpos;
    switch (code) {
    case SB_LINELEFT:
        pos -= 1;
        break;
    case SB_LINERIGHT:
        pos += 1;
        break;
    case SB_PAGELEFT:
        pos -= 9;
        break;
    case SB_PAGERIGHT:
        pos += 9;
        break;
    case SB_THUMBPOSITION:
        pos = position;
        break;
    case SB_LEFT:
        pos = 0;
        break;
    case SB_RIGHT:
        pos = HSCROLL_MAX;
        break;
    default: /* SB_THUMBTRACK and the rest: unchanged */
        break;
    }
    if (pos < 0)
        pos = 0;
    if (pos > HSCROLL_MAX)
        pos = HSCROLL_MAX;
    if (pos != c->hpos) {
        c->hpos = pos;
        invalidate_text(c, w, true);
        if (c->hbar)
            SetScrollPos(c->hbar, SB_CTL, pos, TRUE);
    }
    return 0;
}

/* ---- mouse ---- */

static bool beside_bar(HWND w, int x)
{
    RECT cr;
    GetClientRect(w, &cr);
    return x > cr.right - GetSystemMetrics(SM_CXVSCROLL);
}

LRESULT on_double_click(list_control *c, HWND w, WPARAM keys, int x, int y)
{
    RECT ta;
    text_area(c, w, &ta);
    POINT p = {x, y};
    int ord = PtInRect(&ta, p) ? line_at(c, w, y) : 0;
    list_node *node = ord ? list_find(c->list, ord) : nullptr;
    if (!node)
        return 0;
    node->flags |= NF_SELECTED;
    redraw_line(c, w, ord);
    notify_parent(w, LN_DBLCLK, keys, reinterpret_cast<LPARAM>(node));
    return 0;
}

LRESULT on_button_down(list_control *c, HWND w, WPARAM keys, int x, int y)
{
    if (beside_bar(w, x))
        return 0;
    DWORD now = GetTickCount();
    DWORD previous = g_lsi.last_press_tick;
    g_lsi.last_press_tick = now;
    int ord = line_at(c, w, y);
    if (previous && now - previous < GetDoubleClickTime() && ord && ord == g_lsi.sweep_line)
        return on_double_click(c, w, keys, x, y);

    g_lsi.swept = false;
    g_lsi.pressed_unselected = false;
    if (!ord) {
        g_lsi.sweep_line = g_lsi.press_line = 0;
        g_lsi.tracking = false;
        return 0;
    }
    row_rect(c, w, ord - c->top, &g_lsi.press_rect);
    g_lsi.press_rect.bottom--;
    g_lsi.still_inside = true;
    g_lsi.tracking = true;
    SetCapture(w);
    g_lsi.sweep_line = g_lsi.press_line = ord;
    if (!(c->style & LS_EXTSEL))
        return 0;
    list_node *node = list_find(c->list, ord);
    bool shift = (keys & MK_SHIFT) != 0, ctrl = (keys & MK_CONTROL) != 0;
    if (node && !(node->flags & NF_SELECTED)) {
        g_lsi.pressed_unselected = true;
        c->caret = ord;
        SendMessageA(w, LM_FOCUSMARK, 1, 0);
        if (shift || ctrl)
            set_selected(c, w, node, true);
        else
            select_only(c, w, ord);
    }
    if (shift) {
        select_range(c, w, c->anchor, ord);
        SendMessageA(w, LM_REFRESH, 0, 0);
        g_lsi.swept = true;
    } else {
        c->anchor = ord;
    }
    return 0;
}

/* Invert the lines that enter or leave the swept range (never the press line). */
static void sweep_to(list_control *c, HWND w, int line)
{
    int p = g_lsi.press_line, s = g_lsi.sweep_line;
    int old_lo = p < s ? p : s, old_hi = p < s ? s : p;
    int new_lo = p < line ? p : line, new_hi = p < line ? line : p;
    g_lsi.swept = true;
    for (list_node *n = c->list->first; n; n = n->next) {
        int o = n->ordinal;
        if (o == p)
            continue;
        bool was = o >= old_lo && o <= old_hi, is = o >= new_lo && o <= new_hi;
        if (was != is)
            set_selected(c, w, n, !(n->flags & NF_SELECTED));
    }
    g_lsi.sweep_line = line;
}

static void release_drag_cursors()
{
    SetCursor(LoadCursor(nullptr, IDC_ARROW));
    if (g_lsi.move_cursor)
        DestroyCursor(g_lsi.move_cursor);
    if (g_lsi.copy_cursor && g_lsi.copy_cursor != g_lsi.move_cursor)
        DestroyCursor(g_lsi.copy_cursor);
    g_lsi.move_cursor = g_lsi.copy_cursor = nullptr;
}

static void start_drag(HWND w)
{
    const char *const *names =
        reinterpret_cast<const char *const *>(send_parent(w, LN_DRAGCURSORS, 1, 0));
    g_lsi.move_cursor = g_lsi.copy_cursor = nullptr;
    if (names) {
        char name[5];
        for (int i = 0; i < 2 && names[i]; i++) {
            lstrcpynA(name, names[i], sizeof name);
            HCURSOR cur = LoadCursorA(g_module_instance, name);
            if (i == 0)
                g_lsi.move_cursor = cur;
            else
                g_lsi.copy_cursor = cur;
        }
    }
    g_lsi.dragging = true;
    g_lsi.copy_shown = false;
    SetCursor(g_lsi.move_cursor ? g_lsi.move_cursor : LoadCursor(nullptr, IDC_CROSS));
}

static void drag_move(list_control *c, HWND w, int x, int y)
{
    POINT p = {x, y};
    if (PtInRect(&g_lsi.press_rect, p)) {
        g_lsi.dragging = false;
        release_drag_cursors();
        return;
    }
    if (g_lsi.move_cursor && g_lsi.copy_cursor) {
        bool alt = GetKeyState(VK_MENU) < 0;
        g_lsi.copy_shown = alt;
        SetCursor(alt ? g_lsi.copy_cursor : g_lsi.move_cursor);
    }
    if (c->style & LS_DRAGSELF) {
        RECT ta;
        text_area(c, w, &ta);
        if (y < ta.top)
            on_vscroll(c, w, SB_LINEUP, 0);
        else if (y >= ta.bottom && c->top + c->page <= count_of(c))
            on_vscroll(c, w, SB_LINEDOWN, 0);
    }
}

void on_mouse_move(list_control *c, HWND w, WPARAM keys, int x, int y)
{
    if (!g_lsi.tracking)
        return;
    if (g_lsi.dragging) {
        drag_move(c, w, x, y);
        return;
    }
    POINT p = {x, y};
    if (g_lsi.still_inside && !PtInRect(&g_lsi.press_rect, p)) {
        if (line_visible(c, g_lsi.press_line))
            if (list_node *n = list_find(c->list, g_lsi.press_line)) {
                n->flags |= NF_SELECTED;
                redraw_line(c, w, g_lsi.press_line);
            }
        g_lsi.still_inside = false;
    }
    bool ext = (c->style & LS_EXTSEL) != 0, drag = ext && (c->style & LS_DRAG);
    if (!(c->style & LS_MULTISEL) && !drag)
        return;
    if (!ext || (keys & MK_SHIFT)) {
        RECT cr;
        GetClientRect(w, &cr);
        cr.right -= GetSystemMetrics(SM_CXVSCROLL);
        int line = 0;
        if (x < cr.left || x >= cr.right) {
            line = 0;
        } else if (y < cr.top) {
            on_vscroll(c, w, SB_LINEUP, 0);
            line = c->top;
        } else if (y >= cr.bottom) {
            if (c->top + c->page <= count_of(c)) {
                on_vscroll(c, w, SB_LINEDOWN, 0);
                line = c->top + c->page - 1;
            }
        } else {
            line = line_at(c, w, y);
        }
        if (line && line != g_lsi.sweep_line)
            sweep_to(c, w, line);
    } else if (drag && !g_lsi.still_inside) {
        start_drag(w);
    }
}

static void end_drag(list_control *c, HWND w)
{
    g_lsi.dragging = false;
    release_drag_cursors();
    GetCursorPos(&g_lsi.drop_point);
    HWND target = WindowFromPoint(g_lsi.drop_point);
    if (target == w && !(c->style & LS_DRAGSELF))
        return;
    notify_parent(w, LN_DROP, reinterpret_cast<WPARAM>(target),
                  reinterpret_cast<LPARAM>(&g_lsi.drop_point));
}

void on_button_up(list_control *c, HWND w, WPARAM keys, int x, int y)
{
    if (!g_lsi.tracking)
        return;
    g_lsi.tracking = false;
    ReleaseCapture();
    if (!c->list) {
        g_lsi.dragging = false;
        return;
    }
    if (g_lsi.dragging) {
        end_drag(c, w);
        return;
    }
    int ord = beside_bar(w, x) ? 0 : line_at(c, w, y);
    list_node *node = ord ? list_find(c->list, ord) : nullptr;
    if (node) {
        if (!c->has_focus)
            SetFocus(w);
        SendMessageA(w, LM_FOCUSMARK, 0, 0);
        c->caret = ord;
        SendMessageA(w, LM_MARKCARET, 0, 0);
        bool mods = (keys & (MK_SHIFT | MK_CONTROL)) != 0;
        bool selected = (node->flags & NF_SELECTED) != 0;
        if (!(c->style & LS_MULTISEL)) {
            select_only(c, w, ord);
        } else if (!(c->style & LS_EXTSEL)) {
            set_selected(c, w, node, !selected);
        } else if (mods) {
            set_selected(c, w, node, (g_lsi.swept || g_lsi.pressed_unselected) ? true : !selected);
        } else if (g_lsi.pressed_unselected || !selected) {
            select_only(c, w, ord);
        } else {
            select_only(c, w, 0);
        }
        g_lsi.swept = false;
    }
    notify_parent(w, LN_SELECT, static_cast<WPARAM>(node ? ord : 0), 0);
}

void on_right_button(list_control *c, HWND w, WPARAM keys, int x, int y)
{
    bool mods = (keys & (MK_SHIFT | MK_CONTROL)) != 0;
    bool any = false;
    for (list_node *n = c->list->first; n && !any; n = n->next)
        any = (n->flags & NF_SELECTED) != 0;
    int ord = line_at(c, w, y);
    list_node *node = ord ? list_find(c->list, ord) : nullptr;
    bool take = (!any && mods) || (node && !(node->flags & NF_SELECTED) && !mods);
    if (take && node) {
        SendMessageA(w, LM_FOCUSMARK, 0, 0);
        c->caret = ord;
        select_only(c, w, ord);
    }
    POINT p = {x, y};
    notify_parent(w, LN_RCLICK, keys, MAKELPARAM(p.x, p.y));
}

/* ---- keyboard ---- */

static list_node *first_selected(list_control *c)
{
    for (list_node *n = c->list->first; n; n = n->next)
        if (n->flags & NF_SELECTED)
            return n;
    return nullptr;
}

/* Collapse an outline node: ask the parent, then drop its deeper followers. */
static bool collapse(list_control *c, HWND w, list_node *node)
{
    int id = GetDlgCtrlID(w);
    if (send_parent(w, LN_COLLAPSE, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(node)) == -1)
        return false;
    node->flags &= ~NF_EXPANDED;
    while (node->next && node->next->level > node->level)
        list_remove(c->list, node->next);
    list_renumber(c->list);
    return true;
}

static void outline_key(list_control *c, HWND w, int key)
{
    list_node *node = first_selected(c);
    if (!node)
        return;
    int id = GetDlgCtrlID(w);
    if (key == VK_RIGHT && (node->flags & NF_PARENT)) {
        if (!(node->flags & NF_EXPANDED) &&
            send_parent(w, LN_EXPAND, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(node)))
            node->flags |= NF_EXPANDED;
        list_renumber(c->list);
        if (node->next && node->next->level > node->level)
            SendMessageA(w, LM_SHOWITEM, 1, reinterpret_cast<LPARAM>(node->next));
        PostMessageA(w, LM_REFRESH, 0, 0);
    } else if (key == VK_LEFT && (node->flags & NF_PARENT) && (node->flags & NF_EXPANDED)) {
        collapse(c, w, node);
        PostMessageA(w, LM_REFRESH, 0, 0);
    } else if (key == VK_LEFT && !(node->flags & NF_PARENT)) {
        list_node *up = node->prev;
        while (up && !((up->flags & NF_PARENT) && up->level < node->level))
            up = up->prev;
        if (up) {
            collapse(c, w, up);
            SendMessageA(w, LM_REFRESH, 0, 0);
            SendMessageA(w, LM_SHOWITEM, 1, reinterpret_cast<LPARAM>(up));
        }
    }
}

int on_key_down(list_control *c, HWND w, int key)
{
    switch (key) {
    case VK_UP:
    case VK_DOWN:
    case VK_PRIOR:
    case VK_NEXT:
    case VK_DELETE:
    case VK_INSERT:
    case VK_ESCAPE:
    case VK_LEFT:
    case VK_RIGHT:
        break;
    default:
        return 0;
    }
    int count = count_of(c);
    if (count < 1)
        return 0;
    int caret = c->caret, next = 0;
    switch (key) {
    case VK_UP:
        if (caret >= 2) {
            if (caret == c->top)
                on_vscroll(c, w, SB_LINEUP, 0);
            next = caret - 1;
        }
        break;
    case VK_DOWN:
        if (caret != count) {
            if (caret == c->top + c->page - 1)
                on_vscroll(c, w, SB_LINEDOWN, 0);
            next = caret + 1;
        }
        break;
    case VK_PRIOR:
        if (caret >= 2) {
            if (caret == c->top)
                on_vscroll(c, w, SB_PAGEUP, 0);
            next = c->top;
        }
        break;
    case VK_NEXT:
        if (caret != count) {
            if (caret == c->top + c->page - 1)
                on_vscroll(c, w, SB_PAGEDOWN, 0);
            next = c->top + c->page - 1;
            if (next > count)
                next = count;
        }
        break;
    case VK_LEFT:
    case VK_RIGHT:
        if (c->style & LS_TREE)
            outline_key(c, w, key);
        break;
    }
    if (next > 0) {
        bool plain = true;
        if (c->style & LS_MULTISEL) {
            if (GetKeyState(VK_CONTROL) < 0) {
                if (g_lsi.key_anchor == -1)
                    g_lsi.key_anchor = caret;
                plain = false;
            } else if (GetKeyState(VK_SHIFT) < 0) {
                if (g_lsi.key_anchor == -1)
                    g_lsi.key_anchor = caret;
                select_range(c, w, g_lsi.key_anchor, next);
                plain = false;
            } else {
                g_lsi.key_anchor = -1;
            }
        }
        if (plain)
            select_only(c, w, next);
        c->caret = next;
        SendMessageA(w, LM_MARKCARET, 0, 0);
        if (plain)
            notify_parent(w, LN_SELECT, static_cast<WPARAM>(c->caret), 0);
    }
    notify_parent(w, LN_KEY, static_cast<WPARAM>(key) * 256, 0);
    return 1;
}

void on_char(list_control *c, HWND w, int ch)
{
    if (ch == ' ') {
        if (count_of(c) < 1)
            return;
        if (list_node *n = list_find(c->list, c->caret)) {
            if (c->style & LS_MULTISEL)
                set_selected(c, w, n, !(n->flags & NF_SELECTED));
            else if (!(n->flags & NF_SELECTED))
                select_only(c, w, c->caret);
            redraw_line(c, w, c->caret);
        }
        notify_parent(w, LN_SELECT, static_cast<WPARAM>(c->caret), 0);
    }
    notify_parent(w, LN_KEY, static_cast<WPARAM>(ch), 0);
}
