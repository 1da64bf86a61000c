/*
 * policy_settings.h - the sending-policy keys of the module section:
 * pacing per smart host, the throttle reply patterns, the sender the
 * smart host demands, the return to the first smart host of the list, and
 * what one smart host of the list needs apart from the others (its TLS
 * flags and credentials, keys with ".N" after them: SMTP_ConnFlags.2; its
 * OAuth keys are config/oauth_settings.h's).
 *
 * The values live in one block beside the settings block, written under
 * settings_lock (config/settings.h) and copied out whole into each walk's
 * snapshot.  Per-host passwords are secrets like SMTP_Password: read in
 * either protected form or plain, written protected.
 */
#ifndef CV_CONFIG_POLICY_SETTINGS_H
#define CV_CONFIG_POLICY_SETTINGS_H

#include <cstdint>
#include <cstdio>

#include "support/hostlist.h"
#include "support/throttle.h"

enum {
    POLICY_TEXT_SIZE = 128,
    POLICY_RETURN_DEFAULT = 600,
    PACE_PER_MINUTE_MAX = 600 /* the pace record keeps that many send times */
};

/* What one smart host of the list has of its own. */
struct host_override {
    bool has_connflags;
    uint32_t connflags;
    bool has_username;
    char username[POLICY_TEXT_SIZE];
    bool has_password;
    char password[POLICY_TEXT_SIZE];
};

struct policy_settings {
    long pace_per_minute;    /* SMTP_PacePerMinute, 0: no limit */
    long pace_rcpts_per_day; /* SMTP_PaceRcptsPerDay, 0: no limit */
    long return_after;       /* Host_ReturnAfter: seconds on a later host before the first again */
    char sender[POLICY_TEXT_SIZE];     /* SMTP_Sender: "", "login" or an address */
    throttle_table throttle;           /* shipped patterns, then SMTP_Throttle lines */
    bool throttle_given;               /* an SMTP_Throttle line was read: write the table back */
    host_override hosts[HOSTLIST_MAX]; /* index 0 is Host's first item (".1") */
    int host_index; /* in a walk's copy: the smart host tried (its OAuth keys and token) */
};

/* Apply one policy key (the loader calls it for keys the settings table
   does not hold): 1 when it is one of them, 0 when not.  A refused value
   leaves a warning on the console and the key as it was. */
int policy_apply_setting(const char *key, const char *value);
/* true for SMTP_Password.N: a secret, read in its long protected form. */
bool policy_secret_key(const char *key);
void policy_take_settings(policy_settings *out);
void policy_wipe_settings(policy_settings *s);
void policy_reset_settings();
/* The keys as the section is written back, those not at their defaults;
   false when a per-host password could not be protected. */
bool policy_write_settings(FILE *f);

#endif
