/*
 * settings_test.cpp - loading CORVANE.INI into the settings block: keys,
 * defaults, the rules of single keys, the limits, warnings and fatal
 * messages, and the protected password form.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config/secret.h"
#include "config/settings.h"
#include "console_util.h"
#include "fixtures/testhost.h"
#include "module/host.h"
#include "module/module.h"
#include "tcpip/tcpip.h"

/* What the loader hands to the library's time-out (the library offers no
   way to read it back). */
static std::vector<std::pair<int, int>> g_set_global_calls;
extern "C" void tcp_set_global(int, int selector, int value)
{
    g_set_global_calls.push_back({selector, value});
}

namespace
{
std::string owned(const char *p)
{
    return p ? p : "(none)";
}

/* The block as name -> text, for comparing against a table. */
std::map<std::string, std::string> block_fields()
{
    const settings_block &s = g_settings;
    return {
        {"FAILFILE", owned(s.failfile)},
        {"HELO", owned(s.helo)},
        {"HOST", owned(s.host)},
        {"POLL", std::to_string(s.poll)},
        {"SCRATCH", owned(s.scratch)},
        {"RETURNLINES", std::to_string(s.returnlines)},
        {"TIMEOUT", std::to_string(s.timeout)},
        {"ESMTP", std::to_string(s.esmtp)},
        {"SERVER_PORT", std::to_string(s.server_port)},
        {"SMTP_USERNAME", s.smtp_username},
        {"SMTP_PASSWORD", s.smtp_password},
        {"POP3_AUTH", std::to_string(s.pop3_auth)},
        {"POP3_HOST", s.pop3_host},
        {"POP3_PORT", std::to_string(s.pop3_port)},
        {"LOGFILE", owned(s.logfile)},
        {"LOG_VERBOSE", std::to_string(s.log_verbose)},
        {"SMTP_CONNFLAGS", std::to_string(s.smtp_connflags)},
        {"POP3_CONNFLAGS", std::to_string(s.pop3_connflags)},
        {"FORCED_SENDER", s.forced_sender},
        {"MYNAME", owned(s.myname)},
        {"SECRETS", std::to_string(s.secrets)},
        {"SMTP_PIPELINING", std::to_string(s.smtp_pipelining)},
        {"SMTP_CHUNKING", std::to_string(s.smtp_chunking)},
        {"QUEUE_PAUSE", std::to_string(s.queue_pause)},
    };
}

class settings_file : public ::testing::Test
{
  protected:
    std::string dir;
    void SetUp() override
    {
        test_host::get().reset();
        dir = make_temp_dir("cvset");
        test_host::get().base_dir = dir;
        ASSERT_EQ(host_attach(test_host::get().block_ptr()), 1);
        if (g_tcp_instance <= 0)
            g_tcp_instance = tcp_startup(0, 30);
        reset_settings();
        console_clear();
        g_set_global_calls.clear();
    }
    void TearDown() override
    {
        reset_settings();
        console_clear();
        host_detach();
    }
    int load(const std::string &ini)
    {
        EXPECT_TRUE(write_file(dir + "\\CORVANE.INI", ini));
        return load_settings();
    }
};

struct ini_case {
    const char *name;
    std::string ini;
    std::map<std::string, std::string> fields; /* only those that differ from the defaults */
    std::string console;                       /* what the loader printed */
};

const std::string k_general = "[GENERAL]\nMyName: example.org\n";

const ini_case k_ini_cases[] = {
    {"defaults", k_general + "[CorvaneC]\n", {{"MYNAME", "example.org"}}, ""},
    {"module section first",
     "[CorvaneC]\nHost: mx.example.org\n[Other]\nHost: wrong\n" + k_general,
     {{"HOST", "mx.example.org"}, {"MYNAME", "example.org"}},
     ""},
    {"lines the dialog writes",
     k_general + "[CorvaneC]\n"
                 "Host : mx.example.org\nFailfile : fail.txt\nHELO : relay.example.org\n"
                 "Poll : 45\nScratch : scratch\nReturnLines : 7\nTimeout : 60\nESMTP : 0\n"
                 "Server_Port : 587\nSMTP_Username: alice\nSMTP_Password: s3cret\n"
                 "SMTP_ConnFlags : 20\nPOP3_Auth : 1\nPOP3_Host : pop.example.org\n"
                 "POP3_Port : 995\nPOP3_ConnFlags : 8\nLogfile : cv.log\nLog_Verbose : 1\n"
                 "Forced_Sender: bounce@example.org\n",
     {{"HOST", "mx.example.org"},
      {"FAILFILE", "fail.txt"},
      {"HELO", "relay.example.org"},
      {"POLL", "45"},
      {"SCRATCH", "scratch"},
      {"RETURNLINES", "7"},
      {"TIMEOUT", "60"},
      {"ESMTP", "0"},
      {"SERVER_PORT", "587"},
      {"SMTP_USERNAME", "alice"},
      {"SMTP_PASSWORD", "s3cret"},
      {"SMTP_CONNFLAGS", "20"},
      {"POP3_AUTH", "1"},
      {"POP3_HOST", "pop.example.org"},
      {"POP3_PORT", "995"},
      {"POP3_CONNFLAGS", "8"},
      {"LOGFILE", "cv.log"},
      {"LOG_VERBOSE", "1"},
      {"FORCED_SENDER", "bounce@example.org"},
      {"MYNAME", "example.org"}},
     ""},
    {"case and blanks around the colon",
     "[general]\n  myname  :  example.org  \n[CORVANEC]\n\thOsT\t:\tmx.example.org \n",
     {{"HOST", "mx.example.org"}, {"MYNAME", "example.org"}},
     ""},
    {"POP3_PORT zero or no digits is 110",
     k_general + "[CorvaneC]\nPOP3_Port: 0\n",
     {{"MYNAME", "example.org"}},
     ""},
    {"POP3_PORT text", k_general + "[CorvaneC]\nPOP3_Port: pop\n", {{"MYNAME", "example.org"}}, ""},
    {"ESMTP 256 is off",
     k_general + "[CorvaneC]\nESMTP: 256\n",
     {{"ESMTP", "0"}, {"MYNAME", "example.org"}},
     ""},
    {"numbers with sign and blanks",
     k_general + "[CorvaneC]\nPoll: -5x\nReturnLines:  +12 lines\n",
     {{"POLL", "-5"}, {"RETURNLINES", "12"}, {"MYNAME", "example.org"}},
     ""},
    {"SWITCH is accepted silently",
     k_general + "[CorvaneC]\nSwitch: 1\n",
     {{"MYNAME", "example.org"}},
     ""},
    {"unknown keyword warned as written",
     k_general + "[CorvaneC]\nBogus_Key: 1\nHost: mx\n",
     {{"HOST", "mx"}, {"MYNAME", "example.org"}},
     "Warning: unknown keyword 'Bogus_Key' in CORVANE.INI.\n"},
    {"semicolon line is no comment",
     k_general + "[CorvaneC]\n; Host: mx\n",
     {{"MYNAME", "example.org"}},
     "Warning: unknown keyword '; Host' in CORVANE.INI.\n"},
    {"hash starts a comment",
     k_general + "[CorvaneC]\n# Host: mx\nHELO: me # the name\n",
     {{"HELO", "me"}, {"MYNAME", "example.org"}},
     ""},
    {"quoted FORCED_SENDER loses blanks inside the closing quote",
     k_general + "[CorvaneC]\nForced_Sender: \"bounce@example.org   \"\n",
     {{"FORCED_SENDER", "bounce@example.org"}, {"MYNAME", "example.org"}},
     ""},
    {"GENERAL ignores other keys and module keys silently",
     "[GENERAL]\nMyName: example.org\nHost: wrong\nSpool: x\n[CorvaneC]\n",
     {{"MYNAME", "example.org"}},
     ""},
    {"a key given twice takes its last value",
     k_general + "[CorvaneC]\nHost: first\nHost: second\n",
     {{"HOST", "second"}, {"MYNAME", "example.org"}},
     ""},
    {"values cut at 119 characters",
     k_general + "[CorvaneC]\nHost: " + std::string(150, 'h') + "\n",
     {{"HOST", std::string(119, 'h')}, {"MYNAME", "example.org"}},
     ""},
    {"keys cut at 59 characters",
     k_general + "[CorvaneC]\n" + std::string(70, 'K') + ": 1\n",
     {{"MYNAME", "example.org"}},
     "Warning: unknown keyword '" + std::string(59, 'K') + "' in CORVANE.INI.\n"},
    {"the tail of a very long line is no line of its own",
     k_general + "[CorvaneC]\nScratch: " + std::string(1500, 's') + "Host: injected\n",
     {{"SCRATCH", std::string(119, 's')}, {"MYNAME", "example.org"}},
     ""},
    {"throughput keys: pipelining and chunking off, no pause",
     k_general + "[CorvaneC]\nSMTP_Pipelining : 0\nSMTP_Chunking : 0\nQueue_Pause : 0\n",
     {{"SMTP_PIPELINING", "0"},
      {"SMTP_CHUNKING", "0"},
      {"QUEUE_PAUSE", "0"},
      {"MYNAME", "example.org"}},
     ""},
    /* Refused values keep the key's value and say so, naming the key. */
    {"SERVER_PORT past 65535 does not wrap",
     k_general + "[CorvaneC]\nServer_Port: 98237\n",
     {{"MYNAME", "example.org"}},
     "Warning: Server_Port in CORVANE.INI is refused: '98237' is not a port number from 1 to "
     "65535; nothing is relayed until it is mended.\n"},
    {"SERVER_PORT zero, negative, text or with a tail",
     k_general + "[CorvaneC]\nServer_Port: 0\nSERVER_PORT: -1\nserver_port: abc\n"
                 "Server_Port: 25x\n",
     {{"MYNAME", "example.org"}},
     "Warning: Server_Port in CORVANE.INI is refused: '0' is not a port number from 1 to 65535; "
     "nothing is relayed until it is mended.\n"
     "Warning: SERVER_PORT in CORVANE.INI is refused: '-1' is not a port number from 1 to "
     "65535; nothing is relayed until it is mended.\n"
     "Warning: server_port in CORVANE.INI is refused: 'abc' is not a port number from 1 to "
     "65535; nothing is relayed until it is mended.\n"
     "Warning: Server_Port in CORVANE.INI is refused: '25x' is not a port number from 1 to "
     "65535; nothing is relayed until it is mended.\n"},
    {"ports at the ends of the range",
     k_general + "[CorvaneC]\nServer_Port: 65535\nPOP3_Port: 1\n",
     {{"SERVER_PORT", "65535"}, {"POP3_PORT", "1"}, {"MYNAME", "example.org"}},
     ""},
    {"POP3_PORT negative or past 65535",
     k_general + "[CorvaneC]\nPOP3_Port: -110\nPOP3_Port: 65536\n",
     {{"MYNAME", "example.org"}},
     "Warning: POP3_Port in CORVANE.INI is refused: '-110' is not a port number from 1 to "
     "65535; nothing is relayed until it is mended.\n"
     "Warning: POP3_Port in CORVANE.INI is refused: '65536' is not a port number from 1 to "
     "65535; nothing is relayed until it is mended.\n"},
    {"a control character in a host name",
     "[GENERAL]\nMyName: example.org\x01\n[CorvaneC]\nHost: mx\rRSET\nHELO: me\tyou\n"
     "POP3_Host: pop\x7f\n",
     {},
     "Warning: MyName in CORVANE.INI is refused: it holds a control character (code 1 at "
     "position 12); nothing is relayed until it is mended.\n"
     "Warning: Host in CORVANE.INI is refused: it holds a control character (code 13 at "
     "position 3); nothing is relayed until it is mended.\n"
     "Warning: HELO in CORVANE.INI is refused: it holds a control character (code 9 at "
     "position 3); nothing is relayed until it is mended.\n"
     "Warning: POP3_Host in CORVANE.INI is refused: it holds a control character (code 127 at "
     "position 4); nothing is relayed until it is mended.\n"},
    {"SECRETS in either scope, any case",
     "[GENERAL]\nSecrets : Machine\n[CorvaneC]\n",
     {{"SECRETS", "1"}},
     ""},
    {"SECRETS user after machine",
     "[GENERAL]\nSECRETS: machine\nsecrets: user\n[CorvaneC]\n",
     {},
     ""},
    {"SECRETS misspelt falls back to the user with a warning",
     "[GENERAL]\nSECRETS: machne\n[CorvaneC]\n",
     {},
     "Warning: SECRETS in CORVANE.INI is 'machne', neither user nor machine; secrets are saved "
     "for the current user.\n"},
    {"a section ends at the next header",
     k_general + "[CorvaneC]\nHost: mx\n[Next]\nHELO: other\n",
     {{"HOST", "mx"}, {"MYNAME", "example.org"}},
     ""},
};

/* Names, not bytes, in test listings. */
void PrintTo(const ini_case &c, std::ostream *os)
{
    *os << c.name;
}

class ini_cases : public settings_file, public ::testing::WithParamInterface<ini_case>
{
};

TEST_P(ini_cases, loads_into_the_block)
{
    const ini_case &c = GetParam();
    reset_settings();
    auto expected = block_fields();
    for (auto &f : c.fields)
        expected[f.first] = f.second;
    ASSERT_EQ(load(c.ini), 1);
    EXPECT_EQ(block_fields(), expected);
    EXPECT_EQ(console_text(), c.console);
}

INSTANTIATE_TEST_SUITE_P(table, ini_cases, ::testing::ValuesIn(k_ini_cases),
                         [](const ::testing::TestParamInfo<ini_case> &i) {
                             std::string n = i.param.name;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

struct fatal_case {
    const char *name;
    const char *ini; /* NULL: no file */
    const char *message;
};

const fatal_case k_fatal_cases[] = {
    {"no file", nullptr, "\n\nFatal error: unable to open CORVANE.INI\n"},
    {"no GENERAL", "[CorvaneC]\nHost: mx\nPoll: 10\n",
     "\n\nFatal error: no GENERAL section in CORVANE.INI.\n"},
    {"no CorvaneC", "[GENERAL]\nMyName: example.org\n[Other]\nHost: mx\n",
     "\nFatal error: no CORVANEC section in CORVANE.INI\n"},
    {"indented header is no header", "[GENERAL]\n [CorvaneC]\nHost: mx\n",
     "\nFatal error: no CORVANEC section in CORVANE.INI\n"},
};

/* Names, not bytes, in test listings. */
void PrintTo(const fatal_case &c, std::ostream *os)
{
    *os << c.name;
}

class fatal_cases : public settings_file, public ::testing::WithParamInterface<fatal_case>
{
};

TEST_P(fatal_cases, fail_with_their_message)
{
    const fatal_case &c = GetParam();
    int r = c.ini ? load(c.ini) : load_settings();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(console_text(), c.message);
}

INSTANTIATE_TEST_SUITE_P(table, fatal_cases, ::testing::ValuesIn(k_fatal_cases),
                         [](const ::testing::TestParamInfo<fatal_case> &i) {
                             std::string n = i.param.name;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

TEST_F(settings_file, general_read_before_a_missing_module_section_stays)
{
    EXPECT_EQ(load("[GENERAL]\nMyName: example.org\n"), 0);
    EXPECT_EQ(owned(g_settings.myname), "example.org");
}

TEST_F(settings_file, timeout_is_stored_and_handed_to_the_library)
{
    ASSERT_EQ(load(k_general + "[CorvaneC]\nTimeout: 45\n"), 1);
    EXPECT_EQ(g_settings.timeout, 45u);
    ASSERT_EQ(g_set_global_calls.size(), 1u);
    EXPECT_EQ(g_set_global_calls[0], std::make_pair(static_cast<int>(TCP_GLOBAL_TIMEOUT), 45));
}

TEST_F(settings_file, session_logging_keys_reach_the_library_and_are_not_stored)
{
    auto before = block_fields();
    before["MYNAME"] = "example.org";
    ASSERT_EQ(load(k_general + "[CorvaneC]\nSession_logging: C:\\cvlogs\nSession_logmode: 1\n"), 1);
    char dirbuf[256] = "";
    EXPECT_EQ(tcp_get_global_logging(g_tcp_instance, dirbuf), 1);
    EXPECT_STREQ(dirbuf, "C:\\cvlogs");
    EXPECT_EQ(block_fields(), before);

    ASSERT_EQ(apply_setting("CORVANEC", "SESSION_LOGMODE", "0"), 1);
    EXPECT_EQ(tcp_get_global_logging(g_tcp_instance, dirbuf), 0);
    EXPECT_STREQ(dirbuf, "C:\\cvlogs");
}

TEST_F(settings_file, a_relative_session_log_folder_is_one_of_the_base_directory)
{
    ASSERT_EQ(load(k_general + "[CorvaneC]\nSession_logging: logs\\cv\n"), 1);
    char dirbuf[256] = "";
    tcp_get_global_logging(g_tcp_instance, dirbuf);
    EXPECT_EQ(std::string(dirbuf), dir + "\\logs\\cv");
}

TEST_F(settings_file, warnings_of_a_load_are_shown_and_logged_once_each)
{
    /* Each value taken as something other than it says is named, on the
       console and, with Logfile, in the general log (where a service whose
       module keeps the log would otherwise never show it). */
    CreateDirectoryA((dir + "\\there").c_str(), nullptr);
    ASSERT_EQ(load(k_general + "[CorvaneC]\nLogfile: " + dir +
                   "\\general.log\nServer_Prot: 25\nTimeout: 0\nSession_Logging: missing\n"
                   "Session_Logging: there\n"),
              1);
    std::string console = console_text(), log = read_file(dir + "\\general.log");
    const std::string said[] = {
        "Warning: unknown keyword 'Server_Prot' in CORVANE.INI.",
        "Warning: Timeout : 0 in CORVANE.INI means the default, 30 s.",
        "Warning: Session_Logging names " + dir +
            "\\missing, which is not a folder; no session transcripts are written until it "
            "exists.",
    };
    for (const std::string &w : said) {
        EXPECT_NE(console.find(w + "\n"), std::string::npos) << console;
        size_t at = log.find(" " + w + "\r\n");
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(w, at + w.size()), std::string::npos) << "twice: " << log;
    }
    EXPECT_EQ(console.find("there, which"), std::string::npos) << console;
}

TEST_F(settings_file, refused_keys_are_named_until_the_block_is_mended)
{
    ASSERT_EQ(load(k_general + "[CorvaneC]\nServer_Port: 98237\nHost: a\x02\n"), 1);
    char names[SETTINGS_REFUSED_SIZE];
    EXPECT_EQ(settings_refused(names, sizeof names), 2);
    EXPECT_STREQ(names, "HOST, SERVER_PORT");
    /* A good value given later takes the key's refusal away. */
    ASSERT_EQ(apply_setting("CORVANEC", "SERVER_PORT", "587"), 1);
    EXPECT_EQ(settings_refused(names, sizeof names), 1);
    /* The dialog's OK judges what the block holds. */
    g_settings.server_port = 70000;
    console_clear();
    settings_recheck();
    EXPECT_EQ(settings_refused(names, sizeof names), 1);
    EXPECT_STREQ(names, "SERVER_PORT");
    EXPECT_EQ(console_text(), "Warning: SERVER_PORT in CORVANE.INI is refused: '70000' is not a "
                              "port number from 1 to 65535; nothing is relayed until it is "
                              "mended.\n");
    g_settings.server_port = 25;
    settings_recheck();
    EXPECT_EQ(settings_refused(names, sizeof names), 0);
}

TEST_F(settings_file, apply_setting_results_and_section_names)
{
    struct {
        const char *section, *key;
        int result;
    } cases[] = {
        {nullptr, "HOST", -1},     {"CORVANEC", "HOST", 1},  {"[CorvaneC]", "host", 1},
        {"corvanec", "Switch", 1}, {"GENERAL", "MYNAME", 1}, {"[general]", "HOST", 0},
        {"Other", "HOST", 0},      {"CORVANEC", "HOSTS", 0}, {"CORVANEC", "HOS", 0},
        {"CORVANEC", "MYNAME", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(apply_setting(c.section, c.key, "v"), c.result)
            << (c.section ? c.section : "(null)") << " " << c.key;
    /* A long unbracketed name is wrapped from its first 50 characters. */
    std::string longname = "CORVANEC" + std::string(60, 'x');
    EXPECT_EQ(apply_setting(longname.c_str(), "HOST", "v"), 0);

    /* Fixed texts hold at most 127 characters, whatever the caller gives. */
    std::string big(200, 'p');
    EXPECT_EQ(apply_setting("CORVANEC", "POP3_HOST", big.c_str()), 1);
    EXPECT_EQ(std::string(g_settings.pop3_host), std::string(127, 'p'));
}

TEST_F(settings_file, snapshot_copies_texts_and_falls_back_to_myname)
{
    ASSERT_EQ(load(k_general + "[CorvaneC]\nHost: mx\nSMTP_Password: pw\n"), 1);
    settings_snapshot snap;
    settings_take_snapshot(&snap);
    EXPECT_TRUE(snap.has_host);
    EXPECT_STREQ(snap.host, "mx");
    EXPECT_STREQ(snap.helo, "example.org");
    EXPECT_FALSE(snap.has_logfile);
    EXPECT_STREQ(snap.smtp_password, "pw");
    /* A later change of the block does not reach the copy. */
    apply_setting("CORVANEC", "HOST", "other");
    EXPECT_STREQ(snap.host, "mx");
    settings_wipe_snapshot(&snap);
    EXPECT_STREQ(snap.smtp_password, "");
}

TEST_F(settings_file, free_settings_releases_every_owned_text)
{
    ASSERT_EQ(load("[GENERAL]\nMyName: m\n[CorvaneC]\nFailfile: f\nHELO: h\nHost: x\n"
                   "Scratch: s\nLogfile: l\n"),
              1);
    free_settings();
    EXPECT_EQ(g_settings.failfile, nullptr);
    EXPECT_EQ(g_settings.helo, nullptr);
    EXPECT_EQ(g_settings.host, nullptr);
    EXPECT_EQ(g_settings.scratch, nullptr);
    EXPECT_EQ(g_settings.logfile, nullptr);
    EXPECT_EQ(g_settings.myname, nullptr);
    free_settings(); /* at exit again: nothing left to release */
}

/* Both scopes, each with its own prefix. */
const struct scope_case {
    secret_form scope;
    const char *prefix;
} k_scopes[] = {{SECRET_USER, "DPAPI:"}, {SECRET_MACHINE, "DPAPI-M:"}};

TEST(secret, protected_values_round_trip_in_both_scopes_and_plain_values_pass)
{
    for (const scope_case &c : k_scopes) {
        SCOPED_TRACE(c.prefix);
        const size_t prefix = std::strlen(c.prefix);
        char stored[SECRET_STORED_SIZE];
        ASSERT_EQ(protect_secret("pa:ss #word", c.scope, stored, sizeof stored), 1);
        EXPECT_EQ(std::strncmp(stored, c.prefix, prefix), 0);
        EXPECT_EQ(stored_secret_form(stored), c.scope);
        EXPECT_EQ(std::string(stored).find("pa:ss"), std::string::npos);
        /* only the prefix's colon */
        EXPECT_EQ(static_cast<size_t>(std::strpbrk(stored, "\r\n#:\" ") - stored), prefix - 1);

        char plain[FIXED_TEXT_SIZE];
        ASSERT_EQ(unprotect_secret(stored, plain, sizeof plain), 1);
        EXPECT_STREQ(plain, "pa:ss #word");

        /* The longest password fits the stored form and comes back whole. */
        std::string longest(FIXED_TEXT_SIZE - 1, 'z');
        ASSERT_EQ(protect_secret(longest.c_str(), c.scope, stored, sizeof stored), 1);
        ASSERT_EQ(unprotect_secret(stored, plain, sizeof plain), 1);
        EXPECT_EQ(plain, longest);
        EXPECT_EQ(protect_secret("x", c.scope, stored, 16), 0);
        EXPECT_STREQ(stored, "");

        /* A prefix over something that is no blob is refused, out empty. */
        std::string bogus = std::string(c.prefix) + "bm90IGEgYmxvYg==";
        std::strcpy(plain, "old");
        EXPECT_EQ(unprotect_secret(bogus.c_str(), plain, sizeof plain), 0);
        EXPECT_STREQ(plain, "");
    }
    char stored[SECRET_STORED_SIZE], plain[FIXED_TEXT_SIZE];
    EXPECT_EQ(protect_secret("x", SECRET_PLAIN, stored, sizeof stored), 0);
    /* Only the exact prefixes mark a protected value. */
    for (const char *p : {"plain", "DPAPI", "dpapi:x", "DPAPI-X:abc", "DPAPI-M"}) {
        EXPECT_EQ(stored_secret_form(p), SECRET_PLAIN) << p;
        ASSERT_EQ(unprotect_secret(p, plain, sizeof plain), 1);
        EXPECT_STREQ(plain, p);
    }
}

TEST_F(settings_file, protected_password_line_loads_beyond_the_value_limit_in_both_scopes)
{
    for (const scope_case &c : k_scopes) {
        SCOPED_TRACE(c.prefix);
        reset_settings();
        std::string secret(100, 'q');
        char stored[SECRET_STORED_SIZE];
        ASSERT_EQ(protect_secret(secret.c_str(), c.scope, stored, sizeof stored), 1);
        ASSERT_GT(std::strlen(stored), 179u);
        ASSERT_EQ(load(k_general + "[CorvaneC]\nSMTP_Password:  " + stored + "  \nHost: mx\n"), 1);
        EXPECT_EQ(std::string(g_settings.smtp_password), secret);
        EXPECT_EQ(owned(g_settings.host), "mx");
        EXPECT_EQ(console_text(), "");
    }
}

TEST_F(settings_file, unreadable_protected_password_is_left_empty_with_a_warning)
{
    const char *cases[][2] = {{"DPAPI:bm90IGEgYmxvYg==", "by this user"},
                              {"DPAPI-M:bm90IGEgYmxvYg==", "on this machine"}};
    for (auto &c : cases) {
        reset_settings();
        console_clear();
        ASSERT_EQ(load(k_general + "[CorvaneC]\nSMTP_Password: " + c[0] + "\n"), 1);
        EXPECT_STREQ(g_settings.smtp_password, "");
        std::string text = console_text();
        EXPECT_NE(text.find("SMTP_Password"), std::string::npos) << text;
        EXPECT_NE(text.find(c[1]), std::string::npos) << text;
        EXPECT_EQ(text.find("bm90"), std::string::npos);
    }
}
} // namespace
