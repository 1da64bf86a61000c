/*
 * pipeline.cpp - one job's envelope as one group (PIPELINING, RFC 2920):
 * RSET (on later jobs), MAIL FROM, every RCPT TO and DATA go out in one
 * write, or with CHUNKING (RFC 3030) the message itself as BDAT chunks
 * behind them, so that a small message costs one round trip.  The replies
 * are then read in order and judged by the judges of the one-at-a-time
 * exchange, so statuses, counters, reports and endings are the same.
 *
 * The host's recipient cursor only moves forward and a status lands on the
 * current recipient: the group walks the recipients to send their RCPTs,
 * asks the host to go back before the first (RCPT_RESTART), and judging
 * walks them again.  Once an ending is decided (a refused RSET or MAIL, a
 * 421 to RCPT) the rest of the group's replies are still read, so the next
 * job's replies are its own, and judged no more.
 */
#include <cstring>

#include "module/host.h"
#include "module/module.h"
#include "relay/relay.h"
#include "relay/transaction.h"
#include "smtp/bdat.h"
#include "smtp/smtp.h"
#include "support/alloc.h"

namespace
{
enum { TAG_KINDS = 6831, TAG_CHUNK = 6832 };

bool note_kind(transaction *t, int kind)
{
    if (t->kinds_count == t->kinds_room) {
        int room = t->kinds_room ? t->kinds_room * 2 : 16;
        auto *more =
            static_cast<unsigned char *>(tracked_alloc(static_cast<unsigned>(room), TAG_KINDS));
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

/* The group into the library's buffer (it goes out with the first read).
   TX_PIPELINE when it is on its way, else the ending already reported. */
int send_group(transaction *t, char *chunk)
{
    if (!tx_mail_command(t))
        return TX_REPLY_END;
    if (t->rset && tcp_puts(t->conn, "RSET\r\n") <= 0)
        return tx_network_failure(t, "Network failure after RSET with");
    if (tcp_puts(t->conn, t->reply) <= 0)
        return tx_network_failure(t, "Network write failure during MAIL FROM with");
    t->kinds_count = 0;
    while (job_next_recipient(t->job, RCPT_NEXT, &t->info)) {
        int kind = tx_rcpt_command(t);
        /* without the list the replies could not be told apart: end the
           walk, the job stays queued */
        if (!note_kind(t, kind))
            return tx_network_failure(t, "Out of memory for the RCPT list with");
        if (kind == RK_SENT && tcp_puts(t->conn, t->command) <= 0)
            return tx_network_failure(t, "Network write failure during RCPT with");
    }
    job_restart_recipients(t->job, &t->info);
    if (chunk) {
        if (!send_message_chunks(t, chunk))
            return tx_network_failure(t, "Network failure during DATA with");
    } else if (tcp_puts(t->conn, "DATA\r\n") <= 0) {
        return tx_network_failure(t, "Network failure before DATA with");
    }
    return TX_PIPELINE;
}

/* An ending decided while replies were still due: its text back in
   t->reply for REPLY_END. */
int hold(transaction *t, int ending)
{
    std::memcpy(t->held, t->reply, sizeof t->held);
    return ending;
}

int release(transaction *t, int ending)
{
    std::memcpy(t->reply, t->held, sizeof t->reply);
    return ending;
}

/* After the envelope: the job ends as decided, or with no recipient
   accepted it is done without a message. */
int envelope_ending(transaction *t, int ending)
{
    if (ending)
        return release(t, ending);
    t->result = JOB_DONE;
    return TX_DONE;
}

/* The replies to the chunks; the first refused one, or the LAST one's,
   is the message's final reply. */
int judge_chunks(transaction *t, int ending)
{
    bool refused = false;
    for (int k = 0; k < t->chunks; k++) {
        if (tx_read_reply(t) <= 0) {
            if (ending || t->accepted == 0)
                return envelope_ending(t, ending);
            return tx_network_failure(t, "Network failure during DATA with");
        }
        if (!refused && t->reply[0] != '2' && k < t->chunks - 1 && !ending) {
            refused = true;
            hold(t, 0);
        }
    }
    if (ending || t->accepted == 0)
        return envelope_ending(t, ending);
    if (refused)
        release(t, 0);
    return tx_judge_final(t);
}

int judge_group(transaction *t)
{
    int ending = 0;
    if (t->rset) {
        if (tx_read_reply(t) <= 0)
            return tx_network_failure(t, "Network failure after RSET with");
        int next = tx_judge_rset(t);
        if (next != TX_MAIL)
            ending = hold(t, next);
    }
    if (tx_read_reply(t) <= 0)
        return ending ? release(t, ending)
                      : tx_network_failure(t, "Network failure during MAIL FROM with");
    if (!ending) {
        int next = tx_judge_mail(t);
        if (next != TX_RCPT)
            ending = hold(t, next);
    }
    for (int i = 0; i < t->kinds_count; i++) {
        /* the cursor moves only while the recipients are judged */
        if (!ending)
            job_next_recipient(t->job, RCPT_NEXT, &t->info);
        if (t->kinds[i] != RK_SENT) {
            if (!ending)
                tx_refuse_recipient(t, t->kinds[i]);
            continue;
        }
        if (tx_read_reply(t) <= 0)
            return ending ? release(t, ending)
                          : tx_network_failure(t, "Network read failure after RCPT with");
        if (ending)
            continue;
        count(CTR_RCPTS);
        int next = tx_judge_rcpt(t);
        if (next != TX_RCPT)
            ending = hold(t, next);
    }
    if (t->chunking)
        return judge_chunks(t, ending);
    if (tx_read_reply(t) <= 0) {
        if (ending || t->accepted == 0)
            return envelope_ending(t, ending);
        return tx_network_failure(t, "Network failure before DATA with");
    }
    if (ending || t->accepted == 0) {
        /* a server that took DATA anyway waits for data: end it empty */
        if (t->reply[0] == '3' && tcp_puts(t->conn, ".\r\n") > 0)
            tx_read_reply(t);
        return envelope_ending(t, ending);
    }
    return tx_judge_data(t);
}
} // namespace

int state_pipeline(transaction *t)
{
    char *chunk = nullptr;
    if (t->chunking) {
        chunk = static_cast<char *>(tracked_alloc(BDAT_CHUNK_SIZE + 1, TAG_CHUNK));
        /* without the room the message goes with DATA */
        if (!chunk)
            t->chunking = false;
    }
    int state = send_group(t, chunk);
    tracked_free(chunk);
    if (state != TX_PIPELINE)
        return state;
    return judge_group(t);
}
