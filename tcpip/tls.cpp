/*
 * tls.cpp - TLS through Schannel: the client handshake, record encryption
 * and decryption, close_notify, and our own certificate checks.  Schannel
 * is told to leave validation to us (it verifies nothing under Wine), so
 * the chain, the validity period, the name and the policy's pin or CA file
 * are all checked here after the handshake.
 */
#include "tcpip/tcpip.h"
#include "tcpip/internal.h"
#include "tcpip/certname.h"

#define SECURITY_WIN32
#include <security.h>
/* SCH_CREDENTIALS, the credential form that can offer TLS 1.3 */
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <schannel.h>
#include <wincrypt.h>
#include <bcrypt.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#ifndef SP_PROT_TLS1_3_CLIENT
#define SP_PROT_TLS1_3_CLIENT 0x00002000
#endif
#ifndef SP_PROT_TLS1_3_SERVER
#define SP_PROT_TLS1_3_SERVER 0x00001000
#endif

enum {
    TLS_RAW_SIZE = 65536,
    TLS_SEND_RECORDS = 16 /* records encrypted before one send */
};

struct tcp_tls {
    CredHandle cred;
    CtxtHandle ctx;
    bool have_cred, have_ctx;
    SecPkgContext_StreamSizes sizes;
    char *raw; /* ciphertext not yet decrypted, or a decrypted record */
    int raw_len;
    char *plain; /* decrypted bytes not yet taken, inside raw */
    int plain_len;
    int extra_len; /* ciphertext after the decrypted record, at the end of raw_len */
    char *send_buf;
    bool closed;
    char target[TCP_HOST_SIZE]; /* server name indication, "" for an address */
    char name[TCP_HOST_SIZE];   /* the name the certificate must match */
    bool server;                /* accepted: the credentials are the certificate's */
};

/* The certificate of this thread's last handshake (tcp_get_tls_info(0)). */
thread_local tcp_tls_info t_last_tls_info;
thread_local int t_has_tls_info;

namespace
{
const DWORD ISC_FLAGS = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                        ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;

void note_status(tcp_connection *c, const char *what, SECURITY_STATUS st)
{
    char note[128];
    snprintf(note, sizeof note, "%s (status 0x%08lX)", what, (unsigned long)st);
    log_note(c, note);
}

/*
 * acquire - the client credential: TLS 1.2 and newer.  Only the newer
 * form (SCH_CREDENTIALS, told what to leave out) lets Schannel offer 1.3:
 * with the older SCHANNEL_CRED a Windows that has 1.3 still stops at 1.2.
 * A Schannel with 1.3 then offers 1.3 and 1.2, one without it offers 1.2
 * (Wine 8 takes the form and negotiates 1.2).  A Schannel that does not
 * know the form (before Windows 10 1809) gets the older one.
 */
bool acquire(tcp_tls *t)
{
    const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    TimeStamp expiry;
    TLS_PARAMETERS tp;
    memset(&tp, 0, sizeof tp);
    tp.grbitDisabledProtocols = ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
    SCH_CREDENTIALS sch;
    memset(&sch, 0, sizeof sch);
    sch.dwVersion = SCH_CREDENTIALS_VERSION;
    sch.dwFlags = flags;
    sch.cTlsParameters = 1;
    sch.pTlsParameters = &tp;
    if (AcquireCredentialsHandleA(nullptr, (SEC_CHAR *)UNISP_NAME_A, SECPKG_CRED_OUTBOUND, nullptr,
                                  &sch, nullptr, nullptr, &t->cred, &expiry) == SEC_E_OK) {
        t->have_cred = true;
        return true;
    }
    SCHANNEL_CRED sc;
    memset(&sc, 0, sizeof sc);
    sc.dwVersion = SCHANNEL_CRED_VERSION;
    sc.dwFlags = flags;
    /* an older Schannel that does not know 1.3 gets 1.2 alone */
    const DWORD protocols[] = {SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT,
                               SP_PROT_TLS1_2_CLIENT};
    for (DWORD p : protocols) {
        sc.grbitEnabledProtocols = p;
        SECURITY_STATUS st =
            AcquireCredentialsHandleA(nullptr, (SEC_CHAR *)UNISP_NAME_A, SECPKG_CRED_OUTBOUND,
                                      nullptr, &sc, nullptr, nullptr, &t->cred, &expiry);
        if (st == SEC_E_OK) {
            t->have_cred = true;
            return true;
        }
    }
    return false;
}

bool send_token(tcp_connection *c, SecBuffer *b)
{
    bool ok = true;
    if (b->pvBuffer && b->cbBuffer > 0)
        ok = sock_send_all(c, (const char *)b->pvBuffer, (int)b->cbBuffer) == (int)b->cbBuffer;
    if (b->pvBuffer)
        FreeContextBuffer(b->pvBuffer);
    b->pvBuffer = nullptr;
    return ok;
}

bool is_ip_literal(const char *name, unsigned char *bytes, int *len)
{
    addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_NUMERICHOST;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res)
        return false;
    bool ok = true;
    if (res->ai_family == AF_INET) {
        memcpy(bytes, &((sockaddr_in *)res->ai_addr)->sin_addr, 4);
        *len = 4;
    } else if (res->ai_family == AF_INET6) {
        memcpy(bytes, &((sockaddr_in6 *)res->ai_addr)->sin6_addr, 16);
        *len = 16;
    } else {
        ok = false;
    }
    freeaddrinfo(res);
    return ok;
}

