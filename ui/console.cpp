/*
 * console.cpp - the console: the last 100 progress lines, continued lines
 * and the CR/LF rules, and the pane's list control kept on the newest line.
 */
#include "ui/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "module/host.h"
#include "module/module.h"
#include "support/alloc.h"

namespace
{
enum {
    CALL_TEXT_SIZE = 1024, /* carried line + this call's text, NUL included */
    LINE_SIZE = 256,       /* one console line, NUL included */
    /* the lines one call finishes, each NUL-terminated: at most the text
       plus one NUL per line end */
    FINISHED_SIZE = 2 * CALL_TEXT_SIZE
};

/* The lines a call finished, for the host once the lock is let go. */
struct finished_lines {
    char text[FINISHED_SIZE];
    size_t used;
};

/* The list, the flag and their lock; made once, on first use, from any thread. */
struct console_state {
    CRITICAL_SECTION lock;
    line_list list;
    bool unfinished = false;
    console_state()
    {
        InitializeCriticalSection(&lock);
        list_init(&list, sizeof(char *), LIST_POINTER, 0);
    }
};

console_state &state()
{
    static console_state s; /* thread-safe initialisation */
    return s;
}

struct console_guard {
    console_guard() { EnterCriticalSection(&state().lock); }
    ~console_guard() { LeaveCriticalSection(&state().lock); }
    console_guard(const console_guard &) = delete;
    console_guard &operator=(const console_guard &) = delete;
};

char *text_of(list_node *node)
{
    return static_cast<char *>(list_item(&state().list, node));
}

/*
 * Store one line: a finished line completes the pending unfinished one or
 * becomes a new node; an unfinished one replaces the pending one or is
 * appended.  When a copy or a node cannot be made the line is dropped and
 * every node keeps a text.
 */
void store_line(const char *text, bool finished)
{
    console_state &s = state();
    char *copy = tracked_strdup(text, finished ? TAG_CONSOLE_LINE_TEXT : TAG_CONSOLE_PART_TEXT);
    if (!copy) {
        if (finished)
            s.unfinished = false;
        return;
    }
    if (s.unfinished && s.list.last) {
        tracked_free(text_of(s.list.last));
        s.list.last->data = copy;
    } else if (!list_append(&s.list, copy,
                            finished ? TAG_CONSOLE_LINE_NODE : TAG_CONSOLE_PART_NODE)) {
        tracked_free(copy);
        return;
    }
    s.unfinished = !finished;
}

void note_finished(finished_lines *done, const char *line)
{
    size_t n = std::strlen(line) + 1;
    if (done->used + n > sizeof done->text)
        return;
    std::memcpy(done->text + done->used, line, n);
    done->used += n;
}

/* Split text into console lines by the CR/LF rules. */
void add_text(const char *text, finished_lines *done)
{
    char line[LINE_SIZE];
    size_t pos = 0;
    char prev = 0;
    for (const char *p = text; *p; prev = *p++) {
        switch (*p) {
        case '\r':
            /* The line ends here; what follows overwrites it unless a LF
               comes next, which adds it as it stood. */
            line[pos] = 0;
            pos = 0;
            break;
        case '\n':
            if (prev != '\r')
                line[pos] = 0;
            store_line(line, true);
            note_finished(done, line);
            pos = 0;
            break;
        default:
            if (pos < LINE_SIZE - 1)
                line[pos++] = *p;
            break;
        }
    }
    if (pos > 0) {
        line[pos] = 0;
        store_line(line, false);
    }
}

int trim_to_bound()
{
    console_state &s = state();
    int removed = 0;
    while (s.list.count > CONSOLE_MAX_LINES && s.list.first) {
        tracked_free(text_of(s.list.first));
        list_remove(&s.list, s.list.first);
        removed++;
    }
    return removed;
}
} // namespace

int console_printf(const char *format, ...)
{
    char fresh[CALL_TEXT_SIZE];
    va_list ap;
    va_start(ap, format);
    int produced = vsnprintf(fresh, sizeof fresh, format, ap);
    va_end(ap);
    if (produced < 0) {
        fresh[0] = 0;
        produced = 0;
    }

    int removed;
    list_node *newest;
    finished_lines done;
    done.used = 0;
    {
        console_guard guard;
        console_state &s = state();
        char text[CALL_TEXT_SIZE];
        const char *carried = s.unfinished && s.list.last ? text_of(s.list.last) : "";
        snprintf(text, sizeof text, "%s%s", carried, fresh);
        add_text(text, &done);
        removed = trim_to_bound();
        newest = s.list.last;
    }

    /* The control takes the console lock on the pane's thread while it
       handles these, so they are sent without it. */
    HWND pane = g_status_window.load();
    HWND control = pane ? GetDlgItem(pane, IDC_CONSOLE) : nullptr;
    if (control) {
        if (removed > 0)
            SendMessageA(control, LM_RESET_MSG, 0, 0);
        SendMessageA(control, LM_SHOWITEM_MSG, 1, reinterpret_cast<LPARAM>(newest));
    }
    /* Also without the lock: the host may print them. */
    for (size_t at = 0; at < done.used; at += std::strlen(done.text + at) + 1)
        host_console_line(done.text + at);
    return produced;
}

void console_resend_to_host()
{
    /* one line at a time, each sent without the lock */
    for (int i = 0;; i++) {
        char text[CALL_TEXT_SIZE];
        {
            console_guard guard;
            console_state &s = state();
            list_node *n = s.list.first;
            for (int k = 0; n && k < i; k++)
                n = n->next;
            if (!n || (!n->next && s.unfinished))
                return;
            snprintf(text, sizeof text, "%s", text_of(n));
        }
        host_console_line(text);
    }
}

line_list *console_list()
{
    return &state().list;
}

CRITICAL_SECTION *console_lock_object()
{
    return &state().lock;
}

bool console_unfinished()
{
    console_guard guard;
    return state().unfinished;
}

void console_clear()
{
    console_guard guard;
    console_state &s = state();
    for (list_node *n = s.list.first; n; n = n->next)
        tracked_free(text_of(n));
    list_clear(&s.list);
    s.unfinished = false;
}
