/*
 * Turns each map block into a lookup table at configuration time and answers the block's variable
 * from it per request. The block handler compiles the source expression, registers the variable
 * with a map context as its data, and lets the parser call the line handler for the lines inside
 * the block. Those lines gather keys, regexes and results in a context on the stack, from which
 * the block handler builds the final hash before it destroys the block's temporary pool. At
 * request time the variable handler evaluates the source, looks it up and produces the result.
 * Whatever a request reads must therefore come from the configuration's pool, not from the
 * block's.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * map: a variable computed from a source value by exact keys, wildcard host
 * names and regular expressions, in that order.  Results without variables
 * are shared constants; the others are complex values evaluated per
 * request, with the captures of the regex that matched.
 */

typedef struct {
    // One pair of sizes serves all map blocks; it stays unset until a size directive or the first
    // map block fills it in.
    trv_uint_t hash_max_size;
    trv_uint_t hash_bucket_size;
} trv_http_map_conf_t;

// Parse-time state of one block. It lives on the stack of trv_http_map_block() and reaches
// trv_http_map() through cf->ctx, so no pointer to it may be kept after the block is parsed.
typedef struct {
    // Carries both pools: keys.pool is the configuration's pool for what stays, keys.temp_pool is
    // the block's pool for what goes.
    trv_hash_keys_arrays_t keys;

    /* one bucket per hash slot of the keys: equal results are shared */
    trv_array_t *values_hash;
    // Kept in the order of the lines; the finished map points straight at these elements, so they
    // are allocated in the configuration's pool.
    trv_array_t regexes;

    // NULL until a "default" line is read, which is also how a second one is detected.
    trv_http_variable_value_t *default_value;
    // The parser state as it was before the block replaced the pool, context and handler.
    trv_conf_t *cf;

    // Read for each key as it is added, so wildcards are accepted only on lines after "hostnames".
    // The trailing dot rule takes the final value and holds for the whole map.
    unsigned hostnames : 1;
    unsigned no_cacheable : 1;
} trv_http_map_conf_ctx_t;

// Run-time state of one map, allocated zeroed in the configuration's pool and reached through the
// data of its variable.
typedef struct {
    trv_http_map_t map;
    trv_http_complex_value_t value;
    trv_http_variable_value_t *default_value;
    trv_uint_t hostnames;
} trv_http_map_ctx_t;

static int trv_http_map_cmp_dns_wildcards(const void *one, const void *two);
static void *trv_http_map_create_conf(trv_conf_t *cf);
static char *trv_http_map_block(trv_conf_t *cf, trv_command_t *cmd, void *conf);
static char *trv_http_map(trv_conf_t *cf, trv_command_t *dummy, void *conf);

static trv_command_t trv_http_map_commands[] = {

    {trv_string("map"), TRV_HTTP_MAIN_CONF | TRV_CONF_BLOCK | TRV_CONF_TAKE2,
     trv_http_map_block, TRV_HTTP_MAIN_CONF_OFFSET, 0, NULL},

    {trv_string("map_hash_max_size"), TRV_HTTP_MAIN_CONF | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_MAIN_CONF_OFFSET,
     offsetof(trv_http_map_conf_t, hash_max_size), NULL},

    {trv_string("map_hash_bucket_size"), TRV_HTTP_MAIN_CONF | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_MAIN_CONF_OFFSET,
     offsetof(trv_http_map_conf_t, hash_bucket_size), NULL},

    trv_null_command};

static trv_http_module_t trv_http_map_module_ctx = {
    NULL, /* preconfiguration */
    NULL, /* postconfiguration */

    trv_http_map_create_conf, /* create main configuration */
    NULL,                     /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    NULL, /* create location configuration */
    NULL  /* merge location configuration */
};

extern "C" {
trv_int_t trv_http_map_variable(trv_http_request_t *r,
                                trv_http_variable_value_t *v, uintptr_t data);

trv_module_t trv_http_map_module = {
    TRV_MODULE_V1,
    &trv_http_map_module_ctx, /* module context */
    trv_http_map_commands,    /* module directives */
    TRV_HTTP_MODULE,          /* module type */
    NULL,                     /* init master */
    NULL,                     /* init module */
    NULL,                     /* init process */
    NULL,                     /* init thread */
    NULL,                     /* exit thread */
    NULL,                     /* exit process */
    NULL,                     /* exit master */
    TRV_MODULE_V1_PADDING};
}

