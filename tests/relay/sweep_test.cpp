/*
 * sweep_test.cpp - the connection dropped at every step of a three-job
 * session in turn, one command at a time, pipelined, and pipelined with
 * BDAT, every reply in turn replaced by one that is not a reply or by
 * "421" and a close, and each job's MAIL answered 451 followed by silence
 * past the time-out: every job ends up completed exactly once (in this
 * walk or the next) or stays queued, never failed for good and never lost;
 * the job on the wire when the session broke is the one kept queued with
 * a reason, and no later job is touched.
 *
 * With CV_PRINT_SWEEP set in the environment each variant prints the job
 * it named and that job's last report as a table row.
 */
#include "walk_fixture.h"

#include <cstdio>
#include <cstdlib>

#include "tcpip/tcpip.h"

#include "module/module.h"
#include "relay/relay.h"

namespace
{
struct job_spec {
    const char *id;
    std::vector<std::string> rcpts;
};
const job_spec k_jobs[] = {
    {"J1", {"r1@x.test"}},
    {"J2", {"r2@x.test", "r3@x.test"}},
    {"J3", {"r4@x.test"}},
};
const std::vector<std::string> k_lines = {"Subject: sweep\r\n", "Date: d\r\n", "\r\n",
                                          "line one\r\n",       ".dot\r\n",    "line three\r\n"};

enum exchange { ONE_AT_A_TIME, PIPELINED, CHUNKED };

/* A job's group as the pipelined exchange sends it, each reply in a write
   of its own so that the sweep cuts between them too. */
void pipelined_job(script &s, exchange how, int j, bool rset)
{
    std::vector<std::string> replies;
    if (rset) {
        s.expect("RSET");
        replies.push_back("250 reset\r\n");
    }
    s.expect("MAIL FROM:<a@example.com>");
    replies.push_back("250 ok\r\n");
    for (auto &r : k_jobs[j].rcpts) {
        s.expect("RCPT TO:<" + r + ">");
        replies.push_back("250 ok\r\n");
    }
    if (how == CHUNKED) {
        size_t n = received_header(k_jobs[j].id).size();
        for (auto &l : k_lines)
            n += l.size();
        s.expect("BDAT " + std::to_string(n) + " LAST").add(PEER_BYTES, "", static_cast<int>(n));
    } else {
        s.expect("DATA");
        replies.push_back("354 go\r\n");
    }
    for (auto &r : replies)
        s.send(r);
    if (how == PIPELINED)
        s.add(PEER_UNTIL, ".");
    s.send("250 queued\r\n");
}

/* A successful session for the given jobs; marks the index of each
   job's final reply in finals. */
void good_session(script &s, exchange how, const std::vector<int> &jobs,
                  std::vector<size_t> *finals)
{
    if (how == ONE_AT_A_TIME)
        s.open();
    else
        s.open(std::string("250-peer.test\r\n250-PIPELINING\r\n") +
               (how == CHUNKED ? "250-CHUNKING\r\n" : "") + "250 8BITMIME\r\n");
    bool first = true;
    for (int j : jobs) {
        if (how != ONE_AT_A_TIME) {
            pipelined_job(s, how, j, !first);
        } else {
            if (!first)
                s.expect("RSET").send("250 reset\r\n");
            std::vector<std::string> rcpts;
            for (auto &r : k_jobs[j].rcpts)
                rcpts.push_back("RCPT TO:<" + r + ">");
            s.job("MAIL FROM:<a@example.com>", rcpts);
        }
        first = false;
        if (finals)
            finals->push_back(s.steps.size() - 1);
    }
    s.quit();
}

/* The variant: the good session cut at step k, in one of six ways. */
enum cut {
    DROP_INSTEAD,
    DROP_INSIDE_DATA,
    DROP_AFTER,
    MALFORMED_INSTEAD,
    CLOSE_421_INSTEAD,
    SILENT_AFTER_451 /* a MAIL answered 451 (the job's ending), then no reply at all */
};
const char *const k_cut_names[] = {"dropped instead", "dropped inside the data",
                                   "dropped after",   "malformed instead",
                                   "421 and close",   "451 to MAIL, then silence"};
const char *const k_exchange_names[] = {"one at a time", "pipelined", "chunking"};
} // namespace

class SweepTest : public WalkTest
{
  protected:
    void sweep(exchange how);
    void queue_three()
    {
        for (auto &j : k_jobs)
            add_job(j.id, "a@example.com", j.rcpts, k_lines);
    }
};

TEST_F(SweepTest, EveryJobCompletedOnceOrLeftQueued)
{
    for (exchange how : {ONE_AT_A_TIME, PIPELINED, CHUNKED}) {
        SCOPED_TRACE("exchange " + std::to_string(how));
        sweep(how);
    }
}

