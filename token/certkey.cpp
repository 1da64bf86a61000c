/*
 * certkey.cpp - finding the certificate, signing the assertion's digest
 * with its private key through CNG, and assembling the assertion.
 */
#include "token/certkey.h"

#include <windows.h>
#include <bcrypt.h>
#include <ncrypt.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/secret.h"
#include "config/settings.h"
#include "support/files.h"
#include "oauth/jwt.h"
#include "oauth/sha256.h"

namespace
{
enum { PFX_MAX = 1 << 20, SIGNATURE_MAX = 1024, PASSWORD_WIDE = 256 };

int why_text(char *why, size_t size, const char *text)
{
    snprintf(why, size, "%s", text);
    return 0;
}

/* The thumbprint's 20 bytes, or false when text is no thumbprint. */
bool parse_thumbprint(const char *text, unsigned char out[JWT_THUMBPRINT_SIZE])
{
    size_t n = 0;
    for (const char *p = text; *p; p++) {
        if (*p == ' ' || *p == ':')
            continue;
        int v = *p >= '0' && *p <= '9'   ? *p - '0'
                : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10
                : *p >= 'A' && *p <= 'F' ? *p - 'A' + 10
                                         : -1;
        if (v < 0 || n >= 2 * JWT_THUMBPRINT_SIZE)
            return false;
        out[n / 2] = static_cast<unsigned char>(n % 2 ? (out[n / 2] << 4) | v : v);
        n++;
    }
    return n == 2 * JWT_THUMBPRINT_SIZE;
}

/* The certificate with that thumbprint in the user's, then the machine's,
   personal store; the caller frees it. */
PCCERT_CONTEXT from_store(const unsigned char thumb[JWT_THUMBPRINT_SIZE])
{
    const DWORD locations[] = {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE};
    CRYPT_HASH_BLOB hash = {JWT_THUMBPRINT_SIZE, const_cast<BYTE *>(thumb)};
    for (DWORD where : locations) {
        HCERTSTORE store =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                          where | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, L"MY");
        if (!store)
            continue;
        PCCERT_CONTEXT c = CertFindCertificateInStore(
            store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
        CertCloseStore(store, 0);
        if (c)
            return c;
    }
    return nullptr;
}

bool has_key(PCCERT_CONTEXT c)
{
    DWORD n = 0;
    return CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n) ||
           CertGetCertificateContextProperty(c, CERT_KEY_CONTEXT_PROP_ID, nullptr, &n);
}

/* A PFX file read and imported. */
struct pfx_import {
    HCERTSTORE store = nullptr;
    PCCERT_CONTEXT cert = nullptr;
    bool persisted = false; /* its key was written to a key container */
};

/* The container a persisted import made, removed again. */
void drop_container(PCCERT_CONTEXT c)
{
    DWORD n = 0;
    if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n))
        return;
    CRYPT_KEY_PROV_INFO *info = static_cast<CRYPT_KEY_PROV_INFO *>(malloc(n));
    if (info && CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, info, &n) &&
        info->pwszContainerName) {
        HCRYPTPROV gone = 0;
        CryptAcquireContextW(&gone, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                             CRYPT_DELETEKEYSET | (info->dwFlags & CRYPT_MACHINE_KEYSET));
    }
    free(info);
}

void close_pfx(pfx_import *p)
{
    if (p->cert) {
        if (p->persisted)
            drop_container(p->cert);
        CertFreeCertificateContext(p->cert);
    }
    if (p->store)
        CertCloseStore(p->store, 0);
    p->cert = nullptr;
    p->store = nullptr;
}

