/*
 * Checks the Win32 file calls against a real folder on the host. The tests act through the Windows
 * functions and look at the result through host calls such as stat and read_file, or the other way
 * round, so that neither side vouches for itself. The fixture gives each test a temporary folder;
 * win and host name the same entry in the two worlds. Where a test changes the current folder, a
 * standard descriptor or its user, it puts that back or works in a forked child.
 */
#include "compat_test_util.h"
#include "test_fork.h"

#include <fcntl.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace compat_test;

namespace {

// Adds two shortcuts to the temporary folder. The handles they work on belong to the test, which
// has to close them.
class Files : public TempDirTest {
  protected:
    // Opens with full sharing, so that a test can open, change or delete the same file while the
    // handle is in use.
    HANDLE open(const std::string &name, DWORD access, DWORD disposition,
                DWORD flags = 0)
    {
        return CreateFileW(w(win(name)), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE |
                               FILE_SHARE_DELETE,
                           nullptr, disposition, flags, nullptr);
    }

    // Reads from the current position in pieces of 256 bytes. A failed read ends the loop just
    // like the end of the file, so an error shows up as missing data.
    static std::string read_all(HANDLE h)
    {
        std::string data;
        char buf[256];
        DWORD n;
        while (ReadFile(h, buf, sizeof(buf), &n, nullptr) && n > 0) {
            data.append(buf, n);
        }
        return data;
    }
};

TEST_F(Files, CreationDispositions)
{
    // Covers each disposition for a missing and an existing file. CREATE_ALWAYS and OPEN_ALWAYS
    // succeed on an existing file and still leave ERROR_ALREADY_EXISTS, which tells the caller
    // that it was there.
    static const struct {
        DWORD disposition;
        bool exists;
        DWORD error; /* the last error after the call */
        bool ok;
        const char *content; /* afterwards */
    } cases[] = {
        {CREATE_NEW, false, 0, true, ""},
        {CREATE_NEW, true, ERROR_FILE_EXISTS, false, "old"},
        {CREATE_ALWAYS, false, ERROR_SUCCESS, true, ""},
        {CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, true, ""},
        {OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, false, "<missing>"},
        {OPEN_EXISTING, true, 0, true, "old"},
        {OPEN_ALWAYS, false, ERROR_SUCCESS, true, ""},
        {OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, true, "old"},
        {TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, false, "<missing>"},
        {TRUNCATE_EXISTING, true, 0, true, ""},
    };
    // Each case has a file of its own, f0 to f9, so no case sees what another left.
    int i = 0;
    for (const auto &c : cases) {
        std::string name = "f" + std::to_string(i++);
        SCOPED_TRACE(name);
        if (c.exists) {
            write_file(name, "old");
        }
        // Cleared first, so that an expected 0 cannot be spoiled by an earlier failure.
        SetLastError(0);
        HANDLE h = open(name, GENERIC_READ | GENERIC_WRITE, c.disposition);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok);
        EXPECT_EQ(GetLastError(), c.error);
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_NE(h, nullptr);
            EXPECT_TRUE(CloseHandle(h));
        }
        // Read after the handle is closed: "old" proves that the data survived, an empty text that
        // it was cut, and "<missing>" that a failed open created nothing.
        EXPECT_EQ(read_file(name), c.content);
    }

    // Truncating needs write access, so the request is refused for its arguments; the file does
    // not exist, but that is not the error reported.
    EXPECT_EQ(open("x", GENERIC_READ, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
}

TEST_F(Files, DirectoriesOpenOnlyWithBackupSemantics)
{
    ASSERT_EQ(mkdir(host("d").c_str(), 0755), 0);

    EXPECT_EQ(open("d", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);

    HANDLE h =
        open("d", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION fi;
    ASSERT_TRUE(GetFileInformationByHandle(h, &fi));
    // An exact comparison, so that a further attribute bit would fail too.
    EXPECT_EQ(fi.dwFileAttributes, (DWORD) FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Files, ReadsAndWritesAtOffsets)
{
    HANDLE h = open("f", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    OVERLAPPED ov = {};
    ov.Offset = 6;
    DWORD n;
    // Written out of order: the first write leaves a gap of 6 bytes at the start, which the next
    // one fills.
    ASSERT_TRUE(WriteFile(h, "world", 5, &n, &ov));
    EXPECT_EQ(n, 5u);
    ov.Offset = 0;
    ASSERT_TRUE(WriteFile(h, "hello ", 6, &n, &ov));
    EXPECT_EQ(read_file("f"), "hello world");

    char buf[16] = {};
    ov.Offset = 6;
    // Asks for 16 bytes at offset 6 of 11, so it gets the remaining 5, reported both in n and in
    // the OVERLAPPED.
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, &ov));
    EXPECT_EQ(std::string(buf, n), "world");
    EXPECT_EQ(ov.InternalHigh, 5u);

    /* At the end: an offset read fails with ERROR_HANDLE_EOF ... */
    ov.Offset = 11;
    EXPECT_FALSE(ReadFile(h, buf, sizeof(buf), &n, &ov));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_HANDLE_EOF);
    EXPECT_EQ(n, 0u);
    // Far beyond the end gives the same error as exactly at the end.
    ov.Offset = 100;
    EXPECT_FALSE(ReadFile(h, buf, sizeof(buf), &n, &ov));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_HANDLE_EOF);

    /* ... and a plain read gives 0 bytes. */
    LARGE_INTEGER pos, at;
    pos.QuadPart = 0;
    ASSERT_TRUE(SetFilePointerEx(h, pos, &at, FILE_END));
    EXPECT_EQ(at.QuadPart, 11);
    EXPECT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
    EXPECT_EQ(n, 0u);

    pos.QuadPart = -20;
    // The pointer is at 11, so moving it by -20 would lead to -9.
    EXPECT_FALSE(SetFilePointerEx(h, pos, nullptr, FILE_CURRENT));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_NEGATIVE_SEEK);

    pos.QuadPart = 5;
    ASSERT_TRUE(SetFilePointerEx(h, pos, nullptr, FILE_BEGIN));
    // Cuts the file at the pointer, from 11 bytes to 5.
    ASSERT_TRUE(SetEndOfFile(h));
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 5);
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(read_file("f"), "hello");
}

