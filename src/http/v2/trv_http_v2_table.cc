/*
 * Resolves HPACK table indexes to names and values, and keeps the per-connection store that
 * incoming headers are added to. Static lookups return pointers into a shared array, while dynamic
 * lookups copy the strings into the stream's pool, because a later insertion may overwrite their
 * ring bytes. An insertion first evicts old entries to make room, then writes the name and the
 * value at the ring position and files a record in a circular pointer array. Three growing
 * counters, reused <= deleted <= added, divide that array into records to recycle and live
 * entries. A size update evicts through the same accounting.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_v2.h"

/*
 * The HPACK static table and the decoder's dynamic table of a connection.
 * Entry bytes live in one 4096-byte ring, so a name or a value may wrap
 * around its end; evicted entry records are recycled.
 */

#define trv_http_v2_table_entry_size(h)                                        \
    ((h)->name.len + (h)->value.len + TRV_HTTP_V2_TABLE_ENTRY_OVERHEAD)

static trv_int_t trv_http_v2_table_account(trv_http_v2_connection_t *h2c,
                                           size_t size);

/* the hash of a name, as trv_hash_key computes it */
static constexpr trv_uint_t
trv_http_v2_static_hash(const char *name)
{
    trv_uint_t key = 0;

    // The bytes are folded in order from key 0, so an empty name hashes to 0. The cast keeps a
    // byte above 0x7f from being sign-extended where char is signed.
    while (*name) {
        key = trv_hash(key, (u_char) *name++);
    }

    return key;
}

/*
 * Every static name and value holds only bytes that every setting accepts,
 * and a name's hash is known before any request: a stream that uses a whole
 * pair takes it as it takes a dynamic-table entry that passed its checks.
 */
#define trv_http_v2_static_entry(name, value)                                  \
    {                                                                          \
        trv_string(name), trv_string(value), trv_http_v2_static_hash(name), 1, \
            0, 0, TRV_HTTP_V2_HANDLER_NOT_KEPT, 0,                             \
            trv_http_v2_pseudo_kind(name, sizeof(name) - 1), nullptr           \
    }

// HPACK fixes the order of these rows: a row's position plus one is its index on the wire, so 2
// means ":method: GET" and 3 ":method: POST". Moving a row would make the decoder read other
// headers than the client sent.
trv_http_v2_header_t trv_http_v2_static_table[] = {
    trv_http_v2_static_entry(":authority", ""),
    trv_http_v2_static_entry(":method", "GET"),
    trv_http_v2_static_entry(":method", "POST"),
    trv_http_v2_static_entry(":path", "/"),
    trv_http_v2_static_entry(":path", "/index.html"),
    trv_http_v2_static_entry(":scheme", "http"),
    trv_http_v2_static_entry(":scheme", "https"),
    trv_http_v2_static_entry(":status", "200"),
    trv_http_v2_static_entry(":status", "204"),
    trv_http_v2_static_entry(":status", "206"),
    trv_http_v2_static_entry(":status", "304"),
    trv_http_v2_static_entry(":status", "400"),
    trv_http_v2_static_entry(":status", "404"),
    trv_http_v2_static_entry(":status", "500"),
    trv_http_v2_static_entry("accept-charset", ""),
    trv_http_v2_static_entry("accept-encoding", "gzip, deflate"),
    trv_http_v2_static_entry("accept-language", ""),
    trv_http_v2_static_entry("accept-ranges", ""),
    trv_http_v2_static_entry("accept", ""),
    trv_http_v2_static_entry("access-control-allow-origin", ""),
    trv_http_v2_static_entry("age", ""),
    trv_http_v2_static_entry("allow", ""),
    trv_http_v2_static_entry("authorization", ""),
    trv_http_v2_static_entry("cache-control", ""),
    trv_http_v2_static_entry("content-disposition", ""),
    trv_http_v2_static_entry("content-encoding", ""),
    trv_http_v2_static_entry("content-language", ""),
    trv_http_v2_static_entry("content-length", ""),
    trv_http_v2_static_entry("content-location", ""),
    trv_http_v2_static_entry("content-range", ""),
    trv_http_v2_static_entry("content-type", ""),
    trv_http_v2_static_entry("cookie", ""),
    trv_http_v2_static_entry("date", ""),
    trv_http_v2_static_entry("etag", ""),
    trv_http_v2_static_entry("expect", ""),
    trv_http_v2_static_entry("expires", ""),
    trv_http_v2_static_entry("from", ""),
    trv_http_v2_static_entry("host", ""),
    trv_http_v2_static_entry("if-match", ""),
    trv_http_v2_static_entry("if-modified-since", ""),
    trv_http_v2_static_entry("if-none-match", ""),
    trv_http_v2_static_entry("if-range", ""),
    trv_http_v2_static_entry("if-unmodified-since", ""),
    trv_http_v2_static_entry("last-modified", ""),
    trv_http_v2_static_entry("link", ""),
    trv_http_v2_static_entry("location", ""),
    trv_http_v2_static_entry("max-forwards", ""),
    trv_http_v2_static_entry("proxy-authenticate", ""),
    trv_http_v2_static_entry("proxy-authorization", ""),
    trv_http_v2_static_entry("range", ""),
    trv_http_v2_static_entry("referer", ""),
    trv_http_v2_static_entry("refresh", ""),
    trv_http_v2_static_entry("retry-after", ""),
    trv_http_v2_static_entry("server", ""),
    trv_http_v2_static_entry("set-cookie", ""),
    trv_http_v2_static_entry("strict-transport-security", ""),
    trv_http_v2_static_entry("transfer-encoding", ""),
    trv_http_v2_static_entry("user-agent", ""),
    trv_http_v2_static_entry("vary", ""),
    trv_http_v2_static_entry("via", ""),
    trv_http_v2_static_entry("www-authenticate", ""),
};

