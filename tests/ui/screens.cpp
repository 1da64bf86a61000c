/*
 * screens.cpp - renders the status pane inside a host window with a console
 * full of progress lines, and the configuration dialog, into PPM pictures
 * and its More pages, for the README (run by screenshots.sh under Xvfb).
 *
 *   cvscreens.exe OUTPUT_DIR
 *   cvscreens.exe --maximise CLASS    maximise the first window of that class
 *   cvscreens.exe --command CLASS ID  send that window the menu command ID
 */
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "config/dialog.h"
#include "config/settings.h"
#include "fixtures/pixels.h"
#include "fixtures/testhost.h"
#include "module/host.h"
#include "module/module.h"
#include "tcpip/tcpip.h"
#include "ui/console.h"
#include "ui/status.h"
#include "ui/uitest.h"

namespace
{
/* The window as it shows on the screen, frame and caption included. */
bool save_window(HWND w, const std::string &path)
{
    RECT r;
    GetWindowRect(w, &r);
    int width = r.right - r.left, height = r.bottom - r.top;
    return save_ppm(path.c_str(), grab_pixels(nullptr, r.left, r.top, width, height), width,
                    height);
}

void settle(int ms)
{
    for (int i = 0; i < ms / 10; i++) {
        pump();
        Sleep(10);
    }
}

void fill_console()
{
    console_printf("CorvaneC SMTP Relay Client starting.\n");
    console_printf("Smart host: smtp.example.net, port 587, STARTTLS.\n");
    const char *ids[] = {"A1B2C3", "A1B2C4", "A1B2C9", "A1B2D0", "A1B2D7", "A1B2E1"};
    const char *results[] = {" OK.\n", " OK.\n", " failed.\n", " OK.\n", " OK.\n", " OK.\n"};
    int minute = 3;
    for (int round = 0; round < 4; round++, minute += 5) {
        console_printf("9:%02d:07: Polling the queue.\n", minute);
        for (int j = 0; j < 6; j++) {
            console_printf("%2.2d %s %02d %2.2d:%02d, Servicing job %s...", 22, "Dec", 2026, 9,
                           minute, ids[j]);
            console_printf("%s", results[j]);
            if (j == 2)
                console_printf("  550 5.1.1 <nobody@example.org>: mailbox unavailable\n");
        }
    }
    console_printf("9:%02d:31: Forcing poll.\n", minute);
}
} // namespace

