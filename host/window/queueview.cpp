/*
 * queueview.cpp - the queue view window.
 *
 * Controls (queueview.h): IDC_QV_LIST, IDC_QV_DETAIL, IDC_QV_STATUS and
 * the buttons IDC_QV_RETRY ... IDC_QV_WALK.
 */
#include "host/window/queueview.h"

#include <cstdio>
#include <string>
#include <vector>

#include "host/services/localtime.h"
#include "host/store/queue.h"
#include "host/store/queuetext.h"
#include "host/services/services.h"
#include "host/store/wake.h"

namespace
{
enum {
    IDC_QV_LAST = IDC_QV_WALK,
    TIMER_QV = 1,
    /* lParam: a std::string * with what the action did, the view's to free */
    WM_QV_DONE = WM_APP + 40,
    GAP = 6,
    BUTTON_H = 24,
};

const struct {
    int id;
    const char *label;
    int action; /* queue_action, -1: walk now */
} k_buttons[] = {
    {IDC_QV_RETRY, "&Retry", QA_RETRY},
    {IDC_QV_HOLD, "&Hold", QA_HOLD},
    {IDC_QV_RELEASE, "Re&lease", QA_RELEASE},
    {IDC_QV_DELETE, "&Delete", QA_DELETE},
    {IDC_QV_DELETE_REPORT, "Delete, &report", QA_DELETE_REPORT},
    {IDC_QV_RETRY_ALL, "Retry &all", QA_RETRY},
    {IDC_QV_WALK, "&Walk now", -1},
};

struct view_state {
    HWND w = nullptr;
    HFONT font = nullptr;
    std::vector<std::string> ids; /* per row */
    std::string shown;            /* the rows as last shown, to leave an unchanged list alone */
    LONG busy = 0;                /* an action is running */
};
view_state g_view;

/* The row of a job: id, state, attempts, next attempt, recipients, the
   last reason. */
std::string row_of(const queue_entry &q, int64_t now)
{
    char next[32] = "-";
    if (!q.env.held && q.env.next_attempt > now) {
        int64_t s = q.env.next_attempt - now;
        snprintf(next, sizeof next, "in %lld:%02lld", static_cast<long long>(s / 60),
                 static_cast<long long>(s % 60));
    } else if (!q.env.held) {
        snprintf(next, sizeof next, "now");
    }
    std::string to, why = q.env.texts.empty() ? std::string() : q.env.texts.back();
    int pending = 0;
    for (const envelope_rcpt &r : q.env.rcpts) {
        if (r.state != RS_PENDING)
            continue;
        if (pending++ == 0)
            to = r.address;
        if (why.empty() && !r.texts.empty())
            why = r.texts.back();
    }
    if (pending > 1)
        to += " +" + std::to_string(pending - 1);
    char line[700];
    snprintf(line, sizeof line, "%s\t%s\t%d\t%s\t%.60s\t%.200s", q.env.id.c_str(),
             q.env.state < 0 ? "damaged" : job_standing(q.env, now), q.env.attempts, next,
             to.c_str(), why.c_str());
    return line;
}

std::string selected_id()
{
    LRESULT i = SendDlgItemMessageA(g_view.w, IDC_QV_LIST, LB_GETCURSEL, 0, 0);
    return i >= 0 && static_cast<size_t>(i) < g_view.ids.size() ? g_view.ids[i] : std::string();
}

/* The list again from the files; the selection follows its job. */
void refresh()
{
    std::vector<queue_entry> jobs = queue_scan();
    int64_t now = queue_now();
    std::string keep = selected_id(), all;
    std::vector<std::string> rows, ids;
    for (const queue_entry &q : jobs) {
        rows.push_back(row_of(q, now));
        ids.push_back(q.env.id);
        all += rows.back() + "\n";
    }
    HWND list = GetDlgItem(g_view.w, IDC_QV_LIST);
    if (all != g_view.shown) {
        g_view.shown = all;
        g_view.ids = ids;
        SendMessageA(list, WM_SETREDRAW, FALSE, 0);
        SendMessageA(list, LB_RESETCONTENT, 0, 0);
        for (const std::string &r : rows)
            SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(r.c_str()));
        int sel = -1;
        for (size_t i = 0; i < ids.size(); i++)
            if (ids[i] == keep)
                sel = static_cast<int>(i);
        SendMessageA(list, LB_SETCURSEL, sel >= 0 ? sel : (ids.empty() ? -1 : 0), 0);
        SendMessageA(list, WM_SETREDRAW, TRUE, 0);
        InvalidateRect(list, nullptr, TRUE);
    }
    std::string id = selected_id(), detail = jobs.empty() ? "the queue is empty" : "";
    for (const queue_entry &q : jobs)
        if (q.env.id == id && q.env.state >= 0)
            detail = queue_job_text(q, now, true);
    /* the edit control wants CRLF line ends */
    std::string crlf;
    for (char c : detail) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    char old[4096];
    GetDlgItemTextA(g_view.w, IDC_QV_DETAIL, old, sizeof old);
    if (crlf.compare(0, sizeof old - 1, old) != 0 || crlf.size() >= sizeof old)
        SetDlgItemTextA(g_view.w, IDC_QV_DETAIL, crlf.c_str());
    for (const auto &b : k_buttons)
        EnableWindow(GetDlgItem(g_view.w, b.id),
                     !g_view.busy &&
                         (b.id == IDC_QV_WALK || b.id == IDC_QV_RETRY_ALL || !id.empty()));
}

