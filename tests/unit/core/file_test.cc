/* Host headers first: the Windows layer renames a few of their names. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "trv_config.h"
#include "trv_core.h"

/*
 * Full names, configured paths with hashed levels, numbered temporary
 * files, moving into place, copying and walking trees.
 */

namespace {

// Log writer that set-up hangs on log_. It finds the test's string through wdata and adds each
// record with a newline, so logged() can search the text. The level argument is ignored: tests
// look for tags such as [warn] in the record itself.
void
capture_writer(trv_log_t *log, trv_uint_t, u_char *buf, size_t len)
{
    static_cast<std::string *>(log->wdata)->append((char *) buf, len);
    static_cast<std::string *>(log->wdata)->append("\n");
}

// Goes by the length and not by a terminator, so tests that need the zero byte after the name
// check data[len] separately.
std::string
str(const trv_str_t &s)
{
    return std::string((const char *) s.data, s.len);
}

// A file that cannot be opened reads as an empty string. To tell a missing file from an empty one,
// use exists().
std::string
read_text(const std::string &name)
{
    std::ifstream f(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f),
                       std::istreambuf_iterator<char>());
}

// Replaces any old content. The stream is a temporary, so the file is closed by the end of the
// statement and the server code called next sees all of the text.
void
write_text(const std::string &name, const std::string &text)
{
    std::ofstream(name, std::ios::binary) << text;
}

// Takes a host name, built on dir_. Links are followed, so a link whose target is gone counts as
// missing.
bool
exists(const std::string &name)
{
    return access(name.c_str(), F_OK) == 0;
}

bool
is_dir(const std::string &name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives -1 when the name cannot be looked up, which matches none of the fixed times that the tests
// set.
time_t
mtime(const std::string &name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// Gives each test a fresh directory known by two names: dir_ for the host's own calls and win_,
// the same with "C:" in front, for names given to the server code. Around it stand a pool, a log
// kept in memory and a hand-built cycle and configuration with just the fields filled in that
// these tests need. Process-wide values are saved first and put back afterwards, so the order of
// the tests does not matter.
class FileTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        trv_time_init();

        saved_pagesize_ = trv_pagesize;
        // A size that is already set is kept; 4096 is used only when nothing has set one so far.
        if (trv_pagesize == 0) {
            trv_pagesize = 4096;
        }

        saved_use_stderr_ = trv_use_stderr;
        trv_use_stderr = 0;

        // Both are shared by the whole process. Tests overwrite them to get file names they can
        // predict, so the old values must be kept for TearDown.
        saved_number_ = *trv_temp_number;
        saved_random_ = trv_random_number;

        trv_memzero(&log_, sizeof(trv_log_t));
        // The level has to let warnings and errors through, since tests look for [warn], [crit],
        // [alert] and [emerg] in the gathered text.
        log_.log_level = TRV_LOG_INFO;
        log_.writer = capture_writer;
        log_.wdata = &logged_;

        char tmpl[] = "/tmp/trv_file_test.XXXXXX";
        // mkdtemp() writes the final name into its argument, hence the local array. When this
        // assertion fails TearDown still runs, so all that it restores has been saved above.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        /* the names the server sees are in the Windows form */
        win_ = "C:" + dir_;

        pool_ = trv_create_pool(16384, &log_);
        ASSERT_NE(pool_, nullptr);

        cycle_ = trv_pcalloc_type<trv_cycle_t>(pool_);
        cycle_->pool = pool_;
        cycle_->log = &log_;
        // The prefix ends in a slash because relative names are joined straight onto it. The two
        // prefixes differ, so a name resolved against the wrong one would show an extra "conf/".
        set_str(&cycle_->prefix, win_ + "/");
        set_str(&cycle_->conf_prefix, win_ + "/conf/");
        ASSERT_EQ(trv_array_init(&cycle_->paths, pool_, 1, sizeof(void *)),
                  TRV_OK);

        trv_memzero(&cf_, sizeof(trv_conf_t));
        // Five places hold the longest directive used here: its own name, the directory and three
        // levels.
        cf_.args = trv_array_create(pool_, 5, sizeof(trv_str_t));
        cf_.cycle = cycle_;
        cf_.pool = pool_;
        cf_.temp_pool = pool_;
        cf_.log = &log_;

        trv_memzero(&conf_file_, sizeof(trv_conf_file_t));
        /* any handle but the invalid one: the place is "file:line" */
        conf_file_.file.fd = (trv_fd_t) 1;
        set_str(&conf_file_.file.name, "C:/etc/t.conf");
        conf_file_.line = 1;
        cf_.conf_file = &conf_file_;
    }

    void TearDown() override
    {
        // The pool goes before the directory: destroying it runs the cleanups that close, and in
        // some cases delete, temporary files lying there. The log must still work at this point.
        if (pool_) {
            trv_destroy_pool(pool_);
        }

        *trv_temp_number = saved_number_;
        trv_random_number = saved_random_;
        trv_use_stderr = saved_use_stderr_;
        trv_pagesize = saved_pagesize_;

        std::error_code ec;
        // With an error code passed in, a failed removal does not throw out of TearDown.
        std::filesystem::remove_all(dir_, ec);
    }

    // Copies the text with its terminator into the pool, while len leaves the terminator out. The
    // copy lives until TearDown, so the argument may be a temporary; the pool must exist already.
    void set_str(trv_str_t *s, const std::string &text)
    {
        s->len = text.size();
        s->data = (u_char *) trv_pnalloc(pool_, text.size() + 1);
        memcpy(s->data, text.c_str(), text.size() + 1);
    }

    /* a path of this test's directory, declared nowhere */
    trv_path_t *make_path(const std::string &name, std::vector<size_t> levels)
    {
        trv_path_t *path = trv_pcalloc_type<trv_path_t>(pool_);
        set_str(&path->name, win_ + "/" + name);
        for (size_t i = 0; i < levels.size(); i++) {
            path->level[i] = levels[i];
            // Each level takes its digits and one separator in the final name, so levels 1 and 2
            // give 2 + 3 = 5. Levels that are not given stay zero from the allocation.
            path->len += levels[i] + 1;
        }
        return path;
    }

    /* runs the path slot with "dir levels..." at the given line */
    const char *set_path(trv_path_t **slot, const std::string &words,
                         trv_uint_t line)
    {
        // The same array serves every call; emptying it drops the words of the call before.
        cf_.args->nelts = 0;
        trv_str_t *w = (trv_str_t *) trv_array_push(cf_.args);
        set_str(w, "path");

        size_t start = 0;
        // The end of the text closes the last word. For "temp 10", seven characters long, the
        // first word ends at 4, the second at 7, and start becomes 8, which stops the loop. Two
        // spaces in a row would give an empty word.
        while (start <= words.size()) {
            size_t end = words.find(' ', start);
            if (end == std::string::npos) {
                end = words.size();
            }
            w = (trv_str_t *) trv_array_push(cf_.args);
            set_str(w, words.substr(start, end - start));
            start = end + 1;
        }

        conf_file_.line = line;

        // The numbers in the command are all zero, so the address handed over as the configuration
        // is itself the pointer to be filled in.
        static trv_command_t cmd = {trv_string("path"), 0, NULL, 0, 0, NULL};
        char *rv = trv_conf_set_path_slot(&cf_, &cmd, slot);
        // The OK and error results are markers compared by pointer, so they are turned into words
        // for EXPECT_STREQ. Any other result is the message text itself.
        return rv == TRV_CONF_OK ? "ok" : rv == TRV_CONF_ERROR ? "error" : rv;
    }

    // Searches everything logged since set-up or the last logged_.clear(). A test that expects a
    // new record should clear first, or an older one may match.
    bool logged(const std::string &text) const
    {
        return logged_.find(text) != std::string::npos;
    }

    trv_uint_t saved_pagesize_;
    trv_uint_t saved_use_stderr_;
    trv_atomic_uint_t saved_number_;
    trv_atomic_int_t saved_random_;

    trv_log_t log_;
    std::string logged_;
    std::string dir_;
    std::string win_;
    // Null until it is created, so that TearDown can tell when SetUp stopped early.
    trv_pool_t *pool_ = nullptr;
    trv_cycle_t *cycle_;
    trv_conf_t cf_;
    trv_conf_file_t conf_file_;
};

