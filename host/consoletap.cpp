/*
 * consoletap.cpp - the module's pane in a hidden window, its console lines
 * read as the console control is told of them.
 */
#include "host/consoletap.h"

#include <cstdio>
#include <cstring>

#include "controls/controls.h"
#include "host/services.h"
#include "resources/resource.h" /* IDC_CONSOLE */
#include "support/linelist.h"
#include "ui/console.h"

namespace
{
enum { TAP_LINE_SIZE = 256, QUIET_TICKS = 3 };

struct tap_state {
    HWND window = nullptr, pane = nullptr, console = nullptr;
    WNDPROC control_proc = nullptr;
    console_sink_fn sink = nullptr;
    /* the newest line: its node, its text as last seen, whether it has
       been handed on in that form, and for how many ticks it stood still */
    const list_node *node = nullptr;
    char text[TAP_LINE_SIZE] = {};
    bool handed = true;
    int quiet = 0;
};
tap_state g_tap;

void hand_on()
{
    if (!g_tap.handed && g_tap.sink)
        g_tap.sink(g_tap.text);
    g_tap.handed = true;
}

/* The console tells its control of the newest node; the writer waits
   meanwhile, so the node and its text stay put while they are read. */
void newest_line(const list_node *node)
{
    if (!node || !node->data)
        return;
    const char *text = static_cast<const char *>(node->data);
    if (node != g_tap.node) {
        hand_on();
        g_tap.node = node;
    } else if (std::strncmp(text, g_tap.text, sizeof g_tap.text - 1) == 0) {
        return;
    }
    snprintf(g_tap.text, sizeof g_tap.text, "%s", text);
    g_tap.handed = false;
    g_tap.quiet = 0;
}

LRESULT CALLBACK control_subclass(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == LM_SHOWITEM_MSG)
        newest_line(reinterpret_cast<const list_node *>(lp));
    return CallWindowProcA(g_tap.control_proc, w, msg, wp, lp);
}

bool ends_continued(const char *text)
{
    size_t n = std::strlen(text);
    return n >= 3 && std::strcmp(text + n - 3, "...") == 0;
}
} // namespace

bool console_tap_open(module_host &m, console_sink_fn sink)
{
    static const char k_class[] = "CorvaneServiceHost";
    WNDCLASSA wc = {};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = k_class;
    RegisterClassA(&wc); /* fails harmlessly when it exists */
    g_tap = tap_state();
    g_tap.sink = sink;
    g_host.console_font = static_cast<HFONT>(GetStockObject(ANSI_FIXED_FONT));
    g_tap.window = CreateWindowExA(0, k_class, "Corvane service", WS_OVERLAPPEDWINDOW, 0, 0, 640,
                                   480, nullptr, nullptr, wc.hInstance, nullptr);
    if (!g_tap.window)
        return false;
    g_host.main_window = g_tap.window;
    g_tap.pane = m.create_dialog(g_tap.window);
    g_tap.console = g_tap.pane ? GetDlgItem(g_tap.pane, IDC_CONSOLE) : nullptr;
    if (!g_tap.console) {
        DestroyWindow(g_tap.window);
        g_tap.window = nullptr;
        return false;
    }
    g_tap.control_proc = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(
        g_tap.console, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&control_subclass)));
    /* The lines written before the pane existed (the settings' warnings),
       read the way the control reads them; before _cpmi_startup no other
       thread writes to the console. */
    list_source src = {};
    SendMessageA(g_tap.pane, LN_GETSOURCE, IDC_CONSOLE, reinterpret_cast<LPARAM>(&src));
    for (list_node *n = src.list ? src.list->first : nullptr; n; n = n->next)
        newest_line(n);
    return g_tap.control_proc != nullptr;
}

void console_tap_tick()
{
    if (g_tap.handed || ends_continued(g_tap.text))
        return;
    if (++g_tap.quiet >= QUIET_TICKS)
        hand_on();
}

void console_tap_close()
{
    hand_on();
    if (g_tap.console && g_tap.control_proc)
        SetWindowLongPtrA(g_tap.console, GWLP_WNDPROC,
                          reinterpret_cast<LONG_PTR>(g_tap.control_proc));
    if (g_tap.window)
        DestroyWindow(g_tap.window);
    g_tap = tap_state();
}
