/*
 * exports.h - the module's exported entry points (cdecl, caller clears the
 * stack), exported as _cpmi_init ... _cpmi_shutdown by corvanec.def.
 * The host program uses the typedefs with GetProcAddress.
 */
#ifndef CV_MODULE_EXPORTS_H
#define CV_MODULE_EXPORTS_H

#include <windows.h>

#include "module/extras_api.h"
#include "module/host_api.h"

extern "C" {
short CV_CDECL cpmi_init(const char *text, const void *host_block, char *module_info);
int CV_CDECL cpmi_startup(char *module_info);
HWND CV_CDECL cpmi_create_dialog(HWND parent);
int CV_CDECL cpmi_state(int apply, unsigned flags);
int CV_CDECL cpmi_config(void);
int CV_CDECL cpmi_can_process(void);
int CV_CDECL cpmi_command(int command);
short CV_CDECL cpmi_shutdown(int flag);
/* Optional, our host only: the extras table (module/extras_api.h). */
int CV_CDECL cpmi_extras(cvx_table *table);
}

typedef short(CV_CDECL *cpmi_init_fn)(const char *, const void *, char *);
typedef int(CV_CDECL *cpmi_startup_fn)(char *);
typedef HWND(CV_CDECL *cpmi_create_dialog_fn)(HWND);
typedef int(CV_CDECL *cpmi_state_fn)(int, unsigned);
typedef int(CV_CDECL *cpmi_config_fn)(void);
typedef int(CV_CDECL *cpmi_can_process_fn)(void);
typedef int(CV_CDECL *cpmi_command_fn)(int);
typedef short(CV_CDECL *cpmi_shutdown_fn)(int);

/* The eight entry points of a loaded module, and the optional extras
   channel (module/extras_api.h), looked up by their exported names. */
struct cpmi_exports {
    cpmi_init_fn init = nullptr;
    cpmi_startup_fn startup = nullptr;
    cpmi_create_dialog_fn create_dialog = nullptr;
    cpmi_state_fn state = nullptr;
    cpmi_config_fn config = nullptr;
    cpmi_can_process_fn can_process = nullptr;
    cpmi_command_fn command = nullptr;
    cpmi_shutdown_fn shutdown = nullptr;
    cpmi_extras_fn extras_fn = nullptr; /* optional: NULL when the module has none */
};

template <typename F> inline bool cpmi_find(HMODULE dll, const char *name, F &out)
{
    out = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(dll, name)));
    return out != nullptr;
}

/* Fill e from dll; false when any entry point is missing. */
inline bool cpmi_resolve(HMODULE dll, cpmi_exports &e)
{
    return cpmi_find(dll, "_cpmi_init", e.init) && cpmi_find(dll, "_cpmi_startup", e.startup) &&
           cpmi_find(dll, "_cpmi_create_dialog", e.create_dialog) &&
           cpmi_find(dll, "_cpmi_state", e.state) && cpmi_find(dll, "_cpmi_config", e.config) &&
           cpmi_find(dll, "_cpmi_can_process", e.can_process) &&
           cpmi_find(dll, "_cpmi_command", e.command) &&
           cpmi_find(dll, "_cpmi_shutdown", e.shutdown) &&
           (cpmi_find(dll, "_cpmi_extras", e.extras_fn), true);
}

/* Status word bits of _cpmi_state */
enum {
    ST_ACTIVE = 0x00001,
    ST_INACTIVE = 0x00002,
    ST_PAUSED = 0x00040,
    ST_UNPAUSED = 0x00080,
    ST_NO_TCP = 0x10000
};
/* Change bits of _cpmi_state, applied in this order */
enum {
    SC_ACTIVATE = 0x001,
    SC_DEACTIVATE = 0x002,
    SC_TOGGLE_ACTIVE = 0x004,
    SC_PAUSE = 0x040,
    SC_UNPAUSE = 0x080,
    SC_TOGGLE_PAUSE = 0x100,
    SC_FORCE_POLL = 0x400
};

#endif
