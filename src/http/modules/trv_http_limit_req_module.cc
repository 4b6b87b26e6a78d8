/*
 * Limits the request rate per key. For each limit of a location, trv_http_limit_req_handler has
 * the lookup find or create the key's node under the zone's mutex. Earlier limits only hold their
 * nodes through count until the last one agrees; then the account step charges them and returns
 * the longest delay, or the unlock step releases them after a refusal. Tree, queue and nodes are
 * shared between processes, while ctx->node is a per-process slot joining lookup to account or
 * unlock within one handler call. A delayed request waits on a timer and then resumes its phases.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_limit_req_module.h"

/*
 * limit_req: a leaky bucket per key in a shared zone.  Excess is kept in
 * thousandths of a request and drains at the zone's rate; requests within
 * the burst are delayed (or not, with nodelay), the rest rejected.
 */

#define TRV_HTTP_LIMIT_REQ_PASSED 1
#define TRV_HTTP_LIMIT_REQ_DELAYED 2
#define TRV_HTTP_LIMIT_REQ_REJECTED 3
#define TRV_HTTP_LIMIT_REQ_DELAYED_DRY_RUN 4
#define TRV_HTTP_LIMIT_REQ_REJECTED_DRY_RUN 5

/* an idle node is drained and may go after this long */
#define TRV_HTTP_LIMIT_REQ_IDLE 60000

// Settings of one configuration level. A NULL limits.elts means the level has no limit_req of its
// own, which the merge takes as the sign to inherit.
typedef struct {
    trv_array_t limits; /* trv_http_limit_req_limit_t */
    trv_uint_t limit_log_level;
    // Not settable by a directive: the merge derives it from limit_log_level.
    trv_uint_t delay_log_level;
    trv_uint_t status_code;
    trv_flag_t dry_run;
} trv_http_limit_req_conf_t;

static void *trv_http_limit_req_create_conf(trv_conf_t *cf);
static char *trv_http_limit_req_merge_conf(trv_conf_t *cf, void *parent,
                                           void *child);
static trv_int_t trv_http_limit_req_add_variables(trv_conf_t *cf);
static trv_int_t trv_http_limit_req_init(trv_conf_t *cf);

extern "C" {
trv_int_t trv_http_limit_req_handler(trv_http_request_t *r);
char *trv_http_limit_req_zone(trv_conf_t *cf, trv_command_t *cmd, void *conf);
char *trv_http_limit_req(trv_conf_t *cf, trv_command_t *cmd, void *conf);
void trv_http_limit_req_delay(trv_http_request_t *r);
trv_int_t trv_http_limit_req_status_variable(trv_http_request_t *r,
                                             trv_http_variable_value_t *v,
                                             uintptr_t data);
}

static trv_conf_enum_t trv_http_limit_req_log_levels[] = {
    {trv_string("info"), TRV_LOG_INFO},
    {trv_string("notice"), TRV_LOG_NOTICE},
    {trv_string("warn"), TRV_LOG_WARN},
    {trv_string("error"), TRV_LOG_ERR},
    {trv_null_string, 0}};

static trv_conf_num_bounds_t trv_http_limit_req_status_bounds = {
    trv_conf_check_num_bounds, 400, 599};

