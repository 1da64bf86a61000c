/*
 * acl_probe.cpp - host_acl_probe DIR: prints "restricted" when DIR's access
 * list is the base's (SYSTEM and Administrators only, nothing inherited),
 * "open SDDL" otherwise, with "wine" after it where the system is Wine (whose
 * server keeps no access lists: it shows one made up from the file's mode).
 * The installer test asks it about the installed base.
 */
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>

#include "host/winservice/baseacl.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: host_acl_probe DIR\n");
        return 2;
    }
    if (base_access_restricted(argv[1])) {
        printf("restricted\n");
        return 0;
    }
    /* What it is instead, for the failure message. */
    PSECURITY_DESCRIPTOR sd = nullptr;
    char *text = nullptr;
    if (GetNamedSecurityInfoA(argv[1], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullptr, nullptr, &sd) == ERROR_SUCCESS &&
        ConvertSecurityDescriptorToStringSecurityDescriptorA(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
        printf("open %s%s\n", text,
               GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") ? " wine" : "");
    else
        printf("open (no access list read: error %lu)\n", GetLastError());
    LocalFree(text);
    LocalFree(sd);
    return 0;
}
