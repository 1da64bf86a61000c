/*
 * text_test.cpp - trimming, the INI splitter and section finder, the token
 * scanner, path composition and wildcard matching.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/scan.h"
#include "support/text.h"

namespace
{

TEST(TextHelpers, TrimAndSkip)
{
    struct {
        const char *in, *line_end, *trailing, *skipped;
    } cases[] = {
        {"abc\r\n", "abc", "abc", "abc\r\n"},
        {"abc\n\r\n\r", "abc", "abc", "abc\n\r\n\r"},
        {"a b \t\r\n", "a b \t", "a b", "a b \t\r\n"},
        {" \t\v\f\r\nx", " \t\v\f\r\nx", " \t\v\f\r\nx", "x"},
        /* VT and FF are blanks for skipping but stay at the end. */
        {"x\v\f", "x\v\f", "x\v\f", "x\v\f"},
        {"\r\n", "", "", ""},
        {"", "", "", ""},
        /* A byte with the high bit set is never a blank. */
        {"\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},
    };
    for (auto &c : cases) {
        std::string a = c.in, b = c.in, s = c.in;
        trim_line_end(a.data());
        trim_trailing_blanks(b.data());
        EXPECT_STREQ(a.c_str(), c.line_end) << c.in;
        EXPECT_STREQ(b.c_str(), c.trailing) << c.in;
        EXPECT_STREQ(skip_blanks(s.data()), c.skipped) << c.in;
    }
}

TEST(SplitIniLine, Table)
{
    struct {
        const char *line;
        char sep;
        int result;
        const char *key, *value;
    } cases[] = {
        {"HOST=mail.example.net\n", '=', 1, "HOST", "mail.example.net"},
        {"  POLL \t=\t 30 \r\n", '=', 1, "POLL", "30"},
        /* The comment goes, with the blanks before it. */
        {"PORT = 25   # the usual port", '=', 1, "PORT", "25"},
        /* Even inside quotes. */
        {"HELO = \"a#b\"", '=', 1, "HELO", "a"},
        {"# HOST=x", '=', 0, "", ""},
        /* Quotes: inner blanks kept, only the surrounding pair goes. */
        {"NAME = \"  two  words  \"", '=', 1, "NAME", "  two  words  "},
        {"NAME = \"unclosed", '=', 1, "NAME", "unclosed"},
        {"NAME = \"", '=', 1, "NAME", ""},
        {"NAME = \"\"", '=', 1, "NAME", ""},
        {"NAME = a\"b\"", '=', 1, "NAME", "a\"b\""},
        /* The first separator splits; later ones belong to the value. */
        {"A=b=c", '=', 1, "A", "b=c"},
        {"KEY=", '=', 1, "KEY", ""},
        {"=value", '=', 1, "", "value"},
        {"example.net mail.example.net", ' ', 1, "example.net", "mail.example.net"},
        {"no separator here", '=', 0, "", ""},
        {"", '=', 0, "", ""},
    };
    for (auto &c : cases) {
        char key[64] = "untouched", value[64] = "untouched";
        int r = split_ini_line(c.line, key, sizeof key, value, sizeof value, c.sep);
        EXPECT_EQ(r, c.result) << c.line;
        if (r) {
            EXPECT_STREQ(key, c.key) << c.line;
            EXPECT_STREQ(value, c.value) << c.line;
        } else {
            EXPECT_STREQ(key, "untouched") << c.line;
            EXPECT_STREQ(value, "untouched") << c.line;
        }
    }
}

TEST(SplitIniLine, LongLinesAndSmallOutputs)
{
    /* Only the first 179 characters count: a separator beyond is not seen. */
    std::string line = std::string(179, 'k') + "=v";
    char key[256], value[256];
    EXPECT_EQ(split_ini_line(line.c_str(), key, sizeof key, value, sizeof value, '='), 0);

    line = "K=" + std::string(300, 'v');
    ASSERT_EQ(split_ini_line(line.c_str(), key, sizeof key, value, sizeof value, '='), 1);
    EXPECT_EQ(std::string(value), std::string(177, 'v'));

    /* Outputs are cut to their sizes, never overrun. */
    char k4[4], v6[6];
    std::memset(v6, 'x', sizeof v6);
    ASSERT_EQ(split_ini_line("LONGKEY = long value", k4, sizeof k4, v6, sizeof v6, '='), 1);
    EXPECT_STREQ(k4, "LON");
    EXPECT_STREQ(v6, "long ");
}

