/*
 * oauth_login_test.cpp - oauth login leaves no copy of the client secret
 * in the process's memory, whichever way it ends: the heaps are searched
 * for the secret before and after each early return.
 */
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/secret.h"
#include "host/cli/oauth_login.h"
#include "hostfix.h"

namespace
{
/* Occurrences of needle in every block of every heap, busy or free. */
int heap_copies(const std::string &needle)
{
    HANDLE heaps[64];
    DWORD n = GetProcessHeaps(64, heaps);
    int found = 0;
    for (DWORD i = 0; i < n && i < 64; i++) {
        if (!HeapLock(heaps[i]))
            continue;
        PROCESS_HEAP_ENTRY e = {};
        while (HeapWalk(heaps[i], &e)) {
            if (e.wFlags & (PROCESS_HEAP_REGION | PROCESS_HEAP_UNCOMMITTED_RANGE))
                continue;
            const char *p = static_cast<const char *>(e.lpData);
            size_t size = e.cbData;
            for (size_t at = 0; size >= needle.size() && at + needle.size() <= size; at++)
                if (p[at] == needle[0] && std::memcmp(p + at, needle.data(), needle.size()) == 0)
                    found++;
        }
        HeapUnlock(heaps[i]);
    }
    return found;
}

struct OAuthLogin : base_dir_test {
};
} // namespace

TEST_F(OAuthLogin, EveryEarlyReturnWipesTheClientSecret)
{
    /* made at run time, so that no constant holds it whole */
    std::string tail = "oauth-secret-marker-";
    for (char c = 'k'; c < 'w'; c++)
        tail += c;
    std::string secret = "cv-" + tail;
    char stored[4096];
    ASSERT_EQ(protect_secret(secret.c_str(), SECRET_USER, stored, sizeof stored), 1);
    std::fill(secret.begin(), secret.end(), '*');
    const struct {
        const char *name;
        const char *keys;
    } cases[] = {
        {"a provider that does not exist", "SMTP_OAuthProvider : nosuch\n"},
        {"no client id", "SMTP_OAuthProvider : microsoft\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string ini = "[GENERAL]\nMYNAME : example.org\n\n[CorvaneC]\nHost : 127.0.0.1\n" +
                          std::string(c.keys) + "SMTP_OAuthClientSecret : " + stored + "\n";
        ASSERT_TRUE(spit(path("CORVANE.INI"), ini));
        int before = heap_copies(tail);
        EXPECT_EQ(oauth_command(cfg, {"login"}), 2); /* the settings do not allow it */
        EXPECT_LE(heap_copies(tail), before);
    }
}
