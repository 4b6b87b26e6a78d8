/* Host headers first: the Windows layer renames a few of their names. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "trv_config.h"
#include "trv_core.h"

/*
 * Buffers and chains: the size and kind of a buffer, links from the pool's
 * free list, recycling by tag, file coalescing and sent accounting.
 */

namespace {

// Every buffer and link the tests build comes from one pool that lives for a single test, so no
// test frees them one by one. The helpers put chains and buffers into a chosen state of
// consumption, and the tests then call one core function and compare positions, links and return
// values.
class BufTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The page size is a global, so it is saved here and put back in TearDown. Pinning it to
        // 4096 matters to the coalescing cases, whose expected totals are worked out from
        // multiples of 4096 and would differ on a host with larger pages.
        saved_pagesize_ = trv_pagesize;
        trv_pagesize = 4096;
        log_.log_level = TRV_LOG_ERR;
        pool_ = trv_create_pool(1024, &log_);
        ASSERT_NE(pool_, nullptr);
    }

    void TearDown() override
    {
        // Releases all that the helpers took from the pool, so buffers and links must not be kept
        // beyond a test.
        trv_destroy_pool(pool_);
        trv_pagesize = saved_pagesize_;
    }

    /* links chained in the order given */
    trv_chain_t *chain(std::vector<trv_buf_t *> bufs)
    {
        // The variable ll holds the address of the pointer to fill next, first head and then the
        // next field of the newest link. That needs no special case for the first buffer, and an
        // empty vector simply returns null.
        trv_chain_t *head = nullptr, **ll = &head;

        for (trv_buf_t *b : bufs) {
            // The next field of a new link is not set here. It is written on the following turn or
            // by the final null store, without which the chain could run on into whatever a reused
            // link pointed to before.
            trv_chain_t *cl = trv_alloc_chain_link(pool_);
            cl->buf = b;
            *ll = cl;
            ll = &cl->next;
        }

        *ll = nullptr;
        return head;
    }

    // Makes a buffer that was filled completely and then read up to "used", so size - used bytes
    // remain: mem_buf(10, 4, A) leaves 6. The value of used must not exceed size, or pos would
    // pass last.
    trv_buf_t *mem_buf(size_t size, size_t used, trv_buf_tag_t tag)
    {
        trv_buf_t *b = trv_create_temp_buf(pool_, size);
        b->last = b->start + size;
        b->pos = b->start + used;
        b->tag = tag;
        return b;
    }

    // A buffer without memory that stands for the file bytes from pos up to but not including
    // last. Equal positions give a buffer of size zero, which counts as consumed.
    trv_buf_t *file_buf(trv_file_t *file, trv_off_t pos, trv_off_t last)
    {
        trv_buf_t *b = trv_calloc_buf(pool_);
        b->in_file = 1;
        b->file = file;
        b->file_pos = pos;
        b->file_last = last;
        return b;
    }

    // Counting stops at 1000, so a chain that was wrongly linked into a circle gives a failed
    // comparison instead of a test that never ends.
    static size_t length(trv_chain_t *cl)
    {
        size_t n = 0;
        for (; cl && n < 1000; cl = cl->next) {
            n++;
        }
        return n;
    }

    // A link that is not in the chain, null included, gives the chain's length. The tables below
    // rely on this: for two buffers, an expected index of 2 means that the function ran off the
    // end.
    static size_t index_of(trv_chain_t *head, trv_chain_t *cl)
    {
        size_t n = 0;
        for (trv_chain_t *p = head; p && p != cl; p = p->next) {
            n++;
        }
        return n;
    }

    trv_uint_t saved_pagesize_ = 0;
    trv_log_t log_{};
    trv_pool_t *pool_ = nullptr;
};

} // namespace

