/* Host headers first: the Windows layer renames a few of their names. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_log_format.h"

/*
 * The access-log format language on its own: compiling with a stand-in
 * protocol (its variables and one built-in), the three escape modes,
 * bounded writing, gzip members, buffered lines and the once-a-minute
 * report of write failures.
 */

namespace {

// The extra newline separates entries in the one string that holds them all, so a test can search
// everything logged so far with a single find().
void
capture_writer(trv_log_t *log, trv_uint_t, u_char *buf, size_t len)
{
    static_cast<std::string *>(log->wdata)->append((char *) buf, len);
    static_cast<std::string *>(log->wdata)->append("\n");
}

/* the stand-in protocol: variables by name, values per "request" */
std::vector<std::string> g_names;
// Read each time a variable is evaluated, not at compile time, so a test may fill it before or
// after compiling. A name without an entry here is a variable that is not found.
std::map<std::string, std::string> g_values;
// One slot per position in g_names, with no bound check on the index, so a single test must stay
// within 16 distinct variable names.
trv_variable_value_t g_slots[16];

// Gives a repeated name its old index and a new name the next one: in LinesByMode "q" gets 0,
// "missing" 1 and "empty" 2. The name "bad" fails without logging anything, which is why
// CompileErrors expects no message for it.
trv_int_t
test_variable_index(trv_conf_t *, trv_str_t *name)
{
    std::string n((char *) name->data, name->len);
    if (n == "bad") {
        return TRV_ERROR;
    }
    for (size_t i = 0; i < g_names.size(); i++) {
        if (g_names[i] == n) {
            return (trv_int_t) i;
        }
    }
    g_names.push_back(n);
    return (trv_int_t) g_names.size() - 1;
}

// The slot is cleared first because it is reused by later lookups of the same index. The data
// pointer goes straight into the string held by g_values, so that entry must not change while the
// line is being built.
trv_variable_value_t *
test_get_variable(void *, trv_uint_t index)
{
    trv_variable_value_t *v = &g_slots[index];
    trv_memzero(v, sizeof(*v));
    auto it = g_values.find(g_names[index]);
    if (it == g_values.end()) {
        v->not_found = 1;
        return v;
    }
    // An empty string still counts as found, with length 0. That keeps "[$empty]" as "[]" while a
    // missing name in the default mode gives "[-]".
    v->valid = 1;
    v->len = it->second.size();
    v->data = (u_char *) it->second.data();
    return v;
}

u_char *
test_builtin(trv_log_ctx_t *, u_char *buf, u_char *end, trv_log_op_t *op)
{
    // The table entry declares 5 bytes but only 2 are written, so a built-in may use less than it
    // reserves. Too little room is answered with NULL, not with a partial value.
    if ((size_t) (end - buf) < op->len) {
        return NULL;
    }
    return trv_cpymem(buf, "BI", 2);
}

// The entry with the null name ends the table.
trv_log_var_t g_vars[] = {{trv_string("builtin"), 5, test_builtin},
                          {trv_null_string, 0, NULL}};

std::string
read_text(const std::string &name)
{
    std::ifstream f(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f),
                       std::istreambuf_iterator<char>());
}

