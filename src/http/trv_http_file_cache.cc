/*
 * Keeps responses in files named by the MD5 of their keys, with one shared node for each known
 * key. A request gets its state from trv_http_file_cache_new, fills the keys, hashes them with
 * trv_http_file_cache_create_key and then calls open, which finds the node, checks the file and
 * says whether to serve, fetch or wait. A fetched response is written to a temporary file and
 * renamed into place by update; free gives the node back when nothing was stored. Each node sits
 * in a tree for lookup and in a queue ordered by last use, and its count keeps it from being
 * freed.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_http.h"
#include "trv_http_cache.h"
#include "trv_md5.h"
#include "trv_process_cycle.h"

/*
 * The response cache: keys and file names, the file header, the index of
 * keys in the shared zone, the lock that lets one request fetch while the
 * others wait, storing and releasing entries, and the manager and loader
 * that the worker's cache threads run.  Index data is only touched under
 * the zone's mutex, and no file is opened, renamed or deleted under it.
 */

static trv_int_t trv_http_file_cache_lock(trv_http_request_t *r,
                                          trv_http_cache_t *c);
static void trv_http_file_cache_lock_wait_handler(trv_event_t *ev);
static void trv_http_file_cache_lock_wait(trv_http_request_t *r,
                                          trv_http_cache_t *c);
static trv_int_t trv_http_file_cache_read(trv_http_request_t *r,
                                          trv_http_cache_t *c);
static trv_int_t trv_http_file_cache_exists(trv_http_file_cache_t *cache,
                                            trv_http_cache_t *c);
static trv_http_file_cache_node_t *
trv_http_file_cache_lookup(trv_http_file_cache_t *cache, u_char *key);
static void
trv_http_file_cache_rbtree_insert_value(trv_rbtree_node_t *temp,
                                        trv_rbtree_node_t *node,
                                        trv_rbtree_node_t *sentinel);
static void trv_http_file_cache_header(trv_http_request_t *r,
                                       trv_http_file_cache_header_t *h);
static trv_int_t trv_http_file_cache_reopen(trv_http_request_t *r,
                                            trv_http_cache_t *c);
static time_t trv_http_file_cache_forced_expire(trv_http_file_cache_t *cache);
static time_t trv_http_file_cache_expire(trv_http_file_cache_t *cache);
static void trv_http_file_cache_delete(trv_http_file_cache_t *cache,
                                       trv_queue_t *q, u_char *name);
static trv_int_t trv_http_file_cache_noop(trv_tree_ctx_t *ctx, trv_str_t *path);
static trv_int_t trv_http_file_cache_manage_file(trv_tree_ctx_t *ctx,
                                                 trv_str_t *path);
static trv_int_t trv_http_file_cache_manage_directory(trv_tree_ctx_t *ctx,
                                                      trv_str_t *path);
static void trv_http_file_cache_loader_sleep(trv_http_file_cache_t *cache);

trv_str_t trv_http_cache_status[] = {
    trv_string("MISS"),  trv_string("BYPASS"),   trv_string("EXPIRED"),
    trv_string("STALE"), trv_string("UPDATING"), trv_string("REVALIDATED"),
    trv_string("HIT"),
};

/* the smallest file that can hold a header */
#define TRV_HTTP_FILE_CACHE_MIN_FILE sizeof(trv_http_file_cache_header_t)

// Any one of the three shutdown flags is enough. The expire loop, the manager and the loader ask
// this between entries, so a long pass ends at the next entry and not at its natural end.
static bool
trv_http_file_cache_quitting()
{
    return trv_quit || trv_terminate || trv_exiting;
}

/*
 * Whether now is still within extra seconds after valid: valid + extra >= now,
 * worked out without the sum, which the largest numbers would overflow.
 */
static bool
trv_http_file_cache_stale_for(time_t valid, time_t extra, time_t now)
{
    // With valid 1000, extra 60 and now 1050 the test is 1000 >= 990, so the entry may still be
    // used; at now 1061 it is 1000 >= 1001 and fails. An extra of 0 turns the window off.
    return extra > 0 && valid >= now - extra;
}

// Taking the difference first and reading it as a signed number, rather than comparing the two
// times, keeps the answer right when the millisecond counter wraps. Zero or less means that the
// deadline has passed.
static trv_msec_int_t
trv_http_file_cache_msec_left(trv_msec_t until, trv_msec_t now)
{
    return (trv_msec_int_t) (until - now);
}

/* the request's state */

trv_int_t
trv_http_file_cache_new(trv_http_request_t *r)
{
    // Later code leans on the zeroed memory: a NULL node means that no reference is held, an empty
    // file name that the name is not built yet, and a zero wait_time that no wait has begun.
    trv_http_cache_t *c;

    c = (trv_http_cache_t *) trv_pcalloc(r->pool, sizeof(trv_http_cache_t));
    if (c == NULL) {
        return TRV_ERROR;
    }

    if (trv_array_init(&c->keys, r->pool, 4, sizeof(trv_str_t)) != TRV_OK) {
        return TRV_ERROR;
    }

    // The request gets the state only after the key array is ready, so a failure above leaves no
    // half-built cache behind in r->cache.
    r->cache = c;
    c->file.fd = TRV_INVALID_FILE;
    c->file.log = r->connection->log;

    return TRV_OK;
}

// Prepares an entry for a response that will be stored without a lookup in front of it: takes a
// reference on the node, making the node if needed, and builds the file name. Unlike open, it
// neither reads the file nor takes the update lock. The key must have been computed before.
trv_int_t
trv_http_file_cache_create(trv_http_request_t *r)
{
    trv_http_cache_t *c;
    trv_pool_cleanup_t *cln;
    trv_http_file_cache_t *cache;

    c = r->cache;
    cache = c->file_cache;

    // The cleanup is registered before the reference is taken, so any later failure still gives
    // the reference back when the pool is destroyed. While c->node is NULL it does nothing.
    cln = trv_pool_cleanup_add(r->pool, 0);
    if (cln == NULL) {
        return TRV_ERROR;
    }

    cln->handler = trv_http_file_cache_cleanup;
    cln->data = c;

    // TRV_AGAIN and TRV_DECLINED are fine here, as both leave c->node set; how often the key was
    // used does not matter to this caller.
    if (trv_http_file_cache_exists(cache, c) == TRV_ERROR) {
        return TRV_ERROR;
    }

    if (trv_http_file_cache_name(r, cache->path) != TRV_OK) {
        return TRV_ERROR;
    }

    /* a fill that ends before the entry is stored removes its file */
    c->temp_file = 1;

    return TRV_OK;
}

/* keys and names */

void
trv_http_file_cache_create_key(trv_http_request_t *r)
{
    // The parts are hashed back to back as one string, so "ab" and "c" give the same key as "a"
    // and "bc". The CRC32 of the same bytes goes into the file header as a second check beside the
    // MD5.
    size_t len;
    trv_str_t *key;
    trv_uint_t i;
    trv_md5_t md5;
    trv_http_cache_t *c;

    c = r->cache;

    len = 0;

    trv_crc32_init(c->crc32);
    trv_md5_init(&md5);

    key = (trv_str_t *) c->keys.elts;

    for (i = 0; i < c->keys.nelts; i++) {
        len += key[i].len;

        trv_crc32_update(&c->crc32, key[i].data, key[i].len);
        trv_md5_update(&md5, key[i].data, key[i].len);
    }

    // The extra byte is the LF that trv_http_file_cache_set_header writes after the keys. With 30
    // bytes of keys this is TRV_HTTP_FILE_CACHE_KEY_START + 31. A file whose stored value differs
    // is taken for another key's, so writing and reading must use the same sum.
    c->header_start = TRV_HTTP_FILE_CACHE_KEY_START + len + 1;

    trv_crc32_final(c->crc32);
    trv_md5_final(c->key, &md5);

    // c->key may later be replaced by a variant's key; main keeps the primary one, from which
    // variant hashes start and to which set_header can go back.
    trv_memcpy(c->main, c->key, TRV_HTTP_CACHE_KEY_LEN);
}

// Builds the full file name from c->key, once. Code that changes c->key must set the name's length
// to 0 first, or the name of the old key would stay in use.
trv_int_t
trv_http_file_cache_name(trv_http_request_t *r, trv_path_t *path)
{
    u_char *p;
    trv_http_cache_t *c;

    c = r->cache;

    if (c->file.name.len) {
        return TRV_OK;
    }

    // A 10-byte path with levels 1:2 has path->len 5, one slash after each level included, so the
    // name takes 10 + 1 + 5 + 32 = 48 bytes. The closing NUL is allocated but not counted.
    c->file.name.len = path->name.len + 1 + path->len + TRV_HTTP_CACHE_NAME_LEN;

    c->file.name.data = (u_char *) trv_pnalloc(r->pool, c->file.name.len + 1);
    if (c->file.name.data == NULL) {
        return TRV_ERROR;
    }

    trv_memcpy(c->file.name.data, path->name.data, path->name.len);

    // The digits go to the end first, which leaves a gap behind the path for the level
    // directories. The hashed name is made from this buffer, so the dump has to come before that
    // call.
    p = c->file.name.data + path->name.len + 1 + path->len;
    p = trv_hex_dump(p, c->key, TRV_HTTP_CACHE_KEY_LEN);
    *p = '\0';

    trv_create_hashed_filename(path, c->file.name.data, c->file.name.len);

    return TRV_OK;
}

/* the three request headers whose token lists are compared as tokens */
static bool
trv_http_file_cache_vary_normalized(u_char *name, size_t len)
{
    static const char *names[] = {"accept-charset", "accept-encoding",
                                  "accept-language"};

    // The length is compared first because the name is not NUL-terminated and a mere prefix must
    // not match.
    for (const char *n : names) {
        if (len == trv_strlen(n) &&
            trv_strncasecmp(name, (u_char *) n, len) == 0) {
            return true;
        }
    }

    return false;
}

// Adds one request header's values to a variant hash. Repeated headers are joined by a comma, so
// lines "a" and "b" count like one line "a,b", and an absent header adds nothing. For a normalized
// name "gzip, br" and "gzip,br" hash alike, though the order and case of the tokens still matter.
static void
trv_http_file_cache_vary_header(trv_http_request_t *r, trv_md5_t *md5,
                                trv_str_t *name)
{
    bool normalize, first;
    u_char *p, *start, *last;
    trv_uint_t i;
    trv_list_part_t *part;
    trv_table_elt_t *header;

    normalize = trv_http_file_cache_vary_normalized(name->data, name->len);
    first = true;

    part = &r->headers_in.headers.part;
    header = (trv_table_elt_t *) part->elts;

    for (i = 0; /* void */; i++) {
        // The headers sit in a chain of arrays: at the end of one part the index starts again at 0
        // in the next, and the walk ends with the last part.
        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            header = (trv_table_elt_t *) part->elts;
            i = 0;
        }

        if (header[i].hash == 0 || header[i].key.len != name->len ||
            trv_strncasecmp(header[i].key.data, name->data, name->len) != 0) {
            continue;
        }

        // For other headers the value is hashed byte for byte, so a difference in spacing alone
        // makes another variant.
        if (!normalize) {
            if (!first) {
                trv_md5_update(md5, ",", 1);
            }

            trv_md5_update(md5, header[i].value.data, header[i].value.len);
            first = false;
            continue;
        }

        /* tokens between blanks and commas, joined by one comma */

        p = header[i].value.data;
        last = p + header[i].value.len;

        while (p < last) {
            while (p < last && (*p == ' ' || *p == '\t' || *p == ',')) {
                p++;
            }

            start = p;

            while (p < last && *p != ',' && *p != ' ' && *p != '\t') {
                p++;
            }

            // Only blanks or commas were left, as at the end of "gzip, ", and no empty token may
            // enter the hash.
            if (p == start) {
                break;
            }

            // The flag is kept across headers, so the comma also goes between the last token of
            // one header and the first of the next.
            if (!first) {
                trv_md5_update(md5, ",", 1);
            }

            trv_md5_update(md5, start, p - start);
            first = false;
        }
    }
}

