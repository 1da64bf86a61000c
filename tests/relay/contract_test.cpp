/*
 * contract_test.cpp - the module in a host that has only what the host
 * interface names.  The test host is strict (fixtures/testhost.h): any
 * other service slot, host_info code or fixed argument ends the process.
 * Through the entry points: init, startup, the pane, a walk in each
 * exchange (one command at a time, pipelined, pipelined with CHUNKING),
 * ETRN, the commands, shutdown; once as a plain host of the interface,
 * once with our host's extras (with and without the recipient restart).
 * Prints every distinct call the module made, for the record.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "fixtures/peer.h"
#include "fixtures/testhost.h"
#include "entry/exports.h"
#include "module/extras_api.h"
#include "module/module.h"
#include "relay/poll.h"
#include "relay/relay.h"
#include "ui/console.h"
#include "ui/uitest.h"

namespace
{
/* A small server that answers what a relay client sends, whatever the
   exchange: every command alone or in a group, DATA or BDAT, ETRN. */
struct responder {
    const char *ehlo;   /* the EHLO reply */
    int refuse_etrn_of; /* the n-th ETRN (1-based) is refused */
};

bool read_bytes(peer_io *io, long n)
{
    char buf[4096];
    while (n > 0) {
        int k = peer_io_recv(io, buf, n < 4096 ? static_cast<int>(n) : 4096);
        if (k <= 0)
            return false;
        n -= k;
    }
    return true;
}

bool reply(peer_io *io, const char *text)
{
    int n = static_cast<int>(std::strlen(text));
    return peer_io_send(io, text, n) == n;
}

bool respond(peer_io *io, void *arg)
{
    const responder *r = static_cast<const responder *>(arg);
    int etrns = 0;
    if (!reply(io, "220 contract.test ready\r\n"))
        return false;
    std::string line;
    while (peer_io_line(io, &line)) {
        std::string cmd = line.substr(0, 4);
        bool ok = true;
        if (cmd == "EHLO" || cmd == "HELO")
            ok = reply(io, r->ehlo);
        else if (cmd == "MAIL" || cmd == "RCPT" || cmd == "RSET")
            ok = reply(io, "250 ok\r\n");
        else if (cmd == "DATA") {
            ok = reply(io, "354 go\r\n");
            while (ok && peer_io_line(io, &line) && line != ".\r\n") {
            }
            ok = ok && reply(io, "250 queued\r\n");
        } else if (cmd == "BDAT")
            ok = read_bytes(io, std::atol(line.c_str() + 5)) && reply(io, "250 ok\r\n");
        else if (cmd == "ETRN")
            ok = reply(io, ++etrns == r->refuse_etrn_of ? "458 not now\r\n" : "250 queued\r\n");
        else if (cmd == "QUIT")
            return reply(io, "221 bye\r\n");
        else
            ok = reply(io, "500 what\r\n");
        if (!ok)
            return false;
    }
    return true;
}

HANDLE g_walked;
void walk_and_tell()
{
    service_queue();
    SetEvent(g_walked);
}

const char k_plain[] = "250-contract.test\r\n250-SIZE 1000000\r\n250 8BITMIME\r\n";
const char k_pipelining[] =
    "250-contract.test\r\n250-SIZE 1000000\r\n250-PIPELINING\r\n250 8BITMIME\r\n";
const char k_etrn[] = "250-contract.test\r\n250-ETRN\r\n250 8BITMIME\r\n";
const char k_chunking[] =
    "250-contract.test\r\n250-SIZE 1000000\r\n250-PIPELINING\r\n250-CHUNKING\r\n250 8BITMIME\r\n";

/* Runs a peer with the responder until fn is done and the client left. */
template <typename F> std::string with_peer(const responder &r, F fn)
{
    peer_step script[] = {{PEER_HOOK, "", 0, &respond, const_cast<responder *>(&r)}, {PEER_END}};
    peer *p = peer_start(script);
    if (!p)
        return "peer did not start";
    fn(peer_port(p));
    std::string why;
    if (!peer_wait(p, 10000))
        why = peer_error(p).empty() ? "peer timed out" : peer_error(p);
    peer_stop(p);
    return why;
}

void add_jobs(test_host &h)
{
    h.jobs.clear();
    test_job a;
    a.id = "J1";
    a.sender = "a@example.com";
    a.recipients = {"b@example.net", "c@example.net"};
    a.lines = {"Subject: two\r\n", "\r\n", "body\r\n"};
    a.size = 40;
    test_job b = a;
    b.id = "J2";
    b.recipients = {"d@example.net"};
    h.jobs.push_back(a);
    h.jobs.push_back(b);
}
} // namespace

/* The table is taken only when it is whole; what init said reaches the host. */
TEST(HostContract, ExtrasTableIsCheckedAndTheLinesOfInitReachTheHost)
{
    test_host &h = test_host::get();
    h.reset();
    console_clear();
    console_printf("said during init\n");
    console_printf("unfinished");
    const struct {
        const char *name;
        uint32_t size, version;
        int answer;
    } cases[] = {
        {"too small for version 1", CVX_TABLE_MIN_SIZE - 4, CVX_VERSION, 0},
        {"version 0", sizeof(cvx_table), 0, 0},
        {"whole", sizeof(cvx_table), CVX_VERSION, CVX_VERSION},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        h.console_lines.clear();
        cvx_table t = *h.extras_ptr();
        t.size = c.size;
        t.version = c.version;
        t.etrn = t.check = t.protect = nullptr;
        EXPECT_EQ(cpmi_extras(&t), c.answer);
        EXPECT_EQ(t.etrn != nullptr && t.check != nullptr && t.protect != nullptr, c.answer != 0);
        EXPECT_EQ(h.console_lines, c.answer ? std::vector<std::string>{"said during init"}
                                            : std::vector<std::string>{});
    }
    EXPECT_EQ(cpmi_extras(nullptr), 0);
    console_clear();
}

