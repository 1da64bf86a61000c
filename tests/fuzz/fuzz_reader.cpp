/*
 * fuzz_reader.cpp - the SMTP reply reader over any byte stream from the
 * server, in each of its three readings.  The connection is stood in for:
 * its lines come from the input as the TCP library hands them out.
 * Oracles: a reply read whole ends exactly at the end of its last line
 * (nothing after it is taken, so the next reply is intact), every line it
 * took arrived whole, its last line carries no continuation mark, and a
 * strict reading took only lines of the reply grammar and reports the
 * first line's code (an EHLO reading holds its first line to the grammar
 * too); the first line kept has no control character; the capability
 * flags of an EHLO reply are those of its extension lines.
 */
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "smtp/caps.h"
#include "smtp/replyparse.h"
#include "smtp/smtp.h"

namespace
{
std::string g_stream;
size_t g_at;
int g_dummy;
} // namespace

int tcp_gets(tcp_connection *, char *buffer, int size)
{
    if (g_at >= g_stream.size())
        return 0; /* the peer closed */
    size_t n = 0;
    while (g_at + n < g_stream.size() && n < static_cast<size_t>(size - 1)) {
        n++;
        if (g_stream[g_at + n - 1] == '\n')
            break;
    }
    std::memcpy(buffer, g_stream.data() + g_at, n);
    buffer[n] = 0;
    g_at += n;
    return static_cast<int>(n);
}

int tcp_get_last_error(tcp_connection *)
{
    return g_at >= g_stream.size() ? TCP_ERR_CLOSED : 0;
}

void tcp_begin_step(tcp_connection *) {}
void tcp_end_step(tcp_connection *) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int reading = data[0] % 3; /* READ_STRICT, READ_GREETING, READ_EHLO */
    g_stream.assign(reinterpret_cast<const char *>(data + 1), size - 1);
    g_at = 0;

    static smtp_session s;
    std::memset(&s, 0, sizeof s);
    s.conn = reinterpret_cast<tcp_connection *>(&g_dummy);
    int result = smtp_read_reply(&s, reading);
    if (result != s.reply_result || result == 0 || result < READ_TOO_LONG || result > READ_OK)
        std::abort();
    for (const char *q = s.reply; *q; q++)
        if (static_cast<unsigned char>(*q) < 0x20 || *q == 0x7F)
            std::abort();
    if (result != READ_OK) {
        if (s.reply_code != 0)
            std::abort();
        return 0;
    }

    /* the lines taken: all of them whole, the reply ending where they end */
    if (g_at == 0 || g_stream[g_at - 1] != '\n')
        std::abort();
    size_t start = 0, lines = 0;
    std::string last;
    unsigned caps = 0;
    bool short_lines = true;
    while (start < g_at) {
        size_t end = g_stream.find('\n', start) + 1;
        std::string line = g_stream.substr(start, end - start);
        if (lines > 0 && line.size() < 1000 && line.find('\0') == std::string::npos)
            caps |= ehlo_line_caps(line.c_str(), 0);
        else if (lines > 0)
            short_lines = false;
        /* strict: every line by the grammar; EHLO: the first one */
        if (reading == READ_STRICT || (reading == READ_EHLO && lines == 0)) {
            reply_line r;
            if (!reply_line_parse(line.data(), line.size(), &r))
                std::abort();
            if (lines == 0 && r.code != s.reply_code)
                std::abort();
            if (reading == READ_STRICT && (end == g_at) == (r.more != 0))
                std::abort(); /* the reply ends at its first line without "-" */
        }
        last = line;
        start = end;
        lines++;
    }
    if (lines > REPLY_MAX_LINES || g_at > REPLY_MAX_BYTES)
        std::abort();
    if (last.size() > 3 && last[3] == '-' && reading == READ_EHLO && last.size() > 4 && last[0] &&
        last[1] && last[2])
        std::abort();
    if (reading == READ_EHLO && short_lines && g_stream[0] == '2' && s.reply_caps != caps)
        std::abort();
    return 0;
}
