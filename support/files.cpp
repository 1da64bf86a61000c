/*
 * files.cpp - paths in the host's base directory, path kinds, directory
 * creation and the directory search (placeholder: host_file_path only).
 */
#include "support/files.h"

#include <cstdio>
#include <cstring>

#include "module/host.h"

char *host_file_path(char *out, const char *name)
{
    out[0] = 0;
    const char *dir = host_base_dir();
    if (!dir)
        dir = "";
    size_t n = std::strlen(dir);
    bool sep = n > 0 && dir[n - 1] != '\\' && dir[n - 1] != '/' && dir[n - 1] != ':';
    int w = snprintf(out, HOST_PATH_SIZE, sep ? "%s\\%s" : "%s%s", dir, name);
    if (w < 0 || w >= HOST_PATH_SIZE) {
        out[0] = 0;
        return nullptr;
    }
    return out;
}
