/*
 * Creates buffers and moves them along linked chains as their data is sent. Links are recycled
 * through the pool's free list, while working buffers pass from an out chain to a busy chain and,
 * once empty, to a free chain for reuse. For sending, trv_chain_coalesce_file measures a run of
 * file data and trv_chain_update_sent then advances the buffers by what was really sent. A buffer
 * counts as consumed when its remaining size is zero.
 */
#include "trv_config.h"
#include "trv_core.h"

static_assert(sizeof(trv_buf_t) % TRV_ALIGNMENT == 0,
              "the memory of a buffer follows its record aligned");

// The size is compared with the pool's limit before it is subtracted from it, so the unsigned
// difference cannot wrap for a huge request.
trv_buf_t *
trv_create_temp_buf(trv_pool_t *pool, size_t size)
{
    trv_buf_t *b;

    /*
     * Memory the pool hands out from its blocks is never given back early,
     * so a buffer of that kind and its record are one piece.  A larger one
     * keeps its own piece, which trv_pfree() can return.
     */

    if (size <= pool->max && sizeof(trv_buf_t) <= pool->max - size) {
        return trv_create_temp_buf_piece(pool, size);
    }

    b = trv_calloc_buf(pool);
    if (b == NULL) {
        return NULL;
    }

    b->start = (u_char *) trv_palloc(pool, size);
    if (b->start == NULL) {
        return NULL;
    }

    b->pos = b->start;
    b->last = b->start;
    b->end = b->last + size;
    b->temporary = 1;

    return b;
}

trv_buf_t *
trv_create_temp_buf_piece(trv_pool_t *pool, size_t size)
{
    trv_buf_t *b;

    b = (trv_buf_t *) trv_palloc(pool, sizeof(trv_buf_t) + size);
    if (b == NULL) {
        return NULL;
    }

    // Only the record is cleared; the data bytes are left as the pool gave them.
    trv_memzero(b, sizeof(trv_buf_t));

    b->start = (u_char *) b + sizeof(trv_buf_t);
    b->pos = b->start;
    b->last = b->start;
    b->end = b->last + size;
    b->temporary = 1;

    return b;
}

// A recycled link still holds its old buf and next, and a new one is not cleared, so the caller
// has to set both.
trv_chain_t *
trv_alloc_chain_link(trv_pool_t *pool)
{
    trv_chain_t *cl;

    cl = pool->chain;

    if (cl) {
        pool->chain = cl->next;
        return cl;
    }

    return trv_palloc_type<trv_chain_t>(pool);
}

// Cuts one block into equal buffers: 4 of 4096 bytes take 16384 bytes, and the third starts at
// offset 8192. The buffers share that allocation and cannot be freed singly.
trv_chain_t *
trv_create_chain_of_bufs(trv_pool_t *pool, trv_bufs_t *bufs)
{
    u_char *p;
    trv_int_t i;
    trv_buf_t *b;
    trv_chain_t *chain, *cl, **ll;

    // The count is tested first, which keeps the division from having a zero divisor; the division
    // then keeps the product below within range.
    if (bufs->num <= 0 ||
        bufs->size > (size_t) TRV_MAX_INT_T_VALUE / (size_t) bufs->num) {
        return NULL;
    }

    p = (u_char *) trv_palloc(pool, bufs->num * bufs->size);
    if (p == NULL) {
        return NULL;
    }

    chain = NULL;
    ll = &chain;

    for (i = 0; i < bufs->num; i++) {

        b = trv_calloc_buf(pool);
        if (b == NULL) {
            return NULL;
        }

        b->pos = p;
        b->last = p;
        b->temporary = 1;

        b->start = p;
        p += bufs->size;
        b->end = p;

        cl = trv_alloc_chain_link(pool);
        if (cl == NULL) {
            return NULL;
        }

        cl->buf = b;
        *ll = cl;
        ll = &cl->next;
    }

    *ll = NULL;

    return chain;
}

// Copies links, not buffers: both chains refer to the same buffers afterwards, so a position moved
// through one is seen through the other.
trv_int_t
trv_chain_add_copy(trv_pool_t *pool, trv_chain_t **chain, trv_chain_t *in)
{
    trv_chain_t *cl, **ll;

    ll = chain;

    for (cl = *chain; cl; cl = cl->next) {
        ll = &cl->next;
    }

    while (in) {
        cl = trv_alloc_chain_link(pool);
        // The list is closed before returning, because the last link may hold a stale next. Links
        // added so far stay on it.
        if (cl == NULL) {
            *ll = NULL;
            return TRV_ERROR;
        }

        cl->buf = in->buf;
        *ll = cl;
        ll = &cl->next;
        in = in->next;
    }

    *ll = NULL;

    return TRV_OK;
}

// A reused buffer keeps its memory and flags, while a new one is all zero and has no memory, so
// the caller has to tell them apart, for instance by start.
trv_chain_t *
trv_chain_get_free_buf(trv_pool_t *pool, trv_chain_t **free)
{
    trv_chain_t *cl;

    if (*free) {
        cl = *free;
        *free = cl->next;
        cl->next = NULL;
        return cl;
    }

    cl = trv_alloc_chain_link(pool);
    if (cl == NULL) {
        return NULL;
    }

    cl->buf = trv_calloc_buf(pool);
    if (cl->buf == NULL) {
        trv_free_chain(pool, cl);
        return NULL;
    }

    cl->next = NULL;

    return cl;
}