// limit_req_zone is accepted at the main level only, as it creates a zone, and takes a key plus
// one or two parameters. The other directives work at main, server and location level and write to
// the location configuration.
static trv_command_t trv_http_limit_req_commands[] = {

    {trv_string("limit_req_zone"), TRV_HTTP_MAIN_CONF | TRV_CONF_TAKE23,
     trv_http_limit_req_zone, 0, 0, NULL},

    {trv_string("limit_req"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE123,
     trv_http_limit_req, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("limit_req_log_level"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_enum_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_limit_req_conf_t, limit_log_level),
     &trv_http_limit_req_log_levels},

    {trv_string("limit_req_status"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_limit_req_conf_t, status_code),
     &trv_http_limit_req_status_bounds},

    {trv_string("limit_req_dry_run"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_limit_req_conf_t, dry_run), NULL},

    trv_null_command};

static trv_http_module_t trv_http_limit_req_module_ctx = {
    trv_http_limit_req_add_variables, /* preconfiguration */
    trv_http_limit_req_init,          /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_limit_req_create_conf, /* create location configuration */
    trv_http_limit_req_merge_conf   /* merge location configuration */
};

extern "C" {
trv_module_t trv_http_limit_req_module = {
    TRV_MODULE_V1,
    &trv_http_limit_req_module_ctx, /* module context */
    trv_http_limit_req_commands,    /* module directives */
    TRV_HTTP_MODULE,                /* module type */
    NULL,                           /* init master */
    NULL,                           /* init module */
    NULL,                           /* init process */
    NULL,                           /* init thread */
    NULL,                           /* exit thread */
    NULL,                           /* exit process */
    NULL,                           /* exit master */
    TRV_MODULE_V1_PADDING};
}

// Flagged as not cacheable because the value changes during a request: it is not found until the
// handler has decided, and a cached early answer would hide the later status.
static trv_http_variable_t trv_http_limit_req_vars[] = {

    {trv_string("limit_req_status"), NULL, trv_http_limit_req_status_variable,
     0, TRV_HTTP_VAR_NOCACHEABLE, 0},

    trv_http_null_variable};

// Indexed by status - 1, so the order must follow the TRV_HTTP_LIMIT_REQ_* values from 1 to 5.
// Status 0 is left for a request not decided yet and has no entry.
static trv_str_t trv_http_limit_req_status[] = {
    trv_string("PASSED"), trv_string("DELAYED"), trv_string("REJECTED"),
    trv_string("DELAYED_DRY_RUN"), trv_string("REJECTED_DRY_RUN")};

static void *
trv_http_limit_req_create_conf(trv_conf_t *cf)
{
    trv_http_limit_req_conf_t *conf;

    conf = (trv_http_limit_req_conf_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_limit_req_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    /* limits start empty */
    conf->limit_log_level = TRV_CONF_UNSET_UINT;
    conf->status_code = TRV_CONF_UNSET_UINT;
    conf->dry_run = TRV_CONF_UNSET;

    return conf;
}

static char *
trv_http_limit_req_merge_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_limit_req_conf_t *prev = (trv_http_limit_req_conf_t *) parent;
    trv_http_limit_req_conf_t *conf = (trv_http_limit_req_conf_t *) child;

    // Limits are inherited as a whole or not at all: one limit_req at this level drops those of
    // the parent. The copy is shallow, so parent and child share the same elements.
    if (conf->limits.elts == NULL) {
        conf->limits = prev->limits;
    }

    trv_conf_merge_uint_value(conf->limit_log_level, prev->limit_log_level,
                              TRV_LOG_ERR);

    /* delays are told one level less severely; info stays info */
    conf->delay_log_level = (conf->limit_log_level == TRV_LOG_INFO)
                                ? TRV_LOG_INFO
                                : conf->limit_log_level + 1;

    trv_conf_merge_uint_value(conf->status_code, prev->status_code,
                              TRV_HTTP_SERVICE_UNAVAILABLE);
    trv_conf_merge_value(conf->dry_run, prev->dry_run, 0);

    // Registers the module as used once some level has limits, own or inherited.
    // trv_http_limit_req_init asks for this before it installs the handler.
    if (conf->limits.nelts &&
        trv_http_module_used(cf, &trv_http_limit_req_module) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

// Splits "zone=name:size". For "zone=one:10m", name becomes "one" and s becomes "10m". The name
// points into the argument and is not copied. An empty name gets through here and is refused by
// the caller through name.len.
static char *
trv_http_limit_req_zone_size(trv_conf_t *cf, trv_str_t *value, trv_str_t *name,
                             ssize_t *size)
{
    u_char *p;
    trv_str_t s;

    name->data = value->data + 5;

    p = (u_char *) trv_strchr(name->data, ':');

    if (p == NULL) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid zone size \"%V\"",
                           value);
        return (char *) TRV_CONF_ERROR;
    }

    name->len = p - name->data;

    s.data = p + 1;
    s.len = value->data + value->len - s.data;

    *size = trv_parse_size(&s);

    if (*size == TRV_ERROR) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid zone size \"%V\"",
                           value);
        return (char *) TRV_CONF_ERROR;
    }

    // The floor is eight pages, so with 4096-byte pages a size below 32768 is refused. The signed
    // cast keeps the comparison signed.
    if (*size < (ssize_t) (8 * trv_pagesize)) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "zone \"%V\" is too small",
                           value);
        return (char *) TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

// Creates the zone's context: it compiles the key, turns the rate into thousandths of a request
// per second and attaches both to a shared memory zone. The parameters after the key may come in
// either order. Without rate= the zone runs at one request per second.
extern "C" char *
trv_http_limit_req_zone(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    u_char *p;
    char *rv;
    size_t len;
    ssize_t size;
    trv_str_t *value, *rate_arg, name;
    trv_int_t rate, scale;
    trv_uint_t i;
    trv_shm_zone_t *shm_zone;
    trv_http_limit_req_ctx_t *ctx;
    trv_http_compile_complex_value_t ccv;

    (void) conf;

    value = (trv_str_t *) cf->args->elts;

    ctx = (trv_http_limit_req_ctx_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_limit_req_ctx_t));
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
    rate = 1;
    scale = 1;
    rate_arg = NULL;
    name.len = 0;
    name.data = NULL;

    for (i = 2; i < cf->args->nelts; i++) {

        if (trv_strncmp(value[i].data, "zone=", 5) == 0) {
            rv = trv_http_limit_req_zone_size(cf, &value[i], &name, &size);
            if (rv != TRV_CONF_OK) {
                return rv;
            }
            continue;
        }

        if (trv_strncmp(value[i].data, "rate=", 5) == 0) {

            len = value[i].len;
            p = value[i].data + len - 3;

            // The shortest rate with a unit, "rate=1r/s", has 9 characters, hence the test for
            // more than 8. For "rate=10r/s", len drops from 10 to 7 and the number is read from
            // the 2 characters after "rate=". Without a unit, scale stays 1 and the rate counts
            // per second.
            if (len > 8 && trv_strncmp(p, "r/s", 3) == 0) {
                scale = 1;
                len -= 3;

            } else if (len > 8 && trv_strncmp(p, "r/m", 3) == 0) {
                scale = 60;
                len -= 3;
            }

            rate_arg = &value[i];
            rate = trv_atoi(value[i].data + 5, len - 5);
            if (rate <= 0) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid rate \"%V\"",
                                   &value[i]);
                return (char *) TRV_CONF_ERROR;
            }

            continue;
        }

        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                           &value[i]);
        return (char *) TRV_CONF_ERROR;
    }

    if (name.len == 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"%V\" must have \"zone\" parameter", &cmd->name);
        return (char *) TRV_CONF_ERROR;
    }

    /* a rate so large that the arithmetic of the bucket would overflow */
    if (rate_arg && (trv_uint_t) rate > TRV_MAX_INT_T_VALUE / 1000 / 1000) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid rate \"%V\"",
                           rate_arg);
        return (char *) TRV_CONF_ERROR;
    }

    // 10r/s gives 10000 and 30r/m gives 30 * 1000 / 60 = 500. The division truncates, so 1r/m
    // gives 16. The result is at least 16, which matters because it is used as a divisor later.
    ctx->rate = rate * 1000 / scale;

    shm_zone =
        trv_shared_memory_add(cf, &name, size, &trv_http_limit_req_module);
    if (shm_zone == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    // Data already set means that an earlier limit_req_zone defined this name. ctx is switched to
    // that older context so that the message shows the key it is bound to.
    if (shm_zone->data) {
        ctx = (trv_http_limit_req_ctx_t *) shm_zone->data;

        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "%V \"%V\" is already bound to key \"%V\"",
                           &cmd->name, &name, &ctx->key.value);
        return (char *) TRV_CONF_ERROR;
    }

    shm_zone->init = trv_http_limit_req_init_zone;
    shm_zone->data = ctx;

    return TRV_CONF_OK;
}

