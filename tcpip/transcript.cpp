/*
 * transcript.cpp - session transcripts: one file per connection in the
 * instance's log directory, named with its prefix and a unique number, one
 * entry per line with a time stamp and a direction ("<" from the peer, ">"
 * to it, "=" the library's own remarks).  Credentials are written as
 * ******** : the arguments of AUTH after the mechanism name, every line
 * that answers a 334 challenge (but an empty one or a lone ^A, which only
 * cancel), the argument of POP3 PASS, and HTTP bodies (http.cpp).
 */
#include "tcpip/tcpip.h"
#include "tcpip/internal.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

struct tcp_transcript {
    HANDLE file;
    char line[TCP_LOG_LINE]; /* client text gathered up to its line end */
    int line_len;
    bool continued; /* line holds the rest of a longer line */
    bool hide_rest; /* the rest of the current long line is secret */
    bool after_334; /* the next client line answers a challenge */
};

namespace
{
const char SECRET[] = "********";
LONG g_next_number;

bool starts_with_word(const char *text, int len, const char *word)
{
    int n = (int)strlen(word);
    if (len < n)
        return false;
    for (int i = 0; i < n; i++)
        if (toupper((unsigned char)text[i]) != word[i])
            return false;
    return len == n || text[n] == ' ' || text[n] == '\t' || text[n] == '\r' || text[n] == '\n';
}

void write_entry(tcp_transcript *t, char direction, const char *text, int len)
{
    char entry[TCP_LOG_LINE + 64];
    SYSTEMTIME st;
    GetLocalTime(&st);
    int n =
        snprintf(entry, sizeof entry, "%04d-%02d-%02d %02d:%02d:%02d.%03d %c ", st.wYear, st.wMonth,
                 st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, direction);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
        len--;
    for (int i = 0; i < len && n < (int)sizeof entry - 3; i++) {
        unsigned char ch = (unsigned char)text[i];
        entry[n++] = ch < 0x20 && ch != '\t' ? '.' : (char)ch;
    }
    entry[n++] = '\r';
    entry[n++] = '\n';
    DWORD written;
    WriteFile(t->file, entry, (DWORD)n, &written, nullptr);
}

/* An empty line or a lone ^A ("AQ==") answering a challenge: the client
   gives up, which holds no secret and is worth seeing. */
bool cancel_answer(const char *text, int len)
{
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
        len--;
    return len == 0 || (len == 4 && memcmp(text, "AQ==", 4) == 0);
}

/* Writes the gathered client text, hiding what must not be kept. */
void emit_client(tcp_transcript *t)
{
    const char *text = t->line;
    int len = t->line_len;
    char shown[TCP_LOG_LINE];
    if (t->continued) {
        if (!t->hide_rest)
            write_entry(t, '>', text, len);
    } else if (t->after_334 && !cancel_answer(text, len)) {
        write_entry(t, '>', SECRET, (int)sizeof SECRET - 1);
        t->hide_rest = true;
        t->after_334 = false;
    } else if (t->after_334) {
        write_entry(t, '>', text, len);
        t->hide_rest = false;
        t->after_334 = false;
    } else if (starts_with_word(text, len, "AUTH") || starts_with_word(text, len, "PASS")) {
        /* keep the verb, for AUTH also the mechanism; hide what follows */
        int keep = 4;
        bool is_auth = toupper((unsigned char)text[0]) == 'A';
        while (keep < len && (text[keep] == ' ' || text[keep] == '\t'))
            keep++;
        if (is_auth)
            while (keep < len && text[keep] != ' ' && text[keep] != '\t' && text[keep] != '\r' &&
                   text[keep] != '\n')
                keep++;
        int rest = keep;
        while (rest < len && (text[rest] == ' ' || text[rest] == '\t' || text[rest] == '\r' ||
                              text[rest] == '\n'))
            rest++;
        if (rest < len) {
            int k = is_auth ? keep : 4;
            snprintf(shown, sizeof shown, "%.*s %s", k, text, SECRET);
            write_entry(t, '>', shown, (int)strlen(shown));
            t->hide_rest = true;
        } else {
            write_entry(t, '>', text, len);
            t->hide_rest = false;
        }
    } else {
        write_entry(t, '>', text, len);
        t->hide_rest = false;
    }
    t->line_len = 0;
}
} // namespace

void log_open(tcp_connection *c)
{
    const tcp_instance *in = &c->settings;
    if (!in->log_mode || !in->log_dir[0])
        return;
    tcp_transcript *t = (tcp_transcript *)calloc(1, sizeof *t);
    if (!t)
        return;
    t->file = INVALID_HANDLE_VALUE;
    size_t dl = strlen(in->log_dir);
    const char *sep =
        dl > 0 && (in->log_dir[dl - 1] == '\\' || in->log_dir[dl - 1] == '/') ? "" : "\\";
    for (int tries = 0; tries < 100000 && t->file == INVALID_HANDLE_VALUE; tries++) {
        char path[MAX_PATH + 32];
        long number = InterlockedIncrement(&g_next_number);
        snprintf(path, sizeof path, "%s%s%s%06ld.log", in->log_dir, sep, in->log_prefix, number);
        t->file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        if (t->file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    if (t->file == INVALID_HANDLE_VALUE) {
        free(t);
        return;
    }
    c->log = t;
    char note[TCP_HOST_SIZE + TCP_ADDR_SIZE + 32];
    snprintf(note, sizeof note, "connected to %s [%s]", c->host, c->addr);
    log_note(c, note);
}

void log_client(tcp_connection *c, const char *data, int len)
{
    tcp_transcript *t = c->log;
    if (!t)
        return;
    for (int i = 0; i < len; i++) {
        t->line[t->line_len++] = data[i];
        if (data[i] == '\n') {
            emit_client(t);
            t->continued = false;
        } else if (t->line_len == (int)sizeof t->line) {
            emit_client(t);
            t->continued = true;
        }
    }
}

void log_server(tcp_connection *c, const char *line, int len)
{
    tcp_transcript *t = c->log;
    if (!t)
        return;
    write_entry(t, '<', line, len);
    t->after_334 = len >= 3 && memcmp(line, "334", 3) == 0;
}

void log_note(tcp_connection *c, const char *text)
{
    if (c->log)
        write_entry(c->log, '=', text, (int)strlen(text));
}

void log_close(tcp_connection *c)
{
    tcp_transcript *t = c->log;
    if (!t)
        return;
    if (t->line_len > 0)
        emit_client(t);
    CloseHandle(t->file);
    SecureZeroMemory(t->line, sizeof t->line);
    free(t);
    c->log = nullptr;
}
