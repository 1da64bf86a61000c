/*
 * tcp_tls_test.cpp - TLS of the TCP library against loopback servers made
 * by tls-servers.sh (OpenSSL through Python, certificates from a test CA):
 * which certificates are accepted under which policy, STARTTLS, TLS from
 * the start, close_notify and the Windows Root store.
 */
#include "fixtures/peer.h"
#include "tcpip/tcpip.h"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#ifndef TLS_DIR
#error TLS_DIR must name the folder of tls-servers.sh
#endif

namespace
{
std::string win_path(const std::string &name)
{
    return "Z:" + std::string(TLS_DIR) + "/" + name;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int port_of(const std::string &role)
{
    std::istringstream in(slurp(win_path("ports")));
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, role.size() + 1, role + "=") == 0)
            return atoi(line.c_str() + role.size() + 1);
    }
    return 0;
}

std::string pin_of(const std::string &role)
{
    std::string pin = slurp(win_path(role + ".sha256"));
    while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r'))
        pin.pop_back();
    return pin;
}

struct TcpTls : ::testing::Test {
    int inst = 0;
    tcp_connection *c = nullptr;

    void SetUp() override
    {
        inst = tcp_startup(0, 30);
        ASSERT_GT(inst, 0);
        ASSERT_GT(port_of("good"), 0) << "no servers: " << win_path("ports");
    }
    void TearDown() override
    {
        if (c)
            tcp_close_connection(c);
        tcp_shutdown(inst);
    }
    std::string line()
    {
        char buf[1024];
        int n = tcp_gets(c, buf, sizeof buf);
        return n > 0 ? std::string(buf, (size_t)n) : "<" + std::to_string(n) + ">";
    }
    /* A short session over an established connection, ended by QUIT. */
    void talk(const std::string &greeting)
    {
        if (!greeting.empty()) {
            EXPECT_EQ(line(), greeting);
        }
        EXPECT_GT(tcp_puts(c, "NOOP under TLS\r\n"), 0);
        EXPECT_EQ(line(), "250 NOOP under TLS\r\n");
        EXPECT_GT(tcp_puts(c, "QUIT\r\n"), 0);
        EXPECT_EQ(line(), "221 bye\r\n");
        /* the server's close_notify ends the stream cleanly */
        EXPECT_EQ(line(), "<0>");
        EXPECT_EQ(tcp_get_last_error(c), TCP_ERR_CLOSED);
    }
};

struct cert_case {
    const char *role;
    const char *host;
    int policy;
    const char *value; /* "ca", "pin:ROLE" or a literal */
    int error;         /* 0: accepted */
};

