/*
 * Exercises the reading, checking and writing of update plans, the folder and file names made for
 * them, and the updater's command line. Plan texts go through real files: a fixture makes a
 * temporary directory for each test, put writes the bytes with a chosen mode, and check reads them
 * back and returns the refusal reason. Most refusal cases are edits of one valid replace plan, so
 * each differs from it in one place. POSIX calls set up and inspect the same files that the code
 * under test reaches through Windows calls, with mode bits showing the effect of access lists.
 */
#include "test_files.h"
#include "plan.h"
#include "updater.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Invalid UTF-8 comes back as an empty text, because utf8_to_wide reports failure that way. A test
// that passes bad bytes here would therefore be testing an empty value.
WideText
wide(const std::string &s)
{
    WideText out = utf8_to_wide(s.data(), s.size());
    return out;
}

// Converts in two passes: the first call only measures, the second fills the string. A failed or
// empty conversion measures as 0 or less and gives an empty string.
std::string
narrow(const WideText &w)
{
    std::string out;
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), (int) w.size(), nullptr,
                                0, nullptr, nullptr);
    out.resize((size_t) (n > 0 ? n : 0));
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), (int) w.size(), out.data(), n,
                        nullptr, nullptr);
    return out;
}

using test_files::read_file;

class PlanTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/trv-plan-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Every call reuses the name plan.tmp, so a test holds one such plan at a time and an earlier
    // path refers to the newest contents.
    std::string put(const std::string &text, mode_t mode = 0644)
    {
        std::string path = dir + "/plan.tmp";
        // A file left by an earlier call may be read-only, as with mode 0400, and could then not
        // be opened for writing. Removing it first also gives the new file a fresh owner and mode.
        unlink(path.c_str());
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t) text.size());
        close(fd);
        // The mode given to open is reduced by the umask, while chmod sets the exact bits. Without
        // it, a case such as 0666 could silently become 0644 and no longer test anything.
        chmod(path.c_str(), mode);
        return path;
    }

    /* The reason for text (nullptr when it is a valid plan). */
    const char *check(const std::string &text, UpdatePlan &plan)
    {
        PlanFile file(wide(put(text)));
        // A read that fails without setting a reason would return this marker, which matches none
        // of the expected messages.
        const char *reason = "unset";
        bool ok = file.read(plan, reason);
        return ok ? nullptr : reason;
    }

    std::string dir;
};

// The base for without, with and replacing. They rely on each key starting a line and each line
// ending in a line feed, so keep that shape when editing it.
const char replace_plan[] = "format=1\r\n"
                            "op=replace\r\n"
                            "target=C:\\App\\app.exe\r\n"
                            "new=C:\\App\\app.exe.new\r\n"
                            "backup=C:\\App\\app.exe.old\r\n"
                            "pid=4242\r\n"
                            "autostart=1\r\n";

TEST_F(PlanTest, ReadsAValidPlan)
{
    UpdatePlan plan;
    ASSERT_EQ(check(replace_plan, plan), nullptr);
    EXPECT_EQ(plan.op, PlanOp::replace);
    EXPECT_EQ(narrow(plan.target), "C:\\App\\app.exe");
    EXPECT_EQ(narrow(plan.new_), "C:\\App\\app.exe.new");
    EXPECT_EQ(narrow(plan.backup), "C:\\App\\app.exe.old");
    // The text has no dir key, and a replace plan would not look at one anyway.
    EXPECT_TRUE(plan.dir.empty());
    EXPECT_EQ(plan.pid, 4242u);
    EXPECT_TRUE(plan.autostart);

    /* LF-only and empty lines, a second "=" kept, other op's key ignored,
     * key order free, non-ASCII paths. */
    ASSERT_EQ(check("\n\r\nautostart=0\nop=remove\n\ntarget=/d/a=b\xc3\xa9\n"
                    "new=ignored\ndir=/d\npid=4294967295\nformat=1",
                    plan),
              nullptr);
    EXPECT_EQ(plan.op, PlanOp::remove);
    // Only the first "=" separates key and value, so the one inside the path stays. The two bytes
    // after it are one non-ASCII character that must survive the trip through UTF-16.
    EXPECT_EQ(narrow(plan.target), "/d/a=b\xc3\xa9");
    EXPECT_EQ(narrow(plan.dir), "/d");
    // The largest value that fits 32 bits is taken as it is, not as an overflow.
    EXPECT_EQ(plan.pid, 0xFFFFFFFFu);
    EXPECT_FALSE(plan.autostart);
}

