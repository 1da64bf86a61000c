/*
 * listpaint.cpp - painting of the line-list control: the frame, the rows
 * through the draw callback, outline tree lines, single-line repaints and
 * the sunken 3-D frame shared with Frame3DH.
 */
#include <cstring>

#include "controls/listctl.h"

/*
 * paint_sunken_frame - two light edges bottom/right, two dark edges
 * top/left, outer ring then inner ring.
 */
void paint_sunken_frame(HDC dc, int x0, int y0, int x1, int y1)
{
    struct edge {
        COLORREF colour;
        POINT p[3];
    };
    const edge edges[4] = {
        {GetNearestColor(dc, RGB(255, 255, 255)), {{x0, y1 - 1}, {x1 - 1, y1 - 1}, {x1 - 1, y0}}},
        {GetNearestColor(dc, RGB(0, 0, 0)), {{x0 + 1, y1 - 2}, {x0 + 1, y0 + 1}, {x1 - 2, y0 + 1}}},
        {GetSysColor(COLOR_BTNFACE), {{x0 + 1, y1 - 2}, {x1 - 2, y1 - 2}, {x1 - 2, y0 + 1}}},
        {GetSysColor(COLOR_BTNSHADOW), {{x0, y1 - 2}, {x0, y0}, {x1 - 1, y0}}},
    };
    HPEN previous = nullptr;
    for (const edge &e : edges) {
        HPEN pen = CreatePen(PS_SOLID, 1, e.colour);
        SelectObject(dc, pen);
        if (previous)
            DeleteObject(previous);
        previous = pen;
        MoveToEx(dc, e.p[0].x, e.p[0].y, nullptr);
        LineTo(dc, e.p[1].x, e.p[1].y);
        LineTo(dc, e.p[2].x, e.p[2].y);
    }
    SelectObject(dc, GetStockObject(BLACK_PEN));
    if (previous)
        DeleteObject(previous);
}

void builtin_draw(list_node *node, HDC dc, RECT *rect, int selected, LPARAM)
{
    const char *text = node && node->data ? static_cast<const char *>(node->data) : "";
    SetBkColor(dc, GetSysColor(COLOR_WINDOW));
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    ExtTextOutA(dc, rect->left + 2, rect->top, ETO_OPAQUE | ETO_CLIPPED, rect, text,
                static_cast<UINT>(std::strlen(text)), nullptr);
    if (selected)
        InvertRect(dc, rect);
    if (node && (node->flags & NF_FOCUS))
        DrawFocusRect(dc, rect);
}

/* Whether a node at level follows before the outline climbs above it. */
static bool later_at_level(const list_node *node, int level)
{
    for (const list_node *n = node->next; n; n = n->next) {
        if (n->level < level)
            return false;
        if (n->level == level)
            return true;
    }
    return false;
}

static void line(HDC dc, int x0, int y0, int x1, int y1)
{
    MoveToEx(dc, x0, y0, nullptr);
    LineTo(dc, x1, y1);
}

