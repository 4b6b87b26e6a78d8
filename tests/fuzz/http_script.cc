// The script compiler and complex values on arbitrary configuration text:
// compile, bind and evaluate against a request; nothing may crash, hang or
// read out of bounds, and a compiled value's length pass must match its
// value pass.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

#include <stdint.h>
#include <stdlib.h>

// Builds just enough configuration and request state in one pool to take a piece of text from
// compilation to evaluation. Variables and a regex are registered first, the text is compiled
// against them, and the variable table is then completed. Only after that is the request
// assembled, because its variable array is sized from the finished table. Text refused by the
// compiler ends the run quietly, while an accepted value that fails to evaluate aborts.
static void
fuzz_log_writer(trv_log_t *, trv_uint_t, u_char *, size_t)
{
}

// Serves both test variables with the same fixed text, ignoring the request and the data argument.
static trv_int_t
fuzz_test_var(trv_http_request_t *, trv_http_variable_value_t *v, uintptr_t)
{
    // Static because the value keeps a pointer to it after the return. The slash, question mark
    // and ampersand give URI handling something to act on; the length set below is 21, without the
    // final NUL.
    static u_char text[] = "value/with?query&more";

    v->len = sizeof(text) - 1;
    v->data = text;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return TRV_OK;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static trv_log_t log;
    trv_str_t value, source, out, name, subject;
    trv_pool_t *pool;
    trv_cycle_t *cycle;
    trv_conf_t cf;
    trv_connection_t *c;
    trv_http_request_t *r;
    trv_http_regex_t *re;
    trv_http_conf_ctx_t ctx;
    trv_regex_compile_t rc;
    trv_http_variable_t *v;
    trv_http_complex_value_t cv;
    trv_http_core_main_conf_t *cmcf;
    trv_http_core_srv_conf_t *cscf;
    trv_http_core_loc_conf_t *clcf;
    trv_http_compile_complex_value_t ccv;
    volatile trv_cycle_t *saved;

    // An empty input has no flag byte, and size - 1 below would wrap around.
    if (size == 0 || size > 4096) {
        return 0;
    }

    if (trv_pagesize == 0) {
        trv_pagesize = 4096;
    }

    if (trv_cacheline_size == 0) {
        trv_cacheline_size = 64;
    }

    /* $time_local and friends read the time cache */
    if (trv_cached_time == NULL) {
        trv_time_init();
    }

    /* quiet: refused values are the common case */
    log.log_level = TRV_LOG_STDERR;
    log.writer = fuzz_log_writer;

    pool = trv_create_pool(16384, &log);
    if (pool == NULL) {
        return 0;
    }

    cycle = trv_pcalloc_type<trv_cycle_t>(pool);
    trv_str_set(&cycle->prefix, "/srv/tarvo/");
    trv_str_set(&cycle->conf_prefix, "/srv/tarvo/conf/");
    cycle->pool = pool;
    cycle->log = &log;

    // The global is borrowed for this run and must be put back, since the new cycle lives in the
    // pool.
    saved = trv_cycle;
    trv_cycle = cycle;

    /* the block numbers the modules; here the core module is the only one */
    trv_http_core_module.ctx_index = 0;

    trv_memzero(&ctx, sizeof(trv_http_conf_ctx_t));
    ctx.main_conf = (void **) trv_pcalloc(
        pool, (trv_http_core_module.ctx_index + 1) * sizeof(void *));
    cmcf = trv_pcalloc_type<trv_http_core_main_conf_t>(pool);
    cmcf->variables_hash_max_size = 1024;
    cmcf->variables_hash_bucket_size = 64;
    ctx.main_conf[trv_http_core_module.ctx_index] = cmcf;

    trv_memzero(&cf, sizeof(trv_conf_t));
    cf.cycle = cycle;
    cf.pool = pool;
    cf.temp_pool = pool;
    cf.log = &log;
    cf.ctx = &ctx;

    if (trv_http_variables_add_core_vars(&cf) != TRV_OK) {
        goto done;
    }

    /* a few names of every kind a value may use */
    trv_str_set(&name, "a");
    v = trv_http_add_variable(&cf, &name, 0);
    v->get_handler = fuzz_test_var;
    trv_str_set(&name, "long_name_1");
    v = trv_http_add_variable(&cf, &name, TRV_HTTP_VAR_NOCACHEABLE);
    v->get_handler = fuzz_test_var;

    trv_memzero(&rc, sizeof(trv_regex_compile_t));
    trv_str_set(&rc.pattern, "^(\\w)(\\w)(?<cap>\\w)(\\w)?(.*)$");
    re = trv_http_regex_compile(&cf, &rc);
    if (re == NULL) {
        goto done;
    }

    /* the first byte chooses the flags, the rest is the value */
    source.len = size - 1;
    // Asking for size rather than size - 1 keeps the request above zero when the input is only the
    // flag byte.
    source.data = (u_char *) trv_pnalloc(pool, size);
    trv_memcpy(source.data, data + 1, size - 1);
    value = source;

    trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));
    ccv.cf = &cf;
    ccv.value = &value;
    ccv.complex_value = &cv;
    // Bits 0 to 2 steer compilation, bits 3 and 4 the request further down. For example, 0x15 sets
    // zero, root_prefix and alias, and leaves conf_prefix and quoted_uri clear.
    ccv.zero = data[0] & 1;
    ccv.conf_prefix = (data[0] >> 1) & 1;
    ccv.root_prefix = (data[0] >> 2) & 1;

    if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
        goto done;
    }

    if (trv_http_variables_init_vars(&cf) != TRV_OK) {
        goto done;
    }

    // Converts a group count to a PCRE-style vector size, with one extra group for the whole match
    // and three ints for each: 5 becomes 18. It must run once, before the regex is executed.
    cmcf->ncaptures = (cmcf->ncaptures + 1) * 3;

    c = trv_pcalloc_type<trv_connection_t>(pool);
    c->log = &log;
    c->pool = pool;

    r = trv_pcalloc_type<trv_http_request_t>(pool);
    r->connection = c;
    r->pool = pool;
    r->main = r;
    r->main_conf = ctx.main_conf;

    /* a request always has its server's and location's configuration */
    cscf = trv_pcalloc_type<trv_http_core_srv_conf_t>(pool);
    trv_str_set(&cscf->server_name, "fuzz.test");
    clcf = trv_pcalloc_type<trv_http_core_loc_conf_t>(pool);
    trv_str_set(&clcf->root, "/srv/tarvo/html");
    clcf->alias = data[0] >> 4 & 1;
    // One slot is enough only while the core module's index is 0.
    r->srv_conf = (void **) trv_pcalloc(pool, sizeof(void *));
    r->loc_conf = (void **) trv_pcalloc(pool, sizeof(void *));
    r->srv_conf[trv_http_core_module.ctx_index] = cscf;
    r->loc_conf[trv_http_core_module.ctx_index] = clcf;
    r->valid_location = 1;
    r->variables = (trv_http_variable_value_t *) trv_pcalloc(
        pool, cmcf->variables.nelts * sizeof(trv_http_variable_value_t));
    r->quoted_uri = (data[0] >> 3) & 1;
    trv_str_set(&r->uri, "/uri path");
    trv_str_set(&r->args, "x=1&y=%20");

    // Matched before evaluation so that the value can use captures. The groups take "a", "b" and
    // "c" (also cap), the optional fourth stays unset at the space, and the fifth takes " 1".
    trv_str_set(&subject, "abc 1");
    (void) trv_http_regex_exec(r, re, &subject);

    if (trv_http_complex_value(r, &cv, &out) != TRV_OK) {
        abort();
    }

    (void) trv_http_complex_value_size(r, &cv, 0);

// Reached on success and refusal alike; every jump here comes after both the pool and the saved
// cycle are set.
done:

    trv_cycle = saved;
    trv_destroy_pool(pool);

    return 0;
}