// Get handler of a map variable; data is the trv_http_map_ctx_t set by trv_http_map_block(). It
// fails only when the source or the result cannot be evaluated: a source without a match takes the
// default.
trv_int_t
trv_http_map_variable(trv_http_request_t *r, trv_http_variable_value_t *v,
                      uintptr_t data)
{
    int *captures;
    u_char *captures_data;
    trv_int_t rc;
    trv_str_t val, str;
    trv_uint_t ncaptures, realloc_captures;
    trv_http_complex_value_t *cv;
    trv_http_variable_value_t *value;
    trv_http_map_ctx_t *map = (trv_http_map_ctx_t *) data;

    if (trv_http_complex_value(r, &map->value, &val) != TRV_OK) {
        return TRV_ERROR;
    }

    // With "hostnames", "example.com." is looked up as "example.com". One dot at most is dropped,
    // and only the local length changes, so the source text is not touched. The length test keeps
    // an empty source from being indexed at -1.
    if (map->hostnames && val.len > 0 && val.data[val.len - 1] == '.') {
        val.len--;
    }

    /*
     * The map's own regular expressions match into a capture array of
     * their own, which only the map's result reads: the request's
     * captures stay what they were, for the value that reads this
     * variable may read them too, in both of its passes, and subrequests
     * made later copy them.
     */
    captures = r->captures;
    ncaptures = r->ncaptures;
    captures_data = r->captures_data;
    realloc_captures = r->realloc_captures;
    // Putting the saved pointers back could not undo writes into the old array itself, so a match
    // has to be given a new array.
    r->realloc_captures = 1;

    value = (trv_http_variable_value_t *) trv_http_map_find(r, &map->map, &val);

    if (value == NULL) {
        // Not NULL either: the block handler puts the shared null value here when there is no
        // "default" line.
        value = map->default_value;
    }

    rc = TRV_OK;

    // The valid bit tells the two kinds of result apart. When set, data is the text and the
    // structure is copied as it is; when clear, data is a pointer to a compiled expression and
    // must not be read as text.
    if (value->valid) {
        *v = *value;

    } else {
        cv = (trv_http_complex_value_t *) value->data;
        // Has to run before the captures are put back, since the expression may refer to groups of
        // the regex that has just matched.
        rc = trv_http_complex_value(r, cv, &str);
    }

    // Restored before rc is looked at, so a failed evaluation also leaves the request with its own
    // captures.
    r->captures = captures;
    r->ncaptures = ncaptures;
    r->captures_data = captures_data;
    r->realloc_captures = realloc_captures;

    // A constant has already been copied to v, so only an evaluated expression goes on to fill it.
    if (rc != TRV_OK || value->valid) {
        return rc;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->escape = 0;
    v->len = str.len;
    v->data = str.data;

    return TRV_OK;
}

// Leaves both sizes marked as unset, so that the first map block can tell a configured size from a
// missing one.
static void *
trv_http_map_create_conf(trv_conf_t *cf)
{
    trv_http_map_conf_t *mcf;

    mcf = trv_palloc_type<trv_http_map_conf_t>(cf->pool);
    if (mcf == NULL) {
        return NULL;
    }

    mcf->hash_max_size = TRV_CONF_UNSET_UINT;
    mcf->hash_bucket_size = TRV_CONF_UNSET_UINT;

    return mcf;
}

// Handles "map source $name { ... }". Allocations made before the temporary pool exists belong to
// cf->pool and need no cleanup; after that, each error path has to destroy the temporary pool
// itself.
static char *
trv_http_map_block(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *rv;
    trv_str_t *value, name;
    trv_conf_t save;
    trv_pool_t *pool;
    trv_hash_init_t hash;
    trv_http_map_ctx_t *map;
    trv_http_variable_t *var;
    trv_http_map_conf_ctx_t ctx;
    trv_http_compile_complex_value_t ccv;
    trv_http_map_conf_t *mcf = (trv_http_map_conf_t *) conf;

    (void) cmd;

    /* the sizes are fixed by the first map: later size lines are duplicates */

    if (mcf->hash_max_size == TRV_CONF_UNSET_UINT) {
        mcf->hash_max_size = 2048;
    }

    if (mcf->hash_bucket_size == TRV_CONF_UNSET_UINT) {
        mcf->hash_bucket_size = trv_cacheline_size;

    } else {
        // Rounds up to whole cache lines: 100 with 64-byte lines gives 128. Later map blocks come
        // through here again, and an aligned value stays as it is.
        mcf->hash_bucket_size =
            trv_align(mcf->hash_bucket_size, trv_cacheline_size);
    }

    // Zeroed, so a block without regex lines ends with an empty regex list.
    map = trv_pcalloc_type<trv_http_map_ctx_t>(cf->pool);
    if (map == NULL) {
        return TRV_CONF_ERROR;
    }

    value = (trv_str_t *) cf->args->elts;

    trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &map->value;

    if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    name = value[2];

    // At least one character must follow the dollar sign, so "$" alone is refused.
    if (name.len < 2 || name.data[0] != '$') {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid variable name \"%V\"",
                           &name);
        return TRV_CONF_ERROR;
    }

    // Only the local view of the word moves: "$dst" of length 4 becomes "dst" of length 3.
    name.len--;
    name.data++;

    var = trv_http_add_variable(cf, &name, TRV_HTTP_VAR_CHANGEABLE);
    if (var == NULL) {
        return TRV_CONF_ERROR;
    }

    // The handler and its data belong together: the handler casts data back to this map without a
    // check.
    var->get_handler = trv_http_map_variable;
    var->data = (uintptr_t) map;

    // Holds what only parsing needs, such as the buckets of values_hash and the words of the
    // lines.
    pool = trv_create_pool(16384, cf->log);
    if (pool == NULL) {
        return TRV_CONF_ERROR;
    }

    trv_memzero(&ctx, sizeof(trv_http_map_conf_ctx_t));

    ctx.keys.pool = cf->pool;
    ctx.keys.temp_pool = pool;

    if (trv_hash_keys_array_init(&ctx.keys, TRV_HASH_LARGE) != TRV_OK) {
        trv_destroy_pool(pool);
        return TRV_CONF_ERROR;
    }

    // Must follow the init of the keys, which sets hsize. The zeroed arrays matter too: a NULL
    // elts marks a bucket that has not been initialised yet.
    ctx.values_hash =
        (trv_array_t *) trv_pcalloc(pool, sizeof(trv_array_t) * ctx.keys.hsize);
    if (ctx.values_hash == NULL) {
        trv_destroy_pool(pool);
        return TRV_CONF_ERROR;
    }

    if (trv_array_init(&ctx.regexes, cf->pool, 2,
                       sizeof(trv_http_map_regex_t)) != TRV_OK) {
        trv_destroy_pool(pool);
        return TRV_CONF_ERROR;
    }

    // The line handler gets the original state through this pointer, so the copy below has to be
    // taken before cf is changed.
    ctx.cf = &save;

    save = *cf;
    cf->pool = pool;
    cf->ctx = &ctx;
    cf->handler = trv_http_map;
    cf->handler_conf = conf;

    // Runs trv_http_map() for the lines of the block, with ctx as the shared state.
    rv = trv_conf_parse(cf, NULL);

    *cf = save;

    // cf has been restored by now, so the caller gets its own pool, context and handler back on
    // success and on failure alike.
    if (rv != TRV_CONF_OK) {
        trv_destroy_pool(pool);
        return rv;
    }

    // "volatile" may stand anywhere in the block, so the flag is applied after all lines are read,
    // and to the variable rather than to its values.
    if (ctx.no_cacheable) {
        var->flags |= TRV_HTTP_VAR_NOCACHEABLE;
    }

    map->default_value =
        ctx.default_value ? ctx.default_value : &trv_http_variable_null_value;

    map->hostnames = ctx.hostnames;

    hash.key = trv_hash_key_lc;
    hash.max_size = mcf->hash_max_size;
    hash.bucket_size = mcf->hash_bucket_size;
    hash.name = (char *) "map_hash";
    hash.pool = cf->pool;

    // The tables go to hash.pool, which is the configuration's pool again; the temporary pool only
    // serves the build.
    if (trv_hash_combined_init(&hash, &ctx.keys, &map->map.hash, pool,
                               trv_http_map_cmp_dns_wildcards) != TRV_OK) {
        trv_destroy_pool(pool);
        return TRV_CONF_ERROR;
    }

    if (ctx.regexes.nelts) {
        map->map.regex = (trv_http_map_regex_t *) ctx.regexes.elts;
        map->map.nregex = ctx.regexes.nelts;
    }

    // From here on the keys and values_hash are gone; the map refers only to memory of the
    // configuration's pool.
    trv_destroy_pool(pool);

    return TRV_CONF_OK;
}

