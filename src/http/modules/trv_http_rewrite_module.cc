/*
 * Compiles directives into small programs at configuration time and runs them for requests.
 * Handlers append records to the byte array of their level; a record starts with a function
 * pointer, its operands follow, and a value is pushed before the operator that uses it. The merge
 * step closes an array with a NULL word, which stops the run loop, so it must have happened before
 * a request arrives. Because the array can move as it grows, jumps are stored as distances, and a
 * pointer to a record has to be corrected after later appends.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * rewrite, return, if, set and break: each directive compiles into codes of
 * the script engine, appended to one array per server and location level,
 * and the array of the request's level runs in the server-rewrite and
 * rewrite phases.
 */

typedef struct {
    // The elements are single bytes: nelts serves as a byte offset, and a push asks for the size
    // of a whole word. NULL while the level has no codes.
    trv_array_t *codes; /* uintptr_t */

    // Number of value slots allocated for a run. No directive sets it, so the merge arrives at the
    // default of 10.
    trv_uint_t stack_size;

    trv_flag_t log;
    // Makes trv_http_rewrite_var log a warning; on by default.
    trv_flag_t uninitialized_variable_warn;
} trv_http_rewrite_loc_conf_t;

#define TRV_HTTP_REWRITE_STACK_SIZE 10

static void *trv_http_rewrite_create_loc_conf(trv_conf_t *cf);
static char *trv_http_rewrite_merge_loc_conf(trv_conf_t *cf, void *parent,
                                             void *child);
static trv_int_t trv_http_rewrite_init(trv_conf_t *cf);
static char *trv_http_rewrite(trv_conf_t *cf, trv_command_t *cmd, void *conf);
static char *trv_http_rewrite_return(trv_conf_t *cf, trv_command_t *cmd,
                                     void *conf);
static char *trv_http_rewrite_break(trv_conf_t *cf, trv_command_t *cmd,
                                    void *conf);
static char *trv_http_rewrite_if(trv_conf_t *cf, trv_command_t *cmd,
                                 void *conf);
static char *trv_http_rewrite_if_condition(trv_conf_t *cf,
                                           trv_http_rewrite_loc_conf_t *lcf);
static char *trv_http_rewrite_variable(trv_conf_t *cf,
                                       trv_http_rewrite_loc_conf_t *lcf,
                                       trv_str_t *value);
static char *trv_http_rewrite_set(trv_conf_t *cf, trv_command_t *cmd,
                                  void *conf);
static char *trv_http_rewrite_value(trv_conf_t *cf,
                                    trv_http_rewrite_loc_conf_t *lcf,
                                    trv_str_t *value);

// The argument counts given here are what lets the handlers read value[1] and value[2] without
// checking nelts. The entry for "if" lacks the SIF and LIF contexts, which are the ones in force
// while an if block is parsed, so these blocks cannot be nested.
static trv_command_t trv_http_rewrite_commands[] = {

    {trv_string("rewrite"),
     TRV_HTTP_SRV_CONF | TRV_HTTP_SIF_CONF | TRV_HTTP_LOC_CONF |
         TRV_HTTP_LIF_CONF | TRV_CONF_TAKE23,
     trv_http_rewrite, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("return"),
     TRV_HTTP_SRV_CONF | TRV_HTTP_SIF_CONF | TRV_HTTP_LOC_CONF |
         TRV_HTTP_LIF_CONF | TRV_CONF_TAKE12,
     trv_http_rewrite_return, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("break"),
     TRV_HTTP_SRV_CONF | TRV_HTTP_SIF_CONF | TRV_HTTP_LOC_CONF |
         TRV_HTTP_LIF_CONF | TRV_CONF_NOARGS,
     trv_http_rewrite_break, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("if"),
     TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_BLOCK | TRV_CONF_1MORE,
     trv_http_rewrite_if, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("set"),
     TRV_HTTP_SRV_CONF | TRV_HTTP_SIF_CONF | TRV_HTTP_LOC_CONF |
         TRV_HTTP_LIF_CONF | TRV_CONF_TAKE2,
     trv_http_rewrite_set, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("rewrite_log"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_SIF_CONF |
         TRV_HTTP_LOC_CONF | TRV_HTTP_LIF_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_rewrite_loc_conf_t, log), NULL},

    {trv_string("uninitialized_variable_warn"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_SIF_CONF |
         TRV_HTTP_LOC_CONF | TRV_HTTP_LIF_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_rewrite_loc_conf_t, uninitialized_variable_warn), NULL},

    trv_null_command};

static trv_http_module_t trv_http_rewrite_module_ctx = {
    NULL,                  /* preconfiguration */
    trv_http_rewrite_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_rewrite_create_loc_conf, /* create location configuration */
    trv_http_rewrite_merge_loc_conf   /* merge location configuration */
};