bool name_matches(PCCERT_CONTEXT cert, const char *wanted)
{
    char name[CERT_NAME_SIZE];
    if (!cert_name_normalise(name, sizeof name, wanted) || !name[0])
        return false;
    unsigned char ip[16];
    int ip_len = 0;
    bool want_ip = is_ip_literal(name, ip, &ip_len);

    bool matched = false, had_dns = false;
    PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                            cert->pCertInfo->rgExtension);
    CERT_ALT_NAME_INFO *alt = nullptr;
    DWORD size = 0;
    if (ext &&
        CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                            ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &alt, &size)) {
        for (DWORD i = 0; i < alt->cAltEntry && !matched; i++) {
            CERT_ALT_NAME_ENTRY *e = &alt->rgAltEntry[i];
            if (e->dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
                matched = want_ip && (int)e->IPAddress.cbData == ip_len &&
                          memcmp(e->IPAddress.pbData, ip, (size_t)ip_len) == 0;
            } else if (e->dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && e->pwszDNSName) {
                had_dns = true;
                char dns[TCP_HOST_SIZE];
                int k = WideCharToMultiByte(CP_UTF8, 0, e->pwszDNSName, -1, dns, sizeof dns,
                                            nullptr, nullptr);
                if (k > 0 && !want_ip)
                    matched = cert_dns_matches(dns, name);
            }
        }
        LocalFree(alt);
    }
    if (!matched && !had_dns && !want_ip) {
        /* no DNS names in the certificate: its common name is the name */
        char cn[TCP_HOST_SIZE];
        if (CertGetNameStringA(cert, CERT_NAME_ATTR_TYPE, 0, (void *)szOID_COMMON_NAME, cn,
                               sizeof cn) > 1)
            matched = cert_dns_matches(cn, name);
    }
    return matched;
}

bool sha256(const BYTE *data, DWORD len, BYTE out[32])
{
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE h = nullptr;
    bool ok = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
              BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0) == 0 &&
              BCryptHashData(h, (PUCHAR)data, len, 0) == 0 && BCryptFinishHash(h, out, 32, 0) == 0;
    if (h)
        BCryptDestroyHash(h);
    if (alg)
        BCryptCloseAlgorithmProvider(alg, 0);
    return ok;
}

bool pin_matches(PCCERT_CONTEXT cert, const char *pin)
{
    BYTE want[32], got[32];
    int n = 0;
    for (const char *p = pin; *p && n < 64; p++) {
        if (!isxdigit((unsigned char)*p))
            continue;
        int v = isdigit((unsigned char)*p) ? *p - '0' : tolower((unsigned char)*p) - 'a' + 10;
        if (n % 2 == 0)
            want[n / 2] = (BYTE)(v << 4);
        else
            want[n / 2] |= (BYTE)v;
        n++;
    }
    return n == 64 && sha256(cert->pbCertEncoded, cert->cbCertEncoded, got) &&
           memcmp(want, got, 32) == 0;
}

/* Adds the PEM certificates of a CA file to store; the count added. */
int add_ca_file(HCERTSTORE store, const char *path)
{
    HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return 0;
    DWORD size = GetFileSize(f, nullptr);
    const DWORD LIMIT = 4 * 1024 * 1024;
    char *text = size != INVALID_FILE_SIZE && size <= LIMIT ? (char *)malloc(size + 1) : nullptr;
    DWORD got = 0;
    if (text && !ReadFile(f, text, size, &got, nullptr))
        got = 0;
    CloseHandle(f);
    if (!text)
        return 0;
    text[got] = 0;
    int added = 0;
    const char *BEGIN = "-----BEGIN CERTIFICATE-----", *END = "-----END CERTIFICATE-----";
    for (char *p = strstr(text, BEGIN); p; p = strstr(p, BEGIN)) {
        char *e = strstr(p, END);
        if (!e)
            break;
        e += strlen(END);
        DWORD der_len = 0;
        if (CryptStringToBinaryA(p, (DWORD)(e - p), CRYPT_STRING_BASE64HEADER, nullptr, &der_len,
                                 nullptr, nullptr)) {
            BYTE *der = (BYTE *)malloc(der_len);
            if (der &&
                CryptStringToBinaryA(p, (DWORD)(e - p), CRYPT_STRING_BASE64HEADER, der, &der_len,
                                     nullptr, nullptr) &&
                CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, der_len,
                                                 CERT_STORE_ADD_ALWAYS, nullptr))
                added++;
            free(der);
        }
        p = e;
    }
    free(text);
    return added;
}

/* Roots the default chain engine may not see: the current user's own Root
   store (Wine's engine looks only at the machine's) and the policy's CA
   file.  A memory store, or 0 when there are none. */
HCERTSTORE extra_roots(const tcp_connection *c)
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!store)
        return nullptr;
    int added = 0;
    HCERTSTORE user = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                    CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG |
                                        CERT_STORE_OPEN_EXISTING_FLAG,
                                    L"Root");
    if (user) {
        for (PCCERT_CONTEXT x = CertEnumCertificatesInStore(user, nullptr); x;
             x = CertEnumCertificatesInStore(user, x))
            if (CertAddCertificateContextToStore(store, x, CERT_STORE_ADD_ALWAYS, nullptr))
                added++;
        CertCloseStore(user, 0);
    }
    if (c->settings.tls_kind == TCP_TLS_CA_FILE)
        added += add_ca_file(store, c->settings.tls_value);
    if (added == 0) {
        CertCloseStore(store, 0);
        store = nullptr;
    }
    return store;
}

/* Chain and policy check; 0 or one of the TCP_ERR_CERT_* codes. */
int check_chain(PCCERT_CONTEXT cert, HCERTCHAINENGINE engine)
{
    LPSTR usage[] = {(LPSTR)szOID_PKIX_KP_SERVER_AUTH};
    CERT_CHAIN_PARA cp;
    memset(&cp, 0, sizeof cp);
    cp.cbSize = sizeof cp;
    cp.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    cp.RequestedUsage.Usage.cUsageIdentifier = 1;
    cp.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(engine, cert, nullptr, cert->hCertStore, &cp, 0, nullptr, &chain))
        return TCP_ERR_CERT_UNTRUSTED;
    DWORD status = chain->TrustStatus.dwErrorStatus;

    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl;
    memset(&ssl, 0, sizeof ssl);
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    CERT_CHAIN_POLICY_PARA pp;
    memset(&pp, 0, sizeof pp);
    pp.cbSize = sizeof pp;
    pp.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS ps;
    memset(&ps, 0, sizeof ps);
    ps.cbSize = sizeof ps;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &pp, &ps))
        ps.dwError = (DWORD)CERT_E_UNTRUSTEDROOT;
    CertFreeCertificateChain(chain);

    /* Trust first: an unknown issuer is the answer even when its
       certificate has also expired. */
    const DWORD TIME = CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_CTL_IS_NOT_TIME_VALID;
    if ((status & ~TIME) != 0)
        return TCP_ERR_CERT_UNTRUSTED;
    if ((status & TIME) || ps.dwError == (DWORD)CERT_E_EXPIRED)
        return TCP_ERR_CERT_EXPIRED;
    if (ps.dwError != 0)
        return TCP_ERR_CERT_UNTRUSTED;
    return 0;
}

