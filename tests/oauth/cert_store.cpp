/*
 * cert_store.cpp - the end-to-end test's helper for certificates in the
 * current user's personal store:
 *   cert_store add FILE.pfx PASSWORD   the certificate and its key added
 *   cert_store remove THUMBPRINT      the certificate (and its key) gone
 *   cert_store list                   the thumbprints the store holds
 * Exit code 0 when done.
 */
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
HCERTSTORE user_store()
{
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
}

int add(const char *file, const char *password)
{
    FILE *f = fopen(file, "rb");
    if (!f)
        return 1;
    std::vector<BYTE> data(1 << 16);
    size_t n = fread(data.data(), 1, data.size(), f);
    fclose(f);
    wchar_t wide[256];
    MultiByteToWideChar(CP_UTF8, 0, password, -1, wide, 256);
    CRYPT_DATA_BLOB blob = {static_cast<DWORD>(n), data.data()};
    HCERTSTORE pfx = PFXImportCertStore(&blob, wide, CRYPT_EXPORTABLE | CRYPT_USER_KEYSET);
    HCERTSTORE my = user_store();
    if (!pfx || !my)
        return 1;
    int added = 0;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(pfx, c)) != nullptr;)
        added += CertAddCertificateContextToStore(my, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(my, 0);
    CertCloseStore(pfx, 0);
    return added ? 0 : 1;
}

int remove_cert(const char *hex)
{
    /* Wine deletes from the registry store itself, not through the
       system store's collection */
    BYTE thumb[20];
    for (int i = 0; i < 20; i++) {
        char two[3] = {hex[2 * i], hex[2 * i + 1], 0};
        thumb[i] = static_cast<BYTE>(strtoul(two, nullptr, 16));
    }
    CRYPT_HASH_BLOB hash = {20, thumb};
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                  CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    PCCERT_CONTEXT c = my ? CertFindCertificateInStore(my, X509_ASN_ENCODING, 0,
                                                       CERT_FIND_SHA1_HASH, &hash, nullptr)
                          : nullptr;
    int code = 1;
    if (c) {
        DWORD size = 0;
        if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
            std::vector<BYTE> buf(size);
            auto *info = reinterpret_cast<CRYPT_KEY_PROV_INFO *>(buf.data());
            HCRYPTPROV gone = 0;
            if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, info, &size))
                CryptAcquireContextW(&gone, info->pwszContainerName, info->pwszProvName,
                                     info->dwProvType, CRYPT_DELETEKEYSET);
        }
        code = CertDeleteCertificateFromStore(c) ? 0 : 1;
        if (code)
            fprintf(stderr, "cert_store: delete failed (error 0x%08lX)\n", GetLastError());
    }
    if (my)
        CertCloseStore(my, 0);
    return code;
}
} // namespace

int list()
{
    HCERTSTORE my = user_store();
    for (PCCERT_CONTEXT c = nullptr; my && (c = CertEnumCertificatesInStore(my, c)) != nullptr;) {
        BYTE t[20];
        DWORD n = sizeof t;
        CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, t, &n);
        for (BYTE b : t)
            printf("%02X", b);
        printf("\n");
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "list") == 0)
        return list();
    if (argc == 4 && strcmp(argv[1], "add") == 0)
        return add(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "remove") == 0 && strlen(argv[2]) == 40)
        return remove_cert(argv[2]);
    fprintf(stderr, "usage: cert_store add FILE.pfx PASSWORD | remove THUMBPRINT | list\n");
    return 2;
}
