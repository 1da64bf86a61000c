/*
 * hostconf.cpp - the host's "[GENERAL]" settings.
 */
#include "host/services/hostconf.h"

#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/services/files.h"
#include "host/store/housekeep.h"
#include "host/services/inifile.h"

namespace
{
/* path made absolute against base unless it is absolute already. */
bool resolve(char *out, size_t size, const char *base, const std::string &path)
{
    const char *p = path.c_str();
    bool absolute = (p[0] && p[1] == ':') || p[0] == '\\' || p[0] == '/';
    char joined[HOST_PATH_MAX * 2];
    if (absolute) {
        if (snprintf(joined, sizeof joined, "%s", p) >= static_cast<int>(sizeof joined))
            return false;
    } else if (!join_path(joined, sizeof joined, base, p)) {
        return false;
    }
    DWORD n = GetFullPathNameA(joined, static_cast<DWORD>(size), out, nullptr);
    return n > 0 && n < size;
}

/* A SHA-256 fingerprint as the TCP library takes it: 64 hex digits, with
   colons or blanks between them. */
bool pin_text(const std::string &pin)
{
    int digits = 0;
    for (char ch : pin) {
        if (isxdigit(static_cast<unsigned char>(ch)))
            digits++;
        else if (ch != ':' && ch != ' ')
            return false;
    }
    return digits == 64;
}

bool has_control(const std::string &s)
{
    for (char ch : s)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
            return true;
    return false;
}

/* A text value of the installer's key, "" when there is none. */
void installer_value(const char *name, char *out, DWORD size)
{
    out[0] = 0;
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Corvane", 0, KEY_QUERY_VALUE, &k) !=
        ERROR_SUCCESS)
        return;
    DWORD type = 0, n = size - 1;
    if (RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE *>(out), &n) !=
            ERROR_SUCCESS ||
        type != REG_SZ || n >= size)
        n = 0;
    out[n] = 0;
    RegCloseKey(k);
}

/* The same folder, however each name is written. */
bool same_folder(const char *a, const char *b)
{
    char fa[HOST_PATH_MAX], fb[HOST_PATH_MAX];
    DWORD na = GetFullPathNameA(a, sizeof fa, fa, nullptr);
    DWORD nb = GetFullPathNameA(b, sizeof fb, fb, nullptr);
    if (na == 0 || na >= sizeof fa || nb == 0 || nb >= sizeof fb)
        return false;
    while (na > 3 && (fa[na - 1] == '\\' || fa[na - 1] == '/'))
        fa[--na] = 0;
    while (nb > 3 && (fb[nb - 1] == '\\' || fb[nb - 1] == '/'))
        fb[--nb] = 0;
    return lstrcmpiA(fa, fb) == 0;
}
} // namespace

bool host_resolve_path(char *out, size_t size, const char *base, const std::string &path)
{
    return resolve(out, size, base, path);
}

bool host_set_base(host_config &c, const char *dir)
{
    char raw[HOST_PATH_MAX];
    if (dir && *dir) {
        if (snprintf(raw, sizeof raw, "%s", dir) >= static_cast<int>(sizeof raw))
            return false;
    } else {
        DWORD n = GetModuleFileNameA(nullptr, raw, sizeof raw);
        if (n == 0 || n >= sizeof raw)
            return false;
        char *slash = strrchr(raw, '\\');
        if (slash)
            *slash = 0;
        /* The installed program works on the base its installer recorded;
           a copy elsewhere (a ZIP, a build) on its own folder. */
        char installed[HOST_PATH_MAX], recorded[HOST_PATH_MAX];
        installer_value("InstallDir", installed, sizeof installed);
        installer_value("BaseDirectory", recorded, sizeof recorded);
        if (installed[0] && recorded[0] && same_folder(installed, raw) && dir_exists(recorded))
            snprintf(raw, sizeof raw, "%s", recorded);
    }
    DWORD n = GetFullPathNameA(raw, sizeof c.base, c.base, nullptr);
    if (n == 0 || n >= sizeof c.base)
        return false;
    size_t l = strlen(c.base);
    while (l > 3 && (c.base[l - 1] == '\\' || c.base[l - 1] == '/'))
        c.base[--l] = 0;
    return join_path(c.ini, sizeof c.ini, c.base, "CORVANE.INI") &&
           join_path(c.stats, sizeof c.stats, c.base, "STATS.DAT");
}

