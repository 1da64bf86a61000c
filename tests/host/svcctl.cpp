/*
 * svcctl.cpp - svcctl.exe NAME interrogate|shutdown: send one control to a
 * service, as the system would, and print "state N" (the state the
 * service reported) or "error N".  For the service test; Wine's sc has
 * no interrogate.
 */
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: svcctl NAME interrogate|shutdown\n");
        return 2;
    }
    DWORD control =
        strcmp(argv[2], "shutdown") == 0 ? SERVICE_CONTROL_SHUTDOWN : SERVICE_CONTROL_INTERROGATE;
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE svc = scm ? OpenServiceA(scm, argv[1], SERVICE_ALL_ACCESS) : nullptr;
    SERVICE_STATUS s = {};
    int code = 0;
    if (svc && ControlService(svc, control, &s)) {
        printf("state %lu\n", s.dwCurrentState);
    } else {
        printf("error %lu\n", GetLastError());
        code = 1;
    }
    if (svc)
        CloseServiceHandle(svc);
    if (scm)
        CloseServiceHandle(scm);
    return code;
}
