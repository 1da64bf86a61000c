/*
 * pipeline.cpp - a job's envelope as groups of commands: RSET (on later
 * jobs), MAIL FROM, the RCPT TOs and DATA, or with CHUNKING (RFC 3030) the
 * message itself as BDAT chunks behind them.  A group is written while
 * nothing waits for its reply; then the states RSET, MAIL, RCPT and DATA
 * (or CHUNK) read the replies in order and hand them to the judges of
 * relay/job.cpp.  With PIPELINING (RFC 2920) a group holds up to
 * ENVELOPE_WINDOW commands, so a small message costs one round trip; one
 * command at a time is the same with a window of one.
 *
 * A message of more than one chunk waits for the envelope's replies
 * (SS_BDAT), so that a server that refuses the sender or every recipient
 * gets none of it.
 *
 * The host's recipient cursor only moves forward and a status lands on the
 * current recipient: the group asks for recipients as it writes their
 * RCPTs, and judging moves the cursor back to the one whose reply it is
 * (our host's restart, then forward).  A host without the restart gets
 * what its cursor allows: one RCPT a group, judged while the cursor is on
 * it (RSET, MAIL FROM and the first RCPT TO in one write; no BDAT).  Once
 * an ending is set (a refused RSET or MAIL, a 42x to RCPT) the rest of the
 * group's replies are still read, so that the next job's replies are its
 * own, but judged no more.
 */
#include <cstdio>
#include <cstring>

#include "module/host.h"
#include "module/module.h"
#include "relay/machine.h"
#include "relay/relay.h"
#include "relay/transaction.h"
#include "smtp/bdat.h"
#include "smtp/replyparse.h"
#include "support/alloc.h"

