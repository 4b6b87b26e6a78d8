#include "trv_config.h"
#include "trv_core.h"

#include <stdlib.h>

/*
 * Regular expressions over PCRE2.  The library allocates through
 * trv_regex_malloc(): from the current pool while a pattern is compiled or
 * JIT-compiled, from the heap ("direct" mode) for the objects that outlive a
 * pool (the compile context, the shared match data) and for the matcher's
 * own work memory.
 */

static void *trv_regex_create_conf(trv_cycle_t *cycle);
static char *trv_regex_init_conf(trv_cycle_t *cycle, void *conf);
static char *trv_regex_pcre_jit(trv_conf_t *cf, void *post, void *data);
static trv_int_t trv_regex_module_init(trv_cycle_t *cycle);
static void trv_regex_cleanup(void *data);

static trv_conf_post_t trv_regex_pcre_jit_post = {trv_regex_pcre_jit};

static trv_command_t trv_regex_commands[] = {

    {trv_string("pcre_jit"), TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, 0, offsetof(trv_regex_conf_t, pcre_jit),
     &trv_regex_pcre_jit_post},

    trv_null_command};

static trv_core_module_t trv_regex_module_ctx = {
    trv_string("regex"), trv_regex_create_conf, trv_regex_init_conf};

extern "C" {
trv_module_t trv_regex_module = {TRV_MODULE_V1,
                                 &trv_regex_module_ctx, /* module context */
                                 trv_regex_commands,    /* module directives */
                                 TRV_CORE_MODULE,       /* module type */
                                 NULL,                  /* init master */
                                 trv_regex_module_init, /* init module */
                                 NULL,                  /* init process */
                                 NULL,                  /* init thread */
                                 NULL,                  /* exit thread */
                                 NULL,                  /* exit process */
                                 NULL,                  /* exit master */
                                 TRV_MODULE_V1_PADDING};
}

/* the size of the library's error texts that we keep */
#define TRV_REGEX_ERRSTR 128

static trv_pool_t *trv_regex_pool;
static trv_uint_t trv_regex_direct_alloc;

static pcre2_compile_context *trv_regex_compile_context;
static pcre2_match_data *trv_regex_match_data;
static trv_uint_t trv_regex_match_data_size;

/* the studies list of the configuration being read; null otherwise */
static trv_list_t *trv_regex_studies;

static void
trv_regex_malloc_init(trv_pool_t *pool)
{
    trv_regex_pool = pool;
    trv_regex_direct_alloc = (pool == NULL) ? 1 : 0;
}

static void
trv_regex_malloc_done(void)
{
    trv_regex_pool = NULL;
    trv_regex_direct_alloc = 0;
}

static void *
trv_regex_malloc(size_t size, void *data)
{
    (void) data;

    if (trv_regex_pool) {
        return trv_palloc(trv_regex_pool, size);
    }

    if (trv_regex_direct_alloc) {
        return trv_alloc(size, trv_cycle->log);
    }

    return NULL;
}

static void
trv_regex_free(void *p, void *data)
{
    (void) data;

    /* pool memory goes with its pool */
    if (trv_regex_direct_alloc) {
        trv_free(p);
    }
}

/* Whether the library can JIT-compile. */
static trv_uint_t
trv_regex_jit_supported(void)
{
    uint32_t jit;

#ifndef NDEBUG
    /*
     * Debug builds can be told to behave as with a library built without
     * JIT, so that the tests reach that path with the system's library.
     */
    if (getenv("TARVO_TEST_PCRE2_NO_JIT") != NULL) {
        return 0;
    }
#endif

    jit = 0;

    if (pcre2_config(PCRE2_CONFIG_JIT, &jit) != 0) {
        return 0;
    }

    return jit ? 1 : 0;
}

void
trv_regex_init(void)
{
    /* the library needs no global set-up; everything is made on first use */
}

