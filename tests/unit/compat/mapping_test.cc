/* File mappings: named objects across processes, lifetimes, view rules. */

#include "test_fork.h"
#include "compat_test_util.h"

#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <string>

namespace {

using namespace compat_test;

// Checks the Windows file mapping calls as they run on a POSIX host: sharing by name between
// processes, object lifetime, naming rules, error codes, view modes and mappings of a real file.
// The tests of named objects take a fresh name from unique_name, so leftovers of another run
// cannot satisfy or break them. Cleanup is checked from outside the API too, by looking for the
// object's file in shared memory. GetLastError is read right after the call it belongs to, because
// a later call may replace the value. The size is four 64 KiB units, which leaves room for aligned
// offsets inside a view.
constexpr DWORD kSize = 256 * 1024;

/* A name no other test run uses. */
std::string
unique_name(const char *what)
{
    // The process id separates concurrent runs and the counter separates calls within one process:
    // in process 4711 the first call, with "view", gives trvc_test_view_4711_0.
    static std::atomic<int> n;
    return std::string("trvc_test_") + what + "_" + std::to_string(getpid()) +
           "_" + std::to_string(n++);
}

/* The object file behind a name, where the layer keeps its objects. */
bool
object_file_exists(const std::string &name)
{
    // Takes the bare name, without a "Local\" prefix. For user 1000 and name N the path is
    // /dev/shm/trvc-1000/trvc.obj.N. Any failure of access, not just a missing file, comes back as
    // false.
    return access(("/dev/shm/trvc-" + std::to_string(geteuid()) + "/trvc.obj." +
                   name)
                      .c_str(),
                  F_OK) == 0;
}

using test_fork::wait_child;

/* Runs fn in a forked child; fn's result is the exit code. */
template <typename F>
int
in_child(F fn)
{
    return test_fork::in_child(fn, 20000);
}

HANDLE
create_named(const std::string &name, DWORD size = kSize)
{
    // INVALID_HANDLE_VALUE asks for memory with no file of the caller's behind it. A handle comes
    // back both for a new object and for an existing one; GetLastError tells them apart, so
    // callers check it before making another call.
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                              size, name.c_str());
}

