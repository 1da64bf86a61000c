/*
 * console_util.h - reading the console back in tests.
 */
#ifndef CV_TESTS_CONSOLE_UTIL_H
#define CV_TESTS_CONSOLE_UTIL_H

#include <string>
#include <vector>

#include "support/linelist.h"
#include "ui/console.h"

/* The console's lines, oldest first. */
inline std::vector<std::string> console_lines()
{
    std::vector<std::string> out;
    line_list *l = console_list();
    for (list_node *n = l->first; n; n = n->next)
        out.push_back(static_cast<const char *>(list_item(l, n)));
    return out;
}

/* The console as text: a "\n" after every finished line. */
inline std::string console_text()
{
    std::string out;
    auto lines = console_lines();
    for (size_t i = 0; i < lines.size(); i++) {
        out += lines[i];
        if (i + 1 < lines.size() || !console_unfinished())
            out += "\n";
    }
    return out;
}

#endif
