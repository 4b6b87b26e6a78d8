/*
 * Limits how many requests with the same key may be in progress at once. During configuration
 * limit_conn_zone binds a key to a shared zone and limit_conn attaches a zone and a maximum to a
 * level. In the preaccess phase the handler evaluates the key of each limit, then finds or creates
 * its node in the zone's red-black tree and counts the request, all under the zone's lock. A pool
 * cleanup registered for that count takes it back and frees the node at zero. A refusal first
 * returns the counts already taken, and the outcome is kept in the main request for the status
 * variable.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * limit_conn: caps the requests in progress per key.  Counts live in a
 * shared zone, so every worker sees them; a request's counts are given back
 * by pool cleanups when the request ends.
 */

#define TRV_HTTP_LIMIT_CONN_PASSED 1
// These values start at 1 because 0 in the main request means that no limit has been applied yet;
// the status variable subtracts 1 to index its table of names.
#define TRV_HTTP_LIMIT_CONN_REJECTED 2
#define TRV_HTTP_LIMIT_CONN_REJECTED_DRY_RUN 3

// Laid over the tail of a tree node, starting at the node's own color byte. color must stay the
// first field, since the tree code writes the node's colour there. The key follows in data without
// a NUL, with its length in len.
typedef struct {
    u_char color;
    u_char len;
    u_short conn;
    u_char data[1];
} trv_http_limit_conn_node_t;

// What a cleanup needs to return one count. The bare node pointer stays valid because the count it
// stands for keeps the node from being freed.
typedef struct {
    trv_shm_zone_t *shm_zone;
    trv_rbtree_node_t *node;
} trv_http_limit_conn_cleanup_t;

// Lives in the shared zone and is used by the worker processes together, so the tree is touched
// only with the zone's mutex held.
typedef struct {
    trv_rbtree_t rbtree;
    trv_rbtree_node_t sentinel;
} trv_http_limit_conn_shctx_t;

// One per zone and configuration, in ordinary memory; sh and shpool point into the shared zone and
// are set by the zone's init function.
typedef struct {
    trv_http_limit_conn_shctx_t *sh;
    trv_slab_pool_t *shpool;
    trv_http_complex_value_t key;
} trv_http_limit_conn_ctx_t;

typedef struct {
    trv_shm_zone_t *shm_zone;
    trv_uint_t conn;
} trv_http_limit_conn_limit_t;

// An unset limits array is recognised by its NULL elts, so the structure has to start out zeroed.
typedef struct {
    trv_array_t limits; /* trv_http_limit_conn_limit_t */
    trv_uint_t log_level;
    trv_uint_t status_code;
    trv_flag_t dry_run;
} trv_http_limit_conn_conf_t;

static trv_rbtree_node_t *
trv_http_limit_conn_lookup(trv_rbtree_t *rbtree, trv_str_t *key, uint32_t hash);
static void trv_http_limit_conn_cleanup_all(trv_pool_t *pool);
static void *trv_http_limit_conn_create_conf(trv_conf_t *cf);
static char *trv_http_limit_conn_merge_conf(trv_conf_t *cf, void *parent,
                                            void *child);
static trv_int_t trv_http_limit_conn_add_variables(trv_conf_t *cf);
static trv_int_t trv_http_limit_conn_init(trv_conf_t *cf);

extern "C" {
trv_int_t trv_http_limit_conn_handler(trv_http_request_t *r);
char *trv_http_limit_conn_zone(trv_conf_t *cf, trv_command_t *cmd, void *conf);
char *trv_http_limit_conn(trv_conf_t *cf, trv_command_t *cmd, void *conf);
trv_int_t trv_http_limit_conn_init_zone(trv_shm_zone_t *shm_zone, void *data);
void trv_http_limit_conn_rbtree_insert_value(trv_rbtree_node_t *temp,
                                             trv_rbtree_node_t *node,
                                             trv_rbtree_node_t *sentinel);
void trv_http_limit_conn_cleanup(void *data);
trv_int_t trv_http_limit_conn_status_variable(trv_http_request_t *r,
                                              trv_http_variable_value_t *v,
                                              uintptr_t data);
}

