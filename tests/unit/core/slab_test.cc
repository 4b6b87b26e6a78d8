/* The slab allocator: size classes, statistics, merging, bad frees, churn. */

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "test_fork.h"

#include "trv_config.h"
#include "trv_core.h"
#include "tarvo.h"

namespace {

using test_fork::start_child;
using test_fork::wait_all;

constexpr const char *kCtx = " in slab \"test\"";

/*
 * A zone in a page-file mapping (shared with forked children), with the
 * current cycle's log capturing the allocator's messages.
 */
class SlabTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        saved_pagesize_ = trv_pagesize;
        saved_shift_ = trv_pagesize_shift;
        saved_ncpu_ = trv_ncpu;
        saved_pid_ = trv_pid;
        saved_cycle_ = trv_cycle;
        saved_use_stderr_ = trv_use_stderr;

        // Fixed so that the classes and counts in the tests hold on a machine with another page
        // size. The shift must match: 1 << 12 = 4096.
        trv_pagesize = 4096;
        trv_pagesize_shift = 12;
        trv_ncpu = (trv_uint_t) sysconf(_SC_NPROCESSORS_ONLN);
        trv_pid = (trv_pid_t) getpid();
        trv_use_stderr = 0;
        // Derives the size limits from trv_pagesize, so it has to follow the two assignments.
        trv_slab_sizes_init();

        log_.log_level = TRV_LOG_DEBUG;
        log_.writer = &SlabTest::write;
        log_.wdata = &lines_;
        cycle_.log = &log_;
        trv_cycle = &cycle_;
    }

    void TearDown() override
    {
        if (mem_ != nullptr) {
            UnmapViewOfFile(mem_);
            CloseHandle(handle_);
        }
        trv_pagesize = saved_pagesize_;
        trv_pagesize_shift = saved_shift_;
        trv_ncpu = saved_ncpu_;
        trv_pid = saved_pid_;
        trv_cycle = saved_cycle_;
        trv_use_stderr = saved_use_stderr_;
        // Runs after trv_pagesize is back, or later tests would keep the limits of 4096-byte
        // pages.
        trv_slab_sizes_init();
    }

    static void write(trv_log_t *log, trv_uint_t, u_char *buf, size_t len)
    {
        static_cast<std::vector<std::string> *>(log->wdata)
            ->emplace_back((char *) buf, len);
    }

    /* A fresh zone of size bytes with its slab pool formatted. */
    trv_slab_pool_t *make_pool(size_t size)
    {
        // A second call in the same test releases the earlier zone, so pool and chunk pointers
        // from before it are no longer valid.
        if (mem_ != nullptr) {
            UnmapViewOfFile(mem_);
            CloseHandle(handle_);
        }
        // The mapping has no name; forked children reach it through the view they inherit. Only
        // the low 32 bits of the size are passed, so zones must stay below 4 GiB.
        handle_ = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE,
                                     0, (DWORD) size, NULL);
        EXPECT_NE(handle_, nullptr);
        mem_ = (u_char *) MapViewOfFile(handle_, FILE_MAP_WRITE, 0, 0, 0);
        EXPECT_NE(mem_, nullptr);

        auto *pool = (trv_slab_pool_t *) mem_;
        // trv_slab_init lays out the zone from these fields, so they come first. A min_shift of 3
        // makes the smallest chunk 1 << 3 = 8 bytes.
        pool->end = mem_ + size;
        pool->min_shift = 3;
        pool->addr = mem_;
        trv_shmtx_create(&pool->mutex, &pool->lock, (u_char *) "");
        trv_slab_init(pool);
        pool->log_ctx = (u_char *) kCtx;
        return pool;
    }

    size_t count(const std::string &text) const
    {
        size_t n = 0;
        for (const auto &line : lines_) {
            n += line.find(text) != std::string::npos;
        }
        return n;
    }

    trv_uint_t saved_pagesize_ = 0, saved_shift_ = 0, saved_ncpu_ = 0;
    trv_uint_t saved_use_stderr_ = 0;
    trv_pid_t saved_pid_ = 0;
    volatile trv_cycle_t *saved_cycle_ = nullptr;

    HANDLE handle_ = nullptr;
    u_char *mem_ = nullptr;
    trv_log_t log_{};
    trv_cycle_t cycle_{};
    std::vector<std::string> lines_;
};

TEST_F(SlabTest, SizesAreThoseOfFourKilobytePages)
{
    // The largest class is half a page. With 64-byte chunks a page holds 4096 / 64 = 64 of them,
    // one for each bit of a 64-bit word.
    EXPECT_EQ(trv_slab_max_size, 2048u);
    EXPECT_EQ(trv_slab_exact_size, 64u);
    EXPECT_EQ(trv_slab_exact_shift, 6u);
}

