/*
 * Checks how an error-log message is formatted, cut, escaped and handed to a chain of targets, and
 * how the error_log directive builds such a chain. Most tests give a log a writer that stores its
 * lines in a vector, so the exact bytes can be compared. LogTest switches the console copy off and
 * restores the global flag afterwards, while SetLogTest adds a small cycle whose embedded new_log
 * is the head of the chain being built. Console output is checked by pointing the process's
 * standard error handle at a temporary file, which must stay in place until the messages under
 * test are written.
 */
#include "trv_config.h"
#include "trv_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

namespace {

// One entry per writer call, so the size is the number of messages that reached the target.
typedef std::vector<std::string> Lines;

void
capture_writer(trv_log_t *log, trv_uint_t level, u_char *buf, size_t len)
{
    (void) level;
    // The text is copied, because the buffer belongs to the logging call. The line ending is kept
    // so that tests can check it.
    static_cast<Lines *>(log->wdata)->push_back(std::string((char *) buf, len));
}

/* A log target that keeps its lines in memory. */
void
capture_log(trv_log_t *log, trv_uint_t level, Lines *lines)
{
    // Zeroing leaves the log without a file, handler or next target, so lines go to the writer
    // alone. It also resets a log that was already in use, and the vector must live as long as the
    // log writes to it.
    trv_memzero(log, sizeof(trv_log_t));
    log->log_level = level;
    log->writer = capture_writer;
    log->wdata = lines;
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        trv_time_init();
        // The flag is global to the process, so the value found here has to be put back for
        // whatever runs next.
        saved_use_stderr_ = trv_use_stderr;
        trv_use_stderr = 0;
    }

    void TearDown() override
    {
        trv_use_stderr = saved_use_stderr_;
    }

    trv_uint_t saved_use_stderr_ = 0;
};

bool
ends_with_crlf(const std::string &s)
{
    // The size check comes first because size() - 2 would wrap around for a shorter string.
    return s.size() >= 2 && s.compare(s.size() - 2, 2, "\r\n") == 0;
}

