/*
 * cli.cpp - the commands of corvane.exe: the window, headless runs,
 * submission and the queue, report and statistics listings.
 */
#include "host/cli/cli.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "config/secret.h"
#include "host/cli/echo.h"
#include "host/winservice/eventlog.h"
#include "host/services/files.h"
#include "host/cli/headless.h"
#include "host/services/hostconf.h"
#include "host/intake/intake.h"
#include "host/intake/pwhash.h"
#include "host/services/localtime.h"
#include "host/services/modhost.h"
#include "host/store/msginput.h"
#include "host/cli/oauth_login.h"
#include "host/store/queue.h"
#include "host/store/queuetext.h"
#include "host/winservice/service.h"
#include "host/services/services.h"
#include "host/services/stats.h"
#include "host/store/wake.h"
#include "host/window/window.h"
#include "host/store/modstate.h"

namespace
{
host_config g_cfg;
/* check --rcpt: the recipient check sends RCPT TO for ("" none) */
std::string g_check_rcpt;

const char k_usage[] =
    "usage: corvane [--base DIR] [COMMAND]\n"
    "  run                       the main window (the default)\n"
    "  run --headless [--until-idle | --for SECONDS] [--quiet]\n"
    "                            relay without a window, progress and the module's\n"
    "                            lines on standard output (--quiet: without the latter)\n"
    "  submit --from ADDR --to ADDR [--to ADDR ...] [FILE]\n"
    "                            queue a message from FILE or standard input\n"
    "  queue                     jobs, recipients, statuses, attempts, next attempt\n"
    "  queue show ID             one job: envelope, each recipient's state, attempts,\n"
    "                            the last attempt's replies or reason, next attempt\n"
    "  queue retry ID|--all      make a job (or every job not held) due now\n"
    "  queue hold ID | release ID  keep a job out of every walk, or let it go again\n"
    "  queue delete ID [--report]  remove a job; the sender gets a delivery report\n"
    "                            only with --report\n"
    "  queue flush               make the host relaying from this base walk now\n"
    "                            (exit 1 when none relays from it)\n"
    "  reports                   delivery reports written for failed recipients\n"
    "  stats                     the module's statistics counters\n"
    "  etrn                      send the ETRN requests listed in ETRN.DAT\n"
    "  check [--rcpt ADDR]       test the smart hosts: connection, TLS, login, MAIL FROM,\n"
    "                            RCPT TO (with --rcpt), RSET; no mail; and say what the\n"
    "                            mail doors of [INTAKE] would do\n"
    "  intake account NAME       make the ACCOUNT line of [INTAKE] for a password\n"
    "                            read from standard input (stored only as a hash)\n"
    "  protect                   save every plain secret of the module's section protected\n"
    "                            in the scope of [GENERAL] SECRETS (user or machine)\n"
    "  service install [--update]|remove [--name NAME]\n"
    "                            register or unregister the Windows service\n"
    "  oauth login [--browser [--no-open] | --device]\n"
    "                            sign in to the OAuth provider and keep the refresh\n"
    "                            token in [CorvaneC]: with a device code, or in the\n"
    "                            browser (the default for google; --no-open: only\n"
    "                            print the address)\n"
    "--base DIR names the folder of CORVANE.INI, the queue and the reports\n"
    "(default: the installed program takes the base its installer recorded,\n"
    "any other copy the program's folder).\n"
    "Exit codes: 0 all went well, 1 a recipient failed or waits for a retry,\n"
    "2 bad arguments (an unknown job id), a bad message file or settings,\n"
    "3 the module failed, 4 the queue could not be written (a full disk).\n";

int usage_error(const char *what, const char *arg)
{
    fprintf(stderr, "corvane: %s%s%s\n\n%s", what, arg ? ": " : "", arg ? arg : "", k_usage);
    return EXIT_USAGE;
}

void print_line(const char *line)
{
    echo_print(line);
    eventlog_host_line(line);
}

/* Whether the base's settings are closed to this account: an installed
   base is for administrators (and the service) only. */
bool base_closed_to_us(const char *ini)
{
    HANDLE h = CreateFileA(ini, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    return GetLastError() == ERROR_ACCESS_DENIED;
}

/* Set up the base, the configuration and the queue; false with the reason
   in why. */
bool open_base(const char *base, char *why, size_t why_size)
{
    if (!host_set_base(g_cfg, base)) {
        snprintf(why, why_size, "the base directory name is too long or invalid");
        return false;
    }
    if (base && !dir_exists(g_cfg.base)) {
        snprintf(why, why_size, "the base directory %s does not exist", g_cfg.base);
        return false;
    }
    if (base_closed_to_us(g_cfg.ini)) {
        snprintf(why, why_size,
                 "the base directory %s is open to administrators only: start Corvane as an "
                 "administrator (the Start-menu entry asks for it; in a console, one opened "
                 "with \"Run as administrator\")",
                 g_cfg.base);
        return false;
    }
    if (!host_load_config(g_cfg, why, why_size))
        return false;
    g_host.cfg = &g_cfg;
    if (!queue_open(&g_cfg)) {
        snprintf(why, why_size, "cannot create the queue folder %s or the reports folder %s",
                 g_cfg.queue, g_cfg.reports);
        return false;
    }
    return true;
}

/* A reason on the console, and for the window started from a shortcut
   (the Start menu: its console closes before anyone reads it) in a
   message box too. */
void tell_failure(const char *why, bool window)
{
    fprintf(stderr, "corvane: %s\n", why);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    GetStartupInfoA(&si);
    if (window && (si.dwFlags & STARTF_TITLEISLINKNAME))
        MessageBoxA(nullptr, why, "Corvane transport host", MB_OK | MB_ICONERROR);
}

bool start_module(module_host &m)
{
    char why[512];
    stats_load(g_cfg.stats);
    if (!module_load(m, why, sizeof why) || !module_start(m, why, sizeof why)) {
        fprintf(stderr, "corvane: %s\n", why);
        return false;
    }
    return true;
}

void report_unexpected()
{
    int calls[64];
    int n = host_unexpected_calls(calls, 64);
    for (int i = 0; i < n && i < 64; i++) {
        if (calls[i] >= HS_HOST_INFO * 1000)
            printf("host: the module asked host_info for code %d, which this host does not know\n",
                   calls[i] - HS_HOST_INFO * 1000);
        else
            printf("host: the module called service %d, which this host does not offer\n",
                   calls[i]);
    }
}

int cmd_submit(const std::vector<std::string> &args)
{
    std::string from;
    bool have_from = false;
    std::vector<std::string> to;
    std::string file;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        if (a == "--from" || a == "--to") {
            if (i + 1 >= args.size())
                return usage_error("missing address after", a.c_str());
            if (a == "--from") {
                if (have_from)
                    return usage_error("--from given twice", nullptr);
                from = args[++i];
                have_from = true;
            } else {
                to.push_back(args[++i]);
            }
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            return usage_error("unknown option for submit", a.c_str());
        } else if (file.empty()) {
            file = a;
        } else {
            return usage_error("more than one message file", a.c_str());
        }
    }
    if (!have_from)
        return usage_error("submit needs --from ADDR", nullptr);
    if (to.empty())
        return usage_error("submit needs at least one --to ADDR", nullptr);
    char bare[256];
    if (const char *r = address_refusal(from.c_str(), true, bare)) {
        fprintf(stderr, "corvane: sender refused: %s\n", r);
        return EXIT_USAGE;
    }
    for (const std::string &a : to)
        if (const char *r = address_refusal(a.c_str(), false, bare)) {
            fprintf(stderr, "corvane: recipient %.60s refused: %s\n", a.c_str(), r);
            return EXIT_USAGE;
        }
    std::string message;
    if (file.empty() || file == "-") {
        _setmode(_fileno(stdin), _O_BINARY);
        /* A redirected file tells its size: room made once, not by copies. */
        int64_t known = file_size_of(reinterpret_cast<void *>(_get_osfhandle(_fileno(stdin))));
        if (known > 0 && known <= (static_cast<int64_t>(MESSAGE_LIMIT_MB) << 20))
            message.reserve(static_cast<size_t>(known));
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) {
            message.append(buf, n);
            if (message.size() > (static_cast<size_t>(MESSAGE_LIMIT_MB) << 20)) {
                fprintf(stderr, "corvane: the message is larger than the %d MB limit\n",
                        MESSAGE_LIMIT_MB);
                return EXIT_USAGE;
            }
        }
    } else if (dir_exists(file.c_str())) {
        fprintf(stderr, "corvane: %s is a folder, not a message file\n", file.c_str());
        return EXIT_USAGE;
    } else if (!read_whole_file(file.c_str(), message,
                                static_cast<size_t>(MESSAGE_LIMIT_MB) << 20)) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_TOO_LARGE)
            fprintf(stderr,
                    "corvane: cannot read the message file %s: it is larger than the %d MB limit\n",
                    file.c_str(), MESSAGE_LIMIT_MB);
        else
            fprintf(stderr, "corvane: cannot read the message file %s: %s\n", file.c_str(),
                    file_error_text(err));
        return EXIT_USAGE;
    }
    if (message.empty()) {
        fprintf(stderr, "corvane: the message is empty\n");
        return EXIT_USAGE;
    }
    char id[JR_ID_SIZE], why[512];
    size_t size = message.size();
    bool unwritable = false;
    if (!queue_submit(from.c_str(), to, std::move(message), id, why, sizeof why, &unwritable)) {
        fprintf(stderr, "corvane: %s\n", why);
        return unwritable ? EXIT_QUEUE : EXIT_USAGE;
    }
    printf("queued job %s (%u bytes, %u recipient(s))\n", id, static_cast<unsigned>(size),
           static_cast<unsigned>(to.size()));
    return EXIT_OK;
}

