/*
 * files.h - the host's file primitives: whole-file reads, crash-safe
 * writes, folder listing, and the test hook that stops the process at a
 * named point of a write.
 *
 * write_file_atomic writes a temporary file beside the target, flushes it
 * to disk (FlushFileBuffers) and renames it over the target with
 * MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH: a crash at any moment
 * leaves either the old file or the new one, never a torn one.
 */
#ifndef CV_HOST_FILES_H
#define CV_HOST_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/* Environment variable naming the hook point at which the process ends
   itself at once with TerminateProcess (crash tests only). */
#define CRASH_HOOK_VARIABLE "CORVANE_CRASH_AT"
void crash_point(const char *name);

bool read_whole_file(const char *path, std::string &out, size_t limit = 64u << 20);
/* hook: prefix of the crash points "<hook>-written" (temporary file
   complete, not yet renamed) and "<hook>-renamed"; may be NULL. */
bool write_file_atomic(const char *path, const void *data, size_t n, const char *hook);
bool file_exists(const char *path);
bool dir_exists(const char *path);
/* Creates every missing level; true when the folder exists afterwards. */
bool make_dirs(const char *path);
/* Names (not paths) of the files in dir whose names end with suffix, sorted. */
std::vector<std::string> list_files(const char *dir, const char *suffix);
/* Seconds since the file was last written, -1 when it cannot be told. */
int64_t file_age(const char *path);
int64_t file_size(const char *path);
/* dir + "\\" + name, bounded; false when it does not fit. */
bool join_path(char *out, size_t size, const char *dir, const char *name);

#endif
