/*
 * Rewrites HTML responses that contain include commands, through a header filter and a body filter
 * hooked into the output chains. The header filter decides whether a response is parsed and gives
 * it a context; the body filter passes on a response without one. The parser stops at the end of a
 * command or buffer; the text before that point is queued, then the command's handler adds output
 * or changes the output flags. Variables, blocks and regex captures live in the main request's
 * context, so subrequests share them with the page. An include that must be waited for suspends
 * the loop, which later resumes at the saved position.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_slice_filter_module.h"
#include "trv_http_ssi_filter_module.h"

/*
 * Server-side includes: commands written as "<!--#name param="value" -->"
 * inside response bodies.  A byte-wise state machine finds them across
 * buffer boundaries; text between them is passed on by reference (or
 * recorded into a named block, or dropped in a false branch); a command's
 * output, including the subrequests of include, goes out in document order
 * through the postpone filter.
 */

typedef struct {
    trv_flag_t enable;
    // When on, a failed command leaves no text in the page, though the reason is still logged.
    trv_flag_t silent_errors;
    // When off, an output buffer takes over the recycled mark of the input buffer it stands for;
    // when on, the mark is dropped.
    trv_flag_t ignore_recycled_buffers;
    // When on, the main response keeps its modification date and gets a weak ETag; when off, both
    // headers are removed, since the assembled page can change while its source file does not.
    trv_flag_t last_modified;

    // Built by the merge step from types_keys, and tested against the content type in the header
    // filter.
    trv_hash_t types;

    // A text piece keeps its reference to the file only if it is longer than this. With the
    // default of 1024, a piece of 1024 bytes goes out from memory and one of 1025 may still be
    // sent from the file.
    size_t min_file_chunk;
    // Longest parameter value in bytes, with backslashes counted as they are stored. With the
    // default of 255, the 256th byte turns the command into an error.
    size_t value_len;

    trv_array_t *types_keys;
} trv_http_ssi_loc_conf_t;

static trv_int_t trv_http_ssi_output(trv_http_request_t *r,
                                     trv_http_ssi_ctx_t *ctx);
static void trv_http_ssi_buffered(trv_http_request_t *r,
                                  trv_http_ssi_ctx_t *ctx);
static trv_str_t *trv_http_ssi_get_variable(trv_http_request_t *r,
                                            trv_str_t *name, trv_uint_t key);
static trv_int_t trv_http_ssi_evaluate_string(trv_http_request_t *r,
                                              trv_http_ssi_ctx_t *ctx,
                                              trv_str_t *text,
                                              trv_uint_t flags);
static trv_int_t trv_http_ssi_regex_match(trv_http_request_t *r,
                                          trv_str_t *pattern, trv_str_t *str);

static trv_int_t trv_http_ssi_include(trv_http_request_t *r,
                                      trv_http_ssi_ctx_t *ctx,
                                      trv_str_t **params);
static trv_int_t trv_http_ssi_stub_output(trv_http_request_t *r, void *data,
                                          trv_int_t rc);
static trv_int_t trv_http_ssi_set_variable(trv_http_request_t *r, void *data,
                                           trv_int_t rc);
static trv_int_t trv_http_ssi_echo(trv_http_request_t *r,
                                   trv_http_ssi_ctx_t *ctx, trv_str_t **params);
static trv_int_t trv_http_ssi_config(trv_http_request_t *r,
                                     trv_http_ssi_ctx_t *ctx,
                                     trv_str_t **params);
static trv_int_t trv_http_ssi_set(trv_http_request_t *r,
                                  trv_http_ssi_ctx_t *ctx, trv_str_t **params);
static trv_int_t trv_http_ssi_if(trv_http_request_t *r, trv_http_ssi_ctx_t *ctx,
                                 trv_str_t **params);
static trv_int_t trv_http_ssi_else(trv_http_request_t *r,
                                   trv_http_ssi_ctx_t *ctx, trv_str_t **params);
static trv_int_t trv_http_ssi_endif(trv_http_request_t *r,
                                    trv_http_ssi_ctx_t *ctx,
                                    trv_str_t **params);
static trv_int_t trv_http_ssi_block(trv_http_request_t *r,
                                    trv_http_ssi_ctx_t *ctx,
                                    trv_str_t **params);
static trv_int_t trv_http_ssi_endblock(trv_http_request_t *r,
                                       trv_http_ssi_ctx_t *ctx,
                                       trv_str_t **params);

static trv_int_t trv_http_ssi_date_gmt_local_variable(
    trv_http_request_t *r, trv_http_variable_value_t *v, uintptr_t gmt);

static trv_int_t trv_http_ssi_preconfiguration(trv_conf_t *cf);
static void *trv_http_ssi_create_main_conf(trv_conf_t *cf);
static char *trv_http_ssi_init_main_conf(trv_conf_t *cf, void *conf);
static void *trv_http_ssi_create_loc_conf(trv_conf_t *cf);
static char *trv_http_ssi_merge_loc_conf(trv_conf_t *cf, void *parent,
                                         void *child);
static trv_int_t trv_http_ssi_filter_init(trv_conf_t *cf);

static trv_command_t trv_http_ssi_filter_commands[] = {

    {trv_string("ssi"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_HTTP_LIF_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_ssi_loc_conf_t, enable), NULL},

    {trv_string("ssi_silent_errors"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_ssi_loc_conf_t, silent_errors), NULL},

    {trv_string("ssi_ignore_recycled_buffers"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_ssi_loc_conf_t, ignore_recycled_buffers), NULL},

    {trv_string("ssi_min_file_chunk"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_ssi_loc_conf_t, min_file_chunk), NULL},

    {trv_string("ssi_value_length"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_ssi_loc_conf_t, value_len), NULL},

    {trv_string("ssi_types"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_1MORE,
     trv_http_types_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_ssi_loc_conf_t, types_keys),
     &trv_http_html_default_types[0]},

    {trv_string("ssi_last_modified"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_ssi_loc_conf_t, last_modified), NULL},

    trv_null_command};

// The main configuration must exist before the preconfiguration step runs, because that step adds
// the commands to its key list. The merge step must come before the postconfiguration step, which
// asks whether a location has switched the module on.
static trv_http_module_t trv_http_ssi_filter_module_ctx = {
    trv_http_ssi_preconfiguration, /* preconfiguration */
    trv_http_ssi_filter_init,      /* postconfiguration */

    trv_http_ssi_create_main_conf, /* create main configuration */
    trv_http_ssi_init_main_conf,   /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_ssi_create_loc_conf, /* create location configuration */
    trv_http_ssi_merge_loc_conf   /* merge location configuration */
};

extern "C" {
// These first declarations give both filters C linkage, which their definitions further down
// inherit.
trv_int_t trv_http_ssi_header_filter(trv_http_request_t *r);
trv_int_t trv_http_ssi_body_filter(trv_http_request_t *r, trv_chain_t *in);

trv_module_t trv_http_ssi_filter_module = {
    TRV_MODULE_V1,
    &trv_http_ssi_filter_module_ctx, /* module context */
    trv_http_ssi_filter_commands,    /* module directives */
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

// The filters that were on top when this module was hooked in. Both stay null if the module is
// unused, which does no harm because the two filters are then not linked in either.
static trv_http_output_header_filter_pt trv_http_next_header_filter;
static trv_http_output_body_filter_pt trv_http_next_body_filter;

// Source for "<!--" bytes that were held back at the end of a buffer and turned out to be text.
// The buffer they came from may be gone by then, so the first n bytes of this constant are sent
// instead: n = 3 gives "<!-".
static u_char trv_http_ssi_string[] = "<!--";

// What echo prints for a variable that is not found when the command has no default parameter.
static trv_str_t trv_http_ssi_none = trv_string("(none)");
// The format each new context starts with, and the one used by the date variables in a request
// that has no context.
static trv_str_t trv_http_ssi_timefmt = trv_string("%A, %d-%b-%Y %H:%M:%S %Z");

// Slots of the params array handed to a handler. Within one command the numbers must differ and
// must stay below TRV_HTTP_SSI_MAX_PARAMS, which sets the size of that array.
#define TRV_HTTP_SSI_INCLUDE_VIRTUAL 0
#define TRV_HTTP_SSI_INCLUDE_FILE 1
#define TRV_HTTP_SSI_INCLUDE_WAIT 2
#define TRV_HTTP_SSI_INCLUDE_SET 3
#define TRV_HTTP_SSI_INCLUDE_STUB 4

#define TRV_HTTP_SSI_ECHO_VAR 0
#define TRV_HTTP_SSI_ECHO_DEFAULT 1
#define TRV_HTTP_SSI_ECHO_ENCODING 2

#define TRV_HTTP_SSI_CONFIG_ERRMSG 0
#define TRV_HTTP_SSI_CONFIG_TIMEFMT 1

#define TRV_HTTP_SSI_SET_VAR 0
#define TRV_HTTP_SSI_SET_VALUE 1

#define TRV_HTTP_SSI_IF_EXPR 0

#define TRV_HTTP_SSI_BLOCK_NAME 0

// Neither virtual nor file is marked mandatory here, as either will do; the handler itself checks
// that exactly one of them is given. The entry with an empty name ends the table for the loops in
// trv_http_ssi_run_command.
static trv_http_ssi_param_t trv_http_ssi_include_params[] = {
    {trv_string("virtual"), TRV_HTTP_SSI_INCLUDE_VIRTUAL, 0, 0},
    {trv_string("file"), TRV_HTTP_SSI_INCLUDE_FILE, 0, 0},
    {trv_string("wait"), TRV_HTTP_SSI_INCLUDE_WAIT, 0, 0},
    {trv_string("set"), TRV_HTTP_SSI_INCLUDE_SET, 0, 0},
    {trv_string("stub"), TRV_HTTP_SSI_INCLUDE_STUB, 0, 0},
    {trv_null_string, 0, 0, 0}};

// The 1 makes var mandatory, so the handler may use that slot without a null test; default and
// encoding may be null.
static trv_http_ssi_param_t trv_http_ssi_echo_params[] = {
    {trv_string("var"), TRV_HTTP_SSI_ECHO_VAR, 1, 0},
    {trv_string("default"), TRV_HTTP_SSI_ECHO_DEFAULT, 0, 0},
    {trv_string("encoding"), TRV_HTTP_SSI_ECHO_ENCODING, 0, 0},
    {trv_null_string, 0, 0, 0}};

static trv_http_ssi_param_t trv_http_ssi_config_params[] = {
    {trv_string("errmsg"), TRV_HTTP_SSI_CONFIG_ERRMSG, 0, 0},
    {trv_string("timefmt"), TRV_HTTP_SSI_CONFIG_TIMEFMT, 0, 0},
    {trv_null_string, 0, 0, 0}};

// Both are mandatory, and trv_http_ssi_set relies on it by using both slots untested.
static trv_http_ssi_param_t trv_http_ssi_set_params[] = {
    {trv_string("var"), TRV_HTTP_SSI_SET_VAR, 1, 0},
    {trv_string("value"), TRV_HTTP_SSI_SET_VALUE, 1, 0},
    {trv_null_string, 0, 0, 0}};

static trv_http_ssi_param_t trv_http_ssi_if_params[] = {
    {trv_string("expr"), TRV_HTTP_SSI_IF_EXPR, 1, 0},
    {trv_null_string, 0, 0, 0}};

static trv_http_ssi_param_t trv_http_ssi_block_params[] = {
    {trv_string("name"), TRV_HTTP_SSI_BLOCK_NAME, 1, 0},
    {trv_null_string, 0, 0, 0}};

// Only the end mark: a parameter given to else, endif or endblock matches nothing and is refused
// as an invalid name.
static trv_http_ssi_param_t trv_http_ssi_no_params[] = {
    {trv_null_string, 0, 0, 0}};

// The last three values are conditional, block and flush. elif and else may follow if or elif, and
// endif may also follow else; the test in trv_http_ssi_run_command needs TRV_HTTP_SSI_COND_IF to
// be non-zero and smaller than TRV_HTTP_SSI_COND_ELSE for that. Only endblock has the block mark,
// so it is the one command that runs while a block is recorded. Only include flushes, so that the
// text before it leaves before its subrequest is made.
static trv_http_ssi_command_t trv_http_ssi_commands[] = {
    {trv_string("include"), trv_http_ssi_include, trv_http_ssi_include_params,
     0, 0, 1},
    {trv_string("echo"), trv_http_ssi_echo, trv_http_ssi_echo_params, 0, 0, 0},
    {trv_string("config"), trv_http_ssi_config, trv_http_ssi_config_params, 0,
     0, 0},
    {trv_string("set"), trv_http_ssi_set, trv_http_ssi_set_params, 0, 0, 0},

    {trv_string("if"), trv_http_ssi_if, trv_http_ssi_if_params, 0, 0, 0},
    {trv_string("elif"), trv_http_ssi_if, trv_http_ssi_if_params,
     TRV_HTTP_SSI_COND_IF, 0, 0},
    {trv_string("else"), trv_http_ssi_else, trv_http_ssi_no_params,
     TRV_HTTP_SSI_COND_IF, 0, 0},
    {trv_string("endif"), trv_http_ssi_endif, trv_http_ssi_no_params,
     TRV_HTTP_SSI_COND_ELSE, 0, 0},

    {trv_string("block"), trv_http_ssi_block, trv_http_ssi_block_params, 0, 0,
     0},
    {trv_string("endblock"), trv_http_ssi_endblock, trv_http_ssi_no_params, 0,
     1, 0},

    {trv_null_string, NULL, NULL, 0, 0, 0}};

// Both variables share one handler, told apart by the data value, which arrives as its gmt
// argument: 0 for local time, 1 for GMT. They are not cacheable because the time moves on and a
// config command can change the format between two uses.
static trv_http_variable_t trv_http_ssi_vars[] = {

    {trv_string("date_local"), NULL, trv_http_ssi_date_gmt_local_variable, 0,
     TRV_HTTP_VAR_NOCACHEABLE, 0},

    {trv_string("date_gmt"), NULL, trv_http_ssi_date_gmt_local_variable, 1,
     TRV_HTTP_VAR_NOCACHEABLE, 0},

    trv_http_null_variable};

/* configuration */

static trv_int_t
trv_http_ssi_preconfiguration(trv_conf_t *cf)
{
    trv_int_t rc;
    trv_http_variable_t *var, *v;
    trv_http_ssi_command_t *cmd;
    trv_http_ssi_main_conf_t *smcf;

    // trv_http_add_variable returns the registered entry, which need not be the table's own, so
    // the handler and its data are copied over.
    for (v = trv_http_ssi_vars; v->name.len; v++) {
        var = trv_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return TRV_ERROR;
        }

        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    smcf = (trv_http_ssi_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_ssi_filter_module);

    // The names are string literals, which must not be written to, hence the read-only flag. The
    // value stored under a name is the table entry itself, which trv_http_ssi_run_command gets
    // back from the lookup.
    for (cmd = trv_http_ssi_commands; cmd->name.len; cmd++) {
        rc = trv_hash_add_key(&smcf->commands, &cmd->name, cmd,
                              TRV_HASH_READONLY_KEY);

        if (rc == TRV_OK) {
            continue;
        }

        // A busy result means that the name is already in the list, the one failure that gets a
        // message here.
        if (rc == TRV_BUSY) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "conflicting SSI command \"%V\"", &cmd->name);
        }

        return TRV_ERROR;
    }

    return TRV_OK;
}