void print_job(const queue_entry &q, int64_t now, bool full)
{
    fputs(queue_job_text(q, now, full).c_str(), stdout);
}

int cmd_queue_list()
{
    std::vector<queue_entry> jobs = queue_scan();
    int64_t now = queue_now();
    /* the module's pace of each smart host, from the host's durable state */
    printf("%s", modstate_pace_lines(g_cfg.base, static_cast<int64_t>(time(nullptr))).c_str());
    if (jobs.empty())
        printf("the queue is empty\n");
    for (const queue_entry &q : jobs) {
        if (q.env.state < 0)
            printf("job %s: damaged envelope\n", q.env.id.c_str());
        else
            print_job(q, now, false);
    }
    /* Reports whose own job failed for good: nobody else was told. */
    for (const std::string &n : report_files()) {
        char path[HOST_PATH_MAX];
        std::string note;
        if (join_path(path, sizeof path, g_cfg.reports, n.c_str()) &&
            read_whole_file((std::string(path) + ".undelivered").c_str(), note, 4096))
            printf("undelivered report %s: %s\n", path, note.substr(0, note.find('\r')).c_str());
    }
    return EXIT_OK;
}

int cmd_queue_show(const std::string &id)
{
    for (const queue_entry &q : queue_scan())
        if (q.env.id == id) {
            if (q.env.state < 0) {
                printf("job %s: damaged envelope\n", id.c_str());
                return EXIT_JOBS;
            }
            print_job(q, queue_now(), true);
            return EXIT_OK;
        }
    fprintf(stderr, "corvane: there is no job %s in the queue\n", id.c_str());
    return EXIT_USAGE;
}

