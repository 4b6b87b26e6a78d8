/*
 * Checks, on a POSIX system, a layer that offers the Win32 process calls: starting programs,
 * waiting on them, reading exit codes, terminating, opening by id and passing chosen handles to a
 * child. Most tests write a small shell script into a fresh temporary folder, start it through the
 * fixture, wait for it, and then compare the file it wrote with an exact text. Where scripts are
 * not enough, the test binary starts itself, or a helper child reports which descriptors it
 * received. A process record is good for one finish, which closes its handles. State of the test
 * process itself, such as the folder, signal handling and environment, is changed just around a
 * start and put back before the result is asserted.
 */
#include "test_files.h"
#include "child_helper.h"

#include <windows.h>
#include <shellapi.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

/* When this variable names a file, the test binary is the child of the
 * command-line test: it writes its GetCommandLineA() there and exits. */
const char child_env[] = "TRVC_PROCESS_TEST_CMDLINE_OUT";

// The initializer runs during static initialization, before main, so a child started for the
// command-line test ends here without running any tests. The value itself does not matter.
[[maybe_unused]] const bool child_mode = [] {
    const char *out = getenv(child_env);
    if (out != nullptr) {
        int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const char *line = GetCommandLineA();
        ssize_t n = write(fd, line, strlen(line));
        // _exit skips exit handlers and static destructors, which belong to a full test run. A
        // failed open gives fd -1, the write then fails too, and the parent sees exit code 1.
        _exit(fd >= 0 && n == (ssize_t) strlen(line) ? 0 : 1);
    }
    return false;
}();

std::u16string
wide(const std::string &s)
{
    // One unit more than the bytes is enough: UTF-16 needs no more units than UTF-8 needs bytes,
    // and the length -1 makes the call convert the terminating zero as well.
    std::u16string out(s.size() + 1, u'\0');
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1,
                                reinterpret_cast<LPWSTR>(out.data()),
                                (int) out.size());
    // The count includes the terminator, so "abc" gives n = 4 and a string of 3. A failed
    // conversion gives 0 and leaves an empty string.
    out.resize(n > 0 ? (size_t) n - 1 : 0);
    return out;
}

LPWSTR
wp(std::u16string &s)
{
    // The pointer is into the string's own buffer, so it holds only while the string lives and is
    // not resized. It is writable, which CreateProcessW requires of a command line.
    return reinterpret_cast<LPWSTR>(s.data());
}

using test_files::read_file;

void
write_file(const std::string &path, const std::string &text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t) text.size());
    // Linux refuses to execute a file that is still open for writing, so the descriptor must be
    // closed before a caller starts the script.
    close(fd);
    // The mode given to open() is cut by the umask and ignored for an existing file; chmod sets
    // exactly the bits asked for, such as 0755 for a script.
    chmod(path.c_str(), mode);
}

class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/trvc-process-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    /* A shell script in dir; returns its path. */
    std::string script(const std::string &name, const std::string &body)
    {
        std::string path = dir + "/" + name;
        write_file(path, "#!/bin/sh\n" + body, 0755);
        return path;
    }

    /* Starts cmdline (with app, cwd when not empty); fills pi. */
    BOOL start(const std::string &app, const std::string &cmdline,
               const std::string &cwd, PROCESS_INFORMATION &pi,
               BOOL inherit = FALSE, DWORD flags = 0, void *env = nullptr)
    {
        // The converted strings are locals that live through the call. An empty argument is passed
        // on as a null pointer, which means "take the program from the command line" for app and
        // "use our folder" for cwd.
        std::u16string a = wide(app), c = wide(cmdline), d = wide(cwd);
        STARTUPINFOW si;
        ZeroMemory(&si, sizeof(si));
        si.cb = sizeof(si);
        ZeroMemory(&pi, sizeof(pi));
        return CreateProcessW(app.empty() ? nullptr : wp(a),
                              cmdline.empty() ? nullptr : wp(c), nullptr,
                              nullptr, inherit, flags, env,
                              cwd.empty() ? nullptr : wp(d), &si, &pi);
    }

    // Waits for the process, reads its exit code and closes both handles, so pi must not be waited
    // on or finished again afterwards. The checks are EXPECTs, so a timeout is reported and the
    // handles are still closed.
    DWORD finish(PROCESS_INFORMATION &pi)
    {
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
        // A start value that no test expects shows up if the call succeeds without writing the
        // code.
        DWORD code = 12345;
        EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
        EXPECT_TRUE(CloseHandle(pi.hThread));
        EXPECT_TRUE(CloseHandle(pi.hProcess));
        return code;
    }

    std::string dir;
};

