/*
 * Works in two stages that meet in one context structure, handed to the variable handler as its
 * data word. While the configuration is read, the block handler compiles the source, registers the
 * variable and lets a nested handler append a part per entry, still in hundredths of a percent.
 * Once the block is closed, a final pass turns these shares into cumulative hash bounds. At
 * request time the handler only reads them: it hashes the evaluated source and takes the first
 * part whose bound lies above the hash.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * split_clients: a variable that splits the values of its source into
 * groups by percentage, by the MurmurHash2 of the value, so that one client
 * key always lands in the same group.
 */

typedef struct {
    /* while parsing: hundredths of a percent; then the exclusive upper bound
       of the hash, or 0 for "the rest" */
    uint32_t percent;
    trv_http_variable_value_t value;
} trv_http_split_clients_part_t;

typedef struct {
    trv_http_complex_value_t value;
    // In configuration order. The bounds are cumulative, so the lookup depends on this order.
    trv_array_t parts;
} trv_http_split_clients_ctx_t;

static char *trv_conf_split_clients_block(trv_conf_t *cf, trv_command_t *cmd,
                                          void *conf);
static char *trv_http_split_clients(trv_conf_t *cf, trv_command_t *dummy,
                                    void *conf);

static trv_command_t trv_http_split_clients_commands[] = {

    {trv_string("split_clients"),
     TRV_HTTP_MAIN_CONF | TRV_CONF_BLOCK | TRV_CONF_TAKE2,
     trv_conf_split_clients_block, 0, 0, NULL},

    trv_null_command};

static trv_http_module_t trv_http_split_clients_module_ctx = {
    NULL, /* preconfiguration */
    NULL, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    NULL, /* create location configuration */
    NULL  /* merge location configuration */
};

extern "C" {
trv_int_t trv_http_split_clients_variable(trv_http_request_t *r,
                                          trv_http_variable_value_t *v,
                                          uintptr_t data);

trv_module_t trv_http_split_clients_module = {
    TRV_MODULE_V1,
    &trv_http_split_clients_module_ctx, /* module context */
    trv_http_split_clients_commands,    /* module directives */
    TRV_HTTP_MODULE,                    /* module type */
    NULL,                               /* init master */
    NULL,                               /* init module */
    NULL,                               /* init process */
    NULL,                               /* init thread */
    NULL,                               /* exit thread */
    NULL,                               /* exit process */
    NULL,                               /* exit master */
    TRV_MODULE_V1_PADDING};
}

// Leaves the null value in place when no bound exceeds the hash. With only 20% and 30% configured,
// the last bound is 2147483647, so a hash of 3000000000 matches nothing.
trv_int_t
trv_http_split_clients_variable(trv_http_request_t *r,
                                trv_http_variable_value_t *v, uintptr_t data)
{
    uint32_t hash;
    trv_str_t val;
    trv_uint_t i;
    trv_http_split_clients_part_t *part;
    trv_http_split_clients_ctx_t *ctx = (trv_http_split_clients_ctx_t *) data;

    *v = trv_http_variable_null_value;

    /* a source that cannot be evaluated belongs to no group */
    if (trv_http_complex_value(r, &ctx->value, &val) != TRV_OK) {
        return TRV_OK;
    }

    hash = trv_murmur_hash2(val.data, val.len);

    part = (trv_http_split_clients_part_t *) ctx->parts.elts;

    for (i = 0; i < ctx->parts.nelts; i++) {
        // Zero has to be tested by itself, since no unsigned hash is below it. The first match
        // wins, which makes each part cover the span from the previous bound up to its own.
        if (part[i].percent == 0 || hash < part[i].percent) {
            *v = part[i].value;
            return TRV_OK;
        }
    }

    return TRV_OK;
}