/* queue [show ID | retry ID|--all | hold ID | release ID | delete ID
   [--report] | flush] */
int cmd_queue(const std::vector<std::string> &rest)
{
    if (rest.empty())
        return cmd_queue_list();
    const std::string &what = rest[0];
    if (what == "flush") {
        if (rest.size() > 1)
            return usage_error("unexpected argument", rest[1].c_str());
        if (!wake_relayers(g_cfg.queue)) {
            printf("no host relays from %s now (start the service, the main window or "
                   "run --headless)\n",
                   g_cfg.queue);
            return EXIT_JOBS;
        }
        printf("the host relaying from %s walks the queue now\n", g_cfg.queue);
        return EXIT_OK;
    }
    static const struct {
        const char *word;
        int action;
    } k_actions[] = {{"retry", QA_RETRY},
                     {"hold", QA_HOLD},
                     {"release", QA_RELEASE},
                     {"delete", QA_DELETE},
                     {"show", -1}};
    int action = -2;
    for (const auto &a : k_actions)
        if (what == a.word)
            action = a.action;
    if (action == -2)
        return usage_error("unknown queue command", what.c_str());
    bool all = false, report = false;
    std::string id;
    for (size_t i = 1; i < rest.size(); i++) {
        if (rest[i] == "--all" && action == QA_RETRY)
            all = true;
        else if (rest[i] == "--report" && action == QA_DELETE)
            report = true;
        else if (rest[i][0] != '-' && id.empty())
            id = rest[i];
        else
            return usage_error("unexpected argument", rest[i].c_str());
    }
    if (all == !id.empty())
        return usage_error(action == QA_RETRY ? "queue retry needs a job id or --all"
                                              : "this queue command needs a job id",
                           nullptr);
    if (!all && !valid_job_id(id.c_str()))
        return usage_error("not a job id", id.c_str());
    if (action < 0)
        return cmd_queue_show(id);
    if (report)
        action = QA_DELETE_REPORT;
    char why[512];
    int changed = 0;
    int r = queue_act(all ? nullptr : id.c_str(), action, &changed, why, sizeof why);
    if (r == QAR_UNWRITABLE) {
        fprintf(stderr, "corvane: %s\n", why);
        return EXIT_QUEUE;
    }
    if (r == QAR_NO_JOB) {
        fprintf(stderr, "corvane: there is no job %s in the queue\n", id.c_str());
        return EXIT_USAGE;
    }
    if (all) {
        printf("%d job(s) made due now%s\n", changed,
               changed ? "" : " (none was waiting; held jobs stay held)");
        return EXIT_OK;
    }
    bool held = false;
    if (action == QA_RETRY)
        for (const queue_entry &q : queue_scan())
            held = held || (q.env.id == id && q.env.held);
    if (held)
        printf("job %s is held: it is due once released (queue release %s)\n", id.c_str(),
               id.c_str());
    else
        printf("job %s %s\n", id.c_str(), queue_action_said(action, r));
    return EXIT_OK;
}

