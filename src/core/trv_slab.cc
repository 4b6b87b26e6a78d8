/*
 * Carves a zone of memory into pages and chunks and hands them out. A request above half a page
 * gets a run of whole pages from the free list; a smaller one is rounded up to a power of two and
 * served from that size's slot list, which takes a new page when it is empty. Freeing works back
 * from the address to the page descriptor and returns an emptied page, joined with free
 * neighbours. trv_slab_sizes_init() has to run before the first allocation, and the _locked
 * variants leave the locking to their caller.
 */
#include "trv_config.h"
#include "trv_core.h"

// The list heads, one per chunk size, lie directly behind the pool header.
#define trv_slab_slots(pool)                                                   \
    (trv_slab_page_t *) ((u_char *) (pool) + sizeof(trv_slab_pool_t))

// Descriptor addresses are aligned, so the two low bits of prev are free to carry the type.
#define trv_slab_page_type(page) ((page)->prev & TRV_SLAB_PAGE_MASK)

#define trv_slab_page_prev(page)                                               \
    (trv_slab_page_t *) ((page)->prev & ~TRV_SLAB_PAGE_MASK)

// A descriptor's index is also its page's index: descriptor 3 with 4096-byte pages gives start +
// 12288.
#define trv_slab_page_addr(pool, page)                                         \
    ((((page) - (pool)->pages) << trv_pagesize_shift) +                        \
     (uintptr_t) (pool)->start)

static trv_slab_page_t *trv_slab_alloc_pages(trv_slab_pool_t *pool,
                                             trv_uint_t pages);
static void trv_slab_free_pages(trv_slab_pool_t *pool, trv_slab_page_t *page,
                                trv_uint_t pages);
static void trv_slab_error(trv_slab_pool_t *pool, trv_uint_t level,
                           const char *text);

trv_uint_t trv_slab_max_size;
trv_uint_t trv_slab_exact_size;
trv_uint_t trv_slab_exact_shift;

void
trv_slab_sizes_init(void)
{
    trv_uint_t n;

    trv_slab_max_size = trv_pagesize / 2;
    // An exact-size page has as many chunks as a uintptr_t has bits, so the descriptor word alone
    // can be its map: 4096 / 64 gives 64-byte chunks.
    trv_slab_exact_size = trv_pagesize / (8 * sizeof(uintptr_t));

    trv_slab_exact_shift = 0;
    // Counts the halvings until one is left: 64 gives a shift of 6.
    for (n = trv_slab_exact_size; n >>= 1; trv_slab_exact_shift++) {
        /* void */
    }
}

