/*
 * Turns a name and an object kind into a parsed OpenSSL object and gives each caller a reference
 * of its own. Both fetch functions classify the name, search a red-black tree ordered by hash,
 * kind and name bytes, and on a miss run the kind's create function from trv_ssl_cache_types. The
 * tree keeps the reference that create returned, and the kind's ref function makes the caller's.
 * Configuration caches compare file stamps with the old cycle, while run-time caches recheck them
 * after a validity period and evict from the tail of a queue. A key that used a pass phrase
 * reports it by overwriting the caller's data pointer, which keeps it out of the tree.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_openssl.h"
#include "tarvo.h"

/*
 * The cache of parsed certificates, keys, CRL lists and CA lists.  The
 * configuration cache of a cycle lets server blocks that name one file
 * share one object and lets a reload take over objects whose files did
 * not change; run-time caches back names evaluated per connection.
 * Keys that needed a pass phrase are never kept.
 */

#define TRV_SSL_CACHE_DISABLED ((trv_array_t *) (uintptr_t) -1)

// Two bits hold the four source values 0 to 3, and 30 bits limit a name to 1073741823 bytes. In a
// key built for a lookup, data borrows the caller's bytes; in a stored node it points at the
// node's own copy.
typedef struct {
    unsigned type : 2;
    unsigned len : 30;
    u_char *data;
} trv_ssl_cache_key_t;

// data is the address of the fetch function's own data pointer, not its value. That lets a create
// function replace it with TRV_SSL_CACHE_DISABLED to say that the result must not be stored.
typedef void *(*trv_ssl_cache_create_pt)(trv_ssl_cache_key_t *id, char **err,
                                         void *data);
typedef void (*trv_ssl_cache_free_pt)(void *data);
// Yields a reference that one call of the matching free function releases. The pointer may differ
// from the one passed in, so callers must use the result.
typedef void *(*trv_ssl_cache_ref_pt)(char **err, void *data);

typedef struct {
    trv_ssl_cache_create_pt create;
    trv_ssl_cache_free_pt free;
    trv_ssl_cache_ref_pt ref;
} trv_ssl_cache_type_t;

// The tree node has to stay first, because lookups and cleanup cast a tree node straight to this
// type. The name is stored right behind the structure in the same allocation. created and accessed
// matter only in run-time caches; a configuration cache leaves them 0.
typedef struct {
    trv_rbtree_node_t node;
    trv_queue_t queue;
    trv_ssl_cache_key_t id;
    trv_ssl_cache_type_t *type;
    void *value;
    time_t created;
    time_t accessed;
    time_t mtime;
    trv_file_uniq_t uniq;
} trv_ssl_cache_node_t;

// Handed to the pass phrase callbacks. pwd is the phrase to answer with, and encrypted is set by a
// callback to tell the creator that a phrase was asked for.
typedef struct {
    trv_str_t *pwd;
    unsigned encrypted : 1;
} trv_ssl_cache_pwd_t;

static void *trv_ssl_cache_cert_create(trv_ssl_cache_key_t *id, char **err,
                                       void *data);
static void trv_ssl_cache_cert_free(void *data);
static void *trv_ssl_cache_cert_ref(char **err, void *data);
static void *trv_ssl_cache_pkey_create(trv_ssl_cache_key_t *id, char **err,
                                       void *data);
static void trv_ssl_cache_pkey_free(void *data);
static void *trv_ssl_cache_pkey_ref(char **err, void *data);
static void *trv_ssl_cache_crl_create(trv_ssl_cache_key_t *id, char **err,
                                      void *data);
static void trv_ssl_cache_crl_free(void *data);
static void *trv_ssl_cache_crl_ref(char **err, void *data);
static void *trv_ssl_cache_ca_create(trv_ssl_cache_key_t *id, char **err,
                                     void *data);
static int trv_ssl_cache_pkey_password_callback(char *buf, int size, int rwflag,
                                                void *userdata);

static void *trv_openssl_cache_create_conf(trv_cycle_t *cycle);
static char *trv_openssl_cache_init_conf(trv_cycle_t *cycle, void *conf);
static trv_int_t trv_openssl_cache_init_worker(trv_cycle_t *cycle);
static void trv_ssl_cache_cleanup(void *data);
static void trv_ssl_cache_node_insert(trv_rbtree_node_t *temp,
                                      trv_rbtree_node_t *node,
                                      trv_rbtree_node_t *sentinel);

// Indexed by the TRV_SSL_CACHE_CERT to TRV_SSL_CACHE_CA values, so the order is fixed. CA lists
// reuse the certificate functions for free and ref because both kinds are an X509 stack. The
// address of an entry also serves as the kind in tree comparisons, which keeps one file loaded as
// a certificate and as a CA list in two separate nodes.
static trv_ssl_cache_type_t trv_ssl_cache_types[] = {
    {trv_ssl_cache_cert_create, trv_ssl_cache_cert_free,
     trv_ssl_cache_cert_ref},
    {trv_ssl_cache_pkey_create, trv_ssl_cache_pkey_free,
     trv_ssl_cache_pkey_ref},
    {trv_ssl_cache_crl_create, trv_ssl_cache_crl_free, trv_ssl_cache_crl_ref},
    {trv_ssl_cache_ca_create, trv_ssl_cache_cert_free, trv_ssl_cache_cert_ref},
};

static trv_command_t trv_openssl_cache_commands[] = {

    {trv_string("ssl_object_cache_inheritable"),
     TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_FLAG, trv_conf_set_flag_slot, 0,
     offsetof(trv_ssl_cache_t, inheritable), NULL},

    trv_null_command};

