/*
 * Configuration parsing turns upstream names into shared records, either from an explicit block or
 * from the first directive that mentions a name, and the main init step then hands each record to
 * its balancer's init function. That same step hashes the table of known response headers, so the
 * hash must exist before a response header line is looked up. At run time each backend header line
 * is stored on the request, then passed to its row's handler, which fills typed fields and adjusts
 * caching, buffering or rate state. The copy functions in the same rows build the client's header
 * list from those stored lines. Variable getters read the recorded attempts, headers and cache
 * entry back, while the last part compiles request headers and builds the TLS client context that
 * locations may share.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event_openssl.h"
#include "trv_http.h"
#include "trv_http_upstream.h"
#include "trv_http_cache.h"
#include "trv_http_upstream_round_robin.h"

/*
 * The backend framework's configuration side: `upstream` blocks and their
 * `server` lines, the implicit blocks of the pass directives, the settings
 * shared by every backend module, the table of backend response headers
 * the framework understands, and the $upstream_* variables.
 */

static char *trv_http_upstream(trv_conf_t *cf, trv_command_t *cmd, void *dummy);
static char *trv_http_upstream_server(trv_conf_t *cf, trv_command_t *cmd,
                                      void *conf);
static char *trv_http_upstream_resolver(trv_conf_t *cf, trv_command_t *cmd,
                                        void *conf);
static char *trv_http_upstream_resolver_timeout(trv_conf_t *cf,
                                                trv_command_t *cmd, void *conf);
static trv_int_t trv_http_upstream_add_variables(trv_conf_t *cf);
static void *trv_http_upstream_create_main_conf(trv_conf_t *cf);
static char *trv_http_upstream_init_main_conf(trv_conf_t *cf, void *conf);

// The three inner directives use the server configuration offset, so the conf pointer they receive
// is whatever sits in this module's srv_conf slot. That works because the block handler puts its
// own upstream record there before it parses the body.
static trv_command_t trv_http_upstream_commands[] = {

    {trv_string("upstream"),
     TRV_HTTP_MAIN_CONF | TRV_CONF_BLOCK | TRV_CONF_TAKE1, trv_http_upstream, 0,
     0, NULL},

    {trv_string("server"), TRV_HTTP_UPS_CONF | TRV_CONF_1MORE,
     trv_http_upstream_server, TRV_HTTP_SRV_CONF_OFFSET, 0, NULL},

    {trv_string("resolver"), TRV_HTTP_UPS_CONF | TRV_CONF_1MORE,
     trv_http_upstream_resolver, TRV_HTTP_SRV_CONF_OFFSET, 0, NULL},

    {trv_string("resolver_timeout"), TRV_HTTP_UPS_CONF | TRV_CONF_TAKE1,
     trv_http_upstream_resolver_timeout, TRV_HTTP_SRV_CONF_OFFSET, 0, NULL},

    trv_null_command};

// No create function is given for the server level, because the upstream records are made on
// demand by trv_http_upstream_add and kept in the main configuration. Variables are registered at
// preconfiguration.
static trv_http_module_t trv_http_upstream_module_ctx = {
    trv_http_upstream_add_variables, /* preconfiguration */
    NULL,                            /* postconfiguration */

    trv_http_upstream_create_main_conf, /* create main configuration */
    trv_http_upstream_init_main_conf,   /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    NULL, /* create location configuration */
    NULL  /* merge location configuration */
};

extern "C" {

trv_module_t trv_http_upstream_module = {
    TRV_MODULE_V1,
    &trv_http_upstream_module_ctx, /* module context */
    trv_http_upstream_commands,    /* module directives */
    TRV_HTTP_MODULE,               /* module type */
    NULL,                          /* init master */
    NULL,                          /* init module */
    NULL,                          /* init process */
    NULL,                          /* init thread */
    NULL,                          /* exit thread */
    NULL,                          /* exit process */
    NULL,                          /* exit master */
    TRV_MODULE_V1_PADDING};

// Maps method names to bits for a bitmask directive; the empty name ends the table, so new rows go
// before it.
trv_conf_bitmask_t trv_http_upstream_cache_method_mask[] = {
    {trv_string("GET"), TRV_HTTP_GET},
    {trv_string("HEAD"), TRV_HTTP_HEAD},
    {trv_string("POST"), TRV_HTTP_POST},
    {trv_null_string, 0}};

// Each name sets one bit of ignore_headers. The header handlers below test these bits after they
// have stored the line, or before they act on it, so an ignored header loses its effect on the
// proxy but stays in the response's header list.
trv_conf_bitmask_t trv_http_upstream_ignore_headers_masks[] = {
    {trv_string("X-Accel-Redirect"), TRV_HTTP_UPSTREAM_IGN_XA_REDIRECT},
    {trv_string("X-Accel-Expires"), TRV_HTTP_UPSTREAM_IGN_XA_EXPIRES},
    {trv_string("X-Accel-Limit-Rate"), TRV_HTTP_UPSTREAM_IGN_XA_LIMIT_RATE},
    {trv_string("X-Accel-Buffering"), TRV_HTTP_UPSTREAM_IGN_XA_BUFFERING},
    {trv_string("X-Accel-Charset"), TRV_HTTP_UPSTREAM_IGN_XA_CHARSET},
    {trv_string("Expires"), TRV_HTTP_UPSTREAM_IGN_EXPIRES},
    {trv_string("Cache-Control"), TRV_HTTP_UPSTREAM_IGN_CACHE_CONTROL},
    {trv_string("Set-Cookie"), TRV_HTTP_UPSTREAM_IGN_SET_COOKIE},
    {trv_string("Vary"), TRV_HTTP_UPSTREAM_IGN_VARY},
    {trv_null_string, 0}};

// Pairs a backend status code with its failure bit. The row with status 0 ends the table.
trv_http_upstream_next_t trv_http_upstream_next_errors[] = {
    {500, TRV_HTTP_UPSTREAM_FT_HTTP_500},
    {502, TRV_HTTP_UPSTREAM_FT_HTTP_502},
    {503, TRV_HTTP_UPSTREAM_FT_HTTP_503},
    {504, TRV_HTTP_UPSTREAM_FT_HTTP_504},
    {403, TRV_HTTP_UPSTREAM_FT_HTTP_403},
    {404, TRV_HTTP_UPSTREAM_FT_HTTP_404},
    {421, TRV_HTTP_UPSTREAM_FT_HTTP_421},
    {429, TRV_HTTP_UPSTREAM_FT_HTTP_429},
    {0, 0}};
}

/* configuration: the upstream block and its server lines */

static char *
trv_http_upstream(trv_conf_t *cf, trv_command_t *cmd, void *dummy)
{
    // Creates or takes over the named record, gives the block its own configuration context,
    // parses the body in that context and then insists on at least one server. The flags passed to
    // trv_http_upstream_add list which server parameters are allowed by default; the server
    // handler reads them back from uscf->flags, so whatever the flags hold when a server line is
    // parsed decides what that line may use.
    char *rv;
    void *mconf;
    trv_str_t *value;
    trv_url_t u;
    trv_uint_t m;
    trv_conf_t pcf;
    trv_http_module_t *module;
    trv_http_conf_ctx_t *ctx, *http_ctx;
    trv_http_upstream_srv_conf_t *uscf;

    (void) cmd;
    (void) dummy;

    trv_memzero(&u, sizeof(trv_url_t));

    // The block name is used directly as the host, with no URL parsing: the CREATE flag makes
    // trv_http_upstream_add skip trv_parse_url. Setting no_port marks the name as one without a
    // port, which the port conflict checks there rely on.
    value = (trv_str_t *) cf->args->elts;
    u.host = value[1];
    u.no_resolve = 1;
    u.no_port = 1;

    uscf = trv_http_upstream_add(
        cf, &u,
        TRV_HTTP_UPSTREAM_CREATE | TRV_HTTP_UPSTREAM_WEIGHT |
            TRV_HTTP_UPSTREAM_MAX_CONNS | TRV_HTTP_UPSTREAM_MAX_FAILS |
            TRV_HTTP_UPSTREAM_FAIL_TIMEOUT | TRV_HTTP_UPSTREAM_DOWN |
            TRV_HTTP_UPSTREAM_BACKUP | TRV_HTTP_UPSTREAM_MODIFY);
    if (uscf == NULL) {
        return TRV_CONF_ERROR;
    }

    ctx = (trv_http_conf_ctx_t *) trv_pcalloc(cf->pool,
                                              sizeof(trv_http_conf_ctx_t));
    if (ctx == NULL) {
        return TRV_CONF_ERROR;
    }

    // The main configuration is shared with the enclosing http block, while the server and
    // location arrays are new. Settings made inside the block therefore stay apart from those of
    // the surrounding level.
    http_ctx = (trv_http_conf_ctx_t *) cf->ctx;
    ctx->main_conf = http_ctx->main_conf;

    ctx->srv_conf =
        (void **) trv_pcalloc(cf->pool, sizeof(void *) * trv_http_max_module);
    ctx->loc_conf =
        (void **) trv_pcalloc(cf->pool, sizeof(void *) * trv_http_max_module);
    if (ctx->srv_conf == NULL || ctx->loc_conf == NULL) {
        return TRV_CONF_ERROR;
    }

    // The slot is filled before the create functions run, and the record keeps a pointer to the
    // array, so code that holds only the record can still reach the other modules' settings for
    // this block.
    ctx->srv_conf[trv_http_upstream_module.ctx_index] = uscf;
    uscf->srv_conf = ctx->srv_conf;

    // Each HTTP module gets a fresh server and location record for this block, as it would for an
    // ordinary server. A module without a create function leaves its slot null, since the arrays
    // were zeroed.
    for (m = 0; cf->cycle->modules[m]; m++) {
        if (cf->cycle->modules[m]->type != TRV_HTTP_MODULE) {
            continue;
        }

        module = (trv_http_module_t *) cf->cycle->modules[m]->ctx;

        if (module->create_srv_conf) {
            mconf = module->create_srv_conf(cf);
            if (mconf == NULL) {
                return TRV_CONF_ERROR;
            }

            ctx->srv_conf[cf->cycle->modules[m]->ctx_index] = mconf;
        }

        if (module->create_loc_conf) {
            mconf = module->create_loc_conf(cf);
            if (mconf == NULL) {
                return TRV_CONF_ERROR;
            }

            ctx->loc_conf[cf->cycle->modules[m]->ctx_index] = mconf;
        }
    }

    /* the block's own srv_conf slot holds the block, not a fresh record */
    ctx->srv_conf[trv_http_upstream_module.ctx_index] = uscf;

    // An implicit record taken over by this block may already have a one-element server list; it
    // is replaced here, so just the block's own server lines count.
    uscf->servers =
        trv_array_create(cf->pool, 4, sizeof(trv_http_upstream_server_t));
    if (uscf->servers == NULL) {
        return TRV_CONF_ERROR;
    }

    // The whole parser state is saved and put back around the nested parse, because the context
    // and the command type are changed for the block body. It is restored before the result is
    // examined, so a failed parse also leaves cf as the caller had it.
    pcf = *cf;
    cf->ctx = ctx;
    cf->cmd_type = TRV_HTTP_UPS_CONF;

    rv = trv_conf_parse(cf, NULL);

    *cf = pcf;

    if (rv != TRV_CONF_OK) {
        return rv;
    }

    // Checked only after the body has been read, as server lines append to this array while they
    // are parsed.
    if (uscf->servers->nelts == 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "no servers are inside upstream");
        return TRV_CONF_ERROR;
    }

    return rv;
}

/* value of "name=..." after the name, or null when the word is another */
static bool
trv_http_upstream_param(trv_str_t *word, const char *name, trv_str_t *out)
{
    // On a match the output points into the word itself, with nothing copied: for the word
    // "weight=5" and the name "weight=" it is "5" with length 1. A word that is exactly the name
    // gives an empty value, which the caller has to judge. On a mismatch the output is left alone.
    size_t len = trv_strlen(name);

    if (word->len < len || trv_strncmp(word->data, name, len) != 0) {
        return false;
    }

    out->data = word->data + len;
    out->len = word->len - len;

    return true;
}

