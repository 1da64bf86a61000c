/*
 * service.h - corvane.exe as a Windows service.
 *
 *   service install [--name NAME]   register with the service manager (automatic
 *                                   delayed start, restart after a failure) and
 *                                   the Event Log source NAME
 *   service remove [--name NAME]    stop if running, unregister both
 *   service run [--name NAME]       the service itself, as the manager starts it
 *
 * NAME defaults to "Corvane"; the base directory is the --base option of
 * the command line (default: the program's folder), made absolute at
 * install and written into the command the manager starts:
 *   "corvane.exe" --base "DIR" service run --name NAME
 *
 * The running service relays on the module's poll timer with no window
 * shown.  STOP, SHUTDOWN and PRESHUTDOWN let the current job finish (at
 * most SERVICE_STOP_WAIT_MS, the wait hint it reports), then shut the
 * module down and stop; INTERROGATE is answered.  One base directory is
 * served by one service at a time: a second one is refused with an event.
 * The general log is the module's Logfile setting, else CORVANE.LOG in
 * the base.  The host's own lines always go there; the module's finished
 * console lines (told through its console-line service as they end, from
 * the settings load on) only when the module keeps no log of its own,
 * since with Logfile set it writes every failure there itself.  Warnings
 * and errors of both also go to the Event Log.
 */
#ifndef CV_HOST_SERVICE_H
#define CV_HOST_SERVICE_H

#include <string>
#include <vector>

enum { SERVICE_STOP_WAIT_MS = 30000 };
#define SERVICE_DEFAULT_NAME "Corvane"

/* args: what follows "service"; base: the --base option or NULL.
   Returns the process exit code (0 done, 2 bad arguments or refused,
   3 the service manager refused). */
int service_command(const std::vector<std::string> &args, const char *base);

#endif
