/*
 * Turns a CONNECT request into an upstream exchange with no request and no response header of its
 * own, after which the framework relays raw bytes. tunnel_pass stores either a fixed upstream or
 * compiled codes for an address with variables, and installs the handler in its location. Per
 * request the handler creates the upstream object, evaluates a variable address into it, sets the
 * callbacks and starts the upstream through the body reader. The header callback then supplies a
 * ready status and asks for the upgrade. Settings left unset are filled in from the enclosing
 * level by the merge.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_upstream.h"

/*
 * Answers CONNECT by opening a TCP connection to the requested (or the
 * configured) address and relaying bytes both ways.  Nothing is sent to
 * the backend first: as soon as the connection is up a "200 OK" is made
 * up and the framework switches to its two-way relay.
 */

typedef struct {
    // The generic upstream settings; its own upstream member is set when the address has no
    // variables.
    trv_http_upstream_conf_t upstream;

    // Compiled codes of an address with variables, NULL otherwise. The handler takes a non-NULL
    // value as the sign that the address must be evaluated per request.
    trv_array_t *tunnel_lengths;
    trv_array_t *tunnel_values;
} trv_http_tunnel_loc_conf_t;

static trv_int_t trv_http_tunnel_handler(trv_http_request_t *r);
static trv_int_t trv_http_tunnel_create_request(trv_http_request_t *r);
static trv_int_t trv_http_tunnel_reinit_request(trv_http_request_t *r);
static trv_int_t trv_http_tunnel_process_header(trv_http_request_t *r);
static void trv_http_tunnel_abort_request(trv_http_request_t *r);
static void trv_http_tunnel_finalize_request(trv_http_request_t *r,
                                             trv_int_t rc);

static void *trv_http_tunnel_create_loc_conf(trv_conf_t *cf);
static char *trv_http_tunnel_merge_loc_conf(trv_conf_t *cf, void *parent,
                                            void *child);
static char *trv_http_tunnel_pass(trv_conf_t *cf, trv_command_t *cmd,
                                  void *conf);
static char *trv_http_tunnel_lowat_check(trv_conf_t *cf, void *post,
                                         void *data);

// Runs after the size slot has stored its value, so that the check can overwrite it.
static trv_conf_post_t trv_http_tunnel_lowat_post = {
    trv_http_tunnel_lowat_check};

// The choices end at connection errors and timeouts: the backend's bytes are not parsed, so there
// is no status to judge a server by.
static trv_conf_bitmask_t trv_http_tunnel_next_upstream_masks[] = {
    {trv_string("error"), TRV_HTTP_UPSTREAM_FT_ERROR},
    {trv_string("timeout"), TRV_HTTP_UPSTREAM_FT_TIMEOUT},
    {trv_string("off"), TRV_HTTP_UPSTREAM_FT_OFF},
    {trv_null_string, 0}};

// Offset of a field, nested ones included, for the generic slot setters that write straight into
// the location record.
#define TRV_TUNNEL_LOC(f) offsetof(trv_http_tunnel_loc_conf_t, f)
#define TRV_TUNNEL_HSL                                                         \
    (TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF)

