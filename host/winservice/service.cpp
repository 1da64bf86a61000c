/*
 * service.cpp - registration with the service manager and the running
 * service: its control handler, its start, its loop and its orderly stop.
 */
#include "host/winservice/service.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "host/winservice/baseacl.h"
#include "host/winservice/eventlog.h"
#include "host/winservice/events.h"
#include "host/services/files.h"
#include "host/services/hostconf.h"
#include "host/intake/intake.h"
#include "host/services/inifile.h"
#include "host/services/modhost.h"
#include "host/store/queue.h"
#include "host/services/services.h"
#include "host/services/stats.h"
#include "host/store/wake.h"

namespace
{
enum { EXIT_OK = 0, EXIT_USAGE = 2, EXIT_SCM = 3, NAME_MAX_CHARS = 64 };
/* dwServiceSpecificExitCode when the service could not start */
enum { STOP_BAD_SETTINGS = 2, STOP_MODULE = 3 };

const char k_display[] = "Corvane transport host";
const char k_description[] =
    "Relays the queued mail of the Corvane transport host to the configured smart host.";

/* The running service's record: set up by service_main, read by the
   control handler (on the dispatcher's thread) under status_lock. */
struct service_state {
    char name[NAME_MAX_CHARS + 1] = SERVICE_DEFAULT_NAME;
    const char *base_arg = nullptr;
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status = {};
    CRITICAL_SECTION status_lock;
    HANDLE stop_event = nullptr;
    const char *stop_reason = "stop requested";
    host_config cfg;
    char smart_host[256] = "";
    char smart_port[16] = "25"; /* Server_Port as written, for the start line */
    /* The module's Logfile names the general log: it writes its own
       entries there, so its console lines are not copied into it. */
    bool module_keeps_log = false;
};
service_state g_svc;

/* The first poll's outcome: a refused setting stops the service at once,
   with the code the manager shows for bad settings. */
std::atomic<int> g_first_poll{-1000}; /* -1000: none yet */
std::atomic<bool> g_refused_at_start{false};

void first_poll_done(int outcome)
{
    int none = -1000;
    if (g_first_poll.compare_exchange_strong(none, outcome) && outcome == POLL_REFUSED) {
        g_refused_at_start = true;
        SetEvent(g_svc.stop_event);
    }
}

/* The service's state as the manager sees it. */
void set_state(DWORD state, DWORD win32_exit = NO_ERROR, DWORD specific_exit = 0,
               DWORD wait_hint = 0)
{
    EnterCriticalSection(&g_svc.status_lock);
    SERVICE_STATUS &s = g_svc.status;
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted =
        state == SERVICE_RUNNING
            ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN
            : 0;
    s.dwWin32ExitCode = specific_exit ? ERROR_SERVICE_SPECIFIC_ERROR : win32_exit;
    s.dwServiceSpecificExitCode = specific_exit;
    bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    s.dwCheckPoint = pending ? s.dwCheckPoint + 1 : 0;
    s.dwWaitHint = pending ? wait_hint : 0;
    SetServiceStatus(g_svc.handle, &s);
    LeaveCriticalSection(&g_svc.status_lock);
}

/* A line of the service itself: general log and, as ev, Event Log. */
void note(const event_record &ev, const char *text)
{
    char line[800];
    snprintf(line, sizeof line, "host: %s", text);
    genlog_append(event_kind(ev.id), line);
    eventlog_report(ev);
}

/* A finished console line of the module, on whichever thread wrote it. */
void console_line(const char *line)
{
    if (!line[0])
        return; /* the console's blank spacer lines */
    event_record ev;
    char kind = event_of_console_line(line, g_svc.smart_host, ev);
    if (!g_svc.module_keeps_log)
        genlog_append(kind, line);
    eventlog_report(ev);
}

void host_line(const char *line)
{
    char kind = eventlog_host_line(line);
    char text[600];
    snprintf(text, sizeof text, "host: %s", line);
    genlog_append(kind, text);
}

/* Refuse to start: the event (first and second are its strings), and
   the exit code for the manager. */
DWORD refuse(event_id id, const char *first, const char *second, DWORD code)
{
    event_record ev;
    event_begin(ev, id);
    event_add(ev, first);
    if (second)
        event_add(ev, second);
    if (id != EV_ALREADY_RUNNING) {
        char text[700];
        snprintf(text, sizeof text, "host: service %s does not start: %s%s%s", g_svc.name, first,
                 second ? ": " : "", second ? second : "");
        genlog_append('E', text);
    }
    eventlog_report(ev);
    return code;
}

/* One service per base directory: a named mutex after the base's name. */
HANDLE claim_base(const char *base)
{
    unsigned h = 2166136261u; /* FNV-1a over the upper-cased path */
    for (const char *p = base; *p; p++) {
        char c = *p >= 'a' && *p <= 'z' ? static_cast<char>(*p - 32) : *p;
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    char name[64];
    snprintf(name, sizeof name, "Global\\CorvaneBase-%08X", h);
    HANDLE m = CreateMutexA(nullptr, FALSE, name);
    if (m && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(m);
        return nullptr;
    }
    return m;
}

/* The smart host's name and the general log's path from CORVANE.INI;
   false when the file has no section for the module. */
bool read_module_settings()
{
    std::string ini, value;
    char log[HOST_PATH_MAX] = "";
    bool has_section = false;
    if (read_whole_file(g_svc.cfg.ini, ini)) {
        has_section = ini_has_section(ini, "CorvaneC");
        if (ini_get(ini, "CorvaneC", "Host", value))
            snprintf(g_svc.smart_host, sizeof g_svc.smart_host, "%s", value.c_str());
        if (ini_get(ini, "CorvaneC", "Server_Port", value) && !value.empty())
            snprintf(g_svc.smart_port, sizeof g_svc.smart_port, "%.15s", value.c_str());
        if (ini_get(ini, "CorvaneC", "Logfile", value) && !value.empty())
            svc_expand_path(log, value.c_str()); /* as the module resolves it */
    }
    g_svc.module_keeps_log = log[0] != 0;
    if (!log[0])
        join_path(log, sizeof log, g_svc.cfg.base, "CORVANE.LOG");
    genlog_set_file(log);
    return has_section;
}

DWORD WINAPI drain_walk(LPVOID drained)
{
    /* Kept until the process ends: no walk starts after this one. */
    queue_lock_enter();
    SetEvent(static_cast<HANDLE>(drained));
    return 0;
}

/* Dispatch this thread's messages until event is set or ms have passed;
   true when it was set. */
bool pump_until(HANDLE event, DWORD ms, bool stop_pending)
{
    DWORD start = GetTickCount();
    DWORD last_beat = start;
    for (;;) {
        DWORD spent = GetTickCount() - start;
        if (spent >= ms)
            return false;
        DWORD r = MsgWaitForMultipleObjects(event ? 1 : 0, event ? &event : nullptr, FALSE,
                                            ms - spent < 1000 ? ms - spent : 1000, QS_ALLINPUT);
        if (event && r == WAIT_OBJECT_0)
            return true;
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (stop_pending && GetTickCount() - last_beat >= 1000) {
            last_beat = GetTickCount();
            set_state(SERVICE_STOP_PENDING, NO_ERROR, 0, SERVICE_STOP_WAIT_MS);
        }
    }
}

/* Start, relay until told to stop, stop; the specific exit code (0 when
   it ran). */
DWORD serve()
{
    host_config &c = g_svc.cfg;
    if (!host_set_base(c, g_svc.base_arg) || !dir_exists(c.base))
        return refuse(EV_SETTINGS_REFUSED, g_svc.base_arg ? g_svc.base_arg : "(base directory)",
                      "the base directory does not exist or its name is invalid",
                      STOP_BAD_SETTINGS);
    g_host.cfg = &c;
    bool module_section = read_module_settings();
    HANDLE claim = claim_base(c.base);
    if (!claim) {
        genlog_append('E', "host: another instance already serves this base directory; "
                           "this one does not start");
        return refuse(EV_ALREADY_RUNNING, c.base, g_svc.name, ERROR_SERVICE_ALREADY_RUNNING);
    }
    /* Relative names in CORVANE.INI mean the base, as in a console there. */
    SetCurrentDirectoryA(c.base);
    char why[512];
    if (!host_load_config(c, why, sizeof why))
        return refuse(EV_SETTINGS_REFUSED, c.ini, why, STOP_BAD_SETTINGS);
    /* without Logfile the service keeps the general log itself: rotate that */
    if (!c.module_log[0])
        join_path(c.module_log, sizeof c.module_log, c.base, "CORVANE.LOG");
    if (!queue_open(&c)) {
        snprintf(why, sizeof why, "cannot create the queue folder %s or the reports folder %s",
                 c.queue, c.reports);
        return refuse(EV_QUEUE_UNWRITABLE, why, nullptr, STOP_BAD_SETTINGS);
    }
    queue_set_progress(host_line);
    stats_load(c.stats);

    /* The module would only say so on its console, which needs it started. */
    if (!module_section)
        return refuse(EV_SETTINGS_REFUSED, c.ini,
                      "there is no [CorvaneC] section with the relay module's settings",
                      STOP_BAD_SETTINGS);
    module_host m;
    if (!module_load(m, why, sizeof why))
        return refuse(EV_MODULE_ERROR, why, nullptr, STOP_MODULE);
    /* Before the settings load, whose warnings (and the lines of a failing
       start) come first. */
    g_host.console_line = console_line;
    if (!module_init(m, why, sizeof why)) {
        g_host.console_line = nullptr;
        return refuse(EV_SETTINGS_REFUSED, c.ini, why, STOP_BAD_SETTINGS);
    }
    g_host.poll_done = first_poll_done;
    m.startup(m.info);
    m.state(1, SC_FORCE_POLL); /* the first walk now, later ones on the poll timer */
    /* and one whenever mail is queued on this base */
    if (!wake_listen(c.queue, wake_force_poll, &m))
        genlog_append('W', "host: cannot listen for newly queued mail; it waits for the next poll");
    /* The mail doors: a port already taken stops the service with why. */
    if (!intake_open(&c, m.tcp, host_line, why, sizeof why)) {
        intake_close();
        wake_unlisten();
        module_stop(m);
        g_host.console_line = nullptr;
        return refuse(EV_SMTP_DOOR_FAILED, why, nullptr, STOP_BAD_SETTINGS);
    }

    event_record ev;
    event_begin(ev, EV_STARTED);
    event_add(ev, g_svc.name);
    event_add(ev, c.base);
    char smart[300] = "(none set)";
    if (g_svc.smart_host[0])
        snprintf(smart, sizeof smart, "%s port %s", g_svc.smart_host, g_svc.smart_port);
    event_add(ev, smart);
    char text[700];
    snprintf(text, sizeof text, "service %s started; base %s, smart host %s", g_svc.name, c.base,
             smart);
    note(ev, text);
    set_state(SERVICE_RUNNING);

    pump_until(g_svc.stop_event, INFINITE, false);
    if (g_refused_at_start)
        g_svc.stop_reason = "a setting of CORVANE.INI is refused (see the warning before); "
                            "nothing was relayed";

    /* Stop: no new job, let the current one finish within the wait hint,
       give the session its QUIT, then the module's own shutdown. */
    set_state(SERVICE_STOP_PENDING, NO_ERROR, 0, SERVICE_STOP_WAIT_MS);
    intake_close(); /* no new mail; a message being written is finished first */
    wake_unlisten();
    queue_wind_down();
    m.state(1, SC_DEACTIVATE);
    HANDLE drained = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE drainer = CreateThread(nullptr, 0, drain_walk, drained, 0, nullptr);
    if (!pump_until(drained, SERVICE_STOP_WAIT_MS - 5000, true))
        genlog_append('W', "host: the current job did not finish in time; stopping anyway "
                           "(the job stays queued as it was and is tried again)");
    pump_until(nullptr, 1000, true);
    module_stop(m);
    g_host.console_line = nullptr;
    stats_save(c.stats);
    if (drainer)
        CloseHandle(drainer);

    queue_activity a = queue_activity_get();
    char what[300];
    snprintf(what, sizeof what,
             "%s; %ld walk(s), %ld job(s) delivered, %ld deferred, %ld with failed "
             "recipients, %ld report(s)",
             g_svc.stop_reason, a.walks, a.delivered, a.deferred, a.failed, a.reports);
    event_begin(ev, EV_STOPPED);
    event_add(ev, g_svc.name);
    event_add(ev, what);
    snprintf(text, sizeof text, "service %s stopped: %s", g_svc.name, what);
    note(ev, text);
    CloseHandle(claim);
    g_host.poll_done = nullptr;
    if (g_refused_at_start)
        return refuse(EV_SETTINGS_REFUSED, c.ini,
                      "a setting the relay module refuses (named in the warning before)",
                      STOP_BAD_SETTINGS);
    return 0;
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
        g_svc.stop_reason =
            control == SERVICE_CONTROL_STOP ? "stop requested" : "the system shuts down";
        set_state(SERVICE_STOP_PENDING, NO_ERROR, 0, SERVICE_STOP_WAIT_MS);
        SetEvent(g_svc.stop_event);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        EnterCriticalSection(&g_svc.status_lock);
        SetServiceStatus(g_svc.handle, &g_svc.status);
        LeaveCriticalSection(&g_svc.status_lock);
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD, LPSTR *)
{
    g_svc.handle = RegisterServiceCtrlHandlerExA(g_svc.name, control_handler, nullptr);
    if (!g_svc.handle)
        return;
    set_state(SERVICE_START_PENDING, NO_ERROR, 0, 10000);
    eventlog_open(g_svc.name);
    DWORD code = serve();
    if (code == ERROR_SERVICE_ALREADY_RUNNING)
        set_state(SERVICE_STOPPED, code);
    else
        set_state(SERVICE_STOPPED, NO_ERROR, code);
    eventlog_close();
}

/* Names go into a command line and a registry key: keep them plain. */
bool valid_name(const std::string &n)
{
    if (n.empty() || n.size() > NAME_MAX_CHARS)
        return false;
    for (char ch : n)
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '_' || ch == '.'))
            return false;
    return true;
}

