/*
 * Finds or opens a file by name and gives the caller its handle, size, time and kind, sharing
 * handles between requests through a cache. An entry sits in a red-black tree, searched by hash
 * and then name, and in a queue whose tail is the entry idle longest. trv_open_cached_file trusts,
 * rechecks or creates the entry and registers trv_open_file_cleanup on the request's pool to give
 * its hold back. The count of holds and the close flag together decide when a handle is closed: an
 * entry that has left the tree lives on until its count is zero.
 */
#include "trv_config.h"
#include "trv_core.h"

/*
 * Files opened for serving, directly or through a cache of handles. The
 * handle of a file opened without a cache is closed with the pool of the
 * request that asked for it; a test only queries the name and holds
 * nothing open. A cached handle stays open while its entry holds it.
 */

static void trv_open_file_close_fd(trv_fd_t fd, u_char *name, trv_log_t *log);
static void trv_open_file_free(trv_cached_open_file_t *file, trv_log_t *log);
static trv_cached_open_file_t *
trv_open_file_lookup(trv_open_file_cache_t *cache, trv_str_t *name,
                     uint32_t hash);

static void
trv_open_file_fill(trv_open_file_info_t *of, trv_file_info_t *fi)
{
    of->uniq = trv_file_uniq(fi);
    of->mtime = trv_file_mtime(fi);
    of->size = trv_file_size(fi);
    of->fs_size = trv_file_fs_size(fi);
    of->is_dir = trv_is_dir(fi);
    of->is_file = trv_is_file(fi);
    of->is_link = trv_is_link(fi);
    of->is_exec = trv_is_exec(fi);
}

/* the name query of a test: kind, size and time without a handle */
static trv_int_t
trv_open_file_query(trv_str_t *name, trv_open_file_info_t *of)
{
    trv_file_info_t fi;

    if (trv_file_info(name->data, &fi) == TRV_FILE_ERROR) {
        of->err = trv_errno;
        of->failed = trv_file_info_n;
        of->fd = TRV_INVALID_FILE;
        return TRV_ERROR;
    }

    trv_open_file_fill(of, &fi);
    // Zero stands for an unknown identity; trv_open_cached_file lets a request with uniq zero
    // match an entry of any identity.
    of->uniq = 0;

    return TRV_OK;
}

// Opens the name and describes it in the record. A valid of->fd on entry only asks for a check of
// the name first: that handle is neither closed nor reused here and stays with its entry. After a
// failure of->fd is invalid, and of->err tells the caller whether there is a system error that
// could be cached.
trv_int_t
trv_open_and_stat_file(trv_str_t *name, trv_open_file_info_t *of,
                       trv_log_t *log)
{
    trv_fd_t fd;
    trv_file_info_t fi;

    if (of->fd != TRV_INVALID_FILE) {
        /*
         * a re-check of a cached handle: the name must still be there; the
         * query gives no identity, so the name is opened anew below
         */
        if (trv_file_info(name->data, &fi) == TRV_FILE_ERROR) {
            of->err = trv_errno;
            of->failed = trv_file_info_n;
            of->fd = TRV_INVALID_FILE;
            return TRV_ERROR;
        }

        of->fd = TRV_INVALID_FILE;
    }

    // Answers for an expected directory by a query alone, without an open. If the name is
    // something else by now, the normal open below takes over.
    if (of->test_dir) {
        if (trv_file_info(name->data, &fi) == TRV_FILE_ERROR) {
            of->err = trv_errno;
            of->failed = trv_file_info_n;
            of->fd = TRV_INVALID_FILE;
            return TRV_ERROR;
        }

        if (trv_is_dir(&fi)) {
            trv_open_file_fill(of, &fi);
            of->uniq = 0;
            of->fd = TRV_INVALID_FILE;
            return TRV_OK;
        }
    }

    if (of->log) {
        fd = trv_open_file(name->data, TRV_FILE_APPEND, TRV_FILE_CREATE_OR_OPEN,
                           TRV_FILE_DEFAULT_ACCESS);

    } else {
        fd = trv_open_file(name->data, TRV_FILE_RDONLY, TRV_FILE_OPEN, 0);
    }

    if (fd == TRV_INVALID_FILE) {
        of->err = trv_errno;
        of->failed = trv_open_file_n;
        of->fd = TRV_INVALID_FILE;
        return TRV_ERROR;
    }

    if (trv_fd_info(fd, &fi) == TRV_FILE_ERROR) {
        trv_log_error(TRV_LOG_CRIT, log, trv_errno,
                      trv_fd_info_n " \"%V\" failed", name);

        if (trv_close_file(fd) == TRV_FILE_ERROR) {
            trv_log_error(TRV_LOG_ALERT, log, trv_errno,
                          trv_close_file_n " \"%V\" failed", name);
        }

        of->fd = TRV_INVALID_FILE;
        // Zero beside TRV_ERROR marks a failure that must not be cached: trv_open_cached_file then
        // fails even when of->errors is set.
        of->err = 0;
        return TRV_ERROR;
    }

    trv_open_file_fill(of, &fi);

    if (of->is_dir) {
        if (trv_close_file(fd) == TRV_FILE_ERROR) {
            trv_log_error(TRV_LOG_ALERT, log, trv_errno,
                          trv_close_file_n " \"%V\" failed", name);
        }

        of->fd = TRV_INVALID_FILE;
        return TRV_OK;
    }

    of->fd = fd;

    // Read-ahead is only a hint, so its failure is logged and the open still succeeds. A file of
    // exactly 131072 bytes goes without it, one of 131073 gets it.
    if (of->read_ahead && of->size > 128 * 1024) {
        if (trv_read_ahead(fd, of->read_ahead) == TRV_ERROR) {
            trv_log_error(TRV_LOG_ALERT, log, trv_errno,
                          trv_read_ahead_n " \"%V\" failed", name);
        }
    }

    if (of->directio <= of->size) {
        (void) trv_directio_on(fd);
        of->is_directio = 1;
    }

    return TRV_OK;
}

