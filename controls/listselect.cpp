/*
 * listselect.cpp - the line-list control LDUwin (default processing only
 * until the control lands).
 */
#include "controls/controls.h"

extern "C" LRESULT CALLBACK listselect_proc(HWND w, UINT m, WPARAM wp, LPARAM lp)
{
    return DefWindowProcA(w, m, wp, lp);
}