static trv_conf_enum_t trv_http_limit_conn_log_levels[] = {
    {trv_string("info"), TRV_LOG_INFO},
    {trv_string("notice"), TRV_LOG_NOTICE},
    {trv_string("warn"), TRV_LOG_WARN},
    {trv_string("error"), TRV_LOG_ERR},
    {trv_null_string, 0}};

// Only error statuses from 400 to 599 are accepted for refused requests.
static trv_conf_num_bounds_t trv_http_limit_conn_status_bounds = {
    trv_conf_check_num_bounds, 400, 599};

static trv_command_t trv_http_limit_conn_commands[] = {

    {trv_string("limit_conn_zone"), TRV_HTTP_MAIN_CONF | TRV_CONF_TAKE2,
     trv_http_limit_conn_zone, 0, 0, NULL},

    {trv_string("limit_conn"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE2,
     trv_http_limit_conn, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("limit_conn_log_level"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_enum_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_limit_conn_conf_t, log_level),
     &trv_http_limit_conn_log_levels},

    {trv_string("limit_conn_status"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_limit_conn_conf_t, status_code),
     &trv_http_limit_conn_status_bounds},

    {trv_string("limit_conn_dry_run"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_limit_conn_conf_t, dry_run), NULL},

    trv_null_command};

static trv_http_module_t trv_http_limit_conn_module_ctx = {
    trv_http_limit_conn_add_variables, /* preconfiguration */
    trv_http_limit_conn_init,          /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_limit_conn_create_conf, /* create location configuration */
    trv_http_limit_conn_merge_conf   /* merge location configuration */
};

extern "C" {
trv_module_t trv_http_limit_conn_module = {
    TRV_MODULE_V1,
    &trv_http_limit_conn_module_ctx, /* module context */
    trv_http_limit_conn_commands,    /* module directives */
    TRV_HTTP_MODULE,                 /* module type */
    NULL,                            /* init master */
    NULL,                            /* init module */
    NULL,                            /* init process */
    NULL,                            /* init thread */
    NULL,                            /* exit thread */
    NULL,                            /* exit process */
    NULL,                            /* exit master */
    TRV_MODULE_V1_PADDING};
}

// Marked as not cacheable because the outcome can change while the request runs: it has no value
// until a limit has been applied.
static trv_http_variable_t trv_http_limit_conn_vars[] = {

    {trv_string("limit_conn_status"), NULL, trv_http_limit_conn_status_variable,
     0, TRV_HTTP_VAR_NOCACHEABLE, 0},

    trv_http_null_variable};

// The order must follow the numbers of the status constants, PASSED first.
static trv_str_t trv_http_limit_conn_status[] = {
    trv_string("PASSED"), trv_string("REJECTED"),
    trv_string("REJECTED_DRY_RUN")};

static void *
trv_http_limit_conn_create_conf(trv_conf_t *cf)
{
    trv_http_limit_conn_conf_t *conf;

    conf = (trv_http_limit_conn_conf_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_limit_conn_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    /* limits start empty */
    conf->log_level = TRV_CONF_UNSET_UINT;
    conf->status_code = TRV_CONF_UNSET_UINT;
    conf->dry_run = TRV_CONF_UNSET;

    return conf;
}

static char *
trv_http_limit_conn_merge_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_limit_conn_conf_t *prev = (trv_http_limit_conn_conf_t *) parent;
    trv_http_limit_conn_conf_t *conf = (trv_http_limit_conn_conf_t *) child;

    // Limits are inherited only by a level that has none of its own; a single limit_conn here
    // replaces the whole outer list. The copied array header refers to the same elements as the
    // outer one.
    if (conf->limits.elts == NULL) {
        conf->limits = prev->limits;
    }

    trv_conf_merge_uint_value(conf->log_level, prev->log_level, TRV_LOG_ERR);
    trv_conf_merge_uint_value(conf->status_code, prev->status_code,
                              TRV_HTTP_SERVICE_UNAVAILABLE);
    trv_conf_merge_value(conf->dry_run, prev->dry_run, 0);

    // A level with limits marks the module as used. The postconfiguration step looks at that mark
    // and leaves the handler out if no level set it.
    if (conf->limits.nelts &&
        trv_http_module_used(cf, &trv_http_limit_conn_module) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

// Handles limit_conn_zone: compiles the key, takes the zone's name and size from the second
// argument and ties the key to the zone. The shared memory itself is set up later by the init
// function stored here.
extern "C" char *
trv_http_limit_conn_zone(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    u_char *p;
    ssize_t size;
    trv_str_t *value, name, s;
    trv_uint_t i;
    trv_shm_zone_t *shm_zone;
    trv_http_limit_conn_ctx_t *ctx;
    trv_http_compile_complex_value_t ccv;

    (void) conf;

    value = (trv_str_t *) cf->args->elts;

    ctx = (trv_http_limit_conn_ctx_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_limit_conn_ctx_t));
    if (ctx == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &ctx->key;

    if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    size = 0;
    name.len = 0;
    name.data = NULL;

    for (i = 2; i < cf->args->nelts; i++) {

        // With "zone=addr:10m" the name starts at offset 5 and the colon is at offset 9, so the
        // name is "addr" with length 4. The size text starts at offset 10 and has 13 - 10 = 3
        // bytes, "10m".
        if (trv_strncmp(value[i].data, "zone=", 5) == 0) {

            name.data = value[i].data + 5;

            p = (u_char *) trv_strchr(name.data, ':');

            if (p == NULL) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "invalid zone size \"%V\"", &value[i]);
                return (char *) TRV_CONF_ERROR;
            }

            name.len = p - name.data;

            s.data = p + 1;
            s.len = value[i].data + value[i].len - s.data;

            size = trv_parse_size(&s);

            if (size == TRV_ERROR) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "invalid zone size \"%V\"", &value[i]);
                return (char *) TRV_CONF_ERROR;
            }

            // The smallest zone accepted is eight pages, which is 32768 bytes with pages of 4096.
            if (size < (ssize_t) (8 * trv_pagesize)) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "zone \"%V\" is too small", &value[i]);
                return (char *) TRV_CONF_ERROR;
            }

            continue;
        }

        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                           &value[i]);
        return (char *) TRV_CONF_ERROR;
    }

    // Also catches "zone=:10m", where the colon was found but the name before it is empty.
    if (name.len == 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"%V\" must have \"zone\" parameter", &cmd->name);
        return (char *) TRV_CONF_ERROR;
    }

    shm_zone =
        trv_shared_memory_add(cf, &name, size, &trv_http_limit_conn_module);
    if (shm_zone == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    // Data is already there if an earlier limit_conn_zone took the same name. A zone has one key,
    // so the second is refused; ctx is pointed at the first one to show its key in the message.
    if (shm_zone->data) {
        ctx = (trv_http_limit_conn_ctx_t *) shm_zone->data;

        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "%V \"%V\" is already bound to key \"%V\"",
                           &cmd->name, &name, &ctx->key.value);
        return (char *) TRV_CONF_ERROR;
    }

    shm_zone->init = trv_http_limit_conn_init_zone;
    shm_zone->data = ctx;

    return TRV_CONF_OK;
}

