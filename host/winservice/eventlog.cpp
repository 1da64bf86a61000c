/*
 * eventlog.cpp - the Event Log source and the general log file of the
 * service.
 */
#include "host/winservice/eventlog.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/eventmsg.h"
#include "host/services/hostconf.h"
#include "host/winservice/service.h"

/* The message table (eventmsg.mc) and events.h must name the same ids. */
static_assert(EV_STARTED == MSG_STARTED && EV_STOPPED == MSG_STOPPED);
static_assert(EV_SETTINGS_REFUSED == MSG_SETTINGS_REFUSED);
static_assert(EV_SMARTHOST_UNREACHABLE == MSG_SMARTHOST_UNREACHABLE);
static_assert(EV_AUTH_REFUSED == MSG_AUTH_REFUSED && EV_CERT_REFUSED == MSG_CERT_REFUSED);
static_assert(EV_QUEUE_UNWRITABLE == MSG_QUEUE_UNWRITABLE && EV_REPORT_SENT == MSG_REPORT_SENT);
static_assert(EV_ALREADY_RUNNING == MSG_ALREADY_RUNNING);
static_assert(EV_MODULE_WARNING == MSG_MODULE_WARNING && EV_MODULE_ERROR == MSG_MODULE_ERROR);
static_assert(EV_QUEUE_RECOVERED == MSG_QUEUE_RECOVERED && EV_HOST_WARNING == MSG_HOST_WARNING);
static_assert(EV_PICKUP_ACCEPTED == MSG_PICKUP_ACCEPTED && EV_PICKUP_BADMAIL == MSG_PICKUP_BADMAIL);
static_assert(EV_SMTP_ACCEPTED == MSG_SMTP_ACCEPTED && EV_SMTP_REFUSED == MSG_SMTP_REFUSED);
static_assert(EV_SMTP_DOOR_FAILED == MSG_SMTP_DOOR_FAILED);

namespace
{
/* The general log's lock, made on first use from any thread. */
CRITICAL_SECTION *log_lock()
{
    struct made_lock {
        CRITICAL_SECTION cs;
        made_lock() { InitializeCriticalSection(&cs); }
    };
    static made_lock lock; /* thread-safe initialisation */
    return &lock.cs;
}

struct log_guard {
    log_guard() { EnterCriticalSection(log_lock()); }
    ~log_guard() { LeaveCriticalSection(log_lock()); }
    log_guard(const log_guard &) = delete;
    log_guard &operator=(const log_guard &) = delete;
};

HANDLE g_source = nullptr;
char g_log_file[HOST_PATH_MAX];

bool source_key(char *out, size_t size, const char *source)
{
    return snprintf(out, size, "%s%s", EVENTLOG_KEY_PREFIX, source) < static_cast<int>(size);
}

enum source_owner { SOURCE_ABSENT, SOURCE_OURS, SOURCE_OTHERS };

/* Whose source the key is: ours when its messages are a corvane.exe. */
source_owner owner_of(const char *key)
{
    HKEY k;
    LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &k);
    if (r == ERROR_FILE_NOT_FOUND)
        return SOURCE_ABSENT;
    if (r != ERROR_SUCCESS)
        return SOURCE_OTHERS;
    char file[MAX_PATH] = "";
    DWORD size = sizeof file - 1;
    r = RegQueryValueExA(k, "EventMessageFile", nullptr, nullptr, reinterpret_cast<BYTE *>(file),
                         &size);
    RegCloseKey(k);
    CharLowerA(file);
    size_t n = strlen(file);
    bool ours = r == ERROR_SUCCESS && n >= 11 && strcmp(file + n - 11, "corvane.exe") == 0;
    return ours ? SOURCE_OURS : SOURCE_OTHERS;
}

WORD event_type(event_id id)
{
    switch (static_cast<unsigned>(id) & EVENT_SEV_MASK) {
    case EVENT_SEV_ERROR:
        return EVENTLOG_ERROR_TYPE;
    case EVENT_SEV_WARNING:
        return EVENTLOG_WARNING_TYPE;
    default:
        return EVENTLOG_INFORMATION_TYPE;
    }
}
} // namespace

bool eventlog_register(const char *source, const char *message_file, char *why, size_t why_size)
{
    char key[300];
    if (!source_key(key, sizeof key, source)) {
        snprintf(why, why_size, "the event source name is too long");
        return false;
    }
    if (owner_of(key) == SOURCE_OTHERS) {
        snprintf(why, why_size, "another program's event source has that name");
        return false;
    }
    HKEY k;
    LONG r = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                             nullptr);
    if (r != ERROR_SUCCESS) {
        snprintf(why, why_size, "cannot create the registry key HKLM\\%s (error %ld)", key, r);
        return false;
    }
    DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    r = RegSetValueExA(k, "EventMessageFile", 0, REG_SZ,
                       reinterpret_cast<const BYTE *>(message_file),
                       static_cast<DWORD>(strlen(message_file) + 1));
    if (r == ERROR_SUCCESS)
        r = RegSetValueExA(k, "TypesSupported", 0, REG_DWORD,
                           reinterpret_cast<const BYTE *>(&types), sizeof types);
    RegCloseKey(k);
    if (r != ERROR_SUCCESS) {
        snprintf(why, why_size, "cannot write the event source's values (error %ld)", r);
        return false;
    }
    return true;
}

bool eventlog_unregister(const char *source)
{
    char key[300];
    if (!source_key(key, sizeof key, source))
        return false;
    /* Another program's source of the same name stays. */
    switch (owner_of(key)) {
    case SOURCE_ABSENT:
        return true;
    case SOURCE_OTHERS:
        return false;
    case SOURCE_OURS:
        break;
    }
    LONG r = RegDeleteKeyA(HKEY_LOCAL_MACHINE, key);
    return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
}

void eventlog_open(const char *source)
{
    if (!g_source)
        g_source = RegisterEventSourceA(nullptr, source);
}

void eventlog_report(const event_record &ev)
{
    if (!g_source || ev.id == EV_NONE)
        return;
    const char *strings[EVENT_STRINGS_MAX];
    for (int i = 0; i < ev.count; i++)
        strings[i] = ev.strings[i];
    ReportEventA(g_source, event_type(ev.id), 0, ev.id, nullptr, static_cast<WORD>(ev.count), 0,
                 strings, nullptr);
}

char eventlog_host_line(const char *line)
{
    event_record ev;
    char kind = event_of_host_line(line, ev);
    if (ev.id == EV_NONE)
        return kind;
    if (!g_source)
        eventlog_open(SERVICE_DEFAULT_NAME);
    eventlog_report(ev);
    return kind;
}

void eventlog_close()
{
    if (g_source)
        DeregisterEventSource(g_source);
    g_source = nullptr;
}

void genlog_set_file(const char *path)
{
    log_guard guard;
    snprintf(g_log_file, sizeof g_log_file, "%s", path ? path : "");
}

void genlog_append(char kind, const char *text)
{
    log_guard guard;
    if (!g_log_file[0])
        return;
    FILE *f = fopen(g_log_file, "a");
    if (!f)
        return;
    time_t now = time(nullptr);
    struct tm t = {};
    localtime_s(&t, &now);
    fprintf(f, "%c %04d%02d%02d %02d%02d%02d %lx %s\n", kind, t.tm_year + 1900, t.tm_mon + 1,
            t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, GetCurrentThreadId(), text);
    fclose(f);
}
