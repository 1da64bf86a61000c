/*
 * modhost.cpp - loading and starting the module.
 */
#include "host/services/modhost.h"

#include <cstdio>
#include <cstring>

#include "host/services/files.h"
#include "host/services/services.h"
#include "tcpip/tcpip.h"

namespace
{
typedef int(CV_CDECL *tcp_set_tls_policy_fn)(int, int, const char *);

bool program_folder(char *out, size_t size)
{
    DWORD n = GetModuleFileNameA(nullptr, out, static_cast<DWORD>(size));
    if (n == 0 || n >= size)
        return false;
    char *slash = strrchr(out, '\\');
    if (slash)
        *slash = 0;
    return true;
}
} // namespace

bool module_load(module_host &m, char *why, size_t why_size)
{
    char dir[MAX_PATH], path[MAX_PATH];
    if (!program_folder(dir, sizeof dir)) {
        snprintf(why, why_size, "cannot tell the program's folder");
        return false;
    }
    /* The TCP library first, from our folder, so the module's import of
       it by name finds this copy. */
    if (!join_path(path, sizeof path, dir, "tcpip.dll") || !(m.tcp = LoadLibraryA(path))) {
        snprintf(why, why_size, "cannot load %s (error %lu)", path, GetLastError());
        return false;
    }
    if (!join_path(path, sizeof path, dir, "corvanec.dll") || !(m.dll = LoadLibraryA(path))) {
        snprintf(why, why_size, "cannot load %s (error %lu)", path, GetLastError());
        return false;
    }
    if (!cpmi_resolve(m.dll, m)) {
        snprintf(why, why_size, "corvanec.dll lacks one of the _cpmi_ entry points");
        return false;
    }
    return true;
}

bool tls_policy_apply(HMODULE tcp, const host_config &c, bool reset, char *why, size_t why_size)
{
    int kind = TCP_TLS_VERIFY;
    const char *value = nullptr;
    if (c.no_verify)
        kind = TCP_TLS_NO_VERIFY;
    else if (!c.pin.empty())
        kind = TCP_TLS_PIN, value = c.pin.c_str();
    else if (!c.ca_file.empty())
        kind = TCP_TLS_CA_FILE, value = c.ca_file.c_str();
    if (kind == TCP_TLS_VERIFY && !reset)
        return true;
    tcp_set_tls_policy_fn policy = nullptr;
    if (!tcp || !cpmi_find(tcp, "tcp_set_tls_policy", policy)) {
        snprintf(why, why_size, "tcpip.dll has no tcp_set_tls_policy");
        return false;
    }
    /* The policy belongs to a library instance, and the module's instance
       is the one _cpmi_init created; this host runs no other, so every
       live instance gets it (the call refuses numbers not in use). */
    int set = 0;
    for (int instance = 1; instance <= 64; instance++)
        set += policy(instance, kind, value) == 1;
    if (set == 0) {
        snprintf(why, why_size, "the TCP library refused the TLS policy (%s)",
                 kind == TCP_TLS_NO_VERIFY ? "NOVERIFY"
                 : kind == TCP_TLS_PIN     ? "PIN: 64 hex digits expected"
                 : kind == TCP_TLS_CA_FILE ? "CAFILE"
                                           : "no library instance");
        return false;
    }
    return true;
}

bool module_set_tls_policy(module_host &m, char *why, size_t why_size)
{
    return tls_policy_apply(m.tcp, *g_host.cfg, false, why, why_size);
}

bool module_init(module_host &m, char *why, size_t why_size)
{
    host_build_block(m.block);
    memset(m.info, 0, sizeof m.info);
    bool ready = (m.init("Corvane transport host", m.block, m.info) & 0xFFFF) == 1;
    /* A module without the channel runs as in any host of the interface;
       one with it tells us its lines of init, a failed one's too. */
    host_build_extras(&m.extras);
    if (!m.extras_fn || m.extras_fn(&m.extras) < 1)
        host_build_extras(&m.extras);
    if (!ready) {
        snprintf(why, why_size,
                 "the module did not initialise (see its console lines; is "
                 "[CorvaneC] in CORVANE.INI?)");
        return false;
    }
    return module_set_tls_policy(m, why, why_size);
}

int module_check_to(module_host &m, const char *rcpt)
{
    if (!rcpt || !rcpt[0] || !m.extras.check_to)
        return module_extra(m, MX_CHECK);
    return m.extras.check_to(rcpt);
}

int module_extra(module_host &m, int which)
{
    cvx_command_fn fn = which == MX_ETRN    ? m.extras.etrn
                        : which == MX_CHECK ? m.extras.check
                                            : m.extras.protect;
    return fn ? fn() : -1;
}

bool module_start(module_host &m, char *why, size_t why_size)
{
    if (!module_init(m, why, why_size))
        return false;
    m.startup(m.info);
    return true;
}

void module_stop(module_host &m)
{
    if (m.shutdown)
        m.shutdown(0);
}
