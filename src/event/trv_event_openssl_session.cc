/*
 * Lets a client resume a TLS session with whichever worker it reaches, from a serialised session
 * in shared memory or from a ticket. Setup hashes the configuration into the session id context,
 * installs the cache callbacks and then the ticket callback, whose setup looks for the zone that
 * the cache step attached to the SSL_CTX. During handshakes OpenSSL calls back in: sessions pass
 * through a process-wide buffer into zone entries that are linked both in a red-black tree, for
 * lookup, and in a queue in order of insertion, for expiry. Ticket keys are used from a
 * per-process array refreshed from the zone, whose mutex guards the tree, the queue and the shared
 * keys.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_openssl.h"

/*
 * Server-side resumption: the session id context, the session cache in a
 * shared zone that every worker sees, and session ticket keys, read from
 * files or drawn at random and rotated through the same zone.
 */

static int trv_ssl_new_session(SSL *ssl_conn, SSL_SESSION *sess);
static SSL_SESSION *trv_ssl_get_cached_session(SSL *ssl_conn, const u_char *id,
                                               int len, int *copy);
static void trv_ssl_remove_session(SSL_CTX *ssl, SSL_SESSION *sess);
static void trv_ssl_expire_sessions(trv_ssl_session_cache_t *cache,
                                    trv_slab_pool_t *shpool, trv_uint_t n);
static int trv_ssl_ticket_key_callback(SSL *ssl_conn, unsigned char *name,
                                       unsigned char *iv, EVP_CIPHER_CTX *ectx,
                                       HMAC_CTX *hctx, int enc);
static trv_int_t trv_ssl_rotate_ticket_keys(SSL_CTX *ssl_ctx, trv_log_t *log);
static void trv_ssl_ticket_keys_cleanup(void *data);

extern "C" {
// Scratch space for one serialised session at a time, one copy per process. A serialised session
// contains the master secret, so the functions here wipe the buffer as soon as they have copied or
// parsed it.
u_char trv_ssl_session_buffer[TRV_SSL_MAX_SESSION_SIZE];
}

/* ---- the session id context ---- */

trv_int_t
trv_ssl_session_id_context(trv_ssl_t *ssl, trv_str_t *sess_ctx,
                           trv_array_t *certificates)
{
    // Builds one SHA-1 over the caller's name, the certificates, the client CA list, the verify
    // settings and the trust store. OpenSSL refuses to resume a session whose stored context
    // differs from the current one. The hash reflects the SSL_CTX as it is at this moment, so
    // certificates, CAs, CRLs and verify settings have to be in place before the call.
    int n, i;
    int verify[2];
    X509 *cert;
    X509_NAME *name;
    X509_OBJECT *object;
    STACK_OF(X509_OBJECT) * objects;
    trv_str_t *certs;
    trv_uint_t k;
    EVP_MD_CTX *md;
    unsigned int len;
    STACK_OF(X509_NAME) * list;
    u_char buf[EVP_MAX_MD_SIZE];

    md = EVP_MD_CTX_new();
    if (md == NULL) {
        return TRV_ERROR;
    }

    if (EVP_DigestInit_ex(md, EVP_sha1(), NULL) == 0) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0, "EVP_DigestInit_ex() failed");
        goto failed;
    }

    if (EVP_DigestUpdate(md, sess_ctx->data, sess_ctx->len) == 0) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0, "EVP_DigestUpdate() failed");
        goto failed;
    }

    if (ssl->certs.nelts) {
        for (k = 0; k < ssl->certs.nelts; k++) {
            cert = ((X509 **) ssl->certs.elts)[k];

            if (X509_digest(cert, EVP_sha1(), buf, &len) == 0) {
                trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                              "X509_digest() failed");
                goto failed;
            }

            if (EVP_DigestUpdate(md, buf, len) == 0) {
                trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                              "EVP_DigestUpdate() failed");
                goto failed;
            }
        }

    } else if (certificates) {
        /* certificates loaded per connection: their names stand for them */
        certs = (trv_str_t *) certificates->elts;

        for (k = 0; k < certificates->nelts; k++) {
            if (EVP_DigestUpdate(md, certs[k].data, certs[k].len) == 0) {
                trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                              "EVP_DigestUpdate() failed");
                goto failed;
            }
        }
    }

    list = SSL_CTX_get_client_CA_list(ssl->ctx);

    if (list != NULL) {
        n = sk_X509_NAME_num(list);

        for (i = 0; i < n; i++) {
            name = sk_X509_NAME_value(list, i);

            if (X509_NAME_digest(name, EVP_sha1(), buf, &len) == 0) {
                trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                              "X509_NAME_digest() failed");
                goto failed;
            }

            if (EVP_DigestUpdate(md, buf, len) == 0) {
                trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                              "EVP_DigestUpdate() failed");
                goto failed;
            }
        }
    }

    /*
     * what decides whether a client certificate passes: a session made
     * where other CAs, other revocation lists or another depth apply must
     * not resume here with its verification result
     */

    verify[0] = SSL_CTX_get_verify_mode(ssl->ctx);
    verify[1] = SSL_CTX_get_verify_depth(ssl->ctx);

    if (EVP_DigestUpdate(md, verify, sizeof(verify)) == 0) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0, "EVP_DigestUpdate() failed");
        goto failed;
    }

    // The objects and the certificates and CRLs inside them are borrowed from the store, hence
    // nothing is freed after the loop.
    objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ssl->ctx));
    n = objects ? sk_X509_OBJECT_num(objects) : 0;

    for (i = 0; i < n; i++) {
        object = sk_X509_OBJECT_value(objects, i);

        switch (X509_OBJECT_get_type(object)) {

        case X509_LU_X509:
            if (X509_digest(X509_OBJECT_get0_X509(object), EVP_sha1(), buf,
                            &len) == 0) {
                trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                              "X509_digest() failed");
                goto failed;
            }
            break;

        case X509_LU_CRL:
            if (X509_CRL_digest(X509_OBJECT_get0_X509_CRL(object),
                                EVP_sha1(), buf, &len) == 0) {
                trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                              "X509_CRL_digest() failed");
                goto failed;
            }
            break;

        default:
            // Applies to the for loop, not the switch: falling through to the update below would
            // hash the digest left in buf by an earlier object a second time.
            continue;
        }

        if (EVP_DigestUpdate(md, buf, len) == 0) {
            trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                          "EVP_DigestUpdate() failed");
            goto failed;
        }
    }

    if (EVP_DigestFinal_ex(md, buf, &len) == 0) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "EVP_DigestFinal_ex() failed");
        goto failed;
    }

    EVP_MD_CTX_free(md);

    // The digest is 20 bytes, within the 32 that OpenSSL accepts for a session id context. The
    // copy in ssl keeps the value available beside the one set on the SSL_CTX.
    trv_memcpy(ssl->session_id_context, buf, len);
    ssl->session_id_context_len = len;

    // A failure here returns directly, because md has already been freed and the failed label
    // would free it again.
    if (SSL_CTX_set_session_id_context(ssl->ctx, buf, len) == 0) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set_session_id_context() failed");
        return TRV_ERROR;
    }

    return TRV_OK;