// Reads one server line in two stages: first the parameters, which collect into locals or into the
// new array element, then the address, whose parsing depends on whether "resolve" was seen. The
// element is pushed at once, so an error leaves a partly filled entry behind, but every such error
// also fails the configuration.
static char *
trv_http_upstream_server(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    time_t fail_timeout;
    trv_str_t *value, s, route, service;
    trv_url_t u;
    trv_int_t weight, max_conns, max_fails, n;
    trv_uint_t i, k, resolve;
    trv_http_upstream_server_t *us;
    trv_http_upstream_srv_conf_t *uscf;

    (void) cmd;

    uscf = (trv_http_upstream_srv_conf_t *) conf;

    us = (trv_http_upstream_server_t *) trv_array_push(uscf->servers);
    if (us == NULL) {
        return TRV_CONF_ERROR;
    }

    trv_memzero(us, sizeof(trv_http_upstream_server_t));

    value = (trv_str_t *) cf->args->elts;

    // These values stand when the line names no parameter: weight 1, no connection limit given,
    // one failure, and ten seconds for the failure timeout.
    weight = 1;
    max_conns = 0;
    max_fails = 1;
    fail_timeout = 10;

    // The three numeric parameters share one code path. Each row joins the word's prefix, the
    // capability flag the balancer must allow, and the local variable that takes the number.
    const struct {
        const char *name;
        trv_uint_t flag;
        trv_int_t *value;
    } numbers[] = {{"weight=", TRV_HTTP_UPSTREAM_WEIGHT, &weight},
                   {"max_conns=", TRV_HTTP_UPSTREAM_MAX_CONNS, &max_conns},
                   {"max_fails=", TRV_HTTP_UPSTREAM_MAX_FAILS, &max_fails}};
    resolve = 0;
    trv_str_null(&route);
    trv_str_null(&service);

    // Word 0 is the directive and word 1 the address, so parameters start at 2. Their order is
    // free, and a repeated parameter overrides the earlier one. The error labels below print
    // value[i], so they may only be reached from inside this loop.
    for (i = 2; i < cf->args->nelts; i++) {
        for (k = 0; k < 3; k++) {
            if (trv_http_upstream_param(&value[i], numbers[k].name, &s)) {
                break;
            }
        }

        // k stops below 3 exactly when a numeric prefix matched; 3 means the word must be one of
        // the other forms.
        if (k < 3) {
            // A balancer that cannot honour a parameter leaves its flag out, and the line is then
            // refused instead of being silently ignored. This check comes before the number is
            // parsed, so an unsupported parameter is reported as such even when its value is
            // malformed.
            if (!(uscf->flags & numbers[k].flag)) {
                goto not_supported;
            }

            n = trv_atoi(s.data, s.len);

            /*
             * A weight of 0 would never be chosen; a weight is at most
             * 2147483647, so that the balancers' sums of weights fit.
             */
            if (n == TRV_ERROR ||
                (numbers[k].flag == TRV_HTTP_UPSTREAM_WEIGHT &&
                 (n == 0 || n > (trv_int_t) TRV_MAX_INT32_VALUE))) {
                goto invalid;
            }

            *numbers[k].value = n;
            continue;
        }

        if (trv_http_upstream_param(&value[i], "fail_timeout=", &s)) {
            if (!(uscf->flags & TRV_HTTP_UPSTREAM_FAIL_TIMEOUT)) {
                goto not_supported;
            }

            fail_timeout = trv_parse_time(&s, 1);

            if (fail_timeout == (time_t) TRV_ERROR) {
                goto invalid;
            }

            continue;
        }

        if (trv_strcmp(value[i].data, "backup") == 0) {
            if (!(uscf->flags & TRV_HTTP_UPSTREAM_BACKUP)) {
                goto not_supported;
            }

            us->backup = 1;
            continue;
        }

        if (trv_strcmp(value[i].data, "down") == 0) {
            if (!(uscf->flags & TRV_HTTP_UPSTREAM_DOWN)) {
                goto not_supported;
            }

            us->down = 1;
            continue;
        }

        // This word shares both the down field and its capability flag with "down", but stores a
        // different value, so code that only tests the field for non-zero treats the two alike. If
        // both words are given, the later one decides.
        if (trv_strcmp(value[i].data, "drain") == 0) {
            if (!(uscf->flags & TRV_HTTP_UPSTREAM_DOWN)) {
                goto not_supported;
            }

            us->down = 8;
            continue;
        }

        // The route must have between 1 and TRV_HTTP_UPSTREAM_SID_LEN bytes, and ends up in the
        // server's sid field. It has no capability flag, so every balancing method accepts it.
        if (trv_http_upstream_param(&value[i], "route=", &route)) {
            if (route.len == 0) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "route is empty");
                return TRV_CONF_ERROR;
            }

            if (route.len > TRV_HTTP_UPSTREAM_SID_LEN) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "route is longer than %d",
                                   TRV_HTTP_UPSTREAM_SID_LEN);
                return TRV_CONF_ERROR;
            }

            continue;
        }

        if (trv_strcmp(value[i].data, "resolve") == 0) {
            resolve = 1;
            continue;
        }

        if (trv_http_upstream_param(&value[i], "service=", &service)) {
            if (service.len == 0) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "service is empty");
                return TRV_CONF_ERROR;
            }

            continue;
        }

        goto invalid;
    }

    // Checked after the loop because "service=" may come before "resolve" on the line.
    if (service.len && !resolve) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "service upstream \"%V\" requires "
                           "\"resolve\" parameter",
                           &value[1]);
        return TRV_CONF_ERROR;
    }

    trv_memzero(&u, sizeof(trv_url_t));

    u.url = value[1];
    u.default_port = 80;
    // With "resolve" the parser is told not to look the name up now, so a host name comes back
    // with no addresses, while a literal address still yields its own.
    u.no_resolve = resolve;

    if (trv_parse_url(cf->pool, &u) != TRV_OK) {
        if (u.err) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "%s in upstream \"%V\"",
                               u.err, &u.url);
        }

        return TRV_CONF_ERROR;
    }

    // A service name must go with a bare domain name. An explicit port is refused, and so is a
    // literal address, which shows up here as a non-zero address count.
    if (service.len) {
        if (!u.no_port) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "service upstream \"%V\" may not have port",
                               &value[1]);
            return TRV_CONF_ERROR;
        }

        if (u.naddrs) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "service upstream \"%V\" requires domain name",
                               &value[1]);
            return TRV_CONF_ERROR;
        }
    }

    // The two conditions matter together: "resolve" on a literal address has nothing left to look
    // up, so that server takes the normal branch and host stays empty.
    if (resolve && u.naddrs == 0) {
        trv_addr_t *addr;

        /* a run-time name keeps only its port until it is resolved */
        addr = (trv_addr_t *) trv_pcalloc(cf->pool, sizeof(trv_addr_t));
        if (addr == NULL) {
            return TRV_CONF_ERROR;
        }

        addr->sockaddr = (struct sockaddr *) trv_palloc(cf->pool, u.socklen);
        if (addr->sockaddr == NULL) {
            return TRV_CONF_ERROR;
        }

        // The parser's socket address lives inside the local variable u, which ends with this
        // function, so it is copied into pool memory.
        trv_memcpy(addr->sockaddr, &u.sockaddr, u.socklen);
        addr->socklen = u.socklen;

        us->addrs = addr;
        us->naddrs = 1;
        // A non-empty host is what tells this entry from one whose addresses are already known.
        us->host = u.host;

    } else {
        us->addrs = u.addrs;
        us->naddrs = u.naddrs;
    }

    us->name = u.url;
    us->service = service;
    us->sid = route;
    us->weight = (trv_uint_t) weight;
    us->max_conns = (trv_uint_t) max_conns;
    us->max_fails = (trv_uint_t) max_fails;
    us->fail_timeout = fail_timeout;

    return TRV_CONF_OK;

invalid:

    trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                       &value[i]);

    return TRV_CONF_ERROR;

not_supported:

    trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                       "balancing method does not support parameter \"%V\"",
                       &value[i]);

    return TRV_CONF_ERROR;
}

// All words after the directive name are passed on as the resolver's arguments. A null pointer
// means that no resolver has been set yet, which also serves as the duplicate check.
static char *
trv_http_upstream_resolver(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_str_t *value;
    trv_http_upstream_srv_conf_t *uscf;

    (void) cmd;

    uscf = (trv_http_upstream_srv_conf_t *) conf;

    if (uscf->resolver) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    uscf->resolver = trv_resolver_create(cf, &value[1], cf->args->nelts - 1);
    if (uscf->resolver == NULL) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

// The value is parsed with 0 as the second argument, for milliseconds, where the server line's
// failure timeout uses 1 for seconds. The field must start as TRV_CONF_UNSET_MSEC, which
// trv_http_upstream_add sets; a zeroed field would be taken for a duplicate.
static char *
trv_http_upstream_resolver_timeout(trv_conf_t *cf, trv_command_t *cmd,
                                   void *conf)
{
    trv_str_t *value;
    trv_msec_t ms;
    trv_http_upstream_srv_conf_t *uscf;

    (void) cmd;

    uscf = (trv_http_upstream_srv_conf_t *) conf;

    if (uscf->resolver_timeout != TRV_CONF_UNSET_MSEC) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    ms = (trv_msec_t) trv_parse_time(&value[1], 0);
    if (ms == (trv_msec_t) TRV_ERROR) {
        return (char *) "invalid value";
    }

    uscf->resolver_timeout = ms;

    return TRV_CONF_OK;
}

// Finds or makes the record for a host. With the CREATE flag it is called for an upstream block
// and u->host is ready; without it the call comes from a directive that merely uses the name, and
// the URL is parsed first. Both kinds meet in one list, so a block may come before or after its
// uses and they all end up with the same pointer. It returns null after an error.
trv_http_upstream_srv_conf_t *
trv_http_upstream_add(trv_conf_t *cf, trv_url_t *u, trv_uint_t flags)
{
    trv_uint_t i;
    trv_http_upstream_server_t *us;
    trv_http_upstream_srv_conf_t *uscf, **uscfp;
    trv_http_upstream_main_conf_t *umcf;

    if (!(flags & TRV_HTTP_UPSTREAM_CREATE)) {
        if (trv_parse_url(cf->pool, u) != TRV_OK) {
            if (u->err) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "%s in upstream \"%V\"", u->err, &u->url);
            }

            return NULL;
        }
    }

    umcf = (trv_http_upstream_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_upstream_module);

    uscfp = (trv_http_upstream_srv_conf_t **) umcf->upstreams.elts;

    // Host names are compared without regard to case, with the length first. Several records may
    // share one host when their ports differ, so the search goes on after a port mismatch.
    for (i = 0; i < umcf->upstreams.nelts; i++) {
        if (uscfp[i]->host.len != u->host.len ||
            trv_strncasecmp(uscfp[i]->host.data, u->host.data, u->host.len) !=
                0) {
            continue;
        }

        // Two blocks with one name are an error, whereas a block and any number of plain uses are
        // not.
        if ((flags & TRV_HTTP_UPSTREAM_CREATE) &&
            (uscfp[i]->flags & TRV_HTTP_UPSTREAM_CREATE)) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "duplicate upstream \"%V\"", &u->host);
            return NULL;
        }

        // The name belongs to a block, whose servers carry their own ports, so a use such as
        // "backend:8080" contradicts it.
        if ((uscfp[i]->flags & TRV_HTTP_UPSTREAM_CREATE) && !u->no_port) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "upstream \"%V\" may not have port %d", &u->host,
                               u->port);
            return NULL;
        }

        // The same conflict in the other order: a use with a port came first and the block
        // follows. The stored file name and line tell where that earlier use is.
        if ((flags & TRV_HTTP_UPSTREAM_CREATE) && !uscfp[i]->no_port) {
            /* names the other place: no file and line of this directive */
            trv_log_error(TRV_LOG_EMERG, cf->log, 0,
                          "upstream \"%V\" may not have port %d in %s:%ui",
                          &u->host, uscfp[i]->port, uscfp[i]->file_name,
                          uscfp[i]->line);
            return NULL;
        }

        // A port of 0 matches any port. For example, a record with port 8080 does not serve a
        // request for 8081, which moves on and gets a record of its own, while a record with port
        // 0 serves both.
        if (uscfp[i]->port && u->port && uscfp[i]->port != u->port) {
            continue;
        }

        // A block takes over the implicit record in place. Directives read earlier already hold
        // this pointer, so a new record would leave them without the block's servers. Clearing the
        // port lets later uses match whatever default port they bring.
        if (flags & TRV_HTTP_UPSTREAM_CREATE) {
            uscfp[i]->flags = flags;
            uscfp[i]->port = 0;
        }

        return uscfp[i];
    }

    uscf = (trv_http_upstream_srv_conf_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_upstream_srv_conf_t));
    if (uscf == NULL) {
        return NULL;
    }

    uscf->flags = flags;
    uscf->host = u->host;
    // Kept for the message that reports a port conflict with a block found later.
    uscf->file_name = (u_char *) cf->conf_file->file.name.data;
    uscf->line = cf->conf_file->line;
    uscf->port = u->port;
    uscf->no_port = u->no_port;
    uscf->resolver_timeout = TRV_CONF_UNSET_MSEC;

    // A target that is already a single address, with a port or as a Unix socket, becomes a
    // one-server list at once. In the other cases servers stays null here, and it is filled either
    // by a block or during balancer initialization.
    if (u->naddrs == 1 && (u->port || u->family == AF_UNIX)) {
        uscf->servers =
            trv_array_create(cf->pool, 1, sizeof(trv_http_upstream_server_t));
        if (uscf->servers == NULL) {
            return NULL;
        }

        us = (trv_http_upstream_server_t *) trv_array_push(uscf->servers);
        if (us == NULL) {
            return NULL;
        }

        trv_memzero(us, sizeof(trv_http_upstream_server_t));

        us->addrs = u->addrs;
        us->naddrs = 1;
    }

    uscfp = (trv_http_upstream_srv_conf_t **) trv_array_push(&umcf->upstreams);
    if (uscfp == NULL) {
        return NULL;
    }

    *uscfp = uscf;

    return uscf;
}

/* the shared bind and parameter directives */

char *
trv_http_upstream_bind_set_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    // Works for any configuration structure: cmd->offset locates the pointer to set. The field has
    // three states, TRV_CONF_UNSET_PTR for not given, null for an explicit "off", and a record
    // otherwise, so "off" can stop a value from being inherited.
    char *p = (char *) conf;

    trv_int_t rc;
    trv_str_t *value;
    trv_http_complex_value_t cv;
    trv_http_upstream_local_t **plocal, *local;
    trv_http_compile_complex_value_t ccv;

    plocal = (trv_http_upstream_local_t **) (p + cmd->offset);

    if (*plocal != TRV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    // The word "off" is special only when it stands alone; with a further parameter it is treated
    // as an address.
    if (cf->args->nelts == 2 && trv_strcmp(value[1].data, "off") == 0) {
        *plocal = NULL;
        return TRV_CONF_OK;
    }

    trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &cv;

    if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    local = (trv_http_upstream_local_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_upstream_local_t));
    if (local == NULL) {
        return TRV_CONF_ERROR;
    }

    *plocal = local;

    // Non-null lengths mean that the value contains variables, so it can be evaluated only per
    // request and the compiled form is kept. A constant is parsed into an address right now, which
    // brings a wrong one to light while the configuration is read. Just one of value and addr is
    // set.
    if (cv.lengths) {
        // The compiled value was built in a local variable, so it needs a pool copy to outlive
        // this call.
        local->value = (trv_http_complex_value_t *) trv_palloc(
            cf->pool, sizeof(trv_http_complex_value_t));
        if (local->value == NULL) {
            return TRV_CONF_ERROR;
        }

        *local->value = cv;

    } else {
        local->addr = (trv_addr_t *) trv_palloc(cf->pool, sizeof(trv_addr_t));
        if (local->addr == NULL) {
            return TRV_CONF_ERROR;
        }

        rc = trv_parse_addr_port(cf->pool, local->addr, value[1].data,
                                 value[1].len);

        switch (rc) {
        case TRV_OK:
            local->addr->name = value[1];
            break;

        // Only an unparsable address gets a message here; other failures go straight to the error
        // return.
        case TRV_DECLINED:
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid address \"%V\"",
                               &value[1]);
            /* fall through */

        default:
            return TRV_CONF_ERROR;
        }
    }

    if (cf->args->nelts > 2) {
        // This word is accepted after the message but stores nothing in the record, whereas any
        // other third word makes the directive fail.
        if (trv_strcmp(value[2].data, "transparent") == 0) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "transparent proxying is not supported "
                               "on this platform, ignored");

        } else {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                               &value[2]);
            return TRV_CONF_ERROR;
        }
    }

    return TRV_CONF_OK;
}

