/*
 * hostile_test.cpp - replies that are not what a server should send, at
 * every step of a session, against the scripted peer: how each job ends,
 * and that nothing is taken for delivered that the server did not accept.
 *
 * With CV_PRINT_ENDINGS set in the environment the table prints each row's
 * ending as a figure line.
 */
#include "walk_fixture.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "config/settings.h"
#include "module/module.h"
#include "relay/relay.h"
#include "tcpip/tcpip.h"

namespace
{
/* Where in the first job the hostile reply comes. */
enum step {
    AT_GREETING,
    AT_EHLO,
    AT_STARTTLS,
    AT_AUTH_PLAIN,
    AT_AUTH_LOGIN,
    AT_MAIL,
    AT_RCPT,
    AT_DATA,
    AT_FINAL,
    AT_RSET,     /* the second job's RSET */
    AT_TLS_EHLO, /* the EHLO after a refused STARTTLS */
    AT_POP3_PASS /* the POP3 login first, at the same peer */
};

const char k_cut[] = "\x01cut"; /* the text, then the connection closed */
const char k_close_421[] = "\x01"
                           "421"; /* "421 closing" and the connection closed */
const char k_drop[] = "\x01"
                      "drop"; /* no reply: the connection closed */

struct hostile_case {
    const char *name;
    step at;
    std::string reply;       /* sent instead of the good reply; see k_cut */
    const char *j1;          /* "done", "queued", "failed" */
    const char *j2;          /* the same, or "untouched" */
    bool walk_ends;          /* counted as a TCP/IP error */
    const char *report = ""; /* a text J1's whole-job report must hold */
};

std::string nul_reply()
{
    return std::string("\0\0\0\r\n", 5);
}

const hostile_case k_cases[] = {
    {"final reply well formed: delivered", AT_FINAL, "250 queued\r\n", "done", "done", false},
    {"final reply empty line", AT_FINAL, "\r\n", "queued", "untouched", true, "not an SMTP reply"},
    {"final reply 25", AT_FINAL, "25\r\n", "queued", "untouched", true, "'25'"},
    {"final reply 2x0 ok", AT_FINAL, "2x0 ok\r\n", "queued", "untouched", true, "'2x0 ok'"},
    {"final reply 354 go on", AT_FINAL, "354 go on\r\n", "queued", "untouched", true,
     "'354 go on'"},
    {"final reply 199 weird", AT_FINAL, "199 weird\r\n", "queued", "untouched", true,
     "'199 weird'"},
    {"final reply hello", AT_FINAL, "hello\r\n", "queued", "untouched", true, "'hello'"},
    {"final reply NUL bytes", AT_FINAL, nul_reply(), "queued", "untouched", true, "'\?\?\?'"},
    {"final reply 2 then close", AT_FINAL, std::string(k_cut) + "2", "queued", "untouched", true,
     "closed inside the reply '2'"},
    {"final reply without its line end, then close", AT_FINAL, std::string(k_cut) + "250 queued",
     "queued", "untouched", true, "closed inside the reply"},
    {"final reply's first line only, then close", AT_FINAL, std::string(k_cut) + "250-first\r\n",
     "queued", "untouched", true, "closed inside the reply '250-first'"},
    {"final reply 421 and close", AT_FINAL, k_close_421, "queued", "untouched", true},
    {"MAIL 2x0 ok", AT_MAIL, "2x0 ok\r\n", "queued", "untouched", true, "'2x0 ok'"},
    {"MAIL 25", AT_MAIL, "25\r\n", "queued", "untouched", true, "'25'"},
    {"MAIL 421 and close", AT_MAIL, k_close_421, "queued", "untouched", true, "421 closing"},
    {"MAIL lines of two codes", AT_MAIL, "250-more\r\n503 5.5.1 need MAIL first\r\n", "queued",
     "untouched", true, "not an SMTP reply: '250-more'"},
    {"MAIL 354, a reply out of step", AT_MAIL, "354 go\r\n", "queued", "untouched", true,
     "reply out of step: '354 go'"},
    {"RCPT 2x0 ok", AT_RCPT, "2x0 ok\r\n", "queued", "untouched", true, "'2x0 ok'"},
    {"RCPT 25", AT_RCPT, "25\r\n", "queued", "untouched", true, "'25'"},
    {"RCPT 354, a reply out of step", AT_RCPT, "354 what\r\n", "queued", "untouched", true,
     "Network read failure after RCPT with 127.0.0.1 [127.0.0.1]: reply out of step: '354 what'"},
    {"RCPT 421 and close", AT_RCPT, k_close_421, "queued", "untouched", true, "421 closing"},
    {"RCPT 421, the connection left open", AT_RCPT, "421 4.3.0 too many errors\r\n", "queued",
     "untouched", true, "421 4.3.0 too many errors"},
    {"DATA 2x0 ok", AT_DATA, "2x0 ok\r\n", "queued", "untouched", true, "'2x0 ok'"},
    {"DATA 199 weird", AT_DATA, "199 weird\r\n", "queued", "untouched", true, "'199 weird'"},
    {"DATA 421 and close", AT_DATA, k_close_421, "queued", "untouched", true, "421 closing"},
    {"DATA 250: no message goes", AT_DATA, "250 ok\r\n", "queued", "untouched", true,
     "Network failure before DATA with 127.0.0.1 [127.0.0.1]: reply out of step: '250 ok'"},
    {"DATA 350: no message goes", AT_DATA, "350 go\r\n", "queued", "untouched", true,
     "reply out of step: '350 go'"},
    {"DATA 220: no message goes", AT_DATA, "220 go\r\n", "queued", "untouched", true,
     "reply out of step: '220 go'"},
    {"DATA 334: no message goes", AT_DATA, "334 go\r\n", "queued", "untouched", true,
     "reply out of step: '334 go'"},
    {"RSET 2x0 ok", AT_RSET, "2x0 ok\r\n", "done", "queued", true, ""},
    {"RSET 421 and close", AT_RSET, k_close_421, "done", "queued", true},
    {"RSET 354, a reply out of step", AT_RSET, "354 go\r\n", "done", "queued", true},
    {"greeting 421 and close", AT_GREETING, k_close_421, "queued", "untouched", true},
    {"EHLO 421 and close", AT_EHLO, k_close_421, "queued", "untouched", true},
    {"STARTTLS 2x0", AT_STARTTLS, "2x0 go\r\n", "queued", "untouched", true,
     "Network failure during STARTTLS with 127.0.0.1: not an SMTP reply: '2x0 go'"},
    {"STARTTLS 421 and close", AT_STARTTLS, k_close_421, "queued", "untouched", true},
    {"AUTH PLAIN 2x0 ok", AT_AUTH_PLAIN, "2x0 ok\r\n", "queued", "untouched", true,
     "Network failure during AUTH PLAIN with"},
    {"AUTH PLAIN dropped", AT_AUTH_PLAIN, k_drop, "queued", "untouched", true,
     "Network failure during AUTH PLAIN with"},
    {"AUTH PLAIN 421 and close", AT_AUTH_PLAIN, k_close_421, "queued", "untouched", true,
     "421 closing"},
    {"AUTH LOGIN 535 at once", AT_AUTH_LOGIN, "535 5.7.8 no\r\n", "queued", "untouched", false,
     "AUTH LOGIN refused by 127.0.0.1 [127.0.0.1]: '535 5.7.8 no'"},
    {"AUTH LOGIN dropped", AT_AUTH_LOGIN, k_drop, "queued", "untouched", true,
     "Network failure during AUTH LOGIN with"},
};

std::string outcome(const test_job &j)
{
    if (!j.opened)
        return "untouched";
    if (j.completed)
        return "done";
    if (j.failed == 1)
        return "failed";
    if (j.failed == 0)
        return "queued";
    return "?";
}

/* The hostile reply in place of the good one. */
void add_reply(script &s, const std::string &reply)
{
    if (reply == k_close_421) {
        s.add(PEER_DROP_421, "421 closing\r\n");
    } else if (reply == k_drop) {
        s.add(PEER_DROP);
    } else if (reply.rfind(k_cut, 0) == 0) {
        s.send(reply.substr(sizeof k_cut - 1)).add(PEER_DROP);
    } else if (reply.find('\0') != std::string::npos) {
        s.send_bytes(reply);
    } else {
        s.send(reply);
    }
}

/* Whether the connection is still there after the reply (the walk then
   ends with QUIT). */
bool stays_open(const std::string &reply)
{
    return reply != k_close_421 && reply != k_drop && reply.rfind(k_cut, 0) != 0;
}

void build_steps(script &s, const hostile_case &c);

/* The session up to the step, the hostile reply, (for a reply that lets
   the walk go on) the good rest of the walk, and QUIT; a session that
   broke is closed without one. */
void build(script &s, const hostile_case &c, bool breaks)
{
    build_steps(s, c);
    if (stays_open(c.reply) && !breaks)
        s.quit();
}

void build_steps(script &s, const hostile_case &c)
{
    if (c.at == AT_POP3_PASS) {
        s.send("+OK hi\r\n").expect("USER tim").send("+OK\r\n").add(PEER_EXPECT_PREFIX, "PASS ");
        add_reply(s, c.reply);
        return;
    }
    if (c.at == AT_GREETING) {
        add_reply(s, c.reply);
        return;
    }
    s.send("220 peer.test ready\r\n").expect("EHLO relay.example.org");
    if (c.at == AT_EHLO) {
        add_reply(s, c.reply);
        return;
    }
    if (c.at == AT_STARTTLS || c.at == AT_TLS_EHLO) {
        s.send("250-peer.test\r\n250 STARTTLS\r\n").expect("STARTTLS");
        if (c.at == AT_TLS_EHLO)
            s.send("454 not now\r\n").expect("EHLO relay.example.org");
        add_reply(s, c.reply);
        return;
    }
    if (c.at == AT_AUTH_PLAIN || c.at == AT_AUTH_LOGIN) {
        bool plain = c.at == AT_AUTH_PLAIN;
        s.send(plain ? "250-peer.test\r\n250 AUTH PLAIN\r\n"
                     : "250-peer.test\r\n250 AUTH LOGIN\r\n");
        s.add(PEER_EXPECT_PREFIX, plain ? "AUTH PLAIN " : "AUTH LOGIN");
        add_reply(s, c.reply);
        return;
    }
    s.send("250-peer.test\r\n250 8BITMIME\r\n");
    s.expect("MAIL FROM:<a@example.com>");
    if (c.at == AT_MAIL) {
        add_reply(s, c.reply);
        return;
    }
    s.send("250 ok\r\n").expect("RCPT TO:<r1@x.test>");
    if (c.at == AT_RCPT) {
        add_reply(s, c.reply);
        return;
    }
    s.send("250 ok\r\n").expect("DATA");
    if (c.at == AT_DATA) {
        add_reply(s, c.reply);
        return;
    }
    s.send("354 go\r\n").add(PEER_UNTIL, ".");
    if (c.at == AT_FINAL) {
        add_reply(s, c.reply);
        if (c.reply == "250 queued\r\n")
            s.expect("RSET")
                .send("250 ok\r\n")
                .job("MAIL FROM:<a@example.com>", {"RCPT TO:<r2@x.test>"});
        return;
    }
    s.send("250 queued\r\n").expect("RSET");
    add_reply(s, c.reply);
}
} // namespace