static void
trv_regex_err(trv_regex_compile_t *rc, const char *fmt, ...)
{
    u_char *p;
    va_list args;

    va_start(args, fmt);
    p = trv_vslprintf(rc->err.data, rc->err.data + rc->err.len, fmt, args);
    va_end(args);

    rc->err.len = p - rc->err.data;
}

static trv_int_t
trv_regex_create_compile_context(trv_regex_compile_t *rc)
{
    pcre2_general_context *gctx;

    /* on the heap, so that run-time compilations can use it as well */
    trv_regex_malloc_init(NULL);

    gctx = pcre2_general_context_create(trv_regex_malloc, trv_regex_free, NULL);
    if (gctx != NULL) {
        trv_regex_compile_context = pcre2_compile_context_create(gctx);
        pcre2_general_context_free(gctx);
    }

    trv_regex_malloc_done();

    if (trv_regex_compile_context == NULL) {
        trv_regex_err(rc, "regex \"%V\" compilation failed: no memory",
                      &rc->pattern);
        return TRV_ERROR;
    }

    return TRV_OK;
}

static trv_int_t
trv_regex_pattern_info(trv_regex_compile_t *rc, uint32_t what, const char *name,
                       void *where)
{
    int n;

    n = pcre2_pattern_info(rc->regex, what, where);
    if (n < 0) {
        trv_regex_err(rc, "pcre2_pattern_info(\"%V\", %s) failed: %d",
                      &rc->pattern, name, n);
        return TRV_ERROR;
    }

    return TRV_OK;
}

