/*
 * dlgutil.cpp - class registration, the creation routines for modeless
 * dialogs and in-place line-list controls, and the standard dialog
 * procedure that runs a modal dialog for an event callback; the host's
 * dialog font for a dialog's children and the centring of a window.
 */
#include "controls/controls.h"
#include "module/host.h"
#include "module/module.h"

namespace
{
stddlg_event_fn g_event_callback; /* one slot; nested dialogs save and restore it */

enum {
    EV_INIT = 1,
    EV_CANCEL = 2,
    EV_OK = 3,
    EV_HELP = 4,
    EV_BUTTON = 5,
    EV_LIST_DBLCLK = 6,
    EV_EDIT_CHANGE = 8,
    EV_SELCHANGE = 9
};
enum { REPLY_KEEP = 0xFFFF };
} // namespace

ATOM register_control_classes(HINSTANCE instance)
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = listselect_proc;
    wc.cbWndExtra = 4;
    wc.hInstance = instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = LIST_CLASS;
    if (!RegisterClassA(&wc))
        return 0;
    wc.lpfnWndProc = frame3d_proc;
    wc.hbrBackground = nullptr;
    wc.lpszClassName = FRAME_CLASS;
    return RegisterClassA(&wc);
}

HWND create_dialog_from_template(const char *name, HWND parent, DLGPROC proc)
{
    HRSRC res = FindResourceA(g_module_instance, name, MAKEINTRESOURCEA(5) /* RT_DIALOG */);
    if (!res)
        return nullptr;
    HGLOBAL mem = LoadResource(g_module_instance, res);
    if (!mem)
        return nullptr;
    const DLGTEMPLATE *tmpl = static_cast<const DLGTEMPLATE *>(LockResource(mem));
    HWND dialog =
        tmpl ? CreateDialogIndirectParamA(g_module_instance, tmpl, parent, proc, 0) : nullptr;
    FreeResource(mem);
    return dialog;
}

/*
 * create_list_in_place - the control takes the placeholder's top-left
 * corner in the dialog's client coordinates and the placeholder's client
 * size.
 */
HWND create_list_in_place(HWND dialog, int placeholder_id, int control_id, int keep_background)
{
    HWND holder = dialog ? GetDlgItem(dialog, placeholder_id) : nullptr;
    if (!holder)
        return nullptr;
    RECT wr, cr;
    GetWindowRect(holder, &wr);
    if (wr.left == wr.right || wr.top == wr.bottom)
        return nullptr;
    GetClientRect(holder, &cr);
    POINT at = {wr.left, wr.top};
    ScreenToClient(dialog, &at);
    HWND control = CreateWindowExA(0, LIST_CLASS, "", WS_CHILD | WS_VISIBLE | WS_TABSTOP, at.x,
                                   at.y, cr.right - cr.left, cr.bottom - cr.top, dialog,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(control_id)),
                                   g_module_instance, nullptr);
    if (control && !keep_background)
        SetClassLongPtrA(control, GCLP_HBRBACKGROUND,
                         reinterpret_cast<LONG_PTR>(GetStockObject(WHITE_BRUSH)));
    return control;
}

INT_PTR run_standard_dialog(const char *name, stddlg_event_fn callback)
{
    stddlg_event_fn saved = g_event_callback;
    g_event_callback = callback;
    HWND owner = reinterpret_cast<HWND>(host_info(HI_DIALOG_OWNER));
    INT_PTR result = DialogBoxParamA(g_module_instance, name, owner, stddlg_proc, 0);
    g_event_callback = saved;
    return result;
}

static int raise_event(HWND dialog, int event, int value)
{
    return g_event_callback ? g_event_callback(dialog, event, value) : 0;
}

/* A button click: OK, Cancel, help buttons and the rest. */
static void button_clicked(HWND dialog, int id)
{
    switch (id) {
    case IDOK:
        if (!g_event_callback || raise_event(dialog, EV_OK, 0) != REPLY_KEEP)
            EndDialog(dialog, IDOK);
        break;
    case IDCANCEL:
        raise_event(dialog, EV_CANCEL, 0);
        EndDialog(dialog, IDCANCEL);
        break;
    case 9:
    case 25:
    case 32651:
        raise_event(dialog, EV_HELP, 0);
        break;
    default:
        if (g_event_callback && raise_event(dialog, EV_BUTTON, id) == REPLY_KEEP)
            EndDialog(dialog, id);
        break;
    }
}

static void control_command(HWND dialog, HWND control, int id, int code)
{
    char cls[80];
    if (!GetClassNameA(control, cls, sizeof cls))
        return;
    if (!lstrcmpiA(cls, "BUTTON")) {
        if (code == BN_CLICKED)
            button_clicked(dialog, id);
    } else if (!lstrcmpiA(cls, "EDIT")) {
        if (code == EN_CHANGE)
            raise_event(dialog, EV_EDIT_CHANGE, id);
    } else if (!lstrcmpiA(cls, "COMBOBOX")) {
        if (code == CBN_SELCHANGE)
            raise_event(dialog, EV_SELCHANGE, id);
    } else if (!lstrcmpiA(cls, "LISTBOX")) {
        if (code == LBN_DBLCLK) {
            if (g_event_callback && raise_event(dialog, EV_LIST_DBLCLK, id) == REPLY_KEEP)
                EndDialog(dialog, id);
        } else if (code == LBN_SELCHANGE) {
            raise_event(dialog, EV_SELCHANGE, id);
        }
    }
}

extern "C" INT_PTR CALLBACK stddlg_proc(HWND dialog, UINT m, WPARAM wp, LPARAM lp)
{
    switch (m) {
    case WM_INITDIALOG: {
        set_dialog_font(dialog);
        centre_window(dialog);
        int reply = raise_event(dialog, EV_INIT, 0);
        ShowWindow(dialog, SW_SHOW);
        return reply == 1 ? FALSE : TRUE;
    }
    case WM_COMMAND:
        if (lp)
            control_command(dialog, reinterpret_cast<HWND>(lp), LOWORD(wp), HIWORD(wp));
        return TRUE;
    }
    return FALSE;
}

extern "C" BOOL CALLBACK enum_children(HWND child, LPARAM font)
{
    int id = GetDlgCtrlID(child);
    if (id < 7001 || id > 7050)
        SendMessageA(child, WM_SETFONT, static_cast<WPARAM>(font), TRUE);
    return TRUE;
}

void set_dialog_font(HWND dialog)
{
    intptr_t font = host_info(HI_DIALOG_FONT);
    if (font)
        EnumChildWindows(dialog, enum_children, static_cast<LPARAM>(font));
}

void centre_window(HWND window)
{
    HWND parent = GetParent(window);
    RECT area, wr;
    GetClientRect(parent ? parent : GetDesktopWindow(), &area);
    GetWindowRect(window, &wr);
    int w = wr.right - wr.left, h = wr.bottom - wr.top;
    int left = (area.right - area.left) / 2 - w / 2;
    int top = (area.bottom - area.top) / 2 - h / 2;
    if (!(GetWindowLongA(window, GWL_STYLE) & WS_CHILD) && parent) {
        RECT pr;
        GetWindowRect(parent, &pr);
        left += pr.left;
        top += pr.top;
    }
    if (left < 5)
        left = 5;
    if (top < 5)
        top = 5;
    MoveWindow(window, left, top, w, h, TRUE);
}
