/*
 * fuzz_smtpd.cpp - a whole SMTP door session on arbitrary client bytes:
 * commands, DATA, BDAT sizes and AUTH answers never read or write out of
 * bounds, and every message queued ends at a CRLF "." CRLF or a BDAT
 * LAST.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "host/intake/smtpd.h"

namespace
{
struct feed {
    const uint8_t *p;
    size_t n, at;
};

int read_line(void *ctx, char *buf, int size, int, bool)
{
    feed &f = *static_cast<feed *>(ctx);
    if (f.at >= f.n)
        return SR_CLOSED;
    size_t k = 0;
    while (f.at + k < f.n && k < static_cast<size_t>(size - 1)) {
        if (f.p[f.at + k++] == '\n')
            break;
    }
    memcpy(buf, f.p + f.at, k);
    buf[k] = 0;
    f.at += k;
    return static_cast<int>(k);
}

int read_bytes(void *ctx, char *buf, int size, int)
{
    feed &f = *static_cast<feed *>(ctx);
    if (f.at >= f.n)
        return SR_CLOSED;
    size_t k = f.n - f.at < static_cast<size_t>(size) ? f.n - f.at : static_cast<size_t>(size);
    memcpy(buf, f.p + f.at, k);
    f.at += k;
    return static_cast<int>(k);
}

bool write_text(void *, const char *t, size_t n)
{
    return n == 0 || t[n - 1] != 0;
}
bool flush(void *)
{
    return true;
}
int pending(void *ctx)
{
    feed &f = *static_cast<feed *>(ctx);
    return static_cast<int>(f.n - f.at);
}
bool starttls(void *, char *, size_t)
{
    return true;
}
bool check_login(void *, const char *user, const char *)
{
    return strcmp(user, "u") == 0;
}
const char *refusal(void *, const char *, bool)
{
    return nullptr;
}
bool submit(void *, const smtpd_session &s, std::string &msg, char *id, char *, size_t)
{
    if (s.rcpts.empty() || s.rcpts.size() > 100 || msg.size() > 4096)
        __builtin_trap();
    snprintf(id, 32, "J");
    return true;
}
void say(void *, const char *) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static smtp_door_config cfg;
    static bool loaded = false;
    if (!loaded) {
        char why[200];
        smtp_door_load("[INTAKE]\nMAX_SIZE : 4096\nRULE : 127.0.0.1 relay plainauth\n"
                       "ACCOUNT : u PBKDF2-SHA256:1000:AAAAAAAAAAAAAAAAAAAAAA==:"
                       "AAAAAAAAAAAAAAAAAAAAAA==\n",
                       cfg, why, sizeof why);
        loaded = true;
    }
    feed f = {data, size, 0};
    smtpd_io io;
    io.ctx = &f;
    io.read_line = read_line;
    io.read_bytes = read_bytes;
    io.write = write_text;
    io.flush = flush;
    io.pending = pending;
    io.starttls = starttls;
    io.check_login = check_login;
    io.address_refusal = refusal;
    io.submit = submit;
    io.say = say;
    smtpd_session s;
    s.cfg = &cfg;
    snprintf(s.client, sizeof s.client, "127.0.0.1");
    net_addr a;
    net_parse_addr("127.0.0.1", a);
    s.rule = rule_for(cfg, a);
    smtpd_run(s, io);
    return 0;
}
