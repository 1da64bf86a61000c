/*
 * frame3d.cpp - the frame control Frame3DH (default processing only until
 * the control lands).
 */
#include "controls/controls.h"

extern "C" LRESULT CALLBACK frame3d_proc(HWND w, UINT m, WPARAM wp, LPARAM lp)
{
    return DefWindowProcA(w, m, wp, lp);
}
