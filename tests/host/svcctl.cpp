/*
 * svcctl.cpp - svcctl.exe NAME interrogate|shutdown: send one control to a
 * service, as the system would, and print "state N" (the state the
 * service reported) or "error N".  svcctl.exe NAME config demand ACCOUNT:
 * what an administrator sets in services.msc (start on demand, run as
 * ACCOUNT), through the service manager.  For the service and installer
 * tests; Wine's sc has neither interrogate nor config.
 */
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    bool config = argc == 5 && strcmp(argv[2], "config") == 0 && strcmp(argv[3], "demand") == 0;
    if (argc != 3 && !config) {
        fprintf(stderr, "usage: svcctl NAME interrogate|shutdown | config demand ACCOUNT\n");
        return 2;
    }
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE svc = scm ? OpenServiceA(scm, argv[1], SERVICE_ALL_ACCESS) : nullptr;
    SERVICE_STATUS s = {};
    int code = 0;
    if (config) {
        if (svc &&
            ChangeServiceConfigA(svc, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE,
                                 nullptr, nullptr, nullptr, nullptr, argv[4], "", nullptr)) {
            printf("configured\n");
        } else {
            printf("error %lu\n", GetLastError());
            code = 1;
        }
    } else {
        DWORD control = strcmp(argv[2], "shutdown") == 0 ? SERVICE_CONTROL_SHUTDOWN
                                                         : SERVICE_CONTROL_INTERROGATE;
        if (svc && ControlService(svc, control, &s)) {
            printf("state %lu\n", s.dwCurrentState);
        } else {
            printf("error %lu\n", GetLastError());
            code = 1;
        }
    }
    if (svc)
        CloseServiceHandle(svc);
    if (scm)
        CloseServiceHandle(scm);
    return code;
}