TEST_F(ProcessTest, StartsWithArgumentsAndFolder)
{
    std::string out = dir + "/out";
    // The script records its folder and then each argument in brackets on its own line, so that
    // empty or wrongly split arguments would be visible. Exit code 7 shows that the code comes
    // from the script.
    std::string app =
        script("rec.sh", "{ pwd; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; "
                         "done; } > " +
                             out + "\nexit 7\n");
    mkdir((dir + "/work").c_str(), 0755);

    /* The application and the folder in Windows form, as the updater
     * gives them; the command line's first word is only argv[0]. */
    std::string win_app = "C:" + app;
    std::string win_dir = "C:" + dir + "\\work";
    // Only the program path is turned fully to backslashes; the folder keeps its slashes before
    // the last part, so both kinds of separator are tried.
    for (char &ch : win_app) {
        ch = ch == '/' ? '\\' : ch;
    }
    PROCESS_INFORMATION pi;
    // The last words test the backslash rules: c\"d reaches the child as c"d because the backslash
    // escapes the quote, while e\\f keeps both backslashes because no quote follows them.
    ASSERT_TRUE(start(win_app,
                      "\"" + win_app + "\" -autostart \"a b\" c\\\"d e\\\\f",
                      win_dir, pi))
        << GetLastError();
    EXPECT_NE(pi.dwProcessId, 0u);
    EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
    EXPECT_EQ(finish(pi), 7u);
    EXPECT_EQ(read_file(out),
              dir + "/work\n[-autostart]\n[a b]\n[c\"d]\n[e\\\\f]\n");
}

TEST_F(ProcessTest, RelativeProgramIsFoundFromOurFolderNotTheChilds)
{
    std::string out = dir + "/out";
    script("rel.sh", "pwd > " + out + "\n");
    mkdir((dir + "/work").c_str(), 0755);

    char here[4096];
    ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
    // The script is in dir and there is none in dir/work, so the start fails if the relative name
    // is looked up after the change to the child's folder. The folder "work" is itself relative to
    // ours.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    PROCESS_INFORMATION pi;
    BOOL ok = start("rel.sh", "rel.sh", "work", pi);
    // The error is saved and our folder restored before the assertion, since a failed ASSERT
    // leaves the test at once and TearDown deletes the folder we would still be in.
    DWORD err = GetLastError();
    ASSERT_EQ(chdir(here), 0);
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(finish(pi), 0u);
    EXPECT_EQ(read_file(out), dir + "/work\n");
}

TEST_F(ProcessTest, FindsTheProgramOfTheCommandLine)
{
    PROCESS_INFORMATION pi;
    // With no application name, the program is the first word of the command line, and "sh"
    // carries no folder, so it has to be searched for.
    ASSERT_TRUE(start("", "sh -c \"exit 3\"", "", pi)) << GetLastError();
    EXPECT_EQ(finish(pi), 3u);
}

// Each case breaks one thing, and the failure must come back from the start call with its own
// error code, not as the exit code of a child.
TEST_F(ProcessTest, ReportsStartFailures)
{
    PROCESS_INFORMATION pi;
    SetLastError(0);
    EXPECT_FALSE(start(dir + "/missing", "missing", "", pi));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);

    SetLastError(0);
    // Here the parent folder is missing as well as the file, which is a different error from a
    // missing file in an existing folder.
    EXPECT_FALSE(start(dir + "/nofolder/missing", "missing", "", pi));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_PATH_NOT_FOUND);

    std::string app = script("ok.sh", "exit 0\n");
    SetLastError(0);
    EXPECT_FALSE(start(app, "ok.sh", dir + "/nofolder", pi));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_DIRECTORY);

    // The file is executable but has neither a binary header nor a #! line. A fallback that hands
    // such files to a shell would start it, and this case would fail.
    write_file(dir + "/plain", "no interpreter line\n", 0755);
    SetLastError(0);
    EXPECT_FALSE(start(dir + "/plain", "plain", "", pi));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_BAD_EXE_FORMAT);
}