static void *
trv_http_ssi_create_main_conf(trv_conf_t *cf)
{
    trv_http_ssi_main_conf_t *smcf;

    // Holds the commands in two forms: a list of keys that grows during preconfiguration, and the
    // lookup hash that trv_http_ssi_init_main_conf builds from it.
    smcf = trv_pcalloc_type<trv_http_ssi_main_conf_t>(cf->pool);
    if (smcf == NULL) {
        return NULL;
    }

    smcf->commands.pool = cf->pool;
    smcf->commands.temp_pool = cf->temp_pool;

    if (trv_hash_keys_array_init(&smcf->commands, TRV_HASH_SMALL) != TRV_OK) {
        return NULL;
    }

    return smcf;
}

static char *
trv_http_ssi_init_main_conf(trv_conf_t *cf, void *conf)
{
    trv_http_ssi_main_conf_t *smcf = (trv_http_ssi_main_conf_t *) conf;

    trv_hash_init_t hash;

    hash.hash = &smcf->hash;
    // The parser computes ctx->key one byte at a time with trv_hash, so this must be the function
    // that gives the same number for the whole name. No lowering of case takes part, which makes
    // command names case-sensitive: "ECHO" is not "echo".
    hash.key = trv_hash_key;
    hash.max_size = 1024;
    hash.bucket_size = trv_cacheline_size;
    hash.name = (char *) "ssi_command_hash";
    hash.pool = cf->pool;
    hash.temp_pool = NULL;

    // A command added to the key list after this point would not be found at run time.
    if (trv_hash_init(&hash, (trv_hash_key_t *) smcf->commands.keys.elts,
                      smcf->commands.keys.nelts) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

static void *
trv_http_ssi_create_loc_conf(trv_conf_t *cf)
{
    // Flags and sizes get the unset marks, since the zeroes of the allocation would count as
    // values given at this level and would stop the merge from taking the parent's.
    trv_http_ssi_loc_conf_t *slcf;

    slcf = trv_pcalloc_type<trv_http_ssi_loc_conf_t>(cf->pool);
    if (slcf == NULL) {
        return NULL;
    }

    /* types and types_keys start empty */

    slcf->enable = TRV_CONF_UNSET;
    slcf->silent_errors = TRV_CONF_UNSET;
    slcf->ignore_recycled_buffers = TRV_CONF_UNSET;
    slcf->last_modified = TRV_CONF_UNSET;

    slcf->min_file_chunk = TRV_CONF_UNSET_SIZE;
    slcf->value_len = TRV_CONF_UNSET_SIZE;

    return slcf;
}

static char *
trv_http_ssi_merge_loc_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_ssi_loc_conf_t *prev = (trv_http_ssi_loc_conf_t *) parent;
    trv_http_ssi_loc_conf_t *conf = (trv_http_ssi_loc_conf_t *) child;

    trv_conf_merge_value(conf->enable, prev->enable, 0);
    trv_conf_merge_value(conf->silent_errors, prev->silent_errors, 0);
    trv_conf_merge_value(conf->ignore_recycled_buffers,
                         prev->ignore_recycled_buffers, 0);
    trv_conf_merge_value(conf->last_modified, prev->last_modified, 0);

    trv_conf_merge_size_value(conf->min_file_chunk, prev->min_file_chunk, 1024);
    trv_conf_merge_size_value(conf->value_len, prev->value_len, 255);

    // Without an ssi_types directive at this level or above, the default HTML types apply.
    if (trv_http_merge_types(cf, &conf->types_keys, &conf->types,
                             &prev->types_keys, &prev->types,
                             trv_http_html_default_types) != TRV_CONF_OK) {
        return TRV_CONF_ERROR;
    }

    // One location with ssi on is enough to mark the module as used. trv_http_ssi_filter_init
    // tests this mark when it decides whether to hook the filters in.
    if (conf->enable &&
        trv_http_module_used(cf, &trv_http_ssi_filter_module) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

static trv_int_t
trv_http_ssi_filter_init(trv_conf_t *cf)
{
    if (!trv_http_module_is_used(cf, &trv_http_ssi_filter_module)) {
        /* no level processes includes: responses skip the module */
        return TRV_OK;
    }

    // The old top must be saved before it is replaced; in the other order the filter would call
    // itself without end.
    trv_http_next_header_filter = trv_http_top_header_filter;
    trv_http_top_header_filter = trv_http_ssi_header_filter;

    trv_http_next_body_filter = trv_http_top_body_filter;
    trv_http_top_body_filter = trv_http_ssi_body_filter;

    return TRV_OK;
}

/* the filter */

trv_int_t
trv_http_ssi_header_filter(trv_http_request_t *r)
{
    trv_http_ssi_ctx_t *ctx, *mctx;
    trv_http_ssi_loc_conf_t *slcf;

    slcf = (trv_http_ssi_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_ssi_filter_module);

    // A response known to be empty has nothing to parse. Without a context the body filter passes
    // the response on, so leaving here is all it takes to switch parsing off for it.
    if (!slcf->enable || r->headers_out.content_length_n == 0 ||
        trv_http_test_content_type(r, &slcf->types) == NULL) {
        return trv_http_next_header_filter(r);
    }

    // Read before a new context is set: for the main request, trv_http_set_ctx below replaces the
    // context that an earlier subrequest may have left here.
    mctx = (trv_http_ssi_ctx_t *) trv_http_get_module_ctx(
        r->main, trv_http_ssi_filter_module);

    if (trv_http_slice_in_slices(r)) {
        if (r != r->main) {
            /* a later slice: its bytes go on with the page's parse, so
               that a command across a slice's end is one command; where
               the page is not parsed, neither is the slice */
            if (mctx && mctx->sliced) {
                // The slice gets the page's own context, not a copy, so the parser state, the held
                // bytes and the output flags carry on from the slice before.
                trv_http_set_ctx(r, mctx, trv_http_ssi_filter_module);
                r->filter_need_in_memory = 1;
                trv_http_clear_content_length(r);
            }

            return trv_http_next_header_filter(r);
        }

        /* slices that begin inside the page cannot be parsed: the
           client's range goes out as it is */
        if (r->headers_out.content_offset != 0) {
            return trv_http_next_header_filter(r);
        }
    }

    ctx = trv_pcalloc_type<trv_http_ssi_ctx_t>(r->pool);
    if (ctx == NULL) {
        return TRV_ERROR;
    }

    // From here on the body filter parses this response.
    trv_http_set_ctx(r, ctx, trv_http_ssi_filter_module);

    ctx->value_len = slcf->value_len;
    // last_out is the address of the pointer that the next output link is stored in; with an empty
    // queue that is ctx->out itself.
    ctx->last_out = &ctx->out;

    // Echoed values are escaped for HTML unless an echo command asks for something else, and that
    // choice then stays for the rest of this response.
    ctx->encoding = TRV_HTTP_SSI_ENTITY_ENCODING;
    ctx->output = 1;

    // The parameter array starts in storage inside the context, so a command with few parameters
    // needs no allocation for it; the pool serves when more than TRV_HTTP_SSI_PARAMS_N are pushed.
    ctx->params.elts = ctx->params_array;
    ctx->params.size = sizeof(trv_table_elt_t);
    ctx->params.nalloc = TRV_HTTP_SSI_PARAMS_N;
    ctx->params.pool = r->pool;

    ctx->timefmt = trv_http_ssi_timefmt;
    trv_str_set(&ctx->errmsg,
                "[an error occurred while processing the directive]");

    // The parser reads the bytes themselves, so a body that exists only as a file range must be
    // loaded.
    r->filter_need_in_memory = 1;

    /* the output differs in length from the input, for a subrequest too:
       an in-memory capture would otherwise be sized by the input */

    trv_http_clear_content_length(r);

    if (r == r->main) {

        if (mctx) {
            /* a subrequest's response was processed first: its variables
               and blocks belong to the page */
            ctx->variables = mctx->variables;
            ctx->blocks = mctx->blocks;
            ctx->ncaptures = mctx->ncaptures;
            ctx->captures = mctx->captures;
            ctx->captures_data = mctx->captures_data;
            ctx->shared = 0;
        }

        // The body filter needs this to know that the end of a chain may be the end of a slice and
        // not of the page.
        ctx->sliced = trv_http_slice_in_slices(r);

        // A byte range would be counted in the source, whose offsets do not match those of the
        // assembled page.
        trv_http_clear_accept_ranges(r);

        r->preserve_body = 1;

        if (!slcf->last_modified) {
            trv_http_clear_last_modified(r);
            trv_http_clear_etag(r);

        } else {
            // The page may differ in bytes while the source's tag stays the same, so the tag can
            // no longer promise byte equality.
            trv_http_weak_etag(r);
        }

    } else if (mctx == NULL) {
        // No context exists on the main request yet, so this subrequest's context doubles as the
        // store for variables and blocks. The shared mark stops the body filter from running the
        // main body through it if the main response is not parsed itself.
        trv_http_set_ctx(r->main, ctx, trv_http_ssi_filter_module);
        ctx->shared = 1;
    }

    return trv_http_next_header_filter(r);
}

static trv_buf_t *
trv_http_ssi_out_buf(trv_http_request_t *r, trv_http_ssi_ctx_t *ctx)
{
    // Appends a zeroed buffer to the output queue and returns it. It is in the queue before it has
    // content, so the caller must either fill it or set a flag such as sync, or else abandon the
    // output with an error.
    trv_buf_t *b;
    trv_chain_t *cl;

    // Links released by trv_http_ssi_output are used again. The buffer is cleared because flags
    // from its last use, such as last_buf or in_file, would otherwise go out with the new content.
    if (ctx->free) {
        cl = ctx->free;
        ctx->free = ctx->free->next;
        b = cl->buf;
        trv_memzero(b, sizeof(trv_buf_t));

    } else {
        b = trv_calloc_buf(r->pool);
        if (b == NULL) {
            return NULL;
        }

        cl = trv_alloc_chain_link(r->pool);
        if (cl == NULL) {
            return NULL;
        }

        cl->buf = b;
    }

    cl->next = NULL;
    *ctx->last_out = cl;
    ctx->last_out = &cl->next;

    return b;
}

/* appends a temporary copy of the bytes to the block being recorded */
static trv_int_t
trv_http_ssi_record(trv_http_request_t *r, trv_http_ssi_ctx_t *ctx, u_char *p1,
                    size_t n1, u_char *p2, size_t n2)
{
    trv_buf_t *b;
    trv_chain_t *cl, **ll;
    trv_http_ssi_ctx_t *mctx;
    trv_http_ssi_block_t *bl;

    (void) ctx;

    // An empty piece would make an empty buffer in the block.
    if (n1 + n2 == 0) {
        return TRV_OK;
    }

    mctx = (trv_http_ssi_ctx_t *) trv_http_get_module_ctx(
        r->main, trv_http_ssi_filter_module);

    // The block being recorded is the last one pushed. The caller must be in recording mode
    // (ctx->block set), which means trv_http_ssi_block has created the array.
    bl = (trv_http_ssi_block_t *) mctx->blocks->elts;
    bl += mctx->blocks->nelts - 1;

    // Pieces must stay in document order, so the new link goes behind the last one.
    for (ll = &bl->bufs; *ll; ll = &(*ll)->next) { /* void */
    }

    // The block is output later, by an include that names it as its stub, when the input buffer
    // these bytes come from may have been used again. Hence the copy.
    b = trv_create_temp_buf(r->pool, n1 + n2);
    if (b == NULL) {
        return TRV_ERROR;
    }

    b->last = trv_cpymem(b->pos, p1, n1);
    if (n2) {
        b->last = trv_cpymem(b->last, p2, n2);
    }

    cl = trv_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return TRV_ERROR;
    }

    cl->buf = b;
    cl->next = NULL;
    *ll = cl;

    return TRV_OK;
}

static trv_int_t
trv_http_ssi_error_text(trv_http_request_t *r, trv_http_ssi_ctx_t *ctx,
                        trv_http_ssi_loc_conf_t *slcf)
{
    trv_buf_t *b;

    /* an empty text would make an empty buffer, which no filter takes */

    if (slcf->silent_errors || ctx->errmsg.len == 0) {
        return TRV_OK;
    }

    // The text is not copied: the buffer points at the message itself, and the memory flag marks
    // those bytes as not to be changed.
    b = trv_http_ssi_out_buf(r, ctx);
    if (b == NULL) {
        return TRV_ERROR;
    }

    b->memory = 1;
    b->pos = ctx->errmsg.data;
    b->last = ctx->errmsg.data + ctx->errmsg.len;

    return TRV_OK;
}

/* the command rebuilt as text, for a block being recorded */
static trv_int_t
trv_http_ssi_record_command(trv_http_request_t *r, trv_http_ssi_ctx_t *ctx)
{
    u_char *p;
    size_t len;
    trv_uint_t i;
    trv_table_elt_t *param;

    param = (trv_table_elt_t *) ctx->params.elts;

    // Five bytes for the opening, four for the closing, and per parameter a space, an equals sign
    // and two quotes. For echo with var="a" this is 5 + 4 + 4 + (1 + 3 + 2 + 1 + 1) = 21, the
    // length of <!--#echo var="a" -->.
    len = 5 + ctx->command.len + 4;
    for (i = 0; i < ctx->params.nelts; i++) {
        len += 1 + param[i].key.len + 2 + param[i].value.len + 1;
    }

    p = (u_char *) trv_pnalloc(r->pool, len);
    if (p == NULL) {
        return TRV_ERROR;
    }

    u_char *start = p;

    p = trv_cpymem(p, "<!--#", 5);
    p = trv_cpymem(p, ctx->command.data, ctx->command.len);

    for (i = 0; i < ctx->params.nelts; i++) {
        *p++ = ' ';
        p = trv_cpymem(p, param[i].key.data, param[i].key.len);
        *p++ = '=';
        *p++ = '"';
        // The parser stores a value with its backslashes, so escapes are written back as they were
        // read and are resolved when the recorded command is run.
        p = trv_cpymem(p, param[i].value.data, param[i].value.len);
        *p++ = '"';
    }

    p = trv_cpymem(p, " -->", 4);

    return trv_http_ssi_record(r, ctx, start, p - start, NULL, 0);
}

/* the checks and the call of a command that was read; TRV_OK to go on
   scanning, TRV_HTTP_SSI_ERROR for the error text, else (TRV_DONE,
   TRV_AGAIN, TRV_ERROR) the result the filter returns */
static trv_int_t
trv_http_ssi_run_command(trv_http_request_t *r, trv_http_ssi_ctx_t *ctx)
{
    trv_int_t rc;
    trv_uint_t i, index;
    trv_str_t *params[TRV_HTTP_SSI_MAX_PARAMS + 1];
    trv_table_elt_t *param;
    trv_http_ssi_param_t *prm;
    trv_http_ssi_command_t *cmd;
    trv_http_ssi_main_conf_t *smcf;

    smcf = (trv_http_ssi_main_conf_t *) trv_http_get_module_main_conf(
        r, trv_http_ssi_filter_module);

    cmd = (trv_http_ssi_command_t *) trv_hash_find(
        &smcf->hash, ctx->key, ctx->command.data, ctx->command.len);

    // While output is off, an unknown command is dropped without a message, since its branch may
    // not be meant for this request at all.
    if (cmd == NULL) {
        if (ctx->output) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "invalid SSI command: \"%V\"", &ctx->command);
            return TRV_HTTP_SSI_ERROR;
        }

        return TRV_OK;
    }

    // With output off, a block being recorded stores the command as text so that it runs when the
    // block is used, with endblock as the exception. In a false branch just elif, else and endif
    // go on, because they may turn the output back on.
    if (!ctx->output && !cmd->block) {

        if (ctx->block) {
            return trv_http_ssi_record_command(r, ctx);
        }

        if (!cmd->conditional) {
            return TRV_OK;
        }
    }

    // A conditional command needs an open if, and may not rank below the last one seen. After
    // else, endif has an equal rank and passes, while elif or a second else has a lower one and is
    // refused.
    if ((!ctx->conditional && cmd->conditional) ||
        (ctx->conditional && cmd->conditional &&
         cmd->conditional < ctx->conditional)) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "invalid context of SSI command: \"%V\"", &ctx->command);
        return TRV_HTTP_SSI_ERROR;
    }

    // Together with the extra element of the array, this limit keeps the slot search below within
    // bounds.
    if (ctx->params.nelts > TRV_HTTP_SSI_MAX_PARAMS) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "too many SSI command parameters: \"%V\"", &ctx->command);
        return TRV_HTTP_SSI_ERROR;
    }

    trv_memzero(params, sizeof(params));

    param = (trv_table_elt_t *) ctx->params.elts;

    // Sorts the parameters from the order they were written in to the fixed slots the handler
    // reads. The slots point into ctx->params, which the next command fills again, so a handler
    // that keeps a value must copy the string structure, as trv_http_ssi_block does with the name.
    for (i = 0; i < ctx->params.nelts; i++) {

        for (prm = cmd->params; prm->name.len; prm++) {
            if (param[i].key.len == prm->name.len &&
                trv_strncmp(param[i].key.data, prm->name.data, prm->name.len) ==
                    0) {
                break;
            }
        }

        if (prm->name.len == 0) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "invalid parameter name: \"%V\" "
                          "in \"%V\" SSI command",
                          &param[i].key, &ctx->command);
            return TRV_HTTP_SSI_ERROR;
        }

        index = prm->index;

        if (params[index]) {
            if (!prm->multiple) {
                trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                              "duplicate \"%V\" parameter "
                              "in \"%V\" SSI command",
                              &param[i].key, &ctx->command);
                return TRV_HTTP_SSI_ERROR;
            }

            // A parameter that may be repeated takes the first free slot from its own index
            // upwards. No table above sets that mark, so for those commands a repeated name is an
            // error.
            for (; params[index]; index++) {
                if (index == TRV_HTTP_SSI_MAX_PARAMS) {
                    return TRV_HTTP_SSI_ERROR;
                }
            }
        }

        params[index] = &param[i].value;
    }

    // Handlers count on this check and use mandatory slots without testing them for null.
    for (prm = cmd->params; prm->name.len; prm++) {
        if (prm->mandatory && params[prm->index] == NULL) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "mandatory \"%V\" parameter is absent "
                          "in \"%V\" SSI command",
                          &prm->name, &ctx->command);
            return TRV_HTTP_SSI_ERROR;
        }
    }

    // What precedes the command must be handed on before the handler creates a subrequest, or the
    // subrequest's output would come ahead of it. A result such as TRV_AGAIN just means that the
    // client is slow, and the command still runs.
    if (cmd->flush && ctx->out) {
        if (trv_http_ssi_output(r, ctx) == TRV_ERROR) {
            return TRV_ERROR;
        }
    }

    rc = cmd->handler(r, ctx, params);

    if (rc == TRV_OK || rc == TRV_HTTP_SSI_ERROR) {
        return rc;
    }

    // The filter is about to stop with input left over. The buffered mark is set so that the
    // request is not taken as finished before that input is processed.
    trv_http_ssi_buffered(r, ctx);

    return rc;
}