int check_with_extra_roots(PCCERT_CONTEXT cert, const tcp_connection *c)
{
    HCERTSTORE roots = extra_roots(c);
    if (!roots)
        return TCP_ERR_CERT_UNTRUSTED;
    /* Wine accepts only the older, 48-byte layout of this record. */
    CERT_CHAIN_ENGINE_CONFIG cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.cbSize = 48;
    cfg.hExclusiveRoot = roots;
    HCERTCHAINENGINE engine = nullptr;
    int r = TCP_ERR_CERT_UNTRUSTED;
    if (CertCreateCertificateChainEngine(&cfg, &engine)) {
        r = check_chain(cert, engine);
        CertFreeCertificateChainEngine(engine);
    }
    CertCloseStore(roots, 0);
    return r;
}

/* What an administrator needs to judge the certificate, kept on c. */
void note_certificate(tcp_connection *c, PCCERT_CONTEXT cert)
{
    tcp_tls_info *i = &c->tls_info;
    CertNameToStrA(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, i->subject,
                   sizeof i->subject);
    CertNameToStrA(X509_ASN_ENCODING, &cert->pCertInfo->Issuer, CERT_X500_NAME_STR, i->issuer,
                   sizeof i->issuer);
    SYSTEMTIME t;
    if (FileTimeToSystemTime(&cert->pCertInfo->NotAfter, &t))
        snprintf(i->not_after, sizeof i->not_after, "%04u-%02u-%02u %02u:%02u UTC", t.wYear,
                 t.wMonth, t.wDay, t.wHour, t.wMinute);
    BYTE digest[32];
    i->sha256[0] = 0;
    size_t at = 0;
    if (sha256(cert->pbCertEncoded, cert->cbCertEncoded, digest))
        for (int k = 0; k < 32 && at < sizeof i->sha256; k++)
            at += (size_t)snprintf(i->sha256 + at, sizeof i->sha256 - at, "%s%02X", k ? ":" : "",
                                   digest[k]);
    i->policy = c->settings.tls_kind;
    c->has_tls_info = 1;
}

/* 0 when the peer's certificate is acceptable under the policy. */
int verify_peer(tcp_connection *c, const char *name)
{
    PCCERT_CONTEXT cert = nullptr;
    if (QueryContextAttributesA(&c->tls->ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK ||
        !cert)
        return TCP_ERR_CERT_UNTRUSTED;
    note_certificate(c, cert);
    int r = 0;
    switch (c->settings.tls_kind) {
    case TCP_TLS_NO_VERIFY:
        log_note(c, "certificate NOT verified: the TLS policy turns verification off");
        break;
    case TCP_TLS_PIN:
        r = pin_matches(cert, c->settings.tls_value) ? 0 : TCP_ERR_CERT_PIN;
        break;
    default:
        r = check_chain(cert, nullptr);
        if (r == TCP_ERR_CERT_UNTRUSTED)
            r = check_with_extra_roots(cert, c);
        if (r == 0 && !name_matches(cert, name))
            r = TCP_ERR_CERT_NAME;
        break;
    }
    CertFreeCertificateContext(cert);
    c->tls_info.verdict = r;
    t_last_tls_info = c->tls_info;
    t_has_tls_info = 1;
    return r;
}

} // namespace

const char *tls_error_text(int code)
{
    switch (code) {
    case TCP_ERR_CERT_NAME:
        return "certificate does not match the server name";
    case TCP_ERR_CERT_EXPIRED:
        return "certificate expired or not yet valid";
    case TCP_ERR_CERT_PIN:
        return "certificate does not match the pinned fingerprint";
    default:
        return "certificate not issued by a trusted authority";
    }
}

namespace
{
/* Space for one record: header, the largest message, trailer. */
int record_room(const tcp_tls *t)
{
    return (int)(t->sizes.cbHeader + t->sizes.cbMaximumMessage + t->sizes.cbTrailer);
}

const char *target_of(tcp_tls *t)
{
    return t->target[0] ? t->target : nullptr;
}

/* Handshake messages until the context is complete, from what raw holds
   and what the socket brings. */
bool handshake_rounds(tcp_connection *c, bool need_input)
{
    tcp_tls *t = c->tls;
    SecBuffer out[1];
    SecBufferDesc out_desc = {SECBUFFER_VERSION, 1, out};
    DWORD attrs = 0;
    TimeStamp expiry;
    for (;;) {
        if (need_input) {
            if (t->raw_len == TLS_RAW_SIZE) {
                tcp_fail(c, TCP_ERR_TLS_HANDSHAKE);
                return false;
            }
            int r = sock_recv_some(c, t->raw + t->raw_len, TLS_RAW_SIZE - t->raw_len);
            if (r < 0)
                return false;
            if (r == 0) {
                log_note(c, "peer closed the connection during the TLS handshake");
                tcp_fail(c, TCP_ERR_TLS_HANDSHAKE);
                return false;
            }
            t->raw_len += r;
        }
        SecBuffer in[2];
        in[0] = {(unsigned long)t->raw_len, SECBUFFER_TOKEN, t->raw};
        in[1] = {0, SECBUFFER_EMPTY, nullptr};
        SecBufferDesc in_desc = {SECBUFFER_VERSION, 2, in};
        out[0] = {0, SECBUFFER_TOKEN, nullptr};
        SECURITY_STATUS st =
            InitializeSecurityContextA(&t->cred, &t->ctx, (SEC_CHAR *)target_of(t), ISC_FLAGS, 0, 0,
                                       &in_desc, 0, nullptr, &out_desc, &attrs, &expiry);
        if (st == SEC_E_INCOMPLETE_MESSAGE) {
            need_input = true;
            continue;
        }
        if (!send_token(c, &out[0]))
            return false;
        if (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED || st == SEC_I_INCOMPLETE_CREDENTIALS) {
            if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
                int extra = (int)in[1].cbBuffer;
                memmove(t->raw, t->raw + t->raw_len - extra, (size_t)extra);
                t->raw_len = extra;
            } else {
                t->raw_len = 0;
            }
            if (st == SEC_E_OK)
                return true;
            need_input = t->raw_len == 0;
            continue;
        }
        note_status(c, "TLS handshake failed", st);
        tcp_fail(c, TCP_ERR_TLS_HANDSHAKE);
        return false;
    }
}