// Dynamic indexes begin right after this constant, so a missing or an extra row would otherwise go
// unnoticed until lookups went wrong.
static_assert(sizeof(trv_http_v2_static_table) / sizeof(trv_http_v2_header_t) ==
                  TRV_HTTP_V2_STATIC_TABLE_ENTRIES,
              "the static table has 61 entries");

// Wire indexes start at 1, so 1 reads element 0. Nothing is checked here: the caller must pass 1
// to TRV_HTTP_V2_STATIC_TABLE_ENTRIES. The result points into the shared table, so a write through
// it would change the entry for every connection.
trv_str_t *
trv_http_v2_get_static_name(trv_uint_t index)
{
    return &trv_http_v2_static_table[index - 1].name;
}

trv_str_t *
trv_http_v2_get_static_value(trv_uint_t index)
{
    return &trv_http_v2_static_table[index - 1].value;
}

/* a string that wraps around the ring's end, joined: out of line, so that
   the usual copy below stays small where it is inlined */
static __attribute__((noinline)) void
trv_http_v2_table_copy_wrapped(trv_http_v2_connection_t *h2c, u_char *p,
                               u_char *src, size_t rest, size_t len)
{
    // With rest 5 and len 8, five bytes come from the ring's end and three from its start.
    trv_memcpy(p, src, rest);
    trv_memcpy(p + rest, h2c->hpack.storage, len - rest);
}

/* copies len bytes that start at src in the ring to p, joining a wrapped
   string, and ends them with a NUL */
static inline u_char *
trv_http_v2_table_copy_out(trv_http_v2_connection_t *h2c, u_char *p,
                           u_char *src, size_t len)
{
    size_t rest;

    // Bytes from src to the end of the ring. A string that ends exactly there (rest == len) still
    // needs only one copy.
    rest = (size_t) (h2c->hpack.storage + TRV_HTTP_V2_TABLE_SIZE - src);

    if (rest >= len) {
        trv_short_cpymem(p, src, len);

    } else {
        trv_http_v2_table_copy_wrapped(h2c, p, src, rest, len);
    }

    p[len] = '\0';

    // The position after the NUL lets a caller place the next string directly behind this one.
    return p + len + 1;
}