TEST_F(SlabTest, RequestsTakeTheirSizeClassOrWholePages)
{
    // Chunks below 64 bytes need a bitmap at the start of their page. For 8 bytes, 4096 / 8 = 512
    // chunks take 512 bits = 64 bytes, the room of 8 chunks, which leaves 504 from offset 64. For
    // 32 bytes, 128 bits fit in one chunk, which leaves 127. From 64 bytes up, all chunks are
    // usable. Above 2048, whole pages are taken, so 8193 bytes need 3.
    struct {
        size_t size;
        int slot;         /* size class, or -1 for whole pages */
        size_t chunk;     /* chunk size, or the pages taken */
        trv_uint_t total; /* chunks the class gained */
        size_t offset;    /* of the chunk in its page */
    } cases[] = {
        {1, 0, 8, 504, 64}, /* the first 64 bytes hold the bitmap */
        {8, 0, 8, 504, 64},    {9, 1, 16, 254, 32}, {17, 2, 32, 127, 32},
        {33, 3, 64, 64, 0},    {64, 3, 64, 64, 0},  {65, 4, 128, 32, 0},
        {2048, 8, 2048, 2, 0}, {2049, -1, 1, 0, 0}, {4096, -1, 1, 0, 0},
        {8193, -1, 3, 0, 0},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        trv_slab_pool_t *pool = make_pool(1024 * 1024);
        trv_uint_t pfree = pool->pfree;

        auto *p = (u_char *) trv_slab_alloc(pool, c.size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((size_t) (p - pool->start) % 4096, c.offset);

        // Whole pages belong to no class, so only pfree changes and all nine request counters stay
        // 0.
        if (c.slot < 0) {
            EXPECT_EQ(pool->pfree, pfree - c.chunk);
            for (int i = 0; i < 9; i++) {
                EXPECT_EQ(pool->stats[i].reqs, 0u);
            }
            continue;
        }

        const trv_slab_stat_t &st = pool->stats[c.slot];
        EXPECT_EQ(pool->pfree, pfree - 1);
        EXPECT_EQ(st.reqs, 1u);
        EXPECT_EQ(st.used, 1u);
        EXPECT_EQ(st.total, c.total);
        EXPECT_EQ(st.fails, 0u);

        /* the next chunk of the class comes right after, on the same page */
        auto *q = (u_char *) trv_slab_alloc(pool, c.size);
        EXPECT_EQ(q, p + c.chunk);
        EXPECT_EQ(pool->pfree, pfree - 1);
        EXPECT_EQ(st.used, 2u);
    }

    /* two 2048-byte chunks fill a page: the third takes another */
    trv_slab_pool_t *pool = make_pool(1024 * 1024);
    trv_uint_t pfree = pool->pfree;
    trv_slab_alloc(pool, 2048);
    trv_slab_alloc(pool, 2048);
    EXPECT_EQ(pool->pfree, pfree - 1);
    trv_slab_alloc(pool, 2048);
    EXPECT_EQ(pool->pfree, pfree - 2);
    EXPECT_EQ(pool->stats[8].total, 4u);
    EXPECT_TRUE(lines_.empty());
}

TEST_F(SlabTest, FreedPagesReturnAndMergeIntoOneRun)
{
    trv_slab_pool_t *pool = make_pool(1024 * 1024);
    trv_uint_t pfree = pool->pfree;

    void *small = trv_slab_alloc(pool, 1);
    void *exact = trv_slab_alloc(pool, 64);
    void *big = trv_slab_alloc(pool, 100);
    void *run = trv_slab_alloc(pool, 3 * 4096);
    void *page = trv_slab_calloc(pool, 2049);
    ASSERT_TRUE(small && exact && big && run && page);
    EXPECT_EQ(((u_char *) page)[2048], 0);
    // One page each for the 8-, 64- and 128-byte classes, three for run and one for page make 7.
    EXPECT_EQ(pool->pfree, pfree - 7);

    /* freed out of order: each page rejoins its neighbours */
    trv_slab_free(pool, run);
    trv_slab_free(pool, small);
    trv_slab_free(pool, page);
    trv_slab_free(pool, big);
    trv_slab_free(pool, exact);

    EXPECT_EQ(pool->pfree, pfree);
    // Freeing the last chunk of a class page gives the page back, so total returns to 0 together
    // with used.
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(pool->stats[i].used, 0u) << i;
        EXPECT_EQ(pool->stats[i].total, 0u) << i;
    }

    /* one run again: all of it fits one request, at the first page */
    void *all = trv_slab_alloc(pool, pfree * 4096);
    // Pages that were free but still split into several runs would show the same pfree, yet this
    // request would fail.
    EXPECT_EQ(all, (void *) pool->start);
    EXPECT_EQ(pool->pfree, 0u);
    trv_slab_free(pool, all);
    EXPECT_EQ(pool->pfree, pfree);
    EXPECT_TRUE(lines_.empty());
}

