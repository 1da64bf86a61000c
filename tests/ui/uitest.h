/*
 * uitest.h - helpers for the window tests: one-time class registration, a
 * parent window that answers the line-list control and records its
 * notifications, message pumping, key states and pixel capture.
 */
#ifndef CV_TESTS_UI_UITEST_H
#define CV_TESTS_UI_UITEST_H

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "controls/controls.h"

/* g_module_instance and the module's classes (once per process). */
void ui_setup();

/* Dispatch every queued message of this thread. */
void pump();

struct notice {
    UINT message;
    WPARAM wp;
    LPARAM lp;
};

/* A visible top-level window that serves LN_GETSOURCE from `source`. */
struct test_parent {
    HWND window = nullptr;
    list_source source = {};
    std::vector<notice> notices;

    explicit test_parent(int width = 400, int height = 300);
    ~test_parent();
    /* An LDUwin child at (x, y) of the given size. */
    HWND make_list(int x, int y, int width, int height, int id = 100);
    /* Notifications of one kind received so far. */
    std::vector<notice> of(UINT message) const;
};

/* Held keys for GetKeyState on this thread (VK_SHIFT, VK_CONTROL, VK_MENU). */
void hold_keys(std::initializer_list<int> keys);

/* Client-area pixels of a window, read back after it painted. */
struct capture {
    int width = 0, height = 0;
    std::vector<COLORREF> pixels;
    /* redraw: repaint the whole window first; false: read what is there. */
    explicit capture(HWND window, bool redraw = true);
    COLORREF at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    bool row_has(int y0, int y1, int x0, int x1, COLORREF c) const;
    bool save_png_ppm(const char *path) const; /* binary PPM for the screenshot script */
};

/*
 * Run a modal dialog with `run` on this thread while a second thread waits
 * for the window with that caption and applies `actions` to it with sent
 * messages.  A dialog still open after the actions is cancelled and
 * reported in left_open.
 */
struct driven_result {
    INT_PTR result = 0;
    bool found = false;
    bool left_open = false;
};
/* A dialog of this process with that caption, or NULL. */
HWND find_own_dialog(const char *caption);
driven_result run_driven(const char *caption, const std::function<INT_PTR()> &run,
                         const std::function<void(HWND)> &actions);
/* Click a dialog button as a user would (BM_CLICK). */
void click(HWND dialog, int id);
/* Whether the dialog is still open (after a command that may end it). */
bool still_open(HWND dialog);

/* Ordinals of the selected nodes. */
std::vector<int> selected_lines(const line_list *list);

#endif
