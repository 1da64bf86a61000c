/*
 * secret.cpp - protecting stored secrets with the Windows data protection
 * service, for the current user or for the machine, and reading them back.
 */
#include "config/secret.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

void wipe_secret(void *p, size_t size)
{
    if (p && size)
        SecureZeroMemory(p, size);
}

namespace
{
const char *prefix_of(secret_form form)
{
    return form == SECRET_MACHINE ? SECRET_MACHINE_PREFIX : SECRET_PREFIX;
}
} // namespace

secret_form stored_secret_form(const char *stored)
{
    if (!stored)
        return SECRET_PLAIN;
    if (strncmp(stored, SECRET_PREFIX, sizeof SECRET_PREFIX - 1) == 0)
        return SECRET_USER;
    if (strncmp(stored, SECRET_MACHINE_PREFIX, sizeof SECRET_MACHINE_PREFIX - 1) == 0)
        return SECRET_MACHINE;
    return SECRET_PLAIN;
}

int parse_secret_scope(const char *text, secret_form *scope)
{
    if (!text)
        return 0;
    if (lstrcmpiA(text, "user") == 0)
        *scope = SECRET_USER;
    else if (lstrcmpiA(text, "machine") == 0)
        *scope = SECRET_MACHINE;
    else
        return 0;
    return 1;
}

int protect_secret(const char *plain, secret_form scope, char *out, size_t out_size)
{
    if (!out || out_size == 0)
        return 0;
    out[0] = 0;
    if (!plain || (scope != SECRET_USER && scope != SECRET_MACHINE))
        return 0;

    DATA_BLOB in;
    in.pbData = reinterpret_cast<BYTE *>(const_cast<char *>(plain));
    in.cbData = static_cast<DWORD>(strlen(plain));
    DATA_BLOB blob = {};
    DWORD how = CRYPTPROTECT_UI_FORBIDDEN;
    if (scope == SECRET_MACHINE)
        how |= CRYPTPROTECT_LOCAL_MACHINE;
    if (!CryptProtectData(&in, L"CorvaneC", nullptr, nullptr, nullptr, how, &blob))
        return 0;

    int ok = 0;
    const char *mark = prefix_of(scope);
    const size_t prefix = strlen(mark);
    DWORD room = 0;
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    if (CryptBinaryToStringA(blob.pbData, blob.cbData, flags, nullptr, &room) && room > 0 &&
        prefix + room <= out_size) {
        memcpy(out, mark, prefix);
        DWORD n = static_cast<DWORD>(out_size - prefix);
        if (CryptBinaryToStringA(blob.pbData, blob.cbData, flags, out + prefix, &n))
            ok = 1;
    }
    LocalFree(blob.pbData);
    if (!ok)
        out[0] = 0;
    return ok;
}

int unprotect_secret(const char *stored, char *out, size_t out_size)
{
    if (!out || out_size == 0)
        return 0;
    out[0] = 0;
    if (!stored)
        return 0;
    secret_form form = stored_secret_form(stored);
    if (form == SECRET_PLAIN) {
        snprintf(out, out_size, "%s", stored);
        return 1;
    }

    /* The blob itself records the scope it was made for. */
    const char *text = stored + strlen(prefix_of(form));
    /* sized by the text: a protected refresh token is several KB */
    DWORD raw_size = static_cast<DWORD>(strlen(text) / 4 * 3 + 3);
    BYTE *raw = static_cast<BYTE *>(malloc(raw_size));
    if (!raw)
        return 0;
    DATA_BLOB plain = {};
    BOOL unprotected = FALSE;
    if (CryptStringToBinaryA(text, 0, CRYPT_STRING_BASE64, raw, &raw_size, nullptr, nullptr)) {
        DATA_BLOB in = {raw_size, raw};
        unprotected = CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                         CRYPTPROTECT_UI_FORBIDDEN, &plain);
    }
    free(raw);
    if (!unprotected)
        return 0;
    int ok = 0;
    if (plain.cbData < out_size && !memchr(plain.pbData, 0, plain.cbData)) {
        memcpy(out, plain.pbData, plain.cbData);
        out[plain.cbData] = 0;
        ok = 1;
    }
    wipe_secret(plain.pbData, plain.cbData);
    LocalFree(plain.pbData);
    return ok;
}