// Apart from tunnel_pass, the directives go through shared setters and are accepted at main,
// server and location level, which is why the merge has to carry them down. tunnel_pass takes no
// argument or one and is also allowed inside an "if" in a location.
static trv_command_t trv_http_tunnel_commands[] = {

    {trv_string("tunnel_pass"),
     TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF | TRV_HTTP_LIF_CONF |
         TRV_CONF_NOARGS | TRV_CONF_TAKE1,
     trv_http_tunnel_pass, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("tunnel_bind"), TRV_TUNNEL_HSL | TRV_CONF_TAKE12,
     trv_http_upstream_bind_set_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_TUNNEL_LOC(upstream.local), NULL},

    {trv_string("tunnel_socket_keepalive"), TRV_TUNNEL_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_TUNNEL_LOC(upstream.socket_keepalive), NULL},

    {trv_string("tunnel_socket_rcvbuf"), TRV_TUNNEL_HSL | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_TUNNEL_LOC(upstream.socket_rcvbuf), NULL},

    {trv_string("tunnel_socket_sndbuf"), TRV_TUNNEL_HSL | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_TUNNEL_LOC(upstream.socket_sndbuf), NULL},

    {trv_string("tunnel_connect_timeout"), TRV_TUNNEL_HSL | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_TUNNEL_LOC(upstream.connect_timeout), NULL},

    {trv_string("tunnel_send_timeout"), TRV_TUNNEL_HSL | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_TUNNEL_LOC(upstream.send_timeout), NULL},

    {trv_string("tunnel_read_timeout"), TRV_TUNNEL_HSL | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_TUNNEL_LOC(upstream.read_timeout), NULL},

    {trv_string("tunnel_send_lowat"), TRV_TUNNEL_HSL | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_TUNNEL_LOC(upstream.send_lowat), &trv_http_tunnel_lowat_post},

    {trv_string("tunnel_buffer_size"), TRV_TUNNEL_HSL | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_TUNNEL_LOC(upstream.buffer_size), NULL},

    {trv_string("tunnel_next_upstream"), TRV_TUNNEL_HSL | TRV_CONF_1MORE,
     trv_conf_set_bitmask_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_TUNNEL_LOC(upstream.next_upstream),
     &trv_http_tunnel_next_upstream_masks},

    {trv_string("tunnel_next_upstream_tries"), TRV_TUNNEL_HSL | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_TUNNEL_LOC(upstream.next_upstream_tries), NULL},

    {trv_string("tunnel_next_upstream_timeout"),
     TRV_TUNNEL_HSL | TRV_CONF_TAKE1, trv_conf_set_msec_slot,
     TRV_HTTP_LOC_CONF_OFFSET, TRV_TUNNEL_LOC(upstream.next_upstream_timeout),
     NULL},

    trv_null_command};

static trv_http_module_t trv_http_tunnel_module_ctx = {
    NULL, /* preconfiguration */
    NULL, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_tunnel_create_loc_conf, /* create location configuration */
    trv_http_tunnel_merge_loc_conf   /* merge location configuration */
};

