/*
 * intake.cpp - opening and closing the mail doors, and their lines.
 */
#include "host/intake/intake.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "host/services/files.h"
#include "host/intake/intakeconf.h"
#include "host/intake/pickup.h"
#include "host/intake/smtpdoor.h"

namespace
{
intake_line_fn g_line;
smtp_door_config g_smtp;
} // namespace

void intake_say(const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    intake_line_fn fn = g_line;
    if (fn)
        fn(line);
}

bool intake_open(const host_config *cfg, void *tcp, intake_line_fn line, char *why, size_t why_size)
{
    g_line = line;
    std::string ini;
    if (!read_whole_file(cfg->ini, ini, 1u << 20)) {
        snprintf(why, why_size, "cannot read %s", cfg->ini);
        return false;
    }
    if (!smtp_door_load(ini, g_smtp, why, why_size))
        return false;
    if (!smtp_door_open(cfg, g_smtp, tcp, why, why_size))
        return false;
    if (!pickup_start(cfg, line, why, why_size)) {
        smtp_door_close();
        return false;
    }
    return true;
}

void intake_close()
{
    smtp_door_close();
    pickup_stop(); /* after the file it is taking */
    g_line = nullptr;
}

bool intake_pickup_once(const host_config *cfg, intake_line_fn line, char *why, size_t why_size)
{
    pickup_settings s;
    if (!pickup_settings_ready(*cfg, s, why, why_size))
        return false;
    if (s.enabled)
        pickup_take_waiting(*cfg, s, line);
    return true;
}

std::string intake_describe(const host_config *cfg, void *tcp)
{
    std::string ini;
    if (!read_whole_file(cfg->ini, ini, 1u << 20))
        return "Intake: cannot read " + std::string(cfg->ini) + "\n";
    smtp_door_config c;
    char why[400];
    std::string out;
    if (!smtp_door_load(ini, c, why, sizeof why))
        out = std::string("SMTP door: settings refused: ") + why + "\n";
    else
        out = smtp_door_describe(cfg, c, tcp);
    return out + pickup_describe(*cfg);
}