// Adds one limit to the current level. The limits keep the order of their directives, and that
// order matters: the handler evaluates them in turn, and the last is charged inside the lookup
// itself.
extern "C" char *
trv_http_limit_req(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_limit_req_conf_t *lrcf = (trv_http_limit_req_conf_t *) conf;

    trv_int_t burst, delay;
    trv_str_t *value, s;
    trv_uint_t i;
    trv_shm_zone_t *shm_zone;
    trv_http_limit_req_limit_t *limit, *limits;

    value = (trv_str_t *) cf->args->elts;

    shm_zone = NULL;
    burst = 0;
    delay = 0;

    for (i = 1; i < cf->args->nelts; i++) {

        if (trv_strncmp(value[i].data, "zone=", 5) == 0) {

            s.len = value[i].len - 5;
            s.data = value[i].data + 5;

            // Size 0 because this directive only names the zone; the size comes from
            // limit_req_zone.
            shm_zone =
                trv_shared_memory_add(cf, &s, 0, &trv_http_limit_req_module);
            if (shm_zone == NULL) {
                return (char *) TRV_CONF_ERROR;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "burst=", 6) == 0) {

            burst = trv_atoi(value[i].data + 6, value[i].len - 6);
            if (burst <= 0 ||
                (trv_uint_t) burst > TRV_MAX_INT_T_VALUE / 1000 / 1000) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "invalid burst value \"%V\"", &value[i]);
                return (char *) TRV_CONF_ERROR;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "delay=", 6) == 0) {

            delay = trv_atoi(value[i].data + 6, value[i].len - 6);
            if (delay <= 0 ||
                (trv_uint_t) delay > TRV_MAX_INT_T_VALUE / 1000 / 1000) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "invalid delay value \"%V\"", &value[i]);
                return (char *) TRV_CONF_ERROR;
            }

            continue;
        }

        if (trv_strcmp(value[i].data, "nodelay") == 0) {
            // As large as possible while the multiplication by 1000 below still fits, so a
            // practical excess stays under it and no delay results.
            delay = TRV_MAX_INT_T_VALUE / 1000;
            continue;
        }

        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                           &value[i]);
        return (char *) TRV_CONF_ERROR;
    }

    if (shm_zone == NULL) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"%V\" must have \"zone\" parameter", &cmd->name);
        return (char *) TRV_CONF_ERROR;
    }

    limits = (trv_http_limit_req_limit_t *) lrcf->limits.elts;

    // An untouched array is set up on first use. The local limits stays NULL in that case, which
    // does no harm because nelts is 0 and the loop below does not run.
    if (limits == NULL) {
        if (trv_array_init(&lrcf->limits, cf->pool, 1,
                           sizeof(trv_http_limit_req_limit_t)) != TRV_OK) {
            return (char *) TRV_CONF_ERROR;
        }
    }

    // A zone may appear once per level because its context has a single node slot. With the same
    // zone twice, a second hold would overwrite the first, count would be lowered once for two
    // raises, and the node could never expire.
    for (i = 0; i < lrcf->limits.nelts; i++) {
        if (shm_zone == limits[i].shm_zone) {
            return (char *) "is duplicate";
        }
    }

    limit = (trv_http_limit_req_limit_t *) trv_array_push(&lrcf->limits);
    if (limit == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    limit->shm_zone = shm_zone;
    // Same unit as the excess: burst=5 is stored as 5000. With no burst given it is 0, and any
    // excess left after draining is rejected.
    limit->burst = burst * 1000;
    limit->delay = delay * 1000;

    return TRV_CONF_OK;
}