// The caller sets min_shift and end first. The zone is laid out as header, list heads, statistics,
// page descriptors and then the aligned pages.
void
trv_slab_init(trv_slab_pool_t *pool)
{
    u_char *p;
    size_t size;
    trv_int_t m, pages;
    trv_uint_t i, n;
    trv_slab_page_t *slots, *page;

    pool->min_size = (size_t) 1 << pool->min_shift;

    slots = trv_slab_slots(pool);

    p = (u_char *) slots;
    size = pool->end - p;

    // One slot per chunk size below a full page: with 4096-byte pages and a min_shift of 3 there
    // are 9, for 8 to 2048 bytes.
    n = trv_pagesize_shift - pool->min_shift;

    for (i = 0; i < n; i++) {
        /* only "next" is used in list head */
        slots[i].slab = 0;
        // A head that points to itself is an empty list; trv_slab_alloc_locked() tests for exactly
        // that.
        slots[i].next = &slots[i];
        slots[i].prev = 0;
    }

    p += n * sizeof(trv_slab_page_t);

    pool->stats = (trv_slab_stat_t *) p;
    trv_memzero(pool->stats, n * sizeof(trv_slab_stat_t));

    p += n * sizeof(trv_slab_stat_t);

    /* a zone too small for its own bookkeeping has no pages at all */
    m = (trv_int_t) size -
        (trv_int_t) (n * (sizeof(trv_slab_page_t) + sizeof(trv_slab_stat_t)));
    // A page costs its own bytes plus a descriptor: 100000 bytes at 4096 + 24 each make 24 pages.
    pages =
        m > 0 ? m / (trv_int_t) (trv_pagesize + sizeof(trv_slab_page_t)) : 0;

    pool->pages = (trv_slab_page_t *) p;

    pool->free.slab = 0;
    pool->free.next = &pool->free;
    pool->free.prev = 0;

    // Page alignment is more than tidiness: the free path finds a page's bitmap by masking the low
    // bits of a chunk address.
    pool->start =
        trv_align_ptr(p + pages * sizeof(trv_slab_page_t), trv_pagesize);

    if (pages > 0) {
        // Rounding start up may have eaten the space of a page, so the count is lowered to what
        // really fits before end.
        m = pages - (pool->end - pool->start) / (trv_int_t) trv_pagesize;
        if (m > 0) {
            pages -= m;
        }
    }

    if (pages > 0) {
        trv_memzero(pool->pages, pages * sizeof(trv_slab_page_t));

        page = pool->pages;

        // At first the whole area is one free run, described by its first page.
        pool->free.next = page;

        // In the head of a free run, slab holds the length of the run in pages.
        page->slab = pages;
        page->next = &pool->free;
        page->prev = (uintptr_t) &pool->free;

        /* the run's last page finds the run's head */
        if (pages > 1) {
            page[pages - 1].prev = (uintptr_t) page;
        }

    } else {
        pages = 0;
        // With start equal to end, the range check in trv_slab_free_locked() turns down every
        // pointer.
        pool->start = pool->end;
    }

    // One past the last descriptor; it stops trv_slab_free_pages() from looking for a neighbour
    // beyond the zone.
    pool->last = pool->pages + pages;
    pool->pfree = pages;

    pool->log_nomem = 1;
    // The context starts as a NUL byte inside the pool, so trv_slab_error() can print it before a
    // caller has set one.
    pool->log_ctx = &pool->zero;
    pool->zero = '\0';
}

// Takes the mutex around trv_slab_alloc_locked(); code that already holds it calls that function
// directly.
void *
trv_slab_alloc(trv_slab_pool_t *pool, size_t size)
{
    void *p;

    trv_shmtx_lock(&pool->mutex);

    p = trv_slab_alloc_locked(pool, size);

    trv_shmtx_unlock(&pool->mutex);

    return p;
}

