#include "trv_config.h"
#include "trv_core.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TRV_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TRV_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
/* freed blocks go back to the heap, where the sanitizer watches them */
#define TRV_POOL_CACHE_DEFAULT 0
#else
#define TRV_POOL_POISON(p, n)
#define TRV_POOL_UNPOISON(p, n)
#define TRV_POOL_CACHE_DEFAULT (8 * 1024 * 1024)
#endif

/*
 * Requests, HTTP/2 streams and idle connections create and destroy pools
 * all the time, nearly always of a few power-of-two sizes.  Blocks of those
 * sizes go to a free list per size and thread instead of back to the heap,
 * up to trv_pool_cache_limit bytes in all; others go to the heap at once.
 */

#define TRV_POOL_CACHE_MIN_SHIFT 9  /* 512 */
#define TRV_POOL_CACHE_MAX_SHIFT 14 /* 16384 */
#define TRV_POOL_CACHE_BINS                                                    \
    (TRV_POOL_CACHE_MAX_SHIFT - TRV_POOL_CACHE_MIN_SHIFT + 1)

size_t trv_pool_cache_limit = TRV_POOL_CACHE_DEFAULT;

typedef struct trv_pool_cached_s trv_pool_cached_t;

struct trv_pool_cached_s {
    trv_pool_cached_t *next;
};

typedef struct {
    trv_pool_cached_t *head;
} trv_pool_cache_bin_t;

typedef struct {
    trv_pool_cache_bin_t bin[TRV_POOL_CACHE_BINS];
    size_t bytes;
} trv_pool_cache_t;

/*
 * The cache itself needs no construction, so reaching it costs no call; a
 * thread that ends gives its blocks back through a guard that is touched
 * only when a block is kept.
 */
static thread_local trv_pool_cache_t trv_pool_cache;

struct trv_pool_cache_guard_t {
    bool armed;

    ~trv_pool_cache_guard_t()
    {
        trv_pool_cache_flush();
    }
};

static thread_local trv_pool_cache_guard_t trv_pool_cache_guard;

static inline trv_pool_cache_bin_t *
trv_pool_cache_bin(size_t size)
{
    trv_uint_t shift;

    if (size < ((size_t) 1 << TRV_POOL_CACHE_MIN_SHIFT) ||
        (size & (size - 1)) != 0) {
        return NULL;
    }

    shift = (trv_uint_t) __builtin_ctzl(size);

    if (shift > TRV_POOL_CACHE_MAX_SHIFT) {
        return NULL;
    }

    return &trv_pool_cache.bin[shift - TRV_POOL_CACHE_MIN_SHIFT];
}

static void *
trv_pool_block_alloc(size_t size, trv_log_t *log)
{
    trv_pool_cache_bin_t *bin;
    trv_pool_cached_t *b;

    bin = trv_pool_cache_bin(size);

    if (bin != NULL && bin->head != NULL) {
        b = bin->head;
        bin->head = b->next;
        trv_pool_cache.bytes -= size;
        TRV_POOL_UNPOISON(b, size);
        return b;
    }

    return trv_alloc(size, log);
}

static void
trv_pool_block_free(void *block, size_t size)
{
    trv_pool_cache_bin_t *bin;
    trv_pool_cached_t *b;

    bin = trv_pool_cache_bin(size);

    if (bin == NULL || trv_pool_cache.bytes + size > trv_pool_cache_limit) {
        trv_free(block);
        return;
    }

    if (trv_pool_cache.bytes == 0) {
        trv_pool_cache_guard.armed = true;
    }

    b = (trv_pool_cached_t *) block;
    b->next = bin->head;
    bin->head = b;
    trv_pool_cache.bytes += size;

    /* the link stays readable; the rest is nobody's until handed out */
    TRV_POOL_POISON((u_char *) block + sizeof(trv_pool_cached_t),
                    size - sizeof(trv_pool_cached_t));
}

void
trv_pool_cache_flush(void)
{
    trv_uint_t i;
    trv_pool_cached_t *b;

    for (i = 0; i < TRV_POOL_CACHE_BINS; i++) {
        trv_pool_cache_bin_t *bin = &trv_pool_cache.bin[i];

        while (bin->head != NULL) {
            b = bin->head;
            bin->head = b->next;
            TRV_POOL_UNPOISON(b, (size_t) 1 << (i + TRV_POOL_CACHE_MIN_SHIFT));
            trv_free(b);
        }
    }

    trv_pool_cache.bytes = 0;
}

static inline void *trv_palloc_small(trv_pool_t *pool, size_t size,
                                     trv_uint_t align);