// Sort order for the wildcard keys. No lengths are passed on, so the key data has to end with a
// NUL.
static int
trv_http_map_cmp_dns_wildcards(const void *one, const void *two)
{
    const trv_hash_key_t *first = (const trv_hash_key_t *) one;
    const trv_hash_key_t *second = (const trv_hash_key_t *) two;

    return (int) trv_dns_strcmp(first->key.data, second->key.data);
}

/* the result of a line: shared with every line that names the same text */
static trv_http_variable_value_t *
trv_http_map_value(trv_conf_t *cf, trv_http_map_conf_ctx_t *ctx,
                   trv_str_t *text)
{
    trv_uint_t i, key;
    trv_str_t v, *src;
    trv_array_t *bucket;
    trv_http_complex_value_t *cv;
    trv_http_variable_value_t *var, **vp;
    trv_http_compile_complex_value_t ccv;

    // Equal texts hash to the same bucket, so searching this one is enough to find an earlier line
    // with the same result.
    key = trv_hash_key(text->data, text->len) % ctx->keys.hsize;

    bucket = &ctx->values_hash[key];
    vp = (trv_http_variable_value_t **) bucket->elts;

    for (i = 0; i < bucket->nelts; i++) {

        // A constant is its own source text, while an expression keeps it in the compiled value.
        // Results are thus compared unexpanded: two lines with "$1.html" share one expression.
        if (vp[i]->valid) {
            v.len = vp[i]->len;
            v.data = vp[i]->data;
            src = &v;

        } else {
            src = &((trv_http_complex_value_t *) vp[i]->data)->value;
        }

        if (src->len == text->len &&
            trv_strncmp(src->data, text->data, text->len) == 0) {
            return vp[i];
        }
    }

    // The value, its text and its expression are read by requests, so all three come from the
    // configuration's pool.
    var = trv_palloc_type<trv_http_variable_value_t>(ctx->keys.pool);
    if (var == NULL) {
        return NULL;
    }

    v.len = text->len;
    v.data = trv_pstrdup(ctx->keys.pool, text);
    if (v.data == NULL) {
        return NULL;
    }

    cv = trv_palloc_type<trv_http_complex_value_t>(ctx->keys.pool);
    if (cv == NULL) {
        return NULL;
    }

    trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &v;
    ccv.complex_value = cv;

    if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
        return NULL;
    }

    // Compiling leaves lengths set only for text with variables. Such a result is stored with
    // valid 0 and the expression in data, the mark trv_http_map_variable() tests.
    if (cv->lengths) {
        var->len = 0;
        var->data = (u_char *) cv;
        var->valid = 0;

    } else {
        var->len = v.len;
        var->data = v.data;
        var->valid = 1;
    }

    var->no_cacheable = 0;
    var->not_found = 0;
    var->escape = 0;

    // The bucket itself may live in the temporary pool, since it is used only to find duplicates
    // while parsing.
    if (bucket->elts == NULL &&
        trv_array_init(bucket, ctx->keys.temp_pool, 4,
                       sizeof(trv_http_variable_value_t *)) != TRV_OK) {
        return NULL;
    }

    vp = (trv_http_variable_value_t **) trv_array_push(bucket);
    if (vp == NULL) {
        return NULL;
    }

    *vp = var;

    return var;
}

