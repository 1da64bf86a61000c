/*
 * legacy.cpp - queue folders of the older layout (<id>.env and <id>.msg
 * per job): their jobs taken into the spool, listed until then, and the
 * leftovers of a crash swept once old enough.
 */
#include "host/store/queuecore.h"

#include <cstdio>

#include "host/services/files.h"
#include "host/store/msginput.h"

using namespace qstore;

namespace
{
/* true when the warning about this job was given already; it is given now
   otherwise. */
bool said_too_large(const std::string &id)
{
    for (const std::string &s : g_too_large_said)
        if (s == id)
            return true;
    g_too_large_said.push_back(id);
    return false;
}

} // namespace

namespace qstore
{
/* Old queue folders hold each job as <id>.env and <id>.msg: take such jobs
   into the spool (flushed) before their files go. */
void take_legacy_jobs()
{
    std::vector<std::string> names = list_files(g_cfg->queue, ".env");
    std::vector<std::string> taken;
    for (const std::string &n : names) {
        std::string id = n.substr(0, n.size() - 4);
        char ep[HOST_PATH_MAX], mp[HOST_PATH_MAX];
        if (!valid_job_id(id.c_str()) || !queue_path(ep, n.c_str()) ||
            !queue_path(mp, (id + ".msg").c_str()))
            continue;
        if (g_spool.by_id.count(id)) {
            taken.push_back(id); /* taken before a crash: only the files are left */
            continue;
        }
        std::string text, message;
        envelope e;
        if (!read_whole_file(ep, text, 4u << 20) || !envelope_from_text(text, e) || e.id != id)
            continue; /* damaged: shown by the listing as before */
        if (!read_whole_file(mp, message, message_limit())) {
            /* Without its message (shown by the listing), or too large for
               the spool: left in place for the administrator, never due. */
            if (GetLastError() == ERROR_FILE_TOO_LARGE && !said_too_large(id))
                progress("queue: job %s is left in %s: its message is larger than the %d MB "
                         "limit",
                         id.c_str(), mp, MESSAGE_LIMIT_MB);
            continue;
        }
        if (!data_append(e, message, false))
            break;
        taken.push_back(id);
    }
    if (taken.empty() || !FlushFileBuffers(g_spool.dat))
        return;
    for (const std::string &id : taken) {
        char p[HOST_PATH_MAX];
        if (queue_path(p, (id + ".env").c_str()))
            DeleteFileA(p);
        if (queue_path(p, (id + ".msg").c_str()))
            DeleteFileA(p);
    }
}

/* Leftovers of a crash once they are old enough not to be a write in
   progress: temporary files and message files without an envelope. */
int sweep_leftovers()
{
    int orphans = 0;
    char path[HOST_PATH_MAX];
    for (const std::string &n : list_files(g_cfg->queue, ".tmp"))
        if (queue_path(path, n.c_str()) && file_age(path) >= ORPHAN_GRACE)
            DeleteFileA(path);
    for (const std::string &n : list_files(g_cfg->queue, ".msg")) {
        char env_path[HOST_PATH_MAX];
        if (queue_path(path, n.c_str()) &&
            queue_path(env_path, (n.substr(0, n.size() - 4) + ".env").c_str()) &&
            !file_exists(env_path) && file_age(path) >= ORPHAN_GRACE && DeleteFileA(path))
            orphans++;
    }
    return orphans;
}

/* Jobs of an old queue folder not yet taken into the spool, for the
   listing. */
void legacy_entries(const spool_state &v, std::vector<queue_entry> &out)
{
    for (const std::string &n : list_files(g_cfg->queue, ".env")) {
        char env_path[HOST_PATH_MAX], msg_path[HOST_PATH_MAX];
        std::string id = n.substr(0, n.size() - 4);
        if (!valid_job_id(id.c_str()) || v.by_id.count(id) || !queue_path(env_path, n.c_str()) ||
            !queue_path(msg_path, (id + ".msg").c_str()))
            continue;
        queue_entry q;
        std::string text;
        if (!read_whole_file(env_path, text, 4u << 20) || !envelope_from_text(text, q.env)) {
            q.env = envelope();
            q.env.id = id; /* damaged: shown with no recipients */
            q.env.state = -1;
        }
        q.message_present = file_exists(msg_path);
        q.size = q.message_present ? file_size(msg_path) : 0;
        q.too_large = q.size > static_cast<int64_t>(message_limit());
        out.push_back(q);
    }
}

} // namespace qstore
