// Arrays, lists and queues: growth in place and by doubling, stable parts,
// queue middle and the stable merge sort.

#include "trv_config.h"
#include "trv_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// Exercises pool-backed arrays and lists and an intrusive queue. The array and list tests share a
// fixture that gives each test a fresh 1024-byte pool. The array tests steer growth by whether
// another allocation follows the storage: the newest allocation can be extended in place, an older
// one has to move. The queue tests need no pool: they link nodes embedded in a vector, run an
// operation, then read the ring back as key and tag pairs to compare with the expected order.
struct PoolFixture : ::testing::Test {
    trv_log_t log{};
    trv_pool_t *pool = nullptr;

    void SetUp() override
    {
        // Filled in only while still zero, so a value set earlier in the process stays, and done
        // before the pool is created.
        if (trv_pagesize == 0) {
            trv_pagesize = 4096;
        }
        log.log_level = TRV_LOG_ERR;
        pool = trv_create_pool(1024, &log);
        // A fatal failure in SetUp keeps the test body from running, so tests use the pool without
        // checking it again.
        ASSERT_NE(pool, nullptr);
    }

    void TearDown() override
    {
        trv_destroy_pool(pool);
    }

    // Counts the pool's own first block only, so the result says nothing about room in blocks
    // added later.
    size_t free_in_first_block() const
    {
        return (size_t) (pool->d.end - pool->d.last);
    }
};

using ArrayTest = PoolFixture;

// The array's storage is the newest allocation, so a push past capacity takes 8 more bytes from
// the block until they no longer fit. The bound of 200 pushes is enough to force a move, as 200 *
// 8 = 1600 bytes exceeds the 1024-byte pool.
TEST_F(ArrayTest, GrowsInPlaceWhileNewestInFirstBlockThenDoubles)
{
    trv_array_t *a = trv_array_create(pool, 2, sizeof(uint64_t));
    ASSERT_NE(a, nullptr);

    void *first = a->elts;
    bool moved = false;

    for (uint64_t i = 0; i < 200 && !moved; i++) {
        // Capacity and free room are read before the push because the push changes both.
        trv_uint_t nalloc = a->nalloc;
        size_t room = free_in_first_block();

        auto *e = (uint64_t *) trv_array_push(a);
        ASSERT_NE(e, nullptr);
        *e = i;

        if (a->elts != first) {
            // moved only once the block could not take one more element
            EXPECT_LT(room, sizeof(uint64_t));
            EXPECT_EQ(a->nalloc, 2 * nalloc);
            // Ends the loop at the first move; further pushes would still differ from first but
            // would not double the capacity each time.
            moved = true;

        } else if (i >= 2) {
            // each push past the capacity took one element in place
            EXPECT_EQ(a->nalloc, nalloc + 1);
        }
    }

    ASSERT_TRUE(moved);

    // Read through a->elts, not first, so this also proves that the move copied the older values.
    auto *v = (uint64_t *) a->elts;
    for (trv_uint_t i = 0; i < a->nelts; i++) {
        ASSERT_EQ(v[i], i);
    }
}

TEST_F(ArrayTest, DoublesWhenNotNewestAllocation)
{
    trv_array_t *a = trv_array_create(pool, 4, sizeof(int));
    ASSERT_NE(a, nullptr);
    // This small allocation lands behind the array's storage, so the array cannot extend in place.
    ASSERT_NE(trv_palloc(pool, 8), nullptr);

    std::vector<trv_uint_t> capacities;
    void *elts = a->elts;

    // Growth comes on pushes 5, 9 and 17, when capacities 4, 8 and 16 are full, so 17 is the
    // smallest count that shows all three doublings.
    for (int i = 0; i < 17; i++) {
        *(int *) trv_array_push(a) = i;
        if (a->elts != elts) {
            capacities.push_back(a->nalloc);
            elts = a->elts;
            // the new storage is the newest allocation: block it again
            ASSERT_NE(trv_palloc(pool, 8), nullptr);
        }
    }

    EXPECT_EQ(capacities, (std::vector<trv_uint_t>{8, 16, 32}));
    for (int i = 0; i < 17; i++) {
        EXPECT_EQ(((int *) a->elts)[i], i);
    }
}

