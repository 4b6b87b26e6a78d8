/*
 * Stores a finished geo range table as one binary image and loads it back without rebuilding it.
 * Inside the image every pointer is kept as an offset from its start, in the order header, value
 * records, zero record, list table, lists. Loading opens the image, compares its age with the
 * source, reads it into a pool, verifies it and only then adds the buffer address to each offset,
 * so the buffer itself becomes the table. Writing lays out the values first, which notes each
 * one's offset in its tree node, and the lists then look those offsets up.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_geo_range.h"

extern "C" {
// The pointer size and the integer are stored in native form, so an image made with another
// pointer size or byte order fails the comparison on load. The last field is the checksum, 0 here
// and filled in by the writer.
const trv_geo_header_t trv_geo_header = {
    {'G', 'E', 'O', 'R', 'N', 'G'}, 0, sizeof(void *), 0x12345678, 0};
}

/* the first 12 bytes: magic, version, pointer size and byte order */
#define TRV_GEO_HEADER_CHECKED 12

/* a value record's first word: the text length and the valid bit */
#define TRV_GEO_LEN_MASK 0x0fffffff
// A five-byte text gives the word 0x10000005; the loader refuses a word with any bit set outside
// these two masks.
#define TRV_GEO_VALID 0x10000000

// Copying the bytes means p needs no particular alignment.
static uint64_t
trv_geo_get64(const u_char *p)
{
    uint64_t v;

    memcpy(&v, p, sizeof(uint64_t));
    return v;
}

static uint32_t
trv_geo_get32(const u_char *p)
{
    uint32_t v;

    memcpy(&v, p, sizeof(uint32_t));
    return v;
}

static void
trv_geo_put64(u_char *p, uint64_t v)
{
    memcpy(p, &v, sizeof(uint64_t));
}

/*
 * Walks the value records from offset 16 to the terminating zero record and
 * collects their offsets (in ascending order).  Returns the offset after the
 * terminator, or 0 when a record or its text runs past the end of the file
 * or is not a record this format writes.
 */
static size_t
trv_geo_range_base_values(u_char *base, size_t size, trv_array_t *records)
{
    size_t p, len;
    uint32_t word;
    uint64_t off;
    size_t *rec;

    p = sizeof(trv_geo_header_t);

    for (;;) {
        // Both operands are unsigned, so this relies on p never exceeding size: the caller
        // guarantees room for the header, and the check at the bottom of the loop covers later
        // passes.
        if (size - p < 16) {
            return 0;
        }

        word = trv_geo_get32(base + p);
        off = trv_geo_get64(base + p + 8);

        if (trv_geo_get32(base + p + 4) != 0) {
            return 0;
        }

        // A zero offset marks the terminator, whose length word must be zero too. The smallest
        // successful result is 32, which leaves 0 free to mean failure.
        if (off == 0) {
            return word == 0 ? p + 16 : 0;
        }

        len = word & TRV_GEO_LEN_MASK;

        // The text must start right behind its 16-byte record. For the first record, at 16, with
        // five bytes of text, off has to be 32 and the text fills bytes 32 to 36.
        if ((word & ~TRV_GEO_LEN_MASK) != TRV_GEO_VALID || off != p + 16 ||
            len > size - p - 16) {
            return 0;
        }

        rec = (size_t *) trv_array_push(records);
        if (rec == NULL) {
            return 0;
        }

        *rec = p;
        p += trv_geo_value_record_size(len);

        // The step can go further than the text check covered; without this test size - p would
        // wrap around on the next pass.
        if (p > size) {
            return 0;
        }
    }
}

// Binary search over the half-open span lo to hi, which works because the offsets were collected
// in ascending order. With records at 16, 48 and 72, looking for 50 tries 48, then 72, and ends
// with lo equal to hi, so it is no record.
static trv_uint_t
trv_geo_range_base_is_record(trv_array_t *records, uint64_t off)
{
    size_t *rec;
    trv_uint_t lo, hi, mid;

    rec = (size_t *) records->elts;
    lo = 0;
    hi = records->nelts;

    while (lo < hi) {
        mid = lo + (hi - lo) / 2;

        if (rec[mid] == off) {
            return 1;
        }

        if (rec[mid] < off) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }

    return 0;
}