TEST_F(TcpTls, CertificatesUnderEachPolicy)
{
    static const cert_case cases[] = {
        {"good", "localhost", TCP_TLS_CA_FILE, "ca", 0},
        {"good", "LocalHost", TCP_TLS_CA_FILE, "ca", 0},
        {"good", "127.0.0.1", TCP_TLS_CA_FILE, "ca", 0},
        {"good6", "::1", TCP_TLS_CA_FILE, "ca", 0},
        {"good", "localhost", TCP_TLS_VERIFY, nullptr, TCP_ERR_CERT_UNTRUSTED},
        {"wrongname", "localhost", TCP_TLS_CA_FILE, "ca", TCP_ERR_CERT_NAME},
        {"expired", "localhost", TCP_TLS_CA_FILE, "ca", TCP_ERR_CERT_EXPIRED},
        {"unknownca", "localhost", TCP_TLS_CA_FILE, "ca", TCP_ERR_CERT_UNTRUSTED},
        {"expired", "localhost", TCP_TLS_VERIFY, nullptr, TCP_ERR_CERT_UNTRUSTED},
        {"good", "localhost", TCP_TLS_PIN, "pin:good", 0},
        /* a pinned certificate stands for itself: name and issuer aside */
        {"wrongname", "localhost", TCP_TLS_PIN, "pin:wrongname", 0},
        {"unknownca", "localhost", TCP_TLS_PIN, "pin:good", TCP_ERR_CERT_PIN},
        {"good", "localhost", TCP_TLS_PIN,
         "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:"
         "dd:ee:ff",
         TCP_ERR_CERT_PIN},
        {"wrongname", "localhost", TCP_TLS_NO_VERIFY, nullptr, 0},
    };
    for (const cert_case &k : cases) {
        SCOPED_TRACE(std::string(k.role) + " as " + k.host + " policy " + std::to_string(k.policy));
        std::string value = !k.value                           ? ""
                            : strcmp(k.value, "ca") == 0       ? win_path("ca.crt")
                            : strncmp(k.value, "pin:", 4) == 0 ? pin_of(k.value + 4)
                                                               : k.value;
        ASSERT_EQ(tcp_set_tls_policy(inst, k.policy, k.value ? value.c_str() : nullptr), 1);
        c = tcp_new(inst, 1, 0, 0);
        ASSERT_NE(c, nullptr);
        int r = tcp_open_secure_connection(k.host, port_of(k.role), c, 0, 0);
        /* What the handshake showed of the certificate, also when refused. */
        tcp_tls_info info;
        ASSERT_EQ(tcp_get_tls_info(k.error ? nullptr : c, &info), 1);
        EXPECT_EQ(info.version, 12);
        EXPECT_EQ(info.verdict, k.error);
        EXPECT_EQ(info.policy, k.policy);
        /* the IPv6 listener serves the good certificate */
        std::string cert = strcmp(k.role, "good6") == 0 ? "good" : k.role;
        EXPECT_EQ(std::string(info.subject), "CN=" + cert);
        EXPECT_NE(std::string(info.issuer).find("Corvane test "), std::string::npos) << info.issuer;
        EXPECT_EQ(strlen(info.not_after), 20u) << info.not_after;
        std::string hex;
        for (const char *p = info.sha256; *p; p++)
            if (*p != ':')
                hex += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
        std::string want;
        for (char ch : pin_of(cert))
            if (ch != ':')
                want += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(hex, want);
        EXPECT_EQ(strlen(info.sha256), 95u);
        if (k.error == 0) {
            ASSERT_NE(r, -1) << std::hex << tcp_get_last_error(c);
            talk(std::string("220 ") + (strcmp(k.role, "good6") == 0 ? "good" : k.role) +
                 " ready\r\n");
            tcp_close_connection(c);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(tcp_get_last_error(c), k.error);
            EXPECT_EQ(tcp_get_last_error(nullptr), k.error);
            tcp_dispose(c);
        }
        c = nullptr;
    }
}

/* Closing a TLS connection answers the server's close_notify with ours:
   the server notes each QUIT session as "clean" or "dirty". */
TEST_F(TcpTls, CloseSendsCloseNotify)
{
    auto cleans = [] {
        std::string log = slurp(win_path("closes.log"));
        int n = 0;
        for (size_t at = log.find("clean"); at != std::string::npos; at = log.find("clean", at + 1))
            n++;
        return n;
    };
    int before = cleans();
    ASSERT_EQ(tcp_set_tls_policy(inst, TCP_TLS_CA_FILE, win_path("ca.crt").c_str()), 1);
    c = tcp_new(inst, 1, 0, 0);
    ASSERT_NE(tcp_open_secure_connection("localhost", port_of("good"), c, 0, 0), -1);
    talk("220 good ready\r\n");
    tcp_close_connection(c);
    c = nullptr;
    for (int i = 0; i < 100 && cleans() == before; i++)
        Sleep(20);
    EXPECT_EQ(cleans(), before + 1);
}

/* Turning verification off is never silent: each connection that relies
   on it says so in its transcript. */
