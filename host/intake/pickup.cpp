/*
 * pickup.cpp - the pickup door: taking files of the pickup folder into the
 * queue, badmail, and the watcher thread.
 */
#include "host/intake/pickup.h"

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/services/files.h"
#include "host/services/inifile.h"
#include "host/intake/pickup_parse.h"
#include "host/intake/pickupconf.h"
#include "host/intake/stamp.h"
#include "host/services/localtime.h"
#include "host/store/msginput.h"
#include "host/store/queue.h"
#include "version.h"

namespace
{
enum {
    BUSY_RETRY_MS = 1000,
    QUIET_MS = 1000,
    EMPTY_WAIT_MS = 30000,
    WAITING_TRIES = 10, /* a run until idle waits that many looks for busy files */
    STOP_WAIT_MS = 20000,
    LINE_SIZE = 900
};

enum take_result { TAKE_DONE, TAKE_BAD, TAKE_BUSY, TAKE_GONE, TAKE_FAILED, TAKE_QUEUE_FAILED };

struct watcher {
    const host_config *cfg = nullptr;
    pickup_settings s;
    pickup_line_fn line = nullptr;
    HANDLE thread = nullptr, stop = nullptr;
};
watcher g_watch;
std::atomic<bool> g_stopping{false};

/* What was told already (each trouble once), and the files this process
   queued but could not delete (never taken twice by it). */
std::mutex g_told_lock;
std::vector<std::string> g_told, g_undeletable;
std::atomic<unsigned> g_counter{0};

bool listed(const std::vector<std::string> &v, const std::string &key)
{
    for (const std::string &k : v)
        if (k == key)
            return true;
    return false;
}

/* Where a pass's lines go: the face's line function. */
struct pass_context {
    const host_config &cfg;
    const pickup_settings &s;
    pickup_line_fn line;
};

void note(const pass_context &pc, const char *format, ...) __attribute__((format(printf, 2, 3)));
void note(const pass_context &pc, const char *format, ...)
{
    if (!pc.line)
        return;
    char line[LINE_SIZE];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    pc.line(line);
}

/* true the first time key is told. */
bool first_time(const std::string &key)
{
    std::lock_guard<std::mutex> hold(g_told_lock);
    if (listed(g_told, key))
        return false;
    g_told.push_back(key);
    return true;
}

void forget(const std::string &key)
{
    std::lock_guard<std::mutex> hold(g_told_lock);
    for (size_t i = 0; i < g_told.size(); i++)
        if (g_told[i] == key) {
            g_told.erase(g_told.begin() + static_cast<long>(i));
            return;
        }
}

/* A free name in badmail for name (NAME.eml, NAME-2.eml, ...) and its
   .bad file; false when none fits. */
bool badmail_names(const char *dir, const char *name, char *eml, char *bad, size_t size)
{
    std::string stem(name);
    size_t dot = stem.rfind('.');
    std::string ext = dot == std::string::npos ? "" : stem.substr(dot);
    if (dot != std::string::npos)
        stem.erase(dot);
    for (int n = 1; n < 1000; n++) {
        std::string s = n == 1 ? stem : stem + "-" + std::to_string(n);
        if (!join_path(eml, size, dir, (s + ext).c_str()) ||
            !join_path(bad, size, dir, (s + ".bad").c_str()))
            return false;
        if (!file_exists(eml) && !file_exists(bad))
            return true;
    }
    return false;
}

take_result to_badmail(const pass_context &pc, const char *name, const char *path, const char *why)
{
    const pickup_settings &s = pc.s;
    char eml[HOST_PATH_MAX], bad[HOST_PATH_MAX];
    if (!make_dirs(s.badmail) || !badmail_names(s.badmail, name, eml, bad, sizeof eml) ||
        !MoveFileExA(path, eml, MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
        DWORD e = GetLastError();
        if (first_time(std::string("bad|") + name))
            note(pc,
                 "pickup: cannot move %s to %s: %s; it stays in the folder (it cannot be queued: "
                 "%s)",
                 name, s.badmail, file_error_text(e), why);
        return TAKE_FAILED;
    }
    char date[64], text[1200];
    rfc5322_date_of(date, sizeof date, queue_now());
    int n = snprintf(text, sizeof text, "File: %s\r\nMoved: %s\r\nReason: %s\r\n", name, date, why);
    if (n < 0 || n >= static_cast<int>(sizeof text))
        n = static_cast<int>(strlen(text));
    if (!write_file_atomic(bad, text, static_cast<size_t>(n), nullptr))
        note(pc, "pickup: cannot write %s: %s", bad, file_error_text(GetLastError()));
    note(pc, "pickup: %s moved to badmail: %s (%s)", name, why, eml);
    return TAKE_BAD;
}

/* The recipients for a line: "<a>, <b>" cut at room characters. */
std::string rcpt_list(const std::vector<std::string> &rcpts, size_t room)
{
    std::string out;
    for (size_t i = 0; i < rcpts.size(); i++) {
        std::string one = (i ? ", <" : "<") + rcpts[i] + ">";
        if (out.size() + one.size() > room) {
            out += " and " + std::to_string(rcpts.size() - i) + " more";
            break;
        }
        out += one;
    }
    return out;
}

/* Milliseconds since the file was last written; -1 when that cannot be
   told or lies in the future (another machine's clock), which holds no
   file back. */
int64_t rested_ms(HANDLE h)
{
    FILETIME write, now;
    if (!GetFileTime(h, nullptr, nullptr, &write))
        return -1;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER w, n;
    w.LowPart = write.dwLowDateTime;
    w.HighPart = write.dwHighDateTime;
    n.LowPart = now.dwLowDateTime;
    n.HighPart = now.dwHighDateTime;
    return n.QuadPart >= w.QuadPart ? static_cast<int64_t>((n.QuadPart - w.QuadPart) / 10000) : -1;
}

/* Under Wine a Linux program's open file does not keep the exclusive
   open out: a file written within QUIET_MS is left for the next look,
   and an empty one for EMPTY_WAIT_MS (Mono creates the file, then writes
   it whole when it closes it, which under load can be seconds later). */
bool still_settling(HANDLE h)
{
    int64_t ms = rested_ms(h);
    if (ms < 0)
        return false;
    return ms < QUIET_MS || (file_size_of(h) == 0 && ms < EMPTY_WAIT_MS);
}

/* A refused address as the log and the .bad file show it: its control
   characters (a CR would start a line of its own) as '?'. */
std::string shown(std::string a)
{
    for (char &c : a)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return a;
}

/* The trace of the host and, as a submission agent adds them, Message-ID
   and Date when the file has none. */
void stamp(const pass_context &pc, std::string &text)
{
    char date[64], unique[96];
    int64_t now = queue_now();
    rfc5322_date_of(date, sizeof date, now);
    snprintf(unique, sizeof unique, "%lld.%lu.%u.pickup", static_cast<long long>(now),
             GetCurrentProcessId(), ++g_counter);
    stamp_facts f;
    f.by = pc.cfg.myname.c_str();
    f.with = "local";
    f.via = "pickup folder";
    f.version = CV_VERSION_TEXT;
    f.date = date;
    f.unique = unique;
    text = stamp_message(std::move(text), f);
}

take_result take_file(const pass_context &pc, const char *name)
{
    const pickup_settings &s = pc.s;
    char path[HOST_PATH_MAX];
    if (!join_path(path, sizeof path, s.folder, name)) {
        if (first_time(std::string("long|") + name))
            note(pc, "pickup: the path of %s is too long; it stays in the folder", name);
        return TAKE_FAILED;
    }
    /* No sharing: a writer that still has the file open keeps us out. */
    HANDLE h = CreateFileA(path, GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION)
            return TAKE_BUSY;
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
            return TAKE_GONE;
        if (first_time(std::string("open|") + name))
            note(pc, "pickup: cannot open %s: %s; it stays in the folder", path,
                 file_error_text(e));
        return TAKE_FAILED;
    }
    if (still_settling(h)) {
        CloseHandle(h);
        return TAKE_BUSY;
    }
    char why[600] = "";
    int64_t size = file_size_of(h);
    std::string file;
    if (size > static_cast<int64_t>(MESSAGE_LIMIT_MB) << 20) {
        snprintf(why, sizeof why, "the file is larger than the %d MB limit", MESSAGE_LIMIT_MB);
    } else {
        size_t got = 0;
        file.resize(size > 0 ? static_cast<size_t>(size) : 0);
        if (size < 0 || (size > 0 && !read_at(h, 0, &file[0], file.size(), &got))) {
            DWORD e = GetLastError();
            CloseHandle(h);
            if (first_time(std::string("read|") + name))
                note(pc, "pickup: cannot read %s: %s; it stays in the folder", path,
                     file_error_text(e));
            return TAKE_FAILED;
        }
        file.resize(got);
    }

    pickup_message m;
    char bare[256];
    if (!why[0]) {
        if (pickup_parse(std::move(file), m, why, sizeof why)) {
            if (const char *r = address_refusal(m.sender.c_str(), true, bare))
                snprintf(why, sizeof why, "sender %.80s refused: %s", shown(m.sender).c_str(), r);
            char rb[256];
            for (size_t i = 0; !why[0] && i < m.rcpts.size(); i++)
                if (const char *r = address_refusal(m.rcpts[i].c_str(), false, rb))
                    snprintf(why, sizeof why, "recipient %.80s refused: %s",
                             shown(m.rcpts[i]).c_str(), r);
            if (!why[0])
                stamp(pc, m.text);
            if (!why[0] && m.text.size() > static_cast<size_t>(MESSAGE_LIMIT_MB) << 20)
                snprintf(why, sizeof why, "the message is larger than the %d MB limit",
                         MESSAGE_LIMIT_MB);
        }
    }
    if (why[0]) {
        CloseHandle(h);
        return to_badmail(pc, name, path, why);
    }

    char id[JR_ID_SIZE];
    size_t bytes = m.text.size();
    if (!queue_submit(m.sender.c_str(), m.rcpts, std::move(m.text), id, why, sizeof why)) {
        CloseHandle(h);
        if (first_time("queue"))
            note(pc, "pickup: cannot queue %s: %s; it stays in the folder and is tried again", name,
                 why);
        return TAKE_QUEUE_FAILED;
    }
    forget("queue");
    /* The job is flushed: only now may the file go.  Deleted through the
       exclusive handle, so nothing else took it in the meantime. */
    crash_point("pickup-queued");
    FILE_DISPOSITION_INFO gone = {TRUE};
    bool deleted = SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    DWORD e = GetLastError();
    CloseHandle(h);
    if (!deleted && DeleteFileA(path))
        deleted = true;
    else if (!deleted)
        e = GetLastError();
    note(pc, "pickup: accepted %s from <%s> to %s (%u bytes) as job %s", name,
         strcmp(bare, "<>") == 0 ? "" : bare, rcpt_list(m.rcpts, 500).c_str(),
         static_cast<unsigned>(bytes), id);
    if (!deleted) {
        std::lock_guard<std::mutex> hold(g_told_lock);
        g_undeletable.push_back(name);
        note(pc,
             "pickup: cannot delete %s after queueing it as job %s: %s; this process does not "
             "take it again, remove it before the next start or it is queued once more",
             path, id, file_error_text(e));
    }
    return TAKE_DONE;
}

DWORD WINAPI watch(LPVOID)
{
    const pickup_settings &s = g_watch.s;
    pass_context pc = {*g_watch.cfg, s, g_watch.line};
    HANDLE change = FindFirstChangeNotificationA(
        s.folder, FALSE,
        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE);
    if (change == INVALID_HANDLE_VALUE) {
        note(pc, "pickup: no change notifications for %s (%s): the folder is looked at every %d s",
             s.folder, file_error_text(GetLastError()), s.rescan_seconds);
        change = nullptr;
    }
    while (!g_stopping) {
        pickup_pass_result r = pickup_pass(*g_watch.cfg, s, g_watch.line);
        DWORD wait =
            r.busy > 0 ? DWORD{BUSY_RETRY_MS} : static_cast<DWORD>(s.rescan_seconds) * 1000u;
        HANDLE waits[2] = {g_watch.stop, change};
        DWORD w = WaitForMultipleObjects(change ? 2 : 1, waits, FALSE, wait);
        if (w == WAIT_OBJECT_0)
            break;
        if (change && w == WAIT_OBJECT_0 + 1 && !FindNextChangeNotification(change)) {
            FindCloseChangeNotification(change);
            change = nullptr;
        }
    }
    if (change)
        FindCloseChangeNotification(change);
    return 0;
}
} // namespace