/*
 * Checks that the list table and the lists after it describe exactly the
 * rest of the file: the non-zero table entries, in order, point at the lists
 * one after another, every range names a value record and has start <= end,
 * and the last list ends the file.
 */
static trv_uint_t
trv_geo_range_base_lists(u_char *base, size_t size, size_t table,
                         trv_array_t *records)
{
    size_t q;
    uint64_t entry, value;
    trv_uint_t h;
    u_short start, end;

    // q is where the next list has to begin. The caller has already checked that the whole table
    // fits.
    q = table + TRV_GEO_TABLE_BYTES;

    for (h = 0; h < TRV_GEO_TABLE_SIZE; h++) {
        entry = trv_geo_get64(base + table + h * sizeof(void *));

        if (entry == 0) {
            continue;
        }

        // Demanding the exact position rules out gaps, overlaps and two entries sharing one list.
        // Sharing would be harmful, since the fixup would then add the base address to the same
        // values twice.
        if (entry != q) {
            return 0;
        }

        for (;;) {
            if (size - q < 8) {
                return 0;
            }

            value = trv_geo_get64(base + q);

            // A list ends with a lone 8-byte zero, not with a full 16-byte range.
            if (value == 0) {
                q += 8;
                break;
            }

            // The value must be the exact start of a collected record; an offset into the middle
            // of one is refused.
            if (size - q < 16 ||
                !trv_geo_range_base_is_record(records, value)) {
                return 0;
            }

            memcpy(&start, base + q + 8, sizeof(u_short));
            memcpy(&end, base + q + 10, sizeof(u_short));

            if (start > end || trv_geo_get32(base + q + 12) != 0) {
                return 0;
            }

            q += 16;
        }
    }

    return q == size;
}

// Turns offsets into addresses in place. It does no bounds checks of its own and must run once,
// after both validation passes, which also proved that each list has its terminating zero.
static void
trv_geo_range_base_fixup(u_char *base, size_t table, trv_array_t *records)
{
    size_t q, *rec;
    uint64_t entry, value;
    trv_uint_t i, h;

    rec = (size_t *) records->elts;

    for (i = 0; i < records->nelts; i++) {
        trv_geo_put64(base + rec[i] + 8, (uint64_t) (uintptr_t) base +
                                             trv_geo_get64(base + rec[i] + 8));
    }

    for (h = 0; h < TRV_GEO_TABLE_SIZE; h++) {
        q = table + h * sizeof(void *);
        entry = trv_geo_get64(base + q);

        if (entry == 0) {
            continue;
        }

        // The table slot now holds an address, while the local entry is still the offset from
        // which the list is walked.
        trv_geo_put64(base + q, (uint64_t) (uintptr_t) base + entry);

        for (q = entry; (value = trv_geo_get64(base + q)) != 0; q += 16) {
            trv_geo_put64(base + q, (uint64_t) (uintptr_t) base + value);
        }
    }
}