TEST(Mapping, NamedMappingIsSharedAtTheSameAddressAcrossProcesses)
{
    std::string name = unique_name("shared");

    HANDLE h = create_named(name);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_SUCCESS);

    // A length of 0 maps from the offset to the end of the object.
    auto *p = static_cast<char *>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(p, nullptr);
    // Views start on the Windows allocation granularity of 64 KiB, which is coarser than the usual
    // host page.
    EXPECT_EQ((uintptr_t) p % 65536, 0u);
    strcpy(p, "from the creator");

    /*
     * The child drops what fork gave it and attaches by name, as a worker
     * does: the view at the creator's address shows the creator's bytes,
     * and what it writes there the creator sees.
     */
    int rc = in_child([&] {
        // The inherited view must go first: it occupies address p, which the child asks for again
        // below. Each step returns its own exit code, so a failure in the parent's check tells
        // where the child stopped.
        if (!UnmapViewOfFile(p) || !CloseHandle(h)) {
            return 1;
        }
        // Asks for 1 MiB although the object has 256 KiB. The call still succeeds, and the 512 KiB
        // view tried next must fail because the size of the first creation stands.
        HANDLE h2 = create_named(name, kSize * 4);
        if (h2 == nullptr || GetLastError() != ERROR_ALREADY_EXISTS) {
            return 2;
        }
        /* the existing object keeps its own size */
        if (MapViewOfFile(h2, FILE_MAP_WRITE, 0, 0, kSize * 2) != nullptr ||
            GetLastError() != ERROR_ACCESS_DENIED) {
            return 3;
        }
        auto *q = static_cast<char *>(
            MapViewOfFileEx(h2, FILE_MAP_WRITE, 0, 0, 0, p));
        // A null result, when the address could not be had, also ends here.
        if (q != p) {
            return 4;
        }
        if (strcmp(q, "from the creator") != 0) {
            return 5;
        }
        // Offset 100 lies past the creator's 17 bytes, text and terminator, so neither string
        // overwrites the other.
        strcpy(q + 100, "from the attacher");
        return UnmapViewOfFile(q) && CloseHandle(h2) ? 0 : 6;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(p + 100, "from the attacher");

    EXPECT_TRUE(UnmapViewOfFile(p));
    EXPECT_TRUE(CloseHandle(h));

    /* the last handle and view are gone: so is the object */
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(object_file_exists(name));
}

// Walks through the holders of one object: first handle and view, then the view alone, then a
// second handle and view, and at last nothing.
TEST(Mapping, ViewKeepsTheObjectAfterItsHandleIsClosed)
{
    std::string name = unique_name("view");

    HANDLE h = create_named(name);
    ASSERT_NE(h, nullptr);
    auto *p = static_cast<char *>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(p, nullptr);
    strcpy(p, "kept");
    ASSERT_TRUE(CloseHandle(h));

    // No handle is open at this point, so the name can resolve only because the view p still holds
    // the object.
    HANDLE h2 = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    ASSERT_NE(h2, nullptr);
    auto *q = static_cast<char *>(MapViewOfFile(h2, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q, "kept");

    /* a read-only handle gives no writable view */
    EXPECT_EQ(MapViewOfFile(h2, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);

    EXPECT_TRUE(CloseHandle(h2));
    EXPECT_TRUE(UnmapViewOfFile(q));
    // The second handle and view are gone, but p still counts as a holder; unmapping it is what
    // removes the file.
    EXPECT_TRUE(object_file_exists(name));
    EXPECT_TRUE(UnmapViewOfFile(p + 10)); /* any address inside the view */
    EXPECT_FALSE(object_file_exists(name));

    /* a new object of the name starts empty */
    h = create_named(name);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_SUCCESS);
    p = static_cast<char *>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(p, nullptr);
    // Reused memory would show the 'k' of "kept" here.
    EXPECT_EQ(p[0], 0);
    EXPECT_TRUE(UnmapViewOfFile(p));
    EXPECT_TRUE(CloseHandle(h));
}

TEST(Mapping, DeadHolderNeverKeepsAnObjectAlive)
{
    std::string name = unique_name("dead");
    // The child reports over ready, and the parent lets it die over go.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);

    /* the child creates and fills the object, then dies holding it */
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        HANDLE h = create_named(name);
        auto *p = static_cast<char *>(
            h ? MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0) : nullptr);
        if (p != nullptr) {
            strcpy(p, "stale");
        }
        // The child reports its result as a byte, so that the parent makes the assertion.
        char c = p != nullptr ? 'y' : 'n';
        (void) !write(ready[1], &c, 1);
        (void) !read(go[0], &c, 1);
        // Leaves without unmapping or closing, and _exit runs no exit handlers or static
        // destructors, so the object is not released in an orderly way.
        _exit(0);
    }

    char c = 0;
    // Blocks until the child has made and filled the object, so the open below cannot come too
    // early.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    /* while it lives, the name is its object */
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    ASSERT_NE(h, nullptr);
    // This handle must be closed before the child dies, or the parent would itself be a living
    // holder.
    EXPECT_TRUE(CloseHandle(h));

    ASSERT_EQ(write(go[1], "x", 1), 1);
    // The child has to be dead and reaped before the next creation, which is expected to find no
    // living holder.
    EXPECT_EQ(wait_child(pid, 20000), 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) {
        close(fd);
    }

    /* its memory does not outlive it: the next creation sweeps it away */
    HANDLE other = create_named(unique_name("other"));
    ASSERT_NE(other, nullptr);
    // Looks at the file before the old name is used again, so the removal can be put down to
    // creating the unrelated object.
    EXPECT_FALSE(object_file_exists(name));
    EXPECT_TRUE(CloseHandle(other));

    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);

    h = create_named(name);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_SUCCESS);
    auto *p = static_cast<char *>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(p, nullptr);
    // Leftover memory would show the 's' of "stale".
    EXPECT_EQ(p[0], 0);
    EXPECT_TRUE(UnmapViewOfFile(p));
    EXPECT_TRUE(CloseHandle(h));
}

TEST(Mapping, NamesFollowWindowsRules)
{
    std::string name = unique_name("names");

    HANDLE h = create_named(name);
    ASSERT_NE(h, nullptr);

    /* "Local\" is the session's own namespace: the same object */
    HANDLE local =
        OpenFileMappingA(FILE_MAP_READ, FALSE, ("Local\\" + name).c_str());
    EXPECT_NE(local, nullptr);
    EXPECT_TRUE(local == nullptr || CloseHandle(local));

    /* "Global\" names another object; names are case-sensitive */
    EXPECT_EQ(
        OpenFileMappingA(FILE_MAP_READ, FALSE, ("Global\\" + name).c_str()),
        nullptr);
    std::string upper = name;
    // Changes the leading "trvc_" to "Trvc_", so the two names differ in case alone.
    upper[0] = 'T';
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, upper.c_str()), nullptr);

    HANDLE global = create_named("Global\\" + name);
    ASSERT_NE(global, nullptr);
    // The plain name is still open through h, so success rather than ERROR_ALREADY_EXISTS proves
    // that this is a second object.
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_SUCCESS);
    EXPECT_TRUE(CloseHandle(global));

    /* a name in a folder that does not exist */
    EXPECT_EQ(create_named("no_such_folder\\" + name), nullptr);
    // An unknown folder gives a different error from an unknown name, which gives
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_PATH_NOT_FOUND);

    /* wide names reach the same object */
    std::u16string wname = u16(name);
    HANDLE wide =
        OpenFileMappingW(FILE_MAP_READ, FALSE, (LPCWSTR) wname.c_str());
    EXPECT_NE(wide, nullptr);
    EXPECT_TRUE(wide == nullptr || CloseHandle(wide));

    EXPECT_TRUE(CloseHandle(h));
}