/* full names */

TEST_F(FileTest, FullName)
{
    struct Case {
        const char *prefix;
        const char *name;
        const char *full;
    };

    const Case cases[] = {
        /* relative names take the whole prefix, "a/b" too */
        {"C:/p/", "a/b", "C:/p/a/b"},
        {"C:/p/", "a\\b", "C:/p/a\\b"},
        {"C:/p/", "x", "C:/p/x"},
        {"C:/p/", "", "C:/p/"},
        {"C:/p/", "1:x", "C:/p/1:x"},
        {"C:/p/", "./x", "C:/p/./x"},
        {"D:/srv/www/", "conf/t.conf", "D:/srv/www/conf/t.conf"},
        /* a drive letter with its colon is already full */
        {"C:/p/", "C:/x", "C:/x"},
        {"C:/p/", "d:/x", "d:/x"},
        {"C:/p/", "D:/x", "D:/x"},
        {"C:/p/", "d:y", "d:y"},
        /* two separators: a share */
        {"C:/p/", "//server/x", "//server/x"},
        {"C:/p/", "\\\\server\\x", "\\\\server\\x"},
        /* one separator: the root of the prefix's drive */
        {"C:/p/", "/x", "C:/x"},
        {"D:/q/r/", "/x/y", "D:/x/y"},
        {"C:/p/", "\\x", "C:\\x"},
        {"C:/p/", "/", "C:/"},
        /*
         * A prefix without a drive letter, as the host writes it, is on
         * the one drive, whose root is "/": a rooted name stays.
         */
        {"/srv/t/", "/etc/t.conf", "/etc/t.conf"},
        {"/srv/t/", "\\x", "\\x"},
        {"/srv/t/", "/", "/"},
        {"/srv/t/", "conf/t.conf", "/srv/t/conf/t.conf"},
        {"/srv/t/", "D:/x", "D:/x"},
        {"/srv/t/", "//server/x", "//server/x"},
        {"/", "/x", "/x"},
        {"1:/p/", "/x", "/x"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " + " + c.name);

        trv_str_t prefix, name;
        set_str(&prefix, c.prefix);
        set_str(&name, c.name);

        /* a rooted name needs the prefix's drive, when it has one */
        auto sep = [](char ch) { return ch == '/' || ch == '\\'; };
        // Names with exactly one leading separator are left out, because the name alone does not
        // decide the result: "/x" becomes "C:/x" under "C:/p/" but stays "/x" under "/srv/t/". For
        // the rest, being full must mean being left as it is. An empty name stops at the first
        // character, so the second is not read.
        if (!(sep(c.name[0]) && !sep(c.name[1]))) {
            EXPECT_EQ(trv_test_full_name(&name) == TRV_OK,
                      std::string(c.name) == c.full);
        }

        // This call rewrites name in place, so the test of the name as written has to come before
        // it.
        ASSERT_EQ(trv_get_full_name(pool_, &prefix, &name), TRV_OK);
        EXPECT_EQ(str(name), c.full);
        // The terminator is not part of the length but must be there, since such names are also
        // handed on as C strings.
        EXPECT_EQ(name.data[name.len], '\0');
    }

    /* a prefix written the host's way is on drive C:, whose root "/" is */
    struct {
        const char *prefix, *name, *full;
    } host[] = {
        {"/srv/p/", "/x/y", "/x/y"},
        {"/p/", "/", "/"},
        {"/p/", "x", "/p/x"},
    };

    for (const auto &c : host) {
        trv_str_t prefix, name;
        set_str(&prefix, c.prefix);
        set_str(&name, c.name);
        ASSERT_EQ(trv_get_full_name(pool_, &prefix, &name), TRV_OK);
        EXPECT_EQ(str(name), c.full) << c.prefix << " + " << c.name;
        EXPECT_EQ(name.data[name.len], '\0');
    }
}

