/*
 * policy.cpp - the walk's sending policy: failover over the Host list,
 * the pace of each smart host kept as the host's durable state, and the
 * session-level endings (throttle, 530, refused login, paced).
 */
#include "relay/policy.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "module/policy_host.h"
#include "module/module.h"
#include "module/timebase.h"
#include "relay/machine.h"
#include "relay/transaction.h"
#include "support/throttle.h"
#include "ui/console.h"
#include "ui/genlog.h"

#include "module/extras_api.h"

/* the endings go to our host by these numbers */
static_assert(int(SE_LOGIN_REFUSED) == CVX_END_LOGIN_REFUSED &&
              int(SE_THROTTLED) == CVX_END_THROTTLED &&
              int(SE_NEEDS_LOGIN) == CVX_END_NEEDS_LOGIN &&
              int(SE_NEEDS_TLS) == CVX_END_NEEDS_TLS && int(SE_PACED) == CVX_END_PACED &&
              int(SE_TLS_REQUIRED) == CVX_END_TLS_REQUIRED);

namespace
{
/* Pace records count UTC seconds: they are kept across restarts (and read
   by the host's queue listing), where a change of the clock's zone or
   daylight saving must not move them. */
int64_t pace_now()
{
    return static_cast<int64_t>(time(nullptr));
}

/* The smart host that served last, and since when: the walk begins with
   it until Host_ReturnAfter has passed (poll thread only). */
char g_serving[HOSTLIST_NAME_SIZE + 8];
local_time_t g_serving_since;

/* The wait the last walk asked for, for the poll thread. */
std::atomic<long> g_next_wait{0};

/* Pace records kept here when the host keeps none (a host of the
   interface without our channel): by smart host name. */
struct memory_pace {
    char name[HOSTLIST_NAME_SIZE + 8];
    pace_record record;
};
memory_pace g_memory[HOSTLIST_MAX];

void state_key(const char *name, char *key, size_t size)
{
    snprintf(key, size, "pace %s", name);
}

memory_pace *memory_slot(const char *name, bool make)
{
    for (memory_pace &m : g_memory)
        if (m.name[0] && strcmp(m.name, name) == 0)
            return &m;
    if (!make)
        return nullptr;
    for (memory_pace &m : g_memory)
        if (!m.name[0]) {
            snprintf(m.name, sizeof m.name, "%s", name);
            pace_reset(&m.record);
            return &m;
        }
    return &g_memory[0];
}

void load_pace(const char *name, pace_record *r)
{
    char key[HOSTLIST_NAME_SIZE + 16];
    state_key(name, key, sizeof key);
    static thread_local char text[PACE_TEXT_SIZE];
    if (policy_state_load(key, text, sizeof text) > 0) {
        pace_from_text(r, text);
        return;
    }
    const memory_pace *m = memory_slot(name, false);
    if (m)
        *r = m->record;
    else
        pace_reset(r);
}

void save_pace(const char *name, const pace_record *r)
{
    char key[HOSTLIST_NAME_SIZE + 16];
    state_key(name, key, sizeof key);
    static thread_local char text[PACE_TEXT_SIZE];
    if (pace_to_text(r, pace_now(), text, sizeof text) && policy_state_save(key, text))
        return;
    memory_slot(name, true)->record = *r;
}

/* The console line of a walk the pace ends: the reason and the wait. */
void say_paced(walk_policy *p, int why, int64_t wait)
{
    const char *name = p->hosts.hosts[p->index].name;
    int64_t now = pace_now();
    if (why == PACE_MINUTE)
        snprintf(p->text, sizeof p->text,
                 "paced: %d sent in the last minute to %s (limit %ld); the jobs wait %" PRId64 " s",
                 pace_sent_last_minute(&p->pace, now), name, p->limits.per_minute, wait);
    else if (why == PACE_DAY)
        snprintf(p->text, sizeof p->text,
                 "paced: %ld recipients in the last day to %s (limit %ld); the jobs wait %" PRId64
                 " s",
                 pace_rcpts_last_day(&p->pace, now), name, p->limits.rcpts_per_day, wait);
    else
        snprintf(p->text, sizeof p->text,
                 "paced: %s throttled this sender; the jobs wait %" PRId64 " s more", name, wait);
    console_printf("%s\n", p->text);
}
} // namespace

bool policy_host_takes_endings()
{
    return policy_host_ends_sessions();
}

bool policy_begin(walk_policy *p, const settings_snapshot *base)
{
    p->base = base;
    p->ending = SE_NONE;
    p->wait = 0;
    p->text[0] = 0;
    p->limits.per_minute = base->policy.pace_per_minute;
    p->limits.rcpts_per_day = base->policy.pace_rcpts_per_day;
    char why[160];
    if (!parse_host_list(base->host, &p->hosts, why, sizeof why))
        return false;
    if (p->hosts.count == 0) {
        /* no Host: the walk goes on as before and fails to connect */
        p->hosts.count = 1;
        p->hosts.hosts[0].name[0] = 0;
        p->hosts.hosts[0].port = 0;
    }
    int start = 0;
    for (int i = 1; i < p->hosts.count; i++)
        if (local_now() - g_serving_since < base->policy.return_after) {
            policy_select(p, i);
            if (strcmp(p->key, g_serving) == 0)
                start = i;
        }
    policy_select(p, start);
    p->began = start;
    return true;
}