int cmd_reports()
{
    std::vector<std::string> files = report_files();
    if (files.empty())
        printf("no delivery reports\n");
    for (const std::string &n : files) {
        char path[HOST_PATH_MAX];
        std::string text;
        if (!join_path(path, sizeof path, g_cfg.reports, n.c_str()) || !read_whole_file(path, text))
            continue;
        printf("%s\n", path);
        std::string undelivered;
        if (read_whole_file((std::string(path) + ".undelivered").c_str(), undelivered, 4096))
            printf("  UNDELIVERED: %s\n", undelivered.substr(0, undelivered.find('\r')).c_str());
        /* The lines that tell whom it went to and what failed. */
        size_t i = 0;
        while (i < text.size()) {
            size_t nl = text.find('\n', i);
            std::string l = text.substr(i, nl == std::string::npos ? std::string::npos : nl - i);
            if (!l.empty() && l.back() == '\r')
                l.pop_back();
            i = nl == std::string::npos ? text.size() : nl + 1;
            if (l.rfind("To: ", 0) == 0 || l.rfind("Date: ", 0) == 0 ||
                l.rfind("Final-Recipient: ", 0) == 0 || l.rfind("Status: ", 0) == 0 ||
                l.rfind("Diagnostic-Code: ", 0) == 0)
                printf("  %s\n", l.c_str());
            if (l.rfind("Content-Type: text/rfc822-headers", 0) == 0)
                break;
        }
    }
    return EXIT_OK;
}