// Removes the whole line of a key, and returns the plan unchanged if the key is not there. For
// "op" the search finds the line feed at offset 9, steps to 10 and erases the 12 bytes of
// "op=replace" with its line ending.
std::string
without(const std::string &key)
{
    std::string text = replace_plan;
    // The rfind from position 0 tests whether the text starts with the key, since the first line
    // has no line feed before it. Elsewhere the leading line feed keeps the match at the start of
    // a line.
    size_t at = text.rfind(key + "=", 0) == 0 ? 0 : text.find("\n" + key + "=");
    if (at != std::string::npos) {
        at += at == 0 ? 0 : 1;
        text.erase(at, text.find("\n", at) + 1 - at);
    }
    return text;
}

// The line goes last, so a repeated key is met only after the valid one.
std::string
with(const std::string &line)
{
    return std::string(replace_plan) + line + "\r\n";
}

// The new line moves to the end of the plan, which is harmless because keys may come in any order.
// Values are std::string so that a case can carry a NUL byte.
std::string
replacing(const std::string &key, const std::string &value)
{
    return without(key) + key + "=" + value + "\r\n";
}

TEST_F(PlanTest, RefusesInvalidPlansWithTheFirstReason)
{
    // A complete remove plan, used as the one accepted case. It shows that the shorter remove
    // plans in the table fail for what they lack and not for their shape.
    const std::string remove_plan =
        "format=1\nop=remove\ntarget=/d/f\ndir=/d\npid=7\nautostart=0\n";

    // A nullptr reason marks a plan that must be accepted. Where a text has several faults, the
    // expected reason is that of the check that runs first: "\r\r\n" loses only one carriage
    // return, so a line holding the other remains and has no "=".
    struct {
        std::string text;
        const char *reason;
    } cases[] = {
        {"", "the plan file has an implausible size"},
        {std::string(16385, '\n'), "the plan file has an implausible size"},
        {"\r\r\n", "a plan line is not key=value"},
        {with("=x"), "a plan line is not key=value"},
        {with("noequals"), "a plan line is not key=value"},
        /* Line checks come first, in file order. */
        {"format=2\nbogus", "a plan line is not key=value"},
        {with(" op=replace"), "the plan contains an unknown key"},
        {with("Format=1"), "the plan contains an unknown key"},
        {with("pid=4242"), "the plan repeats a key"},
        {with("target=C:\\other"), "the plan repeats a key"},
        {without("format"), "the plan format is missing or unsupported"},
        {replacing("format", "2"), "the plan format is missing or unsupported"},
        {replacing("format", "1 "),
         "the plan format is missing or unsupported"},
        {without("op"), "the plan has no op"},
        {replacing("op", " replace"), "the plan op is not recognized"},
        {replacing("op", "Replace"), "the plan op is not recognized"},
        {without("target"), "the plan has no target"},
        {replacing("target", ""), "the plan has no target"},
        {replacing("target", "C:\\a\xff"),
         "the plan target is not valid UTF-8"},
        {replacing("target", "\xc0\xaf"), "the plan target is not valid UTF-8"},
        {replacing("target", std::string("C:\\a\0b", 6)),
         "the plan target is not valid UTF-8"},
        {without("new"), "the plan is missing the staged or backup path"},
        {replacing("backup", ""),
         "the plan is missing the staged or backup path"},
        {replacing("new", "\xed\xa0\x80"), "a plan path is not valid UTF-8"},
        {replacing("backup", "\xff"), "a plan path is not valid UTF-8"},
        {"format=1\nop=remove\ntarget=/d/f\npid=7\nautostart=0\n",
         "the remove plan has no directory"},
        {"format=1\nop=remove\ntarget=/d/f\ndir=\npid=7\nautostart=0\n",
         "the remove plan has no directory"},
        {"format=1\nop=remove\ntarget=/d/f\ndir=/\xfe\npid=7\nautostart=0\n",
         "the plan directory is not valid UTF-8"},
        {without("pid"), "the plan has no parent pid"},
        {replacing("pid", ""), "the plan has no parent pid"},
        {replacing("pid", "0"), "the plan parent pid is not a number"},
        {replacing("pid", "000"), "the plan parent pid is not a number"},
        {replacing("pid", "-0"), "the plan parent pid is not a number"},
        {replacing("pid", "12ab"), "the plan parent pid is not a number"},
        {replacing("pid", "12 "), "the plan parent pid is not a number"},
        {replacing("pid", std::string("12\0", 3)),
         "the plan parent pid is not a number"},
        {replacing("pid", " "), "the plan parent pid is not a number"},
        {replacing("pid", "+"), "the plan parent pid is not a number"},
        {replacing("pid", "+-12"), "the plan parent pid is not a number"},
        {replacing("pid", "0x1f"), "the plan parent pid is not a number"},
        {without("autostart"), "the plan has no autostart flag"},
        {replacing("autostart", ""),
         "the plan autostart flag is neither 0 nor 1"},
        {replacing("autostart", "true"),
         "the plan autostart flag is neither 0 nor 1"},
        /* The order of the checks, not of the lines, decides. */
        {"autostart=2\npid=0\nformat=2\n",
         "the plan format is missing or unsupported"},
        {remove_plan, nullptr},
    };

    for (const auto &c : cases) {
        // A new plan for each case keeps values of an earlier case from hiding what this one
        // leaves behind.
        UpdatePlan plan;
        const char *reason = check(c.text, plan);
        if (c.reason == nullptr) {
            EXPECT_EQ(reason, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(reason, nullptr) << c.text;
        EXPECT_STREQ(reason, c.reason) << c.text;
        /* Nothing of a refused plan is kept. */
        EXPECT_TRUE(plan.target.empty());
        // The cases with a bad autostart flag fail last, after the target and pid 4242 have
        // already been stored. They pass here only because read clears the plan on refusal.
        EXPECT_EQ(plan.pid, 0u);
    }
}

/* The pid is read as the C library's 32-bit unsigned conversion reads it. */
TEST_F(PlanTest, ReadsThePidAsTheUnsignedConversion)
{
    // The pairs cover blanks, leading zeros, signs and overflow. " -12" becomes 4294967296 - 12 =
    // 4294967284, whereas a number too large for 32 bits stays at 0xFFFFFFFF even with a minus
    // sign.
    struct {
        std::string value;
        uint32_t pid;
    } cases[] = {
        {"12", 12u},
        {"0012", 12u},
        {" 12", 12u},
        {"\t\v\f\r 12", 12u},
        {"+12", 12u},
        {" -12", 4294967284u},
        {"-1", 0xFFFFFFFFu},
        {"4294967295", 0xFFFFFFFFu},
        {"4294967296", 0xFFFFFFFFu},
        {"99999999999999999999999", 0xFFFFFFFFu},
        {"-99999999999999999999999", 0xFFFFFFFFu},
    };

    for (const auto &c : cases) {
        UpdatePlan plan;
        EXPECT_EQ(check(replacing("pid", c.value), plan), nullptr) << c.value;
        EXPECT_EQ(plan.pid, c.pid) << c.value;
    }
}

TEST_F(PlanTest, SizeLimitIsInclusive)
{
    std::string text = replace_plan;
    // Line feeds make empty lines, which are skipped, so the file grows to exactly the limit while
    // the plan stays valid.
    text.append(plan_max_size - text.size(), '\n');
    UpdatePlan plan;
    EXPECT_EQ(check(text, plan), nullptr);
}

TEST_F(PlanTest, RefusesWhatIsNotAPlainFileOrThatOthersCanWrite)
{
    UpdatePlan plan;
    const char *reason;

    PlanFile missing(wide(dir + "/none.tmp"));
    EXPECT_FALSE(missing.read(plan, reason));
    EXPECT_STREQ(reason, "the plan file does not exist");
    // Trying to read a missing plan must not create it.
    EXPECT_NE(access((dir + "/none.tmp").c_str(), F_OK), 0);

    PlanFile folder(wide(dir));
    EXPECT_FALSE(folder.read(plan, reason));
    EXPECT_STREQ(reason, "the plan file is a directory");

    std::string real = put(replace_plan);
    // The link leads to a valid plan with an acceptable mode, so the refusal can only come from
    // the link itself.
    ASSERT_EQ(symlink(real.c_str(), (dir + "/link.tmp").c_str()), 0);
    PlanFile link(wide(dir + "/link.tmp"));
    EXPECT_FALSE(link.read(plan, reason));
    EXPECT_STREQ(reason, "the plan file is a reparse point");

    // Each of these modes gives write access to the group, to others or to both. The contents are
    // valid, so only the mode can cause the refusal.
    for (mode_t mode : {0664, 0646, 0666, 0620}) {
        PlanFile file(wide(put(replace_plan, mode)));
        EXPECT_FALSE(file.read(plan, reason)) << std::oct << mode;
        EXPECT_STREQ(reason,
                     "the plan file is writable by others than administrators");
    }
    // Read access for others, as in 0644, does no harm, and the owner needs no write access
    // either.
    for (mode_t mode : {0600, 0644, 0400}) {
        PlanFile file(wide(put(replace_plan, mode)));
        EXPECT_TRUE(file.read(plan, reason)) << std::oct << mode;
    }

    /* Owned by another user. */
    if (geteuid() == 0) {
        // Giving a file away needs root, hence the condition. Mode 0600 lets nobody but the owner
        // write, so this case fails on the owner alone.
        std::string path = put(replace_plan, 0600);
        ASSERT_EQ(chown(path.c_str(), 12345, (gid_t) -1), 0);
        PlanFile file(wide(path));
        EXPECT_FALSE(file.read(plan, reason));
        EXPECT_STREQ(reason,
                     "the plan file is writable by others than administrators");
    }
}

// Compares the file byte for byte and then reads it back, so that a change made in the same way to
// both writer and reader still shows.
TEST_F(PlanTest, WritesWhatItReadsBack)
{
    UpdatePlan plan;
    plan.op = PlanOp::replace;
    plan.target = wide("C:\\Program Files\\Vesk\\a=b\xc3\xa9.exe");
    plan.new_ = wide("C:\\Staging\\a.exe");
    plan.backup = wide("C:\\Staging\\a.exe.bak");
    // Set on purpose although the op is replace: the expected text below has no dir line, because
    // only the keys of the plan's own op are written.
    plan.dir = wide("C:\\ignored");
    plan.pid = 4294967295u;
    plan.autostart = true;

    std::string path = dir + "/plan-out.tmp";
    PlanFile file(wide(path));
    ASSERT_TRUE(file.write(plan));
    EXPECT_EQ(read_file(path),
              "format=1\r\nop=replace\r\n"
              "target=C:\\Program Files\\Vesk\\a=b\xc3\xa9.exe\r\n"
              "new=C:\\Staging\\a.exe\r\nbackup=C:\\Staging\\a.exe.bak\r\n"
              "pid=4294967295\r\nautostart=1\r\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The file must be closed to group and others from its creation, or read would refuse it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    UpdatePlan back;
    const char *reason = nullptr;
    ASSERT_TRUE(file.read(back, reason)) << reason;
    EXPECT_EQ(back.op, plan.op);
    EXPECT_TRUE(back.target.equals(plan.target.c_str()));
    EXPECT_TRUE(back.new_.equals(plan.new_.c_str()));
    EXPECT_TRUE(back.backup.equals(plan.backup.c_str()));
    EXPECT_EQ(back.pid, plan.pid);
    EXPECT_EQ(back.autostart, plan.autostart);

    /* Never over an existing file. */
    EXPECT_FALSE(file.write(plan));

    // The autostart flag is left untouched here, and the expected text has it as 0, so this also
    // checks its default.
    UpdatePlan remove;
    remove.op = PlanOp::remove;
    remove.target = wide("/x/y");
    remove.dir = wide("/x");
    remove.pid = 1;
    std::string path2 = dir + "/plan-remove.tmp";
    ASSERT_TRUE(PlanFile(wide(path2)).write(remove));
    EXPECT_EQ(read_file(path2), "format=1\r\nop=remove\r\ntarget=/x/y\r\n"
                                "dir=/x\r\npid=1\r\nautostart=0\r\n");

    file.remove();
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // Without a path there is nothing to delete, and the call must simply return.
    PlanFile().remove();
}

TEST_F(PlanTest, RefusesToWriteBadValues)
{
    UpdatePlan plan;
    plan.op = PlanOp::replace;
    plan.new_ = wide("/n");
    plan.backup = wide("/b");
    plan.pid = 5;

    // A line break in a path would end its line early and let the rest be read as another key. An
    // empty path would be refused when read.
    const char *bad[] = {"/a\nb", "/a\rb", ""};
    for (const char *target : bad) {
        plan.target = wide(target);
        std::string path = dir + "/bad.tmp";
        EXPECT_FALSE(PlanFile(wide(path)).write(plan)) << target;
        // Values are checked before the file is created, so a refusal leaves nothing on disk.
        EXPECT_NE(access(path.c_str(), F_OK), 0) << target;
    }

    // Put together in pieces because a C string would end at the NUL.
    WideText with_nul;
    with_nul.append(L"/a");
    with_nul.append((WCHAR) 0);
    with_nul.append(L"b");
    std::string text;
    EXPECT_FALSE(append_plan_line(text, "target", with_nul));
    // Half of a surrogate pair has no UTF-8 form and must be refused, not replaced by another
    // character.
    WideText lone;
    lone.append((WCHAR) 0xD800);
    EXPECT_FALSE(append_plan_line(text, "target", lone));
    // A failed append leaves the text as it was, with no key and no partial value.
    EXPECT_EQ(text, "");

    /* Longer than a plan may be. */
    std::string huge(plan_max_size, 'x');
    // The value alone is longer than the limit, so the total exceeds it whatever the other lines
    // take up.
    plan.target = wide("/" + huge);
    EXPECT_FALSE(PlanFile(wide(dir + "/huge.tmp")).write(plan));
    EXPECT_NE(access((dir + "/huge.tmp").c_str(), F_OK), 0);

    // With a good target again, the missing path is the only cause of failure left.
    plan.target = wide("/ok");
    EXPECT_FALSE(PlanFile().write(plan));
}

TEST(PlanFileName, IsPlanHexTmp)
{
    std::string a = narrow(make_plan_file_name());
    std::string b = narrow(make_plan_file_name());
    // Five characters of prefix, 32 hex digits for 16 bytes and four of suffix make 41, so the
    // digits run from 5 to 36 and the suffix starts at 37.
    ASSERT_EQ(a.size(), 41u);
    EXPECT_EQ(a.substr(0, 5), "plan-");
    EXPECT_EQ(a.substr(37), ".tmp");
    for (size_t i = 5; i < 37; i++) {
        EXPECT_TRUE(strchr("0123456789abcdef", a[i]) != nullptr) << a;
    }
    EXPECT_NE(a, b);
}

TEST_F(PlanTest, PreparesTheDataFolder)
{
    const char *old = getenv("ProgramData");
    // A copy is needed because setenv may invalidate the pointer from getenv. Afterwards the old
    // pointer is only compared with nullptr.
    std::string saved = old != nullptr ? old : "";

    setenv("ProgramData", dir.c_str(), 1);
    std::string expect = dir + "\\Veskwarden";
    EXPECT_EQ(narrow(prepare_data_folder()), expect);
    struct stat st;
    ASSERT_EQ(stat((dir + "/Veskwarden").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    /* An existing folder is accepted and narrowed again. */
    chmod((dir + "/Veskwarden").c_str(), 0777);
    // With a trailing backslash already in the variable, no second one may be added, so the
    // expected path is the same as before.
    setenv("ProgramData", (dir + "\\").c_str(), 1);
    EXPECT_EQ(narrow(prepare_data_folder()), expect);
    ASSERT_EQ(stat((dir + "/Veskwarden").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    /* Not a folder, or a link to one. */
    std::string other = dir + "/other";
    mkdir(other.c_str(), 0755);
    // A plain file now has the name the folder would take.
    close(open((other + "/Veskwarden").c_str(), O_CREAT | O_WRONLY, 0600));
    setenv("ProgramData", other.c_str(), 1);
    EXPECT_TRUE(prepare_data_folder().empty());

    std::string linked = dir + "/linked";
    mkdir(linked.c_str(), 0755);
    // The link leads to the folder accepted above, so it is refused for being a link.
    ASSERT_EQ(symlink((dir + "/Veskwarden").c_str(),
                      (linked + "/Veskwarden").c_str()),
              0);
    setenv("ProgramData", linked.c_str(), 1);
    EXPECT_TRUE(prepare_data_folder().empty());

    // The slash and 260 letters make 261 characters, one more than MAX_PATH.
    setenv("ProgramData", ("/" + std::string(260, 'a')).c_str(), 1);
    EXPECT_TRUE(prepare_data_folder().empty());
    // An unset and an empty variable must both give no folder, not a path relative to the root or
    // the current directory.
    unsetenv("ProgramData");
    EXPECT_TRUE(prepare_data_folder().empty());
    setenv("ProgramData", "", 1);
    EXPECT_TRUE(prepare_data_folder().empty());

    if (old != nullptr) {
        setenv("ProgramData", saved.c_str(), 1);
    } else {
        unsetenv("ProgramData");
    }
}

struct command_case {
    const char *line;
    const char *path; /* nullptr: refused */
};

TEST(UpdaterCommandLine, TakesExactlyOneApplyPlan)
{
    // The argument after the switch is taken as the path whatever it looks like, so in the last
    // case the second switch is the path. Names are compared with case, and the "=" form is not
    // known.
    const command_case cases[] = {
        {"Updater.exe", nullptr},
        {"Updater.exe --apply-plan", nullptr},
        {"Updater.exe --apply-plan C:\\p.tmp", "C:\\p.tmp"},
        {"\"C:\\Program Files\\U.exe\" --apply-plan \"C:\\a b\\p.tmp\"",
         "C:\\a b\\p.tmp"},
        {"Updater.exe --apply-plan a --apply-plan b", nullptr},
        {"Updater.exe --apply-plan a --apply-plan", nullptr},
        {"Updater.exe --apply-plan \"\"", nullptr},
        /* An empty path does not count as taken. */
        {"Updater.exe --apply-plan \"\" --apply-plan b", "b"},
        {"Updater.exe --apply-plan=a", nullptr},
        {"Updater.exe --APPLY-PLAN a", nullptr},
        {"Updater.exe --other a", nullptr},
        {"Updater.exe --apply-plan a extra", nullptr},
        {"Updater.exe --apply-plan --apply-plan", "--apply-plan"},
    };
    for (const auto &c : cases) {
        WideText line = wide(c.line);
        WideText path;
        bool ok = parse_updater_command_line(line.c_str(), path);
        if (c.path == nullptr) {
            EXPECT_FALSE(ok) << c.line;
        } else {
            EXPECT_TRUE(ok) << c.line;
            EXPECT_EQ(narrow(path), c.path) << c.line;
        }
    }
    // A refused command line must also reach the caller of run_updater as its own result code.
    EXPECT_EQ(run_updater(L"Updater.exe --other x"), updater_bad_command_line);
}

} // namespace