/* a prefix written without a drive is on drive C:, the root */
TEST_F(FileTest, FullNameUnderPrefixWithoutDrive)
{
    static const struct {
        const char *prefix, *name, *full;
    } cases[] = {
        {"/p/", "/x", "/x"},
        {"/tmp/q/", "/srv/www", "/srv/www"},
        {"/p/", "\\x", "\\x"},
        {"/p/", "x", "/p/x"},
    };

    // A rooted name must not pick up the folders of the prefix: "/srv/www" under "/tmp/q/" stays
    // as it is and does not become "/tmp/q/srv/www".
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " + " + c.name);

        trv_str_t prefix, name;
        set_str(&prefix, c.prefix);
        set_str(&name, c.name);

        ASSERT_EQ(trv_get_full_name(pool_, &prefix, &name), TRV_OK);
        EXPECT_EQ(str(name), c.full);
        EXPECT_EQ(name.data[name.len], '\0');
    }
}

/* hashed levels */

TEST_F(FileTest, HashedFilename)
{
    // Levels are cut from the end of the file name, going backwards. With levels 1 and 2,
    // "0000012345" gives "5" first and then the two digits before it, "34"; the file keeps its
    // whole name below them.
    struct Case {
        std::vector<size_t> levels;
        const char *file;
        const char *hashed;
    };

    const Case cases[] = {
        {{1, 2}, "0000012345", "/t/5/34/0000012345"},
        {{2}, "0000012345", "/t/45/0000012345"},
        {{1, 1, 1}, "0000012345", "/t/5/4/3/0000012345"},
        {{5, 5}, "0123456789", "/t/56789/01234/0123456789"},
        /* a cache key: the levels come from the end of the hex digits */
        {{1, 2},
         "0123456789abcdef0123456789ab427e",
         "/t/e/27/0123456789abcdef0123456789ab427e"},
    };

    for (const auto &c : cases) {
        trv_path_t path{};
        path.name.data = (u_char *) "/t";
        path.name.len = 2;
        for (size_t i = 0; i < c.levels.size(); i++) {
            path.level[i] = c.levels[i];
            path.len += c.levels[i] + 1;
        }

        // The buffer must have its final length beforehand, with a gap of path.len bytes for the
        // levels. For levels 1 and 2 that is 2 + 5 + 1 + 10 = 18 characters, as long as
        // "/t/5/34/0000012345". An "x" left over would show a byte that was not written.
        std::string name =
            "/t" + std::string(path.len, 'x') + "/" + std::string(c.file);

        trv_create_hashed_filename(&path, (u_char *) name.data(), name.size());
        EXPECT_EQ(name, c.hashed);
    }
}

/* temporary files */

TEST_F(FileTest, TempFileInLevels)
{
    trv_path_t *path = make_path("temp", {1, 2});
    ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/temp"));

    trv_temp_file_t tf{};
    // The invalid handle says that no file is open yet, so the first write creates one. The second
    // write finds the handle set and goes on with the same file.
    tf.file.fd = TRV_INVALID_FILE;
    tf.file.log = &log_;
    tf.path = path;
    tf.pool = pool_;
    tf.warn = (char *) "a client request body is buffered to a temporary file";
    tf.log_level = TRV_LOG_WARN;

    u_char text[] = "hello, world";
    trv_buf_t b{};
    // The two buffers split the text into 5 and 7 bytes, 12 in all, so the result also shows that
    // the chain is written in order. The terminator of the array is left out.
    b.pos = text;
    b.last = text + 5;
    b.memory = 1;
    trv_buf_t b2{};
    b2.pos = text + 5;
    b2.last = text + 12;
    b2.memory = 1;
    trv_chain_t cl2 = {&b2, nullptr};
    trv_chain_t cl = {&b, &cl2};

    *trv_temp_number = 12344;

    // The counter stands at 12344, so the file gets number 12345, written with ten digits, and its
    // levels are "5" and "34".
    ssize_t n = trv_write_chain_to_temp_file(&tf, &cl);
    ASSERT_EQ(n, 12);
    // Moving the offset is up to the caller. Without this step the second write would land on the
    // first five bytes and the file would still read "hello, world".
    tf.offset += n;

    /* the missing level directories were made on the way */
    std::string name = str(tf.file.name);
    EXPECT_EQ(name, win_ + "/temp/5/34/0000012345");
    EXPECT_EQ(tf.file.name.data[tf.file.name.len], '\0');
    EXPECT_TRUE(is_dir(dir_ + "/temp/5/34"));

    std::string host = dir_ + "/temp/5/34/0000012345";
    EXPECT_EQ(read_text(host), "hello, world");
    EXPECT_TRUE(logged("[warn]"));
    EXPECT_TRUE(logged("a client request body is buffered to a temporary "
                       "file " +
                       name));

    /* the next write goes on at the offset into the same file */
    b.pos = text;
    cl.next = nullptr;
    ASSERT_EQ(trv_write_chain_to_temp_file(&tf, &cl), 5);
    EXPECT_EQ(read_text(host), "hello, worldhello");

    /* not persistent: closing the handle removes the file */
    trv_pool_run_cleanup_file(pool_, tf.file.fd);
    EXPECT_FALSE(exists(host));
}

TEST_F(FileTest, TempFileLifetimes)
{
    struct Case {
        trv_uint_t persistent;
        trv_uint_t clean;
        bool survives;
    };

    const Case cases[] = {
        {0, 0, false},
        {0, 1, false},
        {1, 0, true},
        {1, 1, false},
    };

    trv_path_t *path = make_path("temp", {});
    ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/temp"));

    for (const auto &c : cases) {
        // The trace shows both flags as one number: 10 stands for persistent without clean.
        SCOPED_TRACE(c.persistent * 10 + c.clean);

        // Every case has a pool of its own, as destroying the pool is what ends the file's life.
        // Only a persistent file without the clean flag is still there afterwards.
        trv_pool_t *pool = trv_create_pool(1024, &log_);
        ASSERT_NE(pool, nullptr);

        trv_file_t file{};
        file.fd = TRV_INVALID_FILE;
        file.log = &log_;

        ASSERT_EQ(trv_create_temp_file(&file, path, pool, c.persistent, c.clean,
                                       0600),
                  TRV_OK);

        // Swaps the server's form of the directory for the host's, which in effect drops the "C:".
        std::string host = dir_ + str(file.name).substr(win_.size());
        EXPECT_TRUE(std::regex_match(host, std::regex(".*/temp/[0-9]{10}")));
        EXPECT_TRUE(exists(host));

        trv_destroy_pool(pool);

        EXPECT_EQ(exists(host), c.survives);
    }

    // Checked after the loop because logged_ gathers the records of all the cases; neither making
    // nor removing the files may log an error.
    EXPECT_FALSE(logged("[crit]"));
    EXPECT_FALSE(logged("[alert]"));
}

