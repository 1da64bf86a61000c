/*
 * files.h - the host's file primitives: whole-file reads, crash-safe
 * writes, positioned reads and writes on an open file, folder listing, the
 * words for a file error, and the test hooks that stop the process at a
 * named point of a write or make the disk look full.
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

/* Environment variable that makes the disk look full from the start
   ("1": every write that needs new space fails, "all": every write fails). */
#define DISK_FULL_VARIABLE "CORVANE_DISK_FULL"
enum disk_fault { FAULT_NONE = 0, FAULT_FULL = 1, FAULT_ALL = 2 };
/* Test hook.  FAULT_FULL behaves as a full disk: creating a file with
   content or growing one fails with ERROR_DISK_FULL, writing over bytes a
   file already holds succeeds.  FAULT_ALL fails every write. */
void files_set_fault(int mode);
int files_fault();

/* Why a file call failed, in words for an administrator ("the disk is
   full", "access is denied", ...), from a Windows error code. */
const char *file_error_text(unsigned long err);

/* false with GetLastError() set; a file larger than limit fails with
   ERROR_FILE_TOO_LARGE. */
bool read_whole_file(const char *path, std::string &out, size_t limit = 64u << 20);
/* hook: prefix of the crash points "<hook>-written" (temporary file
   complete, not yet renamed) and "<hook>-renamed"; may be NULL.  false
   with GetLastError() set. */
bool write_file_atomic(const char *path, const void *data, size_t n, const char *hook);

/* Positioned I/O on a handle opened for it (never overlapped).  read_at:
   bytes read into *got (fewer at the end of the file).  write_at writes
   all n bytes or fails with GetLastError() set (the disk fault hook is
   honoured).  file_size_of: -1 when it cannot be told. */
bool read_at(void *handle, int64_t offset, void *data, size_t n, size_t *got);
bool write_at(void *handle, int64_t offset, const void *data, size_t n);
bool truncate_at(void *handle, int64_t size);
int64_t file_size_of(void *handle);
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