// Each use of the directive appends one key and value pair, so repeating it is normal. The array
// is made at the first use, which requires the field to start as null and not as an unset marker.
char *
trv_http_upstream_param_set_slot(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *p = (char *) conf;

    trv_str_t *value;
    trv_array_t **a;
    trv_http_upstream_param_t *param;

    a = (trv_array_t **) (p + cmd->offset);

    if (*a == NULL) {
        *a = trv_array_create(cf->pool, 4, sizeof(trv_http_upstream_param_t));
        if (*a == NULL) {
            return TRV_CONF_ERROR;
        }
    }

    param = (trv_http_upstream_param_t *) trv_array_push(*a);
    if (param == NULL) {
        return TRV_CONF_ERROR;
    }

    value = (trv_str_t *) cf->args->elts;

    param->key = value[1];
    param->value = value[2];
    param->skip_empty = 0;

    // Four words mean that a flag follows the value, and "if_not_empty" is the only one known.
    if (cf->args->nelts == 4) {
        if (trv_strcmp(value[3].data, "if_not_empty") != 0) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                               &value[3]);
            return TRV_CONF_ERROR;
        }

        param->skip_empty = 1;
    }

    return TRV_CONF_OK;
}

// Builds the set of response header names to hold back: the defaults plus the configured hide
// list, minus the configured pass list. With defaults Date and Server, a hide list of X-Foo and a
// pass list of Date, the hash holds Server and X-Foo. The caller must already have set max_size,
// bucket_size and name in hash, since only the other fields are filled here.
trv_int_t
trv_http_upstream_hide_headers_hash(trv_conf_t *cf,
                                    trv_http_upstream_conf_t *conf,
                                    trv_http_upstream_conf_t *prev,
                                    trv_str_t *default_hide_headers,
                                    trv_hash_init_t *hash)
{
    trv_str_t *h;
    trv_uint_t i, j;
    trv_array_t hide_headers;
    trv_hash_key_t *hk;

    // A level with neither list of its own inherits both lists and the hash too. When the parent's
    // hash has been built, nothing is left to do; otherwise it is built below from the inherited
    // lists.
    if (conf->hide_headers == TRV_CONF_UNSET_PTR &&
        conf->pass_headers == TRV_CONF_UNSET_PTR) {
        conf->hide_headers = prev->hide_headers;
        conf->pass_headers = prev->pass_headers;

        conf->hide_headers_hash = prev->hide_headers_hash;

        if (conf->hide_headers_hash.buckets) {
            return TRV_OK;
        }

    } else {
        if (conf->hide_headers == TRV_CONF_UNSET_PTR) {
            conf->hide_headers = prev->hide_headers;
        }

        if (conf->pass_headers == TRV_CONF_UNSET_PTR) {
            conf->pass_headers = prev->pass_headers;
        }
    }

    if (trv_array_init(&hide_headers, cf->temp_pool, 4,
                       sizeof(trv_hash_key_t)) != TRV_OK) {
        return TRV_ERROR;
    }

    // The default list ends at an entry of zero length. The stored value 1 carries no data: being
    // found in the hash is all that counts.
    for (h = default_hide_headers; h->len; h++) {
        hk = (trv_hash_key_t *) trv_array_push(&hide_headers);
        if (hk == NULL) {
            return TRV_ERROR;
        }

        hk->key = *h;
        hk->key_hash = trv_hash_key_lc(h->data, h->len);
        hk->value = (void *) 1;
    }

    if (conf->hide_headers != TRV_CONF_UNSET_PTR && conf->hide_headers) {
        h = (trv_str_t *) conf->hide_headers->elts;

        for (i = 0; i < conf->hide_headers->nelts; i++) {
            // The base pointer is read again for each name, because the push further down may move
            // the array when it grows.
            hk = (trv_hash_key_t *) hide_headers.elts;

            for (j = 0; j < hide_headers.nelts; j++) {
                // Skipping a name that is present already, in whatever case, keeps the hash free
                // of equal keys and lets a single match in the pass loop be enough to remove it.
                if (trv_strcasecmp(h[i].data, hk[j].key.data) == 0) {
                    goto exist;
                }
            }

            hk = (trv_hash_key_t *) trv_array_push(&hide_headers);
            if (hk == NULL) {
                return TRV_ERROR;
            }

            hk->key = h[i];
            hk->key_hash = trv_hash_key_lc(h[i].data, h[i].len);
            hk->value = (void *) 1;

        exist:

            continue;
        }
    }

    // A null key marks an entry as removed. Entries are not taken out at once, so the indexes stay
    // stable while the remaining pass names are compared, and the null test guards the comparison
    // against entries removed before.
    if (conf->pass_headers != TRV_CONF_UNSET_PTR && conf->pass_headers) {
        h = (trv_str_t *) conf->pass_headers->elts;
        hk = (trv_hash_key_t *) hide_headers.elts;

        for (i = 0; i < conf->pass_headers->nelts; i++) {
            for (j = 0; j < hide_headers.nelts; j++) {
                if (hk[j].key.data == NULL) {
                    continue;
                }

                if (trv_strcasecmp(h[i].data, hk[j].key.data) == 0) {
                    hk[j].key.data = NULL;
                    break;
                }
            }
        }
    }

    /* disabled entries take no part in the hash */
    hk = (trv_hash_key_t *) hide_headers.elts;
    // Packs the remaining entries to the front in their old order; j never runs ahead of i, so no
    // entry is overwritten before it has been read.
    for (i = 0, j = 0; i < hide_headers.nelts; i++) {
        if (hk[i].key.data) {
            hk[j++] = hk[i];
        }
    }
    hide_headers.nelts = j;

    hash->hash = &conf->hide_headers_hash;
    hash->key = trv_hash_key_lc;
    hash->pool = cf->pool;
    hash->temp_pool = NULL;

    if (trv_hash_init(hash, (trv_hash_key_t *) hide_headers.elts,
                      hide_headers.nelts) != TRV_OK) {
        return TRV_ERROR;
    }

    // When this level added nothing of its own, its hash is also right for the parent, so it is
    // handed up. Sibling levels merged later then take the early return above and do not build the
    // same hash again.
    if (prev->hide_headers_hash.buckets == NULL &&
        conf->hide_headers == prev->hide_headers &&
        conf->pass_headers == prev->pass_headers) {
        prev->hide_headers_hash = conf->hide_headers_hash;
    }

    return TRV_OK;
}

/* the main configuration */

static void *
trv_http_upstream_create_main_conf(trv_conf_t *cf)
{
    // The array stores pointers to records, not the records themselves. Growth may move the array,
    // yet the pointers handed out by trv_http_upstream_add stay good.
    trv_http_upstream_main_conf_t *umcf;

    umcf = (trv_http_upstream_main_conf_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_upstream_main_conf_t));
    if (umcf == NULL) {
        return NULL;
    }

    if (trv_array_init(&umcf->upstreams, cf->pool, 4,
                       sizeof(trv_http_upstream_srv_conf_t *)) != TRV_OK) {
        return NULL;
    }

    return umcf;
}