TEST_F(ProcessTest, PassesOnlyTheStandardStreamsAndAFreshEnvironment)
{
    /* A descriptor open without close-on-exec, as a library might leave. */
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // F_DUPFD takes the lowest free number from 40 up and leaves close-on-exec off. The high
    // number keeps it apart from descriptors the shell may open for itself.
    int high = fcntl(fd, F_DUPFD, 40);
    close(fd);
    ASSERT_GE(high, 40);

    std::string out = dir + "/out";
    // The script uses only shell builtins, because the environment it is given has no PATH. It
    // prints open or closed for the descriptor, then the two variables, then the hexadecimal mask
    // of ignored signals from /proc.
    std::string app = script(
        "fds.sh", "{ [ -e /proc/$$/fd/" + std::to_string(high) +
                      " ] && echo open || echo closed; echo \"$ONE|$TWO\"; "
                      "while read -r k v; do [ \"$k\" = SigIgn: ] && "
                      "echo \"$v\"; done < /proc/$$/status; } > " +
                      out + "\nexit 0\n");

    /* SIGPIPE ignored here must not stay ignored in the child. */
    struct sigaction old_pipe;
    struct sigaction ign;
    memset(&ign, 0, sizeof(ign));
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe);

    // A Unicode environment block is a run of zero-terminated NAME=value strings closed by one
    // more zero, so the zeros are pushed explicitly: ONE=1, zero, TWO=zwei, zero, zero.
    std::u16string env = u"ONE=1";
    env.push_back(u'\0');
    env += u"TWO=zwei";
    env.push_back(u'\0');
    env.push_back(u'\0');

    PROCESS_INFORMATION pi;
    BOOL ok = start(app, "fds.sh", "", pi, FALSE, CREATE_UNICODE_ENVIRONMENT,
                    env.data());
    // The old handling comes back, and the descriptor is closed, only after the start, so both
    // were in force when the child was made, and before the assertion that may leave the test.
    sigaction(SIGPIPE, &old_pipe, nullptr);
    close(high);
    ASSERT_TRUE(ok) << GetLastError();
    EXPECT_EQ(finish(pi), 0u);
    std::string got = read_file(out);
    ASSERT_EQ(got.rfind("closed\n1|zwei\n", 0), 0u) << got;
    // The mask begins after "closed\n" and "1|zwei\n", which are 7 characters each, hence 14.
    unsigned long long ignored = strtoull(got.c_str() + 14, nullptr, 16);
    // Signal n has bit n - 1 in the mask, so SIGPIPE, number 13 on Linux, is bit 12, or 0x1000.
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << got;
}

TEST_F(ProcessTest, WaitsTimesOutAndTerminates)
{
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(start("", "sleep 30", "", pi)) << GetLastError();

    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, (DWORD) STILL_ACTIVE);

    ULONGLONG t0 = GetTickCount64();
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 150), (DWORD) WAIT_TIMEOUT);
    ULONGLONG spent = GetTickCount64() - t0;
    // The lower bound is a little under the 150 ms asked for, to allow for the coarse tick count;
    // the upper one is wide, so that a busy machine does not fail the test.
    EXPECT_GE(spent, 140u);
    EXPECT_LT(spent, 5000u);
    // The thread handle follows the life of the process: not signalled while it runs, signalled
    // once it has been terminated.
    EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), (DWORD) WAIT_TIMEOUT);

    ASSERT_TRUE(TerminateProcess(pi.hProcess, 42));
    EXPECT_EQ(WaitForSingleObject(pi.hThread, 10000), WAIT_OBJECT_0);
    SetLastError(0);
    // A process that has ended can't be terminated again, and the attempt must not replace the
    // first exit code: finish still reads 42 and not 1.
    EXPECT_FALSE(TerminateProcess(pi.hProcess, 1));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);
    EXPECT_EQ(finish(pi), 42u);
}