bool open_pfx(const char *file, const char *password, pfx_import *p, char *why, size_t why_size)
{
    char in_base[HOST_PATH_SIZE];
    const char *path = path_in_base(file, in_base);
    FILE *f = fopen(path, "rb");
    if (!f) {
        snprintf(why, why_size, "the certificate file %.200s cannot be opened", path);
        return false;
    }
    BYTE *data = static_cast<BYTE *>(malloc(PFX_MAX));
    size_t n = data ? fread(data, 1, PFX_MAX, f) : 0;
    bool whole = data && n > 0 && n < PFX_MAX && feof(f);
    fclose(f);
    wchar_t wide[PASSWORD_WIDE];
    int wn = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, password, -1, wide, PASSWORD_WIDE);
    bool ok = false;
    if (!whole) {
        snprintf(why, why_size, "the certificate file %.200s cannot be read (or is over 1 MB)",
                 path);
    } else if (wn <= 0) {
        why_text(why, why_size, "SMTP_OAuthCertificatePassword is not valid UTF-8");
    } else {
        CRYPT_DATA_BLOB blob = {static_cast<DWORD>(n), data};
        /* a key of its own for this call; where the system cannot use such a
           key (Wine), a persisted one removed again in close_pfx */
        const DWORD tries[] = {CRYPT_EXPORTABLE | PKCS12_NO_PERSIST_KEY, CRYPT_EXPORTABLE};
        DWORD err = 0;
        bool opened = false;
        for (DWORD flags : tries) {
            p->store = PFXImportCertStore(&blob, wide, flags);
            if (!p->store) {
                err = GetLastError();
                break;
            }
            opened = true;
            p->persisted = !(flags & PKCS12_NO_PERSIST_KEY);
            for (PCCERT_CONTEXT c = nullptr;
                 (c = CertEnumCertificatesInStore(p->store, c)) != nullptr;)
                if (has_key(c)) {
                    p->cert = CertDuplicateCertificateContext(c);
                    CertFreeCertificateContext(c);
                    break;
                }
            HCRYPTPROV_OR_NCRYPT_KEY_HANDLE probe = 0;
            DWORD key_spec = 0;
            BOOL must_free = FALSE;
            if (p->cert &&
                CryptAcquireCertificatePrivateKey(
                    p->cert, CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG,
                    nullptr, &probe, &key_spec, &must_free)) {
                if (must_free && key_spec == CERT_NCRYPT_KEY_SPEC)
                    NCryptFreeObject(probe);
                else if (must_free)
                    CryptReleaseContext(probe, 0);
                ok = true;
                break;
            }
            err = p->cert ? GetLastError() : static_cast<DWORD>(CRYPT_E_NOT_FOUND);
            close_pfx(p);
        }
        if (!ok) {
            char code[32] = "";
            if (err)
                snprintf(code, sizeof code, " (error 0x%08lX)", static_cast<unsigned long>(err));
            snprintf(why, why_size,
                     opened ? "the certificate file %.200s holds no private key this system can "
                              "use%s"
                            : "the certificate file %.200s cannot be opened with its password%s",
                     path, code);
        }
    }
    wipe_secret(wide, sizeof wide);
    if (data) {
        wipe_secret(data, PFX_MAX);
        free(data);
    }
    return ok;
}

/* A CryptoAPI private key blob (little-endian modulus, primes, ...) as
   the BCrypt RSA private blob (big-endian exponent, modulus, primes). */
BYTE *bcrypt_blob(const BYTE *legacy, DWORD length, ULONG *out_length)
{
    const DWORD head = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
    if (length < head)
        return nullptr;
    const RSAPUBKEY *rsa = reinterpret_cast<const RSAPUBKEY *>(legacy + sizeof(BLOBHEADER));
    DWORD bytes = rsa->bitlen / 8, half = rsa->bitlen / 16;
    if (rsa->magic != 0x32415352 /* "RSA2" */ || rsa->bitlen % 16 ||
        length < head + bytes + 2 * half)
        return nullptr;
    BYTE exponent[4];
    DWORD e = rsa->pubexp, en = 0;
    for (int shift = 24; shift >= 0; shift -= 8)
        if (en || (e >> shift) & 0xFF || shift == 0)
            exponent[en++] = static_cast<BYTE>(e >> shift);
    *out_length = sizeof(BCRYPT_RSAKEY_BLOB) + en + bytes + 2 * half;
    BYTE *out = static_cast<BYTE *>(calloc(1, *out_length));
    if (!out)
        return nullptr;
    BCRYPT_RSAKEY_BLOB *b = reinterpret_cast<BCRYPT_RSAKEY_BLOB *>(out);
    b->Magic = BCRYPT_RSAPRIVATE_MAGIC;
    b->BitLength = rsa->bitlen;
    b->cbPublicExp = en;
    b->cbModulus = bytes;
    b->cbPrime1 = half;
    b->cbPrime2 = half;
    BYTE *q = out + sizeof *b;
    memcpy(q, exponent, en);
    q += en;
    const BYTE *parts[] = {legacy + head, legacy + head + bytes, legacy + head + bytes + half};
    const DWORD sizes[] = {bytes, half, half};
    for (int i = 0; i < 3; i++)
        for (DWORD k = 0; k < sizes[i]; k++)
            *q++ = parts[i][sizes[i] - 1 - k];
    return out;
}

/* Wine: the CryptoAPI key exported into a BCrypt key for one signature. */
bool sign_exported(HCRYPTPROV prov, const BYTE *digest, BYTE *sig, ULONG *sig_length, char *why,
                   size_t why_size)
{
    HCRYPTKEY key = 0;
    if (!CryptGetUserKey(prov, AT_KEYEXCHANGE, &key) && !CryptGetUserKey(prov, AT_SIGNATURE, &key))
        return why_text(why, why_size, "the certificate's private key cannot be opened");
    DWORD length = 0;
    BYTE *legacy = nullptr;
    bool ok = false;
    if (CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &length) &&
        (legacy = static_cast<BYTE *>(malloc(length))) != nullptr &&
        CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, legacy, &length)) {
        ULONG blob_length = 0;
        BYTE *blob = bcrypt_blob(legacy, length, &blob_length);
        BCRYPT_ALG_HANDLE alg = nullptr;
        BCRYPT_KEY_HANDLE k = nullptr;
        BCRYPT_PKCS1_PADDING_INFO pad = {BCRYPT_SHA256_ALGORITHM};
        NTSTATUS st = -1;
        if (blob && BCryptOpenAlgorithmProvider(&alg, BCRYPT_RSA_ALGORITHM, nullptr, 0) == 0 &&
            BCryptImportKeyPair(alg, nullptr, BCRYPT_RSAPRIVATE_BLOB, &k, blob, blob_length, 0) ==
                0)
            st = BCryptSignHash(k, &pad, const_cast<BYTE *>(digest), SHA256_SIZE, sig,
                                SIGNATURE_MAX, sig_length, BCRYPT_PAD_PKCS1);
        ok = st == 0;
        if (!ok)
            snprintf(why, why_size, "the certificate's key could not sign (BCrypt 0x%08lX)",
                     static_cast<unsigned long>(st));
        if (k)
            BCryptDestroyKey(k);
        if (alg)
            BCryptCloseAlgorithmProvider(alg, 0);
        if (blob) {
            wipe_secret(blob, blob_length);
            free(blob);
        }
        wipe_secret(legacy, length);
    } else {
        snprintf(why, why_size,
                 "the certificate's private key is not exportable and this system offers no "
                 "CNG key for it (error 0x%08lX)",
                 static_cast<unsigned long>(GetLastError()));
    }
    free(legacy);
    CryptDestroyKey(key);
    return ok;
}