// Prepares the shared part of a zone, or takes over an existing one. data is the context from the
// previous configuration, or NULL if there is none.
extern "C" trv_int_t
trv_http_limit_req_init_zone(trv_shm_zone_t *shm_zone, void *data)
{
    trv_http_limit_req_ctx_t *octx = (trv_http_limit_req_ctx_t *) data;

    size_t len;
    trv_http_limit_req_ctx_t *ctx;

    ctx = (trv_http_limit_req_ctx_t *) shm_zone->data;

    if (octx) {
        // The stored nodes were built from values of the old key, so they mean nothing under
        // another key expression. The text of the expression is compared, and a difference makes
        // the initialization fail.
        if (ctx->key.value.len != octx->key.value.len ||
            trv_strncmp(ctx->key.value.data, octx->key.value.data,
                        ctx->key.value.len) != 0) {
            trv_log_error(TRV_LOG_EMERG, shm_zone->shm.log, 0,
                          "limit_req \"%V\" uses the \"%V\" key "
                          "while previously it used the \"%V\" key",
                          &shm_zone->shm.name, &ctx->key.value,
                          &octx->key.value);
            return TRV_ERROR;
        }

        // Taking over the old tree and pool keeps the accumulated excess of each key, so a new
        // configuration does not empty the buckets. The rate is not taken over: it comes from the
        // new context.
        ctx->sh = octx->sh;
        ctx->shpool = octx->shpool;

        return TRV_OK;
    }

    ctx->shpool = (trv_slab_pool_t *) shm_zone->shm.addr;

    // The memory is already set up, so the tree is found through the pool's data pointer, which
    // the first initialization stores below.
    if (shm_zone->shm.exists) {
        ctx->sh = (trv_http_limit_req_shctx_t *) ctx->shpool->data;
        return TRV_OK;
    }

    ctx->sh = (trv_http_limit_req_shctx_t *) trv_slab_alloc(
        ctx->shpool, sizeof(trv_http_limit_req_shctx_t));
    if (ctx->sh == NULL) {
        return TRV_ERROR;
    }

    ctx->shpool->data = ctx->sh;

    trv_rbtree_init(&ctx->sh->rbtree, &ctx->sh->sentinel,
                    trv_http_limit_req_rbtree_insert_value);

    trv_queue_init(&ctx->sh->queue);

    // sizeof counts the terminating zero, which leaves room for the one written by %Z.
    len = sizeof(" in limit_req zone \"\"") + shm_zone->shm.name.len;

    ctx->shpool->log_ctx = (u_char *) trv_slab_alloc(ctx->shpool, len);
    if (ctx->shpool->log_ctx == NULL) {
        return TRV_ERROR;
    }

    trv_sprintf(ctx->shpool->log_ctx, " in limit_req zone \"%V\"%Z",
                &shm_zone->shm.name);

    /* running out of nodes is told by the module itself */
    ctx->shpool->log_nomem = 0;

    return TRV_OK;
}

