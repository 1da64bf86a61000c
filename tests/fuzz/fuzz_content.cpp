/*
 * fuzz_content.cpp - the content pass (header scan, From / Reply-To
 * correction, folding, dot-stuffing) over an in-memory job.  The host's
 * services and the connection are stood in for here: the job's lines come
 * from the input, the host's own address parser corrects the addresses,
 * and what the module sends is collected.  Oracles: every line ends in
 * CRLF with no other CR or LF, no line is longer than the limit, only the
 * last line is a lone ".", and each body line comes back whole once its
 * folds are undone and its stuffed dot is taken off.  The same message as
 * BDAT is one "BDAT n LAST" whose n is the count of the bytes after it,
 * lines in CRLF, and those lines are the DATA form's without its stuffed
 * dots and end line once both are unfolded (a stuffed dot moves a fold).
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/services/address.h"
#include "module/host.h"
#include "relay/transaction.h"
#include "smtp/bdat.h"

namespace
{
enum { LINE_LIMIT = 998 /* octets of one line sent, CRLF not counted */ };

/* The job: lines with their line feeds (the last may have none). */
std::vector<std::string> g_lines;
size_t g_line, g_offset;
std::string g_sent;

void rewind_job()
{
    g_line = 0;
    g_offset = 0;
}
} // namespace

/* ---- the host's services content.cpp calls ---------------------------- */

int job_read_line(host_job, char *buffer, int size)
{
    buffer[0] = 0;
    if (g_line >= g_lines.size() || size < 2)
        return 0;
    const std::string &l = g_lines[g_line];
    size_t n = l.size() - g_offset;
    if (n > static_cast<size_t>(size - 1))
        n = static_cast<size_t>(size - 1);
    std::memcpy(buffer, l.data() + g_offset, n);
    buffer[n] = 0;
    g_offset += n;
    if (g_offset >= l.size()) {
        g_line++;
        g_offset = 0;
    }
    return 1;
}

void job_rewind(host_job, int)
{
    rewind_job();
}

char *date_text(char *buffer)
{
    std::snprintf(buffer, 256, "%s", "Thu, 24 Dec 2026 21:00:00 +0000");
    return buffer;
}

void format_date(int, char *buffer, int)
{
    std::snprintf(buffer, 128, "%s", "Thu, 24 Dec 2026 21:00:00 +0000");
}

intptr_t host_info(int code)
{
    return code == HI_MAIL_DOMAIN ? reinterpret_cast<intptr_t>("example.org") : 0;
}

int address_list_next(char *out, const char *list, int position)
{
    return addr_list_next(out, list, position);
}

void address_bare(char *out, const char *address, int max)
{
    addr_bare(out, address, max);
}

void address_comment(char *out, const char *address, int max)
{
    addr_comment(out, address, max);
}

void job_add_report_text(host_job, int, const char *) {}

/* the walk's SMTP_Sender (relay/job.cpp): none, the message's own From */
const char *sender_rewrite(const settings_snapshot *)
{
    return nullptr;
}

/* ---- the connection --------------------------------------------------- */

int tcp_puts(tcp_connection *, const char *text)
{
    g_sent += text;
    return static_cast<int>(std::strlen(text)) + 1;
}

int tcp_flush(tcp_connection *)
{
    return 1;
}

/* ---- the oracle --------------------------------------------------------- */

namespace
{
/* A body line as it must arrive: its line end gone, a CR inside a blank. */
std::string expected(std::string l)
{
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
        l.pop_back();
    for (char &c : l)
        if (c == '\r')
            c = ' ';
    return l;
}

/* Lines with their folds undone: a line that begins with a blank joins the
   one before it, the blank gone. */
std::string unfolded(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &l : lines) {
        if (!l.empty() && l[0] == ' ')
            text += l.substr(1);
        else
            text += "\n" + l;
    }
    return text;
}

