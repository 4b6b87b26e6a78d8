/*
 * Named events, mutexes and mappings belong to the user that made them:
 * another local user can neither reach them nor plant an object under
 * their name, and a damaged object file is refused instead of used.
 */

#include "test_fork.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

namespace {

constexpr uid_t NOBODY = 65534;
constexpr DWORD SIZE = 65536;

std::string
unique_name(const char *what)
{
    static std::atomic<int> n;
    return std::string("trvc_ns_") + what + "_" + std::to_string(getpid()) +
           "_" + std::to_string(n++);
}

std::string
user_dir(uid_t uid)
{
    return "/dev/shm/trvc-" + std::to_string(uid);
}

/* Becomes uid (and its group) for good; false when the system refuses. */
bool
become(uid_t uid)
{
    return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

HANDLE
create_mapping(const std::string &name)
{
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                              SIZE, name.c_str());
}

TEST(Namespace, AnotherUserCannotOpenSignalOrLockOurObjects)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run the other side as nobody";
    }

    std::string ev = "Global\\trv_stop_" + unique_name("ev");
    std::string mx = unique_name("mx");
    std::string mp = unique_name("mp");

    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, ev.c_str());
    HANDLE m = CreateMutexA(nullptr, FALSE, mx.c_str());
    HANDLE f = create_mapping(mp);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(f, nullptr);

    std::string lock = user_dir(0) + "/trvc.ns.lock";

    int code = test_fork::in_child([&] {
        if (!become(NOBODY)) {
            return 1;
        }
        if (OpenEventA(EVENT_ALL_ACCESS, FALSE, ev.c_str()) != nullptr) {
            return 2;
        }
        if (OpenMutexA(SYNCHRONIZE, FALSE, mx.c_str()) != nullptr) {
            return 3;
        }
        if (OpenFileMappingA(FILE_MAP_READ, FALSE, mp.c_str()) != nullptr) {
            return 4;
        }

        /* the folder itself is closed: no lock, no planted file */
        int fd = open(lock.c_str(), O_RDONLY);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return 5;
        }
        std::string plant = user_dir(0) + "/trvc.obj.plant";
        if (open(plant.c_str(), O_CREAT | O_WRONLY, 0666) >= 0) {
            return 6;
        }

        /* the same name under this user is an object of its own */
        HANDLE own = CreateEventA(nullptr, TRUE, TRUE, ev.c_str());
        if (own == nullptr || GetLastError() != ERROR_SUCCESS) {
            return 7;
        }
        CloseHandle(own);
        return 0;
    });
    EXPECT_EQ(code, 0);

    /* nothing reached ours, and creating still works */
    EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD) WAIT_TIMEOUT);
    HANDLE more =
        CreateEventA(nullptr, TRUE, FALSE, unique_name("more").c_str());
    EXPECT_NE(more, nullptr);

    CloseHandle(more);
    CloseHandle(f);
    CloseHandle(m);
    CloseHandle(e);
}

TEST(Namespace, ObjectsPlantedFirstByAnotherUserAreNotFound)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run the other side as nobody";
    }

    std::string ev = "Global\\trv_stop_" + unique_name("planted");
    std::string mp = unique_name("planted_map");
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);

    pid_t pid = test_fork::start_child([&] {
        close(ready[0]);
        close(done[1]);
        if (!become(NOBODY)) {
            return 1;
        }
        /* a signalled stop event and a mapping full of someone's bytes */
        HANDLE e = CreateEventA(nullptr, TRUE, TRUE, ev.c_str());
        HANDLE f = create_mapping(mp);
        void *v =
            f != nullptr ? MapViewOfFile(f, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
        if (e == nullptr || v == nullptr) {
            return 2;
        }
        memset(v, 'x', SIZE);
        (void) !write(ready[1], "r", 1);
        char c;
        (void) !read(done[0], &c, 1); /* held until the test has looked */
        return 0;
    });
    ASSERT_GT(pid, 0);
    close(ready[1]);
    close(done[0]);

    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, ev.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD) WAIT_TIMEOUT);

    HANDLE f = create_mapping(mp);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_SUCCESS);
    auto *v =
        static_cast<const char *>(MapViewOfFile(f, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[SIZE - 1], 0);

    (void) !write(done[1], "d", 1);
    EXPECT_EQ(test_fork::wait_child(pid, 20000), 0);
    close(ready[0]);
    close(done[1]);

    UnmapViewOfFile(v);
    CloseHandle(f);
    CloseHandle(e);
}

