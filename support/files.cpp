/*
 * files.cpp - paths in the host's base directory, path kinds, directory
 * creation and the directory search over the Win32 file calls.
 */
#include "support/files.h"

#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/text.h"

/* Attributes an entry must be asked for to be found. */
enum : uint32_t {
    FA_HIDDEN = 2,
    FA_SYSTEM = 4,
    FA_DIRECTORY = 16,
    FA_ARCHIVE = 32,
    FA_DEVICE = 64,
    FA_OFFLINE = 4096,
    FA_SPECIAL = FA_HIDDEN | FA_SYSTEM | FA_DIRECTORY | FA_DEVICE | FA_OFFLINE
};
static_assert(FA_SPECIAL == 4182);

/* Directory search state; plain heap, not tracked. */
struct find_search {
    HANDLE handle; /* INVALID_HANDLE_VALUE until the first entry is asked for */
    uint32_t mask;
    const char *pattern; /* the caller's; only read by the first system call */
    char name_pattern[128];
};

namespace
{
bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

/* "X:\" or "X:/" and nothing more. */
bool is_drive_root(const char *path)
{
    return std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
           is_separator(path[2]) && path[3] == 0;
}

/*
 * drive_exists - asks the system for the drive's type rather than making it
 * the current drive for a moment: the current directory is process-wide and
 * the poll thread may be opening relative paths at the same time.
 */
bool drive_exists(char letter)
{
    int index = std::toupper(static_cast<unsigned char>(letter)) - 'A';
    if (index < 0 || index >= 26 || !(GetLogicalDrives() & (1u << index)))
        return false;
    char root[4] = {static_cast<char>('A' + index), ':', '\\', 0};
    UINT type = GetDriveTypeA(root);
    return type != DRIVE_UNKNOWN && type != DRIVE_NO_ROOT_DIR;
}

bool wanted(uint32_t attributes, uint32_t mask)
{
    if (mask == 0)
        return (attributes & FA_SPECIAL) == 0;
    if (attributes & mask)
        return true;
    return (attributes & FA_SPECIAL) == 0;
}

void fill_record(find_record *record, const WIN32_FIND_DATAA *fd)
{
    record->attributes = fd->dwFileAttributes;
    FILETIME local;
    WORD date = 0, time = 0;
    if (FileTimeToLocalFileTime(&fd->ftLastWriteTime, &local))
        FileTimeToDosDateTime(&local, &date, &time);
    record->time = time;
    record->date = date;
    record->size = fd->nFileSizeLow;
    snprintf(record->name, sizeof record->name, "%s", fd->cFileName);
}

/* Append text to a path being built in out (HOST_PATH_SIZE bytes). */
bool append(char *out, const char *text, size_t length)
{
    size_t n = std::strlen(out);
    if (n + length >= HOST_PATH_SIZE)
        return false;
    std::memcpy(out + n, text, length);
    out[n + length] = 0;
    return true;
}
} // namespace

char *base_file_path(char *out, const char *base, const char *name)
{
    if (!out)
        return nullptr;
    out[0] = 0;
    char dir[HOST_PATH_SIZE];
    if (!base)
        base = "";
    /* A base directory cut to fit would name another directory: refuse it. */
    if (std::strlen(base) >= sizeof dir)
        return nullptr;
    snprintf(dir, sizeof dir, "%s", base);
    return make_path(out, HOST_PATH_SIZE, dir, name);
}

int path_kind(const char *path)
{
    if (!path || !path[0])
        return 0;
    if (is_drive_root(path))
        return drive_exists(path[0]) ? 2 : 0;

    find_record record;
    if (find_first(path, &record, FA_DIRECTORY | FA_ARCHIVE) != 0)
        return 0;
    find_close(&record);
    return (record.attributes & FA_DIRECTORY) ? 2 : 1;
}

/*
 * make_directories - create each missing level of path.  A level that
 * cannot be created is passed over (it may exist already); the result says
 * whether the whole path is a directory at the end.
 */
int make_directories(const char *path)
{
    if (!path || std::strlen(path) >= HOST_PATH_SIZE)
        return 0;

    char built[HOST_PATH_SIZE] = "";
    const char *rest = path;
    if (is_separator(path[0]) && is_separator(path[1])) {
        /* Network path: server and share exist or not; nothing to create. */
        const char *server = path + 2;
        const char *server_end = server;
        while (*server_end && !is_separator(*server_end))
            server_end++;
        if (!*server_end)
            return 0;
        const char *share_end = server_end + 1;
        while (*share_end && !is_separator(*share_end))
            share_end++;
        if (!*share_end)
            return 1;
        rest = share_end + 1;
    } else if (path[0] && path[1] == ':' && path[2] == '\\') {
        rest = path + 3;
    } else if (is_separator(path[0])) {
        rest = path + 1;
    }
    append(built, path, static_cast<size_t>(rest - path));

    bool created_any = false;
    while (*rest) {
        while (is_separator(*rest))
            rest++;
        size_t n = 0;
        while (rest[n] && !is_separator(rest[n]))
            n++;
        if (n == 0)
            break;
        if (created_any && !append(built, "\\", 1))
            return 0;
        if (!append(built, rest, n))
            return 0;
        CreateDirectoryA(built, nullptr);
        created_any = true;
        rest += n;
    }
    if (!created_any)
        return 1;
    DWORD attributes = GetFileAttributesA(built);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
}

int find_first(const char *pattern, find_record *record, uint32_t mask)
{
    std::memset(record, 0, sizeof *record);
    if (!pattern)
        return -1;
    find_search *s = static_cast<find_search *>(std::calloc(1, sizeof *s));
    if (!s)
        return -1;
    s->handle = INVALID_HANDLE_VALUE;
    s->mask = mask;
    s->pattern = pattern;

    const char *name = pattern;
    for (const char *p = pattern; *p; p++)
        if (*p == ':' || is_separator(*p))
            name = p + 1;
    if (std::strpbrk(name, "*?")) {
        /* At most 126 characters; a final "*.*" becomes "*" so that names
           without a dot are found as well. */
        snprintf(s->name_pattern, 127, "%s", name);
        char *all = std::strstr(s->name_pattern, "*.*");
        if (all && all[3] == 0)
            all[1] = 0;
    }
    record->search = s;

    if (find_next(record) != 0) {
        find_close(record);
        return -1;
    }
    return 0;
}

int find_next(find_record *record)
{
    find_search *s = record ? record->search : nullptr;
    if (!s)
        return -1;
    WIN32_FIND_DATAA fd;
    for (;;) {
        if (s->handle == INVALID_HANDLE_VALUE) {
            if (!s->pattern)
                return -1;
            s->handle = FindFirstFileA(s->pattern, &fd);
            /* Only the first call reads the pattern. */
            s->pattern = nullptr;
            if (s->handle == INVALID_HANDLE_VALUE)
                return -1;
        } else if (!FindNextFileA(s->handle, &fd)) {
            return -1;
        }
        if (!wanted(fd.dwFileAttributes, s->mask))
            continue;
        if (s->name_pattern[0] && !wildcard_match(s->name_pattern, fd.cFileName))
            continue;
        fill_record(record, &fd);
        return 0;
    }
}

int find_close(find_record *record)
{
    find_search *s = record ? record->search : nullptr;
    if (!s)
        return 0;
    if (s->handle != INVALID_HANDLE_VALUE)
        FindClose(s->handle);
    std::free(s);
    record->search = nullptr;
    return 1;
}