TEST_F(BufTest, KindAndSizeFollowTheFlags)
{
    // One bit per buffer flag, local to this test, so that a table row can name a combination in a
    // single number.
    enum { T = 1, M = 2, P = 4, F = 8, FL = 16, S = 32, L = 64 };

    struct Case {
        unsigned flags;
        bool in_memory, memory_only, special, sync_only;
        trv_off_t size;
    } cases[] = {
        /* memory size 10, file range 100 */
        {T, true, true, false, false, 10},
        {M, true, true, false, false, 10},
        {P, true, true, false, false, 10},
        {T | F, true, false, false, false, 10}, /* memory size wins */
        {F, false, false, false, false, 100},
        {FL, false, false, true, false, 100},
        {S, false, false, true, true, 100},
        {S | FL, false, false, true, false, 100},
        {S | L, false, false, true, false, 100},
        {L | T, true, true, false, false, 10}, /* data with its flag */
        {S | F, false, false, false, false, 100},
        {0, false, false, false, false, 100},
    };

    u_char mem[10];

    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);

        // A fresh zeroed buffer for each row keeps the flags of one row from leaking into the
        // next.
        trv_buf_t b{};
        // Both ranges are filled in whatever the flags are, and they differ in length: 10 bytes in
        // memory, 150 - 50 = 100 in the file. The size returned therefore tells which range was
        // chosen.
        b.pos = mem;
        b.last = mem + 10;
        b.file_pos = 50;
        b.file_last = 150;
        b.temporary = (c.flags & T) != 0;
        b.memory = (c.flags & M) != 0;
        b.mmap = (c.flags & P) != 0;
        b.in_file = (c.flags & F) != 0;
        b.flush = (c.flags & FL) != 0;
        b.sync = (c.flags & S) != 0;
        b.last_buf = (c.flags & L) != 0;

        // The results are compared with bool values by equality, so a predicate has to give
        // exactly 0 or 1; some other non-zero number would fail here.
        EXPECT_EQ(trv_buf_in_memory(&b), c.in_memory);
        EXPECT_EQ(trv_buf_in_memory_only(&b), c.memory_only);
        EXPECT_EQ(trv_buf_special(&b), c.special);
        EXPECT_EQ(trv_buf_sync_only(&b), c.sync_only);
        EXPECT_EQ(trv_buf_size(&b), c.size);
    }
}

TEST_F(BufTest, TempBufAndChainOfBufs)
{
    trv_buf_t *b = trv_create_temp_buf(pool_, 300);
    ASSERT_NE(b, nullptr);
    // A new temporary buffer is writable and empty: pos and last both stand at start, while end
    // marks the full capacity of 300.
    EXPECT_TRUE(b->temporary);
    EXPECT_EQ(b->pos, b->start);
    EXPECT_EQ(b->last, b->start);
    EXPECT_EQ(b->end, b->start + 300);
    EXPECT_FALSE(b->memory || b->in_file || b->last_buf || b->recycled);
    EXPECT_EQ(b->tag, nullptr);
    EXPECT_EQ(b->file, nullptr);

    /*
     * Sizes about the pool's small-allocation limit: filling the memory
     * leaves the record intact, and only memory beyond the limit can be
     * given back early (as an idle connection's header buffer is).
     */
    const size_t max = pool_->max;
    // The sizes sit on both sides of two edges: where the record and its memory together just fit
    // into max, and where the memory alone does. The value 4096 is well past both.
    const size_t sizes[] = {
        1,   max - sizeof(trv_buf_t), max - sizeof(trv_buf_t) + 1, max, max + 1,
        4096};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        trv_buf_t *t = trv_create_temp_buf(pool_, size);
        ASSERT_NE(t, nullptr);
        // Writing the whole memory before the checks means that an overlap with the record would
        // overwrite the very fields compared next.
        memset(t->start, 0xab, size);
        EXPECT_EQ(t->pos, t->start);
        EXPECT_EQ(t->last, t->start);
        EXPECT_EQ(t->end, t->start + size);
        EXPECT_TRUE(t->temporary);
        EXPECT_FALSE(t->memory || t->in_file || t->last_buf);
        EXPECT_EQ(t->shadow, nullptr);
        // The memory may lie on either side of the record, but it has to start after the record's
        // end or stop before its beginning.
        EXPECT_TRUE(t->start >= (u_char *) (t + 1) ||
                    t->start + size <= (u_char *) t);
        // This gives the memory back when the size is beyond max, so it has to stay the last use
        // of t->start in the loop. Smaller pieces are declined and remain with the pool.
        EXPECT_EQ(trv_pfree(pool_, t->start),
                  size > max ? TRV_OK : TRV_DECLINED);
    }

    /* one block carved in order */
    trv_bufs_t bufs = {3, 100};
    trv_chain_t *cl = trv_create_chain_of_bufs(pool_, &bufs);
    ASSERT_EQ(length(cl), 3u);
    // Kept apart because the loop moves cl along. Buffer i must then cover start + 100 * i up to
    // start + 100 * (i + 1), so the second one runs from 100 to 200.
    u_char *start = cl->buf->start;
    for (int i = 0; i < 3; i++, cl = cl->next) {
        EXPECT_EQ(cl->buf->start, start + 100 * i);
        EXPECT_EQ(cl->buf->end, start + 100 * (i + 1));
        EXPECT_EQ(cl->buf->pos, cl->buf->start);
        EXPECT_EQ(cl->buf->last, cl->buf->start);
        EXPECT_TRUE(cl->buf->temporary);
    }

    /* a size that overflows the block is refused, not wrapped */
    trv_bufs_t huge = {4, (size_t) TRV_MAX_SIZE_T_VALUE / 2};
    // Four buffers of half the largest size add up to about twice that size, so the call has to
    // answer with null instead of a chain over too small a block.
    EXPECT_EQ(trv_create_chain_of_bufs(pool_, &huge), nullptr);
}

