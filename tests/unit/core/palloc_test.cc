#include "trv_config.h"
#include "trv_core.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

namespace {

typedef std::vector<std::string> Lines;

void
capture_writer(trv_log_t *log, trv_uint_t level, u_char *buf, size_t len)
{
    (void) level;
    static_cast<Lines *>(log->wdata)->push_back(std::string((char *) buf, len));
}

class PoolTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        saved_pagesize_ = trv_pagesize;
        trv_pagesize = 4096;

        trv_memzero(&log_, sizeof(log_));
        log_.log_level = TRV_LOG_DEBUG;
        log_.writer = capture_writer;
        log_.wdata = &lines_;
    }

    void TearDown() override
    {
        trv_pagesize = saved_pagesize_;
    }

    static bool in_block(trv_pool_t *pool, void *p)
    {
        for (trv_pool_t *b = pool; b; b = b->d.next) {
            if ((u_char *) p >= (u_char *) b && (u_char *) p < b->d.end) {
                return true;
            }
        }

        return false;
    }

    static size_t count_large(trv_pool_t *pool)
    {
        size_t n = 0;

        for (trv_pool_large_t *l = pool->large; l; l = l->next) {
            n++;
        }

        return n;
    }

    static size_t count_blocks(trv_pool_t *pool)
    {
        size_t n = 0;

        for (trv_pool_t *b = pool; b; b = b->d.next) {
            n++;
        }

        return n;
    }

    trv_uint_t saved_pagesize_ = 0;
    trv_log_t log_;
    Lines lines_;
};

TEST_F(PoolTest, MaxFollowsSizeAndPage)
{
    trv_pool_t *small = trv_create_pool(1024, &log_);
    trv_pool_t *big = trv_create_pool(16384, &log_);

    ASSERT_NE(small, nullptr);
    ASSERT_NE(big, nullptr);

    EXPECT_EQ(small->max, 1024 - sizeof(trv_pool_t));
    EXPECT_EQ(big->max, 4095u);
    EXPECT_EQ(small->current, small);
    EXPECT_EQ(small->d.last, (u_char *) small + sizeof(trv_pool_t));

    trv_destroy_pool(small);
    trv_destroy_pool(big);
}

TEST_F(PoolTest, SmallAndLargeAllocations)
{
    trv_pool_t *pool = trv_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    /* exactly max comes from a block, one more is a large piece */
    void *at_max = trv_palloc(pool, pool->max);
    ASSERT_NE(at_max, nullptr);
    EXPECT_TRUE(in_block(pool, at_max));
    EXPECT_EQ(pool->large, nullptr);
    memset(at_max, 0xa5, pool->max);

    void *large = trv_palloc(pool, pool->max + 1);
    ASSERT_NE(large, nullptr);
    EXPECT_FALSE(in_block(pool, large));
    ASSERT_NE(pool->large, nullptr);
    EXPECT_EQ(pool->large->alloc, large);
    memset(large, 0x5a, pool->max + 1);

    void *unaligned_large = trv_pnalloc(pool, 10000);
    ASSERT_NE(unaligned_large, nullptr);
    EXPECT_FALSE(in_block(pool, unaligned_large));

    /* early free: only large pieces, only once */
    EXPECT_EQ(trv_pfree(pool, at_max), TRV_DECLINED);
    EXPECT_EQ(trv_pfree(pool, large), TRV_OK);
    EXPECT_EQ(trv_pfree(pool, large), TRV_DECLINED);
    EXPECT_EQ(trv_pfree(pool, nullptr), TRV_DECLINED);

    /* trv_pmemalign always makes a large allocation */
    void *page = trv_pmemalign(pool, 64, 4096);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(pool->large->alloc, page);
    EXPECT_EQ(trv_pfree(pool, page), TRV_OK);

    /* zero-filled, small and large */
    for (size_t size : {(size_t) 100, (size_t) 5000}) {
        u_char *z = (u_char *) trv_pcalloc(pool, size);
        ASSERT_NE(z, nullptr);

        for (size_t i = 0; i < size; i++) {
            ASSERT_EQ(z[i], 0) << size << " at " << i;
        }
    }

    /* the remaining large pieces are freed by the destroy (LSan checks) */
    trv_destroy_pool(pool);
}