namespace
{

bool ended(const transaction *t)
{
    return t->outcome != JOB_NONE;
}

bool note_kind(transaction *t, int kind)
{
    if (t->kinds_count == t->kinds_room) {
        int room = t->kinds_room ? t->kinds_room * 2 : 16;
        auto *more = static_cast<unsigned char *>(
            tracked_alloc(static_cast<unsigned>(room), TAG_RCPT_KINDS));
        if (!more)
            return false;
        if (t->kinds)
            std::memcpy(more, t->kinds, static_cast<size_t>(t->kinds_count));
        tracked_free(t->kinds);
        t->kinds = more;
        t->kinds_room = room;
    }
    t->kinds[t->kinds_count++] = static_cast<unsigned char>(kind);
    return true;
}

/* The host's cursor onto recipient index (-1: before the first).  false
   when the host cannot go back. */
bool cursor_to(transaction *t, int index)
{
    if (t->cursor > index) {
        if (!job_restart_recipients(t->job))
            return false;
        t->cursor = -1;
    }
    while (t->cursor < index) {
        if (!job_next_recipient(t->job, RCPT_NEXT, &t->info))
            return false;
        t->cursor++;
    }
    return true;
}

/* The window and the way the message goes, once the set-up is through
   (the first job's capabilities are those of the last EHLO). */
void choose_exchange(smtp_session *s)
{
    transaction *t = s->tx;
    bool grouped = pipelined(s);
    t->window = grouped ? ENVELOPE_WINDOW : 1;
    t->cursor_only = !host_offers_recipient_restart();
    /* BDAT goes with a whole group only */
    t->chunking = grouped && !t->cursor_only && (s->caps & CAP_CHUNKING) && s->cfg->smtp_chunking;
    /* decided from the octets that go (the figure SIZE declares); a
       message that fits is kept from the count and sent as it is */
    if (t->chunking) {
        t->chunk = job_chunk_room();
        long long octets = measure_message(t, t->chunk);
        t->chunks_with_envelope = octets <= BDAT_CHUNK_SIZE;
    }
}

/* The BDAT chunks of the message, its replies due.  SS_AWAIT_REPLY, or
   the ending. */
int write_chunks(smtp_session *s)
{
    transaction *t = s->tx;
    if (!t->chunk)
        t->chunk = job_chunk_room();
    if (!t->chunk)
        return session_fail(s, 'E', "Out of memory for the BDAT chunk of a job.");
    bool sent = send_message_chunks(t, t->chunk) == 1;
    if (!sent)
        return session_send_failed(s, SS_BDAT);
    t->tail_sent = true;
    t->due += t->chunks;
    t->chunk_index = 0;
    return SS_AWAIT_REPLY;
}

/* The state whose reply comes next, -1 when none is due.  Recipients
   refused here (no RCPT went) have none. */
int next_due(transaction *t)
{
    if (t->rset_sent && !t->rset_judged)
        return SS_RSET;
    if (t->mail_sent && !t->mail_judged)
        return SS_MAIL;
    while (t->rcpt_judged < t->kinds_count && t->kinds[t->rcpt_judged] != RK_SENT)
        t->rcpt_judged++;
    if (t->rcpt_judged < t->kinds_count)
        return SS_RCPT;
    if (t->tail_sent && !t->tail_judged)
        return t->chunking ? SS_CHUNK : SS_DATA;
    return -1;
}

/*
 * The next group, written into the library's buffer (it goes out with the
 * first read): up to the window's count of commands, from the first not
 * written yet.  Returns the state of the first reply due, SS_BDAT, or an
 * ending.  Called only while no reply is due.
 */
int write_group(smtp_session *s)
{
    transaction *t = s->tx;
    if (t->window == 0)
        choose_exchange(s);
    int budget = t->window;
    if (!t->mail_sent && (t->rset_sent || !t->rset || budget > 1)) {
        /* a sender that cannot go ends the job before anything goes */
        int made = mail_command(s);
        if (made != SS_MAIL)
            return made;
        if (t->rset && !t->rset_sent) {
            if (!session_send(s, "RSET\r\n"))
                return session_send_failed(s, SS_RSET);
            t->rset_sent = true;
            t->due++;
            budget--;
        }
        if (!session_send(s, s->command))
            return session_send_failed(s, SS_MAIL);
        snprintf(t->mail_line, sizeof t->mail_line, "%s", s->command);
        t->mail_sent = true;
        t->due++;
        budget--;
    } else if (t->rset && !t->rset_sent) {
        if (!session_send(s, "RSET\r\n"))
            return session_send_failed(s, SS_RSET);
        t->rset_sent = true;
        t->due++;
        budget--;
    }
    if (t->mail_sent && budget > 0 && !t->rcpts_done) {
        /* on from the last recipient asked */
        if (!cursor_to(t, t->kinds_count - 1))
            return session_fail(s, 'E', "The host cannot give the job's recipients in turn.");
    }
    int rcpt_budget = t->cursor_only ? 1 : budget;
    while (t->mail_sent && budget > 0 && rcpt_budget > 0 && !t->rcpts_done) {
        if (!job_next_recipient(t->job, RCPT_NEXT, &t->info)) {
            t->rcpts_done = true;
            t->cursor = t->kinds_count; /* past the last */
            break;
        }
        t->cursor = t->kinds_count;
        int kind = rcpt_command(s);
        /* without the list the replies cannot be told apart: the job
           stays queued and the walk ends */
        if (!note_kind(t, kind))
            return session_fail(s, 'E', "Out of memory for the recipients of a job.");
        if (kind != RK_SENT) {
            refuse_recipient(s, kind);
            continue;
        }
        if (!session_send(s, s->command))
            return session_send_failed(s, SS_RCPT);
        t->due++;
        budget--;
        rcpt_budget--;
    }
    if (t->rcpts_done && !t->tail_sent && budget > 0) {
        if (t->due == 0 && t->accepted == 0)
            return job_delivered(s); /* finished: every recipient has its status */
        if (!t->chunking) {
            if (!session_send(s, "DATA\r\n"))
                return session_send_failed(s, SS_DATA);
            t->tail_sent = true;
            t->due++;
        } else if (t->chunks_with_envelope) {
            int written = write_chunks(s);
            if (written != SS_AWAIT_REPLY)
                return written;
        } else if (t->due == 0) {
            return SS_BDAT;
        }
    }
    int first = next_due(t);
    return first >= 0 ? first : session_fail(s, 'E', "Internal error in the envelope.");
}

/* Where the envelope goes after a reply: the next reply due, the state
   that writes the next group, or the end. */
int envelope_next(smtp_session *s)
{
    transaction *t = s->tx;
    int due = next_due(t);
    if (due >= 0)
        return due;
    if (ended(t))
        return SS_JOB_END;
    if (!t->mail_sent)
        return SS_MAIL;
    if (!t->rcpts_done)
        return SS_RCPT;
    if (t->accepted == 0)
        return job_delivered(s);
    if (t->chunking && !t->chunks_with_envelope)
        return SS_BDAT;
    return SS_DATA;
}

/* After the last chunk's reply, or DATA's when no recipient was taken. */
int tail_end(smtp_session *s, bool data_taken)
{
    transaction *t = s->tx;
    if (!ended(t))
        job_delivered(s); /* no recipient taken: finished without a message */
    /* a server that took DATA all the same waits for data: end it with
       nothing in it */
    return data_taken ? SS_DOT : SS_JOB_END;
}

int judge_chunk(smtp_session *s)
{
    transaction *t = s->tx;
    if (++t->chunk_index < t->chunks) {
        /* the first refused chunk decides the message */
        if (!t->chunk_refused && reply_class(s->reply_code) != 2) {
            t->chunk_refused = true;
            t->held_code = s->reply_code;
            std::memcpy(t->held, s->reply, sizeof t->held);
        }
        return SS_CHUNK;
    }
    t->tail_judged = true;
    if (ended(t) || t->accepted == 0)
        return tail_end(s, false);
    if (t->chunk_refused) {
        s->reply_code = t->held_code;
        std::memcpy(s->reply, t->held, sizeof s->reply);
    }
    return content_judge(s);
}
} // namespace

int envelope_send(smtp_session *s)
{
    transaction *t = s->tx;
    if (t->due == 0) {
        int first = write_group(s);
        if (first != s->state)
            return first;
    }
    /* the command whose reply is due, for the judge and the log */
    switch (s->state) {
    case SS_RSET:
        snprintf(s->command, sizeof s->command, "RSET\r\n");
        break;
    case SS_MAIL:
        /* a status before any recipient concerns the whole job (without
           the restart the cursor may be on the first: mail_judge asks) */
        if (!t->cursor_only)
            cursor_to(t, -1);
        snprintf(s->command, sizeof s->command, "%s", t->mail_line);
        break;
    case SS_RCPT: {
        if (!cursor_to(t, t->rcpt_judged))
            return session_fail(s, 'E', "The host cannot give the job's recipients in turn.");
        const char *rcpt = jr_recipient(t->info);
        snprintf(s->command, sizeof s->command, "RCPT TO:<%s>\r\n", rcpt ? rcpt : "");
        if (!ended(t))
            count(CTR_RCPTS);
        break;
    }
    case SS_DATA:
        snprintf(s->command, sizeof s->command, "DATA\r\n");
        break;
    }
    return SS_AWAIT_REPLY;
}

int envelope_judge(smtp_session *s)
{
    transaction *t = s->tx;
    t->due--;
    switch (s->state) {
    case SS_RSET:
        t->rset_judged = true;
        if (!ended(t))
            rset_judge(s);
        break;
    case SS_MAIL:
        t->mail_judged = true;
        if (!ended(t))
            mail_judge(s);
        break;
    case SS_RCPT:
        t->rcpt_judged++;
        if (!ended(t))
            rcpt_judge(s);
        break;
    case SS_DATA:
        t->tail_judged = true;
        if (ended(t) || t->accepted == 0)
            return tail_end(s, s->reply_code == 354);
        return data_judge(s);
    case SS_CHUNK:
        return judge_chunk(s);
    }
    return envelope_next(s);
}

int bdat_send(smtp_session *s)
{
    int written = write_chunks(s);
    return written == SS_AWAIT_REPLY ? SS_CHUNK : written;
}

int dot_send(smtp_session *s)
{
    return session_send(s, ".\r\n") ? SS_AWAIT_REPLY : session_send_failed(s, SS_DOT);
}

/* Whatever the answer to the empty message: the job's ending stands. */
int dot_judge(smtp_session *)
{
    return SS_JOB_END;
}
