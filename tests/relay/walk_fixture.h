/*
 * walk_fixture.h - shared set-up of the walk tests: the test host attached,
 * the TCP library started, settings pointing at a scripted peer on
 * 127.0.0.1, and helpers to read the console and build scripts.
 */
#ifndef CV_TESTS_RELAY_WALK_FIXTURE_H
#define CV_TESTS_RELAY_WALK_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/peer.h"
#include "fixtures/testhost.h"

/* A script built step by step; the texts live as long as the script. */
struct script {
    std::vector<std::string> texts;
    std::vector<peer_step> steps;
    script &add(peer_op op, const std::string &text = "", int ms = 0);
    script &send(const std::string &text) { return add(PEER_SEND, text); }
    script &expect(const std::string &line) { return add(PEER_EXPECT, line); }
    /* Greeting, EHLO with the given reply lines. */
    script &
    open(const std::string &ehlo_reply = "250-peer.test\r\n250-SIZE 1000000\r\n250 8BITMIME\r\n");
    /* One accepted message: MAIL, each RCPT, DATA, data, final reply. */
    script &job(const std::string &mail, const std::vector<std::string> &rcpts,
                const std::string &final_reply = "250 queued\r\n");
    script &quit() { return expect("QUIT").send("221 bye\r\n"); }
    /* Bytes as they are, NULs included, in one write. */
    script &send_bytes(const std::string &bytes);
    /* The table to play (valid until the next call). */
    const peer_step *table();
    std::vector<std::string> final_texts;
    std::vector<peer_step> final_steps;
};

class WalkTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;
    test_host &host() { return test_host::get(); }
    /* A fresh test host (and console) inside one test's table of cases. */
    void fresh_host();
    void fresh_console();
    test_job &add_job(const std::string &id, const std::string &sender,
                      const std::vector<std::string> &rcpts,
                      const std::vector<std::string> &lines = {"Subject: hi\r\n", "Date: x\r\n",
                                                               "\r\n", "body\r\n"});
    /* Run service_queue against the script; the client's bytes. */
    std::string walk(script &s);
    /* Console lines joined with "\n". */
    std::string console();
    /* Host calls, without the walk's queue_next_job noise when asked. */
    std::vector<std::string> calls();
    void set(const char *key, const char *value);
    std::string peer_failure;
};

/* The wire form of the data of one message sent by the walk (Received
   header included) for a message whose lines need no repair. */
std::string received_header(const std::string &id);

#endif
