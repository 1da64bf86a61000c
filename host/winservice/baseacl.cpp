/*
 * baseacl.cpp - the base directory's access list, set by the service's
 * installation (so the installer's base and a hand-made one are alike).
 */
#include "host/winservice/baseacl.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>

namespace
{
/* Protected DACL: SYSTEM and BUILTIN\Administrators, full access to the
   folder and, inherited, to every file and folder below it. */
const char k_sddl[] = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

void describe(DWORD error, const char *what, char *why, size_t why_size)
{
    char text[200] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                   text, sizeof text, nullptr);
    text[strcspn(text, "\r\n")] = 0;
    snprintf(why, why_size, "%s: error %lu%s%s", what, error, text[0] ? ", " : "", text);
}

bool is_sid(PSID sid, WELL_KNOWN_SID_TYPE type)
{
    return IsWellKnownSid(sid, type) != FALSE;
}
} // namespace

bool base_restrict_access(const char *dir, char *why, size_t why_size)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(k_sddl, SDDL_REVISION_1, &sd,
                                                              nullptr)) {
        describe(GetLastError(), "the access list could not be made", why, why_size);
        return false;
    }
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    DWORD r = SetNamedSecurityInfoA(const_cast<char *>(dir), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr);
    LocalFree(sd);
    if (r != ERROR_SUCCESS) {
        describe(r, "the access list was refused", why, why_size);
        return false;
    }
    return true;
}

bool base_access_restricted(const char *dir)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoA(dir, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    bool ok = dacl != nullptr && dacl->AceCount == 2;
    for (DWORD i = 0; ok && i < dacl->AceCount; i++) {
        ACE_HEADER *h = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void **>(&h)) ||
            h->AceType != ACCESS_ALLOWED_ACE_TYPE || (h->AceFlags & INHERITED_ACE)) {
            ok = false;
            break;
        }
        PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE *>(h)->SidStart;
        ok = is_sid(sid, WinLocalSystemSid) || is_sid(sid, WinBuiltinAdministratorsSid);
    }
    LocalFree(sd);
    return ok;
}