// Returns TRV_DECLINED on every failure, leaving *table unset and base unmodified. On success
// *table points into base, so the buffer must live as long as the table is used.
trv_int_t
trv_geo_range_base_load(trv_log_t *log, const u_char *name, u_char *base,
                        size_t size, trv_geo_range_t ***table)
{
    size_t values;
    uint32_t crc;
    trv_int_t rc;
    trv_pool_t *pool;
    trv_array_t records;
    trv_geo_header_t *header;

    // The size is tested first so that the comparison cannot read past a short buffer. The
    // checksum field lies outside the compared bytes because it differs from image to image.
    if (size < sizeof(trv_geo_header_t) ||
        trv_memcmp(base, &trv_geo_header, TRV_GEO_HEADER_CHECKED) != 0) {
        trv_log_error(TRV_LOG_WARN, log, 0,
                      "incompatible binary geo range base \"%s\"", name);
        return TRV_DECLINED;
    }

    if (size < TRV_GEO_MIN_BASE_SIZE) {
        trv_log_error(TRV_LOG_WARN, log, 0,
                      "truncated binary geo range base \"%s\"", name);
        return TRV_DECLINED;
    }

    header = (trv_geo_header_t *) base;

    // Has to be computed before the fixup, which rewrites the bytes it covers.
    crc = trv_crc32_long(base + sizeof(trv_geo_header_t),
                         size - sizeof(trv_geo_header_t));

    if (crc != header->crc32) {
        trv_log_error(TRV_LOG_WARN, log, 0,
                      "CRC32 mismatch in binary geo range base \"%s\"", name);
        return TRV_DECLINED;
    }

    /*
     * A matching checksum says nothing about where the offsets point: every
     * one is checked against the file before any of them becomes a pointer.
     */

    pool = trv_create_pool(4096, log);
    if (pool == NULL) {
        return TRV_DECLINED;
    }

    rc = TRV_DECLINED;

    if (trv_array_init(&records, pool, 256, sizeof(size_t)) != TRV_OK) {
        goto done;
    }

    values = trv_geo_range_base_values(base, size, &records);

    // values is never larger than size, so the subtraction cannot wrap, and the list check runs
    // only once the table is known to fit.
    if (values == 0 || size - values < TRV_GEO_TABLE_BYTES ||
        !trv_geo_range_base_lists(base, size, values, &records)) {
        trv_log_error(TRV_LOG_WARN, log, 0,
                      "corrupted binary geo range base \"%s\"", name);
        goto done;
    }

    trv_geo_range_base_fixup(base, values, &records);

    *table = (trv_geo_range_t **) (base + values);
    rc = TRV_OK;

done:

    // The record offsets are needed only for checking and fixup, so the pool goes on success as
    // well as on failure.
    trv_destroy_pool(pool);

    return rc;
}

// Expects a name of at least four bytes. The buffer comes from pool because it stays in use as the
// table, while the source name is needed only briefly and comes from the temporary pool.
static trv_int_t
trv_geo_range_base_file(trv_conf_t *cf, trv_pool_t *pool, trv_str_t *name,
                        trv_fd_t fd, trv_geo_range_t ***table)
{
    u_char *base;
    size_t size;
    ssize_t n;
    time_t mtime;
    trv_str_t source;
    trv_file_t file;
    trv_file_info_t fi;

    if (trv_fd_info(fd, &fi) == TRV_FILE_ERROR) {
        trv_conf_log_error(TRV_LOG_CRIT, cf, trv_errno,
                           trv_fd_info_n " \"%s\" failed", name->data);
        return TRV_DECLINED;
    }

    size = (size_t) trv_file_size(&fi);
    // Saved now because fi is reused for the source below.
    mtime = trv_file_mtime(&fi);

    /* the source's name is the range file's without ".bin" */
    source.len = name->len - 4;
    source.data = (u_char *) trv_pnalloc(cf->temp_pool, source.len + 1);
    if (source.data == NULL) {
        return TRV_DECLINED;
    }

    trv_memcpy(source.data, name->data, source.len);
    source.data[source.len] = '\0';

    if (trv_file_info(source.data, &fi) == TRV_FILE_ERROR) {
        trv_conf_log_error(TRV_LOG_CRIT, cf, trv_errno,
                           trv_file_info_n " \"%s\" failed", source.data);
        return TRV_DECLINED;
    }

    // Equal times are accepted: with the source at 1000, an image from 1000 is used and one from
    // 999 is stale.
    if (mtime < trv_file_mtime(&fi)) {
        trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                           "stale binary geo range base \"%s\"", name->data);
        return TRV_DECLINED;
    }

    // An empty file still gets a valid buffer; the read loop is then skipped and the size check in
    // the loader declines it.
    base = (u_char *) trv_palloc(pool, size ? size : 1);
    if (base == NULL) {
        return TRV_DECLINED;
    }

    trv_memzero(&file, sizeof(trv_file_t));
    file.fd = fd;
    file.name = *name;
    file.log = cf->log;

    // A read may return less than asked, so the loop goes on until size is reached. It does not
    // step the offset itself and relies on trv_read_file to advance file.offset.
    for (file.offset = 0; (size_t) file.offset < size; /* void */) {
        n = trv_read_file(&file, base + file.offset, size - file.offset,
                          file.offset);

        if (n == TRV_ERROR) {
            trv_conf_log_error(TRV_LOG_CRIT, cf, trv_errno,
                               trv_read_file_n " \"%s\" failed", name->data);
            return TRV_DECLINED;
        }

        // The file ended before the size reported earlier; without this exit the loop would never
        // finish.
        if (n == 0) {
            trv_conf_log_error(TRV_LOG_CRIT, cf, 0,
                               trv_read_file_n
                               " \"%s\" returned only %z bytes instead of %z",
                               name->data, (size_t) file.offset, size);
            return TRV_DECLINED;
        }
    }

    if (trv_geo_range_base_load(cf->log, name->data, base, size, table) !=
        TRV_OK) {
        return TRV_DECLINED;
    }

    trv_conf_log_error(TRV_LOG_NOTICE, cf, 0,
                       "using binary geo range base \"%s\"", name->data);

    return TRV_OK;
}