static trv_int_t
trv_open_file_direct(trv_str_t *name, trv_open_file_info_t *of,
                     trv_pool_t *pool)
{
    trv_pool_cleanup_t *cln;
    trv_pool_cleanup_file_t *clnf;

    if (of->test_only) {
        return trv_open_file_query(name, of);
    }

    // The cleanup record is taken before the open, so running out of memory cannot leave an open
    // handle that nobody closes. Its handler is set only once there is a handle to close.
    cln = trv_pool_cleanup_add(pool, sizeof(trv_pool_cleanup_file_t));
    if (cln == NULL) {
        return TRV_ERROR;
    }

    if (trv_open_and_stat_file(name, of, pool->log) != TRV_OK) {
        return TRV_ERROR;
    }

    if (!of->is_dir) {
        cln->handler = trv_pool_cleanup_file;
        clnf = (trv_pool_cleanup_file_t *) cln->data;

        clnf->fd = of->fd;
        clnf->name = name->data;
        clnf->log = pool->log;
    }

    return TRV_OK;
}

// Creates an empty cache in the pool and ties its teardown to that pool. Entries come from
// trv_alloc instead, so without the cleanup handler their memory and handles would outlive the
// cache. Returns NULL when memory runs out.
trv_open_file_cache_t *
trv_open_file_cache_init(trv_pool_t *pool, trv_uint_t max, time_t inactive)
{
    trv_pool_cleanup_t *cln;
    trv_open_file_cache_t *cache;

    cache = (trv_open_file_cache_t *) trv_palloc(pool,
                                                 sizeof(trv_open_file_cache_t));
    if (cache == NULL) {
        return NULL;
    }

    trv_rbtree_init(&cache->rbtree, &cache->sentinel,
                    trv_open_file_cache_rbtree_insert_value);

    trv_queue_init(&cache->expire_queue);

    cache->current = 0;
    cache->max = max;
    cache->inactive = inactive;
    cache->log = pool->log;

    cln = trv_pool_cleanup_add(pool, 0);
    if (cln == NULL) {
        return NULL;
    }

    cln->handler = trv_open_file_cache_cleanup;
    cln->data = cache;

    return cache;
}

