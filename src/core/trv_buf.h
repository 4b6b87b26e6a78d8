#ifndef TRV_BUF_H_INCLUDED
#define TRV_BUF_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * Buffers of bytes in memory, of a range of a file, or both, and the chains
 * that carry them; the output chain that copies buffers into working buffers
 * of its own when the next stage needs them in memory.
 */

extern "C" {

typedef void *trv_buf_tag_t;

struct trv_buf_s {
    u_char *pos;  /* first memory byte still to be processed */
    u_char *last; /* end of the memory data */
    trv_off_t file_pos;
    trv_off_t file_last;

    u_char *start; /* the memory block, for reuse */
    u_char *end;
    trv_buf_tag_t tag; /* the owner, compared when buffers are recycled */
    trv_file_t *file;
    trv_buf_t *shadow; /* the buffer whose data this one refers to */

    unsigned temporary : 1; /* memory the holder may change */
    unsigned memory : 1;    /* memory that must not be changed */
    unsigned mmap : 1;      /* a mapped region; must not be changed */
    unsigned recycled : 1;
    unsigned in_file : 1;
    unsigned flush : 1;
    unsigned sync : 1; /* carries flags only */
    unsigned last_buf : 1;
    unsigned last_in_chain : 1;
    unsigned last_shadow : 1;
    unsigned temp_file : 1;

    int num;
};

struct trv_chain_s {
    trv_buf_t *buf;
    trv_chain_t *next;
};

typedef struct {
    trv_int_t num;
    size_t size;
} trv_bufs_t;

typedef struct trv_output_chain_ctx_s trv_output_chain_ctx_t;

typedef trv_int_t (*trv_output_chain_filter_pt)(void *ctx, trv_chain_t *in);

struct trv_output_chain_ctx_s {
    trv_buf_t *buf;    /* the working buffer being filled */
    trv_chain_t *in;   /* input not yet passed on */
    trv_chain_t *free; /* working buffers that may be refilled */
    trv_chain_t *busy; /* passed on and not yet consumed */

    unsigned sendfile : 1;
    unsigned directio : 1;
    unsigned unaligned : 1;
    unsigned need_in_memory : 1;
    unsigned need_in_temp : 1;
    unsigned aio : 1;

    trv_off_t alignment;

    trv_pool_t *pool;
    trv_int_t allocated;
    trv_bufs_t bufs;
    trv_buf_tag_t tag;

    trv_output_chain_filter_pt output_filter;
    void *filter_ctx;
};

typedef struct {
    trv_chain_t *out;   /* links not yet sent */
    trv_chain_t **last; /* where the next link goes */
    trv_connection_t *connection;
    trv_pool_t *pool;
    trv_off_t limit; /* bytes per send; 0 means no limit */
} trv_chain_writer_ctx_t;

/* the error result of the chain senders */
#define TRV_CHAIN_ERROR ((trv_chain_t *) TRV_ERROR)

static inline bool
trv_buf_in_memory(const trv_buf_t *b)
{
    return b->temporary || b->memory || b->mmap;
}

static inline bool
trv_buf_in_memory_only(const trv_buf_t *b)
{
    return trv_buf_in_memory(b) && !b->in_file;
}

/* flags only, no data */
static inline bool
trv_buf_special(const trv_buf_t *b)
{
    return (b->flush || b->last_buf || b->sync) && !trv_buf_in_memory(b) &&
           !b->in_file;
}

static inline bool
trv_buf_sync_only(const trv_buf_t *b)
{
    return b->sync && !trv_buf_in_memory(b) && !b->in_file && !b->flush &&
           !b->last_buf;
}

/* a buffer both in memory and in a file is measured by its memory */
static inline trv_off_t
trv_buf_size(const trv_buf_t *b)
{
    return trv_buf_in_memory(b) ? (trv_off_t) (b->last - b->pos)
                                : b->file_last - b->file_pos;
}

static inline trv_buf_t *
trv_alloc_buf(trv_pool_t *pool)
{
    return trv_palloc_type<trv_buf_t>(pool);
}

static inline trv_buf_t *
trv_calloc_buf(trv_pool_t *pool)
{
    return trv_pcalloc_type<trv_buf_t>(pool);
}

/* the link goes back on the pool's free-link list; its buffer is untouched */
static inline void
trv_free_chain(trv_pool_t *pool, trv_chain_t *cl)
{
    cl->next = pool->chain;
    pool->chain = cl;
}

trv_buf_t *trv_create_temp_buf(trv_pool_t *pool, size_t size);
/*
 * A temporary buffer whose record and memory are one piece: trv_pfree() of
 * the record gives a large one back whole.
 */
trv_buf_t *trv_create_temp_buf_piece(trv_pool_t *pool, size_t size);
trv_chain_t *trv_create_chain_of_bufs(trv_pool_t *pool, trv_bufs_t *bufs);
trv_chain_t *trv_alloc_chain_link(trv_pool_t *pool);

trv_int_t trv_chain_add_copy(trv_pool_t *pool, trv_chain_t **chain,
                             trv_chain_t *in);
trv_chain_t *trv_chain_get_free_buf(trv_pool_t *pool, trv_chain_t **free);
void trv_chain_update_chains(trv_pool_t *pool, trv_chain_t **free,
                             trv_chain_t **busy, trv_chain_t **out,
                             trv_buf_tag_t tag);

/* appends *out to *busy and empties *out; then, from the head of *busy,
   every fully sent buffer marks the input it shadows as consumed and its
   link goes to *free when it carried data */
void trv_chain_release_busy(trv_chain_t **busy, trv_chain_t **out,
                            trv_chain_t **free);

trv_off_t trv_chain_coalesce_file(trv_chain_t **in, trv_off_t limit);
trv_chain_t *trv_chain_update_sent(trv_chain_t *in, trv_off_t sent);

trv_int_t trv_output_chain(trv_output_chain_ctx_t *ctx, trv_chain_t *in);

/* sends through the connection's send_chain; usable as an output_filter */
trv_int_t trv_chain_writer(void *data, trv_chain_t *in);
}

#endif
