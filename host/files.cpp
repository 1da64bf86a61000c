/*
 * files.cpp - whole-file reads, crash-safe writes, folder listing.
 */
#include "host/files.h"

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
    if (strcmp(want, name) == 0)
        TerminateProcess(GetCurrentProcess(), 77);
}

bool read_whole_file(const char *path, std::string &out, size_t limit)
{
    out.clear();
    HANDLE h =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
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
            break;
        }
        out.append(buf, got);
    }
    CloseHandle(h);
    return ok;
}

bool write_file_atomic(const char *path, const void *data, size_t n, const char *hook)
{
    char tmp[MAX_PATH + 32];
    int len = snprintf(tmp, sizeof tmp, "%s.%lu.tmp", path,
                       static_cast<unsigned long>(GetCurrentProcessId()));
    if (len < 0 || static_cast<size_t>(len) >= sizeof tmp)
        return false;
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
    CloseHandle(h);
    char point[64];
    if (ok && hook) {
        snprintf(point, sizeof point, "%s-written", hook);
        crash_point(point);
    }
    ok = ok && MoveFileExA(tmp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) {
        DeleteFileA(tmp);
        return false;
    }
    if (hook) {
        snprintf(point, sizeof point, "%s-renamed", hook);
        crash_point(point);
    }
    return true;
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