void SweepTest::sweep(exchange how)
{
    bool print = std::getenv("CV_PRINT_SWEEP") != nullptr;
    script full;
    std::vector<size_t> finals;
    good_session(full, how, {0, 1, 2}, &finals);
    struct variant {
        size_t at;
        cut how;
    };
    std::vector<variant> variants;
    for (size_t k = 0; k < full.steps.size(); k++) {
        if (full.steps[k].op == PEER_SEND) {
            variants.push_back({k, DROP_INSTEAD});
            variants.push_back({k, MALFORMED_INSTEAD});
            variants.push_back({k, CLOSE_421_INSTEAD});
        }
        if (full.steps[k].op == PEER_UNTIL || full.steps[k].op == PEER_BYTES)
            variants.push_back({k, DROP_INSIDE_DATA});
    }
    for (size_t f : finals)
        variants.push_back({f, DROP_AFTER});
    /* each job's MAIL reply: the first "250 ok" after its MAIL FROM */
    for (size_t k = 0; k < full.steps.size(); k++)
        if (full.steps[k].op == PEER_EXPECT && full.texts[k] == "MAIL FROM:<a@example.com>") {
            size_t r = k + 1;
            while (r < full.steps.size() &&
                   !(full.steps[r].op == PEER_SEND && full.texts[r] == "250 ok\r\n"))
                r++;
            variants.push_back({r, SILENT_AFTER_451});
        }

    /* for the printed rows: the job and command each reply answers */
    std::vector<std::string> answered(full.steps.size());
    {
        std::vector<std::string> asked = {"greeting"}; /* BDAT: its chunk's reply */
        size_t next = 0;
        int job = 0;
        bool replying = true;
        for (size_t k = 0; k < full.steps.size(); k++) {
            peer_op op = full.steps[k].op;
            std::string text = full.texts[k];
            if (op == PEER_EXPECT) {
                if (replying)
                    asked.clear(), next = 0;
                replying = false;
                if (text == "RSET" || (job == 0 && text.rfind("MAIL", 0) == 0))
                    job++;
                asked.push_back(text.substr(
                    0, text.find(' ') == std::string::npos ? text.size() : text.find(' ')));
            } else if (op == PEER_UNTIL) {
                asked = {"end of data"};
                next = 0;
                replying = true;
            } else if (op == PEER_SEND) {
                replying = true;
                std::string what = next < asked.size() ? asked[next++] : "?";
                answered[k] = (job > 0 && what != "EHLO" && what != "QUIT" && what != "greeting"
                                   ? "J" + std::to_string(job) + " "
                                   : "") +
                              what;
            }
        }
    }
    for (const variant &v : variants) {
        SCOPED_TRACE("step " + std::to_string(v.at) + " cut " + std::to_string(v.how));
        fresh_host();
        queue_three();
        script s;
        size_t keep = v.how == DROP_AFTER ? v.at + 1 : v.at;
        for (size_t k = 0; k < keep; k++)
            s.add(full.steps[k].op, full.texts[k], full.steps[k].ms);
        if (v.how == DROP_INSIDE_DATA)
            s.add(PEER_EXPECT_PREFIX, "Received:");
        if (v.how == MALFORMED_INSTEAD)
            s.send("2x0 ok\r\n");
        else if (v.how == CLOSE_421_INSTEAD)
            s.add(PEER_DROP_421);
        else if (v.how == SILENT_AFTER_451)
            s.send("451 4.3.0 try later\r\n").add(PEER_DELAY, "", 2500);
        else
            s.add(PEER_DROP);
        if (v.how == SILENT_AFTER_451)
            tcp_set_global(g_tcp_instance, TCP_GLOBAL_TIMEOUT, 1);
        walk(s);
        tcp_set_global(g_tcp_instance, TCP_GLOBAL_TIMEOUT, 5);
        peer_failure.clear();

        /* how many final replies the server had sent before the cut */
        int acknowledged = 0;
        for (size_t f : finals)
            if (f < keep)
                acknowledged++;
        /* the job the session broke under: the first not acknowledged; one
           at a time, the one after the job that MAIL's 451 ended */
        int on_wire = acknowledged;
        if (v.how == SILENT_AFTER_451 && how == ONE_AT_A_TIME)
            on_wire++;
        std::vector<int> remaining;
        for (int j = 0; j < 3; j++) {
            const test_job &tj = host().jobs[j];
            EXPECT_NE(tj.failed, 1) << tj.id;
            if (j < acknowledged) {
                EXPECT_EQ(tj.completed, 1) << tj.id;
                EXPECT_EQ(tj.closed, 1) << tj.id;
                EXPECT_EQ(tj.failed, -1) << tj.id;
            } else {
                EXPECT_EQ(tj.completed, 0) << tj.id;
                remaining.push_back(j);
            }
            if (j == on_wire) {
                EXPECT_EQ(tj.failed, 0) << tj.id;
                EXPECT_FALSE(tj.reports.empty()) << tj.id;
            } else if (j > on_wire) {
                EXPECT_EQ(tj.opened, 0) << tj.id;
            }
        }
        if (on_wire < 3) {
            EXPECT_NE(console().find("Error FF servicing queue job."), std::string::npos);
        }
        if (print && (v.how == CLOSE_421_INSTEAD || v.how == SILENT_AFTER_451)) {
            std::string named = "none", said;
            for (int j = 0; j < 3; j++)
                if (host().jobs[j].failed == 0 && !host().jobs[j].reports.empty() && j == on_wire) {
                    named = host().jobs[j].id;
                    said = host().jobs[j].reports.back().second;
                }
            std::printf("| %s | %s | %s | %s | %s |\n", k_exchange_names[how],
                        answered[v.at].c_str(), k_cut_names[v.how], named.c_str(), said.c_str());
        }

        /* the next poll delivers what is left, each job once */
        for (int j = 0; j < 3; j++)
            host().jobs[j].eligible = host().jobs[j].completed == 0;
        if (remaining.empty())
            continue;
        script next;
        good_session(next, how, remaining, nullptr);
        walk(next);
        EXPECT_EQ(peer_failure, "");
        peer_failure.clear();
        for (int j = 0; j < 3; j++)
            EXPECT_EQ(host().jobs[j].completed, 1) << host().jobs[j].id;
    }
}