TEST_F(BufTest, LinksComeFromThePoolFreeListFirst)
{
    trv_chain_t *a = trv_alloc_chain_link(pool_);
    trv_chain_t *b = trv_alloc_chain_link(pool_);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);

    // A freed link is pushed on the front of pool_->chain, which makes the list a stack: after a
    // and then b, the head is b.
    trv_free_chain(pool_, a);
    trv_free_chain(pool_, b);

    /* last freed, first reused */
    EXPECT_EQ(trv_alloc_chain_link(pool_), b);
    EXPECT_EQ(trv_alloc_chain_link(pool_), a);
    // Both links are in use again and the list is empty, so the next request has to be met with
    // new memory. Getting a or b once more would put one link into two chains.
    EXPECT_EQ(pool_->chain, nullptr);

    trv_chain_t *c = trv_alloc_chain_link(pool_);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
}

TEST_F(BufTest, AddCopySharesBuffersAtTheEnd)
{
    // The tags are null because copying a chain does not depend on who owns the buffers.
    trv_buf_t *b1 = mem_buf(4, 0, nullptr), *b2 = mem_buf(4, 0, nullptr),
              *b3 = mem_buf(4, 0, nullptr);
    trv_chain_t *dst = chain({b1});
    trv_chain_t *src = chain({b2, b3});

    // The head is passed by address: the call has to find the end of dst by itself and hang the
    // new links there, behind b1.
    ASSERT_EQ(trv_chain_add_copy(pool_, &dst, src), TRV_OK);
    ASSERT_EQ(length(dst), 3u);
    EXPECT_EQ(dst->next->buf, b2);
    EXPECT_EQ(dst->next->next->buf, b3);
    EXPECT_NE(dst->next, src); /* new links, same buffers */
    // The source keeps its own two links, so it can be copied again below.
    EXPECT_EQ(length(src), 2u);

    // With an empty destination there is no last link to extend, and the copy has to be stored
    // through the head pointer itself.
    trv_chain_t *empty = nullptr;
    ASSERT_EQ(trv_chain_add_copy(pool_, &empty, src), TRV_OK);
    EXPECT_EQ(length(empty), 2u);
    // Adding a null chain succeeds and leaves the destination as it was.
    ASSERT_EQ(trv_chain_add_copy(pool_, &empty, nullptr), TRV_OK);
    EXPECT_EQ(length(empty), 2u);
}

TEST_F(BufTest, GetFreeBufTakesTheHeadOrMakesAZeroedOne)
{
    trv_buf_t *b1 = mem_buf(8, 2, nullptr), *b2 = mem_buf(8, 0, nullptr);
    trv_chain_t *free = chain({b1, b2});
    // Remembered before the call, since the link taken off is cut from its successor and no longer
    // leads there.
    trv_chain_t *second = free->next;

    trv_chain_t *cl = trv_chain_get_free_buf(pool_, &free);
    EXPECT_EQ(cl->buf, b1);
    // The link comes back detached, so a caller can append it to another chain without dragging
    // the rest of the free list along.
    EXPECT_EQ(cl->next, nullptr);
    EXPECT_EQ(free, second);
    EXPECT_EQ(b1->pos, b1->start + 2); /* handed over as it is */

    // An empty free list forces the other path, where both a link and a buffer have to be created.
    free = nullptr;
    cl = trv_chain_get_free_buf(pool_, &free);
    ASSERT_NE(cl, nullptr);
    ASSERT_NE(cl->buf, nullptr);
    EXPECT_EQ(cl->next, nullptr);
    trv_buf_t zero{};
    // Comparing the whole record, not single fields, also catches a flag or pointer that was left
    // unset.
    EXPECT_EQ(memcmp(cl->buf, &zero, sizeof(trv_buf_t)), 0);
}

