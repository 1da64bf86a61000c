/*
 * queuetext.h - a queued job told as text, the same for the command line
 * (queue, queue show) and the main window's queue view.
 */
#ifndef CV_HOST_QUEUETEXT_H
#define CV_HOST_QUEUETEXT_H

#include <cstdint>
#include <string>

#include "host/store/queue.h"

/* The job's standing in a word: held, queued (never tried), due or
   deferred. */
const char *job_standing(const envelope &e, int64_t now);

/* Lines ending in "\n": the listing's few lines (full false) or what
   queue show tells (state, queued, attempts, next attempt, the last
   attempt's reason, each recipient with its replies). */
std::string queue_job_text(const queue_entry &q, int64_t now, bool full);

/* What an action did (QAR_DONE) or found (QAR_UNCHANGED), after "job ID ":
   "is due now", "was held already" ... */
const char *queue_action_said(int action, int result);

#endif
