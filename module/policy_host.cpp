/*
 * policy_host.cpp - the sending policy's calls into our host through the
 * announced channel; nothing without it.
 */
#include "module/policy_host.h"

#include "module/host.h"

int policy_state_load(const char *key, char *out, int size)
{
    return host_state_load(key, out, size);
}

int policy_state_save(const char *key, const char *value)
{
    return host_state_save(key, value);
}

bool policy_host_ends_sessions()
{
    return host_offers_session_end();
}

void policy_host_session_end(int kind, const char *text, long wait)
{
    host_session_end(kind, text, wait);
}