TEST_F(LogTest, LineFormat)
{
    Lines lines;
    trv_log_t log;

    capture_log(&log, TRV_LOG_INFO, &lines);
    // A nonzero connection adds "*42 " before the message. With zero the message follows the colon
    // directly, as ErrorPart expects.
    log.connection = 42;

    trv_log_error(TRV_LOG_ERR, &log, 0, "opened \"%s\" %d times", "a", 3);

    ASSERT_EQ(lines.size(), 1u);
    const std::string &line = lines[0];

    // The line carries the cached time string, so the expected text is taken from the same place
    // instead of being formatted again.
    std::string time((char *) trv_cached_err_log_time.data,
                     trv_cached_err_log_time.len);

    char head[64];
    snprintf(head, sizeof(head), " [error] %u#%u: *42 ",
             (unsigned) GetCurrentProcessId(), (unsigned) GetCurrentThreadId());

    EXPECT_EQ(line, time + head + "opened \"a\" 3 times\r\n");

    /* a message above the log's level is not formatted at all */
    trv_log_error(TRV_LOG_DEBUG, &log, 0, "hidden");
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(LogTest, LongLinesAreCutToTheBuffer)
{
    Lines lines;
    trv_log_t log;
    // Longer than TRV_MAX_ERROR_STR, so both messages below have to be cut.
    std::string fill(3000, 'a');

    capture_log(&log, TRV_LOG_INFO, &lines);

    trv_log_error(TRV_LOG_ERR, &log, 0, "%s", fill.c_str());
    trv_log_error(TRV_LOG_ERR, &log, ERROR_FILE_NOT_FOUND, "%s", fill.c_str());

    ASSERT_EQ(lines.size(), 2u);

    for (const std::string &line : lines) {
        EXPECT_EQ(line.size(), (size_t) TRV_MAX_ERROR_STR);
        EXPECT_TRUE(ends_with_crlf(line));
        // The first CR being the one next to the end shows that the ending was kept whole and
        // written once, even though the text filled the buffer.
        EXPECT_EQ(line.find('\r'), line.size() - 2);
    }

    /* the error part keeps its place 50 bytes before the end */
    EXPECT_EQ(lines[1].substr(TRV_MAX_ERROR_STR - 50, 10), "... (2: Th");
}

/* Text a client chose cannot end a line or start a forged one. */
TEST_F(LogTest, ControlBytesInAMessageAreEscaped)
{
    Lines lines;
    trv_log_t log;

    capture_log(&log, TRV_LOG_INFO, &lines);

    // The length 17 is given because the literal contains a zero byte that would otherwise end the
    // string. The blanks after \x1b and before "del" matter too: a hex escape takes in all hex
    // digits that follow it.
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"plain", "plain"},
        {"a\nb", "a\\x0Ab"},
        {"a\r\n2026/01/01 00:00:00 [emerg] x",
         "a\\x0D\\x0A2026/01/01 00:00:00 [emerg] x"},
        {std::string("nul\0tab\tesc\x1b del\x7f", 17),
         "nul\\x00tab\\x09esc\\x1B del\\x7F"},
        /* quotes and bytes from 0x80 up are not line breaks */
        {"\"q\" \xc3\xbc", "\"q\" \xc3\xbc"},
    };

    for (const auto &c : cases) {
        lines.clear();
        // A counted string carries the zero byte through to the log, where "%s" would stop at it.
        trv_str_t text = {c.text.size(), (u_char *) c.text.data()};
        trv_log_error(TRV_LOG_ERR, &log, 0, "got \"%V\"", &text);

        ASSERT_EQ(lines.size(), 1u);
        // Drops the time, level and process ids, which vary between runs.
        std::string msg = lines[0].substr(lines[0].find("got \""));
        EXPECT_EQ(msg, "got \"" + c.want + "\"\r\n") << c.want;
    }

    /* a line of line feeds: cut at the limit, never inside an escape */
    lines.clear();
    // Each line feed grows to the four characters \x0A, so the escaped text would need 12000
    // bytes. The line may end a little below the limit, since an escape that does not fit whole is
    // left out; hence "at most" and not "equal" below.
    std::string feeds(3000, '\n');
    trv_log_error(TRV_LOG_ERR, &log, 0, "%s", feeds.c_str());
    ASSERT_EQ(lines.size(), 1u);
    const std::string &line = lines[0];
    EXPECT_LE(line.size(), (size_t) TRV_MAX_ERROR_STR);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // From the last backslash on there must be one complete escape and then the line ending.
    std::string tail = line.substr(line.rfind('\\'));
    EXPECT_EQ(tail, "\\x0A\r\n");
}

TEST_F(LogTest, ErrorPart)
{
    Lines lines;
    trv_log_t log;

    capture_log(&log, TRV_LOG_INFO, &lines);

    trv_log_error(TRV_LOG_ERR, &log, ERROR_PATH_NOT_FOUND, "open failed");
    trv_log_error(TRV_LOG_ERR, &log, 0xC0000005, "crashed");

    ASSERT_EQ(lines.size(), 2u);

    EXPECT_NE(lines[0].find(": open failed (3: The system cannot find the "
                            "path specified)\r\n"),
              std::string::npos)
        << lines[0];

    /* codes with the top bit set read as hexadecimal */
    EXPECT_NE(lines[1].find(": crashed (C0000005: "), std::string::npos)
        << lines[1];
    EXPECT_TRUE(ends_with_crlf(lines[1]));
}

TEST_F(LogTest, ErrnoCutsWhenLittleRoomIsLeft)
{
    // The error text is asked to start at offset 170 of 200, but the "..." goes to offset 150,
    // over 20 bytes already written. A caller must therefore own the bytes before the position it
    // passes, not only those after it.
    u_char buf[200];
    u_char *last = buf + sizeof(buf);

    memset(buf, 'x', sizeof(buf));

    /* 30 bytes left: the "..." goes 50 bytes before the end */
    u_char *p = trv_log_errno(last - 30, last, ERROR_FILE_NOT_FOUND);

    // The system's message is longer than the space, so it is cut and the buffer is filled to its
    // end.
    EXPECT_EQ(p, last);
    EXPECT_EQ(std::string((char *) last - 50, 8), "... (2: ");
}

u_char *
context_handler(trv_log_t *log, u_char *buf, size_t len)
{
    // Returns the new end of the text, so the context lands after the error part and before the
    // line ending.
    return trv_snprintf(buf, len, " while %s", log->action);
}