void check(const std::vector<std::string> &out)
{
    if (out.empty() || out.back() != ".")
        std::abort();
    for (size_t i = 0; i < out.size(); i++)
        if (out[i].size() > LINE_LIMIT || (out[i] == "." && i + 1 != out.size()))
            std::abort();
    /* the body follows the first empty line, in the input and the output */
    size_t in = 0;
    while (in < g_lines.size() && !expected(g_lines[in]).empty())
        in++;
    size_t o = 0;
    while (o < out.size() && !out[o].empty())
        o++;
    if (in == g_lines.size())
        return; /* no body */
    if (o == out.size())
        std::abort();
    for (in++, o++; in < g_lines.size(); in++) {
        std::string want = expected(g_lines[in]);
        if (!want.empty() && want[0] == '.')
            want.insert(0, 1, '.');
        if (o + 1 >= out.size())
            std::abort();
        std::string got = out[o++];
        while (got.size() < want.size()) {
            if (o + 1 >= out.size() || out[o].empty() || out[o][0] != ' ')
                std::abort();
            got += out[o++].substr(1);
        }
        if (got != want)
            std::abort();
    }
    if (o + 1 != out.size())
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* a message file holds no NUL: the host's reads are texts */
    std::string message(reinterpret_cast<const char *>(data), size);
    for (char &c : message)
        if (c == 0)
            c = '@';
    g_lines.clear();
    for (size_t start = 0; start < message.size();) {
        size_t lf = message.find('\n', start);
        size_t end = lf == std::string::npos ? message.size() : lf + 1;
        g_lines.push_back(message.substr(start, end - start));
        start = end;
    }
    rewind_job();
    g_sent.clear();

    static transaction t; /* large: kept off the stack */
    static smtp_session s;
    static settings_snapshot cfg;
    std::memset(&t, 0, sizeof t);
    std::memset(&s, 0, sizeof s);
    std::memset(&cfg, 0, sizeof cfg);
    std::snprintf(cfg.helo, sizeof cfg.helo, "%s", "relay.example.org");
    s.cfg = &cfg;
    s.tx = &t;
    t.s = &s;
    std::memcpy(t.info.bytes + JR_ID, "FUZZ0001", 9);
    if (send_message_content(&t) != 1)
        std::abort();

    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t crlf = g_sent.find("\r\n", start);
        if (crlf == std::string::npos)
            break;
        std::string l = g_sent.substr(start, crlf - start);
        if (l.find_first_of("\r\n") != std::string::npos)
            std::abort(); /* a bare CR or LF */
        out.push_back(l);
        start = crlf + 2;
    }
    if (start != g_sent.size())
        std::abort(); /* the data ends with a line end */
    check(out);

    /* the DATA form unstuffed, without the end line: what BDAT must carry */
    std::vector<std::string> plain;
    size_t bytes = 0;
    for (size_t i = 0; i + 1 < out.size(); i++) {
        plain.push_back(out[i].size() > 0 && out[i][0] == '.' ? out[i].substr(1) : out[i]);
        bytes += out[i].size() + 2;
    }
    /* the count SIZE declares: the DATA form without its doubled dots
       and end line, octet for octet */
    size_t plain_bytes = 0;
    for (const std::string &l : plain)
        plain_bytes += l.size() + 2;
    rewind_job();
    t.octets = 0;
    if (measure_message(&t, nullptr) != static_cast<long long>(plain_bytes))
        std::abort();
    if (bytes > BDAT_CHUNK_SIZE)
        return 0; /* several chunks: the scripted peer's tests count those */
    static char chunk[BDAT_CHUNK_SIZE + 1];
    rewind_job();
    g_sent.clear();
    std::memset(&t, 0, sizeof t);
    t.s = &s;
    std::memcpy(t.info.bytes + JR_ID, "FUZZ0001", 9);
    if (send_message_chunks(&t, chunk) != 1 || t.chunks != 1)
        std::abort();
    size_t crlf = g_sent.find("\r\n");
    if (crlf == std::string::npos)
        std::abort();
    std::string rest = g_sent.substr(crlf + 2);
    if (g_sent.substr(0, crlf + 2) != "BDAT " + std::to_string(rest.size()) + " LAST\r\n")
        std::abort();
    /* and in the BDAT form, the bytes of the chunk */
    rewind_job();
    t.chunking = true;
    if (measure_message(&t, nullptr) != static_cast<long long>(rest.size()))
        std::abort();
    std::vector<std::string> chunked;
    for (start = 0; start < rest.size();) {
        crlf = rest.find("\r\n", start);
        if (crlf == std::string::npos)
            std::abort(); /* the data ends with a line end */
        chunked.push_back(rest.substr(start, crlf - start));
        if (chunked.back().size() > LINE_LIMIT)
            std::abort();
        start = crlf + 2;
    }
    if (unfolded(chunked) != unfolded(plain))
        std::abort();
    return 0;
}
