/*
 * signin_test.cpp - the pure parts of the browser sign-in and of client
 * assertions: SHA-256 against published and boundary vectors, base64url,
 * the PKCE example of RFC 7636, the authorization address, reading the
 * redirect, and a client assertion's header and claims.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "host/services/base64.h"
#include "oauth/authcode.h"
#include "oauth/jwt.h"
#include "oauth/sha256.h"

namespace
{
std::string hex(const unsigned char *d, size_t n)
{
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(two, sizeof two, "%02x", d[i]);
        s += two;
    }
    return s;
}

std::string digest_of(const std::string &data)
{
    unsigned char d[SHA256_SIZE];
    sha256(data.data(), data.size(), d);
    return hex(d, sizeof d);
}

/* base64url back to bytes through the standard alphabet */
std::string from_b64url(std::string t)
{
    for (char &c : t)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (t.size() % 4)
        t += '=';
    std::string out(t.size(), '\0');
    long n = b64_decode(&out[0], t.c_str());
    EXPECT_GE(n, 0) << t;
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}
} // namespace

TEST(Sha256, PublishedVectorsAndEveryPaddingBoundary)
{
    EXPECT_EQ(digest_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(digest_of(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    /* lengths around the 56-byte limit of the last block, from another implementation */
    const struct {
        size_t n;
        const char *want;
    } cases[] = {
        {55, "576a1bf8d4478657e6dc4af9398544765c2a92cde28478b019235cfed315fc09"},
        {56, "9b20501dfd1d99161c257950f3444f3e49230c351c5c8e0943ef369f85f5205d"},
        {63, "30b345906b493f06f69444b6521113511c242f30e29840462950035043682f1e"},
        {64, "d8bc63b4fc1156e5e7d95a418b9bf54cd3174bedbc2db40f74895349b229b3c0"},
        {65, "1ee23b0fbcaecc1aff4a9e8f1645f35ab2c8e13609cd73b68df8b5e3f63ce073"},
        {119, "7a6589821178918ca8d9edaba5abfc1e9b2669564f4469b66885379c1530b2c8"},
        {120, "655250427d56b1b0eeb8497d21428704273458a01772d6881b65c0abac0f8a98"},
    };
    for (const auto &c : cases) {
        std::string data;
        for (size_t i = 0; i < c.n; i++)
            data += static_cast<char>((i * 7) & 255);
        EXPECT_EQ(digest_of(data), c.want) << c.n;
    }
}

TEST(Base64url, NoPaddingUrlAlphabetAndBounds)
{
    char out[16];
    const struct {
        const char *in, *want;
    } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
    for (const auto &c : cases) {
        EXPECT_EQ(b64url_encode(out, sizeof out, c.in, std::strlen(c.in)), std::strlen(c.want));
        EXPECT_STREQ(out, c.want);
    }
    EXPECT_EQ(b64url_encode(out, 4, "foo", 3), 0u) << "four characters and the NUL need 5";
    EXPECT_STREQ(out, "");
    EXPECT_EQ(b64url_encode(out, 5, "foo", 3), 4u);
}

TEST(Pkce, TheExampleOfTheRfcAndTheVerifierLength)
{
    /* RFC 7636 appendix B */
    const unsigned char random[32] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                      125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                      191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
    char verifier[PKCE_TEXT_SIZE], challenge[PKCE_TEXT_SIZE];
    ASSERT_EQ(pkce_verifier(verifier, sizeof verifier, random, sizeof random), 43u);
    EXPECT_STREQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    ASSERT_EQ(pkce_challenge(challenge, sizeof challenge, verifier), 43u);
    EXPECT_STREQ(challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    EXPECT_EQ(pkce_verifier(verifier, sizeof verifier, random, 31), 0u) << "under 43 characters";
}

TEST(Authorize, TheAddressCarriesEveryParameterEncoded)
{
    authorize_request r = {"https://idp.example/authorize",
                           "cv-client",
                           "http://127.0.0.1:50123/",
                           "https://mail.google.com/ offline",
                           "st-1",
                           "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",
                           true};
    char out[1024];
    size_t n = authorize_address(out, sizeof out, &r);
    EXPECT_STREQ(out, "https://idp.example/authorize?response_type=code&client_id=cv-client"
                      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A50123%2F"
                      "&scope=https%3A%2F%2Fmail.google.com%2F+offline&state=st-1"
                      "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
                      "&code_challenge_method=S256&access_type=offline&prompt=consent");
    EXPECT_EQ(n, std::strlen(out));
    r.authorize_url = "https://idp.example/a?tenant=x";
    r.offline = false;
    ASSERT_GT(authorize_address(out, sizeof out, &r), 0u);
    EXPECT_NE(std::strstr(out, "/a?tenant=x&response_type=code&"), nullptr) << out;
    EXPECT_EQ(std::strstr(out, "access_type"), nullptr);
    EXPECT_EQ(authorize_address(out, 100, &r), 0u);
    EXPECT_STREQ(out, "");
}

TEST(Authorize, PresetEndpointsAndTheSettingThatOverridesThem)
{
    const struct {
        const char *provider, *tenant, *setting;
        bool ok;
        const char *want;
    } cases[] = {
        {"google", "", "", true, "https://accounts.google.com/o/oauth2/v2/auth"},
        {"microsoft", "contoso.example", "", true,
         "https://login.microsoftonline.com/contoso.example/oauth2/v2.0/authorize"},
        {"microsoft", "", "", true,
         "https://login.microsoftonline.com/organizations/oauth2/v2.0/authorize"},
        {"google", "", "https://127.0.0.1:9/authorize", true, "https://127.0.0.1:9/authorize"},
        {"", "", "", false, ""},
        {"google", "", "http://127.0.0.1:9/authorize", false, ""},
    };
    for (const auto &c : cases) {
        oauth_endpoints e;
        char why[128] = "";
        ASSERT_TRUE(oauth_resolve(&e, c.provider, c.tenant, c.provider[0] ? "" : "https://x/t", "",
                                  "", true, why, sizeof why))
            << why;
        EXPECT_EQ(oauth_use_authorize(&e, c.setting, why, sizeof why) == 1, c.ok) << c.setting;
        if (c.ok)
            EXPECT_STREQ(e.authorize_url, c.want);
        else
            EXPECT_STRNE(why, "");
    }
    EXPECT_TRUE(oauth_prefers_browser("Google"));
    EXPECT_FALSE(oauth_prefers_browser("microsoft"));
    EXPECT_FALSE(oauth_prefers_browser("googlex"));
    EXPECT_FALSE(oauth_prefers_browser(""));
}

TEST(Redirect, RequestsTheListenerMeets)
{
    const struct {
        const char *request;
        redirect_kind kind;
        const char *code, *state, *error;
    } cases[] = {
        {"GET /?code=c%2F1+x&state=s1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", REDIRECT_ANSWER,
         "c/1 x", "s1", ""},
        {"GET /?state=s1&scope=a&code=abc HTTP/1.1\r\n", REDIRECT_ANSWER, "abc", "s1", ""},
        {"GET /?error=access_denied&error_description=no+way&state=s HTTP/1.0\r\n", REDIRECT_ANSWER,
         "", "s", "access_denied"},
        {"GET /favicon.ico HTTP/1.1\r\n", REDIRECT_OTHER, "", "", ""},
        {"GET /?x=1 HTTP/1.1\r\n", REDIRECT_OTHER, "", "", ""},
        {"GET / HTTP/1.1\r\n", REDIRECT_OTHER, "", "", ""},
        {"POST /?code=a&state=s HTTP/1.1\r\n", REDIRECT_OTHER, "", "", ""},
        {"GET /cb?code=a&state=s HTTP/1.1\r\n", REDIRECT_OTHER, "", "", ""},
        {"GET /?code=a&code=b&state=s HTTP/1.1\r\n", REDIRECT_MALFORMED, "", "", ""},
        {"GET /?code=a%0d%0aX&state=s HTTP/1.1\r\n", REDIRECT_MALFORMED, "", "", ""},
        {"GET /?code=a%2&state=s HTTP/1.1\r\n", REDIRECT_MALFORMED, "", "", ""},
        {"GET /?code&state=s HTTP/1.1\r\n", REDIRECT_MALFORMED, "", "", ""},
        {"GET /?code=a&state=s\r\n", REDIRECT_MALFORMED, "", "", ""},
        {"\x16\x03\x01\x02", REDIRECT_MALFORMED, "", "", ""},
        {"", REDIRECT_MALFORMED, "", "", ""},
    };
    auto a = std::make_unique<redirect_answer>();
    for (const auto &c : cases) {
        EXPECT_EQ(read_redirect(a.get(), c.request, std::strlen(c.request)), c.kind) << c.request;
        EXPECT_STREQ(a->code, c.code) << c.request;
        EXPECT_STREQ(a->state, c.state) << c.request;
        EXPECT_STREQ(a->error, c.error) << c.request;
    }
    std::string long_state = "GET /?code=a&state=" + std::string(200, 's') + " HTTP/1.1\r\n";
    EXPECT_EQ(read_redirect(a.get(), long_state.data(), long_state.size()), REDIRECT_MALFORMED);
    /* the request line ends at the buffer's end even without a NUL */
    const char cut[] = "GET /?code=abc&state=s HTTP/1.1XXXX";
    EXPECT_EQ(read_redirect(a.get(), cut, sizeof cut - 5), REDIRECT_ANSWER);
    EXPECT_STREQ(a->code, "abc");
}

TEST(ClientAssertion, HeaderClaimsAndSignatureParts)
{
    unsigned char thumb[JWT_THUMBPRINT_SIZE];
    for (int i = 0; i < JWT_THUMBPRINT_SIZE; i++)
        thumb[i] = static_cast<unsigned char>(0xF0 + i);
    jwt_claims c = {"cv-\"client\\", "https://127.0.0.1:1/t", "j-1", 1798761600, 600};
    char jwt[JWT_ASSERTION_SIZE];
    size_t n = jwt_signing_input(jwt, sizeof jwt, thumb, &c);
    ASSERT_GT(n, 0u);
    std::string text(jwt, n);
    size_t dot = text.find('.');
    ASSERT_NE(dot, std::string::npos);
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos) << text;
    EXPECT_EQ(from_b64url(text.substr(0, dot)),
              "{\"alg\":\"RS256\",\"typ\":\"JWT\",\"x5t\":\"8PHy8_T19vf4-fr7_P3-_wABAgM\"}");
    EXPECT_EQ(from_b64url(text.substr(dot + 1)),
              "{\"aud\":\"https://127.0.0.1:1/t\",\"iss\":\"cv-\\\"client\\\\\","
              "\"sub\":\"cv-\\\"client\\\\\",\"jti\":\"j-1\",\"nbf\":1798761600,"
              "\"exp\":1798762200}");
    const unsigned char sig[3] = {1, 2, 3};
    size_t m = jwt_append_signature(jwt, sizeof jwt, n, sig, sizeof sig);
    EXPECT_EQ(m, n + 5);
    EXPECT_EQ(std::string(jwt + n), ".AQID");
    EXPECT_EQ(jwt_append_signature(jwt, n + 4, n, sig, sizeof sig), 0u);
    EXPECT_STREQ(jwt, "");
    EXPECT_EQ(jwt_signing_input(jwt, 64, thumb, &c), 0u);
}