TEST_F(LogTest, HandlerAddsContextExceptForDebug)
{
    Lines lines;
    trv_log_t log;

    // The level has to admit debug messages, or the second message would never reach the target
    // and prove nothing about the handler.
    capture_log(&log, TRV_LOG_DEBUG, &lines);
    log.handler = context_handler;
    log.action = "testing";

    trv_log_error(TRV_LOG_WARN, &log, ERROR_FILE_NOT_FOUND, "w");
    trv_log_error(TRV_LOG_DEBUG, &log, 0, "d");

    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("specified) while testing\r\n"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(": d\r\n"), std::string::npos) << lines[1];
}

TEST_F(LogTest, InsertKeepsTheChainOrderedAndTheHeadInPlace)
{
    struct Case {
        // The first level belongs to the head itself; the others are inserted in this order.
        std::vector<trv_uint_t> inserted;
        std::vector<trv_uint_t> chain;
    };

    const Case cases[] = {
        {{TRV_LOG_WARN, TRV_LOG_INFO}, {TRV_LOG_INFO, TRV_LOG_WARN}},
        {{TRV_LOG_INFO, TRV_LOG_WARN}, {TRV_LOG_INFO, TRV_LOG_WARN}},
        {{TRV_LOG_ERR, TRV_LOG_INFO, TRV_LOG_WARN, TRV_LOG_EMERG,
          TRV_LOG_DEBUG_ALL},
         {TRV_LOG_DEBUG_ALL, TRV_LOG_INFO, TRV_LOG_WARN, TRV_LOG_ERR,
          TRV_LOG_EMERG}},
    };

    for (const Case &c : cases) {
        // Sized once and not grown later, because the chain links the elements by address.
        std::vector<trv_log_t> logs(c.inserted.size());
        std::vector<Lines> tags(c.inserted.size());

        for (size_t i = 0; i < logs.size(); i++) {
            capture_log(&logs[i], c.inserted[i], &tags[i]);
        }

        trv_log_t *head = &logs[0];

        for (size_t i = 1; i < logs.size(); i++) {
            // The chain runs from the most verbose level to the most severe. When the new log
            // belongs in front, the contents are exchanged instead of the pointers: with WARN at
            // the head and INFO inserted, logs[0] ends up holding INFO and logs[1] WARN.
            trv_log_insert(head, &logs[i]);
            ASSERT_EQ(head, &logs[0]);
        }

        std::vector<trv_uint_t> chain;
        // The limit of 10 ends the walk if a wrong insert has linked the chain into a loop.
        for (trv_log_t *l = head; l && chain.size() < 10; l = l->next) {
            chain.push_back(l->log_level);
        }

        EXPECT_EQ(chain, c.chain);
    }
}

TEST_F(LogTest, InsertPutsEqualLevelsAfterTheExistingOnes)
{
    Lines a, b, c;
    trv_log_t la, lb, lc;

    capture_log(&la, TRV_LOG_WARN, &a);
    capture_log(&lb, TRV_LOG_WARN, &b);
    capture_log(&lc, TRV_LOG_ERR, &c);

    // ERR goes in first so that the second WARN has to find its place between two existing logs.
    // No contents move here, which is why the nodes can be checked by address.
    trv_log_insert(&la, &lc);
    trv_log_insert(&la, &lb);

    EXPECT_EQ(la.next, &lb);
    EXPECT_EQ(lb.next, &lc);
    EXPECT_EQ(lc.next, nullptr);
}

TEST_F(LogTest, MessagesReachOnlyTargetsOfTheirLevel)
{
    Lines warn_lines, info_lines;
    trv_log_t head, info;

    capture_log(&head, TRV_LOG_WARN, &warn_lines);
    capture_log(&info, TRV_LOG_INFO, &info_lines);

    // After this call the names no longer match the contents: head holds the info target and info
    // holds the warn target.
    trv_log_insert(&head, &info);
    ASSERT_EQ(head.log_level, (trv_uint_t) TRV_LOG_INFO);

    trv_log_error(TRV_LOG_WARN, &head, 0, "to both");
    trv_log_error(TRV_LOG_NOTICE, &head, 0, "info only");

    EXPECT_EQ(warn_lines.size(), 1u);
    ASSERT_EQ(info_lines.size(), 2u);
    EXPECT_NE(info_lines[1].find("info only"), std::string::npos);
}