TEST_F(TcpTls, NoVerificationIsWrittenToTheTranscript)
{
    char tmp[MAX_PATH], dir[MAX_PATH];
    GetTempPathA(sizeof tmp, tmp);
    snprintf(dir, sizeof dir, "%scvtls-%lu", tmp, GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryA(dir, nullptr));
    tcp_set_global_logging(inst, dir, "CV", 1);
    ASSERT_EQ(tcp_set_tls_policy(inst, TCP_TLS_NO_VERIFY, nullptr), 1);
    for (int i = 0; i < 2; i++) {
        c = tcp_new(inst, 1, 0, 0);
        ASSERT_NE(tcp_open_secure_connection("localhost", port_of("unknownca"), c, 0, 0), -1);
        talk("220 unknownca ready\r\n");
        tcp_close_connection(c);
        c = nullptr;
    }
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((std::string(dir) + "\\CV*").c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int files = 0;
    do {
        std::string path = std::string(dir) + "\\" + fd.cFileName;
        EXPECT_NE(slurp(path).find("certificate NOT verified"), std::string::npos);
        DeleteFileA(path.c_str());
        files++;
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    RemoveDirectoryA(dir);
    EXPECT_EQ(files, 2);
}

/* TLS 1.3 is offered where Schannel has it, 1.2 stays the floor: a server
   of 1.2 alone and one of both are served, and one of 1.3 alone either
   gets 1.3 or a clean refusal (Wine 8 has no 1.3), never a hang. */
TEST_F(TcpTls, OffersTls13WhereSchannelHasItAndKeeps12)
{
    ASSERT_EQ(tcp_set_tls_policy(inst, TCP_TLS_CA_FILE, win_path("ca.crt").c_str()), 1);
    int newest = 0;
    for (const char *role : {"tls12", "good", "tls13"}) {
        SCOPED_TRACE(role);
        c = tcp_new(inst, 1, 0, 0);
        ASSERT_NE(c, nullptr);
        int r = tcp_open_secure_connection("localhost", port_of(role), c, 0, 0);
        tcp_tls_info info;
        if (strcmp(role, "tls13") == 0 && r == -1) {
            EXPECT_NE(tcp_get_last_error(c), 0);
            EXPECT_EQ(newest, 12) << "1.3 was had with a server of both";
            printf("this Schannel negotiates TLS 1.2 at most (a TLS 1.3-only server refused)\n");
        } else {
            ASSERT_NE(r, -1);
            ASSERT_EQ(tcp_get_tls_info(c, &info), 1);
            EXPECT_EQ(info.version, strcmp(role, "tls12") == 0   ? 12
                                    : strcmp(role, "tls13") == 0 ? 13
                                                                 : info.version);
            EXPECT_TRUE(info.version == 12 || info.version == 13);
            if (strcmp(role, "good") == 0)
                newest = info.version;
            printf("%s: TLS 1.%d\n", role, info.version % 10);
            talk("220 good ready\r\n");
        }
        tcp_close_connection(c);
        c = nullptr;
    }
}

TEST_F(TcpTls, PolicyValuesAreChecked)
{
    EXPECT_EQ(tcp_set_tls_policy(inst, TCP_TLS_PIN, "abc"), 0);
    EXPECT_EQ(tcp_set_tls_policy(inst, TCP_TLS_PIN, nullptr), 0);
    EXPECT_EQ(tcp_set_tls_policy(inst, TCP_TLS_CA_FILE, ""), 0);
    EXPECT_EQ(tcp_set_tls_policy(inst, 9, "x"), 0);
    EXPECT_EQ(tcp_set_tls_policy(inst + 100, TCP_TLS_VERIFY, nullptr), 0);
    /* a CA file that holds no certificate trusts nothing */
    ASSERT_EQ(tcp_set_tls_policy(inst, TCP_TLS_CA_FILE, win_path("good.key").c_str()), 1);
    c = tcp_new(inst, 1, 0, 0);
    EXPECT_EQ(tcp_open_secure_connection("localhost", port_of("good"), c, 0, 0), -1);
    EXPECT_EQ(tcp_get_last_error(c), TCP_ERR_CERT_UNTRUSTED);
    tcp_dispose(c);
    c = nullptr;
}

TEST_F(TcpTls, StarttlsUpgradesAndChecksTheGivenName)
{
    ASSERT_EQ(tcp_set_tls_policy(inst, TCP_TLS_CA_FILE, win_path("ca.crt").c_str()), 1);
    struct {
        const char *name;
        int error;
    } cases[] = {{"localhost", 0}, {"LOCALHOST.", 0}, {"mail.other.example", TCP_ERR_CERT_NAME}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.name);
        c = tcp_new(inst, 1, 0, 0);
        ASSERT_NE(tcp_open_connection("127.0.0.1", port_of("starttls"), c), -1);
        EXPECT_EQ(line(), "220 starttls ready\r\n");
        tcp_puts(c, "STARTTLS\r\n");
        EXPECT_EQ(line(), "220 go ahead\r\n");
        int r = tcp_starttls(c, 0, k.name, 1024);
        if (k.error == 0) {
            ASSERT_EQ(r, 1) << std::hex << tcp_get_last_error(c);
            talk("");
        } else {
            EXPECT_LT(r, 1);
            EXPECT_EQ(tcp_get_last_error(c), k.error);
            /* no clear-text fallback on a connection whose upgrade failed */
            EXPECT_LE(tcp_puts(c, "NOOP\r\n"), 0);
        }
        tcp_close_connection(c);
        c = nullptr;
    }
}

/* The default policy trusts the Windows Root store: without the test CA
   in the user's Root store the good server fails, with it it passes. */
TEST_F(TcpTls, WindowsRootStoreIsTheDefaultTrust)
{
    c = tcp_new(inst, 1, 0, 0);
    EXPECT_EQ(tcp_open_secure_connection("localhost", port_of("good"), c, 0, 0), -1);
    EXPECT_EQ(tcp_get_last_error(c), TCP_ERR_CERT_UNTRUSTED);
    tcp_dispose(c);
    c = nullptr;

    std::string pem = slurp(win_path("ca.crt"));
    BYTE der[8192];
    DWORD der_len = sizeof der;
    ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), (DWORD)pem.size(), CRYPT_STRING_BASE64HEADER, der,
                                     &der_len, nullptr, nullptr));
    /* Wine writes the store to the registry when it is closed */
    auto open_root = [] {
        return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                             CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    };
    HCERTSTORE root = open_root();
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der, der_len,
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(root, 0);

    c = tcp_new(inst, 1, 0, 0);
    int r = tcp_open_secure_connection("localhost", port_of("good"), c, 0, 0);
    int error = tcp_get_last_error(c);
    if (r != -1)
        talk("220 good ready\r\n");
    tcp_close_connection(c);
    c = nullptr;

    root = open_root();
    ASSERT_NE(root, nullptr);
    PCCERT_CONTEXT ours = CertCreateCertificateContext(X509_ASN_ENCODING, der, der_len);
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, ours, nullptr);
    CertFreeCertificateContext(ours);
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(CertDeleteCertificateFromStore(found));
    CertCloseStore(root, 0);
    EXPECT_NE(r, -1) << std::hex << error;
}
} // namespace