static trv_core_module_t trv_openssl_cache_module_ctx = {
    trv_string("openssl_cache"), trv_openssl_cache_create_conf,
    trv_openssl_cache_init_conf};

extern "C" {
trv_module_t trv_openssl_cache_module = {
    TRV_MODULE_V1,
    &trv_openssl_cache_module_ctx, /* module context */
    trv_openssl_cache_commands,    /* module directives */
    TRV_CORE_MODULE,               /* module type */
    NULL,                          /* init master */
    NULL,                          /* init module */
    trv_openssl_cache_init_worker, /* init process */
    NULL,                          /* init thread */
    NULL,                          /* exit thread */
    NULL,                          /* exit process */
    NULL,                          /* exit master */
    TRV_MODULE_V1_PADDING};
}

/* ---- keys and lookups ---- */

static trv_int_t
trv_ssl_cache_init_key(trv_pool_t *pool, trv_uint_t index, trv_str_t *path,
                       trv_ssl_cache_key_t *id)
{
    // Only certificates and keys may be given inline. The length test asks for at least one byte
    // after the prefix, so a bare "data:" of 5 bytes falls through and is taken as a file name.
    if (index <= TRV_SSL_CACHE_PKEY && path->len > 5 &&
        trv_strncmp(path->data, "data:", 5) == 0) {
        id->type = TRV_SSL_CACHE_DATA;

    } else if (index == TRV_SSL_CACHE_PKEY && path->len > 7 &&
               trv_strncmp(path->data, "engine:", 7) == 0) {
        id->type = TRV_SSL_CACHE_ENGINE;

    } else if (index == TRV_SSL_CACHE_PKEY && path->len > 6 &&
               trv_strncmp(path->data, "store:", 6) == 0) {
        id->type = TRV_SSL_CACHE_STORE;

    } else {
        // A file name is made absolute before it becomes a key, so a relative and a full spelling
        // of one path meet in the same node. The result is written to path itself, which the
        // caller sees changed.
        if (trv_get_full_name(pool, (trv_str_t *) &trv_cycle->conf_prefix,
                              path) != TRV_OK) {
            return TRV_ERROR;
        }

        id->type = TRV_SSL_CACHE_PATH;
    }

    // Nothing is copied here: the key is valid only as long as the bytes of path are.
    id->len = path->len;
    id->data = path->data;

    return TRV_OK;
}

static trv_ssl_cache_node_t *
trv_ssl_cache_lookup(trv_ssl_cache_t *cache, trv_ssl_cache_type_t *type,
                     trv_ssl_cache_key_t *id, uint32_t hash)
{
    trv_int_t rc;
    trv_rbtree_node_t *node, *sentinel;
    trv_ssl_cache_node_t *cn;

    node = cache->rbtree.root;
    sentinel = cache->rbtree.sentinel;

    // Descends by hash, then kind, then name bytes. trv_ssl_cache_node_insert() uses the same
    // three steps, and a change to one order has to be made in both.
    while (node != sentinel) {
        if (hash < node->key) {
            node = node->left;
            continue;
        }

        if (hash > node->key) {
            node = node->right;
            continue;
        }

        cn = (trv_ssl_cache_node_t *) node;

        // Kinds are compared by address. All of them are elements of one static array, so the
        // order is well defined and is the same for the caches of the old and the new cycle.
        if (type < cn->type) {
            node = node->left;
            continue;
        }

        if (type > cn->type) {
            node = node->right;
            continue;
        }

        // Equal hashes do not prove equal names, so the bytes decide, with the lengths taken into
        // account.
        rc = trv_memn2cmp(id->data, cn->id.data, id->len, cn->id.len);

        if (rc == 0) {
            return cn;
        }

        node = (rc < 0) ? node->left : node->right;
    }

    return NULL;
}

static void
trv_ssl_cache_node_insert(trv_rbtree_node_t *temp, trv_rbtree_node_t *node,
                          trv_rbtree_node_t *sentinel)
{
    trv_rbtree_node_t **p;
    trv_ssl_cache_node_t *n, *t;

    // Walks down to a free link. There is no case for an equal key: such a node would go to the
    // right and stay hidden behind the first, so callers insert only after a lookup has failed or
    // the old node has been deleted.
    for (;;) {
        n = (trv_ssl_cache_node_t *) node;
        t = (trv_ssl_cache_node_t *) temp;

        if (node->key != temp->key) {
            p = (node->key < temp->key) ? &temp->left : &temp->right;

        } else if (n->type != t->type) {
            p = (n->type < t->type) ? &temp->left : &temp->right;

        } else {
            p = (trv_memn2cmp(n->id.data, t->id.data, n->id.len, t->id.len) < 0)
                    ? &temp->left
                    : &temp->right;
        }

        if (*p == sentinel) {
            break;
        }

        temp = *p;
    }

    *p = node;
    // A new node starts as a red leaf, the state from which the tree code rebalances after the
    // insert function returns.
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    trv_rbt_red(node);
}

/* the file's last-write time and unique id; both 0 when unknown */
static trv_int_t
trv_ssl_cache_file_id(trv_ssl_cache_key_t *id, time_t *mtime,
                      trv_file_uniq_t *uniq)
{
    trv_file_info_t fi;

    *mtime = 0;
    *uniq = 0;

    // The name is passed without its length, so the bytes behind id->data must end in a NUL.
    if (trv_file_info(id->data, &fi) == TRV_FILE_ERROR) {
        return TRV_ERROR;
    }

    *mtime = trv_file_mtime(&fi);
    *uniq = trv_file_uniq(&fi);

    return TRV_OK;
}

