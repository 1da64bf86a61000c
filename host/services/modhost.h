/*
 * modhost.h - loading the relay module and the TCP library from the
 * program's folder and driving the module's lifecycle: init, startup,
 * (pane), state/config/command, shutdown.
 */
#ifndef CV_HOST_MODHOST_H
#define CV_HOST_MODHOST_H

#include <cstddef>

#include "entry/exports.h"
#include "host/services/hostconf.h"

struct module_host : cpmi_exports {
    HMODULE tcp = nullptr, dll = nullptr;
    char info[512] = {}; /* module information record */
    unsigned char block[HOST_BLOCK_SIZE] = {};
    cvx_table extras = {}; /* ours and, once taken, the module's entries */
};

/* The module's extras: ETRN (domains not released), check (CHECK_*),
   protect (PROTECT_*). */
enum { MX_ETRN, MX_CHECK, MX_PROTECT };
/* Run one on this thread; -1 when the module does not offer it. */
int module_extra(module_host &m, int which);
/* The module's smart host test with RCPT TO:<rcpt> (rcpt empty: the plain
   test); -1 when the module offers no test. */
int module_check_to(module_host &m, const char *rcpt);

/* Load both libraries and resolve the exports; false with a reason. */
bool module_load(module_host &m, char *why, size_t why_size);
/* Hand the TLS policy of [GENERAL] to the TCP library's instances (after
   _cpmi_init, which creates the module's); false with a reason. */
bool module_set_tls_policy(module_host &m, char *why, size_t why_size);
/* The same for c through the library tcp; reset: also the Windows trust
   store's default when c names neither PIN nor CAFILE (after a change). */
bool tls_policy_apply(HMODULE tcp, const host_config &c, bool reset, char *why, size_t why_size);
/* _cpmi_init, our extras (_cpmi_extras, when the module has it) and the
   TLS policy; false with a reason. */
bool module_init(module_host &m, char *why, size_t why_size);
/* module_init, then _cpmi_startup; false with a reason. */
bool module_start(module_host &m, char *why, size_t why_size);
/* _cpmi_shutdown(0). */
void module_stop(module_host &m);

#endif
