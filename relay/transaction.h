/*
 * transaction.h - one job's working record inside a session (s->tx while
 * the job is under way), and the content pass the CONTENT state uses.
 *
 * The record belongs to process_job, which takes it from the tracked heap
 * (the poll thread's stack is 20 KB).  Runs on the poll thread only.
 */
#ifndef CV_RELAY_TRANSACTION_H
#define CV_RELAY_TRANSACTION_H

#include "config/settings.h"
#include "module/host_api.h"
#include "relay/machine.h"
#include "smtp/smtp.h"
#include "tcpip/tcpip.h"

enum { TX_BUFFER_SIZE = 8192, TX_SENDER_SIZE = 256, TX_QUALIFY_SIZE = 512 };

struct transaction {
    smtp_session *s;
    host_job job;
    job_record info; /* job_get_info; recipients come into it too */
    int accepted;    /* recipients the server took */
    int outcome;     /* job_outcome, set by the funnels (relay/machine.h) */
    char sender[TX_SENDER_SIZE];
    char qualify_a[TX_QUALIFY_SIZE];
    char qualify_b[TX_QUALIFY_SIZE];
    char line[TX_BUFFER_SIZE]; /* the sending pass's line buffer */
    char out[TX_BUFFER_SIZE];  /* message data gathered into large writes */
    int out_length;
};

/* The sending half of CONTENT (content.cpp): Received header, the
   message, the end-of-data line.  1 when all was sent. */
int send_message_content(transaction *t);

/* The first pass over the header block: corrected From / Reply-To texts
   (empty when nothing needs correcting).  Always 1. */
int scan_originator_headers(host_job job, char *from_out, char *reply_to_out, int size);
/* Kind 1 "From:", 2 "Reply-To:".  1 when the header held an address
   (out = corrected text, or empty when none needed it or the corrected
   text would not fit size), 0 otherwise. */
int correct_address_header(const char *header, int kind, char *out, int size);

#endif