// Orders nodes by hash, then by key bytes when hashes are equal. The lookup descends by the same
// rule, so a change to one needs the same change to the other, or existing keys would no longer be
// found.
extern "C" void
trv_http_limit_req_rbtree_insert_value(trv_rbtree_node_t *temp,
                                       trv_rbtree_node_t *node,
                                       trv_rbtree_node_t *sentinel)
{
    trv_rbtree_node_t **p;
    trv_http_limit_req_node_t *lrn, *lrnt;

    for (;;) {

        if (node->key < temp->key) {
            p = &temp->left;

        } else if (node->key > temp->key) {
            p = &temp->right;

        } else { /* node->key == temp->key */

            // The module's node is laid over the tree node from its color field on, so tree fields
            // and module data share one allocation. The lookup and the freeing rely on the same
            // layout.
            lrn = (trv_http_limit_req_node_t *) &node->color;
            lrnt = (trv_http_limit_req_node_t *) &temp->color;

            p = (trv_memn2cmp(lrn->data, lrnt->data, lrn->len, lrnt->len) < 0)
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

/* now - last; a clock that stepped back counts as no time, or far back
   as one millisecond */
static trv_msec_int_t
trv_http_limit_req_elapsed(trv_msec_t now, trv_msec_t last)
{
    trv_msec_int_t ms;

    // The unsigned subtraction followed by the signed cast gives the right small difference even
    // when the millisecond counter has wrapped around.
    ms = (trv_msec_int_t) (now - last);

    // With last at 100000 and now at 99500, the result is 0 and callers leave last alone. With now
    // at 30000 the gap is 70000, and the result 1 makes them move last to the new clock, so the
    // node does not stay stuck until the clock catches up.
    if (ms < -TRV_HTTP_LIMIT_REQ_IDLE) {
        ms = 1;

    } else if (ms < 0) {
        ms = 0;
    }

    return ms;
}

/*
 * excess less what drained in ms, at least 0; a long idle time empties the
 * bucket without multiplying (rate times a time far back would overflow)
 */
static trv_int_t
trv_http_limit_req_drained(trv_http_limit_req_ctx_t *ctx, trv_uint_t excess,
                           trv_msec_int_t ms)
{
    trv_int_t left;

    // Expects ms to be at least 0. Draining the excess takes excess * 1000 / rate ms, and the 1
    // covers the truncation. For an excess of 1000 at rate 10000 that is 101, so from 102 ms on
    // the bucket counts as empty.
    if ((trv_uint_t) ms > excess * 1000 / ctx->rate + 1) {
        return 0;
    }

    // An excess of 3000 at rate 2000 after 500 ms gives 3000 - 1000 = 2000.
    left = (trv_int_t) excess - (trv_int_t) (ctx->rate * ms / 1000);

    return (left < 0) ? 0 : left;
}

/* the node's excess after ms of draining, with this request added */
static trv_int_t
trv_http_limit_req_drain(trv_http_limit_req_ctx_t *ctx,
                         trv_http_limit_req_node_t *lr, trv_msec_int_t ms)
{
    // The request's 1000 is added before the clamp at 0, so after a long enough pause a request
    // costs nothing. At rate 1000, an empty bucket last used 200 ms ago gives 1000 - 200 = 800,
    // while one last used 1000 ms ago gives 0.
    return trv_http_limit_req_drained(ctx, lr->excess + 1000, ms);
}

// Takes a node out of queue and tree and returns its memory. The caller must hold the zone's
// mutex, and count must be 0, since a request holding the node still has a pointer to it in
// ctx->node.
static void
trv_http_limit_req_free_node(trv_http_limit_req_ctx_t *ctx,
                             trv_http_limit_req_node_t *lr)
{
    trv_rbtree_node_t *node;

    trv_queue_remove(&lr->queue);

    // Steps back from the overlaid data to the start of the allocation, which is the address that
    // the tree and the slab pool know.
    node = (trv_rbtree_node_t *) ((u_char *) lr -
                                  offsetof(trv_rbtree_node_t, color));

    trv_rbtree_delete(&ctx->sh->rbtree, node);

    trv_slab_free_locked(ctx->shpool, node);
}

// Finds or creates the node of a key and tells whether the limit admits one more request; the
// caller holds the zone's mutex. TRV_BUSY means over the burst, TRV_ERROR no memory. With account
// set, the request is charged at once and TRV_OK returned. Otherwise the node is held in ctx->node
// and TRV_AGAIN returned, and the caller must follow with the account or the unlock step. *ep
// receives the excess.
extern "C" trv_int_t
trv_http_limit_req_lookup(trv_http_limit_req_limit_t *limit, trv_uint_t hash,
                          trv_str_t *key, trv_uint_t *ep, trv_uint_t account)
{
    size_t size;
    trv_int_t rc, excess;
    trv_msec_t now;
    trv_msec_int_t ms;
    trv_rbtree_node_t *node, *sentinel;
    trv_http_limit_req_ctx_t *ctx;
    trv_http_limit_req_node_t *lr;

    now = trv_current_msec;

    ctx = (trv_http_limit_req_ctx_t *) limit->shm_zone->data;

    node = ctx->sh->rbtree.root;
    sentinel = ctx->sh->rbtree.sentinel;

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

        lr = (trv_http_limit_req_node_t *) &node->color;

        // Different keys can share a hash, so only equal bytes and length make a match; otherwise
        // the sign tells which way to descend.
        rc = trv_memn2cmp(key->data, lr->data, key->len, (size_t) lr->len);

        if (rc == 0) {
            // Moving the node to the head keeps the queue in order of use, so the expiry finds the
            // longest unused node at the tail. This happens for rejected requests too.
            trv_queue_remove(&lr->queue);
            trv_queue_insert_head(&ctx->sh->queue, &lr->queue);

            ms = trv_http_limit_req_elapsed(now, lr->last);
            excess = trv_http_limit_req_drain(ctx, lr, ms);

            *ep = excess;

            // Returns before anything is stored, so a rejected request does not add to the excess.
            // At rate 1000 and burst 5000, seven simultaneous requests for a new key reach 0,
            // 1000, up to 6000, and the seventh is refused.
            if ((trv_uint_t) excess > limit->burst) {
                return TRV_BUSY;
            }

            if (account) {
                lr->excess = excess;

                // When ms is 0 because the clock stepped back, last must stay: moved back, it
                // would let the same stretch of time drain the bucket twice.
                if (ms) {
                    lr->last = now;
                }

                return TRV_OK;
            }

            // The mutex is released before the hold ends, and the count keeps the expiry in any
            // process from freeing the node meanwhile.
            lr->count++;

            ctx->node = lr;

            return TRV_AGAIN;
        }

        node = (rc < 0) ? node->left : node->right;
    }

    *ep = 0;

    // The tree node up to color, then the module's fields up to data, then the key bytes
    // themselves, without a terminating zero.
    size = offsetof(trv_rbtree_node_t, color) +
           offsetof(trv_http_limit_req_node_t, data) + key->len;

    // Each new key first clears up to two stale nodes, so a zone is cleaned gradually as it is
    // used.
    trv_http_limit_req_expire(ctx, 1);

    node = (trv_rbtree_node_t *) trv_slab_alloc_locked(ctx->shpool, size);

    if (node == NULL) {
        // Out of memory: the longest unused node is given up even if it is not drained, and the
        // allocation is tried once more.
        trv_http_limit_req_expire(ctx, 0);

        node = (trv_rbtree_node_t *) trv_slab_alloc_locked(ctx->shpool, size);
        if (node == NULL) {
            trv_log_error(TRV_LOG_ALERT, trv_cycle->log, 0,
                          "could not allocate node%s", ctx->shpool->log_ctx);
            return TRV_ERROR;
        }
    }

    node->key = hash;

    lr = (trv_http_limit_req_node_t *) &node->color;

    // The key's length and bytes must be in place before the insertion, because the insert hook
    // compares them when it meets an equal hash. The handler has kept the length within u_short.
    lr->len = (u_short) key->len;
    lr->excess = 0;

    trv_memcpy(lr->data, key->data, key->len);

    /*
     * the tree is shared, its insert hook is not: each process has the
     * function at an address of its own, so it is set under the lock
     */
    ctx->sh->rbtree.insert = trv_http_limit_req_rbtree_insert_value;
    trv_rbtree_insert(&ctx->sh->rbtree, node);

    trv_queue_insert_head(&ctx->sh->queue, &lr->queue);

    if (account) {
        lr->last = now;
        lr->count = 0;
        return TRV_OK;
    }

    // With last at 0, the account step takes the whole clock value as idle time. Once that exceeds
    // 1000 * 1000 / rate + 1 ms, the first request leaves the excess at 0, as in the branch above.
    lr->last = 0;
    lr->count = 1;

    ctx->node = lr;

    return TRV_AGAIN;
}

/* the delay of one limit at the given excess */
static trv_msec_t
trv_http_limit_req_delay_of(trv_http_limit_req_limit_t *limit,
                            trv_uint_t excess)
{
    trv_http_limit_req_ctx_t *ctx;

    // Up to the delay threshold a request goes straight on, and the test also keeps the unsigned
    // subtraction below from wrapping. With a delay of 3000, an excess of 5000 and rate 1000, the
    // wait is 2000 ms.
    if (excess <= limit->delay) {
        return 0;
    }

    ctx = (trv_http_limit_req_ctx_t *) limit->shm_zone->data;

    return (excess - limit->delay) * 1000 / ctx->rate;
}

// Charges the request to the n limits whose nodes are held and ends those holds. On entry *limit
// and *ep name the limit evaluated last and its excess; on return they name the one with the
// longest delay. It takes each zone's mutex itself, so the caller must hold none.
extern "C" trv_msec_t
trv_http_limit_req_account(trv_http_limit_req_limit_t *limits, trv_uint_t n,
                           trv_uint_t *ep, trv_http_limit_req_limit_t **limit)
{
    trv_int_t excess;
    trv_msec_t now, delay, max_delay;
    trv_msec_int_t ms;
    trv_http_limit_req_ctx_t *ctx;
    trv_http_limit_req_node_t *lr;

    max_delay = trv_http_limit_req_delay_of(*limit, *ep);

    while (n--) {
        ctx = (trv_http_limit_req_ctx_t *) limits[n].shm_zone->data;
        lr = ctx->node;

        if (lr == NULL) {
            continue;
        }

        trv_shmtx_lock(&ctx->shpool->mutex);

        now = trv_current_msec;
        // Computed afresh instead of reusing the lookup's result, since other processes may have
        // charged the same node while the mutex was free.
        ms = trv_http_limit_req_elapsed(now, lr->last);
        excess = trv_http_limit_req_drain(ctx, lr, ms);

        if (ms) {
            lr->last = now;
        }

        lr->excess = excess;
        lr->count--;

        trv_shmtx_unlock(&ctx->shpool->mutex);

        // The slot must be empty before the next request, or a later account or unlock step would
        // lower the count again.
        ctx->node = NULL;

        delay = trv_http_limit_req_delay_of(&limits[n], excess);

        if (delay > max_delay) {
            max_delay = delay;
            *ep = excess;
            *limit = &limits[n];
        }
    }

    return max_delay;
}

// Gives up the holds on the first n limits without charging them, so a request refused by a later
// limit costs the earlier zones nothing. Limits skipped for an empty or overlong key have no node
// and are passed over.
extern "C" void
trv_http_limit_req_unlock(trv_http_limit_req_limit_t *limits, trv_uint_t n)
{
    trv_http_limit_req_ctx_t *ctx;

    while (n--) {
        ctx = (trv_http_limit_req_ctx_t *) limits[n].shm_zone->data;

        if (ctx->node == NULL) {
            continue;
        }

        trv_shmtx_lock(&ctx->shpool->mutex);

        ctx->node->count--;

        trv_shmtx_unlock(&ctx->shpool->mutex);

        ctx->node = NULL;
    }
}

// Frees nodes from the tail of the queue; the caller holds the zone's mutex. n counts the attempts
// up to 3, so a call starting at 1 removes at most two nodes and one starting at 0 at most three.
// It stops at the first node that must stay, as the nodes before it were used more recently.
extern "C" void
trv_http_limit_req_expire(trv_http_limit_req_ctx_t *ctx, trv_uint_t n)
{
    trv_msec_t now;
    trv_queue_t *q;
    trv_msec_int_t ms;
    trv_http_limit_req_node_t *lr;

    now = trv_current_msec;

    /*
     * n == 1 deletes one or two idle, drained nodes;
     * n == 0 deletes the oldest node by force and one or two more
     */

    while (n < 3) {

        if (trv_queue_empty(&ctx->sh->queue)) {
            return;
        }

        q = trv_queue_last(&ctx->sh->queue);

        lr = trv_queue_data(q, trv_http_limit_req_node_t, queue);

        // This applies to the forced removal too, so n == 0 may free nothing.
        if (lr->count) {
            /* held by a request between lookup and accounting */
            return;
        }

        if (n++ != 0) {

            ms = (trv_msec_int_t) (now - lr->last);
            // A last time ahead of the clock counts by its distance as well, so nodes stamped
            // before a large backward step can still expire.
            ms = trv_abs(ms);

            if (ms < TRV_HTTP_LIMIT_REQ_IDLE) {
                return;
            }

            if (trv_http_limit_req_drained(ctx, lr->excess, ms) > 0) {
                return;
            }
        }

        trv_http_limit_req_free_node(ctx, lr);
    }
}

/* the excess and status of a request rejected by limit */
static trv_int_t
trv_http_limit_req_reject(trv_http_request_t *r,
                          trv_http_limit_req_conf_t *lrcf)
{
    // In a dry run the refusal is only recorded, and TRV_DECLINED lets the request go on to the
    // next handler.
    if (lrcf->dry_run) {
        r->main->limit_req_status = TRV_HTTP_LIMIT_REQ_REJECTED_DRY_RUN;
        return TRV_DECLINED;
    }

    r->main->limit_req_status = TRV_HTTP_LIMIT_REQ_REJECTED;

    return lrcf->status_code;
}

// Runs when the request's pool is destroyed. The event lives in that pool, so a timer still set
// would later fire on freed memory.
static void
trv_http_limit_req_aside_cleanup(void *data)
{
    trv_event_t *ev = (trv_event_t *) data;

    if (ev->timer_set) {
        trv_event_del_timer(ev);
    }
}

/* the delay of a request waiting aside is over: its phases go on */
static void
trv_http_limit_req_aside_handler(trv_event_t *ev)
{
    trv_connection_t *c;
    trv_http_request_t *r;
    trv_http_log_ctx_t *ctx;

    r = (trv_http_request_t *) ev->data;
    c = r->connection;

    if (r->main->terminated) {
        /* the request's end frees the pool, this event with it */
        return;
    }

    // A timer wakes this request outside the connection's usual handling, so the log context is
    // pointed at it first; otherwise messages would name another request.
    ctx = (trv_http_log_ctx_t *) c->log->data;
    ctx->current_request = r;

    r->write_event_handler = trv_http_core_run_phases;

    trv_http_core_run_phases(r);

    // The phases may have posted other requests of this connection, which are run here because
    // this timer is the entry point. c was read beforehand, as r may have ended by now.
    trv_http_run_posted_requests(c);
}

/*
 * A request that is not the connection's active one, a background
 * subrequest such as a mirror, cannot wait on the connection's events:
 * they wake the active request only, and its end clears their timers.  It
 * waits on a timer of its own instead, which goes with the request's pool
 * should the request end first.
 */
static trv_int_t
trv_http_limit_req_delay_aside(trv_http_request_t *r, trv_msec_t delay)
{
    trv_event_t *ev;
    trv_pool_cleanup_t *cln;

    // The event is allocated as the cleanup's data, which ties its lifetime to the pool and hands
    // it to the cleanup handler.
    cln = trv_pool_cleanup_add(r->pool, sizeof(trv_event_t));
    if (cln == NULL) {
        return TRV_ERROR;
    }

    ev = (trv_event_t *) cln->data;
    trv_memzero(ev, sizeof(trv_event_t));

    ev->handler = trv_http_limit_req_aside_handler;
    ev->data = r;
    ev->log = r->connection->log;

    cln->handler = trv_http_limit_req_aside_cleanup;

    /* woken by anything else meanwhile, it keeps waiting */
    r->write_event_handler = trv_http_request_empty_handler;

    trv_event_add_timer(ev, delay);

    return TRV_OK;
}

// Preaccess handler. TRV_DECLINED passes the request on, TRV_AGAIN suspends it until its delay is
// over, and other values end it with that status.
extern "C" trv_int_t
trv_http_limit_req_handler(trv_http_request_t *r)
{
    uint32_t hash;
    trv_str_t key;
    trv_int_t rc;
    trv_uint_t n, excess;
    trv_msec_t delay;
    trv_event_t *rev, *wev;
    trv_http_limit_req_ctx_t *ctx;
    trv_http_limit_req_conf_t *lrcf;
    trv_http_limit_req_limit_t *limit, *limits;

    // The status is kept on the main request, so a request and its subrequests are limited once.
    // It also lets a delayed request through when its phases run this handler again after the
    // wait.
    if (r->main->limit_req_status) {
        return TRV_DECLINED;
    }

    lrcf = (trv_http_limit_req_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_limit_req_module);
    limits = (trv_http_limit_req_limit_t *) lrcf->limits.elts;

    excess = 0;

    rc = TRV_DECLINED;
    limit = NULL;

    for (n = 0; n < lrcf->limits.nelts; n++) {

        limit = &limits[n];

        ctx = (trv_http_limit_req_ctx_t *) limit->shm_zone->data;

        if (trv_http_complex_value(r, &ctx->key, &key) != TRV_OK) {
            // Limits 0 to n - 1 may be holding nodes, and these must be released before leaving.
            trv_http_limit_req_unlock(limits, n);
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        // An empty key exempts the request from this limit, and rc keeps the result of the earlier
        // ones.
        if (key.len == 0) {
            continue;
        }

        // The node stores the length in a u_short, so a longer key would be cut to a wrong length.
        // The limit is skipped instead.
        if (key.len > 65535) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "the value of the \"%V\" key "
                          "is more than 65535 bytes: \"%V\"",
                          &ctx->key.value, &key);
            continue;
        }

        hash = trv_crc32_short(key.data, key.len);

        trv_shmtx_lock(&ctx->shpool->mutex);

        // Only the last limit charges at once, because by then the others have agreed. An earlier
        // one answers TRV_AGAIN and holds its node, since a later limit may still refuse.
        rc = trv_http_limit_req_lookup(limit, hash, &key, &excess,
                                       (n == lrcf->limits.nelts - 1));

        trv_shmtx_unlock(&ctx->shpool->mutex);

        if (rc != TRV_AGAIN) {
            break;
        }
    }

    if (rc == TRV_DECLINED) {
        return TRV_DECLINED;
    }

    if (rc == TRV_BUSY || rc == TRV_ERROR) {

        // TRV_ERROR gets the same answer as an exceeded burst, but no message here, as the lookup
        // has already logged the failed allocation.
        if (rc == TRV_BUSY) {
            trv_log_error(lrcf->limit_log_level, r->connection->log, 0,
                          "limiting requests%s, excess: %ui.%03ui by zone "
                          "\"%V\"",
                          lrcf->dry_run ? ", dry run" : "", excess / 1000,
                          excess % 1000, &limit->shm_zone->shm.name);
        }

        // n is the index of the limit that refused. It took no hold itself, so only those before
        // it are released.
        trv_http_limit_req_unlock(limits, n);

        return trv_http_limit_req_reject(r, lrcf);
    }

    /* rc == TRV_OK || rc == TRV_AGAIN */

    if (rc == TRV_AGAIN) {
        // The last limits were skipped for their keys, so limit and excess may belong to different
        // zones. Zero yields no delay for this pair, and the account step works out the real
        // values from the held nodes.
        excess = 0;
    }

    delay = trv_http_limit_req_account(limits, n, &excess, &limit);

    if (!delay) {
        r->main->limit_req_status = TRV_HTTP_LIMIT_REQ_PASSED;
        return TRV_DECLINED;
    }

    trv_log_error(lrcf->delay_log_level, r->connection->log, 0,
                  "delaying request%s, excess: %ui.%03ui, by zone \"%V\"",
                  lrcf->dry_run ? ", dry run" : "", excess / 1000,
                  excess % 1000, &limit->shm_zone->shm.name);

    // The nodes are charged by now, so a dry run fills the buckets as real limiting would and only
    // leaves out the wait.
    if (lrcf->dry_run) {
        r->main->limit_req_status = TRV_HTTP_LIMIT_REQ_DELAYED_DRY_RUN;
        return TRV_DECLINED;
    }

    r->main->limit_req_status = TRV_HTTP_LIMIT_REQ_DELAYED;

    // connection->data is the active request; any other one needs a timer of its own.
    if (r != r->connection->data) {
        if (trv_http_limit_req_delay_aside(r, delay) != TRV_OK) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }

        return TRV_AGAIN;
    }

    rev = r->connection->read;
    wev = r->connection->write;

    /* the read side still notices a client that goes away meanwhile */
    if (rev->ready) {
        // Data already waiting may not raise another read event, so one is posted to make sure
        // that the read handler set below gets to run.
        trv_post_event(rev, &trv_posted_events);

    } else if (trv_handle_read_event(rev, 0) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    r->read_event_handler = trv_http_test_reading;
    r->write_event_handler = trv_http_limit_req_delay;

    // The delayed flag tells trv_http_limit_req_delay that a wakeup came too early. Flag and timer
    // belong together: a flag without a timer would leave the request waiting.
    wev->delayed = 1;
    trv_event_add_timer(wev, delay);

    return TRV_AGAIN;
}

// Write handler of a request waiting on its connection. It can be called by any write event, so it
// goes on only once delayed has been cleared, which is not done here.
extern "C" void
trv_http_limit_req_delay(trv_http_request_t *r)
{
    trv_event_t *wev;

    wev = r->connection->write;

    if (wev->delayed) {
        /* woken before the timer: keep waiting */
        if (trv_handle_write_event(wev, 0) != TRV_OK) {
            trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
        }

        return;
    }

    if (trv_handle_read_event(r->connection->read, 0) != TRV_OK) {
        trv_http_finalize_request(r, TRV_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    // Both handlers of the wait are replaced before the phases run, because the phases may install
    // their own, which must not be overwritten afterwards.
    r->read_event_handler = trv_http_block_reading;
    r->write_event_handler = trv_http_core_run_phases;

    trv_http_core_run_phases(r);
}

extern "C" trv_int_t
trv_http_limit_req_status_variable(trv_http_request_t *r,
                                   trv_http_variable_value_t *v, uintptr_t data)
{
    trv_uint_t status;

    (void) data;

    status = r->main->limit_req_status;

    // Nothing has been decided, for example because no limit applies or the keys were empty. The
    // variable then has no value, and status - 1 below would be out of range.
    if (status == 0) {
        v->not_found = 1;
        return TRV_OK;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    // Points at the static table, so nothing is allocated for the request.
    v->len = trv_http_limit_req_status[status - 1].len;
    v->data = trv_http_limit_req_status[status - 1].data;

    return TRV_OK;
}

static trv_int_t
trv_http_limit_req_add_variables(trv_conf_t *cf)
{
    trv_http_variable_t *var, *v;

    // The table ends with an entry whose name is empty.
    for (v = trv_http_limit_req_vars; v->name.len; v++) {
        var = trv_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return TRV_ERROR;
        }

        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return TRV_OK;
}

// Installs the handler in the preaccess phase. It relies on the merge having registered the module
// as used, so it must run after the levels are merged.
static trv_int_t
trv_http_limit_req_init(trv_conf_t *cf)
{
    trv_http_handler_pt *h;
    trv_http_core_main_conf_t *cmcf;

    if (!trv_http_module_is_used(cf, &trv_http_limit_req_module)) {
        /* no level limits requests: requests skip the module */
        return TRV_OK;
    }

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    h = (trv_http_handler_pt *) trv_array_push(
        &cmcf->phases[TRV_HTTP_PREACCESS_PHASE].handlers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    *h = trv_http_limit_req_handler;

    return TRV_OK;
}