// Returns NULL when no page is left. A page stays on its slot list just as long as it has a free
// chunk, so the first page listed can serve the request. A size of 0 gets a chunk of the smallest
// size.
void *
trv_slab_alloc_locked(trv_slab_pool_t *pool, size_t size)
{
    size_t s;
    uintptr_t p, m, mask, *bitmap;
    trv_uint_t i, n, slot, shift, map;
    trv_slab_page_t *page, *prev, *slots;

    // Rounded up to whole pages: 5000 bytes take two pages of 4096. Such requests leave the slot
    // statistics alone.
    if (size > trv_slab_max_size) {
        page = trv_slab_alloc_pages(pool, (size >> trv_pagesize_shift) +
                                              ((size % trv_pagesize) ? 1 : 0));
        if (page) {
            p = trv_slab_page_addr(pool, page);

        } else {
            p = 0;
        }

        return (void *) p;
    }

    // Finds the smallest power of two that holds size. For 100, the loop halves 99 down to zero
    // and ends with shift 7, a 128-byte chunk; starting from size - 1 keeps 64 at shift 6.
    if (size > pool->min_size) {
        shift = 1;
        for (s = size - 1; s >>= 1; shift++) {
            /* void */
        }
        slot = shift - pool->min_shift;

    } else {
        shift = pool->min_shift;
        slot = 0;
    }

    pool->stats[slot].reqs++;

    slots = trv_slab_slots(pool);
    page = slots[slot].next;

    if (page != &slots[slot]) {

        // Small chunks outnumber the bits of a descriptor word, so their map is kept at the start
        // of the page itself.
        if (shift < trv_slab_exact_shift) {

            bitmap = (uintptr_t *) trv_slab_page_addr(pool, page);

            // The map's length in words: 512 chunks of 8 bytes need 8 words of 64 bits.
            map = (trv_pagesize >> shift) / (8 * sizeof(uintptr_t));

            for (n = 0; n < map; n++) {

                if (bitmap[n] == TRV_SLAB_BUSY) {
                    continue;
                }

                for (m = 1, i = 0; m; m <<= 1, i++) {
                    if (bitmap[n] & m) {
                        continue;
                    }

                    bitmap[n] |= m;

                    // Turns word and bit into a byte offset: word 1, bit 3 at shift 3 is chunk 67,
                    // at offset 536.
                    i = (n * 8 * sizeof(uintptr_t) + i) << shift;

                    p = (uintptr_t) bitmap + i;

                    pool->stats[slot].used++;

                    // The page can only have become full if this word did. Earlier words were
                    // skipped as full, so looking at the later ones is enough.
                    if (bitmap[n] == TRV_SLAB_BUSY) {
                        for (n = n + 1; n < map; n++) {
                            if (bitmap[n] != TRV_SLAB_BUSY) {
                                return (void *) p;
                            }
                        }

                        // A full page leaves the list. Pages of one list share a type, so copying
                        // prev to the neighbour also carries the right type bits.
                        prev = trv_slab_page_prev(page);
                        prev->next = page->next;
                        page->next->prev = page->prev;

                        // A NULL next marks the page as unlisted, which tells the free path to
                        // link it again; prev keeps the bare type.
                        page->next = NULL;
                        page->prev = TRV_SLAB_SMALL;
                    }

                    return (void *) p;
                }
            }

        } else if (shift == trv_slab_exact_shift) {

            // Here slab is the map itself, bit i standing for chunk i.
            for (m = 1, i = 0; m; m <<= 1, i++) {
                if (page->slab & m) {
                    continue;
                }

                page->slab |= m;

                if (page->slab == TRV_SLAB_BUSY) {
                    prev = trv_slab_page_prev(page);
                    prev->next = page->next;
                    page->next->prev = page->prev;

                    page->next = NULL;
                    page->prev = TRV_SLAB_EXACT;
                }

                p = trv_slab_page_addr(pool, page) + (i << shift);

                pool->stats[slot].used++;

                return (void *) p;
            }

        } else { /* shift > trv_slab_exact_shift */

            // The map sits in the upper half of slab because the lower half holds the shift. For
            // 2048-byte chunks the mask is 3, moved up by 32 bits.
            mask = ((uintptr_t) 1 << (trv_pagesize >> shift)) - 1;
            mask <<= TRV_SLAB_MAP_SHIFT;

            for (m = (uintptr_t) 1 << TRV_SLAB_MAP_SHIFT, i = 0; m & mask;
                 m <<= 1, i++) {
                if (page->slab & m) {
                    continue;
                }

                page->slab |= m;

                // The shift bits have to be masked out, or the comparison would not match on a
                // full page.
                if ((page->slab & TRV_SLAB_MAP_MASK) == mask) {
                    prev = trv_slab_page_prev(page);
                    prev->next = page->next;
                    page->next->prev = page->prev;

                    page->next = NULL;
                    page->prev = TRV_SLAB_BIG;
                }

                p = trv_slab_page_addr(pool, page) + (i << shift);

                pool->stats[slot].used++;

                return (void *) p;
            }
        }

        // A listed page without a free chunk breaks the list rule; it is logged and the request
        // goes on with a new page.
        trv_slab_error(pool, TRV_LOG_ALERT, "trv_slab_alloc(): page is busy");
    }

    page = trv_slab_alloc_pages(pool, 1);

    if (page) {
        if (shift < trv_slab_exact_shift) {
            bitmap = (uintptr_t *) trv_slab_page_addr(pool, page);

            // The number of chunks the bitmap itself occupies: 8 for 8-byte chunks (512 bits), and
            // at least 1 where the division gives 0.
            n = (trv_pagesize >> shift) / ((1 << shift) * 8);

            if (n == 0) {
                n = 1;
            }

            /* "n" elements for bitmap, plus one requested */

            map = (trv_pagesize >> shift) / (8 * sizeof(uintptr_t));

            // Marks the bitmap's own chunks and the one about to be returned. With n = 8 no word
            // is filled completely and the first becomes 0x1ff.
            for (i = 0; i < (n + 1) / (8 * sizeof(uintptr_t)); i++) {
                bitmap[i] = TRV_SLAB_BUSY;
            }

            m = ((uintptr_t) 1 << ((n + 1) % (8 * sizeof(uintptr_t)))) - 1;

            if (i < map) {
                bitmap[i] = m;
            }

            // The page may hold old data, so the remaining words need an explicit zero.
            for (i = i + 1; i < map; i++) {
                bitmap[i] = 0;
            }

            page->slab = shift;
            // Even the largest chunk leaves room for a second one, so a new page has a free chunk
            // and can be listed at once.
            page->next = &slots[slot];
            page->prev = (uintptr_t) &slots[slot] | TRV_SLAB_SMALL;

            slots[slot].next = page;

            // Chunks under the bitmap are not counted, since they cannot be handed out: 512 - 8
            // gives 504.
            pool->stats[slot].total += (trv_pagesize >> shift) - n;

            p = trv_slab_page_addr(pool, page) + (n << shift);

            pool->stats[slot].used++;

            return (void *) p;

        } else if (shift == trv_slab_exact_shift) {

            page->slab = 1;
            page->next = &slots[slot];
            page->prev = (uintptr_t) &slots[slot] | TRV_SLAB_EXACT;

            slots[slot].next = page;

            pool->stats[slot].total += 8 * sizeof(uintptr_t);

            p = trv_slab_page_addr(pool, page);

            pool->stats[slot].used++;

            return (void *) p;

        } else { /* shift > trv_slab_exact_shift */

            // Chunk 0 is bit 32 and the shift lies below it: 2048-byte chunks start with
            // 0x10000000b.
            page->slab = ((uintptr_t) 1 << TRV_SLAB_MAP_SHIFT) | shift;
            page->next = &slots[slot];
            page->prev = (uintptr_t) &slots[slot] | TRV_SLAB_BIG;

            slots[slot].next = page;

            pool->stats[slot].total += trv_pagesize >> shift;

            p = trv_slab_page_addr(pool, page);

            pool->stats[slot].used++;

            return (void *) p;
        }
    }

    pool->stats[slot].fails++;

    return NULL;
}