/* Runs the client side of the handshake over c's socket. */
bool handshake_loop(tcp_connection *c)
{
    tcp_tls *t = c->tls;
    SecBuffer out[1];
    SecBufferDesc out_desc = {SECBUFFER_VERSION, 1, out};
    DWORD attrs = 0;
    TimeStamp expiry;

    out[0] = {0, SECBUFFER_TOKEN, nullptr};
    SECURITY_STATUS st =
        InitializeSecurityContextA(&t->cred, nullptr, (SEC_CHAR *)target_of(t), ISC_FLAGS, 0, 0,
                                   nullptr, 0, &t->ctx, &out_desc, &attrs, &expiry);
    if (st != SEC_I_CONTINUE_NEEDED) {
        note_status(c, "TLS handshake could not start", st);
        tcp_fail(c, TCP_ERR_TLS_HANDSHAKE);
        return false;
    }
    t->have_ctx = true;
    if (!send_token(c, &out[0]))
        return false;
    return handshake_rounds(c, true);
}

/* After the handshake: record sizes, protocol version, certificate. */
bool finish_handshake(tcp_connection *c, const char *name)
{
    tcp_tls *t = c->tls;
    if (QueryContextAttributesA(&t->ctx, SECPKG_ATTR_STREAM_SIZES, &t->sizes) != SEC_E_OK) {
        tcp_fail(c, TCP_ERR_TLS_HANDSHAKE);
        return false;
    }
    SecPkgContext_ConnectionInfo info;
    memset(&info, 0, sizeof info);
    if (QueryContextAttributesA(&t->ctx, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK ||
        !(info.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT))) {
        log_note(c, "TLS version below 1.2 refused");
        tcp_fail(c, TCP_ERR_TLS_HANDSHAKE);
        return false;
    }
    c->tls_info.version = (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) ? 13 : 12;
    int bad = verify_peer(c, name);
    if (bad) {
        log_note(c, tls_error_text(bad));
        tcp_fail(c, bad);
        return false;
    }
    t->send_buf = (char *)malloc(TLS_SEND_RECORDS * record_room(t));
    if (!t->send_buf) {
        tcp_fail(c, WSAENOBUFS);
        return false;
    }
    char note[TCP_HOST_SIZE + 64];
    snprintf(note, sizeof note, "TLS 1.%d established with %s",
             (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) ? 3 : 2, name);
    log_note(c, note);
    return true;
}

/* Sends close_notify; failures do not matter any more. */
void send_close_notify(tcp_connection *c)
{
    tcp_tls *t = c->tls;
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer b = {sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc d = {SECBUFFER_VERSION, 1, &b};
    if (ApplyControlToken(&t->ctx, &d) != SEC_E_OK)
        return;
    SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out_desc = {SECBUFFER_VERSION, 1, &out};
    DWORD attrs = 0;
    TimeStamp expiry;
    InitializeSecurityContextA(&t->cred, &t->ctx, nullptr, ISC_FLAGS, 0, 0, nullptr, 0, nullptr,
                               &out_desc, &attrs, &expiry);
    send_token(c, &out);
}
} // namespace

int tls_handshake(tcp_connection *c, const char *server_name)
{
    c->has_tls_info = 0;
    memset(&c->tls_info, 0, sizeof c->tls_info);
    t_has_tls_info = 0;
    tcp_tls *t = (tcp_tls *)calloc(1, sizeof *t);
    if (t)
        t->raw = (char *)malloc(TLS_RAW_SIZE);
    if (!t || !t->raw) {
        if (t)
            free(t);
        tcp_fail(c, WSAENOBUFS);
        c->open = 0;
        return 0;
    }
    c->tls = t;
    if (!acquire(t)) {
        log_note(c, "TLS credentials unavailable");
        tcp_fail(c, TCP_ERR_TLS_HANDSHAKE);
        tls_release(c);
        c->open = 0;
        return 0;
    }
    /* Server name indication takes host names only. */
    unsigned char ip[16];
    int ip_len;
    if (!is_ip_literal(server_name, ip, &ip_len))
        snprintf(t->target, sizeof t->target, "%s", server_name);
    snprintf(t->name, sizeof t->name, "%s", server_name);
    bool ok = handshake_loop(c) && finish_handshake(c, server_name);
    if (!ok) {
        /* never fall back to clear text on this connection */
        if (t->have_ctx && c->last_error >= TCP_ERR_CERT_UNTRUSTED)
            send_close_notify(c);
        tls_release(c);
        c->open = 0;
        return 0;
    }
    /* Bytes after the handshake (a greeting under TLS from the start) stay
       in raw for the first read. */
    return 1;
}

