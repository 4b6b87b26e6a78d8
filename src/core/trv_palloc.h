#ifndef TRV_PALLOC_H_INCLUDED
#define TRV_PALLOC_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * Memory pools: region allocators freed all at once, with large pieces that
 * can be given back early and cleanup handlers run at destruction.
 */

extern "C" {

/* the largest small allocation on the usual 4096-byte page */
#define TRV_MAX_ALLOC_FROM_POOL (trv_pagesize - 1)

#define TRV_DEFAULT_POOL_SIZE (16 * 1024)

#define TRV_POOL_ALIGNMENT 16
/* room for the head and two large records of two pointers (as ever) */
#define TRV_MIN_POOL_SIZE                                                      \
    trv_align((sizeof(trv_pool_t) + 2 * 2 * sizeof(void *)), TRV_POOL_ALIGNMENT)

typedef void (*trv_pool_cleanup_pt)(void *data);

typedef struct trv_pool_cleanup_s trv_pool_cleanup_t;

struct trv_pool_cleanup_s {
    trv_pool_cleanup_pt handler;
    void *data;
    trv_pool_cleanup_t *next;
};

typedef struct trv_pool_large_s trv_pool_large_t;

struct trv_pool_large_s {
    trv_pool_large_t *next;
    void *alloc;
    size_t size; /* the cache takes the piece back by its size */
};

typedef struct {
    u_char *last;
    u_char *end;
    trv_pool_t *next;
    trv_uint_t failed;
} trv_pool_data_t;

struct trv_pool_s {
    trv_pool_data_t d;
    size_t max;
    trv_pool_t *current;
    trv_chain_t *chain;
    trv_pool_large_t *large;
    trv_pool_cleanup_t *cleanup;
    trv_log_t *log;
};

typedef struct {
    trv_fd_t fd;
    u_char *name;
    trv_log_t *log;
} trv_pool_cleanup_file_t;

/*
 * Bytes of freed pool blocks each thread keeps for the next pools of their
 * sizes (0: every block goes back to the heap at once); the flush gives the
 * calling thread's back.
 */
extern size_t trv_pool_cache_limit;
void trv_pool_cache_flush(void);

trv_pool_t *trv_create_pool(size_t size, trv_log_t *log);
void trv_destroy_pool(trv_pool_t *pool);
void trv_reset_pool(trv_pool_t *pool);

void *trv_palloc(trv_pool_t *pool, size_t size);
void *trv_pnalloc(trv_pool_t *pool, size_t size);
void *trv_pcalloc(trv_pool_t *pool, size_t size);
void *trv_pmemalign(trv_pool_t *pool, size_t size, size_t alignment);
trv_int_t trv_pfree(trv_pool_t *pool, void *p);

trv_pool_cleanup_t *trv_pool_cleanup_add(trv_pool_t *p, size_t size);
void trv_pool_run_cleanup_file(trv_pool_t *p, trv_fd_t fd);
void trv_pool_cleanup_file(void *data);
void trv_pool_delete_file(void *data);
}

/* typed allocation for C++ callers: trv_palloc_type<T>(pool) */
template <typename T>
static inline T *
trv_palloc_type(trv_pool_t *pool)
{
    return static_cast<T *>(trv_palloc(pool, sizeof(T)));
}

/*
 * The size is known here, so a small record is zeroed without a call; a
 * large one (a request) goes to the runtime's memset, whose wide stores beat
 * the string instruction the compiler would inline for a constant size.
 */
template <typename T>
static inline T *
trv_pcalloc_type(trv_pool_t *pool)
{
    void *p;

    if constexpr (sizeof(T) > 512) {
        return static_cast<T *>(trv_pcalloc(pool, sizeof(T)));
    }

    p = trv_palloc(pool, sizeof(T));
    if (p) {
        trv_memzero(p, sizeof(T));
    }

    return static_cast<T *>(p);
}

#endif