/* The PKCS #1 v1.5 signature of a SHA-256 digest with the certificate's key. */
bool sign_digest(PCCERT_CONTEXT cert, const BYTE *digest, BYTE *sig, ULONG *sig_length, char *why,
                 size_t why_size)
{
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE h = 0;
    DWORD key_spec = 0;
    BOOL must_free = FALSE;
    if (!CryptAcquireCertificatePrivateKey(
            cert, CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &h,
            &key_spec, &must_free)) {
        snprintf(why, why_size, "the certificate's private key cannot be used (error 0x%08lX)",
                 static_cast<unsigned long>(GetLastError()));
        return false;
    }
    bool ok;
    if (key_spec == CERT_NCRYPT_KEY_SPEC) {
        BCRYPT_PKCS1_PADDING_INFO pad = {BCRYPT_SHA256_ALGORITHM};
        DWORD n = 0;
        SECURITY_STATUS st = NCryptSignHash(h, &pad, const_cast<BYTE *>(digest), SHA256_SIZE, sig,
                                            SIGNATURE_MAX, &n, BCRYPT_PAD_PKCS1);
        *sig_length = n;
        ok = st == ERROR_SUCCESS;
        if (!ok)
            snprintf(why, why_size, "the certificate's key could not sign (NCrypt 0x%08lX)",
                     static_cast<unsigned long>(st));
        if (must_free)
            NCryptFreeObject(h);
    } else {
        ok = sign_exported(h, digest, sig, sig_length, why, why_size);
        if (must_free)
            CryptReleaseContext(h, 0);
    }
    return ok;
}

/* A unique id for the assertion's jti. */
bool random_id(char *out, size_t size)
{
    unsigned char bytes[16];
    if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        return false;
    return b64url_encode(out, size, bytes, sizeof bytes) > 0;
}

long long unix_now()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    ULARGE_INTEGER t;
    t.LowPart = ft.dwLowDateTime;
    t.HighPart = ft.dwHighDateTime;
    return static_cast<long long>(t.QuadPart / 10000000ULL) - 11644473600LL;
}
} // namespace

int oauth_client_assertion(const char *certificate, const char *password, const char *client_id,
                           const char *audience, char *out, size_t size, char *why, size_t why_size)
{
    if (size)
        out[0] = 0;
    unsigned char thumb[JWT_THUMBPRINT_SIZE];
    pfx_import pfx;
    PCCERT_CONTEXT cert = nullptr;
    if (parse_thumbprint(certificate, thumb)) {
        cert = from_store(thumb);
        if (!cert) {
            snprintf(why, why_size,
                     "no certificate with the thumbprint %.64s in the personal store of this "
                     "user or of this machine",
                     certificate);
            return 0;
        }
    } else {
        if (!open_pfx(certificate, password, &pfx, why, why_size))
            return 0;
        cert = pfx.cert;
    }
    DWORD tn = sizeof thumb;
    BYTE *sig = static_cast<BYTE *>(malloc(SIGNATURE_MAX));
    char jti[32];
    int ok = 0;
    if (!sig || !CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, thumb, &tn) ||
        tn != sizeof thumb || !random_id(jti, sizeof jti)) {
        why_text(why, why_size, "the certificate's thumbprint or a random id is not available");
    } else {
        jwt_claims claims = {client_id, audience, jti, unix_now(), JWT_LIFETIME};
        size_t n = jwt_signing_input(out, size, thumb, &claims);
        unsigned char digest[SHA256_SIZE];
        ULONG sig_length = 0;
        if (n == 0) {
            why_text(why, why_size, "the client assertion does not fit");
        } else {
            sha256(out, n, digest);
            if (sign_digest(cert, digest, sig, &sig_length, why, why_size)) {
                if (jwt_append_signature(out, size, n, sig, sig_length))
                    ok = 1;
                else
                    why_text(why, why_size, "the client assertion does not fit");
            }
        }
        if (!ok && size)
            out[0] = 0;
    }
    free(sig);
    if (pfx.cert)
        close_pfx(&pfx);
    else if (cert)
        CertFreeCertificateContext(cert);
    return ok;
}
