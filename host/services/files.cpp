/*
 * files.cpp - whole-file reads, crash-safe writes, positioned I/O, folder
 * listing, error words, fault hooks.
 */
#include "host/services/files.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

void crash_point(const char *name)
{
    char want[64];
    DWORD n = GetEnvironmentVariableA(CRASH_HOOK_VARIABLE, want, sizeof want);
    if (n == 0 || n >= sizeof want)
        return;
    if (strcmp(want, name) == 0) {
        fflush(stdout); /* the lines a batched run still holds */
        TerminateProcess(GetCurrentProcess(), 77);
    }
}

namespace
{
int g_fault = -1; /* -1: not yet read from the environment */
} // namespace

void files_set_fault(int mode)
{
    g_fault = mode;
}

int files_fault()
{
    if (g_fault < 0) {
        char v[16];
        DWORD n = GetEnvironmentVariableA(DISK_FULL_VARIABLE, v, sizeof v);
        g_fault = n == 0 || n >= sizeof v ? FAULT_NONE
                  : strcmp(v, "all") == 0 ? FAULT_ALL
                                          : FAULT_FULL;
    }
    return g_fault;
}

const char *file_error_text(unsigned long err)
{
    switch (err) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return "the disk is full";
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        return "access is denied (permissions)";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return "another program has the file open";
    case ERROR_FILE_NOT_FOUND:
        return "the file does not exist";
    case ERROR_PATH_NOT_FOUND:
        return "the folder does not exist";
    case ERROR_FILE_TOO_LARGE:
        return "the file is larger than the limit";
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
        return "the name is not a valid file name";
    default:
        return "a system error";
    }
}

bool read_whole_file(const char *path, std::string &out, size_t limit)
{
    out.clear();
    HANDLE h =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    /* Refused before reading when the size already tells, and room made
       once: a large message is held once, not in a string grown by copies. */
    int64_t size = file_size_of(h);
    if (size > static_cast<int64_t>(limit)) {
        CloseHandle(h);
        SetLastError(ERROR_FILE_TOO_LARGE);
        return false;
    }
    if (size > 0)
        out.reserve(static_cast<size_t>(size));
    bool ok = true;
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
        if (out.size() + got > limit) {
            ok = false;
            SetLastError(ERROR_FILE_TOO_LARGE);
            break;
        }
        out.append(buf, got);
    }
    DWORD err = GetLastError();
    CloseHandle(h);
    SetLastError(err);
    return ok;
}