// Runs once all blocks and uses are known. Every upstream record is initialized, including the
// implicit ones, and then the header table is turned into a case-insensitive hash for
// trv_http_upstream_header_line.
static char *
trv_http_upstream_init_main_conf(trv_conf_t *cf, void *conf)
{
    trv_uint_t i;
    trv_array_t headers_in;
    trv_hash_key_t *hk;
    trv_hash_init_t hash;
    trv_http_upstream_init_pt init;
    trv_http_upstream_header_t *header;
    trv_http_upstream_srv_conf_t **uscfp;
    trv_http_upstream_main_conf_t *umcf;

    umcf = (trv_http_upstream_main_conf_t *) conf;

    uscfp = (trv_http_upstream_srv_conf_t **) umcf->upstreams.elts;

    for (i = 0; i < umcf->upstreams.nelts; i++) {
        // A balancer directive inside the block may have set its own init function; round robin is
        // used where none did.
        init = uscfp[i]->peer.init_upstream
                   ? uscfp[i]->peer.init_upstream
                   : trv_http_upstream_init_round_robin;

        if (init(cf, uscfp[i]) != TRV_OK) {
            return TRV_CONF_ERROR;
        }
    }

    if (trv_array_init(&headers_in, cf->temp_pool, 32,
                       sizeof(trv_hash_key_t)) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    for (header = trv_http_upstream_headers_in; header->name.len; header++) {
        hk = (trv_hash_key_t *) trv_array_push(&headers_in);
        if (hk == NULL) {
            return TRV_CONF_ERROR;
        }

        hk->key = header->name;
        hk->key_hash = trv_hash_key_lc(header->name.data, header->name.len);
        // The hash value is the table row itself, so a lookup gives both the handler and its
        // offset without a second search.
        hk->value = header;
    }

    hash.hash = &umcf->headers_in_hash;
    hash.key = trv_hash_key_lc;
    hash.max_size = 512;
    hash.bucket_size = trv_align(64, trv_cacheline_size);
    hash.name = (char *) "upstream_headers_in_hash";
    hash.pool = cf->pool;
    hash.temp_pool = NULL;

    if (trv_hash_init(&hash, (trv_hash_key_t *) headers_in.elts,
                      headers_in.nelts) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

/* the backend response headers the framework understands */

static trv_int_t trv_http_upstream_process_header_line(trv_http_request_t *r,
                                                       trv_table_elt_t *h,
                                                       trv_uint_t offset);
static trv_int_t trv_http_upstream_process_multi_header_lines(
    trv_http_request_t *r, trv_table_elt_t *h, trv_uint_t offset);
static trv_int_t trv_http_upstream_ignore_header_line(trv_http_request_t *r,
                                                      trv_table_elt_t *h,
                                                      trv_uint_t offset);
static trv_int_t trv_http_upstream_process_content_length(trv_http_request_t *r,
                                                          trv_table_elt_t *h,
                                                          trv_uint_t offset);
static trv_int_t trv_http_upstream_process_transfer_encoding(
    trv_http_request_t *r, trv_table_elt_t *h, trv_uint_t offset);
static trv_int_t trv_http_upstream_process_last_modified(trv_http_request_t *r,
                                                         trv_table_elt_t *h,
                                                         trv_uint_t offset);
static trv_int_t trv_http_upstream_process_connection(trv_http_request_t *r,
                                                      trv_table_elt_t *h,
                                                      trv_uint_t offset);
static trv_int_t trv_http_upstream_process_set_cookie(trv_http_request_t *r,
                                                      trv_table_elt_t *h,
                                                      trv_uint_t offset);
static trv_int_t trv_http_upstream_process_vary(trv_http_request_t *r,
                                                trv_table_elt_t *h,
                                                trv_uint_t offset);
static trv_int_t trv_http_upstream_process_expires(trv_http_request_t *r,
                                                   trv_table_elt_t *h,
                                                   trv_uint_t offset);
static trv_int_t trv_http_upstream_process_cache_control(trv_http_request_t *r,
                                                         trv_table_elt_t *h,
                                                         trv_uint_t offset);
static trv_int_t trv_http_upstream_process_accel_expires(trv_http_request_t *r,
                                                         trv_table_elt_t *h,
                                                         trv_uint_t offset);
static trv_int_t trv_http_upstream_process_limit_rate(trv_http_request_t *r,
                                                      trv_table_elt_t *h,
                                                      trv_uint_t offset);
static trv_int_t trv_http_upstream_process_buffering(trv_http_request_t *r,
                                                     trv_table_elt_t *h,
                                                     trv_uint_t offset);
static trv_int_t trv_http_upstream_process_charset(trv_http_request_t *r,
                                                   trv_table_elt_t *h,
                                                   trv_uint_t offset);
static trv_int_t trv_http_upstream_copy_header_line(trv_http_request_t *r,
                                                    trv_table_elt_t *h,
                                                    trv_uint_t offset);
static trv_int_t trv_http_upstream_copy_multi_header_lines(
    trv_http_request_t *r, trv_table_elt_t *h, trv_uint_t offset);
static trv_int_t trv_http_upstream_copy_content_type(trv_http_request_t *r,
                                                     trv_table_elt_t *h,
                                                     trv_uint_t offset);
static trv_int_t trv_http_upstream_copy_last_modified(trv_http_request_t *r,
                                                      trv_table_elt_t *h,
                                                      trv_uint_t offset);
static trv_int_t trv_http_upstream_rewrite_location(trv_http_request_t *r,
                                                    trv_table_elt_t *h,
                                                    trv_uint_t offset);
static trv_int_t trv_http_upstream_rewrite_refresh(trv_http_request_t *r,
                                                   trv_table_elt_t *h,
                                                   trv_uint_t offset);
static trv_int_t trv_http_upstream_rewrite_set_cookie(trv_http_request_t *r,
                                                      trv_table_elt_t *h,
                                                      trv_uint_t offset);
static trv_int_t trv_http_upstream_copy_allow_ranges(trv_http_request_t *r,
                                                     trv_table_elt_t *h,
                                                     trv_uint_t offset);
static trv_int_t trv_http_upstream_copy_upgrade(trv_http_request_t *r,
                                                trv_table_elt_t *h,
                                                trv_uint_t offset);

// These offsets let one generic handler serve many headers: the first names a slot among the
// stored backend headers, the second a slot among the client's. The copy functions with an
// optional slot read offset 0 as "no slot", so a client field at the very start of its structure
// could not be named this way.
#define trv_uh_in(f) offsetof(trv_http_upstream_headers_in_t, f)
#define trv_uh_out(f) offsetof(trv_http_headers_out_t, f)

// A row holds the header name, the handler run when the line arrives with its offset, and the
// function that copies the line to the client with its own offset. Handlers that take no offset
// get 0. A header that is stored by no handler of its own is still kept in the general list.
trv_http_upstream_header_t trv_http_upstream_headers_in[] = {
    {trv_string("Status"), trv_http_upstream_process_header_line,
     trv_uh_in(status), trv_http_upstream_copy_header_line, 0, 0},
    {trv_string("Content-Type"), trv_http_upstream_process_header_line,
     trv_uh_in(content_type), trv_http_upstream_copy_content_type, 0, 1},
    {trv_string("Content-Length"), trv_http_upstream_process_content_length, 0,
     trv_http_upstream_ignore_header_line, 0, 0},
    {trv_string("Date"), trv_http_upstream_process_header_line, trv_uh_in(date),
     trv_http_upstream_copy_header_line, trv_uh_out(date), 0},
    {trv_string("Last-Modified"), trv_http_upstream_process_last_modified, 0,
     trv_http_upstream_copy_last_modified, 0, 0},
    {trv_string("ETag"), trv_http_upstream_process_header_line, trv_uh_in(etag),
     trv_http_upstream_copy_header_line, trv_uh_out(etag), 0},
    {trv_string("Server"), trv_http_upstream_process_header_line,
     trv_uh_in(server), trv_http_upstream_copy_header_line, trv_uh_out(server),
     0},
    {trv_string("WWW-Authenticate"),
     trv_http_upstream_process_multi_header_lines, trv_uh_in(www_authenticate),
     trv_http_upstream_copy_header_line, 0, 0},
    {trv_string("Location"), trv_http_upstream_process_header_line,
     trv_uh_in(location), trv_http_upstream_rewrite_location, 0, 0},
    {trv_string("Refresh"), trv_http_upstream_process_header_line,
     trv_uh_in(refresh), trv_http_upstream_rewrite_refresh, 0, 0},
    {trv_string("Set-Cookie"), trv_http_upstream_process_set_cookie,
     trv_uh_in(set_cookie), trv_http_upstream_rewrite_set_cookie, 0, 1},
    {trv_string("Content-Disposition"), trv_http_upstream_ignore_header_line, 0,
     trv_http_upstream_copy_header_line, 0, 1},
    {trv_string("Cache-Control"), trv_http_upstream_process_cache_control, 0,
     trv_http_upstream_copy_multi_header_lines, trv_uh_out(cache_control), 1},
    {trv_string("Expires"), trv_http_upstream_process_expires, 0,
     trv_http_upstream_copy_header_line, trv_uh_out(expires), 1},
    {trv_string("Accept-Ranges"), trv_http_upstream_ignore_header_line, 0,
     trv_http_upstream_copy_allow_ranges, trv_uh_out(accept_ranges), 1},
    {trv_string("Upgrade"), trv_http_upstream_ignore_header_line, 0,
     trv_http_upstream_copy_upgrade, 0, 0},
    {trv_string("Content-Range"), trv_http_upstream_ignore_header_line, 0,
     trv_http_upstream_copy_header_line, trv_uh_out(content_range), 0},
    {trv_string("Connection"), trv_http_upstream_process_connection, 0,
     trv_http_upstream_ignore_header_line, 0, 0},
    {trv_string("Keep-Alive"), trv_http_upstream_ignore_header_line, 0,
     trv_http_upstream_ignore_header_line, 0, 0},
    {trv_string("Vary"), trv_http_upstream_process_vary, 0,
     trv_http_upstream_copy_header_line, 0, 0},
    {trv_string("Link"), trv_http_upstream_ignore_header_line, 0,
     trv_http_upstream_copy_multi_header_lines, trv_uh_out(link), 0},
    {trv_string("X-Accel-Expires"), trv_http_upstream_process_accel_expires, 0,
     trv_http_upstream_copy_header_line, 0, 0},
    {trv_string("X-Accel-Redirect"), trv_http_upstream_process_header_line,
     trv_uh_in(x_accel_redirect), trv_http_upstream_copy_header_line, 0, 0},
    {trv_string("X-Accel-Limit-Rate"), trv_http_upstream_process_limit_rate, 0,
     trv_http_upstream_copy_header_line, 0, 0},
    {trv_string("X-Accel-Buffering"), trv_http_upstream_process_buffering, 0,
     trv_http_upstream_copy_header_line, 0, 0},
    {trv_string("X-Accel-Charset"), trv_http_upstream_process_charset, 0,
     trv_http_upstream_copy_header_line, 0, 0},
    {trv_string("Transfer-Encoding"),
     trv_http_upstream_process_transfer_encoding, 0,
     trv_http_upstream_ignore_header_line, 0, 0},
    {trv_string("Content-Encoding"), trv_http_upstream_ignore_header_line, 0,
     trv_http_upstream_copy_header_line, trv_uh_out(content_encoding), 0},
    {trv_null_string, NULL, 0, NULL, 0, 0}};

// The extra one is the empty row that ends the table for the loop in init_main_conf. A change in
// the number of rows must be matched here.
static_assert(sizeof(trv_http_upstream_headers_in) /
                      sizeof(trv_http_upstream_header_t) ==
                  28 + 1,
              "the known backend headers table has 28 rows");

// Stores one parsed response line and runs its handler. The line is pushed before the lookup, so
// unknown headers are kept as well and can be read through the $upstream_http_ variables. The hash
// must be computed as trv_hash_key_lc does and lowcase must hold name->len lower-case bytes, or
// known headers will not be found. The handler's result goes back to the caller, so a bad header
// can reject the response.
trv_int_t
trv_http_upstream_header_line(trv_http_request_t *r, trv_http_upstream_t *u,
                              trv_str_t *name, trv_str_t *value,
                              trv_uint_t hash, u_char *lowcase)
{
    trv_table_elt_t *h;
    trv_http_upstream_header_t *hh;
    trv_http_upstream_main_conf_t *umcf;

    umcf = (trv_http_upstream_main_conf_t *) trv_http_get_module_main_conf(
        r, trv_http_upstream_module);

    // Handlers keep pointers to this element in the typed fields; list elements stay where they
    // are when the list grows.
    h = (trv_table_elt_t *) trv_list_push(&u->headers_in.headers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    h->hash = hash;
    h->key = *name;
    h->value = *value;
    h->lowcase_key = lowcase;
    h->next = NULL;

    hh = (trv_http_upstream_header_t *) trv_hash_find(&umcf->headers_in_hash,
                                                      hash, lowcase, name->len);

    if (hh == NULL) {
        return TRV_OK;
    }

    return hh->handler(r, h, hh->offset);
}

// The caller chooses the level and the wording: a warning with "ignored" where the first line is
// kept and reading goes on, or an error without it where the response is rejected.
static void
trv_http_upstream_duplicate(trv_http_request_t *r, trv_uint_t level,
                            trv_table_elt_t *h, trv_table_elt_t *prev,
                            bool ignored)
{
    trv_log_error(level, r->connection->log, 0,
                  ignored ? "upstream sent duplicate header line: \"%V: %V\", "
                            "previous value: \"%V: %V\", ignored"
                          : "upstream sent duplicate header line: \"%V: %V\", "
                            "previous value: \"%V: %V\"",
                  &h->key, &h->value, &prev->key, &prev->value);
}

// For headers that may appear once: the first line takes the slot at the given offset, and a later
// one is logged, has its hash zeroed and leaves the slot as it was. The result is TRV_OK in both
// cases, so callers that need to know compare the slot with h.
static trv_int_t
trv_http_upstream_process_header_line(trv_http_request_t *r, trv_table_elt_t *h,
                                      trv_uint_t offset)
{
    trv_table_elt_t **ph;

    ph = (trv_table_elt_t **) ((char *) &r->upstream->headers_in + offset);

    if (*ph) {
        trv_http_upstream_duplicate(r, TRV_LOG_WARN, h, *ph, true);
        h->hash = 0;
        return TRV_OK;
    }

    *ph = h;
    h->next = NULL;

    return TRV_OK;
}

// For headers that may repeat: walks the chain from the slot to its end and links the new line
// there, which keeps the order of arrival. Working with a pointer to the link makes the empty slot
// and the longer chain the same case.
static trv_int_t
trv_http_upstream_process_multi_header_lines(trv_http_request_t *r,
                                             trv_table_elt_t *h,
                                             trv_uint_t offset)
{
    trv_table_elt_t **ph;

    ph = (trv_table_elt_t **) ((char *) &r->upstream->headers_in + offset);

    while (*ph) {
        ph = &(*ph)->next;
    }

    *ph = h;
    h->next = NULL;

    return TRV_OK;
}

// Has the signature of both handlers and copy functions, and the table uses it as both. As a
// handler it means the line needs no typed field; as a copy function it means the line is not
// passed to the client.
static trv_int_t
trv_http_upstream_ignore_header_line(trv_http_request_t *r, trv_table_elt_t *h,
                                     trv_uint_t offset)
{
    (void) r;
    (void) h;
    (void) offset;
    return TRV_OK;
}

// Sets the body length, on which the end of the response depends, so doubt is treated as an error:
// a second line, a malformed number, or a Transfer-Encoding beside it rejects the response instead
// of being ignored.
static trv_int_t
trv_http_upstream_process_content_length(trv_http_request_t *r,
                                         trv_table_elt_t *h, trv_uint_t offset)
{
    trv_http_upstream_t *u = r->upstream;

    (void) offset;

    if (u->headers_in.content_length) {
        trv_http_upstream_duplicate(r, TRV_LOG_ERR, h,
                                    u->headers_in.content_length, false);
        return TRV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    // The Transfer-Encoding handler makes the mirrored check, so the pair is refused whichever
    // line comes first.
    if (u->headers_in.transfer_encoding) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "upstream sent \"Content-Length\" and "
                      "\"Transfer-Encoding\" headers at the same time");
        return TRV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    u->headers_in.content_length_n = trv_atoof(h->value.data, h->value.len);

    if (u->headers_in.content_length_n == TRV_ERROR) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid \"Content-Length\" header: "
                      "\"%V: %V\"",
                      &h->key, &h->value);
        // The length is put back to -1 before the error return, so no parse result is left in the
        // field, and content_length is set only after a successful parse.
        u->headers_in.content_length_n = -1;
        return TRV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    u->headers_in.content_length = h;
    h->next = NULL;

    return TRV_OK;
}

// Accepts exactly the value "chunked", in any case, and marks the body as chunked. A list such as
// "gzip, chunked" has 13 bytes and fails the length test, so the response is rejected.
static trv_int_t
trv_http_upstream_process_transfer_encoding(trv_http_request_t *r,
                                            trv_table_elt_t *h,
                                            trv_uint_t offset)
{
    trv_http_upstream_t *u = r->upstream;

    (void) offset;

    if (u->headers_in.transfer_encoding) {
        trv_http_upstream_duplicate(r, TRV_LOG_ERR, h,
                                    u->headers_in.transfer_encoding, false);
        return TRV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    if (u->headers_in.content_length) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "upstream sent \"Content-Length\" and "
                      "\"Transfer-Encoding\" headers at the same time");
        return TRV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    if (h->value.len != 7 ||
        trv_strncasecmp(h->value.data, (u_char *) "chunked", 7) != 0) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "upstream sent unknown \"Transfer-Encoding\": \"%V\"",
                      &h->value);
        return TRV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    u->headers_in.transfer_encoding = h;
    u->headers_in.chunked = 1;
    h->next = NULL;

    return TRV_OK;
}

// Keeps the first line and its parsed time together, so the copy function can pass on the number
// without parsing again. A duplicate changes neither.
static trv_int_t
trv_http_upstream_process_last_modified(trv_http_request_t *r,
                                        trv_table_elt_t *h, trv_uint_t offset)
{
    trv_http_upstream_t *u = r->upstream;

    (void) offset;

    if (u->headers_in.last_modified) {
        trv_http_upstream_duplicate(r, TRV_LOG_WARN, h,
                                    u->headers_in.last_modified, true);
        h->hash = 0;
        return TRV_OK;
    }

    u->headers_in.last_modified = h;
    h->next = NULL;
    u->headers_in.last_modified_time =
        trv_parse_http_time(h->value.data, h->value.len);

    return TRV_OK;
}

// All lines are chained, and any one that contains "close" marks the connection as not reusable; a
// later line does not take the mark back.
static trv_int_t
trv_http_upstream_process_connection(trv_http_request_t *r, trv_table_elt_t *h,
                                     trv_uint_t offset)
{
    trv_http_upstream_t *u = r->upstream;

    (void) offset;

    trv_http_upstream_process_multi_header_lines(
        r, h, offsetof(trv_http_upstream_headers_in_t, connection));

    // The search function takes the length of the pattern less one, hence 5 - 1. It stays within
    // the value's own bytes, and finds the word anywhere in it, as in "keep-alive, close".
    if (trv_strlcasestrn(h->value.data, h->value.data + h->value.len,
                         (u_char *) "close", 5 - 1) != NULL) {
        u->headers_in.connection_close = 1;
    }

    return TRV_OK;
}

// A response that sets a cookie is not cached unless the configuration ignores this header for
// caching. The line is chained in both cases, since the cookie variable and the client still need
// it.
static trv_int_t
trv_http_upstream_process_set_cookie(trv_http_request_t *r, trv_table_elt_t *h,
                                     trv_uint_t offset)
{
    trv_http_upstream_t *u = r->upstream;

    trv_http_upstream_process_multi_header_lines(r, h, offset);

    if (!(u->conf->ignore_headers & TRV_HTTP_UPSTREAM_IGN_SET_COOKIE)) {
        u->cacheable = 0;
    }

    return TRV_OK;
}

/*
 * Vary, Expires, Cache-Control and X-Accel-Expires are recorded; when the
 * request caches they also decide whether and for how long the response is
 * kept.
 */

static bool
trv_http_upstream_caches(trv_http_request_t *r)
{
    // Both parts are needed: without a cache record there is nowhere to store validity, and once
    // some header has cleared cacheable, later ones have nothing more to decide. Callers rely on
    // it before they use r->cache.
    return r->cache != NULL && r->upstream->cacheable;
}

// Stores the line, then builds the Vary value under which the cache entry is kept. Since it runs
// once per line, the value is rebuilt from the whole chain each time and is complete after the
// last one.
static trv_int_t
trv_http_upstream_process_vary(trv_http_request_t *r, trv_table_elt_t *h,
                               trv_uint_t offset)
{
    u_char *p;
    size_t len;
    trv_http_upstream_t *u = r->upstream;
    trv_table_elt_t *v;

    (void) offset;

    (void) trv_http_upstream_process_multi_header_lines(
        r, h, offsetof(trv_http_upstream_headers_in_t, vary));

    if (u->conf->ignore_headers & TRV_HTTP_UPSTREAM_IGN_VARY) {
        return TRV_OK;
    }

    if (!trv_http_upstream_caches(r)) {
        return TRV_OK;
    }

    // A lone star means that the response may differ for any request, so it cannot be reused.
    if (h->value.len == 1 && h->value.data[0] == '*') {
        u->cacheable = 0;
        return TRV_OK;
    }

    // If the chain starts with this line it is the only one so far, and the cache can point at its
    // value without a copy.
    if (u->headers_in.vary == h) {
        r->cache->vary = h->value;

    } else {
        /* several lines: their values joined by ", " in order */
        len = 0;

        // Each value is counted with two bytes for a separator, and the last separator is then
        // taken off. "Accept" and "Origin" give 6 + 2 + 6 + 2 - 2 = 14, the length of "Accept,
        // Origin".
        for (v = u->headers_in.vary; v; v = v->next) {
            len += v->value.len + 2;
        }

        len -= 2;

        p = (u_char *) trv_pnalloc(r->pool, len);
        if (p == NULL) {
            return TRV_ERROR;
        }

        r->cache->vary.data = p;
        r->cache->vary.len = len;

        for (v = u->headers_in.vary; v; v = v->next) {
            p = trv_cpymem(p, v->value.data, v->value.len);

            if (v->next) {
                *p++ = ',';
                *p++ = ' ';
            }
        }
    }

    // The cache has room for a limited Vary value; a longer one makes the response uncacheable
    // instead of being cut, since a cut value would compare wrongly.
    if (r->cache->vary.len > TRV_HTTP_CACHE_VARY_LEN) {
        u->cacheable = 0;
    }

    return TRV_OK;
}

// Expires has the lowest rank among the validity headers: it acts only while valid_sec is still 0,
// so a value from X-Accel-Expires or Cache-Control that came earlier stays.
static trv_int_t
trv_http_upstream_process_expires(trv_http_request_t *r, trv_table_elt_t *h,
                                  trv_uint_t offset)
{
    time_t expires;
    trv_http_upstream_t *u = r->upstream;

    (void) offset;

    (void) trv_http_upstream_process_header_line(
        r, h, offsetof(trv_http_upstream_headers_in_t, expires));

    // The first test is true when this line was a duplicate, because the shared handler then left
    // the slot with the earlier line.
    if (u->headers_in.expires != h ||
        (u->conf->ignore_headers & TRV_HTTP_UPSTREAM_IGN_EXPIRES) ||
        !trv_http_upstream_caches(r) || r->cache->valid_sec != 0) {
        return TRV_OK;
    }

    expires = trv_parse_http_time(h->value.data, h->value.len);

    // An unreadable date counts as one in the past. The expired mark is kept apart from cacheable,
    // so a later Cache-Control or X-Accel-Expires with a positive age can clear it.
    if (expires == TRV_ERROR || expires < trv_time()) {
        u->headers_in.expired = 1;
        return TRV_OK;
    }

    r->cache->valid_sec = expires;

    return TRV_OK;
}

/* the delta seconds of a Cache-Control directive; -1 when malformed */
static trv_int_t
trv_http_upstream_process_delta_seconds(u_char *p, u_char *last)
{
    // Reads digits up to a comma, semicolon, space or the end. "60, public" gives 60, an empty
    // value gives 0, and "6x" or a quoted number gives -1. Numbers too large are held at the
    // greatest trv_int_t, so the caller sees a very long time and not an overflow.
    trv_int_t n;

    n = 0;

    for (/* void */; p < last; p++) {
        if (*p == ',' || *p == ';' || *p == ' ') {
            break;
        }

        if (*p < '0' || *p > '9') {
            return -1;
        }

        // The test is made before the multiplication: n * 10 plus the digit fits only if n is at
        // most (maximum - digit) / 10. After an overflow the remaining digits are skipped, and the
        // loop then looks at the character that follows them as usual.
        if (n > (TRV_MAX_INT_T_VALUE - (*p - '0')) / 10) {
            n = TRV_MAX_INT_T_VALUE;

            while (p + 1 < last && p[1] >= '0' && p[1] <= '9') {
                p++;
            }

            continue;
        }

        n = n * 10 + (*p - '0');
    }

    return n;
}

// Returns the position just after the name, or null. The match is a case-insensitive search for
// the text anywhere in this one line, so names that take a value are passed with their "=" and the
// result points at the number.
static u_char *
trv_http_upstream_cache_control_find(trv_table_elt_t *h, const char *name)
{
    u_char *p;
    size_t len;

    len = trv_strlen(name);

    p = trv_strlcasestrn(h->value.data, h->value.data + h->value.len,
                         (u_char *) name, len - 1);

    return p ? p + len : NULL;
}

// Works on each line by itself, so directives from several lines add up. The first part sets how
// long the response is valid; the second reads the two stale periods, which are used even if
// X-Accel-Expires has already fixed the validity.
static trv_int_t
trv_http_upstream_process_cache_control(trv_http_request_t *r,
                                        trv_table_elt_t *h, trv_uint_t offset)
{
    u_char *p, *last;
    time_t now;
    trv_int_t n;
    trv_http_upstream_t *u = r->upstream;

    (void) offset;

    (void) trv_http_upstream_process_multi_header_lines(
        r, h, offsetof(trv_http_upstream_headers_in_t, cache_control));

    if ((u->conf->ignore_headers & TRV_HTTP_UPSTREAM_IGN_CACHE_CONTROL) ||
        !trv_http_upstream_caches(r)) {
        return TRV_OK;
    }

    last = h->value.data + h->value.len;

    /* a validity set by X-Accel-Expires wins */
    if (r->cache->valid_sec == 0 || !u->headers_in.accel_expires) {
        // Any of these three ends the work on this line, so its ages and stale periods are not
        // read. The result is a mark and not a cleared cacheable, which lets X-Accel-Expires
        // overrule it afterwards.
        if (trv_http_upstream_cache_control_find(h, "no-cache") ||
            trv_http_upstream_cache_control_find(h, "no-store") ||
            trv_http_upstream_cache_control_find(h, "private")) {
            u->headers_in.no_cache = 1;
            return TRV_OK;
        }

        // The shared-cache age goes first, and max-age is looked for only when it is absent. In
        // "max-age=60, s-maxage=300" the response is valid for 300 seconds.
        p = trv_http_upstream_cache_control_find(h, "s-maxage=");

        if (p == NULL) {
            p = trv_http_upstream_cache_control_find(h, "max-age=");
        }

        if (p) {
            n = trv_http_upstream_process_delta_seconds(p, last);

            // A malformed age makes the response uncacheable, whereas an age of 0 only sets the
            // no-cache mark.
            if (n == -1) {
                u->cacheable = 0;
                return TRV_OK;
            }

            if (n == 0) {
                u->headers_in.no_cache = 1;
                return TRV_OK;
            }

            // The age is turned into an absolute time, and a sum past the greatest value is held
            // at that value. An Expires line that came earlier is overruled here: its validity is
            // replaced and its expired mark is cleared.
            now = trv_time();

            r->cache->valid_sec =
                (n > TRV_MAX_INT_T_VALUE - now) ? TRV_MAX_INT_T_VALUE : now + n;
            u->headers_in.expired = 0;
        }
    }

    p = trv_http_upstream_cache_control_find(h, "stale-while-revalidate=");

    if (p) {
        n = trv_http_upstream_process_delta_seconds(p, last);

        if (n == -1) {
            u->cacheable = 0;
            return TRV_OK;
        }

        // This period also serves as the one for errors, until stale-if-error below replaces it,
        // so the order of the two blocks matters. "stale-while-revalidate=30, stale-if-error=600"
        // ends with 30 for updating and 600 for errors; without the second directive both are 30.
        r->cache->updating_sec = n;
        r->cache->error_sec = n;
    }

    p = trv_http_upstream_cache_control_find(h, "stale-if-error=");

    if (p) {
        n = trv_http_upstream_process_delta_seconds(p, last);

        if (n == -1) {
            u->cacheable = 0;
            return TRV_OK;
        }

        r->cache->error_sec = n;
    }

    return TRV_OK;
}

// The strongest validity header. Whatever its place among the headers, it wins: it clears marks
// set by earlier Cache-Control or Expires lines, and its accel_expires mark together with a
// non-zero valid_sec keeps later ones from changing the validity. A value that is not a number
// changes nothing.
static trv_int_t
trv_http_upstream_process_accel_expires(trv_http_request_t *r,
                                        trv_table_elt_t *h, trv_uint_t offset)
{
    u_char *p;
    size_t len;
    time_t now;
    trv_int_t n;
    trv_http_upstream_t *u = r->upstream;

    (void) offset;

    (void) trv_http_upstream_process_header_line(
        r, h, offsetof(trv_http_upstream_headers_in_t, x_accel_expires));

    if (u->headers_in.x_accel_expires != h ||
        (u->conf->ignore_headers & TRV_HTTP_UPSTREAM_IGN_XA_EXPIRES) ||
        !trv_http_upstream_caches(r)) {
        return TRV_OK;
    }

    len = h->value.len;
    p = h->value.data;

    // A leading "@" gives an absolute time, so "@2000000000" is stored as it stands, while "3600"
    // below means 3600 seconds from now.
    if (len && p[0] == '@') {
        n = trv_atoi(p + 1, len - 1);

        if (n != TRV_ERROR) {
            r->cache->valid_sec = n;
            u->headers_in.no_cache = 0;
            u->headers_in.expired = 0;
            u->headers_in.accel_expires = 1;
        }

        return TRV_OK;
    }

    n = trv_atoi(p, len);

    // A plain 0 turns caching off for this response.
    if (n == 0) {
        u->cacheable = 0;
        return TRV_OK;
    }

    if (n != TRV_ERROR) {
        now = trv_time();

        r->cache->valid_sec =
            (n > TRV_MAX_INT_T_VALUE - now) ? TRV_MAX_INT_T_VALUE : now + n;
        u->headers_in.no_cache = 0;
        u->headers_in.expired = 0;
        u->headers_in.accel_expires = 1;
    }

    return TRV_OK;
}

// The first line is recorded even when the header is ignored by configuration, so duplicates are
// reported either way. A valid number becomes the request's rate limit and is marked as set
// explicitly; a bad one leaves the configured limit in force.
static trv_int_t
trv_http_upstream_process_limit_rate(trv_http_request_t *r, trv_table_elt_t *h,
                                     trv_uint_t offset)
{
    trv_int_t n;
    trv_http_upstream_t *u = r->upstream;

    (void) offset;

    if (u->headers_in.x_accel_limit_rate) {
        trv_http_upstream_duplicate(r, TRV_LOG_WARN, h,
                                    u->headers_in.x_accel_limit_rate, true);
        h->hash = 0;
        return TRV_OK;
    }

    u->headers_in.x_accel_limit_rate = h;
    h->next = NULL;

    if (u->conf->ignore_headers & TRV_HTTP_UPSTREAM_IGN_XA_LIMIT_RATE) {
        return TRV_OK;
    }

    n = trv_atoi(h->value.data, h->value.len);

    if (n != TRV_ERROR) {
        r->limit_rate = (size_t) n;
        r->limit_rate_set = 1;
    }

    return TRV_OK;
}

// Switches buffering for this one response, and only where change_buffering permits it. The values
// are "no" and "yes" in any case, told apart by length first; anything else keeps the current
// mode.
static trv_int_t
trv_http_upstream_process_buffering(trv_http_request_t *r, trv_table_elt_t *h,
                                    trv_uint_t offset)
{
    trv_http_upstream_t *u = r->upstream;

    (void) offset;

    if (u->conf->ignore_headers & TRV_HTTP_UPSTREAM_IGN_XA_BUFFERING) {
        return TRV_OK;
    }

    if (u->conf->change_buffering && h->value.len == 2) {
        if (trv_strncasecmp(h->value.data, (u_char *) "no", 2) == 0) {
            u->buffering = 0;
        }

    } else if (u->conf->change_buffering && h->value.len == 3) {
        if (trv_strncasecmp(h->value.data, (u_char *) "yes", 3) == 0) {
            u->buffering = 1;
        }
    }

    return TRV_OK;
}

static trv_int_t
trv_http_upstream_process_charset(trv_http_request_t *r, trv_table_elt_t *h,
                                  trv_uint_t offset)
{
    (void) offset;

    if (r->upstream->conf->ignore_headers & TRV_HTTP_UPSTREAM_IGN_XA_CHARSET) {
        return TRV_OK;
    }

    // Stores a pointer to the value inside the stored header line, so that line must live as long
    // as the response headers are being used. With several lines the last one counts.
    r->headers_out.override_charset = &h->value;

    return TRV_OK;
}

/* copying into the client response */

static trv_int_t
trv_http_upstream_copy_header_line(trv_http_request_t *r, trv_table_elt_t *h,
                                   trv_uint_t offset)
{
    // Copies the line's structure into the client list; the strings themselves are shared with the
    // backend header. A non-zero offset also points the matching typed field at the new element,
    // replacing what was there, so this function suits headers with a single value.
    trv_table_elt_t *ho, **ph;

    ho = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
    if (ho == NULL) {
        return TRV_ERROR;
    }

    *ho = *h;

    if (offset) {
        ph = (trv_table_elt_t **) ((char *) &r->headers_out + offset);
        *ph = ho;
        ho->next = NULL;
    }

    return TRV_OK;
}

// Like the single-line copy, but the new element goes to the end of the typed field's chain. Here
// the offset is always used, so a row with this function must name a real field. The next pointer
// is reset because the structure copy brought along the link of the backend's chain.
static trv_int_t
trv_http_upstream_copy_multi_header_lines(trv_http_request_t *r,
                                          trv_table_elt_t *h, trv_uint_t offset)
{
    trv_table_elt_t *ho, **ph;

    ho = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
    if (ho == NULL) {
        return TRV_ERROR;
    }

    *ho = *h;

    ph = (trv_table_elt_t **) ((char *) &r->headers_out + offset);

    while (*ph) {
        ph = &(*ph)->next;
    }

    *ph = ho;
    ho->next = NULL;

    return TRV_OK;
}

// Sets the client's content type and, if there is a charset parameter, splits it off. For
// text/html; charset="utf-8" the type length becomes 9, and the charset is utf-8 without its
// quotes. No list element is pushed, since the typed fields carry the header.
static trv_int_t
trv_http_upstream_copy_content_type(trv_http_request_t *r, trv_table_elt_t *h,
                                    trv_uint_t offset)
{
    u_char *p, *last, *end;

    (void) offset;

    r->headers_out.content_type_len = h->value.len;
    r->headers_out.content_type = h->value;
    r->headers_out.content_type_lowcase = NULL;

    /* the parameters are looked for up to the value's terminating NUL */
    end = h->value.data + trv_strlen(h->value.data);

    for (p = h->value.data; (p = (u_char *) memchr(p, ';', end - p)) != NULL;
         p++) {
        // Remembers the semicolon, which is where the bare type ends if the parameter proves to be
        // the charset. For other parameters the length stays that of the whole value.
        last = p;

        while (*++p == ' ') { /* void */
        }

        if (*p == '\0') {
            return TRV_OK;
        }

        if (trv_strncasecmp(p, (u_char *) "charset=", 8) != 0) {
            continue;
        }

        p += 8;

        r->headers_out.content_type_len = last - h->value.data;

        if (*p == '"') {
            p++;
        }

        // The charset runs to the end of the whole value, and one closing quote is dropped. The
        // comparison with p keeps an empty charset from reading backwards over its own start.
        last = h->value.data + h->value.len;

        if (last > p && *(last - 1) == '"') {
            last--;
        }

        r->headers_out.charset.len = last - p;
        r->headers_out.charset.data = p;

        return TRV_OK;
    }

    return TRV_OK;
}

// Takes the time parsed when the line arrived, so the text and the number given to the client side
// come from the same line.
static trv_int_t
trv_http_upstream_copy_last_modified(trv_http_request_t *r, trv_table_elt_t *h,
                                     trv_uint_t offset)
{
    trv_table_elt_t *ho;

    (void) offset;

    ho = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
    if (ho == NULL) {
        return TRV_ERROR;
    }

    *ho = *h;
    ho->next = NULL;

    r->headers_out.last_modified = ho;
    r->headers_out.last_modified_time =
        r->upstream->headers_in.last_modified_time;

    return TRV_OK;
}

// The line is always added to the client's list; what varies is whether the typed location field
// points to it. A rewrite callback works on the copy, so the stored backend header keeps its
// original value. TRV_DECLINED means no rule applied, which is not an error, and the typed field
// then stays unset.
static trv_int_t
trv_http_upstream_rewrite_location(trv_http_request_t *r, trv_table_elt_t *h,
                                   trv_uint_t offset)
{
    trv_int_t rc;
    trv_table_elt_t *ho;

    (void) offset;

    ho = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
    if (ho == NULL) {
        return TRV_ERROR;
    }

    *ho = *h;
    ho->next = NULL;

    if (r->upstream->rewrite_redirect) {
        rc = r->upstream->rewrite_redirect(r, ho, 0);

        if (rc == TRV_DECLINED) {
            return TRV_OK;
        }

        if (rc == TRV_OK) {
            r->headers_out.location = ho;
        }

        return rc;
    }

    /* a relative value is left to the client as it stands */
    if (ho->value.data[0] != '/') {
        r->headers_out.location = ho;
    }

    return TRV_OK;
}

// A Refresh value holds a delay and perhaps a URL, as in "5; url=/next". The callback gets the
// offset of the text after "url=", so it rewrites the URL and leaves the delay alone. Without that
// text there is nothing to rewrite and the line goes out unchanged.
static trv_int_t
trv_http_upstream_rewrite_refresh(trv_http_request_t *r, trv_table_elt_t *h,
                                  trv_uint_t offset)
{
    u_char *p;
    trv_int_t rc;
    trv_table_elt_t *ho;

    (void) offset;

    ho = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
    if (ho == NULL) {
        return TRV_ERROR;
    }

    *ho = *h;
    ho->next = NULL;

    if (r->upstream->rewrite_redirect) {
        // The pattern length is again given less one, and the 4 added below steps over the whole
        // "url=".
        p = trv_strcasestrn(ho->value.data, (char *) "url=", 4 - 1);

        if (p) {
            rc = r->upstream->rewrite_redirect(r, ho, p + 4 - ho->value.data);

        } else {
            return TRV_OK;
        }

        if (rc == TRV_DECLINED) {
            return TRV_OK;
        }

        if (rc == TRV_OK) {
            r->headers_out.refresh = ho;
        }

        return rc;
    }

    r->headers_out.refresh = ho;

    return TRV_OK;
}

// Each cookie line gets its own list element, and the callback may rewrite it there. A declined
// rewrite is turned into success, since the cookie is then sent as it came; other results are
// returned as they are.
static trv_int_t
trv_http_upstream_rewrite_set_cookie(trv_http_request_t *r, trv_table_elt_t *h,
                                     trv_uint_t offset)
{
    trv_int_t rc;
    trv_table_elt_t *ho;

    (void) offset;

    ho = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
    if (ho == NULL) {
        return TRV_ERROR;
    }

    *ho = *h;
    ho->next = NULL;

    if (r->upstream->rewrite_cookie) {
        rc = r->upstream->rewrite_cookie(r, ho);
        return rc == TRV_DECLINED ? TRV_OK : rc;
    }

    return TRV_OK;
}

// Decides who answers range requests. Where the response is in the cache or is being stored there,
// ranges are enabled on the request itself and the backend's line is not copied. Only a response
// with no part in caching passes the backend's own header on.
static trv_int_t
trv_http_upstream_copy_allow_ranges(trv_http_request_t *r, trv_table_elt_t *h,
                                    trv_uint_t offset)
{
    // With force_ranges set the backend's statement does not matter, so the line is dropped.
    if (r->upstream->conf->force_ranges) {
        return TRV_OK;
    }

    if (r->cached) {
        r->allow_ranges = 1;
        return TRV_OK;
    }

    // The response is being stored while it is sent, and in this case the request is limited to a
    // single range.
    if (r->upstream->cacheable) {
        r->allow_ranges = 1;
        r->single_range = 1;
        return TRV_OK;
    }

    return trv_http_upstream_copy_header_line(r, h, offset);
}

// The header is held back from clients on HTTP/2 and later, because those versions do not allow it
// in a response.
static trv_int_t
trv_http_upstream_copy_upgrade(trv_http_request_t *r, trv_table_elt_t *h,
                               trv_uint_t offset)
{
    if (r->http_version >= TRV_HTTP_VERSION_20) {
        return TRV_OK;
    }

    return trv_http_upstream_copy_header_line(r, h, offset);
}

/* the $upstream_* variables */

static trv_int_t trv_http_upstream_addr_variable(trv_http_request_t *r,
                                                 trv_http_variable_value_t *v,
                                                 uintptr_t data);
static trv_int_t trv_http_upstream_status_variable(trv_http_request_t *r,
                                                   trv_http_variable_value_t *v,
                                                   uintptr_t data);
static trv_int_t trv_http_upstream_response_time_variable(
    trv_http_request_t *r, trv_http_variable_value_t *v, uintptr_t data);
static trv_int_t trv_http_upstream_response_length_variable(
    trv_http_request_t *r, trv_http_variable_value_t *v, uintptr_t data);
static trv_int_t trv_http_upstream_cache_status(trv_http_request_t *r,
                                                trv_http_variable_value_t *v,
                                                uintptr_t data);
static trv_int_t trv_http_upstream_cache_last_modified(
    trv_http_request_t *r, trv_http_variable_value_t *v, uintptr_t data);
static trv_int_t trv_http_upstream_cache_etag(trv_http_request_t *r,
                                              trv_http_variable_value_t *v,
                                              uintptr_t data);
static trv_int_t trv_http_upstream_header_variable(trv_http_request_t *r,
                                                   trv_http_variable_value_t *v,
                                                   uintptr_t data);
static trv_int_t trv_http_upstream_trailer_variable(
    trv_http_request_t *r, trv_http_variable_value_t *v, uintptr_t data);
static trv_int_t trv_http_upstream_cookie_variable(trv_http_request_t *r,
                                                   trv_http_variable_value_t *v,
                                                   uintptr_t data);

// The number in a row is passed to the getter as data. For the time variables 0 selects the
// response, 1 the header and 2 the connect time; for the length variables 0 is the response
// length, 1 the bytes received and 2 the bytes sent. These choices must agree with the two print
// functions. Rows with the prefix flag match every name that begins that way.
static trv_http_variable_t trv_http_upstream_vars[] = {
    {trv_string("upstream_addr"), NULL, trv_http_upstream_addr_variable, 0,
     TRV_HTTP_VAR_NOCACHEABLE, 0},
    {trv_string("upstream_status"), NULL, trv_http_upstream_status_variable, 0,
     TRV_HTTP_VAR_NOCACHEABLE, 0},
    {trv_string("upstream_connect_time"), NULL,
     trv_http_upstream_response_time_variable, 2, TRV_HTTP_VAR_NOCACHEABLE, 0},
    {trv_string("upstream_header_time"), NULL,
     trv_http_upstream_response_time_variable, 1, TRV_HTTP_VAR_NOCACHEABLE, 0},
    {trv_string("upstream_response_time"), NULL,
     trv_http_upstream_response_time_variable, 0, TRV_HTTP_VAR_NOCACHEABLE, 0},
    {trv_string("upstream_response_length"), NULL,
     trv_http_upstream_response_length_variable, 0, TRV_HTTP_VAR_NOCACHEABLE,
     0},
    {trv_string("upstream_bytes_received"), NULL,
     trv_http_upstream_response_length_variable, 1, TRV_HTTP_VAR_NOCACHEABLE,
     0},
    {trv_string("upstream_bytes_sent"), NULL,
     trv_http_upstream_response_length_variable, 2, TRV_HTTP_VAR_NOCACHEABLE,
     0},
    {trv_string("upstream_cache_status"), NULL, trv_http_upstream_cache_status,
     0, TRV_HTTP_VAR_NOCACHEABLE, 0},
    {trv_string("upstream_cache_last_modified"), NULL,
     trv_http_upstream_cache_last_modified, 0,
     TRV_HTTP_VAR_NOCACHEABLE | TRV_HTTP_VAR_NOHASH, 0},
    {trv_string("upstream_cache_etag"), NULL, trv_http_upstream_cache_etag, 0,
     TRV_HTTP_VAR_NOCACHEABLE | TRV_HTTP_VAR_NOHASH, 0},
    {trv_string("upstream_http_"), NULL, trv_http_upstream_header_variable, 0,
     TRV_HTTP_VAR_NOCACHEABLE | TRV_HTTP_VAR_PREFIX, 0},
    {trv_string("upstream_trailer_"), NULL, trv_http_upstream_trailer_variable,
     0, TRV_HTTP_VAR_NOCACHEABLE | TRV_HTTP_VAR_PREFIX, 0},
    {trv_string("upstream_cookie_"), NULL, trv_http_upstream_cookie_variable, 0,
     TRV_HTTP_VAR_NOCACHEABLE | TRV_HTTP_VAR_PREFIX, 0},
    trv_http_null_variable};

// Registers each row up to the empty one. The getter and its data are set afterwards on the
// returned record, because the add function takes only the name and flags.
static trv_int_t
trv_http_upstream_add_variables(trv_conf_t *cf)
{
    trv_http_variable_t *var, *v;

    for (v = trv_http_upstream_vars; v->name.len; v++) {
        var = trv_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return TRV_ERROR;
        }

        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return TRV_OK;
}

/*
 * The list variables print one item per attempt: ", " between attempts of
 * one run, " : " where a new run (an internal redirect) began.
 */
typedef u_char *(*trv_http_upstream_state_print_pt)(
    u_char *p, trv_http_upstream_state_t *state, uintptr_t data);

// Shared body of the list variables. It sizes the buffer for the worst case, then lets print write
// one attempt at a time. The per argument must be at least the longest text print can produce,
// without the separator; with addr set, the length of each peer name is added as well.
static trv_int_t
trv_http_upstream_state_variable(trv_http_request_t *r,
                                 trv_http_variable_value_t *v, size_t per,
                                 trv_http_upstream_state_print_pt print,
                                 uintptr_t data, bool addr)
{
    u_char *p;
    size_t len;
    trv_uint_t i;
    trv_http_upstream_state_t *state;

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    if (r->upstream_states == NULL || r->upstream_states->nelts == 0) {
        v->not_found = 1;
        return TRV_OK;
    }

    len = 0;
    state = (trv_http_upstream_state_t *) r->upstream_states->elts;

    // Three bytes per entry cover the longer separator, " : ". A separator is written only between
    // entries, so the sum is an upper bound.
    for (i = 0; i < r->upstream_states->nelts; i++) {
        len += per + 3;

        if (addr && state[i].peer) {
            len += state[i].peer->len;
        }
    }

    p = (u_char *) trv_pnalloc(r->pool, len);
    if (p == NULL) {
        return TRV_ERROR;
    }

    v->data = p;

    i = 0;

    // An entry without a peer stands for the break between runs and is not printed itself. With
    // the states A, no peer and B, the loop prints A, meets the empty entry, writes " : ", steps
    // past it and prints B, giving "A : B". If the empty entry is the last one, the text ends with
    // that separator.
    for (;;) {
        p = print(p, &state[i], data);

        if (++i == r->upstream_states->nelts) {
            break;
        }

        if (state[i].peer) {
            *p++ = ',';
            *p++ = ' ';

        } else {
            *p++ = ' ';
            *p++ = ':';
            *p++ = ' ';

            if (++i == r->upstream_states->nelts) {
                break;
            }

            continue;
        }
    }

    // The length comes from what was written, not from the estimate used for the allocation.
    v->len = p - v->data;

    return TRV_OK;
}

// Writes nothing when the entry has no peer, which the per-entry size of 0 given by its caller
// allows for.
static u_char *
trv_http_upstream_print_addr(u_char *p, trv_http_upstream_state_t *state,
                             uintptr_t data)
{
    (void) data;

    if (state->peer) {
        p = trv_cpymem(p, state->peer->data, state->peer->len);
    }

    return p;
}

static trv_int_t
trv_http_upstream_addr_variable(trv_http_request_t *r,
                                trv_http_variable_value_t *v, uintptr_t data)
{
    return trv_http_upstream_state_variable(
        r, v, 0, trv_http_upstream_print_addr, data, true);
}

// A status of 0 means that no response status was recorded for the attempt, and is shown as "-".
static u_char *
trv_http_upstream_print_status(u_char *p, trv_http_upstream_state_t *state,
                               uintptr_t data)
{
    (void) data;

    if (state->status) {
        return trv_sprintf(p, "%ui", state->status);
    }

    *p++ = '-';
    return p;
}

static trv_int_t
trv_http_upstream_status_variable(trv_http_request_t *r,
                                  trv_http_variable_value_t *v, uintptr_t data)
{
    return trv_http_upstream_state_variable(
        r, v, TRV_INT_T_LEN, trv_http_upstream_print_status, data, false);
}

// Prints milliseconds as seconds with three decimals: 1234 becomes "1.234" and 7 becomes "0.007".
// A value of -1 means the step was not reached and is shown as "-"; other negative values are
// raised to 0.
static u_char *
trv_http_upstream_print_time(u_char *p, trv_http_upstream_state_t *state,
                             uintptr_t data)
{
    trv_msec_int_t ms;

    if (data == 1) {
        ms = (trv_msec_int_t) state->header_time;

    } else if (data == 2) {
        ms = (trv_msec_int_t) state->connect_time;

    } else {
        ms = (trv_msec_int_t) state->response_time;
    }

    if (ms == -1) {
        *p++ = '-';
        return p;
    }

    ms = trv_max(ms, 0);

    return trv_sprintf(p, "%T.%03M", (time_t) ms / 1000, ms % 1000);
}

// The 4 added to the length of a time value is for the point and the three decimals.
static trv_int_t
trv_http_upstream_response_time_variable(trv_http_request_t *r,
                                         trv_http_variable_value_t *v,
                                         uintptr_t data)
{
    return trv_http_upstream_state_variable(
        r, v, TRV_TIME_T_LEN + 4, trv_http_upstream_print_time, data, false);
}

// A data value other than 1 or 2 falls through to the response length, which is how the row with 0
// gets there.
static u_char *
trv_http_upstream_print_length(u_char *p, trv_http_upstream_state_t *state,
                               uintptr_t data)
{
    if (data == 1) {
        return trv_sprintf(p, "%O", state->bytes_received);
    }

    if (data == 2) {
        return trv_sprintf(p, "%O", state->bytes_sent);
    }

    return trv_sprintf(p, "%O", state->response_length);
}

static trv_int_t
trv_http_upstream_response_length_variable(trv_http_request_t *r,
                                           trv_http_variable_value_t *v,
                                           uintptr_t data)
{
    return trv_http_upstream_state_variable(
        r, v, TRV_OFF_T_LEN, trv_http_upstream_print_length, data, false);
}

// The status counts from 1 so that 0 can mean the cache was not consulted; the index into the name
// table is therefore one less. The names are static, so nothing is copied.
static trv_int_t
trv_http_upstream_cache_status(trv_http_request_t *r,
                               trv_http_variable_value_t *v, uintptr_t data)
{
    trv_uint_t n;

    (void) data;

    if (r->upstream == NULL || r->upstream->cache_status == 0) {
        v->not_found = 1;
        return TRV_OK;
    }

    n = r->upstream->cache_status - 1;

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = trv_http_cache_status[n].data;
    v->len = trv_http_cache_status[n].len;

    return TRV_OK;
}

/* the validators of an expired entry, for a conditional revalidation */

static bool
trv_http_upstream_revalidating(trv_http_request_t *r)
{
    // Both validator variables have a value only under this condition; in any other state they are
    // not found. The upstream pointer is tested first because the rest reads through it.
    return r->upstream && r->upstream->conf->cache_revalidate > 0 &&
           r->upstream->cache_status == TRV_HTTP_CACHE_EXPIRED && r->cache;
}

// Gives the entry's stored time as an HTTP date. Reading it has a side effect: it marks the
// request as conditional, so it should be evaluated only when the backend request is really being
// built.
static trv_int_t
trv_http_upstream_cache_last_modified(trv_http_request_t *r,
                                      trv_http_variable_value_t *v,
                                      uintptr_t data)
{
    u_char *p;

    (void) data;

    if (!trv_http_upstream_revalidating(r) || r->cache->last_modified == -1) {
        v->not_found = 1;
        return TRV_OK;
    }

    // The sample date has the length of every date in this format, so sizeof gives the right room,
    // including one byte for the end.
    p = (u_char *) trv_pnalloc(r->pool,
                               sizeof("Mon, 28 Sep 1970 06:00:00 GMT"));
    if (p == NULL) {
        return TRV_ERROR;
    }

    v->len = trv_http_time(p, r->cache->last_modified) - p;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = p;

    r->upstream->cache_conditional = 1;

    return TRV_OK;
}

// The other validator, with the same side effect on the request. It points at the tag inside the
// cache record and makes no copy.
static trv_int_t
trv_http_upstream_cache_etag(trv_http_request_t *r,
                             trv_http_variable_value_t *v, uintptr_t data)
{
    (void) data;

    if (!trv_http_upstream_revalidating(r) || r->cache->etag.len == 0) {
        v->not_found = 1;
        return TRV_OK;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->len = r->cache->etag.len;
    v->data = r->cache->etag.data;

    r->upstream->cache_conditional = 1;

    return TRV_OK;
}

// For a prefix variable, data points to the full variable name, and the last argument is the
// length of the prefix to skip. The rest is looked up among all stored backend headers, known or
// not.
static trv_int_t
trv_http_upstream_header_variable(trv_http_request_t *r,
                                  trv_http_variable_value_t *v, uintptr_t data)
{
    if (r->upstream == NULL) {
        v->not_found = 1;
        return TRV_OK;
    }

    return trv_http_variable_unknown_header(
        r, v, (trv_str_t *) data, &r->upstream->headers_in.headers.part,
        sizeof("upstream_http_") - 1);
}

// The same lookup as for headers, but in the separate trailer list.
static trv_int_t
trv_http_upstream_trailer_variable(trv_http_request_t *r,
                                   trv_http_variable_value_t *v, uintptr_t data)
{
    if (r->upstream == NULL) {
        v->not_found = 1;
        return TRV_OK;
    }

    return trv_http_variable_unknown_header(
        r, v, (trv_str_t *) data, &r->upstream->headers_in.trailers.part,
        sizeof("upstream_trailer_") - 1);
}

// The cookie name is the variable name without its prefix: "upstream_cookie_sid" has 19 bytes, the
// prefix 16, so the last 3, "sid", are searched for in the chain of Set-Cookie lines. The value is
// not copied.
static trv_int_t
trv_http_upstream_cookie_variable(trv_http_request_t *r,
                                  trv_http_variable_value_t *v, uintptr_t data)
{
    trv_str_t *name = (trv_str_t *) data;
    trv_str_t cookie, s;

    if (r->upstream == NULL) {
        v->not_found = 1;
        return TRV_OK;
    }

    s.len = name->len - (sizeof("upstream_cookie_") - 1);
    s.data = name->data + sizeof("upstream_cookie_") - 1;

    if (trv_http_parse_set_cookie_lines(r, r->upstream->headers_in.set_cookie,
                                        &s, &cookie) == NULL) {
        v->not_found = 1;
        return TRV_OK;
    }

    v->len = cookie.len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = cookie.data;

    return TRV_OK;
}

/*
 * A backend module's request header list: the configured lines (a "Host"
 * line goes to *host_value instead), then the defaults they do not name,
 * compiled into length and copy codes; every name goes into the hash, so
 * that the client's header lines of those names are not passed.
 */
trv_int_t
trv_http_upstream_compile_headers(trv_conf_t *cf, trv_array_t *source,
                                  trv_http_complex_value_t **host_value,
                                  trv_http_upstream_headers_t *headers,
                                  trv_keyval_t *default_headers,
                                  trv_uint_t max_size, trv_uint_t bucket_size,
                                  char *name)
{
    u_char *p;
    size_t size;
    uintptr_t *code;
    trv_uint_t i;
    trv_array_t headers_names, headers_merged;
    trv_keyval_t *src, *s, *h;
    trv_hash_key_t *hk;
    trv_hash_init_t hash;
    trv_http_script_compile_t sc;
    trv_http_script_copy_code_t *copy;
    trv_http_compile_complex_value_t ccv;

    // A filled hash shows that this structure was already compiled or inherited, so the call can
    // be repeated without harm.
    if (headers->hash.buckets) {
        return TRV_OK;
    }

    if (trv_array_init(&headers_names, cf->temp_pool, 4,
                       sizeof(trv_hash_key_t)) != TRV_OK) {
        return TRV_ERROR;
    }

    if (trv_array_init(&headers_merged, cf->temp_pool, 4,
                       sizeof(trv_keyval_t)) != TRV_OK) {
        return TRV_ERROR;
    }

    // The elements are single bytes because the arrays hold code records of different sizes one
    // after another.
    headers->lengths = trv_array_create(cf->pool, 64, 1);
    if (headers->lengths == NULL) {
        return TRV_ERROR;
    }

    headers->values = trv_array_create(cf->pool, 512, 1);
    if (headers->values == NULL) {
        return TRV_ERROR;
    }

    if (source) {
        src = (trv_keyval_t *) source->elts;

        for (i = 0; i < source->nelts; i++) {
            // A Host line is compiled on its own and does not enter the merged list, so it yields
            // no code and no hash name here. If there are several, the last one stays in
            // *host_value.
            if (src[i].key.len == 4 &&
                trv_strncasecmp(src[i].key.data, (u_char *) "Host", 4) == 0) {
                *host_value = (trv_http_complex_value_t *) trv_pcalloc(
                    cf->pool, sizeof(trv_http_complex_value_t));
                if (*host_value == NULL) {
                    return TRV_ERROR;
                }

                trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

                ccv.cf = cf;
                ccv.value = &src[i].value;
                ccv.complex_value = *host_value;

                if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
                    return TRV_ERROR;
                }

                continue;
            }

            s = (trv_keyval_t *) trv_array_push(&headers_merged);
            if (s == NULL) {
                return TRV_ERROR;
            }

            *s = src[i];
        }
    }

    src = (trv_keyval_t *) headers_merged.elts;

    for (h = default_headers; h->key.len; h++) {
        for (i = 0; i < headers_merged.nelts; i++) {
            if (trv_strcasecmp(h->key.data, src[i].key.data) == 0) {
                goto next;
            }
        }

        s = (trv_keyval_t *) trv_array_push(&headers_merged);
        if (s == NULL) {
            return TRV_ERROR;
        }

        *s = *h;

        // The push may have moved the array, so the pointer used by the comparison above is read
        // again before the next default is checked.
        src = (trv_keyval_t *) headers_merged.elts;

    next:

        continue;
    }

    src = (trv_keyval_t *) headers_merged.elts;

    // For each header the length array gets the codes for the name's length, the value's length
    // and a null, and the values array gets the matching copy codes and a null. The reader can
    // thus tell where one header ends and the next begins, and both arrays must stay in step.
    for (i = 0; i < headers_merged.nelts; i++) {
        hk = (trv_hash_key_t *) trv_array_push(&headers_names);
        if (hk == NULL) {
            return TRV_ERROR;
        }

        hk->key = src[i].key;
        hk->key_hash = trv_hash_key_lc(src[i].key.data, src[i].key.len);
        hk->value = (void *) 1;

        // A header set to an empty value still has its name in the hash but gets no code. It is
        // therefore not sent, and the client's own line of that name is not passed either.
        if (src[i].value.len == 0) {
            continue;
        }

        // The record is filled right after it is reserved, because the next push to this array may
        // move it and make the pointer stale.
        copy = (trv_http_script_copy_code_t *) trv_array_push_n(
            headers->lengths, sizeof(trv_http_script_copy_code_t));
        if (copy == NULL) {
            return TRV_ERROR;
        }

        copy->code =
            (trv_http_script_code_pt) (void *) trv_http_script_copy_len_code;
        copy->len = src[i].key.len;

        // The name's bytes follow the record directly, and the size is rounded up so that the next
        // code is aligned. With 8-byte pointers, a 16-byte record and a 10-byte name take 26
        // bytes, rounded to 32.
        size = (sizeof(trv_http_script_copy_code_t) + src[i].key.len +
                sizeof(uintptr_t) - 1) &
               ~(sizeof(uintptr_t) - 1);

        copy = (trv_http_script_copy_code_t *) trv_array_push_n(headers->values,
                                                                size);
        if (copy == NULL) {
            return TRV_ERROR;
        }

        copy->code = trv_http_script_copy_code;
        copy->len = src[i].key.len;

        p = (u_char *) copy + sizeof(trv_http_script_copy_code_t);
        trv_memcpy(p, src[i].key.data, src[i].key.len);

        trv_memzero(&sc, sizeof(trv_http_script_compile_t));

        // The script compiler appends to the arrays already begun, through pointers to the array
        // pointers. It is not asked to close the scripts, which is why the nulls are added by hand
        // below.
        sc.cf = cf;
        sc.source = &src[i].value;
        sc.flushes = &headers->flushes;
        sc.lengths = &headers->lengths;
        sc.values = &headers->values;

        if (trv_http_script_compile(&sc) != TRV_OK) {
            return TRV_ERROR;
        }

        code =
            (uintptr_t *) trv_array_push_n(headers->lengths, sizeof(uintptr_t));
        if (code == NULL) {
            return TRV_ERROR;
        }

        *code = (uintptr_t) NULL;

        code =
            (uintptr_t *) trv_array_push_n(headers->values, sizeof(uintptr_t));
        if (code == NULL) {
            return TRV_ERROR;
        }

        *code = (uintptr_t) NULL;
    }

    // One more null ends the whole list of lengths: a reader that finds it where a header should
    // start knows that no header follows.
    code = (uintptr_t *) trv_array_push_n(headers->lengths, sizeof(uintptr_t));
    if (code == NULL) {
        return TRV_ERROR;
    }

    *code = (uintptr_t) NULL;

    hash.hash = &headers->hash;
    hash.key = trv_hash_key_lc;
    hash.max_size = max_size;
    hash.bucket_size = bucket_size;
    hash.name = name;
    hash.pool = cf->pool;
    hash.temp_pool = NULL;

    return trv_hash_init(&hash, (trv_hash_key_t *) headers_names.elts,
                         headers_names.nelts);
}

/* TLS to the backend: the settings every backend module shares */

trv_conf_bitmask_t trv_http_upstream_ssl_protocols[] = {
    {trv_string("SSLv2"), TRV_SSL_SSLv2},
    {trv_string("SSLv3"), TRV_SSL_SSLv3},
    {trv_string("TLSv1"), TRV_SSL_TLSv1},
    {trv_string("TLSv1.1"), TRV_SSL_TLSv1_1},
    {trv_string("TLSv1.2"), TRV_SSL_TLSv1_2},
    {trv_string("TLSv1.3"), TRV_SSL_TLSv1_3},
    {trv_null_string, 0}};

// The file is read while the configuration is parsed. An unset marker tells a first use from a
// repeated one, and a null result is a failure, not an empty list.
char *
trv_http_upstream_ssl_password_file(trv_conf_t *cf, trv_command_t *cmd,
                                    void *conf)
{
    trv_http_upstream_conf_t *ucf = (trv_http_upstream_conf_t *) conf;

    trv_str_t *value;

    (void) cmd;

    if (ucf->ssl_passwords != TRV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    ucf->ssl_passwords = trv_ssl_read_password_file(cf, &value[1]);

    if (ucf->ssl_passwords == NULL) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

// Takes either the single word "off" or a list in which max is required, while inactive and valid
// default to 10 and 60 seconds. As with the bind slot, null stands for an explicit "off" and
// differs from the unset marker, so it can override an inherited cache.
char *
trv_http_upstream_ssl_certificate_cache(trv_conf_t *cf, trv_command_t *cmd,
                                        void *conf)
{
    trv_http_upstream_conf_t *ucf = (trv_http_upstream_conf_t *) conf;

    time_t inactive, valid;
    trv_str_t *value, s;
    trv_int_t max;
    trv_uint_t i, off;

    if (ucf->ssl_certificate_cache != TRV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    max = 0;
    off = 0;
    inactive = 10;
    valid = 60;

    for (i = 1; i < cf->args->nelts; i++) {
        if (trv_strncmp(value[i].data, "max=", 4) == 0) {
            max = trv_atoi(value[i].data + 4, value[i].len - 4);
            // Zero is refused here, so a max of 0 after the loop can only mean that the parameter
            // was not given.
            if (max <= 0) {
                goto failed;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "inactive=", 9) == 0) {
            s.len = value[i].len - 9;
            s.data = value[i].data + 9;

            inactive = trv_parse_time(&s, 1);
            if (inactive == (time_t) TRV_ERROR) {
                goto failed;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "valid=", 6) == 0) {
            s.len = value[i].len - 6;
            s.data = value[i].data + 6;

            valid = trv_parse_time(&s, 1);
            if (valid == (time_t) TRV_ERROR) {
                goto failed;
            }

            continue;
        }

        // The word counts only as the sole argument; next to other parameters it is reported as
        // invalid.
        if (i == 1 && cf->args->nelts == 2 &&
            trv_strcmp(value[i].data, "off") == 0) {
            off = 1;
            continue;
        }

        goto failed;
    }

    if (off) {
        ucf->ssl_certificate_cache = NULL;
        return TRV_CONF_OK;
    }

    if (max == 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"%V\" must have the \"max\" parameter",
                           &cmd->name);
        return TRV_CONF_ERROR;
    }

    ucf->ssl_certificate_cache =
        trv_ssl_cache_init(cf->pool, (trv_uint_t) max, valid, inactive);
    if (ucf->ssl_certificate_cache == NULL) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;

failed:

    trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                       &value[i]);

    return TRV_CONF_ERROR;
}

/* configuration commands are checked by the TLS library when applied */
char *
trv_http_upstream_ssl_conf_command_check(trv_conf_t *cf, void *post, void *data)
{
    (void) cf;
    (void) post;
    (void) data;

    return TRV_CONF_OK;
}

// Decides whether a location shares its parent's TLS context, then fills in inherited and default
// settings. Only an empty trv_ssl_t is allocated here; trv_http_upstream_set_ssl turns it into a
// context later.
trv_int_t
trv_http_upstream_merge_ssl(trv_conf_t *cf, trv_http_upstream_conf_t *conf,
                            trv_http_upstream_conf_t *prev,
                            trv_http_upstream_ssl_settings_t *ssl,
                            trv_http_upstream_ssl_settings_t *pssl)
{
    // This test must come before the merges below, which replace the unset markers it looks for. A
    // new setting that is built into the context has to be added here, or a location that changes
    // it would go on using the parent's context.
    if (ssl->protocols == 0 && ssl->ciphers.data == NULL &&
        conf->ssl_certificate == TRV_CONF_UNSET_PTR &&
        conf->ssl_certificate_key == TRV_CONF_UNSET_PTR &&
        conf->ssl_passwords == TRV_CONF_UNSET_PTR &&
        conf->ssl_verify == TRV_CONF_UNSET &&
        ssl->verify_depth == TRV_CONF_UNSET_UINT &&
        ssl->trusted_certificate.data == NULL && ssl->crl.data == NULL &&
        conf->ssl_session_reuse == TRV_CONF_UNSET &&
        ssl->conf_commands == TRV_CONF_UNSET_PTR) {
        /* nothing of its own: share the parent's context */
        if (prev->ssl) {
            conf->ssl = prev->ssl;

        } else {
            conf->ssl = trv_pcalloc(cf->pool, sizeof(trv_ssl_t));
            if (conf->ssl == NULL) {
                return TRV_ERROR;
            }

            // The parent had no context record yet, so the new one is also given to it. Sibling
            // locations merged later then find it and share it, and the context is built once for
            // them all.
            prev->ssl = conf->ssl;
        }

    } else {
        conf->ssl = trv_pcalloc(cf->pool, sizeof(trv_ssl_t));
        if (conf->ssl == NULL) {
            return TRV_ERROR;
        }
    }

    trv_conf_merge_value(conf->ssl_session_reuse, prev->ssl_session_reuse, 1);

    // Without any setting the protocols are TLS 1.2 and 1.3. Verification of the backend's
    // certificate is off and session reuse is on unless configured otherwise.
    trv_conf_merge_bitmask_value(
        ssl->protocols, pssl->protocols,
        (TRV_CONF_BITMASK_SET | TRV_SSL_TLSv1_2 | TRV_SSL_TLSv1_3));

    trv_conf_merge_str_value(ssl->ciphers, pssl->ciphers, "DEFAULT");

    trv_conf_merge_ptr_value(conf->ssl_name, prev->ssl_name, NULL);
    trv_conf_merge_value(conf->ssl_server_name, prev->ssl_server_name, 0);
    trv_conf_merge_value(conf->ssl_verify, prev->ssl_verify, 0);
    trv_conf_merge_uint_value(ssl->verify_depth, pssl->verify_depth, 1);
    trv_conf_merge_str_value(ssl->trusted_certificate,
                             pssl->trusted_certificate, "");
    trv_conf_merge_str_value(ssl->crl, pssl->crl, "");

    trv_conf_merge_ptr_value(conf->ssl_certificate, prev->ssl_certificate,
                             NULL);
    trv_conf_merge_ptr_value(conf->ssl_certificate_key,
                             prev->ssl_certificate_key, NULL);
    trv_conf_merge_ptr_value(conf->ssl_certificate_cache,
                             prev->ssl_certificate_cache, NULL);
    trv_conf_merge_ptr_value(conf->ssl_passwords, prev->ssl_passwords, NULL);

    trv_conf_merge_ptr_value(ssl->conf_commands, pssl->conf_commands, NULL);

    return TRV_OK;
}

/* the client TLS context of a location, made once and then shared */
trv_int_t
trv_http_upstream_set_ssl(trv_conf_t *cf, trv_http_upstream_conf_t *ucf,
                          const char *module,
                          trv_http_upstream_ssl_settings_t *s)
{
    trv_ssl_t *ssl;
    trv_pool_cleanup_t *cln;

    // The record must have been allocated by trv_http_upstream_merge_ssl before this call, as it
    // is used without a test.
    ssl = (trv_ssl_t *) ucf->ssl;

    /*
     * A certificate with variables is loaded per connection, with this
     * location's pass phrases: they are kept for then, by every location
     * that shares the context too (the list read from the file lives only
     * as long as the configuration is being read).
     */
    if (ucf->ssl_certificate && ucf->ssl_certificate->value.len &&
        ucf->ssl_certificate_key &&
        (ucf->ssl_certificate->lengths || ucf->ssl_certificate_key->lengths)) {
        ucf->ssl_passwords = trv_ssl_preserve_passwords(cf, ucf->ssl_passwords);
        if (ucf->ssl_passwords == NULL) {
            return TRV_ERROR;
        }
    }

    // An existing context was built through another location that shares it. The pass phrases are
    // handled above this return, since they belong to each location and not to the context.
    if (ssl->ctx) {
        return TRV_OK;
    }

    ssl->log = cf->log;

    if (trv_ssl_create(ssl, s->protocols, NULL) != TRV_OK) {
        return TRV_ERROR;
    }

    // Until the handler is registered the context belongs to nobody, so a failure here has to free
    // it directly. Once it is registered, the pool frees the context, and the later error returns
    // need no cleanup of their own.
    cln = trv_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        trv_ssl_cleanup_ctx(ssl);
        return TRV_ERROR;
    }

    cln->handler = trv_ssl_cleanup_ctx;
    cln->data = ssl;

    if (trv_ssl_ciphers(cf, ssl, &s->ciphers, 0) != TRV_OK) {
        return TRV_ERROR;
    }

    if (ucf->ssl_certificate && ucf->ssl_certificate->value.len) {
        // The missing key is found while the configuration is read, and the message names the
        // directive with the calling module's prefix.
        if (ucf->ssl_certificate_key == NULL) {
            trv_log_error(TRV_LOG_EMERG, cf->log, 0,
                          "no \"%s_ssl_certificate_key\" is defined "
                          "for certificate \"%V\"",
                          module, &ucf->ssl_certificate->value);
            return TRV_ERROR;
        }

        /* with variables, loaded per connection (above) */
        if (ucf->ssl_certificate->lengths == NULL &&
            ucf->ssl_certificate_key->lengths == NULL) {
            if (trv_ssl_certificate(cf, ssl, &ucf->ssl_certificate->value,
                                    &ucf->ssl_certificate_key->value,
                                    ucf->ssl_passwords) != TRV_OK) {
                return TRV_ERROR;
            }
        }
    }

    // Verification needs a list of trusted certificates to check against, so turning it on without
    // one is a configuration error. The trust list, the depth and the revocation list are loaded
    // only when verification is on.
    if (ucf->ssl_verify) {
        if (s->trusted_certificate.len == 0) {
            trv_log_error(TRV_LOG_EMERG, cf->log, 0,
                          "no %s_ssl_trusted_certificate for %s_ssl_verify",
                          module, module);
            return TRV_ERROR;
        }

        if (trv_ssl_trusted_certificate(cf, ssl, &s->trusted_certificate,
                                        (trv_int_t) s->verify_depth) !=
            TRV_OK) {
            return TRV_ERROR;
        }

        if (trv_ssl_crl(cf, ssl, &s->crl) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    if (trv_ssl_client_session_cache(cf, ssl, ucf->ssl_session_reuse) !=
        TRV_OK) {
        return TRV_ERROR;
    }

    // Applied last, after the protocols, ciphers, certificates and session settings are in place,
    // so that these commands work on the finished context and can adjust it.
    if (trv_ssl_conf_commands(cf, ssl, s->conf_commands) != TRV_OK) {
        return TRV_ERROR;
    }

    return TRV_OK;
}