class HostileReplies : public WalkTest
{
};

TEST_F(HostileReplies, EachEndingAndNothingTakenForDelivered)
{
    bool print = std::getenv("CV_PRINT_ENDINGS") != nullptr;
    for (const hostile_case &c : k_cases) {
        SCOPED_TRACE(c.name);
        fresh_host();
        reset_settings();
        apply_setting("CorvaneC", "HOST", "127.0.0.1");
        apply_setting("GENERAL", "MYNAME", "relay.example.org");
        if (c.at == AT_STARTTLS)
            set("SMTP_CONNFLAGS", "4");
        if (c.at == AT_AUTH_PLAIN || c.at == AT_AUTH_LOGIN) {
            set("SMTP_USERNAME", "tim");
            snprintf(g_settings.smtp_password, sizeof g_settings.smtp_password, "%s", "secret");
        }
        add_job("J1", "a@example.com", {"r1@x.test"});
        add_job("J2", "a@example.com", {"r2@x.test"});
        script s;
        build(s, c, c.walk_ends);
        walk(s);
        EXPECT_EQ(peer_failure, "");
        peer_failure.clear();
        const test_job &j1 = host().jobs[0];
        const test_job &j2 = host().jobs[1];
        std::string report;
        for (const auto &r : j1.reports)
            if (r.first == 2)
                report = r.second;
        if (print)
            std::printf("| %s | J1 %s, J2 %s%s | %s |\n", c.name, outcome(j1).c_str(),
                        outcome(j2).c_str(), host().counter(CTR_TCP_ERRORS) ? ", walk ended" : "",
                        report.c_str());
        EXPECT_EQ(outcome(j1), c.j1);
        EXPECT_EQ(outcome(j2), c.j2);
        EXPECT_EQ(host().counter(CTR_TCP_ERRORS) > 0, c.walk_ends);
        EXPECT_NE(report.find(c.report), std::string::npos) << report;
        /* the server accepted J1's message only where its row says so */
        if (std::string(c.j1) != "done") {
            EXPECT_EQ(j1.completed, 0);
        }
    }
}

