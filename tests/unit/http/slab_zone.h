#ifndef TESTS_UNIT_HTTP_SLAB_ZONE_H
#define TESTS_UNIT_HTTP_SLAB_ZONE_H

// The memory of a shared zone for tests that run its module on one
// process: a slab pool over a block of the heap, laid out as a fresh
// mapping holds it, with 4 KB pages for the test's lifetime.

#include "trv_config.h"
#include "trv_core.h"

#include <stdlib.h>
#include <string.h>

struct SlabZone {
    static constexpr size_t kSize = 64 * 4096;

    u_char *mem = nullptr;
    trv_uint_t saved_pagesize = 0, saved_shift = 0;

    SlabZone()
    {
        saved_pagesize = trv_pagesize;
        saved_shift = trv_pagesize_shift;
        trv_pagesize = 4096;
        trv_pagesize_shift = 12;
        trv_slab_sizes_init();

        mem = (u_char *) aligned_alloc(4096, kSize);
        // the mutex word and the pool start as a fresh mapping does: zero
        memset(mem, 0, kSize);
        auto *pool = (trv_slab_pool_t *) mem;
        pool->end = mem + kSize;
        pool->min_shift = 3;
        pool->addr = mem;
        trv_shmtx_create(&pool->mutex, &pool->lock, (u_char *) "");
        trv_slab_init(pool);
    }

    ~SlabZone()
    {
        free(mem);
        trv_pagesize = saved_pagesize;
        trv_pagesize_shift = saved_shift;
        trv_slab_sizes_init();
    }

    SlabZone(const SlabZone &) = delete;
    SlabZone &operator=(const SlabZone &) = delete;

    /* a zone record over this memory, for the module's init hook */
    void fill(trv_shm_zone_t *zone, trv_log_t *log, const char *name,
              void *data)
    {
        *zone = trv_shm_zone_t{};
        zone->shm.addr = mem;
        zone->shm.size = kSize;
        zone->shm.log = log;
        zone->shm.name.len = strlen(name);
        zone->shm.name.data = (u_char *) name;
        zone->data = data;
    }
};

#endif
