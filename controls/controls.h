/*
 * controls.h - the window-control library: the line-list control LDUwin,
 * the frame control Frame3DH, class registration and creation routines,
 * and the standard dialog procedure.
 */
#ifndef CV_CONTROLS_CONTROLS_H
#define CV_CONTROLS_CONTROLS_H

#include <windows.h>

#include "support/linelist.h"

/* Line-list styles */
enum {
    LS_BORDER = 0x0001,
    LS_MULTISEL = 0x0002,
    LS_EXTSEL = 0x0004,
    LS_DRAG = 0x0008,
    LS_CLIP = 0x0010,
    LS_NOSETFONT = 0x0020,
    LS_FILLEMPTY = 0x0040,
    LS_HSCROLL = 0x0080,
    LS_3D = 0x0100,
    LS_DRAGSELF = 0x0200,
    LS_TREE = 0x0400
};

/* Messages to the control (wParam, lParam as documented beside each) */
enum {
    LM_FOCUSMARK = 1608, /* 1: mark the caret line; other: clear marks, caret 0 */
    LM_MARKCARET = 1609, /* as LM_FOCUSMARK with 1 */
    LM_MEASURE = 1610,   /* line height from the font */
    LM_UPDATESCROLL = 1612,
    LM_REFRESH = 1613,  /* wParam select */
    LM_RESET = 1614,    /* lParam: new list or 0 */
    LM_SHOWITEM = 1618, /* wParam options, lParam node or 0 (last) */
    LM_SETFONT = 1621,  /* wParam font, lParam redraw */
    LM_GETHOFFSET = 1624,
    LM_REDRAWITEM = 1625, /* wParam ordinal, lParam node or 0 */
    LM_SETLOCK = 1627     /* wParam kind (non-zero: owner-recording), lParam lock */
};

/* Notifications to the parent */
enum {
    LN_GETSOURCE = 1611, /* wParam id, lParam list_source* */
    LN_KEY = 1615,
    LN_FOCUS = 1616, /* wParam WM_SETFOCUS or WM_KILLFOCUS, lParam the control */
    LN_SELECT = 1617,
    LN_DROP = 1619,
    LN_DRAGCURSORS = 1620,
    LN_DBLCLK = 1622,
    LN_PREPAINT = 1623,
    LN_RCLICK = 1626,
    LN_EXPAND = 1627,
    LN_COLLAPSE = 1628
};

typedef void (*line_draw_fn)(list_node *node, HDC dc, RECT *rect, int selected, LPARAM user);

/* Data-source record the parent fills in answer to LN_GETSOURCE. */
struct list_source {
    line_list *list;
    int line_height;   /* 0: measure from the font */
    line_draw_fn draw; /* NULL: built-in text callback */
    DWORD style;
    HFONT font;
    LPARAM user;
};

/* Owner-recording critical section (lock kind 1). */
struct watched_section {
    CRITICAL_SECTION cs;
    volatile LONG owner;
};

/* Frame3DH: message 1231 sets the option word (bit 0: do not erase). */
enum { FM_SETOPTIONS = 1231 };

extern "C" LRESULT CALLBACK listselect_proc(HWND, UINT, WPARAM, LPARAM);
extern "C" LRESULT CALLBACK frame3d_proc(HWND, UINT, WPARAM, LPARAM);
extern "C" INT_PTR CALLBACK stddlg_proc(HWND, UINT, WPARAM, LPARAM);

void paint_sunken_frame(HDC dc, int x0, int y0, int x1, int y1);

/* Registers LDUwin then Frame3DH; non-zero on success. */
ATOM register_control_classes(HINSTANCE instance);
HWND create_dialog_from_template(const char *name, HWND parent, DLGPROC proc);
HWND create_list_in_place(HWND dialog, int placeholder_id, int control_id, int keep_background);

typedef int (*stddlg_event_fn)(HWND dialog, int event, int value);
INT_PTR run_standard_dialog(const char *name, stddlg_event_fn callback);

/* The host's dialog font to every child but ids 7001-7050 (the exported
   enum_children does each child), and a window centred over its parent. */
extern "C" BOOL CALLBACK enum_children(HWND child, LPARAM font);
void set_dialog_font(HWND dialog);
void centre_window(HWND window);

#endif