bool write_file_atomic(const char *path, const void *data, size_t n, const char *hook)
{
    char tmp[MAX_PATH + 32];
    int len = snprintf(tmp, sizeof tmp, "%s.%lu.tmp", path,
                       static_cast<unsigned long>(GetCurrentProcessId()));
    if (len < 0 || static_cast<size_t>(len) >= sizeof tmp) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    if (files_fault() != FAULT_NONE) {
        SetLastError(ERROR_DISK_FULL); /* a new file always needs space */
        return false;
    }
    HANDLE h =
        CreateFileA(tmp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const char *p = static_cast<const char *>(data);
    bool ok = true;
    while (n > 0 && ok) {
        DWORD chunk = n > (1u << 20) ? (1u << 20) : static_cast<DWORD>(n), put = 0;
        ok = WriteFile(h, p, chunk, &put, nullptr) && put == chunk;
        p += put;
        n -= put;
    }
    ok = ok && FlushFileBuffers(h);
    DWORD err = ok ? 0 : GetLastError();
    CloseHandle(h);
    char point[64];
    if (ok && hook) {
        snprintf(point, sizeof point, "%s-written", hook);
        crash_point(point);
    }
    if (ok && !MoveFileExA(tmp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ok = false;
        err = GetLastError();
    }
    if (!ok) {
        DeleteFileA(tmp);
        SetLastError(err ? err : ERROR_WRITE_FAULT);
        return false;
    }
    if (hook) {
        snprintf(point, sizeof point, "%s-renamed", hook);
        crash_point(point);
    }
    return true;
}

bool read_at(void *handle, int64_t offset, void *data, size_t n, size_t *got)
{
    *got = 0;
    LARGE_INTEGER at;
    at.QuadPart = offset;
    /* Seek and read rather than an OVERLAPPED offset: under Wine the
       latter costs a server round trip per call. */
    if (!SetFilePointerEx(handle, at, nullptr, FILE_BEGIN))
        return false;
    char *p = static_cast<char *>(data);
    while (n > 0) {
        DWORD chunk = n > (1u << 24) ? (1u << 24) : static_cast<DWORD>(n), r = 0;
        if (!ReadFile(handle, p, chunk, &r, nullptr))
            return false;
        if (r == 0)
            break;
        p += r;
        n -= r;
        *got += r;
    }
    return true;
}

bool write_at(void *handle, int64_t offset, const void *data, size_t n)
{
    int fault = files_fault();
    if (fault == FAULT_ALL ||
        (fault == FAULT_FULL && offset + static_cast<int64_t>(n) > file_size_of(handle))) {
        SetLastError(ERROR_DISK_FULL);
        return false;
    }
    LARGE_INTEGER at;
    at.QuadPart = offset;
    if (!SetFilePointerEx(handle, at, nullptr, FILE_BEGIN))
        return false;
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        DWORD chunk = n > (1u << 24) ? (1u << 24) : static_cast<DWORD>(n), put = 0;
        if (!WriteFile(handle, p, chunk, &put, nullptr))
            return false;
        if (put != chunk) {
            SetLastError(ERROR_DISK_FULL); /* a short write: out of space */
            return false;
        }
        p += put;
        n -= put;
    }
    return true;
}

bool truncate_at(void *handle, int64_t size)
{
    LARGE_INTEGER at;
    at.QuadPart = size;
    return SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
}

int64_t file_size_of(void *handle)
{
    LARGE_INTEGER s;
    return GetFileSizeEx(handle, &s) ? static_cast<int64_t>(s.QuadPart) : -1;
}

bool file_exists(const char *path)
{
    DWORD a = GetFileAttributesA(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool dir_exists(const char *path)
{
    DWORD a = GetFileAttributesA(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool make_dirs(const char *path)
{
    char p[MAX_PATH];
    if (snprintf(p, sizeof p, "%s", path) >= static_cast<int>(sizeof p))
        return false;
    for (char *s = p; *s; s++) {
        if ((*s == '\\' || *s == '/') && s > p && s[-1] != ':' && s[-1] != '\\' && s[-1] != '/') {
            char keep = *s;
            *s = 0;
            if (!dir_exists(p))
                CreateDirectoryA(p, nullptr);
            *s = keep;
        }
    }
    if (!dir_exists(p))
        CreateDirectoryA(p, nullptr);
    return dir_exists(p);
}

std::vector<std::string> list_files(const char *dir, const char *suffix)
{
    std::vector<std::string> names;
    char pattern[MAX_PATH];
    if (!join_path(pattern, sizeof pattern, dir, "*"))
        return names;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(pattern, &fd);
    if (h == INVALID_HANDLE_VALUE)
        return names;
    size_t sl = strlen(suffix);
    do {
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        size_t n = strlen(fd.cFileName);
        if (n > sl && _stricmp(fd.cFileName + n - sl, suffix) == 0)
            names.push_back(fd.cFileName);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
}

int64_t file_age(const char *path)
{
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &a))
        return -1;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t, n;
    t.LowPart = a.ftLastWriteTime.dwLowDateTime;
    t.HighPart = a.ftLastWriteTime.dwHighDateTime;
    n.LowPart = now.dwLowDateTime;
    n.HighPart = now.dwHighDateTime;
    if (n.QuadPart < t.QuadPart)
        return 0;
    return static_cast<int64_t>((n.QuadPart - t.QuadPart) / 10000000ULL);
}

int64_t file_size(const char *path)
{
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &a))
        return -1;
    return static_cast<int64_t>(a.nFileSizeHigh) << 32 | a.nFileSizeLow;
}

bool join_path(char *out, size_t size, const char *dir, const char *name)
{
    size_t dl = strlen(dir);
    const char *sep = dl > 0 && (dir[dl - 1] == '\\' || dir[dl - 1] == '/') ? "" : "\\";
    int n = snprintf(out, size, "%s%s%s", dir, sep, name);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        if (size)
            out[0] = 0;
        return false;
    }
    return true;
}