// When storage must move, the new capacity is twice the larger of n and nalloc; when it can
// extend, it grows by n, as in 4 + 10 = 14.
TEST_F(ArrayTest, PushNGrowsToTwiceTheRequestOrInPlace)
{
    struct Case {
        trv_uint_t nalloc, filled, n;
        bool newest;
        trv_uint_t expect_nalloc;
    };
    const Case cases[] = {
        {4, 4, 10, false, 20}, // n above capacity: 2 * n
        {4, 4, 3, false, 8},   // n below capacity: 2 * nalloc
        {4, 2, 2, false, 4},   // fits: no growth
        {4, 4, 10, true, 14},  // newest allocation: in place by n
    };

    for (const Case &c : cases) {
        // A pool per case keeps earlier allocations from changing which storage is newest or how
        // much room is left.
        trv_pool_t *p = trv_create_pool(1024, &log);
        ASSERT_NE(p, nullptr);

        trv_array_t *a = trv_array_create(p, c.nalloc, sizeof(uint32_t));
        ASSERT_NE(a, nullptr);
        for (trv_uint_t i = 0; i < c.filled; i++) {
            *(uint32_t *) trv_array_push(a) = (uint32_t) i;
        }
        if (!c.newest) {
            ASSERT_NE(trv_palloc(p, 8), nullptr);
        }
        // Taken after the filling pushes, so only a move made by trv_array_push_n counts.
        void *before = a->elts;

        auto *e = (uint32_t *) trv_array_push_n(a, c.n);
        ASSERT_NE(e, nullptr);

        EXPECT_EQ(a->nalloc, c.expect_nalloc) << "n=" << c.n;
        EXPECT_EQ(a->nelts, c.filled + c.n);
        EXPECT_EQ(e, (uint32_t *) a->elts + c.filled);
        // Storage stays put if it is newest or if the request fits: 2 + 2 <= 4 stays, while 4 + 3
        // > 4 moves.
        EXPECT_EQ(a->elts == before, c.newest || c.filled + c.n <= c.nalloc);
        // Values from 100 up differ from the old 0 to 3, so a write over older elements shows in
        // the next loop.
        for (trv_uint_t i = 0; i < c.n; i++) {
            e[i] = 100 + (uint32_t) i; // writable for ASan
        }
        for (trv_uint_t i = 0; i < c.filled; i++) {
            EXPECT_EQ(((uint32_t *) a->elts)[i], i);
        }

        trv_destroy_pool(p);
    }
}

TEST_F(ArrayTest, DestroyGivesBackNewestStorageAndHeader)
{
    trv_array_t *a = trv_array_create(pool, 8, 16);
    ASSERT_NE(a, nullptr);
    trv_array_destroy(a);
    // The header was allocated before the elements, so the free position returns to the header
    // only if both were given back.
    EXPECT_EQ(pool->d.last, (u_char *) a);
    EXPECT_EQ(trv_palloc(pool, 8), (void *) a);

    // an array that is not the newest allocation leaves the pool alone
    a = trv_array_create(pool, 8, 16);
    ASSERT_NE(a, nullptr);
    u_char *after = (u_char *) trv_palloc(pool, 8);
    ASSERT_NE(after, nullptr);
    u_char *now = pool->d.last;
    trv_array_destroy(a);
    EXPECT_EQ(pool->d.last, now);
}

// Doubling a capacity of zero would give zero, so growth has to supply at least one slot.
TEST_F(ArrayTest, EmptyCapacityStillGrows)
{
    trv_array_t a;
    ASSERT_EQ(trv_array_init(&a, pool, 0, sizeof(uint64_t)), TRV_OK);
    ASSERT_NE(trv_palloc(pool, 8), nullptr); // not in place

    for (uint64_t i = 0; i < 5; i++) {
        auto *e = (uint64_t *) trv_array_push(&a);
        ASSERT_NE(e, nullptr);
        *e = i;
        ASSERT_GE(a.nalloc, a.nelts);
    }
    for (uint64_t i = 0; i < 5; i++) {
        EXPECT_EQ(((uint64_t *) a.elts)[i], i);
    }
}

TEST_F(ArrayTest, LargeElementsGrowThroughLaterBlocks)
{
    // storage beyond the first block never grows in place
    trv_array_t *a = trv_array_create(pool, 1, 600);
    ASSERT_NE(a, nullptr);

    for (int i = 0; i < 6; i++) {
        u_char *e = (u_char *) trv_array_push(a);
        ASSERT_NE(e, nullptr);
        memset(e, 'a' + i, 600);
    }
    for (int i = 0; i < 6; i++) {
        // Checks the final byte of each element, which is lost if a copy falls short of the full
        // element size.
        EXPECT_EQ(((u_char *) a->elts)[i * 600 + 599], 'a' + i);
    }
}

using ListTest = PoolFixture;