extern "C" {
// C linkage is fixed by these declarations and carries over to the definitions below.
trv_int_t trv_http_rewrite_handler(trv_http_request_t *r);
trv_int_t trv_http_rewrite_var(trv_http_request_t *r,
                               trv_http_variable_value_t *v, uintptr_t data);

trv_module_t trv_http_rewrite_module = {
    TRV_MODULE_V1,
    &trv_http_rewrite_module_ctx, /* module context */
    trv_http_rewrite_commands,    /* module directives */
    TRV_HTTP_MODULE,              /* module type */
    NULL,                         /* init master */
    NULL,                         /* init module */
    NULL,                         /* init process */
    NULL,                         /* init thread */
    NULL,                         /* exit thread */
    NULL,                         /* exit process */
    NULL,                         /* exit master */
    TRV_MODULE_V1_PADDING};
}

/* a replacement or return text that is a redirect by its own form */
static trv_uint_t
trv_http_rewrite_is_redirect(trv_str_t *s)
{
    return (s->len > 7 && trv_strncmp(s->data, "http://", 7) == 0) ||
           (s->len > 8 && trv_strncmp(s->data, "https://", 8) == 0) ||
           (s->len >= 7 && trv_strncmp(s->data, "$scheme", 7) == 0);
}

/* runs the location's rewrite codes */
static __attribute__((noinline)) trv_int_t
trv_http_rewrite_run(trv_http_request_t *r, trv_http_rewrite_loc_conf_t *rlcf)
{
    trv_http_script_code_pt code;
    trv_http_script_engine_t *e;

    // Each run gets a fresh zeroed engine from the request's pool, so the two phases share no
    // values.
    e = trv_pcalloc_type<trv_http_script_engine_t>(r->pool);
    if (e == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // The bottom of the value stack on which the codes leave their operands and results.
    e->sp = (trv_http_variable_value_t *) trv_pcalloc(
        r->pool, rlcf->stack_size * sizeof(trv_http_variable_value_t));
    if (e->sp == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    e->ip = (u_char *) rlcf->codes->elts;
    e->request = r;
    e->quote = 1;
    e->log = rlcf->log;
    // The answer of the phase handler unless a code sets another status.
    e->status = TRV_DECLINED;

    // The first word of a record is its function. That function has to move e->ip past its own
    // record or on to another one; otherwise the loop would call it again without end. A NULL word
    // stops the run, whether it was put there by the merge or by a rewrite that ends processing.
    while (*(uintptr_t *) e->ip) {
        code = *(trv_http_script_code_pt *) e->ip;
        code(e);
    }

    return e->status;
}

// Serves both phases and declines whenever there is nothing to run. The configuration is taken
// from the request's current level, which is the server's own until a location has been chosen.
trv_int_t
trv_http_rewrite_handler(trv_http_request_t *r)
{
    trv_int_t index;
    trv_http_core_srv_conf_t *cscf;
    trv_http_core_main_conf_t *cmcf;
    trv_http_rewrite_loc_conf_t *rlcf;

    cmcf = (trv_http_core_main_conf_t *) trv_http_get_module_main_conf(
        r, trv_http_core_module);
    cscf = (trv_http_core_srv_conf_t *) trv_http_get_module_srv_conf(
        r, trv_http_core_module);

    // Position of the rewrite handler of the location phase, compared with r->phase_handler to
    // tell which of the two phases is running.
    index = (trv_int_t) cmcf->phase_engine.location_rewrite_index;

    /* no location matched: the server's codes already ran */
    if (r->phase_handler == index && r->loc_conf == cscf->ctx->loc_conf) {
        return TRV_DECLINED;
    }

    rlcf = (trv_http_rewrite_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_rewrite_module);

    if (rlcf->codes == NULL) {
        return TRV_DECLINED;
    }

    // An array with nothing but its terminator is left alone, which saves the two allocations of a
    // run.
    if (*(uintptr_t *) rlcf->codes->elts == 0) {
        return TRV_DECLINED;
    }

    return trv_http_rewrite_run(r, rlcf);
}

// Getter for a variable that has no other one, reached when it is read before a set has given it a
// value. data is the variable's index, stored by trv_http_rewrite_set and used here to find the
// name for the warning. The reader gets an empty value, not an error.
trv_int_t
trv_http_rewrite_var(trv_http_request_t *r, trv_http_variable_value_t *v,
                     uintptr_t data)
{
    trv_http_variable_t *var;
    trv_http_core_main_conf_t *cmcf;
    trv_http_rewrite_loc_conf_t *rlcf;

    rlcf = (trv_http_rewrite_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_rewrite_module);

    if (rlcf->uninitialized_variable_warn) {
        cmcf = (trv_http_core_main_conf_t *) trv_http_get_module_main_conf(
            r, trv_http_core_module);
        var = (trv_http_variable_t *) cmcf->variables.elts;

        trv_log_error(TRV_LOG_WARN, r->connection->log, 0,
                      "using uninitialized \"%V\" variable", &var[data].name);
    }

    *v = trv_http_variable_null_value;

    return TRV_OK;
}

static void *
trv_http_rewrite_create_loc_conf(trv_conf_t *cf)
{
    trv_http_rewrite_loc_conf_t *conf;

    conf = trv_pcalloc_type<trv_http_rewrite_loc_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    // codes keeps the NULL of the zeroed allocation, the sign that the level has no program; the
    // other fields need unset marks so that the merge can inherit them.
    conf->stack_size = TRV_CONF_UNSET_UINT;
    conf->log = TRV_CONF_UNSET;
    conf->uninitialized_variable_warn = TRV_CONF_UNSET;

    return conf;
}

// Inherits the settings but not the codes: a location without rewrite directives keeps codes at
// NULL and does not repeat the server's program.
static char *
trv_http_rewrite_merge_loc_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_rewrite_loc_conf_t *prev = (trv_http_rewrite_loc_conf_t *) parent;
    trv_http_rewrite_loc_conf_t *conf = (trv_http_rewrite_loc_conf_t *) child;

    uintptr_t *code;

    (void) cf;

    trv_conf_merge_value(conf->log, prev->log, 0);
    trv_conf_merge_value(conf->uninitialized_variable_warn,
                         prev->uninitialized_variable_warn, 1);
    trv_conf_merge_uint_value(conf->stack_size, prev->stack_size,
                              TRV_HTTP_REWRITE_STACK_SIZE);

    // An array shared with the parent gets its terminator from the parent's own merge, not from
    // this one.
    if (conf->codes == NULL || conf->codes == prev->codes) {
        return TRV_CONF_OK;
    }

    // Room for one word, requested as that many one-byte elements. An array that moves here does
    // no harm, since the jumps inside it are relative.
    code = (uintptr_t *) trv_array_push_n(conf->codes, sizeof(uintptr_t));
    if (code == NULL) {
        return TRV_CONF_ERROR;
    }

    *code = (uintptr_t) NULL;

    return TRV_CONF_OK;
}

// Puts the same handler into both phases; it finds out at run time which one it is in.
static trv_int_t
trv_http_rewrite_init(trv_conf_t *cf)
{
    trv_http_handler_pt *h;
    trv_http_core_main_conf_t *cmcf;

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    h = (trv_http_handler_pt *) trv_array_push(
        &cmcf->phases[TRV_HTTP_SERVER_REWRITE_PHASE].handlers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    *h = trv_http_rewrite_handler;

    h = (trv_http_handler_pt *) trv_array_push(
        &cmcf->phases[TRV_HTTP_REWRITE_PHASE].handlers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    *h = trv_http_rewrite_handler;

    return TRV_OK;
}

// Lays out the regex record, the codes that build the replacement, an end record and, if
// processing should stop on a match, a NULL word. A match runs through them in this order, while a
// mismatch continues at regex->next, right behind them.
static char *
trv_http_rewrite(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_rewrite_loc_conf_t *lcf = (trv_http_rewrite_loc_conf_t *) conf;

    trv_str_t *value;
    trv_uint_t last;
    uintptr_t *code;
    trv_regex_compile_t rc;
    trv_http_script_compile_t sc;
    trv_http_script_regex_code_t *regex;
    trv_http_script_regex_end_code_t *regex_end;
    u_char errstr[TRV_MAX_CONF_ERRSTR];

    (void) cmd;

    // Reserved first, so that the codes of the replacement follow the record directly.
    regex = (trv_http_script_regex_code_t *) trv_http_script_start_code(
        cf->pool, &lcf->codes, sizeof(trv_http_script_regex_code_t));
    if (regex == NULL) {
        return TRV_CONF_ERROR;
    }

    // The fields below are set just where they apply, so the rest have to start as zero.
    trv_memzero(regex, sizeof(trv_http_script_regex_code_t));

    value = (trv_str_t *) cf->args->elts;

    // Has to come before the look at the last byte below, which would otherwise lie in front of
    // the string.
    if (value[2].len == 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "empty replacement");
        return TRV_CONF_ERROR;
    }

    trv_memzero(&rc, sizeof(trv_regex_compile_t));

    rc.pattern = value[1];
    // The error text goes into errstr on this stack frame.
    rc.err.len = TRV_MAX_CONF_ERRSTR;
    rc.err.data = errstr;

    /* the pattern is compiled case-sensitively */

    regex->regex = trv_http_regex_compile(cf, &rc);
    if (regex->regex == NULL) {
        return TRV_CONF_ERROR;
    }

    regex->code = trv_http_script_regex_start_code;
    // The pattern is tried on the request URI. The regex of an if condition leaves this 0 and
    // works on the value pushed before it.
    regex->uri = 1;
    regex->name = value[1];

    // For /new? the text compiled is /new and add_args stays 0; for /new it becomes 1.
    if (value[2].data[value[2].len - 1] == '?') {
        /* the replacement ends in "?": the arguments are not appended */
        value[2].len--;

    } else {
        regex->add_args = 1;
    }

    last = 0;

    // An absolute replacement redirects without any flag. A flag below can still change the
    // status, as "permanent" does, but none of them clears redirect.
    if (trv_http_rewrite_is_redirect(&value[2])) {
        regex->status = TRV_HTTP_MOVED_TEMPORARILY;
        regex->redirect = 1;
        last = 1;
    }

    // nelts includes the directive's name, so 4 means that the optional flag is present.
    if (cf->args->nelts == 4) {
        if (trv_strcmp(value[3].data, "last") == 0) {
            last = 1;

        } else if (trv_strcmp(value[3].data, "break") == 0) {
            // "last" and "break" both end the current run; break_cycle is the one field in which
            // their records differ.
            regex->break_cycle = 1;
            last = 1;

        } else if (trv_strcmp(value[3].data, "redirect") == 0) {
            regex->status = TRV_HTTP_MOVED_TEMPORARILY;
            regex->redirect = 1;
            last = 1;

        } else if (trv_strcmp(value[3].data, "permanent") == 0) {
            regex->status = TRV_HTTP_MOVED_PERMANENTLY;
            regex->redirect = 1;
            last = 1;

        } else {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                               &value[3]);
            return TRV_CONF_ERROR;
        }
    }

    // The length codes go to an array of their own, reached through regex->lengths, and the value
    // codes straight into lcf->codes behind the regex record. Arguments within the replacement are
    // compiled separately just for a rewrite that stays internal.
    trv_memzero(&sc, sizeof(trv_http_script_compile_t));

    sc.cf = cf;
    sc.source = &value[2];
    sc.lengths = &regex->lengths;
    sc.values = &lcf->codes;
    sc.variables = trv_http_script_variables_count(&value[2]);
    // Hands over the record's address so that it can be followed if the array moves during the
    // compilation.
    sc.main = regex;
    sc.complete_lengths = 1;
    sc.compile_args = !regex->redirect;

    if (trv_http_script_compile(&sc) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    // The local pointer may refer to the array's old memory by now, so it is taken back from sc
    // before anything is written to the record.
    regex = (trv_http_script_regex_code_t *) sc.main;

    regex->size = sc.size;
    regex->args = sc.args;

    // Without variables, and without a capture used twice, the length codes need not run; NULL
    // tells the engine so.
    if (sc.variables == 0 && !sc.dup_capture) {
        regex->lengths = NULL;
    }

    // Passing &regex lets the pointer be corrected if this append moves the array; the copies
    // below read through it.
    regex_end = (trv_http_script_regex_end_code_t *) trv_http_script_add_code(
        lcf->codes, sizeof(trv_http_script_regex_end_code_t), &regex);
    if (regex_end == NULL) {
        return TRV_CONF_ERROR;
    }

    regex_end->code = trv_http_script_regex_end_code;
    // The end record carries copies of these settings, so it can finish the rewrite without access
    // to the regex record.
    regex_end->uri = regex->uri;
    regex_end->args = regex->args;
    regex_end->add_args = regex->add_args;
    regex_end->redirect = regex->redirect;

    // Lies on the path of a match, behind the end record, and stops the run there. A mismatch
    // jumps over it, so the directives that follow still get their turn.
    if (last) {
        code = (uintptr_t *) trv_http_script_add_code(
            lcf->codes, sizeof(uintptr_t), &regex);
        if (code == NULL) {
            return TRV_CONF_ERROR;
        }

        *code = (uintptr_t) NULL;
    }

    // Computed last, when all the codes of this directive are in place. It is a distance because
    // later directives may move the array: for a record at byte 40 of an array that now holds 200
    // bytes, next is 160.
    regex->next =
        (u_char *) lcf->codes->elts + lcf->codes->nelts - (u_char *) regex;

    return TRV_CONF_OK;
}

// Compiles a status alone, a status with a text, or a lone URL into a single record. A lone URL
// becomes a temporary redirect.
static char *
trv_http_rewrite_return(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_rewrite_loc_conf_t *lcf = (trv_http_rewrite_loc_conf_t *) conf;

    trv_int_t status;
    trv_str_t *value, *v;
    trv_http_script_return_code_t *ret;
    trv_http_compile_complex_value_t ccv;

    (void) cmd;

    // Nothing else is appended to lcf->codes in this function, so ret stays valid to the end; the
    // text is compiled into ret->text.
    ret = (trv_http_script_return_code_t *) trv_http_script_start_code(
        cf->pool, &lcf->codes, sizeof(trv_http_script_return_code_t));
    if (ret == NULL) {
        return TRV_CONF_ERROR;
    }

    trv_memzero(ret, sizeof(trv_http_script_return_code_t));

    value = (trv_str_t *) cf->args->elts;

    ret->code = trv_http_script_return_code;

    status = trv_atoi(value[1].data, value[1].len);

    if (status == TRV_ERROR) {

        if (cf->args->nelts == 2 && trv_http_rewrite_is_redirect(&value[1])) {
            ret->status = TRV_HTTP_MOVED_TEMPORARILY;
            v = &value[1];

        } else {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "invalid return code \"%V\"", &value[1]);
            return TRV_CONF_ERROR;
        }

    } else {

        // At most three digits: 999 passes and 1000 is refused.
        if (status > 999) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "invalid return code \"%V\"", &value[1]);
            return TRV_CONF_ERROR;
        }

        ret->status = (uintptr_t) status;

        // For a plain "return 404" the text stays zeroed, as cleared above.
        if (cf->args->nelts == 2) {
            return TRV_CONF_OK;
        }

        v = &value[2];
    }

    trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = v;
    ccv.complex_value = &ret->text;

    if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

