/*
 * pwhash.cpp - PBKDF2-SHA256 through CNG for the intake's accounts.
 */
#include "host/intake/pwhash.h"

#include <windows.h>

#include <bcrypt.h>

#include <cstring>

namespace
{
bool derive(const char *password, const unsigned char *salt, size_t salt_len, unsigned iterations,
            unsigned char *key, size_t key_len)
{
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr,
                                    BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0)
        return false;
    NTSTATUS st =
        BCryptDeriveKeyPBKDF2(alg, (PUCHAR)password, (ULONG)strlen(password), (PUCHAR)salt,
                              (ULONG)salt_len, iterations, key, (ULONG)key_len, 0);
    BCryptCloseAlgorithmProvider(alg, 0);
    return st == 0;
}
} // namespace

bool pw_make(const char *password, char *out, size_t size)
{
    pw_hash h;
    h.iterations = PW_ITERATIONS;
    h.salt_len = PW_SALT;
    h.key_len = PW_KEY;
    if (BCryptGenRandom(nullptr, h.salt, PW_SALT, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0 ||
        !derive(password, h.salt, h.salt_len, h.iterations, h.key, h.key_len))
        return false;
    pw_hash_format(h, out, size);
    SecureZeroMemory(h.key, sizeof h.key);
    return true;
}

bool pw_check(const char *password, const char *stored)
{
    pw_hash h;
    if (!pw_hash_parse(stored, h))
        return false;
    unsigned char key[64];
    if (!derive(password, h.salt, h.salt_len, h.iterations, key, h.key_len))
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < h.key_len; i++)
        diff |= static_cast<unsigned char>(key[i] ^ h.key[i]);
    SecureZeroMemory(key, sizeof key);
    return diff == 0;
}