TEST_F(ProcessTest, WaitsForAnyOrAll)
{
    PROCESS_INFORMATION slow, fast;
    ASSERT_TRUE(start("", "sleep 30", "", slow));
    ASSERT_TRUE(start("", "sh -c \"exit 5\"", "", fast));

    HANDLE both[2] = {slow.hProcess, fast.hProcess};
    // The result names the index of the signalled handle, so the fast child at index 1 gives
    // WAIT_OBJECT_0 + 1. Waiting for all must then time out, since the slow one is still asleep.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000),
              (DWORD) WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 100), (DWORD) WAIT_TIMEOUT);

    TerminateProcess(slow.hProcess, 9);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10000), WAIT_OBJECT_0);
    /* The lowest signalled index wins. */
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);

    // Duplicate handles are refused when waiting for all, even though this process has already
    // ended and the wait could be met. A count of zero is refused too.
    HANDLE twice[2] = {fast.hProcess, fast.hProcess};
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(0, twice, FALSE, 0), WAIT_FAILED);

    EXPECT_EQ(finish(slow), 9u);
    EXPECT_EQ(finish(fast), 5u);

    // finish closed this handle, so a wait on it must fail as invalid instead of reporting the old
    // state.
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(fast.hProcess, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
    // The address of a local variable looks like a pointer but was not handed out as a handle, so
    // the wait must refuse it.
    int local;
    EXPECT_EQ(WaitForSingleObject(&local, 0), WAIT_FAILED);
    // Our own process can't be signalled while it runs, so waiting on it times out.
    EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 20),
              (DWORD) WAIT_TIMEOUT);
}

TEST_F(ProcessTest, OpensAProcessThatIsNotOurChild)
{
    /* Started behind the layer's back, so it is watched by its pid. */
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execlp("sleep", "sleep", "30", (char *) nullptr);
        // Reached only if execlp fails; without it the forked copy would go on as a second test
        // run.
        _exit(127);
    }

    // Rights belong to the handle, not to the process. This one allows waiting only, so reading
    // the exit code and terminating are denied, while the second handle to the same pid may do
    // both.
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, (DWORD) pid);
    ASSERT_NE(h, nullptr) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(h, 50), (DWORD) WAIT_TIMEOUT);

    DWORD code;
    SetLastError(0);
    EXPECT_FALSE(GetExitCodeProcess(h, &code));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);
    EXPECT_FALSE(TerminateProcess(h, 1));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_ACCESS_DENIED);

    HANDLE full = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE |
                                  PROCESS_QUERY_LIMITED_INFORMATION,
                              FALSE, (DWORD) pid);
    ASSERT_NE(full, nullptr);
    ASSERT_TRUE(GetExitCodeProcess(full, &code));
    EXPECT_EQ(code, (DWORD) STILL_ACTIVE);
    EXPECT_TRUE(TerminateProcess(full, 3));

    /* Ended but not yet collected by its parent: signalled. */
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The process dies by a signal, so the status its parent collects is a signal death and not an
    // exit with 3.
    EXPECT_TRUE(WIFSIGNALED(status));
    /* Still signalled after the pid is free again. */
    EXPECT_EQ(WaitForSingleObject(full, 0), WAIT_OBJECT_0);
    CloseHandle(h);
    CloseHandle(full);

    SetLastError(0);
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, (DWORD) pid), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
}

TEST_F(ProcessTest, RefusesImpossibleProcessIds)
{
    /* 0xFFFFFFFF must not become kill(-1): every process. */
    for (DWORD pid : {0u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        SetLastError(0);
        EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, pid), nullptr) << pid;
        EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER) << pid;
    }
}

TEST_F(ProcessTest, OpenProcessOfOurChildSharesItsExitCode)
{
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(start("", "sh -c \"exit 6\"", "", pi));
    HANDLE again = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE,
                               pi.dwProcessId);
    ASSERT_NE(again, nullptr);
    // The system hands over a child's exit status once. After pi has been finished and its handles
    // closed, the second handle must still report the end and the same code 6.
    EXPECT_EQ(finish(pi), 6u);
    DWORD code = 0;
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(again, &code));
    EXPECT_EQ(code, 6u);
    CloseHandle(again);
}

