/*
 * frame3d.cpp - the frame control Frame3DH: a sunken 3-D frame whose
 * background is the button face unless option bit 0 says otherwise.
 */
#include "controls/controls.h"

extern "C" LRESULT CALLBACK frame3d_proc(HWND w, UINT m, WPARAM wp, LPARAM lp)
{
    switch (m) {
    case WM_CREATE:
        SetWindowLongA(w, 0, 0);
        ShowWindow(w, SW_SHOW);
        break;
    case WM_SIZE:
        InvalidateRect(w, nullptr, FALSE);
        break;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(w, &ps);
        RECT r;
        GetClientRect(w, &r);
        paint_sunken_frame(dc, r.left, r.top, r.right, r.bottom);
        EndPaint(w, &ps);
        break;
    }
    case WM_ERASEBKGND:
        if (!(GetWindowLongA(w, 0) & 1)) {
            RECT r;
            GetClientRect(w, &r);
            HBRUSH face = CreateSolidBrush(GetSysColor(COLOR_BTNFACE));
            FillRect(reinterpret_cast<HDC>(wp), &r, face);
            DeleteObject(face);
        }
        return 1;
    case FM_SETOPTIONS:
        SetWindowLongA(w, 0, static_cast<LONG>(lp));
        break;
    }
    return DefWindowProcA(w, m, wp, lp);
}
