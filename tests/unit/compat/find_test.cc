/*
 * Checks FindFirstFileW, FindNextFileW and FindClose against a small folder that the fixture fills
 * before each test. One test runs a table of patterns through a helper that gathers the whole
 * listing or the error of the first call. The other opens searches itself to read sizes,
 * attributes and the link tag from single records, then walks the root folder. Names come back
 * through utf8(), so the expectations are plain UTF-8 strings.
 */
#include "compat_test_util.h"

#include <string>
#include <vector>

using namespace compat_test;

namespace {

class Find : public TempDirTest {
  protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // Z and notes have no dot, so they show that "*.*" lists names without an extension too.
        for (const char *name :
             {"b.txt", "A.TXT", "c.log", "\xc3\xa4.txt", "Z", "notes"}) {
            write_file(name, "x");
        }
        ASSERT_EQ(mkdir(host("sub").c_str(), 0755), 0);
    }

    /* Every name the pattern lists, or the error of the first call. */
    std::vector<std::string> list(const std::string &pattern, DWORD *error)
    {
        std::vector<std::string> names;
        WIN32_FIND_DATAW fd;
        *error = 0;
        HANDLE h = FindFirstFileW(w(win(pattern)), &fd);
        if (h == INVALID_HANDLE_VALUE) {
            *error = GetLastError();
            return names;
        }
        // The first record is already in fd, so each pass stores a name before asking for the
        // next. The bound of 100 ends the test even if the search never reports its end.
        for (int i = 0; i < 100; i++) {
            names.push_back(utf8(fd.cFileName));
            if (!FindNextFileW(h, &fd)) {
                EXPECT_EQ(GetLastError(), (DWORD) ERROR_NO_MORE_FILES);
                break;
            }
        }
        EXPECT_TRUE(FindClose(h));
        return names;
    }
};

// Matching ignores case, but the order goes by byte value: Z (0x5a) comes before b (0x62), and the
// name starting with 0xc3 comes last.
TEST_F(Find, PatternsOrderAndCase)
{
    using names = std::vector<std::string>;
    static const struct {
        const char *pattern;
        names expect;
        DWORD error;
    } cases[] = {
        {"*",
         {".", "..", "A.TXT", "Z", "b.txt", "c.log", "notes", "sub",
          "\xc3\xa4.txt"},
         0},
        {"*.*",
         {".", "..", "A.TXT", "Z", "b.txt", "c.log", "notes", "sub",
          "\xc3\xa4.txt"},
         0},
        {"*.TXT", {"A.TXT", "b.txt", "\xc3\xa4.txt"}, 0},
        {"?.txt", {"A.TXT", "b.txt", "\xc3\xa4.txt"}, 0}, /* ? is a character */
        {"*o*", {"c.log", "notes"}, 0},
        {"NOTES.*", {"notes"}, 0},
        {"c.log", {"c.log"}, 0},
        {"sub", {"sub"}, 0},
        {"*.none", {}, ERROR_FILE_NOT_FOUND},
        {"none", {}, ERROR_FILE_NOT_FOUND},
        {"missing\\*", {}, ERROR_PATH_NOT_FOUND},
        {"c.log\\*", {}, ERROR_PATH_NOT_FOUND},
        {"s*\\*", {}, ERROR_INVALID_NAME},
        {"sub\\", {}, ERROR_FILE_NOT_FOUND},
    };
    for (const auto &c : cases) {
        DWORD error;
        EXPECT_EQ(list(c.pattern, &error), c.expect) << c.pattern;
        EXPECT_EQ(error, c.error) << c.pattern;
    }
}

TEST_F(Find, EntryRecords)
{
    // 70000 does not fit in 16 bits; a size cut to them would read 4464.
    write_file("sized", std::string(70000, 'x'));
    // The relative target resolves beside the link, so it names the folder sub and the record must
    // carry the directory attribute too.
    ASSERT_EQ(symlink("sub", host("link").c_str()), 0);

    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(w(win("sized")), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fd.nFileSizeLow, 70000u);
    EXPECT_EQ(fd.dwFileAttributes, (DWORD) FILE_ATTRIBUTE_ARCHIVE);
    FindClose(h);

    h = FindFirstFileW(w(win("su*")), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(utf8(fd.cFileName), "sub");
    EXPECT_EQ(fd.dwFileAttributes, (DWORD) FILE_ATTRIBUTE_DIRECTORY);
    FindClose(h);

    h = FindFirstFileW(w(win("lin?")), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fd.dwFileAttributes, (DWORD) (FILE_ATTRIBUTE_REPARSE_POINT |
                                            FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(fd.dwReserved0, (DWORD) IO_REPARSE_TAG_SYMLINK);
    FindClose(h);

    /* The root folder has no "." or "..". */
    h = FindFirstFileW(w(u"C:\\*"), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do {
        std::string name = utf8(fd.cFileName);
        EXPECT_NE(name, ".");
        EXPECT_NE(name, "..");
    } while (FindNextFileW(h, &fd));
    FindClose(h);

    // Nothing was opened since the close above, so the old value cannot name a new search and must
    // be refused.
    EXPECT_FALSE(FindClose(h));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
}

} // namespace