// Works out the key of the variant that fits this request: an MD5 over the primary key and, for
// each name in the Vary list, the name in lower case, a colon, the request's values and CRLF. For
// "Accept-Encoding" and a request with "gzip, br" the text after the primary key is
// "accept-encoding:gzip,br" and CRLF. Needs c->main, so the key must have been created.
void
trv_http_file_cache_vary(trv_http_request_t *r, u_char *vary, size_t len,
                         u_char *hash)
{
    u_char *p, *last;
    trv_str_t name;
    trv_md5_t md5;
    u_char buf[TRV_HTTP_CACHE_VARY_LEN];

    // The list is cut to the size of the local buffer. The file header stores no more than that
    // either, so the hash made when storing and the one made when reading cover the same names.
    if (len > TRV_HTTP_CACHE_VARY_LEN) {
        len = TRV_HTTP_CACHE_VARY_LEN;
    }

    trv_md5_init(&md5);
    trv_md5_update(&md5, r->cache->main, TRV_HTTP_CACHE_KEY_LEN);

    // Lower case makes "Accept-Encoding" and "accept-encoding" lead to the same variant.
    trv_strlow(buf, vary, len);

    p = buf;
    last = buf + len;

    while (p < last) {
        while (p < last && (*p == ' ' || *p == '\t' || *p == ',')) {
            p++;
        }

        name.data = p;

        while (p < last && *p != ',' && *p != ' ' && *p != '\t') {
            p++;
        }

        name.len = p - name.data;

        // An empty name means that only separators were left at the end of the list.
        if (name.len == 0) {
            break;
        }

        trv_md5_update(&md5, name.data, name.len);
        trv_md5_update(&md5, ":", 1);

        trv_http_file_cache_vary_header(r, &md5, &name);

        trv_md5_update(&md5, "\r\n", 2);
    }

    trv_md5_final(hash, &md5);
}

/* the file header */

trv_int_t
trv_http_file_cache_check_header(const u_char *p, size_t n, trv_off_t file_size,
                                 const char **reason)
{
    // Checks what the file can prove by itself, without the request's keys. n is the number of
    // bytes present at p and file_size the size of the whole file. On TRV_DECLINED the reason is a
    // phrase that completes a message such as: cache file "x" is too small.
    trv_http_file_cache_header_t h;

    if (n < sizeof(trv_http_file_cache_header_t)) {
        *reason = "is too small";
        return TRV_DECLINED;
    }

    // The header is copied out, as p is a byte pointer and need not be aligned for the structure.
    trv_memcpy(&h, p, sizeof(trv_http_file_cache_header_t));

    if (h.version != TRV_HTTP_CACHE_VERSION) {
        *reason = "version mismatch";
        return TRV_DECLINED;
    }

    // Even with empty keys the LF after them is there, hence the + 1. A body_start equal to the
    // file size is allowed and means an empty body.
    if (h.header_start < TRV_HTTP_FILE_CACHE_KEY_START + 1 ||
        h.body_start < h.header_start || (trv_off_t) h.body_start > file_size) {
        /* replaying it would send part of the head as body, or nothing */
        *reason = "has inconsistent offsets";
        return TRV_DECLINED;
    }

    // This length is later used for a string that points into the field itself, so a larger one
    // would run past the field's end.
    if (h.etag_len > TRV_HTTP_CACHE_ETAG_LEN) {
        *reason = "has incorrect etag length";
        return TRV_DECLINED;
    }

    if (h.vary_len > TRV_HTTP_CACHE_VARY_LEN) {
        *reason = "has incorrect vary length";
        return TRV_DECLINED;
    }

    // The prefix is compared only when the bytes at hand reach to the end of the key line; with
    // fewer, the comparison could read past them.
    if ((size_t) h.header_start <= n &&
        trv_memcmp(p + sizeof(trv_http_file_cache_header_t),
                   TRV_HTTP_FILE_CACHE_KEY_PREFIX,
                   sizeof(TRV_HTTP_FILE_CACHE_KEY_PREFIX) - 1) != 0) {
        *reason = "has no key line";
        return TRV_DECLINED;
    }

    *reason = NULL;
    return TRV_OK;
}

// Fills a file header from the request's state. The structure is written to disk whole, so it is
// zeroed first; otherwise unused etag and vary bytes would carry whatever was on the stack. With a
// Vary list it also sets c->variant, which set_header compares with c->key afterwards.
static void
trv_http_file_cache_header(trv_http_request_t *r,
                           trv_http_file_cache_header_t *h)
{
    trv_http_cache_t *c;

    c = r->cache;

    trv_memzero(h, sizeof(trv_http_file_cache_header_t));

    h->version = TRV_HTTP_CACHE_VERSION;
    h->valid_sec = c->valid_sec;
    h->updating_sec = c->updating_sec;
    h->error_sec = c->error_sec;
    h->last_modified = c->last_modified;
    h->date = c->date;
    h->crc32 = c->crc32;
    h->valid_msec = (uint16_t) c->valid_msec;
    h->header_start = (uint16_t) c->header_start;
    h->body_start = (uint16_t) c->body_start;

    // An etag that does not fit is left out, not cut, because a shortened one would no longer
    // equal the one the response carried.
    if (c->etag.len && c->etag.len <= TRV_HTTP_CACHE_ETAG_LEN) {
        h->etag_len = (u_char) c->etag.len;
        trv_memcpy(h->etag, c->etag.data, c->etag.len);
    }

    if (c->vary.len) {
        // The length in c is cut as well, so that the stored list and the hash made from it below
        // cover the same bytes.
        if (c->vary.len > TRV_HTTP_CACHE_VARY_LEN) {
            c->vary.len = TRV_HTTP_CACHE_VARY_LEN;
        }

        h->vary_len = (u_char) c->vary.len;
        trv_memcpy(h->vary, c->vary.data, c->vary.len);

        trv_http_file_cache_vary(r, c->vary.data, c->vary.len, c->variant);
        trv_memcpy(h->variant, c->variant, TRV_HTTP_CACHE_KEY_LEN);
    }
}

