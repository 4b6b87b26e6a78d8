/*
 * Replaces a connection's peer address, for one request, with one taken from a request header or
 * the PROXY protocol. Directives fill a per-location configuration, merging passes it down the
 * levels, and the module hooks itself into two request phases only if some merged level has an
 * address list. At run time the handler picks the source, lets trv_http_get_forwarded_addr()
 * decide against that list, and swaps the connection's fields after saving the old ones in a pool
 * cleanup record. That record is the shared state: it restores the connection, blocks a second
 * replacement and feeds the two variables.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_proxy_protocol.h"

/*
 * The client address a trusted proxy reports (X-Real-IP, X-Forwarded-For,
 * another header or the PROXY protocol) replaces the connection's address
 * for the rest of the request; the pool cleanup puts the old one back.
 */

#define TRV_HTTP_REALIP_XREALIP 0
#define TRV_HTTP_REALIP_XFWD 1
// The only type that reads hash and header; the other types find their source in fields the server
// has already filled in.
#define TRV_HTTP_REALIP_HEADER 2
#define TRV_HTTP_REALIP_PROXY 3

// Per-location settings. A NULL from means that no level down to this one listed an address, and
// the handler then leaves the request alone.
typedef struct {
    trv_array_t *from; /* trv_cidr_t */
    trv_uint_t type;
    // Hash of the lowercased header name, compared before the name itself.
    trv_uint_t hash;
    trv_str_t header;
    trv_flag_t recursive;
} trv_http_realip_loc_conf_t;

// The connection's own address, held while a replacement is in force. It lives in the data area of
// a request pool cleanup, so it lasts as long as that pool even when the request's module contexts
// are cleared.
typedef struct {
    trv_connection_t *connection;
    struct sockaddr *sockaddr;
    socklen_t socklen;
    trv_str_t addr_text;
} trv_http_realip_ctx_t;

static trv_int_t trv_http_realip_set_addr(trv_http_request_t *r,
                                          trv_addr_t *addr);
static void *trv_http_realip_create_loc_conf(trv_conf_t *cf);
static trv_int_t trv_http_realip_add_variables(trv_conf_t *cf);
static trv_int_t trv_http_realip_init(trv_conf_t *cf);

extern "C" {
trv_int_t trv_http_realip_handler(trv_http_request_t *r);
char *trv_http_realip_from(trv_conf_t *cf, trv_command_t *cmd, void *conf);
char *trv_http_realip(trv_conf_t *cf, trv_command_t *cmd, void *conf);
void trv_http_realip_cleanup(void *data);
trv_http_realip_ctx_t *trv_http_realip_get_module_ctx(trv_http_request_t *r);
trv_int_t trv_http_realip_remote_addr_variable(trv_http_request_t *r,
                                               trv_http_variable_value_t *v,
                                               uintptr_t data);
trv_int_t trv_http_realip_remote_port_variable(trv_http_request_t *r,
                                               trv_http_variable_value_t *v,
                                               uintptr_t data);
char *trv_http_realip_merge_loc_conf(trv_conf_t *cf, void *parent, void *child);
}

