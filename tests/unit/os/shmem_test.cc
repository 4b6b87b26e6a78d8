/* Shared memory mappings: fixed addresses, attaching workers, generations. */

#include "os_test_util.h"

#include "test_fork.h"

#include "tarvo.h"

namespace {

using test_fork::in_child;

/* The process-wide state of the mappings, saved and put back. */
class ShmTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        saved_next_ = trv_shm_next_addr;
        saved_process_ = trv_process;
        saved_granularity_ = trv_allocation_granularity;
        saved_generation_ = trv_shm_generation;
        memcpy(saved_unique_, trv_unique, sizeof(trv_unique));

        // Every test starts the address sequence at the base, so expected addresses can be written
        // as offsets from it, whatever ran before.
        trv_shm_next_addr = TRV_SHM_BASE;
        trv_process = TRV_PROCESS_MASTER;
        trv_allocation_granularity = 65536;
        trv_shm_generation = 0;
        /* names of this run only */
        (void) trv_sprintf(trv_unique, "%P%Z", (trv_pid_t) getpid());
    }

    void TearDown() override
    {
        trv_shm_next_addr = saved_next_;
        trv_process = saved_process_;
        trv_allocation_granularity = saved_granularity_;
        trv_shm_generation = saved_generation_;
        memcpy(trv_unique, saved_unique_, sizeof(trv_unique));
    }

    // The name is borrowed, not copied, so it must outlive the zone; the tests pass literals.
    // Handle and address start out null.
    trv_shm_t zone(const char *name, size_t size, trv_uint_t gen = 0)
    {
        trv_shm_t shm{};
        shm.size = size;
        shm.name.len = strlen(name);
        shm.name.data = (u_char *) name;
        shm.log = &log_.log;
        shm.gen = gen;
        return shm;
    }

    // The object name of a generation 0 zone. Later generations add their number: with id 123,
    // "cache" is "cache_123" at first and "cache_123_2" in generation 2.
    std::string object_name(const char *zone) const
    {
        return std::string(zone) + "_" + (const char *) trv_unique;
    }

    bool object_exists(const std::string &name) const
    {
        // A named mapping lasts while some handle or view of it is open, so a failed open after a
        // free shows that both were given up. The handle opened here is closed again, or the check
        // itself would keep the object alive.
        HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
        if (h == nullptr) {
            return false;
        }
        CloseHandle(h);
        return true;
    }

    CaptureLog log_;
    u_char *saved_next_ = nullptr;
    trv_uint_t saved_process_ = 0, saved_granularity_ = 0;
    trv_uint_t saved_generation_ = 0;
    u_char saved_unique_[TRV_UNIQUE_LEN];
};

TEST_F(ShmTest, ZonesFollowTheFixedAddressSequence)
{
    /* a 20-byte zone name: the object is the name, "_" and the id */
    trv_shm_t a = zone("abcdefghijklmnopqrst", 1024 * 1024);
    trv_shm_t b = zone("second", 100000);

    ASSERT_EQ(trv_shm_alloc(&a), TRV_OK);
    EXPECT_EQ(a.addr, TRV_SHM_BASE);
    EXPECT_EQ(a.exists, 0u);
    EXPECT_TRUE(object_exists(object_name("abcdefghijklmnopqrst")));

    ASSERT_EQ(trv_shm_alloc(&b), TRV_OK);
    EXPECT_EQ(b.addr, TRV_SHM_BASE + 1024 * 1024);
    // Sizes are rounded up to the granularity for the next address: 100000 bytes take two steps of
    // 65536, so 131072 are added after the first zone's 1048576.
    EXPECT_EQ(trv_shm_next_addr, TRV_SHM_BASE + 1024 * 1024 + 131072);

    a.addr[0] = 'a';
    // The last byte asked for must be usable, not just the first page.
    b.addr[99999] = 'b';
    EXPECT_EQ(b.addr[99999], 'b');

    trv_shm_free(&a);
    trv_shm_free(&b);
    EXPECT_FALSE(object_exists(object_name("abcdefghijklmnopqrst")));
    EXPECT_FALSE(object_exists(object_name("second")));
    EXPECT_TRUE(log_.lines.empty());
}

TEST_F(ShmTest, FreeAllClosesWhatIsStillHeld)
{
    trv_shm_t a = zone("held_a", 65536);
    trv_shm_t b = zone("held_b", 65536);
    trv_shm_t c = zone("held_c", 65536);

    ASSERT_EQ(trv_shm_alloc(&a), TRV_OK);
    ASSERT_EQ(trv_shm_alloc(&b), TRV_OK);
    ASSERT_EQ(trv_shm_alloc(&c), TRV_OK);

    /* one freed on its own, one moved: neither is freed twice */
    trv_shm_free(&b);
    // The three zones took the base and the next two steps of 65536, so step 8 is free for the
    // move.
    ASSERT_EQ(trv_shm_remap(&c, TRV_SHM_BASE + 8 * 65536), TRV_OK);

    trv_shm_free_all();

    EXPECT_FALSE(object_exists(object_name("held_a")));
    EXPECT_FALSE(object_exists(object_name("held_b")));
    EXPECT_FALSE(object_exists(object_name("held_c")));
    EXPECT_TRUE(log_.lines.empty());

    /* nothing is left to close a second time */
    trv_shm_free_all();
    EXPECT_TRUE(log_.lines.empty());
}