int tls_send(tcp_connection *c, const char *data, int len)
{
    tcp_tls *t = c->tls;
    int done = 0, used = 0;
    const int room = record_room(t);
    while (done < len) {
        int n = len - done;
        if (n > (int)t->sizes.cbMaximumMessage)
            n = (int)t->sizes.cbMaximumMessage;
        char *buf = t->send_buf + used;
        memcpy(buf + t->sizes.cbHeader, data + done, (size_t)n);
        SecBuffer b[4];
        b[0] = {t->sizes.cbHeader, SECBUFFER_STREAM_HEADER, buf};
        b[1] = {(unsigned long)n, SECBUFFER_DATA, buf + t->sizes.cbHeader};
        b[2] = {t->sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, buf + t->sizes.cbHeader + n};
        b[3] = {0, SECBUFFER_EMPTY, nullptr};
        SecBufferDesc d = {SECBUFFER_VERSION, 4, b};
        SECURITY_STATUS st = EncryptMessage(&t->ctx, 0, &d, 0);
        if (st != SEC_E_OK) {
            tcp_fail(c, (int)st);
            return -1;
        }
        used += (int)(b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
        done += n;
        /* records side by side, sent together when the next might not fit */
        if (done == len || used + room > TLS_SEND_RECORDS * room) {
            if (sock_send_all(c, t->send_buf, used) != used)
                return -1;
            used = 0;
        }
    }
    return done;
}

int tls_recv(tcp_connection *c, char *data, int len)
{
    tcp_tls *t = c->tls;
    for (;;) {
        if (t->plain_len > 0) {
            int n = t->plain_len < len ? t->plain_len : len;
            memcpy(data, t->plain, (size_t)n);
            t->plain += n;
            t->plain_len -= n;
            if (t->plain_len == 0) {
                memmove(t->raw, t->raw + t->raw_len - t->extra_len, (size_t)t->extra_len);
                t->raw_len = t->extra_len;
                t->extra_len = 0;
            }
            return n;
        }
        if (t->closed)
            return 0;
        if (t->raw_len > 0) {
            SecBuffer b[4];
            b[0] = {(unsigned long)t->raw_len, SECBUFFER_DATA, t->raw};
            b[1] = {0, SECBUFFER_EMPTY, nullptr};
            b[2] = {0, SECBUFFER_EMPTY, nullptr};
            b[3] = {0, SECBUFFER_EMPTY, nullptr};
            SecBufferDesc d = {SECBUFFER_VERSION, 4, b};
            SECURITY_STATUS st = DecryptMessage(&t->ctx, &d, 0, nullptr);
            if (st == SEC_E_OK) {
                SecBuffer *data_buf = nullptr, *extra_buf = nullptr;
                for (SecBuffer &x : b) {
                    if (x.BufferType == SECBUFFER_DATA && !data_buf)
                        data_buf = &x;
                    else if (x.BufferType == SECBUFFER_EXTRA && !extra_buf)
                        extra_buf = &x;
                }
                int extra = extra_buf ? (int)extra_buf->cbBuffer : 0;
                if (data_buf && data_buf->cbBuffer > 0) {
                    t->plain = (char *)data_buf->pvBuffer;
                    t->plain_len = (int)data_buf->cbBuffer;
                    t->extra_len = extra;
                    continue;
                }
                if (extra > 0) {
                    memmove(t->raw, t->raw + t->raw_len - extra, (size_t)extra);
                    t->raw_len = extra;
                    continue;
                }
                /* a record without data and nothing after it: close_notify */
                t->raw_len = 0;
                t->closed = true;
                return 0;
            }
            if (st == SEC_I_CONTEXT_EXPIRED) {
                t->raw_len = 0;
                t->closed = true;
                return 0;
            }
            if (st == SEC_I_RENEGOTIATE && t->server) {
                /* a client's renegotiation: not served (nor by Wine at all) */
                note_status(c, "TLS renegotiation refused", st);
                tcp_fail(c, TCP_ERR_TLS_HANDSHAKE);
                return -1;
            }
            if (st == SEC_I_RENEGOTIATE) {
                /* handshake messages after the handshake (TLS 1.3 tickets,
                   key updates): they are in the EXTRA buffer */
                int extra = 0;
                for (SecBuffer &x : b)
                    if (x.BufferType == SECBUFFER_EXTRA)
                        extra = (int)x.cbBuffer;
                memmove(t->raw, t->raw + t->raw_len - extra, (size_t)extra);
                t->raw_len = extra;
                if (!handshake_rounds(c, extra == 0))
                    return -1;
                /* a renegotiation may bring another certificate */
                int bad = verify_peer(c, t->name);
                if (bad) {
                    log_note(c, tls_error_text(bad));
                    tcp_fail(c, bad);
                    return -1;
                }
                continue;
            }
            if (st != SEC_E_INCOMPLETE_MESSAGE) {
                note_status(c, "TLS record rejected", st);
                tcp_fail(c, (int)st);
                return -1;
            }
        }
        if (t->raw_len == TLS_RAW_SIZE) {
            tcp_fail(c, TCP_ERR_TLS_HANDSHAKE);
            return -1;
        }
        int r = sock_recv_some(c, t->raw + t->raw_len, TLS_RAW_SIZE - t->raw_len);
        if (r == 0)
            log_note(c, "connection closed without TLS close_notify");
        if (r <= 0)
            return r;
        t->raw_len += r;
    }
}

void tls_close(tcp_connection *c)
{
    if (c->tls && c->tls->have_ctx)
        send_close_notify(c);
    tls_release(c);
}

void tls_release(tcp_connection *c)
{
    tcp_tls *t = c->tls;
    if (!t)
        return;
    if (t->have_ctx)
        DeleteSecurityContext(&t->ctx);
    if (t->have_cred)
        FreeCredentialsHandle(&t->cred);
    free(t->raw);
    free(t->send_buf);
    free(t);
    c->tls = nullptr;
}

int tcp_get_tls_info(tcp_connection *c, tcp_tls_info *out)
{
    if (!out)
        return 0;
    memset(out, 0, sizeof *out);
    if (c ? !c->has_tls_info : !t_has_tls_info)
        return 0;
    *out = c ? c->tls_info : t_last_tls_info;
    return 1;
}

/* The server side (the host's mail intake).  The credentials are made
   once per certificate and shared by its connections. */
struct tcp_server_cert {
    HCERTSTORE store;
    PCCERT_CONTEXT cert;
    CredHandle cred;
    int min_version;
    char container[64]; /* a PEM key's key container, deleted with the certificate */
};

namespace
{
PCCERT_CONTEXT cert_with_key(HCERTSTORE store)
{
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        DWORD n = 0;
        if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n) ||
            CertGetCertificateContextProperty(c, CERT_KEY_CONTEXT_PROP_ID, nullptr, &n))
            return CertDuplicateCertificateContext(c);
    }
    return nullptr;
}

/* A certificate file's bytes (at most 1 MB, NUL added; malloc'd), NULL
   with why. */
BYTE *read_cert_file(const char *path, DWORD *len_out, char *why, int size)
{
    HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        snprintf(why, (size_t)size, "cannot open the certificate file %s", path);
        return nullptr;
    }
    DWORD len = GetFileSize(f, nullptr), got = 0;
    BYTE *data = len && len < (1u << 20) ? (BYTE *)malloc(len + 1) : nullptr;
    bool read = data && ReadFile(f, data, len, &got, nullptr) && got == len;
    CloseHandle(f);
    if (!read) {
        free(data);
        snprintf(why, (size_t)size, "cannot read the certificate file %s", path);
        return nullptr;
    }
    data[len] = 0;
    *len_out = len;
    return data;
}