class LogFormat : public ::testing::Test {
  protected:
    void SetUp() override
    {
        trv_time_init();
        // Set by hand only when still zero, and before the pool is created below.
        if (trv_pagesize == 0) {
            trv_pagesize = 4096;
        }

        // The log must be complete before the pool is created, because the pool is handed a
        // pointer to it.
        trv_memzero(&log_, sizeof(trv_log_t));
        log_.log_level = TRV_LOG_INFO;
        log_.writer = capture_writer;
        log_.wdata = &logged_;

        pool_ = trv_create_pool(16384, &log_);
        ASSERT_NE(pool_, nullptr);

        cycle_ = trv_pcalloc_type<trv_cycle_t>(pool_);
        cycle_->pool = pool_;
        cycle_->log = &log_;
        // A copy of the structure, not a second pointer to log_; both write into logged_ because
        // wdata is copied along.
        cycle_->new_log = log_;

        trv_memzero(&cf_, sizeof(trv_conf_t));
        cf_.args = trv_array_create(pool_, 5, sizeof(trv_str_t));
        cf_.cycle = cycle_;
        cf_.pool = pool_;
        cf_.temp_pool = pool_;
        cf_.log = &log_;

        trv_memzero(&conf_file_, sizeof(trv_conf_file_t));
        // No configuration file is opened; descriptor, name and line are plain values filled in by
        // hand.
        conf_file_.file.fd = (trv_fd_t) 1;
        conf_file_.file.name.data = (u_char *) "t.conf";
        conf_file_.file.name.len = 6;
        conf_file_.line = 1;
        cf_.conf_file = &conf_file_;

        // These are globals that outlive the fixture, so they are emptied to let each test number
        // its variables from 0.
        g_names.clear();
        g_values.clear();

        // mkdtemp() replaces the X characters in place, so this has to be a writable array, and
        // dir_ is taken from it only after the call.
        char tmpl[] = "/tmp/trv_logfmt_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }

    void TearDown() override
    {
        trv_destroy_pool(pool_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    /* compiles the strings; null on success, else what was logged */
    trv_array_t *compile(const std::vector<std::string> &args)
    {
        trv_array_t *a = trv_array_create(pool_, 4, sizeof(trv_str_t));
        for (const std::string &s : args) {
            // Each string is copied into the pool with its terminating zero, so what the compiler
            // sees lasts until TearDown and not just as long as the caller's temporary vector.
            trv_str_t *v = (trv_str_t *) trv_array_push(a);
            v->len = s.size();
            v->data = (u_char *) trv_pnalloc(pool_, s.size() + 1);
            memcpy(v->data, s.c_str(), s.size() + 1);
        }

        trv_log_compile_t lc;
        lc.cf = &cf_;
        lc.vars = g_vars;
        lc.variable_index = test_variable_index;
        lc.flushes = trv_array_create(pool_, 4, sizeof(uintptr_t));
        lc.ops = trv_array_create(pool_, 16, sizeof(trv_log_op_t));

        // A null result means the format was refused, with any message left in logged_. Success
        // returns the operations, even for a format such as "escape=json" alone, which yields an
        // empty line.
        if (trv_log_compile_format(&lc, a, 0) != TRV_CONF_OK) {
            return nullptr;
        }
        return lc.ops;
    }

    /* builds one line the way the handlers do: measure, then write */
    std::string line(trv_array_t *ops)
    {
        trv_log_ctx_t ctx{nullptr, test_get_variable, &log_};
        // The measured length is an upper bound, as a built-in may write less than it declared, so
        // the string is cut to the returned end pointer below. A null pointer fails the test and
        // gives an empty line.
        size_t len = trv_log_line_length(&ctx, ops);
        std::string out(len, '\0');
        u_char *start = (u_char *) out.data();
        u_char *p = trv_log_run_ops(&ctx, ops, start, start + len);
        EXPECT_NE(p, nullptr);
        out.resize(p ? p - start : 0);
        return out;
    }

    trv_log_t log_;
    std::string logged_;
    trv_pool_t *pool_ = nullptr;
    trv_cycle_t *cycle_ = nullptr;
    trv_conf_t cf_;
    trv_conf_file_t conf_file_;
    std::string dir_;
};

TEST_F(LogFormat, EscapeModes)
{
    // In the default mode an escaped byte grows to four characters: a"b\c goes from 5 bytes to
    // 1+4+1+4+1 = 11. JSON uses two-character forms where it has them, so the same text becomes 7,
    // and it passes 0x7f and higher bytes through unchanged.
    struct {
        std::string in;
        trv_uint_t mode;
        std::string out;
    } cases[] = {
        {"plain text", TRV_LOG_ESCAPE_DEFAULT, "plain text"},
        {"a\"b\\c", TRV_LOG_ESCAPE_DEFAULT, "a\\x22b\\x5Cc"},
        {std::string("\x01\x1f\x7f\x80\xff", 5), TRV_LOG_ESCAPE_DEFAULT,
         "\\x01\\x1F\\x7F\\x80\\xFF"},
        {"\r\n", TRV_LOG_ESCAPE_DEFAULT, "\\x0D\\x0A"},
        {"a\"b\\c", TRV_LOG_ESCAPE_JSON, "a\\\"b\\\\c"},
        {"\b\t\n\f\r\x01", TRV_LOG_ESCAPE_JSON, "\\b\\t\\n\\f\\r\\u0001"},
        {"\x7f\xc3\xa9", TRV_LOG_ESCAPE_JSON, "\x7f\xc3\xa9"},
        {"a\"\n\xff", TRV_LOG_ESCAPE_NONE, "a\"\n\xff"},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.in + " mode " + std::to_string(c.mode));
        // The result is the whole output size, not the number of extra bytes. trv_log_escape()
        // takes no end pointer, so its buffer must be sized with this call first, in the same
        // mode.
        size_t len =
            trv_log_escape_length((u_char *) c.in.data(), c.in.size(), c.mode);
        EXPECT_EQ(len, c.out.size());
        std::string out(len, '\0');
        u_char *p = trv_log_escape((u_char *) out.data(),
                                   (u_char *) c.in.data(), c.in.size(), c.mode);
        EXPECT_EQ((size_t) (p - (u_char *) out.data()), len);
        EXPECT_EQ(out, c.out);
    }
}

TEST_F(LogFormat, LinesByMode)
{
    g_values["q"] = "say \"hi\"";
    g_values["empty"] = "";

    struct {
        std::vector<std::string> format;
        std::string line;
    } cases[] = {
        /* missing: "-" by default, nothing otherwise; empty: nothing */
        {{"[$q] [$missing] [$empty]"}, "[say \\x22hi\\x22] [-] []"},
        {{"escape=json", "{\"q\":\"$q\",\"m\":\"$missing\",\"e\":\"$empty\"}"},
         "{\"q\":\"say \\\"hi\\\"\",\"m\":\"\",\"e\":\"\"}"},
        {{"escape=none", "$q|$missing|$empty"}, "say \"hi\"||"},
        {{"escape=default", "${q}x"}, "say \\x22hi\\x22x"},
        /* strings join with nothing between; long literals are copied */
        {{"$q", "$q"}, "say \\x22hi\\x22say \\x22hi\\x22"},
        {{"a literal longer than eight bytes"},
         "a literal longer than eight bytes"},
        {{"<$builtin>"}, "<BI>"},
        {{"escape=json"}, ""},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.format.back());
        trv_array_t *ops = compile(c.format);
        ASSERT_NE(ops, nullptr) << logged_;
        EXPECT_EQ(line(ops), c.line);
    }
}

TEST_F(LogFormat, CompileErrors)
{
    // In "${a-b}" the name stops at the hyphen, where the closing bracket was due, so the message
    // names only "a". The empty message for "$bad" matches any log, leaving the null result as the
    // real check there.
    struct {
        std::string format;
        std::string message;
    } cases[] = {
        {"abc$", "invalid parameter \"$\""},
        {"x${", "invalid parameter \"${\""},
        {"${}", "invalid parameter \"${}\""},
        {"${a-b}", "the closing bracket in \"a\" variable is missing"},
        {"${abc", "the closing bracket in \"abc\" variable is missing"},
        {"$bad", ""},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.format);
        // Without this a message from an earlier case could satisfy the search.
        logged_.clear();
        EXPECT_EQ(compile({c.format}), nullptr);
        EXPECT_NE(logged_.find(c.message), std::string::npos) << logged_;
    }