// Writes the start of a cache file into buf: header, key prefix, keys and LF, c->header_start
// bytes in all, for which the caller must have room. It may also change the entry under which the
// response is stored, so c->key, c->node and the file name can differ after the call.
trv_int_t
trv_http_file_cache_set_header(trv_http_request_t *r, u_char *buf)
{
    u_char *p;
    trv_str_t *key;
    trv_uint_t i;
    trv_http_cache_t *c;
    trv_http_file_cache_t *cache;
    trv_http_file_cache_header_t h;

    c = r->cache;

    trv_http_file_cache_header(r, &h);
    trv_memcpy(buf, &h, sizeof(trv_http_file_cache_header_t));

    // A secondary key was taken from the Vary list of the older response. If the new one has no
    // such list, or its list gives another hash, lookups would not find it under that key.
    if (c->secondary &&
        (c->vary.len == 0 ||
         trv_memcmp(c->variant, c->key, TRV_HTTP_CACHE_KEY_LEN) != 0)) {
        /* the response no longer varies as the entry did: the primary key */

        cache = c->file_cache;

        trv_shmtx_lock(&cache->shpool->mutex);

        // The variant's node is given up together with its update claim, so that requests waiting
        // for it can go on. c->node must become NULL, or exists below would keep using this node
        // and take no reference on the primary one.
        c->node->count--;
        c->node->updating = 0;
        c->node = NULL;

        trv_shmtx_unlock(&cache->shpool->mutex);

        // Stops exists from replacing c->body_start with that of the primary entry's old file: the
        // value in c already belongs to the response being written. The cleared length makes the
        // name be built again from the primary key.
        c->update_variant = 1;
        c->file.name.len = 0;

        trv_memcpy(c->key, c->main, TRV_HTTP_CACHE_KEY_LEN);

        if (trv_http_file_cache_exists(cache, c) == TRV_ERROR) {
            return TRV_ERROR;
        }

        if (trv_http_file_cache_name(r, cache->path) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    p = buf + sizeof(trv_http_file_cache_header_t);
    p = trv_cpymem(p, TRV_HTTP_FILE_CACHE_KEY_PREFIX,
                   sizeof(TRV_HTTP_FILE_CACHE_KEY_PREFIX) - 1);

    key = (trv_str_t *) c->keys.elts;

    // The keys follow each other without separators, just as they were hashed and as
    // trv_http_file_cache_read compares them.
    for (i = 0; i < c->keys.nelts; i++) {
        p = trv_cpymem(p, key[i].data, key[i].len);
    }

    *p = LF;

    return TRV_OK;
}

/* the index */

static trv_http_file_cache_node_t *
trv_http_file_cache_lookup(trv_http_file_cache_t *cache, u_char *key)
{
    // The first bytes of the MD5 serve as the number by which the tree is ordered, and the
    // remaining bytes are compared only when those numbers are equal. The mutex must be held, and
    // the result may be used after unlocking only if its count was raised before.
    trv_int_t rc;
    trv_rbtree_key_t node_key;
    trv_rbtree_node_t *node, *sentinel;
    trv_http_file_cache_node_t *fcn;

    trv_memcpy(&node_key, key, sizeof(trv_rbtree_key_t));

    node = cache->sh->rbtree.root;
    sentinel = cache->sh->rbtree.sentinel;

    while (node != sentinel) {
        if (node_key < node->key) {
            node = node->left;
            continue;
        }

        if (node_key > node->key) {
            node = node->right;
            continue;
        }

        // The cast works because the tree node is the first member of the cache node.
        fcn = (trv_http_file_cache_node_t *) node;

        rc = trv_memcmp(&key[sizeof(trv_rbtree_key_t)], fcn->key,
                        TRV_HTTP_CACHE_KEY_LEN - sizeof(trv_rbtree_key_t));

        if (rc == 0) {
            return fcn;
        }

        node = (rc < 0) ? node->left : node->right;
    }

    return NULL;
}

// Finds the leaf position for a new node by the same order that lookup follows: first the number,
// then the remaining key bytes. The two must agree, or a node could be in the tree and still not
// be found.
static void
trv_http_file_cache_rbtree_insert_value(trv_rbtree_node_t *temp,
                                        trv_rbtree_node_t *node,
                                        trv_rbtree_node_t *sentinel)
{
    trv_rbtree_node_t **p;
    trv_http_file_cache_node_t *cn, *cnt;

    for (;;) {
        if (node->key < temp->key) {
            p = &temp->left;

        } else if (node->key > temp->key) {
            p = &temp->right;

        } else {
            cn = (trv_http_file_cache_node_t *) node;
            cnt = (trv_http_file_cache_node_t *) temp;

            p = (trv_memcmp(cn->key, cnt->key,
                            TRV_HTTP_CACHE_KEY_LEN - sizeof(trv_rbtree_key_t)) <
                 0)
                    ? &temp->left
                    : &temp->right;
        }

        if (*p == sentinel) {
            break;
        }

        temp = *p;
    }

    *p = node;
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    trv_rbt_red(node);
}

/* a new zeroed node for key, counted and in the tree; under the mutex */
static trv_http_file_cache_node_t *
trv_http_file_cache_add_node(trv_http_file_cache_t *cache, u_char *key)
{
    // Returns NULL when the zone has no room, with the count unchanged. The caller has to set
    // expire and link the node into the queue before it unlocks, as eviction finds nodes through
    // the queue alone.
    trv_http_file_cache_node_t *fcn;

    fcn = (trv_http_file_cache_node_t *) trv_slab_calloc_locked(
        cache->shpool, sizeof(trv_http_file_cache_node_t));
    if (fcn == NULL) {
        return NULL;
    }

    cache->sh->count++;

    // The key is split in the way lookup expects, and both halves must be in place before the
    // insertion, which compares them.
    trv_memcpy(&fcn->node.key, key, sizeof(trv_rbtree_key_t));
    trv_memcpy(fcn->key, &key[sizeof(trv_rbtree_key_t)],
               TRV_HTTP_CACHE_KEY_LEN - sizeof(trv_rbtree_key_t));

    /* each process has its own code addresses: name ours before inserting */
    cache->sh->rbtree.insert = trv_http_file_cache_rbtree_insert_value;
    trv_rbtree_insert(&cache->sh->rbtree, &fcn->node);

    return fcn;
}

// Called when the zone has run out of room, to teach the manager how many nodes fit. With 8000
// nodes the mark becomes 7000, and the manager evicts from there on, ahead of the next failure.
// Below 8 nodes the mark equals the count.
static void
trv_http_file_cache_set_watermark(trv_http_file_cache_t *cache)
{
    cache->sh->watermark = cache->sh->count - cache->sh->count / 8;
}

// Finds or makes the node for c->key, takes a reference and puts the node at the head of the
// queue. TRV_OK means a file, a remembered error or enough uses; TRV_AGAIN too few uses so far;
// TRV_DECLINED a new node or one whose error has run out. TRV_ERROR means that no node could be
// had, and then no reference is held.
static trv_int_t
trv_http_file_cache_exists(trv_http_file_cache_t *cache, trv_http_cache_t *c)
{
    trv_int_t rc;
    trv_http_file_cache_node_t *fcn;

    trv_shmtx_lock(&cache->shpool->mutex);

    fcn = c->node;

    // A request that comes back still holds its node and uses it without a lookup; neither uses
    // nor count is raised again, so one request counts once.
    if (fcn == NULL) {
        fcn = trv_http_file_cache_lookup(cache, c->key);
    }

    if (fcn) {
        // Taken out here and put back at the head at "done", which each path from here on reaches.
        // Leaving before that would lose the node to eviction.
        trv_queue_remove(&fcn->queue);

        if (c->node == NULL) {
            fcn->uses++;
            fcn->count++;
        }

        // A remembered error is an answer without a file. It is given out up to and including the
        // second valid_sec; after that the node starts over.
        if (fcn->error) {
            if (fcn->valid_sec < trv_time()) {
                goto renew;
            }

            rc = TRV_OK;
            goto done;
        }

        // With min_uses 3 the first request makes the node, the second gets TRV_AGAIN and the
        // third TRV_OK. A file that is already there counts at once, whatever the number of uses.
        if (fcn->exists || fcn->uses >= c->min_uses) {
            c->exists = fcn->exists;

            // The node knows how long the head of its file is, so open can read just that much in
            // one go.
            if (fcn->body_start && !c->update_variant) {
                c->body_start = fcn->body_start;
            }

            rc = TRV_OK;
            goto done;
        }

        rc = TRV_AGAIN;
        goto done;
    }

    fcn = trv_http_file_cache_add_node(cache, c->key);

    // No room: the mark is lowered and the mutex released, because the forced expiry takes it
    // itself and deletes a file. One entry is evicted and the allocation is tried once more.
    if (fcn == NULL) {
        trv_http_file_cache_set_watermark(cache);

        trv_shmtx_unlock(&cache->shpool->mutex);

        (void) trv_http_file_cache_forced_expire(cache);

        trv_shmtx_lock(&cache->shpool->mutex);

        fcn = trv_http_file_cache_add_node(cache, c->key);

        if (fcn == NULL) {
            trv_log_error(TRV_LOG_ALERT, trv_cycle->log, 0,
                          "could not allocate node%s", cache->shpool->log_ctx);
            rc = TRV_ERROR;
            goto failed;
        }
    }

    // The two numbers differ in meaning: uses grows with each request for the key, while count is
    // the number of current holders and keeps the node from being freed.
    fcn->uses = 1;
    fcn->count = 1;

renew:

    rc = TRV_DECLINED;

    fcn->valid_msec = 0;
    fcn->error = 0;
    fcn->valid_sec = 0;

    /*
     * A file that an expired error answer stood in front of stays indexed
     * and counted: a new answer replaces it when stored, and the manager
     * removes it with the node otherwise.
     */

    if (!fcn->exists) {
        fcn->uniq = 0;
        fcn->body_start = 0;
        fcn->fs_size = 0;
    }

done:

    // Each use sets a new expire time and moves the node to the head. The queue thus runs from the
    // latest to the earliest expiry, which lets the manager look only at its tail.
    fcn->expire = trv_time_add(trv_time(), cache->inactive);

    trv_queue_insert_head(&cache->sh->queue, &fcn->queue);

    // Copied while the mutex is held, since other processes may change the node right after it is
    // released.
    c->uniq = fcn->uniq;
    c->error = fcn->error;
    c->node = fcn;

failed:

    trv_shmtx_unlock(&cache->shpool->mutex);

    return rc;
}

/* lookup and open */

trv_int_t
trv_http_file_cache_open(trv_http_request_t *r)
{
    // Answers with TRV_OK for a fresh file, STALE or UPDATING for an expired one, a remembered
    // error status, SCARCE when the key is not to be stored yet, TRV_DECLINED when the response
    // has to be fetched, and TRV_AGAIN while another request fetches it. The caller must have set
    // c->body_start to the number of bytes to read when the node does not know the length of the
    // head.
    trv_int_t rc, rv;
    trv_uint_t test;
    trv_http_cache_t *c;
    trv_pool_cleanup_t *cln;
    trv_open_file_info_t of;
    trv_http_file_cache_t *cache;
    trv_http_core_loc_conf_t *clcf;

    c = r->cache;

    // While the wait timer runs, an unrelated event must not start a second wait or raise the
    // blocked count again.
    if (c->waiting) {
        return TRV_AGAIN;
    }

    cache = c->file_cache;

    // A call after a wait still holds its node and has its cleanup. After a switch to a variant
    // the node is NULL and a second cleanup is added; this does no harm, as the first one to run
    // sets c->updated and the other then returns.
    if (c->node == NULL) {
        cln = trv_pool_cleanup_add(r->pool, 0);
        if (cln == NULL) {
            return TRV_ERROR;
        }

        cln->handler = trv_http_file_cache_cleanup;
        cln->data = c;
    }

    // Remembers the caller's read size, because exists may put the node's own value into
    // c->body_start and a variant's file needs the first one again.
    c->buffer_size = c->body_start;

    rc = trv_http_file_cache_exists(cache, c);

    if (rc == TRV_ERROR) {
        return TRV_ERROR;
    }

    if (rc == TRV_AGAIN) {
        return TRV_HTTP_CACHE_SCARCE;
    }

    if (rc == TRV_OK) {
        if (c->error) {
            return (trv_int_t) c->error;
        }

        c->temp_file = 1;
        // Here test says whether to look on disk, and rv what to answer if no file is found there.
        test = c->exists ? 1 : 0;
        rv = TRV_DECLINED;

    } else { /* TRV_DECLINED */

        // Until the loader has gone through the folder, a key without a file in the index may
        // still have one on disk, so it is worth a try. Later the index is enough.
        test = cache->sh->cold ? 1 : 0;

        // A new key has one use, too few when more are asked for. Only a file left on disk from
        // earlier can still be served.
        if (c->min_uses > 1) {
            if (!test) {
                return TRV_HTTP_CACHE_SCARCE;
            }

            rv = TRV_HTTP_CACHE_SCARCE;

        } else {
            c->temp_file = 1;
            rv = TRV_DECLINED;
        }
    }

    if (trv_http_file_cache_name(r, cache->path) != TRV_OK) {
        return TRV_ERROR;
    }

    if (!test) {
        goto done;
    }

    clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);

    trv_memzero(&of, sizeof(trv_open_file_info_t));

    of.uniq = c->uniq;
    of.valid = clcf->open_file_cache_valid;
    of.min_uses = clcf->open_file_cache_min_uses;
    of.events = clcf->open_file_cache_events;
    of.directio = TRV_MAX_OFF_T_VALUE;
    of.read_ahead = clcf->read_ahead;

    if (trv_open_cached_file(clcf->open_file_cache, &c->file.name, &of,
                             r->pool) != TRV_OK) {
        // An error of 0 means that the failure did not come from the system, so there is nothing
        // to log about the file.
        switch (of.err) {

        case 0:
            return TRV_ERROR;

        // A missing file is an ordinary miss: the request goes on to the lock as if the index had
        // not known the key.
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            goto done;

        default:
            trv_log_error(TRV_LOG_CRIT, r->connection->log, of.err,
                          "%s \"%s\" failed", of.failed, c->file.name.data);
            return TRV_ERROR;
        }
    }

    c->file.fd = of.fd;
    c->file.log = r->connection->log;
    c->uniq = of.uniq;
    c->length = of.size;
    // Sizes are counted in whole blocks, rounded up: with blocks of 4096 bytes, 5000 bytes count
    // as 2. The zone's size and max_size use the same unit.
    c->fs_size = (of.fs_size + cache->bsize - 1) / cache->bsize;

    // The buffer holds the expected head and no more; read turns down a file whose head is longer.
    c->buf = trv_create_temp_buf(r->pool, c->body_start);
    if (c->buf == NULL) {
        return TRV_ERROR;
    }

    return trv_http_file_cache_read(r, c);

done:

    // Only a request that would store its response has to compete for the lock.
    if (rv == TRV_DECLINED) {
        return trv_http_file_cache_lock(r, c);
    }

    return rv;
}

// Lets one request fetch a missing entry. The one that gets the claim returns TRV_DECLINED with
// c->updating set; the others get TRV_AGAIN and look again on a timer. With the lock switched off
// everybody gets TRV_DECLINED.
static trv_int_t
trv_http_file_cache_lock(trv_http_request_t *r, trv_http_cache_t *c)
{
    trv_msec_t now;
    trv_msec_int_t timer;
    trv_http_file_cache_t *cache;

    if (!c->lock) {
        return TRV_DECLINED;
    }

    now = trv_current_msec;

    cache = c->file_cache;

    trv_shmtx_lock(&cache->shpool->mutex);

    timer = trv_http_file_cache_msec_left(c->node->lock_time, now);

    // A claim runs out after lock_age, so a holder that never finished cannot block the key for
    // good. The copy of lock_time in c lets free tell later whether the claim on the node is still
    // this request's own.
    if (!c->node->updating || timer <= 0) {
        c->node->updating = 1;
        c->node->lock_time = now + c->lock_age;
        c->updating = 1;
        c->lock_time = c->node->lock_time;
    }

    trv_shmtx_unlock(&cache->shpool->mutex);

    if (c->updating) {
        return TRV_DECLINED;
    }

    // Zero is either configured or set by trv_http_file_cache_lock_wait once the time is used up.
    // The request then gets the same answer as one whose key has too few uses.
    if (c->lock_timeout == 0) {
        return TRV_HTTP_CACHE_SCARCE;
    }

    c->waiting = 1;

    // The deadline is set at the first wait only, so that several waits of one request share a
    // single lock_timeout and do not start it afresh.
    if (c->wait_time == 0) {
        c->wait_time = now + c->lock_timeout;

        c->wait_event.handler = trv_http_file_cache_lock_wait_handler;
        c->wait_event.data = r;
        c->wait_event.log = r->connection->log;
    }

    timer = trv_http_file_cache_msec_left(c->wait_time, now);

    // Nothing signals the waiters, as the holder may be in another process; they look at the node
    // at least twice a second. With 300 ms left the first timer runs for 300 ms, with 1300 ms left
    // for 500.
    trv_event_add_timer(&c->wait_event, timer > 500 ? 500 : (trv_msec_t) timer);

    // This is paired with the decrement in trv_http_file_cache_lock_wait; an unpaired one would
    // leave the main request blocked.
    r->main->blocked++;

    return TRV_AGAIN;
}

// The timer's callback. The log context is pointed at this request first, since several requests
// can share the connection's log, and posted requests are run at the end because resuming this one
// may have queued some.
static void
trv_http_file_cache_lock_wait_handler(trv_event_t *ev)
{
    trv_connection_t *c;
    trv_http_request_t *r;
    trv_http_log_ctx_t *ctx;

    r = (trv_http_request_t *) ev->data;
    c = r->connection;

    ctx = (trv_http_log_ctx_t *) c->log->data;
    ctx->current_request = r;

    trv_http_file_cache_lock_wait(r, r->cache);

    trv_http_run_posted_requests(c);
}

// Decides at each tick whether to wait on. The request goes on when its own deadline has passed,
// when the holder has cleared the claim or when the claim has run out; otherwise the timer is set
// again.
static void
trv_http_file_cache_lock_wait(trv_http_request_t *r, trv_http_cache_t *c)
{
    bool wait;
    trv_msec_t now;
    trv_msec_int_t timer;
    trv_http_file_cache_t *cache;

    now = trv_current_msec;

    timer = trv_http_file_cache_msec_left(c->wait_time, now);

    if (timer <= 0) {
        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "cache lock timeout");
        // With the timeout at 0, the next call of the lock gives up at once and does not wait a
        // second time.
        c->lock_timeout = 0;
        goto wakeup;
    }

    cache = c->file_cache;

    trv_shmtx_lock(&cache->shpool->mutex);

    // The node cannot have been freed during the wait, because this request's reference is still
    // counted in it.
    timer = trv_http_file_cache_msec_left(c->node->lock_time, now);
    wait = c->node->updating && timer > 0;

    trv_shmtx_unlock(&cache->shpool->mutex);

    if (wait) {
        trv_event_add_timer(&c->wait_event,
                            timer > 500 ? 500 : (trv_msec_t) timer);
        return;
    }

wakeup:

    // Both are reset before any handler runs: open answers TRV_AGAIN as long as waiting is set, so
    // resuming the request first would leave it stuck.
    c->waiting = 0;
    r->main->blocked--;

    // A request that was ended during the wait must not be resumed. The connection's write handler
    // is called in its place, and r is not touched afterwards.
    if (r->main->terminated) {
        trv_connection_t *conn = r->connection;
        conn->write->handler(conn->write);
        return;
    }

    r->write_event_handler(r);
}