static trv_command_t trv_http_realip_commands[] = {

    {trv_string("set_real_ip_from"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_http_realip_from, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("real_ip_header"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_CONF_TAKE1,
     trv_http_realip, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("real_ip_recursive"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_realip_loc_conf_t, recursive), NULL},

    trv_null_command};

static trv_http_module_t trv_http_realip_module_ctx = {
    trv_http_realip_add_variables, /* preconfiguration */
    trv_http_realip_init,          /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_realip_create_loc_conf, /* create location configuration */
    trv_http_realip_merge_loc_conf   /* merge location configuration */
};

extern "C" {
trv_module_t trv_http_realip_module = {
    TRV_MODULE_V1,
    &trv_http_realip_module_ctx, /* module context */
    trv_http_realip_commands,    /* module directives */
    TRV_HTTP_MODULE,             /* module type */
    NULL,                        /* init master */
    NULL,                        /* init module */
    NULL,                        /* init process */
    NULL,                        /* init thread */
    NULL,                        /* exit thread */
    NULL,                        /* exit process */
    NULL,                        /* exit master */
    TRV_MODULE_V1_PADDING};
}

// Registered at preconfiguration whether or not any address is listed; without a replacement both
// handlers read the connection directly.
static trv_http_variable_t trv_http_realip_vars[] = {

    {trv_string("realip_remote_addr"), NULL,
     trv_http_realip_remote_addr_variable, 0, 0, 0},

    {trv_string("realip_remote_port"), NULL,
     trv_http_realip_remote_port_variable, 0, 0, 0},

    trv_http_null_variable};

// type needs the unset marker because zero is a real value, TRV_HTTP_REALIP_XREALIP: a zeroed
// field would look like an explicit choice, and real_ip_header would be rejected as a duplicate on
// first use.
static void *
trv_http_realip_create_loc_conf(trv_conf_t *cf)
{
    trv_http_realip_loc_conf_t *conf;

    conf = (trv_http_realip_loc_conf_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_realip_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    /* from, hash and header start empty */
    conf->type = TRV_CONF_UNSET_UINT;
    conf->recursive = TRV_CONF_UNSET;

    return conf;
}

extern "C" char *
trv_http_realip_merge_loc_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_realip_loc_conf_t *prev = (trv_http_realip_loc_conf_t *) parent;
    trv_http_realip_loc_conf_t *conf = (trv_http_realip_loc_conf_t *) child;

    // The list is inherited whole or not at all. A location with one set_real_ip_from of its own
    // uses just that entry and drops those of the enclosing level.
    if (conf->from == NULL) {
        conf->from = prev->from;
    }

    trv_conf_merge_uint_value(conf->type, prev->type, TRV_HTTP_REALIP_XREALIP);
    trv_conf_merge_value(conf->recursive, prev->recursive, 0);

    // Merged apart from type, so a location set to X-Forwarded-For may still inherit a header name
    // from above. That does no harm, since the name is read only for TRV_HTTP_REALIP_HEADER.
    if (conf->header.len == 0) {
        conf->hash = prev->hash;
        conf->header = prev->header;
    }

    // Marks the module as used once a merged level has a list. trv_http_realip_init() tests this
    // mark, so it depends on the merges having run first.
    if (conf->from &&
        trv_http_module_used(cf, &trv_http_realip_module) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

// Creates the list on first use, which keeps from NULL at levels without the directive; both the
// merge and the handler rely on that. The caller must fill the returned element.
static trv_cidr_t *
trv_http_realip_push(trv_conf_t *cf, trv_http_realip_loc_conf_t *rlcf)
{
    if (rlcf->from == NULL) {
        rlcf->from = trv_array_create(cf->pool, 2, sizeof(trv_cidr_t));
        if (rlcf->from == NULL) {
            return NULL;
        }
    }

    return (trv_cidr_t *) trv_array_push(rlcf->from);
}

// Accepts a CIDR or a host name and may be repeated, each use appending to the same list. The text
// is tried as a CIDR first, and only a TRV_ERROR from that leads to name resolution.
extern "C" char *
trv_http_realip_from(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_realip_loc_conf_t *rlcf = (trv_http_realip_loc_conf_t *) conf;

    trv_int_t rc;
    trv_str_t *value;
    trv_url_t u;
    trv_uint_t i;
    trv_cidr_t c, *cidr;
    struct sockaddr_in *sin;
    struct sockaddr_in6 *sin6;

    (void) cmd;

    value = (trv_str_t *) cf->args->elts;

    rc = trv_ptocidr(&value[1], &c);

    if (rc != TRV_ERROR) {
        // TRV_DONE draws a warning only; the entry is still added below.
        if (rc == TRV_DONE) {
            trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                               "low address bits of %V are meaningless",
                               &value[1]);
        }

        cidr = trv_http_realip_push(cf, rlcf);
        if (cidr == NULL) {
            return (char *) TRV_CONF_ERROR;
        }

        *cidr = c;

        return TRV_CONF_OK;
    }

    /* a host name: each of its addresses is trusted on its own */

    trv_memzero(&u, sizeof(trv_url_t));
    u.host = value[1];

    if (trv_inet_resolve_host(cf->pool, &u) != TRV_OK) {
        if (u.err) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "%s in set_real_ip_from \"%V\"", u.err, &u.host);
        }

        return (char *) TRV_CONF_ERROR;
    }

    // A name that resolves to two IPv4 addresses and one IPv6 address adds three entries.
    // Resolution happens here, while the configuration is read, so later DNS changes have no
    // effect on the list.
    for (i = 0; i < u.naddrs; i++) {
        cidr = trv_http_realip_push(cf, rlcf);
        if (cidr == NULL) {
            return (char *) TRV_CONF_ERROR;
        }

        trv_memzero(cidr, sizeof(trv_cidr_t));
        cidr->family = u.addrs[i].sockaddr->sa_family;

        if (cidr->family == AF_INET6) {
            sin6 = (struct sockaddr_in6 *) u.addrs[i].sockaddr;
            cidr->u.in6.addr = sin6->sin6_addr;
            // A mask of all ones, 128 bits here and 32 bits for IPv4 below, makes the entry match
            // exactly one address.
            trv_memset(cidr->u.in6.mask.s6_addr, 0xff, 16);
            continue;
        }

        sin = (struct sockaddr_in *) u.addrs[i].sockaddr;
        cidr->u.in.addr = sin->sin_addr.s_addr;
        cidr->u.in.mask = 0xffffffff;
    }

    return TRV_CONF_OK;
}

extern "C" char *
trv_http_realip(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_realip_loc_conf_t *rlcf = (trv_http_realip_loc_conf_t *) conf;

    trv_str_t *value;

    (void) cmd;

    // type doubles as the sign that the directive was already seen at this level. An outer level
    // has its own structure, so overriding it further in is not a duplicate.
    if (rlcf->type != TRV_CONF_UNSET_UINT) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    // These comparisons are case-sensitive. "x-real-ip" matches none of them and falls through to
    // the generic header lookup, which ignores case.
    if (trv_strcmp(value[1].data, "X-Real-IP") == 0) {
        rlcf->type = TRV_HTTP_REALIP_XREALIP;
        return TRV_CONF_OK;
    }

    if (trv_strcmp(value[1].data, "X-Forwarded-For") == 0) {
        rlcf->type = TRV_HTTP_REALIP_XFWD;
        return TRV_CONF_OK;
    }

    if (trv_strcmp(value[1].data, "proxy_protocol") == 0) {
        rlcf->type = TRV_HTTP_REALIP_PROXY;
        return TRV_CONF_OK;
    }

    rlcf->type = TRV_HTTP_REALIP_HEADER;
    // Source and destination are the same buffer, so this also lowercases the name in place.
    // header then holds the lowercase form that trv_http_realip_find_header() compares with
    // lowcase_key.
    rlcf->hash = trv_hash_strlow(value[1].data, value[1].data, value[1].len);
    rlcf->header = value[1];

    return TRV_CONF_OK;
}

// Walks the request's header list part by part and returns the first match, so when a header is
// repeated the later ones are ignored. NULL means the request does not carry it.
static trv_table_elt_t *
trv_http_realip_find_header(trv_http_request_t *r,
                            trv_http_realip_loc_conf_t *rlcf)
{
    trv_uint_t i;
    trv_list_part_t *part;
    trv_table_elt_t *h;

    for (part = &r->headers_in.headers.part; part; part = part->next) {
        h = (trv_table_elt_t *) part->elts;

        for (i = 0; i < part->nelts; i++) {
            // The hash rejects most headers cheaply, but equal hashes do not prove equal names.
            // The length test must come before trv_strncmp(), which would otherwise accept a
            // longer name that merely starts with the configured one.
            if (h[i].hash == rlcf->hash && h[i].key.len == rlcf->header.len &&
                trv_strncmp(h[i].lowcase_key, rlcf->header.data,
                            rlcf->header.len) == 0) {
                return &h[i];
            }
        }
    }

    return NULL;
}

/* the client address from the configured source, when it is trusted */
static __attribute__((noinline)) trv_int_t
trv_http_realip_replace_addr(trv_http_request_t *r,
                             trv_http_realip_loc_conf_t *rlcf)
{
    trv_str_t *value;
    trv_addr_t addr;
    trv_table_elt_t *h, *xfwd;
    trv_connection_t *c;

    // At most one replacement per request, although the handler is installed in two phases. A
    // second pass would save the already replaced address as if it were the connection's own, and
    // the variables would then report the wrong one.
    if (trv_http_realip_get_module_ctx(r)) {
        return TRV_DECLINED;
    }

    c = r->connection;
    // One of these two is set by the switch: xfwd for X-Forwarded-For, value for every other
    // source. The other stays NULL in the call below.
    xfwd = NULL;
    value = NULL;

    switch (rlcf->type) {

    case TRV_HTTP_REALIP_XREALIP:
        if (r->headers_in.x_real_ip == NULL) {
            return TRV_DECLINED;
        }
        value = &r->headers_in.x_real_ip->value;
        break;

    case TRV_HTTP_REALIP_XFWD:
        xfwd = r->headers_in.x_forwarded_for;
        if (xfwd == NULL) {
            return TRV_DECLINED;
        }
        break;

    case TRV_HTTP_REALIP_PROXY:
        if (c->proxy_protocol == NULL) {
            return TRV_DECLINED;
        }
        value = &c->proxy_protocol->src_addr;
        break;

    default: /* TRV_HTTP_REALIP_HEADER */
        h = trv_http_realip_find_header(r, rlcf);
        if (h == NULL) {
            return TRV_DECLINED;
        }
        value = &h->value;
        break;
    }

    // Starts as the current peer address and is updated by the call below. TRV_DECLINED from that
    // call leaves the connection untouched.
    addr.sockaddr = c->sockaddr;
    addr.socklen = c->socklen;

    if (trv_http_get_forwarded_addr(r, &addr, xfwd, value, rlcf->from,
                                    rlcf->recursive) == TRV_DECLINED) {
        return TRV_DECLINED;
    }

    // The PROXY protocol delivers address and port separately; src_addr above gave only the
    // address, so the port is written into the result here.
    if (rlcf->type == TRV_HTTP_REALIP_PROXY) {
        trv_inet_set_port(addr.sockaddr, c->proxy_protocol->src_port);
    }

    return trv_http_realip_set_addr(r, &addr);
}

// Runs in both the post-read and the preaccess phase and looks up the location configuration each
// time, so a request passed over in the first phase can still be handled under the settings in
// force at the second.
extern "C" trv_int_t
trv_http_realip_handler(trv_http_request_t *r)
{
    trv_http_realip_loc_conf_t *rlcf;

    rlcf = (trv_http_realip_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_realip_module);

    if (rlcf->from == NULL) {
        return TRV_DECLINED;
    }

    return trv_http_realip_replace_addr(r, rlcf);
}

// Does everything that can fail before touching the connection, so an error return leaves its
// address as it was. Success is reported as TRV_DECLINED, which lets the phase go on to its next
// handler.
static trv_int_t
trv_http_realip_set_addr(trv_http_request_t *r, trv_addr_t *addr)
{
    size_t len;
    u_char *p;
    u_char text[TRV_SOCKADDR_STRLEN];
    trv_connection_t *c;
    trv_pool_cleanup_t *cln;
    trv_http_realip_ctx_t *ctx;

    cln = trv_pool_cleanup_add(r->pool, sizeof(trv_http_realip_ctx_t));
    if (cln == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx = (trv_http_realip_ctx_t *) cln->data;

    c = r->connection;

    len = trv_sock_ntop(addr->sockaddr, addr->socklen, text,
                        TRV_SOCKADDR_STRLEN, 0);
    if (len == 0) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    /*
     * The text lives as long as the replacement: the request's pool, whose
     * cleanup puts the connection's own address back before that memory
     * goes.  In the connection's pool every request of a kept-alive
     * connection would add its copy for as long as the connection lives.
     */
    p = (u_char *) trv_pnalloc(r->pool, len);
    if (p == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    trv_memcpy(p, text, len);

    // The old values must be saved before the assignments to c below overwrite them.
    ctx->connection = c;
    ctx->sockaddr = c->sockaddr;
    ctx->socklen = c->socklen;
    ctx->addr_text = c->addr_text;

    // Set only once ctx is filled in. The handler pointer also serves as the tag by which
    // trv_http_realip_get_module_ctx() recognises this record in the pool's cleanup list.
    cln->handler = trv_http_realip_cleanup;
    trv_http_set_ctx(r, ctx, trv_http_realip_module);

    // Only the fields are copied, since addr itself is a local variable of the caller.
    c->sockaddr = addr->sockaddr;
    c->socklen = addr->socklen;
    c->addr_text.len = len;
    c->addr_text.data = p;

    return TRV_DECLINED;
}

// Runs with the request pool's cleanups. It writes through the saved connection pointer, so the
// connection has to outlive the request's pool.
extern "C" void
trv_http_realip_cleanup(void *data)
{
    trv_http_realip_ctx_t *ctx = (trv_http_realip_ctx_t *) data;

    trv_connection_t *c;

    c = ctx->connection;

    c->sockaddr = ctx->sockaddr;
    c->socklen = ctx->socklen;
    c->addr_text = ctx->addr_text;
}

// Returns the saved address record, or NULL if this request has had no replacement. A record found
// through the cleanup list is not stored back as the module context, so each such call searches
// again.
extern "C" trv_http_realip_ctx_t *
trv_http_realip_get_module_ctx(trv_http_request_t *r)
{
    trv_pool_cleanup_t *cln;
    trv_http_realip_ctx_t *ctx;

    ctx = (trv_http_realip_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_realip_module);

    // Limits the list walk to requests whose contexts may have been cleared; for others a NULL
    // context already means no replacement.
    if (ctx == NULL && (r->internal || r->filter_finalize)) {

        /* an internal redirect cleared the module contexts, not the pool */

        for (cln = r->pool->cleanup; cln; cln = cln->next) {
            if (cln->handler == trv_http_realip_cleanup) {
                ctx = (trv_http_realip_ctx_t *) cln->data;
                break;
            }
        }
    }

    return ctx;
}

static trv_int_t
trv_http_realip_add_variables(trv_conf_t *cf)
{
    trv_http_variable_t *var, *v;

    // The table ends at the null entry, whose name has zero length.
    for (v = trv_http_realip_vars; v->name.len; v++) {
        var = trv_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return TRV_ERROR;
        }

        // trv_http_add_variable() is given just the name and flags, so the handler and its data
        // are copied into the returned entry here.
        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return TRV_OK;
}

// Installs the same handler in two phases. Once installed it runs for locations without a list
// too, and its check of from makes it return at once there.
static trv_int_t
trv_http_realip_init(trv_conf_t *cf)
{
    trv_http_handler_pt *h;
    trv_http_core_main_conf_t *cmcf;

    if (!trv_http_module_is_used(cf, &trv_http_realip_module)) {
        /* no level trusts an address: requests skip the module */
        return TRV_OK;
    }

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    h = (trv_http_handler_pt *) trv_array_push(
        &cmcf->phases[TRV_HTTP_POST_READ_PHASE].handlers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    *h = trv_http_realip_handler;

    h = (trv_http_handler_pt *) trv_array_push(
        &cmcf->phases[TRV_HTTP_PREACCESS_PHASE].handlers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    *h = trv_http_realip_handler;

    return TRV_OK;
}

// Gives the connection's own address: the saved one after a replacement, the current one
// otherwise. The result is therefore the same before and after the swap, which fits leaving
// no_cacheable at 0. The text is referenced, not copied.
extern "C" trv_int_t
trv_http_realip_remote_addr_variable(trv_http_request_t *r,
                                     trv_http_variable_value_t *v,
                                     uintptr_t data)
{
    trv_str_t *addr_text;
    trv_http_realip_ctx_t *ctx;

    (void) data;

    ctx = trv_http_realip_get_module_ctx(r);

    addr_text = ctx ? &ctx->addr_text : &r->connection->addr_text;

    v->len = addr_text->len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = addr_text->data;

    return TRV_OK;
}

// Same choice of source as the address variable, but the number has to be formatted into request
// memory. A port outside 1 to 65535 yields a valid, empty value rather than "not found".
extern "C" trv_int_t
trv_http_realip_remote_port_variable(trv_http_request_t *r,
                                     trv_http_variable_value_t *v,
                                     uintptr_t data)
{
    trv_uint_t port;
    struct sockaddr *sa;
    trv_http_realip_ctx_t *ctx;

    (void) data;

    ctx = trv_http_realip_get_module_ctx(r);

    sa = ctx ? ctx->sockaddr : r->connection->sockaddr;

    v->len = 0;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    // Five bytes, enough for the largest port and without room for a terminator.
    v->data = (u_char *) trv_pnalloc(r->pool, sizeof("65535") - 1);
    if (v->data == NULL) {
        return TRV_ERROR;
    }

    port = trv_inet_get_port(sa);

    // The range test also keeps the text within the five bytes. Port 8080 writes four characters,
    // and the end pointer minus v->data gives a length of 4.
    if (port > 0 && port < 65536) {
        v->len = trv_sprintf(v->data, "%ui", port) - v->data;
    }

    return TRV_OK;
}