failed:

    EVP_MD_CTX_free(md);

    return TRV_ERROR;
}

// Picks the cache mode from builtin_session_cache: a positive value is the size of OpenSSL's own
// per-process cache, the TRV_SSL_SCACHE_* values select special modes. The shared zone can be used
// together with the built-in cache or instead of it. Call it before trv_ssl_session_ticket_keys(),
// which decides by the zone attached at the end of this function.
trv_int_t
trv_ssl_session_cache(trv_ssl_t *ssl, trv_str_t *sess_ctx,
                      trv_array_t *certificates, ssize_t builtin_session_cache,
                      trv_shm_zone_t *shm_zone, time_t timeout)
{
    long cache_mode;

    // Besides limiting sessions inside OpenSSL, this timeout is read back to set the expiry of
    // zone entries and the lifetime of shared ticket keys.
    SSL_CTX_set_timeout(ssl->ctx, (long) timeout);

    if (trv_ssl_session_id_context(ssl, sess_ctx, certificates) != TRV_OK) {
        return TRV_ERROR;
    }

    // The early returns for "off" and "none" leave the zone unattached even if one was passed in,
    // so ticket key setup then behaves as if there were no shared cache.
    if (builtin_session_cache == TRV_SSL_SCACHE_OFF) {
        SSL_CTX_set_session_cache_mode(ssl->ctx, SSL_SESS_CACHE_OFF);
        return TRV_OK;
    }

    if (builtin_session_cache == TRV_SSL_SCACHE_NONE) {
        /* ids are issued but never resumed */
        SSL_CTX_set_session_cache_mode(
            ssl->ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_AUTO_CLEAR |
                          SSL_SESS_CACHE_NO_INTERNAL_STORE);
        // The smallest real limit is 1, since OpenSSL takes a cache size of 0 to mean unlimited.
        SSL_CTX_sess_set_cache_size(ssl->ctx, 1);
        return TRV_OK;
    }

    cache_mode = SSL_SESS_CACHE_SERVER;

    // The built-in cache is switched off, for lookup and for storing, just when a zone can take
    // its place. Without a zone it stays on, with OpenSSL's default size.
    if (shm_zone && builtin_session_cache == TRV_SSL_SCACHE_NO_BUILTIN) {
        cache_mode |= SSL_SESS_CACHE_NO_INTERNAL;
    }

    SSL_CTX_set_session_cache_mode(ssl->ctx, cache_mode);

    if (builtin_session_cache > 0) {
        SSL_CTX_sess_set_cache_size(ssl->ctx, builtin_session_cache);
    }

    if (shm_zone == NULL) {
        return TRV_OK;
    }

    SSL_CTX_sess_set_new_cb(ssl->ctx, trv_ssl_new_session);
    SSL_CTX_sess_set_get_cb(ssl->ctx, trv_ssl_get_cached_session);
    SSL_CTX_sess_set_remove_cb(ssl->ctx, trv_ssl_remove_session);

    if (SSL_CTX_set_ex_data(ssl->ctx, trv_ssl_session_cache_index, shm_zone) ==
        0) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set_ex_data() failed");
        return TRV_ERROR;
    }

    return TRV_OK;
}