TEST_F(ProcessTest, CommandLineRoundTrip)
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    // readlink does not add a terminator, which is why one byte of the buffer was kept free for
    // it.
    exe[n] = 0;

    const std::vector<std::string> args = {
        "plain",    "two words",       "",   "quote\"inside", "tail\\",
        "mid\\\\x", "both \\\" and\\", "\t", "-autostart",
    };
    /* Built by the quoting rules by hand: what the child is given. */
    std::string line =
        std::string("\"") + exe +
        "\" plain \"two words\" \"\" quote\\\"inside tail\\ mid\\\\x "
        "\"both \\\\\\\" and\\\\\" \"\t\" -autostart";

    std::string out = dir + "/cmdline";
    // The child inherits our environment, so the variable is set just for this start. Left in
    // place, it would make a later start of this binary write its command line and exit too.
    setenv(child_env, out.c_str(), 1);
    PROCESS_INFORMATION pi;
    BOOL ok = start(exe, line, "", pi);
    unsetenv(child_env);
    ASSERT_TRUE(ok) << GetLastError();
    ASSERT_EQ(finish(pi), 0u);

    /* The child's own command line splits back into the same words. */
    std::u16string got = wide(read_file(out));
    int argc = 0;
    LPWSTR *argv = CommandLineToArgvW(wp(got), &argc);
    ASSERT_NE(argv, nullptr);
    // The first word is the program itself, so the nine arguments give argc 10 and argument i is
    // at argv[i + 1].
    ASSERT_EQ(argc, (int) args.size() + 1);
    for (size_t i = 0; i < args.size(); i++) {
        std::u16string expect = wide(args[i]);
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(argv[i + 1])),
                  expect)
            << i;
    }
    // CommandLineToArgvW returns the pointers and strings in one block, so a single free releases
    // them all.
    LocalFree(argv);
}

/* A worker's start-up record: standard error and the handle list only. */
STARTUPINFOEXA
worker_startup(HANDLE err, LPPROC_THREAD_ATTRIBUTE_LIST list)
{
    STARTUPINFOEXA si;
    ZeroMemory(&si, sizeof(si));
    // The size must be that of the extended record, since it tells the start that lpAttributeList
    // is there. The list is only borrowed and must stay alive until the start has returned.
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = INVALID_HANDLE_VALUE;
    si.StartupInfo.hStdOutput = INVALID_HANDLE_VALUE;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = list;
    return si;
}

/* The worker's start: only standard error, its own group, our environment. */
TEST_F(ProcessTest, HandleListPassesOnlyTheListedStandardError)
{
    /* A descriptor without close-on-exec, as a library may leave one. */
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    int stray = fcntl(fd, F_DUPFD, 50);
    close(fd);
    ASSERT_GE(stray, 50);

    std::string log = dir + "/error.log";
    std::u16string wlog = wide(log);
    HANDLE err =
        CreateFileW(wp(wlog), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(err, INVALID_HANDLE_VALUE) << GetLastError();
    // An event made without security attributes is not inheritable, which the second start below
    // relies on.
    HANDLE other = CreateEventA(nullptr, TRUE, FALSE, nullptr);

    // Start value with bits set, so that reading back 0 shows the call wrote the flags.
    DWORD flags = 9;
    ASSERT_TRUE(GetHandleInformation(err, &flags));
    EXPECT_EQ(flags, 0u);
    ASSERT_TRUE(
        SetHandleInformation(err, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    ASSERT_TRUE(GetHandleInformation(err, &flags));
    EXPECT_EQ(flags, (DWORD) HANDLE_FLAG_INHERIT);

    /* the size protocol: a first call fails on purpose */
    SIZE_T size = 0;
    SetLastError(0);
    EXPECT_FALSE(InitializeProcThreadAttributeList(nullptr, 1, 0, &size));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INSUFFICIENT_BUFFER);
    ASSERT_GT(size, 0u);
    auto list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(malloc(size));
    ASSERT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &size));
    // The attribute list keeps a pointer to this array and not a copy, so the array must outlive
    // the list. The test uses this later by changing the element in place.
    HANDLE handles[1] = {err};
    ASSERT_TRUE(
        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                  handles, sizeof(handles), nullptr, nullptr));

    STARTUPINFOEXA si = worker_startup(err, list);

    ASSERT_TRUE(SetEnvironmentVariableA("trv_unique", "12345"));
    PROCESS_INFORMATION pi;
    BOOL ok = compat_test::start_helper(
        "report", &pi, TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
        &si.StartupInfo);
    DWORD error = GetLastError();
    SetEnvironmentVariableA("trv_unique", nullptr);
    close(stray);

    /* a handle must be inheritable to be listed */
    handles[0] = other;
    // The refusal means something only if the same start succeeded with an inheritable handle;
    // otherwise it could have failed for another reason.
    if (ok) {
        SetLastError(0);
        PROCESS_INFORMATION pi2;
        EXPECT_FALSE(compat_test::start_helper(
            "report", &pi2, TRUE,
            CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, &si.StartupInfo));
        EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    }
    DeleteProcThreadAttributeList(list);
    free(list);
    CloseHandle(other);
    CloseHandle(err);
    ASSERT_TRUE(ok) << error;
    DWORD child = pi.dwProcessId;
    EXPECT_EQ(compat_test::finish_helper(&pi), 0u);

    std::string report = read_file(log);
    // The whole report is compared, so one more open descriptor, such as the stray one, would add
    // a line and fail the test. A process group equal to the child's id shows that it leads its
    // own group.
    std::string expect = "fd 0 -> /dev/null\nfd 1 -> /dev/null\nfd 2 -> " +
                         log + "\npgrp=" + std::to_string(child) +
                         "\nunique=12345\n";
    EXPECT_EQ(report, expect);
}