/* the body of a response with server-side includes */
static __attribute__((noinline)) trv_int_t
trv_http_ssi_process_body(trv_http_request_t *r, trv_chain_t *in,
                          trv_http_ssi_ctx_t *ctx)
{
    size_t n;
    trv_int_t rc;
    trv_buf_t *b;
    trv_chain_t *cl;
    trv_http_ssi_loc_conf_t *slcf;

    // The input links are copied because they belong to the caller; the buffers they point to are
    // shared. New input is queued even while the filter waits, so nothing is lost or reordered.
    if (in) {
        if (trv_chain_add_copy(r->pool, &ctx->in, in) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    if (ctx->wait) {

        // connection->data is the request whose output may go to the client now. If that is
        // another one, there is nothing to push, and the queued input stays where it is.
        if (r != r->connection->data) {
            return TRV_AGAIN;
        }

        if (ctx->wait->done) {
            ctx->wait = NULL;

        } else {
            // The awaited subrequest is still running: the parser must not go on, but the filters
            // below get a call with no new data so that they can move what they hold.
            return trv_http_next_body_filter(r, NULL);
        }
    }

    slcf = (trv_http_ssi_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_ssi_filter_module);

    while (ctx->in || ctx->buf) {

        // ctx->buf is still set when a command suspended the loop in the middle of a buffer. In
        // that case ctx->pos already points behind that command and must not be reset.
        if (ctx->buf == NULL) {
            cl = ctx->in;
            ctx->buf = cl->buf;
            ctx->in = cl->next;
            trv_free_chain(r->pool, cl);

            ctx->pos = ctx->buf->pos;
        }

        // In the start state the bytes from here on are text until the parser finds otherwise. In
        // other states the copy range is left null by the previous round, which tells the parser
        // that it begins inside a command or its opening.
        if (ctx->state == ssi_start_state) {
            ctx->copy_start = ctx->pos;
            ctx->copy_end = ctx->pos;
        }

        // Remembers the last output buffer made from this input buffer. The end marks and the
        // shadow are attached to that one further down.
        b = NULL;

        while (ctx->pos < ctx->buf->last) {

            // TRV_AGAIN means the buffer is used up, TRV_OK that a complete command was read,
            // TRV_HTTP_SSI_ERROR that a malformed one was skipped. In these three cases the text
            // before that point is in the copy range and is handled first, to keep the document
            // order.
            rc = trv_http_ssi_parse(r, ctx);

            if (rc == TRV_ERROR) {
                return rc;
            }

            // Example: one buffer ends in "<!" and the next begins with "-x". At the x the parser
            // reports the held bytes as text; these two come from the constant, and the copy range
            // then starts with the "-" of the new buffer.
            if (ctx->saved && ctx->saved_is_text) {
                /* the held "<!-" bytes were text after all */
                if (ctx->output) {
                    b = trv_http_ssi_out_buf(r, ctx);
                    if (b == NULL) {
                        return TRV_ERROR;
                    }

                    b->memory = 1;
                    b->pos = trv_http_ssi_string;
                    b->last = trv_http_ssi_string + ctx->saved;

                } else if (ctx->block) {
                    if (trv_http_ssi_record(r, ctx, trv_http_ssi_string,
                                            ctx->saved, NULL, 0) != TRV_OK) {
                        return TRV_ERROR;
                    }
                }

                ctx->saved = 0;
            }

            // The mark is good for one parser call. Left set, it would turn the bytes held at the
            // end of this buffer into text too early.
            ctx->saved_is_text = 0;

            if (ctx->copy_start != ctx->copy_end) {

                if (ctx->output) {
                    b = trv_http_ssi_out_buf(r, ctx);
                    if (b == NULL) {
                        return TRV_ERROR;
                    }

                    // The copy keeps the kind of memory and the file reference of the input buffer
                    // and is then cut down to the piece. Its shadow, last and recycled marks are
                    // cleared, because they concern the whole input buffer and belong on its last
                    // piece.
                    trv_memcpy(b, ctx->buf, sizeof(trv_buf_t));

                    b->pos = ctx->copy_start;
                    b->last = ctx->copy_end;
                    b->shadow = NULL;
                    b->last_buf = 0;
                    b->recycled = 0;

                    // The file range is cut like the memory range. With file_pos 1000 and a piece
                    // from byte 200 to byte 5000 of the buffer, file_last becomes 6000 and
                    // file_pos 1200. file_last must be computed first, as it needs the old
                    // file_pos.
                    if (b->in_file) {
                        if (slcf->min_file_chunk <
                            (size_t) (b->last - b->pos)) {
                            b->file_last =
                                b->file_pos + (b->last - ctx->buf->pos);
                            b->file_pos += b->pos - ctx->buf->pos;

                        } else {
                            b->in_file = 0;
                        }
                    }

                } else if (ctx->block) {
                    n = ctx->copy_end - ctx->copy_start;
                    if (trv_http_ssi_record(r, ctx, ctx->copy_start, n, NULL,
                                            0) != TRV_OK) {
                        return TRV_ERROR;
                    }
                }
            }

            // The piece has been dealt with, so the next one begins at the current position.
            // Inside a command there is no text to copy, and null says so to the parser.
            if (ctx->state == ssi_start_state) {
                ctx->copy_start = ctx->pos;
                ctx->copy_end = ctx->pos;

            } else {
                ctx->copy_start = NULL;
                ctx->copy_end = NULL;
            }

            if (rc == TRV_AGAIN) {
                continue;
            }

            if (rc == TRV_OK) {
                rc = trv_http_ssi_run_command(r, ctx);

                /* a flushing command has passed on what was made so far:
                   the end of the input needs a buffer of its own */
                b = NULL;

                if (rc == TRV_OK) {
                    continue;
                }

                // TRV_DONE, TRV_AGAIN or TRV_ERROR: leave with ctx->buf and ctx->pos kept, so that
                // a later call goes on right after this command.
                if (rc != TRV_HTTP_SSI_ERROR) {
                    return rc;
                }
            }

            /* the error path */

            if (trv_http_ssi_error_text(r, ctx, slcf) != TRV_OK) {
                return TRV_ERROR;
            }

            b = NULL;
        }

        // Example: a body ending in "a <!" has two bytes looked at, and they are added as text. In
        // a sliced page last_in_chain may only end one slice, and the next one may complete the
        // command, so there just last_buf counts.
        if ((ctx->buf->last_buf ||
             (ctx->buf->last_in_chain && !ctx->sliced)) &&
            ctx->looked &&
            ctx->output && ctx->state >= ssi_tag_state &&
            ctx->state <= ssi_sharp_state) {
            /* the body (a subrequest's too) ends in the middle of "<!--#":
               those bytes are text */
            b = trv_http_ssi_out_buf(r, ctx);
            if (b == NULL) {
                return TRV_ERROR;
            }

            b->memory = 1;
            b->pos = trv_http_ssi_string;
            b->last = trv_http_ssi_string + ctx->looked;
            ctx->looked = 0;
        }

        /* a flush of the input also pushes out what was made from it
           before: a command's output, held "<!--" bytes; an upstream
           without buffering waits for its buffer to be sent */

        if (ctx->buf->last_buf || ctx->buf->flush ||
            trv_buf_in_memory(ctx->buf)) {
            if (b == NULL || b->shadow) {
                b = trv_http_ssi_out_buf(r, ctx);
                if (b == NULL) {
                    return TRV_ERROR;
                }

                b->sync = 1;
            }

            b->last_buf = ctx->buf->last_buf;
            b->flush |= ctx->buf->flush;
            b->shadow = ctx->buf;

            if (slcf->ignore_recycled_buffers == 0) {
                b->recycled = ctx->buf->recycled;
            }
        }

        ctx->buf = NULL;

        // Bytes at the end of this buffer that may begin a command have not been output yet. Their
        // number is kept, and the next parser call decides what they are.
        ctx->saved = ctx->looked;
    }

    // With nothing new and nothing unsent, the filters below need no call.
    if (ctx->out == NULL && ctx->busy == NULL) {
        return TRV_OK;
    }

    return trv_http_ssi_output(r, ctx);
}

trv_int_t
trv_http_ssi_body_filter(trv_http_request_t *r, trv_chain_t *in)
{
    trv_http_ssi_ctx_t *ctx;

    // A call without input still has work to do when unparsed input is left, as after a wait, or
    // when earlier output has not been fully sent. Otherwise it is just passed on.
    ctx = (trv_http_ssi_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_ssi_filter_module);

    if (ctx == NULL || (ctx->shared && r == r->main) ||
        (in == NULL && ctx->buf == NULL && ctx->in == NULL &&
         ctx->busy == NULL)) {
        return trv_http_next_body_filter(r, in);
    }

    return trv_http_ssi_process_body(r, in, ctx);
}

static void
trv_http_ssi_buffered(trv_http_request_t *r, trv_http_ssi_ctx_t *ctx)
{
    // The bit is on while unparsed input is held here. The other bits of r->buffered belong to
    // other parts of the server and are left alone.
    if (ctx->in || ctx->buf) {
        r->buffered |= TRV_HTTP_SSI_BUFFERED;

    } else {
        r->buffered &= ~TRV_HTTP_SSI_BUFFERED;
    }
}

static trv_int_t
trv_http_ssi_output(trv_http_request_t *r, trv_http_ssi_ctx_t *ctx)
{
    trv_int_t rc;
    trv_chain_t *cl;

    // Guards against one buffer being queued twice in a row, which would send its content twice
    // and upset the release of buffers afterwards.
    for (cl = ctx->out; cl; cl = cl->next) {
        if (cl->next && cl->buf == cl->next->buf) {
            trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                          "the same buf was used in ssi");
            return TRV_ERROR;
        }
    }

    rc = trv_http_next_body_filter(r, ctx->out);

    // What was queued is now counted as busy, and buffers that have been sent move to the free
    // list for trv_http_ssi_out_buf. The queue is empty after that, so last_out has to point at
    // its head again.
    trv_chain_release_busy(&ctx->busy, &ctx->out, &ctx->free);
    ctx->last_out = &ctx->out;

    trv_http_ssi_buffered(r, ctx);

    return rc;
}

/* the command parser */

static trv_int_t
trv_http_ssi_new_param(trv_http_request_t *r, trv_http_ssi_ctx_t *ctx,
                       u_char ch)
{
    // Starts a parameter with the first byte of its name, which the parser has already read. The
    // name area holds TRV_HTTP_SSI_PARAM_LEN bytes, and the parser checks that limit before it
    // adds a byte.
    ctx->param = (trv_table_elt_t *) trv_array_push(&ctx->params);
    if (ctx->param == NULL) {
        return TRV_ERROR;
    }

    ctx->param->key.len = 1;
    ctx->param->key.data =
        (u_char *) trv_pnalloc(r->pool, TRV_HTTP_SSI_PARAM_LEN);
    if (ctx->param->key.data == NULL) {
        return TRV_ERROR;
    }

    ctx->param->key.data[0] = ch;

    ctx->param->value.len = 0;

    // A value's length is unknown at this point, so it gets room for the longest one allowed. If
    // the previous value was moved out of such an area, that area is used again.
    if (ctx->value_buf == NULL) {
        ctx->param->value.data =
            (u_char *) trv_pnalloc(r->pool, ctx->value_len + 1);
        if (ctx->param->value.data == NULL) {
            return TRV_ERROR;
        }

    } else {
        ctx->param->value.data = (u_char *) ctx->value_buf;
    }

    return TRV_OK;
}

/* the value is complete: a short one moves to an area of its own so that
   the big area serves the next parameter */
static trv_int_t
trv_http_ssi_end_value(trv_http_request_t *r, trv_http_ssi_ctx_t *ctx)
{
    u_char *p;

    // With value_len 255 the limit is 127, so values of up to 125 bytes are moved to an exact copy
    // and the big area becomes free. A longer value keeps the big area, and value_buf is cleared
    // so that the next parameter gets a new one.
    if (ctx->param->value.len + 1 < ctx->value_len / 2) {
        p = (u_char *) trv_pnalloc(r->pool, ctx->param->value.len + 1);
        if (p == NULL) {
            return TRV_ERROR;
        }

        trv_memcpy(p, ctx->param->value.data, ctx->param->value.len);
        ctx->value_buf = ctx->param->value.data;
        ctx->param->value.data = p;

    } else {
        ctx->value_buf = NULL;
    }

    return TRV_OK;
}

static inline bool
trv_http_ssi_space(u_char ch)
{
    return ch == ' ' || ch == CR || ch == LF || ch == '\t';
}

// Reads from ctx->pos and returns at the end of a command or of the buffer. On return copy_start
// to copy_end is text to pass on, ctx->pos is where the next call begins, and state and looked
// carry a half-read command over to the next buffer. TRV_HTTP_SSI_ERROR comes once a malformed
// command has been skipped up to its "-->"; TRV_ERROR means that memory ran out.
trv_int_t
trv_http_ssi_parse(trv_http_request_t *r, trv_http_ssi_ctx_t *ctx)
{
    u_char *p, *value, *last, *copy_end, *start, ch;
    size_t looked;
    trv_log_t *log;
    trv_http_ssi_state_e state;

    log = r->connection->log;
    // State and looked are worked on in local copies and stored at the exits that return TRV_OK,
    // TRV_AGAIN or TRV_HTTP_SSI_ERROR.
    state = (trv_http_ssi_state_e) ctx->state;
    looked = ctx->looked;
    last = ctx->buf->last;
    start = ctx->pos;
    copy_end = ctx->copy_end;

    if (ctx->copy_start == NULL) {
        /* the call starts inside a command or its "<!--" */
        ctx->copy_start = start;
        copy_end = start;
    }

    for (p = start; p < last; p++) {

        ch = *p;

        if (state == ssi_start_state) {

            /* the text between commands is skipped at memchr speed */
            p = (u_char *) memchr(p, '<', last - p);
            // No "<" in the rest of the buffer: it is all text and nothing is held back.
            if (p == NULL) {
                ctx->pos = last;
                ctx->copy_end = last;
                ctx->looked = 0;
                ctx->state = ssi_start_state;
                return TRV_AGAIN;
            }

            // The text ends before this "<" for now. If no command follows, copy_end is moved
            // forward again and the "<" becomes part of the text.
            copy_end = p;
            looked = 1;
            state = ssi_tag_state;
            continue;
        }

        switch (state) {

        case ssi_start_state:
            break;

        case ssi_tag_state:
            switch (ch) {
            case '!':
                looked = 2;
                state = ssi_comment0_state;
                break;

            // In "<<!--#" the first "<" is text and the second begins the command, so the state
            // and the count of one stay as they are.
            case '<':
                // The matched bytes lie directly before p. If fewer than looked bytes were read in
                // this call, the match began in an earlier buffer, and the bytes held back from
                // there must be output as text.
                if (p - start < (ptrdiff_t) looked) {
                    ctx->saved_is_text = 1;
                }
                copy_end = p;
                break;

            default:
                if (p - start < (ptrdiff_t) looked) {
                    ctx->saved_is_text = 1;
                }
                copy_end = p;
                looked = 0;
                state = ssi_start_state;
                break;
            }

            break;

        case ssi_comment0_state:
        case ssi_comment1_state:
        case ssi_sharp_state:

            if ((state == ssi_comment0_state && ch == '-') ||
                (state == ssi_comment1_state && ch == '-')) {
                looked++;
                // Relies on the order of the enum: comment0, comment1 and sharp must follow one
                // another.
                state = (trv_http_ssi_state_e) (state + 1);
                break;
            }

            if (state == ssi_sharp_state && ch == '#') {
                // Four bytes precede the "#". If this call has read fewer, some were held back,
                // and they are dropped as part of the command. With "<" held and "a<!--#"
                // following, the "#" is at offset 5: the held "<" is text, already marked as such
                // at the a, and must be kept.
                if (p - start < 4) {
                    /* the held-back bytes begin this command */
                    ctx->saved = 0;
                }

                looked = 0;
                state = ssi_precommand_state;
                break;
            }

            if (p - start < (ptrdiff_t) looked) {
                ctx->saved_is_text = 1;
            }

            copy_end = p;

            // The byte that breaks the match can itself open a command, as the second "<" in
            // "<!<!--#" does.
            if (ch == '<') {
                looked = 1;
                state = ssi_tag_state;

            } else {
                looked = 0;
                state = ssi_start_state;
            }

            break;

        // Spaces between "#" and the name are skipped. The first other byte starts the name.
        case ssi_precommand_state:
            if (trv_http_ssi_space(ch)) {
                break;
            }

            ctx->command.len = 1;
            ctx->command.data =
                (u_char *) trv_pnalloc(r->pool, TRV_HTTP_SSI_COMMAND_LEN);
            if (ctx->command.data == NULL) {
                return TRV_ERROR;
            }

            ctx->command.data[0] = ch;

            // The hash is built along with the name, so that the lookup needs no second pass.
            ctx->key = 0;
            ctx->key = trv_hash(ctx->key, ch);

            // Drops the parameters of the previous command. The array keeps its storage.
            ctx->params.nelts = 0;

            state = ssi_command_state;
            break;

        case ssi_command_state:
            if (trv_http_ssi_space(ch)) {
                state = ssi_preparam_state;
                break;
            }

            // A dash ends the name without a space, as in "<!--#endif-->", so a command name
            // cannot contain one.
            if (ch == '-') {
                state = ssi_comment_end0_state;
                break;
            }

            // The name area is full. As with other syntax errors, the rest is skipped up to "-->",
            // and the error is reported to the caller there, once for the whole command.
            if (ctx->command.len == TRV_HTTP_SSI_COMMAND_LEN) {
                trv_log_error(TRV_LOG_ERR, log, 0,
                              "the \"%V%c...\" SSI command is too long",
                              &ctx->command, ch);
                state = ssi_error_state;
                break;
            }

            ctx->command.data[ctx->command.len++] = ch;
            ctx->key = trv_hash(ctx->key, ch);
            break;

        case ssi_preparam_state:
            if (trv_http_ssi_space(ch)) {
                break;
            }

            // In the place of a parameter name a dash can only begin the closing "-->".
            if (ch == '-') {
                state = ssi_comment_end0_state;
                break;
            }

            if (trv_http_ssi_new_param(r, ctx, ch) != TRV_OK) {
                return TRV_ERROR;
            }

            state = ssi_param_state;
            break;

        case ssi_param_state:
            if (trv_http_ssi_space(ch)) {
                state = ssi_preequal_state;
                break;
            }

            if (ch == '=') {
                state = ssi_prevalue_state;
                break;
            }

            // The dash is an error here, but it may also be the first byte of "-->", so it is
            // counted as that; otherwise the end of the command could be missed.
            if (ch == '-') {
                trv_log_error(TRV_LOG_ERR, log, 0,
                              "unexpected \"-\" symbol after \"%V\" "
                              "parameter in \"%V\" SSI command",
                              &ctx->param->key, &ctx->command);
                state = ssi_error_end0_state;
                break;
            }

            if (ctx->param->key.len == TRV_HTTP_SSI_PARAM_LEN) {
                trv_log_error(TRV_LOG_ERR, log, 0,
                              "too long \"%V%c...\" parameter in "
                              "\"%V\" SSI command",
                              &ctx->param->key, ch, &ctx->command);
                state = ssi_error_state;
                break;
            }

            ctx->param->key.data[ctx->param->key.len++] = ch;
            break;

        case ssi_preequal_state:
            if (trv_http_ssi_space(ch)) {
                break;
            }

            if (ch == '=') {
                state = ssi_prevalue_state;
                break;
            }

            trv_log_error(TRV_LOG_ERR, log, 0,
                          "unexpected \"%c\" symbol after \"%V\" "
                          "parameter in \"%V\" SSI command",
                          ch, &ctx->param->key, &ctx->command);
            // As above, a dash may already belong to the closing "-->".
            state = ch == '-' ? ssi_error_end0_state : ssi_error_state;
            break;

        case ssi_prevalue_state:
            if (trv_http_ssi_space(ch)) {
                break;
            }

            // Either kind of quote may open the value. The state remembers which, and the other
            // kind is then an ordinary byte.
            if (ch == '"') {
                state = ssi_double_quoted_value_state;
                break;
            }

            if (ch == '\'') {
                state = ssi_quoted_value_state;
                break;
            }

            trv_log_error(TRV_LOG_ERR, log, 0,
                          "unexpected \"%c\" symbol before value of "
                          "\"%V\" parameter in \"%V\" SSI command",
                          ch, &ctx->param->key, &ctx->command);
            state = ch == '-' ? ssi_error_end0_state : ssi_error_state;
            break;

        case ssi_double_quoted_value_state:
        case ssi_quoted_value_state:
        case ssi_quoted_symbol_state:

            // The byte after a backslash is not tested as a closing quote. The value a\"b is
            // stored with its four bytes unchanged; trv_http_ssi_evaluate_string resolves the
            // escape for the parameters it is used on.
            if (state != ssi_quoted_symbol_state) {
                if ((ch == '"' && state == ssi_double_quoted_value_state) ||
                    (ch == '\'' && state == ssi_quoted_value_state)) {
                    if (trv_http_ssi_end_value(r, ctx) != TRV_OK) {
                        return TRV_ERROR;
                    }

                    state = ssi_postparam_state;
                    break;
                }
            }

            // Checked before the byte is stored, which keeps the value within the area of
            // value_len + 1 bytes.
            if (ctx->param->value.len == ctx->value_len) {
                trv_log_error(TRV_LOG_ERR, log, 0,
                              "too long \"%V%c...\" value of \"%V\" "
                              "parameter in \"%V\" SSI command",
                              &ctx->param->value, ch, &ctx->param->key,
                              &ctx->command);
                state = ssi_error_state;
                break;
            }

            value = ctx->param->value.data;
            value[ctx->param->value.len++] = ch;

            if (state == ssi_quoted_symbol_state) {
                state = (trv_http_ssi_state_e) ctx->saved_state;

            } else if (ch == '\\') {
                // After the escaped byte the parser must return to the state of the quote in use,
                // single or double.
                ctx->saved_state = state;
                state = ssi_quoted_symbol_state;
            }

            break;

        // A value must be followed by a space or by the closing dashes. Two parameters written
        // without a gap are an error.
        case ssi_postparam_state:
            if (trv_http_ssi_space(ch)) {
                state = ssi_preparam_state;
                break;
            }

            if (ch == '-') {
                state = ssi_comment_end0_state;
                break;
            }

            trv_log_error(TRV_LOG_ERR, log, 0,
                          "unexpected \"%c\" symbol after \"%V\" value "
                          "of \"%V\" parameter in \"%V\" SSI command",
                          ch, &ctx->param->value, &ctx->param->key,
                          &ctx->command);
            state = ssi_error_state;
            break;

        case ssi_comment_end0_state:
        case ssi_comment_end1_state:
            if ((state == ssi_comment_end0_state && ch == '-') ||
                (state == ssi_comment_end1_state && ch == '>')) {

                if (state == ssi_comment_end0_state) {
                    state = ssi_comment_end1_state;
                    break;
                }

                // The command is complete. The next call starts in the text behind ">", while
                // copy_end still marks the end of the text before "<!--".
                ctx->state = ssi_start_state;
                ctx->pos = p + 1;
                ctx->looked = 0;
                ctx->copy_end = copy_end;

                return TRV_OK;
            }

            trv_log_error(TRV_LOG_ERR, log, 0,
                          "unexpected \"%c\" symbol in \"%V\" SSI command", ch,
                          &ctx->command);
            state = ssi_error_state;
            break;

        // What is left of a malformed command is read just to find its "-->", so that none of it
        // shows up in the page.
        case ssi_error_state:
            if (ch == '-') {
                state = ssi_error_end0_state;
            }

            break;

        case ssi_error_end0_state:
            state = ch == '-' ? ssi_error_end1_state : ssi_error_state;
            break;

        case ssi_error_end1_state:
            if (ch == '>') {
                ctx->state = ssi_start_state;
                ctx->pos = p + 1;
                ctx->looked = 0;
                ctx->copy_end = copy_end;

                return TRV_HTTP_SSI_ERROR;
            }

            state = ssi_error_state;
            break;
        }
    }

    // The buffer is used up. In the start state the text reaches its end; in other states it stops
    // before the opening that may still become a command, and looked tells how many bytes of that
    // have matched.
    ctx->state = state;
    ctx->pos = p;
    ctx->looked = looked;
    ctx->copy_end = state == ssi_start_state ? p : copy_end;

    return TRV_AGAIN;
}

/* variables and strings */

static trv_str_t *
trv_http_ssi_get_variable(trv_http_request_t *r, trv_str_t *name,
                          trv_uint_t key)
{
    trv_uint_t i;
    trv_list_part_t *part;
    trv_http_ssi_var_t *var;
    trv_http_ssi_ctx_t *ctx;
    trv_str_t *value;

    // The main request's context is used whichever request asks, so a variable set in a subrequest
    // can be read in the page and the other way round.
    ctx = (trv_http_ssi_ctx_t *) trv_http_get_module_ctx(
        r->main, trv_http_ssi_filter_module);

    if (ctx == NULL) {
        return NULL;
    }

    // A single digit names a group of the last successful regex match. A number without such a
    // group falls through to the ordinary variables.
    if (name->len == 1 && name->data[0] >= '0' && name->data[0] <= '9') {
        i = name->data[0] - '0';

        if (i < ctx->ncaptures) {
            value = trv_palloc_type<trv_str_t>(r->pool);
            if (value == NULL) {
                return NULL;
            }

            // Offsets come in pairs of start and end. With the captures 0, 5, 2, 4 the name "1"
            // gives index 2, so the value is the two bytes from offset 2 to 4.
            i *= 2;
            value->len = ctx->captures[i + 1] - ctx->captures[i];
            value->data = (u_char *) trv_pnalloc(r->pool, value->len + 1);
            if (value->data == NULL) {
                return NULL;
            }

            trv_memcpy(value->data, ctx->captures_data + ctx->captures[i],
                       value->len);
            return value;
        }
    }

    if (ctx->variables == NULL) {
        return NULL;
    }

    part = &ctx->variables->part;
    var = (trv_http_ssi_var_t *) part->elts;

    for (i = 0; /* void */; i++) {

        // The list is stored in parts, and at the end of one the index starts again in the next.
        // This test also covers an empty part.
        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            var = (trv_http_ssi_var_t *) part->elts;
            i = 0;
        }

        // Length and hash are compared first, so the bytes are looked at just for a likely match.
        // The caller must have computed the key from the lower-case name.
        if (name->len != var[i].name.len || key != var[i].key) {
            continue;
        }

        if (trv_strncmp(name->data, var[i].name.data, name->len) == 0) {
            // The address of the stored value, not a copy: a caller that writes through it changes
            // the variable.
            return &var[i].value;
        }
    }

    return NULL;
}

