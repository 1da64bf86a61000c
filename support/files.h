/*
 * files.h - paths in the host's base directory, path kinds, directory
 * creation and the directory search (Win32 calls).
 */
#ifndef CV_SUPPORT_FILES_H
#define CV_SUPPORT_FILES_H

#include <cstdint>

enum { HOST_PATH_SIZE = 128 };

/*
 * out (HOST_PATH_SIZE bytes) := make_path(base directory, name).  A base
 * directory or a result that does not fit 127 characters is refused: out
 * is empty and the result is NULL.  Otherwise returns out.
 */
char *host_file_path(char *out, const char *name);

/* 0 nothing, 1 a file, 2 a directory or an existing drive root. */
int path_kind(const char *path);

/*
 * Create every missing directory along path.  1 done (existing levels are
 * no error); 0 for a network path that ends inside its server name or a
 * path over 127 characters (nothing created).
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

int find_first(const char *pattern, find_record *record, uint32_t mask); /* 0 or -1 */
int find_next(find_record *record);                                      /* 0 or -1 */
int find_close(find_record *record);                                     /* 1 or 0 */

#endif
