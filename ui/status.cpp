/*
 * status.cpp - the status pane (class mdlg_cvc).  Until the pane lands the
 * class does only default dialog processing and no pane is created.
 */
#include "ui/status.h"

#include "module/module.h"

extern "C" LRESULT CALLBACK core_proc(HWND w, UINT m, WPARAM wp, LPARAM lp)
{
    return DefDlgProcA(w, m, wp, lp);
}

ATOM register_status_class(HINSTANCE instance)
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = core_proc;
    wc.cbWndExtra = DLGWINDOWEXTRA;
    wc.hInstance = instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = "mdlg_cvc";
    return RegisterClassA(&wc);
}

HWND create_status_window(HWND) { return nullptr; }