/* an SSI variable of that (lower-case) name, added empty when missing */
static trv_str_t *
trv_http_ssi_variable(trv_http_request_t *r, trv_str_t *name)
{
    trv_uint_t key;
    trv_str_t *value;
    trv_http_ssi_var_t *var;
    trv_http_ssi_ctx_t *mctx;

    // Lowers the name in place, which makes variable names independent of case. The name's bytes
    // must therefore be writable.
    key = trv_hash_strlow(name->data, name->data, name->len);

    value = trv_http_ssi_get_variable(r, name, key);
    if (value) {
        return value;
    }

    mctx = (trv_http_ssi_ctx_t *) trv_http_get_module_ctx(
        r->main, trv_http_ssi_filter_module);

    if (mctx->variables == NULL) {
        // A list rather than an array, because its elements do not move when it grows: a pending
        // include with set keeps a pointer to its variable's value.
        mctx->variables =
            trv_list_create(r->pool, 4, sizeof(trv_http_ssi_var_t));
        if (mctx->variables == NULL) {
            return NULL;
        }
    }

    var = (trv_http_ssi_var_t *) trv_list_push(mctx->variables);
    if (var == NULL) {
        return NULL;
    }

    // The name's bytes are not copied, so they must stay unchanged for as long as the variable is
    // in use.
    var->name = *name;
    var->key = key;
    trv_str_null(&var->value);

    return &var->value;
}