struct action_job {
    HWND view;
    std::string id; /* "" with Retry all */
    int action;     /* -1: walk now */
};

DWORD WINAPI action_thread(LPVOID arg)
{
    action_job *a = static_cast<action_job *>(arg);
    std::string *said = new std::string;
    char why[512] = "";
    if (a->action < 0) {
        *said = g_host.cfg && wake_relayers(g_host.cfg->queue)
                    ? "The host relaying from this queue walks it now."
                    : "No host relays from this queue now.";
    } else {
        int changed = 0;
        int r = queue_act(a->id.empty() ? nullptr : a->id.c_str(), a->action, &changed, why,
                          sizeof why);
        char line[700];
        if (r == QAR_UNWRITABLE)
            snprintf(line, sizeof line, "Nothing changed: %s", why);
        else if (r == QAR_NO_JOB)
            snprintf(line, sizeof line, "Job %s is no longer in the queue.", a->id.c_str());
        else if (a->id.empty())
            snprintf(line, sizeof line, "%d job(s) made due now (held jobs stay held).", changed);
        else
            snprintf(line, sizeof line, "Job %s %s.", a->id.c_str(),
                     queue_action_said(a->action, r));
        *said = line;
    }
    if (!PostMessageA(a->view, WM_QV_DONE, 0, reinterpret_cast<LPARAM>(said)))
        delete said;
    delete a;
    return 0;
}

void start_action(int button)
{
    for (const auto &b : k_buttons) {
        if (b.id != button)
            continue;
        std::string id = b.id == IDC_QV_RETRY_ALL || b.id == IDC_QV_WALK ? "" : selected_id();
        if (id.empty() && b.id != IDC_QV_RETRY_ALL && b.id != IDC_QV_WALK)
            return;
        if (b.action == QA_DELETE || b.action == QA_DELETE_REPORT) {
            char ask[200];
            snprintf(ask, sizeof ask, "Remove job %s from the queue%s?", id.c_str(),
                     b.action == QA_DELETE ? " (the sender gets no report)"
                                           : " and send the sender a delivery report");
            if (MessageBoxA(g_view.w, ask, "Queue", MB_YESNO | MB_ICONQUESTION) != IDYES)
                return;
        }
        if (InterlockedCompareExchange(&g_view.busy, 1, 0) != 0)
            return;
        SetDlgItemTextA(g_view.w, IDC_QV_STATUS, "Working (waits for a walk in progress)...");
        action_job *a = new action_job{g_view.w, id, b.action};
        HANDLE t = CreateThread(nullptr, 0, action_thread, a, 0, nullptr);
        if (t) {
            CloseHandle(t);
        } else {
            delete a;
            InterlockedExchange(&g_view.busy, 0);
        }
        refresh();
        return;
    }
}

