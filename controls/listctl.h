/*
 * listctl.h - private parts of the line-list control LDUwin: the control
 * record, the interaction state shared by all controls, and the helpers the
 * control's files share (layout, painting, input).
 *
 * Everything here runs on the control's window thread.  The record lives in
 * the window's 4 extra bytes from WM_CREATE to WM_DESTROY.
 */
#ifndef CV_CONTROLS_LISTCTL_H
#define CV_CONTROLS_LISTCTL_H

#include "controls/controls.h"
#include "support/alloc_tags.h"

enum { HSCROLL_STEP = 20, HSCROLL_MAX = 99 };
enum { LOCK_OWNER_CONTROL = 2048 };

struct list_control {
    line_list *list; /* NULL: shows nothing, ignores input */
    int top;         /* ordinal of the first visible line */
    int page;        /* whole lines in the text area */
    line_draw_fn draw;
    int line_height;
    HWND vbar;
    DWORD style;
    HFONT font;
    unsigned char has_focus;
    int caret;  /* ordinal with the keyboard focus, 0 = none */
    int anchor; /* last click without Shift */
    HWND hbar;
    int hpos;   /* 0..99, steps of 20 pixels */
    int border; /* 0, 1 or 2 */
    LPARAM user;
    void *lock;    /* CRITICAL_SECTION or watched_section */
    int lock_kind; /* 0 plain, 1 owner-recording */
};

/* One control at a time tracks the mouse or a keyboard range. */
struct list_interaction {
    bool tracking;
    int press_line;
    RECT press_rect;
    bool still_inside;
    int sweep_line;
    bool swept;
    bool pressed_unselected;
    bool dragging;
    HCURSOR move_cursor, copy_cursor;
    bool copy_shown;
    POINT drop_point;
    DWORD last_press_tick;
    int key_anchor; /* -1 = none */
};

extern list_interaction g_lsi;

list_control *control_of(HWND w);

/* Geometry */
void text_area(const list_control *c, HWND w, RECT *out);
void row_rect(const list_control *c, HWND w, int row, RECT *out);
bool line_visible(const list_control *c, int ordinal);
/* Line under a client point (0 = none). */
int line_at(const list_control *c, HWND w, int y);

/* Painting (listpaint.cpp) */
LRESULT paint_control(list_control *c, HWND w);
/* Draw one line now, outside WM_PAINT, when it is visible. */
bool redraw_line(list_control *c, HWND w, int ordinal);
void builtin_draw(list_node *node, HDC dc, RECT *rect, int selected, LPARAM user);

/* Selection helpers (listselect.cpp) */
void set_selected(list_control *c, HWND w, list_node *node, bool on);
void select_only(list_control *c, HWND w, int ordinal);
void select_range(list_control *c, HWND w, int from, int to);
void focus_mark(list_control *c, HWND w, bool mark);
void notify_parent(HWND w, UINT message, WPARAM wp, LPARAM lp);
LRESULT send_parent(HWND w, UINT message, WPARAM wp, LPARAM lp);

/* Input (listinput.cpp) */
LRESULT on_vscroll(list_control *c, HWND w, int code, int position);
LRESULT on_hscroll(list_control *c, HWND w, int code, int position);
LRESULT on_button_down(list_control *c, HWND w, WPARAM keys, int x, int y);
LRESULT on_double_click(list_control *c, HWND w, WPARAM keys, int x, int y);
void on_mouse_move(list_control *c, HWND w, WPARAM keys, int x, int y);
void on_button_up(list_control *c, HWND w, WPARAM keys, int x, int y);
void on_right_button(list_control *c, HWND w, WPARAM keys, int x, int y);
/* 1 when handled (LN_KEY sent), 0 for default processing only. */
int on_key_down(list_control *c, HWND w, int key);
void on_char(list_control *c, HWND w, int ch);

#endif
