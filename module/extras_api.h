/*
 * extras_api.h - the one announced channel between the module and our own
 * transport host, beside the host interface block.
 *
 * The interface block names what every host of the interface has; the
 * module calls nothing else through it.  What our host offers beyond that,
 * and what the module offers our host beyond its eight entry points, is in
 * one table that the host hands to the optional export `_cpmi_extras`
 * after `_cpmi_init` (whatever it returned) and before `_cpmi_startup`:
 *
 *     int _cpmi_extras(cvx_table *table);   // cdecl, caller clears the stack
 *
 * The host fills `size` (the bytes of its table), `version` (CVX_VERSION
 * it was built with) and its own entries (NULL where it offers nothing).
 * The module keeps a copy of the host's entries that lie inside `size`,
 * writes its own entries (only those inside `size`), and returns the
 * version it speaks, or 0 when it refuses the table (NULL, a size below
 * CVX_TABLE_MIN_SIZE, or version 0); a refused table is left untouched
 * and the module goes on as for a host that never called.  The console
 * lines the module kept before the call (those of `_cpmi_init`, such as
 * a refused setting) go to console_line at once, oldest first.
 *
 * A host that never calls `_cpmi_extras` (any host of the interface) gets
 * exactly the interface's behaviour: `_cpmi_command` answers 0, the
 * pipelined exchange keeps to the forward-only recipient cursor, console
 * lines reach only the pane, and the check and protect commands are not
 * there.  `_cpmi_init` forgets a table handed over before it.
 *
 * Later versions only append entries; `size` tells which a side has.
 * Every entry is cdecl and 4 bytes on the 32-bit build.
 *
 * No Windows header: the host program and the test host include it too.
 */
#ifndef CV_MODULE_EXTRAS_API_H
#define CV_MODULE_EXTRAS_API_H

#include <cstddef>
#include <cstdint>

#include "module/host_api.h"

enum { CVX_VERSION = 1 };

/* Session-level endings told to the host (session_end): the walk ended
   for the session, and no job is to be charged for it. */
enum {
    CVX_END_LOGIN_REFUSED = 1, /* the server refused the login */
    CVX_END_THROTTLED = 2,     /* the server asked to be left alone for a while */
    CVX_END_NEEDS_LOGIN = 3,   /* 530: authentication required */
    CVX_END_NEEDS_TLS = 4,     /* 530: STARTTLS first */
    CVX_END_PACED = 5,         /* the smart host's pace is reached */
    CVX_END_TLS_REQUIRED = 6   /* SMTP_RequireTLS, and the session is not encrypted */
};

/* Offered by the host; the module calls them on the threads named. */
/* A finished console line, without its line end (any thread). */
typedef void(CV_CDECL *cvx_console_line_fn)(const char *line);
/* The end of a poll, one of POLL_* of host_api.h (poll thread, after the
   session's QUIT is answered). */
typedef void(CV_CDECL *cvx_poll_done_fn)(int outcome);
/* Back to before the job's first recipient: the next job_next_recipient
   gives the first again; statuses already set stay (poll thread).
   Returns 1 when it went back. */
typedef int(CV_CDECL *cvx_recipient_restart_fn)(host_job job);
/* A session-level ending, CVX_END_*, with the text an administrator reads
   and the seconds before another walk is worth making (0: the next poll);
   poll thread.  Offering it means the host takes such endings in place of
   the job's outcome. */
typedef void(CV_CDECL *cvx_session_end_fn)(int kind, const char *text, long wait_seconds);
/* A small durable store of one-line values by key (the smart hosts' pace
   records).  state_load writes the value into out (size bytes, NUL
   included) and returns its length, 0 when none is stored; state_save
   returns 1 when the value is kept durably.  Poll thread. */
typedef int(CV_CDECL *cvx_state_load_fn)(const char *key, char *out, int size);
typedef int(CV_CDECL *cvx_state_save_fn)(const char *key, const char *value);

/* The configuration dialog's reach into the host (after check_to).
   general_get: the value of a [GENERAL] key the host shows the module
   (CAFILE, PIN) into out (size bytes, NUL included); its length, or -1
   for a key it does not show.  general_set: apply 0 checks the value
   only; apply 1 also writes it to CORVANE.INI and uses it for the
   connections opened from then on.  1 accepted; 0 refused, with the
   reason in why (why_size bytes).  The user-interface thread. */
typedef int(CV_CDECL *cvx_general_get_fn)(const char *key, char *out, int size);
typedef int(CV_CDECL *cvx_general_set_fn)(const char *key, const char *value, int apply, char *why,
                                          int why_size);

/* One device sign-in (RFC 8628) as the dialog asks for it.  The host
   takes the fields that are not NULL in place of the section's; it calls
   show once the provider gave the code, and looks at *cancel between its
   polls. */