// Prepares the zone in one of three ways: take over the data handed in, attach to a cache already
// present in existing shared memory, or build an empty one. The first two must not reinitialise
// anything, or stored sessions and ticket keys would be lost.
trv_int_t
trv_ssl_session_cache_init(trv_shm_zone_t *shm_zone, void *data)
{
    size_t len;
    trv_slab_pool_t *shpool;
    trv_ssl_session_cache_t *cache;

    if (data) {
        shm_zone->data = data;
        return TRV_OK;
    }

    shpool = (trv_slab_pool_t *) shm_zone->shm.addr;

    if (shm_zone->shm.exists) {
        shm_zone->data = shpool->data;
        return TRV_OK;
    }

    cache = (trv_ssl_session_cache_t *) trv_slab_alloc(
        shpool, sizeof(trv_ssl_session_cache_t));
    if (cache == NULL) {
        return TRV_ERROR;
    }

    // Published through the pool as well, so that a process attaching to existing memory can find
    // the cache by the branch above.
    shpool->data = cache;
    shm_zone->data = cache;

    trv_rbtree_init(&cache->session_rbtree, &cache->sentinel,
                    trv_ssl_session_rbtree_insert_value);

    trv_queue_init(&cache->expire_queue);

    // An expiry of 0 in the first slot means that no key has been drawn yet;
    // trv_ssl_rotate_ticket_keys() fills the slots on first use.
    cache->ticket_keys[0].expire = 0;
    cache->ticket_keys[1].expire = 0;
    cache->ticket_keys[2].expire = 0;

    cache->fail_time = 0;

    // sizeof counts the terminating null: the fixed text takes 31 characters plus 1, so a zone
    // name of 5 bytes gives 37. The terminator matters because the text is later logged with %s.
    len = sizeof(" in SSL session shared cache \"\"") + shm_zone->shm.name.len;

    shpool->log_ctx = (u_char *) trv_slab_alloc(shpool, len);
    if (shpool->log_ctx == NULL) {
        return TRV_ERROR;
    }

    trv_sprintf(shpool->log_ctx, " in SSL session shared cache \"%V\"%Z",
                &shm_zone->shm.name);

    // Running out of room is an ordinary event for this cache: trv_ssl_new_session() evicts,
    // retries and writes its own warning if that does not help.
    shpool->log_nomem = 0;

    return TRV_OK;
}

/* the cache entry's session and its id go together */
static void
trv_ssl_session_free(trv_ssl_session_cache_t *cache, trv_slab_pool_t *shpool,
                     trv_ssl_sess_id_t *sess_id)
{
    // The caller must hold the zone mutex. Both links lie inside sess_id, so the entry has to
    // leave the queue and the tree before its memory is freed.
    trv_queue_remove(&sess_id->queue);
    trv_rbtree_delete(&cache->session_rbtree, &sess_id->node);

    // The slab memory will be handed out again, and the serialised session in it includes key
    // material.
    trv_explicit_memzero(sess_id->session, sess_id->len);

    trv_slab_free_locked(shpool, sess_id->session);
    trv_slab_free_locked(shpool, sess_id);
}

