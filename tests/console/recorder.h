/*
 * recorder.h - a plain test pane: a parent window with a console child
 * (id 100) and a status-line child (id 103) that record what they receive.
 * Created on the calling thread; messages sent from other threads arrive
 * while that thread pumps (pump_until).
 */
#ifndef CV_TESTS_CONSOLE_RECORDER_H
#define CV_TESTS_CONSOLE_RECORDER_H

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

struct recorded_message {
    int id; /* control id of the receiver */
    UINT msg;
    WPARAM wp;
    LPARAM lp;
    std::string text; /* WM_SETTEXT only */
};

struct recorder_pane {
    HWND pane = nullptr;
    recorder_pane();
    ~recorder_pane();
    /* Console messages (LM_*) received by item 100. */
    std::vector<recorded_message> console_messages();
    /* Texts set on item 103, in order. */
    std::vector<std::string> status_texts();
    void clear();
    /* Make the console control take the console lock while it handles
       LM_RESET / LM_SHOWITEM, as the real control does. */
    void take_console_lock(bool on);
};

/* Pump this thread's messages until done() or timeout_ms; true when done. */
bool pump_until(const std::function<bool()> &done, DWORD timeout_ms);

#endif