TEST_F(PoolTest, AlignmentAndUnalignedStrings)
{
    trv_pool_t *pool = trv_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    /* strings are packed, aligned pieces start on 8 bytes */
    u_char *s1 = (u_char *) trv_pnalloc(pool, 3);
    u_char *s2 = (u_char *) trv_pnalloc(pool, 1);
    u_char *a = (u_char *) trv_palloc(pool, 1);
    ASSERT_NE(s1, nullptr);
    EXPECT_EQ(s2, s1 + 3);
    EXPECT_EQ(a, s1 + 8);

    for (size_t i = 1; i < 200; i++) {
        ASSERT_NE(trv_pnalloc(pool, i % 5 + 1), nullptr);

        void *p = trv_palloc(pool, i % 37 + 1);
        ASSERT_NE(p, nullptr);

        EXPECT_EQ((uintptr_t) p % 8, 0u) << i;
        memset(p, 0, i % 37 + 1);
    }

    EXPECT_GT(count_blocks(pool), 1u);

    trv_destroy_pool(pool);
}

/* A block passed over on six occasions stops being searched. */
TEST_F(PoolTest, FailedBlocksLeaveTheSearch)
{
    trv_pool_t *pool = trv_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    /* each request fills most of a block, so every later one needs a new
     * block; the first block is passed over from the third request on */
    for (int i = 1; i <= 7; i++) {
        ASSERT_NE(trv_palloc(pool, 900), nullptr);
        EXPECT_EQ(pool->current, pool) << "after " << i;
    }

    ASSERT_NE(trv_palloc(pool, 900), nullptr);
    EXPECT_EQ(pool->current, pool->d.next);
    EXPECT_EQ(count_blocks(pool), 8u);

    /* the space left in the first block is no longer offered */
    u_char *last = pool->d.last;
    void *p = trv_palloc(pool, 8);
    EXPECT_EQ(pool->d.last, last);
    EXPECT_TRUE(in_block(pool, p));

    trv_destroy_pool(pool);
}

TEST_F(PoolTest, LargeRecordsAreReusedAmongTheFirstFive)
{
    trv_pool_t *pool = trv_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    void *pieces[6];
    for (int i = 0; i < 6; i++) {
        pieces[i] = trv_palloc(pool, 2000);
        ASSERT_NE(pieces[i], nullptr);
    }

    ASSERT_EQ(count_large(pool), 6u);

    /* the newest is at the head: its record is reused */
    ASSERT_EQ(trv_pfree(pool, pieces[5]), TRV_OK);
    void *again = trv_palloc(pool, 3000);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(count_large(pool), 6u);
    EXPECT_EQ(pool->large->alloc, again);

    /* the oldest is the sixth record: not looked at, a new one is pushed */
    ASSERT_EQ(trv_pfree(pool, pieces[0]), TRV_OK);
    void *more = trv_palloc(pool, 3000);
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(count_large(pool), 7u);
    EXPECT_EQ(pool->large->alloc, more);

    trv_destroy_pool(pool);
}

struct Trace {
    std::vector<std::string> runs;
};

struct TraceData {
    Trace *trace;
    const char *name;
};

void
trace_cleanup(void *data)
{
    TraceData *d = (TraceData *) data;
    d->trace->runs.push_back(d->name);
}

Trace *null_data_trace;

void
null_data_cleanup(void *data)
{
    null_data_trace->runs.push_back(data == nullptr ? "null" : "data");
}

trv_pool_cleanup_t *
add_trace(trv_pool_t *pool, Trace *trace, const char *name)
{
    trv_pool_cleanup_t *cln = trv_pool_cleanup_add(pool, sizeof(TraceData));
    if (cln == nullptr) {
        return nullptr;
    }

    EXPECT_EQ(cln->handler, nullptr);

    TraceData *d = (TraceData *) cln->data;
    d->trace = trace;
    d->name = name;
    cln->handler = trace_cleanup;

    return cln;
}