// Handles limit_conn: adds one pair of zone and maximum to this level. The position in the array
// is also the order in which the handler applies the limits.
extern "C" char *
trv_http_limit_conn(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_limit_conn_conf_t *lccf = (trv_http_limit_conn_conf_t *) conf;

    trv_int_t n;
    trv_str_t *value;
    trv_uint_t i;
    trv_shm_zone_t *shm_zone;
    trv_http_limit_conn_limit_t *limit, *limits;

    (void) cmd;

    value = (trv_str_t *) cf->args->elts;

    // The size is given as 0 because this directive only refers to the zone by name;
    // limit_conn_zone is what states its size.
    shm_zone =
        trv_shared_memory_add(cf, &value[1], 0, &trv_http_limit_conn_module);
    if (shm_zone == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    limits = (trv_http_limit_conn_limit_t *) lccf->limits.elts;

    // After a first-time init the local pointer is still NULL, but nelts is then 0 and the
    // duplicate check below does not read through it.
    if (limits == NULL) {
        if (trv_array_init(&lccf->limits, cf->pool, 1,
                           sizeof(trv_http_limit_conn_limit_t)) != TRV_OK) {
            return (char *) TRV_CONF_ERROR;
        }
    }

    // Two limits on one zone at the same level would count each request twice under the same key.
    for (i = 0; i < lccf->limits.nelts; i++) {
        if (shm_zone == limits[i].shm_zone) {
            return (char *) "is duplicate";
        }
    }

    n = trv_atoi(value[2].data, value[2].len);
    // Zero cannot be a limit: the first request for a key creates the node without comparing
    // anything, so at least one is always let in.
    if (n <= 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "invalid number of connections \"%V\"", &value[2]);
        return (char *) TRV_CONF_ERROR;
    }

    // The counter in the node is a u_short. As the handler compares before it adds, a maximum of
    // 65535 keeps the counter from wrapping round.
    if (n > 65535) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "connection limit must be less 65536");
        return (char *) TRV_CONF_ERROR;
    }

    limit = (trv_http_limit_conn_limit_t *) trv_array_push(&lccf->limits);
    if (limit == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    limit->conn = n;
    limit->shm_zone = shm_zone;

    return TRV_CONF_OK;
}