TEST_F(FileTest, TempFileCollisionTakesRandomStep)
{
    trv_path_t *path = make_path("temp", {});
    ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/temp"));

    *trv_temp_number = 99;
    trv_random_number = 1000;
    // The counter at 99 makes 100 the first number tried, and this file occupies it. The next try
    // is the random step further on, 100 + 1000 = 1100.
    write_text(dir_ + "/temp/0000000100", "taken");

    trv_file_t file{};
    file.fd = TRV_INVALID_FILE;
    file.log = &log_;

    ASSERT_EQ(trv_create_temp_file(&file, path, pool_, 0, 0, 0600), TRV_OK);
    EXPECT_EQ(str(file.name), win_ + "/temp/0000001100");
    // The file in the way must keep its content: a temporary file is only ever created new, not
    // opened over an existing one.
    EXPECT_EQ(read_text(dir_ + "/temp/0000000100"), "taken");

    /* after the collision the counter holds the new value */
    EXPECT_EQ(trv_next_temp_number(0), 1101u);
}

TEST_F(FileTest, TempFileWithOwnName)
{
    trv_path_t *path = make_path("", {});

    trv_file_t file{};
    file.fd = TRV_INVALID_FILE;
    file.log = &log_;
    set_str(&file.name, win_ + "/cache-entry");

    *trv_temp_number = 41;

    // A name that is already set serves as the stem and gets a dot and the ten-digit number, here
    // 41 + 1. The clean flag has the file deleted along with the pool.
    ASSERT_EQ(trv_create_temp_file(&file, path, pool_, 1, 1, 0600), TRV_OK);
    EXPECT_EQ(str(file.name), win_ + "/cache-entry.0000000042");
    EXPECT_TRUE(exists(dir_ + "/cache-entry.0000000042"));
}

TEST_F(FileTest, TempFileFailures)
{
    /* the directory itself is missing: its levels cannot be made */
    trv_path_t *missing = make_path("nowhere", {1});

    trv_file_t file{};
    file.fd = TRV_INVALID_FILE;
    file.log = &log_;

    EXPECT_EQ(trv_create_temp_file(&file, missing, pool_, 0, 0, 0600),
              TRV_ERROR);
    EXPECT_TRUE(logged("[crit]"));
    // The counter was not set for this part, so the level digit is unknown and the expected text
    // stops before it.
    EXPECT_TRUE(logged("CreateDirectory() \"" + win_ + "/nowhere/"));

    /* the name is left unset, so a later try is laid out afresh */
    EXPECT_EQ(file.name.len, 0u);
    ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/nowhere"));
    ASSERT_EQ(trv_create_temp_file(&file, missing, pool_, 0, 0, 0600), TRV_OK);
    EXPECT_TRUE(std::regex_match(str(file.name),
                                 std::regex(".*/nowhere/[0-9]/[0-9]{10}")));

    /* a file where the last level directory belongs ends the attempts */
    trv_path_t *path = make_path("temp", {1, 2});
    ASSERT_TRUE(std::filesystem::create_directories(dir_ + "/temp/5"));
    // Number 12345 leads to temp/5/34. The first level exists as a directory and the second is
    // this plain file, so the full name cannot be opened.
    write_text(dir_ + "/temp/5/34", "");

    // The failure above has left records of its own, which must not satisfy the check below.
    logged_.clear();
    *trv_temp_number = 12344;
    // The successful call filled in the name. Left there, it would be taken as a stem, as in
    // TempFileWithOwnName, and no levels would be laid out.
    file = {};
    file.fd = TRV_INVALID_FILE;
    file.log = &log_;

    EXPECT_EQ(trv_create_temp_file(&file, path, pool_, 0, 0, 0600), TRV_ERROR);
    EXPECT_TRUE(logged("CreateFile() \"" + win_ +
                       "/temp/5/34/0000012345\" "
                       "failed"));
}

/* configured paths */

TEST_F(FileTest, PathSlot)
{
    // The last field is the room for the levels, each counted with its separator: "5 5" gives 6 +
    // 6 = 12. The digits may add up to ten, the length of a temporary file's number, so "10" and
    // "5 5" pass while "11" and "5 5 1" do not.
    struct Case {
        const char *words;
        const char *result;
        size_t len;
    };

    const Case cases[] = {
        {"temp/ 1 2", "ok", 5},
        {"temp", "ok", 0},
        {"temp 10", "ok", 11},
        {"temp 5 5", "ok", 12},
        {"temp 2 2 2", "ok", 9},
        {"temp 5 5 1", "invalid value", 0},
        {"temp 11", "invalid value", 0},
        {"temp 0", "invalid value", 0},
        {"temp x", "invalid value", 0},
        {"temp 1x", "invalid value", 0},
        {"temp -1", "invalid value", 0},
        {"temp 99999999999999999999", "invalid value", 0},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.words);

        /* every case starts with a fresh list of registered paths */
        cycle_->paths.nelts = 0;

        // The slot has to start out null, since one that is already set is refused as a duplicate.
        trv_path_t *slot = nullptr;
        EXPECT_STREQ(set_path(&slot, c.words, 7), c.result);

        // A refused directive must not leave a path in the list; there is nothing more to check
        // for it.
        if (strcmp(c.result, "ok") != 0) {
            EXPECT_EQ(cycle_->paths.nelts, 0u);
            continue;
        }

        ASSERT_NE(slot, nullptr);
        // "temp/" and "temp" give the same name, because a trailing slash is dropped.
        EXPECT_EQ(str(slot->name), win_ + "/temp");
        EXPECT_EQ(slot->name.data[slot->name.len], '\0');
        EXPECT_EQ(slot->len, c.len);
        EXPECT_STREQ((char *) slot->conf_file, "C:/etc/t.conf");
        EXPECT_EQ(slot->line, 7u);
        ASSERT_EQ(cycle_->paths.nelts, 1u);
        // The list holds pointers, and the entry must be the very object the slot points to, not a
        // copy.
        EXPECT_EQ(((trv_path_t **) cycle_->paths.elts)[0], slot);
    }

    /* an absolute name stays, and a slot is set once */
    cycle_->paths.nelts = 0;
    trv_path_t *slot = nullptr;
    EXPECT_STREQ(set_path(&slot, "D:/spool/", 1), "ok");
    EXPECT_EQ(str(slot->name), "D:/spool");
    EXPECT_STREQ(set_path(&slot, "D:/other", 2), "is duplicate");
}

