/*
 * uitest.cpp - helpers for the window tests.
 */
#include "ui/uitest.h"

#include "fixtures/pixels.h"

#include <cstdio>
#include <thread>

#include "module/module.h"
#include "ui/status.h"

namespace
{
LRESULT CALLBACK parent_proc(HWND w, UINT m, WPARAM wp, LPARAM lp)
{
    auto *p = reinterpret_cast<test_parent *>(GetWindowLongPtrA(w, GWLP_USERDATA));
    if (p && m >= LN_GETSOURCE && m <= LN_COLLAPSE && m != LM_RESET && m != LM_SHOWITEM &&
        m != LM_SETFONT && m != LM_GETHOFFSET && m != LM_REDRAWITEM) {
        p->notices.push_back({m, wp, lp});
        if (m == LN_GETSOURCE) {
            *reinterpret_cast<list_source *>(lp) = p->source;
            return 0;
        }
    }
    return DefWindowProcA(w, m, wp, lp);
}
} // namespace

void ui_setup()
{
    static bool done;
    if (done)
        return;
    done = true;
    g_module_instance = GetModuleHandleA(nullptr);
    register_status_class(g_module_instance);
    register_control_classes(g_module_instance);
    WNDCLASSA wc = {};
    wc.lpfnWndProc = parent_proc;
    wc.hInstance = g_module_instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = "cvtest_parent";
    RegisterClassA(&wc);
}

void pump()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

test_parent::test_parent(int width, int height)
{
    ui_setup();
    window = CreateWindowExA(0, "cvtest_parent", "test", WS_POPUP | WS_VISIBLE, 20, 20, width,
                             height, nullptr, nullptr, g_module_instance, nullptr);
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    pump();
}

test_parent::~test_parent()
{
    DestroyWindow(window);
    pump();
}

HWND test_parent::make_list(int x, int y, int width, int height, int id)
{
    HWND w = CreateWindowExA(0, "LDUwin", "", WS_CHILD | WS_VISIBLE | WS_TABSTOP, x, y, width,
                             height, window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                             g_module_instance, nullptr);
    pump();
    return w;
}

std::vector<notice> test_parent::of(UINT message) const
{
    std::vector<notice> out;
    for (const notice &n : notices)
        if (n.message == message)
            out.push_back(n);
    return out;
}

void hold_keys(std::initializer_list<int> keys)
{
    BYTE state[256] = {};
    for (int k : keys) {
        state[k] = 0x80;
        if (k == VK_SHIFT)
            state[VK_LSHIFT] = 0x80;
        if (k == VK_CONTROL)
            state[VK_LCONTROL] = 0x80;
    }
    SetKeyboardState(state);
}

capture::capture(HWND window, bool redraw)
{
    if (redraw)
        RedrawWindow(window, nullptr, nullptr,
                     RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    pump();
    RECT r;
    GetClientRect(window, &r);
    width = r.right;
    height = r.bottom;
    HDC src = GetDC(window);
    pixels = grab_pixels(src, 0, 0, width, height);
    ReleaseDC(window, src);
}

bool capture::row_has(int y0, int y1, int x0, int x1, COLORREF c) const
{
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            if (at(x, y) == c)
                return true;
    return false;
}

bool capture::save_png_ppm(const char *path) const
{
    return save_ppm(path, pixels, width, height);
}

std::vector<int> selected_lines(const line_list *list)
{
    std::vector<int> out;
    for (list_node *n = list->first; n; n = n->next)
        if (n->flags & NF_SELECTED)
            out.push_back(n->ordinal);
    return out;
}

HWND find_own_dialog(const char *caption)
{
    /* Other test processes on the same display show dialogs of the same
       caption: only this process's count. */
    for (HWND w = FindWindowExA(nullptr, nullptr, "#32770", caption); w;
         w = FindWindowExA(nullptr, w, "#32770", caption)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid == GetCurrentProcessId())
            return w;
    }
    return nullptr;
}

driven_result run_driven(const char *caption, const std::function<INT_PTR()> &run,
                         const std::function<void(HWND)> &actions)
{
    driven_result out;
    std::thread driver([&] {
        HWND dialog = nullptr;
        /* Act once the dialog has been initialised and shown. */
        for (int i = 0; i < 1000 && !(dialog && IsWindowVisible(dialog)); i++) {
            dialog = find_own_dialog(caption);
            Sleep(10);
        }
        if (!dialog)
            return;
        out.found = true;
        actions(dialog);
        if (still_open(dialog)) {
            out.left_open = true;
            SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
        }
    });
    out.result = run();
    driver.join();
    return out;
}

void click(HWND dialog, int id)
{
    SendMessageA(GetDlgItem(dialog, id), BM_CLICK, 0, 0);
}

bool still_open(HWND dialog)
{
    Sleep(50);
    return IsWindow(dialog) && IsWindowVisible(dialog);
}
