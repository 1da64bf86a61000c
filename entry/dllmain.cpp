/*
 * dllmain.cpp - library load and unload.
 */
#include <windows.h>

#include "controls/controls.h"
#include "module/module.h"
#include "tcpip/tcpip.h"
#include "ui/genlog.h"
#include "ui/status.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        g_module_instance = instance;
        if (!register_status_class(instance))
            return FALSE;
        if (!register_control_classes(instance))
            return FALSE;
        general_log_init();
        return TRUE;
    case DLL_PROCESS_DETACH:
        tcp_shutdown(g_tcp_instance);
        /* Classes a DLL registers outlive its unload; a host that loads
           the module again would otherwise fail to register them. */
        if (!reserved) {
            UnregisterClassA(STATUS_CLASS, instance);
            UnregisterClassA(LIST_CLASS, instance);
            UnregisterClassA(FRAME_CLASS, instance);
        }
        return TRUE;
    default:
        return TRUE;
    }
}
