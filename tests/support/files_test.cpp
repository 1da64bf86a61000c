/*
 * files_test.cpp - host paths, path kinds, directory creation and the
 * directory search, on the real file system.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/testhost.h"
#include "module/host.h"
#include "support/files.h"

namespace
{

// Checks the path, directory and search helpers against the real Windows file system, confirming
// their effects through separate Win32 calls. Tests on the Files fixture each get a temporary
// directory from SetUp, fill it with make_file or CreateDirectoryA, and compare what the helper
// returns with what is then on disk. The host path test stands apart: it attaches the shared test
// host, changes its base directory for each row and detaches it at the end. Expected values are
// mostly kept in tables that a loop walks, so a new case is usually just a new row.
bool is_directory(const std::string &path)
{
    DWORD a = GetFileAttributesA(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so without the first
    // comparison a missing path would count as a directory.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool exists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

/* A drive letter that names no drive, or 0. */
char missing_drive()
{
    DWORD drives = GetLogicalDrives();
    // Bit 0 stands for A, so this runs from Z (25) down to D (3) and never offers A, B or C. With
    // Z in use and Y free, i = 24 gives 'A' + 24 = 'Y'.
    for (int i = 25; i >= 3; i--)
        if (!(drives & (1u << i)))
            return static_cast<char>('A' + i);
    return 0;
}

class Files : public ::testing::Test
{
  protected:
    std::string dir;