void print_error(const char *what, DWORD error)
{
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                   text, sizeof text, nullptr);
    text[strcspn(text, "\r\n")] = 0;
    fprintf(stderr, "corvane: %s: error %lu%s%s\n", what, error, text[0] ? ", " : "", text);
}

/* Apply one optional setting; a manager that lacks it only gets a note. */
void config2(SC_HANDLE svc, DWORD level, void *info, const char *what)
{
    if (!ChangeServiceConfig2A(svc, level, info))
        print_error(what, GetLastError());
}

/* A manager without the delayed-start level (Wine's) still gets the
   service key's value that Windows keeps for it. */
void set_delayed_start_value(const char *name)
{
    char key[200];
    snprintf(key, sizeof key, "SYSTEM\\CurrentControlSet\\Services\\%s", name);
    HKEY k;
    LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, &k);
    if (r == ERROR_SUCCESS) {
        DWORD one = 1;
        r = RegSetValueExA(k, "DelayedAutostart", 0, REG_DWORD,
                           reinterpret_cast<const BYTE *>(&one), sizeof one);
        RegCloseKey(k);
    }
    if (r != ERROR_SUCCESS)
        print_error("delayed start not set", static_cast<DWORD>(r));
}

bool is_ours(SC_HANDLE svc);

/* The base holds the queue and machine secrets: administrators and the
   service only. A refusal is said, and the service is installed anyway. */