/*
 * Another user who makes the predictable folder first (or one open to
 * others, or a link) neither stops the owner nor sees the objects: they
 * live in a private folder beside it, which every process of the owner
 * finds again.
 */
TEST(Namespace, ASquattedFolderIsWorkedAround)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to plant a folder for another user";
    }

    constexpr uid_t OTHER = 65533;
    std::string dir = user_dir(OTHER);

    auto clean = [&] {
        std::filesystem::remove_all(dir);
        for (auto &e : std::filesystem::directory_iterator("/dev/shm")) {
            if (e.path().filename().string().rfind(
                    "trvc-" + std::to_string(OTHER) + "-", 0) == 0) {
                std::filesystem::remove_all(e.path());
            }
        }
    };

    struct Squat {
        const char *what;
        std::function<int()> plant;
    } squats[] = {
        {"a folder of another user", [&] { return mkdir(dir.c_str(), 0700); }},
        {"a folder open to others",
         [&] {
             return mkdir(dir.c_str(), 0777) == 0 &&
                            chown(dir.c_str(), OTHER, OTHER) == 0 &&
                            chmod(dir.c_str(), 0777) == 0
                        ? 0
                        : -1;
         }},
        {"a link", [&] { return symlink("/tmp", dir.c_str()); }},
    };

    for (auto &sq : squats) {
        SCOPED_TRACE(sq.what);
        clean();
        ASSERT_EQ(sq.plant(), 0);

        int ready[2], go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);

        /* one process of the user makes an event and holds it ... */
        pid_t holder = test_fork::start_child([&] {
            char c = 0;
            if (!become(OTHER)) {
                return 1;
            }
            HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "trv_squatted");
            if (e == nullptr) {
                return 2;
            }
            if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) {
                return 3;
            }
            CloseHandle(e);
            return 0;
        });

        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);

        /* ... and another finds it */
        int code = test_fork::in_child([&] {
            if (!become(OTHER)) {
                return 1;
            }
            HANDLE e = OpenEventA(EVENT_ALL_ACCESS, FALSE, "trv_squatted");
            return e != nullptr ? 0 : 2;
        });
        EXPECT_EQ(code, 0);

        /* nothing of the user's went into the planted place */
        struct stat st;
        if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            EXPECT_TRUE(std::filesystem::is_empty(dir));
        }

        ASSERT_EQ(write(go[1], "g", 1), 1);
        EXPECT_EQ(test_fork::wait_child(holder, 10000), 0);

        for (int fd : {ready[0], ready[1], go[0], go[1]}) {
            close(fd);
        }
    }

    clean();
}

TEST(Namespace, ForeignOrTruncatedObjectFilesAreRefused)
{
    std::string name = unique_name("damaged");
    HANDLE f = create_mapping(name);
    ASSERT_NE(f, nullptr);
    std::string path = user_dir(geteuid()) + "/trvc.obj." + name;

    /* shorter than the mapping it claims to be: would fault when touched */
    ASSERT_EQ(truncate(path.c_str(), 4096 + SIZE / 2), 0);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_INVALID);
    ASSERT_EQ(truncate(path.c_str(), 4096 + SIZE), 0);
    HANDLE again = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    EXPECT_NE(again, nullptr);
    CloseHandle(again);

    if (geteuid() == 0) {
        /* a file of another owner, however it got there */
        ASSERT_EQ(chown(path.c_str(), NOBODY, NOBODY), 0);
        EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()),
                  nullptr);
        EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);
        HANDLE created = create_mapping(name);
        EXPECT_EQ(created, nullptr);
        EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);
    }

    CloseHandle(f);
}

} // namespace
