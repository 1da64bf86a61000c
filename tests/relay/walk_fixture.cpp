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
#include "version.h"

// Entry i of texts belongs to step i of steps, so the two must grow together. The step's text
// pointer is left alone here, since a later push_back could move the strings; table() sets it.
script &script::add(peer_op op, const std::string &text, int ms)
{
    texts.push_back(text);
    peer_step st;
    st.op = op;
    st.ms = ms;
    steps.push_back(st);
    return *this;
}

// The EHLO name must match the MYNAME that SetUp applies.
script &script::open(const std::string &ehlo_reply)
{
    send("220 peer.test ready\r\n");
    expect("EHLO relay.example.org");
    return send(ehlo_reply);
}

// The lone dot ends the message data, so the final reply waits for the whole message.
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

namespace
{
// Hook for PEER_HOOK steps; arg is the step's string in final_texts. Its size is used rather than
// a terminator, so NULs go out too. A short send returns false.
bool send_raw(peer_io *io, void *arg)
{
    const std::string *bytes = static_cast<const std::string *>(arg);
    return peer_io_send(io, bytes->data(), static_cast<int>(bytes->size())) ==
           static_cast<int>(bytes->size());
}
} // namespace

script &script::send_bytes(const std::string &bytes)
{
    add(PEER_HOOK, bytes);
    return *this;
}

const peer_step *script::table()
{
    /* Under Wine a write made at once after the accept, or just before the
       close, can be lost by the in-process peer: give both a moment. */
    std::vector<std::string> t;
    std::vector<peer_step> st;
    auto push = [&](peer_op op, const std::string &text, int ms) {
        t.push_back(text);
        peer_step p;
        p.op = op;
        p.ms = ms;
        st.push_back(p);
    };
    push(PEER_DELAY, "", 20);
    for (size_t i = 0; i < steps.size(); i++) {
        peer_op op = steps[i].op;
        if (op == PEER_END)
            break;
        if (op == PEER_DROP || op == PEER_RESET || op == PEER_DROP_421)
            push(PEER_DELAY, "", 20);
        push(op, texts[i], steps[i].ms);
    }
    push(PEER_END, "", 0);
    final_texts = t;
    final_steps = st;
    for (size_t i = 0; i < final_steps.size(); i++) {
        final_steps[i].text = final_texts[i]; /* "" for PEER_DROP_421: its default */
        if (final_steps[i].op == PEER_HOOK) {
            final_steps[i].hook = send_raw;
            final_steps[i].arg = &final_texts[i];
        }
    }
    return final_steps.data();
}

void WalkTest::SetUp()
{
    host().reset();
    host_attach(host().block_ptr());
    host_take_extras(host().extras_ptr()); /* as our host hands them over */
    if (g_tcp_instance <= 0)
        g_tcp_instance = tcp_startup(0, 30);
    tcp_set_global(g_tcp_instance, TCP_GLOBAL_TIMEOUT, 5);
    g_stats_category = reinterpret_cast<void *>(0x5150);
    reset_settings();
    apply_setting("CorvaneC", "HOST", "127.0.0.1");
    apply_setting("GENERAL", "MYNAME", "relay.example.org");
    console_clear();
}

void WalkTest::fresh_host()
{
    host().reset();
    host_attach(host().block_ptr());
    host_take_extras(host().extras_ptr());
    console_clear();
}

void WalkTest::fresh_console()
{
    console_clear();
}

void WalkTest::TearDown()
{
    host_detach();
    reset_settings();
}

// Use the returned reference before the next add_job, which may move the jobs.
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

void WalkTest::set(const char *key, const char *value)
{
    apply_setting("CorvaneC", key, value);
}

// The peer starts first because its port is known only then. Error and transcript are read before
// peer_stop. A good walk leaves an earlier peer_failure in place.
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

// The lock is held for the whole pass over the list. A null text counts as an empty line.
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

// Must match the walk's header byte for byte; its length also goes into the BDAT sizes of the
// sweep.
std::string received_header(const std::string &id)
{
    return "Received: from Spooler by relay.example.org (Corvane v" CV_VERSION_TEXT ") ID " + id +
           ";\r\n  Mon, 01 Jan 2024 09:03:07 +0000\r\n";
}
