/*
 * poll.cpp - the poll thread (placeholder until it lands).
 */
#include "relay/relay.h"

std::atomic<local_time_t> g_next_poll_time{0};

void poll_thread_start() {}