void
trv_open_file_cache_cleanup(void *data)
{
    trv_open_file_cache_t *cache = (trv_open_file_cache_t *) data;

    trv_queue_t *q;
    trv_cached_open_file_t *file;

    for (;;) {

        if (trv_queue_empty(&cache->expire_queue)) {
            break;
        }

        q = trv_queue_last(&cache->expire_queue);

        file = trv_queue_data(q, trv_cached_open_file_t, queue);

        trv_queue_remove(q);

        trv_rbtree_delete(&cache->rbtree, &file->node);

        cache->current--;

        if (!file->err && !file->is_dir) {
            // With the count forced to zero, trv_close_cached_file closes and frees the entry now
            // instead of leaving that to its holders. Requests must have released their entries
            // before this, as their cleanups would touch freed memory.
            file->close = 1;
            file->count = 0;
            trv_close_cached_file(cache, file, 0, cache->log);

        } else {
            trv_free(file->name);
            trv_free(file);
        }
    }

    if (cache->current) {
        trv_log_error(TRV_LOG_ALERT, cache->log, 0,
                      "%ui items still left in open file cache",
                      cache->current);
    }

    if (cache->rbtree.root != cache->rbtree.sentinel) {
        trv_log_error(TRV_LOG_ALERT, cache->log, 0,
                      "rbtree still is not empty in open file cache");
    }
}

static void
trv_open_file_close_fd(trv_fd_t fd, u_char *name, trv_log_t *log)
{
    if (fd == TRV_INVALID_FILE) {
        return;
    }

    if (trv_close_file(fd) == TRV_FILE_ERROR) {
        trv_log_error(TRV_LOG_ALERT, log, trv_errno,
                      trv_close_file_n " \"%s\" failed", name);
    }
}

static void
trv_open_file_free(trv_cached_open_file_t *file, trv_log_t *log)
{
    trv_open_file_close_fd(file->fd, file->name, log);

    trv_free(file->name);
    trv_free(file);
}

// Gives back one request's hold, the counterpart of the count raised in trv_open_cached_file. The
// first call below may free the entry, so c->file must not be used after it.
void
trv_open_file_cleanup(void *data)
{
    trv_open_file_cache_cleanup_t *c = (trv_open_file_cache_cleanup_t *) data;

    c->file->count--;

    trv_close_cached_file(c->cache, c->file, c->min_uses, c->log);

    /* drop at most two idle entries */
    trv_expire_old_cached_files(c->cache, 1, c->log);
}

// Settles an entry after a hold was dropped or the entry was taken out of the cache. With close
// unset it is still in the tree and moves to the queue's head. With close set it is in neither,
// must not be linked again, and is freed once nobody holds it.
void
trv_close_cached_file(trv_open_file_cache_t *cache,
                      trv_cached_open_file_t *file, trv_uint_t min_uses,
                      trv_log_t *log)
{
    if (!file->close) {

        file->accessed = trv_time();

        trv_queue_remove(&file->queue);
        trv_queue_insert_head(&cache->expire_queue, &file->queue);

        // With min_uses 2, the first release finds uses 1 and count 0 and goes on to close the
        // handle. The next request reopens the file and raises uses to 2, so its release returns
        // here and the handle stays open.
        if (file->uses >= min_uses || file->count) {
            return;
        }
    }

    if (file->count) {
        return;
    }

    /* a rarely used entry keeps its data but gives its handle back */
    trv_open_file_close_fd(file->fd, file->name, log);
    file->fd = TRV_INVALID_FILE;

    if (!file->close) {
        return;
    }

    trv_free(file->name);
    trv_free(file);
}

/* dropping idle entries stops at an entry used within the inactive time */
static inline bool
trv_open_file_cache_oldest_in_use(trv_open_file_cache_t *cache, time_t now)
{
    trv_cached_open_file_t *file;

    if (trv_queue_empty(&cache->expire_queue)) {
        return true;
    }

    file = trv_queue_data(trv_queue_last(&cache->expire_queue),
                          trv_cached_open_file_t, queue);

    // Entries go to the queue's head whenever accessed is refreshed, so the tail is the oldest and
    // one check speaks for the whole queue. With inactive 20 and accessed 100, an entry is kept at
    // 120 and counts as idle from 121 on.
    return now - file->accessed <= cache->inactive;
}