trv_int_t
trv_regex_compile(trv_regex_compile_t *rc)
{
    int errcode;
    size_t erroff;
    uint32_t options, count, size;
    PCRE2_SPTR names;
    trv_regex_elt_t *elt;
    pcre2_code *re;
    u_char errstr[TRV_REGEX_ERRSTR];

    if (trv_regex_compile_context == NULL) {
        if (trv_regex_create_compile_context(rc) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    options = 0;

    if (rc->options & TRV_REGEX_CASELESS) {
        options |= PCRE2_CASELESS;
    }

    if (rc->options & TRV_REGEX_MULTILINE) {
        options |= PCRE2_MULTILINE;
    }

    if (rc->options & ~(TRV_REGEX_CASELESS | TRV_REGEX_MULTILINE)) {
        trv_regex_err(rc, "regex \"%V\" compilation failed: invalid options",
                      &rc->pattern);
        return TRV_ERROR;
    }

    trv_regex_malloc_init(rc->pool);

    re = pcre2_compile(rc->pattern.data, rc->pattern.len, options, &errcode,
                       &erroff, trv_regex_compile_context);

    trv_regex_malloc_done();

    if (re == NULL) {
        /* a text cut to the buffer still ends in NUL */
        (void) pcre2_get_error_message(errcode, errstr, TRV_REGEX_ERRSTR);

        if (erroff >= rc->pattern.len) {
            trv_regex_err(rc, "pcre2_compile() failed: %s in \"%V\"", errstr,
                          &rc->pattern);

        } else {
            /* the rest of the pattern, which need not end in NUL */
            trv_regex_err(rc, "pcre2_compile() failed: %s in \"%V\" at \"%*s\"",
                          errstr, &rc->pattern, rc->pattern.len - erroff,
                          rc->pattern.data + erroff);
        }

        return TRV_ERROR;
    }

    rc->regex = re;

    /* what a configuration compiles is JIT-compiled and released with it */
    if (trv_regex_studies != NULL) {
        elt = (trv_regex_elt_t *) trv_list_push(trv_regex_studies);
        if (elt == NULL) {
            trv_regex_err(rc, "regex \"%V\" compilation failed: no memory",
                          &rc->pattern);
            return TRV_ERROR;
        }

        elt->regex = re;
        elt->name = rc->pattern.data;
    }

    rc->captures = 0;
    rc->named_captures = 0;
    rc->name_size = 0;
    rc->names = NULL;

    count = 0;
    if (trv_regex_pattern_info(rc, PCRE2_INFO_CAPTURECOUNT,
                               "PCRE2_INFO_CAPTURECOUNT", &count) != TRV_OK) {
        return TRV_ERROR;
    }

    rc->captures = (int) count;

    if (rc->captures == 0) {
        return TRV_OK;
    }

    count = 0;
    if (trv_regex_pattern_info(rc, PCRE2_INFO_NAMECOUNT, "PCRE2_INFO_NAMECOUNT",
                               &count) != TRV_OK) {
        return TRV_ERROR;
    }

    rc->named_captures = (int) count;

    if (rc->named_captures == 0) {
        return TRV_OK;
    }

    size = 0;
    if (trv_regex_pattern_info(rc, PCRE2_INFO_NAMEENTRYSIZE,
                               "PCRE2_INFO_NAMEENTRYSIZE", &size) != TRV_OK) {
        return TRV_ERROR;
    }

    rc->name_size = (int) size;

    names = NULL;
    if (trv_regex_pattern_info(rc, PCRE2_INFO_NAMETABLE, "PCRE2_INFO_NAMETABLE",
                               &names) != TRV_OK) {
        return TRV_ERROR;
    }

    rc->names = (u_char *) names;

    return TRV_OK;
}

trv_int_t
trv_regex_exec(trv_regex_t *re, trv_str_t *s, int *captures, trv_uint_t size)
{
    int rc;
    size_t *ov;
    uint32_t n, i;

    /* the matcher may take work memory through the pattern's allocator */
    trv_regex_malloc_init(NULL);

    if (trv_regex_match_data == NULL || size > trv_regex_match_data_size) {
        if (trv_regex_match_data) {
            pcre2_match_data_free(trv_regex_match_data);
            trv_regex_match_data_size = 0;
        }

        trv_regex_match_data = pcre2_match_data_create(size / 3, NULL);
        if (trv_regex_match_data == NULL) {
            rc = PCRE2_ERROR_NOMEMORY;
            goto done;
        }

        trv_regex_match_data_size = size;
    }

    rc = pcre2_match(re, s->data, s->len, 0, 0, trv_regex_match_data, NULL);
    if (rc < 0) {
        goto done;
    }

    n = pcre2_get_ovector_count(trv_regex_match_data);
    ov = pcre2_get_ovector_pointer(trv_regex_match_data);

    if (n > size / 3) {
        n = size / 3;
    }

    for (i = 0; i < n; i++) {
        captures[i * 2] = (int) ov[i * 2];
        captures[i * 2 + 1] = (int) ov[i * 2 + 1];
    }

    /*
     * The shared match data may hold more pairs than the caller's array:
     * report what did not fit as the library does for a match data of the
     * caller's size, so that no caller reads pairs that were not copied.
     */
    if ((trv_uint_t) rc > size / 3) {
        rc = 0;
    }

done:

    trv_regex_malloc_done();

    return rc;
}

trv_int_t
trv_regex_exec_array(trv_array_t *a, trv_str_t *s, trv_log_t *log)
{
    trv_int_t n;
    trv_uint_t i;
    trv_regex_elt_t *re;

    re = (trv_regex_elt_t *) a->elts;

    for (i = 0; i < a->nelts; i++) {

        n = trv_regex_exec(re[i].regex, s, NULL, 0);

        if (n == TRV_REGEX_NO_MATCHED) {
            continue;
        }

        if (n < 0) {
            trv_log_error(TRV_LOG_ALERT, log, 0,
                          trv_regex_exec_n " failed: %i on \"%V\" using \"%s\"",
                          n, s, re[i].name);
            return TRV_ERROR;
        }

        /* match */

        return TRV_OK;
    }

    return TRV_DECLINED;
}

static void *
trv_regex_create_conf(trv_cycle_t *cycle)
{
    trv_regex_conf_t *rcf;
    trv_pool_cleanup_t *cln;

    rcf = trv_pcalloc_type<trv_regex_conf_t>(cycle->pool);
    if (rcf == NULL) {
        return NULL;
    }

    rcf->pcre_jit = TRV_CONF_UNSET;

    cln = trv_pool_cleanup_add(cycle->pool, 0);
    if (cln == NULL) {
        return NULL;
    }

    cln->handler = trv_regex_cleanup;
    cln->data = rcf;

    rcf->studies = trv_list_create(cycle->pool, 8, sizeof(trv_regex_elt_t));
    if (rcf->studies == NULL) {
        return NULL;
    }

    trv_regex_studies = rcf->studies;

    return rcf;
}

static char *
trv_regex_init_conf(trv_cycle_t *cycle, void *conf)
{
    trv_regex_conf_t *rcf = (trv_regex_conf_t *) conf;

    (void) cycle;

    trv_conf_init_value(rcf->pcre_jit, 0);

    return TRV_CONF_OK;
}

static char *
trv_regex_pcre_jit(trv_conf_t *cf, void *post, void *data)
{
    trv_flag_t *fp = (trv_flag_t *) data;

    (void) post;

    if (*fp == 0) {
        return TRV_CONF_OK;
    }

    if (!trv_regex_jit_supported()) {
        trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                           "PCRE2 library does not support JIT");
        *fp = 0;
    }

    return TRV_CONF_OK;
}

static trv_int_t
trv_regex_module_init(trv_cycle_t *cycle)
{
    int n;
    trv_uint_t i;
    trv_list_part_t *part;
    trv_regex_elt_t *elts;
    trv_regex_conf_t *rcf;

    rcf = (trv_regex_conf_t *) trv_get_conf(cycle->conf_ctx, trv_regex_module);

    /* the JIT's bookkeeping lives as long as the configuration */
    trv_regex_malloc_init(cycle->pool);

    part = &rcf->studies->part;
    elts = (trv_regex_elt_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            elts = (trv_regex_elt_t *) part->elts;
            i = 0;
        }

        if (rcf->pcre_jit) {
            n = pcre2_jit_compile(elts[i].regex, PCRE2_JIT_COMPLETE);

            if (n != 0) {
                trv_log_error(TRV_LOG_INFO, cycle->log, 0,
                              "pcre2_jit_compile() failed: %d in \"%s\", "
                              "ignored",
                              n, elts[i].name);
            }
        }
    }

    trv_regex_malloc_done();

    /* expressions compiled from now on belong to no configuration */
    trv_regex_studies = NULL;

    return TRV_OK;
}