TEST_F(LogTest, DebugConnectionHeadTakesEveryTarget)
{
    Lines first, second;
    trv_log_t head, next;

    capture_log(&head, TRV_LOG_ERR | TRV_LOG_DEBUG_CONNECTION, &first);
    capture_log(&next, TRV_LOG_ERR, &second);
    head.next = &next;

    // INFO is less severe than the ERR level of both targets, so it is the flag on the head that
    // admits the line, and it does so for the second target as well, which lacks the flag.
    trv_log_error_core(TRV_LOG_INFO, &head, 0, "everywhere");

    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 1u);
}

/*
 * Standard error pointed at a file for the scope of a test, so the console
 * copy can be read back.
 */
class StderrCapture {
  public:
    explicit StderrCapture(const std::string &path) : path_(path)
    {
        // The old handle is saved before it is replaced. If the file cannot be opened standard
        // error stays as it was, so a test has to check ok() first.
        saved_ = GetStdHandle(STD_ERROR_HANDLE);
        fd_ = trv_open_file((u_char *) path_.c_str(), TRV_FILE_RDWR,
                            TRV_FILE_TRUNCATE, TRV_FILE_DEFAULT_ACCESS);
        if (fd_ != TRV_INVALID_FILE) {
            SetStdHandle(STD_ERROR_HANDLE, fd_);
        }
    }

    ~StderrCapture()
    {
        // The old handle goes back before the file is closed, so standard error never refers to a
        // closed handle.
        SetStdHandle(STD_ERROR_HANDLE, saved_);
        if (fd_ != TRV_INVALID_FILE) {
            CloseHandle(fd_);
        }
        (void) trv_delete_file((u_char *) path_.c_str());
    }

    bool ok() const
    {
        return fd_ != TRV_INVALID_FILE;
    }

    trv_fd_t fd() const
    {
        return fd_;
    }

    // Reads through a separate stream opened by path, so it works while the capture is still
    // active. Binary mode keeps CR LF as written, and a file that cannot be opened reads as empty.
    std::string text() const
    {
        std::string out;
        FILE *f = fopen(path_.c_str(), "rb");
        if (f == nullptr) {
            return out;
        }
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
            out.append(buf, n);
        }
        fclose(f);
        return out;
    }

  private:
    std::string path_;
    HANDLE saved_;
    trv_fd_t fd_;
};

std::string
temp_path(const char *name)
{
    // The process id keeps test processes running side by side from sharing a file; within one
    // process each test passes its own name.
    return std::string(TEST_BINARY_DIR) + "/" + name + "." +
           std::to_string(getpid());
}

TEST_F(LogTest, WarningsAreCopiedToTheConsoleUntilHandOver)
{
    StderrCapture console(temp_path("log_console"));
    ASSERT_TRUE(console.ok());

    Lines lines;
    trv_log_t log;

    capture_log(&log, TRV_LOG_INFO, &lines);

    trv_use_stderr = 1;

    // All five messages reach the log, but the console gets only three: NOTICE is below the
    // severity that is copied, and the last EMERG comes after the flag is cleared.
    trv_log_error(TRV_LOG_WARN, &log, 0, "first %s", "warning");
    trv_log_error(TRV_LOG_NOTICE, &log, 0, "not copied");
    trv_log_error(TRV_LOG_EMERG, &log, ERROR_PATH_NOT_FOUND, "bad");
    trv_log_error(TRV_LOG_CRIT, &log, 0, "caf\xc3\xa9");

    trv_use_stderr = 0;

    trv_log_error(TRV_LOG_EMERG, &log, 0, "after hand-over");

    /* the console gets its own code page (437: e acute is 0x82) */
    EXPECT_EQ(console.text(),
              "vesk: [warn] first warning\r\n"
              "vesk: [emerg] bad (3: The system cannot find the path "
              "specified)\r\n"
              "vesk: [crit] caf\x82\r\n");

    /* the log itself keeps the text unconverted */
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[3].find("caf\xc3\xa9\r\n"), std::string::npos);
}

