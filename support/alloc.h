/*
 * alloc.h - tracked heap allocations.
 *
 * Every heap block of the module carries a 16-bit allocation tag.  With the
 * environment variable AMAENABLE starting with "y" or "Y", each block gets
 * a prefix holding its tag and a counter per tag is kept, so that shutdown
 * can report tags with blocks still alive.  Otherwise the calls are the
 * plain heap calls and no report is written.  The choice is made once, at
 * the first call.  Thread-safe.
 *
 * Blocks from tracked_alloc / tracked_strdup go back through tracked_free
 * and nothing else.  Pure code: no Windows header.
 */
#ifndef CV_SUPPORT_ALLOC_H
#define CV_SUPPORT_ALLOC_H

#include <cstdint>

#include "support/alloc_tags.h" /* every tag, one owner each */

void *tracked_alloc(unsigned size, uint16_t tag);
void *tracked_calloc(unsigned size, uint16_t tag); /* zero-filled */
void tracked_free(void *p);
char *tracked_strdup(const char *text, uint16_t tag);

/*
 * Write the unfreed-memory report to path: the title, a blank line, then
 * one line per tag (ascending) whose count is > 0 and > threshold and that
 * is not in skip (NULL or ended by -1).  1 when written, 0 when tracking
 * is off or the file cannot be created.
 */
int write_unfreed_report(const char *path, const char *title, const int *skip, unsigned threshold);

/* Inspection for tests and diagnostics. */
bool tracking_enabled();
unsigned tracked_live(uint16_t tag);

#endif