/* ---- fetches ---- */

void *
trv_ssl_cache_fetch(trv_conf_t *cf, trv_uint_t index, char **err,
                    trv_str_t *path, void *data)
{
    // Configuration-time fetch. It tries this cycle's tree, then the old cycle's, then the source
    // itself. Whatever the last two yield is stored in this cycle's tree unless a pass phrase was
    // used.
    void *value;
    time_t mtime;
    uint32_t hash;
    trv_uint_t invalidate;
    trv_file_uniq_t uniq;
    trv_ssl_cache_t *cache;
    trv_ssl_cache_key_t id;
    trv_ssl_cache_type_t *type;
    trv_ssl_cache_node_t *cn;
    trv_uint_t found;

    // The flag must be taken off before index is used, since it would otherwise point far outside
    // the table of kinds.
    invalidate = index & TRV_SSL_CACHE_INVALIDATE;
    index &= ~TRV_SSL_CACHE_INVALIDATE;

    if (trv_ssl_cache_init_key(cf->pool, index, path, &id) != TRV_OK) {
        return NULL;
    }

    cache = (trv_ssl_cache_t *) trv_get_conf(cf->cycle->conf_ctx,
                                             trv_openssl_cache_module);

    type = &trv_ssl_cache_types[index];
    hash = trv_murmur_hash2(id.data, id.len);

    cn = trv_ssl_cache_lookup(cache, type, &id, hash);

    if (cn != NULL) {
        // Inline data is its own key, so the same name always means the same content and reloading
        // it would change nothing.
        if (id.type == TRV_SSL_CACHE_DATA || !invalidate) {
            return type->ref(err, cn->value);
        }

        // Drops only the tree's reference; earlier callers keep the old object through theirs. The
        // node itself is pool memory and is not freed here, and a new one is built below.
        type->free(cn->value);
        trv_rbtree_delete(&cache->rbtree, &cn->node);
    }

    value = NULL;
    mtime = 0;
    uniq = 0;
    found = 0;

    // The stamp is taken before the file is read. If the file is replaced in between, the older
    // stamp is stored with the newer content, and the next reload sees a difference and loads
    // again.
    if (id.type == TRV_SSL_CACHE_PATH &&
        trv_ssl_cache_file_id(&id, &mtime, &uniq) == TRV_OK) {
        found = 1;
    }

    if (cf->cycle->old_cycle && cf->cycle->old_cycle->conf_ctx && !invalidate) {
        trv_ssl_cache_t *old;

        old = (trv_ssl_cache_t *) trv_get_conf(cf->cycle->old_cycle->conf_ctx,
                                               trv_openssl_cache_module);

        // The setting of the cycle being replaced decides, not the one in the new configuration.
        if (old && old->inheritable) {
            cn = trv_ssl_cache_lookup(old, type, &id, hash);

            // A file must match in both id and modification time. found is needed because a failed
            // stat leaves 0 and 0, which would match an old node whose stat had failed as well.
            // Keys from engines and stores have no stamp to compare, so they are always loaded
            // again.
            if (cn != NULL && (id.type == TRV_SSL_CACHE_DATA ||
                               (id.type == TRV_SSL_CACHE_PATH && found &&
                                cn->uniq == uniq && cn->mtime == mtime))) {
                // Takes a reference for the new cycle's tree, so the object survives when the old
                // cycle's cache is cleaned up.
                value = type->ref(err, cn->value);

                if (value == NULL) {
                    return NULL;
                }
            }
        }
    }

    if (value == NULL) {
        value = type->create(&id, err, &data);

        // With the disabled mark set, the caller receives the only reference and no node is made,
        // so the next fetch of this key loads it again.
        if (value == NULL || data == TRV_SSL_CACHE_DISABLED) {
            return value;
        }
    }

    // Pool memory, which trv_ssl_cache_cleanup() does not free but does read. The pool must
    // therefore last as long as the cache.
    cn = (trv_ssl_cache_node_t *) trv_palloc(
        cf->pool, sizeof(trv_ssl_cache_node_t) + id.len + 1);
    if (cn == NULL) {
        type->free(value);
        return NULL;
    }

    cn->node.key = hash;
    cn->id.type = id.type;
    cn->id.len = id.len;
    // The name moves into the node's own tail, as the caller's bytes may not live as long. The
    // extra byte in the allocation is for the NUL.
    cn->id.data = (u_char *) (cn + 1);
    *trv_cpymem(cn->id.data, id.data, id.len) = '\0';
    cn->type = type;
    cn->value = value;
    cn->mtime = mtime;
    cn->uniq = uniq;
    cn->created = 0;
    cn->accessed = 0;

    // Links the entry to itself, which is the state that the tests of queue.prev read as not
    // queued. Nodes of a configuration cache never join the expiry queue.
    trv_queue_init(&cn->queue);

    trv_rbtree_insert(&cache->rbtree, &cn->node);

    // The tree keeps the reference in value, and the caller gets a second one. If that fails the
    // object still stays cached.
    return type->ref(err, value);
}

static void
trv_ssl_cache_node_free(trv_ssl_cache_t *cache, trv_ssl_cache_node_t *cn)
{
    // Removes a run-time node completely. Users who fetched the object earlier are not affected,
    // since only the cache's reference goes. The memory must come from trv_alloc(), so this is not
    // for configuration nodes.
    cn->type->free(cn->value);

    trv_rbtree_delete(&cache->rbtree, &cn->node);

    if (cn->queue.prev != &cn->queue) {
        trv_queue_remove(&cn->queue);
    }

    if (cache->max) {
        cache->current--;
    }

    trv_free(cn);
}