void policy_select(walk_policy *p, int i)
{
    const smart_host &h = p->hosts.hosts[i];
    const host_override &o = p->base->policy.hosts[i];
    p->index = i;
    p->host_cfg = *p->base;
    settings_snapshot &c = p->host_cfg;
    snprintf(c.host, sizeof c.host, "%s", h.name);
    if (h.port)
        c.server_port = h.port;
    if (o.has_connflags)
        c.smtp_connflags = o.connflags;
    if (o.has_username)
        snprintf(c.smtp_username, sizeof c.smtp_username, "%s", o.username);
    if (o.has_password)
        snprintf(c.smtp_password, sizeof c.smtp_password, "%s", o.password);
    c.policy.host_index = i;
    snprintf(p->key, sizeof p->key, "%s:%d", h.name, c.server_port);
    load_pace(p->key, &p->pace);
}

void policy_served(walk_policy *p, bool served)
{
    if (!served)
        return;
    /* a later one that serves after those before it failed (again) keeps
       serving for Host_ReturnAfter from now */
    if (strcmp(p->key, g_serving) != 0 || p->index != p->began) {
        snprintf(g_serving, sizeof g_serving, "%s", p->key);
        g_serving_since = local_now();
    }
}

bool policy_admit(walk_policy *p)
{
    int64_t wait = 0;
    int why = pace_check(&p->pace, p->limits, pace_now(), &wait);
    if (why == PACE_GO)
        return true;
    say_paced(p, why, wait);
    p->ending = why == PACE_THROTTLED ? SE_THROTTLED : SE_PACED;
    p->wait = static_cast<long>(wait);
    return false;
}

void policy_delivered(walk_policy *p, int rcpts)
{
    bool throttled = p->pace.throttle_level > 0 || p->pace.throttle_until > 0;
    bool limited = p->limits.per_minute > 0 || p->limits.rcpts_per_day > 0;
    if (!throttled && !limited)
        return; /* nothing to keep: no store written per message */
    pace_note(&p->pace, pace_now(), rcpts);
    save_pace(p->key, &p->pace);
}

void policy_session_ended(walk_policy *p, const smtp_session *s)
{
    p->ending = s->session_end;
    snprintf(p->text, sizeof p->text, "%s", s->note);
    if (s->session_end == SE_THROTTLED) {
        p->wait = static_cast<long>(pace_throttled(&p->pace, pace_now()));
        save_pace(p->key, &p->pace);
        console_printf("Throttled by %s: every job stays queued; the next walk waits %ld s.\n",
                       p->hosts.hosts[p->index].name, p->wait);
    }
}

void policy_end(walk_policy *p)
{
    g_next_wait = p->wait;
    if (p->ending == SE_NONE)
        return;
    /* the ending's own failure is logged already; a pace is no failure */
    if (p->ending == SE_PACED)
        general_log_write(p->base->has_logfile && p->base->logfile[0] ? p->base->logfile : nullptr,
                          -1, 'T', "%.300s", p->text);
    policy_host_session_end(p->ending, p->text, p->wait);
}

long policy_next_walk_wait()
{
    return g_next_wait.exchange(0);
}

int policy_judge_reply(smtp_session *s)
{
    if (!s->tx || !s->cfg)
        return -1;
    int verdict = judge_reply(&s->cfg->policy.throttle, s->reply);
    if (verdict == RV_MESSAGE)
        return -1;
    const char *host = s->host;
    if (verdict == RV_THROTTLE) {
        s->session_end = SE_THROTTLED;
        snprintf(s->note, sizeof s->note, "%s throttles this sender: '%.200s'", host, s->reply);
    } else if (verdict == RV_NEEDS_TLS) {
        s->session_end = SE_NEEDS_TLS;
        snprintf(s->note, sizeof s->note,
                 "%s demands STARTTLS before mail ('%.200s'): set SMTP_ConnFlags 4 (STARTTLS) "
                 "or 8 (TLS from the start)",
                 host, s->reply);
    } else {
        s->session_end = SE_NEEDS_LOGIN;
        snprintf(s->note, sizeof s->note,
                 "%s demands a login before mail ('%.200s'): set SMTP_Username and "
                 "SMTP_Password, or SMTP_OAuth",
                 host, s->reply);
    }
    session_report(s, verdict == RV_THROTTLE ? 'W' : 'E', s->note);
    s->end_walk = true;
    return job_keep_queued(s);
}

void policy_pace_text(const walk_policy *p, char *out, size_t size)
{
    pace_summary(&p->pace, p->limits, pace_now(), out, size);
}
