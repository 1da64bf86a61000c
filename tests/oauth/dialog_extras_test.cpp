/*
 * dialog_extras_test.cpp - what our host offers the configuration dialog
 * through the extras: [GENERAL] CAFILE and PIN shown, checked and written,
 * and the device sign-in against the test OAuth endpoint, handing the
 * refresh token back without storing or printing it.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "host/services/services.h"
#include "hostfix.h"

namespace
{
std::string wine_path(const std::string &unix_path)
{
    std::string p = "Z:" + unix_path;
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

const std::string k_dir = wine_path(OAUTH_SERVER_DIR);
const char PIN64[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

int token_port()
{
    std::ifstream f(k_dir + "\\ports");
    for (std::string l; std::getline(f, l);)
        if (l.rfind("token=", 0) == 0)
            return atoi(l.c_str() + 6);
    return 0;
}

struct DialogExtras : base_dir_test {
    cvx_table t = {};
    void SetUp() override
    {
        base_dir_test::SetUp();
        host_build_extras(&t);
    }
    std::string get(const char *key)
    {
        char out[300];
        return t.general_get(key, out, sizeof out) < 0 ? "<none>" : out;
    }
};

struct shown {
    std::string address, code;
};
void CV_CDECL on_show(void *context, const char *address, const char *code)
{
    auto *s = static_cast<shown *>(context);
    s->address = address;
    s->code = code;
}
} // namespace

TEST_F(DialogExtras, CafileAndPinAreCheckedWrittenAndUsedOtherKeysAreNot)
{
    ASSERT_TRUE(spit(path("ca.pem"), "not read here\n"));
    const struct {
        const char *key, *value;
        int apply, answer;
        const char *told; /* part of the reason, for a refusal */
    } cases[] = {
        {"PIN", PIN64, 0, 1, ""},
        {"PIN", "12:34", 1, 0, "not a SHA-256 fingerprint"},
        {"CAFILE", "missing.pem", 1, 0, "names no readable file"},
        {"MYNAME", "other.example", 1, 0, "does not set this key"},
        {"CAFILE", "ca.pem", 1, 1, ""},
        {"PIN", PIN64, 1, 1, ""},
        {"PIN", "", 1, 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        std::string before = slurp(path("CORVANE.INI"));
        char why[256] = "x";
        EXPECT_EQ(c.answer, t.general_set(c.key, c.value, c.apply, why, sizeof why));
        EXPECT_NE(nullptr, strstr(why, c.told)) << why;
        if (c.answer && c.apply)
            EXPECT_EQ(c.value, get(c.key));
        else
            EXPECT_EQ(before, slurp(path("CORVANE.INI"))) << "left as it was";
    }
    EXPECT_EQ(path("ca.pem"), cfg.ca_file) << "used from now on, made absolute";
    EXPECT_EQ("", cfg.pin);
    EXPECT_EQ("<none>", get("MYNAME")) << "only the keys the dialog shows";
    char why[256];
    host_config reread = host_config();
    ASSERT_TRUE(host_set_base(reread, base.c_str()));
    ASSERT_TRUE(host_load_config(reread, why, sizeof why)) << why;
    EXPECT_EQ(path("ca.pem"), reread.ca_file);
}

TEST_F(DialogExtras, DeviceSignInHandsTheTokenBackAndStoresNothing)
{
    int port = token_port();
    ASSERT_NE(0, port);
    cfg.ca_file = k_dir + "\\ca.crt";
    std::string url = "https://127.0.0.1:" + std::to_string(port);
    std::string token_url = url + "/token", device_url = url + "/device";
    std::string ini = slurp(path("CORVANE.INI"));
    const struct {
        const char *name, *client;
        bool cancel;
        int answer;
        const char *told;
    } cases[] = {
        {"signed in", "cv-client", false, 1, ""},
        {"a client the provider does not know", "stranger", false, 0, "HTTP 400"},
        {"cancelled while it waits", "cv-client", true, 0, "cancelled"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        shown s;
        volatile long cancel = c.cancel ? 1 : 0;
        char token[4096] = "", why[300] = "";
        cvx_sign_in r = {};
        r.provider = "";
        r.tenant = "";
        r.client_id = c.client;
        r.token_url = token_url.c_str();
        r.device_url = device_url.c_str();
        r.scope = "smtp offline_access";
        r.show = &on_show;
        r.context = &s;
        r.cancel = &cancel;
        r.refresh_token = token;
        r.refresh_token_size = sizeof token;
        r.why = why;
        r.why_size = sizeof why;
        EXPECT_EQ(c.answer, t.sign_in(&r)) << why;
        EXPECT_NE(nullptr, strstr(why, c.told)) << why;
        if (c.answer) {
            EXPECT_EQ("CVTE-STCD", s.code);
            EXPECT_EQ(url + "/activate", s.address);
            EXPECT_EQ(0, strncmp(token, "rt-", 3)) << token;
        } else {
            EXPECT_STREQ("", token);
        }
        EXPECT_EQ(ini, slurp(path("CORVANE.INI"))) << "the dialog's OK stores it, not the host";
    }
}
