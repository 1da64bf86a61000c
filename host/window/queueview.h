/*
 * queueview.h - the main window's queue view: every job with its state,
 * attempts, next attempt and last reason, the selected job told whole, and
 * the actions of the queue commands (retry, hold, release, delete with or
 * without a report, retry all, walk now).
 *
 * It reads the queue without its lock (queue_scan) on the window's thread
 * and runs every action on a thread of its own, so the window never waits
 * for a walk, which holds the lock throughout.
 */
#ifndef CV_HOST_QUEUEVIEW_H
#define CV_HOST_QUEUEVIEW_H

#include <windows.h>

/* Its controls: the list (one row per job, tab-separated: id, state,
   attempts, next attempt, recipient, last reply), the selected job told
   whole, what the last action did, and one button per action. */
enum {
    IDC_QV_LIST = 400,
    IDC_QV_DETAIL = 401,
    IDC_QV_STATUS = 402,
    IDC_QV_RETRY = 410,
    IDC_QV_HOLD,
    IDC_QV_RELEASE,
    IDC_QV_DELETE,
    IDC_QV_DELETE_REPORT,
    IDC_QV_RETRY_ALL,
    IDC_QV_WALK
};

/* Open the view (or bring it forward), owned by owner. */
HWND queue_view_open(HWND owner, HFONT font);

#endif