    logged_.clear();
    EXPECT_EQ(compile({"escape=xml", "$q"}), nullptr);
    EXPECT_NE(logged_.find("unknown log format escaping \"xml\""),
              std::string::npos);
}

TEST_F(LogFormat, PieceThatDoesNotFitIsRefused)
{
    // "ab" takes 2 of the 8 bytes, and the ten digits do not fit in the remaining 6. The
    // operations are run directly because line() would measure first and never run short.
    g_values["q"] = "0123456789";
    trv_array_t *ops = compile({"ab$q"});
    ASSERT_NE(ops, nullptr);

    trv_log_ctx_t ctx{nullptr, test_get_variable, &log_};
    u_char buf[8];
    EXPECT_EQ(trv_log_run_ops(&ctx, ops, buf, buf + sizeof(buf)), nullptr);
    EXPECT_NE(logged_.find("no buffer space in log script copy"),
              std::string::npos);
}

TEST_F(LogFormat, GzipMembersConcatenate)
{
    std::string name = dir_ + "/g.log.gz";
    trv_fd_t fd =
        trv_open_file((u_char *) name.c_str(), TRV_FILE_APPEND,
                      TRV_FILE_CREATE_OR_OPEN, TRV_FILE_DEFAULT_ACCESS);
    ASSERT_NE(fd, TRV_INVALID_FILE);

    std::string a = "first line\r\n";
    std::string b(100000, 'x');
    b += "\r\n";

    // The return value counts the input bytes taken, 12 here and 100002 below, not the compressed
    // bytes that reached the file.
    EXPECT_EQ(trv_log_gzip(fd, (u_char *) a.data(), a.size(), 1, &log_),
              (ssize_t) a.size());
    EXPECT_EQ(trv_log_gzip(fd, (u_char *) b.data(), b.size(), 9, &log_),
              (ssize_t) b.size());
    trv_close_file(fd);

    std::string cmd = "gzip -dc '" + name + "' > '" + dir_ + "/plain'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(read_text(dir_ + "/plain"), a + b);
}

