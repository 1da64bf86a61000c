/*
 * files.h - paths in the host's base directory, path kinds, directory
 * creation and the directory search (Win32 calls).
 */
#ifndef CV_SUPPORT_FILES_H
#define CV_SUPPORT_FILES_H

#include <cstdint>

enum { HOST_PATH_SIZE = 128 };

/*
 * out (HOST_PATH_SIZE bytes) := make_path(base, name); base NULL is "".  A
 * base directory or a result that does not fit 127 characters is refused:
 * out is empty and the result is NULL.  Otherwise returns out.
 * (host_file_path in module/host.h gives it the host's base directory.)
 */
char *base_file_path(char *out, const char *base, const char *name);

/*
 * 0 nothing, 1 a file, 2 a directory or an existing drive root ("X:\" or
 * "X:/").  The drive test asks the system and leaves the current drive and
 * directory alone, so it is safe on any thread.
 */
int path_kind(const char *path);

/*
 * Create every missing directory along path.  1 when the path is a
 * directory at the end (existing levels are no error; a network path that
 * ends inside its share name creates nothing and gives 1); 0 for a network
 * path that ends inside its server name, a path over 127 characters
 * (nothing created), or a path that could not be made a directory.
 */
int make_directories(const char *path);

struct find_search; /* search state, plain heap */

struct find_record {
    char name[260];
    uint32_t size;
    uint32_t attributes;
    uint16_t time; /* DOS format, local */
    uint16_t date;
    find_search *search;
};

/*
 * Directory search.  find_first clears record and starts a search on
 * pattern (a path whose last part may hold "*" and "?"; a final "*.*" also
 * finds names without a dot).  mask 0 finds plain entries only; otherwise
 * entries with any attribute of mask are found besides the plain ones
 * (hidden 2, system 4, directory 16, device 64 and offline 4096 are not
 * plain).  0 with an entry in record, -1 when none (search then closed).
 * An open search holds a system handle and a heap block: end it with
 * find_close, which returns 1, or 0 when none was open.  Not thread-safe
 * per record.
 */
int find_first(const char *pattern, find_record *record, uint32_t mask); /* 0 or -1 */
int find_next(find_record *record);                                      /* 0 or -1 */
int find_close(find_record *record);                                     /* 1 or 0 */

#endif