/* An INI file on disk, opened in text mode as the module opens it. */
class IniFile : public ::testing::Test
{
  protected:
    FILE *f = nullptr;
    void open(const char *text)
    {
        f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fflush(f);
    }
    std::string next_line()
    {
        char line[256];
        return std::fgets(line, sizeof line, f) ? line : "<eof>";
    }
    void TearDown() override
    {
        if (f)
            std::fclose(f);
    }
};

TEST_F(IniFile, FindsSectionIgnoringCaseAndPositionsAfterIt)
{
    open("; top\n"
         "[CorvaneC]\n"
         "HOST=a\n"
         " [GENERAL]\n"
         "indented=1\n"
         "[general]\n"
         "MYNAME=me\n");
    struct {
        const char *name;
        int found;
        const char *next;
    } cases[] = {
        /* The indented header is not seen; the lower-case one is. */
        {"GENERAL", 1, "MYNAME=me\n"}, {"corvanec", 1, "HOST=a\n"}, {"CorvaneC ", 0, nullptr},
        {"Corvane", 0, nullptr},       {"MISSING", 0, nullptr},
    };
    for (auto &c : cases) {
        EXPECT_EQ(find_ini_section(f, c.name), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(next_line(), c.next) << c.name;
        }
    }
}

TEST_F(IniFile, HeaderLineEndsAndOverlongLines)
{
    /* A CR before the LF is a line end; the character before it is taken
       as the bracket whatever it is.  The tail of an overlong line is not
       a line of its own. */
    std::string text = "[ONE]\r\n[TWOx\nK=" + std::string(200, 'v') + "[HIDDEN]\n[LAST]";
    open(text.c_str());
    EXPECT_EQ(find_ini_section(f, "ONE"), 1);
    EXPECT_EQ(find_ini_section(f, "TWO"), 1);
    EXPECT_EQ(find_ini_section(f, "HIDDEN"), 0);
    EXPECT_EQ(find_ini_section(f, "LAST"), 1);
    EXPECT_EQ(next_line(), "<eof>");
}

/* All tokens of text, as "token" per call and the final result. */
std::vector<std::string> scan_all(const char *text, const char *seps, const char *terms,
                                  int *final_result, size_t out_size = 256)
{
    std::vector<std::string> tokens;
    int at = 0;
    for (int guard = 0; guard < 100; guard++) {
        std::vector<char> out(out_size + 1, '#');
        int r = scan_token(text, seps, terms, out.data(), out_size, at);
        EXPECT_EQ(out[out_size], '#') << "wrote past out_size";
        if (r <= 0) {
            *final_result = r;
            return tokens;
        }
        tokens.push_back(out.data());
        at = r;
    }
    ADD_FAILURE() << "scan_token did not finish: " << text;
    return tokens;
}

TEST(ScanToken, Table)
{
    const char *blanks = " \t\r\n";
    struct {
        const char *text, *terms;
        std::vector<std::string> tokens;
        int final_result;
    } cases[] = {
        {"LOGIN PLAIN CRAM-MD5", nullptr, {"LOGIN", "PLAIN", "CRAM-MD5"}, 0},
        {"  LOGIN\t\tPLAIN \r\n", nullptr, {"LOGIN", "PLAIN"}, 0},
        {"", nullptr, {}, 0},
        {" \t ", nullptr, {}, 0},
        {"\"two words\" next", nullptr, {"two words", "next"}, 0},
        {"\"say \\\"hi\\\" \\\\ x\"", nullptr, {"say \"hi\" \\ x"}, 0},
        {"\"\" x", nullptr, {"", "x"}, 0},
        {"a \"unclosed", nullptr, {"a"}, -1},
        {"\"ends in escape\\", nullptr, {}, -1},
        /* Terminators are tokens of their own, with or without blanks. */
        {"a=b, c", "=,", {"a", "=", "b", ",", "c"}, 0},
        {"==", "=", {"=", "="}, 0},
        /* A backslash outside quotes is an ordinary character. */
        {"a\\b", nullptr, {"a\\b"}, 0},
    };
    for (auto &c : cases) {
        int final_result = 99;
        EXPECT_EQ(scan_all(c.text, blanks, c.terms, &final_result), c.tokens) << c.text;
        EXPECT_EQ(final_result, c.final_result) << c.text;
    }
}

TEST(ScanToken, ResultIndices)
{
    char out[32];
    struct {
        const char *text;
        int start, result;
        const char *token;
    } cases[] = {
        {"ab cd", 0, 3, "ab"}, /* after the separator */
        {"ab cd", 3, 5, "cd"}, /* at the NUL */
        {"ab cd", 5, 0, ""},   /* nothing left */
        {"ab=cd", 0, 2, "ab"}, /* at the terminator */
        {"ab=cd", 2, 3, "="},  /* after it */
        {"\"q\"x", 0, 3, "q"}, /* after the closing quote */
        {"ab", 7, 0, ""},      /* past the end: nothing */
        {"ab", -1, 0, ""},
    };
    for (auto &c : cases) {
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(scan_token(c.text, " ", "=", out, sizeof out, c.start), c.result)
            << c.text << " from " << c.start;
        EXPECT_STREQ(out, c.token) << c.text << " from " << c.start;
    }
}