static void
trv_ssl_cache_expire(trv_ssl_cache_t *cache, trv_uint_t n, time_t now)
{
    trv_queue_t *q;
    trv_ssl_cache_node_t *cn;

    // Looks at no more than n entries, so a fetch never pays for a long clean-up. The tail is the
    // entry unused for longest; once it is recent enough, all those before it are too, and the
    // scan can stop.
    while (n-- && !trv_queue_empty(&cache->expire_queue)) {
        q = trv_queue_last(&cache->expire_queue);
        cn = trv_queue_data(q, trv_ssl_cache_node_t, queue);

        // The limit itself still counts as active: with inactive 10 and now 100, an entry last
        // used at 90 stays (10 <= 10) and one used at 89 goes.
        if (now - cn->accessed <= cache->inactive) {
            return;
        }

        trv_ssl_cache_node_free(cache, cn);
    }
}

void *
trv_ssl_cache_connection_fetch(trv_ssl_cache_t *cache, trv_pool_t *pool,
                               trv_uint_t index, char **err, trv_str_t *path,
                               void *data)
{
    // Run-time fetch. A hit may be rechecked against its source, a miss is loaded and stored, and
    // both end at the found label, which marks the entry as the most recently used.
    void *value;
    time_t now, mtime;
    uint32_t hash;
    trv_uint_t invalidate;
    trv_file_uniq_t uniq;
    trv_queue_t *q;
    trv_ssl_cache_key_t id;
    trv_ssl_cache_type_t *type;
    trv_ssl_cache_node_t *cn;

    invalidate = index & TRV_SSL_CACHE_INVALIDATE;
    index &= ~TRV_SSL_CACHE_INVALIDATE;

    if (trv_ssl_cache_init_key(pool, index, path, &id) != TRV_OK) {
        return NULL;
    }

    type = &trv_ssl_cache_types[index];

    // Without a cache the fresh object goes straight to the caller, who then holds the only
    // reference.
    if (cache == NULL) {
        return type->create(&id, err, &data);
    }

    now = trv_time();
    hash = trv_murmur_hash2(id.data, id.len);

    cn = trv_ssl_cache_lookup(cache, type, &id, hash);

    if (cn != NULL) {
        // Unlinked first, because each way on either puts the node back at the head or frees it.
        trv_queue_remove(&cn->queue);

        // With valid 60 and created 100, fetches up to time 160 use the object unchecked, and the
        // one at 161 looks at the source again. Inline data is exempt, since its name is its
        // content.
        if (id.type != TRV_SSL_CACHE_DATA &&
            (invalidate || now - cn->created > cache->valid)) {
            mtime = 0;
            uniq = 0;

            if (id.type == TRV_SSL_CACHE_PATH) {
                (void) trv_ssl_cache_file_id(&id, &mtime, &uniq);
            }

            // An unchanged file only starts a new validity period, which saves parsing it. An
            // invalidating fetch skips this and always loads, and so do engine and store keys,
            // which have no stamp.
            if (id.type == TRV_SSL_CACHE_PATH && !invalidate &&
                mtime == cn->mtime && uniq == cn->uniq) {
                cn->created = now;

            } else {
                cn->mtime = mtime;
                cn->uniq = uniq;

                // The old object is given up before the new one is loaded, so a source that has
                // gone bad yields an error and not outdated content.
                type->free(cn->value);

                value = type->create(&id, err, &data);

                // The node holds no object now, or one that must not be kept, so it leaves the
                // tree and the count by hand. trv_ssl_cache_node_free() would not do here, as it
                // would free the value that was already released.
                if (value == NULL || data == TRV_SSL_CACHE_DISABLED) {
                    trv_rbtree_delete(&cache->rbtree, &cn->node);
                    cache->current--;
                    trv_free(cn);
                    return value;
                }

                cn->value = value;
                cn->created = now;
            }
        }

        goto found;
    }

    value = type->create(&id, err, &data);

    // Nothing has been linked yet, so a failed load or a key with a pass phrase leaves the cache
    // as it was.
    if (value == NULL || data == TRV_SSL_CACHE_DISABLED) {
        return value;
    }

    // Heap memory, because the entry outlives the pool of the connection that caused the load.
    cn = (trv_ssl_cache_node_t *) trv_alloc(
        sizeof(trv_ssl_cache_node_t) + id.len + 1, pool->log);
    if (cn == NULL) {
        type->free(value);
        return NULL;
    }

    cn->node.key = hash;
    cn->id.type = id.type;
    cn->id.len = id.len;
    cn->id.data = (u_char *) (cn + 1);
    *trv_cpymem(cn->id.data, id.data, id.len) = '\0';
    cn->type = type;
    cn->value = value;
    cn->created = now;
    // Zeros stand for an unknown stamp and remain if the file cannot be examined. They differ from
    // a real stamp later, so the next check loads the file again.
    cn->mtime = 0;
    cn->uniq = 0;

    if (id.type == TRV_SSL_CACHE_PATH) {
        (void) trv_ssl_cache_file_id(&id, &cn->mtime, &cn->uniq);
    }

    // Every stored miss clears up to two idle entries, so the cache shrinks over time without a
    // timer.
    trv_ssl_cache_expire(cache, 2, now);

    // When idle entries did not make room, the least recently used one goes, however recent it is.
    // With max 2 and current 2, the eviction leaves 1 and the insertion below brings it back to 2.
    if (cache->current >= cache->max &&
        !trv_queue_empty(&cache->expire_queue)) {
        q = trv_queue_last(&cache->expire_queue);
        trv_ssl_cache_node_free(cache,
                                trv_queue_data(q, trv_ssl_cache_node_t, queue));
        trv_ssl_cache_expire(cache, 2, now);
    }

    trv_rbtree_insert(&cache->rbtree, &cn->node);

    cache->current++;

found:

    cn->accessed = now;

    trv_queue_insert_head(&cache->expire_queue, &cn->queue);

    // The node keeps its reference, and the caller's own lets the object outlive a later eviction.
    return type->ref(err, cn->value);
}