static char *
trv_http_rewrite_break(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_rewrite_loc_conf_t *lcf = (trv_http_rewrite_loc_conf_t *) conf;

    trv_http_script_code_pt *code;

    (void) cmd;

    // The record is a bare function pointer without operands, hence the size of a single word.
    code = (trv_http_script_code_pt *) trv_http_script_start_code(
        cf->pool, &lcf->codes, sizeof(uintptr_t));
    if (code == NULL) {
        return TRV_CONF_ERROR;
    }

    *code = trv_http_script_break_code;

    return TRV_CONF_OK;
}

/* the block's own configuration of every module, merged like a location */
static trv_http_conf_ctx_t *
trv_http_rewrite_if_ctx(trv_conf_t *cf)
{
    void *mconf;
    trv_uint_t i;
    trv_module_t **modules;
    trv_http_module_t *module;
    trv_http_conf_ctx_t *ctx, *pctx;
    trv_http_core_loc_conf_t *clcf, *pclcf;

    ctx = trv_pcalloc_type<trv_http_conf_ctx_t>(cf->pool);
    if (ctx == NULL) {
        return NULL;
    }

    pctx = (trv_http_conf_ctx_t *) cf->ctx;
    // Main and server configurations are shared with the enclosing level; just the location part
    // is new.
    ctx->main_conf = pctx->main_conf;
    ctx->srv_conf = pctx->srv_conf;

    // One slot per HTTP module, indexed by ctx_index. A module without create_loc_conf keeps the
    // NULL of the zeroed array.
    ctx->loc_conf =
        (void **) trv_pcalloc(cf->pool, sizeof(void *) * trv_http_max_module);
    if (ctx->loc_conf == NULL) {
        return NULL;
    }

    modules = cf->cycle->modules;

    for (i = 0; modules[i]; i++) {
        if (modules[i]->type != TRV_HTTP_MODULE) {
            continue;
        }

        module = (trv_http_module_t *) modules[i]->ctx;

        if (module->create_loc_conf) {
            mconf = module->create_loc_conf(cf);
            if (mconf == NULL) {
                return NULL;
            }

            ctx->loc_conf[modules[i]->ctx_index] = mconf;
        }
    }

    pclcf = (trv_http_core_loc_conf_t *)
                pctx->loc_conf[trv_http_core_module.ctx_index];

    clcf = (trv_http_core_loc_conf_t *)
               ctx->loc_conf[trv_http_core_module.ctx_index];
    // Must follow the loop, which creates the core module's location configuration. Linking it
    // back to the new array and adding it to the enclosing level's locations is what ties the
    // block to its parent; it borrows the parent's name, and noname sets it apart from a location
    // with a name of its own.
    clcf->loc_conf = ctx->loc_conf;
    clcf->name = pclcf->name;
    clcf->noname = 1;

    if (trv_http_add_location(cf, &pclcf->locations, clcf) != TRV_OK) {
        return NULL;
    }

    return ctx;
}