struct cvx_sign_in {
    const char *provider, *tenant, *client_id, *client_secret;
    const char *token_url, *device_url, *scope;
    void(CV_CDECL *show)(void *context, const char *address, const char *code);
    void *context;
    volatile long *cancel; /* non-zero: give up */
    char *refresh_token;   /* out: the token the sign-in gave, in the clear */
    int refresh_token_size;
    char *why; /* out: what went wrong, for the administrator */
    int why_size;
};
/* 1 signed in (refresh_token filled; nothing is stored by the host), 0
   not, with the reason in why.  Blocks for the whole sign-in: a thread of
   the module's own, never the user-interface thread. */
typedef int(CV_CDECL *cvx_sign_in_fn)(cvx_sign_in *request);

/* Offered by the module; the host calls them on a thread of its own,
   beside a walk if need be.  Each writes its findings to the console. */
typedef int(CV_CDECL *cvx_command_fn)(void);
/* The smart host test with RCPT TO:<rcpt> after MAIL FROM (check --rcpt):
   CHECK_* of host_api.h. */
typedef int(CV_CDECL *cvx_check_to_fn)(const char *rcpt);

struct cvx_table {
    uint32_t size;    /* bytes of the table as its builder knows it */
    uint32_t version; /* CVX_VERSION of the host */

    /* the host's entries (NULL: not offered) */
    cvx_console_line_fn console_line;
    cvx_poll_done_fn poll_done;
    cvx_recipient_restart_fn recipient_restart;
    cvx_session_end_fn session_end;
    cvx_state_load_fn state_load;
    cvx_state_save_fn state_save;

    /* the module's entries, written by _cpmi_extras */
    cvx_command_fn etrn;      /* ETRN for ETRN.DAT: the domains not released */
    cvx_command_fn check;     /* the smart host test: CHECK_* of host_api.h */
    cvx_command_fn protect;   /* protect the stored secrets: PROTECT_* */
    cvx_check_to_fn check_to; /* the smart host test with a recipient */

    /* the host's entries for the configuration dialog */
    cvx_general_get_fn general_get;
    cvx_general_set_fn general_set;
    cvx_sign_in_fn sign_in;
};

enum {
    CVX_SIZE_OFFSET = 0,
    CVX_VERSION_OFFSET = 4,
    CVX_ENTRIES_OFFSET = 8, /* entry i at 8 + 4i on the 32-bit build */
    CVX_ENTRY_COUNT = 13,
    CVX_TABLE_MIN_SIZE = 8 + 4 * 9 /* version 1 as first landed: 44 bytes; check_to came after */
};

static_assert(offsetof(cvx_table, size) == CVX_SIZE_OFFSET);
static_assert(offsetof(cvx_table, version) == CVX_VERSION_OFFSET);
static_assert(offsetof(cvx_table, console_line) == CVX_ENTRIES_OFFSET);
static_assert(offsetof(cvx_table, poll_done) == CVX_ENTRIES_OFFSET + 1 * sizeof(void *));
static_assert(offsetof(cvx_table, recipient_restart) == CVX_ENTRIES_OFFSET + 2 * sizeof(void *));
static_assert(offsetof(cvx_table, session_end) == CVX_ENTRIES_OFFSET + 3 * sizeof(void *));
static_assert(offsetof(cvx_table, state_load) == CVX_ENTRIES_OFFSET + 4 * sizeof(void *));
static_assert(offsetof(cvx_table, state_save) == CVX_ENTRIES_OFFSET + 5 * sizeof(void *));
static_assert(offsetof(cvx_table, etrn) == CVX_ENTRIES_OFFSET + 6 * sizeof(void *));
static_assert(offsetof(cvx_table, check) == CVX_ENTRIES_OFFSET + 7 * sizeof(void *));
static_assert(offsetof(cvx_table, protect) == CVX_ENTRIES_OFFSET + 8 * sizeof(void *));
static_assert(offsetof(cvx_table, check_to) == CVX_ENTRIES_OFFSET + 9 * sizeof(void *));
static_assert(offsetof(cvx_table, general_get) == CVX_ENTRIES_OFFSET + 10 * sizeof(void *));
static_assert(offsetof(cvx_table, general_set) == CVX_ENTRIES_OFFSET + 11 * sizeof(void *));
static_assert(offsetof(cvx_table, sign_in) == CVX_ENTRIES_OFFSET + 12 * sizeof(void *));
static_assert(sizeof(void *) != 4 || sizeof(cvx_table) == 8 + 4 * CVX_ENTRY_COUNT,
              "60 bytes on the 32-bit build");

/* Whether the entry at member offset `offset` lies inside a table of `size` bytes. */
inline bool cvx_has(uint32_t size, size_t offset)
{
    return offset + sizeof(void *) <= size;
}

typedef int(CV_CDECL *cpmi_extras_fn)(cvx_table *table);

#endif