void restrict_base(const char *base)
{
    char why[300];
    if (base_restrict_access(base, why, sizeof why))
        printf("base directory %s: open to the Administrators group and SYSTEM only\n", base);
    else
        fprintf(stderr, "corvane: the base directory %s keeps its access list: %s\n", base, why);
}

/* An existing service of ours, brought up to date in place: its command
   names this program and base again, and whatever an administrator set
   (account, start type, recovery) stays. Returns -1 when there is no such
   service to update. */
int update(SC_HANDLE scm, const char *name, const char *command, const char *exe)
{
    SC_HANDLE svc = OpenServiceA(scm, name, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG);
    if (!svc)
        return -1;
    if (!is_ours(svc)) {
        fprintf(stderr, "corvane: the service %s does not run corvane.exe; it stays\n", name);
        CloseServiceHandle(svc);
        return EXIT_USAGE;
    }
    int code = EXIT_OK;
    if (!ChangeServiceConfigA(svc, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, command,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        print_error("the service manager did not take the new command", GetLastError());
        code = EXIT_SCM;
    }
    CloseServiceHandle(svc);
    if (code != EXIT_OK)
        return code;
    char why[300];
    if (!eventlog_register(name, exe, why, sizeof why))
        fprintf(stderr, "corvane: the event source %s is not registered: %s\n", name, why);
    printf("service %s updated: its account and start type stay as they were; it runs\n  %s\n",
           name, command);
    return EXIT_OK;
}

int install(const char *base_arg, const char *name, bool keep_existing)
{
    host_config c;
    if (!host_set_base(c, base_arg) || !dir_exists(c.base)) {
        fprintf(stderr, "corvane: the base directory %s does not exist\n",
                base_arg ? base_arg : c.base);
        return EXIT_USAGE;
    }
    if (!file_exists(c.ini))
        printf("note: %s does not exist yet; the service needs it to start\n", c.ini);
    char exe[MAX_PATH], command[3 * MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
    if (n == 0 || n >= sizeof exe ||
        snprintf(command, sizeof command, "\"%s\" --base \"%s\" service run --name %s", exe, c.base,
                 name) >= static_cast<int>(sizeof command)) {
        fprintf(stderr, "corvane: the program's path or the base directory is too long\n");
        return EXIT_USAGE;
    }
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (!scm) {
        print_error("cannot open the service manager (run as an administrator)", GetLastError());
        return EXIT_SCM;
    }
    char display[128];
    if (strcmp(name, SERVICE_DEFAULT_NAME) == 0)
        snprintf(display, sizeof display, "%s", k_display);
    else
        snprintf(display, sizeof display, "%s (%s)", k_display, name);
    restrict_base(c.base);
    if (keep_existing) {
        int code = update(scm, name, command, exe);
        if (code >= 0) {
            CloseServiceHandle(scm);
            return code;
        }
    }
    SC_HANDLE svc = CreateServiceA(
        scm, name, display, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
        SERVICE_ERROR_NORMAL, command, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!svc) {
        DWORD e = GetLastError();
        if (e == ERROR_SERVICE_EXISTS)
            fprintf(stderr,
                    "corvane: a service named %s exists already (corvane service remove "
                    "--name %s first)\n",
                    name, name);
        else
            print_error("the service manager refused the service", e);
        CloseServiceHandle(scm);
        return e == ERROR_SERVICE_EXISTS ? EXIT_USAGE : EXIT_SCM;
    }
    SERVICE_DESCRIPTIONA desc = {const_cast<char *>(k_description)};
    config2(svc, SERVICE_CONFIG_DESCRIPTION, &desc, "description not set");
    SERVICE_DELAYED_AUTO_START_INFO delayed = {TRUE};
    if (!ChangeServiceConfig2A(svc, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed))
        set_delayed_start_value(name);
    /* Restart a minute after a failure, every time; the count of failures
       goes back to 0 after a day without one. */
    SC_ACTION restart[3] = {
        {SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSA failure = {86400, nullptr, nullptr, 3, restart};
    config2(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &failure, "restart after a failure not set");
    SERVICE_PRESHUTDOWN_INFO pre = {SERVICE_STOP_WAIT_MS};
    config2(svc, SERVICE_CONFIG_PRESHUTDOWN_INFO, &pre, "shutdown time not set");
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);

    char why[300];
    if (!eventlog_register(name, exe, why, sizeof why))
        fprintf(stderr, "corvane: the event source %s is not registered: %s\n", name, why);
    printf("service %s installed: starts automatically (delayed) as\n  %s\n", name, command);
    printf("event source %s registered in the Application log\n", name);
    return EXIT_OK;
}

/* Whether the service's command is this program's "service run". */
bool is_ours(SC_HANDLE svc)
{
    alignas(QUERY_SERVICE_CONFIGA) char buf[8192];
    auto *qc = reinterpret_cast<QUERY_SERVICE_CONFIGA *>(buf);
    DWORD need = 0;
    if (!QueryServiceConfigA(svc, qc, sizeof buf, &need) || !qc->lpBinaryPathName)
        return false;
    char command[MAX_PATH * 3];
    snprintf(command, sizeof command, "%s", qc->lpBinaryPathName);
    CharLowerA(command);
    return strstr(command, "corvane.exe") && strstr(command, " service run");
}

int uninstall(const char *name)
{
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) {
        print_error("cannot open the service manager (run as an administrator)", GetLastError());
        return EXIT_SCM;
    }
    SC_HANDLE svc = OpenServiceA(
        scm, name, SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | DELETE);
    if (!svc) {
        DWORD e = GetLastError();
        CloseServiceHandle(scm);
        eventlog_unregister(name);
        if (e == ERROR_SERVICE_DOES_NOT_EXIST) {
            fprintf(stderr, "corvane: there is no service named %s\n", name);
            return EXIT_USAGE;
        }
        print_error("cannot open the service", e);
        return EXIT_SCM;
    }
    /* A mistyped name must not take another program's service away. */
    if (!is_ours(svc)) {
        fprintf(stderr, "corvane: the service %s does not run corvane.exe; it stays\n", name);
        CloseServiceHandle(svc);
        CloseServiceHandle(scm);
        return EXIT_USAGE;
    }
    SERVICE_STATUS s = {};
    if (QueryServiceStatus(svc, &s) && s.dwCurrentState != SERVICE_STOPPED) {
        printf("stopping service %s...\n", name);
        fflush(stdout);
        ControlService(svc, SERVICE_CONTROL_STOP, &s);
        for (int t = 0; t < (SERVICE_STOP_WAIT_MS + 5000) / 250; t++) {
            if (!QueryServiceStatus(svc, &s) || s.dwCurrentState == SERVICE_STOPPED)
                break;
            Sleep(250);
        }
    }
    int code = EXIT_OK;
    if (!DeleteService(svc)) {
        print_error("the service manager did not remove the service", GetLastError());
        code = EXIT_SCM;
    } else {
        printf("service %s removed\n", name);
    }
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    if (eventlog_unregister(name))
        printf("event source %s removed\n", name);
    return code;
}

int run(const char *base_arg)
{
    InitializeCriticalSection(&g_svc.status_lock);
    g_svc.base_arg = base_arg;
    g_svc.stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SERVICE_TABLE_ENTRYA table[] = {{g_svc.name, service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(table)) {
        DWORD e = GetLastError();
        if (e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
            fprintf(stderr,
                    "corvane: 'service run' is for the service manager; start the "
                    "service with 'sc start %s', or relay from a console with 'corvane "
                    "run --headless --for SECONDS'\n",
                    g_svc.name);
            return EXIT_USAGE;
        }
        print_error("the service dispatcher did not start", e);
        return EXIT_SCM;
    }
    return EXIT_OK;
}
} // namespace

int service_command(const std::vector<std::string> &args, const char *base)
{
    static const char k_usage[] = "usage: corvane [--base DIR] service install [--update] | "
                                  "remove | run [--name NAME]\n";
    if (args.empty()) {
        fprintf(stderr, "corvane: service needs install, remove or run\n%s", k_usage);
        return EXIT_USAGE;
    }
    std::string name = SERVICE_DEFAULT_NAME;
    bool keep_existing = false;
    for (size_t i = 1; i < args.size(); i++) {
        if (args[i] == "--name" && i + 1 < args.size()) {
            name = args[++i];
        } else if (args[i] == "--update" && args[0] == "install") {
            keep_existing = true;
        } else {
            fprintf(stderr, "corvane: unexpected argument for service: %s\n%s", args[i].c_str(),
                    k_usage);
            return EXIT_USAGE;
        }
    }
    if (!valid_name(name)) {
        fprintf(stderr, "corvane: a service name is 1 to %d letters, digits, '-', '_' or '.'\n",
                NAME_MAX_CHARS);
        return EXIT_USAGE;
    }
    snprintf(g_svc.name, sizeof g_svc.name, "%s", name.c_str());
    const std::string &what = args[0];
    if (what == "install")
        return install(base, g_svc.name, keep_existing);
    if (what == "remove")
        return uninstall(g_svc.name);
    if (what == "run")
        return run(base);
    fprintf(stderr, "corvane: unknown service command %s\n%s", what.c_str(), k_usage);
    return EXIT_USAGE;
}