HCERTSTORE load_pfx(const char *path, const char *password, char *why, int size)
{
    DWORD len = 0;
    BYTE *data = read_cert_file(path, &len, why, size);
    if (!data)
        return nullptr;
    WCHAR wpass[256] = L"";
    if (password)
        MultiByteToWideChar(CP_UTF8, 0, password, -1, wpass, 256);
    CRYPT_DATA_BLOB blob = {len, data};
    HCERTSTORE store = PFXImportCertStore(&blob, wpass, CRYPT_EXPORTABLE);
    DWORD err = GetLastError();
    SecureZeroMemory(wpass, sizeof wpass);
    free(data);
    if (!store && err)
        snprintf(why, (size_t)size,
                 "the certificate file %s is no PFX file this password opens (error 0x%08lX)", path,
                 (unsigned long)err);
    else if (!store)
        snprintf(why, (size_t)size, "the certificate file %s is no PFX file this password opens",
                 path);
    return store;
}

/* The DER bytes of the first PEM block "-----BEGIN label-----" in text
   (malloc'd, *len set), NULL when there is none. */
BYTE *pem_block(const char *text, const char *label, DWORD *len)
{
    char begin[64], end[64];
    snprintf(begin, sizeof begin, "-----BEGIN %s-----", label);
    snprintf(end, sizeof end, "-----END %s-----", label);
    const char *b = strstr(text, begin);
    const char *e = b ? strstr(b, end) : nullptr;
    if (!b || !e)
        return nullptr;
    DWORD span = (DWORD)(e + strlen(end) - b), n = 0;
    if (!CryptStringToBinaryA(b, span, CRYPT_STRING_BASE64HEADER, nullptr, &n, nullptr, nullptr))
        return nullptr;
    BYTE *der = (BYTE *)malloc(n ? n : 1);
    if (der &&
        !CryptStringToBinaryA(b, span, CRYPT_STRING_BASE64HEADER, der, &n, nullptr, nullptr)) {
        free(der);
        der = nullptr;
    }
    *len = n;
    return der;
}

/* One DER element at p (end bounds it): its tag, and its content in
 *body / *body_len; false when it does not fit. */
bool der_element(const BYTE *p, const BYTE *end, BYTE *tag, const BYTE **body, DWORD *body_len)
{
    if (end - p < 2)
        return false;
    *tag = p[0];
    DWORD n = p[1];
    p += 2;
    if (n & 0x80) {
        int k = (int)(n & 0x7F);
        if (k < 1 || k > 3 || end - p < k)
            return false;
        n = 0;
        while (k-- > 0)
            n = n << 8 | *p++;
    }
    if ((DWORD)(end - p) < n)
        return false;
    *body = p;
    *body_len = n;
    return true;
}

/* The RSA key (PKCS#1) inside a PKCS#8 PrivateKeyInfo: SEQUENCE { INTEGER
   version, SEQUENCE algorithm, OCTET STRING key }. */
bool pkcs8_inner(const BYTE *der, DWORD len, const BYTE **key, DWORD *key_len)
{
    BYTE tag;
    const BYTE *seq, *b;
    DWORD seq_len, n;
    if (!der_element(der, der + len, &tag, &seq, &seq_len) || tag != 0x30)
        return false;
    const BYTE *p = seq, *end = seq + seq_len;
    if (!der_element(p, end, &tag, &b, &n) || tag != 0x02)
        return false;
    p = b + n;
    if (!der_element(p, end, &tag, &b, &n) || tag != 0x30)
        return false;
    p = b + n;
    if (!der_element(p, end, &tag, &b, &n) || tag != 0x04)
        return false;
    *key = b;
    *key_len = n;
    return true;
}

/* A PEM file with the certificate and its unencrypted RSA key (PKCS#8
   "PRIVATE KEY" or PKCS#1 "RSA PRIVATE KEY"): the key goes into a key
   container of its own, named in container, the certificate into a
   memory store with the key's place set. */
HCERTSTORE load_pem(const char *path, char *container, size_t csize, PCCERT_CONTEXT *cert_out,
                    char *why, int size)
{
    DWORD len = 0;
    char *text = (char *)read_cert_file(path, &len, why, size);
    if (!text)
        return nullptr;
    DWORD cert_len = 0, key_len = 0, rsa_len = 0, blob_len = 0;
    BYTE *cert_der = pem_block(text, "CERTIFICATE", &cert_len);
    BYTE *key_der = pem_block(text, "PRIVATE KEY", &key_len);
    bool pkcs8 = key_der != nullptr;
    if (!key_der)
        key_der = pem_block(text, "RSA PRIVATE KEY", &key_len);
    bool encrypted = strstr(text, "ENCRYPTED") != nullptr;
    SecureZeroMemory(text, len);
    free(text);
    HCERTSTORE store = nullptr;
    BYTE *rsa = nullptr, *blob = nullptr;
    HCRYPTPROV prov = 0;
    HCRYPTKEY key = 0;
    PCCERT_CONTEXT cert = nullptr;
    const char *fail = nullptr;
    if (!cert_der)
        fail = "holds no CERTIFICATE block";
    else if (encrypted || !key_der)
        fail = "holds no unencrypted RSA private key (use a PFX file for an encrypted one)";
    if (!fail && pkcs8) {
        /* read here: Wine's crypt32 decodes no PKCS_PRIVATE_KEY_INFO */
        const BYTE *inner = nullptr;
        if (pkcs8_inner(key_der, key_len, &inner, &rsa_len))
            rsa = (BYTE *)inner;
        else
            fail = "holds a private key that is not RSA in PKCS#8";
    } else if (!fail) {
        rsa = key_der;
        rsa_len = key_len;
    }
    if (!fail &&
        !CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, rsa,
                             rsa_len, CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, &blob_len))
        fail = "holds a private key that cannot be read as RSA";
    if (!fail) {
        snprintf(container, csize, "corvane-intake-%lu-%lu", (unsigned long)GetCurrentProcessId(),
                 (unsigned long)GetTickCount());
        if (!CryptAcquireContextA(&prov, container, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES,
                                  CRYPT_NEWKEYSET) ||
            !CryptImportKey(prov, blob, blob_len, 0, 0, &key))
            fail = "has a key this system cannot import";
    }
    if (!fail) {
        cert = CertCreateCertificateContext(X509_ASN_ENCODING, cert_der, cert_len);
        store = cert ? CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr) : nullptr;
        WCHAR wcont[64], wprov[128];
        MultiByteToWideChar(CP_ACP, 0, container, -1, wcont, 64);
        MultiByteToWideChar(CP_ACP, 0, MS_ENH_RSA_AES_PROV_A, -1, wprov, 128);
        CRYPT_KEY_PROV_INFO kpi = {wcont, wprov, PROV_RSA_AES, 0, 0, nullptr, AT_KEYEXCHANGE};
        PCCERT_CONTEXT added = nullptr;
        if (!store ||
            !CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_ALWAYS, &added) ||
            !CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &kpi))
            fail = "holds a certificate that cannot be read";
        if (cert)
            CertFreeCertificateContext(cert);
        cert = added;
    }
    if (key)
        CryptDestroyKey(key);
    if (prov)
        CryptReleaseContext(prov, 0);
    if (blob) {
        SecureZeroMemory(blob, blob_len);
        LocalFree(blob);
    }
    if (key_der) {
        SecureZeroMemory(key_der, key_len);
        free(key_der);
    }
    free(cert_der);
    if (fail) {
        snprintf(why, (size_t)size, "the certificate file %s %s", path, fail);
        if (cert)
            CertFreeCertificateContext(cert);
        if (store)
            CertCloseStore(store, 0);
        if (container[0]) {
            HCRYPTPROV gone = 0;
            CryptAcquireContextA(&gone, container, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES,
                                 CRYPT_DELETEKEYSET);
            container[0] = 0;
        }
        return nullptr;
    }
    *cert_out = cert;
    return store;
}