void *
trv_slab_calloc(trv_slab_pool_t *pool, size_t size)
{
    void *p;

    trv_shmtx_lock(&pool->mutex);

    p = trv_slab_calloc_locked(pool, size);

    trv_shmtx_unlock(&pool->mutex);

    return p;
}

// Clears the requested size, not the whole chunk, so bytes beyond size may keep old contents.
void *
trv_slab_calloc_locked(trv_slab_pool_t *pool, size_t size)
{
    void *p;

    p = trv_slab_alloc_locked(pool, size);
    if (p) {
        trv_memzero(p, size);
    }

    return p;
}

void
trv_slab_free(trv_slab_pool_t *pool, void *p)
{
    trv_shmtx_lock(&pool->mutex);

    trv_slab_free_locked(pool, p);

    trv_shmtx_unlock(&pool->mutex);
}

// The descriptor's type decides how the pointer is checked. A pointer that fails a check is logged
// and the pool stays as it was.
void
trv_slab_free_locked(trv_slab_pool_t *pool, void *p)
{
    size_t size;
    uintptr_t slab, m, *bitmap;
    trv_uint_t i, n, type, slot, shift, map;
    trv_slab_page_t *slots, *page;

    /* the area after the last whole page has no descriptor either */
    if ((u_char *) p < pool->start || (u_char *) p >= pool->end ||
        ((uintptr_t) ((u_char *) p - pool->start) >> trv_pagesize_shift) >=
            (uintptr_t) (pool->last - pool->pages)) {
        trv_slab_error(pool, TRV_LOG_ALERT, "trv_slab_free(): outside of pool");
        return;
    }

    n = ((u_char *) p - pool->start) >> trv_pagesize_shift;
    page = &pool->pages[n];
    // A copy from before the change: the exact case below needs it to see that the page was full.
    slab = page->slab;
    type = trv_slab_page_type(page);

    switch (type) {

    case TRV_SLAB_SMALL:

        shift = slab & TRV_SLAB_SHIFT_MASK;
        size = (size_t) 1 << shift;

        // Pages are aligned, so a chunk address must be a multiple of its size; 0x18 is no 16-byte
        // chunk.
        if ((uintptr_t) p & (size - 1)) {
            goto wrong_chunk;
        }

        bitmap =
            (uintptr_t *) ((uintptr_t) p & ~((uintptr_t) trv_pagesize - 1));

        /* the chunks that hold the page's own bitmap are never handed out */
        n = (trv_pagesize >> shift) / ((1 << shift) * 8);

        if (n == 0) {
            n = 1;
        }

        // The reverse of the allocation: offset 536 at shift 3 is chunk 67, which is word 1, bit
        // 3.
        i = ((uintptr_t) p & (trv_pagesize - 1)) >> shift;

        if (i < n) {
            goto wrong_chunk;
        }

        m = (uintptr_t) 1 << (i % (8 * sizeof(uintptr_t)));
        i /= 8 * sizeof(uintptr_t);

        // A clear bit means that the chunk is not in use, so the pointer is being freed twice.
        if (bitmap[i] & m) {
            slot = shift - pool->min_shift;

            // The page was full and therefore unlisted; with a chunk coming free it goes to the
            // front of its slot list.
            if (page->next == NULL) {
                slots = trv_slab_slots(pool);

                page->next = slots[slot].next;
                slots[slot].next = page;

                page->prev = (uintptr_t) &slots[slot] | TRV_SLAB_SMALL;
                page->next->prev = (uintptr_t) page | TRV_SLAB_SMALL;
            }

            bitmap[i] &= ~m;

            // The bitmap's own bits stay set for the life of the page, so they are masked out when
            // looking for chunks still in use.
            i = n / (8 * sizeof(uintptr_t));
            m = ((uintptr_t) 1 << (n % (8 * sizeof(uintptr_t)))) - 1;

            map = (trv_pagesize >> shift) / (8 * sizeof(uintptr_t));

            if (i < map && (bitmap[i] & ~m)) {
                goto done;
            }

            for (i = i + 1; i < map; i++) {
                if (bitmap[i]) {
                    goto done;
                }
            }

            // The page is on its slot list by now, and trv_slab_free_pages() takes it off.
            trv_slab_free_pages(pool, page, 1);

            pool->stats[slot].total -= (trv_pagesize >> shift) - n;

            goto done;
        }

        goto chunk_already_free;

    case TRV_SLAB_EXACT:

        m = (uintptr_t) 1 << (((uintptr_t) p & (trv_pagesize - 1)) >>
                              trv_slab_exact_shift);
        size = trv_slab_exact_size;

        if ((uintptr_t) p & (size - 1)) {
            goto wrong_chunk;
        }

        if (slab & m) {
            slot = trv_slab_exact_shift - pool->min_shift;

            // All ones in the old map means the page was full and has to be listed again.
            if (slab == TRV_SLAB_BUSY) {
                slots = trv_slab_slots(pool);

                page->next = slots[slot].next;
                slots[slot].next = page;

                page->prev = (uintptr_t) &slots[slot] | TRV_SLAB_EXACT;
                page->next->prev = (uintptr_t) page | TRV_SLAB_EXACT;
            }

            page->slab &= ~m;

            if (page->slab) {
                goto done;
            }

            trv_slab_free_pages(pool, page, 1);

            pool->stats[slot].total -= 8 * sizeof(uintptr_t);

            goto done;
        }

        goto chunk_already_free;

    case TRV_SLAB_BIG:

        shift = slab & TRV_SLAB_SHIFT_MASK;
        size = (size_t) 1 << shift;

        if ((uintptr_t) p & (size - 1)) {
            goto wrong_chunk;
        }

        // Offset 2048 at shift 11 is chunk 1, thus bit 33.
        m = (uintptr_t) 1 << ((((uintptr_t) p & (trv_pagesize - 1)) >> shift) +
                              TRV_SLAB_MAP_SHIFT);

        if (slab & m) {
            slot = shift - pool->min_shift;

            if (page->next == NULL) {
                slots = trv_slab_slots(pool);

                page->next = slots[slot].next;
                slots[slot].next = page;

                page->prev = (uintptr_t) &slots[slot] | TRV_SLAB_BIG;
                page->next->prev = (uintptr_t) page | TRV_SLAB_BIG;
            }

            page->slab &= ~m;

            if (page->slab & TRV_SLAB_MAP_MASK) {
                goto done;
            }

            trv_slab_free_pages(pool, page, 1);

            pool->stats[slot].total -= trv_pagesize >> shift;

            goto done;
        }

        goto chunk_already_free;

    case TRV_SLAB_PAGE:

        if ((uintptr_t) p & (trv_pagesize - 1)) {
            goto wrong_chunk;
        }

        // The top bit is set in the first page of an allocated run; in a free page slab is a
        // length or zero.
        if (!(slab & TRV_SLAB_PAGE_START)) {
            trv_slab_error(pool, TRV_LOG_ALERT,
                           "trv_slab_free(): page is already free");
            return;
        }

        // The later pages of a run hold all ones, which includes the top bit, hence a test of
        // their own.
        if (slab == TRV_SLAB_PAGE_BUSY) {
            trv_slab_error(pool, TRV_LOG_ALERT,
                           "trv_slab_free(): pointer to wrong page");
            return;
        }

        size = slab & ~TRV_SLAB_PAGE_START;

        trv_slab_free_pages(pool, page, size);

        // Whole pages have no slot, so the counter at "done" must be skipped.
        return;
    }

    /* not reached */

    return;

done:

    pool->stats[slot].used--;

    return;

wrong_chunk:

    trv_slab_error(pool, TRV_LOG_ALERT,
                   "trv_slab_free(): pointer to wrong chunk");

    return;

chunk_already_free:

    trv_slab_error(pool, TRV_LOG_ALERT,
                   "trv_slab_free(): chunk is already free");
}