namespace
{
/* The scripted peer's TLS side, as the STARTTLS tests of other modules use
   it: greeting, STARTTLS, handshake, lines under TLS, a drop under TLS. */
TEST_F(TcpTls, ScriptedPeerSpeaksTls)
{
    peer_set_tls_helper(peer_read_port(win_path("ports").c_str(), "terminator"));
    static const peer_step script[] = {{PEER_SEND, "220 peer\r\n"},
                                       {PEER_EXPECT, "STARTTLS"},
                                       {PEER_SEND, "220 go ahead\r\n"},
                                       {PEER_TLS},
                                       {PEER_EXPECT, "EHLO me"},
                                       {PEER_SEND, "250-secure\r\n250 OK\r\n"},
                                       {PEER_EXPECT_PREFIX, "AUTH PLAIN "},
                                       {PEER_DROP_421},
                                       {PEER_END}};
    peer *p = peer_start(script);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(tcp_set_tls_policy(inst, TCP_TLS_CA_FILE, win_path("ca.crt").c_str()), 1);
    c = tcp_new(inst, 1, 0, 0);
    ASSERT_NE(tcp_open_connection("localhost", peer_port(p), c), -1);
    EXPECT_EQ(line(), "220 peer\r\n");
    tcp_puts(c, "STARTTLS\r\n");
    EXPECT_EQ(line(), "220 go ahead\r\n");
    EXPECT_EQ(tcp_starttls(c, 0, "localhost", 1024), 1) << std::hex << tcp_get_last_error(c);
    tcp_puts(c, "EHLO me\r\n");
    EXPECT_EQ(line(), "250-secure\r\n");
    EXPECT_EQ(line(), "250 OK\r\n");
    tcp_puts(c, "AUTH PLAIN AGEAYg==\r\n");
    EXPECT_EQ(line(), "421 closing\r\n");
    EXPECT_EQ(line(), "<0>");
    tcp_close_connection(c);
    c = nullptr;
    EXPECT_TRUE(peer_wait(p)) << peer_error(p);
    EXPECT_EQ(peer_transcript(p), "STARTTLS\r\nEHLO me\r\nAUTH PLAIN AGEAYg==\r\n");
    peer_stop(p);
}
} // namespace