// Connects the context to its shared memory. There are three cases: the zone is carried over from
// a previous configuration (data is set), the memory exists already, or it is new and the tree
// must be built.
extern "C" trv_int_t
trv_http_limit_conn_init_zone(trv_shm_zone_t *shm_zone, void *data)
{
    trv_http_limit_conn_ctx_t *octx = (trv_http_limit_conn_ctx_t *) data;

    size_t len;
    trv_http_limit_conn_ctx_t *ctx;

    ctx = (trv_http_limit_conn_ctx_t *) shm_zone->data;

    if (octx) {
        // Nodes in the zone were stored under the old key. With another key the old and new values
        // would be mixed in one tree, so the change is refused.
        if (ctx->key.value.len != octx->key.value.len ||
            trv_strncmp(ctx->key.value.data, octx->key.value.data,
                        ctx->key.value.len) != 0) {
            trv_log_error(TRV_LOG_EMERG, shm_zone->shm.log, 0,
                          "limit_conn_zone \"%V\" uses the \"%V\" key "
                          "while previously it used the \"%V\" key",
                          &shm_zone->shm.name, &ctx->key.value,
                          &octx->key.value);
            return TRV_ERROR;
        }

        // Taking over the old tree keeps the counts of requests still in progress, whose cleanups
        // will later find their nodes in it.
        ctx->sh = octx->sh;
        ctx->shpool = octx->shpool;

        return TRV_OK;
    }

    ctx->shpool = (trv_slab_pool_t *) shm_zone->shm.addr;

    if (shm_zone->shm.exists) {
        ctx->sh = (trv_http_limit_conn_shctx_t *) ctx->shpool->data;
        return TRV_OK;
    }

    ctx->sh = (trv_http_limit_conn_shctx_t *) trv_slab_alloc(
        ctx->shpool, sizeof(trv_http_limit_conn_shctx_t));
    if (ctx->sh == NULL) {
        return TRV_ERROR;
    }

    // Stored in the pool header so that whoever finds the memory already set up can get to the
    // tree, as the branch above does.
    ctx->shpool->data = ctx->sh;

    trv_rbtree_init(&ctx->sh->rbtree, &ctx->sh->sentinel,
                    trv_http_limit_conn_rbtree_insert_value);

    // sizeof covers the fixed text with both quotes and the NUL, 23 bytes. For a zone named "addr"
    // that makes 27, just what the format below writes, its final %Z being the NUL.
    len = sizeof(" in limit_conn_zone \"\"") + shm_zone->shm.name.len;

    ctx->shpool->log_ctx = (u_char *) trv_slab_alloc(ctx->shpool, len);
    if (ctx->shpool->log_ctx == NULL) {
        return TRV_ERROR;
    }

    trv_sprintf(ctx->shpool->log_ctx, " in limit_conn_zone \"%V\"%Z",
                &shm_zone->shm.name);

    return TRV_OK;
}

