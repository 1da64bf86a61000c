/*
 * spoolrec.h - the framing of the records in the queue's data file and
 * journal.  Pure, no Windows header.
 *
 * A record is one header line, "<type> <id> <created> <envlen> <msglen>
 * <sum>\n", followed by envlen bytes of envelope text (envelope.h) and,
 * in the data file, msglen bytes of message.  <sum> (8 hex digits) covers
 * the header up to it and the envelope text, so a record torn by a crash,
 * or the zero bytes the journal keeps in reserve, never pass for one.
 * Types: 'J' a job as submitted (data file), 'S' a job's new standing and
 * 'G' a job that has left the queue (journal).  A record names its job by
 * id and creation time, so a later job that happens to get the same id is
 * never taken for it.
 *
 * Beside the spool, spool.state holds the index facts a submit needs, so
 * that it appends without reading every record: the generation, where
 * each file's records end and where its last one starts, the live and
 * dead bytes of the data file, and the job ids of the newest second they name.
 * It is checked against the files before use (spoolstate text below).
 */
#ifndef CV_HOST_SPOOLREC_H
#define CV_HOST_SPOOLREC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum { SPOOL_HEAD_MAX = 96 };

extern const char k_spool_data_magic[17];    /* first line of a data file */
extern const char k_spool_journal_magic[19]; /* first line of a journal */

struct spool_head {
    char type = 0;
    std::string id;
    int64_t created = 0;
    int64_t env_len = 0;
    int64_t msg_len = 0;
    uint32_t sum = 0;
    size_t head_len = 0; /* bytes of the header line, its LF included */
};

/* Header line and envelope text of a record; the message (msg_len bytes)
   follows it in the file. */
std::string spool_record(char type, const std::string &id, int64_t created,
                         const std::string &env_text, int64_t msg_len);

/* Parse the header line at p (n bytes at hand): 1 parsed, 0 the bytes end
   within a header that could still be whole, -1 not a record header. */
int spool_parse_head(const char *p, size_t n, spool_head &h);

/* true when env (h.env_len bytes) is the envelope text the header sums. */
bool spool_check(const spool_head &h, const char *env);

/* The index facts of one generation, as spool.state keeps them. */
struct spool_facts {
    int gen = 0;
    int64_t dat_end = 0, dat_last = 0; /* dat_last: start of the last record, 0: none */
    int64_t jnl_end = 0, jnl_last = 0;
    int64_t live_bytes = 0, dead_bytes = 0;
    int64_t top_second = 0;           /* the newest second a job id of the data file names */
    std::vector<std::string> top_ids; /* the ids that name it */
};

/* The second a job id names (ids are 16 hex digits, the first 8 the
   second it was made in); -1 for an id no new one can equal. */
int64_t spool_id_second(const std::string &id);

/* The text of the facts, a checksum on its last line. */
std::string spool_facts_text(const spool_facts &f);
/* false when the text is not whole (torn, damaged, another format). */
bool spool_facts_parse(const std::string &text, spool_facts &f);

#endif