void layout(HWND w, int cw, int ch)
{
    int n = static_cast<int>(sizeof k_buttons / sizeof k_buttons[0]);
    int bw = (cw - GAP * (n + 1)) / n;
    int by = ch - GAP - BUTTON_H;
    for (int i = 0; i < n; i++)
        MoveWindow(GetDlgItem(w, k_buttons[i].id), GAP + i * (bw + GAP), by, bw, BUTTON_H, TRUE);
    int sy = by - GAP - 16;
    MoveWindow(GetDlgItem(w, IDC_QV_STATUS), GAP, sy, cw - 2 * GAP, 16, TRUE);
    int room = sy - 2 * GAP;
    int list_h = room * 45 / 100;
    MoveWindow(GetDlgItem(w, IDC_QV_LIST), GAP, GAP, cw - 2 * GAP, list_h, TRUE);
    MoveWindow(GetDlgItem(w, IDC_QV_DETAIL), GAP, 2 * GAP + list_h, cw - 2 * GAP,
               room - list_h - GAP, TRUE);
}

HWND child(HWND w, DWORD ex, const char *cls, const char *text, DWORD style, int id)
{
    HWND c = CreateWindowExA(ex, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, w,
                             reinterpret_cast<HMENU>(static_cast<intptr_t>(id)),
                             GetModuleHandleA(nullptr), nullptr);
    if (c && g_view.font)
        SendMessageA(c, WM_SETFONT, reinterpret_cast<WPARAM>(g_view.font), FALSE);
    return c;
}

LRESULT CALLBACK view_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_CREATE: {
        g_view.w = w;
        HWND list =
            child(w, WS_EX_CLIENTEDGE, "LISTBOX", "",
                  LBS_NOTIFY | LBS_USETABSTOPS | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_TABSTOP,
                  IDC_QV_LIST);
        INT tabs[5] = {90, 130, 150, 185, 300};
        SendMessageA(list, LB_SETTABSTOPS, 5, reinterpret_cast<LPARAM>(tabs));
        HWND detail =
            child(w, WS_EX_CLIENTEDGE, "EDIT", "",
                  ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL, IDC_QV_DETAIL);
        /* queue show's columns line up in a fixed font */
        SendMessageA(detail, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(ANSI_FIXED_FONT)),
                     FALSE);
        child(w, 0, "STATIC", "", SS_LEFT, IDC_QV_STATUS);
        for (const auto &b : k_buttons)
            child(w, 0, "BUTTON", b.label, BS_PUSHBUTTON | WS_TABSTOP, b.id);
        SetTimer(w, TIMER_QV, 2000, nullptr);
        return 0;
    }
    case WM_SIZE:
        layout(w, LOWORD(lp), HIWORD(lp));
        return 0;
    case WM_TIMER:
        refresh();
        return 0;
    case WM_COMMAND:
        if (LOWORD(wp) == IDC_QV_LIST && HIWORD(wp) == LBN_SELCHANGE)
            refresh();
        else if (LOWORD(wp) >= IDC_QV_RETRY && LOWORD(wp) <= IDC_QV_LAST)
            start_action(LOWORD(wp));
        else if (LOWORD(wp) == IDCANCEL)
            DestroyWindow(w);
        return 0;
    case WM_QV_DONE: {
        std::string *said = reinterpret_cast<std::string *>(lp);
        SetDlgItemTextA(w, IDC_QV_STATUS, said->c_str());
        delete said;
        InterlockedExchange(&g_view.busy, 0);
        g_view.shown.clear(); /* show the change at once */
        refresh();
        return 0;
    }
    case WM_DESTROY:
        KillTimer(w, TIMER_QV);
        g_view.w = nullptr;
        g_view.shown.clear();
        return 0;
    }
    return DefWindowProcA(w, msg, wp, lp);
}
} // namespace

HWND queue_view_open(HWND owner, HFONT font)
{
    if (g_view.w) {
        SetForegroundWindow(g_view.w);
        return g_view.w;
    }
    static bool registered;
    HINSTANCE inst = GetModuleHandleA(nullptr);
    if (!registered) {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = view_proc;
        wc.hInstance = inst;
        wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = "CorvaneQueueView";
        registered = RegisterClassA(&wc) != 0;
    }
    g_view.font = font;
    g_view.busy = 0;
    HWND w = CreateWindowExA(0, "CorvaneQueueView", "Queue - Corvane",
                             WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT,
                             760, 420, owner, nullptr, inst, nullptr);
    if (!w)
        return nullptr;
    refresh();
    ShowWindow(w, SW_SHOW);
    return w;
}