// Lays out the codes of the condition, the if record and the codes of the block. The condition
// leaves its result on the stack for the if record, which on a false result continues at next,
// behind the block.
static char *
trv_http_rewrite_if(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_rewrite_loc_conf_t *lcf = (trv_http_rewrite_loc_conf_t *) conf;

    u_char *elts;
    char *rv;
    trv_conf_t save;
    trv_http_conf_ctx_t *ctx, *pctx;
    trv_http_core_loc_conf_t *pclcf;
    trv_http_script_if_code_t *if_code;
    trv_http_rewrite_loc_conf_t *nlcf;

    (void) cmd;

    pctx = (trv_http_conf_ctx_t *) cf->ctx;

    ctx = trv_http_rewrite_if_ctx(cf);
    if (ctx == NULL) {
        return TRV_CONF_ERROR;
    }

    if (trv_http_rewrite_if_condition(cf, lcf) != TRV_CONF_OK) {
        return TRV_CONF_ERROR;
    }

    if_code = (trv_http_script_if_code_t *) trv_http_script_start_code(
        cf->pool, &lcf->codes, sizeof(trv_http_script_if_code_t));
    if (if_code == NULL) {
        return TRV_CONF_ERROR;
    }

    if_code->code = trv_http_script_if_code;

    // Kept so that a move of the array during parsing can be noticed afterwards.
    elts = (u_char *) lcf->codes->elts;

    /* the block appends to the enclosing level's array while it is parsed */

    nlcf = (trv_http_rewrite_loc_conf_t *)
               ctx->loc_conf[trv_http_rewrite_module.ctx_index];
    // The condition and the if record have been appended by now, so the array exists and the
    // directives inside the block continue it directly behind the if record.
    nlcf->codes = lcf->codes;

    pclcf = (trv_http_core_loc_conf_t *)
                pctx->loc_conf[trv_http_core_module.ctx_index];

    // Parsing the block changes ctx and cmd_type, so the whole structure is saved and put back
    // before the result is looked at, on failure too.
    save = *cf;
    cf->ctx = ctx;

    // An empty name means that the if stands directly in a server block. No location configuration
    // is attached to the record then; inside a location the block's own one is. cmd_type decides
    // which directives the block accepts.
    if (pclcf->name.len == 0) {
        if_code->loc_conf = NULL;
        cf->cmd_type = TRV_HTTP_SIF_CONF;

    } else {
        if_code->loc_conf = ctx->loc_conf;
        cf->cmd_type = TRV_HTTP_LIF_CONF;
    }

    rv = trv_conf_parse(cf, NULL);

    *cf = save;

    if (rv != TRV_CONF_OK) {
        return rv;
    }

    // Moves the pointer by the same distance as the array, keeping its offset: a record 48 bytes
    // into the old memory is 48 bytes into the new. Without this, next would be written to memory
    // the engine does not read.
    if (elts != lcf->codes->elts) {
        if_code = (trv_http_script_if_code_t *) ((u_char *) if_code +
                                                 ((u_char *) lcf->codes->elts -
                                                  elts));
    }

    // Spans the if record and all codes of the block, measured after the block is complete.
    if_code->next =
        (u_char *) lcf->codes->elts + lcf->codes->nelts - (u_char *) if_code;

    /* the block's own level runs no codes of its own */
    nlcf->codes = NULL;

    return TRV_CONF_OK;
}