/* the text with backslash escapes resolved, written at dst */
static u_char *
trv_http_ssi_unescape(u_char *dst, u_char *p, u_char *end)
{
    // Output is never longer than input, so dst may be the start of the input itself, as one of
    // the callers does. a\$b becomes a$b.
    while (p < end) {
        if (*p != '\\') {
            *dst++ = *p++;
            continue;
        }

        // A single backslash at the very end escapes nothing and is dropped.
        if (p + 1 == end) {
            break;
        }

        // Just these four lose their backslash. Other pairs stay whole, so that a regex can still
        // contain \d or \.
        if (p[1] == '\\' || p[1] == '\'' || p[1] == '"' || p[1] == '$') {
            *dst++ = p[1];
        } else {
            *dst++ = p[0];
            *dst++ = p[1];
        }

        p += 2;
    }

    return dst;
}

/* the directory part of the URI, for names given relative to it */
static void
trv_http_ssi_uri_prefix(trv_http_request_t *r, trv_str_t *prefix)
{
    u_char *p;

    // No copy is made: the prefix points into r->uri. For "/dir/page.html" it is the first five
    // bytes, "/dir/", and without a slash it is empty.
    prefix->data = r->uri.data;
    prefix->len = 0;

    for (p = r->uri.data + r->uri.len; p > r->uri.data; p--) {
        if (p[-1] == '/') {
            prefix->len = p - r->uri.data;
            break;
        }
    }
}