int main(int argc, char **argv)
{
    if (argc > 2 && strcmp(argv[1], "--maximise") == 0) {
        HWND w = nullptr;
        for (int t = 0; t < 100 && !(w = FindWindowA(argv[2], nullptr)); t++)
            Sleep(100);
        return w && ShowWindow(w, SW_MAXIMIZE) >= 0 ? 0 : 1;
    }
    if (argc > 3 && strcmp(argv[1], "--command") == 0) {
        HWND w = nullptr;
        for (int t = 0; t < 100 && !(w = FindWindowA(argv[2], nullptr)); t++)
            Sleep(100);
        return w && PostMessageA(w, WM_COMMAND, MAKEWPARAM(atoi(argv[3]), 0), 0) ? 0 : 1;
    }
    std::string out = argc > 1 ? argv[1] : ".";
    ui_setup();
    test_host &h = test_host::get();
    h.reset();
    h.base_dir = make_temp_dir("cvscreens");
    /* The fonts a host hands out: its dialog font for both. */
    HFONT font =
        CreateFontA(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "MS Sans Serif");
    h.console_font = reinterpret_cast<intptr_t>(font);
    host_attach(h.block_ptr());
    g_tcp_instance = tcp_startup(0, 30);
    reset_settings();
    apply_setting("CORVANEC", "HOST", "smtp.example.net");
    apply_setting("CORVANEC", "SERVER_PORT", "587");
    apply_setting("CORVANEC", "SMTP_CONNFLAGS", "4");
    apply_setting("CORVANEC", "HELO", "mail.example.org");
    apply_setting("CORVANEC", "SMTP_USERNAME", "relay-user");
    apply_setting("CORVANEC", "SMTP_PASSWORD", "not-a-real-password");
    apply_setting("CORVANEC", "LOGFILE", "C:\\Corvane\\relay.log");
    apply_setting("CORVANEC", "POLL", "300");

    /* A host window sized for the pane, as the host lays it out. */
    HWND host = CreateWindowExA(0, "cvtest_parent", "Corvane", WS_OVERLAPPEDWINDOW, 40, 40, 420,
                                360, nullptr, nullptr, g_module_instance, nullptr);
    HWND pane = create_status_window(host);
    if (!pane)
        return 1;
    RECT pr = {0, 0, 0, 0};
    GetWindowRect(pane, &pr);
    RECT want = {0, 0, pr.right - pr.left, pr.bottom - pr.top};
    AdjustWindowRect(&want, WS_OVERLAPPEDWINDOW, FALSE);
    SetWindowPos(host, nullptr, 0, 0, want.right - want.left, want.bottom - want.top,
                 SWP_NOMOVE | SWP_NOZORDER);
    /* The host widens its window and tells the pane with the resize notice. */
    int width = pr.right - pr.left, grow_w = 560 - width, grow_h = 40;
    /* The template's console reaches a little past the pane: room below it. */
    int pane_h = pr.bottom - pr.top + grow_h + 8;
    SetWindowPos(pane, nullptr, 0, 0, 560, pane_h, SWP_NOMOVE | SWP_NOZORDER);
    unsigned char notice[48] = {};
    int32_t fields[3] = {grow_w, grow_h, 560};
    memcpy(notice + 0, &fields[0], 4);
    memcpy(notice + 4, &fields[1], 4);
    memcpy(notice + 32, &fields[2], 4);
    SendMessageA(pane, 2371, 0, reinterpret_cast<LPARAM>(notice));
    want = {0, 0, 560, pane_h};
    AdjustWindowRect(&want, WS_OVERLAPPEDWINDOW, FALSE);
    SetWindowPos(host, nullptr, 0, 0, want.right - want.left, want.bottom - want.top,
                 SWP_NOMOVE | SWP_NOZORDER);
    ShowWindow(pane, SW_SHOW);
    ShowWindow(host, SW_SHOW);
    fill_console();
    SetDlgItemTextA(pane, IDC_STATUS_LINE, "Next poll at 9:23:07");
    settle(500);
    bool ok = save_window(host, out + "\\pane.ppm");

    /* The configuration dialog and its More pages with a sign-in under way,
       pictured from a second thread, then closed. */
    host_take_extras(h.dialog_extras());
    h.general["CAFILE"] = "certs\\corporate-ca.pem";
    apply_setting("CORVANEC", "SMTP_REQUIRETLS", "1");
    apply_setting("CORVANEC", "SMTP_OAuth", "refresh_token");
    apply_setting("CORVANEC", "SMTP_OAuthProvider", "microsoft");
    apply_setting("CORVANEC", "SMTP_OAuthTenant", "contoso.onmicrosoft.com");
    apply_setting("CORVANEC", "SMTP_OAuthClientID", "0f3c5a9e-relay");
    apply_setting("CORVANEC", "SMTP_PacePerMinute", "30");
    apply_setting("CORVANEC", "SMTP_PaceRcptsPerDay", "10000");
    std::thread shooter([&] {
        HWND d = nullptr;
        for (int i = 0; i < 500 && !(d && IsWindowVisible(d)); i++, Sleep(10))
            d = find_own_dialog("CorvaneC SMTP Relay Client Configuration");
        if (!d)
            return;
        Sleep(500);
        ok = save_window(d, out + "\\config.ppm") && ok;
        PostMessageA(d, WM_COMMAND, IDC_MORE, 0);
        HWND p = nullptr;
        for (int i = 0; i < 500 && !(p && IsWindowVisible(p)); i++, Sleep(10))
            p = find_own_dialog("CorvaneC TLS, OAuth and Pacing");
        if (p) {
            SendMessageA(GetDlgItem(p, IDC_SIGN_IN), BM_CLICK, 0, 0);
            Sleep(800);
            ok = save_window(p, out + "\\pages.ppm") && ok;
            SendMessageA(p, WM_COMMAND, IDCANCEL, 0);
        } else {
            ok = false;
        }
        SendMessageA(d, WM_COMMAND, IDCANCEL, 0);
    });
    run_config_dialog();
    shooter.join();
    g_status_window = nullptr;
    DestroyWindow(host);
    return ok ? 0 : 1;
}