// Insert hook of the tree: walks down from temp to a free place and hangs the node there as a red
// leaf. Nodes are ordered by hash and then by key bytes, and the lookup must follow the same order
// or it would miss nodes.
extern "C" void
trv_http_limit_conn_rbtree_insert_value(trv_rbtree_node_t *temp,
                                        trv_rbtree_node_t *node,
                                        trv_rbtree_node_t *sentinel)
{
    trv_rbtree_node_t **p;
    trv_http_limit_conn_node_t *lcn, *lcnt;

    for (;;) {

        if (node->key < temp->key) {
            p = &temp->left;

        } else if (node->key > temp->key) {
            p = &temp->right;

        } else { /* node->key == temp->key */

            // Different keys can share a CRC, so equal hashes are decided by the key itself. Full
            // equality does not come up, because the handler inserts only after a failed lookup
            // under the same lock.
            lcn = (trv_http_limit_conn_node_t *) &node->color;
            lcnt = (trv_http_limit_conn_node_t *) &temp->color;

            p = (trv_memn2cmp(lcn->data, lcnt->data, lcn->len, lcnt->len) < 0)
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

// Common end of a refused request. The counts taken for earlier limits are returned first, so a
// request that is refused does not use up room in other zones. In a dry run it is then declined
// and goes on, uncounted, with only the status showing what would have happened.
static trv_int_t
trv_http_limit_conn_reject(trv_http_request_t *r,
                           trv_http_limit_conn_conf_t *lccf)
{
    trv_http_limit_conn_cleanup_all(r->pool);

    if (lccf->dry_run) {
        r->main->limit_conn_status = TRV_HTTP_LIMIT_CONN_REJECTED_DRY_RUN;
        return TRV_DECLINED;
    }

    r->main->limit_conn_status = TRV_HTTP_LIMIT_CONN_REJECTED;

    return lccf->status_code;
}

// Preaccess handler: applies the limits of the location in order and declines if they all let the
// request through. Each count taken gets its own cleanup before the next limit is looked at, so
// there is no moment at which a later failure could lose it.
extern "C" trv_int_t
trv_http_limit_conn_handler(trv_http_request_t *r)
{
    size_t n;
    uint32_t hash;
    trv_str_t key;
    trv_uint_t i;
    trv_rbtree_node_t *node;
    trv_pool_cleanup_t *cln;
    trv_http_limit_conn_ctx_t *ctx;
    trv_http_limit_conn_node_t *lc;
    trv_http_limit_conn_conf_t *lccf;
    trv_http_limit_conn_limit_t *limits;
    trv_http_limit_conn_cleanup_t *lccln;

    // The status is kept in the main request, so once a limit has been applied, subrequests and
    // later passes through this phase are not counted again.
    if (r->main->limit_conn_status) {
        return TRV_DECLINED;
    }

    lccf = (trv_http_limit_conn_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_limit_conn_module);
    limits = (trv_http_limit_conn_limit_t *) lccf->limits.elts;

    for (i = 0; i < lccf->limits.nelts; i++) {
        ctx = (trv_http_limit_conn_ctx_t *) limits[i].shm_zone->data;

        if (trv_http_complex_value(r, &ctx->key, &key) != TRV_OK) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        // An empty key switches this limit off for the request; the others still apply.
        if (key.len == 0) {
            continue;
        }

        // The node keeps the key length in one byte, so 255 is the longest key that can be stored.
        // A longer one is logged and passed over, without refusing the request.
        if (key.len > 255) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "the value of the \"%V\" key "
                          "is more than 255 bytes: \"%V\"",
                          &ctx->key.value, &key);
            continue;
        }

        // Set before the outcome is known; a refusal below overwrites it. If the keys of all
        // limits are skipped the status stays 0.
        r->main->limit_conn_status = TRV_HTTP_LIMIT_CONN_PASSED;

        hash = trv_crc32_short(key.data, key.len);

        // Lookup, comparison and change must happen under one lock. Otherwise two workers could
        // both miss the key and insert it twice, or both take the last free place.
        trv_shmtx_lock(&ctx->shpool->mutex);

        node = trv_http_limit_conn_lookup(&ctx->sh->rbtree, &key, hash);

        if (node == NULL) {

            // Only the part of the tree node before its color byte is counted, as the key record
            // starts right there. The record has 4 bytes before data, so a key of 9 bytes takes 13
            // bytes on top of that part.
            n = offsetof(trv_rbtree_node_t, color) +
                offsetof(trv_http_limit_conn_node_t, data) + key.len;

            node = (trv_rbtree_node_t *) trv_slab_alloc_locked(ctx->shpool, n);

            // A zone with no memory left is treated like a limit that was reached: the request is
            // refused, or only marked in a dry run.
            if (node == NULL) {
                trv_shmtx_unlock(&ctx->shpool->mutex);
                return trv_http_limit_conn_reject(r, lccf);
            }

            lc = (trv_http_limit_conn_node_t *) &node->color;

            node->key = hash;
            lc->len = (u_char) key.len;
            lc->conn = 1;
            trv_memcpy(lc->data, key.data, key.len);

            /*
             * the tree is shared, its insert hook is not: each process has the
             * function at an address of its own, so it is set under the lock
             */
            ctx->sh->rbtree.insert = trv_http_limit_conn_rbtree_insert_value;
            trv_rbtree_insert(&ctx->sh->rbtree, node);

        } else {

            lc = (trv_http_limit_conn_node_t *) &node->color;

            // With a limit of 2 the first request creates the node with 1, the second finds 1 and
            // makes it 2, and the third finds 2 and is refused without changing it.
            if ((trv_uint_t) lc->conn >= limits[i].conn) {

                // The lock is released before the refusal, which locks the zones of the earlier
                // limits one after another. No two zone locks are held at the same time.
                trv_shmtx_unlock(&ctx->shpool->mutex);

                trv_log_error(lccf->log_level, r->connection->log, 0,
                              "limiting connections%s by zone \"%V\"",
                              lccf->dry_run ? ", dry run," : "",
                              &limits[i].shm_zone->shm.name);

                return trv_http_limit_conn_reject(r, lccf);
            }

            lc->conn++;
        }

        trv_shmtx_unlock(&ctx->shpool->mutex);

        // The node may be used after the unlock: this request's count keeps it above zero, so no
        // other worker frees it.
        cln = trv_pool_cleanup_add(r->pool,
                                   sizeof(trv_http_limit_conn_cleanup_t));
        if (cln == NULL) {
            /* the count just taken is given back at once */
            trv_http_limit_conn_cleanup_t undo = {limits[i].shm_zone, node};

            // The cleanup function only reads its argument, so a copy on the stack will do for
            // this direct call.
            trv_http_limit_conn_cleanup(&undo);

            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        cln->handler = trv_http_limit_conn_cleanup;
        lccln = (trv_http_limit_conn_cleanup_t *) cln->data;

        lccln->shm_zone = limits[i].shm_zone;
        lccln->node = node;
    }

    return TRV_DECLINED;
}

// Finds the node of a key, or returns NULL. The caller must hold the zone's mutex. The hash is
// compared first because it is cheap; the key bytes are compared only among nodes with the same
// hash, in the order used by the insert hook.
static trv_rbtree_node_t *
trv_http_limit_conn_lookup(trv_rbtree_t *rbtree, trv_str_t *key, uint32_t hash)
{
    trv_int_t rc;
    trv_rbtree_node_t *node, *sentinel;
    trv_http_limit_conn_node_t *lcn;

    node = rbtree->root;
    sentinel = rbtree->sentinel;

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

        lcn = (trv_http_limit_conn_node_t *) &node->color;

        rc = trv_memn2cmp(key->data, lcn->data, key->len, (size_t) lcn->len);

        if (rc == 0) {
            return node;
        }

        node = (rc < 0) ? node->left : node->right;
    }

    return NULL;
}

// Returns one count, either when the request's pool is destroyed or by a direct call. It takes the
// zone's mutex itself, so it must not be called with that mutex held, and it must run exactly once
// for each count.
extern "C" void
trv_http_limit_conn_cleanup(void *data)
{
    trv_http_limit_conn_cleanup_t *lccln =
        (trv_http_limit_conn_cleanup_t *) data;

    trv_rbtree_node_t *node;
    trv_http_limit_conn_ctx_t *ctx;
    trv_http_limit_conn_node_t *lc;

    ctx = (trv_http_limit_conn_ctx_t *) lccln->shm_zone->data;
    node = lccln->node;
    lc = (trv_http_limit_conn_node_t *) &node->color;

    trv_shmtx_lock(&ctx->shpool->mutex);

    lc->conn--;

    // Nodes exist only for keys with requests in progress, so the last one removes its node and
    // gives the memory back to the zone. Both steps stay under the lock, so that a lookup cannot
    // return a node about to be freed.
    if (lc->conn == 0) {
        trv_rbtree_delete(&ctx->sh->rbtree, node);
        trv_slab_free_locked(ctx->shpool, node);
    }

    trv_shmtx_unlock(&ctx->shpool->mutex);
}

/* gives back the counts this request took for earlier limits */
static void
trv_http_limit_conn_cleanup_all(trv_pool_t *pool)
{
    trv_pool_cleanup_t *cln;

    cln = pool->cleanup;

    // New cleanups go to the head of the list, so the walk starts with the latest ones and stops
    // at the first entry that belongs to something else.
    while (cln && cln->handler == trv_http_limit_conn_cleanup) {
        trv_http_limit_conn_cleanup(cln->data);
        cln = cln->next;
    }

    // The entries just run are unlinked; left in the list they would run again with the pool and
    // lower the same counts twice.
    pool->cleanup = cln;
}

// Gives the outcome as text. Before a limit has been applied, or if the keys were all skipped, the
// variable is reported as not found. The text is static, so nothing is allocated.
extern "C" trv_int_t
trv_http_limit_conn_status_variable(trv_http_request_t *r,
                                    trv_http_variable_value_t *v,
                                    uintptr_t data)
{
    (void) data;

    if (r->main->limit_conn_status == 0) {
        v->not_found = 1;
        return TRV_OK;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->len = trv_http_limit_conn_status[r->main->limit_conn_status - 1].len;
    v->data = trv_http_limit_conn_status[r->main->limit_conn_status - 1].data;

    return TRV_OK;
}

// Runs before the configuration is parsed, so that directives can refer to the variable by name.
static trv_int_t
trv_http_limit_conn_add_variables(trv_conf_t *cf)
{
    trv_http_variable_t *var, *v;

    // The closing null entry has an empty name, which ends the loop.
    for (v = trv_http_limit_conn_vars; v->name.len; v++) {
        var = trv_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return TRV_ERROR;
        }

        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return TRV_OK;
}

// Puts the handler in the preaccess phase, ahead of the content phase, so that a refused request
// does not get as far as producing a response body from its location.
static trv_int_t
trv_http_limit_conn_init(trv_conf_t *cf)
{
    trv_http_handler_pt *h;
    trv_http_core_main_conf_t *cmcf;

    if (!trv_http_module_is_used(cf, &trv_http_limit_conn_module)) {
        /* no level limits connections: requests skip the module */
        return TRV_OK;
    }

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    h = (trv_http_handler_pt *) trv_array_push(
        &cmcf->phases[TRV_HTTP_PREACCESS_PHASE].handlers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    *h = trv_http_limit_conn_handler;

    return TRV_OK;
}