TEST_F(FileTest, PathSlotSharesOneDirectory)
{
    trv_path_t *a = nullptr, *b = nullptr, *c = nullptr;

    EXPECT_STREQ(set_path(&a, "temp 1 2", 3), "ok");
    // Here the slot is pointed at the path registered by the first directive, and no second object
    // stays in the list.
    EXPECT_STREQ(set_path(&b, "temp/ 1 2", 9), "ok");

    /* the same directory and levels: one registered path */
    EXPECT_EQ(a, b);
    EXPECT_EQ(cycle_->paths.nelts, 1u);

    /* different levels name both places */
    EXPECT_STREQ(set_path(&c, "temp 2", 12), "error");
    EXPECT_TRUE(logged("[emerg]"));
    // The first place named is 3 and not 9: the shared path keeps the position of the directive
    // that registered it. The second place is the directive being read now.
    EXPECT_TRUE(logged("the same path name \"" + win_ +
                       "/temp\" in C:/etc/t.conf:3 has the different "
                       "levels than in C:/etc/t.conf:12"));
    EXPECT_EQ(cycle_->paths.nelts, 1u);
}

TEST_F(FileTest, MergePathValue)
{
    // A default is a name with three levels, where zero means no level. Levels 1 and 2 give the
    // length of 5 checked below.
    trv_path_init_t init = {trv_string("temp/body"), {1, 2, 0}};

    /* a set value stays; an unset one takes the parent's */
    trv_path_t *set = make_path("x", {}), *field = set;
    EXPECT_EQ(trv_conf_merge_path_value(&cf_, &field, nullptr, &init),
              TRV_CONF_OK);
    EXPECT_EQ(field, set);

    field = nullptr;
    EXPECT_EQ(trv_conf_merge_path_value(&cf_, &field, set, &init), TRV_CONF_OK);
    EXPECT_EQ(field, set);
    EXPECT_EQ(cycle_->paths.nelts, 0u);

    /* neither: the default, made full and registered once */
    trv_path_t *first = nullptr, *second = nullptr;
    EXPECT_EQ(trv_conf_merge_path_value(&cf_, &first, nullptr, &init),
              TRV_CONF_OK);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(str(first->name), win_ + "/temp/body");
    EXPECT_EQ(first->len, 5u);
    // A default has no place in the configuration. The messages in AddPathConflicts tell defaults
    // from declared paths in the same way.
    EXPECT_EQ(first->conf_file, nullptr);

    EXPECT_EQ(trv_conf_merge_path_value(&cf_, &second, nullptr, &init),
              TRV_CONF_OK);
    EXPECT_EQ(second, first);
    EXPECT_EQ(cycle_->paths.nelts, 1u);
}

TEST_F(FileTest, AddPathConflicts)
{
    trv_path_init_t one = {trv_string("temp"), {1, 0, 0}};
    trv_path_init_t two = {trv_string("temp"), {2, 0, 0}};

    /* a default against a default */
    trv_path_t *a = nullptr, *b = nullptr;
    EXPECT_EQ(trv_conf_merge_path_value(&cf_, &a, nullptr, &one), TRV_CONF_OK);
    EXPECT_EQ(trv_conf_merge_path_value(&cf_, &b, nullptr, &two),
              TRV_CONF_ERROR);
    EXPECT_TRUE(logged("the default path name \"" + win_ +
                       "/temp\" has the same name as another default path, "
                       "but the different levels, you need to redefine one "
                       "of them in http section"));

    /* a declaration against a default, either way round */
    logged_.clear();
    // The default with level 1 from the step above is still registered, and it is what this
    // declaration runs into.
    trv_path_t *declared = nullptr;
    EXPECT_STREQ(set_path(&declared, "temp 2", 4), "error");
    EXPECT_TRUE(logged("the path name \"" + win_ +
                       "/temp\" in C:/etc/t.conf:4 has the same name as "
                       "default path, but the different levels, you need "
                       "to define default path in http section"));

    // With the list emptied, the declaration now comes first and the default second. Both pointers
    // are cleared too, since a slot that is set would be refused and a field that is set would be
    // kept.
    cycle_->paths.nelts = 0;
    logged_.clear();
    declared = nullptr;
    b = nullptr;
    EXPECT_STREQ(set_path(&declared, "temp 2", 6), "ok");
    EXPECT_EQ(trv_conf_merge_path_value(&cf_, &b, nullptr, &one),
              TRV_CONF_ERROR);
    EXPECT_TRUE(logged("the path name \"" + win_ +
                       "/temp\" in C:/etc/t.conf:6 has the same name as "
                       "default path"));

    /* two owners of one directory */
    logged_.clear();
    // The levels match those of the path declared above, which is still in the list, so the only
    // difference is the owner. Just the address of the local variable matters, not its value.
    trv_path_t *cache = make_path("temp", {2});
    int owner;
    cache->data = &owner;
    EXPECT_EQ(trv_add_path(&cf_, &cache), TRV_ERROR);
    // Both places read alike because the configuration still stands at 6, where the last
    // set_path() call left it.
    EXPECT_TRUE(logged("the same path name \"" + win_ +
                       "/temp\" used in C:/etc/t.conf:6 and in "
                       "C:/etc/t.conf:6"));
}