// Called by OpenSSL when a session has been established. Serialises it into the process buffer
// before taking the lock, then makes an entry in the zone, evicting old ones if memory is short.
// Failure to store is not an error for the connection: the client simply cannot resume from this
// cache later.
static int
trv_ssl_new_session(SSL *ssl_conn, SSL_SESSION *sess)
{
    int len;
    u_char *p, *session_id;
    size_t n;
    uint32_t hash;
    SSL_CTX *ssl_ctx;
    unsigned int session_id_length;
    trv_shm_zone_t *shm_zone;
    trv_connection_t *c;
    trv_slab_pool_t *shpool;
    trv_ssl_sess_id_t *sess_id;
    trv_ssl_session_cache_t *cache;

    // With SSL_OP_NO_TICKET set, TLS 1.3 tickets carry just a reference to server-side state, so
    // such sessions do have to be stored.
    if (SSL_version(ssl_conn) == TLS1_3_VERSION &&
        !(SSL_get_options(ssl_conn) & SSL_OP_NO_TICKET)) {
        /* resumed from tickets */
        return 0;
    }

    // With a null output pointer i2d_SSL_SESSION() returns the length without writing, which
    // allows the check against the buffer size before the real call.
    len = i2d_SSL_SESSION(sess, NULL);

    if (len <= 0 || len > TRV_SSL_MAX_SESSION_SIZE) {
        return 0;
    }

    n = (size_t) len;

    // i2d_SSL_SESSION() advances the pointer it is given past the output, hence the use of p as a
    // throwaway copy.
    p = trv_ssl_session_buffer;
    (void) i2d_SSL_SESSION(sess, &p);

    session_id = (u_char *) SSL_SESSION_get_id(sess, &session_id_length);

    // 32 bytes is the longest session id in TLS. The later copy into sess_id->id and the length
    // kept in node.data both rely on this limit.
    if (session_id_length > 32) {
        trv_explicit_memzero(trv_ssl_session_buffer, len);
        return 0;
    }

    c = (trv_connection_t *) SSL_get_ex_data(ssl_conn,
                                             trv_ssl_connection_index);

    // The new, get and ticket callbacks all go through session_ctx, so that storing, lookup and
    // ticket keys use the same zone and timeout throughout a connection.
    ssl_ctx = c->ssl->session_ctx;
    shm_zone = (trv_shm_zone_t *) SSL_CTX_get_ex_data(
        ssl_ctx, trv_ssl_session_cache_index);

    cache = (trv_ssl_session_cache_t *) shm_zone->data;
    shpool = (trv_slab_pool_t *) shm_zone->shm.addr;

    trv_shmtx_lock(&shpool->mutex);

    // Dropping up to two expired entries for each one added lets the cache shrink over time while
    // bounding the work done under the lock.
    trv_ssl_expire_sessions(cache, shpool, 2);

    sess_id = (trv_ssl_sess_id_t *) trv_slab_alloc_locked(
        shpool, sizeof(trv_ssl_sess_id_t));

    if (sess_id == NULL) {
        /* drop the oldest non-expired session and try again */
        if (!trv_queue_empty(&cache->expire_queue)) {
            trv_ssl_session_free(
                cache, shpool,
                trv_queue_data(trv_queue_last(&cache->expire_queue),
                               trv_ssl_sess_id_t, queue));
        }

        trv_ssl_expire_sessions(cache, shpool, 2);

        sess_id = (trv_ssl_sess_id_t *) trv_slab_alloc_locked(
            shpool, sizeof(trv_ssl_sess_id_t));

        if (sess_id == NULL) {
            goto failed;
        }
    }

    // The new sess_id is not linked into the queue yet, so the eviction below cannot pick it.
    p = (u_char *) trv_slab_alloc_locked(shpool, n);

    if (p == NULL) {
        if (!trv_queue_empty(&cache->expire_queue)) {
            trv_ssl_session_free(
                cache, shpool,
                trv_queue_data(trv_queue_last(&cache->expire_queue),
                               trv_ssl_sess_id_t, queue));
        }

        trv_ssl_expire_sessions(cache, shpool, 2);

        p = (u_char *) trv_slab_alloc_locked(shpool, n);

        if (p == NULL) {
            trv_slab_free_locked(shpool, sess_id);
            goto failed;
        }
    }

    trv_memcpy(p, trv_ssl_session_buffer, n);
    trv_explicit_memzero(trv_ssl_session_buffer, n);

    trv_memcpy(sess_id->id, session_id, session_id_length);

    hash = trv_crc32_short(session_id, session_id_length);

    // The tree key is a CRC32 of the id and so not unique. The node also carries the id length,
    // for example 32, which the comparisons need to tell apart ids that share a hash.
    sess_id->node.key = hash;
    sess_id->node.data = (u_char) session_id_length;
    sess_id->len = n;
    sess_id->session = p;

    // With a timeout of 300, a session stored at second 1000 gets 1300: it can be found at 1299
    // but counts as expired at 1300.
    sess_id->expire = trv_time() + SSL_CTX_get_timeout(ssl_ctx);

    // New entries go in at the head, which makes the last element the oldest; both expiry and
    // eviction take from that end.
    trv_queue_insert_head(&cache->expire_queue, &sess_id->queue);

    /*
     * The zone holds the tree, and with it the insert function of the
     * process that made it; each process's own copy of that function is
     * put back before use (executables need not load at one address).
     */
    cache->session_rbtree.insert = trv_ssl_session_rbtree_insert_value;

    trv_rbtree_insert(&cache->session_rbtree, &sess_id->node);

    trv_shmtx_unlock(&shpool->mutex);

    // 0 tells OpenSSL that no reference to sess was kept. The zone holds a serialised copy, so
    // returning 1 would leak the session.
    return 0;

failed:

    // The success path has already wiped the buffer after copying; jumps to this label come before
    // that point and leave the session in it.
    trv_explicit_memzero(trv_ssl_session_buffer, n);

    trv_shmtx_unlock(&shpool->mutex);

    // fail_time lives in the zone, so the workers together write about one warning per second
    // instead of one per failed handshake.
    if (cache->fail_time != trv_time()) {
        cache->fail_time = trv_time();
        trv_log_error(TRV_LOG_WARN, c->log, 0,
                      "could not allocate new session%s", shpool->log_ctx);
    }

    return 0;
}