trv_int_t
trv_http_v2_get_dynamic_header(trv_http_v2_connection_t *h2c, trv_uint_t index,
                               trv_uint_t name_only)
{
    u_char *p;
    trv_http_v2_header_t *entry;

    // Index 0 names no entry in HPACK, so it gets its own message.
    if (index == 0) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent invalid hpack table index 0");
        return TRV_ERROR;
    }

    // With 61 static entries, index 62 becomes 0, the newest dynamic entry. A smaller index wraps
    // to a huge unsigned value and fails the bound check below.
    index -= TRV_HTTP_V2_STATIC_TABLE_ENTRIES + 1;

    // added - deleted is the number of live entries. Counting back from added - 1 makes 0 the
    // newest and the highest valid index the oldest; the modulo maps the growing counter to its
    // slot.
    if (index < h2c->hpack.added - h2c->hpack.deleted) {
        entry =
            h2c->hpack
                .entries[(h2c->hpack.added - 1 - index) % h2c->hpack.allocated];

        /* the name and the value share one piece of the stream's pool */
        p = (u_char *) trv_pnalloc(h2c->state.pool,
                                   entry->name.len + 1 +
                                       (name_only ? 0 : entry->value.len + 1));
        if (p == NULL) {
            return TRV_ERROR;
        }

        h2c->state.header.name.len = entry->name.len;
        h2c->state.header.pseudo = entry->pseudo;
        h2c->state.header.name.data = p;

        p = trv_http_v2_table_copy_out(h2c, p, entry->name.data,
                                       entry->name.len);

        // A name-only lookup stops before the value and state.entry are touched, as the value will
        // not come from this entry.
        if (name_only) {
            return TRV_OK;
        }

        h2c->state.header.value.len = entry->value.len;
        h2c->state.header.value.data = p;

        trv_http_v2_table_copy_out(h2c, p, entry->value.data, entry->value.len);

        h2c->state.entry = entry;

        return TRV_OK;
    }

    trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                  "client sent out of bound hpack table index: %ui", index);

    return TRV_ERROR;
}

/* copies a string into the ring at pos, wrapping at its end */
static u_char *
trv_http_v2_table_copy_in(trv_http_v2_hpack_t *hpack, trv_str_t *dst,
                          trv_str_t *src)
{
    size_t rest;
    u_char *end;

    end = hpack->storage + TRV_HTTP_V2_TABLE_SIZE;
    rest = (size_t) (end - hpack->pos);

    dst->len = src->len;
    dst->data = hpack->pos;

    // The comparison is strict so that pos never rests on the end of the ring. When rest equals
    // the length, the code below copies everything before the end, then zero bytes, and returns
    // the start of storage. With rest 5 and length 8 it returns storage + 3.
    if (rest > src->len) {
        trv_memcpy(hpack->pos, src->data, src->len);
        return hpack->pos + src->len;
    }

    trv_memcpy(hpack->pos, src->data, rest);
    trv_memcpy(hpack->storage, src->data + rest, src->len - rest);

    return hpack->storage + (src->len - rest);
}