static trv_int_t
trv_http_ssi_evaluate_string(trv_http_request_t *r, trv_http_ssi_ctx_t *ctx,
                             trv_str_t *text, trv_uint_t flags)
{
    // Replaces text with a new string in which variables are filled in and escapes resolved. The
    // new string has at least one spare byte behind it, which the regex case of trv_http_ssi_if
    // uses for its end mark. On failure text keeps pointing at the parameter, whose bytes may have
    // been changed in place.
    u_char *p, *q, *end, *dst, *name_start;
    size_t len, name_len, total;
    trv_str_t prefix, name, *value;
    trv_uint_t key, n, nparts, bracket;
    trv_http_variable_value_t *vv;

    (void) ctx;

    prefix.len = 0;
    prefix.data = NULL;

    if (trv_http_script_variables_count(text) == 0) {

        // A name that does not start with a slash is taken as relative to the current URI, an
        // empty one included.
        if ((flags & TRV_HTTP_SSI_ADD_PREFIX) &&
            (text->len == 0 || text->data[0] != '/')) {
            trv_http_ssi_uri_prefix(r, &prefix);
        }

        len = prefix.len + text->len;
        p = (u_char *) trv_pnalloc(r->pool, len + 1);
        if (p == NULL) {
            return TRV_ERROR;
        }

        dst = p;
        if (prefix.len) {
            dst = trv_cpymem(dst, prefix.data, prefix.len);
        }
        dst = trv_http_ssi_unescape(dst, text->data, text->data + text->len);

        text->data = p;
        text->len = dst - p;
        return TRV_OK;
    }

    /* at most one part per byte: literal pieces and variable values */
    trv_str_t *parts =
        (trv_str_t *) trv_palloc(r->pool, sizeof(trv_str_t) * (text->len + 1));
    if (parts == NULL) {
        return TRV_ERROR;
    }

    nparts = 0;
    p = text->data;
    end = text->data + text->len;

    while (p < end) {

        if (*p == '$') {
            p++;

            // A "$" with nothing behind it names no variable.
            if (p == end) {
                goto invalid_variable;
            }

            // Brackets mark where the name ends when more letters follow, as in "${name}text".
            bracket = 0;
            if (*p == '{') {
                bracket = 1;
                p++;

                if (p == end) {
                    goto invalid_variable;
                }
            }

            name_start = p;

            while (p < end &&
                   ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
                    (*p >= '0' && *p <= '9') || *p == '_')) {
                p++;
            }

            name_len = p - name_start;

            if (bracket) {
                if (p == end || *p != '}') {
                    name.data = name_start;
                    name.len = name_len;
                    trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                                  "the closing bracket in \"%V\" "
                                  "variable is missing",
                                  &name);
                    return TRV_HTTP_SSI_ERROR;
                }

                p++;
            }

            if (name_len == 0) {
                goto invalid_variable;
            }

            name.data = name_start;
            name.len = name_len;

            key = trv_hash_strlow(name.data, name.data, name.len);

            // Variables set by SSI commands come before the server's variables of the same name.
            value = trv_http_ssi_get_variable(r, &name, key);

            if (value == NULL) {
                vv = trv_http_get_variable(r, &name, key);
                if (vv == NULL) {
                    return TRV_ERROR;
                }

                // An unknown variable adds nothing to the result and is not an error.
                if (!vv->not_found) {
                    parts[nparts].data = vv->data;
                    parts[nparts].len = vv->len;
                    nparts++;
                }

            } else {
                parts[nparts++] = *value;
            }

            continue;
        }

        /* a literal part ends at an unescaped '$' */
        q = p;
        while (q < end && *q != '$') {
            // Steps over an escaped byte, so that "\$" stays in the literal part and does not
            // start a variable.
            if (*q == '\\' && q + 1 < end) {
                q += 2;
                continue;
            }
            q++;
        }

        // Done in place in the parameter's own bytes. The part then refers to the shortened text,
        // and p moves on to the "$" behind the original one.
        dst = trv_http_ssi_unescape(p, p, q);
        parts[nparts].data = p;
        parts[nparts].len = dst - p;
        nparts++;

        p = q;
    }

    if (flags & TRV_HTTP_SSI_ADD_PREFIX) {
        // Whether the result is relative depends on its first byte, which may come from a
        // variable. If "$dir/x" has dir set to "/a", or not set at all, the result starts with a
        // slash and gets no prefix.
        for (n = 0; n < nparts; n++) {
            if (parts[n].len) {
                if (parts[n].data[0] != '/') {
                    trv_http_ssi_uri_prefix(r, &prefix);
                }
                break;
            }
        }
    }

    total = prefix.len;
    for (n = 0; n < nparts; n++) {
        total += parts[n].len;
    }

    // One byte more than the text, so that the size is not zero for an empty result, and another
    // for the end mark of a regex.
    p = (u_char *) trv_pnalloc(
        r->pool, total + ((flags & TRV_HTTP_SSI_EXPR_TEST) ? 1 : 0) + 1);
    if (p == NULL) {
        return TRV_ERROR;
    }

    dst = p;
    if (prefix.len) {
        dst = trv_cpymem(dst, prefix.data, prefix.len);
    }
    for (n = 0; n < nparts; n++) {
        if (parts[n].len) {
            dst = trv_cpymem(dst, parts[n].data, parts[n].len);
        }
    }

    text->data = p;
    text->len = total;

    return TRV_OK;

invalid_variable:

    trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                  "invalid variable name in \"%V\"", text);

    return TRV_HTTP_SSI_ERROR;
}

static trv_int_t
trv_http_ssi_regex_match(trv_http_request_t *r, trv_str_t *pattern,
                         trv_str_t *str)
{
    int rc, *captures, i, n;
    u_char *p, errstr[1024];
    size_t size;
    trv_str_t *value, name;
    trv_regex_compile_t rgc;
    trv_http_ssi_ctx_t *mctx;

    trv_memzero(&rgc, sizeof(trv_regex_compile_t));

    rgc.pattern = *pattern;
    rgc.pool = r->pool;
    rgc.err.len = sizeof(errstr);
    rgc.err.data = errstr;

    if (trv_regex_compile(&rgc) != TRV_OK) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0, "%V", &rgc.err);
        return TRV_HTTP_SSI_ERROR;
    }

    // The regex library wants three integers per group: two for the offsets, the third as its
    // working space. A pattern with two groups needs (2 + 1) * 3 = 9, of which the first 6 hold
    // offsets.
    n = (rgc.captures + 1) * 3;

    captures = (int *) trv_palloc(r->pool, n * sizeof(int));
    if (captures == NULL) {
        return TRV_ERROR;
    }

    rc = trv_regex_exec(rgc.regex, str, captures, n);

    if (rc < TRV_REGEX_NO_MATCHED) {
        trv_log_error(TRV_LOG_ALERT, r->connection->log, 0,
                      trv_regex_exec_n " failed: %i on \"%V\" using \"%V\"", rc,
                      str, pattern);
        return TRV_HTTP_SSI_ERROR;
    }

    // Without a match the captures of the previous one stay in force.
    if (rc == TRV_REGEX_NO_MATCHED) {
        return TRV_DECLINED;
    }

    mctx = (trv_http_ssi_ctx_t *) trv_http_get_module_ctx(
        r->main, trv_http_ssi_filter_module);

    // The numbered groups are not copied. Their offsets refer to the subject string, so that
    // string and the offset array must live on in the pool until the next match replaces them.
    mctx->ncaptures = rgc.captures + 1;
    mctx->captures = captures;
    mctx->captures_data = str->data;

    if (rgc.named_captures > 0) {
        size = rgc.name_size;
        p = rgc.names;

        for (i = 0; i < rgc.named_captures; i++, p += size) {
            // An entry of the name table begins with the group number in two bytes, high byte
            // first, followed by the name with a zero at its end. For group 2 the bytes are 0 and
            // 2, so n is 4, and captures[4] and captures[5] are its bounds.
            n = 2 * ((p[0] << 8) + p[1]);

            name.data = &p[2];
            name.len = trv_strlen(name.data);

            /* the name lives in the compiled pattern: keep a copy */
            u_char *copy = (u_char *) trv_pnalloc(r->pool, name.len);
            if (copy == NULL) {
                return TRV_ERROR;
            }
            trv_memcpy(copy, name.data, name.len);
            name.data = copy;

            value = trv_http_ssi_variable(r, &name);
            if (value == NULL) {
                return TRV_ERROR;
            }

            // The value is copied, unlike the numbered groups, so that it outlasts the next match.
            value->len = captures[n + 1] - captures[n];
            value->data = (u_char *) trv_pnalloc(r->pool, value->len);
            if (value->data == NULL) {
                return TRV_ERROR;
            }

            trv_memcpy(value->data, str->data + captures[n], value->len);
        }
    }

    return TRV_OK;
}