// Called by OpenSSL with the id a client offers. Searches the tree by hash and then by id, and
// rebuilds a fresh SSL_SESSION from the stored bytes. Setting copy to 0 passes ownership to
// OpenSSL: it takes no extra reference, and the one made here is the one it frees. NULL means not
// found and leads to a full handshake.
static SSL_SESSION *
trv_ssl_get_cached_session(SSL *ssl_conn, const u_char *id, int len, int *copy)
{
    size_t slen;
    uint32_t hash;
    trv_int_t rc;
    const u_char *p;
    trv_shm_zone_t *shm_zone;
    trv_slab_pool_t *shpool;
    trv_rbtree_node_t *node, *sentinel;
    SSL_SESSION *sess;
    trv_ssl_sess_id_t *sess_id;
    trv_ssl_session_cache_t *cache;
    trv_connection_t *c;

    *copy = 0;

    if (len < 0 || len > 32) {
        return NULL;
    }

    c = (trv_connection_t *) SSL_get_ex_data(ssl_conn,
                                             trv_ssl_connection_index);

    hash = trv_crc32_short((u_char *) id, (size_t) len);

    shm_zone = (trv_shm_zone_t *) SSL_CTX_get_ex_data(
        c->ssl->session_ctx, trv_ssl_session_cache_index);

    cache = (trv_ssl_session_cache_t *) shm_zone->data;

    sess = NULL;

    shpool = (trv_slab_pool_t *) shm_zone->shm.addr;

    trv_shmtx_lock(&shpool->mutex);

    node = cache->session_rbtree.root;
    sentinel = cache->session_rbtree.sentinel;

    while (node != sentinel) {
        if (hash < node->key) {
            node = node->left;
            continue;
        }

        if (hash > node->key) {
            node = node->right;
            continue;
        }

        /* hash == node->key */

        sess_id = (trv_ssl_sess_id_t *) node;

        rc = trv_memn2cmp((u_char *) id, sess_id->id, (size_t) len,
                          (size_t) node->data);

        if (rc == 0) {
            if (sess_id->expire > trv_time()) {
                slen = sess_id->len;

                // The data fits, as trv_ssl_new_session() stores nothing longer than
                // TRV_SSL_MAX_SESSION_SIZE. Working on a copy allows the lock to be released
                // before parsing; after that another worker may free the entry.
                trv_memcpy(trv_ssl_session_buffer, sess_id->session, slen);

                trv_shmtx_unlock(&shpool->mutex);

                p = trv_ssl_session_buffer;
                // If parsing fails, d2i_SSL_SESSION() returns NULL, which is passed on as a miss.
                // It advances p, so the wipe below uses the buffer's own name.
                sess = d2i_SSL_SESSION(NULL, &p, (long) slen);

                trv_explicit_memzero(trv_ssl_session_buffer, slen);

                return sess;
            }

            // Found but expired: the entry is dropped now instead of waiting to reach the end of
            // the queue.
            trv_ssl_session_free(cache, shpool, sess_id);

            break;
        }

        // Same hash, different id: the direction must follow the order used in
        // trv_ssl_session_rbtree_insert_value(), or entries with colliding hashes could not be
        // found.
        node = (rc < 0) ? node->left : node->right;
    }

    trv_shmtx_unlock(&shpool->mutex);

    return NULL;
}

// Forgets a session in both OpenSSL's cache and the zone. The zone is searched explicitly so that
// the result does not depend on whether OpenSSL ran the remove callback; a search that finds no
// entry changes nothing.
void
trv_ssl_remove_cached_session(SSL_CTX *ssl, SSL_SESSION *sess)
{
    SSL_CTX_remove_session(ssl, sess);

    trv_ssl_remove_session(ssl, sess);
}

// Serves both as OpenSSL's remove callback and as a direct helper. It repeats the tree walk of the
// lookup, but removes a match whether or not it has expired.
static void
trv_ssl_remove_session(SSL_CTX *ssl, SSL_SESSION *sess)
{
    u_char *id;
    uint32_t hash;
    trv_int_t rc;
    unsigned int len;
    trv_shm_zone_t *shm_zone;
    trv_slab_pool_t *shpool;
    trv_rbtree_node_t *node, *sentinel;
    trv_ssl_sess_id_t *sess_id;
    trv_ssl_session_cache_t *cache;

    shm_zone = (trv_shm_zone_t *) SSL_CTX_get_ex_data(
        ssl, trv_ssl_session_cache_index);

    // A context may have no shared cache, since trv_ssl_remove_cached_session() calls this without
    // checking.
    if (shm_zone == NULL) {
        return;
    }

    cache = (trv_ssl_session_cache_t *) shm_zone->data;

    id = (u_char *) SSL_SESSION_get_id(sess, &len);

    hash = trv_crc32_short(id, len);

    shpool = (trv_slab_pool_t *) shm_zone->shm.addr;

    trv_shmtx_lock(&shpool->mutex);

    node = cache->session_rbtree.root;
    sentinel = cache->session_rbtree.sentinel;

    while (node != sentinel) {
        if (hash < node->key) {
            node = node->left;
            continue;
        }

        if (hash > node->key) {
            node = node->right;
            continue;
        }

        sess_id = (trv_ssl_sess_id_t *) node;

        rc = trv_memn2cmp(id, sess_id->id, len, (size_t) node->data);

        if (rc == 0) {
            trv_ssl_session_free(cache, shpool, sess_id);
            break;
        }

        node = (rc < 0) ? node->left : node->right;
    }

    trv_shmtx_unlock(&shpool->mutex);
}

// Frees at most n expired entries, starting with the oldest. The caller must hold the zone mutex.
static void
trv_ssl_expire_sessions(trv_ssl_session_cache_t *cache, trv_slab_pool_t *shpool,
                        trv_uint_t n)
{
    time_t now;
    trv_queue_t *q;
    trv_ssl_sess_id_t *sess_id;

    now = trv_time();

    while (n--) {
        if (trv_queue_empty(&cache->expire_queue)) {
            return;
        }

        q = trv_queue_last(&cache->expire_queue);

        sess_id = trv_queue_data(q, trv_ssl_sess_id_t, queue);

        // Entries are queued in order of insertion, so where one timeout applies, nothing nearer
        // the head can be due either and the scan stops.
        if (sess_id->expire > now) {
            return;
        }

        trv_ssl_session_free(cache, shpool, sess_id);
    }
}

