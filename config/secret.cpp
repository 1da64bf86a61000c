/*
 * secret.cpp - protecting the stored SMTP password with the Windows data
 * protection service, and reading it back.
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

int protect_secret(const char *plain, char *out, size_t out_size)
{
    if (!out || out_size == 0)
        return 0;
    out[0] = 0;
    if (!plain)
        return 0;

    DATA_BLOB in;
    in.pbData = reinterpret_cast<BYTE *>(const_cast<char *>(plain));
    in.cbData = static_cast<DWORD>(strlen(plain));
    DATA_BLOB blob = {};
    if (!CryptProtectData(&in, L"CorvaneC", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &blob))
        return 0;

    int ok = 0;
    const size_t prefix = sizeof SECRET_PREFIX - 1;
    DWORD room = 0;
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    if (CryptBinaryToStringA(blob.pbData, blob.cbData, flags, nullptr, &room) && room > 0 &&
        prefix + room <= out_size) {
        memcpy(out, SECRET_PREFIX, prefix);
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
    const size_t prefix = sizeof SECRET_PREFIX - 1;
    if (strncmp(stored, SECRET_PREFIX, prefix) != 0) {
        snprintf(out, out_size, "%s", stored);
        return 1;
    }

    const char *text = stored + prefix;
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
