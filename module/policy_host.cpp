/*
 * policy_host.cpp - the sending policy's calls into our host through the
 * announced channel; nothing without it.
 */
#include "module/policy_host.h"

int policy_state_load(const char *, char *out, int size)
{
    if (out && size > 0)
        out[0] = 0;
    return 0;
}

int policy_state_save(const char *, const char *)
{
    return 0;
}

bool policy_host_ends_sessions()
{
    return false;
}

void policy_host_session_end(int, const char *, long) {}