TEST_F(FileTest, CreatePaths)
{
    trv_path_t *made = make_path("made", {1, 2});
    trv_path_t *there = make_path("there", {});
    ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/there"));

    // trv_add_path() may point its argument at another path. Here that would change only the
    // loop's copy.
    for (trv_path_t *p : {made, there}) {
        ASSERT_EQ(trv_add_path(&cf_, &p), TRV_OK);
    }

    /* the directories themselves, not their levels */
    EXPECT_EQ(trv_create_paths(cycle_), TRV_OK);
    EXPECT_TRUE(is_dir(dir_ + "/made"));
    EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/made"));
    EXPECT_TRUE(is_dir(dir_ + "/there"));

    // The parent folder "no" does not exist, and only the last part of a path is made, so this one
    // fails. The two paths added before are gone through again and cause no error, though both
    // directories now exist.
    trv_path_t *deep = make_path("no/such", {});
    ASSERT_EQ(trv_add_path(&cf_, &deep), TRV_OK);
    EXPECT_EQ(trv_create_paths(cycle_), TRV_ERROR);
    EXPECT_TRUE(logged("[emerg]"));
    EXPECT_TRUE(logged("CreateDirectory() \"" + win_ + "/no/such\" failed"));
}

/* moving into place and copying */

TEST_F(FileTest, CreateFullPath)
{
    std::string name = win_ + "/a/b/c/file";

    // Zero means success. The last part of the name is taken as the file, so only the folders a, b
    // and c are made.
    EXPECT_EQ(trv_create_full_path((u_char *) name.data(), 0700), 0u);
    EXPECT_TRUE(is_dir(dir_ + "/a/b/c"));
    EXPECT_FALSE(exists(dir_ + "/a/b/c/file"));
    /* the name is given back whole */
    EXPECT_EQ(name, win_ + "/a/b/c/file");

    /* all there already */
    EXPECT_EQ(trv_create_full_path((u_char *) name.data(), 0700), 0u);

    /* a file in the way */
    write_text(dir_ + "/f", "");
    std::string blocked = win_ + "/f/g/file";
    EXPECT_NE(trv_create_full_path((u_char *) blocked.data(), 0700), 0u);
}

TEST_F(FileTest, ExtRenameFile)
{
    trv_str_t src, to;
    trv_ext_rename_file_t ext{};
    // The moves start with no time to set and no open handle; the second move supplies both.
    ext.time = -1;
    ext.fd = TRV_INVALID_FILE;
    ext.log = &log_;
    ext.access = 0644;
    ext.path_access = 0700;

    /* into folders that are not there yet */
    write_text(dir_ + "/src1", "one");
    set_str(&src, win_ + "/src1");
    set_str(&to, win_ + "/store/x/y/dst");

    ext.create_path = 0;
    // Without create_path a missing folder is an error, and the source must stay where it is
    // because delete_file is not set either.
    EXPECT_EQ(trv_ext_rename_file(&src, &to, &ext), TRV_ERROR);
    EXPECT_TRUE(logged("MoveFile() \"" + win_ + "/src1\" to \"" + win_ +
                       "/store/x/y/dst\" failed"));
    EXPECT_TRUE(exists(dir_ + "/src1"));

    ext.create_path = 1;
    EXPECT_EQ(trv_ext_rename_file(&src, &to, &ext), TRV_OK);
    EXPECT_EQ(read_text(dir_ + "/store/x/y/dst"), "one");
    EXPECT_FALSE(exists(dir_ + "/src1"));

    /* onto an existing target, setting the time through the handle */
    write_text(dir_ + "/src2", "two");
    // The target is still the file from the first move, so this one has to replace "one" with
    // "two".
    set_str(&src, win_ + "/src2");
    // The handle belongs to the caller: it stays open through the move, which sets the time with
    // it, and is closed only afterwards.
    ext.fd = trv_open_file(src.data, TRV_FILE_RDWR, TRV_FILE_OPEN, 0);
    ASSERT_NE(ext.fd, TRV_INVALID_FILE);
    ext.time = 1000000000;

    EXPECT_EQ(trv_ext_rename_file(&src, &to, &ext), TRV_OK);
    trv_close_file(ext.fd);
    EXPECT_EQ(read_text(dir_ + "/store/x/y/dst"), "two");
    EXPECT_EQ(mtime(dir_ + "/store/x/y/dst"), 1000000000);
    EXPECT_FALSE(exists(dir_ + "/src2"));

    /* nothing is left beside the target */
    size_t entries = 0;
    for (auto &e : std::filesystem::directory_iterator(dir_ + "/store/x/y")) {
        (void) e;
        entries++;
    }
    EXPECT_EQ(entries, 1u);

    /* a failed move deletes the source when asked */
    write_text(dir_ + "/src3", "three");
    write_text(dir_ + "/file", "");
    set_str(&src, win_ + "/src3");
    // "/file" is a plain file, so nothing can be placed below it, even with create_path still on
    // from the earlier step.
    set_str(&to, win_ + "/file/dst");
    ext.fd = TRV_INVALID_FILE;
    ext.time = -1;
    ext.delete_file = 1;
    logged_.clear();

    EXPECT_EQ(trv_ext_rename_file(&src, &to, &ext), TRV_ERROR);
    EXPECT_TRUE(logged("[crit]"));
    EXPECT_FALSE(exists(dir_ + "/src3"));
}