trv_ssl_cache_t *
trv_ssl_cache_init(trv_pool_t *pool, trv_uint_t max, time_t valid,
                   time_t inactive)
{
    trv_ssl_cache_t *cache;
    trv_pool_cleanup_t *cln;

    cache = (trv_ssl_cache_t *) trv_pcalloc(pool, sizeof(trv_ssl_cache_t));
    if (cache == NULL) {
        return NULL;
    }

    cache->max = max;
    cache->valid = valid;
    cache->inactive = inactive;

    // The tree keeps the address of the sentinel inside the cache, so the cache must not be moved
    // after this.
    trv_rbtree_init(&cache->rbtree, &cache->sentinel,
                    trv_ssl_cache_node_insert);

    trv_queue_init(&cache->expire_queue);

    // Without a cleanup handler the OpenSSL objects would never be released, so a failure here
    // gives up the cache. Its memory stays with the pool.
    cln = trv_pool_cleanup_add(pool, 0);
    if (cln == NULL) {
        return NULL;
    }

    cln->handler = trv_ssl_cache_cleanup;
    cln->data = cache;

    return cache;
}

static void
trv_ssl_cache_cleanup(void *data)
{
    // Runs when the pool that holds the cache is destroyed, for both forms of cache. It drops the
    // cache's reference to each object, after which OpenSSL frees those that nobody else holds.
    trv_ssl_cache_t *cache = (trv_ssl_cache_t *) data;
    trv_rbtree_node_t *node, *next;
    trv_ssl_cache_node_t *cn;

    if (cache->rbtree.root != cache->rbtree.sentinel) {
        node = trv_rbtree_min(cache->rbtree.root, cache->rbtree.sentinel);

        while (node != NULL) {
            // The successor is found through the links of node, so it has to be read before the
            // node is deleted and perhaps freed.
            next = trv_rbtree_next(&cache->rbtree, node);
            cn = (trv_ssl_cache_node_t *) node;

            cn->type->free(cn->value);
            trv_rbtree_delete(&cache->rbtree, node);

            if (cache->max) {
                /* run-time nodes come from the heap */
                if (cn->queue.prev != &cn->queue) {
                    trv_queue_remove(&cn->queue);
                }

                cache->current--;
                trv_free(cn);
            }

            node = next;
        }
    }

    // A count above zero with an empty tree means that some path changed one without the other.
    if (cache->current) {
        trv_log_error(TRV_LOG_ALERT, trv_cycle->log, 0,
                      "%ui items still left in ssl cache", cache->current);
    }

    if (!trv_queue_empty(&cache->expire_queue)) {
        trv_log_error(TRV_LOG_ALERT, trv_cycle->log, 0,
                      "queue still is not empty in ssl cache");
    }
}

/* ---- sources and creators ---- */

static BIO *
trv_ssl_cache_create_bio(trv_ssl_cache_key_t *id, char **err)
{
    BIO *bio;

    if (id->type == TRV_SSL_CACHE_DATA) {
        // Skips the 5 bytes of "data:". A memory BIO reads the given bytes in place, so the key's
        // data must stay valid until the BIO is freed.
        bio = BIO_new_mem_buf(id->data + 5, id->len - 5);
        if (bio == NULL) {
            *err = (char *) "BIO_new_mem_buf() failed";
        }

        return bio;
    }

    bio = trv_ssl_bio_new_file(id->data);
    if (bio == NULL) {
        *err = (char *) "BIO_new_file() failed";
    }

    return bio;
}

/* the input ended as PEM input ends: no further start line */
static trv_uint_t
trv_ssl_cache_pem_end(void)
{
    // The last error is the one from the read that has just failed. Running out of PEM blocks
    // gives this reason, while a damaged block gives another, so a broken entry is not mistaken
    // for the end of the input.
    u_long n = ERR_peek_last_error();

    return ERR_GET_LIB(n) == ERR_LIB_PEM &&
           ERR_GET_REASON(n) == PEM_R_NO_START_LINE;
}

static void *
trv_ssl_cache_cert_create(trv_ssl_cache_key_t *id, char **err, void *data)
{
    BIO *bio;
    X509 *x509;
    STACK_OF(X509) * chain;

    (void) data;

    chain = sk_X509_new_null();
    if (chain == NULL) {
        *err = (char *) "sk_X509_new_null() failed";
        return NULL;
    }

    bio = trv_ssl_cache_create_bio(id, err);
    if (bio == NULL) {
        sk_X509_free(chain);
        return NULL;
    }

    // The first certificate is mandatory and may carry OpenSSL's auxiliary trust data; the ones
    // after it are read as plain certificates. The result is a stack with the first certificate at
    // index 0 and the rest in file order.
    x509 = PEM_read_bio_X509_AUX(bio, NULL, NULL, NULL);
    if (x509 == NULL) {
        *err = (char *) "PEM_read_bio_X509_AUX() failed";
        BIO_free(bio);
        sk_X509_free(chain);
        return NULL;
    }

    // A successful push gives the certificate to the stack. Until then it has to be freed
    // separately, as the failure branch does.
    if (sk_X509_push(chain, x509) == 0) {
        *err = (char *) "sk_X509_push() failed";
        X509_free(x509);
        BIO_free(bio);
        sk_X509_free(chain);
        return NULL;
    }

    for (;;) {
        x509 = PEM_read_bio_X509(bio, NULL, NULL, NULL);

        if (x509 == NULL) {
            // Reading until nothing is left always ends in an error. The expected one is cleared,
            // so that it is not reported later as the failure of some other call.
            if (trv_ssl_cache_pem_end()) {
                ERR_clear_error();
                break;
            }

            *err = (char *) "PEM_read_bio_X509() failed";
            BIO_free(bio);
            sk_X509_pop_free(chain, X509_free);
            return NULL;
        }

        if (sk_X509_push(chain, x509) == 0) {
            *err = (char *) "sk_X509_push() failed";
            X509_free(x509);
            BIO_free(bio);
            sk_X509_pop_free(chain, X509_free);
            return NULL;
        }
    }

    BIO_free(bio);

    return chain;
}