/* Tree lines of one row; returns the left edge for the callback. */
static int draw_tree(HDC dc, const RECT *r, const list_node *node)
{
    enum { FIRST = 6, STEP = 2 + 16, BOX = 9 };
    HPEN pen = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
    HGDIOBJ old = SelectObject(dc, pen);
    int mid = (r->top + r->bottom) / 2;
    for (int level = 0; level < node->level; level++)
        if (later_at_level(node, level))
            line(dc, r->left + FIRST + level * STEP, r->top, r->left + FIRST + level * STEP,
                 r->bottom);
    int x = r->left + FIRST + node->level * STEP;
    line(dc, x, r->top, x, mid);
    if (later_at_level(node, node->level))
        line(dc, x, mid, x, r->bottom);
    if (node->flags & NF_PARENT) {
        RECT box = {x - BOX / 2, mid - BOX / 2, x + BOX / 2 + 1, mid + BOX / 2 + 1};
        FillRect(dc, &box, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        FrameRect(dc, &box, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
        line(dc, x - 2, mid, x + 3, mid);
        if (!(node->flags & NF_EXPANDED))
            line(dc, x, mid - 2, x, mid + 3);
    } else {
        line(dc, x, mid, x + 11, mid);
    }
    SelectObject(dc, old);
    DeleteObject(pen);
    return x + BOX;
}

static void draw_line(list_control *c, HDC dc, const RECT *row, list_node *node, int selected)
{
    RECT r = *row;
    if (c->style & LS_HSCROLL)
        r.left -= c->hpos * HSCROLL_STEP;
    if ((c->style & LS_TREE) && node)
        r.left = draw_tree(dc, &r, node);
    c->draw(node, dc, &r, selected, c->user);
}

bool redraw_line(list_control *c, HWND w, int ordinal)
{
    if (!c->list || !line_visible(c, ordinal))
        return false;
    list_node *node = list_find(c->list, ordinal);
    if (!node)
        return false;
    RECT row;
    row_rect(c, w, ordinal - c->top, &row);
    HDC dc = GetDC(w);
    HGDIOBJ old_font = c->font ? SelectObject(dc, c->font) : nullptr;
    if (c->style & (LS_CLIP | LS_HSCROLL)) {
        RECT ta;
        text_area(c, w, &ta);
        IntersectClipRect(dc, ta.left, ta.top, ta.right, ta.bottom);
    }
    draw_line(c, dc, &row, node, (node->flags & NF_SELECTED) ? 1 : 0);
    if (old_font)
        SelectObject(dc, old_font);
    ReleaseDC(w, dc);
    return true;
}

LRESULT paint_control(list_control *c, HWND w)
{
    if (send_parent(w, LN_PREPAINT, reinterpret_cast<WPARAM>(w),
                    reinterpret_cast<LPARAM>(c->list)) == 256)
        return DefWindowProcA(w, WM_PAINT, 0, 0);
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    if (c->font)
        SelectObject(dc, c->font);
    RECT r;
    GetClientRect(w, &r);
    if (c->style & LS_BORDER) {
        if (c->style & LS_3D) {
            paint_sunken_frame(dc, r.left, r.top, r.right, r.bottom);
        } else {
            MoveToEx(dc, r.left, r.top, nullptr);
            LineTo(dc, r.right - 1, r.top);
            LineTo(dc, r.right - 1, r.bottom - 1);
            LineTo(dc, r.left, r.bottom - 1);
            LineTo(dc, r.left, r.top);
        }
        r.left += c->border;
        r.top += c->border;
        r.bottom -= c->border;
        if (c->style & LS_3D)
            r.right -= c->border;
    }
    if (c->style & LS_HSCROLL) {
        RECT corner = {r.right - GetSystemMetrics(SM_CXVSCROLL),
                       r.bottom - GetSystemMetrics(SM_CYHSCROLL), r.right, r.bottom};
        HBRUSH face = CreateSolidBrush(GetSysColor(COLOR_BTNFACE));
        FillRect(dc, &corner, face);
        DeleteObject(face);
    }
    if (c->list) {
        if (c->style & LS_HSCROLL) {
            RECT ta;
            text_area(c, w, &ta);
            IntersectClipRect(dc, ta.left, ta.top, ta.right, ta.bottom);
        }
        list_node *node = list_find(c->list, c->top);
        if (!node) {
            node = c->list->first;
            c->top = 1;
        }
        RECT ta;
        text_area(c, w, &ta);
        RECT row = {r.left, r.top, r.right - GetSystemMetrics(SM_CXVSCROLL),
                    r.top + c->line_height};
        for (int i = 0; i < c->page; i++) {
            if (node)
                draw_line(c, dc, &row, node, (node->flags & NF_SELECTED) ? 1 : 0);
            else if (c->style & LS_FILLEMPTY)
                draw_line(c, dc, &row, nullptr, 0);
            else
                break;
            OffsetRect(&row, 0, c->line_height);
            if (node)
                node = node->next;
        }
        if (c->style & LS_FILLEMPTY) {
            RECT rest = {row.left, row.top, row.right, ta.bottom};
            draw_line(c, dc, &rest, nullptr, 0);
        }
    }
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    EndPaint(w, &ps);
    return 0;
}