// First fit: the first free run that is long enough is used, its front pages are taken and the
// rest stays in the same place on the list.
static trv_slab_page_t *
trv_slab_alloc_pages(trv_slab_pool_t *pool, trv_uint_t pages)
{
    trv_slab_page_t *page, *p;

    for (page = pool->free.next; page != &pool->free; page = page->next) {

        if (page->slab >= pages) {

            if (page->slab > pages) {
                // Must come before page[pages].prev is set below. If one page is left over, both
                // lines write the same field and the list link has to win.
                page[page->slab - 1].prev = (uintptr_t) &page[pages];

                page[pages].slab = page->slab - pages;
                page[pages].next = page->next;
                page[pages].prev = page->prev;

                // No mask is needed, as the type of free pages is 0.
                p = (trv_slab_page_t *) page->prev;
                p->next = &page[pages];
                page->next->prev = (uintptr_t) &page[pages];

            } else {
                p = (trv_slab_page_t *) page->prev;
                p->next = page->next;
                page->next->prev = page->prev;
            }

            page->slab = pages | TRV_SLAB_PAGE_START;
            page->next = NULL;
            page->prev = TRV_SLAB_PAGE;

            pool->pfree -= pages;

            if (--pages == 0) {
                return page;
            }

            // Marks the pages behind the first, so that a pointer into the middle of the run is
            // refused when freed.
            for (p = page + 1; pages; pages--) {
                p->slab = TRV_SLAB_PAGE_BUSY;
                p->next = NULL;
                p->prev = TRV_SLAB_PAGE;
                p++;
            }

            return page;
        }
    }

    if (pool->log_nomem) {
        trv_slab_error(pool, TRV_LOG_CRIT,
                       "trv_slab_alloc() failed: no memory");
    }

    return NULL;
}