// TRV_DECLINED means there is no usable image, TRV_ERROR that one exists but conflicts with what
// was already configured. As the file is opened first, a name without an image never raises the
// conflict errors.
trv_int_t
trv_geo_range_base_read(trv_conf_t *cf, trv_pool_t *pool, trv_str_t *name,
                        trv_uint_t outside_entries, trv_str_t *loaded,
                        trv_geo_range_t ***table)
{
    trv_fd_t fd;
    trv_err_t err;
    trv_int_t rc;

    fd = trv_open_file(name->data, TRV_FILE_RDONLY, TRV_FILE_OPEN, 0);

    if (fd == TRV_INVALID_FILE) {
        err = trv_errno;

        // A missing file or directory is an ordinary case and is declined without a message.
        if (err != TRV_ENOENT && err != TRV_ENOPATH) {
            trv_conf_log_error(TRV_LOG_CRIT, cf, err,
                               trv_open_file_n " \"%s\" failed", name->data);
        }

        return TRV_DECLINED;
    }

    if (outside_entries) {
        trv_conf_log_error(
            TRV_LOG_EMERG, cf, 0,
            "binary geo range base \"%s\" cannot be mixed with usual entries",
            name->data);
        rc = TRV_ERROR;
        goto done;
    }

    if (loaded) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "second binary geo range base \"%s\" cannot "
                           "be mixed with \"%s\"",
                           name->data, loaded->data);
        rc = TRV_ERROR;
        goto done;
    }

    rc = trv_geo_range_base_file(cf, pool, name, fd, table);

done:

    if (trv_close_file(fd) == TRV_FILE_ERROR) {
        trv_log_error(TRV_LOG_ALERT, cf->log, trv_errno,
                      trv_close_file_n " \"%s\" failed", name->data);
    }

    return rc;
}

/* writing */

typedef struct {
    // Start of the mapping; stored offsets are counted from here.
    u_char *base;
    // Next byte to write.
    u_char *pos;
} trv_geo_writer_t;

// Recurses into left subtrees and loops along right ones. The offset left in each node is what the
// lists are later written with, so this must run before them.
static void
trv_geo_range_base_write_values(trv_geo_writer_t *w, trv_rbtree_node_t *node,
                                trv_rbtree_node_t *sentinel)
{
    trv_geo_value_node_t *gvvn;
    trv_variable_value_t *vv;

    /* pre-order: the node, then its left and right subtrees */

    while (node != sentinel) {
        gvvn = (trv_geo_value_node_t *) node;

        gvvn->offset = w->pos - w->base;

        vv = (trv_variable_value_t *) w->pos;
        // Clears the padding and unused bits, which the loader requires to be zero.
        trv_memzero(vv, sizeof(trv_variable_value_t));
        vv->len = gvvn->value->len;
        vv->valid = 1;
        vv->data = (u_char *) (uintptr_t) (gvvn->offset + 16);

        trv_memcpy(w->pos + 16, gvvn->value->data, gvvn->value->len);
        w->pos += trv_geo_value_record_size(gvvn->value->len);

        trv_geo_range_base_write_values(w, node->left, sentinel);

        node = node->right;
    }
}