/*
 * A master hands its listening sockets to a worker: a SOCKET is a handle
 * whose inherit flag a handle list honours, and the child gets the same
 * socket under the same number, while an unlisted one stays behind.
 */
TEST_F(ProcessTest, HandleListPassesListedSockets)
{
    std::string log = dir + "/report.log";
    std::u16string wlog = wide(log);
    HANDLE err =
        CreateFileW(wp(wlog), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(err, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(
        SetHandleInformation(err, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));

    SOCKET listed = socket(AF_INET, SOCK_STREAM, 0);
    SOCKET unlisted = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(listed, INVALID_SOCKET);
    ASSERT_NE(unlisted, INVALID_SOCKET);

    DWORD flags = 9;
    ASSERT_TRUE(GetHandleInformation((HANDLE) listed, &flags));
    EXPECT_EQ(flags, 0u);

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> mem(size);
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(mem.data());
    ASSERT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &size));
    HANDLE handles[2] = {err, (HANDLE) listed};
    ASSERT_TRUE(
        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                  handles, sizeof(handles), nullptr, nullptr));

    STARTUPINFOEXA si = worker_startup(err, list);
    // This local hides the fixture's start() for the rest of the test.
    DWORD start = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;

    /* not inheritable yet: the list is refused */
    PROCESS_INFORMATION pi;
    // The log handle is already inheritable, so the socket is what makes the list unacceptable
    // here.
    SetLastError(0);
    EXPECT_FALSE(
        compat_test::start_helper("report", &pi, TRUE, start, &si.StartupInfo));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);

    // Both sockets become inheritable, so that being absent from the list is the one thing that
    // keeps the second out of the child.
    for (SOCKET s : {listed, unlisted}) {
        ASSERT_TRUE(SetHandleInformation((HANDLE) s, HANDLE_FLAG_INHERIT,
                                         HANDLE_FLAG_INHERIT));
    }
    ASSERT_TRUE(GetHandleInformation((HANDLE) listed, &flags));
    EXPECT_EQ(flags, (DWORD) HANDLE_FLAG_INHERIT);
    // Of the two handle flags, a socket takes the inherit flag but refuses protection from
    // closing.
    EXPECT_FALSE(SetHandleInformation((HANDLE) listed,
                                      HANDLE_FLAG_PROTECT_FROM_CLOSE,
                                      HANDLE_FLAG_PROTECT_FROM_CLOSE));

    BOOL ok =
        compat_test::start_helper("report", &pi, TRUE, start, &si.StartupInfo);
    DWORD error = GetLastError();
    DeleteProcThreadAttributeList(list);
    CloseHandle(err);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(compat_test::finish_helper(&pi), 0u);

    struct stat st;
    // A SOCKET here is the descriptor number itself. The inode identifies the socket, so the same
    // number with the same inode in the child's report proves it is the same socket and not a new
    // one.
    ASSERT_EQ(fstat((int) listed, &st), 0);
    std::string report = read_file(log);
    std::string mine = "fd " + std::to_string(listed) + " -> socket:[" +
                       std::to_string(st.st_ino) + "]\n";
    EXPECT_NE(report.find(mine), std::string::npos) << report;
    // The space after the number keeps a search for "fd 7 " from matching "fd 71 ".
    EXPECT_EQ(report.find("fd " + std::to_string(unlisted) + " "),
              std::string::npos)
        << report;

    closesocket(listed);
    closesocket(unlisted);
}