/*
 * busy holds own buffers (tag A) and foreign ones (tag B); "used" is the
 * part already consumed of a 10-byte buffer.
 */
TEST_F(BufTest, UpdateChainsRecyclesOwnConsumedBuffersInOrder)
{
    // A tag is only an identity. The addresses of two locals are certain to differ, and nothing is
    // read through them.
    int a, b;
    trv_buf_tag_t A = &a, B = &b;

    struct Item {
        trv_buf_tag_t tag;
        size_t used;
    };

    // In the third row the two B links go back to the pool although their buffers still hold 10
    // and 7 bytes, because foreign data is not this owner's concern. Both A buffers are consumed
    // and move to free, hence 2, 0 and 2. In the second row the A buffer with 6 bytes left stops
    // the walk, so the consumed one behind it stays as well.
    struct Case {
        const char *name;
        std::vector<Item> busy, out;
        size_t to_free;     /* own buffers moved to free, in order */
        size_t left_busy;   /* links left in busy */
        size_t links_freed; /* links given back to the pool */
    } cases[] = {
        {"all own consumed", {{A, 10}, {A, 10}}, {{A, 10}}, 3, 0, 0},
        {"stops at first own with data",
         {{A, 10}, {A, 4}, {A, 10}},
         {},
         1,
         2,
         0},
        {"foreign links given back, buffers untouched",
         {{B, 0}, {A, 10}, {B, 3}},
         {{A, 10}},
         2,
         0,
         2},
        {"foreign after own unconsumed stays", {{A, 0}, {B, 10}}, {}, 0, 2, 0},
        {"out appended to empty busy", {}, {{A, 10}, {A, 2}}, 1, 1, 0},
        {"nothing at all", {}, {}, 0, 0, 0},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);

        std::vector<trv_buf_t *> all, busy_bufs, out_bufs;
        for (const Item &i : c.busy) {
            busy_bufs.push_back(mem_buf(10, i.used, i.tag));
        }
        for (const Item &i : c.out) {
            out_bufs.push_back(mem_buf(10, i.used, i.tag));
        }
        // The list follows the order in which the call meets the buffers: first those already in
        // busy, then those of out, which are appended behind them.
        all = busy_bufs;
        all.insert(all.end(), out_bufs.begin(), out_bufs.end());

        // Positions are noted before the call, so that buffers which are not recycled can be shown
        // to be untouched.
        std::vector<std::pair<u_char *, u_char *>> before;
        for (trv_buf_t *x : all) {
            before.emplace_back(x->pos, x->last);
        }

        // An entry that is in free from the start shows that recycled buffers are put in front of
        // it and do not replace it.
        trv_buf_t *old_free_buf = mem_buf(10, 0, A);
        trv_chain_t *free = chain({old_free_buf});
        trv_chain_t *busy = chain(busy_bufs);
        trv_chain_t *out = chain(out_bufs);

        // Clears the pool's list of free links, so that its length after the call is exactly the
        // number of links this call gave back.
        pool_->chain = nullptr;
        trv_chain_update_chains(pool_, &free, &busy, &out, A);

        // The call takes over the whole out chain and clears the caller's pointer, so the same
        // links cannot be queued twice.
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(length(busy), c.left_busy);
        EXPECT_EQ(length(pool_->chain), c.links_freed);
        // One more than the recycled buffers, for the entry that was there before.
        ASSERT_EQ(length(free), c.to_free + 1);

        /* the newest recycled buffer heads free; old free entries stay */
        std::vector<trv_buf_t *> recycled;
        for (trv_chain_t *cl = free; cl; cl = cl->next) {
            recycled.push_back(cl->buf);
        }
        EXPECT_EQ(recycled.back(), old_free_buf);

        // Counts recycled buffers in the order they were consumed. With three of them free reads
        // x3, x2, x1, old, so for k = 0 the expected place is 3 - 1 - 0 = 2, which is x1.
        size_t k = 0;
        for (size_t i = 0; i < all.size(); i++) {
            trv_buf_t *x = all[i];
            bool moved = std::find(recycled.begin(), recycled.end(), x) !=
                         recycled.end();
            if (moved) {
                // Both positions return to start, which makes the full 10 bytes available to the
                // next user.
                EXPECT_EQ(x->pos, x->start);
                EXPECT_EQ(x->last, x->start);
                /* recycled in the order consumed: free is reversed */
                EXPECT_EQ(recycled[c.to_free - 1 - k], x);
                k++;
            } else {
                // This branch covers the buffers still in busy and also the foreign ones, whose
                // links were released but whose contents belong to someone else.
                EXPECT_EQ(x->pos, before[i].first);
                EXPECT_EQ(x->last, before[i].second);
            }
        }
        EXPECT_EQ(k, c.to_free);

        /* what is left in busy starts with an own buffer holding data */
        if (busy) {
            // The walk ends only at such a buffer or at the end of the chain, so a busy chain that
            // is not null cannot begin with something already consumed.
            EXPECT_EQ(busy->buf->tag, A);
            EXPECT_NE(trv_buf_size(busy->buf), 0);
        }
    }
}

