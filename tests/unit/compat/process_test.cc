#include <windows.h>
#include <shellapi.h>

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

[[maybe_unused]] const bool child_mode = [] {
    const char *out = getenv(child_env);
    if (out != nullptr) {
        int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const char *line = GetCommandLineA();
        ssize_t n = write(fd, line, strlen(line));
        _exit(fd >= 0 && n == (ssize_t) strlen(line) ? 0 : 1);
    }
    return false;
}();

std::u16string
wide(const std::string &s)
{
    std::u16string out(s.size() + 1, u'\0');
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1,
                                reinterpret_cast<LPWSTR>(out.data()),
                                (int) out.size());
    out.resize(n > 0 ? (size_t) n - 1 : 0);
    return out;
}

LPWSTR
wp(std::u16string &s)
{
    return reinterpret_cast<LPWSTR>(s.data());
}

std::string
read_file(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return out;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        out.append(buf, (size_t) n);
    }
    close(fd);
    return out;
}

void
write_file(const std::string &path, const std::string &text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t) text.size());
    close(fd);
    chmod(path.c_str(), mode);
}

class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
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

    DWORD finish(PROCESS_INFORMATION &pi)
    {
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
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
    std::string app =
        script("rec.sh", "{ pwd; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; "
                         "done; } > " +
                             out + "\nexit 7\n");
    mkdir((dir + "/work").c_str(), 0755);

    /* The application and the folder in Windows form, as the updater
     * gives them; the command line's first word is only argv[0]. */
    std::string win_app = "C:" + app;
    std::string win_dir = "C:" + dir + "\\work";
    for (char &ch : win_app) {
        ch = ch == '/' ? '\\' : ch;
    }
    PROCESS_INFORMATION pi;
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
    ASSERT_EQ(chdir(dir.c_str()), 0);
    PROCESS_INFORMATION pi;
    BOOL ok = start("rel.sh", "rel.sh", "work", pi);
    DWORD err = GetLastError();
    ASSERT_EQ(chdir(here), 0);
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(finish(pi), 0u);
    EXPECT_EQ(read_file(out), dir + "/work\n");
}

TEST_F(ProcessTest, FindsTheProgramOfTheCommandLine)
{
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(start("", "sh -c \"exit 3\"", "", pi)) << GetLastError();
    EXPECT_EQ(finish(pi), 3u);
}

TEST_F(ProcessTest, ReportsStartFailures)
{
    PROCESS_INFORMATION pi;
    SetLastError(0);
    EXPECT_FALSE(start(dir + "/missing", "missing", "", pi));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_FILE_NOT_FOUND);

    SetLastError(0);
    EXPECT_FALSE(start(dir + "/nofolder/missing", "missing", "", pi));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_PATH_NOT_FOUND);

    std::string app = script("ok.sh", "exit 0\n");
    SetLastError(0);
    EXPECT_FALSE(start(app, "ok.sh", dir + "/nofolder", pi));
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_DIRECTORY);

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
    int high = fcntl(fd, F_DUPFD, 40);
    close(fd);
    ASSERT_GE(high, 40);

    std::string out = dir + "/out";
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

    std::u16string env = u"ONE=1";
    env.push_back(u'\0');
    env += u"TWO=zwei";
    env.push_back(u'\0');
    env.push_back(u'\0');

    PROCESS_INFORMATION pi;
    BOOL ok = start(app, "fds.sh", "", pi, FALSE, CREATE_UNICODE_ENVIRONMENT,
                    env.data());
    sigaction(SIGPIPE, &old_pipe, nullptr);
    close(high);
    ASSERT_TRUE(ok) << GetLastError();
    EXPECT_EQ(finish(pi), 0u);
    std::string got = read_file(out);
    ASSERT_EQ(got.rfind("closed\n1|zwei\n", 0), 0u) << got;
    unsigned long long ignored = strtoull(got.c_str() + 14, nullptr, 16);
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
    EXPECT_GE(spent, 140u);
    EXPECT_LT(spent, 5000u);
    EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), (DWORD) WAIT_TIMEOUT);

    ASSERT_TRUE(TerminateProcess(pi.hProcess, 42));
    EXPECT_EQ(WaitForSingleObject(pi.hThread, 10000), WAIT_OBJECT_0);
    SetLastError(0);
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
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000),
              (DWORD) WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 100), (DWORD) WAIT_TIMEOUT);

    TerminateProcess(slow.hProcess, 9);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10000), WAIT_OBJECT_0);
    /* The lowest signalled index wins. */
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);

    HANDLE twice[2] = {fast.hProcess, fast.hProcess};
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(0, twice, FALSE, 0), WAIT_FAILED);

    EXPECT_EQ(finish(slow), 9u);
    EXPECT_EQ(finish(fast), 5u);

    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(fast.hProcess, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
    int local;
    EXPECT_EQ(WaitForSingleObject(&local, 0), WAIT_FAILED);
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
        _exit(127);
    }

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
    ASSERT_EQ(argc, (int) args.size() + 1);
    for (size_t i = 0; i < args.size(); i++) {
        std::u16string expect = wide(args[i]);
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(argv[i + 1])),
                  expect)
            << i;
    }
    LocalFree(argv);
}

} // namespace