// Adds a regex record that tests the variable pushed by the caller and does not rewrite anything.
// The pattern is compiled now and never pushed as a value.
static char *
trv_http_rewrite_if_regex(trv_conf_t *cf, trv_http_rewrite_loc_conf_t *lcf,
                          trv_str_t *op, trv_str_t *pattern)
{
    trv_regex_compile_t rc;
    trv_http_script_regex_code_t *regex;
    u_char errstr[TRV_MAX_CONF_ERRSTR];

    regex = (trv_http_script_regex_code_t *) trv_http_script_start_code(
        cf->pool, &lcf->codes, sizeof(trv_http_script_regex_code_t));
    if (regex == NULL) {
        return TRV_CONF_ERROR;
    }

    trv_memzero(regex, sizeof(trv_http_script_regex_code_t));

    trv_memzero(&rc, sizeof(trv_regex_compile_t));

    rc.pattern = *pattern;
    rc.err.len = TRV_MAX_CONF_ERRSTR;
    rc.err.data = errstr;

    // Both ~* and !~* end in an asterisk, so the last byte is enough to ask for a caseless match.
    if (op->data[op->len - 1] == '*') {
        rc.options = TRV_REGEX_CASELESS;
    }

    regex->regex = trv_http_regex_compile(cf, &rc);
    if (regex->regex == NULL) {
        return TRV_CONF_ERROR;
    }

    regex->code = trv_http_script_regex_start_code;
    // There are no replacement codes to skip, so a mismatch goes on right behind the record as
    // well; the branch itself is left to the if record that follows.
    regex->next = sizeof(trv_http_script_regex_code_t);
    regex->test = 1;

    if (op->data[0] == '!') {
        regex->negative_test = 1;
    }

    regex->name = *pattern;

    return TRV_CONF_OK;
}

