/*
 * genlog_test.cpp - general log entries: the line format, the thread
 * value, line ends, re-creation after deletion, nothing done without a
 * file name, and whole lines from several threads.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/testhost.h"
#include "module/host.h"
#include "module/timebase.h"
#include "ui/genlog.h"

namespace
{
// Writes entries with general_log_write into a real file in a temporary directory and reads them
// back as bytes, so that line ends and cuts show exactly. SetUp points the host at that directory
// and attaches it, after which the relative name "general.log" and the full name in path mean the
// same file. TearDown deletes that file and detaches the host, so a test that makes other files or
// directories has to remove them itself.
class genlog : public ::testing::Test
{
  protected:
    std::string dir, path;
    void SetUp() override
    {
        test_host::get().reset();
        dir = make_temp_dir("cvlog");
        test_host::get().base_dir = dir;
        ASSERT_EQ(host_attach(test_host::get().block_ptr()), 1);
        path = dir + "\\general.log";
    }
    void TearDown() override
    {
        DeleteFileA(path.c_str());
        host_detach();
    }
};

std::string hex(unsigned long v)
{
    char b[16];
    snprintf(b, sizeof b, "%lx", v);
    return b;
}

TEST_F(genlog, entry_has_kind_local_date_time_thread_and_text)
{
    // The entry's time has whole seconds only, so it is held between two clock readings instead of
    // being compared with one.
    local_time_t before = local_now();
    ASSERT_EQ(general_log_write("general.log", -1, 'E', "%s.", "TCP/IP error"), 1);
    local_time_t after = local_now();

    std::string text = read_file(path); /* binary: the text-mode line end shows */
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m,
                                 std::regex("E (\\d{4})(\\d\\d)(\\d\\d) (\\d\\d)(\\d\\d)(\\d\\d) "
                                            "([0-9a-f]+) TCP/IP error\\.\r\n")))
        << text;
    local_parts p{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]),
                  std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6])};
    local_time_t t = local_join(p);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    // Thread -1 is replaced by the id of the calling thread, written in hex.
    EXPECT_EQ(m[7].str(), hex(GetCurrentThreadId()));
}

TEST_F(genlog, text_line_ends_and_thread_values)
{
    // Line ends closing a text, however many or mixed, become a single "\r\n", and a text without
    // one gets it. Thread 0 is written as 0, not replaced as -1 is.
    struct {
        long thread;
        char kind;
        const char *text;
        std::string line; /* after the date and time */
    } cases[] = {
        {0x1a4, 'T', "Job 1 processed OK.\n", "1a4 Job 1 processed OK.\r\n"},
        {0x1a4, 'W', "451 later\r\n", "1a4 451 later\r\n"},
        {7, 'E', "no end", "7 no end\r\n"},
        {0xABC, 'T', "mixed\n\r\n\r", "abc mixed\r\n"},
        {0, 'T', "", "0 \r\n"},
    };
    for (auto &c : cases) {
        DeleteFileA(path.c_str());
        ASSERT_EQ(general_log_write("general.log", c.thread, c.kind, "%s", c.text), 1);
        std::string text = read_file(path);
        // Kind, blank, 8 date digits, blank, 6 time digits and blank make 1+1+8+1+6+1 = 18
        // characters, so the thread value starts at index 18.
        ASSERT_GT(text.size(), 18u);
        EXPECT_EQ(text[0], c.kind);
        EXPECT_EQ(text.substr(18), c.line) << c.text;
    }
}

TEST_F(genlog, percent_in_an_inserted_text_is_written_unchanged)
{
    // The format is expanded once: "%s%n" inside the argument has to come out as text and not be
    // taken for directives.
    ASSERT_EQ(general_log_write("general.log", 1, 'E', "Connection error during handshake with %s.",
                                "mx%s%n.example"),
              1);
    EXPECT_NE(read_file(path).find("with mx%s%n.example.\r\n"), std::string::npos);
}

TEST_F(genlog, appends_and_recreates_a_deleted_file)
{
    ASSERT_EQ(general_log_write("general.log", 1, 'T', "first"), 1);
    ASSERT_EQ(general_log_write(path.c_str(), 1, 'T', "second"), 1); /* a full name too */
    std::string text = read_file(path);
    EXPECT_NE(text.find("1 first\r\n"), std::string::npos);
    EXPECT_NE(text.find("1 second\r\n"), std::string::npos);

    // Succeeds only if the writer has not kept the file open in a way that bars deletion; the next
    // call then has to create it anew.
    ASSERT_TRUE(DeleteFileA(path.c_str()));
    ASSERT_EQ(general_log_write("general.log", 1, 'T', "third"), 1);
    text = read_file(path);
    EXPECT_EQ(text.find("first"), std::string::npos);
    EXPECT_NE(text.find("1 third\r\n"), std::string::npos);
}

TEST_F(genlog, without_a_file_nothing_is_formatted)
{
    /* The argument would crash any formatting of "%s". */
    const char *poison = reinterpret_cast<const char *>(1);
    EXPECT_EQ(general_log_write(nullptr, -1, 'T', "%s", poison), 0);
}

TEST_F(genlog, unopenable_file_drops_the_entry_and_the_next_call_tries_again)
{
    std::string missing = dir + "\\no such dir\\x.log";
    EXPECT_EQ(general_log_write(missing.c_str(), -1, 'T', "lost"), 0);
    CreateDirectoryA((dir + "\\no such dir").c_str(), nullptr);
    EXPECT_EQ(general_log_write(missing.c_str(), -1, 'T', "kept"), 1);
    EXPECT_NE(read_file(missing).find(" kept\r\n"), std::string::npos);
    // The file goes first, because RemoveDirectoryA takes only an empty directory.
    DeleteFileA(missing.c_str());
    RemoveDirectoryA((dir + "\\no such dir").c_str());
}

TEST_F(genlog, long_texts_are_cut_not_overflowed)
{
    std::string big(3000, 'x');
    ASSERT_EQ(general_log_write("general.log", 1, 'T', "%s", big.c_str()), 1);
    std::string text = read_file(path);
    // Of 3000 characters 1079 are kept, and the line end still follows the cut, so a later entry
    // would begin on its own line.
    EXPECT_EQ(text.substr(18), "1 " + std::string(1079, 'x') + "\r\n");
}

TEST_F(genlog, entries_from_several_threads_never_interleave)
{
    std::vector<std::thread> writers;
    for (int n = 0; n < 4; n++)
        writers.emplace_back([] {
            std::string w(200, 'w');
            for (int i = 0; i < 100; i++)
                general_log_write("general.log", -1, 'T', "entry %03d of a writer %s", i,
                                  w.c_str());
        });
    for (auto &w : writers)
        w.join();

    std::string text = read_file(path);
    std::regex line("T \\d{8} \\d{6} [0-9a-f]+ entry \\d{3} of a writer w{200}");
    size_t start = 0, lines = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line));
        lines++;
    }
    // After the loop start stands behind the last "\r\n", so equality means no unfinished tail; 4
    // writers with 100 entries each give 400 lines.
    EXPECT_EQ(start, text.size());
    EXPECT_EQ(lines, 400u);
}
} // namespace