TEST_F(ProcessTest, AttributeListsRefuseWhatTheyCannotHold)
{
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> mem(size);
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(mem.data());

    // One byte too few must fail and write the needed size back, so small ends equal to size.
    SIZE_T small = size - 1;
    SetLastError(0);
    EXPECT_FALSE(InitializeProcThreadAttributeList(list, 1, 0, &small));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small, size);
    // The third argument is reserved and must be zero.
    EXPECT_FALSE(InitializeProcThreadAttributeList(list, 1, 1, &size));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &size));

    // Two elements, so that a length of sizeof(HANDLE) + 1 still lies inside the array.
    HANDLE h[2] = {GetStdHandle(STD_ERROR_HANDLE), nullptr};
    struct {
        DWORD_PTR attribute;
        SIZE_T size;
        DWORD error;
    } cases[] = {
        {PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, sizeof(HANDLE),
         ERROR_NOT_SUPPORTED},
        {PROC_THREAD_ATTRIBUTE_HANDLE_LIST, 0, ERROR_BAD_LENGTH},
        {PROC_THREAD_ATTRIBUTE_HANDLE_LIST, sizeof(HANDLE) + 1,
         ERROR_BAD_LENGTH},
    };
    // A handle list must be a non-empty whole number of handles, so 0 and, with 8-byte handles, 9
    // bytes are refused. The refused calls must not use up the list's single place, as the next
    // update has to succeed.
    for (const auto &c : cases) {
        SetLastError(0);
        EXPECT_FALSE(UpdateProcThreadAttribute(list, 0, c.attribute, h, c.size,
                                               nullptr, nullptr));
        EXPECT_EQ(GetLastError(), c.error) << c.attribute << " " << c.size;
    }
    EXPECT_TRUE(UpdateProcThreadAttribute(list, 0,
                                          PROC_THREAD_ATTRIBUTE_HANDLE_LIST, h,
                                          sizeof(HANDLE), nullptr, nullptr));
    SetLastError(0);
    EXPECT_FALSE(UpdateProcThreadAttribute(list, 0,
                                           PROC_THREAD_ATTRIBUTE_HANDLE_LIST, h,
                                           sizeof(HANDLE), nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    DeleteProcThreadAttributeList(list);

    /* a deleted list, and a record too small for one */
    STARTUPINFOEXA si;
    ZeroMemory(&si, sizeof(si));
    si.StartupInfo.cb = sizeof(si);
    si.lpAttributeList = list;
    PROCESS_INFORMATION pi;
    // mem still owns the storage, so the deleted list is readable memory and must be recognised by
    // its content, not by a crash.
    for (DWORD cb : {(DWORD) sizeof(si), (DWORD) sizeof(STARTUPINFOA)}) {
        si.StartupInfo.cb = cb;
        SetLastError(0);
        EXPECT_FALSE(compat_test::start_helper("report", &pi, TRUE,
                                               EXTENDED_STARTUPINFO_PRESENT,
                                               &si.StartupInfo));
        EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER) << cb;
    }

    /* the program finds these functions in kernel32, as on Windows */
    HMODULE k32 = GetModuleHandleA("kernel32.dll");
    ASSERT_NE(k32, nullptr);
    // The module name is matched without regard to case and gives the same handle.
    EXPECT_EQ(LoadLibraryA("KERNEL32.DLL"), k32);
    EXPECT_EQ(reinterpret_cast<void *>(
                  GetProcAddress(k32, "InitializeProcThreadAttributeList")),
              reinterpret_cast<void *>(&InitializeProcThreadAttributeList));
    EXPECT_NE(GetProcAddress(k32, "UpdateProcThreadAttribute"), nullptr);
    EXPECT_NE(GetProcAddress(k32, "DeleteProcThreadAttributeList"), nullptr);

    SetLastError(0);
    // The value 4 is neither the inherit flag (1) nor the protect flag (2), so it is refused even
    // for a valid handle.
    EXPECT_FALSE(SetHandleInformation(GetStdHandle(STD_ERROR_HANDLE), 4, 4));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    DWORD flags;
    EXPECT_FALSE(GetHandleInformation((HANDLE) 0x1234, &flags));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
}

} // namespace