static void *trv_palloc_block(trv_pool_t *pool, size_t size);
static void *trv_palloc_large(trv_pool_t *pool, size_t size);
static void trv_pool_run_cleanups(trv_pool_t *pool);

trv_pool_t *
trv_create_pool(size_t size, trv_log_t *log)
{
    trv_pool_t *p;
    trv_uint_t page_max;

    p = (trv_pool_t *) trv_pool_block_alloc(size, log);
    if (p == NULL) {
        return NULL;
    }

    p->d.last = (u_char *) p + sizeof(trv_pool_t);
    p->d.end = (u_char *) p + size;
    p->d.next = NULL;
    p->d.failed = 0;

    size = size - sizeof(trv_pool_t);

    /* no small allocation exceeds a page */
    page_max = (trv_uint_t) trv_pagesize - 1;
    p->max = (size < page_max) ? size : page_max;

    p->current = p;
    p->chain = NULL;
    p->large = NULL;
    p->cleanup = NULL;
    p->log = log;

    return p;
}

void
trv_destroy_pool(trv_pool_t *pool)
{
    size_t size;
    trv_pool_t *p, *n;
    trv_pool_large_t *l;

    trv_pool_run_cleanups(pool);

    for (l = pool->large; l; l = l->next) {
        if (l->alloc) {
            trv_pool_block_free(l->alloc, l->size);
        }
    }

    /* every block of a pool has the size of its first */
    size = (size_t) (pool->d.end - (u_char *) pool);

    for (p = pool, n = pool->d.next; /* void */; p = n, n = n->d.next) {
        trv_pool_block_free(p, size);

        if (n == NULL) {
            break;
        }
    }
}

/*
 * A reset hands the blocks out again, so the cleanup records (which live in
 * the blocks, and whose data usually does too) cannot stay registered: they
 * run now, once, and the list is emptied.
 */

void
trv_reset_pool(trv_pool_t *pool)
{
    trv_pool_t *p;
    trv_pool_large_t *l;

    trv_pool_run_cleanups(pool);
    pool->cleanup = NULL;

    for (l = pool->large; l; l = l->next) {
        if (l->alloc) {
            trv_pool_block_free(l->alloc, l->size);
        }
    }

    for (p = pool; p; p = p->d.next) {
        p->d.last = (u_char *) p + sizeof(trv_pool_t);
        p->d.failed = 0;
    }

    pool->current = pool;
    pool->chain = NULL;
    pool->large = NULL;
}

static void
trv_pool_run_cleanups(trv_pool_t *pool)
{
    trv_pool_cleanup_t *c;

    /* newest first */
    for (c = pool->cleanup; c; c = c->next) {
        if (c->handler) {
            c->handler(c->data);
        }
    }
}

void *
trv_palloc(trv_pool_t *pool, size_t size)
{
    if (size <= pool->max) {
        return trv_palloc_small(pool, size, 1);
    }

    return trv_palloc_large(pool, size);
}

void *
trv_pnalloc(trv_pool_t *pool, size_t size)
{
    if (size <= pool->max) {
        return trv_palloc_small(pool, size, 0);
    }

    return trv_palloc_large(pool, size);
}

void *
trv_pcalloc(trv_pool_t *pool, size_t size)
{
    void *p;

    p = trv_palloc(pool, size);
    if (p) {
        trv_memzero(p, size);
    }

    return p;
}

static inline void *
trv_palloc_small(trv_pool_t *pool, size_t size, trv_uint_t align)
{
    u_char *m;
    trv_pool_t *p;

    p = pool->current;

    do {
        m = p->d.last;

        if (align) {
            m = trv_align_ptr(m, TRV_ALIGNMENT);
        }

        /* the aligned position may lie past the end of a full block */
        if (m <= p->d.end && (size_t) (p->d.end - m) >= size) {
            p->d.last = m + size;

            return m;
        }

        p = p->d.next;

    } while (p);

    return trv_palloc_block(pool, size);
}

static void *
trv_palloc_block(trv_pool_t *pool, size_t size)
{
    u_char *m;
    size_t psize;
    trv_pool_t *p, *block;

    psize = (size_t) (pool->d.end - (u_char *) pool);

    m = (u_char *) trv_pool_block_alloc(psize, pool->log);
    if (m == NULL) {
        return NULL;
    }

    block = (trv_pool_t *) m;

    block->d.end = m + psize;
    block->d.next = NULL;
    block->d.failed = 0;

    /* later blocks carry only the block head */
    m += sizeof(trv_pool_data_t);
    m = trv_align_ptr(m, TRV_ALIGNMENT);
    block->d.last = m + size;

    /* a block passed over on six occasions is no longer searched */
    for (p = pool->current; p->d.next; p = p->d.next) {
        if (p->d.failed++ > 4) {
            pool->current = p->d.next;
        }
    }

    p->d.next = block;

    return m;
}

