/*
 * json_test.cpp - the strict JSON reader: documents it takes and refuses,
 * string unescaping, counts, member lookup and its limits.
 */
#include "support/json.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
bool parses(const std::string &text)
{
    json_doc d;
    return json_parse(&d, text.data(), text.size()) == 1;
}
} // namespace

TEST(Json, TakesValidDocumentsAndRefusesEverythingElse)
{
    const char *good[] = {
        "{}",
        " [ ] ",
        "0",
        "-0.5e+10",
        "\"\"",
        "true",
        "null",
        R"({"a":[1,2,{"b":null}],"c":"\u00e9\ud83d\ude00\n","d":false})",
        "{\"k\":\"caf\xc3\xa9\"}",
    };
    for (const char *t : good)
        EXPECT_TRUE(parses(t)) << t;
    const char *bad[] = {
        "",
        "{",
        "{\"a\"}",
        "{\"a\":1,}",
        "[1,]",
        "01",
        "1.",
        ".5",
        "+1",
        "1e",
        "tru",
        "nul",
        "{} {}",
        "{'a':1}",
        "{a:1}",
        "\"\t\"",
        "\"\\x\"",
        "\"\\u12\"",
        "\"\\udc00\"",
        "\"\\ud800\"",
        "\"\xc3\"",
        "\"\xc0\x80\"",
        "\"\xed\xa0\x80\"",
        "[1 2]",
        "NaN",
        "{\"a\":1}x",
    };
    for (const char *t : bad)
        EXPECT_FALSE(parses(t)) << t;
    EXPECT_FALSE(parses(std::string("\"a\0b\"", 5))) << "a raw NUL in a string";
}

TEST(Json, StringsUnescapeToUtf8AndRefuseNulOrNoRoom)
{
    std::string text = R"({"s":"a\"b\\c\/d\u00e9\ud83d\ude00\t","z":"x\u0000y","n":5,"q":"3599"})";
    json_doc d;
    ASSERT_TRUE(json_parse(&d, text.data(), text.size()));
    char out[64];
    ASSERT_TRUE(json_get_string(&d, "s", out, sizeof out));
    EXPECT_STREQ(out, "a\"b\\c/d\xc3\xa9\xf0\x9f\x98\x80\t");
    EXPECT_FALSE(json_get_string(&d, "s", out, 8)) << "does not fit";
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(json_get_string(&d, "z", out, sizeof out)) << "an escaped NUL";
    EXPECT_FALSE(json_get_string(&d, "n", out, sizeof out)) << "a number is no string";
    EXPECT_FALSE(json_get_string(&d, "missing", out, sizeof out));
    long v = 0;
    EXPECT_TRUE(json_get_count(&d, "n", &v));
    EXPECT_EQ(v, 5);
    EXPECT_TRUE(json_get_count(&d, "q", &v)) << "a quoted count";
    EXPECT_EQ(v, 3599);
    EXPECT_FALSE(json_get_count(&d, "s", &v));
}

TEST(Json, CountsAreWholeNonNegativeAndBounded)
{
    const struct {
        const char *value;
        bool ok;
        long v;
    } cases[] = {{"0", true, 0},           {"2147483647", true, 2147483647L},
                 {"2147483648", false, 0}, {"-1", false, 0},
                 {"1.5", false, 0},        {"1e3", false, 0},
                 {"\"12a\"", false, 0},    {"\"\"", false, 0},
                 {"true", false, 0}};
    for (const auto &c : cases) {
        std::string text = std::string("{\"x\":") + c.value + "}";
        json_doc d;
        ASSERT_TRUE(json_parse(&d, text.data(), text.size())) << text;
        long v = -7;
        EXPECT_EQ(json_get_count(&d, "x", &v) == 1, c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(v, c.v) << c.value;
        }
    }
}

TEST(Json, MembersAreFoundAtTheTopPastNestedValues)
{
    std::string text =
        R"({"a":{"error":"inner"},"b":[{"error":"x"}],"error":"outer","error":"2nd"})";
    json_doc d;
    ASSERT_TRUE(json_parse(&d, text.data(), text.size()));
    char out[32];
    ASSERT_TRUE(json_get_string(&d, "error", out, sizeof out));
    EXPECT_STREQ(out, "outer") << "the first of equal keys, never a nested one";
    EXPECT_EQ(json_member(&d, json_member(&d, 0, "b"), "error"), -1) << "an array has no members";
    std::string arr = "[1]";
    ASSERT_TRUE(json_parse(&d, arr.data(), arr.size()));
    EXPECT_EQ(json_member(&d, 0, "x"), -1);
}

TEST(Json, RefusesWhatPassesItsLimits)
{
    std::string deep(JSON_MAX_DEPTH + 1, '['), close(JSON_MAX_DEPTH + 1, ']');
    EXPECT_FALSE(parses(deep + close));
    EXPECT_TRUE(parses(deep.substr(1) + close.substr(1)));
    std::string many = "[";
    for (int i = 0; i < JSON_MAX_NODES; i++)
        many += i ? ",0" : "0";
    EXPECT_FALSE(parses(many + "]")) << "one node too many with the array's own";
    std::string big = "\"" + std::string(JSON_MAX_TEXT, 'a') + "\"";
    EXPECT_FALSE(parses(big));
}