/* Consumed file buffers are recycled too; memory positions are reset. */
TEST_F(BufTest, UpdateChainsRecyclesConsumedFileBuffers)
{
    int a;
    trv_file_t file{};
    // The range from 100 to 100 is empty and so counts as sent, while f2 still has 100 bytes to
    // go. Neither has memory, so the file range alone decides.
    trv_buf_t *f1 = file_buf(&file, 100, 100);
    trv_buf_t *f2 = file_buf(&file, 100, 200);
    f1->tag = &a;
    f2->tag = &a;

    trv_chain_t *free = nullptr, *busy = nullptr, *out = chain({f1, f2});
    trv_chain_update_chains(pool_, &free, &busy, &out, &a);

    ASSERT_EQ(length(free), 1u);
    EXPECT_EQ(free->buf, f1);
    ASSERT_EQ(length(busy), 1u);
    EXPECT_EQ(busy->buf, f2);
}

TEST_F(BufTest, CoalesceFileJoinsAdjacentRangesUpToTheLimit)
{
    trv_file_t f1{}, f2{};
    // The two files differ both in their records and in their descriptors. The numbers are mere
    // labels, as nothing is read from them.
    f1.fd = (trv_fd_t) 1;
    f2.fd = (trv_fd_t) 2;

    struct Piece {
        trv_file_t *file;
        trv_off_t pos, last;
        bool in_file;
    };

    // The total may exceed the limit, because a cut is moved up to a page boundary when the buffer
    // reaches that far. For the range 100 to 6000 with limit 5000 the cut is at 5100, the next
    // boundary is 8192 and lies past 6000, so the total stays 5000. For 100 to 4096 with limit
    // 3000 the cut at 3100 moves to 4096, which uses up the buffer: 3996 bytes, and the next link
    // is left.
    struct Case {
        const char *name;
        std::vector<Piece> pieces;
        trv_off_t limit;
        trv_off_t total;
        size_t rest; /* index of the link left in in; size() = null */
    } cases[] = {
        {"adjacent ranges joined",
         {{&f1, 0, 1000, true}, {&f1, 1000, 3000, true}},
         100000,
         3000,
         2},
        {"gap stops",
         {{&f1, 0, 1000, true}, {&f1, 1001, 3000, true}},
         100000,
         1000,
         1},
        {"other file stops",
         {{&f1, 0, 1000, true}, {&f2, 1000, 3000, true}},
         100000,
         1000,
         1},
        {"memory buffer stops",
         {{&f1, 0, 1000, true}, {&f1, 1000, 3000, false}},
         100000,
         1000,
         1},
        {"exact limit stops after the buffer",
         {{&f1, 0, 1000, true}, {&f1, 1000, 2000, true}},
         1000,
         1000,
         1},
        /* 100 + 5000 cut at 5000, extended to the page end 8192 */
        {"limit cut extends to a page boundary",
         {{&f1, 100, 10000, true}},
         5000,
         8092,
         0},
        {"page boundary past the buffer keeps the limit",
         {{&f1, 100, 6000, true}},
         5000,
         5000,
         0},
        /* the second piece is cut: 1000 + 3000 = 4000, extended to 4096 */
        {"cut in a later buffer",
         {{&f1, 0, 1000, true}, {&f1, 1000, 9000, true}},
         4000,
         4096,
         1},
        /* extension reaches the buffer's end exactly: fully counted */
        {"cut that ends the buffer",
         {{&f1, 100, 4096, true}, {&f1, 4096, 9000, true}},
         3000,
         3996,
         1},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);

        std::vector<trv_buf_t *> bufs;
        for (const Piece &p : c.pieces) {
            trv_buf_t *b = file_buf(p.file, p.pos, p.last);
            // The file range stays filled in and adjacent, so the cleared in_file flag is the one
            // thing that can stop the joining.
            if (!p.in_file) {
                b->in_file = 0;
                b->temporary = 1;
            }
            bufs.push_back(b);
        }

        // The call moves "in" forward, so the head is kept to work out afterwards how far it went.
        trv_chain_t *head = chain(bufs), *in = head;
        EXPECT_EQ(trv_chain_coalesce_file(&in, c.limit), c.total);
        EXPECT_EQ(index_of(head, in), c.rest);

        /* nothing is consumed: that is the sender's job */
        for (size_t i = 0; i < bufs.size(); i++) {
            // Positions advance later, once the number of bytes really sent is known. Moving them
            // here would lose data after a short write.
            EXPECT_EQ(bufs[i]->file_pos, c.pieces[i].pos);
        }
    }
}