static void
trv_ssl_cache_cert_free(void *data)
{
    sk_X509_pop_free((STACK_OF(X509) *) data, X509_free);
}

static void *
trv_ssl_cache_cert_ref(char **err, void *data)
{
    int n, i;
    STACK_OF(X509) * chain;

    // Duplicates the stack but not the certificates: the new stack holds the same pointers. The
    // caller can therefore push or remove elements without changing the cached list.
    chain = sk_X509_dup((STACK_OF(X509) *) data);
    if (chain == NULL) {
        *err = (char *) "sk_X509_dup() failed";
        return NULL;
    }

    n = sk_X509_num(chain);

    // Each element needs a count of its own, because the free function drops one per certificate.
    // Without this, releasing the copy would destroy certificates that the cache still uses.
    for (i = 0; i < n; i++) {
        X509_up_ref(sk_X509_value(chain, i));
    }

    return chain;
}

static void *
trv_ssl_cache_ca_create(trv_ssl_cache_key_t *id, char **err, void *data)
{
    BIO *bio;
    X509 *x509;
    trv_uint_t n;
    STACK_OF(X509) * chain;

    (void) data;

    chain = sk_X509_new_null();
    if (chain == NULL) {
        *err = (char *) "sk_X509_new_null() failed";
        return NULL;
    }

    bio = trv_ssl_cache_create_bio(id, err);
    if (bio == NULL) {
        sk_X509_free(chain);
        return NULL;
    }

    for (n = 0;; n++) {
        x509 = PEM_read_bio_X509_AUX(bio, NULL, NULL, NULL);

        if (x509 == NULL) {
            // n counts the certificates read so far, so the normal end is accepted only after at
            // least one. With two in the file, the third read fails with n at 2 and the loop
            // stops; an empty file fails with n at 0 and is an error.
            if (n && trv_ssl_cache_pem_end()) {
                ERR_clear_error();
                break;
            }

            *err = (char *) "PEM_read_bio_X509_AUX() failed";
            BIO_free(bio);
            sk_X509_pop_free(chain, X509_free);
            return NULL;
        }

        if (sk_X509_push(chain, x509) == 0) {
            *err = (char *) "sk_X509_push() failed";
            X509_free(x509);
            BIO_free(bio);
            sk_X509_pop_free(chain, X509_free);
            return NULL;
        }
    }

    BIO_free(bio);

    return chain;
}

static void *
trv_ssl_cache_crl_create(trv_ssl_cache_key_t *id, char **err, void *data)
{
    BIO *bio;
    X509_CRL *x509;
    trv_uint_t n;
    STACK_OF(X509_CRL) * chain;

    (void) data;

    chain = sk_X509_CRL_new_null();
    if (chain == NULL) {
        *err = (char *) "sk_X509_CRL_new_null() failed";
        return NULL;
    }

    bio = trv_ssl_cache_create_bio(id, err);
    if (bio == NULL) {
        sk_X509_CRL_free(chain);
        return NULL;
    }

    for (n = 0;; n++) {
        x509 = PEM_read_bio_X509_CRL(bio, NULL, NULL, NULL);

        if (x509 == NULL) {
            // Follows the rule for CA lists: an input without a single CRL is an error, not an
            // empty list.
            if (n && trv_ssl_cache_pem_end()) {
                ERR_clear_error();
                break;
            }

            *err = (char *) "PEM_read_bio_X509_CRL() failed";
            BIO_free(bio);
            sk_X509_CRL_pop_free(chain, X509_CRL_free);
            return NULL;
        }

        if (sk_X509_CRL_push(chain, x509) == 0) {
            *err = (char *) "sk_X509_CRL_push() failed";
            X509_CRL_free(x509);
            BIO_free(bio);
            sk_X509_CRL_pop_free(chain, X509_CRL_free);
            return NULL;
        }
    }

    BIO_free(bio);

    return chain;
}

static void
trv_ssl_cache_crl_free(void *data)
{
    sk_X509_CRL_pop_free((STACK_OF(X509_CRL) *) data, X509_CRL_free);
}

static void *
trv_ssl_cache_crl_ref(char **err, void *data)
{
    int n, i;
    STACK_OF(X509_CRL) * chain;

    // Shallow like the certificate version, so the loop below has to add one reference for each
    // CRL.
    chain = sk_X509_CRL_dup((STACK_OF(X509_CRL) *) data);
    if (chain == NULL) {
        *err = (char *) "sk_X509_CRL_dup() failed";
        return NULL;
    }

    n = sk_X509_CRL_num(chain);

    for (i = 0; i < n; i++) {
        X509_CRL_up_ref(sk_X509_CRL_value(chain, i));
    }

    return chain;
}