/*
 * Reading a file leaves its last-access time alone, as on a Windows volume;
 * a process that may not ask the kernel for that (not the file's owner)
 * still opens and reads the file.
 */
TEST_F(Files, ReadingKeepsTheAccessTime)
{
    write_file("f", "data");
    // The access time is put before the modification time, which UTIME_OMIT leaves as it is. A
    // mount with relatime updates such a time on an ordinary read, so the test can notice a read
    // that does not hold it back.
    struct timespec times[2] = {{946684800, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, host("f").c_str(), times, 0), 0);
    // Asks the host directly; -1 stands for a failed stat and matches no expected value.
    auto atime = [this] {
        struct stat st;
        return ::stat(host("f").c_str(), &st) == 0 ? (long) st.st_atime : -1L;
    };

    HANDLE h = open("f", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(read_all(h), "data");
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(atime(), 946684800L);

    if (geteuid() != 0) {
        return; /* another owner cannot be staged */
    }
    // The other user must be able to pass through the folder and read the file, but not write it.
    ASSERT_EQ(chmod(host("").c_str(), 0755), 0);
    ASSERT_EQ(chmod(host("f").c_str(), 0644), 0);
    // Giving up root cannot be undone, so it happens in a child. Each exit code from 2 to 5 names
    // the step that failed.
    int code = test_fork::in_child([this] {
        // The group goes first: after setuid the process may no longer change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            return 2;
        }
        // A second round makes sure that opening still works after the kernel has refused once.
        for (int i = 0; i < 2; i++) {
            HANDLE r = open("f", GENERIC_READ, OPEN_EXISTING);
            if (r == INVALID_HANDLE_VALUE) {
                return 3;
            }
            bool same = read_all(r) == "data";
            CloseHandle(r);
            if (!same) {
                return 4;
            }
        }
        /* a refusal for its own reason is still reported */
        HANDLE w = open("f", GENERIC_WRITE, OPEN_EXISTING);
        // Mode 0644 gives this user no write access, so here the open has to fail.
        return w == INVALID_HANDLE_VALUE &&
                       GetLastError() == ERROR_ACCESS_DENIED
                   ? 0
                   : 5;
    });
    EXPECT_EQ(code, 0);
}

