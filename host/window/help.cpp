/*
 * help.cpp - the help window.
 */
#include "host/window/help.h"

#include <windows.h>

#include "host/services/services.h"

namespace
{
const char k_config_help[] =
    "Relay client configuration\r\n"
    "\r\n"
    "Smart host name: the SMTP server that takes all outgoing mail.\r\n"
    "Connection port/type: its port (25, or 587 for submission, 465 for TLS from the\r\n"
    "start) and whether the session is plain, upgraded with STARTTLS, or TLS from the\r\n"
    "start.  Certificates are verified; see [GENERAL] CAFILE, PIN and NOVERIFY in\r\n"
    "CORVANE.INI for private authorities.\r\n"
    "Announce myself as: the name sent with EHLO/HELO (else MYNAME).\r\n"
    "Forced SMTP sender: an envelope sender used for every message instead of its own.\r\n"
    "\r\n"
    "Login username / Password: for SMTP authentication (CRAM-MD5, LOGIN or PLAIN),\r\n"
    "and for the POP3 login when 'Authenticate via prior POP3 connection' is on.\r\n"
    "\r\n"
    "General log file, Verbose: a log of connections, results and errors.\r\n"
    "Session logging directory, Enable: transcripts of every TCP session\r\n"
    "(passwords are masked).\r\n"
    "TCP/IP timeout: seconds to wait for the network.\r\n"
    "Poll the queue every: seconds between queue walks.\r\n"
    "Use Extended SMTP features: EHLO instead of HELO.\r\n"
    "\r\n"
    "OK saves the section [CorvaneC] of CORVANE.INI; every other section stays as it was.\r\n";

const char k_general_help[] = "No help is available for this topic.\r\n";

HWND g_help;
enum { GAP_PIXELS = 8 };

LRESULT CALLBACK help_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_SIZE:
        MoveWindow(GetDlgItem(w, 1), 0, 0, LOWORD(lp), HIWORD(lp), TRUE);
        return 0;
    case WM_DESTROY:
        g_help = nullptr;
        return 0;
    }
    return DefWindowProcA(w, msg, wp, lp);
}
/* Beside the window that asked (the configuration dialog), so that both
   can be read at once: to its right, else to its left, else at the
   screen's right edge; never off the work area. */
void place_beside(HWND help, HWND asker)
{
    if (!asker || asker == help)
        return;
    RECT by, own, work;
    if (!GetWindowRect(asker, &by) || !GetWindowRect(help, &own) ||
        !SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0))
        return;
    int w = own.right - own.left, h = own.bottom - own.top;
    int x = by.right + GAP_PIXELS;
    if (x + w > work.right)
        x = by.left - GAP_PIXELS - w;
    if (x < work.left)
        x = work.right - w > work.left ? work.right - w : work.left;
    int y = by.top;
    if (y + h > work.bottom)
        y = work.bottom - h;
    if (y < work.top)
        y = work.top;
    SetWindowPos(help, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}
} // namespace

const char *help_text(int a, int b)
{
    return a == 512 && b == 61 ? k_config_help : k_general_help;
}

void show_help_window(int a, int b)
{
    HINSTANCE inst = GetModuleHandleA(nullptr);
    static bool registered = false;
    if (!registered) {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = help_proc;
        wc.hInstance = inst;
        wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        wc.lpszClassName = "CorvaneHelp";
        registered = RegisterClassA(&wc) != 0;
    }
    if (!g_help) {
        g_help =
            CreateWindowExA(0, "CorvaneHelp", "Corvane help", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                            CW_USEDEFAULT, 620, 460, nullptr, nullptr, inst, nullptr);
        if (!g_help)
            return;
        HWND edit = CreateWindowExA(
            WS_EX_CLIENTEDGE, "EDIT", "",
            WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, 0, 0,
            10, 10, g_help, reinterpret_cast<HMENU>(1), inst, nullptr);
        if (g_host.dialog_font)
            SendMessageA(edit, WM_SETFONT, reinterpret_cast<WPARAM>(g_host.dialog_font), TRUE);
        RECT rc;
        GetClientRect(g_help, &rc);
        MoveWindow(edit, 0, 0, rc.right, rc.bottom, TRUE);
    }
    SetDlgItemTextA(g_help, 1, help_text(a, b));
    place_beside(g_help, GetActiveWindow());
    ShowWindow(g_help, SW_SHOW);
    SetForegroundWindow(g_help);
}