TEST_F(LogFormat, BufferedLinesKeepTheirOrder)
{
    g_values["q"] = "v";
    trv_array_t *ops = compile({"line $q"});
    // 40 characters, or 42 with CR LF, against a buffer of 32.
    trv_array_t *big = compile({"a long line that does not fit the buffer"});
    ASSERT_NE(ops, nullptr);
    ASSERT_NE(big, nullptr);

    std::string name = dir_ + "/b.log";
    trv_open_file_t file;
    trv_memzero(&file, sizeof(file));
    file.name.data = (u_char *) name.c_str();
    file.name.len = name.size();
    file.fd = trv_open_file((u_char *) name.c_str(), TRV_FILE_APPEND,
                            TRV_FILE_CREATE_OR_OPEN, TRV_FILE_DEFAULT_ACCESS);
    ASSERT_NE(file.fd, TRV_INVALID_FILE);

    trv_str_t conf_name = trv_string("b.log");
    ASSERT_EQ(trv_log_set_buffer(&cf_, &file, 32, 0, 0, &conf_name),
              TRV_CONF_OK);
    /* a second log of the file must agree */
    EXPECT_EQ(trv_log_set_buffer(&cf_, &file, 32, 0, 0, &conf_name),
              TRV_CONF_OK);
    // The refused call must leave the 32-byte buffer in place: with 64 the fifth line below would
    // still fit, and nothing would be written yet.
    EXPECT_EQ(trv_log_set_buffer(&cf_, &file, 64, 0, 0, &conf_name),
              TRV_CONF_ERROR);
    EXPECT_NE(logged_.find("access_log \"b.log\" already defined with "
                           "conflicting parameters"),
              std::string::npos);

    trv_log_ctx_t ctx{nullptr, test_get_variable, &log_};
    trv_log_write_state_t st{0, 0};

    /* "line v" + CR LF is 8 bytes: four fill the 32 */
    for (int i = 0; i < 4; i++) {
        // The caller adds the 2 bytes for the line ending, since the measured length covers only
        // the format itself.
        EXPECT_EQ(trv_log_buffer_line(&ctx, &file, ops,
                                      trv_log_line_length(&ctx, ops) + 2, &st),
                  TRV_OK);
    }
    EXPECT_EQ(read_text(name), "");

    /* the fifth writes the four out first */
    EXPECT_EQ(trv_log_buffer_line(&ctx, &file, ops,
                                  trv_log_line_length(&ctx, ops) + 2, &st),
              TRV_OK);
    EXPECT_EQ(read_text(name).size(), 4 * 8u);

    /* longer than the buffer: what is buffered goes first */
    EXPECT_EQ(trv_log_buffer_line(&ctx, &file, big,
                                  trv_log_line_length(&ctx, big) + 2, &st),
              TRV_DECLINED);
    // The fifth line has now been pushed out, making 40 bytes. TRV_DECLINED means the long line
    // was not stored, so writing it would be up to the caller, and it does not appear in the file
    // afterwards.
    EXPECT_EQ(read_text(name).size(), 5 * 8u);

    EXPECT_EQ(trv_log_buffer_line(&ctx, &file, ops,
                                  trv_log_line_length(&ctx, ops) + 2, &st),
              TRV_OK);
    // The sixth line sits in the buffer until this flush.
    trv_log_flush(&file, &log_);
    std::string six;
    for (int i = 0; i < 6; i++) {
        six += "line v\r\n";
    }
    EXPECT_EQ(read_text(name), six);

    trv_close_file(file.fd);
}

TEST_F(LogFormat, WriteFailuresAreReportedOnceAMinute)
{
    trv_log_write_state_t st{0, 0};
    time_t now = trv_time();

    trv_log_write_failed(&st, "/dev/full", -1, 10, TRV_ENOSPC, &log_);
    trv_log_write_failed(&st, "/dev/full", -1, 10, TRV_ENOSPC, &log_);
    trv_log_write_failed(&st, "/dev/full", 3, 10, 0, &log_);

    // The time comes from the cached clock, which has not been moved since now was read.
    EXPECT_EQ(st.disk_full_time, now);

    size_t n = 0;
    // Stepping one byte past each match lets the next search find a later one. Of the three
    // failures only the first is logged, so the limit covers both failed and incomplete writes.
    for (size_t pos = 0; (pos = logged_.find("WriteFile() to \"/dev/full\"",
                                             pos)) != std::string::npos;
         pos++) {
        n++;
    }
    EXPECT_EQ(n, 1u) << logged_;

    ((trv_time_t *) trv_cached_time)->sec += 60;
    // With the cached clock 60 seconds further on, the same state lets a report through again.
    trv_log_write_failed(&st, "/dev/full", 3, 10, 0, &log_);
    EXPECT_NE(logged_.find("WriteFile() to \"/dev/full\" was incomplete: 3 of "
                           "10"),
              std::string::npos)
        << logged_;
}

} // namespace