int cmd_stats()
{
    std::vector<stats_row> rows;
    if (!stats_read_file(g_cfg.stats, rows) || rows.empty()) {
        printf("no statistics yet (%s)\n", g_cfg.stats);
        return EXIT_OK;
    }
    std::string cat;
    for (const stats_row &r : rows) {
        if (r.category != cat) {
            cat = r.category;
            printf("%s\n", cat.c_str());
        }
        printf("  %-40s %8ld\n", r.label.c_str(), r.value);
    }
    return EXIT_OK;
}

/* The module initialised without its poll thread, for a command that
   runs on this thread; false after a message. */
bool init_module(module_host &m)
{
    char why[512];
    if (!module_load(m, why, sizeof why)) {
        fprintf(stderr, "corvane: %s\n", why);
        return false;
    }
    if (!module_init(m, why, sizeof why)) {
        fprintf(stderr, "corvane: %s\n", why);
        return false;
    }
    return true;
}

int cmd_etrn()
{
    module_host m;
    echo_begin(ECHO_TIMED);
    if (!init_module(m))
        return EXIT_MODULE;
    printf("sending the ETRN requests of %s\\ETRN.DAT\n", g_cfg.base);
    fflush(stdout);
    /* The module names each domain and server that failed. */
    int failed = module_extra(m, MX_ETRN);
    module_stop(m);
    echo_end();
    if (failed < 0) {
        fprintf(stderr, "corvane: this corvanec.dll does not report ETRN results\n");
        return EXIT_MODULE;
    }
    if (failed > 0) {
        printf("host: %d ETRN request(s) failed (see above)\n", failed);
        return EXIT_JOBS;
    }
    printf("done\n");
    return EXIT_OK;
}

/* One of the module's extras whose console lines are the output (check,
   protect): its answer, or -1 when the module did not start or lacks it
   (after a message). */
int plain_module_command(int which)
{
    module_host m;
    echo_begin(ECHO_PLAIN);
    if (!init_module(m))
        return -1;
    int r = which == MX_CHECK ? module_check_to(m, g_check_rcpt.c_str()) : module_extra(m, which);
    if (r < 0)
        fprintf(stderr, "corvane: this corvanec.dll does not offer the command\n");
    module_stop(m);
    echo_end();
    return r;
}

/* intake account NAME: a password from standard input (one line) made
   into the ACCOUNT line for [INTAKE]; the password itself is never
   shown or stored. */
int cmd_intake(const std::vector<std::string> &args)
{
    if (args.size() != 2 || args[0] != "account")
        return usage_error("usage: intake account NAME (the password on standard input)", nullptr);
    for (char ch : args[1])
        if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7F)
            return usage_error("an account name holds no blank or control character",
                               args[1].c_str());
    char password[256];
    if (!fgets(password, sizeof password, stdin)) {
        fprintf(stderr, "corvane: no password on standard input\n");
        return EXIT_USAGE;
    }
    password[strcspn(password, "\r\n")] = 0;
    if (!password[0]) {
        fprintf(stderr, "corvane: the password is empty\n");
        return EXIT_USAGE;
    }
    char hash[256];
    bool ok = pw_make(password, hash, sizeof hash);
    wipe_secret(password, sizeof password);
    if (!ok) {
        fprintf(stderr, "corvane: the password could not be hashed (CNG failed)\n");
        return EXIT_MODULE;
    }
    printf("ACCOUNT : %s %s\n", args[1].c_str(), hash);
    return EXIT_OK;
}

/* The module's own test of the smart host. */
int cmd_check()
{
    /* what the mail doors would do, before the smart host's test */
    {
        module_host m;
        char why[256];
        bool loaded = module_load(m, why, sizeof why);
        std::string doors = intake_describe(&g_cfg, loaded ? m.tcp : nullptr);
        fputs(doors.c_str(), stdout);
        fflush(stdout);
    }
    int r = plain_module_command(MX_CHECK);
    return r < 0                 ? EXIT_MODULE
           : r == CHECK_WORKS    ? EXIT_OK
           : r == CHECK_SETTINGS ? EXIT_USAGE
                                 : EXIT_JOBS;
}