// Must add up the same record sizes that the value writer advances by, over the same nodes. An
// empty tree gives 0.
static size_t
trv_geo_range_base_size(trv_rbtree_node_t *node, trv_rbtree_node_t *sentinel)
{
    size_t size;

    for (size = 0; node != sentinel; node = node->right) {
        size += trv_geo_value_record_size(
            ((trv_geo_value_node_t *) node)->value->len);
        size += trv_geo_range_base_size(node->left, sentinel);
    }

    return size;
}

void
trv_geo_range_base_write(trv_log_t *log, u_char *name, size_t size,
                         trv_rbtree_t *values, trv_geo_range_t **table)
{
    size_t need, off;
    uint32_t crc;
    trv_str_t s;
    trv_uint_t h;
    trv_geo_range_t *range;
    trv_geo_writer_t w;
    trv_geo_header_t *header;
    trv_file_mapping_t fm;
    trv_geo_value_node_t *gvvn;

    // The header, the zero record and the table are not added separately below, so the minimum
    // size has to account for them.
    need = TRV_GEO_MIN_BASE_SIZE +
           trv_geo_range_base_size(values->root, values->sentinel);

    for (h = 0; h < TRV_GEO_TABLE_SIZE; h++) {
        if (table[h]) {
            for (range = table[h]; range->value; range++) {
                // With the 16-byte ranges the loader expects, a list of two ranges takes 2 * 16 +
                // 8 = 40 bytes.
                need += sizeof(trv_geo_range_t);
            }
            need += 8;
        }
    }

    // The mapping is exactly size bytes long: a larger layout would write beyond it, and a smaller
    // one would leave trailing bytes that the loader rejects.
    if (need != size) {
        trv_log_error(TRV_LOG_ALERT, log, 0,
                      "binary geo range base \"%s\" would have %uz bytes "
                      "instead of %uz, not written",
                      name, need, size);
        return;
    }

    trv_log_error(TRV_LOG_NOTICE, log, 0,
                  "creating binary geo range base \"%s\"", name);

    fm.name = name;
    fm.size = size;
    fm.log = log;

    if (trv_create_file_mapping(&fm) != TRV_OK) {
        return;
    }

    w.base = (u_char *) fm.addr;

    header = (trv_geo_header_t *) w.base;
    *header = trv_geo_header;

    w.pos = w.base + sizeof(trv_geo_header_t);

    trv_geo_range_base_write_values(&w, values->root, values->sentinel);

    trv_memzero(w.pos, 16);
    w.pos += 16;

    // From here w.pos stays at the start of the table while off moves through the lists, the first
    // of which follows the table directly.
    off = (w.pos - w.base) + TRV_GEO_TABLE_BYTES;

    for (h = 0; h < TRV_GEO_TABLE_SIZE; h++) {
        if (table[h] == NULL) {
            trv_geo_put64(w.pos + h * sizeof(void *), 0);
            continue;
        }

        trv_geo_put64(w.pos + h * sizeof(void *), off);

        for (range = table[h]; range->value; range++) {
            s.len = range->value->len;
            s.data = range->value->data;

            // The tree is searched by the text and its CRC32, so ranges with equal texts refer to
            // one stored record.
            gvvn = (trv_geo_value_node_t *) trv_str_rbtree_lookup(
                values, &s, trv_crc32_long(s.data, s.len));

            trv_geo_put64(w.base + off, gvvn ? gvvn->offset : 0);
            memcpy(w.base + off + 8, &range->start, sizeof(u_short));
            memcpy(w.base + off + 10, &range->end, sizeof(u_short));
            trv_memzero(w.base + off + 12, 4);
            off += sizeof(trv_geo_range_t);
        }

        trv_geo_put64(w.base + off, 0);
        off += 8;
    }

    // Comes last because it covers everything after the header; the header is left out, so storing
    // the result does not alter what was summed.
    crc = trv_crc32_long(w.base + sizeof(trv_geo_header_t),
                         size - sizeof(trv_geo_header_t));
    header->crc32 = crc;

    trv_close_file_mapping(&fm);
}