/* A pipe in the file system opens for reading at once, with no writer
 * (which a blocking open would wait for), and reads as a pipe whose writer
 * is gone. */
TEST_F(Files, OpeningAPipeForReadingNeverWaits)
{
    ASSERT_EQ(mkfifo(host("p").c_str(), 0600), 0);
    // Run in a child, so that an open that blocks does not hold up the test process itself.
    int code = test_fork::in_child(
        [this] {
            HANDLE h = open("p", GENERIC_READ, OPEN_EXISTING);
            if (h == INVALID_HANDLE_VALUE) {
                return 2;
            }
            char buf[16];
            // Starts at 1, so that a 0 afterwards must have been stored by ReadFile.
            DWORD n = 1;
            bool ended = !ReadFile(h, buf, sizeof(buf), &n, nullptr) &&
                         GetLastError() == ERROR_BROKEN_PIPE && n == 0;
            CloseHandle(h);
            return ended ? 0 : 3;
        },
        5000);
    EXPECT_EQ(code, 0);
}

/* Opening a file asks its status once; a later query never answers from
 * that status once the file may have changed since. */
TEST_F(Files, InformationOfAnOpenHandleSeesLaterChanges)
{
    // Joins the two halves of the size; -1 means that the query failed.
    auto size_of = [](HANDLE h) -> int64_t {
        BY_HANDLE_FILE_INFORMATION fi;
        if (!GetFileInformationByHandle(h, &fi)) {
            return -1;
        }
        return ((int64_t) fi.nFileSizeHigh << 32) | fi.nFileSizeLow;
    };
    // Appends through a descriptor of its own, past the handles under test, as another program
    // would.
    auto grow = [this](const char *data) {
        int fd = ::open(host("f").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, data, strlen(data)), (ssize_t) strlen(data));
        ::close(fd);
    };
    write_file("f", "abc");

    /* the first query after the open, then one after a change elsewhere */
    HANDLE r = open("f", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(r, INVALID_HANDLE_VALUE);
    EXPECT_EQ(size_of(r), 3);
    grow("defg");
    // 3 bytes at the open plus 4 appended; an answer of 3 would come from the status taken at the
    // open.
    EXPECT_EQ(size_of(r), 7);

    /* a read in between: the query is fresh */
    HANDLE r2 = open("f", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(r2, INVALID_HANDLE_VALUE);
    char c;
    DWORD n;
    // The query that follows is the first on this handle, so the status from the open could still
    // be at hand; the read and the append make it out of date.
    ASSERT_TRUE(ReadFile(r2, &c, 1, &n, nullptr));
    grow("h");
    EXPECT_EQ(size_of(r2), 8);

    /* a handle that writes always sees its own writes */
    HANDLE rw = open("f", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(rw, INVALID_HANDLE_VALUE);
    OVERLAPPED ov = {};
    // Offset 8 is the current end, so the two bytes written make 10.
    ov.Offset = 8;
    ASSERT_TRUE(WriteFile(rw, "ij", 2, &n, &ov));
    EXPECT_EQ(size_of(rw), 10);
    HANDLE attrs =
        open("f", GENERIC_READ | FILE_WRITE_ATTRIBUTES, OPEN_EXISTING);
    ASSERT_NE(attrs, INVALID_HANDLE_VALUE);
    // A handle that may write attributes but no data has to notice a change from outside as well:
    // 10 and 1 make 11.
    grow("k");
    EXPECT_EQ(size_of(attrs), 11);

    for (HANDLE h : {r, r2, rw, attrs}) {
        EXPECT_TRUE(CloseHandle(h));
    }
}

/* Appending writers never interleave inside one WriteFile. */
TEST_F(Files, AppendHandlesWriteWholeLines)
{
    constexpr int writers = 4, lines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; t++) {
        // The number t is captured by value because the loop goes on changing it while the thread
        // runs.
        threads.emplace_back([&, t] {
            HANDLE h = open("log", FILE_APPEND_DATA, OPEN_ALWAYS);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            // Length and letter both follow from the writer's number: writer 2 writes 102 times
            // "c". The check below can therefore work out the right length from the first letter.
            std::string line(100 + t, (char) ('a' + t));
            line += "\n";
            for (int i = 0; i < lines; i++) {
                DWORD n;
                OVERLAPPED ov = {}; /* an offset is ignored when appending */
                // Every other write passes offset 0. If it were obeyed, that write would land at
                // the start of the file and destroy lines.
                ASSERT_TRUE(WriteFile(h, line.data(), (DWORD) line.size(), &n,
                                      i % 2 ? &ov : nullptr));
            }
            CloseHandle(h);
        });
    }
    for (auto &t : threads) {
        t.join();
    }

    std::string log = read_file("log");
    size_t count = 0;
    for (size_t pos = 0; pos < log.size(); count++) {
        size_t end = log.find('\n', pos);
        // Every line must be ended, the last one too.
        ASSERT_NE(end, std::string::npos);
        std::string line = log.substr(pos, end - pos);
        // A line cut short or joined with another has the wrong length; one mixed from two writers
        // holds a second letter, which the next check finds.
        ASSERT_EQ(line.size(), 100 + (size_t) (line[0] - 'a'));
        ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
        pos = end + 1;
    }
    // 4 writers with 200 lines each make 800, so no line was lost.
    EXPECT_EQ(count, (size_t) writers * lines);
}

TEST_F(Files, DeleteOnCloseRemovesTheFileWithItsHandle)
{
    HANDLE h = open("tmp", GENERIC_READ | GENERIC_WRITE, CREATE_NEW,
                    FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    ASSERT_TRUE(WriteFile(h, "data", 4, &n, nullptr));

    /* The name is absolute: a change of folder does not matter. */
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // A file remembered by a relative name would now be looked for in the wrong folder and left
    // behind.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_TRUE(exists("tmp"));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(exists("tmp"));
    ASSERT_EQ(chdir(cwd), 0);

    // The first close ended the handle, so a second one must be refused and not reach another
    // object.
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);

    /* another file that took the name meanwhile is not the one to delete */
    h = open("tmp", GENERIC_READ | GENERIC_WRITE, CREATE_NEW,
             FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Takes the name away from the open file, so that the one written next is a different file
    // under the same name.
    EXPECT_TRUE(DeleteFileW(w(win("tmp"))));
    write_file("tmp", "new");
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(exists("tmp"));
}

TEST_F(Files, InvalidHandles)
{
    // Its address serves as a pointer that is readable memory but was never a handle.
    int local;
    HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, (HANDLE) &local,
                    (HANDLE) (uintptr_t) 4};
    for (HANDLE h : bad) {
        DWORD n;
        char c;
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
        EXPECT_FALSE(ReadFile(h, &c, 1, &n, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
    }

    /* A handle of another kind is refused by the file calls. */
    HANDLE ev = RegisterEventSourceA(nullptr, "kind-test");
    ASSERT_NE(ev, nullptr);
    DWORD n;
    // The handle is valid, but stands for an event source, so the file call has to check the kind
    // and not just the value.
    EXPECT_FALSE(WriteFile(ev, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
    EXPECT_TRUE(DeregisterEventSource(ev));
}

TEST_F(Files, MoveNeverReplacesUnlessAsked)
{
    write_file("a", "A");
    write_file("b", "B");

    EXPECT_FALSE(MoveFileW(w(win("a")), w(win("b"))));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(MoveFileExW(w(win("a")), w(win("b")), 0));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ALREADY_EXISTS);
    // Both files are read back, as a refused move must change neither.
    EXPECT_EQ(read_file("a"), "A");
    EXPECT_EQ(read_file("b"), "B");

    EXPECT_TRUE(
        MoveFileExW(w(win("a")), w(win("b")),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_FALSE(exists("a"));
    // The name b now holds the content of a.
    EXPECT_EQ(read_file("b"), "A");

    EXPECT_TRUE(MoveFileW(w(win("b")), w(win("c"))));
    EXPECT_EQ(read_file("c"), "A");

    /* A folder is never replaced. */
    ASSERT_EQ(mkdir(host("d").c_str(), 0755), 0);
    EXPECT_FALSE(
        MoveFileExW(w(win("c")), w(win("d")), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);

    EXPECT_FALSE(MoveFileW(w(win("gone")), w(win("e"))));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);
    // The source exists here, so the error must come from the missing folder of the target.
    EXPECT_FALSE(MoveFileW(w(win("c")), w(win("nodir\\e"))));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_PATH_NOT_FOUND);
}

TEST_F(Files, DelayUntilRebootOnlyRecordsTheMove)
{
    // Names the file in which delayed moves are noted down.
    ScopedEnv list("TARVO_PENDING_RENAMES", host("pending").c_str());
    write_file("a", "A");

    EXPECT_TRUE(
        MoveFileExW(w(win("a")), w(win("b")),
                    MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
    // Without a target the request means deletion, which is noted with an empty second field.
    EXPECT_TRUE(MoveFileExW(w(win("a")), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_EQ(read_file("a"), "A");
    EXPECT_FALSE(exists("b"));
    // One line for each request, in the order of the calls: source, tab and target, as host paths.
    EXPECT_EQ(read_file("pending"),
              host("a") + "\t" + host("b") + "\n" + host("a") + "\t\n");

    // A missing target is accepted only together with the delay flag.
    EXPECT_FALSE(MoveFileExW(w(win("a")), nullptr, 0));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
}

TEST_F(Files, NameForms)
{
    write_file("f", "content");
    std::string abs = host("f");
    // The same absolute path with backslashes, from which the Windows forms below are built.
    std::string back = abs;
    for (char &c : back) {
        c = c == '/' ? '\\' : c;
    }

    // The first seven names all lead to the one file. The others fail in different ways: a missing
    // folder, another drive, a network path, an empty name, and characters that Windows does not
    // allow in a name.
    static const struct {
        std::string name;
        DWORD error; /* 0: the file opens */
    } cases[] = {
        {"C:" + back, 0},
        {"c:" + abs, 0},
        {abs, 0},
        {back, 0},
        {"\\\\?\\C:" + back, 0},
        {"f", 0},                 /* relative to the current folder */
        {".\\missing\\..\\f", 0}, /* ".." goes by name, as on Windows */
        {"missing\\f", ERROR_PATH_NOT_FOUND},
        {"D:" + back, ERROR_PATH_NOT_FOUND},
        {"\\\\server\\share\\f", ERROR_BAD_NETPATH},
        {"", ERROR_PATH_NOT_FOUND},
        {abs + ":stream", ERROR_INVALID_NAME},
        {abs + "|x", ERROR_INVALID_NAME},
        {abs + "*", ERROR_INVALID_NAME},
    };

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // Needed by the relative names in the table; the folder from before is restored further down.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Converted as it stands, without win, so that the exact form under test reaches
        // CreateFileW.
        std::u16string name = u16(c.name);
        HANDLE h = CreateFileW(w(name), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (c.error == 0) {
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(read_all(h), "content");
            CloseHandle(h);
        } else {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
        }
    }

    /* The current folder answers in Windows form. */
    WCHAR buf[1024];
    DWORD n = GetCurrentDirectoryW(1024, buf);
    std::string expect = "C:" + dir_;
    for (char &c : expect) {
        c = c == '/' ? '\\' : c;
    }
    EXPECT_EQ(utf8(buf), expect);
    // On success the result leaves out the NUL; with a buffer that is too small it is the size
    // needed, NUL included, hence one more below.
    EXPECT_EQ(n, expect.size());
    EXPECT_EQ(GetCurrentDirectoryW(3, buf), expect.size() + 1);

    ASSERT_EQ(chdir(cwd), 0);

    ASSERT_TRUE(SetCurrentDirectoryW(w(u16("C:\\"))));
    // The root keeps its backslash, so its length is 3.
    EXPECT_EQ(GetCurrentDirectoryW(1024, buf), 3u);
    EXPECT_EQ(utf8(buf), "C:\\");
    EXPECT_FALSE(SetCurrentDirectoryW(w(win("f"))));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_DIRECTORY);
    ASSERT_EQ(chdir(cwd), 0);

    LPWSTR part;
    n = GetFullPathNameW(w(win("x\\..\\f")), 1024, buf, &part);
    EXPECT_EQ(utf8(buf), "C:" + back);
    // The 2 stands for the "C:" that back does not have.
    EXPECT_EQ(n, back.size() + 2);
    // The part points into the buffer, at the last component.
    EXPECT_EQ(utf8(part), "f");

    /* each ".." takes one component off, also several in a row */
    ASSERT_EQ(mkdir((dir_ + "/d1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/d1/d2").c_str(), 0755), 0);
    ASSERT_EQ(chdir((dir_ + "/d1/d2").c_str()), 0);
    // The test folder in Windows form: back without its last component, the file's name.
    std::string top = "C:" + back.substr(0, back.rfind('\\'));
    static const struct {
        const char *name, *tail;
    } dots[] = {
        {"..\\..\\x", "\\x"},
        {"..\\..\\d1\\..\\x", "\\x"},
        {"..\\..\\..\\x", nullptr}, /* one above the test folder */
        {"..\\.\\..\\d1", "\\d1"},
    };
    for (const auto &c : dots) {
        ASSERT_GT(GetFullPathNameW(w(u16(c.name)), 1024, buf, nullptr), 0u);
        // The current folder is two levels below top. Two ".." therefore end in top and the tail
        // follows; three go one level higher, so the last component of top is taken off as well.
        std::string want = c.tail ? top + c.tail
                                  : top.substr(0, top.rfind('\\')) + "\\x";
        EXPECT_EQ(utf8(buf), want) << c.name;
    }
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(Files, TempPathInWindowsForm)
{
    // With no value for TMP and TEMP, TMPDIR is left to decide.
    ScopedEnv tmp("TMP", nullptr), temp("TEMP", nullptr);
    ScopedEnv tmpdir("TMPDIR", "/var//tmp/");
    WCHAR buf[MAX_PATH];
    // "C:\var\tmp\" has 11 characters: the doubled slash has become one and a single backslash
    // ends the path. A buffer of 5 gets the answer 12, which counts the NUL.
    EXPECT_EQ(GetTempPathW(MAX_PATH, buf), 11u);
    EXPECT_EQ(utf8(buf), "C:\\var\\tmp\\");
    EXPECT_EQ(GetTempPathW(5, buf), 12u);
}

TEST_F(Files, LongAndNonAsciiNames)
{
    /* 300 characters in folders of 50, then a name beyond ASCII. */
    std::string rel;
    // Each round adds 49 letters and a slash, so six rounds make 300 characters, more than
    // MAX_PATH. The folder is made before the slash is added.
    for (int i = 0; i < 6; i++) {
        rel += std::string(49, (char) ('a' + i));
        ASSERT_EQ(mkdir(host(rel).c_str(), 0755), 0);
        rel += "/";
    }
    ASSERT_GE(rel.size(), 300u);
    // Holds UTF-8 sequences of two, three and four bytes; the last kind needs a surrogate pair in
    // UTF-16, so the conversion is tested in both directions.
    rel += "\xc3\xa4pfel-\xe2\x82\xac-\xf0\x9f\x8d\x8e.txt";

    HANDLE h = open(rel, GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    ASSERT_TRUE(WriteFile(h, "12345", 5, &n, nullptr));
    CloseHandle(h);
    EXPECT_EQ(read_file(rel), "12345");

    WIN32_FILE_ATTRIBUTE_DATA fa;
    ASSERT_TRUE(GetFileAttributesExW(w(win(rel)), GetFileExInfoStandard, &fa));
    EXPECT_EQ(fa.nFileSizeLow, 5u);
    EXPECT_EQ(fa.dwFileAttributes, (DWORD) FILE_ATTRIBUTE_ARCHIVE);

    WIN32_FIND_DATAW fd;
    // The capitals are intended: the pattern must match ".txt" without regard to case.
    std::string pattern = rel.substr(0, rel.rfind('/') + 1) + "*.TXT";
    HANDLE f = FindFirstFileW(w(win(pattern)), &fd);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // The search returns the bare name, without the folders before it.
    EXPECT_EQ(utf8(fd.cFileName), rel.substr(rel.rfind('/') + 1));
    EXPECT_TRUE(FindClose(f));

    /* A failing call on a long name keeps its own error. */
    EXPECT_FALSE(DeleteFileW(w(win(rel + ".missing"))));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(DeleteFileW(w(win(rel))));
}

TEST_F(Files, Attributes)
{
    write_file("file", "abc");
    write_file("ro", "abc");
    ASSERT_EQ(chmod(host("ro").c_str(), 0444), 0);
    ASSERT_EQ(mkdir(host("dir").c_str(), 0755), 0);
    // The targets are relative, so they are resolved from the folder that holds the links.
    ASSERT_EQ(symlink("file", host("link").c_str()), 0);
    ASSERT_EQ(symlink("dir", host("dirlink").c_str()), 0);

    // A link shows the reparse bit together with the kind of its target, which is how a link to a
    // folder differs from one to a file.
    static const struct {
        const char *name;
        DWORD attrs;
    } cases[] = {
        {"file", FILE_ATTRIBUTE_ARCHIVE},
        {"ro", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY},
        {"dir", FILE_ATTRIBUTE_DIRECTORY},
        {"link", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE},
        {"dirlink", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(GetFileAttributesW(w(win(c.name))), c.attrs) << c.name;
        WIN32_FILE_ATTRIBUTE_DATA fa;
        ASSERT_TRUE(
            GetFileAttributesExW(w(win(c.name)), GetFileExInfoStandard, &fa));
        EXPECT_EQ(fa.dwFileAttributes, c.attrs) << c.name;
    }

    /* Times: what SetFileTime stores comes back. */
    HANDLE h = CreateFileW(w(win("file")), GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A FILETIME counts units of 100 ns from 1601. The first number is the distance to 1970, and
    // 1000000000 seconds of 10000000 units each are added, which makes 126444736000000000.
    ULONGLONG t = 116444736000000000ULL + 1000000000ULL * 10000000ULL;
    // The cast keeps the low 32 bits, the shift brings down the high ones.
    FILETIME ft = {(DWORD) t, (DWORD) (t >> 32)};
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
    BY_HANDLE_FILE_INFORMATION fi;
    ASSERT_TRUE(GetFileInformationByHandle(h, &fi));
    EXPECT_EQ(fi.ftLastWriteTime.dwLowDateTime, ft.dwLowDateTime);
    EXPECT_EQ(fi.ftLastWriteTime.dwHighDateTime, ft.dwHighDateTime);
    EXPECT_EQ(fi.nFileSizeLow, 3u);
    EXPECT_EQ(fi.nNumberOfLinks, 1u);
    CloseHandle(h);
    struct stat st;
    ASSERT_EQ(stat(host("file").c_str(), &st), 0);
    // The host sees the same moment in seconds since 1970, so the conversion is right and not
    // merely reversible.
    EXPECT_EQ(st.st_mtime, 1000000000);
}

TEST_F(Files, RemoveDirectoryTakesADirectoryLinkItself)
{
    ASSERT_EQ(mkdir(host("dir").c_str(), 0755), 0);
    write_file("dir/kept", "x");
    write_file("file", "x");
    ASSERT_EQ(symlink("dir", host("dirlink").c_str()), 0);
    ASSERT_EQ(symlink("file", host("filelink").c_str()), 0);

    /* the link goes, the directory it points to and its file stay */
    EXPECT_TRUE(RemoveDirectoryW(w(win("dirlink"))));
    struct stat st;
    // Looks at the link itself; stat would follow it.
    EXPECT_EQ(lstat(host("dirlink").c_str(), &st), -1);
    EXPECT_EQ(stat(host("dir/kept").c_str(), &st), 0);

    /* a link to a file is no directory */
    EXPECT_FALSE(RemoveDirectoryW(w(win("filelink"))));
    // It is judged as what it is, a link to a file, and must still be there afterwards.
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_DIRECTORY);
    EXPECT_EQ(lstat(host("filelink").c_str(), &st), 0);
}

TEST_F(Files, SharingViolationHook)
{
    write_file("held", "x");
    write_file("free", "x");
    std::string held = host("held");

    // The path alone and the path with "|3600" make the file count as held; with "|0" it does not.
    static const struct {
        const char *suffix; /* after the path */
        bool active;
    } cases[] = {{"", true}, {"|3600", true}, {"|0", false}};

    for (const auto &c : cases) {
        SCOPED_TRACE(c.suffix);
        // Set anew for each case and put back at the end of the round.
        ScopedEnv hook("TARVO_SHARING_VIOLATION", (held + c.suffix).c_str());
        DWORD expect = c.active ? ERROR_SHARING_VIOLATION : 0;

        SetLastError(0);
        HANDLE h = CreateFileW(w(win("held")), GENERIC_READ, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(h == INVALID_HANDLE_VALUE, c.active);
        EXPECT_EQ(GetLastError(), expect);
        // In the active cases the handle is invalid and this call may change the last error, which
        // is one reason why it is cleared before the next step.
        CloseHandle(h);

        SetLastError(0);
        // Here the held file is the target of a move, further down it is the source; both must be
        // refused.
        EXPECT_EQ(MoveFileExW(w(win("free")), w(win("held")),
                              MOVEFILE_REPLACE_EXISTING),
                  !c.active);
        EXPECT_EQ(GetLastError(), expect);
        // Restores the file after a move that went through; after a refused one it changes
        // nothing.
        write_file("free", "x");

        SetLastError(0);
        EXPECT_EQ(MoveFileW(w(win("held")), w(win("moved"))), !c.active);
        EXPECT_EQ(GetLastError(), expect);
        // Moves the file back if it was moved. In the active cases there is no such file, and the
        // failure is ignored on purpose.
        rename(host("moved").c_str(), held.c_str());

        SetLastError(0);
        EXPECT_EQ(DeleteFileW(w(win("held"))), !c.active);
        EXPECT_EQ(GetLastError(), expect);
        // Brings back the deleted file for the next case.
        write_file("held", "x");

        /* Other names are never held. */
        h = CreateFileW(w(win("free")), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                        0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    }
}

TEST_F(Files, SetStdHandleRedirectsTheDescriptor)
{
    HANDLE original = GetStdHandle(STD_ERROR_HANDLE);
    ASSERT_NE(original, nullptr);
    EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), original);
    // A copy of the real standard error, needed to bring it back at the end.
    int saved = dup(2);
    ASSERT_GE(saved, 0);

    HANDLE log = open("stderr.log", FILE_APPEND_DATA, CREATE_ALWAYS);
    ASSERT_NE(log, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetStdHandle(STD_ERROR_HANDLE, log));
    EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), log);

    DWORD n;
    EXPECT_TRUE(WriteFile(log, "by handle\n", 10, &n, nullptr));
    // Goes past the handle layer straight to descriptor 2, and must still reach the log, because
    // SetStdHandle is to redirect the descriptor too.
    EXPECT_EQ(write(2, "by fd 2\n", 8), 8);

    // The descriptor and the standard handle are both restored before the log is closed, so that
    // neither is left pointing to it.
    ASSERT_EQ(dup2(saved, 2), 2);
    close(saved);
    ASSERT_TRUE(SetStdHandle(STD_ERROR_HANDLE, original));
    CloseHandle(log);

    // Both texts are there in the order written, so the second did not overwrite the first.
    EXPECT_EQ(read_file("stderr.log"), "by handle\nby fd 2\n");
}

} // namespace