void
trv_chain_update_chains(trv_pool_t *pool, trv_chain_t **free,
                        trv_chain_t **busy, trv_chain_t **out,
                        trv_buf_tag_t tag)
{
    trv_chain_t *cl;

    // New output goes behind what is already busy, which keeps the chain in sending order.
    if (*out) {
        if (*busy == NULL) {
            *busy = *out;

        } else {
            for (cl = *busy; cl->next; cl = cl->next) { /* void */
            }

            cl->next = *out;
        }

        *out = NULL;
    }

    while (*busy) {
        cl = *busy;

        if (cl->buf->tag != tag) {
            /* someone else's buffer: only the link is ours to give back */
            *busy = cl->next;
            trv_free_chain(pool, cl);
            continue;
        }

        /* buffers return in order: an unconsumed one holds up the rest */
        if (trv_buf_size(cl->buf) != 0) {
            break;
        }

        // Rewinds the buffer to the whole of its block; flags and file positions are not reset.
        cl->buf->pos = cl->buf->start;
        cl->buf->last = cl->buf->start;

        *busy = cl->next;
        cl->next = *free;
        *free = cl;
    }
}

// Adds up adjoining file ranges of one descriptor, leaving the buffers' positions alone. The first
// link must exist and hold a file buffer. On return *in is the first link not wholly covered.
trv_off_t
trv_chain_coalesce_file(trv_chain_t **in, trv_off_t limit)
{
    trv_off_t total, size, aligned, fprev, page;
    trv_fd_t fd;
    trv_chain_t *cl;

    total = 0;
    cl = *in;
    fd = cl->buf->file->fd;
    page = (trv_off_t) trv_pagesize;

    do {
        size = cl->buf->file_last - cl->buf->file_pos;

        if (size > limit - total) {
            size = limit - total;

            /* end the piece on a page boundary of the file when it can */
            aligned = (cl->buf->file_pos + size + page - 1) & ~(page - 1);

            if (aligned <= cl->buf->file_last) {
                // With a page of 4096, a range from 0 to 10000 and a limit of 5000, the end is
                // rounded up to 8192, so the total can exceed the limit by less than a page. A
                // range ending at 6000 would stay cut at 5000. The mask needs a page size that is
                // a power of two.
                size = aligned - cl->buf->file_pos;
            }

            total += size;

            if (cl->buf->file_pos + size == cl->buf->file_last) {
                cl = cl->next;
            }

            break;
        }

        total += size;
        fprev = cl->buf->file_pos + size;
        cl = cl->next;

    } while (cl && cl->buf->in_file && total < limit &&
             fd == cl->buf->file->fd && fprev == cl->buf->file_pos);

    *in = cl;

    return total;
}

// With buffers of 100 and 50 bytes and 120 sent, the first is used up, the second advances by 20
// and its link is returned. NULL means everything was sent.
trv_chain_t *
trv_chain_update_sent(trv_chain_t *in, trv_off_t sent)
{
    trv_off_t size;

    for (/* void */; in; in = in->next) {

        // Tested before the count, so flag-only buffers are passed over even when no sent bytes
        // remain.
        if (trv_buf_special(in->buf)) {
            continue;
        }

        if (sent == 0) {
            break;
        }

        size = trv_buf_size(in->buf);

        if (sent >= size) {
            sent -= size;

            // A buffer held both in memory and in a file has both positions moved, which keeps
            // them in step.
            if (trv_buf_in_memory(in->buf)) {
                in->buf->pos = in->buf->last;
            }

            if (in->buf->in_file) {
                in->buf->file_pos = in->buf->file_last;
            }

            continue;
        }

        if (trv_buf_in_memory(in->buf)) {
            in->buf->pos += (size_t) sent;
        }

        if (in->buf->in_file) {
            in->buf->file_pos += sent;
        }

        break;
    }

    return in;
}

void
trv_chain_release_busy(trv_chain_t **busy, trv_chain_t **out,
                       trv_chain_t **free)
{
    trv_buf_t *b;
    trv_chain_t *cl;

    if (*busy == NULL) {
        *busy = *out;

    } else {
        for (cl = *busy; cl->next; cl = cl->next) { /* void */
        }
        cl->next = *out;
    }

    *out = NULL;

    while (*busy) {
        cl = *busy;
        b = cl->buf;

        if (trv_buf_size(b) != 0) {
            break;
        }

        // The input buffer is marked consumed only now that the data referring to it has gone out.
        if (b->shadow) {
            b->shadow->pos = b->shadow->last;
        }

        *busy = cl->next;

        // A link that carried only flags is dropped from busy without joining free, as it has no
        // memory to reuse.
        if (trv_buf_in_memory(b) || b->in_file) {
            cl->next = *free;
            *free = cl;
        }
    }
}