// Compiles a file test: first the codes that push the name, then the record that tests it. The
// caller has made sure that op is two bytes, as in -f, or three, as in !-f.
static char *
trv_http_rewrite_if_file(trv_conf_t *cf, trv_http_rewrite_loc_conf_t *lcf,
                         trv_str_t *op, trv_str_t *operand)
{
    u_char test;
    uintptr_t negative;
    trv_http_script_file_code_t *fop;

    negative = (op->data[0] == '!');
    // In -f the letter is at index 1, in !-f at index 2.
    test = op->data[negative ? 2 : 1];

    if (test != 'f' && test != 'd' && test != 'e' && test != 'x') {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "unexpected \"%V\" in condition", op);
        return TRV_CONF_ERROR;
    }

    /* the tested name carries its NUL */
    operand->data[operand->len] = '\0';
    // Counting the NUL makes it part of the compiled value, so the name is still terminated after
    // variables have been expanded. /tmp/a, 6 bytes long, is compiled with 7.
    operand->len++;

    if (trv_http_rewrite_value(cf, lcf, operand) != TRV_CONF_OK) {
        return TRV_CONF_ERROR;
    }

    fop = (trv_http_script_file_code_t *) trv_http_script_start_code(
        cf->pool, &lcf->codes, sizeof(trv_http_script_file_code_t));
    if (fop == NULL) {
        return TRV_CONF_ERROR;
    }

    fop->code = trv_http_script_file_code;

    switch (test) {
    case 'f':
        fop->op = trv_http_script_file_plain;
        break;
    case 'd':
        fop->op = trv_http_script_file_dir;
        break;
    case 'e':
        fop->op = trv_http_script_file_exists;
        break;
    default: /* 'x' */
        fop->op = trv_http_script_file_exec;
        break;
    }

    /* each negative form follows its positive one */
    fop->op += negative;

    return TRV_CONF_OK;
}

