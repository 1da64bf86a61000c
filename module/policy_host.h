/*
 * policy_host.h - what the sending policy asks of our own host, through
 * the announced channel (module/extras_api.h): a durable store for the
 * smart hosts' pace records, and the session-level endings with the wait
 * before the next walk.  With a host that never announced the channel
 * each call does nothing and answers 0, and the walk keeps to the
 * interface's behaviour.
 */
#ifndef CV_MODULE_POLICY_HOST_H
#define CV_MODULE_POLICY_HOST_H

/* The value stored under key into out (size bytes): its length, or 0 when
   none is stored or the host keeps no store. */
int policy_state_load(const char *key, char *out, int size);
/* Store value (one line) under key: 1 when the host keeps it durably. */
int policy_state_save(const char *key, const char *value);
/* Whether the host takes a session-level ending in place of the job's
   outcome, so that no job is charged for it. */
bool policy_host_ends_sessions();
/* A walk ended for the session (SE_* of relay/policy.h), with the text an
   administrator reads and the seconds before the next walk is worth
   making (0: the next poll). */
void policy_host_session_end(int kind, const char *text, long wait);

#endif