/* the commands */

static trv_int_t
trv_http_ssi_include(trv_http_request_t *r, trv_http_ssi_ctx_t *ctx,
                     trv_str_t **params)
{
    trv_int_t rc;
    trv_str_t *uri, *file, *wait, *set, *stub, args, *value;
    trv_buf_t *b;
    trv_uint_t flags, i, waiting;
    trv_chain_t *cl, *tl, **ll, *out;
    trv_http_request_t *sr;
    trv_http_ssi_ctx_t *mctx;
    trv_http_ssi_block_t *bl;
    trv_http_post_subrequest_t *psr;

    uri = params[TRV_HTTP_SSI_INCLUDE_VIRTUAL];
    file = params[TRV_HTTP_SSI_INCLUDE_FILE];
    wait = params[TRV_HTTP_SSI_INCLUDE_WAIT];
    set = params[TRV_HTTP_SSI_INCLUDE_SET];
    stub = params[TRV_HTTP_SSI_INCLUDE_STUB];

    if (uri && file) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "inclusion may be either virtual=\"%V\" or file=\"%V\"",
                      uri, file);
        return TRV_HTTP_SSI_ERROR;
    }

    if (uri == NULL && file == NULL) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "no parameter in \"include\" SSI command");
        return TRV_HTTP_SSI_ERROR;
    }

    if (set && stub) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "\"set\" and \"stub\" cannot be used together "
                      "in \"include\" SSI command");
        return TRV_HTTP_SSI_ERROR;
    }

    waiting = 0;

    if (wait) {
        if (uri == NULL) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "\"wait\" cannot be used with file=\"%V\"", file);
            return TRV_HTTP_SSI_ERROR;
        }

        // "no" is treated as if the parameter were absent, because from here on just null or not
        // null counts.
        if (wait->len == 2 &&
            trv_strncasecmp(wait->data, (u_char *) "no", 2) == 0) {
            wait = NULL;

        } else if (wait->len != 3 ||
                   trv_strncasecmp(wait->data, (u_char *) "yes", 3) != 0) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "invalid value \"%V\" in the \"wait\" parameter",
                          wait);
            return TRV_HTTP_SSI_ERROR;
        }
    }

    if (uri == NULL) {
        uri = file;
        // A file include is always waited for. The -1 is a mark that is tested against null and
        // not used as a pointer.
        wait = (trv_str_t *) -1;
    }

    waiting = wait != NULL;

    // Must come before the URI is checked, because variables may change the path.
    rc = trv_http_ssi_evaluate_string(r, ctx, uri, TRV_HTTP_SSI_ADD_PREFIX);

    if (rc != TRV_OK) {
        return rc;
    }

    trv_str_null(&args);
    flags = TRV_HTTP_LOG_UNSAFE;

    // Splits the arguments after "?" off the URI and refuses a path that is not allowed. The
    // subrequest must use the URI as this call leaves it.
    if (trv_http_parse_unsafe_uri(r, uri, &args, flags) != TRV_OK) {
        return TRV_HTTP_SSI_ERROR;
    }

    psr = NULL;

    mctx = (trv_http_ssi_ctx_t *) trv_http_get_module_ctx(
        r->main, trv_http_ssi_filter_module);

    if (stub) {
        if (mctx->blocks) {
            bl = (trv_http_ssi_block_t *) mctx->blocks->elts;
            // If several blocks have the same name, the first one recorded is used. The jump keeps
            // bl and i pointing at it.
            for (i = 0; i < mctx->blocks->nelts; i++) {
                if (stub->len == bl[i].name.len &&
                    trv_strncmp(stub->data, bl[i].name.data, stub->len) == 0) {
                    goto found;
                }
            }
        }

        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "\"stub\"=\"%V\" for \"include\" not found", stub);
        return TRV_HTTP_SSI_ERROR;

    found:

        psr = trv_palloc_type<trv_http_post_subrequest_t>(r->pool);
        if (psr == NULL) {
            return TRV_ERROR;
        }

        // The block is output by the handler at the end of the subrequest, since only then is it
        // known whether the subrequest produced a body.
        psr->handler = trv_http_ssi_stub_output;

        if (bl[i].count++) {

            /* the first use consumed the block's buffers: copy them */
            out = NULL;
            ll = &out;

            for (tl = bl[i].bufs; tl; tl = tl->next) {

                if (ctx->free) {
                    cl = ctx->free;
                    ctx->free = ctx->free->next;
                    b = cl->buf;

                } else {
                    b = trv_alloc_buf(r->pool);
                    if (b == NULL) {
                        return TRV_ERROR;
                    }

                    cl = trv_alloc_chain_link(r->pool);
                    if (cl == NULL) {
                        return TRV_ERROR;
                    }

                    cl->buf = b;
                }

                trv_memcpy(b, tl->buf, sizeof(trv_buf_t));

                // The structure copy also takes over the position reached when the block was last
                // sent. Going back to the start makes the whole text available again.
                b->pos = b->start;

                *ll = cl;
                cl->next = NULL;
                ll = &cl->next;
            }

            psr->data = out;

        } else {
            psr->data = bl[i].bufs;
        }
    }

    if (set) {
        // The variable is created before the subrequest starts, so that the handler has a place to
        // store the body. If the subrequest fails, a new variable stays empty.
        value = trv_http_ssi_variable(r, set);
        if (value == NULL) {
            return TRV_ERROR;
        }

        psr = trv_palloc_type<trv_http_post_subrequest_t>(r->pool);
        if (psr == NULL) {
            return TRV_ERROR;
        }

        psr->handler = trv_http_ssi_set_variable;
        psr->data = value;

        // Commands further down the page may read the variable, so parsing has to stop until it
        // has its value, whatever the wait parameter says.
        waiting = 1;
    }

    flags = 0;
    // The body is collected in memory for the variable and does not go out to the client.
    if (set) {
        flags |= TRV_HTTP_SUBREQUEST_IN_MEMORY;
    }
    if (waiting) {
        flags |= TRV_HTTP_SUBREQUEST_WAITED;
    }

    if (trv_http_subrequest(r, uri, &args, &sr, psr, flags) != TRV_OK) {
        return TRV_HTTP_SSI_ERROR;
    }

    // Parsing goes on at once, with the subrequest still running; the filter below keeps its
    // output in its place in the page.
    if (!waiting) {
        return TRV_OK;
    }

    // Storing the subrequest and returning TRV_AGAIN suspends the body filter. It goes on when it
    // is called again and finds this request done.
    if (ctx->wait == NULL) {
        ctx->wait = sr;
        return TRV_AGAIN;
    }

    trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                  "can only wait for one subrequest at a time");

    return TRV_OK;
}

static trv_int_t
trv_http_ssi_stub_output(trv_http_request_t *r, void *data, trv_int_t rc)
{
    trv_chain_t *out;

    // The stub stands in for a missing body. Once the subrequest has put out something of its own,
    // or the connection has failed, the result is passed through unchanged.
    if (rc == TRV_ERROR || r->connection->error || r->request_output) {
        return rc;
    }

    out = (trv_chain_t *) data;

    // The parent's content type is set before the header is sent, because the header filter tests
    // it: with the page's type, commands inside the stub can be parsed in turn.
    if (!r->header_sent) {
        r->headers_out.content_type_len =
            r->parent->headers_out.content_type_len;
        r->headers_out.content_type = r->parent->headers_out.content_type;

        if (trv_http_send_header(r) == TRV_ERROR) {
            return TRV_ERROR;
        }
    }

    return trv_http_output_filter(r, out);
}

static trv_int_t
trv_http_ssi_set_variable(trv_http_request_t *r, void *data, trv_int_t rc)
{
    trv_str_t *value = (trv_str_t *) data;

    // For an error status or an empty body the variable keeps the value it had.
    if (r->headers_out.status < TRV_HTTP_SPECIAL_RESPONSE && r->out &&
        r->out->buf) {
        // The value points into the captured response without a copy, so it depends on that buffer
        // staying in memory.
        value->len = r->out->buf->last - r->out->buf->pos;
        value->data = r->out->buf->pos;
    }

    return rc;
}

static trv_int_t
trv_http_ssi_echo(trv_http_request_t *r, trv_http_ssi_ctx_t *ctx,
                  trv_str_t **params)
{
    u_char *p;
    uintptr_t len;
    trv_buf_t *b;
    trv_str_t *var, *value, *enc, text;
    trv_uint_t key;
    trv_http_variable_value_t *vv;

    var = params[TRV_HTTP_SSI_ECHO_VAR];

    key = trv_hash_strlow(var->data, var->data, var->len);

    value = trv_http_ssi_get_variable(r, var, key);

    // Looks in turn at SSI variables, server variables, the default parameter and "(none)". The
    // last two serve for a variable that is not found; one that exists but is empty prints
    // nothing.
    if (value == NULL) {
        vv = trv_http_get_variable(r, var, key);

        if (vv == NULL) {
            return TRV_HTTP_SSI_ERROR;
        }

        if (!vv->not_found) {
            text.data = vv->data;
            text.len = vv->len;
            value = &text;
        }
    }

    if (value == NULL) {
        value = params[TRV_HTTP_SSI_ECHO_DEFAULT];

        if (value == NULL) {
            value = &trv_http_ssi_none;
        }
    }

    enc = params[TRV_HTTP_SSI_ECHO_ENCODING];

    // Stored in the context, so it also applies to later echo commands that name no encoding. An
    // unknown name is logged, and the encoding in force stays.
    if (enc) {
        if (enc->len == 4 && trv_strncmp(enc->data, "none", 4) == 0) {
            ctx->encoding = TRV_HTTP_SSI_NO_ENCODING;

        } else if (enc->len == 3 && trv_strncmp(enc->data, "url", 3) == 0) {
            ctx->encoding = TRV_HTTP_SSI_URL_ENCODING;

        } else if (enc->len == 6 && trv_strncmp(enc->data, "entity", 6) == 0) {
            ctx->encoding = TRV_HTTP_SSI_ENTITY_ENCODING;

        } else {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "unknown encoding \"%V\" in the \"echo\" command",
                          enc);
        }
    }

    // An empty value gets no buffer, since an empty buffer without flags is not valid output.
    if (value->len == 0) {
        return TRV_OK;
    }

    p = value->data;

    switch (ctx->encoding) {

    case TRV_HTTP_SSI_URL_ENCODING:
        // Without a destination the call counts the bytes to escape, and each of them grows from
        // one byte to three. "a b" has one, so two bytes are added: "a%20b" is five long.
        len =
            2 * trv_escape_uri(NULL, value->data, value->len, TRV_ESCAPE_HTML);

        // If nothing needs escaping, p still points at the value, which is then output without a
        // copy.
        if (len) {
            p = (u_char *) trv_pnalloc(r->pool, value->len + len);
            if (p == NULL) {
                return TRV_HTTP_SSI_ERROR;
            }

            (void) trv_escape_uri(p, value->data, value->len, TRV_ESCAPE_HTML);
        }

        len += value->len;
        break;

    case TRV_HTTP_SSI_ENTITY_ENCODING:
        // This call returns the number of extra bytes directly, so it is not doubled: "<" becomes
        // "&lt;" and adds three.
        len = trv_escape_html(NULL, value->data, value->len);

        if (len) {
            p = (u_char *) trv_pnalloc(r->pool, value->len + len);
            if (p == NULL) {
                return TRV_HTTP_SSI_ERROR;
            }

            (void) trv_escape_html(p, value->data, value->len);
        }

        len += value->len;
        break;

    default: /* TRV_HTTP_SSI_NO_ENCODING */
        len = value->len;
        break;
    }

    b = trv_http_ssi_out_buf(r, ctx);
    if (b == NULL) {
        return TRV_HTTP_SSI_ERROR;
    }

    b->memory = 1;
    b->pos = p;
    b->last = p + len;

    return TRV_OK;
}

