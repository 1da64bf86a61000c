/*
 * hostconf.h - the host's own settings, from the "[GENERAL]" section of
 * CORVANE.INI in the base directory.
 *
 *   MYNAME   the mail host's domain (host_info 3, reports' sender)
 *   QUEUE    queue folder, relative to the base directory (default "queue")
 *   REPORTS  delivery-report folder (default "reports")
 *   RETRY    retry schedule, e.g. "5m, 15m, 30m, 1h, 2h, 4h" (last repeats)
 *   MAXAGE   age after which a waiting job fails for good (default "4d")
 *   CAFILE   PEM file of extra trusted CAs for the TCP library
 *   PIN      SHA-256 fingerprint (hex) the server certificate must have
 *   NOVERIFY 1: no certificate verification (logged on every use)
 *   SENDREPORTS 0: delivery reports stay in the reports folder only
 *            (default 1: also queued as a job from <> to the sender)
 *   LOGSIZE, LOGKEEP, KEEPREPORTS, KEEPTRANSCRIPTS  housekeeping (housekeep.h)
 */
#ifndef CV_HOST_HOSTCONF_H
#define CV_HOST_HOSTCONF_H

#include <cstdint>
#include <string>

#include "host/store/envelope.h"

enum { HOST_PATH_MAX = 260 };

struct host_config {
    char base[HOST_PATH_MAX]; /* no trailing backslash */
    char ini[HOST_PATH_MAX];
    char queue[HOST_PATH_MAX];
    char reports[HOST_PATH_MAX];
    char stats[HOST_PATH_MAX];
    std::string myname;
    retry_policy retry;
    std::string ca_file, pin;
    bool no_verify = false;
    bool send_reports = true;
    /* housekeeping (housekeep.h) */
    char module_log[HOST_PATH_MAX] = "";  /* the general log: Logfile, or the service's own */
    char transcripts[HOST_PATH_MAX] = ""; /* Session_Logging, "" when none */
    int64_t log_max_bytes = 10 << 20;
    int log_keep = 5;
    int64_t report_max_age = 30 * 86400;
    int64_t transcript_max_age = 14 * 86400;
};

/* The base directory: dir when given, else the program's folder; made
   absolute.  false when it does not fit. */
bool host_set_base(host_config &c, const char *dir);
/* path made absolute against base unless it is absolute already; false
   when it does not fit. */
bool host_resolve_path(char *out, size_t size, const char *base, const std::string &path);
/* Read [GENERAL]; false with a reason in why (the INI is missing or
   unreadable, has no [GENERAL], or holds a bad value). */
bool host_load_config(host_config &c, char *why, size_t why_size);
/* One TLS value of [GENERAL] as the host takes it: key "CAFILE" (made
   absolute against the base, must name a readable file) or "PIN" (64 hex
   digits).  An empty value is none.  false with the reason in why, for a
   bad value or another key. */
bool host_tls_value(const host_config &c, const char *key, const std::string &value,
                    std::string &taken, char *why, size_t why_size);

#endif