trv_int_t
trv_http_v2_add_header(trv_http_v2_connection_t *h2c,
                       trv_http_v2_header_t *header)
{
    size_t avail;
    trv_uint_t index;
    trv_http_v2_header_t *entry, **entries;
    trv_http_v2_hpack_t *hpack;

    hpack = &h2c->hpack;

    // The memory is taken on the first insertion. entries marks the set-up as done and is
    // allocated last, so a failure of either allocation leaves it NULL.
    if (hpack->entries == NULL) {
        hpack->size = TRV_HTTP_V2_TABLE_SIZE;
        hpack->free = TRV_HTTP_V2_TABLE_SIZE;

        hpack->storage = (u_char *) trv_palloc(h2c->connection->pool,
                                               TRV_HTTP_V2_TABLE_SIZE);
        if (hpack->storage == NULL) {
            return TRV_ERROR;
        }

        hpack->entries = (trv_http_v2_header_t **) trv_palloc(
            h2c->connection->pool, sizeof(trv_http_v2_header_t *) * 64);
        if (hpack->entries == NULL) {
            return TRV_ERROR;
        }

        hpack->allocated = 64;
        hpack->pos = hpack->storage;
    }

    // The charge exceeds the bytes written to the ring by the per-entry overhead. As the charges
    // of live entries never exceed the table size, new strings cannot overwrite live ones.
    avail = trv_http_v2_table_entry_size(header);

    if (avail > hpack->size) {
        /* larger than the whole table: it empties the table */
        hpack->deleted = hpack->added;
        // The emptied records remain between reused and deleted for later insertions, and pos may
        // stay where it is, since a ring can be filled from any point. HPACK treats this case as
        // no error.
        hpack->free = hpack->size;
        return TRV_OK;
    }

    // Eviction must come before the subtraction: free is unsigned and would wrap below zero.
    if (trv_http_v2_table_account(h2c, avail) != TRV_OK) {
        return TRV_ERROR;
    }

    hpack->free -= avail;

    // An evicted record is reused before a new one is allocated, since pool memory would otherwise
    // grow with each insertion. It also keeps added - reused within allocated, so storing a new
    // entry never overwrites a record still waiting for reuse.
    if (hpack->reused < hpack->deleted) {
        entry = hpack->entries[hpack->reused++ % hpack->allocated];

    } else {
        entry = trv_palloc_type<trv_http_v2_header_t>(h2c->connection->pool);
        if (entry == NULL) {
            return TRV_ERROR;
        }
    }

    hpack->pos = trv_http_v2_table_copy_in(hpack, &entry->name, &header->name);
    hpack->pos =
        trv_http_v2_table_copy_in(hpack, &entry->value, &header->value);
    // A recycled record still carries the results cached for its previous header; they must not
    // pass to the new one.
    entry->hash = 0;
    entry->checked = 0;
    entry->host_valid = 0;
    entry->handler_state = TRV_HTTP_V2_HANDLER_UNKNOWN;
    // The kind is read from the caller's header, whose bytes are contiguous, and not from the ring
    // copy, which may wrap.
    entry->pseudo = trv_http_v2_pseudo_kind((const char *) header->name.data,
                                            header->name.len);

    // Every slot is live. Growing changes the modulo, so the entries must be moved and the
    // counters rebased: with allocated 64, deleted 70 and added 134, old slot 6 moves to slot 0,
    // the counters become 0 and 64, and the new entry goes into slot 64 of 128.
    if (hpack->added - hpack->deleted == hpack->allocated) {
        entries = (trv_http_v2_header_t **) trv_palloc(
            h2c->connection->pool,
            sizeof(trv_http_v2_header_t *) * (hpack->allocated + 64));
        if (entries == NULL) {
            return TRV_ERROR;
        }

        /* the live entries, oldest first, at the start of the new array */
        for (index = 0; index < hpack->allocated; index++) {
            entries[index] =
                hpack->entries[(hpack->deleted + index) % hpack->allocated];
        }

        trv_pfree(h2c->connection->pool, hpack->entries);

        hpack->entries = entries;
        hpack->deleted = 0;
        hpack->reused = 0;
        hpack->added = hpack->allocated;
        hpack->allocated += 64;
    }

    hpack->entries[hpack->added++ % hpack->allocated] = entry;

    h2c->state.entry = entry;

    return TRV_OK;
}

/* evicts the oldest entries until size units are free */
static trv_int_t
trv_http_v2_table_account(trv_http_v2_connection_t *h2c, size_t size)
{
    trv_http_v2_header_t *entry;
    trv_http_v2_hpack_t *hpack;

    hpack = &h2c->hpack;

    // With free 100 and size 300, evicting entries of 150 and 60 units raises free to 250 and then
    // 310, where the loop stops.
    while (hpack->free < size) {
        if (hpack->deleted == hpack->added) {
            /* cannot happen while the sizes add up */
            return TRV_ERROR;
        }

        entry = hpack->entries[hpack->deleted++ % hpack->allocated];
        // An evicted record keeps its lengths until it is reused, so exactly the amount charged at
        // insertion is given back.
        hpack->free += trv_http_v2_table_entry_size(entry);
    }

    return TRV_OK;
}

trv_int_t
trv_http_v2_table_size(trv_http_v2_connection_t *h2c, size_t size)
{
    ssize_t needed;
    trv_http_v2_hpack_t *hpack;

    if (size > TRV_HTTP_V2_TABLE_SIZE) {
        trv_log_error(TRV_LOG_INFO, h2c->connection->log, 0,
                      "client sent invalid table size update: %uz", size);
        return TRV_ERROR;
    }

    hpack = &h2c->hpack;

    // Signed, because it is negative when the table grows. Shrinking from 4096 to 2048 gives 2048:
    // entries are evicted until that much is free, and then it is taken away. Growing back gives
    // -2048, and subtracting that adds 2048 to free.
    needed = (ssize_t) hpack->size - (ssize_t) size;

    if (needed > 0 &&
        trv_http_v2_table_account(h2c, (size_t) needed) != TRV_OK) {
        return TRV_ERROR;
    }

    hpack->size = size;
    hpack->free -= needed;

    return TRV_OK;
}
