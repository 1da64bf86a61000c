/*
 * modhost.h - loading the relay module and the TCP library from the
 * program's folder and driving the module's lifecycle: init, startup,
 * (pane), state/config/command, shutdown.
 */
#ifndef CV_HOST_MODHOST_H
#define CV_HOST_MODHOST_H

#include <cstddef>

#include "entry/exports.h"

struct module_host : cpmi_exports {
    HMODULE tcp = nullptr, dll = nullptr;
    char info[512] = {}; /* module information record */
    unsigned char block[HOST_BLOCK_SIZE] = {};
};

/* Load both libraries and resolve the exports; false with a reason. */
bool module_load(module_host &m, char *why, size_t why_size);
/* Hand the TLS policy of [GENERAL] to the TCP library's instances (after
   _cpmi_init, which creates the module's); false with a reason. */
bool module_set_tls_policy(module_host &m, char *why, size_t why_size);
/* _cpmi_init and the TLS policy; false with a reason. */
bool module_init(module_host &m, char *why, size_t why_size);
/* module_init, then _cpmi_startup; false with a reason. */
bool module_start(module_host &m, char *why, size_t why_size);
/* _cpmi_shutdown(0). */
void module_stop(module_host &m);

#endif
