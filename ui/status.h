/*
 * status.h - the status pane (class mdlg_cvc, template CV1) inside a host
 * window: status line, Poll now, Pause and the console control.
 */
#ifndef CV_UI_STATUS_H
#define CV_UI_STATUS_H

#include <windows.h>

#include "support/linelist.h"

/* Register mdlg_cvc; non-zero on success. */
ATOM register_status_class(HINSTANCE instance);
/* _cpmi_create_dialog: title, pane from CV1, console control 100 over 87. */
HWND create_status_window(HWND parent);

extern "C" LRESULT CALLBACK core_proc(HWND, UINT, WPARAM, LPARAM);

int copy_console_selection(line_list *list, HWND owner);
void paint_console_line(list_node *node, HDC dc, RECT *rect, int selected, LPARAM user);

#endif