static char *
trv_conf_split_clients_block(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *rv;
    uint32_t sum, last;
    trv_str_t *value, name;
    trv_uint_t i;
    trv_conf_t save;
    trv_http_variable_t *var;
    trv_http_split_clients_ctx_t *ctx;
    trv_http_split_clients_part_t *part;
    trv_http_compile_complex_value_t ccv;

    (void) cmd;

    ctx = trv_pcalloc_type<trv_http_split_clients_ctx_t>(cf->pool);
    if (ctx == NULL) {
        return TRV_CONF_ERROR;
    }

    value = (trv_str_t *) cf->args->elts;

    trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &ctx->value;

    if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    name = value[2];

    if (name.len < 2 || name.data[0] != '$') {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid variable name \"%V\"",
                           &name);
        return TRV_CONF_ERROR;
    }

    // The length check above guarantees that at least one character remains once the "$" is
    // dropped.
    name.len--;
    name.data++;

    var = trv_http_add_variable(cf, &name, TRV_HTTP_VAR_CHANGEABLE);
    if (var == NULL) {
        return TRV_CONF_ERROR;
    }

    var->get_handler = trv_http_split_clients_variable;
    // The handler gets the context by pointer, so the parts added below are visible to it although
    // the variable is registered first.
    var->data = (uintptr_t) ctx;

    if (trv_array_init(&ctx->parts, cf->pool, 2,
                       sizeof(trv_http_split_clients_part_t)) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    // The nested parse needs its own handler and context. The caller's are put back before the
    // result is checked, so a failed block restores them too.
    save = *cf;
    cf->ctx = ctx;
    cf->handler = trv_http_split_clients;
    cf->handler_conf = conf;

    rv = trv_conf_parse(cf, NULL);

    *cf = save;

    if (rv != TRV_CONF_OK) {
        return rv;
    }

    // sum counts hundredths of a percent to check the total, while last is the running bound in
    // hash units.
    sum = 0;
    last = 0;
    part = (trv_http_split_clients_part_t *) ctx->parts.elts;

    for (i = 0; i < ctx->parts.nelts; i++) {

        if (part[i].percent == 0) {
            /* "*": the rest */
            sum = 10000;
            continue;
        }

        sum += part[i].percent;

        // With two 50% parts, the second bound would be 2 * 2147483647 = 4294967294. Bounds are
        // exclusive, so the two highest hashes would belong to no part.
        if (sum == 10000) {
            /* the last part takes the rest: no gap at the top of the hash */
            part[i].percent = 0;
            continue;
        }

        // This also rejects a percentage listed after "*", because "*" has already set the sum to
        // 10000.
        if (sum > 10000) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "percent total is greater than 100%%");
            return TRV_CONF_ERROR;
        }

        // The product needs 64 bits before the division. For 20% and then 30%, the shares are
        // 858993459 and 1288490188, giving the bounds 858993459 and 2147483647. Even 0.01% yields
        // 429496, so a computed bound never becomes the 0 that stands for the rest.
        last += (uint32_t) ((uint64_t) part[i].percent * 4294967295u / 10000);
        part[i].percent = last;
    }

    return TRV_CONF_OK;
}

// Called for each entry inside the block, with the share in value[0] and the resulting text in
// value[1]. It checks entries singly; their total is checked after the whole block has been
// parsed.
static char *
trv_http_split_clients(trv_conf_t *cf, trv_command_t *dummy, void *conf)
{
    trv_int_t n;
    trv_str_t *value;
    trv_http_split_clients_ctx_t *ctx;
    trv_http_split_clients_part_t *part;

    (void) dummy;
    (void) conf;

    ctx = (trv_http_split_clients_ctx_t *) cf->ctx;
    value = (trv_str_t *) cf->args->elts;

    if (cf->args->nelts != 2) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "invalid number of the split_clients parameters");
        return TRV_CONF_ERROR;
    }

    part = (trv_http_split_clients_part_t *) trv_array_push(&ctx->parts);
    if (part == NULL) {
        return TRV_CONF_ERROR;
    }

    // The text is used literally and its bytes are not copied: the part points at the parsed
    // token.
    part->value.len = value[1].len;
    part->value.valid = 1;
    part->value.no_cacheable = 0;
    part->value.not_found = 0;
    part->value.escape = 0;
    part->value.data = value[1].data;

    if (value[0].len == 1 && value[0].data[0] == '*') {
        part->percent = 0;
        return TRV_CONF_OK;
    }

    n = TRV_ERROR;

    // At least one character must precede the "%". Two decimal places are kept, so "12.5%" becomes
    // 1250.
    if (value[0].len > 1 && value[0].data[value[0].len - 1] == '%') {
        n = trv_atofp(value[0].data, value[0].len - 1, 2);
    }

    // An explicit 0% is refused because a stored 0 would make the part take every remaining hash.
    if (n == TRV_ERROR || n == 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid percent value \"%V\"",
                           &value[0]);
        return TRV_CONF_ERROR;
    }

    /* one part alone above 100% is past any total */
    if (n > 10000) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "percent total is greater than 100%%");
        return TRV_CONF_ERROR;
    }

    part->percent = (uint32_t) n;

    return TRV_CONF_OK;
}