TEST_F(SlabTest, InvalidFreesAreReportedAndChangeNothing)
{
    trv_slab_pool_t *pool = make_pool(1024 * 1024);

    auto *chunk = (u_char *) trv_slab_alloc(pool, 8);
    auto *freed = (u_char *) trv_slab_alloc(pool, 8);
    auto *exact = (u_char *) trv_slab_alloc(pool, 64);
    auto *big = (u_char *) trv_slab_alloc(pool, 512);
    auto *two = (u_char *) trv_slab_alloc(pool, 8192);
    auto *gone = (u_char *) trv_slab_alloc(pool, 4096);
    ASSERT_TRUE(chunk && freed && exact && big && two && gone);
    // Freed correctly here so that the table can free them again; chunk stays allocated and keeps
    // its page in the 8-byte class.
    trv_slab_free(pool, freed);
    trv_slab_free(pool, gone);
    ASSERT_TRUE(lines_.empty());

    // The first 8-byte chunk lies at offset 64, so this is the start of its page, where the bitmap
    // is.
    u_char *chunk_page = chunk - 64;

    // The neighbours exact + 64 and big + 512 were never handed out, and they get the same message
    // as a chunk freed twice. two + 4096 is the second page of a run, which can only be freed by
    // its first.
    struct {
        const char *what;
        void *p;
        const char *text;
    } cases[] = {
        {"double free", freed, "trv_slab_free(): chunk is already free"},
        {"double free, exact", exact + 64,
         "trv_slab_free(): chunk is already free"},
        {"double free, big", big + 512,
         "trv_slab_free(): chunk is already free"},
        {"inside a run", two + 4096, "trv_slab_free(): pointer to wrong page"},
        {"page freed twice", gone, "trv_slab_free(): page is already free"},
        {"misaligned chunk", chunk + 1,
         "trv_slab_free(): pointer to wrong chunk"},
        {"misaligned exact", exact + 8,
         "trv_slab_free(): pointer to wrong chunk"},
        {"misaligned page", two + 8, "trv_slab_free(): pointer to wrong chunk"},
        {"the page's bitmap", chunk_page,
         "trv_slab_free(): pointer to wrong chunk"},
        {"below the pages", pool->start - 8,
         "trv_slab_free(): outside of pool"},
        {"at the end", pool->end, "trv_slab_free(): outside of pool"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        lines_.clear();

        trv_uint_t pfree = pool->pfree;
        // Copies of the counters, the page descriptors and the bitmap, to compare byte for byte
        // with what the bad free leaves behind.
        std::vector<trv_slab_stat_t> stats(pool->stats, pool->stats + 9);
        std::vector<trv_slab_page_t> pages(pool->pages, pool->last);
        u_char bitmap[64];
        memcpy(bitmap, chunk_page, sizeof(bitmap));

        trv_slab_free(pool, c.p);

        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_NE(lines_[0].find(std::string("[alert] ")), std::string::npos)
            << lines_[0];
        EXPECT_NE(lines_[0].find(std::string(c.text) + kCtx), std::string::npos)
            << lines_[0];

        EXPECT_EQ(pool->pfree, pfree);
        EXPECT_EQ(memcmp(stats.data(), pool->stats, sizeof(stats[0]) * 9), 0);
        EXPECT_EQ(
            memcmp(pages.data(), pool->pages, sizeof(pages[0]) * pages.size()),
            0);
        EXPECT_EQ(memcmp(bitmap, chunk_page, sizeof(bitmap)), 0);
    }

    /* the bitmap chunks are never handed out */
    for (int i = 0; i < 600; i++) {
        // 600 is more than the 504 chunks of one page, so the first page is used up, every chunk
        // of it included, and another one is taken.
        auto *p = (u_char *) trv_slab_alloc(pool, 8);
        ASSERT_NE(p, nullptr);
        EXPECT_FALSE(p >= chunk_page && p < chunk_page + 64);
    }
}

TEST_F(SlabTest, ExhaustionLogsCritAndCountsFailures)
{
    trv_slab_pool_t *pool = make_pool(64 * 1024);
    trv_uint_t pages = pool->pfree;
    ASSERT_GT(pages, 2u);

    // One page more than there is. The failure must take nothing, as the loop below still gets
    // every page.
    EXPECT_EQ(trv_slab_alloc(pool, (pages + 1) * 4096), nullptr);
    EXPECT_EQ(count("[crit] "), 1u);
    EXPECT_EQ(count(std::string("trv_slab_alloc() failed: no memory") + kCtx),
              1u);

    for (trv_uint_t i = 0; i < pages; i++) {
        ASSERT_NE(trv_slab_alloc(pool, 4096), nullptr);
    }
    EXPECT_EQ(pool->pfree, 0u);

    EXPECT_EQ(trv_slab_alloc(pool, 1), nullptr);
    EXPECT_EQ(pool->stats[0].reqs, 1u);
    EXPECT_EQ(pool->stats[0].fails, 1u);
    EXPECT_EQ(count("trv_slab_alloc() failed: no memory"), 2u);

    /* an owner that handles it quietly */
    pool->log_nomem = 0;
    // 100 bytes fall in class 4, the 128-byte one. The failure is still counted, but the log stays
    // at two lines.
    EXPECT_EQ(trv_slab_alloc(pool, 100), nullptr);
    EXPECT_EQ(pool->stats[4].fails, 1u);
    EXPECT_EQ(count("trv_slab_alloc() failed: no memory"), 2u);
}

TEST_F(SlabTest, ZoneTooSmallForItsBookkeepingHasNoPages)
{
    trv_slab_pool_t *pool = make_pool(4096);
    // Leaves 16 bytes after the header, so the second trv_slab_init works on a zone that has no
    // room for a page.
    pool->end = (u_char *) pool + sizeof(trv_slab_pool_t) + 16;
    trv_slab_init(pool);
    EXPECT_EQ(pool->pfree, 0u);
    EXPECT_EQ(trv_slab_alloc(pool, 8), nullptr);
    EXPECT_EQ(pool->stats[0].fails, 1u);
}

TEST_F(SlabTest, FourProcessesChurnAndLeaveThePoolAsFound)
{
    constexpr int kProcs = 4;
    constexpr int kLive = 200;

    trv_slab_pool_t *pool = make_pool(4 * 1024 * 1024);
    trv_uint_t pfree = pool->pfree;

    std::vector<pid_t> pids;
    for (int proc = 0; proc < kProcs; proc++) {
        pids.push_back(start_child([&, proc] {
            trv_pid = (trv_pid_t) getpid();
            // Children would otherwise inherit the same rand() state and make the same choices.
            srand((unsigned) getpid());

            struct live_t {
                u_char *p;
                size_t size;
                u_char tag;
            } live[kLive];
            int n = 0;
            unsigned serial = 0;

            /* a run's bytes must be its own until freed */
            auto release = [&](int i) {
                for (size_t k = 0; k < live[i].size; k++) {
                    if (live[i].p[k] != live[i].tag) {
                        return false;
                    }
                }
                trv_slab_free(pool, live[i].p);
                // The last entry fills the gap, so live[0] to live[n - 1] stay in use without
                // holes and any index below n is valid.
                live[i] = live[--n];
                return true;
            };

            // time() counts whole seconds, so the churn lasts between one and two seconds.
            time_t end = time(nullptr) + 2;
            while (time(nullptr) < end) {
                for (int step = 0; step < 1000; step++) {
                    // A full table forces a release, which keeps n at or below kLive.
                    if (n > 0 && (n == kLive || rand() % 2)) {
                        if (!release(rand() % n)) {
                            return 3;
                        }
                        continue;
                    }
                    // One request in ten may span up to three pages, 12288 bytes; the others fit a
                    // size class.
                    size_t size = rand() % 10 == 0 ? 1 + rand() % (3 * 4096)
                                                   : 1 + rand() % 2048;
                    auto *p =
                        (u_char *) (rand() % 4 ? trv_slab_alloc(pool, size)
                                               : trv_slab_calloc(pool, size));
                    // Exhaustion only skips the step here, but its message goes to lines_ and
                    // makes the child end with 4.
                    if (p == nullptr) {
                        continue;
                    }
                    // The tag is 1 to 255, never the 0 of fresh calloc memory. Multiples of 61
                    // give each child another start: child 2 begins with 1 + 122 = 123.
                    u_char tag = (u_char) (1 + (proc * 61 + serial++) % 255);
                    memset(p, tag, size);
                    live[n++] = {p, size, tag};
                }
            }

            while (n > 0) {
                if (!release(n - 1)) {
                    return 3;
                }
            }
            // lines_ is the child's private copy after the fork, so the parent learns of messages
            // only through the exit code.
            return lines_.empty() ? 0 : 4;
        }));
    }

    for (int code : wait_all(pids)) {
        EXPECT_EQ(code, 0);
    }

    EXPECT_EQ(pool->pfree, pfree);
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(pool->stats[i].used, 0u) << i;
        EXPECT_EQ(pool->stats[i].total, 0u) << i;
        EXPECT_GT(pool->stats[i].reqs, 0u) << i;
    }
    EXPECT_EQ(pool->lock.lock, 0u);
}

} // namespace