bool pickup_settings_load(const host_config &cfg, pickup_settings &s, char *why, size_t why_size)
{
    s = pickup_settings();
    std::string ini;
    pickup_door_config c;
    if (read_whole_file(cfg.ini, ini) && !pickup_door_load(ini, c, why, why_size))
        return false;
    s.enabled = c.enabled;
    s.rescan_seconds = c.rescan_seconds;
    if (!s.enabled)
        return true;
    if (!host_resolve_path(s.folder, sizeof s.folder, cfg.base, c.folder) ||
        !host_resolve_path(s.badmail, sizeof s.badmail, cfg.base, c.badmail)) {
        snprintf(why, why_size, "[INTAKE] PICKUP_FOLDER or PICKUP_BADMAIL: the name is too long");
        return false;
    }
    if (_stricmp(s.folder, s.badmail) == 0) {
        snprintf(why, why_size, "[INTAKE] PICKUP_BADMAIL must not be the pickup folder itself");
        return false;
    }
    return true;
}

pickup_pass_result pickup_pass(const host_config &cfg, const pickup_settings &s,
                               pickup_line_fn line)
{
    pickup_pass_result r;
    pass_context pc = {cfg, s, line};
    std::vector<std::string> names = list_files(s.folder, ".eml");
    for (const std::string &n : names) {
        if (g_stopping)
            break;
        {
            std::lock_guard<std::mutex> hold(g_told_lock);
            if (listed(g_undeletable, n))
                continue;
        }
        take_result t = take_file(pc, n.c_str());
        r.taken += t == TAKE_DONE;
        r.bad += t == TAKE_BAD;
        r.busy += t == TAKE_BUSY;
        r.failed += t == TAKE_FAILED || t == TAKE_QUEUE_FAILED;
        if (t == TAKE_QUEUE_FAILED)
            break; /* the queue's trouble holds for the others too */
    }
    return r;
}