TEST(HostContract, InitPaneWalksEtrnAndCommandsCallOnlyWhatTheInterfaceNames)
{
    ui_setup();
    test_host &h = test_host::get();
    h.reset();
    /* CV_CONTRACT_CENSUS=1: breaches are listed instead of aborting */
    h.strict = !getenv("CV_CONTRACT_CENSUS");
    std::string base = make_temp_dir("cvcontract");
    h.base_dir = base;
    ASSERT_TRUE(write_file(base + "\\CORVANE.INI", "[GENERAL]\r\nMYNAME : relay.example.org\r\n"
                                                   "[CorvaneC]\r\nHost : 127.0.0.1\r\n"));
    char info[512] = {};
    ASSERT_EQ(cpmi_init("", h.block_ptr(), info) & 0xFFFF, 1);
    g_walked = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    poll_set_service_hook(&walk_and_tell);
    cpmi_state(1, SC_DEACTIVATE); /* polls only when the test forces one */
    EXPECT_EQ(cpmi_startup(info), 1);
    HWND parent = CreateWindowExA(0, "cvtest_parent", "host", WS_POPUP | WS_VISIBLE, 30, 30, 500,
                                  400, nullptr, nullptr, g_module_instance, nullptr);
    HWND pane = cpmi_create_dialog(parent);
    ASSERT_NE(pane, nullptr);
    ShowWindow(pane, SW_SHOW);
    pump();

    const struct {
        const char *name;
        const char *ehlo;
    } exchanges[] = {
        {"one command at a time", k_plain},
        {"pipelined", k_pipelining},
        {"pipelined with CHUNKING", k_chunking},
    };
    const struct {
        const char *name;
        bool extras, restart;
    } hosts[] = {
        {"a host of the interface only", false, false},
        {"our host's extras", true, true},
        {"our host's extras without the recipient restart", true, false},
    };
    for (const auto &host : hosts) {
        SCOPED_TRACE(host.name);
        if (host.extras) {
#ifndef CV_CONTRACT_NO_EXTRAS
            ASSERT_EQ(cpmi_extras(h.extras_ptr(host.restart)), CVX_VERSION);
#else
            continue;
#endif
        }
        for (const auto &x : exchanges) {
            SCOPED_TRACE(x.name);
            add_jobs(h);
            responder r = {x.ehlo, 0};
            std::string why = with_peer(r, [&](int port) {
                apply_setting("CorvaneC", "SERVER_PORT", std::to_string(port).c_str());
                cpmi_state(1, SC_ACTIVATE | SC_FORCE_POLL);
                /* the poll thread shows its lines in the pane: keep pumping */
                for (int i = 0; i < 1000 && WaitForSingleObject(g_walked, 10) != WAIT_OBJECT_0; i++)
                    pump();
                cpmi_state(1, SC_DEACTIVATE);
            });
            EXPECT_EQ(why, "");
            for (const test_job &j : h.jobs) {
                EXPECT_EQ(j.completed, 1) << j.id;
                EXPECT_EQ(j.statuses, std::vector<int>(j.recipients.size(), RCPT_ACCEPTED)) << j.id;
            }
        }
        /* ETRN with one domain refused: the command still answers 0; our
           extras' etrn tells the one not released */
        ASSERT_TRUE(
            write_file(base + "\\ETRN.DAT", "127.0.0.1\r\n one.example\r\n two.example\r\n"));
        responder r = {k_etrn, 2};
        std::string why = with_peer(r, [&](int port) {
            g_etrn_port = port;
            EXPECT_EQ(cpmi_command(CMD_ETRN), 0);
        });
        EXPECT_EQ(why, "");
        if (host.extras) {
            why = with_peer(r, [&](int port) {
                g_etrn_port = port;
                EXPECT_EQ(h.extras.etrn(), 1);
            });
            EXPECT_EQ(why, "");
        }
        /* numbers the interface gives no meaning: nothing happens */
        EXPECT_EQ(cpmi_command(4), 0);
        EXPECT_EQ(cpmi_command(5), 0);
        pump();
        if (!host.extras) {
            std::lock_guard<std::mutex> guard(h.mu);
            std::printf("host calls made in a host of the interface only (init to ETRN):\n");
            for (const std::string &call : h.census)
                std::printf("  %s\n", call.c_str());
        }
    }
    EXPECT_EQ(cpmi_can_process(), 0);
    DestroyWindow(parent);
    pump();
    EXPECT_EQ(cpmi_shutdown(0) & 0xFFFF, 1);

    std::printf("host calls made by the module, in all:\n");
    int breaches = 0;
    for (const std::string &c : h.census) {
        std::printf("  %s\n", c.c_str());
        breaches += c.compare(0, 6, "BREACH") == 0;
    }
    EXPECT_EQ(breaches, 0);
}
