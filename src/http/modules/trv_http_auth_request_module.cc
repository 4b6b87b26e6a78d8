/*
 * Holds a request in the access phase until a subrequest has delivered a verdict on it. The
 * handler runs more than once per request: the first pass creates a context and starts the
 * subrequest, later passes return TRV_AGAIN until the completion callback has set the done flag,
 * and then the stored status is turned into a result. The context is the link between the two
 * requests, as it belongs to the main request but is filled in by the callback of the subrequest.
 * Variables are copied before the status is judged, and the module registers its handler only if
 * the merge found a URI at some level.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_upstream.h"

/*
 * auth_request: a request is let through by the status of a subrequest to
 * another URI: 2xx admits, 401 and 403 are passed on, anything else is a
 * server error.  auth_request_set copies values of the subrequest (its
 * response headers, say) into variables of the main request.
 */

typedef struct {
    // An empty URI with non-NULL data means "off" and stops inheritance, while NULL data means not
    // set at this level.
    trv_str_t uri;
    trv_array_t *vars; /* trv_http_auth_request_variable_t */
} trv_http_auth_request_conf_t;

// Kept in the main request's pool and shared with the subrequest's completion callback. It is
// zeroed on creation, so done starts as 0.
typedef struct {
    trv_uint_t done;
    // Valid only once done is set.
    trv_uint_t status;
    // Still needed after completion, as the source of the variable values and of the 401
    // challenges.
    trv_http_request_t *subrequest;
} trv_http_auth_request_ctx_t;

// One auth_request_set directive: the target variable's index and the compiled value to store in
// it.
typedef struct {
    trv_int_t index;
    trv_http_complex_value_t value;
    // NULL for a variable without a set handler; such a variable is only written in the request's
    // variable array.
    trv_http_set_variable_pt set_handler;
    /* the data the variable's set handler is called with */
    uintptr_t data;
} trv_http_auth_request_variable_t;

static trv_int_t
trv_http_auth_request_set_variables(trv_http_request_t *r,
                                    trv_http_auth_request_conf_t *arcf,
                                    trv_http_auth_request_ctx_t *ctx);
static void *trv_http_auth_request_create_conf(trv_conf_t *cf);
static char *trv_http_auth_request_merge_conf(trv_conf_t *cf, void *parent,
                                              void *child);
static trv_int_t trv_http_auth_request_init(trv_conf_t *cf);

extern "C" {
trv_int_t trv_http_auth_request_handler(trv_http_request_t *r);
trv_int_t trv_http_auth_request_done(trv_http_request_t *r, void *data,
                                     trv_int_t rc);
trv_int_t trv_http_auth_request_variable(trv_http_request_t *r,
                                         trv_http_variable_value_t *v,
                                         uintptr_t data);
char *trv_http_auth_request(trv_conf_t *cf, trv_command_t *cmd, void *conf);
char *trv_http_auth_request_set(trv_conf_t *cf, trv_command_t *cmd, void *conf);
}

