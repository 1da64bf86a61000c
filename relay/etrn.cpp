/*
 * etrn.cpp - ETRN requests to the servers listed in ETRN.DAT, on the
 * calling thread with connections and capability flags of their own.  Each
 * request's outcome is a console line, and the failures are counted, so
 * that whoever asked can tell which domain and server did not work.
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
#include "ui/console.h"

namespace
{
enum { LINE_SIZE = 256, REPLY_SIZE = 256 };

struct etrn_run {
    tcp_connection *c;
    unsigned caps;
    bool usable; /* open, and its EHLO reply listed ETRN */
    char server[LINE_SIZE];
    int failures; /* domains not released */
};

/*
 * The server line's name and port: "name", "name:port", "[address]" or
 * "[address]:port"; an address with colons and no brackets is a name.
 * false when a port is given but is no number from 1 to 65535.
 */
bool server_address(const char *line, char *name, size_t size, int *port)
{
    *port = g_etrn_port;
    const char *end = nullptr;
    const char *colon = std::strrchr(line, ':');
    if (line[0] == '[') {
        const char *close = std::strchr(line, ']');
        if (!close || (close[1] && close[1] != ':'))
            return false;
        snprintf(name, size, "%.*s", static_cast<int>(close - line - 1), line + 1);
        end = close[1] ? close + 1 : nullptr;
    } else if (colon && colon == std::strchr(line, ':')) {
        snprintf(name, size, "%.*s", static_cast<int>(colon - line), line);
        end = colon;
    } else {
        snprintf(name, size, "%s", line);
    }
    if (!end)
        return true;
    long v = 0;
    const char *p = end + 1;
    for (; *p >= '0' && *p <= '9' && v <= 65535; p++)
        v = v * 10 + (*p - '0');
    *port = static_cast<int>(v);
    return p > end + 1 && !*p && v >= 1 && v <= 65535;
}

void end_session(etrn_run *r)
{
    if (r->usable)
        smtp_quit(r->c);
    r->usable = false;
    r->c = nullptr;
}

void open_server(etrn_run *r, const char *line)
{
    end_session(r);
    r->caps = 0;
    int port;
    if (!server_address(line, r->server, sizeof r->server, &port)) {
        console_printf("ETRN server %s: not a name with an optional :port from 1 to 65535.\n",
                       line);
        return;
    }
    r->c = tcp_new(g_tcp_instance, 1, 0, 0);
    if (!r->c)
        return;
    if (smtp_open(r->c, r->server, port, 1, &r->caps, 0) == -1) {
        console_printf("ETRN server %s port %d: cannot connect or no greeting.\n", r->server, port);
        r->c = nullptr;
        return;
    }
    if (r->caps & CAP_ETRN) {
        r->usable = true;
        return;
    }
    console_printf("ETRN server %s does not offer ETRN.\n", r->server);
    smtp_quit(r->c);
    r->c = nullptr;
}

void request_domain(etrn_run *r, const char *domain)
{
    /* A carriage return inside the line would start a second command. */
    if (!r->usable || std::strchr(domain, '\r')) {
        r->failures++;
        console_printf("ETRN %s: not requested (%s).\n", domain,
                       !r->usable ? "no usable server before it" : "it holds a carriage return");
        return;
    }
    char reply[REPLY_SIZE];
    bool sent = tcp_printf(r->c, "ETRN %s\r\n", domain) > 0 &&
                smtp_read_reply(r->c, reply, sizeof reply) != -1;
    if (!sent)
        snprintf(reply, sizeof reply, "%s", "no reply, the connection is lost");
    trim_trailing_blanks(reply);
    if (!sent || reply[0] != '2')
        r->failures++;
    console_printf("ETRN %s at %s: %s\n", domain, r->server, reply);
    if (!sent || reply[0] == '5')
        end_session(r);
}
} // namespace

int g_etrn_port = 25;

int send_etrn_requests()
{
    if (g_paused.load(std::memory_order_relaxed))
        return 0;
    const char *dir = host_base_dir();
    if (!dir)
        return 0;
    char path[LINE_SIZE];
    int n = snprintf(path, sizeof path, "%s\\ETRN.DAT", dir);
    if (n < 0 || n >= static_cast<int>(sizeof path))
        return 0;
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    if (!tcp_before()) {
        fclose(f);
        return 0;
    }

    /* The greeting's name comes from one snapshot for the whole run. */
    settings_snapshot cfg;
    settings_take_snapshot(&cfg);
    t_smtp_settings = &cfg;

    etrn_run run = {nullptr, 0, false, "", 0};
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
    return run.failures;
}