// Called for each line of the block: value[0] is the key, pattern or special word, value[1] the
// result. Special words are tried first, then regexes, and what is left is a key.
static char *
trv_http_map(trv_conf_t *cf, trv_command_t *dummy, void *conf)
{
    u_char *p;
    trv_int_t rc;
    trv_str_t *value, key;
    trv_conf_t ccf;
    trv_http_map_regex_t *mr;
    trv_regex_compile_t rc_;
    trv_http_map_conf_ctx_t *ctx;
    trv_http_variable_value_t *var;

    ctx = (trv_http_map_conf_ctx_t *) cf->ctx;

    value = (trv_str_t *) cf->args->elts;

    // Special only as the sole word of a line; "hostnames x;" is an ordinary key with the result
    // "x".
    if (cf->args->nelts == 1 && trv_strcmp(value[0].data, "hostnames") == 0) {
        ctx->hostnames = 1;
        return TRV_CONF_OK;
    }

    if (cf->args->nelts == 1 && trv_strcmp(value[0].data, "volatile") == 0) {
        ctx->no_cacheable = 1;
        return TRV_CONF_OK;
    }

    if (cf->args->nelts != 2) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "invalid number of the map parameters");
        return TRV_CONF_ERROR;
    }

    // Comes before the result is registered, because value[1] is a file name here. The included
    // lines are parsed with the same cf, so they arrive in this function again.
    if (trv_strcmp(value[0].data, "include") == 0) {
        return trv_conf_include(cf, dummy, conf);
    }

    /*
     * Results and regexes are compiled in the configuration's own state
     * (pool and http context), with messages naming the current line.
     */

    ccf = *ctx->cf;
    ccf.args = cf->args;
    ccf.conf_file = cf->conf_file;

    var = trv_http_map_value(&ccf, ctx, &value[1]);
    if (var == NULL) {
        return TRV_CONF_ERROR;
    }

    if (trv_strcmp(value[0].data, "default") == 0) {

        if (ctx->default_value) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "duplicate default map parameter");
            return TRV_CONF_ERROR;
        }

        ctx->default_value = var;

        return TRV_CONF_OK;
    }

    if (value[0].len && value[0].data[0] == '~') {

        trv_memzero(&rc_, sizeof(trv_regex_compile_t));

        // For "~*abc", 5 characters long, the pattern is 4 long without the tilde and 3 without
        // the star, so 4 bytes are allocated for the copy below.
        rc_.pattern.len = value[0].len - 1;
        rc_.pattern.data = value[0].data + 1;

        if (rc_.pattern.len && rc_.pattern.data[0] == '*') {
            rc_.pattern.len--;
            rc_.pattern.data++;
            rc_.options = TRV_REGEX_CASELESS;
        }

        /*
         * The regex keeps its text for messages at match time, long after
         * the block's pool with the line's words is gone: a copy, with the
         * NUL of the word, goes into the configuration's pool.
         */
        p = (u_char *) trv_pnalloc(ccf.pool, rc_.pattern.len + 1);
        if (p == NULL) {
            return TRV_CONF_ERROR;
        }

        trv_memcpy(p, rc_.pattern.data, rc_.pattern.len);
        p[rc_.pattern.len] = '\0';
        rc_.pattern.data = p;

        mr = (trv_http_map_regex_t *) trv_array_push(&ctx->regexes);
        if (mr == NULL) {
            return TRV_CONF_ERROR;
        }

        mr->regex = trv_http_regex_compile(&ccf, &rc_);
        if (mr->regex == NULL) {
            return TRV_CONF_ERROR;
        }

        mr->value = var;

        return TRV_CONF_OK;
    }

    key = value[0];

    // One leading backslash is removed, which allows keys that would otherwise be special:
    // "\default" adds the key "default", and "\~x" adds "~x" instead of a regex.
    if (key.len && key.data[0] == '\\') {
        key.len--;
        key.data++;
    }

    rc = trv_hash_add_key(&ctx->keys, &key, var,
                          ctx->hostnames ? TRV_HASH_WILDCARD_KEY : 0);

    if (rc == TRV_OK) {
        return TRV_CONF_OK;
    }

    // The messages print the word as written, with a backslash that may have been cut from the
    // key.
    if (rc == TRV_DECLINED) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "invalid hostname or wildcard \"%V\"", &value[0]);
    }

    if (rc == TRV_BUSY) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "conflicting parameter \"%V\"",
                           &value[0]);
    }

    // Reached by every outcome but TRV_OK; a failure other than the two above adds no message
    // here.
    return TRV_CONF_ERROR;
}