// n is both mode and round counter. From 0, the first round drops the tail whatever its age, and
// rounds 1 and 2 drop idle entries only; from 1, just those last two rounds remain.
static __attribute__((noinline)) void
trv_expire_cached_files(trv_open_file_cache_t *cache, trv_uint_t n, time_t now,
                        trv_log_t *log)
{
    trv_queue_t *q;
    trv_cached_open_file_t *file;

    while (n < 3) {

        if (trv_queue_empty(&cache->expire_queue)) {
            return;
        }

        if (n++ != 0 && trv_open_file_cache_oldest_in_use(cache, now)) {
            return;
        }

        q = trv_queue_last(&cache->expire_queue);

        file = trv_queue_data(q, trv_cached_open_file_t, queue);

        trv_queue_remove(q);

        trv_rbtree_delete(&cache->rbtree, &file->node);

        cache->current--;

        if (!file->err && !file->is_dir) {
            // An entry still held keeps its handle: trv_close_cached_file returns early while
            // count is above zero, and the last holder's cleanup closes and frees it.
            file->close = 1;
            trv_close_cached_file(cache, file, 0, log);

        } else {
            // Entries for errors and directories have no handle and are not counted as held, so
            // they can be freed at once.
            trv_free(file->name);
            trv_free(file);
        }
    }
}

void
trv_expire_old_cached_files(trv_open_file_cache_t *cache, trv_uint_t n,
                            trv_log_t *log)
{
    time_t now;

    now = trv_time();

    /*
     * n == 0: the cache is full, drop the least recently used entry and up
     * to two more idle ones; n == 1: drop up to two idle entries, which
     * after most requests are none
     */

    if (n != 0 && trv_open_file_cache_oldest_in_use(cache, now)) {
        return;
    }

    trv_expire_cached_files(cache, n, now, log);
}

