/*
 * loaded_module.h - corvanec.dll loaded the way the transport host loads
 * it (LoadLibrary, then the exports by name), for the tests of the module
 * as a whole.  The library is never unloaded behind a test's back: once a
 * poll thread runs inside it, unloading would pull its code away.
 */
#ifndef CV_TESTS_LOADED_MODULE_H
#define CV_TESTS_LOADED_MODULE_H

#include <windows.h>

#include <cstddef>
#include <string>

#include "entry/exports.h"

struct loaded_module : cpmi_exports {
    HMODULE dll = nullptr;

    /* LoadLibrary("corvanec.dll") (from the executable's folder) and look
       up the eight entry points; false when any is missing. */
    bool load();
};

/*
 * The heap blocks the module takes from the C runtime.  watch_module_heap
 * redirects the module's imports of malloc, calloc, realloc, free and
 * _strdup to counting wrappers (once per loaded image; false when the
 * imports are not found).  Any thread may allocate while it is on.
 */
struct module_heap {
    size_t live = 0;        /* blocks allocated and not yet freed */
    size_t allocations = 0; /* blocks handed out since watching began */
};
bool watch_module_heap(HMODULE dll);
module_heap module_heap_now();
/* Live blocks of at least size bytes. */
size_t module_heap_live_at_least(size_t size);

/* A base directory for the test host holding a minimal CORVANE.INI. */
std::string make_base_dir(const char *prefix);

/* Low 16 bits of a 16-bit result, as the host reads it. */
inline int low16(short v)
{
    return static_cast<unsigned short>(v);
}

#endif
