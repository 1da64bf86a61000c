/*
 * dlgutil.cpp - class registration, creation routines and the standard
 * dialog procedure.
 */
#include "controls/controls.h"

ATOM register_control_classes(HINSTANCE instance)
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = listselect_proc;
    wc.cbWndExtra = 4;
    wc.hInstance = instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = "LDUwin";
    if (!RegisterClassA(&wc))
        return 0;
    wc.lpfnWndProc = frame3d_proc;
    wc.hbrBackground = nullptr;
    wc.lpszClassName = "Frame3DH";
    return RegisterClassA(&wc);
}

extern "C" INT_PTR CALLBACK stddlg_proc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }
