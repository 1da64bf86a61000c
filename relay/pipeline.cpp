/*
 * pipeline.cpp - one job's envelope as one group (PIPELINING, RFC 2920):
 * RSET (on later jobs), MAIL FROM, every RCPT TO and DATA go out in one
 * write, or with CHUNKING (RFC 3030) the message itself as BDAT chunks
 * behind them, so that a small message costs one round trip.  A message of
 * more than one chunk waits for the envelope's replies (SS_BDAT), so that
 * a server that refuses the sender or every recipient gets none of it.  The replies
 * are then read in order (SS_GROUP_REPLY) and handed to the judges of the
 * one-at-a-time states, so statuses, counters, reports and endings are
 * the same.
 *
 * The host's recipient cursor only moves forward and a status lands on the
 * current recipient: the group walks the recipients to send their RCPTs,
 * asks our host to go back before the first (the extras' restart), and
 * judging walks them again.  A host without the restart gets what its
 * cursor allows: RSET, MAIL FROM and the first RCPT TO in one write; the
 * other recipients, DATA and the message then go one at a time, each
 * recipient judged while the cursor is on it.  Once an ending is set (a refused RSET or MAIL, a 421
 * to RCPT) the rest of the group's replies are still read, so the next
 * job's replies are its own, but judged no more.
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

/* The group's reply being judged (transaction phase); ENVELOPE_DONE: every
   reply is judged and the chunks are still to go. */
enum { GP_RSET, GP_MAIL, GP_RCPT, GP_DATA, GP_CHUNK, GP_ENVELOPE_DONE, GP_CURSOR };

/* What a lost reply of each phase is reported as. */
const char *const k_lost[] = {
    "Network failure after RSET with",      "Network failure during MAIL FROM with",
    "Network read failure after RCPT with", "Network failure before DATA with",
    "Network failure during DATA with",     "Network failure during DATA with",
    "Network read failure after RCPT with"};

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

int group_send_failed(smtp_session *s, const char *what)
{
    s->reply_result = READ_FAILED;
    return job_reply_lost(s, what);
}

/* The group into the library's buffer: it goes out in one write with the
   first read.  SS_AWAIT_REPLY, or the ending already set. */
int send_group(smtp_session *s, char *chunk)
{
    transaction *t = s->tx;
    int made = mail_command(s);
    if (made != SS_MAIL)
        return made;
    if (t->rset && !session_send(s, "RSET\r\n"))
        return group_send_failed(s, k_lost[GP_RSET]);
    if (!session_send(s, s->command))
        return group_send_failed(s, "Network write failure during MAIL FROM with");
    snprintf(t->mail_line, sizeof t->mail_line, "%s", s->command);
    t->kinds_count = 0;
    while (job_next_recipient(t->job, RCPT_NEXT, &t->info)) {
        int kind = rcpt_command(s);
        /* without the list the replies cannot be told apart: the job
           stays queued and the walk ends */
        if (!note_kind(t, kind))
            return job_network_failure(s, "Out of memory for the recipients of a pipelined job.");
        if (kind == RK_SENT && !session_send(s, s->command))
            return group_send_failed(s, "Network write failure during RCPT with");
        if (t->cursor_only)
            break; /* judged before the cursor moves on */
    }
    if (t->cursor_only)
        return SS_AWAIT_REPLY; /* the rest follows one at a time */
    if (!job_restart_recipients(t->job))
        return job_network_failure(s, "The host could not go back to the job's first recipient.");
    if (!t->chunking) {
        if (!session_send(s, "DATA\r\n"))
            return group_send_failed(s, k_lost[GP_DATA]);
    } else if (t->chunks_with_envelope) {
        if (!send_message_chunks(t, chunk))
            return group_send_failed(s, k_lost[GP_CHUNK]);
    }
    return SS_AWAIT_REPLY;
}

/* On to the next recipient that has a reply due; those refused here have
   none.  The cursor moves with the judging.  After the last: the tail. */
void next_recipient(smtp_session *s)
{
    transaction *t = s->tx;
    for (; t->index < t->kinds_count; t->index++) {
        /* without the restart the cursor is on it already */
        if (!t->ended && !t->cursor_only)
            job_next_recipient(t->job, RCPT_NEXT, &t->info);
        if (t->kinds[t->index] == RK_SENT)
            return;
        if (!t->ended)
            refuse_recipient(s, t->kinds[t->index]);
    }
    t->phase = t->cursor_only            ? GP_CURSOR
               : !t->chunking            ? GP_DATA
               : t->chunks_with_envelope ? GP_CHUNK
                                         : GP_ENVELOPE_DONE;
    t->index = 0;
}

