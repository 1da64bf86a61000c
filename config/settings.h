/*
 * settings.h - the settings block and its loading from CORVANE.INI.
 *
 * g_settings is plain global data.  The poll thread reads it while the
 * configuration dialog (host UI thread) may replace owned texts, so:
 *   - writers (load_settings, the dialog's OK) hold settings_lock while
 *     they change the block;
 *   - the poll thread and ETRN take a settings_snapshot under the lock at
 *     the start of a walk / run and use only the snapshot afterwards.
 * Numbers and flags may be read directly (single aligned words).
 */
#ifndef CV_CONFIG_SETTINGS_H
#define CV_CONFIG_SETTINGS_H

#include <cstdint>

#include "config/policy_settings.h"
#include "config/secret.h"

enum { FIXED_TEXT_SIZE = 128 };

/* Connection flag bits (SMTP_CONNFLAGS and POP3_CONNFLAGS) */
enum { CF_STARTTLS = 4, CF_TLS_DIRECT = 8, CF_NO_CRAM_MD5 = 16 };

struct settings_block {
    char *failfile; /* owned texts: NULL while never given */
    char *helo;
    char *host;
    long poll; /* seconds, 30 */
    char *scratch;
    int returnlines;  /* 20 */
    unsigned timeout; /* seconds, 30 */
    uint8_t esmtp;    /* 1 */
    int server_port;  /* 25 */
    char smtp_username[FIXED_TEXT_SIZE];
    char smtp_password[FIXED_TEXT_SIZE];
    uint8_t pop3_auth; /* 0 */
    char pop3_host[FIXED_TEXT_SIZE];
    int pop3_port; /* 110 */
    char *logfile;
    uint8_t log_verbose; /* 0 */
    uint32_t smtp_connflags;
    uint32_t pop3_connflags;
    char forced_sender[FIXED_TEXT_SIZE];
    char *myname;             /* [GENERAL] MYNAME */
    uint8_t smtp_require_tls; /* 0; 1: no mail unless TLS asked for was had */
    uint8_t secrets;          /* [GENERAL] SECRETS: the secret_form secrets are saved in */
    uint8_t smtp_pipelining;  /* 1: pipeline the envelope when the server offers it */
    uint8_t smtp_chunking;    /* 1: BDAT when the server offers it with pipelining */
    long queue_pause;         /* ms the queue is let go after every tenth job, 5 */
};

extern settings_block g_settings;

/* Serialises writers of owned texts against snapshot takers. */
void settings_lock();
void settings_unlock();

/*
 * What one walk (or one ETRN run) needs, copied under the lock.  Texts are
 * empty when unset; has_host / has_logfile tell unset from empty.
 */
struct settings_snapshot {
    char host[256];
    bool has_host;
    char helo[256]; /* HELO, else MYNAME ("mail-host name") */
    char myname[256];
    long poll;
    uint8_t esmtp;
    int server_port;
    char smtp_username[FIXED_TEXT_SIZE];
    char smtp_password[FIXED_TEXT_SIZE];
    uint8_t pop3_auth;
    char pop3_host[FIXED_TEXT_SIZE];
    int pop3_port;
    char logfile[256];
    bool has_logfile;
    uint8_t log_verbose;
    uint32_t smtp_connflags;
    uint32_t pop3_connflags;
    char forced_sender[FIXED_TEXT_SIZE];
    uint8_t smtp_require_tls;
    uint8_t smtp_pipelining;
    uint8_t smtp_chunking;
    long queue_pause;
    policy_settings policy; /* pacing, throttles, sender, the smart hosts' own keys */
};
void settings_take_snapshot(settings_snapshot *out);
/* Clear the password copy in a snapshot when done with it. */
void settings_wipe_snapshot(settings_snapshot *s);

/* 1 known key (also SWITCH), 0 unknown key or section, -1 no section.
   A port outside 1..65535 or a host name with a control character is
   refused: the key keeps its value and is counted by settings_refused. */
int apply_setting(const char *section, const char *key, const char *value);

enum { SETTINGS_REFUSED_SIZE = 160 };
/* How many keys hold a refused value; their names, comma-separated, into
   names (size bytes).  While it is not 0 the poll thread relays nothing. */
int settings_refused(char *names, int size);
/* Whether value would be refused for the key (a module or [GENERAL] key,
   case ignored), and why (why_size bytes): so a dialog can keep a typed
   value out of the block. False for a key without rules. */
bool settings_value_refused(const char *key, const char *value, char *why, size_t why_size);
/* After the configuration dialog stored its fields: refused is what the
   block now holds that a load would refuse (the dialog's values mend
   earlier refusals). */
void settings_recheck();
/* 1 both sections read, 0 after a fatal error (message on the console). */
int load_settings();
/* The scope new secrets are saved in ([GENERAL] SECRETS), read under the
   lock: SECRET_USER or SECRET_MACHINE. */
secret_form settings_secret_scope();

/* A secret key of [CorvaneC] as CORVANE.INI holds it. */
struct stored_secret {
    char key[60]; /* as written in the file */
    secret_form form;
    bool empty;
    bool readable; /* plain, or protected and this account can read it back */
};
/* The secret keys of [CorvaneC] in CORVANE.INI (the password and the OAuth
   secrets), the first max of them into
   out: how many there are, -1 when the file or the section cannot be read.
   Nothing of a value is kept. */
int scan_stored_secrets(stored_secret *out, int max);
/* Release the owned texts (registered with atexit by the poll thread). */
void free_settings();
/* Back to the built-in defaults (owned texts released).  For tests. */
void reset_settings();

/* A relative path (SESSION_LOGGING) made a path in the host's base
   directory into out (HOST_PATH_SIZE bytes); an absolute or empty path,
   or one that does not fit, is returned as it is. */
const char *path_in_base(const char *path, char *out);

/* Decimal number as the loader reads it: blanks, sign, digits; else 0. */
long parse_number(const char *text);

#endif