// Removes the parentheses, which may be attached to a word or stand alone, and accepts three
// forms: a variable, a variable compared with a value, or a file test. Whichever it is, the codes
// leave one result for the if record that the caller appends.
static char *
trv_http_rewrite_if_condition(trv_conf_t *cf, trv_http_rewrite_loc_conf_t *lcf)
{
    u_char *p;
    size_t len;
    trv_str_t *value;
    trv_uint_t cur, last;
    trv_http_script_code_pt *code;

    value = (trv_str_t *) cf->args->elts;
    last = cf->args->nelts - 1;

    if (value[1].len < 1 || value[1].data[0] != '(') {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid condition \"%V\"",
                           &value[1]);
        return TRV_CONF_ERROR;
    }

    // With the parenthesis as an argument of its own the condition starts at argument 2; from ($a
    // the first byte is cut off and it starts at 1.
    if (value[1].len == 1) {
        cur = 2;

    } else {
        cur = 1;
        value[1].len--;
        value[1].data++;
    }

    // Looks at the arguments after the opening parenthesis was cut, which matters when one
    // argument has both: ($a) is $a) by now and ends as $a.
    if (value[last].len < 1 || value[last].data[value[last].len - 1] != ')') {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid condition \"%V\"",
                           &value[last]);
        return TRV_CONF_ERROR;
    }

    if (value[last].len == 1) {
        last--;

    } else {
        // The NUL takes the place of the parenthesis, so the shortened argument is still
        // terminated.
        value[last].len--;
        value[last].data[value[last].len] = '\0';
    }

    // Catches conditions with nothing in them: for () cur is 1 and last has dropped to 0.
    if (cur > last) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid condition \"%V\"",
                           &value[1]);
        return TRV_CONF_ERROR;
    }

    len = value[cur].len;
    p = value[cur].data;

    // A lone $ has no name behind it and drops to the error at the end.
    if (len > 1 && p[0] == '$') {

        // The variable stands alone, or exactly an operator and one value follow. For ($a = b) cur
        // is 1 and last is 3.
        if (cur != last && cur + 2 != last) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid condition \"%V\"",
                               &value[cur]);
            return TRV_CONF_ERROR;
        }

        // Pushed before the right-hand value, so a comparison finds the variable below it on the
        // stack.
        if (trv_http_rewrite_variable(cf, lcf, &value[cur]) != TRV_CONF_OK) {
            return TRV_CONF_ERROR;
        }

        // The value of the variable is itself the result to be judged.
        if (cur == last) {
            return TRV_CONF_OK;
        }

        cur++;

        len = value[cur].len;
        p = value[cur].data;

        if ((len == 1 && p[0] == '=') ||
            (len == 2 && p[0] == '!' && p[1] == '=')) {

            // The right-hand side may contain variables, so it is compiled like the value of a
            // set.
            if (trv_http_rewrite_value(cf, lcf, &value[last]) != TRV_CONF_OK) {
                return TRV_CONF_ERROR;
            }

            // Comes after both operands, since the comparison works on what they have pushed. The
            // length picks the operator: 1 for =, 2 for !=.
            code = (trv_http_script_code_pt *) trv_http_script_start_code(
                cf->pool, &lcf->codes, sizeof(uintptr_t));
            if (code == NULL) {
                return TRV_CONF_ERROR;
            }

            *code = (len == 1) ? trv_http_script_equal_code
                               : trv_http_script_not_equal_code;

            return TRV_CONF_OK;
        }

        if ((len == 1 && p[0] == '~') ||
            (len == 2 && p[0] == '~' && p[1] == '*') ||
            (len == 2 && p[0] == '!' && p[1] == '~') ||
            (len == 3 && p[0] == '!' && p[1] == '~' && p[2] == '*')) {
            return trv_http_rewrite_if_regex(cf, lcf, &value[cur],
                                             &value[last]);
        }

        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "unexpected \"%V\" in condition", &value[cur]);
        return TRV_CONF_ERROR;
    }

    // Checks the shape only; trv_http_rewrite_if_file rejects an unknown letter.
    if ((len == 2 && p[0] == '-') || (len == 3 && p[0] == '!' && p[1] == '-')) {

        if (cur + 1 != last) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid condition \"%V\"",
                               &value[cur]);
            return TRV_CONF_ERROR;
        }

        return trv_http_rewrite_if_file(cf, lcf, &value[cur], &value[last]);
    }

    trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid condition \"%V\"",
                       &value[cur]);

    return TRV_CONF_ERROR;
}

// Pushes the value of a variable. The name is resolved to an index now, so a request needs no
// lookup by name. The caller guarantees at least one byte after the $.
static char *
trv_http_rewrite_variable(trv_conf_t *cf, trv_http_rewrite_loc_conf_t *lcf,
                          trv_str_t *value)
{
    trv_int_t index;
    trv_str_t name;
    trv_http_script_var_code_t *var_code;

    name.len = value->len - 1;
    name.data = value->data + 1;

    index = trv_http_get_variable_index(cf, &name);
    if (index == TRV_ERROR) {
        return TRV_CONF_ERROR;
    }

    var_code = (trv_http_script_var_code_t *) trv_http_script_start_code(
        cf->pool, &lcf->codes, sizeof(trv_http_script_var_code_t));
    if (var_code == NULL) {
        return TRV_CONF_ERROR;
    }

    var_code->code = trv_http_script_var_code;
    var_code->index = (uintptr_t) index;

    return TRV_CONF_OK;
}