TEST_F(ListTest, NewPartEveryNallocElementsAndElementsNeverMove)
{
    trv_list_t *l = trv_list_create(pool, 2, sizeof(int));
    ASSERT_NE(l, nullptr);

    // Addresses recorded at push time are compared in the later walk, which shows that adding
    // parts moves nothing.
    std::vector<int *> addrs;
    std::vector<trv_list_part_t *> parts_at;

    for (int i = 0; i < 9; i++) {
        trv_list_part_t *last = l->last;
        int *e = (int *) trv_list_push(l);
        ASSERT_NE(e, nullptr);
        *e = i;
        addrs.push_back(e);
        if (l->last != last) {
            parts_at.push_back(l->last);
            // Parts hold two elements, so pushes 2, 4, 6 and 8 each open one; the first part is
            // embedded in the list itself.
            EXPECT_TRUE(i == 2 || i == 4 || i == 6 || i == 8) << i;
        }
    }
    EXPECT_EQ(parts_at.size(), 4u);

    // walk the parts: all full but the last, elements where they were put
    int seen = 0;
    for (trv_list_part_t *part = &l->part; part; part = part->next) {
        if (part->next) {
            EXPECT_EQ(part->nelts, 2u);
        }
        for (trv_uint_t i = 0; i < part->nelts; i++) {
            int *e = (int *) part->elts + i;
            EXPECT_EQ(e, addrs[seen]);
            EXPECT_EQ(*e, seen);
            seen++;
        }
    }
    EXPECT_EQ(seen, 9);
}

TEST_F(ListTest, EmptyCapacityTakesElements)
{
    trv_list_t l;
    ASSERT_EQ(trv_list_init(&l, pool, 0, sizeof(int)), TRV_OK);
    for (int i = 0; i < 3; i++) {
        int *e = (int *) trv_list_push(&l);
        ASSERT_NE(e, nullptr);
        *e = i;
    }
    // Each part ends up with a single element, so the third value, 2, sits at the start of the
    // last part.
    EXPECT_EQ(l.part.nelts, 1u);
    EXPECT_EQ(*(int *) l.last->elts, 2);
}

// queues

struct Item {
    int key;
    // Tells equal keys apart; item_cmp ignores it, so a broken stable order becomes visible.
    int tag;
    // The queue holds the address of this member, and trv_queue_data steps back from it to the
    // enclosing Item.
    trv_queue_t link;
};

// The sign of the difference gives the order and zero means equal; the keys used here are small
// enough for the subtraction not to overflow.
trv_int_t
item_cmp(const trv_queue_t *a, const trv_queue_t *b)
{
    return trv_queue_data(a, Item, link)->key -
           trv_queue_data(b, Item, link)->key;
}

// Walks until it is back at the sentinel, so an empty queue gives an empty vector.
std::vector<std::pair<int, int>>
items_of(trv_queue_t *h)
{
    std::vector<std::pair<int, int>> out;
    for (trv_queue_t *q = trv_queue_head(h); q != trv_queue_sentinel(h);
         q = trv_queue_next(q)) {
        Item *it = trv_queue_data(q, Item, link);
        out.emplace_back(it->key, it->tag);
        // links stay consistent both ways
        EXPECT_EQ(trv_queue_prev(trv_queue_next(q)), q);
    }
    return out;
}

// Links point into the vector's storage, so items must not grow or go away while the queue is in
// use.
void
fill(trv_queue_t *h, std::vector<Item> &items)
{
    trv_queue_init(h);
    for (Item &it : items) {
        trv_queue_insert_tail(h, &it.link);
    }
}

TEST(QueueTest, SortIsStable)
{
    struct Case {
        std::vector<int> keys;
    };
    const Case cases[] = {
        {{}},
        {{5}},
        {{3, 1, 3, 2}},
        {{2, 1}},
        {{1, 1, 1, 1, 1}},
        {{9, 8, 7, 6, 5, 4, 3, 2, 1}},
        {{1, 2, 3, 4, 5, 6}},
        {{2, 1, 2, 1, 2, 1, 2}},
    };

    for (const Case &c : cases) {
        std::vector<Item> items;
        for (size_t i = 0; i < c.keys.size(); i++) {
            // The tag is the original index, so keys 3, 1, 3, 2 should come out as (1,1), (2,3),
            // (3,0), (3,2).
            items.push_back({c.keys[i], (int) i, {}});
        }
        trv_queue_t h;
        fill(&h, items);

        trv_queue_sort(&h, item_cmp);

        std::vector<std::pair<int, int>> want;
        // Sorting relinks nodes and leaves the vector in insertion order, so it can still seed the
        // expected result.
        for (const Item &it : items) {
            want.emplace_back(it.key, it.tag);
        }
        // Compares keys only; including the tag would no longer express stability.
        std::stable_sort(want.begin(), want.end(),
                         [](auto &a, auto &b) { return a.first < b.first; });
        EXPECT_EQ(items_of(&h), want);
    }

    // the documented case: [3a, 1, 3b, 2] gives [1, 2, 3a, 3b]
    std::vector<Item> items = {
        {3, 'a', {}}, {1, 0, {}}, {3, 'b', {}}, {2, 0, {}}};
    trv_queue_t h;
    fill(&h, items);
    trv_queue_sort(&h, item_cmp);
    EXPECT_EQ(items_of(&h), (std::vector<std::pair<int, int>>{
                                {1, 0}, {2, 0}, {3, 'a'}, {3, 'b'}}));
}

