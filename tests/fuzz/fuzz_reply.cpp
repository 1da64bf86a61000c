/*
 * fuzz_reply.cpp - the reply-line grammar over any bytes, split into lines
 * as a reader gets them: it never reads past the line (each line sits in a
 * buffer of its own size), a well-formed line has a code of 200 to 599 and
 * text inside the line, a line cut before its line feed is never a reply,
 * CRLF and LF ends judge alike, and on every well-formed line the grammar
 * and the EHLO continuation test agree on whether more lines follow.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "smtp/caps.h"
#include "smtp/replyparse.h"

namespace
{
reply_line judge(const std::string &line)
{
    /* an exact-size copy: ASan sees a read past the line */
    std::vector<char> copy(line.begin(), line.end());
    reply_line r;
    int ok = reply_line_parse(copy.data(), copy.size(), &r);
    if (ok != r.well_formed)
        std::abort();
    return r;
}

void check(const std::string &line)
{
    reply_line r = judge(line);
    if (!r.well_formed) {
        if (r.code != 0)
            std::abort();
        return;
    }
    if (r.code < 200 || r.code > 599 || r.text > line.size() || line.back() != '\n')
        std::abort();
    if (line.compare(0, 3, std::to_string(r.code)) != 0)
        std::abort();
    /* the same line without its line feed is cut off, not a reply */
    if (judge(line.substr(0, line.size() - 1)).well_formed)
        std::abort();
    /* CRLF or LF: the same judgement */
    std::string other = line;
    if (other.size() >= 2 && other[other.size() - 2] == '\r')
        other.erase(other.size() - 2, 1);
    else
        other.insert(other.size() - 1, "\r");
    reply_line o = judge(other);
    if (!o.well_formed || o.code != r.code || o.more != r.more)
        std::abort();
    /* the continuation test reads NUL-terminated text */
    std::string text(line.c_str());
    if (text.size() == line.size() && (reply_line_continues(text.c_str()) != 0) != (r.more != 0))
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string all(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    while (start < all.size()) {
        size_t lf = all.find('\n', start);
        size_t end = lf == std::string::npos ? all.size() : lf + 1;
        check(all.substr(start, end - start));
        start = end;
    }
    return 0;
}