static trv_int_t
trv_http_ssi_config(trv_http_request_t *r, trv_http_ssi_ctx_t *ctx,
                    trv_str_t **params)
{
    trv_str_t *value;

    value = params[TRV_HTTP_SSI_CONFIG_TIMEFMT];

    if (value) {
        // The length leaves out the zero at the end, which trv_cpystrn adds in the spare byte.
        ctx->timefmt.len = value->len;
        ctx->timefmt.data = (u_char *) trv_pnalloc(r->pool, value->len + 1);
        if (ctx->timefmt.data == NULL) {
            return TRV_ERROR;
        }

        trv_cpystrn(ctx->timefmt.data, value->data, value->len + 1);
    }

    value = params[TRV_HTTP_SSI_CONFIG_ERRMSG];

    // No copy is needed, because trv_http_ssi_end_value leaves a finished value in an area that
    // later parameters do not write to.
    if (value) {
        ctx->errmsg = *value;
    }

    return TRV_OK;
}

static trv_int_t
trv_http_ssi_set(trv_http_request_t *r, trv_http_ssi_ctx_t *ctx,
                 trv_str_t **params)
{
    trv_int_t rc;
    trv_str_t *name, *value, *var;

    name = params[TRV_HTTP_SSI_SET_VAR];
    value = params[TRV_HTTP_SSI_SET_VALUE];

    // Evaluated before the variable is looked up or created. In the other order, a value that
    // refers to a server variable of the same name would find the new, empty SSI variable in its
    // place.
    rc = trv_http_ssi_evaluate_string(r, ctx, value, 0);

    if (rc != TRV_OK) {
        return rc;
    }

    var = trv_http_ssi_variable(r, name);
    if (var == NULL) {
        return TRV_ERROR;
    }

    *var = *value;

    return TRV_OK;
}

static trv_int_t
trv_http_ssi_if(trv_http_request_t *r, trv_http_ssi_ctx_t *ctx,
                trv_str_t **params)
{
    u_char *p, *last;
    trv_str_t *expr, left, right;
    trv_int_t rc;
    trv_uint_t negative, noregex, flags;

    // The handler also serves elif, and the length of the command name tells them apart: 2 for
    // "if", 4 for "elif". An if may not be opened inside another one.
    if (ctx->command.len == 2) {
        if (ctx->conditional) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "the \"if\" command inside the \"if\" command");
            return TRV_HTTP_SSI_ERROR;
        }
    }

    // An earlier branch was true, so this elif is switched off without looking at its expression;
    // its variables and regex are not evaluated.
    if (ctx->output_chosen) {
        ctx->output = 0;
        return TRV_OK;
    }

    expr = params[TRV_HTTP_SSI_IF_EXPR];

    left.data = expr->data;
    last = expr->data + expr->len;

    // The left side ends at the first byte that cannot belong to a variable or a simple word, such
    // as a space, "=" or "!". Capitals are lowered in place by setting bit 0x20, so "A" (0x41)
    // becomes "a" (0x61).
    for (p = left.data; p < last; p++) {
        if (*p >= 'A' && *p <= 'Z') {
            *p |= 0x20;
            continue;
        }

        if ((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '$' ||
            *p == '{' || *p == '}' || *p == '_' || *p == '"' || *p == '\'') {
            continue;
        }

        break;
    }

    left.len = p - left.data;

    while (p < last && *p == ' ') {
        p++;
    }

    flags = 0;

    // left gets a new string, while p and last go on pointing into the original expression, so the
    // operator can still be read from there.
    rc = trv_http_ssi_evaluate_string(r, ctx, &left, flags);

    if (rc != TRV_OK) {
        return rc;
    }

    // An expression without an operator, such as "$name", is true if its value is not empty.
    if (p == last) {
        if (left.len) {
            ctx->output = 1;
            ctx->output_chosen = 1;

        } else {
            ctx->output = 0;
        }

        ctx->conditional = TRV_HTTP_SSI_COND_IF;

        return TRV_OK;
    }

    if (*p == '=') {
        negative = 0;
        p++;

    } else if (*p == '!' && p + 1 < last && *(p + 1) == '=') {
        negative = 1;
        p += 2;

    } else {
        goto invalid_expression;
    }

    while (p < last && *p == ' ') {
        p++;
    }

    // A slash at the start means a regex, which must then also end in one. A slash that is the
    // last byte is plain text, as there is no room for a pattern behind it.
    if (p < last - 1 && *p == '/') {
        if (*(last - 1) != '/') {
            goto invalid_expression;
        }

        noregex = 0;
        // Asks trv_http_ssi_evaluate_string for the extra byte that the end mark below needs.
        flags = TRV_HTTP_SSI_EXPR_TEST;
        last--;
        p++;

    } else {
        noregex = 1;
        flags = 0;

        // Lets plain text begin with a slash: "$uri = \/a" compares with "/a".
        if (p < last - 1 && p[0] == '\\' && p[1] == '/') {
            p++;
        }
    }

    right.len = last - p;
    right.data = p;

    rc = trv_http_ssi_evaluate_string(r, ctx, &right, flags);

    if (rc != TRV_OK) {
        return rc;
    }

    // Both kinds of comparison end with rc 0 for equal or matched and another value otherwise.
    // Strings must agree in length and in case.
    if (noregex) {
        if (left.len != right.len) {
            rc = -1;

        } else {
            rc = trv_strncmp(left.data, right.data, right.len);
        }

    } else {
        // The pattern is compiled as a string that ends in zero. The byte is available because the
        // evaluated copy is allocated longer than its text.
        right.data[right.len] = '\0';

        rc = trv_http_ssi_regex_match(r, &right, &left);

        if (rc == TRV_OK) {
            rc = 0;

        } else if (rc == TRV_DECLINED) {
            rc = -1;

        } else {
            return rc;
        }
    }

    // For "=" the branch is taken if rc is 0, for "!=" if it is not: with "!=" and different
    // strings rc is non-zero and the output stays on.
    if ((rc == 0 && !negative) || (rc != 0 && negative)) {
        ctx->output = 1;
        ctx->output_chosen = 1;

    } else {
        ctx->output = 0;
    }

    // Set whether the test was true or false, since elif, else and endif are accepted just while
    // this is set.
    ctx->conditional = TRV_HTTP_SSI_COND_IF;

    return TRV_OK;

invalid_expression:

    trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                  "invalid expression in \"%V\"", expr);

    return TRV_HTTP_SSI_ERROR;
}

static trv_int_t
trv_http_ssi_else(trv_http_request_t *r, trv_http_ssi_ctx_t *ctx,
                  trv_str_t **params)
{
    (void) r;
    (void) params;

    // Output is on if no earlier branch was taken. The new rank makes endif the only conditional
    // command that may follow.
    ctx->output = ctx->output_chosen ? 0 : 1;
    ctx->conditional = TRV_HTTP_SSI_COND_ELSE;

    return TRV_OK;
}

static trv_int_t
trv_http_ssi_endif(trv_http_request_t *r, trv_http_ssi_ctx_t *ctx,
                   trv_str_t **params)
{
    (void) r;
    (void) params;

    // Clears the three together. A leftover output_chosen would switch off the next if without
    // testing it, and a leftover conditional would refuse that if as nested.
    ctx->output = 1;
    ctx->output_chosen = 0;
    ctx->conditional = 0;

    return TRV_OK;
}

static trv_int_t
trv_http_ssi_block(trv_http_request_t *r, trv_http_ssi_ctx_t *ctx,
                   trv_str_t **params)
{
    trv_http_ssi_ctx_t *mctx;
    trv_http_ssi_block_t *bl;

    mctx = (trv_http_ssi_ctx_t *) trv_http_get_module_ctx(
        r->main, trv_http_ssi_filter_module);

    // The array is created on first use and may move when it grows, so pointers to its elements
    // must not be kept across commands. trv_http_ssi_record looks up the last element anew for
    // this reason.
    if (mctx->blocks == NULL) {
        mctx->blocks =
            trv_array_create(r->pool, 4, sizeof(trv_http_ssi_block_t));
        if (mctx->blocks == NULL) {
            return TRV_HTTP_SSI_ERROR;
        }
    }

    bl = (trv_http_ssi_block_t *) trv_array_push(mctx->blocks);
    if (bl == NULL) {
        return TRV_HTTP_SSI_ERROR;
    }

    bl->name = *params[TRV_HTTP_SSI_BLOCK_NAME];
    bl->bufs = NULL;
    // Counts the uses as a stub: the first one takes the recorded buffers themselves, later ones
    // take copies.
    bl->count = 0;

    // Output off with block set sends the body filter's text to trv_http_ssi_record until endblock
    // resets both.
    ctx->output = 0;
    ctx->block = 1;

    return TRV_OK;
}

static trv_int_t
trv_http_ssi_endblock(trv_http_request_t *r, trv_http_ssi_ctx_t *ctx,
                      trv_str_t **params)
{
    (void) r;
    (void) params;

    ctx->output = 1;
    ctx->block = 0;

    return TRV_OK;
}

static trv_int_t
trv_http_ssi_date_gmt_local_variable(trv_http_request_t *r,
                                     trv_http_variable_value_t *v,
                                     uintptr_t gmt)
{
    time_t now;
    struct tm tm;
    trv_str_t *timefmt;
    trv_http_ssi_ctx_t *ctx;
    u_char buf[TRV_HTTP_SSI_DATE_LEN];
    char fmt[TRV_HTTP_SSI_DATE_LEN];
    size_t len;

    // The context of the asking request and not of the main one, so a config command in one
    // response does not change the dates in another.
    ctx = (trv_http_ssi_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_ssi_filter_module);

    now = trv_time();

    timefmt = ctx ? &ctx->timefmt : &trv_http_ssi_timefmt;

    // Seconds since 1970 are the same in any time zone, so the number is printed straight from the
    // clock without a broken-down time.
    if (timefmt->len == sizeof("%s") - 1 && timefmt->data[0] == '%' &&
        timefmt->data[1] == 's') {
        v->data = (u_char *) trv_pnalloc(r->pool, TRV_TIME_T_LEN);
        if (v->data == NULL) {
            return TRV_ERROR;
        }

        v->len = trv_sprintf(v->data, "%T", now) - v->data;
        v->valid = 1;
        v->no_cacheable = 0;
        v->not_found = 0;

        return TRV_OK;
    }

    // The format must leave one byte for the zero that ends it.
    if (timefmt->len >= sizeof(fmt)) {
        return TRV_ERROR;
    }

    /*
     * The runtime's own broken-down time, so that every conversion has what
     * it reads: the day of the year for %j, %U and %W, and the zone's name
     * and offset for %Z and %z.
     */
    if (gmt) {
        trv_libc_gmtime(now, &tm);
    } else {
        trv_libc_localtime(now, &tm);
    }

    // strftime needs a string that ends in zero, and timefmt is used by its length, so the end
    // mark is set on a local copy.
    trv_memcpy(fmt, timefmt->data, timefmt->len);
    fmt[timefmt->len] = '\0';

    len = strftime((char *) buf, TRV_HTTP_SSI_DATE_LEN, fmt, &tm);
    // Zero means that the result did not fit, or that it is empty, as for an empty format; both
    // count as an error, because the buffer's content cannot be relied on.
    if (len == 0) {
        return TRV_ERROR;
    }

    // The result moves from the stack to the pool, since the variable is read after this function
    // returns. Its length is stored with it, so no end mark is needed.
    v->data = (u_char *) trv_pnalloc(r->pool, len);
    if (v->data == NULL) {
        return TRV_ERROR;
    }

    trv_memcpy(v->data, buf, len);
    v->len = len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return TRV_OK;
}
