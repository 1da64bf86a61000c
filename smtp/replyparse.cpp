/*
 * replyparse.cpp - the grammar of one SMTP reply line.
 */
#include "smtp/replyparse.h"

namespace
{
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
} // namespace

int reply_line_parse(const char *line, size_t length, reply_line *out)
{
    out->well_formed = 0;
    out->code = 0;
    out->more = 0;
    out->text = 0;
    /* the line end: LF, with the CR before it when there is one */
    if (length == 0 || line[length - 1] != '\n')
        return 0;
    size_t body = length - 1;
    if (body > 0 && line[body - 1] == '\r')
        body--;
    if (body < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2]))
        return 0;
    if (line[0] < '2' || line[0] > '5')
        return 0;
    size_t text = 3;
    if (body > 3) {
        if (line[3] == '-')
            out->more = 1;
        else if (line[3] != ' ')
            return 0;
        text = 4;
    }
    out->well_formed = 1;
    out->code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    out->text = text;
    return 1;
}