TEST_F(PoolTest, CleanupsRunNewestFirstAtDestroy)
{
    Trace trace;
    trv_pool_t *pool = trv_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    ASSERT_NE(add_trace(pool, &trace, "first"), nullptr);

    /* a record without data, and one whose handler was never set */
    null_data_trace = &trace;
    trv_pool_cleanup_t *bare = trv_pool_cleanup_add(pool, 0);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->data, nullptr);
    bare->handler = null_data_cleanup;

    ASSERT_NE(trv_pool_cleanup_add(pool, 16), nullptr);

    /* data larger than max lives in a large piece */
    trv_pool_cleanup_t *big = trv_pool_cleanup_add(pool, 5000);
    ASSERT_NE(big, nullptr);
    memset(big->data, 0, 5000);

    /* a size that cannot fit beside the record fails instead of wrapping */
    EXPECT_EQ(trv_pool_cleanup_add(pool, (size_t) -1), nullptr);
    EXPECT_EQ(trv_pool_cleanup_add(pool, (size_t) -1 - 8), nullptr);

    ASSERT_NE(add_trace(pool, &trace, "last"), nullptr);

    trv_destroy_pool(pool);

    EXPECT_EQ(trace.runs, (std::vector<std::string>{"last", "null", "first"}));
}

/*
 * A reset hands its blocks out again, so registered cleanups run then,
 * exactly once, and nothing of them is left for the destroy.
 */
