/*
 * wake.cpp - the queue's wake-up event: named after the queue folder,
 * signalled by submitters, waited for by a thread of each relaying process.
 */
#include "host/store/wake.h"

#include <windows.h>

#include <sddl.h>

#include <cstdio>

#include "host/services/modhost.h"

namespace
{
HANDLE g_event;
HANDLE g_stop;
HANDLE g_thread;
void (*g_fn)(void *);
void *g_arg;

DWORD WINAPI listen_thread(LPVOID)
{
    HANDLE both[2] = {g_stop, g_event};
    while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
        g_fn(g_arg);
    return 0;
}
} // namespace

bool wake_name(char *out, size_t size, const char *queue_folder)
{
    unsigned h = 2166136261u; /* FNV-1a over the upper-cased path */
    for (const char *p = queue_folder; *p; p++) {
        char c = *p >= 'a' && *p <= 'z' ? static_cast<char>(*p - 32) : *p;
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    int n = snprintf(out, size, "Global\\CorvaneWake-%08X", h);
    return n > 0 && static_cast<size_t>(n) < size;
}

bool wake_relayers(const char *queue_folder)
{
    char name[64];
    if (!wake_name(name, sizeof name, queue_folder))
        return false;
    HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
    if (!e)
        return false;
    SetEvent(e);
    CloseHandle(e);
    return true;
}

bool wake_listen(const char *queue_folder, void (*fn)(void *), void *arg)
{
    char name[64];
    if (g_event || !wake_name(name, sizeof name, queue_folder))
        return false;
    /* The service makes it as SYSTEM: administrators may wait and wake,
       any signed-in account only wake (a walk is all it can cause). */
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, FALSE};
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA(
            "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100002;;;AU)", SDDL_REVISION_1, &sd, nullptr))
        sa.lpSecurityDescriptor = sd;
    /* Auto-reset: one of several listeners takes a wake-up, and one walk
       is enough for it. */
    g_event = CreateEventA(sd ? &sa : nullptr, FALSE, FALSE, name);
    if (sd)
        LocalFree(sd);
    if (!g_event)
        return false;
    g_fn = fn;
    g_arg = arg;
    g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_thread = g_stop ? CreateThread(nullptr, 0, listen_thread, nullptr, 0, nullptr) : nullptr;
    if (!g_thread) {
        wake_unlisten();
        return false;
    }
    return true;
}

void wake_unlisten()
{
    if (g_thread) {
        SetEvent(g_stop);
        WaitForSingleObject(g_thread, INFINITE);
        CloseHandle(g_thread);
        g_thread = nullptr;
    }
    if (g_stop)
        CloseHandle(g_stop);
    if (g_event)
        CloseHandle(g_event);
    g_stop = g_event = nullptr;
    g_fn = nullptr;
    g_arg = nullptr;
}

void wake_force_poll(void *module)
{
    static_cast<module_host *>(module)->state(1, SC_FORCE_POLL);
}