pickup_pass_result pickup_take_waiting(const host_config &cfg, const pickup_settings &s,
                                       pickup_line_fn line)
{
    pickup_pass_result r = pickup_pass(cfg, s, line);
    for (int i = 0; r.busy > 0 && i < WAITING_TRIES; i++) {
        Sleep(BUSY_RETRY_MS);
        pickup_pass_result more = pickup_pass(cfg, s, line);
        r.taken += more.taken;
        r.bad += more.bad;
        r.failed += more.failed;
        r.busy = more.busy;
    }
    return r;
}

bool pickup_settings_ready(const host_config &cfg, pickup_settings &s, char *why, size_t why_size)
{
    if (!pickup_settings_load(cfg, s, why, why_size))
        return false;
    if (s.enabled && !make_dirs(s.folder)) {
        snprintf(why, why_size, "cannot create the pickup folder %s: %s", s.folder,
                 file_error_text(GetLastError()));
        return false;
    }
    return true;
}

bool pickup_start(const host_config *cfg, pickup_line_fn line, char *why, size_t why_size)
{
    pickup_settings s;
    if (!pickup_settings_ready(*cfg, s, why, why_size))
        return false;
    if (!s.enabled)
        return true;
    g_watch.cfg = cfg;
    g_watch.s = s;
    g_watch.line = line;
    g_stopping = false;
    pass_context pc = {*cfg, g_watch.s, line};
    note(pc,
         "pickup: watching %s for .eml files (a full look every %d s; files that cannot be "
         "read go to %s)",
         s.folder, s.rescan_seconds, s.badmail);
    g_watch.stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_watch.thread = g_watch.stop ? CreateThread(nullptr, 0, watch, nullptr, 0, nullptr) : nullptr;
    if (!g_watch.thread) {
        snprintf(why, why_size, "cannot start the pickup folder's watcher");
        return false;
    }
    return true;
}