extern "C" {

trv_module_t trv_http_tunnel_module = {
    TRV_MODULE_V1,
    &trv_http_tunnel_module_ctx, /* module context */
    trv_http_tunnel_commands,    /* module directives */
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

// Unset markers let the merge tell "not given" from an explicit 0. Fields not listed rely on the
// zeroed memory: the address pointers start as NULL and the next_upstream mask as empty.
static void *
trv_http_tunnel_create_loc_conf(trv_conf_t *cf)
{
    trv_http_tunnel_loc_conf_t *conf;

    conf = (trv_http_tunnel_loc_conf_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_tunnel_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    conf->upstream.local = (trv_http_upstream_local_t *) TRV_CONF_UNSET_PTR;
    conf->upstream.socket_keepalive = TRV_CONF_UNSET;
    // The two socket buffer fields are signed while the marker is a size, hence the casts, which
    // the merge repeats when it compares.
    conf->upstream.socket_rcvbuf = (trv_int_t) TRV_CONF_UNSET_SIZE;
    conf->upstream.socket_sndbuf = (trv_int_t) TRV_CONF_UNSET_SIZE;
    conf->upstream.next_upstream_tries = TRV_CONF_UNSET_UINT;
    conf->upstream.connect_timeout = TRV_CONF_UNSET_MSEC;
    conf->upstream.send_timeout = TRV_CONF_UNSET_MSEC;
    conf->upstream.read_timeout = TRV_CONF_UNSET_MSEC;
    conf->upstream.next_upstream_timeout = TRV_CONF_UNSET_MSEC;
    conf->upstream.send_lowat = TRV_CONF_UNSET_SIZE;
    conf->upstream.buffer_size = TRV_CONF_UNSET_SIZE;

    conf->upstream.ignore_input = 1;
    trv_str_set(&conf->upstream.module, "tunnel");

    return conf;
}

// Takes each setting from this level, then from the parent, then from the default. The handler
// step at the end comes last because it depends on the address inherited just before it.
static char *
trv_http_tunnel_merge_loc_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_tunnel_loc_conf_t *prev = (trv_http_tunnel_loc_conf_t *) parent;
    trv_http_tunnel_loc_conf_t *conf = (trv_http_tunnel_loc_conf_t *) child;

    trv_http_core_loc_conf_t *clcf;

    trv_conf_merge_ptr_value(conf->upstream.local, prev->upstream.local, NULL);

    trv_conf_merge_value(conf->upstream.socket_keepalive,
                         prev->upstream.socket_keepalive, 0);

    // Written out by hand because the signed field has to be compared with the cast marker. An
    // unset value at both levels ends as 0.
    if (conf->upstream.socket_rcvbuf == (trv_int_t) TRV_CONF_UNSET_SIZE) {
        conf->upstream.socket_rcvbuf =
            prev->upstream.socket_rcvbuf == (trv_int_t) TRV_CONF_UNSET_SIZE
                ? 0
                : prev->upstream.socket_rcvbuf;
    }

    if (conf->upstream.socket_sndbuf == (trv_int_t) TRV_CONF_UNSET_SIZE) {
        conf->upstream.socket_sndbuf =
            prev->upstream.socket_sndbuf == (trv_int_t) TRV_CONF_UNSET_SIZE
                ? 0
                : prev->upstream.socket_sndbuf;
    }

    trv_conf_merge_uint_value(conf->upstream.next_upstream_tries,
                              prev->upstream.next_upstream_tries, 0);

    // The connect, send and read timeouts default to 60000 milliseconds, one minute.
    trv_conf_merge_msec_value(conf->upstream.connect_timeout,
                              prev->upstream.connect_timeout, 60000);

    trv_conf_merge_msec_value(conf->upstream.send_timeout,
                              prev->upstream.send_timeout, 60000);

    trv_conf_merge_msec_value(conf->upstream.read_timeout,
                              prev->upstream.read_timeout, 60000);

    trv_conf_merge_msec_value(conf->upstream.next_upstream_timeout,
                              prev->upstream.next_upstream_timeout, 0);

    trv_conf_merge_size_value(conf->upstream.send_lowat,
                              prev->upstream.send_lowat, 0);

    // One memory page unless configured, as the process finds it at run time.
    trv_conf_merge_size_value(conf->upstream.buffer_size,
                              prev->upstream.buffer_size,
                              (size_t) trv_pagesize);

    trv_conf_merge_bitmask_value(
        conf->upstream.next_upstream, prev->upstream.next_upstream,
        (TRV_CONF_BITMASK_SET | TRV_HTTP_UPSTREAM_FT_ERROR |
         TRV_HTTP_UPSTREAM_FT_TIMEOUT));

    // "off" wins over whatever is listed with it: "error off" ends as off alone, while the set bit
    // still shows that a value was given.
    if (conf->upstream.next_upstream & TRV_HTTP_UPSTREAM_FT_OFF) {
        conf->upstream.next_upstream =
            TRV_CONF_BITMASK_SET | TRV_HTTP_UPSTREAM_FT_OFF;
    }

    clcf = (trv_http_core_loc_conf_t *) trv_http_conf_get_module_loc_conf(
        cf, trv_http_core_module);

    // Blocks without a name of their own, such as "if", take over the parent's target; an ordinary
    // nested location does not. The three fields are copied together so that a fixed upstream and
    // compiled codes from different levels do not mix.
    if (clcf->noname && conf->upstream.upstream == NULL &&
        conf->tunnel_lengths == NULL) {
        conf->upstream.upstream = prev->upstream.upstream;
        conf->tunnel_lengths = prev->tunnel_lengths;
        conf->tunnel_values = prev->tunnel_values;
    }

    // A limit_except block has no handler of its own unless it was given one, so it gets the
    // tunnel once a target is known, whether set here or inherited above.
    if (clcf->lmt_excpt && clcf->handler == NULL &&
        (conf->upstream.upstream || conf->tunnel_lengths)) {
        clcf->handler = trv_http_tunnel_handler;
    }

    return TRV_CONF_OK;
}

// Records the target in one of two forms. Text with variables is compiled and resolved per
// request; fixed text is registered as an upstream now, so its errors show up while the
// configuration is read.
static char *
trv_http_tunnel_pass(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_tunnel_loc_conf_t *tlcf = (trv_http_tunnel_loc_conf_t *) conf;

    trv_str_t *value, url;
    trv_url_t u;
    trv_uint_t n;
    trv_http_core_loc_conf_t *clcf;
    trv_http_core_srv_conf_t *cscf;
    trv_http_script_compile_t sc;

    (void) cmd;

    // One of the two is set after a successful first use, so either one reveals a second directive
    // in the same block.
    if (tlcf->upstream.upstream || tlcf->tunnel_lengths) {
        return (char *) "is duplicate";
    }

    clcf = (trv_http_core_loc_conf_t *) trv_http_conf_get_module_loc_conf(
        cf, trv_http_core_module);
    cscf = (trv_http_core_srv_conf_t *) trv_http_conf_get_module_srv_conf(
        cf, trv_http_core_module);

    // The handler belongs to this location, but the permission is stored in the server record: a
    // single tunnel_pass sets it for the whole server block.
    clcf->handler = trv_http_tunnel_handler;
    cscf->allow_connect = 1;

    value = (trv_str_t *) cf->args->elts;

    // Two words are the directive and its address.
    if (cf->args->nelts == 2) {
        url = value[1];

    } else {
        // The default contains variables and therefore takes the compiled path below. With host
        // example.com and port 443 it yields "example.com:443".
        trv_str_set(&url, "$host:$request_port");
    }

    n = trv_http_script_variables_count(&url);

    if (n) {
        trv_memzero(&sc, sizeof(trv_http_script_compile_t));

        sc.cf = cf;
        sc.source = &url;
        sc.lengths = &tlcf->tunnel_lengths;
        sc.values = &tlcf->tunnel_values;
        sc.variables = n;
        // Completed code arrays end in a zero word, where the script run stops.
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        if (trv_http_script_compile(&sc) != TRV_OK) {
            return TRV_CONF_ERROR;
        }

        return TRV_CONF_OK;
    }

    trv_memzero(&u, sizeof(trv_url_t));

    // No default port is filled in, and name lookup is kept out of the parsing step.
    u.url = url;
    u.no_resolve = 1;

    tlcf->upstream.upstream = trv_http_upstream_add(cf, &u, 0);
    if (tlcf->upstream.upstream == NULL) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

// The slot has already parsed the size into the field that data points to. The value is reset to 0
// after the warning, so a configuration with this directive still loads but behaves as if it were
// absent.
static char *
trv_http_tunnel_lowat_check(trv_conf_t *cf, void *post, void *data)
{
    size_t *np = (size_t *) data;

    (void) post;

    trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                       "\"tunnel_send_lowat\" is not supported, ignored");

    *np = 0;

    return TRV_CONF_OK;
}

/* run time */

static trv_int_t
trv_http_tunnel_eval(trv_http_request_t *r, trv_http_tunnel_loc_conf_t *tlcf)
{
    // Needs compiled codes in the location and an upstream object already created for the request,
    // since the result is stored in that object.
    trv_str_t url;
    trv_url_t u;
    trv_http_upstream_t *upstream;

    // The expanded text comes from the request, so unlike a fixed address it can turn out to be
    // malformed at this point.
    if (trv_http_script_run(r, &url, tlcf->tunnel_lengths->elts, 0,
                            tlcf->tunnel_values->elts) == NULL) {
        return TRV_ERROR;
    }

    trv_memzero(&u, sizeof(trv_url_t));

    u.url = url;
    u.no_resolve = 1;

    if (trv_parse_url(r->pool, &u) != TRV_OK) {
        // Some failures come without a text, and those are not logged here. The caller answers 500
        // in both cases.
        if (u.err) {
            trv_log_error(TRV_LOG_INFO, r->connection->log, 0,
                          "%s in upstream \"%V\"", u.err, &u.url);
        }

        return TRV_ERROR;
    }

    upstream = r->upstream;

    // Zeroed memory matters: an absent socket address and a count of 0 mark a name that still has
    // to be looked up.
    upstream->resolved = (trv_http_upstream_resolved_t *) trv_pcalloc(
        r->pool, sizeof(trv_http_upstream_resolved_t));
    if (upstream->resolved == NULL) {
        return TRV_ERROR;
    }

    if (u.addrs) {
        upstream->resolved->sockaddr = u.addrs[0].sockaddr;
        upstream->resolved->socklen = u.addrs[0].socklen;
        upstream->resolved->name = u.addrs[0].name;
        upstream->resolved->naddrs = 1;
    }

    // The host and port are stored for literal addresses as well; no_port tells a port that was
    // left out from one that was given.
    upstream->resolved->host = u.host;
    upstream->resolved->port = u.port;
    upstream->resolved->no_port = u.no_port;

    return TRV_OK;
}

// The order counts: the upstream object must exist before the address is evaluated into it, and
// the callbacks must be in place before body reading starts, because that call can go straight on
// to the upstream.
static trv_int_t
trv_http_tunnel_handler(trv_http_request_t *r)
{
    trv_int_t rc;
    trv_http_upstream_t *u;
    trv_http_tunnel_loc_conf_t *tlcf;

    // Other methods get 405, even though the location has a handler.
    if (r->method != TRV_HTTP_CONNECT) {
        return TRV_HTTP_NOT_ALLOWED;
    }

    if (trv_http_upstream_create(r) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    tlcf = (trv_http_tunnel_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_tunnel_module);

    if (tlcf->tunnel_lengths) {
        if (trv_http_tunnel_eval(r, tlcf) != TRV_OK) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }
    }

    u = r->upstream;

    // The settings are shared by the requests of this location and are to be treated as read-only
    // here.
    u->conf = &tlcf->upstream;
    // The module's address serves as a unique tag by which output buffers are recognized as
    // belonging to it.
    u->output.tag = (trv_buf_tag_t) &trv_http_tunnel_module;

    u->create_request = trv_http_tunnel_create_request;
    u->reinit_request = trv_http_tunnel_reinit_request;
    u->process_header = trv_http_tunnel_process_header;
    u->abort_request = trv_http_tunnel_abort_request;
    u->finalize_request = trv_http_tunnel_finalize_request;

    // trv_http_upstream_init is the continuation, run once the body is read. An error status goes
    // back to the caller; any other result gives TRV_DONE, because the upstream code now drives
    // the request.
    rc = trv_http_read_client_request_body(r, trv_http_upstream_init);

    if (rc >= TRV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return TRV_DONE;
}

static trv_int_t
trv_http_tunnel_create_request(trv_http_request_t *r)
{
    /* nothing goes to the backend before the relay starts */
    r->upstream->request_bufs = NULL;

    return TRV_OK;
}

// Called before another server is tried. The header callback keeps no parsing state between
// attempts, so there is nothing to reset.
static trv_int_t
trv_http_tunnel_reinit_request(trv_http_request_t *r)
{
    (void) r;
    return TRV_OK;
}

// Succeeds without looking at the received buffer, so it does not depend on the backend having
// sent anything, and bytes already there are left for the relay.
static trv_int_t
trv_http_tunnel_process_header(trv_http_request_t *r)
{
    trv_http_upstream_t *u;

    u = r->upstream;

    u->headers_in.status_n = TRV_HTTP_OK;
    trv_str_set(&u->headers_in.status_line, "200 OK");

    // The state record describes the current attempt, so it gets the made-up status as well.
    u->state->status = TRV_HTTP_OK;

    // Relayed bytes have no message boundary at which a next request could start, so neither the
    // client nor the backend connection can be kept for reuse.
    r->keepalive = 0;
    u->keepalive = 0;
    // Asks the framework for the two-way relay; it has to be set before TRV_OK is returned.
    u->upgrade = 1;

    return TRV_OK;
}

// Nothing to undo: what this module allocates per request comes from the request pool.
static void
trv_http_tunnel_abort_request(trv_http_request_t *r)
{
    (void) r;
}

// Empty for the same reason; the pool releases the evaluated address together with the request.
static void
trv_http_tunnel_finalize_request(trv_http_request_t *r, trv_int_t rc)
{
    (void) r;
    (void) rc;
}