// Changes over from the primary entry to that of the request's variant: gives back the primary
// node, takes the variant hash as the key and opens again. With secondary set, a second mismatch
// makes read decline, so open and reopen call each other at most once.
static trv_int_t
trv_http_file_cache_reopen(trv_http_request_t *r, trv_http_cache_t *c)
{
    trv_http_file_cache_t *cache;

    cache = c->file_cache;

    trv_shmtx_lock(&cache->shpool->mutex);

    c->node->count--;
    c->node = NULL;

    trv_shmtx_unlock(&cache->shpool->mutex);

    c->secondary = 1;
    c->file.name.len = 0;
    // Goes back to the caller's read size, since the present value may be the head length of the
    // primary file.
    c->body_start = c->buffer_size;

    trv_memcpy(c->key, c->variant, TRV_HTTP_CACHE_KEY_LEN);

    return trv_http_file_cache_open(r);
}

// Reads the head of the file with one call and checks it against the request, from the size down
// to the Vary list. The file's values are copied into c only when all checks have passed. A file
// that does not fit is reported as TRV_DECLINED, so the response is fetched as on a miss.
static trv_int_t
trv_http_file_cache_read(trv_http_request_t *r, trv_http_cache_t *c)
{
    u_char *p;
    time_t now;
    ssize_t n;
    trv_str_t *key;
    trv_int_t rc;
    trv_uint_t i;
    trv_msec_t msec;
    const char *reason;
    trv_http_file_cache_t *cache;
    trv_http_file_cache_header_t h;

    n = trv_read_file(&c->file, c->buf->pos, c->body_start, 0);

    if (n == TRV_ERROR) {
        return TRV_ERROR;
    }

    // header_start comes from this request's keys, so a shorter file cannot hold them. The test
    // also keeps the header copy and the key comparison below within the bytes that were read.
    if ((size_t) n < c->header_start) {
        trv_log_error(TRV_LOG_CRIT, r->connection->log, 0,
                      "cache file \"%s\" is too small", c->file.name.data);
        return TRV_DECLINED;
    }

    trv_memcpy(&h, c->buf->pos, sizeof(trv_http_file_cache_header_t));

    if (h.version != TRV_HTTP_CACHE_VERSION) {
        trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                      "cache file \"%s\" version mismatch", c->file.name.data);
        return TRV_DECLINED;
    }

    // Two cheap tests before the keys themselves: another checksum or another total key length
    // means that a different key led to the same file name.
    if (h.crc32 != c->crc32 || (size_t) h.header_start != c->header_start) {
        trv_log_error(TRV_LOG_CRIT, r->connection->log, 0,
                      "cache file \"%s\" has md5 collision", c->file.name.data);
        return TRV_DECLINED;
    }

    p = c->buf->pos + TRV_HTTP_FILE_CACHE_KEY_START;
    key = (trv_str_t *) c->keys.elts;

    // Equal checksums make a different key unlikely but do not rule it out, so the stored keys are
    // compared byte for byte.
    for (i = 0; i < c->keys.nelts; i++) {
        if (trv_memcmp(p, key[i].data, key[i].len) != 0) {
            trv_log_error(TRV_LOG_CRIT, r->connection->log, 0,
                          "cache file \"%s\" has md5 collision",
                          c->file.name.data);
            return TRV_DECLINED;
        }

        p += key[i].len;
    }

    // The head would not fit into the buffer, which is c->body_start bytes long, and only part of
    // it could be used.
    if ((size_t) h.body_start > c->body_start) {
        trv_log_error(TRV_LOG_CRIT, r->connection->log, 0,
                      "cache file \"%s\" has too long header",
                      c->file.name.data);
        return TRV_DECLINED;
    }

    if (trv_http_file_cache_check_header(c->buf->pos, (size_t) n, c->length,
                                         &reason) != TRV_OK) {
        trv_log_error(TRV_LOG_CRIT, r->connection->log, 0,
                      "cache file \"%s\" %s", c->file.name.data, reason);
        return TRV_DECLINED;
    }

    // The header names come from the stored response and the values from this request. The hashes
    // are equal when the request would have been given this same variant.
    if (h.vary_len) {
        trv_http_file_cache_vary(r, h.vary, h.vary_len, c->variant);

        if (trv_memcmp(c->variant, h.variant, TRV_HTTP_CACHE_KEY_LEN) != 0) {
            if (c->secondary) {
                trv_log_error(TRV_LOG_CRIT, r->connection->log, 0,
                              "cache file \"%s\" has incorrect vary hash",
                              c->file.name.data);
                return TRV_DECLINED;
            }

            /* this request's variant has a file of its own */
            return trv_http_file_cache_reopen(r, c);
        }
    }

    // Until here the bytes were in the buffer but not counted as its content, so a file that was
    // turned down leaves it empty.
    c->buf->last += n;

    c->valid_sec = h.valid_sec;
    c->updating_sec = h.updating_sec;
    c->error_sec = h.error_sec;
    c->last_modified = h.last_modified;
    c->date = h.date;
    c->valid_msec = h.valid_msec;
    // From now on this is the file's own value: trv_http_cache_send starts the body there, and
    // update_header uses it to recognize the entry.
    c->body_start = h.body_start;
    c->etag.len = h.etag_len;
    // The string points into the request's buffer and not into h, which is gone when this function
    // returns.
    c->etag.data = c->buf->pos + offsetof(trv_http_file_cache_header_t, etag);

    r->cached = 1;

    cache = c->file_cache;

    // During loading, a request can find a file before the loader does. Its size is added only if
    // the node has no file yet, and that is tested under the mutex, so two requests cannot count
    // the same file twice.
    if (cache->sh->cold) {
        trv_shmtx_lock(&cache->shpool->mutex);

        if (!c->node->exists) {
            c->node->uses = 1;
            c->node->body_start = c->body_start;
            c->node->exists = 1;
            c->node->uniq = c->uniq;
            c->node->fs_size = c->fs_size;

            cache->sh->size += c->fs_size;
        }

        trv_shmtx_unlock(&cache->shpool->mutex);
    }

    now = trv_time();

    // An expired entry is still fully set up in c. The two flags tell the caller whether it may be
    // served while an update runs or when the fetch fails.
    if (c->valid_sec < now) {
        c->stale_updating =
            trv_http_file_cache_stale_for(c->valid_sec, c->updating_sec, now);
        c->stale_error =
            trv_http_file_cache_stale_for(c->valid_sec, c->error_sec, now);

        trv_shmtx_lock(&cache->shpool->mutex);

        /*
         * Like the lock, the claim runs out after lock_age: one held by a
         * request that never finished (its worker died) is handed over.
         */
        msec = trv_current_msec;

        // The first request to see the expired entry gets STALE and the task of refreshing it;
        // others get UPDATING while that claim lasts.
        if (c->node->updating &&
            trv_http_file_cache_msec_left(c->node->lock_time, msec) > 0) {
            rc = TRV_HTTP_CACHE_UPDATING;

        } else {
            c->node->updating = 1;
            c->node->lock_time = msec + c->lock_age;
            c->updating = 1;
            c->lock_time = c->node->lock_time;
            rc = TRV_HTTP_CACHE_STALE;
        }

        trv_shmtx_unlock(&cache->shpool->mutex);

        return rc;
    }

    return TRV_OK;
}

/* storing and releasing */

void
trv_http_file_cache_update(trv_http_request_t *r, trv_temp_file_t *tf)
{
    // Moves a finished temporary file to its final name and publishes it in the node. The file
    // calls come first, without the mutex, and then the node's fields change together. The
    // reference is given back even if the rename failed.
    trv_int_t rc;
    trv_off_t fs_size;
    trv_file_uniq_t uniq;
    trv_file_info_t fi;
    trv_http_cache_t *c;
    trv_ext_rename_file_t ext;
    trv_http_file_cache_t *cache;

    c = r->cache;

    if (c->updated) {
        return;
    }

    cache = c->file_cache;

    // Set before the work, as this call gives the reference back itself: a later free or cleanup
    // must not lower the count a second time.
    c->updated = 1;
    c->updating = 0;

    uniq = 0;
    fs_size = 0;

    ext.access = TRV_FILE_OWNER_ACCESS;
    ext.path_access = TRV_FILE_OWNER_ACCESS;
    ext.time = -1;
    ext.fd = TRV_INVALID_FILE;
    ext.create_path = 1;
    ext.delete_file = 1;
    ext.log = r->connection->log;

    rc = trv_ext_rename_file(&tf->file.name, &c->file.name, &ext);

    if (rc == TRV_OK) {
        // The handle still belongs to the same file after the rename, so it gives the identity and
        // size of the stored one, even if another process has replaced the name since.
        if (trv_fd_info(tf->file.fd, &fi) == TRV_FILE_ERROR) {
            trv_log_error(TRV_LOG_CRIT, r->connection->log, trv_errno,
                          trv_fd_info_n " \"%s\" failed", tf->file.name.data);
            rc = TRV_ERROR;

        } else {
            uniq = trv_file_uniq(&fi);
            fs_size = (trv_file_fs_size(&fi) + cache->bsize - 1) / cache->bsize;
        }
    }

    trv_shmtx_lock(&cache->shpool->mutex);

    c->node->count--;
    c->node->error = 0;
    c->node->uniq = uniq;
    c->node->body_start = c->body_start;

    // Only the difference is added: a file of 4 blocks that replaces one of 10 changes the total
    // by -6.
    cache->sh->size += fs_size - c->node->fs_size;
    c->node->fs_size = fs_size;

    if (rc == TRV_OK) {
        c->node->exists = 1;
    }

    // Requests that poll in trv_http_file_cache_lock_wait see this at their next tick and find the
    // entry.
    c->node->updating = 0;

    trv_shmtx_unlock(&cache->shpool->mutex);
}