/* The group's last reply is read: the ending set, or with no recipient
   accepted the job is finished without a message. */
int group_end(smtp_session *s)
{
    return s->tx->ended ? SS_JOB_END : job_delivered(s);
}

/* After a recipient's reply: the next reply, or, when the chunks wait for
   the envelope, them (or no message at all). */
int after_recipient(smtp_session *s)
{
    transaction *t = s->tx;
    if (t->phase == GP_CURSOR)
        return t->ended ? SS_JOB_END : SS_RCPT;
    if (t->phase != GP_ENVELOPE_DONE)
        return SS_GROUP_REPLY;
    if (t->ended || t->accepted == 0)
        return group_end(s);
    return SS_BDAT;
}
} // namespace

int pipeline_send(smtp_session *s)
{
    transaction *t = s->tx;
    t->cursor_only = !host_offers_recipient_restart();
    /* BDAT goes with a whole group only */
    t->chunking = (s->caps & CAP_CHUNKING) && s->cfg->smtp_chunking && !t->cursor_only;
    if (t->chunking) {
        t->chunk = job_chunk_room();
        /* without the room the message goes with DATA */
        t->chunking = t->chunk != nullptr;
    }
    /* the host's size of the message, without the Received header: only
       which way it goes depends on it */
    t->chunks_with_envelope = t->chunking && jr_size(t->info) <= BDAT_CHUNK_SIZE;
    int next = send_group(s, t->chunk);
    t->phase = t->rset ? GP_RSET : GP_MAIL;
    t->index = 0;
    t->ended = t->chunk_refused = false;
    return next;
}

int group_reply_send(smtp_session *)
{
    return SS_AWAIT_REPLY;
}

int group_judge(smtp_session *s)
{
    transaction *t = s->tx;
    switch (t->phase) {
    case GP_RSET:
        t->ended = rset_judge(s) != SS_MAIL;
        t->phase = GP_MAIL;
        return SS_GROUP_REPLY;
    case GP_MAIL:
        /* the judges name the command a refusal answers */
        snprintf(s->command, sizeof s->command, "%s", t->mail_line);
        if (!t->ended)
            t->ended = mail_judge(s) != SS_RCPT;
        t->phase = GP_RCPT;
        t->index = 0;
        next_recipient(s);
        return after_recipient(s);
    case GP_RCPT:
        if (!t->ended) {
            const char *rcpt = jr_recipient(t->info);
            snprintf(s->command, sizeof s->command, "RCPT TO:<%s>\r\n", rcpt ? rcpt : "");
            count(CTR_RCPTS);
            t->ended = rcpt_judge(s) != SS_RCPT;
        }
        t->index++;
        next_recipient(s);
        return after_recipient(s);
    case GP_DATA:
        if (!t->ended && t->accepted > 0)
            return data_judge(s);
        /* a server that took DATA all the same waits for data: end it
           with nothing in it */
        return reply_class(s->reply_code) == 3 ? SS_GROUP_DOT : group_end(s);
    case GP_CHUNK:
        if (++t->index < t->chunks) {
            /* the first refused chunk decides the message */
            if (!t->chunk_refused && reply_class(s->reply_code) != 2) {
                t->chunk_refused = true;
                t->held_code = s->reply_code;
                std::memcpy(t->held, s->reply, sizeof t->held);
            }
            return SS_GROUP_REPLY;
        }
        if (t->ended || t->accepted == 0)
            return group_end(s);
        if (t->chunk_refused) {
            s->reply_code = t->held_code;
            std::memcpy(s->reply, t->held, sizeof s->reply);
        }
        return content_judge(s);
    }
    return job_network_failure(s, "Internal error in the pipelined exchange.");
}

int group_lost(smtp_session *s)
{
    transaction *t = s->tx;
    if (t->ended)
        return SS_JOB_END;
    if ((t->phase == GP_DATA || t->phase == GP_CHUNK) && t->accepted == 0)
        return job_delivered(s);
    return job_reply_lost(s, k_lost[t->phase]);
}

int bdat_send(smtp_session *s)
{
    transaction *t = s->tx;
    bool sent = send_message_chunks(t, t->chunk) == 1;
    if (!sent)
        return group_send_failed(s, k_lost[GP_CHUNK]);
    t->phase = GP_CHUNK;
    t->index = 0;
    return SS_AWAIT_REPLY;
}

int group_dot_send(smtp_session *s)
{
    return session_send(s, ".\r\n") ? SS_AWAIT_REPLY : group_end(s);
}

/* Whatever the answer to the empty message: the group is over. */
int group_dot_end(smtp_session *s)
{
    return group_end(s);
}