    void SetUp() override
    {
        dir = make_temp_dir("cvfiles");
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs without
        // its directory.
        ASSERT_TRUE(is_directory(dir));
    }
    std::string in(const std::string &name) const { return dir + "\\" + name; }
    // The ASSERT leaves only this helper. A failed write is reported, but the calling test carries
    // on.
    void make_file(const std::string &name, const std::string &text = "x")
    {
        ASSERT_TRUE(write_file(in(name), text));
    }
    /* Names found by find_first/find_next, sorted. */
    std::vector<std::string> found(const std::string &pattern, uint32_t mask)
    {
        std::vector<std::string> names;
        find_record r;
        // Both search calls return 0 for success, and find_first already fills the record. The
        // loop therefore stores a name before it asks for the next one.
        if (find_first(pattern.c_str(), &r, mask) == 0) {
            do
                names.push_back(r.name);
            while (find_next(&r) == 0);
            // Running out of entries does not close the search: find_close must still find it open
            // and return 1.
            EXPECT_EQ(find_close(&r), 1);
        } else {
            // A failed find_first must leave no search behind, which is why this branch has
            // nothing to close.
            EXPECT_EQ(r.search, nullptr);
        }
        // The file system promises no order. The sort goes by byte value, so "a.txt" comes before
        // "abcd" ('.' is below 'b'), and expected lists must be written in that order.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST(HostFilePath, BaseDirectoryAndRefusals)
{
    test_host &h = test_host::get();
    h.reset();
    // Attached once, before the loop. The rows change the base directory afterwards, so
    // host_file_path has to pick up the host's present value on each call.
    ASSERT_EQ(host_attach(h.block_ptr()), 1);
    char out[HOST_PATH_SIZE];
    struct {
        std::string base;
        bool null_base;
        const char *name;
        // An empty string marks a path that fits but is too long to spell out; the loop then
        // builds the expected text from base and name.
        const char *path; /* nullptr: refused */
    } cases[] = {
        {"C:\\CORVANE", false, "CORVANE.INI", "C:\\CORVANE\\CORVANE.INI"},
        {"C:\\CORVANE\\", false, "CORVANE.UMR", "C:\\CORVANE\\CORVANE.UMR"},
        {"", true, "CORVANE.INI", "CORVANE.INI"},
        /* 127 characters fit; one more does not, and no cut path comes out. */
        {std::string(115, 'd'), false, "CORVANE.INI", ""},
        {std::string(116, 'd'), false, "CORVANE.INI", nullptr},
        {std::string(127, 'd'), false, "X", nullptr},
        {std::string(128, 'd'), false, "", nullptr},
    };
    for (auto &c : cases) {
        h.base_dir = c.base;
        h.base_dir_null = c.null_base;
        // The filler wipes the previous row's result, so an empty string after a refusal can only
        // have been written by the call itself.
        std::memset(out, '#', sizeof out);
        char *r = host_file_path(out, c.name);
        if (!c.path) {
            EXPECT_EQ(r, nullptr) << c.base.size();
            EXPECT_STREQ(out, "") << c.base.size();
        } else if (!*c.path) {
            ASSERT_EQ(r, out) << c.base.size();
            EXPECT_EQ(std::string(out), c.base + "\\" + c.name);
            // 115 characters of base, one separator and 11 of name make 127, which with the
            // terminator is the longest accepted result.
            EXPECT_EQ(std::strlen(out), 127u);
        } else {
            EXPECT_EQ(r, out);
            EXPECT_STREQ(out, c.path);
        }
    }
    host_detach();
}

TEST_F(Files, PathKinds)
{
    make_file("file.txt");
    ASSERT_TRUE(CreateDirectoryA(in("sub").c_str(), nullptr));
    // Arrays rather than pointers to literals, because the first character of gone is overwritten
    // below.
    char root[] = "C:\\", slash_root[] = "c:/", gone[] = "?:\\";
    gone[0] = missing_drive();
    // A zero here would turn gone into an empty string, and its row would merely repeat the ""
    // case.
    ASSERT_NE(gone[0], 0);
    struct {
        std::string path;
        // 2 is a directory or drive root, 1 a file, and 0 nothing found.
        int kind;
    } cases[] = {
        {dir, 2},
        {in("sub"), 2},
        {in("file.txt"), 1},
        {in("missing"), 0},
        {in("sub\\missing.txt"), 0},
        {root, 2},
        {slash_root, 2},
        {gone, 0},
        {"", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(path_kind(c.path.c_str()), c.kind) << c.path;
}

TEST_F(Files, PathKindLeavesTheCurrentDirectory)
{
    char before[MAX_PATH], after[MAX_PATH];
    // Starting inside the temporary directory makes a move visible: if path_kind changed to the
    // root of C: and stayed there, the two readings would differ.
    ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));
    // Read back from the system instead of comparing with dir, since the two may spell the same
    // directory differently.
    GetCurrentDirectoryA(sizeof before, before);
    EXPECT_EQ(path_kind("C:\\"), 2);
    char gone[] = "?:\\";
    gone[0] = missing_drive();
    EXPECT_EQ(path_kind(gone), 0);
    GetCurrentDirectoryA(sizeof after, after);
    EXPECT_STREQ(before, after);
}

TEST_F(Files, MakeDirectoriesThreeLevelsDeepAndAgain)
{
    std::string deep = in("one\\two\\three");
    EXPECT_EQ(make_directories(deep.c_str()), 1);
    EXPECT_TRUE(is_directory(in("one")));
    EXPECT_TRUE(is_directory(in("one\\two")));
    EXPECT_TRUE(is_directory(deep));
    /* Existing levels are no error, and trailing or doubled separators in
       either style make no difference. */
    EXPECT_EQ(make_directories(deep.c_str()), 1);
    // This names the levels one, two, three and four, of which only four is new.
    std::string mixed = in("one//two\\\\three/four/");
    EXPECT_EQ(make_directories(mixed.c_str()), 1);
    EXPECT_TRUE(is_directory(in("one\\two\\three\\four")));
}

TEST_F(Files, MakeDirectoriesRelativeAndRooted)
{
    // Relative paths resolve against the current directory and rooted ones against the current
    // drive, so both halves of the test depend on this call.
    ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));
    EXPECT_EQ(make_directories("rel\\a"), 1);
    EXPECT_TRUE(is_directory(in("rel\\a")));

    /* A rooted path: the same directory without its drive. */
    std::string rooted = in("rooted\\b").substr(2);
    // Dropping two characters removes the drive letter and colon, which leaves a path that starts
    // with a backslash.
    EXPECT_EQ(make_directories(rooted.c_str()), 1);
    EXPECT_TRUE(is_directory(in("rooted\\b")));
}

TEST_F(Files, MakeDirectoriesRefusals)
{
    /* Over 127 characters: refused, and not even the first level made. */
    std::string base = in("long");
    // The filler makes up the length whatever the temporary directory is called: with a base of 40
    // characters, 40 + 1 + 87 = 128. The base itself must stay well below 127.
    std::string too_long = base + "\\" + std::string(127 - base.size(), 'x');
    ASSERT_EQ(too_long.size(), 128u);
    EXPECT_EQ(make_directories(too_long.c_str()), 0);
    EXPECT_FALSE(exists(base));
    // One character less is the longest accepted path. This call creates base too, so it must come
    // after the check that base does not exist.
    EXPECT_EQ(make_directories(too_long.substr(0, 127).c_str()), 1);
    EXPECT_TRUE(is_directory(too_long.substr(0, 127)));

    /* A file in the way: the directory cannot exist, so no success. */
    make_file("blocker");
    EXPECT_EQ(make_directories(in("blocker\\below").c_str()), 0);

    /* Network paths: the server and share are never created. */
    EXPECT_EQ(make_directories("\\\\server"), 0);
    EXPECT_EQ(make_directories("//server"), 0);
    EXPECT_EQ(make_directories("\\\\server\\share"), 1);
}