void pickup_stop()
{
    if (!g_watch.thread)
        return;
    g_stopping = true;
    SetEvent(g_watch.stop);
    if (WaitForSingleObject(g_watch.thread, STOP_WAIT_MS) != WAIT_OBJECT_0)
        return; /* still inside a submit: the process ends with it */
    CloseHandle(g_watch.thread);
    CloseHandle(g_watch.stop);
    g_watch.thread = g_watch.stop = nullptr;
    g_stopping = false;
}

std::string pickup_describe(const host_config &cfg)
{
    pickup_settings s;
    char why[400], line[HOST_PATH_MAX * 2 + 200];
    if (!pickup_settings_load(cfg, s, why, sizeof why))
        return std::string("Pickup door: settings refused: ") + why + "\n";
    if (!s.enabled)
        return "Pickup door: off ([INTAKE] PICKUP_FOLDER is empty)\n";
    bool present = dir_exists(s.folder);
    std::string out;
    snprintf(line, sizeof line,
             "Pickup door: folder %s (%s), a full look every %d s besides change notifications\n"
             "Pickup door: files that cannot be understood go to %s with a .bad file\n",
             s.folder, present ? "present" : "made at start", s.rescan_seconds, s.badmail);
    out = line;
    if (present) {
        snprintf(line, sizeof line, "Pickup door: %u .eml file(s) waiting\n",
                 static_cast<unsigned>(list_files(s.folder, ".eml").size()));
        out += line;
    }
    return out;
}