void
trv_open_file_cache_rbtree_insert_value(trv_rbtree_node_t *temp,
                                        trv_rbtree_node_t *node,
                                        trv_rbtree_node_t *sentinel)
{
    trv_rbtree_node_t **p;
    trv_cached_open_file_t *file, *file_temp;

    for (;;) {

        if (node->key < temp->key) {
            p = &temp->left;

        } else if (node->key > temp->key) {
            p = &temp->right;

        } else { /* node->key == temp->key */

            // The cast works because node is the first member of the entry. Names must be ordered
            // here as in trv_open_file_lookup, smaller to the left, or names with equal hashes
            // could not be found again.
            file = (trv_cached_open_file_t *) node;
            file_temp = (trv_cached_open_file_t *) temp;

            p = (trv_strcmp(file->name, file_temp->name) < 0) ? &temp->left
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

/*
 * The tree's key of a name.  It only spreads the names over the tree (equal
 * keys are told apart by the names themselves) and never leaves the process,
 * so a multiply-xorshift over 8-byte words serves: looked up on every request
 * it costs a fraction of a CRC's byte-by-byte table walk.
 */
static uint32_t
trv_open_file_hash(const u_char *p, size_t len)
{
    size_t n;
    uint64_t h, w;

    h = 0x9e3779b97f4a7c15ULL ^ (uint64_t) len;

    for (n = len; n >= 8; n -= 8, p += 8) {
        trv_memcpy(&w, p, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdULL;
        // A multiplication carries changes only towards the high bits, while the result is the low
        // 32, so the high half is folded down after each step.
        h ^= h >> 32;
    }

    if (n) {
        // For a length of 11 the loop takes bytes 0 to 7 and leaves n at 3, so this reads bytes 3
        // to 10. Reaching back needs at least 8 bytes in the name; shorter names are gathered byte
        // by byte.
        if (len >= 8) {
            /* the last 8 bytes, overlapping the words before */
            trv_memcpy(&w, p + n - 8, 8);

        } else {
            for (w = 0; n; n--) {
                w = (w << 8) | p[n - 1];
            }
        }

        h = (h ^ w) * 0xc4ceb9fe1a85ec53ULL;
        h ^= h >> 32;
    }

    return (uint32_t) h;
}

static trv_cached_open_file_t *
trv_open_file_lookup(trv_open_file_cache_t *cache, trv_str_t *name,
                     uint32_t hash)
{
    trv_int_t rc;
    trv_rbtree_node_t *node, *sentinel;
    trv_cached_open_file_t *file;

    node = cache->rbtree.root;
    sentinel = cache->rbtree.sentinel;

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

        file = (trv_cached_open_file_t *) node;

        /* the same name, as the usual hit, is told without a string walk */
        if (name->len == file->name_len && name->data[name->len] == '\0' &&
            trv_short_equal(name->data, file->name, name->len)) {
            return file;
        }

        rc = trv_strcmp(name->data, file->name);

        if (rc == 0) {
            return file;
        }

        node = (rc < 0) ? node->left : node->right;
    }

    return NULL;
}

/* copies what the entry knows into the caller's result */
static void
trv_open_file_from_entry(trv_open_file_info_t *of, trv_cached_open_file_t *file)
{
    of->fd = file->fd;
    of->uniq = file->uniq;
    of->mtime = file->mtime;
    of->size = file->size;
    of->fs_size = file->size;

    of->is_dir = file->is_dir;
    of->is_file = file->is_file;
    of->is_link = file->is_link;
    of->is_exec = file->is_exec;
    of->is_directio = file->is_directio;
}

static void
trv_open_file_to_entry(trv_cached_open_file_t *file, trv_open_file_info_t *of)
{
    file->uniq = of->uniq;
    file->mtime = of->mtime;
    file->size = of->size;

    file->close = 0;

    file->is_dir = of->is_dir;
    file->is_file = of->is_file;
    file->is_link = of->is_link;
    file->is_exec = of->is_exec;
    file->is_directio = of->is_directio;
}

// On TRV_OK with a file, of->fd is borrowed: the pool's cleanup releases it, so the caller must
// not close it. On TRV_ERROR, a nonzero of->err is the system error, possibly one remembered by
// the cache.
trv_int_t
trv_open_cached_file(trv_open_file_cache_t *cache, trv_str_t *name,
                     trv_open_file_info_t *of, trv_pool_t *pool)
{
    time_t now;
    uint32_t hash;
    trv_int_t rc;
    trv_pool_cleanup_t *cln;
    trv_cached_open_file_t *file;
    trv_open_file_cache_cleanup_t *ofcln;

    of->fd = TRV_INVALID_FILE;
    of->err = 0;

    if (cache == NULL) {
        return trv_open_file_direct(name, of, pool);
    }

    hash = trv_open_file_hash(name->data, name->len);

    if (of->test_only) {
        /*
         * a test never opens the file: a trusted entry answers it, anything
         * else is a plain query that leaves the cache as it is
         */
        file = trv_open_file_lookup(cache, name, hash);

        // An entry whose handle was given back cannot answer a test, but one with a handle, an
        // error or a directory can while it is young. With created 100 and valid 60 it answers up
        // to 159; at 160 the name is queried.
        if (file &&
            (file->fd != TRV_INVALID_FILE || file->err || file->is_dir) &&
            trv_time() - file->created < of->valid) {
            if (file->err) {
                of->err = file->err;
                of->failed = trv_open_file_n;
                return TRV_ERROR;
            }

            trv_open_file_from_entry(of, file);
            // A test takes no hold on the entry, so it must not hand out the shared handle.
            of->fd = TRV_INVALID_FILE;
            return TRV_OK;
        }

        return trv_open_file_query(name, of);
    }

    // Reserved before the lookup, so that no hold is taken without a record to release it.
    cln = trv_pool_cleanup_add(pool, sizeof(trv_open_file_cache_cleanup_t));
    if (cln == NULL) {
        return TRV_ERROR;
    }

    rc = TRV_OK;
    now = trv_time();

    file = trv_open_file_lookup(cache, name, hash);

    if (file) {

        file->uses++;

        // Out of the queue, the entry cannot be picked for expiry while it is worked on. The
        // update and found paths link it again at the head; on other paths it is detached or
        // freed.
        trv_queue_remove(&file->queue);

        if (file->fd == TRV_INVALID_FILE && file->err == 0 && !file->is_dir) {

            /* the handle was given back for rare use */

            if (trv_open_and_stat_file(name, of, pool->log) != TRV_OK &&
                (of->err == 0 || !of->errors)) {
                goto failed;
            }

            goto update;
        }

        if ((of->uniq == 0 || of->uniq == file->uniq) &&
            now - file->created < of->valid) {
            if (file->err == 0) {

                trv_open_file_from_entry(of, file);

                if (!file->is_dir) {
                    file->count++;
                }

            } else {
                of->err = file->err;
                of->failed = trv_open_file_n;
            }

            goto found;
        }

        /* the entry is too old to be trusted: check the name again */

        if (file->is_dir) {
            of->test_dir = 1;
        }

        // A valid handle makes trv_open_and_stat_file check the name before opening it anew. The
        // entry still owns the old handle through file->fd.
        of->fd = file->fd;
        of->uniq = file->uniq;

        rc = trv_open_and_stat_file(name, of, pool->log);

        // Only a failure with a system error can be cached, and only if the caller asked for that
        // with of->errors; other failures drop the entry.
        if (rc != TRV_OK && (of->err == 0 || !of->errors)) {
            goto failed;
        }

        if (of->is_dir) {

            // An entry for a directory or an error has no old handle, so it is overwritten in
            // place. Only entries with an open file handle go on to the count test below.
            if (file->is_dir || file->err) {
                goto update;
            }

            /* a file became a directory */

        } else if (of->err == 0) { /* a file */

            if (file->is_dir || file->err) {
                goto update;
            }

            /* the file was reopened, whether it changed or not */

        } else { /* a cacheable error */

            if (file->err || file->is_dir) {
                goto update;
            }

            /* the file went away */
        }

        if (file->count == 0) {

            trv_open_file_close_fd(file->fd, file->name, pool->log);

            goto update;
        }

        /* its holders keep the old handle; the name gets a new entry */

        trv_rbtree_delete(&cache->rbtree, &file->node);

        cache->current--;

        // Only its holders can reach the entry now. The flag keeps trv_close_cached_file from
        // linking it into the queue again and makes the last release free it.
        file->close = 1;

        goto create;
    }

    /* not found */

    rc = trv_open_and_stat_file(name, of, pool->log);

    if (rc != TRV_OK && (of->err == 0 || !of->errors)) {
        goto failed;
    }

create:

    // Room is made before the insert, so the new entry cannot be the one dropped. With max 100 and
    // current 100, the oldest goes whatever its age, and the insert brings the cache back to at
    // most 100.
    if (cache->current >= cache->max) {
        trv_expire_old_cached_files(cache, 0, pool->log);
    }

    file = (trv_cached_open_file_t *) trv_alloc(sizeof(trv_cached_open_file_t),
                                                pool->log);
    if (file == NULL) {
        goto failed;
    }

    /* an entry made for a cached error has no identity or kind to copy */
    trv_memzero(file, sizeof(trv_cached_open_file_t));

    file->name = (u_char *) trv_alloc(name->len + 1, pool->log);
    if (file->name == NULL) {
        trv_free(file);
        // The entry is not in the tree yet, so the failed path must not try to delete it.
        file = NULL;
        goto failed;
    }

    file->name_len =
        trv_cpystrn(file->name, name->data, name->len + 1) - file->name;

    file->node.key = hash;

    trv_rbtree_insert(&cache->rbtree, &file->node);

    cache->current++;

    file->uses = 1;
    file->count = 0;
    file->use_event = 0;
    file->event = NULL;

update:

    file->fd = of->fd;
    file->err = of->err;

    // A cached error has no holder and needs no cleanup. Later requests within the valid time can
    // fail from the entry alone.
    if (of->err) {
        file->close = 0;
        file->created = now;
        file->accessed = now;

        trv_queue_insert_head(&cache->expire_queue, &file->queue);

        return TRV_ERROR;
    }

    trv_open_file_to_entry(file, of);

    if (!of->is_dir) {
        file->count++;
    }

    file->created = now;

found:

    file->accessed = now;

    trv_queue_insert_head(&cache->expire_queue, &file->queue);

    if (of->err) {
        return TRV_ERROR;
    }

    if (!of->is_dir) {
        cln->handler = trv_open_file_cleanup;
        ofcln = (trv_open_file_cache_cleanup_t *) cln->data;

        ofcln->cache = cache;
        ofcln->file = file;
        ofcln->min_uses = of->min_uses;
        ofcln->log = pool->log;
    }

    return TRV_OK;

failed:

    if (file) {
        if (!file->close) {
            /* still in the tree; a found entry has also left the queue */
            trv_rbtree_delete(&cache->rbtree, &file->node);
            cache->current--;
        }

        if (file->count == 0) {
            trv_open_file_free(file, pool->log);

        } else {
            file->close = 1;
        }
    }

    // Still valid only when the file was opened but no entry could be made for it, as a failed
    // trv_open_and_stat_file leaves the field invalid.
    if (of->fd != TRV_INVALID_FILE) {
        trv_open_file_close_fd(of->fd, name->data, pool->log);
        of->fd = TRV_INVALID_FILE;
    }

    return TRV_ERROR;
}
