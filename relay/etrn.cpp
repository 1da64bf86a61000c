/*
 * etrn.cpp - ETRN requests to the servers listed in ETRN.DAT, on the
 * calling thread with connections and capability flags of their own.
 *
 * The TCP/IP-error flag that the session operations set and clear is per
 * thread, so a run beside a walk never touches the walk's flag.
 */
#include "relay/relay.h"

#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "module/host.h"
#include "module/module.h"
#include "smtp/smtp.h"
#include "support/text.h"

namespace
{
enum { LINE_SIZE = 256, REPLY_SIZE = 256 };

struct etrn_run {
    tcp_connection *c;
    unsigned caps;
    bool usable; /* open, and its EHLO reply listed ETRN */
};

void end_session(etrn_run *r)
{
    if (r->usable)
        smtp_quit(r->c);
    r->usable = false;
    r->c = nullptr;
}

void open_server(etrn_run *r, const char *server)
{
    end_session(r);
    r->caps = 0;
    r->c = tcp_new(g_tcp_instance, 1, 0, 0);
    if (!r->c)
        return;
    if (smtp_open(r->c, server, g_etrn_port, 1, &r->caps, 0) == -1) {
        r->c = nullptr;
        return;
    }
    if (r->caps & CAP_ETRN) {
        r->usable = true;
        return;
    }
    smtp_quit(r->c);
    r->c = nullptr;
}

void request_domain(etrn_run *r, const char *domain)
{
    if (!r->usable)
        return;
    /* A carriage return inside the line would start a second command. */
    if (std::strchr(domain, '\r'))
        return;
    char reply[REPLY_SIZE];
    bool keep = tcp_printf(r->c, "ETRN %s\r\n", domain) > 0 &&
                smtp_read_reply(r->c, reply, sizeof reply) != -1 && reply[0] != '5';
    if (!keep)
        end_session(r);
}
} // namespace

int g_etrn_port = 25;

void send_etrn_requests()
{
    if (g_paused.load(std::memory_order_relaxed))
        return;
    const char *dir = host_base_dir();
    if (!dir)
        return;
    char path[LINE_SIZE];
    int n = snprintf(path, sizeof path, "%s\\ETRN.DAT", dir);
    if (n < 0 || n >= static_cast<int>(sizeof path))
        return;
    FILE *f = fopen(path, "r");
    if (!f)
        return;
    if (!tcp_before()) {
        fclose(f);
        return;
    }

    /* The greeting's name comes from one snapshot for the whole run. */
    settings_snapshot cfg;
    settings_take_snapshot(&cfg);
    t_smtp_settings = &cfg;

    etrn_run run = {nullptr, 0, false};
    char line[LINE_SIZE];
    while (fgets(line, sizeof line, f)) {
        if (line[0] == '#' || line[0] == ';')
            continue;
        trim_trailing_blanks(line);
        if (!line[0])
            continue;
        if (line[0] == ' ' || line[0] == '\t')
            request_domain(&run, skip_blanks(line));
        else
            open_server(&run, line);
    }
    fclose(f);
    end_session(&run);
    tcp_after(0);
    t_smtp_settings = nullptr;
    settings_wipe_snapshot(&cfg);
}