bool is_pem(const char *path)
{
    size_t n = strlen(path);
    return n > 4 && (_stricmp(path + n - 4, ".pem") == 0 || _stricmp(path + n - 4, ".crt") == 0);
}

PCCERT_CONTEXT find_thumbprint(const char *hex, HCERTSTORE *store_out, char *why, int size)
{
    BYTE want[20];
    int n = 0;
    for (const char *p = hex; *p && n < 41; p++) {
        if (*p == ':' || *p == ' ')
            continue;
        if (!isxdigit((unsigned char)*p))
            break;
        int v = isdigit((unsigned char)*p) ? *p - '0' : tolower((unsigned char)*p) - 'a' + 10;
        if (n < 40)
            want[n / 2] = (BYTE)(n % 2 == 0 ? v << 4 : want[n / 2] | v);
        n++;
    }
    if (n != 40) {
        snprintf(why, (size_t)size, "store:%s is no SHA-1 thumbprint (40 hex digits)", hex);
        return nullptr;
    }
    const DWORD where[] = {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER};
    for (DWORD w : where) {
        HCERTSTORE s =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                          w | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, "MY");
        if (!s)
            continue;
        CRYPT_HASH_BLOB blob = {20, want};
        PCCERT_CONTEXT c = CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH,
                                                      &blob, nullptr);
        if (c) {
            *store_out = s;
            return c;
        }
        CertCloseStore(s, 0);
    }
    snprintf(why, (size_t)size, "no certificate with the thumbprint %s in the MY store", hex);
    return nullptr;
}
} // namespace

tcp_server_cert *tcp_server_cert_load(const char *source, const char *password, int min_version,
                                      char *why, int size)
{
    if (why && size > 0)
        why[0] = 0;
    if (!source || !*source) {
        snprintf(why, (size_t)size, "no certificate named");
        return nullptr;
    }
    HCERTSTORE store = nullptr;
    PCCERT_CONTEXT cert = nullptr;
    char container[64] = "";
    if (strncmp(source, "store:", 6) == 0) {
        cert = find_thumbprint(source + 6, &store, why, size);
    } else if (is_pem(source)) {
        store = load_pem(source, container, sizeof container, &cert, why, size);
    } else if ((store = load_pfx(source, password, why, size)) != nullptr) {
        cert = cert_with_key(store);
        if (!cert)
            snprintf(why, (size_t)size, "the certificate file %s holds no private key", source);
    }
    if (!cert) {
        if (store)
            CertCloseStore(store, 0);
        return nullptr;
    }
    tcp_server_cert *sc = (tcp_server_cert *)calloc(1, sizeof *sc);
    if (!sc) {
        CertFreeCertificateContext(cert);
        CertCloseStore(store, 0);
        snprintf(why, (size_t)size, "out of memory");
        return nullptr;
    }
    sc->store = store;
    sc->cert = cert;
    snprintf(sc->container, sizeof sc->container, "%s", container);
    sc->min_version = min_version >= 13 ? 13 : 12;
    SCHANNEL_CRED cred;
    memset(&cred, 0, sizeof cred);
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.cCreds = 1;
    cred.paCred = &sc->cert;
    cred.grbitEnabledProtocols = sc->min_version >= 13
                                     ? SP_PROT_TLS1_3_SERVER
                                     : SP_PROT_TLS1_2_SERVER | SP_PROT_TLS1_3_SERVER;
    TimeStamp expiry;
    SECURITY_STATUS st =
        AcquireCredentialsHandleA(nullptr, (SEC_CHAR *)UNISP_NAME_A, SECPKG_CRED_INBOUND, nullptr,
                                  &cred, nullptr, nullptr, &sc->cred, &expiry);
    if (st != SEC_E_OK && sc->min_version < 13) {
        /* a Schannel without TLS 1.3 takes 1.2 alone */
        cred.grbitEnabledProtocols = SP_PROT_TLS1_2_SERVER;
        st = AcquireCredentialsHandleA(nullptr, (SEC_CHAR *)UNISP_NAME_A, SECPKG_CRED_INBOUND,
                                       nullptr, &cred, nullptr, nullptr, &sc->cred, &expiry);
    }
    if (st != SEC_E_OK) {
        snprintf(why, (size_t)size,
                 "Schannel does not take the certificate for the server side (status 0x%08lX)",
                 (unsigned long)st);
        tcp_server_cert_free(sc);
        return nullptr;
    }
    /* A Schannel without a server side (Wine's) takes the credentials but
       answers every handshake with "unsupported": ask it once with an
       empty token, so that STARTTLS is not offered in vain. */
    SecBuffer in = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc in_desc = {SECBUFFER_VERSION, 1, &in};
    SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out_desc = {SECBUFFER_VERSION, 1, &out};
    CtxtHandle probe;
    DWORD attrs = 0;
    st = AcceptSecurityContext(&sc->cred, nullptr, &in_desc,
                               ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM, 0, &probe, &out_desc,
                               &attrs, &expiry);
    if (out.pvBuffer)
        FreeContextBuffer(out.pvBuffer);
    if (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED)
        DeleteSecurityContext(&probe);
    if (st == SEC_E_UNSUPPORTED_FUNCTION) {
        snprintf(why, (size_t)size,
                 "this system's Schannel has no TLS server side (AcceptSecurityContext is not "
                 "supported; so under Wine)");
        tcp_server_cert_free(sc);
        return nullptr;
    }
    return sc;
}