static void
trv_regex_cleanup(void *data)
{
    trv_uint_t i;
    trv_list_part_t *part;
    trv_regex_elt_t *elts;
    trv_regex_conf_t *rcf = (trv_regex_conf_t *) data;

    if (rcf->studies != NULL) {
        part = &rcf->studies->part;
        elts = (trv_regex_elt_t *) part->elts;

        for (i = 0; /* void */; i++) {

            if (i >= part->nelts) {
                if (part->next == NULL) {
                    break;
                }

                part = part->next;
                elts = (trv_regex_elt_t *) part->elts;
                i = 0;
            }

            /*
             * The code itself is pool memory; this releases what the JIT
             * took from the system for its executable code.
             */
            pcre2_code_free(elts[i].regex);
        }

        /*
         * A configuration that failed never reached the module's init;
         * only its own list is forgotten, never one being read meanwhile.
         */
        if (trv_regex_studies == rcf->studies) {
            trv_regex_studies = NULL;
        }
    }

    /* the process-wide objects are made again by the next configuration */
    trv_regex_malloc_init(NULL);

    if (trv_regex_compile_context) {
        pcre2_compile_context_free(trv_regex_compile_context);
        trv_regex_compile_context = NULL;
    }

    if (trv_regex_match_data) {
        pcre2_match_data_free(trv_regex_match_data);
        trv_regex_match_data = NULL;
        trv_regex_match_data_size = 0;
    }

    trv_regex_malloc_done();
}
