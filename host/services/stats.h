/*
 * stats.h - the statistics the module registers (categories of labelled
 * counters), kept cumulatively in STATS.DAT in the base directory.
 *
 * Threads: registration and increments come from any thread and hold a
 * critical section only for the update itself (never across a call out);
 * counter values are atomic.  stats_snapshot uses a try-lock, so the
 * window never waits for a thread that is registering.
 */
#ifndef CV_HOST_STATS_H
#define CV_HOST_STATS_H

#include <string>
#include <vector>

enum { STATS_CATEGORIES = 8, STATS_COUNTERS = 32, STATS_LABEL_MAX = 127 };

void *stats_new_category(const char *title);
void stats_new_counter(void *category, const char *label, int id);
void stats_add(void *category, int id, int by);

struct stats_row {
    std::string category, label;
    int id;
    long value;
};
/* false when registration holds the lock right now (try again later). */
bool stats_snapshot(std::vector<stats_row> &rows);

/* Earlier totals, added to the counters as they are registered. */
bool stats_load(const char *path);
/* Write the totals: what this process counted since its last load or save
   is added to what the file holds now (another process on the base may
   have written it meanwhile).  Called after every walk and at the end. */
bool stats_save(const char *path);
/* Rows of a saved file, for the command line. */
bool stats_read_file(const char *path, std::vector<stats_row> &rows);

#endif