// Writes new times into the header of a stored file without touching its body. The file is opened
// anew for writing and must still be the one that this request read. Failures are not reported to
// the caller: the old header then stays in force.
void
trv_http_file_cache_update_header(trv_http_request_t *r)
{
    ssize_t n;
    trv_err_t err;
    trv_file_t file;
    trv_file_info_t fi;
    trv_http_cache_t *c;
    trv_http_file_cache_header_t h, old;

    c = r->cache;

    trv_memzero(&file, sizeof(trv_file_t));

    file.fd = trv_open_file(c->file.name.data, TRV_FILE_RDWR, TRV_FILE_OPEN,
                            TRV_FILE_DEFAULT_ACCESS);

    if (file.fd == TRV_INVALID_FILE) {
        err = trv_errno;

        /* gone meanwhile: nothing to refresh */
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
            trv_log_error(TRV_LOG_CRIT, r->connection->log, err,
                          trv_open_file_n " \"%s\" failed", c->file.name.data);
        }

        return;
    }

    file.name = c->file.name;
    file.log = r->connection->log;

    if (trv_fd_info(file.fd, &fi) == TRV_FILE_ERROR) {
        trv_log_error(TRV_LOG_CRIT, r->connection->log, trv_errno,
                      trv_fd_info_n " \"%s\" failed", file.name.data);
        goto done;
    }

    // Another process may have replaced the file since it was read. Writing now would put this
    // entry's header in front of a different response.
    if (c->uniq != trv_file_uniq(&fi) || c->length != trv_file_size(&fi)) {
        goto done;
    }

    n = trv_read_file(&file, (u_char *) &h,
                      sizeof(trv_http_file_cache_header_t), 0);

    if (n == TRV_ERROR) {
        goto done;
    }

    if ((size_t) n != sizeof(trv_http_file_cache_header_t)) {
        trv_log_error(TRV_LOG_CRIT, r->connection->log, 0,
                      trv_read_file_n " read only %z of %z from \"%s\"", n,
                      sizeof(trv_http_file_cache_header_t), file.name.data);
        goto done;
    }

    // The content must match as well: the same key checksum, modification time and offsets. With
    // other offsets the header would describe a body that starts elsewhere.
    if (h.version != TRV_HTTP_CACHE_VERSION ||
        h.last_modified != c->last_modified || h.crc32 != c->crc32 ||
        (size_t) h.header_start != c->header_start ||
        (size_t) h.body_start != c->body_start) {
        goto done;
    }

    /* a 304 refreshes the times: the entry varies as it did */
    old = h;

    // The read path does not fill c->vary, so the new header alone could lose the stored list and
    // variant; the file's own are copied back over it.
    trv_http_file_cache_header(r, &h);

    h.vary_len = old.vary_len;
    trv_memcpy(h.vary, old.vary, sizeof(h.vary));
    trv_memcpy(h.variant, old.variant, sizeof(h.variant));

    (void) trv_write_file(&file, (u_char *) &h,
                          sizeof(trv_http_file_cache_header_t), 0);

done:

    if (trv_close_file(file.fd) == TRV_FILE_ERROR) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, trv_errno,
                      trv_close_file_n " \"%s\" failed", file.name.data);
    }
}