void tcp_server_cert_describe(tcp_server_cert *sc, char *out, int size)
{
    if (!out || size <= 0)
        return;
    out[0] = 0;
    if (!sc)
        return;
    char subject[256] = "", issuer[256] = "", until[32] = "";
    CertNameToStrA(X509_ASN_ENCODING, &sc->cert->pCertInfo->Subject, CERT_X500_NAME_STR, subject,
                   sizeof subject);
    CertNameToStrA(X509_ASN_ENCODING, &sc->cert->pCertInfo->Issuer, CERT_X500_NAME_STR, issuer,
                   sizeof issuer);
    SYSTEMTIME t;
    if (FileTimeToSystemTime(&sc->cert->pCertInfo->NotAfter, &t))
        snprintf(until, sizeof until, "%04u-%02u-%02u %02u:%02u UTC", t.wYear, t.wMonth, t.wDay,
                 t.wHour, t.wMinute);
    snprintf(out, (size_t)size, "%s, issued by %s, valid until %s", subject, issuer, until);
}

void tcp_server_cert_free(tcp_server_cert *sc)
{
    if (!sc)
        return;
    if (sc->cred.dwLower || sc->cred.dwUpper)
        FreeCredentialsHandle(&sc->cred);
    if (sc->cert)
        CertFreeCertificateContext(sc->cert);
    if (sc->store)
        CertCloseStore(sc->store, 0);
    if (sc->container[0]) {
        HCRYPTPROV gone = 0;
        CryptAcquireContextA(&gone, sc->container, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES,
                             CRYPT_DELETEKEYSET);
    }
    free(sc);
}

int tcp_accept_tls(tcp_connection *c, tcp_server_cert *sc)
{
    if (!c || !c->open || c->tls || !sc) {
        tcp_fail(c, WSAEINVAL);
        return 0;
    }
    if (c->out_len > 0 && tcp_flush(c) <= 0)
        return 0;
    if (c->in_len - c->in_pos > 0) {
        /* what came after STARTTLS in clear text must not pass for
           protected input */
        tcp_fail(c, TCP_ERR_STARTTLS_INJECTION);
        c->open = 0;
        return 0;
    }
    tcp_tls *t = (tcp_tls *)calloc(1, sizeof *t);
    if (t)
        t->raw = (char *)malloc(TLS_RAW_SIZE);
    if (!t || !t->raw) {
        free(t);
        tcp_fail(c, WSAENOBUFS);
        c->open = 0;
        return 0;
    }
    t->server = true;
    c->tls = t;
    const DWORD flags = ASC_REQ_SEQUENCE_DETECT | ASC_REQ_REPLAY_DETECT | ASC_REQ_CONFIDENTIALITY |
                        ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM;
    step_saved saved = step_begin(c);
    bool ok = false;
    for (;;) {
        int r = sock_recv_some(c, t->raw + t->raw_len, TLS_RAW_SIZE - t->raw_len);
        if (r <= 0)
            break;
        t->raw_len += r;
        SecBuffer in[2];
        in[0] = {(unsigned long)t->raw_len, SECBUFFER_TOKEN, t->raw};
        in[1] = {0, SECBUFFER_EMPTY, nullptr};
        SecBufferDesc in_desc = {SECBUFFER_VERSION, 2, in};
        SecBuffer out[1];
        out[0] = {0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc out_desc = {SECBUFFER_VERSION, 1, out};
        DWORD attrs = 0;
        TimeStamp expiry;
        SECURITY_STATUS st =
            AcceptSecurityContext(&sc->cred, t->have_ctx ? &t->ctx : nullptr, &in_desc, flags, 0,
                                  &t->ctx, &out_desc, &attrs, &expiry);
        if (st == SEC_E_INCOMPLETE_MESSAGE) {
            if (t->raw_len == TLS_RAW_SIZE)
                break;
            continue;
        }
        if (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED)
            t->have_ctx = true;
        if (!send_token(c, &out[0]))
            break;
        if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED) {
            note_status(c, "TLS handshake (server side) failed", st);
            tcp_fail(c, TCP_ERR_TLS_HANDSHAKE);
            break;
        }
        if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
            int extra = (int)in[1].cbBuffer;
            memmove(t->raw, t->raw + t->raw_len - extra, (size_t)extra);
            t->raw_len = extra;
        } else {
            t->raw_len = 0;
        }
        if (st == SEC_E_OK) {
            ok = true;
            break;
        }
    }
    step_restore(c, saved);
    if (ok) {
        SecPkgContext_ConnectionInfo info;
        memset(&info, 0, sizeof info);
        ok = QueryContextAttributesA(&t->ctx, SECPKG_ATTR_STREAM_SIZES, &t->sizes) == SEC_E_OK &&
             QueryContextAttributesA(&t->ctx, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK;
        c->tls_info.version = (info.dwProtocol & SP_PROT_TLS1_3_SERVER) ? 13 : 12;
        if (ok && sc->min_version >= 13 && c->tls_info.version < 13)
            ok = false;
        t->send_buf = ok ? (char *)malloc(TLS_SEND_RECORDS * record_room(t)) : nullptr;
        ok = ok && t->send_buf;
        if (!ok)
            tcp_fail(c, TCP_ERR_TLS_HANDSHAKE);
    }
    if (!ok) {
        tls_release(c);
        c->open = 0;
        return 0;
    }
    c->has_tls_info = 1;
    return 1;
}
