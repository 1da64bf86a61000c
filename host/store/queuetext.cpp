/*
 * queuetext.cpp - a queued job told as text.
 */
#include "host/store/queuetext.h"

#include <cstdarg>
#include <cstdio>

#include "host/services/localtime.h"
#include "host/store/msginput.h"

namespace
{
const char *const k_rcpt_states[] = {"pending", "delivered", "failed"};

void add(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void add(std::string &out, const char *format, ...)
{
    char line[1200];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    out += line;
}

std::string when(int64_t t)
{
    char buf[64];
    rfc5322_date_of(buf, sizeof buf, t);
    return buf;
}
} // namespace

const char *job_standing(const envelope &e, int64_t now)
{
    if (e.held)
        return "held";
    if (e.next_attempt <= now)
        return e.attempts == 0 ? "queued" : "due";
    return "deferred";
}

std::string queue_job_text(const queue_entry &q, int64_t now, bool full)
{
    std::string out;
    char note[96] = "";
    if (!q.message_present)
        snprintf(note, sizeof note, " (message file missing)");
    else if (q.too_large)
        snprintf(note, sizeof note, " (larger than the %d MB limit: left in place, never sent)",
                 MESSAGE_LIMIT_MB);
    add(out, "job %s from <%s>, %lld bytes%s%s\n", q.env.id.c_str(),
        q.env.sender == "<>" ? "" : q.env.sender.c_str(), static_cast<long long>(q.size), note,
        q.env.held ? ", held" : "");
    if (full) {
        add(out, "  state:        %s\n", job_standing(q.env, now));
        add(out, "  queued:       %s\n", when(q.env.created).c_str());
        add(out, "  attempts:     %d\n", q.env.attempts);
        if (q.env.held)
            add(out, "  next attempt: none while held (queue release %s)\n", q.env.id.c_str());
        else if (q.env.next_attempt <= now)
            add(out, "  next attempt: now (at the next walk)\n");
        else
            add(out, "  next attempt: %s (in %lld s)\n", when(q.env.next_attempt).c_str(),
                static_cast<long long>(q.env.next_attempt - now));
        bool replies = false;
        for (const envelope_rcpt &r : q.env.rcpts)
            replies = replies || !r.texts.empty();
        if (q.env.texts.empty())
            add(out, "  last attempt: %s\n",
                !q.env.attempts ? "none yet"
                : replies       ? "the replies are under each recipient"
                                : "no reason given");
        for (const std::string &t : q.env.texts)
            add(out, "  last attempt: %s\n", t.c_str());
        add(out, "  recipients:\n");
    } else {
        add(out, "  queued %s, %d attempt(s), next attempt %s\n", when(q.env.created).c_str(),
            q.env.attempts,
            q.env.held                  ? "none while held"
            : q.env.next_attempt <= now ? "now"
                                        : when(q.env.next_attempt).c_str());
        for (const std::string &t : q.env.texts)
            add(out, "  job: %s\n", t.c_str());
    }
    for (const envelope_rcpt &r : q.env.rcpts) {
        add(out, "  %s%-9s %s\n", full ? "  " : "",
            k_rcpt_states[r.state >= 0 && r.state <= 2 ? r.state : 0], r.address.c_str());
        for (const std::string &t : r.texts)
            add(out, "%s            %s\n", full ? "  " : "", t.c_str());
    }
    return out;
}

const char *queue_action_said(int action, int result)
{
    static const char *const done[] = {"is due now", "is held: no walk takes it until released",
                                       "is released", "is deleted; the sender gets no report",
                                       "is deleted; the sender gets a delivery report"};
    static const char *const same[] = {"is due already", "was held already", "was not held",
                                       "is gone already", "is gone already"};
    if (action < QA_RETRY || action > QA_DELETE_REPORT)
        return "";
    return result == QAR_DONE ? done[action] : same[action];
}
