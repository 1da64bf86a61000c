/*
 * etrn.cpp - ETRN requests to the servers listed in ETRN.DAT, on the
 * calling thread with connections and capability flags of their own.  Each
 * request's outcome is a console line, and the failures are counted, so
 * that whoever asked can tell which domain and server did not work.
 *
 * A run has a session record of its own, so a run beside a walk never
 * touches the walk's session.
 */
#include "relay/relay.h"

#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "module/host.h"
#include "module/module.h"
#include "relay/machine.h"
#include "smtp/replyparse.h"
#include "smtp/smtp.h"
#include "support/alloc.h"
#include "ui/genlog.h"
#include "support/text.h"
#include "ui/console.h"

namespace
{
enum { LINE_SIZE = 256 };

/* One ETRN run: a session record of its own, for one server at a time. */
struct etrn_run {
    const settings_snapshot *cfg;
    smtp_session s;
    char server[LINE_SIZE];
    bool usable;  /* open, and its EHLO reply listed ETRN */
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
        session_quit(&r->s);
    session_close(&r->s);
    r->usable = false;
}

void open_server(etrn_run *r, const char *line)
{
    end_session(r);
    int port;
    if (!server_address(line, r->server, sizeof r->server, &port)) {
        console_printf("ETRN server %s: not a name with an optional :port from 1 to 65535.\n",
                       line);
        return;
    }
    session_init(&r->s, r->cfg, r->server, port, 1, 0);
    int opened = session_open(&r->s);
    if (opened == 0)
        console_printf("ETRN server %s port %d: cannot connect or no greeting.\n", r->server, port);
    if (opened != 1)
        return; /* a failed greeting has been shown */
    if (r->s.caps & CAP_ETRN) {
        r->usable = true;
        return;
    }
    console_printf("ETRN server %s does not offer ETRN.\n", r->server);
    session_quit(&r->s);
}

/* Each domain's answer goes to the general log when it is not a yes. */
void request_domain(etrn_run *r, const char *domain)
{
    /* A carriage return inside the line would start a second command. */
    if (!r->usable || std::strchr(domain, '\r')) {
        r->failures++;
        console_printf("ETRN %s: not requested (%s).\n", domain,
                       !r->usable ? "no usable server before it" : "it holds a carriage return");
        return;
    }
    smtp_session *s = &r->s;
    snprintf(s->command, sizeof s->command, "ETRN %s\r\n", domain);
    bool sent = session_send(s, s->command) == 1;
    int result = READ_FAILED;
    if (sent)
        result = smtp_read_reply(s, READ_STRICT);
    else
        s->reply_result = READ_FAILED;
    int c = result == READ_OK ? reply_class(s->reply_code) : 0;
    if (c != 2 || r->cfg->log_verbose) {
        char why[SESSION_NOTE_SIZE / 2];
        if (result == READ_OK)
            snprintf(why, sizeof why, ": '%.200s'", s->reply);
        else
            session_read_failure_text(s, why, sizeof why);
        if (!why[0])
            snprintf(why, sizeof why, ": no reply");
        snprintf(s->note, sizeof s->note, "ETRN %.100s at %s%s", domain, r->server, why);
        char kind = c == 2 ? 'T' : c == 4 ? 'W' : 'E';
        general_log_write(session_log_file(s), -1, kind, "%s", s->note);
    }
    if (c != 2)
        r->failures++;
    if (result == READ_OK) {
        console_printf("ETRN %s at %s: %s\n", domain, r->server, s->reply);
    } else {
        char why[SESSION_NOTE_SIZE / 2];
        session_read_failure_text(s, why, sizeof why);
        console_printf("ETRN %s at %s: no reply%s\n", domain, r->server, why);
    }
    /* a refusal for this domain (4xx) leaves the session for the next one */
    if (result != READ_OK || c == 5)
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

    /* The greeting's name comes from one snapshot for the whole run; the
       run's record is too big for a thread's stack. */
    auto *cfg =
        static_cast<settings_snapshot *>(tracked_calloc(sizeof(settings_snapshot), TAG_ETRN_RUN));
    auto *run = static_cast<etrn_run *>(tracked_calloc(sizeof(etrn_run), TAG_ETRN_RUN));
    if (!cfg || !run) {
        tracked_free(cfg);
        tracked_free(run);
        fclose(f);
        tcp_after(0);
        return 0;
    }
    settings_take_snapshot(cfg);
    run->cfg = cfg;
    session_init(&run->s, cfg, "", g_etrn_port, 1, 0);
    char line[LINE_SIZE];
    while (fgets(line, sizeof line, f)) {
        if (line[0] == '#' || line[0] == ';')
            continue;
        trim_trailing_blanks(line);
        if (!line[0])
            continue;
        if (line[0] == ' ' || line[0] == '\t')
            request_domain(run, skip_blanks(line));
        else
            open_server(run, line);
    }
    fclose(f);
    end_session(run);
    tcp_after(0);
    settings_wipe_snapshot(cfg);
    int failures = run->failures;
    tracked_free(run);
    tracked_free(cfg);
    return failures;
}