TEST_F(BufTest, UpdateSentAdvancesExactlyAcrossMemoryAndFile)
{
    /* m: memory 10, f: file 100, b: memory 10 mirrored in a file, s: flush */
    struct Case {
        // One letter stands for one buffer, so the length of the string is also the index that
        // means null. For "mfm" with 55 sent, the first buffer takes 10 and the file takes 45 of
        // its 100, leaving 55 there. For "msfsm" with 115, 10 + 100 are used up and the last
        // buffer gives 5 of its 10.
        const char *kinds;
        trv_off_t sent;
        size_t first;                /* index returned; strlen = null */
        std::vector<trv_off_t> left; /* size left of each buffer */
    } cases[] = {
        {"mfm", 120, 3, {0, 0, 0}},         /* all sent */
        {"mfm", 0, 0, {10, 100, 10}},       /* nothing sent */
        {"smf", 0, 1, {0, 10, 100}},        /* first non-special */
        {"mfm", 10, 1, {0, 100, 10}},       /* exact buffer boundary */
        {"mfm", 55, 1, {0, 55, 10}},        /* into the file */
        {"mfm", 119, 2, {0, 0, 1}},         /* one byte short */
        {"msfsm", 115, 4, {0, 0, 0, 0, 5}}, /* specials stepped over */
        {"bm", 4, 0, {6, 10}},              /* mirror advances both */
        {"mmms", 30, 4, {0, 0, 0, 0}},      /* trailing special: null */
    };

    // Shared by all rows and never opened, because the accounting only moves positions.
    trv_file_t file{};

    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.kinds) + " sent " + std::to_string(c.sent));

        std::vector<trv_buf_t *> bufs;
        for (const char *k = c.kinds; *k; k++) {
            trv_buf_t *b;
            switch (*k) {
            case 'm':
                b = mem_buf(10, 0, nullptr);
                break;
            case 'f':
                b = file_buf(&file, 1000, 1100);
                break;
            // The same 10 bytes exist in memory and at 500 to 510 in the file, so either copy may
            // be used for what is left.
            case 'b':
                b = mem_buf(10, 0, nullptr);
                b->in_file = 1;
                b->file = &file;
                b->file_pos = 500;
                b->file_last = 510;
                break;
            // Any other letter, here "s", gives a buffer with the flush flag and no data. It takes
            // nothing from the sent count and must not be returned as the place to go on from.
            default:
                b = trv_calloc_buf(pool_);
                b->flush = 1;
                break;
            }
            bufs.push_back(b);
        }

        trv_chain_t *head = chain(bufs);
        // The result is the first link that still has data to send, or null once nothing but
        // specials is left.
        trv_chain_t *rest = trv_chain_update_sent(head, c.sent);

        EXPECT_EQ(index_of(head, rest), c.first);
        for (size_t i = 0; i < bufs.size(); i++) {
            EXPECT_EQ(trv_buf_size(bufs[i]), c.left[i]) << "buffer " << i;
            // A mirrored buffer has to advance in both places by the same amount. After 4 bytes
            // file_pos is 504, and 510 - 504 = 6 matches the 6 bytes left in memory.
            if (bufs[i]->in_file && trv_buf_in_memory(bufs[i])) {
                EXPECT_EQ(bufs[i]->file_last - bufs[i]->file_pos, c.left[i]);
            }
        }
    }
}