// Sends a stored response: the header first, then a single buffer that stands for the file from
// body_start to its end.
trv_int_t
trv_http_cache_send(trv_http_request_t *r)
{
    trv_int_t rc;
    trv_buf_t *b;
    trv_chain_t out;
    trv_http_cache_t *c;

    c = r->cache;

    // Both allocations come before the header is sent, so that a failure can still be answered
    // with an error status.
    b = trv_calloc_buf(r->pool);
    if (b == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    b->file = (trv_file_t *) trv_pcalloc(r->pool, sizeof(trv_file_t));
    if (b->file == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    rc = trv_http_send_header(r);

    if (rc == TRV_ERROR || rc > TRV_OK || r->header_only) {
        return rc;
    }

    b->file_pos = (trv_off_t) c->body_start;
    b->file_last = c->length;

    // A subrequest with an empty body gets neither in_file nor last_buf. In that one case sync is
    // set, which marks the buffer as empty on purpose.
    b->in_file = (c->length - (trv_off_t) c->body_start) ? 1 : 0;
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;
    b->sync = (b->last_buf || b->in_file) ? 0 : 1;

    b->file->fd = c->file.fd;
    b->file->name = c->file.name;
    b->file->log = r->connection->log;

    out.buf = b;
    out.next = NULL;

    return trv_http_output_filter(r, &out);
}

// Ends the request's hold on its node when no response was stored, and may be called again, as
// c->updated makes later calls return. It also drops the update claim, remembers an error and
// removes the temporary file given in tf.
void
trv_http_file_cache_free(trv_http_cache_t *c, trv_temp_file_t *tf)
{
    trv_http_file_cache_t *cache;
    trv_http_file_cache_node_t *fcn;

    if (c->updated || c->node == NULL) {
        return;
    }

    cache = c->file_cache;

    trv_shmtx_lock(&cache->shpool->mutex);

    fcn = c->node;
    fcn->count--;

    // If lock_age ran out meanwhile, another request may hold the claim by now. Its lock_time then
    // differs, and its claim must stay.
    if (c->updating && fcn->lock_time == c->lock_time) {
        fcn->updating = 0;
    }

    // The error is kept in the node, so exists can answer further requests with it until
    // valid_sec, without a new fetch.
    if (c->error) {
        fcn->error = (unsigned) c->error;

        if (c->valid_sec) {
            fcn->valid_sec = c->valid_sec;
            fcn->valid_msec = (unsigned) c->valid_msec;
        }

    } else if (!fcn->exists && fcn->count == 0 && c->min_uses == 1) {
        // Without a file, a holder or a use count to remember, the node is worth nothing. With
        // min_uses above 1 it stays, since its uses would be lost. It leaves the queue and the
        // tree before its memory is freed.
        trv_queue_remove(&fcn->queue);
        trv_rbtree_delete(&cache->sh->rbtree, &fcn->node);
        trv_slab_free_locked(cache->shpool, fcn);
        cache->sh->count--;
        c->node = NULL;
    }

    trv_shmtx_unlock(&cache->shpool->mutex);

    c->updated = 1;
    c->updating = 0;

    if (c->temp_file && tf && tf->file.fd != TRV_INVALID_FILE) {
        if (trv_delete_file(tf->file.name.data) == TRV_FILE_ERROR &&
            trv_errno != ERROR_FILE_NOT_FOUND) {
            trv_log_error(TRV_LOG_CRIT, c->file.log, trv_errno,
                          trv_delete_file_n " \"%s\" failed",
                          tf->file.name.data);
        }
    }

    // The timer's event is a part of c and so lives in the request's pool; left running it would
    // fire on freed memory.
    if (c->wait_event.timer_set) {
        trv_event_del_timer(&c->wait_event);
    }
}

// The safety net for a request that ends without update or free having been called. It passes no
// temporary file, so none is deleted here. A claim still held at this point is logged, except for
// a background update.
void
trv_http_file_cache_cleanup(void *data)
{
    trv_http_cache_t *c = (trv_http_cache_t *) data;

    if (c->updated) {
        return;
    }

    if (c->updating && !c->background) {
        trv_log_error(TRV_LOG_ALERT, c->file.log, 0,
                      "stalled cache updating, error:%ui", c->error);
    }

    trv_http_file_cache_free(c, NULL);
}

// The first match wins, and status 0 matches every status, so an entry with 0 hides those after
// it. With 200 for 600 seconds and then 0 for 60, a 404 gets 60. The result 0 means that no time
// is configured.
time_t
trv_http_file_cache_valid(trv_array_t *cache_valid, trv_uint_t status)
{
    trv_uint_t i;
    trv_http_cache_valid_t *valid;

    if (cache_valid == NULL) {
        return 0;
    }

    valid = (trv_http_cache_valid_t *) cache_valid->elts;

    for (i = 0; i < cache_valid->nelts; i++) {
        if (valid[i].status == 0 || valid[i].status == status) {
            return valid[i].valid;
        }
    }

    return 0;
}

/* the keys zone */

static void
trv_http_file_cache_set_bsize(trv_http_file_cache_t *cache)
{
    // Turns max_size from bytes into blocks: 1 GB in blocks of 4096 bytes becomes 262144. It must
    // run once for each cache, since a second call would divide again. The fallback of 512 keeps a
    // failed query from causing a division by zero.
    cache->bsize = trv_fs_bsize(cache->path->name.data);

    if (cache->bsize == 0) {
        cache->bsize = 512;
    }

    cache->max_size /= (trv_off_t) cache->bsize;
}

// Connects a cache with its shared zone in one of three ways: it takes over the index of the cache
// before a reload, attaches to a zone that already exists in shared memory, or sets up a new and
// empty one.
trv_int_t
trv_http_file_cache_init(trv_shm_zone_t *shm_zone, void *data)
{
    size_t len;
    trv_uint_t n;
    trv_http_file_cache_t *ocache = (trv_http_file_cache_t *) data;
    trv_http_file_cache_t *cache;

    cache = (trv_http_file_cache_t *) shm_zone->data;

    if (ocache) {
        // The nodes hold keys and no names. Under another path or other levels the names built
        // from them would not lead to the files that are already stored.
        if (trv_strcmp(cache->path->name.data, ocache->path->name.data) != 0) {
            trv_log_error(TRV_LOG_EMERG, shm_zone->shm.log, 0,
                          "cache \"%V\" uses the \"%V\" cache path "
                          "while previously it used the \"%V\" cache path",
                          &shm_zone->shm.name, &cache->path->name,
                          &ocache->path->name);
            return TRV_ERROR;
        }

        for (n = 0; n < TRV_MAX_PATH_LEVEL; n++) {
            if (cache->path->level[n] != ocache->path->level[n]) {
                trv_log_error(TRV_LOG_EMERG, shm_zone->shm.log, 0,
                              "cache \"%V\" had previously different levels",
                              &shm_zone->shm.name);
                return TRV_ERROR;
            }
        }

        cache->sh = ocache->sh;
        cache->shpool = ocache->shpool;
        cache->bsize = ocache->bsize;
        // The new limit was read in bytes and still needs converting. The old block size is used,
        // because the sizes already counted in the zone are in those blocks.
        cache->max_size /= (trv_off_t) cache->bsize;

        // The folder needs no new walk when the index is complete or when a loader is already at
        // work on it.
        if (!cache->sh->cold || cache->sh->loading) {
            cache->path->loader = NULL;
        }

        return TRV_OK;
    }

    cache->shpool = (trv_slab_pool_t *) shm_zone->shm.addr;

    // The zone was set up earlier, and shpool->data leads to its shared part. The block size is
    // private to each process and has to be found again.
    if (shm_zone->shm.exists) {
        cache->sh = (trv_http_file_cache_sh_t *) cache->shpool->data;
        trv_http_file_cache_set_bsize(cache);
        return TRV_OK;
    }

    cache->sh = (trv_http_file_cache_sh_t *) trv_slab_alloc(
        cache->shpool, sizeof(trv_http_file_cache_sh_t));
    if (cache->sh == NULL) {
        return TRV_ERROR;
    }

    cache->shpool->data = cache->sh;

    trv_rbtree_init(&cache->sh->rbtree, &cache->sh->sentinel,
                    trv_http_file_cache_rbtree_insert_value);

    trv_queue_init(&cache->sh->queue);

    // The index stays cold until a loader has walked the whole folder; until then requests also
    // look on disk for keys that it lacks.
    cache->sh->cold = 1;
    cache->sh->loading = 0;
    cache->sh->size = 0;
    cache->sh->count = 0;
    // The largest number stands for no limit: how many nodes fit is learned when an allocation
    // first fails.
    cache->sh->watermark = (trv_uint_t) -1;

    trv_http_file_cache_set_bsize(cache);

    // The sizeof includes the closing NUL, so the text, the name and the terminator fit exactly.
    len = sizeof(" in cache keys zone \"\"") + shm_zone->shm.name.len;

    cache->shpool->log_ctx = (u_char *) trv_slab_alloc(cache->shpool, len);
    if (cache->shpool->log_ctx == NULL) {
        return TRV_ERROR;
    }

    trv_sprintf(cache->shpool->log_ctx, " in cache keys zone \"%V\"%Z",
                &shm_zone->shm.name);

    cache->shpool->log_nomem = 0;

    return TRV_OK;
}

/* the manager */

/* the buffer for file names: path, level room, 32 digits and a NUL */
static u_char *
trv_http_file_cache_name_buffer(trv_http_file_cache_t *cache)
{
    // Only the path is copied here. trv_http_file_cache_delete fills in the rest for each entry,
    // so one buffer serves a whole pass; the caller frees it.
    size_t len;
    u_char *name;

    len = cache->path->name.len + 1 + cache->path->len +
          TRV_HTTP_CACHE_NAME_LEN + 1;

    name = (u_char *) trv_alloc(len, trv_cycle->log);
    if (name == NULL) {
        return NULL;
    }

    trv_memcpy(name, cache->path->name.data, cache->path->name.len);

    return name;
}

// Removes an entry and its file. It is called with the mutex held, but lets go of it during the
// file deletion and takes it again, so callers must read the queue afresh afterwards. The name
// buffer must already begin with the path.
static void
trv_http_file_cache_delete(trv_http_file_cache_t *cache, trv_queue_t *q,
                           u_char *name)
{
    u_char *p;
    size_t len;
    trv_path_t *path;
    trv_http_file_cache_node_t *fcn;

    fcn = trv_queue_data(q, trv_http_file_cache_node_t, queue);

    if (fcn->exists) {
        cache->sh->size -= fcn->fs_size;

        path = cache->path;
        // Builds the same layout as trv_http_file_cache_name, with the 32 digits put together from
        // the two parts of the key in the node.
        p = name + path->name.len + 1 + path->len;
        p = trv_hex_dump(p, (u_char *) &fcn->node.key,
                         sizeof(trv_rbtree_key_t));
        len = TRV_HTTP_CACHE_KEY_LEN - sizeof(trv_rbtree_key_t);
        p = trv_hex_dump(p, fcn->key, len);
        *p = '\0';

        // The raised count keeps the node alive while the mutex is released, and deleting tells
        // other evicting processes to leave it and come back later.
        fcn->count++;
        fcn->deleting = 1;
        trv_shmtx_unlock(&cache->shpool->mutex);

        len = path->name.len + 1 + path->len + TRV_HTTP_CACHE_NAME_LEN;
        trv_create_hashed_filename(path, name, len);

        if (trv_delete_file(name) == TRV_FILE_ERROR &&
            trv_errno != ERROR_FILE_NOT_FOUND) {
            trv_log_error(TRV_LOG_CRIT, trv_cycle->log, trv_errno,
                          trv_delete_file_n " \"%s\" failed", name);
        }

        trv_shmtx_lock(&cache->shpool->mutex);

        fcn->count--;
        fcn->deleting = 0;
    }

    // A request may have found the node during the deletion and hold it now. In that case it must
    // stay in the tree and the queue.
    if (fcn->count == 0) {
        trv_queue_remove(q);
        trv_rbtree_delete(&cache->sh->rbtree, &fcn->node);
        trv_slab_free_locked(cache->shpool, fcn);
        cache->sh->count--;
    }
}

// Called with the mutex held, for an entry due for eviction that somebody still holds. The key is
// printed with its length of 32, because the digits have no closing NUL.
static void
trv_http_file_cache_log_locked(trv_http_file_cache_node_t *fcn)
{
    u_char key[2 * TRV_HTTP_CACHE_KEY_LEN];
    u_char *p;

    p = trv_hex_dump(key, (u_char *) &fcn->node.key, sizeof(trv_rbtree_key_t));
    (void) trv_hex_dump(p, fcn->key,
                        TRV_HTTP_CACHE_KEY_LEN - sizeof(trv_rbtree_key_t));

    trv_log_error(TRV_LOG_ALERT, trv_cycle->log, 0,
                  "ignore long locked inactive cache entry %*s, count:%d",
                  (size_t) (2 * TRV_HTTP_CACHE_KEY_LEN), key, (int) fcn->count);
}

// Evicts at most one entry, the least recently used one without a holder, whether or not it has
// expired. The result 0 means that one was handled and the caller may ask again. Otherwise it is a
// number of seconds to wait: 1 if progress seems near, 10 if there is nothing to evict.
static time_t
trv_http_file_cache_forced_expire(trv_http_file_cache_t *cache)
{
    u_char *name;
    time_t wait;
    trv_uint_t tries;
    trv_queue_t *q;
    trv_http_file_cache_node_t *fcn, *first;

    name = trv_http_file_cache_name_buffer(cache);
    if (name == NULL) {
        return 10;
    }

    wait = 10;
    tries = 20;
    first = NULL;

    trv_shmtx_lock(&cache->shpool->mutex);

    for (;;) {
        if (trv_queue_empty(&cache->sh->queue)) {
            break;
        }

        q = trv_queue_last(&cache->sh->queue);
        fcn = trv_queue_data(q, trv_http_file_cache_node_t, queue);

        // The first busy node that was moved to the head has come back to the tail, so the whole
        // queue has been seen. With three busy nodes this ends the loop at the fourth look.
        if (fcn == first) {
            break;
        }

        if (fcn->count == 0) {
            trv_http_file_cache_delete(cache, q, name);
            wait = 0;
            break;
        }

        if (fcn->deleting) {
            wait = 1;
            break;
        }

        trv_http_file_cache_log_locked(fcn);

        // A busy node goes to the head with a new expire time, so that the next one can be tried
        // and the queue stays ordered by expiry.
        fcn->expire = trv_time_add(trv_time(), cache->inactive);

        trv_queue_remove(q);
        trv_queue_insert_head(&cache->sh->queue, q);

        if (first == NULL) {
            first = fcn;
        }

        // After 20 busy nodes the search stops, which limits how long other processes wait for the
        // mutex.
        if (--tries == 0) {
            wait = 1;
            break;
        }
    }

    trv_shmtx_unlock(&cache->shpool->mutex);

    trv_free(name);

    return wait;
}

// Counts one handled entry and tells whether the manager should pause, by number or by time. As it
// raises the counter, it must be called once for each entry. The clock is updated first, since the
// stored time would otherwise stand still during a long pass.
static bool
trv_http_file_cache_batch_done(trv_http_file_cache_t *cache)
{
    trv_msec_int_t elapsed;

    if (++cache->files >= cache->manager_files) {
        return true;
    }

    trv_time_update();

    elapsed = (trv_msec_int_t) (trv_current_msec - cache->last);

    // The absolute value also ends the batch when the difference comes out negative.
    return trv_abs(elapsed) >= (trv_msec_int_t) cache->manager_threshold;
}

// Removes the entries whose time without use has run out, beginning at the tail of the queue. It
// returns 0 when the batch is used up and more may be due, and otherwise the seconds until the
// next look, 10 at most.
static time_t
trv_http_file_cache_expire(trv_http_file_cache_t *cache)
{
    u_char *name;
    time_t now, wait;
    trv_queue_t *q;
    trv_http_file_cache_node_t *fcn;

    name = trv_http_file_cache_name_buffer(cache);
    if (name == NULL) {
        return 10;
    }

    now = trv_time();

    trv_shmtx_lock(&cache->shpool->mutex);

    for (;;) {
        if (trv_http_file_cache_quitting()) {
            wait = 1;
            break;
        }

        if (trv_queue_empty(&cache->sh->queue)) {
            wait = 10;
            break;
        }

        q = trv_queue_last(&cache->sh->queue);
        fcn = trv_queue_data(q, trv_http_file_cache_node_t, queue);

        // With 3 seconds left on the oldest entry the next look is in 3 seconds, with 600 left in
        // 10. Entries nearer the head expire later, so the loop can stop here.
        wait = fcn->expire - now;

        if (wait > 0) {
            wait = wait > 10 ? 10 : wait;
            break;
        }

        if (fcn->count == 0) {
            trv_http_file_cache_delete(cache, q, name);
            goto next;
        }

        // Another process is deleting this file with the mutex released; a second later it should
        // be done.
        if (fcn->deleting) {
            wait = 1;
            break;
        }

        trv_http_file_cache_log_locked(fcn);

        // The entry is due but held. Left at the tail it would hide the entries behind it from
        // this loop, so it gets a new period and goes to the head.
        fcn->expire = trv_time_add(now, cache->inactive);

        trv_queue_remove(q);
        trv_queue_insert_head(&cache->sh->queue, q);

    next:

        if (trv_http_file_cache_batch_done(cache)) {
            wait = 0;
            break;
        }
    }

    trv_shmtx_unlock(&cache->shpool->mutex);

    trv_free(name);

    return wait;
}

// One pass of the cache manager: first it drops entries that were not used in time, then it evicts
// the oldest ones until size, node count and free disk space are within their limits. It returns
// the milliseconds until it wants to be called again.
trv_msec_t
trv_http_file_cache_manager(void *data)
{
    time_t wait;
    trv_msec_t next;
    trv_off_t size, free;
    trv_uint_t count, watermark;
    trv_http_file_cache_t *cache = (trv_http_file_cache_t *) data;

    cache->last = trv_current_msec;
    cache->files = 0;

    wait = trv_http_file_cache_expire(cache);

    // The batch was used up by expired entries, so there is likely more to do: it comes back after
    // the short sleep and leaves the limits to a later pass.
    if (wait == 0) {
        return cache->manager_sleep;
    }

    next = (trv_msec_t) wait * 1000;

    for (;;) {
        trv_shmtx_lock(&cache->shpool->mutex);

        // The numbers are copied under the mutex, and the query for free disk space runs without
        // it, so requests are not held up.
        size = cache->sh->size;
        count = cache->sh->count;
        watermark = cache->sh->watermark;

        trv_shmtx_unlock(&cache->shpool->mutex);

        // Reaching a limit already counts as too much. The size is in blocks, like max_size after
        // its conversion.
        if (size < cache->max_size && count < watermark) {
            // Zero means that no free space has to be kept, so the disk is not asked.
            if (cache->min_free == 0) {
                break;
            }

            free = trv_fs_available(cache->path->name.data);

            if (free > cache->min_free) {
                break;
            }
        }

        wait = trv_http_file_cache_forced_expire(cache);

        // Nothing could be evicted. Trying again at once would spin on the same busy entries, so
        // the next pass comes after the wait.
        if (wait > 0) {
            next = (trv_msec_t) wait * 1000;
            break;
        }

        if (trv_http_file_cache_quitting()) {
            break;
        }

        if (trv_http_file_cache_batch_done(cache)) {
            next = cache->manager_sleep;
            break;
        }
    }

    return next;
}

/* the loader */

static bool
trv_http_file_cache_is_hex(const u_char *p, size_t n)
{
    // Setting bit 0x20 folds capitals to small letters: 'B' is 0x42 and becomes 0x62, 'b'. Digits
    // are tested on the unchanged byte, because 0x10 would turn into 0x30, which is '0'.
    for (size_t i = 0; i < n; i++) {
        u_char ch = p[i] | 0x20;

        if (!((p[i] >= '0' && p[i] <= '9') || (ch >= 'a' && ch <= 'f'))) {
            return false;
        }
    }

    return true;
}

/* the last component of a full name */
static trv_str_t
trv_http_file_cache_base_name(trv_str_t *name)
{
    // The result points into the given name and copies nothing. Both kinds of slash end a
    // component, and a name without one is returned whole.
    trv_str_t base;
    u_char *p;

    p = name->data + name->len;

    while (p > name->data && p[-1] != '/' && p[-1] != '\\') {
        p--;
    }

    base.data = p;
    base.len = name->data + name->len - p;

    return base;
}

/*
 * A cache file is named by 32 hexadecimal digits; one being written has "."
 * and ten digits after them.  Only such files are the cache's to index or
 * delete: anything else in the folder belongs to someone else.
 */
static trv_int_t
trv_http_file_cache_classify(trv_str_t *name)
{
    // Answers TRV_OK for a finished cache file, TRV_AGAIN for one being written and TRV_DECLINED
    // for anything else. A file being written has a name of 32 + 1 + 10 = 43 bytes; a letter among
    // the last ten makes it foreign.
    trv_str_t base;

    base = trv_http_file_cache_base_name(name);

    if (base.len == TRV_HTTP_CACHE_NAME_LEN &&
        trv_http_file_cache_is_hex(base.data, base.len)) {
        return TRV_OK;
    }

    if (base.len == TRV_HTTP_CACHE_NAME_LEN + 1 + TRV_TEMP_NUMBER_LEN &&
        base.data[TRV_HTTP_CACHE_NAME_LEN] == '.' &&
        trv_http_file_cache_is_hex(base.data, TRV_HTTP_CACHE_NAME_LEN)) {
        for (size_t i = TRV_HTTP_CACHE_NAME_LEN + 1; i < base.len; i++) {
            if (base.data[i] < '0' || base.data[i] > '9') {
                return TRV_DECLINED;
            }
        }

        return TRV_AGAIN;
    }

    return TRV_DECLINED;
}

// Puts one file from the folder into the index. The name must have been classified before, as its
// last 32 bytes are taken as the key. body_start and uniq stay 0 in the new node, so the first
// request reads the head with its own default size.
static trv_int_t
trv_http_file_cache_add_file(trv_http_file_cache_t *cache, trv_str_t *name,
                             trv_off_t size, trv_off_t fs_size)
{
    u_char *p;
    trv_int_t n;
    trv_uint_t i;
    u_char key[TRV_HTTP_CACHE_KEY_LEN];
    trv_http_file_cache_node_t *fcn;

    // Such a file cannot hold even the header. The error makes the caller delete it.
    if (size < (trv_off_t) TRV_HTTP_FILE_CACHE_MIN_FILE) {
        trv_log_error(TRV_LOG_CRIT, trv_cycle->log, 0,
                      "cache file \"%s\" is too small", name->data);
        return TRV_ERROR;
    }

    p = name->data + name->len - TRV_HTTP_CACHE_NAME_LEN;

    // Two digits make one byte, so "0f" becomes 15, and 32 digits give the 16 bytes of the key.
    for (i = 0; i < TRV_HTTP_CACHE_KEY_LEN; i++) {
        n = trv_hextoi(p, 2);

        if (n == TRV_ERROR) {
            return TRV_ERROR;
        }

        p += 2;

        key[i] = (u_char) n;
    }

    trv_shmtx_lock(&cache->shpool->mutex);

    fcn = trv_http_file_cache_lookup(cache, key);

    // A request has already made the node. Its fields are left to that request, and only its place
    // in the queue is renewed; the count stays as it is, since the loader holds no reference.
    if (fcn) {
        trv_queue_remove(&fcn->queue);

    } else {
        fcn = trv_http_file_cache_add_node(cache, key);

        if (fcn == NULL) {
            trv_http_file_cache_set_watermark(cache);

            // When the zone is full this can fail for thousands of files in a row, so the message
            // appears at most once a second.
            if (cache->fail_time != trv_time()) {
                cache->fail_time = trv_time();
                trv_log_error(TRV_LOG_ALERT, trv_cycle->log, 0,
                              "could not allocate node%s",
                              cache->shpool->log_ctx);
            }

            trv_shmtx_unlock(&cache->shpool->mutex);
            return TRV_ERROR;
        }

        fcn->uses = 1;
        fcn->exists = 1;
        fcn->fs_size = (fs_size + cache->bsize - 1) / cache->bsize;

        cache->sh->size += fcn->fs_size;
    }

    fcn->expire = trv_time_add(trv_time(), cache->inactive);

    trv_queue_insert_head(&cache->sh->queue, &fcn->queue);

    trv_shmtx_unlock(&cache->shpool->mutex);

    return TRV_OK;
}

// Decides what to do with a file met in the cache folder: index a cache file, pass over one that
// is being written, and leave a foreign one alone. TRV_DECLINED means that a cache file could not
// be indexed and that its deletion was tried.
trv_int_t
trv_http_file_cache_load_file(trv_http_file_cache_t *cache, trv_str_t *name,
                              trv_off_t size, trv_off_t fs_size)
{
    trv_int_t kind;

    kind = trv_http_file_cache_classify(name);

    if (kind == TRV_AGAIN) {
        /* a response still being written, or left by a crash: not ours */
        return TRV_OK;
    }

    if (kind == TRV_DECLINED) {
        // Logged once for each cache, so that a folder full of other files does not fill the log.
        if (!cache->foreign_logged) {
            cache->foreign_logged = 1;
            trv_log_error(TRV_LOG_WARN, trv_cycle->log, 0,
                          "cache \"%V\" holds \"%s\", which is not a cache "
                          "file: left alone",
                          &cache->shm_zone->shm.name, name->data);
        }

        return TRV_OK;
    }

    if (trv_http_file_cache_add_file(cache, name, size, fs_size) != TRV_OK) {
        // Without a node the file would take up space that the size limit does not see and that
        // expiry cannot reach.
        if (trv_delete_file(name->data) == TRV_FILE_ERROR) {
            trv_log_error(TRV_LOG_CRIT, trv_cycle->log, trv_errno,
                          trv_delete_file_n " \"%s\" failed", name->data);
        }

        return TRV_DECLINED;
    }

    return TRV_OK;
}

// Stands in for the walker's handlers that have nothing to do here; TRV_OK lets the walk go on.
static trv_int_t
trv_http_file_cache_noop(trv_tree_ctx_t *ctx, trv_str_t *path)
{
    (void) ctx;
    (void) path;

    return TRV_OK;
}

// Handles one file of the walk and then rests if the batch has reached its number of files or its
// time. The result of loading is ignored, so that a single bad file does not end the walk; a
// shutdown does.
static trv_int_t
trv_http_file_cache_manage_file(trv_tree_ctx_t *ctx, trv_str_t *path)
{
    trv_http_file_cache_t *cache = (trv_http_file_cache_t *) ctx->data;

    (void) trv_http_file_cache_load_file(cache, path, ctx->size, ctx->fs_size);

    if (++cache->loader_batch_files >= cache->loader_files) {
        trv_http_file_cache_loader_sleep(cache);

    } else {
        trv_time_update();

        if (trv_abs((trv_msec_int_t) (trv_current_msec -
                                      cache->loader_batch_last)) >=
            (trv_msec_int_t) cache->loader_threshold) {
            trv_http_file_cache_loader_sleep(cache);
        }
    }

    return trv_http_file_cache_quitting() ? TRV_ABORT : TRV_OK;
}

// Keeps the walk out of a folder named "temp", which does not hold finished entries. Level folders
// have names of one or two digits, so none of them can be meant.
static trv_int_t
trv_http_file_cache_manage_directory(trv_tree_ctx_t *ctx, trv_str_t *path)
{
    (void) ctx;

    if (path->len >= 5 &&
        trv_strncmp(path->data + path->len - 5, "/temp", 5) == 0) {
        return TRV_DECLINED;
    }

    return TRV_OK;
}

// Pauses the loader so that it does not keep the disk busy. The clock is read again after the
// sleep, or the pause itself would count towards the time of the next batch.
static void
trv_http_file_cache_loader_sleep(trv_http_file_cache_t *cache)
{
    trv_msleep(cache->loader_sleep);

    trv_time_update();

    cache->loader_batch_last = trv_current_msec;
    cache->loader_batch_files = 0;
}

// Fills the index of a cold zone by walking the cache folder, then declares it complete. Several
// processes may try; the atomic change of loading from 0 to the process number lets one of them
// through.
void
trv_http_file_cache_loader(void *data)
{
    trv_tree_ctx_t tree;
    trv_http_file_cache_t *cache = (trv_http_file_cache_t *) data;

    if (!cache->sh->cold || cache->sh->loading) {
        return;
    }

    if (!trv_atomic_cmp_set(&cache->sh->loading, 0,
                            (trv_atomic_uint_t) trv_pid)) {
        return;
    }

    cache->loader_batch_last = trv_current_msec;
    cache->loader_batch_files = 0;

    trv_memzero(&tree, sizeof(trv_tree_ctx_t));

    tree.init_handler = NULL;
    tree.file_handler = trv_http_file_cache_manage_file;
    tree.pre_tree_handler = trv_http_file_cache_manage_directory;
    tree.post_tree_handler = trv_http_file_cache_noop;
    tree.spec_handler = trv_http_file_cache_noop;
    tree.data = cache;
    tree.alloc = 0;
    tree.log = trv_cycle->log;

    // The walk was stopped by a shutdown. The index stays cold, so a later loader can begin again
    // and requests keep looking on disk meanwhile.
    if (trv_walk_tree(&tree, &cache->path->name) == TRV_ABORT) {
        cache->sh->loading = 0;
        return;
    }

    // cold is cleared before loading. The other way round, another process could see a cold zone
    // without a loader and start a second walk.
    cache->sh->cold = 0;
    cache->sh->loading = 0;

    trv_log_error(TRV_LOG_NOTICE, trv_cycle->log, 0,
                  "http file cache: %V %.3fM, bsize: %uz", &cache->path->name,
                  ((double) cache->sh->size * (double) cache->bsize) /
                      (1024 * 1024),
                  cache->bsize);
}

/* the directives */

static char *
trv_http_file_cache_parse_msec(trv_conf_t *cf, trv_str_t *value, size_t skip,
                               trv_msec_t *to, const char *what)
{
    // Reads one time parameter in milliseconds. skip is the length of the "name=" part in front of
    // the number, which is 13 for "loader_sleep="; the message shows the whole parameter.
    trv_int_t n;
    trv_str_t s;

    s.len = value->len - skip;
    s.data = value->data + skip;

    n = trv_parse_time(&s, 0);

    if (n == TRV_ERROR) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid %s value \"%V\"",
                           what, value);
        return (char *) TRV_CONF_ERROR;
    }

    *to = (trv_msec_t) n;

    return TRV_CONF_OK;
}