namespace
{
/* A row whose failure comes in the POP3 login before the session. */
bool pop3_row(const hostile_case &c)
{
    return c.at == AT_POP3_PASS;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

std::string without_blanks(const std::string &line)
{
    size_t i = line.find_first_not_of(' ');
    return i == std::string::npos ? "" : line.substr(i);
}

/* Each failure path: the text its one console line, log entry and report
   hold, and the kind of that log entry. */
struct told_case {
    const char *name;
    step at;
    std::string reply; /* as in the table above */
    const char *says;
    char kind;
    size_t entries = 1;  /* "E" and "W" entries in all */
    bool breaks = false; /* the session ends there: no QUIT */
};

const told_case k_told[] = {
    {"greeting 421 and close", AT_GREETING, k_close_421,
     "Connection error during handshake with 127.0.0.1", 'E'},
    {"EHLO 421 and close", AT_EHLO, k_close_421, "Connection error during handshake with 127.0.0.1",
     'E'},
    {"renewed EHLO 421 and close", AT_TLS_EHLO, k_close_421,
     "Connection error during handshake with 127.0.0.1", 'E', 2 /* and the "W" of no TLS */},
    {"STARTTLS dropped", AT_STARTTLS, k_drop, "Network failure during STARTTLS", 'E'},
    {"STARTTLS handshake cut", AT_STARTTLS, std::string(k_cut) + "220 go ahead\r\n",
     "Handshake failure during STARTTLS with 127.0.0.1", 'E'},
    {"AUTH PLAIN 535", AT_AUTH_PLAIN, "535 5.7.8 credentials invalid\r\n",
     "AUTH PLAIN refused by 127.0.0.1", 'E'},
    {"AUTH LOGIN 454", AT_AUTH_LOGIN, "454 4.7.0 temporary failure\r\n",
     "AUTH LOGIN refused by 127.0.0.1", 'E'},
    {"AUTH PLAIN dropped", AT_AUTH_PLAIN, k_drop, "Network failure during AUTH PLAIN", 'E'},
    {"POP3 PASS refused", AT_POP3_PASS, "-ERR [AUTH] no\r\n",
     "POP3 login to 127.0.0.1 refused at PASS", 'E'},
    {"MAIL 550", AT_MAIL, "550 5.7.1 sender refused\r\n", "550 5.7.1 sender refused", 'E'},
    {"MAIL 451", AT_MAIL, "451 4.3.0 try later\r\n", "451 4.3.0 try later", 'W'},
    {"MAIL 354, out of step", AT_MAIL, "354 what\r\n",
     "Network failure during MAIL FROM with 127.0.0.1", 'E', 1, true},
    {"MAIL dropped", AT_MAIL, k_drop, "Network failure during MAIL FROM", 'E'},
    {"RCPT 421: the session ends", AT_RCPT, "421 4.3.2 busy\r\n", "421 4.3.2 busy", 'W', 1, true},
    {"RCPT dropped", AT_RCPT, k_drop, "Network read failure after RCPT", 'E'},
    {"DATA 554", AT_DATA, "554 no valid recipients\r\n",
     "554 no valid recipients: Unexpected DATA reply", 'E'},
    {"DATA dropped", AT_DATA, k_drop, "Network failure before DATA", 'E'},
    {"final reply 451", AT_FINAL, "451 4.3.0 later\r\n", "451 4.3.0 later", 'W'},
    {"final reply 552", AT_FINAL, "552 5.3.4 too big\r\n", "552 5.3.4 too big", 'E'},
    {"final reply dropped", AT_FINAL, k_drop, "Network failure during DATA", 'E'},
};

size_t count_holding(const std::vector<std::string> &lines, const std::string &text)
{
    size_t n = 0;
    for (const auto &l : lines)
        n += l.find(text) != std::string::npos;
    return n;
}
} // namespace

/* Every failure is told once: one console line (besides the job's own
   line and the walk's end), one "E" or "W" log entry, one report text. */
TEST_F(HostileReplies, EachFailureIsToldOnce)
{
    std::string log = make_temp_dir("cvtold") + "\\general.log";
    for (const told_case &c : k_told) {
        SCOPED_TRACE(c.name);
        const hostile_case path = {c.name, c.at, c.reply, "", "", false};
        fresh_host();
        reset_settings();
        apply_setting("CorvaneC", "HOST", "127.0.0.1");
        apply_setting("GENERAL", "MYNAME", "relay.example.org");
        set("LOGFILE", log.c_str());
        DeleteFileA(log.c_str());
        if (c.at == AT_STARTTLS || c.at == AT_TLS_EHLO)
            set("SMTP_CONNFLAGS", "4");
        set("SMTP_USERNAME", "tim");
        if (c.at == AT_AUTH_PLAIN || c.at == AT_AUTH_LOGIN || pop3_row(path))
            snprintf(g_settings.smtp_password, sizeof g_settings.smtp_password, "%s", "secret");
        if (pop3_row(path)) {
            set("POP3_AUTH", "1");
            set("POP3_HOST", "127.0.0.1");
        }
        add_job("J1", "a@example.com", {"r1@x.test"});
        script s;
        build(s, path, c.breaks);
        peer *p = peer_start(s.table());
        ASSERT_NE(p, nullptr);
        set("SERVER_PORT", std::to_string(peer_port(p)).c_str());
        if (pop3_row(path))
            set("POP3_PORT", std::to_string(peer_port(p)).c_str());
        service_queue();
        EXPECT_TRUE(peer_wait(p, 10000)) << peer_error(p);
        peer_stop(p);

        /* The walk's closing "Error FF servicing queue job." line repeats
           the reason after its own text, by design: the rest tell it once. */
        std::vector<std::string> lines;
        for (const std::string &l : split_lines(console()))
            if (l.rfind("Error FF servicing queue job.", 0) != 0)
                lines.push_back(l);
        EXPECT_EQ(count_holding(lines, c.says), 1u) << console();
        EXPECT_EQ(count_holding(lines, "TCP/IP error during processing"), 0u) << console();
        /* no line again, whole or cut */
        for (size_t i = 0; i < lines.size(); i++)
            for (size_t k = 0; k < lines.size(); k++) {
                std::string a = without_blanks(lines[i]), b = without_blanks(lines[k]);
                if (i != k && a.size() >= 20) {
                    EXPECT_NE(b.rfind(a, 0), 0u) << "line " << k << " repeats line " << i << ":\n"
                                                 << console();
                }
            }

        std::vector<std::string> entries;
        for (const auto &e : split_lines(read_file(log)))
            if (!e.empty() && (e[0] == 'E' || e[0] == 'W'))
                entries.push_back(e);
        size_t told = 0;
        for (const auto &e : entries)
            if (e.find(c.says) != std::string::npos) {
                told++;
                EXPECT_EQ(e[0], c.kind) << e;
            }
        EXPECT_EQ(told, 1u) << read_file(log);
        EXPECT_EQ(entries.size(), c.entries) << read_file(log);
        for (size_t i = 1; i < entries.size(); i++)
            EXPECT_NE(entries[i].substr(1), entries[i - 1].substr(1)) << read_file(log);

        size_t reported = 0;
        for (const auto &r : host().jobs[0].reports)
            reported += r.second.find(c.says) != std::string::npos;
        EXPECT_EQ(reported, 1u);
    }
}

/* A server that answers one byte at a time within each read's time-out but
   never completes a reply within TIMEOUT: the step fails, the job stays
   queued and the walk ends, after the first job went through. */
TEST_F(HostileReplies, TimeOutInTheMiddleOfAWalk)
{
    tcp_set_global(g_tcp_instance, TCP_GLOBAL_TIMEOUT, 1);
    add_job("J1", "a@example.com", {"r1@x.test"});
    add_job("J2", "a@example.com", {"r2@x.test"});
    script s;
    s.open();
    s.job("MAIL FROM:<a@example.com>", {"RCPT TO:<r1@x.test>"});
    s.expect("RSET").send("250 ok\r\n").expect("MAIL FROM:<a@example.com>");
    s.add(PEER_SEND_BYTES, "250 sender ok, but slowly\r\n", 150);
    s.expect("RCPT TO:<r2@x.test>").send("250 ok\r\n");
    s.expect("DATA").send("354 go\r\n").add(PEER_UNTIL, ".").send("250 queued\r\n");
    walk(s);
    peer_failure.clear();
    tcp_set_global(g_tcp_instance, TCP_GLOBAL_TIMEOUT, 5);
    EXPECT_EQ(outcome(host().jobs[0]), "done");
    EXPECT_EQ(outcome(host().jobs[1]), "queued");
    EXPECT_EQ(host().counter(CTR_TCP_ERRORS), 1);
    ASSERT_FALSE(host().jobs[1].reports.empty());
    EXPECT_NE(host().jobs[1].reports.back().second.find("no whole reply within the time-out"),
              std::string::npos)
        << host().jobs[1].reports.back().second;
}