int cmd_run_headless(bool until_idle, int for_seconds, bool quiet)
{
    queue_set_progress(print_line);
    echo_begin(quiet ? ECHO_QUIET : ECHO_TIMED);
    module_host m;
    if (!start_module(m))
        return EXIT_MODULE;
    printf("host: %s started in %s; queue %s\n", m.info + MI_LONG_NAME, g_cfg.base, g_cfg.queue);
    if (queue_orphans_removed() > 0)
        printf("host: removed %d orphaned message file(s) left by a crash\n",
               queue_orphans_removed());
    fflush(stdout);
    /* A run for a while is a service's loop: mail queued meanwhile goes at once. */
    if (!until_idle)
        wake_listen(g_cfg.queue, wake_force_poll, &m);
    /* The doors take mail while the run serves the queue for a while; a
       run until idle empties it, with what waits in the pickup folder. */
    char why[512];
    if (until_idle && !intake_pickup_once(&g_cfg, print_line, why, sizeof why)) {
        print_line(why);
        module_stop(m);
        echo_end();
        return EXIT_USAGE;
    }
    if (!until_idle && !intake_open(&g_cfg, m.tcp, print_line, why, sizeof why)) {
        char line[600];
        snprintf(line, sizeof line, "smtp: %s", why);
        print_line(line);
        intake_close();
        wake_unlisten();
        module_stop(m);
        echo_end();
        return EXIT_USAGE;
    }
    int code = until_idle ? headless_until_idle(m) : headless_for(m, for_seconds);
    intake_close();
    wake_unlisten();
    module_stop(m);
    echo_end();
    stats_save(g_cfg.stats);
    report_unexpected();
    queue_activity a = queue_activity_get();
    queue_counts c = queue_count(queue_now());
    printf("host: %ld walk(s), %ld job(s) delivered, %ld deferred, %ld with failed recipients, "
           "%ld report(s); %d job(s) left in the queue\n",
           a.walks, a.delivered, a.deferred, a.failed, a.reports, c.jobs);
    if (c.too_large > 0)
        printf("host: %d job(s) of an older queue folder are larger than the %d MB limit: left "
               "in their files, never sent\n",
               c.too_large, MESSAGE_LIMIT_MB);
    if (code == EXIT_OK && (a.failed > 0 || a.deferred > 0 || c.damaged > 0 || c.too_large > 0))
        code = EXIT_JOBS;
    if (const char *t = queue_trouble()) {
        /* Partial deliveries are recorded in the journal's reserve; what is
           still held is lost with the process and tried again next time. */
        printf("host: %s\nhost: %d job outcome(s) could not be written\n", t, queue_held());
        code = EXIT_QUEUE;
    }
    fflush(stdout);
    return code;
}

int cmd_run_window(int exit_after)
{
    module_host m;
    if (!start_module(m))
        return EXIT_MODULE;
    /* Started from the desktop, the console window is ours alone: let it go. */
    DWORD procs[2];
    if (GetConsoleProcessList(procs, 2) == 1)
        FreeConsole();
    g_host.console_font = static_cast<HFONT>(GetStockObject(ANSI_FIXED_FONT));
    g_host.dialog_font = CreateFontA(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET,
                                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                     DEFAULT_PITCH | FF_SWISS, "MS Sans Serif");
    wake_listen(g_cfg.queue, wake_force_poll, &m);
    /* the window opens the mail doors itself (its summary tells their trouble) */
    int code = run_main_window(m, exit_after);
    wake_unlisten();
    module_stop(m);
    stats_save(g_cfg.stats);
    return code;
}

