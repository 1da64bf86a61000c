/*
 * oauth_settings.h - the OAuth keys of the module section: where access
 * tokens come from (SMTP_OAuth) and what each source needs.
 *
 * The values live in one block beside the settings block, written under
 * settings_lock (config/settings.h) by the loader and by a stored refresh
 * token's rotation, and copied out whole by oauth_take_settings.  The
 * client secret and the refresh token are kept in the clear in memory
 * only; in CORVANE.INI they are written protected for the current user
 * (config/secret.h), and the loader takes either form.
 *
 * Each key may also be given for one smart host of Host's list, with ".N"
 * after it (SMTP_OAuthClientID.2): that host uses it in place of the
 * unsuffixed key, and the unsuffixed key where it has none of its own.
 */
#ifndef CV_CONFIG_OAUTH_SETTINGS_H
#define CV_CONFIG_OAUTH_SETTINGS_H

#include <cstdio>

#include "oauth/oauth.h"
#include "support/hostlist.h"

enum {
    OAUTH_COMMAND_SIZE = 1024,
    OAUTH_NAME_SIZE = 256,
    /* a protected refresh token of OAUTH_TOKEN_SIZE comes to about 6 KB */
    OAUTH_STORED_SIZE = 12288
};

struct oauth_settings {
    int kind; /* oauth_kind, OAUTH_NONE by default */
    char command[OAUTH_COMMAND_SIZE];
    char provider[32];
    char tenant[OAUTH_NAME_SIZE];
    char client_id[OAUTH_NAME_SIZE];
    char client_secret[OAUTH_NAME_SIZE * 2];
    char refresh_token[OAUTH_TOKEN_SIZE];
    char token_url[OAUTH_URL_SIZE];
    char device_url[OAUTH_URL_SIZE];
    char authorize_url[OAUTH_URL_SIZE];
    char scope[OAUTH_URL_SIZE];
    /* client credentials signed with a certificate instead of a secret:
       its SHA-1 thumbprint (the user's or the machine's store) or a PFX
       file, and the PFX file's password */
    char certificate[OAUTH_URL_SIZE];
    char certificate_password[OAUTH_NAME_SIZE];
};

/*
 * Apply one OAuth key of the module section (the loader calls it for keys
 * the settings table does not hold): 1 when the key is one of them, 0 when
 * not.  An unknown SMTP_OAuth value or a protected value this user cannot
 * read leaves a warning on the console.  Takes settings_lock itself.
 */
int oauth_apply_setting(const char *key, const char *value);

/* true for the keys whose values may be longer than the loader's usual
   119 characters (commands, addresses, stored secrets). */
bool oauth_long_key(const char *key);

/* true for the OAuth keys that hold a secret (written protected). */
bool oauth_secret_key(const char *key);

/* Copy the block under the lock; wipe the copy with oauth_wipe_settings. */
void oauth_take_settings(oauth_settings *out);
/* The same for smart host index host (0 is Host's first item, ".1"): its
   own keys over the unsuffixed ones.  A host outside the list gets the
   unsuffixed block. */
void oauth_take_host_settings(int host, oauth_settings *out);
/* The names of the keys host has of its own ("SMTP_OAuth.2,
   SMTP_OAuthClientID.2"), as many as fit in out; their count. */
int oauth_host_keys(int host, char *out, size_t size);
void oauth_wipe_settings(oauth_settings *s);

/* Back to the defaults (none).  For reset_settings. */
void oauth_reset_settings();

/* The keys as the configuration dialog writes the section back: each one
   that is set, then each smart host's own keys, the secrets protected.
   Lines "Key : value\n". */
void oauth_write_settings(FILE *f);

/*
 * Store a new refresh token (a provider rotated it) for smart host index
 * host: under SMTP_OAuthRefreshToken.N when that host has its own, else
 * under SMTP_OAuthRefreshToken; in the block, and in the module section of
 * CORVANE.INI through the host's section replacement, protected.  1
 * stored in both, 0 when the file could not be rewritten (the block has
 * it all the same).
 */
int oauth_store_refresh_token(int host, const char *token);

#endif
