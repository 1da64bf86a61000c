/*
 * hostfix.h - a fresh base directory with a CORVANE.INI, a queue on it
 * and a settable clock, for the host's Windows tests.
 */
#ifndef CV_TESTS_HOST_HOSTFIX_H
#define CV_TESTS_HOST_HOSTFIX_H

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "host/store/envelope.h"
#include "host/services/hostconf.h"

struct base_dir_test : testing::Test {
    static int64_t now;
    host_config cfg;
    std::string base;

    /* general: the lines of [GENERAL] after MYNAME. */
    void make_base(const char *general = "RETRY : 10m, 1h\nMAXAGE : 1d\n");
    void SetUp() override { make_base(); }
    void TearDown() override;

    std::string submit(const char *sender, const std::vector<std::string> &rcpts,
                       const std::string &msg);
    std::string path(const char *name) const { return base + "\\" + name; }
    /* The job as the queue's files tell it; false when it is not queued. */
    bool on_disk(const std::string &id, envelope &e);
    /* The queued message of a job, read through a walk's line reads. */
    std::string message_of(const std::string &id);
    std::vector<std::string> reports();
};

std::string slurp(const std::string &path);
bool spit(const std::string &path, const std::string &text);
/* A file of size bytes that holds nothing (sparse): a large file made
   at no cost. */
bool spit_sparse(const std::string &path, int64_t size);
/* Run the host program with arguments; extra_env "NAME=value" or "". */
int run_host(const std::string &args, const char *extra_env = "", std::string *out = nullptr);

#endif