TEST_F(ShmTest, TakenAddressPlacesTheViewElsewhere)
{
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                  65536, NULL);
    ASSERT_NE(h, nullptr);
    // An unnamed mapping of one granule occupies the base, the address the next zone would ask
    // for.
    void *in_the_way =
        MapViewOfFileEx(h, FILE_MAP_WRITE, 0, 0, 0, TRV_SHM_BASE);
    ASSERT_EQ(in_the_way, (void *) TRV_SHM_BASE);

    trv_shm_t a = zone("elsewhere", 65536);
    ASSERT_EQ(trv_shm_alloc(&a), TRV_OK);
    EXPECT_NE(a.addr, nullptr);
    EXPECT_NE(a.addr, TRV_SHM_BASE);
    // A zone placed elsewhere does not advance the sequence, so the next zone tries the same fixed
    // address again.
    EXPECT_EQ(trv_shm_next_addr, TRV_SHM_BASE);

    trv_shm_free(&a);
    UnmapViewOfFile(in_the_way);
    CloseHandle(h);
}

TEST_F(ShmTest, WorkerAttachesAtTheMastersAddresses)
{
    trv_shm_t a = zone("first", 65536);
    trv_shm_t b = zone("big", 1024 * 1024);
    ASSERT_EQ(trv_shm_alloc(&a), TRV_OK);
    ASSERT_EQ(trv_shm_alloc(&b), TRV_OK);
    strcpy((char *) a.addr, "master a");
    strcpy((char *) b.addr, "master b");

    /*
     * A fresh worker: nothing of the master's is mapped.  In the master's
     * order it meets the same addresses; in another order it remaps.
     */
    for (bool same_order : {true, false}) {
        SCOPED_TRACE(same_order);
        // The child returns a different number for each step that fails; a crash or a timeout also
        // gives a value other than 0, so the one check on rc covers them all.
        int rc = in_child([&] {
            // Copies are freed, so a.addr and b.addr still hold the master's addresses for the
            // comparisons below.
            trv_shm_t ma = a, mb = b;
            trv_shm_free(&ma);
            trv_shm_free(&mb);
            trv_process = TRV_PROCESS_WORKER;
            // The fork inherited a sequence already moved past both zones; a fresh worker begins
            // at the base.
            trv_shm_next_addr = TRV_SHM_BASE;

            trv_shm_t wa = zone("first", 65536);
            trv_shm_t wb = zone("big", 1024 * 1024);
            struct {
                trv_shm_t *shm;
                u_char *master;
            } order[2] = {{&wa, a.addr}, {&wb, b.addr}};
            // Swapped, "big" is attached first and gets the base, while the master has it at base
            // + 65536. Moving it there leaves the base free again for "first", which is then moved
            // in its turn. The old view is unmapped before the new one is mapped, so the two
            // ranges of "big" may overlap.
            if (!same_order) {
                std::swap(order[0], order[1]);
            }
            /* as a cycle does: each zone attached, then moved if needed */
            for (auto &z : order) {
                if (trv_shm_alloc(z.shm) != TRV_OK || !z.shm->exists) {
                    return 1;
                }
                // With equal order and sizes the sequence alone must give the master's addresses,
                // without a remap.
                if (same_order && z.shm->addr != z.master) {
                    return 2;
                }
                if (z.shm->addr != z.master &&
                    trv_shm_remap(z.shm, z.master) != TRV_OK) {
                    return 3;
                }
            }
            if (strcmp((char *) wa.addr, "master a") != 0 ||
                strcmp((char *) wb.addr, "master b") != 0) {
                return 5;
            }
            // Offset 100 leaves "master b" intact for the second round, and the text differs per
            // round so that the second cannot pass on what the first left behind.
            strcpy((char *) wb.addr + 100,
                   same_order ? "worker 1" : "worker 2");
            trv_shm_free(&wa);
            trv_shm_free(&wb);
            return 0;
        });
        EXPECT_EQ(rc, 0);
        // Read in the parent: the child's write shows up here because both views are of one
        // mapping, not private copies.
        EXPECT_STREQ((char *) b.addr + 100,
                     same_order ? "worker 1" : "worker 2");
    }

    trv_shm_free(&a);
    trv_shm_free(&b);
    EXPECT_FALSE(object_exists(object_name("first")));
    EXPECT_FALSE(object_exists(object_name("big")));
}