static int
trv_ssl_cache_ui_read(UI *ui, UI_STRING *uis)
{
    trv_ssl_cache_pwd_t *pwd;

    switch (UI_get_string_type(uis)) {
    case UIT_PROMPT:
    case UIT_VERIFY:
        pwd = (trv_ssl_cache_pwd_t *) UI_get0_user_data(ui);

        // Only the phrase set by the loader can be given, and it is marked as used so that the key
        // is not cached. UI_set_result_ex() returns 0 on success while a reader must return 1,
        // hence the comparison.
        if (pwd && pwd->pwd && pwd->pwd->len) {
            pwd->encrypted = 1;
            return UI_set_result_ex(ui, uis, (char *) pwd->pwd->data,
                                    (int) pwd->pwd->len) == 0;
        }

        return 0;
    default:
        return 1;
    }
}

static EVP_PKEY *
trv_ssl_cache_store_load(trv_ssl_cache_key_t *id, char **err,
                         trv_array_t *passwords, trv_ssl_cache_pwd_t *cb_data)
{
    UI_METHOD *method;
    EVP_PKEY *pkey;
    OSSL_STORE_CTX *store;
    OSSL_STORE_INFO *info;
    u_char *uri;

    // Drops the 6 bytes of "store:" and adds one for the NUL: the 16-byte name "store:file:k.pem"
    // needs 16 - 6 + 1 = 11 bytes.
    uri = (u_char *) OPENSSL_malloc(id->len - 6 + 1);
    if (uri == NULL) {
        *err = (char *) "OSSL_STORE_open() failed";
        return NULL;
    }

    *trv_cpymem(uri, id->data + 6, id->len - 6) = '\0';

    method = NULL;

    if (passwords && passwords->nelts) {
        /* the store asks through a user interface: answer with phrase one */
        method = UI_create_method("trv pass phrase");
        if (method) {
            UI_method_set_reader(method, trv_ssl_cache_ui_read);
        }

        cb_data->pwd = (trv_str_t *) passwords->elts;
    }

    // cb_data goes along as the user data that trv_ssl_cache_ui_read() gets back, so it must stay
    // valid until the store is closed.
    store = OSSL_STORE_open((char *) uri, method, cb_data, NULL, NULL);

    OPENSSL_free(uri);

    if (store == NULL) {
        *err = (char *) "OSSL_STORE_open() failed";
        if (method) {
            UI_destroy_method(method);
        }
        return NULL;
    }

    pkey = NULL;

    while (pkey == NULL && !OSSL_STORE_eof(store)) {
        info = OSSL_STORE_load(store);

        // A NULL can mean an entry that failed to load as well as the end, so the loop condition
        // decides whether to go on. Entries that are not private keys are skipped, and the first
        // key found ends the search.
        if (info == NULL) {
            continue;
        }

        if (OSSL_STORE_INFO_get_type(info) == OSSL_STORE_INFO_PKEY) {
            // get1 returns a reference of its own, so the key survives the release of info below.
            pkey = OSSL_STORE_INFO_get1_PKEY(info);
        }

        OSSL_STORE_INFO_free(info);
    }

    OSSL_STORE_close(store);

    // The method is destroyed only after the store is closed, because the store may ask for a
    // phrase through it until then.
    if (method) {
        UI_destroy_method(method);
    }

    if (pkey == NULL) {
        *err = (char *) "OSSL_STORE_load() failed";
    }

    return pkey;
}

static void *
trv_ssl_cache_pkey_create(trv_ssl_cache_key_t *id, char **err, void *data)
{
    // Loads a private key from an engine, a store or PEM input, depending on the source in the
    // key. The PEM branch tries the configured pass phrases in turn. The store and PEM branches
    // report a used phrase through *passwords, on failure as well as on success.
    BIO *bio;
    EVP_PKEY *pkey;
    trv_str_t *pwd;
    trv_uint_t tries;
    trv_array_t **passwords = (trv_array_t **) data;
    pem_password_cb *cb;
    trv_ssl_cache_pwd_t cb_data;

    trv_memzero(&cb_data, sizeof(trv_ssl_cache_pwd_t));

    if (id->type == TRV_SSL_CACHE_ENGINE) {
        u_char *p, *last, *engine_id;
        ENGINE *engine;

        // The name has the form engine:id:key. For "engine:abc:k1" p stands at offset 7 and the
        // next colon at 10, which gives an id of 3 bytes and a key name starting at 11. The key
        // name may contain further colons, since only the first one is searched for.
        p = id->data + 7;
        last = id->data + id->len;

        last = trv_strlchr(p, last, ':');
        if (last == NULL) {
            *err = (char *) "invalid syntax";
            return NULL;
        }

        engine_id = (u_char *) OPENSSL_malloc(last - p + 1);
        if (engine_id == NULL) {
            *err = (char *) "ENGINE_by_id() failed";
            return NULL;
        }

        *trv_cpymem(engine_id, p, last - p) = '\0';

        engine = ENGINE_by_id((char *) engine_id);

        OPENSSL_free(engine_id);

        if (engine == NULL) {
            *err = (char *) "ENGINE_by_id() failed";
            return NULL;
        }

        /* the key id runs to the end of the (NUL-terminated) name */
        pkey = ENGINE_load_private_key(engine, (char *) last + 1, 0, 0);

        if (pkey == NULL) {
            *err = (char *) "ENGINE_load_private_key() failed";
            ENGINE_free(engine);
            return NULL;
        }

        ENGINE_free(engine);

        return pkey;
    }

    if (id->type == TRV_SSL_CACHE_STORE) {
        pkey = trv_ssl_cache_store_load(id, err, *passwords, &cb_data);

        // Tells the fetch function that a phrase was used. The flag is read after the load because
        // the store asks only when it meets encrypted data.
        if (cb_data.encrypted) {
            *passwords = TRV_SSL_CACHE_DISABLED;
        }

        return pkey;
    }

    bio = trv_ssl_cache_create_bio(id, err);
    if (bio == NULL) {
        return NULL;
    }

    if (*passwords && (*passwords)->nelts) {
        pwd = (trv_str_t *) (*passwords)->elts;
        // One attempt for each phrase; without phrases the single attempt is final.
        tries = (*passwords)->nelts;
        cb = trv_ssl_cache_pkey_password_callback;

    } else {
        pwd = NULL;
        tries = 1;
        cb = NULL;
    }

    for (;;) {
        cb_data.pwd = pwd;

        pkey = PEM_read_bio_PrivateKey(bio, NULL, cb, &cb_data);

        if (pkey != NULL) {
            break;
        }

        // Each failure counts as a wrong phrase, whatever its cause. With three phrases tries goes
        // 3, 2, 1, 0, so two failures lead to another attempt and the third ends the loop.
        if (--tries) {
            // The failed attempt has left errors queued and the BIO somewhere inside the input.
            // Both are reset so that the next phrase starts from the first byte with an empty
            // queue.
            ERR_clear_error();
            (void) BIO_reset(bio);
            pwd++;
            continue;
        }

        *err = (char *) "PEM_read_bio_PrivateKey() failed";
        BIO_free(bio);

        // encrypted is never reset between attempts, so one request for a phrase is enough to set
        // the mark.
        if (cb_data.encrypted) {
            *passwords = TRV_SSL_CACHE_DISABLED;
        }

        return NULL;
    }

    BIO_free(bio);

    if (cb_data.encrypted) {
        *passwords = TRV_SSL_CACHE_DISABLED;
    }

    return pkey;
}

