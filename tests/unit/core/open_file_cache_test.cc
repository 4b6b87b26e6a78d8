/* Host headers first: the Windows layer renames a few of their names. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "trv_config.h"
#include "trv_core.h"

/*
 * The open-file cache against real files: handles kept by use count,
 * revalidation after "valid", renewal of a replaced file while a holder
 * still reads the old one, cached errors, eviction and directories.
 */

namespace {

void
capture_writer(trv_log_t *log, trv_uint_t, u_char *buf, size_t len)
{
    static_cast<std::string *>(log->wdata)->append((char *) buf, len);
    static_cast<std::string *>(log->wdata)->append("\n");
}

void
write_text(const std::string &name, const std::string &text)
{
    std::ofstream(name, std::ios::binary | std::ios::trunc) << text;
}

/* reads from the start of a handle, as a request serving it would */
std::string
read_fd(trv_fd_t fd, size_t size, trv_log_t *log)
{
    trv_file_t file;
    trv_memzero(&file, sizeof(trv_file_t));
    file.fd = fd;
    file.log = log;
    std::string s(size, '\0');
    ssize_t n = trv_read_file(&file, (u_char *) s.data(), size, 0);
    s.resize(n < 0 ? 0 : (size_t) n);
    return s;
}

u_char *
pool_name(trv_pool_t *pool, const std::string &name)
{
    u_char *p = (u_char *) trv_pnalloc(pool, name.size() + 1);
    memcpy(p, name.c_str(), name.size() + 1);
    return p;
}

class OpenFileCache : public ::testing::Test {
  protected:
    void SetUp() override
    {
        trv_time_init();

        if (trv_pagesize == 0) {
            trv_pagesize = 4096;
        }

        trv_memzero(&log_, sizeof(trv_log_t));
        log_.log_level = TRV_LOG_INFO;
        log_.writer = capture_writer;
        log_.wdata = &logged_;

        char tmpl[] = "/tmp/trv_ofc_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;

        conf_pool_ = trv_create_pool(16384, &log_);
        ASSERT_NE(conf_pool_, nullptr);

        cycle_ = trv_pcalloc_type<trv_cycle_t>(conf_pool_);
        cycle_->log = &log_;
        saved_cycle_ = trv_cycle;
        trv_cycle = cycle_;
    }