TEST_F(LogTest, NoSecondConsoleCopyWhenALogWritesToStderr)
{
    StderrCapture console(temp_path("log_stderr"));
    ASSERT_TRUE(console.ok());

    trv_open_file_t file;
    trv_log_t log;

    trv_memzero(&file, sizeof(file));
    trv_memzero(&log, sizeof(log));
    // The log's file and the standard error handle are the same, so with the flag set a console
    // copy would put the message into the file twice.
    file.fd = console.fd();
    log.file = &file;
    log.log_level = TRV_LOG_ERR;

    trv_use_stderr = 1;
    trv_log_error(TRV_LOG_ERR, &log, 0, "once");
    trv_use_stderr = 0;

    std::string text = console.text();

    /* the full line once, without the console form */
    EXPECT_EQ(text.find("vesk:"), std::string::npos) << text;
    EXPECT_NE(text.find(" [error] "), std::string::npos) << text;
    EXPECT_TRUE(ends_with_crlf(text));
    // The first and the last match being at the same place means a single occurrence.
    EXPECT_EQ(text.find("once"), text.rfind("once"));
}

TEST_F(LogTest, StderrLineAndItsLimit)
{
    StderrCapture console(temp_path("log_stderr_fn"));
    ASSERT_TRUE(console.ok());

    std::string fill(3000, 'b');

    // The error code comes first, and 0 leaves the error part out, as the second call shows.
    trv_log_stderr(ERROR_FILE_NOT_FOUND, "cannot open \"%s\"", "x");
    trv_log_stderr(0, "%s", fill.c_str());

    std::string text = console.text();
    std::string first =
        "vesk: cannot open \"x\" (2: The system cannot find the file "
        "specified)\r\n";

    // Fatal on mismatch, because the second line is found by skipping exactly this many bytes.
    ASSERT_EQ(text.substr(0, first.size()), first);

    std::string second = text.substr(first.size());
    // The limit counts the whole line, including the "vesk: " prefix and the line ending.
    EXPECT_EQ(second.size(), (size_t) TRV_MAX_ERROR_STR);
    EXPECT_EQ(second.substr(0, 7), "vesk: b");
    EXPECT_TRUE(ends_with_crlf(second));
}

/* The error_log directive's argument parser on a small cycle of its own. */
class SetLogTest : public LogTest {
  protected:
    void SetUp() override
    {
        LogTest::SetUp();

        // Complaints of the parser go to this separate log, so they do not mix with the chain
        // being built in cycle_.new_log.
        capture_log(&errors_log_, TRV_LOG_DEBUG, &errors_);

        pool_ = trv_create_pool(4096, &errors_log_);
        ASSERT_NE(pool_, nullptr);

        trv_memzero(&cycle_, sizeof(cycle_));
        cycle_.pool = pool_;
        cycle_.log = &errors_log_;
        // The two prefixes differ so that the tests can tell which one a relative log name is
        // joined to: "a.log" becomes "/prefix/a.log".
        trv_str_set(&cycle_.prefix, "/prefix/");
        trv_str_set(&cycle_.conf_prefix, "/prefix/conf/");
        trv_str_set(&cycle_.error_log, "logs/error.log");
        // Has to exist before a directive runs, since targets that name the same file share one
        // entry.
        ASSERT_EQ(trv_list_init(&cycle_.open_files, pool_, 4,
                                sizeof(trv_open_file_t)),
                  TRV_OK);

        trv_memzero(&cf_, sizeof(cf_));
        cf_.cycle = &cycle_;
        cf_.pool = pool_;
        cf_.log = &errors_log_;
    }

    void TearDown() override
    {
        trv_destroy_pool(pool_);
        LogTest::TearDown();
    }

    /* runs "error_log WORDS..." into the cycle's chain */
    char *directive(std::vector<const char *> words)
    {
        cf_.args = trv_array_create(pool_, 4, sizeof(trv_str_t));
        if (cf_.args == nullptr) {
            return TRV_CONF_ERROR;
        }

        // The vector was passed by value, so the caller's list stays unchanged. Position 0 holds
        // the directive's own name, as in a parsed configuration line.
        words.insert(words.begin(), "error_log");

        for (const char *w : words) {
            trv_str_t *v = (trv_str_t *) trv_array_push(cf_.args);
            v->len = strlen(w);
            // Points at the caller's text without copying it; the tests pass string literals,
            // which last for the whole program.
            v->data = (u_char *) w;
        }

        // The head is embedded in the cycle, so the first directive fills it in place and later
        // ones are inserted behind or exchanged with it.
        trv_log_t *head = &cycle_.new_log;
        return trv_log_set_log(&cf_, &head);
    }