// Finds the place for a new node, ordering by hash and then by id. The lookup and remove functions
// walk by the same order, so a change here has to be made there too. It starts by comparing with
// temp, which must therefore be a real node.
void
trv_ssl_session_rbtree_insert_value(trv_rbtree_node_t *temp,
                                    trv_rbtree_node_t *node,
                                    trv_rbtree_node_t *sentinel)
{
    trv_rbtree_node_t **p;
    trv_ssl_sess_id_t *sess_id, *sess_id_temp;

    for (;;) {
        if (node->key < temp->key) {
            p = &temp->left;

        } else if (node->key > temp->key) {
            p = &temp->right;

        } else { /* node->key == temp->key */

            sess_id = (trv_ssl_sess_id_t *) node;
            sess_id_temp = (trv_ssl_sess_id_t *) temp;

            // An equal id goes to the right, so inserting a duplicate neither fails nor replaces
            // the earlier entry; a lookup returns whichever of them it meets first.
            p = (trv_memn2cmp(sess_id->id, sess_id_temp->id,
                              (size_t) node->data, (size_t) temp->data) < 0)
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

/* ---- session tickets ---- */

trv_int_t
trv_ssl_session_ticket_keys(trv_conf_t *cf, trv_ssl_t *ssl, trv_array_t *paths)
{
    // Sets up the per-process key array and the ticket callback. Keys read from files stay fixed,
    // and the first file's key encrypts new tickets while the others serve to decrypt older ones.
    // Without files, the slots are marked shared and follow the rotation in the zone.
    u_char buf[80];
    size_t size;
    ssize_t n;
    trv_str_t *path;
    trv_file_t file;
    trv_uint_t i;
    trv_array_t *keys;
    trv_file_info_t fi;
    trv_pool_cleanup_t *cln;
    trv_ssl_ticket_key_t *key;

    // With neither key files nor a shared zone, no callback is installed and OpenSSL goes on using
    // the ticket keys it generates for the SSL_CTX.
    if (paths == NULL &&
        SSL_CTX_get_ex_data(ssl->ctx, trv_ssl_session_cache_index) == NULL) {
        return TRV_OK;
    }

    // Created at full size so that the pushes below need not move the array, which would leave a
    // stray copy of the keys behind.
    keys = trv_array_create(cf->pool, paths ? paths->nelts : 3,
                            sizeof(trv_ssl_ticket_key_t));
    if (keys == NULL) {
        return TRV_ERROR;
    }

    cln = trv_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        return TRV_ERROR;
    }

    // Registered before any key is loaded. The handler reads the element count when it runs, so
    // keys loaded before a later file fails are wiped too.
    cln->handler = trv_ssl_ticket_keys_cleanup;
    cln->data = keys;

    if (SSL_CTX_set_ex_data(ssl->ctx, trv_ssl_ticket_keys_index, keys) == 0) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set_ex_data() failed");
        return TRV_ERROR;
    }

    if (SSL_CTX_set_tlsext_ticket_key_cb(ssl->ctx,
                                         trv_ssl_ticket_key_callback) == 0) {
        trv_log_error(TRV_LOG_WARN, ssl->log, 0,
                      "vesk was built with Session Tickets support, however, "
                      "now it is linked dynamically to an OpenSSL library "
                      "which has no tlsext support, therefore Session Tickets "
                      "are not available");
        return TRV_OK;
    }

    if (paths == NULL) {
        /* shared keys, filled from the zone before their first use */

        for (i = 0; i < 3; i++) {
            key = (trv_ssl_ticket_key_t *) trv_array_push(keys);
            if (key == NULL) {
                return TRV_ERROR;
            }

            trv_memzero(key, sizeof(trv_ssl_ticket_key_t));
            key->shared = 1;
            key->expire = 0;
        }

        return TRV_OK;
    }

    path = (trv_str_t *) paths->elts;

    for (i = 0; i < paths->nelts; i++) {

        if (trv_conf_full_name(cf->cycle, &path[i], 1) != TRV_OK) {
            return TRV_ERROR;
        }

        trv_memzero(&file, sizeof(trv_file_t));
        file.name = path[i];
        file.log = cf->log;

        file.fd =
            trv_open_file(file.name.data, TRV_FILE_RDONLY, TRV_FILE_OPEN, 0);

        if (file.fd == TRV_INVALID_FILE) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, trv_errno,
                               trv_open_file_n " \"%V\" failed", &file.name);
            return TRV_ERROR;
        }

        if (trv_fd_info(file.fd, &fi) == TRV_FILE_ERROR) {
            trv_conf_log_error(TRV_LOG_CRIT, cf, trv_errno,
                               trv_fd_info_n " \"%V\" failed", &file.name);
            goto failed;
        }

        size = (size_t) trv_file_size(&fi);

        // This check also bounds the read below, as buf holds exactly 80 bytes.
        if (size != 48 && size != 80) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "\"%V\" must be 48 or 80 bytes", &file.name);
            goto failed;
        }

        n = trv_read_file(&file, buf, size, 0);

        if (n == TRV_ERROR) {
            trv_conf_log_error(TRV_LOG_CRIT, cf, trv_errno,
                               trv_read_file_n " \"%V\" failed", &file.name);
            goto failed;
        }

        // A short read would leave part of the key taken from whatever was in buf before.
        if ((size_t) n != size) {
            trv_conf_log_error(TRV_LOG_CRIT, cf, 0,
                               trv_read_file_n
                               " \"%V\" returned only %z bytes instead of %uz",
                               &file.name, n, size);
            goto failed;
        }

        key = (trv_ssl_ticket_key_t *) trv_array_push(keys);
        if (key == NULL) {
            goto failed;
        }

        trv_memzero(key, sizeof(trv_ssl_ticket_key_t));

        // Not shared, so rotation leaves these keys alone. The nonzero expire is no time here: it
        // makes the ticket callback ask for renewal when a key other than the first one matches.
        key->shared = 0;
        key->expire = 1;

        // The two formats differ in order as well as size. In 48 bytes the name is 0-15, the AES
        // key 16-31 and the HMAC key 32-47; in 80 bytes the name is 0-15, the HMAC key 16-47 and
        // the AES key 48-79. Swapping them would break tickets shared with servers that read the
        // same file.
        if (size == 48) {
            key->size = 48;
            trv_memcpy(key->name, buf, 16);
            trv_memcpy(key->aes_key, buf + 16, 16);
            trv_memcpy(key->hmac_key, buf + 32, 16);

        } else {
            key->size = 80;
            trv_memcpy(key->name, buf, 16);
            trv_memcpy(key->hmac_key, buf + 16, 32);
            trv_memcpy(key->aes_key, buf + 48, 32);
        }

        if (trv_close_file(file.fd) == 0) {
            trv_log_error(TRV_LOG_ALERT, cf->log, trv_errno,
                          trv_close_file_n " \"%V\" failed", &file.name);
        }

        trv_explicit_memzero(buf, 80);
    }

    return TRV_OK;

