#ifndef TRV_SLAB_H_INCLUDED
#define TRV_SLAB_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * The slab allocator at the start of every shared zone: whole pages for
 * large requests, power-of-two chunks from per-size page lists for small
 * ones, bookkeeping in descriptors inside the zone.
 */

extern "C" {

typedef struct trv_slab_page_s trv_slab_page_t;

struct trv_slab_page_s {
    uintptr_t slab;
    trv_slab_page_t *next;
    /* the previous list element, the page type in the two low bits */
    uintptr_t prev;
};

typedef struct {
    trv_uint_t total;
    trv_uint_t used;

    trv_uint_t reqs;
    trv_uint_t fails;
} trv_slab_stat_t;

typedef struct {
    trv_shmtx_sh_t lock;

    size_t min_size;
    size_t min_shift;

    trv_slab_page_t *pages;
    trv_slab_page_t *last;
    trv_slab_page_t free;

    trv_slab_stat_t *stats;
    trv_uint_t pfree;

    u_char *start;
    u_char *end;

    trv_shmtx_t mutex;

    u_char *log_ctx;
    u_char zero;

    unsigned log_nomem : 1;

    void *data;
    void *addr;
} trv_slab_pool_t;

/* page types, in the low bits of prev */
#define TRV_SLAB_PAGE_MASK 3
#define TRV_SLAB_PAGE 0
#define TRV_SLAB_BIG 1
#define TRV_SLAB_EXACT 2
#define TRV_SLAB_SMALL 3

#define TRV_SLAB_PAGE_FREE 0
#define TRV_SLAB_PAGE_BUSY 0xffffffffffffffff
#define TRV_SLAB_PAGE_START 0x8000000000000000

#define TRV_SLAB_SHIFT_MASK 0x000000000000000f
#define TRV_SLAB_MAP_MASK 0xffffffff00000000
#define TRV_SLAB_MAP_SHIFT 32

#define TRV_SLAB_BUSY 0xffffffffffffffff

void trv_slab_sizes_init(void);
void trv_slab_init(trv_slab_pool_t *pool);
void *trv_slab_alloc(trv_slab_pool_t *pool, size_t size);
void *trv_slab_alloc_locked(trv_slab_pool_t *pool, size_t size);
void *trv_slab_calloc(trv_slab_pool_t *pool, size_t size);
void *trv_slab_calloc_locked(trv_slab_pool_t *pool, size_t size);
void trv_slab_free(trv_slab_pool_t *pool, void *p);
void trv_slab_free_locked(trv_slab_pool_t *pool, void *p);

extern trv_uint_t trv_slab_max_size;
extern trv_uint_t trv_slab_exact_size;
extern trv_uint_t trv_slab_exact_shift;
}

#endif