    void TearDown() override
    {
        trv_destroy_pool(conf_pool_);
        trv_cycle = saved_cycle_;
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    /* moves the cached clock; the cache reads only the cached second */
    void advance(time_t sec)
    {
        ((trv_time_t *) trv_cached_time)->sec += sec;
    }

    std::string path(const char *name)
    {
        return dir_ + "/" + name;
    }

    trv_open_file_cache_t *cache(trv_uint_t max, time_t inactive = 60)
    {
        trv_open_file_cache_t *c =
            trv_open_file_cache_init(conf_pool_, max, inactive);
        EXPECT_NE(c, nullptr);
        return c;
    }

    /* one lookup on behalf of a "request" whose pool is returned */
    trv_int_t lookup(trv_open_file_cache_t *c, const std::string &name,
                     trv_open_file_info_t *of, trv_pool_t **pool,
                     trv_uint_t min_uses = 1, time_t valid = 60,
                     bool errors = false)
    {
        *pool = trv_create_pool(1024, &log_);
        trv_str_t s;
        s.len = name.size();
        s.data = (u_char *) pool_name(*pool, name);
        trv_memzero(of, sizeof(trv_open_file_info_t));
        of->min_uses = min_uses;
        of->valid = valid;
        of->errors = errors;
        of->directio = TRV_MAX_OFF_T_VALUE;
        return trv_open_cached_file(c, &s, of, *pool);
    }

    static trv_cached_open_file_t *head(trv_open_file_cache_t *c)
    {
        if (trv_queue_empty(&c->expire_queue)) {
            return nullptr;
        }
        return trv_queue_data(trv_queue_head(&c->expire_queue),
                              trv_cached_open_file_t, queue);
    }

    trv_log_t log_;
    std::string logged_;
    std::string dir_;
    trv_pool_t *conf_pool_ = nullptr;
    trv_cycle_t *cycle_ = nullptr;
    volatile trv_cycle_t *saved_cycle_ = nullptr;
};

TEST_F(OpenFileCache, MinUsesKeepsTheHandleFromTheSecondLookup)
{
    write_text(path("a"), "alpha");
    trv_open_file_cache_t *c = cache(4);
    trv_open_file_info_t of;
    trv_pool_t *p;

    /* first use: opened, and closed when its request ends */
    ASSERT_EQ(lookup(c, path("a"), &of, &p, 2), TRV_OK);
    EXPECT_EQ(of.size, 5);
    EXPECT_TRUE(of.is_file);
    EXPECT_EQ(read_fd(of.fd, 5, &log_), "alpha");
    trv_destroy_pool(p);
    ASSERT_NE(head(c), nullptr);
    EXPECT_EQ(head(c)->fd, TRV_INVALID_FILE);

    /* second use: reopened and kept between requests */
    ASSERT_EQ(lookup(c, path("a"), &of, &p, 2), TRV_OK);
    trv_fd_t kept = of.fd;
    trv_destroy_pool(p);
    EXPECT_EQ(head(c)->fd, kept);

    /* later uses share the kept handle */
    ASSERT_EQ(lookup(c, path("a"), &of, &p, 2), TRV_OK);
    EXPECT_EQ(of.fd, kept);
    trv_destroy_pool(p);
    EXPECT_EQ(c->current, 1u);
}

TEST_F(OpenFileCache, ReplacedFileIsRenewedWhileTheHolderKeepsTheOld)
{
    write_text(path("f"), "old content");
    trv_open_file_cache_t *c = cache(4);
    trv_open_file_info_t of_old, of_new;
    trv_pool_t *p_old, *p_new;

    ASSERT_EQ(lookup(c, path("f"), &of_old, &p_old, 1, 1), TRV_OK);

    /* replaced on disk by a rename, as deployments do */
    write_text(path("f.tmp"), "new");
    ASSERT_EQ(rename(path("f.tmp").c_str(), path("f").c_str()), 0);

    /* within "valid" the entry is trusted */
    ASSERT_EQ(lookup(c, path("f"), &of_new, &p_new, 1, 1), TRV_OK);
    EXPECT_EQ(of_new.fd, of_old.fd);
    trv_destroy_pool(p_new);

    advance(2);

    ASSERT_EQ(lookup(c, path("f"), &of_new, &p_new, 1, 1), TRV_OK);
    EXPECT_NE(of_new.fd, of_old.fd);
    EXPECT_EQ(of_new.size, 3);
    EXPECT_EQ(read_fd(of_new.fd, 16, &log_), "new");
    /* the first request still reads what it started with */
    EXPECT_EQ(read_fd(of_old.fd, 16, &log_), "old content");
    EXPECT_EQ(c->current, 1u);

    trv_destroy_pool(p_old);
    trv_destroy_pool(p_new);
    EXPECT_EQ(c->current, 1u);
    EXPECT_EQ(logged_.find("[alert]"), std::string::npos) << logged_;
}

TEST_F(OpenFileCache, ErrorsAreCachedOnlyWhenAsked)
{
    trv_open_file_cache_t *c = cache(4);
    trv_open_file_info_t of;
    trv_pool_t *p;

    for (bool errors : {false, true}) {
        SCOPED_TRACE(errors);
        std::string name = path(errors ? "m1" : "m0");

        ASSERT_EQ(lookup(c, name, &of, &p, 1, 60, errors), TRV_ERROR);
        EXPECT_EQ(of.err, (trv_err_t) ERROR_FILE_NOT_FOUND);
        EXPECT_STREQ(of.failed, "CreateFile()");
        trv_destroy_pool(p);

        /* the file appears; a cached error still answers within "valid" */
        write_text(name, "x");
        trv_int_t rc = lookup(c, name, &of, &p, 1, 60, errors);
        EXPECT_EQ(rc, errors ? TRV_ERROR : TRV_OK);
        if (errors) {
            EXPECT_EQ(of.err, (trv_err_t) ERROR_FILE_NOT_FOUND);
            EXPECT_STREQ(of.failed, "CreateFile()");
        }
        trv_destroy_pool(p);

        if (errors) {
            /* after "valid" the name is looked at again */
            advance(61);
            EXPECT_EQ(lookup(c, name, &of, &p, 1, 60, errors), TRV_OK);
            trv_destroy_pool(p);
        }
    }
}

TEST_F(OpenFileCache, FullCacheDropsTheLeastRecentlyUsed)
{
    trv_open_file_cache_t *c = cache(2);
    trv_open_file_info_t of;
    trv_pool_t *p;

    for (const char *n : {"x", "y", "z"}) {
        write_text(path(n), n);
        ASSERT_EQ(lookup(c, path(n), &of, &p), TRV_OK);
        trv_destroy_pool(p);
        EXPECT_LE(c->current, 2u);
    }

    EXPECT_EQ(c->current, 2u);
    EXPECT_EQ(std::string((char *) head(c)->name), path("z"));

    /* "x" went: looking it up makes a new entry */
    ASSERT_EQ(lookup(c, path("x"), &of, &p), TRV_OK);
    EXPECT_EQ(head(c)->uses, 1u);
    trv_destroy_pool(p);
}

// A name finds its own entry, and only it, whatever its length and however
// much it shares with the others: the quick compare of equal names and the
// string order of the tree agree on every pair.
TEST_F(OpenFileCache, EveryNameFindsItsOwnEntry)
{
    trv_open_file_cache_t *c = cache(64);
    trv_open_file_info_t of;
    trv_pool_t *p;

    std::vector<std::string> names;
    for (const char *n :
         {"a", "b", "ab", "abc", "abd", "bbc", "abcdefg", "abcdefh", "bbcdefg",
          "abcdefgh", "abcdefgi", "abcdefghijklmnop", "abcdefghijklmnoq",
          "bbcdefghijklmnop", "abcdefghijklmnopq",
          "abcdefghijklmnopqrstuvwxyz0123456789",
          "abcdefghijklmnopqrstuvwxyz0123456788"}) {
        write_text(path(n), n);
        names.push_back(path(n));
    }
    // cached errors of names shorter than a word, outside the folder
    for (const char *n : {"/", "/n", "/no", "/nox", "/no/x", "/no/xyz"}) {
        names.push_back(n);
    }

    std::vector<trv_cached_open_file_t *> entries;
    for (const std::string &n : names) {
        lookup(c, n, &of, &p, 1, 60, true);
        trv_destroy_pool(p);
        entries.push_back(head(c));
        EXPECT_EQ(std::string((char *) head(c)->name), n);
    }
    EXPECT_EQ(c->current, names.size());

    // again, both ways round: each name meets its entry and no other
    for (int round = 0; round < 2; round++) {
        for (size_t k = 0; k < names.size(); k++) {
            size_t i = round ? names.size() - 1 - k : k;
            lookup(c, names[i], &of, &p, 1, 60, true);
            trv_destroy_pool(p);
            EXPECT_EQ(head(c), entries[i]) << names[i];
            EXPECT_EQ(head(c)->uses, 2u + round) << names[i];
        }
    }
    EXPECT_EQ(c->current, names.size());
}

// After each request at most two entries unused for longer than the inactive
// time go; the first entry used within it ends the sweep.
TEST_F(OpenFileCache, RequestsDropAtMostTwoIdleEntries)
{
    trv_open_file_cache_t *c = cache(8, 60);
    trv_open_file_info_t of;
    trv_pool_t *p;

    for (const char *n : {"a", "b", "c", "d"}) {
        write_text(path(n), n);
    }

    for (const char *n : {"a", "b", "c"}) {
        ASSERT_EQ(lookup(c, path(n), &of, &p), TRV_OK);
        trv_destroy_pool(p);
    }
    EXPECT_EQ(c->current, 3u);

    advance(61);
    ASSERT_EQ(lookup(c, path("d"), &of, &p), TRV_OK);
    trv_destroy_pool(p);
    EXPECT_EQ(c->current, 2u);

    ASSERT_EQ(lookup(c, path("d"), &of, &p), TRV_OK);
    trv_destroy_pool(p);
    EXPECT_EQ(c->current, 1u);
    EXPECT_EQ(std::string((char *) head(c)->name), path("d"));
}

TEST_F(OpenFileCache, DirectoriesAndTestsHoldNoHandle)
{
    trv_open_file_cache_t *c = cache(4);
    trv_open_file_info_t of;
    trv_pool_t *p;
    mkdir(path("d").c_str(), 0700);
    write_text(path("t"), "tt");

    ASSERT_EQ(lookup(c, path("d"), &of, &p), TRV_OK);
    EXPECT_TRUE(of.is_dir);
    EXPECT_EQ(of.fd, TRV_INVALID_FILE);
    trv_destroy_pool(p);

    /* a test only: no handle and no entry */
    p = trv_create_pool(1024, &log_);
    trv_str_t s;
    std::string t = path("t");
    s.len = t.size();
    s.data = (u_char *) pool_name(p, t);
    trv_memzero(&of, sizeof(of));
    of.test_only = 1;
    of.valid = 60;
    ASSERT_EQ(trv_open_cached_file(c, &s, &of, p), TRV_OK);
    EXPECT_EQ(of.fd, TRV_INVALID_FILE);
    EXPECT_EQ(of.size, 2);
    trv_destroy_pool(p);
    EXPECT_EQ(c->current, 1u);
}

TEST_F(OpenFileCache, WithoutCacheTheRequestPoolClosesTheFile)
{
    write_text(path("n"), "plain");
    trv_open_file_info_t of;
    trv_pool_t *p;

    ASSERT_EQ(lookup(nullptr, path("n"), &of, &p), TRV_OK);
    EXPECT_EQ(read_fd(of.fd, 8, &log_), "plain");
    trv_destroy_pool(p);

    EXPECT_EQ(lookup(nullptr, path("none"), &of, &p), TRV_ERROR);
    EXPECT_EQ(of.err, (trv_err_t) ERROR_FILE_NOT_FOUND);
    trv_destroy_pool(p);
}

} // namespace