failed:

    if (trv_close_file(file.fd) == 0) {
        trv_log_error(TRV_LOG_ALERT, cf->log, trv_errno,
                      trv_close_file_n " \"%V\" failed", &file.name);
    }

    trv_explicit_memzero(buf, 80);

    return TRV_ERROR;
}

// Called by OpenSSL both to issue a ticket (enc is 1) and to open one. It selects the key and
// prepares the cipher and HMAC contexts; OpenSSL does the encryption and the HMAC check itself.
// Results: -1 is an error, 0 means no key matches and a full handshake follows, 1 means go on, 2
// means accept the ticket and issue a new one.
static int
trv_ssl_ticket_key_callback(SSL *ssl_conn, unsigned char *name,
                            unsigned char *iv, EVP_CIPHER_CTX *ectx,
                            HMAC_CTX *hctx, int enc)
{
    size_t size;
    SSL_CTX *ssl_ctx;
    trv_uint_t i;
    trv_array_t *keys;
    trv_connection_t *c;
    trv_ssl_ticket_key_t *key;
    const EVP_MD *digest;
    const EVP_CIPHER *cipher;

    c = (trv_connection_t *) SSL_get_ex_data(ssl_conn,
                                             trv_ssl_connection_index);

    ssl_ctx = c->ssl->session_ctx;

    // Comes before the keys are read, since it may replace the contents of the array.
    if (trv_ssl_rotate_ticket_keys(ssl_ctx, c->log) != TRV_OK) {
        return -1;
    }

    digest = EVP_sha256();

    keys =
        (trv_array_t *) SSL_CTX_get_ex_data(ssl_ctx, trv_ssl_ticket_keys_index);
    if (keys == NULL || keys->nelts == 0) {
        return -1;
    }

    key = (trv_ssl_ticket_key_t *) keys->elts;

    if (enc == 1) {
        /* encrypt session ticket */

        if (key[0].size == 48) {
            cipher = EVP_aes_128_cbc();
            size = 16;

        } else {
            cipher = EVP_aes_256_cbc();
            size = 32;
        }

        // Each ticket needs a fresh IV, as many tickets are encrypted under the same key. OpenSSL
        // writes it into the ticket, and it comes back through iv on decryption.
        if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(cipher)) != 1) {
            trv_ssl_error(TRV_LOG_ALERT, c->log, 0, "RAND_bytes() failed");
            return -1;
        }

        if (EVP_EncryptInit_ex(ectx, cipher, NULL, key[0].aes_key, iv) != 1) {
            trv_ssl_error(TRV_LOG_ALERT, c->log, 0,
                          "EVP_EncryptInit_ex() failed");
            return -1;
        }

        // The HMAC key has the same length as the AES key: 16 bytes for a 48-byte key, 32 for an
        // 80-byte one.
        if (HMAC_Init_ex(hctx, key[0].hmac_key, (int) size, digest, NULL) !=
            1) {
            trv_ssl_error(TRV_LOG_ALERT, c->log, 0, "HMAC_Init_ex() failed");
            return -1;
        }

        // The name travels in clear in the ticket and is what the decrypt branch uses to pick the
        // key.
        trv_memcpy(name, key[0].name, 16);

        return 1;
    }

    /* decrypt session ticket */

    for (i = 0; i < keys->nelts; i++) {
        if (trv_memcmp(name, key[i].name, 16) == 0) {
            goto found;
        }
    }

    return 0;

found:

    if (key[i].size == 48) {
        cipher = EVP_aes_128_cbc();
        size = 16;

    } else {
        cipher = EVP_aes_256_cbc();
        size = 32;
    }

    if (HMAC_Init_ex(hctx, key[i].hmac_key, (int) size, digest, NULL) != 1) {
        trv_ssl_error(TRV_LOG_ALERT, c->log, 0, "HMAC_Init_ex() failed");
        return -1;
    }

    if (EVP_DecryptInit_ex(ectx, cipher, NULL, key[i].aes_key, iv) != 1) {
        trv_ssl_error(TRV_LOG_ALERT, c->log, 0, "EVP_DecryptInit_ex() failed");
        return -1;
    }

    /* renew the ticket when it was made with an older key, and always in 1.3 */

    if (SSL_version(ssl_conn) == TLS1_3_VERSION) {
        return 2;
    }

    // Slot 0 is the key used for encryption, so a ticket made with it needs no replacement. A
    // match further on, such as the previous shared key in slot 1, gives 2 and moves the client to
    // the current key.
    if (i != 0 && key[i].expire) {
        return 2;
    }

    return 1;
}