static int
trv_ssl_cache_pkey_password_callback(char *buf, int size, int rwflag,
                                     void *userdata)
{
    trv_ssl_cache_pwd_t *data = (trv_ssl_cache_pwd_t *) userdata;
    trv_str_t *pwd = data->pwd;

    // A nonzero rwflag asks for a phrase to encrypt with. Keys are only read here, so such a call
    // is refused with length 0.
    if (rwflag) {
        trv_log_error(TRV_LOG_ALERT, trv_cycle->log, 0,
                      "trv_ssl_cache_pkey_password_callback() is called "
                      "for encryption");
        return 0;
    }

    // Set before the phrase is looked at, because being asked at all already shows that the key is
    // encrypted.
    data->encrypted = 1;

    if (pwd == NULL) {
        return 0;
    }

    // size is the room in buf. A longer phrase is cut to it and logged: with size 1024, a phrase
    // of 1030 bytes gives its first 1024.
    if (pwd->len > (size_t) size) {
        trv_log_error(TRV_LOG_ERR, trv_cycle->log, 0,
                      "password is truncated to %d bytes", size);

    } else {
        size = (int) pwd->len;
    }

    if (size > 0) {
        trv_memcpy(buf, pwd->data, size);
    }

    // OpenSSL takes the length from the return value, so buf gets no terminating NUL.
    return size;
}

static void
trv_ssl_cache_pkey_free(void *data)
{
    EVP_PKEY_free((EVP_PKEY *) data);
}

static void *
trv_ssl_cache_pkey_ref(char **err, void *data)
{
    EVP_PKEY *pkey = (EVP_PKEY *) data;

    (void) err;

    // Unlike the stacks, a key is not duplicated: the caller gets the same object with a higher
    // count. A change made to it would show for every other holder.
    EVP_PKEY_up_ref(pkey);

    return data;
}

/* ---- the module ---- */

static void *
trv_openssl_cache_create_conf(trv_cycle_t *cycle)
{
    trv_ssl_cache_t *cache;
    trv_pool_cleanup_t *cln;

    // The zeroed memory leaves max at 0, and that is what marks this as a configuration cache with
    // pool nodes and no expiry.
    cache =
        (trv_ssl_cache_t *) trv_pcalloc(cycle->pool, sizeof(trv_ssl_cache_t));
    if (cache == NULL) {
        return NULL;
    }

    // Unset is kept distinct from off, so that trv_openssl_cache_init_conf() can supply the
    // default only where the directive was absent.
    cache->inheritable = TRV_CONF_UNSET;

    trv_rbtree_init(&cache->rbtree, &cache->sentinel,
                    trv_ssl_cache_node_insert);

    trv_queue_init(&cache->expire_queue);

    cln = trv_pool_cleanup_add(cycle->pool, 0);
    if (cln == NULL) {
        return NULL;
    }

    cln->handler = trv_ssl_cache_cleanup;
    cln->data = cache;

    return cache;
}

static char *
trv_openssl_cache_init_conf(trv_cycle_t *cycle, void *conf)
{
    trv_ssl_cache_t *cache = (trv_ssl_cache_t *) conf;

    (void) cycle;

    // Inheritance is on by default.
    trv_conf_init_value(cache->inheritable, 1);

    return TRV_CONF_OK;
}

static trv_int_t
trv_openssl_cache_init_worker(trv_cycle_t *cycle)
{
    (void) cycle;

    // The default UI method is global to the process, so it is replaced only in workers; other
    // kinds of process keep the normal one.
    if (trv_process != TRV_PROCESS_WORKER) {
        return TRV_OK;
    }

    /* a worker never prompts for a pass phrase */
    UI_set_default_method(UI_null());

    return TRV_OK;
}
