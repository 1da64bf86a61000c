/*
 * uitest.cpp - helpers for the window tests.
 */
#include "ui/uitest.h"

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
    HDC mem = CreateCompatibleDC(src);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void *bits = nullptr;
    HBITMAP bmp = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, width, height, src, 0, 0, SRCCOPY);
    GdiFlush();
    pixels.resize(static_cast<size_t>(width) * height);
    const DWORD *px = static_cast<const DWORD *>(bits);
    for (size_t i = 0; i < pixels.size(); i++) {
        DWORD v = px[i]; /* 0x00RRGGBB */
        pixels[i] = RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
    }
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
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
    FILE *f = fopen(path, "wb");
    if (!f)
        return false;
    fprintf(f, "P6\n%d %d\n255\n", width, height);
    for (COLORREF c : pixels) {
        unsigned char rgb[3] = {GetRValue(c), GetGValue(c), GetBValue(c)};
        fwrite(rgb, 1, 3, f);
    }
    return fclose(f) == 0;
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
