/*
 * pickupconf.cpp - the pickup door's PICKUP_ keys.
 */
#include "host/intake/pickupconf.h"

#include <cstdio>
#include <cstdlib>

#include "host/services/inifile.h"

bool pickup_door_load(const std::string &ini, pickup_door_config &c, char *why, size_t why_size)
{
    c = pickup_door_config();
    std::string v;
    if (ini_get(ini, "INTAKE", "PICKUP_FOLDER", v)) {
        c.enabled = !v.empty();
        c.folder = v;
    }
    if (ini_get(ini, "INTAKE", "PICKUP_BADMAIL", v) && !v.empty())
        c.badmail = v;
    if (ini_get(ini, "INTAKE", "PICKUP_RESCAN", v)) {
        char *end = nullptr;
        long s = strtol(v.c_str(), &end, 10);
        if (end && (*end == 's' || *end == 'S'))
            end++;
        if (v.empty() || !end || *end || s < 1 || s > 3600) {
            snprintf(why, why_size,
                     "[INTAKE] PICKUP_RESCAN \"%.40s\" is not a number of seconds from 1 to 3600",
                     v.c_str());
            return false;
        }
        c.rescan_seconds = static_cast<int>(s);
    }
    return true;
}
