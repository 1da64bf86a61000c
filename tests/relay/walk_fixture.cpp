/*
 * walk_fixture.cpp - the walk tests' shared set-up.
 */
#include "walk_fixture.h"

#include "config/settings.h"
#include "module/host.h"
#include "module/module.h"
#include "relay/relay.h"
#include "smtp/smtp.h"
#include "tcpip/tcpip.h"
#include "ui/console.h"

script &script::add(peer_op op, const std::string &text, int ms)
{
    texts.push_back(text);
    peer_step st;
    st.op = op;
    st.ms = ms;
    steps.push_back(st);
    return *this;
}

script &script::open(const std::string &ehlo_reply)
{
    send("220 peer.test ready\r\n");
    expect("EHLO relay.example.org");
    return send(ehlo_reply);
}

script &script::job(const std::string &mail, const std::vector<std::string> &rcpts,
                    const std::string &final_reply)
{
    expect(mail).send("250 ok\r\n");
    for (auto &r : rcpts)
        expect(r).send("250 ok\r\n");
    expect("DATA").send("354 go\r\n");
    add(PEER_UNTIL, ".");
    return send(final_reply);
}

const peer_step *script::table()
{
    /* texts may have moved while the script grew */
    for (size_t i = 0; i < steps.size(); i++)
        steps[i].text =
            texts[i].empty() && steps[i].op == PEER_DROP_421 ? nullptr : texts[i].c_str();
    if (steps.empty() || steps.back().op != PEER_END) {
        texts.push_back("");
        peer_step end;
        end.op = PEER_END;
        steps.push_back(end);
    }
    return steps.data();
}

void WalkTest::SetUp()
{
    host().reset();
    host_attach(host().block_ptr());
    if (g_tcp_instance <= 0)
        g_tcp_instance = tcp_startup(0, 30);
    tcp_set_global(g_tcp_instance, TCP_GLOBAL_TIMEOUT, 5);
    g_stats_category = reinterpret_cast<void *>(0x5150);
    reset_settings();
    apply_setting("CorvaneC", "HOST", "127.0.0.1");
    apply_setting("GENERAL", "MYNAME", "relay.example.org");
    console_clear();
    t_tcpip_error = 0;
}

void WalkTest::TearDown()
{
    host_detach();
    reset_settings();
}

test_job &WalkTest::add_job(const std::string &id, const std::string &sender,
                            const std::vector<std::string> &rcpts,
                            const std::vector<std::string> &lines)
{
    test_job j;
    j.id = id;
    j.sender = sender;
    j.recipients = rcpts;
    j.lines = lines;
    host().jobs.push_back(j);
    return host().jobs.back();
}

void WalkTest::set(const char *key, const char *value) { apply_setting("CorvaneC", key, value); }

std::string WalkTest::walk(script &s)
{
    peer *p = peer_start(s.table());
    if (!p) {
        ADD_FAILURE() << "peer did not start";
        return "";
    }
    set("SERVER_PORT", std::to_string(peer_port(p)).c_str());
    service_queue();
    if (!peer_wait(p, 10000))
        peer_failure = peer_error(p).empty() ? "peer timed out" : peer_error(p);
    std::string t = peer_transcript(p);
    peer_stop(p);
    return t;
}

std::string WalkTest::console()
{
    std::string out;
    EnterCriticalSection(console_lock_object());
    line_list *l = console_list();
    for (list_node *n = l->first; n; n = n->next) {
        if (!out.empty())
            out += "\n";
        const char *text = static_cast<const char *>(list_item(l, n));
        out += text ? text : "";
    }
    LeaveCriticalSection(console_lock_object());
    return out;
}

std::vector<std::string> WalkTest::calls()
{
    std::vector<std::string> out;
    for (auto &c : host().calls_snapshot())
        if (c != "queue_next_job")
            out.push_back(c);
    return out;
}

std::string received_header(const std::string &id)
{
    return "Received: from Spooler by relay.example.org (Corvane v4.80.119) ID " + id +
           ";\r\n  Mon, 01 Jan 2024 09:03:07 +0000\r\n";
}
