/*
 * pickupconf.h - the pickup door's settings, the PICKUP_ keys of the
 * "[INTAKE]" section of CORVANE.INI.  Pure, no Windows header.
 *
 *   PICKUP_FOLDER   the folder watched for .eml files, relative to the
 *                   base or absolute (default "pickup"); empty: no pickup
 *                   door
 *   PICKUP_BADMAIL  where files that cannot be understood go, with a .bad
 *                   file beside each saying why (default "badmail")
 *   PICKUP_RESCAN   seconds between full looks at the folder besides the
 *                   change notifications (default 30, 1 to 3600)
 */
#ifndef CV_HOST_INTAKE_PICKUPCONF_H
#define CV_HOST_INTAKE_PICKUPCONF_H

#include <cstddef>
#include <string>

struct pickup_door_config {
    bool enabled = true;
    std::string folder = "pickup"; /* as written */
    std::string badmail = "badmail";
    int rescan_seconds = 30;
};

/* Read the PICKUP_ keys of [INTAKE] (missing ones keep their defaults);
   false with the key and why in why. */
bool pickup_door_load(const std::string &ini, pickup_door_config &c, char *why, size_t why_size);

#endif
