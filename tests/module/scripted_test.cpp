/*
 * scripted_test.cpp - the module over a scripted tcpip.dll: the failure
 * paths of init, the no-network bit of the status word, shutdown and
 * unload.  Runs with and without AMAENABLE (see CMakeLists.txt).
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fixtures/testhost.h"
#include "loaded_module.h"
#include "scripted_tcpip/scripted.h"

namespace
{
bool tracking_expected()
{
    const char *v = std::getenv("AMAENABLE");
    return v && (v[0] == 'y' || v[0] == 'Y');
}

struct Scripted : ::testing::Test {
    loaded_module m;
    test_host &host = test_host::get();
    tcp_script_set_fn set = nullptr;
    tcp_script_calls_fn calls_fn = nullptr;
    tcp_script_reset_fn reset = nullptr;
    char record[256];

    void SetUp() override
    {
        /* Our own reference keeps the scripted library (and its log)
           alive across an unload of the module. */
        HMODULE tcp = LoadLibraryA("tcpip.dll");
        ASSERT_TRUE(tcp);
        set = reinterpret_cast<tcp_script_set_fn>(
            reinterpret_cast<void *>(GetProcAddress(tcp, "tcp_script_set")));
        calls_fn = reinterpret_cast<tcp_script_calls_fn>(
            reinterpret_cast<void *>(GetProcAddress(tcp, "tcp_script_calls")));
        reset = reinterpret_cast<tcp_script_reset_fn>(
            reinterpret_cast<void *>(GetProcAddress(tcp, "tcp_script_reset")));
        ASSERT_TRUE(set && calls_fn && reset)
            << "tcpip.dll beside the test is not the scripted one";
        ASSERT_TRUE(m.load());
        reset();
        host.reset();
        host.base_dir = make_base_dir("cvscr");
        std::memset(record, 0xCC, sizeof record);
    }

    std::string tcp_calls()
    {
        char buf[16384];
        calls_fn(buf, sizeof buf);
        return buf;
    }
    bool record_untouched()
    {
        for (unsigned char c : record)
            if (c != 0xCC)
                return false;
        return true;
    }
};

TEST_F(Scripted, FailedInitLeavesNoAllocationAndNoNames)
{
    const char *const keep = "(keep)";
    static const struct {
        const char *name;
        int startup, available;
        const char *ini; /* CORVANE.INI, nullptr: none */
    } cases[] = {
        {"startup 0", 0, 1, keep},
        {"startup -1", -1, 1, keep},
        {"no network", 4, 0, keep},
        {"no INI file", 4, 1, nullptr},
        {"no GENERAL section", 4, 1, "[CorvaneC]\nHost: smtp.example.net\n"},
        {"no module section", 4, 1, "[GENERAL]\nMYNAME: mail.example.net\n"},
    };
    /* A first failure runs the allocator's one-time set-up (its counter
       table lives until the process ends), so the measured calls see only
       what init itself leaves. */
    ASSERT_TRUE(watch_module_heap(m.dll));
    set("startup", 0);
    m.init("", host.block_ptr(), record);
    const std::string ini = host.base_dir + "\\CORVANE.INI";
    const std::string original = read_file(ini);
    for (auto &c : cases) {
        reset();
        set("startup", c.startup);
        set("available", c.available);
        DeleteFileA(ini.c_str());
        if (c.ini)
            write_file(ini, c.ini == keep ? original : c.ini);
        module_heap before = module_heap_now();
        size_t big_before = module_heap_live_at_least(HOST_BLOCK_SIZE);
        EXPECT_EQ(low16(m.init("", host.block_ptr(), record)), 0) << c.name;
        module_heap after = module_heap_now();
        EXPECT_GT(after.allocations, before.allocations) << c.name << ": the copy was never made";
        if (c.ini == keep) {
            EXPECT_EQ(after.live, before.live) << c.name;
        } else {
            /* The settings loader's fatal message stays in the console
               and settings read before the failure stay in the block;
               the host copy must not. */
            EXPECT_EQ(module_heap_live_at_least(HOST_BLOCK_SIZE), big_before) << c.name;
        }
        std::string calls = tcp_calls();
        EXPECT_EQ(calls.rfind("tcp_startup(0,30)\n", 0), 0u) << c.name << ": " << calls;
        EXPECT_EQ(calls.find("tcp_shutdown"), std::string::npos) << c.name; /* unload does it */
        EXPECT_EQ(calls.find("tcp_is_available") != std::string::npos, c.startup > 0) << c.name;
        EXPECT_TRUE(record_untouched()) << c.name;
    }
}