bool to_seconds(const std::string &s, int &out)
{
    char *end = nullptr;
    long v = strtol(s.c_str(), &end, 10);
    if (s.empty() || !end || *end || v <= 0 || v > 86400 * 365)
        return false;
    out = static_cast<int>(v);
    return true;
}

} // namespace

int cli_main(const std::vector<std::string> &all)
{
    /* --base DIR may stand anywhere. */
    std::vector<std::string> args;
    const char *base = nullptr;
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i] == "--base") {
            if (i + 1 >= all.size())
                return usage_error("--base needs a directory", nullptr);
            base = all[++i].c_str();
        } else if (all[i] == "--help" || all[i] == "-h" || all[i] == "help") {
            printf("%s", k_usage);
            return EXIT_OK;
        } else {
            args.push_back(all[i]);
        }
    }
    std::string cmd = args.empty() ? "run" : args[0];
    std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (cmd == "service")
        return service_command(rest, base);
    static const char *const known[] = {"run",  "submit", "queue",   "reports", "stats",
                                        "etrn", "check",  "protect", "oauth",   "intake"};
    bool ok = false;
    for (const char *k : known)
        ok = ok || cmd == k;
    if (!ok)
        return usage_error("unknown command", cmd.c_str());
    if (cmd == "intake") /* needs no base: it only turns a password into a hash */
        return cmd_intake(rest);

    bool headless = false, until_idle = false, quiet = false;
    int for_seconds = 0, exit_after = 0;
    if (cmd == "run") {
        for (size_t i = 0; i < rest.size(); i++) {
            if (rest[i] == "--headless")
                headless = true;
            else if (rest[i] == "--until-idle")
                until_idle = true;
            else if (rest[i] == "--quiet")
                quiet = true;
            else if (rest[i] == "--for" || rest[i] == "--exit-after") {
                int *target = rest[i] == "--for" ? &for_seconds : &exit_after;
                if (i + 1 >= rest.size() || !to_seconds(rest[i + 1], *target))
                    return usage_error("expected a number of seconds after", rest[i].c_str());
                i++;
            } else
                return usage_error("unknown option for run", rest[i].c_str());
        }
        if (headless && until_idle == (for_seconds > 0))
            return usage_error("run --headless needs exactly one of --until-idle and --for SECONDS",
                               nullptr);
        if (!headless && (until_idle || for_seconds || quiet))
            return usage_error("--until-idle, --for and --quiet go with --headless", nullptr);
    } else if (cmd == "check") {
        for (size_t i = 0; i < rest.size(); i++) {
            if (rest[i] != "--rcpt" || i + 1 >= rest.size())
                return usage_error(rest[i] == "--rcpt" ? "--rcpt needs an address"
                                                       : "unknown option for check",
                                   rest[i].c_str());
            char bare[256];
            if (const char *r = address_refusal(rest[i + 1].c_str(), false, bare))
                return usage_error(r, rest[i + 1].c_str());
            g_check_rcpt = bare;
            i++;
        }
    } else if (cmd != "submit" && cmd != "oauth" && cmd != "queue" && !rest.empty()) {
        return usage_error("unexpected argument", rest[0].c_str());
    }

    char why[768];
    if (!open_base(base, why, sizeof why)) {
        tell_failure(why, cmd == "run" && !headless);
        return EXIT_USAGE;
    }
    if (cmd == "submit")
        return cmd_submit(rest);
    if (cmd == "queue")
        return cmd_queue(rest);
    if (cmd == "reports")
        return cmd_reports();
    if (cmd == "stats")
        return cmd_stats();
    if (cmd == "etrn")
        return cmd_etrn();
    if (cmd == "check")
        return cmd_check();
    if (cmd == "oauth")
        return oauth_command(g_cfg, rest);
    if (cmd == "protect") {
        int r = plain_module_command(MX_PROTECT);
        return r < 0 ? EXIT_MODULE : r == PROTECT_DONE ? EXIT_OK : EXIT_USAGE;
    }
    if (headless)
        return cmd_run_headless(until_idle, for_seconds, quiet);
    return cmd_run_window(exit_after);
}