static trv_command_t trv_http_auth_request_commands[] = {

    {trv_string("auth_request"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_http_auth_request, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("auth_request_set"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE2,
     trv_http_auth_request_set, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    trv_null_command};

static trv_http_module_t trv_http_auth_request_module_ctx = {
    NULL,                       /* preconfiguration */
    trv_http_auth_request_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_auth_request_create_conf, /* create location configuration */
    trv_http_auth_request_merge_conf   /* merge location configuration */
};

extern "C" {
trv_module_t trv_http_auth_request_module = {
    TRV_MODULE_V1,
    &trv_http_auth_request_module_ctx, /* module context */
    trv_http_auth_request_commands,    /* module directives */
    TRV_HTTP_MODULE,                   /* module type */
    NULL,                              /* init master */
    NULL,                              /* init module */
    NULL,                              /* init process */
    NULL,                              /* init thread */
    NULL,                              /* exit thread */
    NULL,                              /* exit process */
    NULL,                              /* exit master */
    TRV_MODULE_V1_PADDING};
}

static void *
trv_http_auth_request_create_conf(trv_conf_t *cf)
{
    trv_http_auth_request_conf_t *conf;

    conf = (trv_http_auth_request_conf_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_auth_request_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    /* uri is unset while its data is NULL ("off" stores an empty text) */
    conf->vars = (trv_array_t *) TRV_CONF_UNSET_PTR;

    return conf;
}

static char *
trv_http_auth_request_merge_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_auth_request_conf_t *prev =
        (trv_http_auth_request_conf_t *) parent;
    trv_http_auth_request_conf_t *conf = (trv_http_auth_request_conf_t *) child;

    // With "/auth" in the server and "off" in a location, the location has length 0 but non-NULL
    // data, so it keeps its empty URI and asks nothing.
    trv_conf_merge_str_value(conf->uri, prev->uri, "");
    // The lists are not joined: a level with its own auth_request_set drops those of the level
    // above, and a level without any shares the parent's array.
    trv_conf_merge_ptr_value(conf->vars, prev->vars, NULL);

    if (conf->uri.len &&
        trv_http_module_used(cf, &trv_http_auth_request_module) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

extern "C" char *
trv_http_auth_request(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_auth_request_conf_t *arcf = (trv_http_auth_request_conf_t *) conf;

    trv_str_t *value;

    (void) cmd;

    // "off" also leaves data non-NULL, so a second auth_request at the same level is refused after
    // "off" too.
    if (arcf->uri.data != NULL) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    if (trv_strcmp(value[1].data, "off") == 0) {
        arcf->uri.len = 0;
        arcf->uri.data = (u_char *) "";

        return TRV_CONF_OK;
    }

    arcf->uri = value[1];

    return TRV_CONF_OK;
}

// Registers the variable while the configuration is read and stores what is needed to fill it per
// request. The value itself is only compiled here and is evaluated after the subrequest has
// finished.
extern "C" char *
trv_http_auth_request_set(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_auth_request_conf_t *arcf = (trv_http_auth_request_conf_t *) conf;

    trv_str_t *value;
    trv_http_variable_t *v;
    trv_http_auth_request_variable_t *av;
    trv_http_compile_complex_value_t ccv;

    (void) cmd;

    value = (trv_str_t *) cf->args->elts;

    if (value[1].data[0] != '$') {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid variable name \"%V\"",
                           &value[1]);
        return (char *) TRV_CONF_ERROR;
    }

    // Drops the "$" in place, so "$user" of length 5 becomes "user" of length 4, the form in which
    // variables are registered and looked up below.
    value[1].len--;
    value[1].data++;

    // The array is created with the first directive of a level, so a level without any keeps the
    // unset marker and inherits.
    if (arcf->vars == TRV_CONF_UNSET_PTR) {
        arcf->vars = trv_array_create(cf->pool, 1,
                                      sizeof(trv_http_auth_request_variable_t));
        if (arcf->vars == NULL) {
            return (char *) TRV_CONF_ERROR;
        }
    }

    av = (trv_http_auth_request_variable_t *) trv_array_push(arcf->vars);
    if (av == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    // The changeable flag allows the same variable to be defined again, for instance by this
    // directive in another location.
    v = trv_http_add_variable(cf, &value[1], TRV_HTTP_VAR_CHANGEABLE);
    if (v == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    av->index = trv_http_get_variable_index(cf, &value[1]);
    if (av->index == TRV_ERROR) {
        return (char *) TRV_CONF_ERROR;
    }

    // A variable that already has a getter keeps it. A new one needs some getter, because it may
    // be read in a request where no value was ever stored.
    if (v->get_handler == NULL) {
        v->get_handler = trv_http_auth_request_variable;
    }

    // The set handler and its data are copied into the entry, so the variable's definition need
    // not be looked up for each request.
    av->set_handler = v->set_handler;
    av->data = v->data;

    trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[2];
    ccv.complex_value = &av->value;

    if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

/*
 * The main response carries the subrequest's challenges: those of its own
 * response or, when it has none, those its backend sent, which a proxied
 * answer keeps in the upstream's headers only.
 */
static trv_int_t
trv_http_auth_request_copy_challenges(trv_http_request_t *r,
                                      trv_http_request_t *sr)
{
    trv_table_elt_t *h, *ho, **ph;

    h = sr->headers_out.www_authenticate;

    if (h == NULL && sr->upstream) {
        h = sr->upstream->headers_in.www_authenticate;
    }

    // ph points to the link to be filled next. With two challenges, the first copy goes into
    // www_authenticate and the second into the next field of the first copy.
    ph = &r->headers_out.www_authenticate;

    for (/* void */; h; h = h->next) {
        ho = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
        if (ho == NULL) {
            return TRV_ERROR;
        }

        *ho = *h;
        // The copied next still points into the subrequest's list. Clearing it ends the new chain
        // at this copy until another one is linked.
        ho->next = NULL;

        *ph = ho;
        ph = &ho->next;
    }

    return TRV_OK;
}

static trv_int_t
trv_http_auth_request_verdict(trv_http_request_t *r,
                              trv_http_auth_request_conf_t *arcf,
                              trv_http_auth_request_ctx_t *ctx)
{
    // Done before the status is looked at, so the variables are filled for a refused request as
    // well.
    if (trv_http_auth_request_set_variables(r, arcf, ctx) != TRV_OK) {
        return TRV_ERROR;
    }

    // 204 admits the request, for example, while a redirect such as 302 is not taken as a verdict:
    // it falls through to the log entry and the 500 below.
    if (ctx->status >= TRV_HTTP_OK && ctx->status < TRV_HTTP_SPECIAL_RESPONSE) {
        return TRV_OK;
    }

    if (ctx->status == TRV_HTTP_FORBIDDEN) {
        return TRV_HTTP_FORBIDDEN;
    }

    if (ctx->status == TRV_HTTP_UNAUTHORIZED) {
        // The challenges must go along with the 401, since the client learns from them how to
        // authenticate.
        if (trv_http_auth_request_copy_challenges(r, ctx->subrequest) !=
            TRV_OK) {
            return TRV_ERROR;
        }

        return TRV_HTTP_UNAUTHORIZED;
    }

    trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                  "auth request unexpected status: %ui", ctx->status);

    return TRV_HTTP_INTERNAL_SERVER_ERROR;
}

/* starts or concludes the checking subrequest */
static __attribute__((noinline)) trv_int_t
trv_http_auth_request_ask(trv_http_request_t *r,
                          trv_http_auth_request_conf_t *arcf)
{
    trv_http_request_t *sr;
    trv_http_post_subrequest_t *ps;
    trv_http_auth_request_ctx_t *ctx;

    // The context doubles as the record of progress: none means that no subrequest was started
    // yet.
    ctx = (trv_http_auth_request_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_auth_request_module);

    if (ctx != NULL) {
        // The handler can be entered again before the subrequest is finished; waiting here also
        // keeps a second subrequest from being started.
        if (!ctx->done) {
            return TRV_AGAIN;
        }

        return trv_http_auth_request_verdict(r, arcf, ctx);
    }

    ctx = trv_pcalloc_type<trv_http_auth_request_ctx_t>(r->pool);
    if (ctx == NULL) {
        return TRV_ERROR;
    }

    ps = trv_palloc_type<trv_http_post_subrequest_t>(r->pool);
    if (ps == NULL) {
        return TRV_ERROR;
    }

    // The callback gets the context through ps->data, as it is called with the subrequest, whose
    // own module context is a different one.
    ps->handler = trv_http_auth_request_done;
    ps->data = ctx;

    if (trv_http_subrequest(r, &arcf->uri, NULL, &sr, ps,
                            TRV_HTTP_SUBREQUEST_WAITED) != TRV_OK) {
        return TRV_ERROR;
    }

    /*
     * the client's body stays with the main request, and only the status
     * and headers of the answer matter
     */

    sr->request_body = trv_pcalloc_type<trv_http_request_body_t>(r->pool);
    // The subrequest gets an empty body structure of its own in place of the main request's.
    if (sr->request_body == NULL) {
        return TRV_ERROR;
    }

    /*
     * nor does the subrequest announce one: its headers are a copy of the
     * client's, so a backend would wait for a length that never comes
     */

    sr->headers_in.content_length = NULL;
    // -1 stands for "no length given", whereas 0 would state an empty body.
    sr->headers_in.content_length_n = -1;
    sr->headers_in.transfer_encoding = NULL;
    sr->headers_in.chunked = 0;

    sr->header_only = 1;

    // Stored before the context is attached to the request, so a later pass that finds a context
    // can rely on this pointer.
    ctx->subrequest = sr;

    trv_http_set_ctx(r, ctx, trv_http_auth_request_module);

    return TRV_AGAIN;
}

extern "C" trv_int_t
trv_http_auth_request_handler(trv_http_request_t *r)
{
    trv_http_auth_request_conf_t *arcf;

    arcf = (trv_http_auth_request_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_auth_request_module);

    if (arcf->uri.len == 0) {
        return TRV_DECLINED;
    }

    return trv_http_auth_request_ask(r, arcf);
}

// Called with r being the subrequest, so the status read here is that of the authorization answer.
// rc is handed back unchanged and takes no part in the verdict.
extern "C" trv_int_t
trv_http_auth_request_done(trv_http_request_t *r, void *data, trv_int_t rc)
{
    trv_http_auth_request_ctx_t *ctx = (trv_http_auth_request_ctx_t *) data;

    ctx->done = 1;
    ctx->status = r->headers_out.status;

    return rc;
}

static trv_int_t
trv_http_auth_request_set_variables(trv_http_request_t *r,
                                    trv_http_auth_request_conf_t *arcf,
                                    trv_http_auth_request_ctx_t *ctx)
{
    trv_str_t val;
    trv_uint_t i;
    trv_http_variable_value_t *v;
    trv_http_auth_request_variable_t *av;

    // NULL is what the merge leaves if no level has an auth_request_set.
    if (arcf->vars == NULL) {
        return TRV_OK;
    }

    av = (trv_http_auth_request_variable_t *) arcf->vars->elts;

    for (i = 0; i < arcf->vars->nelts; i++) {

        /* the value is the subrequest's: its headers, its variables */
        if (trv_http_complex_value(ctx->subrequest, &av[i].value, &val) !=
            TRV_OK) {
            return TRV_ERROR;
        }

        // The value is evaluated in the subrequest but written to the main request's variable
        // slot. Only the pointer is stored, so the text is not copied again.
        v = &r->variables[av[i].index];

        v->len = val.len;
        // These flags make the slot count as already evaluated, so later reads use the stored
        // value and do not call the getter.
        v->valid = 1;
        v->no_cacheable = 0;
        v->not_found = 0;
        v->data = val.data;

        if (av[i].set_handler) {
            /* a variable served by a handler takes the value through it */
            av[i].set_handler(r, v, av[i].data);
        }
    }

    return TRV_OK;
}

extern "C" trv_int_t
trv_http_auth_request_variable(trv_http_request_t *r,
                               trv_http_variable_value_t *v, uintptr_t data)
{
    (void) r;
    (void) data;

    // Reached when the variable is read before a value was stored, for instance in a location
    // without auth_request; it then counts as not found.
    v->not_found = 1;

    return TRV_OK;
}

static trv_int_t
trv_http_auth_request_init(trv_conf_t *cf)
{
    trv_http_handler_pt *h;
    trv_http_core_main_conf_t *cmcf;

    // The merge sets this mark for a non-empty URI only, so "off" everywhere leaves the access
    // phase without this handler.
    if (!trv_http_module_is_used(cf, &trv_http_auth_request_module)) {
        /* no level asks a subrequest: requests skip the module */
        return TRV_OK;
    }

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    h = (trv_http_handler_pt *) trv_array_push(
        &cmcf->phases[TRV_HTTP_ACCESS_PHASE].handlers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    *h = trv_http_auth_request_handler;

    return TRV_OK;
}
