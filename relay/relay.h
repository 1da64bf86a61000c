/*
 * relay.h - the relay engine: poll thread, queue walk, job transaction,
 * ETRN.  Everything but send_etrn_requests runs on the poll thread.
 */
#ifndef CV_RELAY_RELAY_H
#define CV_RELAY_RELAY_H

#include <atomic>

#include "module/host_api.h"
#include "module/timebase.h"
#include "smtp/smtp.h"
#include "tcpip/tcpip.h"

/* Start the poll thread (20480-byte stack); the outcome is ignored. */
void poll_thread_start();

/* One walk over the host's queue. */
void service_queue();

/* How a job ended: the transaction's outcome and process_job's result.
   JOB_NONE while it is under way. */
enum job_outcome { JOB_FAILED_FOR_GOOD = -1, JOB_KEEP_QUEUED = 0, JOB_DONE = 1, JOB_NONE = 2 };
/* One job over the open session s: its first job runs the set-up
   (STARTTLS, AUTH) first, later ones begin with RSET.  Returns the job's
   outcome (JOB_*), which the caller tells the host; the transaction tells
   it only recipient statuses and report texts.  s->tcpip_error and
   s->end_walk tell the walk to stop after it. */
int process_job(smtp_session *s, host_job job);
/* The room process_job reuses on this thread, freed at the walk's end. */
void job_room_release();

/* Console line "  %.75s\n" and a report text of scope (REPORT_JOB,
   REPORT_RECIPIENT). */
void report_failure(int scope, host_job job, const char *text);

/* ETRN for every domain in ETRN.DAT; runs on the caller's thread.  Each
   domain's outcome is a console line; returns the domains not released
   (refused, unanswered, or without a usable server). */
int send_etrn_requests();
/* Test the smart host as a walk would reach it, without mail: one console
   line per step (settings, connection, greeting, capabilities, TLS and the
   certificate, login, QUIT).  Runs on the caller's thread, beside a walk
   if need be, with a session of its own.  Answers one of the
   CHECK_* of module/host_api.h. */
int check_smart_host();
/* The same, with RCPT TO:<rcpt> after MAIL FROM (NULL: no RCPT). */
int check_smart_host_to(const char *rcpt);

/* The port ETRN servers are reached on: 25 (tests point it at a loopback peer). */
extern int g_etrn_port;

#endif
