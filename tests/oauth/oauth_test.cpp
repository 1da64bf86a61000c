/*
 * oauth_test.cpp - the pure half of OAuth login: the SASL texts of both
 * mechanisms against published examples, provider presets, form
 * encoding, endpoint answers and token lifetimes.
 */
#include "oauth/oauth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "host/services/base64.h"

namespace
{
std::string b64(const char *data, int n)
{
    std::string out(b64_encoded_size(static_cast<size_t>(n)) + 1, '\0');
    out.resize(b64_encode(&out[0], data, static_cast<size_t>(n)));
    return out;
}
} // namespace

TEST(OAuthSasl, BothInitialResponsesMatchThePublishedExamples)
{
    char text[512];
    int n = xoauth2_text(text, sizeof text, "someuser@example.com",
                         "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg");
    EXPECT_EQ(b64(text, n), "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbV"
                            "RjMk52YjNSbGNrQmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==");
    n = oauthbearer_text(text, sizeof text, "user@example.com", "server.example.com", 143,
                         "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==");
    EXPECT_EQ(b64(text, n), "bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9"
                            "MTQzAWF1dGg9QmVhcmVyIHZGOWRmdDRxbVRjMk52YjNSbGNrQmhiSFJoZG1semRHRXVZ"
                            "Mjl0Q2c9PQEB");
}

TEST(OAuthSasl, EscapesTheGs2NameAndRefusesWhatCannotBeSent)
{
    char text[128];
    int n = oauthbearer_text(text, sizeof text, "a,b=c", "h", 587, "t");
    EXPECT_EQ(std::string(text, static_cast<size_t>(n)), "n,a=a=2Cb=3Dc,\x01host=h\x01port=587\x01"
                                                         "auth=Bearer t\x01\x01");
    EXPECT_EQ(xoauth2_text(text, sizeof text, "u\x01", "t"), 0) << "^A would end the field";
    EXPECT_EQ(oauthbearer_text(text, sizeof text, "u", "h", 1, "t\x01x"), 0);
    std::string long_token(200, 'x');
    EXPECT_EQ(xoauth2_text(text, sizeof text, "u", long_token.c_str()), 0);
    EXPECT_STREQ(text, "");
}

TEST(OAuthEndpoints, PresetsAndExplicitValues)
{
    const struct {
        const char *provider, *tenant, *url, *device, *scope;
        bool delegated, ok;
        const char *want_url, *want_scope;
    } cases[] = {
        {"microsoft", "contoso.onmicrosoft.com", "", "", "", false, true,
         "https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/token",
         "https://outlook.office365.com/.default"},
        {"Microsoft", "", "", "", "", true, true,
         "https://login.microsoftonline.com/organizations/oauth2/v2.0/token",
         "https://outlook.office.com/SMTP.Send offline_access"},
        {"microsoft", "", "", "", "", false, false, "", ""},
        {"microsoft", "a/b", "", "", "", false, false, "", ""},
        {"google", "", "", "", "", true, true, "https://oauth2.googleapis.com/token",
         "https://mail.google.com/"},
        {"", "", "https://127.0.0.1:8443/token", "", "smtp", false, true,
         "https://127.0.0.1:8443/token", "smtp"},
        {"google", "", "https://idp.example/t", "", "s", true, true, "https://idp.example/t", "s"},
        {"", "", "", "", "", false, false, "", ""},
        {"yahoo", "", "https://x/t", "", "", false, false, "", ""},
        {"", "", "http://127.0.0.1/token", "", "", false, false, "", ""},
        {"", "", "https://x/t", "http://x/d", "", true, false, "", ""},
    };
    for (const auto &c : cases) {
        oauth_endpoints e;
        char why[128];
        int ok = oauth_resolve(&e, c.provider, c.tenant, c.url, c.device, c.scope, c.delegated, why,
                               sizeof why);
        EXPECT_EQ(ok == 1, c.ok) << c.provider << " " << c.url << ": " << why;
        if (ok) {
            EXPECT_STREQ(e.token_url, c.want_url);
            EXPECT_STREQ(e.scope, c.want_scope);
        } else {
            EXPECT_STRNE(why, "");
        }
    }
}

TEST(OAuthForm, EncodesValuesAndRefusesWhatDoesNotFit)
{
    char form[64];
    size_t len = 0;
    ASSERT_TRUE(oauth_form_add(form, sizeof form, &len, "grant_type", "client_credentials"));
    ASSERT_TRUE(oauth_form_add(form, sizeof form, &len, "scope", "a b&c=d/\xc3\xa9~"));
    EXPECT_STREQ(form, "grant_type=client_credentials&scope=a+b%26c%3Dd%2F%C3%A9~");
    EXPECT_EQ(len, std::strlen(form));
    EXPECT_FALSE(oauth_form_add(form, sizeof form, &len, "x", std::string(40, 'y').c_str()));
    EXPECT_STREQ(form, "");
    EXPECT_EQ(len, 0u);
}

TEST(OAuthAnswer, ReadsTokenDeviceAndErrorAnswers)
{
    auto a = std::make_unique<oauth_answer>();
    std::string ok = R"({"token_type":"Bearer","expires_in":"3599","access_token":"at-1",)"
                     R"("refresh_token":"rt-2","scope":"x"})";
    ASSERT_TRUE(oauth_read_answer(a.get(), ok.data(), ok.size()));
    EXPECT_STREQ(a->access_token, "at-1");
    EXPECT_STREQ(a->refresh_token, "rt-2");
    EXPECT_EQ(a->expires_in, 3599);
    std::string device = R"({"device_code":"dc","user_code":"WDJB-MJHT",)"
                         R"("verification_url":"https://x/device","expires_in":900,"interval":5})";
    ASSERT_TRUE(oauth_read_answer(a.get(), device.data(), device.size()));
    EXPECT_STREQ(a->access_token, "") << "nothing is left over from the last answer";
    EXPECT_STREQ(a->user_code, "WDJB-MJHT");
    EXPECT_STREQ(a->verification_uri, "https://x/device");
    EXPECT_EQ(a->interval, 5);
    std::string err = R"({"error":"slow_down","error_description":"later"})";
    ASSERT_TRUE(oauth_read_answer(a.get(), err.data(), err.size()));
    EXPECT_STREQ(a->error, "slow_down");
    EXPECT_STREQ(a->error_description, "later");
    for (const char *bad : {"<html>", "[]", "{\"access_token\":\"x\""})
        EXPECT_FALSE(oauth_read_answer(a.get(), bad, std::strlen(bad))) << bad;
}

TEST(OAuthAnswer, ErrorChallengeStatus)
{
    char status[16];
    std::string google =
        R"({"status":"401","schemes":"bearer","scope":"https://mail.google.com/"})";
    ASSERT_TRUE(oauth_error_status(google.data(), google.size(), status, sizeof status));
    EXPECT_STREQ(status, "401");
    std::string number = R"({"status":400})";
    ASSERT_TRUE(oauth_error_status(number.data(), number.size(), status, sizeof status));
    EXPECT_STREQ(status, "400");
    EXPECT_FALSE(oauth_error_status("not json", 8, status, sizeof status));
    EXPECT_STREQ(status, "");
}

TEST(OAuthLifetime, UsableALittleLessThanGiven)
{
    const struct {
        long given, usable;
    } cases[] = {{3600, 3540}, {600, 540}, {599, 540}, {60, 54}, {2, 2}, {0, 3540}, {-5, 3540}};
    for (const auto &c : cases)
        EXPECT_EQ(oauth_usable_seconds(c.given), c.usable) << c.given;
}