// Reads a list such as "1:2" into level[0] = 1 and level[1] = 2. path->len grows by each level
// plus one slash, here 2 + 3 = 5, which is the room the level folders take in a file name. An
// empty list leaves the files directly under the path.
static trv_int_t
trv_http_file_cache_parse_levels(trv_path_t *path, u_char *p, u_char *last)
{
    trv_uint_t i;

    for (i = 0; p < last; i++) {
        if (*p != '1' && *p != '2') {
            return TRV_ERROR;
        }

        path->level[i] = *p++ - '0';
        path->len += path->level[i] + 1;

        if (p == last) {
            break;
        }

        // A colon promises another level, so it is refused when none follows or when the table of
        // levels is full.
        if (*p++ != ':' || i == TRV_MAX_PATH_LEVEL - 1 || p == last) {
            return TRV_ERROR;
        }
    }

    return TRV_OK;
}

// Reads the cache path directive: the folder comes first, then name=value parameters in any order,
// and only keys_zone is required. The cache is then registered with its path and shared zone and
// added to the list in the configuration. The zone itself is set up later by
// trv_http_file_cache_init.
char *
trv_http_file_cache_set_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *confp = (char *) conf;

    char *rv;
    u_char *p;
    time_t inactive;
    ssize_t size;
    trv_str_t s, name, *value;
    trv_int_t loader_files, manager_files;
    trv_msec_t loader_sleep, manager_sleep, loader_threshold, manager_threshold;
    trv_uint_t i, use_temp_path;
    trv_array_t *caches;
    trv_http_file_cache_t *cache, **ce;

    cache = (trv_http_file_cache_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_file_cache_t));
    if (cache == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    cache->path = (trv_path_t *) trv_pcalloc(cf->pool, sizeof(trv_path_t));
    if (cache->path == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    use_temp_path = 1;

    // Ten minutes, in seconds, while the sleeps and thresholds below are in milliseconds. By
    // default the loader and the manager handle up to 100 files or work for 200 ms, then rest for
    // 50 ms.
    inactive = 600;

    loader_files = 100;
    loader_sleep = 50;
    loader_threshold = 200;

    manager_files = 100;
    manager_sleep = 50;
    manager_threshold = 200;

    name.len = 0;
    size = 0;
    // Without a max_size parameter the limit is so large that the manager does not reach it.
    cache->max_size = TRV_MAX_OFF_T_VALUE;

    value = (trv_str_t *) cf->args->elts;

    cache->path->name = value[1];

    // The name builder adds its own slash after the path, so one at the end is dropped. A path
    // that is just "/" is kept.
    if (cache->path->name.len > 1 &&
        cache->path->name.data[cache->path->name.len - 1] == '/') {
        cache->path->name.len--;
    }

    if (trv_conf_full_name(cf->cycle, &cache->path->name, 0) != TRV_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    for (i = 2; i < cf->args->nelts; i++) {

        if (trv_strncmp(value[i].data, "levels=", 7) == 0) {

            if (trv_http_file_cache_parse_levels(cache->path, value[i].data + 7,
                                                 value[i].data +
                                                     value[i].len) != TRV_OK) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "invalid \"levels\" \"%V\"", &value[i]);
                return (char *) TRV_CONF_ERROR;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "use_temp_path=", 14) == 0) {

            if (trv_strcmp(&value[i].data[14], "on") == 0) {
                use_temp_path = 1;

            } else if (trv_strcmp(&value[i].data[14], "off") == 0) {
                use_temp_path = 0;

            } else {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "invalid use_temp_path value \"%V\", "
                                   "it must be \"on\" or \"off\"",
                                   &value[i]);
                return (char *) TRV_CONF_ERROR;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "keys_zone=", 10) == 0) {

            name.data = value[i].data + 10;

            // "keys_zone=one:10m" gives the name "one" and the size "10m". The zone's name ends at
            // the first colon.
            p = (u_char *) trv_strchr(name.data, ':');

            if (p == NULL) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "invalid keys zone size \"%V\"", &value[i]);
                return (char *) TRV_CONF_ERROR;
            }

            name.len = p - name.data;

            s.data = p + 1;
            s.len = value[i].data + value[i].len - s.data;

            size = trv_parse_size(&s);

            if (size == TRV_ERROR) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "invalid keys zone size \"%V\"", &value[i]);
                return (char *) TRV_CONF_ERROR;
            }

            if (size < (ssize_t) (2 * trv_pagesize)) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "keys zone \"%V\" is too small", &value[i]);
                return (char *) TRV_CONF_ERROR;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "inactive=", 9) == 0) {

            s.len = value[i].len - 9;
            s.data = value[i].data + 9;

            // The second argument 1 asks for seconds, to match the time_t arithmetic of expire.
            inactive = trv_parse_time(&s, 1);
            if (inactive == (time_t) TRV_ERROR) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "invalid inactive value \"%V\"", &value[i]);
                return (char *) TRV_CONF_ERROR;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "max_size=", 9) == 0) {

            s.len = value[i].len - 9;
            s.data = value[i].data + 9;

            cache->max_size = trv_parse_offset(&s);
            if (cache->max_size < 0) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "invalid max_size value \"%V\"", &value[i]);
                return (char *) TRV_CONF_ERROR;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "min_free=", 9) == 0) {

            s.len = value[i].len - 9;
            s.data = value[i].data + 9;

            cache->min_free = trv_parse_offset(&s);
            if (cache->min_free < 0) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "invalid min_free value \"%V\"", &value[i]);
                return (char *) TRV_CONF_ERROR;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "loader_files=", 13) == 0) {

            loader_files = trv_atoi(value[i].data + 13, value[i].len - 13);
            if (loader_files == TRV_ERROR) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "invalid loader_files value \"%V\"",
                                   &value[i]);
                return (char *) TRV_CONF_ERROR;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "loader_sleep=", 13) == 0) {
            rv = trv_http_file_cache_parse_msec(cf, &value[i], 13,
                                                &loader_sleep, "loader_sleep");
            if (rv != TRV_CONF_OK) {
                return rv;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "loader_threshold=", 17) == 0) {
            rv = trv_http_file_cache_parse_msec(
                cf, &value[i], 17, &loader_threshold, "loader_threshold");
            if (rv != TRV_CONF_OK) {
                return rv;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "manager_files=", 14) == 0) {

            manager_files = trv_atoi(value[i].data + 14, value[i].len - 14);
            if (manager_files == TRV_ERROR) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "invalid manager_files value \"%V\"",
                                   &value[i]);
                return (char *) TRV_CONF_ERROR;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "manager_sleep=", 14) == 0) {
            rv = trv_http_file_cache_parse_msec(
                cf, &value[i], 14, &manager_sleep, "manager_sleep");
            if (rv != TRV_CONF_OK) {
                return rv;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "manager_threshold=", 18) == 0) {
            rv = trv_http_file_cache_parse_msec(
                cf, &value[i], 18, &manager_threshold, "manager_threshold");
            if (rv != TRV_CONF_OK) {
                return rv;
            }

            continue;
        }

        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                           &value[i]);
        return (char *) TRV_CONF_ERROR;
    }

    // Both come from keys_zone, so either one at zero means that it was not given or has an empty
    // name.
    if (name.len == 0 || size == 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"%V\" must have \"keys_zone\" parameter",
                           &cmd->name);
        return (char *) TRV_CONF_ERROR;
    }

    // The path carries the two callbacks and gets the cache as their argument; both cast that
    // pointer back to the cache type.
    cache->path->manager = trv_http_file_cache_manager;
    cache->path->loader = trv_http_file_cache_loader;
    cache->path->data = cache;
    cache->path->conf_file = cf->conf_file->file.name.data;
    cache->path->line = cf->conf_file->line;
    cache->loader_files = (trv_uint_t) loader_files;
    cache->loader_sleep = loader_sleep;
    cache->loader_threshold = loader_threshold;
    cache->manager_files = (trv_uint_t) manager_files;
    cache->manager_sleep = manager_sleep;
    cache->manager_threshold = manager_threshold;

    if (trv_add_path(cf, &cache->path) != TRV_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    cache->shm_zone =
        trv_shared_memory_add(cf, &name, (size_t) size, cmd->post);
    if (cache->shm_zone == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    // Another cache has already claimed this zone. Two caches in one zone would share a single
    // index for two folders.
    if (cache->shm_zone->data) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "duplicate zone \"%V\"",
                           &name);
        return (char *) TRV_CONF_ERROR;
    }

    cache->shm_zone->init = trv_http_file_cache_init;
    cache->shm_zone->data = cache;

    cache->use_temp_path = use_temp_path;

    cache->inactive = inactive;

    caches = (trv_array_t *) (confp + cmd->offset);

    ce = (trv_http_file_cache_t **) trv_array_push(caches);
    if (ce == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    *ce = cache;

    return TRV_CONF_OK;
}