    std::string last_error() const
    {
        if (errors_.empty()) {
            return "";
        }

        const std::string &line = errors_.back();
        // The first ": " after the level ends the process and thread ids, and the message starts 2
        // bytes later. Taking off those 2 and the 2 of CR LF gives the length size - msg - 4.
        size_t at = line.find(" [emerg] ");
        size_t msg = line.find(": ", at);
        return line.substr(msg + 2, line.size() - msg - 4);
    }

    std::string file_name(trv_log_t *log) const
    {
        // Only for a log that has a file; a log with just a writer has none.
        return std::string((char *) log->file->name.data, log->file->name.len);
    }

    Lines errors_;
    trv_log_t errors_log_;
    trv_pool_t *pool_ = nullptr;
    trv_cycle_t cycle_;
    trv_conf_t cf_;
};

TEST_F(SetLogTest, Levels)
{
    // The level is compared only when no error is expected, so it is 0 in the failing cases.
    // Without a level word ERR applies, and several debug words are combined bit by bit. Mixing
    // kinds is refused with a message that depends on the order: "info" after "debug_http" is a
    // duplicate, while "debug_http" after "info" is invalid.
    struct Case {
        std::vector<const char *> words;
        trv_uint_t level;
        const char *error;
    };

    const Case cases[] = {
        {{"a.log"}, TRV_LOG_ERR, nullptr},
        {{"a.log", "info"}, TRV_LOG_INFO, nullptr},
        {{"a.log", "emerg"}, TRV_LOG_EMERG, nullptr},
        {{"a.log", "debug"}, TRV_LOG_DEBUG_ALL, nullptr},
        {{"a.log", "debug_http"}, TRV_LOG_DEBUG_HTTP, nullptr},
        {{"a.log", "debug_core", "debug_stream"},
         TRV_LOG_DEBUG_CORE | TRV_LOG_DEBUG_STREAM,
         nullptr},
        {{"a.log", "warn", "error"}, 0, "duplicate log level \"error\""},
        {{"a.log", "debug_http", "info"}, 0, "duplicate log level \"info\""},
        {{"a.log", "info", "debug_http"},
         0,
         "invalid log level \"debug_http\""},
        {{"a.log", "loud"}, 0, "invalid log level \"loud\""},
        {{"memory:32m"}, 0, "vesk was built without debug support"},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.words.back());

        // An empty head makes each case configure it afresh; otherwise the second case would add
        // another log to the chain.
        trv_memzero(&cycle_.new_log, sizeof(trv_log_t));
        errors_.clear();

        char *rc = directive(c.words);

        if (c.error) {
            EXPECT_EQ(rc, TRV_CONF_ERROR);
            EXPECT_EQ(last_error(), c.error);
            continue;
        }

        EXPECT_EQ(rc, TRV_CONF_OK);
        EXPECT_TRUE(errors_.empty());
        EXPECT_EQ(cycle_.new_log.log_level, c.level);
        EXPECT_EQ(file_name(&cycle_.new_log), "/prefix/a.log");
        EXPECT_EQ(cycle_.new_log.next, nullptr);
    }
}

TEST_F(SetLogTest, TwoFilesAtWarnAndInfo)
{
    // This directive fills the head, and the next one is more verbose, so the contents change
    // places while the address of the head stays the same.
    ASSERT_EQ(directive({"warn.log", "warn"}), TRV_CONF_OK);
    ASSERT_EQ(directive({"info.log", "info"}), TRV_CONF_OK);

    /* the info log became the head; the warn log follows */
    trv_log_t *head = &cycle_.new_log;
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(head->log_level, (trv_uint_t) TRV_LOG_INFO);
    EXPECT_EQ(file_name(head), "/prefix/info.log");
    EXPECT_EQ(head->next->log_level, (trv_uint_t) TRV_LOG_WARN);
    EXPECT_EQ(file_name(head->next), "/prefix/warn.log");
    EXPECT_EQ(head->next->next, nullptr);

    /* one open-file entry per name, shared by repeated targets */
    ASSERT_EQ(directive({"warn.log", "error"}), TRV_CONF_OK);
    // The third log, at ERR, sorts after the one at WARN. Comparing the pointers shows one shared
    // entry, not two entries with the same name.
    EXPECT_EQ(head->next->next->file, head->next->file);
}