TEST_F(PoolTest, ResetRunsCleanupsOnce)
{
    Trace trace;
    trv_pool_t *pool = trv_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    ASSERT_NE(add_trace(pool, &trace, "a"), nullptr);
    ASSERT_NE(add_trace(pool, &trace, "b"), nullptr);

    /* grow: extra blocks and large pieces */
    for (int i = 0; i < 20; i++) {
        ASSERT_NE(trv_palloc(pool, 300), nullptr);
    }
    ASSERT_NE(trv_palloc(pool, 5000), nullptr);

    size_t blocks = count_blocks(pool);
    trv_pool_t *second = pool->d.next;
    ASSERT_GT(blocks, 1u);

    trv_reset_pool(pool);

    EXPECT_EQ(trace.runs, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(pool->cleanup, nullptr);
    EXPECT_EQ(pool->large, nullptr);
    EXPECT_EQ(pool->current, pool);
    EXPECT_EQ(pool->chain, nullptr);

    /* the blocks stay and are handed out again */
    EXPECT_EQ(count_blocks(pool), blocks);
    EXPECT_EQ(pool->d.next, second);
    EXPECT_EQ(pool->d.last, (u_char *) pool + sizeof(trv_pool_t));

    for (trv_pool_t *b = pool; b; b = b->d.next) {
        EXPECT_EQ(b->d.failed, 0u);
    }

    /* the memory that held the records is overwritten now */
    for (int i = 0; i < 20; i++) {
        void *p = trv_palloc(pool, 300);
        ASSERT_NE(p, nullptr);
        memset(p, 0xff, 300);
    }

    EXPECT_EQ(count_blocks(pool), blocks);

    /* a record added after the reset runs at the destroy, alone */
    ASSERT_NE(add_trace(pool, &trace, "c"), nullptr);

    trv_destroy_pool(pool);

    EXPECT_EQ(trace.runs, (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(PoolTest, ResetOfAnEmptyPool)
{
    Trace trace;
    trv_pool_t *pool = trv_create_pool(256, &log_);
    ASSERT_NE(pool, nullptr);

    trv_reset_pool(pool);
    trv_reset_pool(pool);

    ASSERT_NE(add_trace(pool, &trace, "once"), nullptr);
    trv_reset_pool(pool);
    trv_reset_pool(pool);
    trv_destroy_pool(pool);

    EXPECT_EQ(trace.runs, (std::vector<std::string>{"once"}));
}

/*
 * Freed blocks of the cached sizes come back to the next pools of their
 * size, as fresh pools, up to the limit; other sizes never meet them.
 */
TEST_F(PoolTest, FreedBlocksServeTheNextPoolsOfTheirSize)
{
    size_t saved = trv_pool_cache_limit;
    trv_pool_cache_flush();
    trv_pool_cache_limit = 2 * 1024;

    /* a pool of two 1024-byte blocks and a pool of an uncached size */
    trv_pool_t *a = trv_create_pool(1024, &log_);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(trv_palloc(a, 900), nullptr);
    ASSERT_NE(trv_palloc(a, 900), nullptr);
    ASSERT_NE(a->d.next, nullptr);
    void *first = a;
    void *second = a->d.next;
    trv_pool_t *odd = trv_create_pool(1000, &log_);
    ASSERT_NE(odd, nullptr);
    trv_destroy_pool(odd);
    trv_destroy_pool(a);

    /* the last block freed comes first, and each is a fresh pool */
    trv_pool_t *b = trv_create_pool(1024, &log_);
    trv_pool_t *c = trv_create_pool(1024, &log_);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ((void *) b, second);
    EXPECT_EQ((void *) c, first);
    for (trv_pool_t *p : {b, c}) {
        EXPECT_EQ(p->d.next, nullptr);
        EXPECT_EQ(p->large, nullptr);
        EXPECT_EQ(p->cleanup, nullptr);
        EXPECT_EQ(p->d.end - (u_char *) p, 1024);
        void *m = trv_palloc(p, 512);
        ASSERT_NE(m, nullptr);
        memset(m, 0xa5, 512);
    }

    /* three blocks freed with room for two: the third goes to the heap */
    trv_pool_t *d = trv_create_pool(1024, &log_);
    ASSERT_NE(d, nullptr);
    trv_destroy_pool(b);
    trv_destroy_pool(c);
    trv_destroy_pool(d);
    trv_pool_t *e = trv_create_pool(1024, &log_);
    trv_pool_t *f = trv_create_pool(1024, &log_);
    EXPECT_TRUE((void *) e == c && (void *) f == b);
    trv_destroy_pool(e);
    trv_destroy_pool(f);

    trv_pool_cache_flush();
    trv_pool_cache_limit = saved;
}

TEST_F(PoolTest, LargePiecesOfCachedSizesGoThroughTheCache)
{
    size_t saved = trv_pool_cache_limit;
    trv_pool_cache_flush();
    trv_pool_cache_limit = 16 * 1024;

    trv_pool_t *a = trv_create_pool(1024, &log_);
    ASSERT_NE(a, nullptr);

    /* a piece given back early is the next piece of its size */
    void *big = trv_palloc(a, 2048);
    ASSERT_NE(big, nullptr);
    memset(big, 0x11, 2048);
    EXPECT_EQ(trv_pfree(a, big), TRV_OK);
    EXPECT_EQ(trv_pfree(a, big), TRV_DECLINED);
    void *again = trv_palloc(a, 2048);
    EXPECT_EQ(again, big);

    /* other sizes and aligned pieces live and die as before */
    void *odd = trv_pnalloc(a, 3000);
    void *aligned = trv_pmemalign(a, 4096, 16);
    ASSERT_NE(odd, nullptr);
    ASSERT_NE(aligned, nullptr);
    memset(odd, 0x22, 3000);
    memset(aligned, 0x33, 4096);
    trv_destroy_pool(a);

    /* at destruction the pieces of cached sizes wait for their next askers */
    trv_pool_t *b = trv_create_pool(4096, &log_);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ((void *) b, aligned);
    trv_pool_t *c = trv_create_pool(1024, &log_);
    ASSERT_NE(c, nullptr);
    void *piece = trv_palloc(c, 2048);
    EXPECT_EQ(piece, big);
    memset(piece, 0x44, 2048);
    trv_destroy_pool(c);
    trv_destroy_pool(b);

    trv_pool_cache_flush();
    trv_pool_cache_limit = saved;
}

TEST_F(PoolTest, Strdup)
{
    trv_pool_t *pool = trv_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    trv_str_t src = trv_string("hello");
    u_char *copy = trv_pstrdup(pool, &src);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, src.data);
    EXPECT_EQ(std::string((char *) copy, 5), "hello");

    trv_str_t empty = trv_null_string;
    EXPECT_NE(trv_pstrdup(pool, &empty), nullptr);

    trv_destroy_pool(pool);
}

/* Files registered for cleanup: a scratch folder of real files. */
class PoolFileTest : public PoolTest {
  protected:
    void SetUp() override
    {
        PoolTest::SetUp();

        char tmpl[] = "/tmp/trv_palloc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }

    void TearDown() override
    {
        for (const auto &name : names_) {
            unlink(name.c_str());
        }

        rmdir(dir_.c_str());

        PoolTest::TearDown();
    }

    /* creates a file and registers it with the given handler */
    trv_fd_t add_file(trv_pool_t *pool, const char *base,
                      trv_pool_cleanup_pt handler)
    {
        names_.push_back(dir_ + "/" + base);

        u_char *name = (u_char *) trv_pnalloc(pool, names_.back().size() + 1);
        EXPECT_NE(name, nullptr);
        memcpy(name, names_.back().c_str(), names_.back().size() + 1);

        trv_fd_t fd = trv_open_file(name, TRV_FILE_RDWR, TRV_FILE_TRUNCATE,
                                    TRV_FILE_DEFAULT_ACCESS);
        EXPECT_NE(fd, TRV_INVALID_FILE) << name;

        trv_pool_cleanup_t *cln =
            trv_pool_cleanup_add(pool, sizeof(trv_pool_cleanup_file_t));
        EXPECT_NE(cln, nullptr);

        trv_pool_cleanup_file_t *cf = (trv_pool_cleanup_file_t *) cln->data;
        cf->fd = fd;
        cf->name = name;
        cf->log = &log_;
        cln->handler = handler;

        return fd;
    }

    bool exists(const char *base)
    {
        return access((dir_ + "/" + base).c_str(), F_OK) == 0;
    }

    std::string dir_;
    std::vector<std::string> names_;
};

TEST_F(PoolFileTest, RunCleanupFileClosesOnce)
{
    trv_pool_t *pool = trv_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    trv_fd_t keep1 = add_file(pool, "keep1", trv_pool_cleanup_file);
    trv_fd_t keep2 = add_file(pool, "keep2", trv_pool_cleanup_file);
    trv_fd_t temp = add_file(pool, "temp", trv_pool_delete_file);
    (void) keep2;

    /* a handle without a record, and a delete record: nothing happens */
    trv_pool_run_cleanup_file(pool, (trv_fd_t) 0);
    trv_pool_run_cleanup_file(pool, temp);

    trv_pool_run_cleanup_file(pool, keep1);

    /* keep1 is closed now: closing it again fails */
    EXPECT_FALSE(trv_close_file(keep1));

    /* the destroy closes the rest, deletes temp and never closes keep1
     * again (that would log an alert) */
    trv_destroy_pool(pool);

    EXPECT_TRUE(lines_.empty()) << lines_[0];
    EXPECT_TRUE(exists("keep1"));
    EXPECT_TRUE(exists("keep2"));
    EXPECT_FALSE(exists("temp"));
}

TEST_F(PoolFileTest, DeleteOfAFileAlreadyGoneIsQuiet)
{
    trv_pool_t *pool = trv_create_pool(1024, &log_);
    ASSERT_NE(pool, nullptr);

    trv_fd_t fd = add_file(pool, "gone", trv_pool_delete_file);
    ASSERT_EQ(unlink(names_.back().c_str()), 0);

    trv_destroy_pool(pool);

    EXPECT_TRUE(lines_.empty()) << lines_[0];
    /* the handle was closed all the same */
    EXPECT_FALSE(trv_close_file(fd));
}

} // namespace