TEST_F(FileTest, CopyFile)
{
    std::string data;
    // The pattern repeats every 26 bytes and 4096 is not a multiple of 26 (it leaves 14), so
    // blocks of that size that were swapped or repeated would change the text.
    for (int i = 0; i < 100000; i++) {
        data += (char) ('a' + i % 26);
    }
    write_text(dir_ + "/from", data);

    // The first entry is the access time, left alone by UTIME_OMIT; the second sets the
    // modification time that the copies are compared with.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/from").c_str(), times, 0), 0);

    std::string from = win_ + "/from";

    // A size of -1 asks for the whole source and 0 for none of it, a buf_size of 0 picks the
    // default block, and a time of -1 takes over the source's time. The last two fields are the
    // results. Ten bytes in blocks of 3 also cover a short last block: 3 + 3 + 3 + 1.
    struct Case {
        trv_off_t size;
        size_t buf_size;
        time_t time;
        size_t copied;
        time_t mtime;
    };

    const Case cases[] = {
        /* all, in blocks of the default size and of a small one */
        {-1, 0, -1, 100000, 1234567890},
        {-1, 4096, -1, 100000, 1234567890},
        /* a part, with a time of its own */
        {10, 3, 1000000000, 10, 1000000000},
        {0, 0, -1, 0, 1234567890},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);

        trv_copy_file_t cf{};
        cf.size = c.size;
        cf.buf_size = c.buf_size;
        cf.time = c.time;
        cf.access = 0644;
        cf.log = &log_;

        std::string to = win_ + "/to";
        // The old target has 26 bytes, more than the cases that copy 10 or 0, so a target that was
        // not cut to size would show the rest of this text.
        write_text(dir_ + "/to", "old content that is longer");

        ASSERT_EQ(
            trv_copy_file((u_char *) from.c_str(), (u_char *) to.c_str(), &cf),
            TRV_OK);
        EXPECT_EQ(read_text(dir_ + "/to"), data.substr(0, c.copied));
        EXPECT_EQ(mtime(dir_ + "/to"), c.mtime);
    }

    /* a source that went away */
    trv_copy_file_t cf{};
    cf.size = -1;
    cf.time = -1;
    cf.log = &log_;
    std::string none = win_ + "/none", to = win_ + "/to2";
    EXPECT_EQ(
        trv_copy_file((u_char *) none.c_str(), (u_char *) to.c_str(), &cf),
        TRV_ERROR);
    EXPECT_TRUE(logged("CreateFile() \"" + none + "\" failed"));
    // The source has to be opened before the target is created, or a failed copy would leave an
    // empty file behind.
    EXPECT_FALSE(exists(dir_ + "/to2"));

    /* more asked for than there is */
    cf.size = 200000;
    // The source has 100000 bytes, half of what is asked for. Reaching its end early must be
    // reported as an error and not pass as a complete copy.
    logged_.clear();
    EXPECT_EQ(
        trv_copy_file((u_char *) from.c_str(), (u_char *) to.c_str(), &cf),
        TRV_ERROR);
    EXPECT_TRUE(logged("[alert]"));
    EXPECT_TRUE(logged("ReadFile() has read only"));
}

/* walking trees */

struct Walk {
    // One entry for each handler call, in order: "f", "pre", "post" or "s", then the name below
    // the root, then for some handlers further values after colons.
    std::vector<std::string> seen;
    // Names below the root that walk_pre turns down, so that the walk does not enter them.
    std::set<std::string> decline;
    // Where walk_file or walk_spec ends the walk; the two directory handlers do not look at it.
    std::string abort_at;
    // Where walk_file reports an error, which unlike an abort does not stop the walk.
    std::string error_at;
    int depth = 0;
};

// The handlers get only the context and a name, and the context's data is taken up by the depth,
// so the recorder is reached through this pointer. Each walk must set it first, to an object that
// outlives the walk.
Walk *g_walk;

// Cuts by length without comparing, so the name must really begin with root. A name shorter than
// root would make substr() throw.
std::string
tail(trv_str_t *name, const std::string &root)
{
    return str(*name).substr(root.size());
}

// Must hold the same text as the tree name passed to the walk, or the recorded names are cut in
// the wrong place.
std::string g_root;

// Records name, size and depth before deciding on the result, so a file that aborts the walk is
// still the last entry. "f/a/2:2:2" is the file /a/2 with 2 bytes at depth 2.
trv_int_t
walk_file(trv_tree_ctx_t *ctx, trv_str_t *name)
{
    std::string t = tail(name, g_root);
    g_walk->seen.push_back("f" + t + ":" + std::to_string(ctx->size) + ":" +
                           std::to_string(*(int *) ctx->data));
    if (t == g_walk->abort_at) {
        return TRV_ABORT;
    }
    return t == g_walk->error_at ? TRV_ERROR : TRV_OK;
}

// Records the directory before it may be declined, so a declined one still shows its "pre" entry
// but has no "post".
trv_int_t
walk_pre(trv_tree_ctx_t *, trv_str_t *name)
{
    std::string t = tail(name, g_root);
    g_walk->seen.push_back("pre" + t);
    return g_walk->decline.count(t) ? TRV_DECLINED : TRV_OK;
}

// Runs after the directory's content, yet ctx->mtime must be the directory's own time again and
// not that of the last entry inside it.
trv_int_t
walk_post(trv_tree_ctx_t *ctx, trv_str_t *name)
{
    g_walk->seen.push_back("post" + tail(name, g_root) + ":" +
                           std::to_string(ctx->mtime));
    return TRV_OK;
}

trv_int_t
walk_spec(trv_tree_ctx_t *, trv_str_t *name)
{
    g_walk->seen.push_back("s" + tail(name, g_root));
    return tail(name, g_root) == g_walk->abort_at ? TRV_ABORT : TRV_OK;
}

/* each directory's data is its depth, from the parent's */
trv_int_t
walk_init(void *data, void *prev)
{
    *(int *) data = *(int *) prev + 1;
    return TRV_OK;
}

/* a walk recording into g_walk; links go to spec */
static trv_tree_ctx_t
walk_ctx(int *top, trv_tree_handler_pt spec, trv_log_t *log)
{
    trv_tree_ctx_t ctx{};
    ctx.init_handler = walk_init;
    ctx.file_handler = walk_file;
    ctx.pre_tree_handler = walk_pre;
    ctx.post_tree_handler = walk_post;
    ctx.spec_handler = spec;
    ctx.data = top;
    // The size of the data block each directory gets, which walk_init fills from its parent's.
    // With top at 0, files in the root show depth 1, those in /a 2 and those in /a/deep 3.
    ctx.alloc = sizeof(int);
    ctx.log = log;
    return ctx;
}