// Puts a run back on the free list, merged with the free runs directly behind and before it.
static void
trv_slab_free_pages(trv_slab_pool_t *pool, trv_slab_page_t *page,
                    trv_uint_t pages)
{
    trv_slab_page_t *prev, *join;

    pool->pfree += pages;

    // slab gets the full length, while pages becomes the index of the run's last page and grows
    // with the merges below.
    page->slab = pages--;

    if (pages) {
        // Zeroed descriptors read as inner pages of a free run.
        trv_memzero(&page[1], pages * sizeof(trv_slab_page_t));
    }

    // Set for a chunk page that is on a slot list; a run of whole pages has NULL here.
    if (page->next) {
        prev = trv_slab_page_prev(page);
        prev->next = page->next;
        page->next->prev = page->prev;
    }

    join = page + page->slab;

    if (join < pool->last) {

        if (trv_slab_page_type(join) == TRV_SLAB_PAGE) {

            // Among whole pages, a next pointer is found just in the head of a free run. For 2
            // pages freed before 3 free ones, slab becomes 5 and pages 4.
            if (join->next != NULL) {
                pages += join->slab;
                page->slab += join->slab;

                prev = trv_slab_page_prev(join);
                prev->next = join->next;
                join->next->prev = join->prev;

                join->slab = TRV_SLAB_PAGE_FREE;
                join->next = NULL;
                join->prev = TRV_SLAB_PAGE;
            }
        }
    }

    if (page > pool->pages) {
        join = page - 1;

        if (trv_slab_page_type(join) == TRV_SLAB_PAGE) {

            // An inner page is the end of a longer free run, and its prev leads to the head; a run
            // of one page is its own head.
            if (join->slab == TRV_SLAB_PAGE_FREE) {
                join = trv_slab_page_prev(join);
            }

            if (join != NULL && join->next != NULL) {
                pages += join->slab;
                join->slab += page->slab;

                prev = trv_slab_page_prev(join);
                prev->next = join->next;
                join->next->prev = join->prev;

                page->slab = TRV_SLAB_PAGE_FREE;
                page->next = NULL;
                page->prev = TRV_SLAB_PAGE;

                page = join;
            }
        }
    }

    // Keeps the link from last page to head that the merge above relies on. In a run of one page,
    // prev is needed for the list.
    if (pages) {
        page[pages].prev = (uintptr_t) page;
    }

    page->prev = (uintptr_t) &pool->free;
    // The old first entry is read before the list head is overwritten.
    page->next = pool->free.next;

    page->next->prev = (uintptr_t) page;

    pool->free.next = page;
}

static void
trv_slab_error(trv_slab_pool_t *pool, trv_uint_t level, const char *text)
{
    trv_log_error(level, trv_cycle->log, 0, "%s%s", text, pool->log_ctx);
}