TEST(Mapping, InvalidRequestsFailWithWindowsErrors)
{
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                  0, kSize, nullptr);
    ASSERT_NE(h, nullptr);
    auto *p = static_cast<char *>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(p, nullptr);

    // The view p covers the whole object, so every base in the table falls inside it. p + 65536 is
    // aligned and fails for the overlap, while p + 4096 overlaps too but must report the
    // alignment. An offset of kSize with length 0 leaves nothing to map.
    struct {
        const char *what;
        DWORD offset;
        SIZE_T bytes;
        LPVOID base;
        DWORD error;
    } cases[] = {
        {"base address in use", 0, 0, p, ERROR_INVALID_ADDRESS},
        {"base address inside a view", 0, 4096, p + 65536,
         ERROR_INVALID_ADDRESS},
        {"base off the granularity", 0, 0, p + 4096, ERROR_MAPPED_ALIGNMENT},
        {"offset off the granularity", 4096, 4096, nullptr,
         ERROR_MAPPED_ALIGNMENT},
        {"view beyond the end", 0, kSize + 1, nullptr, ERROR_ACCESS_DENIED},
        {"offset at the end", kSize, 0, nullptr, ERROR_ACCESS_DENIED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(
            MapViewOfFileEx(h, FILE_MAP_WRITE, 0, c.offset, c.bytes, c.base),
            nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }

    /* the view that was in the way is untouched */
    p[0] = 'x';
    EXPECT_EQ(p[0], 'x');

    /* a view at an offset sees the same memory */
    p[65536] = 'o';
    // 65536 is the smallest offset above 0 that meets the granularity, so q[0] and p[65536] are
    // the same byte.
    auto *q =
        static_cast<char *>(MapViewOfFile(h, FILE_MAP_READ, 0, 65536, 4096));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[0], 'o');
    EXPECT_TRUE(UnmapViewOfFile(q));

    EXPECT_TRUE(UnmapViewOfFile(p));
    // The first call ended the view, so the address no longer belongs to one.
    EXPECT_FALSE(UnmapViewOfFile(p));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_ADDRESS);
    EXPECT_TRUE(CloseHandle(h));

    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                 0, 0, nullptr),
              nullptr);
    // With no file to take a size from, a size of 0 is invalid.
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, 0x1234, 0,
                                 kSize, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_EQ(MapViewOfFile((HANDLE) 0x1234, FILE_MAP_READ, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
}

TEST(Mapping, CopyViewsArePrivateAndAllAccessViewsShared)
{
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                  0, kSize, nullptr);
    ASSERT_NE(h, nullptr);
    auto *all = (char *) MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    auto *copy = (char *) MapViewOfFile(h, FILE_MAP_COPY, 0, 0, 0);
    auto *read = (char *) MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0);
    ASSERT_TRUE(all && copy && read);

    all[0] = 's';
    EXPECT_EQ(read[0], 's');
    // The first write gives this view its own copy of the page, so the read view still sees 0. The
    // copy starts from the shared contents, which is why the 's' written earlier shows in copy[0].
    copy[1] = 'c';
    EXPECT_EQ(read[1], 0);
    EXPECT_EQ(copy[0], 's');

    for (char *p : {all, copy, read}) {
        EXPECT_TRUE(UnmapViewOfFile(p));
    }
    EXPECT_TRUE(CloseHandle(h));
}

class FileMapping : public TempDirTest {};

TEST_F(FileMapping, MapsAFileAndGrowsItForAWritableMapping)
{
    write_file("data", "hello");
    std::u16string path = win("data");
    HANDLE f =
        CreateFileW((LPCWSTR) path.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);

    // The file holds 5 bytes, and creating a writable mapping of 8192 extends it to that size.
    HANDLE m = CreateFileMappingA(f, nullptr, PAGE_READWRITE, 0, 8192, nullptr);
    ASSERT_NE(m, nullptr);
    /* the mapping keeps the file */
    EXPECT_TRUE(CloseHandle(f));

    auto *p = static_cast<char *>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 5), "hello");
    // Writes the last two bytes of the mapping, 8190 and 8191, to show that the grown part reaches
    // the file.
    memcpy(p + 8190, "!!", 2);
    // A length of 0 flushes from p to the end of the mapping.
    EXPECT_TRUE(FlushViewOfFile(p, 0));
    EXPECT_TRUE(UnmapViewOfFile(p));
    EXPECT_TRUE(CloseHandle(m));

    std::string data = read_file("data");
    EXPECT_EQ(data.size(), 8192u);
    EXPECT_EQ(data.substr(0, 5), "hello");
    EXPECT_EQ(data.substr(8190), "!!");

    /* an empty file needs a size */
    write_file("empty", "");
    path = win("empty");
    f = CreateFileW((LPCWSTR) path.c_str(), GENERIC_READ, 0, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // Size 0 means the file's current size, which is 0 here, so there is nothing to map. The error
    // differs from the one for size 0 without a file.
    EXPECT_EQ(CreateFileMappingA(f, nullptr, PAGE_READONLY, 0, 0, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_INVALID);
    EXPECT_TRUE(CloseHandle(f));
}

} // namespace