TEST_F(Scripted, NoTcpInstanceSetsItsBitWhateverTheFlags)
{
    ASSERT_EQ(low16(m.init("", host.block_ptr(), record)), 1);
    m.state(1, SC_ACTIVATE | SC_UNPAUSE);
    static const struct {
        int instances;
        int apply;
        unsigned flags;
        int before, after;
    } steps[] = {
        {0, 0, 0, 0x10081, 0x10081},
        {-1, 0, 0xFFFFFFFFu, 0x10081, 0x10081},
        {0, 1, SC_DEACTIVATE, 0x10081, 0x10082},
        {0, 1, SC_PAUSE | SC_ACTIVATE, 0x10082, 0x10041},
        {2, 1, SC_UNPAUSE, 0x41, 0x81},
        {1, 0, 0, 0x81, 0x81},
    };
    int i = 0;
    for (auto &s : steps) {
        set("instances", s.instances);
        EXPECT_EQ(m.state(s.apply, s.flags), s.before) << "step " << i;
        EXPECT_EQ(m.state(0, 0), s.after) << "step " << i;
        i++;
    }
}

TEST_F(Scripted, CommandTwoSendsNothing)
{
    ASSERT_EQ(low16(m.init("", host.block_ptr(), record)), 1);
    reset();
    host.calls.clear();
    EXPECT_EQ(m.command(2), 0);
    EXPECT_EQ(m.can_process(), 0);
    EXPECT_EQ(tcp_calls(), "");
    EXPECT_TRUE(host.calls_snapshot().empty());
}

TEST_F(Scripted, ShutdownWritesTheReportOnlyForFlagZeroWithTracking)
{
    ASSERT_EQ(low16(m.init("", host.block_ptr(), record)), 1);
    std::string report = host.base_dir + "\\CORVANEC.UMR";
    DeleteFileA(report.c_str()); /* a folder name may come back in a later run */
    reset();
    EXPECT_EQ(low16(m.shutdown(1)), 1);
    EXPECT_EQ(tcp_calls(), "");
    EXPECT_EQ(GetFileAttributesA(report.c_str()), INVALID_FILE_ATTRIBUTES);

    EXPECT_EQ(low16(m.shutdown(0)), 1);
    EXPECT_EQ(tcp_calls(), "tcp_after(1)\n");
    if (tracking_expected()) {
        /* Only one block per tag is alive: threshold 1 lists none. */
        EXPECT_EQ(read_file(report), "Corvane SMTP Relay Client unfreed memory report\r\n\r\n");
    } else {
        EXPECT_EQ(GetFileAttributesA(report.c_str()), INVALID_FILE_ATTRIBUTES);
    }
}

/* Unload shuts the library instance down, and the module loads again
   in the same process (its window classes must not be left behind). */
TEST_F(Scripted, UnloadShutsDownTheInstanceAndReloadWorks)
{
    set("startup", 7);
    ASSERT_EQ(low16(m.init("", host.block_ptr(), record)), 1);
    reset();
    while (GetModuleHandleA("corvanec.dll"))
        FreeLibrary(GetModuleHandleA("corvanec.dll"));
    EXPECT_EQ(tcp_calls(), "tcp_shutdown(7)\n");
    loaded_module again;
    ASSERT_TRUE(again.load()) << "reload failed, error " << GetLastError();
    EXPECT_EQ(low16(again.init("", host.block_ptr(), record)), 1);
}
} // namespace