TEST_F(FileTest, WalkTree)
{
    ASSERT_TRUE(std::filesystem::create_directories(dir_ + "/t/a/deep"));
    ASSERT_TRUE(std::filesystem::create_directories(dir_ + "/t/b"));
    write_text(dir_ + "/t/1", "x");
    write_text(dir_ + "/t/a/2", "yy");
    write_text(dir_ + "/t/a/deep/3", "zzz");
    write_text(dir_ + "/t/b/4", "");

    struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
    // This has to come after the files are written, as creating an entry in a directory changes
    // the directory's modification time.
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/t/a").c_str(), times, 0), 0);

    g_root = win_ + "/t";
    trv_str_t tree;
    set_str(&tree, g_root);

    int top = 0;
    trv_tree_ctx_t ctx = walk_ctx(&top, walk_file, &log_);

    /* listings come back in name order here */
    Walk all;
    g_walk = &all;
    // The error at this file must not stop the walk or change its result: /a/deep is still visited
    // and TRV_OK comes back.
    all.error_at = "/a/2";
    EXPECT_EQ(trv_walk_tree(&ctx, &tree), TRV_OK);
    EXPECT_EQ(
        all.seen,
        (std::vector<std::string>{
            "f/1:1:1", "pre/a", "f/a/2:2:2", "pre/a/deep", "f/a/deep/3:3:3",
            "post/a/deep:" + std::to_string(mtime(dir_ + "/t/a/deep")),
            "post/a:1500000000", "pre/b", "f/b/4:0:2",
            "post/b:" + std::to_string(mtime(dir_ + "/t/b"))}));
    // During the walk the data pointer moves to the block of each directory; at the end it must be
    // back at the caller's.
    EXPECT_EQ(ctx.data, &top);

    /* a declined directory is not entered */
    Walk declined;
    g_walk = &declined;
    declined.decline = {"/a"};
    EXPECT_EQ(trv_walk_tree(&ctx, &tree), TRV_OK);
    // The last entry holds a time and is compared with itself, so what counts here is the first
    // four entries and the total of five.
    EXPECT_EQ(declined.seen,
              (std::vector<std::string>{"f/1:1:1", "pre/a", "pre/b",
                                        "f/b/4:0:2", declined.seen.back()}));

    /* an abort deep down ends the whole walk */
    Walk aborted;
    g_walk = &aborted;
    aborted.abort_at = "/a/deep/3";
    EXPECT_EQ(trv_walk_tree(&ctx, &tree), TRV_ABORT);
    EXPECT_EQ(aborted.seen.back(), "f/a/deep/3:3:3");
    // The five are the file 1, "pre/a", the file /a/2, "pre/a/deep" and the file 3. No "post"
    // entries follow, so an abort skips the closing handlers of the open directories.
    EXPECT_EQ(aborted.seen.size(), 5u);
    // The pointer is put back after an abort too, which lets the same context be used for another
    // walk.
    EXPECT_EQ(ctx.data, &top);

    /* a missing tree */
    trv_str_t none;
    set_str(&none, win_ + "/none");
    EXPECT_EQ(trv_walk_tree(&ctx, &none), TRV_ERROR);
    EXPECT_TRUE(logged("FindFirstFile() \"" + win_ + "/none\" failed"));
}

/* links, to a directory or a file, in the tree or outside it, are leaves
   for the special handler and are never entered */
TEST_F(FileTest, WalkTreeLinks)
{
    ASSERT_TRUE(std::filesystem::create_directories(dir_ + "/t/d"));
    ASSERT_TRUE(std::filesystem::create_directories(dir_ + "/out/in"));
    write_text(dir_ + "/t/d/f", "x");
    write_text(dir_ + "/out/in/secret", "s");
    write_text(dir_ + "/out/file", "s");
    ASSERT_EQ(symlink((dir_ + "/out").c_str(), (dir_ + "/t/d/l1").c_str()), 0);
    ASSERT_EQ(symlink("../out/file", (dir_ + "/t/d/l2").c_str()), 0);
    // This link leads back to /t, so a walk that followed it would come through /d again.
    ASSERT_EQ(symlink("..", (dir_ + "/t/d/l3").c_str()), 0);
    // The target does not exist. The link is still reported, because the walk looks at the entry
    // itself and not at what it points to.
    ASSERT_EQ(symlink("gone", (dir_ + "/t/l4").c_str()), 0);

    g_root = win_ + "/t";
    trv_str_t tree;
    set_str(&tree, g_root);

    int top = 0;
    trv_tree_ctx_t ctx = walk_ctx(&top, walk_spec, &log_);

    Walk all;
    g_walk = &all;
    EXPECT_EQ(trv_walk_tree(&ctx, &tree), TRV_OK);
    // Nothing from /out appears, though l1 points there. The links inside /d come before its
    // "post" entry, like ordinary files.
    EXPECT_EQ(all.seen,
              (std::vector<std::string>{
                  "pre/d", "f/d/f:1:2", "s/d/l1", "s/d/l2", "s/d/l3",
                  "post/d:" + std::to_string(mtime(dir_ + "/t/d")), "s/l4"}));

    /* an abort from the special handler ends the walk */
    Walk aborted;
    g_walk = &aborted;
    // The walk stops at l2, so neither l3 nor the "post" entry of /d may follow.
    aborted.abort_at = "/d/l2";
    EXPECT_EQ(trv_walk_tree(&ctx, &tree), TRV_ABORT);
    EXPECT_EQ(aborted.seen.back(), "s/d/l2");
    EXPECT_EQ(ctx.data, &top);

    /* no special handler: links are passed over */
    Walk none;
    g_walk = &none;
    ctx.spec_handler = NULL;
    EXPECT_EQ(trv_walk_tree(&ctx, &tree), TRV_OK);
    // What remains is "pre/d", the file /d/f and "post/d"; the four links leave no entry and cause
    // no error.
    EXPECT_EQ(none.seen.size(), 3u);
}

} // namespace