TEST_F(SetLogTest, StderrTarget)
{
    ASSERT_EQ(directive({"stderr", "notice"}), TRV_CONF_OK);

    // trv_log_redirect_stderr() consults this flag and leaves standard error alone when it is set.
    EXPECT_EQ(cycle_.log_use_stderr, 1u);
    EXPECT_EQ(cycle_.new_log.file->name.len, 0u);
    EXPECT_EQ(cycle_.new_log.file->fd, trv_stderr);
}

TEST_F(SetLogTest, OpenDefaultAddsAFileLogOnlyWhenNoneHasAFile)
{
    /* an unconfigured head becomes the default file log */
    ASSERT_EQ(trv_log_open_default(&cycle_), TRV_OK);
    EXPECT_EQ(cycle_.new_log.log_level, (trv_uint_t) TRV_LOG_ERR);
    EXPECT_EQ(file_name(&cycle_.new_log), "/prefix/logs/error.log");

    /* a chain with a file is left alone */
    ASSERT_EQ(trv_log_open_default(&cycle_), TRV_OK);
    EXPECT_EQ(cycle_.new_log.next, nullptr);

    /* a chain of writers only (syslog targets) gets a file log added */
    Lines lines;
    // This zeroes the head, which drops the file set by the first call and leaves a chain with a
    // writer only.
    capture_log(&cycle_.new_log, TRV_LOG_INFO, &lines);

    ASSERT_EQ(trv_log_open_default(&cycle_), TRV_OK);
    EXPECT_EQ(cycle_.new_log.log_level, (trv_uint_t) TRV_LOG_INFO);
    ASSERT_NE(cycle_.new_log.next, nullptr);
    // ERR is less verbose than the writer's INFO, so the added log goes behind it and the head
    // stays untouched.
    EXPECT_EQ(cycle_.new_log.next->log_level, (trv_uint_t) TRV_LOG_ERR);
    EXPECT_EQ(file_name(cycle_.new_log.next), "/prefix/logs/error.log");
    EXPECT_EQ(trv_log_get_file_log(&cycle_.new_log), cycle_.new_log.next);
}

TEST_F(SetLogTest, RedirectStderrToTheFirstFileLog)
{
    StderrCapture console(temp_path("log_redirect"));
    ASSERT_TRUE(console.ok());

    // Any open file other than the capture will do, since only the handles are compared.
    trv_fd_t fd =
        trv_open_file((u_char *) "/dev/null", TRV_FILE_APPEND,
                      TRV_FILE_CREATE_OR_OPEN, TRV_FILE_DEFAULT_ACCESS);
    ASSERT_NE(fd, TRV_INVALID_FILE);

    Lines lines;
    trv_open_file_t file;
    trv_log_t writer_log, file_log;

    trv_memzero(&file, sizeof(file));
    file.fd = fd;
    capture_log(&writer_log, TRV_LOG_INFO, &lines);
    trv_memzero(&file_log, sizeof(file_log));
    file_log.log_level = TRV_LOG_ERR;
    file_log.file = &file;
    // The first log has no file, so the search for a file log has to go on to the second.
    writer_log.next = &file_log;
    cycle_.log = &writer_log;

    /* an error_log to stderr keeps standard error where it is */
    cycle_.log_use_stderr = 1;
    EXPECT_EQ(trv_log_redirect_stderr(&cycle_), TRV_OK);
    EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), console.fd());

    cycle_.log_use_stderr = 0;
    EXPECT_EQ(trv_log_redirect_stderr(&cycle_), TRV_OK);
    EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), fd);

    // Standard error is moved off this file before it is closed; the capture's destructor then
    // restores the original handle.
    SetStdHandle(STD_ERROR_HANDLE, console.fd());
    CloseHandle(fd);
}

} // namespace