// Reads how long responses may be kept. The last argument is the time and those before it are
// statuses: "200 404 10m" adds two entries, while "10m" alone adds one each for 200, 301 and 302.
char *
trv_http_file_cache_valid_set_slot(trv_conf_t *cf, trv_command_t *cmd,
                                   void *conf)
{
    char *p = (char *) conf;

    time_t valid;
    trv_str_t *value;
    trv_int_t status;
    trv_uint_t i, n;
    trv_array_t **a;
    trv_http_cache_valid_t *v;
    static trv_uint_t statuses[] = {200, 301, 302};

    a = (trv_array_t **) (p + cmd->offset);

    // The first directive makes the list and later ones add to its end. Their order matters,
    // because trv_http_file_cache_valid takes the first match.
    if (*a == TRV_CONF_UNSET_PTR || *a == NULL) {
        *a = trv_array_create(cf->pool, 1, sizeof(trv_http_cache_valid_t));
        if (*a == NULL) {
            return (char *) TRV_CONF_ERROR;
        }
    }

    value = (trv_str_t *) cf->args->elts;
    n = cf->args->nelts - 1;

    valid = trv_parse_time(&value[n], 1);
    if (valid == (time_t) TRV_ERROR) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid time value \"%V\"",
                           &value[n]);
        return (char *) TRV_CONF_ERROR;
    }

    if (n == 1) {
        for (i = 0; i < 3; i++) {
            v = (trv_http_cache_valid_t *) trv_array_push(*a);
            if (v == NULL) {
                return (char *) TRV_CONF_ERROR;
            }

            v->status = statuses[i];
            v->valid = valid;
        }

        return TRV_CONF_OK;
    }

    for (i = 1; i < n; i++) {

        if (trv_strcmp(value[i].data, "any") == 0) {
            // Status 0 is what trv_http_file_cache_valid treats as a match for every status; a 0
            // written as a number is refused below.
            status = 0;

        } else {
            status = trv_atoi(value[i].data, value[i].len);
            if (status < 100 || status > 599) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "invalid status \"%V\"", &value[i]);
                return (char *) TRV_CONF_ERROR;
            }
        }

        v = (trv_http_cache_valid_t *) trv_array_push(*a);
        if (v == NULL) {
            return (char *) TRV_CONF_ERROR;
        }

        v->status = (trv_uint_t) status;
        v->valid = valid;
    }

    return TRV_CONF_OK;
}