// Fills key with random bytes, laid out as in an 80-byte key file. If RAND_bytes() fails the key
// is left untouched. The expire field is not set here; the caller has to do that.
static trv_int_t
trv_ssl_draw_shared_key(trv_ssl_ticket_key_t *key, trv_log_t *log)
{
    u_char buf[80];

    if (RAND_bytes(buf, 80) != 1) {
        trv_ssl_error(TRV_LOG_ALERT, log, 0, "RAND_bytes() failed");
        return TRV_ERROR;
    }

    key->shared = 1;
    key->size = 80;
    trv_memcpy(key->name, buf, 16);
    trv_memcpy(key->hmac_key, buf + 16, 32);
    trv_memcpy(key->aes_key, buf + 48, 32);

    trv_explicit_memzero(buf, 80);

    return TRV_OK;
}

// Keeps three keys in the zone: current, previous and next. Example with a timeout of 300: at 1000
// key A becomes both current and previous, expiring at 1300, and B is next. If A is still used at
// 1300, its current copy is extended to 1600. At 1301 the previous slot has run out, so A moves
// there with 1600, B becomes current with 1601 and C is drawn as next. Tickets made with A at 1300
// can thus be opened for their whole lifetime.
static trv_int_t
trv_ssl_rotate_ticket_keys(SSL_CTX *ssl_ctx, trv_log_t *log)
{
    time_t now, expire;
    trv_array_t *keys;
    trv_shm_zone_t *shm_zone;
    trv_slab_pool_t *shpool;
    trv_ssl_ticket_key_t *key;
    trv_ssl_session_cache_t *cache;

    keys =
        (trv_array_t *) SSL_CTX_get_ex_data(ssl_ctx, trv_ssl_ticket_keys_index);
    if (keys == NULL || keys->nelts == 0) {
        return TRV_OK;
    }

    key = (trv_ssl_ticket_key_t *) keys->elts;

    // File keys are not rotated; the first key's flag speaks for the whole array.
    if (!key[0].shared) {
        return TRV_OK;
    }

    now = trv_time();
    expire = now + SSL_CTX_get_timeout(ssl_ctx);

    // Checked against the process's own copy, without the lock. As expire moves on with the clock,
    // a busy process goes to the zone about once a second. A rotation by another worker is noticed
    // too: it happens after the previous key has expired, and the local copy of that key shows the
    // same expiry.
    if (key[0].expire >= expire && key[1].expire >= now) {
        return TRV_OK;
    }

    shm_zone = (trv_shm_zone_t *) SSL_CTX_get_ex_data(
        ssl_ctx, trv_ssl_session_cache_index);
    if (shm_zone == NULL) {
        return TRV_ERROR;
    }

    cache = (trv_ssl_session_cache_t *) shm_zone->data;
    shpool = (trv_slab_pool_t *) shm_zone->shm.addr;

    trv_shmtx_lock(&shpool->mutex);

    // From here on key points to the keys in the zone instead of the local array.
    key = cache->ticket_keys;

    if (key[0].expire == 0) {
        /* the zone's first use: current and next key */

        if (trv_ssl_draw_shared_key(&key[0], log) != TRV_OK) {
            trv_shmtx_unlock(&shpool->mutex);
            return TRV_ERROR;
        }

        // The copy into the next slot is needed because the rotation below follows at once, the
        // previous slot still having expiry 0, and moves the next key into the current slot.
        key[0].expire = expire;
        key[2] = key[0];
    }

    if (key[1].expire < now) {
        /* the previous key is no longer needed: rotate */

        key[1] = key[0];
        key[0] = key[2];

        if (trv_ssl_draw_shared_key(&key[2], log) != TRV_OK) {
            trv_shmtx_unlock(&shpool->mutex);
            return TRV_ERROR;
        }

        // The slot may still carry an expiry copied from the current key. A waiting key has none;
        // it gets one below once it becomes current.
        key[2].expire = 0;
    }

    // A ticket issued now may come back until expire, so the current key has to last at least that
    // long. The value is only raised, as another context using the zone may have a longer timeout.
    if (key[0].expire < expire) {
        key[0].expire = expire;
    }

    // Done under the lock so that the local copy cannot mix keys from before and after another
    // worker's rotation.
    trv_memcpy(keys->elts, cache->ticket_keys,
               2 * sizeof(trv_ssl_ticket_key_t));

    trv_shmtx_unlock(&shpool->mutex);

    return TRV_OK;
}

// Pool cleanup handler that wipes this process's copy of the ticket keys.
static void
trv_ssl_ticket_keys_cleanup(void *data)
{
    trv_array_t *keys = (trv_array_t *) data;

    trv_explicit_memzero(keys->elts,
                         keys->nelts * sizeof(trv_ssl_ticket_key_t));
}