// Compiles the value first and the store second, so that the store finds the value on the stack.
// Defining the variable here, at configuration time, makes its name known even if the directive is
// never run.
static char *
trv_http_rewrite_set(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_rewrite_loc_conf_t *lcf = (trv_http_rewrite_loc_conf_t *) conf;

    trv_int_t index;
    trv_str_t *value, name;
    trv_http_variable_t *v;
    trv_http_script_var_code_t *vcode;
    trv_http_script_var_handler_code_t *vhcode;

    (void) cmd;

    value = (trv_str_t *) cf->args->elts;

    // At least the $ and one byte of name are needed.
    if (value[1].len < 2 || value[1].data[0] != '$') {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid variable name \"%V\"",
                           &value[1]);
        return TRV_CONF_ERROR;
    }

    name.len = value[1].len - 1;
    name.data = value[1].data + 1;

    v = trv_http_add_variable(cf, &name,
                              TRV_HTTP_VAR_CHANGEABLE | TRV_HTTP_VAR_WEAK);
    if (v == NULL) {
        return TRV_CONF_ERROR;
    }

    index = trv_http_get_variable_index(cf, &name);
    if (index == TRV_ERROR) {
        return TRV_CONF_ERROR;
    }

    // A getter that is already there belongs to an earlier definition and is kept. Otherwise the
    // fallback is installed, with the index that it needs to report the name.
    if (v->get_handler == NULL) {
        v->get_handler = trv_http_rewrite_var;
        v->data = (uintptr_t) index;
    }

    if (trv_http_rewrite_value(cf, lcf, &value[2]) != TRV_CONF_OK) {
        return TRV_CONF_ERROR;
    }

    // A variable with a set handler takes the value through that handler, along with its own data;
    // others are stored by index.
    if (v->set_handler) {
        vhcode =
            (trv_http_script_var_handler_code_t *) trv_http_script_start_code(
                cf->pool, &lcf->codes,
                sizeof(trv_http_script_var_handler_code_t));
        if (vhcode == NULL) {
            return TRV_CONF_ERROR;
        }

        vhcode->code = trv_http_script_var_set_handler_code;
        vhcode->handler = v->set_handler;
        vhcode->data = v->data;

        return TRV_CONF_OK;
    }

    vcode = (trv_http_script_var_code_t *) trv_http_script_start_code(
        cf->pool, &lcf->codes, sizeof(trv_http_script_var_code_t));
    if (vcode == NULL) {
        return TRV_CONF_ERROR;
    }

    vcode->code = trv_http_script_set_var_code;
    vcode->index = (uintptr_t) index;

    return TRV_CONF_OK;
}

// Appends the codes that push a string: one record for a constant, or a record followed by the
// codes that assemble the text when variables occur in it.
static char *
trv_http_rewrite_value(trv_conf_t *cf, trv_http_rewrite_loc_conf_t *lcf,
                       trv_str_t *value)
{
    trv_int_t n;
    trv_uint_t variables;
    trv_http_script_compile_t sc;
    trv_http_script_code_pt *end;
    trv_http_script_value_code_t *val;
    trv_http_script_complex_value_code_t *complex;

    variables = trv_http_script_variables_count(value);

    if (variables == 0) {
        val = (trv_http_script_value_code_t *) trv_http_script_start_code(
            cf->pool, &lcf->codes, sizeof(trv_http_script_value_code_t));
        if (val == NULL) {
            return TRV_CONF_ERROR;
        }

        // A constant is kept as a number as well as a text: 42 gives 42, and text that is not a
        // number gives 0 instead of an error.
        n = trv_atoi(value->data, value->len);

        if (n == TRV_ERROR) {
            n = 0;
        }

        val->code = trv_http_script_value_code;
        val->value = (uintptr_t) n;
        val->text_len = (uintptr_t) value->len;
        // Points at the argument's own bytes, so these have to live as long as the codes.
        val->text_data = (uintptr_t) value->data;

        return TRV_CONF_OK;
    }

    complex =
        (trv_http_script_complex_value_code_t *) trv_http_script_start_code(
            cf->pool, &lcf->codes,
            sizeof(trv_http_script_complex_value_code_t));
    if (complex == NULL) {
        return TRV_CONF_ERROR;
    }

    complex->code = trv_http_script_complex_value_code;
    // Cleared before its address is handed to the compiler below.
    complex->lengths = NULL;

    trv_memzero(&sc, sizeof(trv_http_script_compile_t));

    // Unlike in trv_http_rewrite, sc.main is not set, so complex is not followed if the array
    // moves; it must not be used once the compilation has run.
    sc.cf = cf;
    sc.source = value;
    sc.lengths = &complex->lengths;
    sc.values = &lcf->codes;
    sc.variables = variables;
    sc.complete_lengths = 1;

    if (trv_http_script_compile(&sc) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    // Closes the codes of this value. No record pointer is needed any more, hence the NULL.
    end = (trv_http_script_code_pt *) trv_http_script_add_code(
        lcf->codes, sizeof(uintptr_t), NULL);
    if (end == NULL) {
        return TRV_CONF_ERROR;
    }

    *end = trv_http_script_complex_value_end_code;

    return TRV_CONF_OK;
}
