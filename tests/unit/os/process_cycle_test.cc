#include "os_test_util.h"

#include "trv_process_cycle.h"

namespace {

/* A master's cycle with zones whose slab pools live in plain memory. */
class DeadLocksTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        pool_ = trv_create_pool(4096, &log_.log);
        ASSERT_NE(pool_, nullptr);

        cycle_.pool = pool_;
        cycle_.log = &log_.log;

        /* one zone per part: the walk must cross the parts */
        ASSERT_EQ(trv_list_init(&cycle_.shared_memory, pool_, 1,
                                sizeof(trv_shm_zone_t)),
                  TRV_OK);
    }

    void TearDown() override
    {
        trv_destroy_pool(pool_);
    }

    /* a zone whose lock word holds owner; mapped = false: not mapped yet */
    trv_slab_pool_t *add_zone(const char *name, uint32_t owner,
                              bool mapped = true)
    {
        auto *zone = (trv_shm_zone_t *) trv_list_push(&cycle_.shared_memory);
        trv_memzero(zone, sizeof(trv_shm_zone_t));
        zone->shm.name.data = (u_char *) name;
        zone->shm.name.len = strlen(name);

        auto *sp =
            (trv_slab_pool_t *) trv_pcalloc(pool_, sizeof(trv_slab_pool_t));
        sp->lock.lock = owner;

        if (mapped) {
            zone->shm.addr = (u_char *) sp;
        }

        return sp;
    }

    CaptureLog log_{TRV_LOG_DEBUG};
    trv_pool_t *pool_ = nullptr;
    trv_cycle_t cycle_{};
};

TEST_F(DeadLocksTest, ReleasesOnlyWhatTheDeadProcessHeld)
{
    trv_slab_pool_t *a = add_zone("a", 4242);
    trv_slab_pool_t *b = add_zone("b", 777);
    trv_slab_pool_t *c = add_zone("c", 0);
    trv_slab_pool_t *d = add_zone("d", 4242, false);
    trv_slab_pool_t *e = add_zone("e", 4242);

    EXPECT_EQ(trv_release_dead_locks(&cycle_, 4242), 2u);

    EXPECT_EQ(a->lock.lock, 0u);
    EXPECT_EQ(b->lock.lock, 777u);
    EXPECT_EQ(c->lock.lock, 0u);
    /* not mapped in the master: not reachable, left alone */
    EXPECT_EQ(d->lock.lock, 4242u);
    EXPECT_EQ(e->lock.lock, 0u);

    ASSERT_EQ(log_.lines.size(), 2u);
    EXPECT_TRUE(log_.lines[0].find("[alert]") != std::string::npos)
        << log_.lines[0];
    EXPECT_TRUE(
        log_.contains("shared memory zone \"a\" was locked by 4242, unlocked"));
    EXPECT_TRUE(
        log_.contains("shared memory zone \"e\" was locked by 4242, unlocked"));
}

TEST_F(DeadLocksTest, NothingHeldNothingLogged)
{
    trv_slab_pool_t *a = add_zone("a", 777);

    EXPECT_EQ(trv_release_dead_locks(&cycle_, 4242), 0u);
    EXPECT_EQ(a->lock.lock, 777u);
    EXPECT_TRUE(log_.lines.empty());

    /* a cycle without zones */
    cycle_.shared_memory.part.nelts = 0;
    cycle_.shared_memory.part.next = nullptr;
    EXPECT_EQ(trv_release_dead_locks(&cycle_, 4242), 0u);
}

/*
 * The lock word is shared: after the release another process takes the
 * mutex at once instead of spinning for ever behind a dead owner.
 */
TEST_F(DeadLocksTest, AnotherProcessTakesTheLockAfterwards)
{
    trv_slab_pool_t *a = add_zone("a", 4242);
    trv_shmtx_t mtx{};

    ASSERT_EQ(trv_shmtx_create(&mtx, &a->lock, (u_char *) "a"), TRV_OK);
    EXPECT_EQ(trv_shmtx_trylock(&mtx), 0u);

    EXPECT_EQ(trv_release_dead_locks(&cycle_, 4242), 1u);

    EXPECT_EQ(trv_shmtx_trylock(&mtx), 1u);
    trv_shmtx_unlock(&mtx);
}

} // namespace