TEST(ScanToken, LongTokenIsCutButPassedOver)
{
    int final_result = 99;
    EXPECT_EQ(scan_all("abcdefgh \"ijklmnop\" q", " ", nullptr, &final_result, 4),
              (std::vector<std::string>{"abc", "ijk", "q"}));
    EXPECT_EQ(final_result, 0);
}

TEST(MakePath, Separators)
{
    struct {
        const char *dir, *name, *path;
    } cases[] = {
        {"C:\\CORVANE", "CORVANE.INI", "C:\\CORVANE\\CORVANE.INI"},
        {"C:\\CORVANE\\", "CORVANE.INI", "C:\\CORVANE\\CORVANE.INI"},
        {"/srv/mail/", "x", "/srv/mail/x"},
        {"C:", "CORVANE.INI", "C:CORVANE.INI"},
        {"", "CORVANE.INI", "CORVANE.INI"},
        {"relative", "x", "relative\\x"},
    };
    for (auto &c : cases) {
        char out[64];
        EXPECT_EQ(make_path(out, sizeof out, c.dir, c.name), out) << c.dir;
        EXPECT_STREQ(out, c.path) << c.dir;
    }
}

TEST(MakePath, RefusesWhatDoesNotFit)
{
    char out[8];
    EXPECT_EQ(make_path(out, sizeof out, "abc", "def"), out); /* 7 characters fit */
    EXPECT_STREQ(out, "abc\\def");
    EXPECT_EQ(make_path(out, sizeof out, "abc", "defg"), nullptr);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(make_path(out, sizeof out, "abcd\\", "efg"), nullptr);
    EXPECT_STREQ(out, "");

    /* The directory may be the output buffer itself. */
    char dir[32] = "C:\\BASE";
    EXPECT_STREQ(make_path(dir, sizeof dir, dir, "LOG.TXT"), "C:\\BASE\\LOG.TXT");
}

TEST(WildcardMatch, Table)
{
    struct {
        const char *pattern, *name;
        int match;
    } cases[] = {
        {"*.TXT", "notes.v2.txt", 1},
        {"*.TXT", ".txt", 1},
        {"*.TXT", "notes.txt.bak", 0},
        {"*.*", "a.b", 1},
        {"*.*", "nodot", 0},
        {"*", "nodot", 1},
        {"*", "", 1},
        {"", "", 1},
        {"", "a", 0},
        {"???", "abc", 1},
        {"???", "abcd", 0},
        {"???", "ab", 0},
        {"a?c", "AXC", 1},
        {"CORVANE.INI", "corvane.ini", 1},
        {"c*e.i?i", "CORVANE.INI", 1},
        {"a*b*c", "aXbYbZc", 1},
        {"a*b*c", "aXbYbZ", 0},
        {"**a", "ba", 1},
        {"*a*", "bbb", 0},
        /* Bytes with the high bit set compare as themselves. */
        {"\xe9t\xe9", "\xe9t\xe9", 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

TEST(WildcardMatch, ManyStarsNoMatch)
{
    /* Backtracking over each star separately would take forever here. */
    std::string pattern, name(2000, 'a');
    for (int i = 0; i < 40; i++)
        pattern += "*a";
    pattern += "b";
    EXPECT_EQ(wildcard_match(pattern.c_str(), name.c_str()), 0);
}

} // namespace

/* The word-at-a-time search finds the first byte wherever it sits in a
   word, never one past the range, and is not fooled by high bytes or by
   the borrow a zero byte leaves in the word's next bytes. */
TEST(Scan, FindByteAgreesWithAByteLoop)
{
    const char fills[] = {'a', '\x80', '\xff', '\x01', '\0'};
    for (char fill : fills) {
        for (char want : {'\n', '\r', '\0'}) {
            if (fill == want)
                continue;
            for (size_t n = 0; n <= 19; n++) {
                for (size_t at = 0; at <= n; at++) {
                    char text[32];
                    memset(text, fill, sizeof text);
                    if (at < n)
                        text[at] = want;
                    text[n] = want; /* just past the range: never found */
                    const char *got = scan::find_byte(text, n, want);
                    if (at < n)
                        EXPECT_EQ(got, text + at) << n << " " << at;
                    else
                        EXPECT_EQ(got, nullptr) << n;
                }
            }
        }
    }
}
