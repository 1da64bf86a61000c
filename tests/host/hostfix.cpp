/*
 * hostfix.cpp - base directories, files and the host program for tests.
 */
#include "hostfix.h"

#include <cstdio>

#include "host/services/files.h"
#include "host/store/queue.h"
#include "host/services/services.h"

int64_t base_dir_test::now = 1800000000;

namespace
{
int64_t test_clock()
{
    return base_dir_test::now;
}

void remove_tree(const std::string &dir)
{
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::string n = fd.cFileName;
            if (n == "." || n == "..")
                continue;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(dir + "\\" + n);
            else
                DeleteFileA((dir + "\\" + n).c_str());
        } while (FindNextFileA(h, &fd));
        FindClose(h);
    }
    RemoveDirectoryA(dir.c_str());
}
} // namespace

std::string slurp(const std::string &path)
{
    std::string s;
    read_whole_file(path.c_str(), s);
    return s;
}

bool spit(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

bool spit_sparse(const std::string &path, int64_t size)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER at;
    at.QuadPart = size;
    bool ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    return CloseHandle(h) && ok;
}

void base_dir_test::make_base(const char *general)
{
    char tmp[MAX_PATH];
    GetTempPathA(sizeof tmp, tmp);
    static int seq = 0;
    char dir[MAX_PATH];
    snprintf(dir, sizeof dir, "%scvhost-%lu-%d", tmp, GetCurrentProcessId(), seq++);
    if (!base.empty()) {
        queue_close();
        remove_tree(base);
    }
    base = dir;
    remove_tree(base);
    ASSERT_TRUE(CreateDirectoryA(base.c_str(), nullptr));
    ASSERT_TRUE(spit(path("CORVANE.INI"), std::string("[GENERAL]\nMYNAME : example.org\n") +
                                              general + "\n[CorvaneC]\nHost : 127.0.0.1\n"));
    cfg = host_config();
    ASSERT_TRUE(host_set_base(cfg, base.c_str()));
    char why[256];
    ASSERT_TRUE(host_load_config(cfg, why, sizeof why)) << why;
    g_host.cfg = &cfg;
    ASSERT_TRUE(queue_open(&cfg));
    now = 1800000000;
    queue_set_clock(test_clock);
}

void base_dir_test::TearDown()
{
    queue_close();
    files_set_fault(FAULT_NONE);
    queue_set_clock(nullptr);
    g_host.cfg = nullptr;
    remove_tree(base);
}

std::string base_dir_test::submit(const char *sender, const std::vector<std::string> &rcpts,
                                  const std::string &msg)
{
    char id[JR_ID_SIZE], why[256];
    EXPECT_TRUE(queue_submit(sender, rcpts, msg, id, why, sizeof why)) << why;
    return id;
}

bool base_dir_test::on_disk(const std::string &id, envelope &e)
{
    for (const queue_entry &q : queue_scan())
        if (q.env.id == id) {
            e = q.env;
            return true;
        }
    return false;
}

std::string base_dir_test::message_of(const std::string &id)
{
    std::string text;
    queue_lock_enter();
    uint32_t walk = 0;
    for (queue_job *j = queue_walk_first(&walk); j; j = queue_walk_next(&walk)) {
        job_record r;
        qj_get_info(j, &r);
        if (id != jr_id(r))
            continue;
        qj_open(j);
        char line[4096];
        while (qj_read_line(j, line, sizeof line) > 0)
            text += line;
        qj_close(j);
        break;
    }
    if (walk)
        queue_walk_end(&walk);
    queue_lock_leave();
    return text;
}

std::vector<std::string> base_dir_test::reports()
{
    return report_files();
}

int run_host(const std::string &args, const char *extra_env, std::string *out)
{
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    char *slash = strrchr(exe, '\\');
    snprintf(slash + 1, sizeof exe - (slash + 1 - exe), "corvane.exe");
    std::string cmd = std::string("\"") + exe + "\" " + args;

    /* The child's environment: ours plus extra_env. */
    std::string env;
    char *block = GetEnvironmentStringsA();
    for (char *p = block; *p; p += strlen(p) + 1)
        if (strncmp(p, "CORVANE_CRASH_AT=", 17) != 0)
            env.append(p, strlen(p) + 1);
    FreeEnvironmentStringsA(block);
    if (*extra_env)
        env.append(extra_env, strlen(extra_env) + 1);
    env.push_back(0);

    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    CreatePipe(&rd, &wr, &sa, 0);
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = wr;
    si.hStdError = wr;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi = {};
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, env.data(), nullptr, &si,
                        &pi)) {
        CloseHandle(rd);
        CloseHandle(wr);
        return -1;
    }
    CloseHandle(wr);
    std::string text;
    char buf[4096];
    DWORD got;
    while (ReadFile(rd, buf, sizeof buf, &got, nullptr) && got > 0)
        text.append(buf, got);
    CloseHandle(rd);
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (out)
        *out = text;
    return static_cast<int>(code);
}