bool host_load_config(host_config &c, char *why, size_t why_size)
{
    std::string ini;
    if (!file_exists(c.ini)) {
        snprintf(why, why_size, "no configuration file %s", c.ini);
        return false;
    }
    if (!read_whole_file(c.ini, ini, 1u << 20)) {
        snprintf(why, why_size, "cannot read the configuration file %s", c.ini);
        return false;
    }
    if (!ini_has_section(ini, "GENERAL")) {
        snprintf(why, why_size, "%s has no [GENERAL] section", c.ini);
        return false;
    }
    std::string v;
    c.myname = ini_get(ini, "GENERAL", "MYNAME", v) ? v : "";
    /* it names the reports' sender and qualifies addresses */
    if (has_control(c.myname)) {
        snprintf(why, why_size, "MYNAME in [GENERAL] holds a control character");
        return false;
    }
    if (c.myname.empty()) {
        char name[256];
        DWORD n = sizeof name;
        c.myname = GetComputerNameA(name, &n) ? name : "localhost";
    }
    if (!resolve(c.queue, sizeof c.queue, c.base,
                 ini_get(ini, "GENERAL", "QUEUE", v) ? v : "queue") ||
        !resolve(c.reports, sizeof c.reports, c.base,
                 ini_get(ini, "GENERAL", "REPORTS", v) ? v : "reports")) {
        snprintf(why, why_size, "the queue or reports folder name is too long");
        return false;
    }
    c.retry = retry_policy();
    parse_schedule("5m, 15m, 30m, 1h, 2h, 4h", c.retry);
    if (ini_get(ini, "GENERAL", "RETRY", v) && !parse_schedule(v, c.retry)) {
        snprintf(why, why_size,
                 "RETRY in [GENERAL] is not a list of durations such as 5m, 1h: %.80s", v.c_str());
        return false;
    }
    c.retry.max_age = 4 * 86400;
    if (ini_get(ini, "GENERAL", "MAXAGE", v)) {
        int64_t age = parse_duration(v);
        if (age < 0) {
            snprintf(why, why_size, "MAXAGE in [GENERAL] is not a duration such as 4d: %.80s",
                     v.c_str());
            return false;
        }
        c.retry.max_age = age;
    }
    c.ca_file.clear();
    if (ini_get(ini, "GENERAL", "CAFILE", v) &&
        !host_tls_value(c, "CAFILE", v, c.ca_file, why, why_size))
        return false;
    c.pin.clear();
    if (ini_get(ini, "GENERAL", "PIN", v) && !host_tls_value(c, "PIN", v, c.pin, why, why_size))
        return false;
    c.log_max_bytes = 10 << 20;
    if (ini_get(ini, "GENERAL", "LOGSIZE", v) && (c.log_max_bytes = parse_size(v.c_str())) < 0) {
        snprintf(why, why_size, "LOGSIZE in [GENERAL] is not a size such as 10M: %.80s", v.c_str());
        return false;
    }
    c.log_keep = 5;
    if (ini_get(ini, "GENERAL", "LOGKEEP", v) &&
        ((c.log_keep = atoi(v.c_str())) < 1 || c.log_keep > 99)) {
        snprintf(why, why_size, "LOGKEEP in [GENERAL] is not a number from 1 to 99: %.80s",
                 v.c_str());
        return false;
    }
    static const struct {
        const char *key;
        int64_t host_config::*field;
        int64_t fallback;
    } ages[] = {{"KEEPREPORTS", &host_config::report_max_age, 30 * 86400},
                {"KEEPTRANSCRIPTS", &host_config::transcript_max_age, 14 * 86400}};
    for (const auto &a : ages) {
        c.*a.field = a.fallback;
        if (ini_get(ini, "GENERAL", a.key, v) && (c.*a.field = parse_duration(v)) < 0) {
            snprintf(why, why_size, "%s in [GENERAL] is not a duration such as 30d: %.80s", a.key,
                     v.c_str());
            return false;
        }
    }
    /* the module's own files, named in its section as it reads them */
    c.module_log[0] = c.transcripts[0] = 0;
    if (ini_get(ini, "CorvaneC", "Logfile", v) && !v.empty() &&
        !resolve(c.module_log, sizeof c.module_log, c.base, v))
        c.module_log[0] = 0;
    if (ini_get(ini, "CorvaneC", "Session_Logging", v) && !v.empty() &&
        !resolve(c.transcripts, sizeof c.transcripts, c.base, v))
        c.transcripts[0] = 0;
    c.no_verify = ini_get(ini, "GENERAL", "NOVERIFY", v) && atoi(v.c_str()) != 0;
    c.send_reports = !ini_get(ini, "GENERAL", "SENDREPORTS", v) || atoi(v.c_str()) != 0;
    return true;
}

bool host_tls_value(const host_config &c, const char *key, const std::string &value,
                    std::string &taken, char *why, size_t why_size)
{
    taken.clear();
    if (value.empty())
        return true;
    if (strcmp(key, "CAFILE") == 0) {
        char full[HOST_PATH_MAX];
        if (has_control(value) || !resolve(full, sizeof full, c.base, value) ||
            !file_exists(full)) {
            snprintf(why, why_size, "CAFILE in [GENERAL] names no readable file: %.120s",
                     value.c_str());
            return false;
        }
        taken = full;
        return true;
    }
    if (strcmp(key, "PIN") == 0) {
        if (!pin_text(value)) {
            snprintf(why, why_size,
                     "PIN in [GENERAL] is not a SHA-256 fingerprint (64 hex digits, colons "
                     "allowed): %.80s",
                     value.c_str());
            return false;
        }
        taken = value;
        return true;
    }
    snprintf(why, why_size, "%.40s in [GENERAL] is not set this way", key);
    return false;
}