static void *
trv_palloc_large(trv_pool_t *pool, size_t size)
{
    void *p;
    trv_uint_t n;
    trv_pool_large_t *large;

    /* pieces of the cached sizes (a header buffer) come from the cache */
    p = trv_pool_block_alloc(size, pool->log);
    if (p == NULL) {
        return NULL;
    }

    /* only the first five records are looked at for reuse */
    n = 0;

    for (large = pool->large; large; large = large->next) {
        if (large->alloc == NULL) {
            large->alloc = p;
            large->size = size;
            return p;
        }

        if (n++ > 3) {
            break;
        }
    }

    large = (trv_pool_large_t *) trv_palloc_small(pool,
                                                  sizeof(trv_pool_large_t), 1);
    if (large == NULL) {
        trv_pool_block_free(p, size);
        return NULL;
    }

    large->alloc = p;
    large->size = size;
    large->next = pool->large;
    pool->large = large;

    return p;
}

void *
trv_pmemalign(trv_pool_t *pool, size_t size, size_t alignment)
{
    void *p;
    trv_pool_large_t *large;

    /* the heap's own alignment is all this platform offers */
    (void) alignment;

    p = trv_pool_block_alloc(size, pool->log);
    if (p == NULL) {
        return NULL;
    }

    large = (trv_pool_large_t *) trv_palloc_small(pool,
                                                  sizeof(trv_pool_large_t), 1);
    if (large == NULL) {
        trv_pool_block_free(p, size);
        return NULL;
    }

    large->alloc = p;
    large->size = size;
    large->next = pool->large;
    pool->large = large;

    return p;
}

trv_int_t
trv_pfree(trv_pool_t *pool, void *p)
{
    trv_pool_large_t *l;

    /* a freed record holds null: null itself is never a large piece */
    if (p == NULL) {
        return TRV_DECLINED;
    }

    for (l = pool->large; l; l = l->next) {
        if (p == l->alloc) {
            trv_pool_block_free(l->alloc, l->size);
            l->alloc = NULL;

            return TRV_OK;
        }
    }

    return TRV_DECLINED;
}

trv_pool_cleanup_t *
trv_pool_cleanup_add(trv_pool_t *p, size_t size)
{
    trv_pool_cleanup_t *c;

    static_assert(sizeof(trv_pool_cleanup_t) % TRV_ALIGNMENT == 0,
                  "the data after the record stays aligned");

    if (size > (size_t) -1 - sizeof(trv_pool_cleanup_t)) {
        return NULL;
    }

    /* the record and its data are taken together, the data right after */
    c = (trv_pool_cleanup_t *) trv_palloc(p, sizeof(trv_pool_cleanup_t) + size);
    if (c == NULL) {
        return NULL;
    }

    c->data = size ? (void *) (c + 1) : NULL;

    c->handler = NULL;
    c->next = p->cleanup;

    p->cleanup = c;

    return c;
}

void
trv_pool_run_cleanup_file(trv_pool_t *p, trv_fd_t fd)
{
    trv_pool_cleanup_t *c;
    trv_pool_cleanup_file_t *cf;

    for (c = p->cleanup; c; c = c->next) {
        if (c->handler == trv_pool_cleanup_file) {

            cf = (trv_pool_cleanup_file_t *) c->data;

            if (cf->fd == fd) {
                c->handler(cf);
                c->handler = NULL;
                return;
            }
        }
    }
}

void
trv_pool_cleanup_file(void *data)
{
    trv_pool_cleanup_file_t *c = (trv_pool_cleanup_file_t *) data;

    if (trv_close_file(c->fd) == TRV_FILE_ERROR) {
        trv_log_error(TRV_LOG_ALERT, c->log, trv_errno,
                      "CloseHandle() \"%s\" failed", c->name);
    }
}

void
trv_pool_delete_file(void *data)
{
    trv_pool_cleanup_file_t *c = (trv_pool_cleanup_file_t *) data;

    trv_err_t err;

    if (trv_delete_file(c->name) == TRV_FILE_ERROR) {
        err = trv_errno;

        if (err != ERROR_FILE_NOT_FOUND) {
            trv_log_error(TRV_LOG_CRIT, c->log, err,
                          "DeleteFile() \"%s\" failed", c->name);
        }
    }

    if (trv_close_file(c->fd) == TRV_FILE_ERROR) {
        trv_log_error(TRV_LOG_ALERT, c->log, trv_errno,
                      "CloseHandle() \"%s\" failed", c->name);
    }
}