TEST(QueueTest, SortRandomAgainstStableSort)
{
    // A fixed seed makes a failing round repeat on the next run.
    std::mt19937 rng(12345);
    for (int round = 0; round < 50; round++) {
        size_t n = rng() % 300;
        std::vector<Item> items;
        for (size_t i = 0; i < n; i++) {
            // Only ten distinct keys, so longer rounds are full of duplicates that test stability.
            items.push_back({(int) (rng() % 10), (int) i, {}});
        }
        trv_queue_t h;
        fill(&h, items);
        trv_queue_sort(&h, item_cmp);

        std::vector<std::pair<int, int>> want;
        for (const Item &it : items) {
            want.emplace_back(it.key, it.tag);
        }
        std::stable_sort(want.begin(), want.end(),
                         [](auto &a, auto &b) { return a.first < b.first; });
        ASSERT_EQ(items_of(&h), want) << "n=" << n;
        // The last node must lead back to the head; an empty queue has no last element to check.
        if (n) {
            ASSERT_EQ(trv_queue_next(trv_queue_last(&h)), &h);
        }
    }
}

// With an even count the middle is the first element of the second half: n = 4 gives key 2, and n
// = 5 gives 2 as well. Counting starts at 1 because an empty queue has no middle.
TEST(QueueTest, MiddleIsElementHalfN)
{
    for (int n = 1; n <= 9; n++) {
        std::vector<Item> items;
        for (int i = 0; i < n; i++) {
            items.push_back({i, i, {}});
        }
        trv_queue_t h;
        fill(&h, items);
        trv_queue_t *m = trv_queue_middle(&h);
        EXPECT_EQ(trv_queue_data(m, Item, link)->key, n / 2) << "n=" << n;
    }
}

TEST(QueueTest, InsertRemoveSplitAdd)
{
    std::vector<Item> items;
    for (int i = 0; i < 6; i++) {
        items.push_back({i, 0, {}});
    }

    trv_queue_t h, n;
    trv_queue_init(&h);
    EXPECT_TRUE(trv_queue_empty(&h));

    trv_queue_insert_tail(&h, &items[2].link);
    trv_queue_insert_head(&h, &items[0].link);
    // The queue is 0, 2 at this point, and this fills the gap to make 0, 1, 2.
    trv_queue_insert_after(&items[0].link, &items[1].link);
    trv_queue_insert_tail(&h, &items[3].link);
    trv_queue_insert_tail(&h, &items[4].link);
    trv_queue_insert_tail(&h, &items[5].link);
    EXPECT_FALSE(trv_queue_empty(&h));
    EXPECT_EQ(items_of(&h).size(), 6u);
    EXPECT_EQ(trv_queue_last(&h), &items[5].link);

    // a removed element keeps its links
    trv_queue_remove(&items[3].link);
    EXPECT_EQ(trv_queue_next(&items[3].link), &items[4].link);
    auto keys = items_of(&h);
    EXPECT_EQ(keys.size(), 5u);
    EXPECT_EQ(keys[3].first, 4);

    // The named element goes to the new queue with all that follow it: h keeps 0, 1 and n gets 2,
    // 4, 5. n needs no init first, as the split sets it up.
    trv_queue_split(&h, &items[2].link, &n);
    ASSERT_EQ(items_of(&h).size(), 2u);
    auto tail = items_of(&n);
    ASSERT_EQ(tail.size(), 3u);
    EXPECT_EQ(tail[0].first, 2);
    EXPECT_EQ(tail[2].first, 5);

    // Appends the elements of n behind those of h, restoring the order from before the split,
    // still without 3.
    trv_queue_add(&h, &n);
    keys = items_of(&h);
    std::vector<int> got;
    for (auto &k : keys) {
        got.push_back(k.first);
    }
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 4, 5}));

    // splitting at the first element moves everything
    trv_queue_t m;
    trv_queue_split(&h, trv_queue_head(&h), &m);
    EXPECT_TRUE(trv_queue_empty(&h));
    EXPECT_EQ(items_of(&m).size(), 5u);
}

} // namespace
