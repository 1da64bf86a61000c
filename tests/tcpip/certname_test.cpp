/*
 * certname_test.cpp - the certificate name match: one table of patterns
 * against server names, and names too long to compare.
 */
#include <gtest/gtest.h>

#include <string>

#include "tcpip/certname.h"

TEST(CertName, PatternsAgainstServerNames)
{
    const struct {
        const char *pattern, *server;
        bool match;
    } cases[] = {
        {"mail.example.org", "mail.example.org", true},
        {"MAIL.Example.ORG.", "mail.example.org.", true},
        {"mail.example.org", "smtp.example.org", false},
        {"*.example.org", "mail.example.org", true},
        {"*.example.org", "a.mail.example.org", false}, /* one label only */
        {"*.example.org", "example.org", false},
        {"*.example.org", ".example.org", false},
        {"*.org", "example.org", false}, /* no wildcard over a top-level domain */
        {"m*.example.org", "mail.example.org", false},
        {"", "", false},
        {"*.", "a.", false},
    };
    for (const auto &c : cases) {
        char name[CERT_NAME_SIZE];
        ASSERT_TRUE(cert_name_normalise(name, sizeof name, c.server));
        EXPECT_EQ(cert_dns_matches(c.pattern, name), c.match) << c.pattern << " / " << c.server;
    }
}

TEST(CertName, NamesThatDoNotFitNeverMatch)
{
    std::string shared(CERT_NAME_SIZE - 1, 'a');
    char name[CERT_NAME_SIZE];
    EXPECT_TRUE(cert_name_normalise(name, sizeof name, shared.c_str()));
    EXPECT_TRUE(cert_dns_matches(shared.c_str(), name));
    /* a cut would make these two equal */
    EXPECT_FALSE(cert_dns_matches((shared + "evil").c_str(), name));
    EXPECT_FALSE(cert_name_normalise(name, sizeof name, (shared + "b").c_str()));
    EXPECT_STREQ(name, "");
}