TEST_F(ShmTest, ZoneCreatedInAReloadNeverOpensTheOldMapping)
{
    /* the first cycle's zone, still held by the old cycle */
    trv_shm_t old = zone("cache", 65536, 0);
    ASSERT_EQ(trv_shm_alloc(&old), TRV_OK);
    strcpy((char *) old.addr, "old contents");

    /* a reload resizes it: a mapping of its own, fresh */
    trv_shm_generation = 2;
    trv_shm_t fresh = zone("cache", 131072, trv_shm_generation);
    ASSERT_EQ(trv_shm_alloc(&fresh), TRV_OK);
    EXPECT_EQ(fresh.exists, 0u);
    EXPECT_EQ(fresh.addr[0], 0);
    EXPECT_TRUE(object_exists(object_name("cache") + "_2"));
    strcpy((char *) fresh.addr, "new contents");

    /* a worker of the new cycle finds the new mapping, one of an older
     * master generation finds the old one */
    int rc = in_child([&] {
        trv_process = TRV_PROCESS_WORKER;
        // Asked for generation 3, which has no object, the worker attaches to generation 2, the
        // newest one not above its own, and gen is set to the one found.
        trv_shm_t w = zone("cache", 131072, 3);
        if (trv_shm_alloc(&w) != TRV_OK || !w.exists || w.gen != 2 ||
            strcmp((char *) w.addr, "new contents") != 0) {
            return 1;
        }
        // Asked for generation 1, it must pass over the newer generation 2 and settle on 0.
        trv_shm_t o = zone("cache", 65536, 1);
        if (trv_shm_alloc(&o) != TRV_OK || !o.exists || o.gen != 0 ||
            strcmp((char *) o.addr, "old contents") != 0) {
            return 2;
        }
        /* a zone the master does not have: the worker's own */
        trv_shm_t own = zone("own", 65536, 3);
        if (trv_shm_alloc(&own) != TRV_OK || own.exists || own.gen != 3) {
            return 3;
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);

    trv_shm_free(&old);
    trv_shm_free(&fresh);
}

TEST_F(ShmTest, ExistingMappingSmallerThanTheZoneFailsCleanly)
{
    trv_shm_t small = zone("sized", 65536);
    ASSERT_EQ(trv_shm_alloc(&small), TRV_OK);

    // Same name and generation, so the existing object of 65536 bytes is opened, and a view of
    // 1048576 bytes cannot be made of it.
    trv_shm_t larger = zone("sized", 1024 * 1024);
    EXPECT_EQ(trv_shm_alloc(&larger), TRV_ERROR);
    EXPECT_TRUE(log_.contains("[alert] "))
        << (log_.lines.empty() ? "" : log_.lines[0]);
    EXPECT_TRUE(log_.contains(
        "MapViewOfFile(1048576) of file mapping \"sized\" failed"));
    // The failed call leaves no handle behind. One left open would keep the object alive after
    // small is freed, and the last check would fail.
    EXPECT_EQ(larger.handle, nullptr);

    trv_shm_free(&small);
    EXPECT_FALSE(object_exists(object_name("sized")));
}

TEST_F(ShmTest, FailuresAreLogged)
{
    /* a zone name the namespace cannot hold */
    trv_shm_t bad = zone("a\\b", 65536);
    EXPECT_EQ(trv_shm_alloc(&bad), TRV_ERROR);
    EXPECT_TRUE(log_.contains("CreateFileMapping(65536, a\\b_"));

    // A mapping with no file behind it needs a size above zero, so the failure comes from creating
    // it, before there is anything to view.
    trv_shm_t zero = zone("empty", 0);
    EXPECT_EQ(trv_shm_alloc(&zero), TRV_ERROR);
    EXPECT_TRUE(log_.contains("CreateFileMapping(0, empty_"));

    trv_shm_t a = zone("remapped", 65536);
    ASSERT_EQ(trv_shm_alloc(&a), TRV_OK);
    u_char *taken = a.addr;
    trv_shm_t b = zone("blocker", 65536);
    ASSERT_EQ(trv_shm_alloc(&b), TRV_OK);

    /* the address is another view's: the remap fails, addr is NULL */
    EXPECT_EQ(trv_shm_remap(&a, b.addr), TRV_ERROR);
    EXPECT_EQ(a.addr, nullptr);
    EXPECT_TRUE(log_.contains("MapViewOfFileEx(65536, "));
    EXPECT_TRUE(log_.contains(") of file mapping \"remapped\" failed"));

    /* nothing mapped any more: the unmap step fails */
    log_.lines.clear();
    EXPECT_EQ(trv_shm_remap(&a, taken), TRV_ERROR);
    EXPECT_TRUE(log_.contains("UnmapViewOfFile("));
    EXPECT_TRUE(log_.contains(") of file mapping \"remapped\" failed"));

    // The zone has a handle but no view left, so the handle is closed directly.
    CloseHandle(a.handle);
    trv_shm_free(&b);
}

} // namespace
