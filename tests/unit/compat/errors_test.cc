/*
 * Checks how failures are reported: the texts FormatMessageA gives for system error codes, the
 * separate last error of each thread, and the codes file and folder calls leave behind. The text
 * tests go through system_text, which turns a failed lookup into a marker string that comparisons
 * can show. The file tests build a small tree in a temporary folder and run tables of names
 * against it. In them GetLastError is read directly after the failing call, since a further call
 * could replace the code.
 */
#include "compat_test_util.h"

#include <string>
#include <thread>

using namespace compat_test;

namespace {

std::string
system_text(DWORD code)
{
    char buf[512];
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, sizeof(buf),
        nullptr);
    return n == 0 ? "<none>" : std::string(buf, n);
}

TEST(FormatMessage, SystemTextsAsWindowsWordsThem)
{
    static const struct {
        DWORD code;
        const char *text;
    } cases[] = {
        {2, "The system cannot find the file specified.\r\n"},
        {3, "The system cannot find the path specified.\r\n"},
        {5, "Access is denied.\r\n"},
        {6, "The handle is invalid.\r\n"},
        {8, "Not enough memory resources are available to process this "
            "command.\r\n"},
        {18, "There are no more files.\r\n"},
        {32, "The process cannot access the file because it is being used by "
             "another process.\r\n"},
        {80, "The file exists.\r\n"},
        {87, "The parameter is incorrect.\r\n"},
        {112, "There is not enough space on the disk.\r\n"},
        {122, "The data area passed to a system call is too small.\r\n"},
        {145, "The directory is not empty.\r\n"},
        {183, "Cannot create a file when that file already exists.\r\n"},
        {1113, "No mapping for the Unicode character exists in the target "
               "multi-byte code page.\r\n"},
        {10035, "A non-blocking socket operation could not be completed "
                "immediately.\r\n"},
        {10054, "An existing connection was forcibly closed by the remote "
                "host.\r\n"},
        {10061, "No connection could be made because the target machine "
                "actively refused it.\r\n"},
        {11001, "No such host is known.\r\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(system_text(c.code), c.text) << c.code;
    }
}

TEST(FormatMessage, EveryWinsockCodeOfTheRangesHasAText)
{
    static const DWORD codes[] = {10004, 10009, 10013, 10014, 10022,
                                  10024, 11002, 11003, 11004};
    for (DWORD code : codes) {
        EXPECT_NE(system_text(code), "<none>") << code;
    }
    // Both ends count, so this asks for 37 consecutive codes.
    for (DWORD code = 10035; code <= 10071; code++) {
        EXPECT_NE(system_text(code), "<none>") << code;
    }
}

TEST(FormatMessage, BuffersAndFailures)
{
    /* Allocated for the caller, freed with LocalFree. */
    char *text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
    // hence the cast of &text, and the size is a minimum, for which 0 will do.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                 FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, 5, 0, (LPSTR) &text, 0, nullptr);
    // The 17 characters of the sentence plus CR and LF make 19; the NUL is not counted.
    ASSERT_EQ(n, 19u);
    EXPECT_STREQ(text, "Access is denied.\r\n");
    EXPECT_EQ(LocalFree(text), nullptr);

    /* The terminating NUL must fit too. */
    char small[19];
    // The text needs 19 characters plus the NUL, 20 bytes in all, so a buffer of 19 is one short
    // and the call must fail rather than cut the text.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, small,
                             sizeof(small), nullptr),
              0u);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INSUFFICIENT_BUFFER);

    char buf[256];
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 123456, 0,
                             buf, sizeof(buf), nullptr),
              0u);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_MR_MID_NOT_FOUND);

    /* A language without texts fails, so a caller can fall back. */
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0x407, buf,
                             sizeof(buf), nullptr),
              0u);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_RESOURCE_LANG_NOT_FOUND);

    /* The maximum width drops the line break. */
    n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_MAX_WIDTH_MASK,
                       nullptr, 2, 0, buf, sizeof(buf), nullptr);
    // The length is used to build the string, so a leftover CR, LF or trailing space would show up
    // as a difference.
    EXPECT_EQ(std::string(buf, n),
              "The system cannot find the file specified.");
}

TEST(LastError, IsPerThread)
{
    // Set before the thread starts, so that a shared variable would be caught both ways: the
    // thread would read this code instead of 0, or its own ERROR_DISK_FULL would be seen here
    // after the join.
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD other = 0;
    std::thread t([&] {
        other = GetLastError();
        SetLastError(ERROR_DISK_FULL);
    });
    t.join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);
}

class FileErrors : public TempDirTest {};

/* Windows tells a missing file (2) from a missing folder on the way (3). */
TEST_F(FileErrors, MissingFileOrMissingPath)
{
    write_file("file", "x");
    ASSERT_EQ(mkdir(host("dir").c_str(), 0755), 0);
    write_file("dir/inner", "x");

    // What decides is whether the folder part can be walked. In "dir\missing" the folder exists
    // and only the last name fails, giving 2; in "nodir\missing" the walk itself fails, giving 3.
    // A plain file used as a folder counts as a broken path too.
    static const struct {
        const char *name;
        DWORD error;
    } cases[] = {
        {"missing", ERROR_FILE_NOT_FOUND},
        {"dir\\missing", ERROR_FILE_NOT_FOUND},
        {"nodir\\missing", ERROR_PATH_NOT_FOUND},
        {"nodir\\deeper\\missing", ERROR_PATH_NOT_FOUND},
        {"file\\missing", ERROR_PATH_NOT_FOUND}, /* ENOTDIR */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE h = CreateFileW(w(win(c.name)), GENERIC_READ, FILE_SHARE_READ,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);

        // Opening, deleting and asking for attributes must agree on the code for the same name.
        EXPECT_FALSE(DeleteFileW(w(win(c.name))));
        EXPECT_EQ(GetLastError(), c.error);

        EXPECT_EQ(GetFileAttributesW(w(win(c.name))), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(FileErrors, ErrorsOfCallsOnFolders)
{
    write_file("file", "x");
    ASSERT_EQ(mkdir(host("full").c_str(), 0755), 0);
    write_file("full/inner", "x");

    // Each row pairs a call with a name and the code it must leave. CreateDirectoryW takes a
    // second parameter, so a lambda without captures adapts it to the one-parameter pointer type;
    // the other calls fit as they are.
    static const struct {
        const char *what;
        BOOL (*call)(LPCWSTR);
        const char *name;
        DWORD error;
    } cases[] = {
        {"create existing",
         [](LPCWSTR n) { return CreateDirectoryW(n, nullptr); }, "full",
         ERROR_ALREADY_EXISTS},
        {"create under missing",
         [](LPCWSTR n) { return CreateDirectoryW(n, nullptr); }, "no\\new",
         ERROR_PATH_NOT_FOUND},
        {"remove full", RemoveDirectoryW, "full", ERROR_DIR_NOT_EMPTY},
        {"remove a file", RemoveDirectoryW, "file", ERROR_DIRECTORY},
        {"remove missing", RemoveDirectoryW, "gone", ERROR_FILE_NOT_FOUND},
        {"delete a folder", DeleteFileW, "full", ERROR_ACCESS_DENIED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.call(w(win(c.name))));
        EXPECT_EQ(GetLastError(), c.error);
    }
}

} // namespace