TEST_F(Files, FindFiltersByNameAndAttributes)
{
    for (const char *name : {"a.txt", "b.TXT", "two.dots.txt", "noext", "abcd", "hidden.txt"})
        make_file(name);
    // Set after the file has been written, since the attribute needs an existing file. Hidden
    // entries and directories are left out unless the mask asks for them.
    ASSERT_TRUE(SetFileAttributesA(in("hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(CreateDirectoryA(in("sub.txt").c_str(), nullptr));
    using names = std::vector<std::string>;
    struct {
        const char *pattern;
        // The mask widens the search and does not narrow it: 16 (directory) adds sub.txt and 2
        // (hidden) adds hidden.txt, while ordinary files are still found.
        uint32_t mask;
        names expected;
    } cases[] = {
        /* "*.*" also finds names without a dot. */
        {"*.*", 0, {"a.txt", "abcd", "b.TXT", "noext", "two.dots.txt"}},
        {"*", 0, {"a.txt", "abcd", "b.TXT", "noext", "two.dots.txt"}},
        {"*.TXT", 0, {"a.txt", "b.TXT", "two.dots.txt"}},
        {"?.txt", 0, {"a.txt", "b.TXT"}},
        {"???", 0, {}},
        {"????", 0, {"abcd"}},
        /* Asking for directories or hidden entries adds them. */
        {"*.txt", 16, {"a.txt", "b.TXT", "sub.txt", "two.dots.txt"}},
        {"*.txt", 2, {"a.txt", "b.TXT", "hidden.txt", "two.dots.txt"}},
        {"a.txt", 0, {"a.txt"}},
        {"none*", 0, {}},
    };
    for (auto &c : cases)
        EXPECT_EQ(found(in(c.pattern), c.mask), c.expected) << c.pattern << " mask " << c.mask;
}

TEST_F(Files, FindRecordFieldsAndClosing)
{
    make_file("data.bin", std::string(1234, 'z'));
    /* 5 March 2024 14:30:20 local time. */
    SYSTEMTIME st = {2024, 3, 0, 5, 14, 30, 20, 0};
    FILETIME local, utc;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &local));
    // File times are stored in UTC but the record is expected in local time, so the chosen local
    // time is converted before it is set.
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &utc));
    HANDLE f =
        CreateFileA(in("data.bin").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // The last of the three times is the last write; the null arguments leave creation and access
    // times alone.
    ASSERT_TRUE(SetFileTime(f, nullptr, nullptr, &utc));
    CloseHandle(f);

    find_record r;
    ASSERT_EQ(find_first(in("*.bin").c_str(), &r, 0), 0);
    EXPECT_STREQ(r.name, "data.bin");
    EXPECT_EQ(r.size, 1234u);
    EXPECT_EQ(r.attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // The date packs years since 1980 from bit 9, the month from bit 5 and the day below: 44 * 512
    // + 3 * 32 + 5 = 22629.
    EXPECT_EQ(r.date, ((2024 - 1980) << 9) | (3 << 5) | 5);
    // The time packs hours from bit 11, minutes from bit 5 and half seconds below: 28672 + 960 +
    // 10 = 29642. An even second is used because an odd one would be rounded.
    EXPECT_EQ(r.time, (14 << 11) | (30 << 5) | (20 / 2));
    EXPECT_EQ(find_next(&r), -1);
    // The first close returns 1 and clears the search pointer. After that, a second close returns
    // 0 and find_next returns -1, so a closed record can be passed again.
    EXPECT_EQ(find_close(&r), 1);
    EXPECT_EQ(r.search, nullptr);
    EXPECT_EQ(find_close(&r), 0);
    EXPECT_EQ(find_next(&r), -1);

    EXPECT_EQ(find_first(in("*.none").c_str(), &r, 0), -1);
    EXPECT_EQ(r.search, nullptr);
    // A missing directory gives the same -1 as a pattern without matches; callers cannot tell them
    // apart by the result.
    EXPECT_EQ(find_first(in("nodir\\*.*").c_str(), &r, 0), -1);
}

} // namespace
