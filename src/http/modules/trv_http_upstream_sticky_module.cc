/*
 * Wraps the balancer of a block in steps: the directive handler saves and replaces init_upstream,
 * that hook replaces peer.init, and for a request init_peer swaps in peer callbacks that end up
 * calling the saved ones. get_peer offers the route as a hint and, in cookie mode, writes
 * Set-Cookie; free_peer or notify_peer stores the session in learn mode. Sessions live in shared
 * memory, each linked into two trees, one searched by MD5 and one ordered by last use, and once
 * the zone is set up both are used under the slab pool mutex. Old sessions go by a per-process
 * timer or when an allocation fails.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_timer.h"
#include "trv_http.h"
#include "trv_http_upstream_balancer.h"
#include "trv_process_cycle.h"
#include "tarvo.h"

/*
 * Binding clients to the servers of a block.  The route a request should
 * follow comes from a cookie the server set before (cookie), from
 * variables (route), or from a session the server learnt from an earlier
 * response (learn, kept in a shared zone); it is passed to the wrapped
 * balancer as a hint, which that balancer honours while the peer is
 * usable and ignores otherwise.
 */

#define TRV_HTTP_STICKY_EXPIRES_MAX 2145916555

// Root data of a zone, kept inside the shared memory itself. The sentinels sit next to their trees
// because node links point at them, so all processes must see them at the same place.
typedef struct {
    trv_rbtree_t rbtree;
    trv_rbtree_node_t sentinel;
    // Ordered by the time of last use, so its leftmost node is the next session to expire.
    trv_rbtree_t exp_rbtree;
    trv_rbtree_node_t exp_sentinel;
} trv_http_upstream_sticky_sess_shared_t;

// One learnt session, allocated from the slab pool. A node is in both trees or in neither:
// insertion and removal handle the two links under one hold of the mutex.
typedef struct {
    // Must stay the first member: the lookup and insert functions cast a tree node straight to
    // this type.
    trv_rbtree_node_t rbnode;
    // Link in the expiry tree. It is not at offset zero, so the way back to the session goes
    // through trv_http_upstream_sticky_enode().
    trv_rbtree_node_t enode;
    // MD5 of the session identifier. The identifier itself is not stored, which keeps nodes the
    // same size however long it is.
    u_char u[16];
    // Time of last use in milliseconds, not a deadline, so a changed timeout applies to sessions
    // already stored.
    trv_msec_t last;
    // Length of the route in sid. Being one byte, it limits TRV_HTTP_UPSTREAM_SID_LEN to 255.
    u_char sid_len;
    u_char sid[TRV_HTTP_UPSTREAM_SID_LEN];
} trv_http_upstream_sticky_sess_node_t;

// A process's handle on a zone. The structure comes from the configuration pool while sh and
// shpool point into shared memory, so the timer event is private to each process and the trees are
// not.
typedef struct {
    trv_http_upstream_sticky_sess_shared_t *sh;
    trv_slab_pool_t *shpool;
    // The block that owns the zone, used in messages and to refuse handing the sessions to another
    // block on a reload.
    trv_str_t host;
    trv_msec_t timeout;
    trv_event_t event;
} trv_http_upstream_sticky_sess_t;

// Settings of one block. The mode is not stored as such: a non-empty cookie_name means cookie, a
// non-NULL shm_zone means learn, and neither means route.
typedef struct {
    // Also serves as the mark that the directive has been seen, as it is set only when parsing
    // succeeds.
    trv_http_upstream_init_pt original_init_upstream;
    trv_http_upstream_init_peer_pt original_init_peer;

    // Indexes in the order of configuration; the first variable with a non-empty value wins.
    trv_array_t *lookup_vars; /* trv_int_t */
    trv_array_t *create_vars; /* trv_int_t */
    trv_shm_zone_t *shm_zone;

    trv_str_t cookie_name;
    trv_http_complex_value_t *cookie_domain;
    // Holds the whole attribute, "; path=" included, so that it can be copied into the cookie as
    // it is.
    trv_str_t cookie_path;
    // Seconds; -1 means that no expiry was asked for, while 0 is a real value that is sent.
    time_t cookie_expires;
    trv_http_complex_value_t *cookie_samesite;

    unsigned cookie_httponly : 1;
    unsigned cookie_secure : 1;
    // Learn when the response header arrives instead of when the peer is released.
    unsigned learn_after_headers : 1;
} trv_http_upstream_sticky_srv_conf_t;

// State of one request, allocated from its pool and kept across retries. It takes the place of the
// balancer's own peer data, so original_data has to be passed to each saved callback.
typedef struct {
    void *original_data;
    trv_http_request_t *request;
    trv_http_upstream_sticky_srv_conf_t *conf;
    // What the client came with: the route itself in cookie and route modes, a session identifier
    // in learn mode.
    trv_str_t id;
    // Route offered to the balancer. pc->hint points at this field, so it has to live as long as
    // the peer is being chosen.
    trv_str_t hint;
    // The Set-Cookie header already added for this request, or NULL before the first one.
    trv_table_elt_t *cookie;

    trv_event_get_peer_pt original_get_peer;
    trv_event_free_peer_pt original_free_peer;
    trv_event_set_peer_session_pt original_set_session;
    trv_event_save_peer_session_pt original_save_session;
    trv_event_notify_peer_pt original_notify;
} trv_http_upstream_sticky_peer_data_t;

static void *trv_http_upstream_sticky_create_conf(trv_conf_t *cf);
static char *trv_http_upstream_sticky(trv_conf_t *cf, trv_command_t *cmd,
                                      void *conf);

// At least two arguments are demanded, so the handlers may read value[1] and value[2] without
// checking the count.
static trv_command_t trv_http_upstream_sticky_commands[] = {

    {trv_string("sticky"), TRV_HTTP_UPS_CONF | TRV_CONF_2MORE,
     trv_http_upstream_sticky, TRV_HTTP_SRV_CONF_OFFSET, 0, NULL},

    trv_null_command};

static trv_http_module_t trv_http_upstream_sticky_module_ctx = {
    NULL, /* preconfiguration */
    NULL, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    trv_http_upstream_sticky_create_conf, /* create server configuration */
    NULL,                                 /* merge server configuration */

    NULL, /* create location configuration */
    NULL  /* merge location configuration */
};

extern "C" {

trv_int_t trv_http_upstream_sticky_init_worker(trv_cycle_t *cycle);

trv_module_t trv_http_upstream_sticky_module = {
    TRV_MODULE_V1,
    &trv_http_upstream_sticky_module_ctx, /* module context */
    trv_http_upstream_sticky_commands,    /* module directives */
    TRV_HTTP_MODULE,                      /* module type */
    NULL,                                 /* init master */
    NULL,                                 /* init module */
    trv_http_upstream_sticky_init_worker, /* init process */
    NULL,                                 /* init thread */
    NULL,                                 /* exit thread */
    NULL,                                 /* exit process */
    NULL,                                 /* exit master */
    TRV_MODULE_V1_PADDING};

trv_int_t
trv_http_upstream_sticky_init_upstream(trv_conf_t *cf,
                                       trv_http_upstream_srv_conf_t *us);
trv_int_t trv_http_upstream_sticky_init_peer(trv_http_request_t *r,
                                             trv_http_upstream_srv_conf_t *us);
trv_int_t trv_http_upstream_sticky_get_peer(trv_peer_connection_t *pc,
                                            void *data);
void trv_http_upstream_sticky_free_peer(trv_peer_connection_t *pc, void *data,
                                        trv_uint_t state);
void trv_http_upstream_sticky_notify_peer(trv_peer_connection_t *pc, void *data,
                                          trv_uint_t type);
trv_int_t trv_http_upstream_sticky_sess_init_zone(trv_shm_zone_t *shm_zone,
                                                  void *data);
trv_msec_int_t
trv_http_upstream_sticky_sess_expire(trv_http_upstream_sticky_sess_t *sess,
                                     trv_uint_t force);
void trv_http_upstream_sticky_sess_timer_handler(trv_event_t *ev);
void
trv_http_upstream_sticky_learn_peer(trv_http_upstream_sticky_peer_data_t *sp,
                                    trv_peer_connection_t *pc);
}

static trv_int_t trv_http_upstream_sticky_set_session(trv_peer_connection_t *pc,
                                                      void *data);
static void trv_http_upstream_sticky_save_session(trv_peer_connection_t *pc,
                                                  void *data);

/* configuration */

static void *
trv_http_upstream_sticky_create_conf(trv_conf_t *cf)
{
    trv_http_upstream_sticky_srv_conf_t *conf;

    // Zeroed memory matters here: NULL lists, a NULL zone, an empty cookie name and cleared flags
    // all mean "not configured" to the code below.
    conf = (trv_http_upstream_sticky_srv_conf_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_upstream_sticky_srv_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    // Zero is a valid lifetime, so the unset state needs a value of its own.
    conf->cookie_expires = -1;

    return conf;
}

// Appends the index of a variable to a list, which is created on first use. The name is given
// without its "$". A failed index lookup leaves an error value in the list, which is harmless as
// the caller then fails the configuration.
static trv_int_t
trv_http_upstream_sticky_add_var(trv_conf_t *cf, trv_array_t **vars,
                                 trv_str_t *name)
{
    trv_int_t *index;

    if (*vars == NULL) {
        *vars = trv_array_create(cf->pool, 2, sizeof(trv_int_t));
        if (*vars == NULL) {
            return TRV_ERROR;
        }
    }

    index = (trv_int_t *) trv_array_push(*vars);
    if (index == NULL) {
        return TRV_ERROR;
    }

    *index = trv_http_get_variable_index(cf, name);

    return *index == TRV_ERROR ? TRV_ERROR : TRV_OK;
}

// Compiles a value that may hold variables, to be evaluated later for each request. NULL stands
// for both lack of memory and a bad expression.
static trv_http_complex_value_t *
trv_http_upstream_sticky_compile(trv_conf_t *cf, trv_str_t *value)
{
    trv_http_complex_value_t *cv;
    trv_http_compile_complex_value_t ccv;

    cv = (trv_http_complex_value_t *) trv_palloc(
        cf->pool, sizeof(trv_http_complex_value_t));
    if (cv == NULL) {
        return NULL;
    }

    // Options that are not set below must read as zero, as the structure is on the stack.
    trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = value;
    ccv.complex_value = cv;

    if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
        return NULL;
    }

    return cv;
}

// Compares without regard to case but with the exact length, so "Lax" passes while "la" and "laxx"
// do not.
static bool
trv_http_upstream_sticky_samesite_known(trv_str_t *v)
{
    static const char *const known[] = {"strict", "lax", "none"};

    for (const char *k : known) {
        size_t len = trv_strlen(k);

        if (v->len == len && trv_strncasecmp(v->data, (u_char *) k, len) == 0) {
            return true;
        }
    }

    return false;
}

/* the value after "name=", or false when the word is another */
static bool
trv_http_upstream_sticky_param(trv_str_t *word, const char *name,
                               trv_str_t *out)
{
    size_t len = trv_strlen(name);

    if (word->len < len || trv_strncmp(word->data, name, len) != 0) {
        return false;
    }

    // Points into the configuration word, nothing is copied. For "path=/app" and the name "path="
    // the result is "/app"; for a bare "path=" it is empty, which callers must handle.
    out->data = word->data + len;
    out->len = word->len - len;

    return true;
}

// Parses "sticky cookie name [parameters]". The cookie becomes an ordinary lookup variable, so at
// request time this mode finds its route the same way as the route mode does.
static char *
trv_http_upstream_sticky_cookie(trv_conf_t *cf,
                                trv_http_upstream_sticky_srv_conf_t *scf)
{
    u_char *p;
    trv_str_t *value, s, name;
    trv_uint_t i;
    bool have_path = false;

    value = (trv_str_t *) cf->args->elts;

    scf->cookie_name = value[2];

    // An empty name would also read as "not cookie mode" in get_peer.
    if (scf->cookie_name.len == 0) {
        return (char *) "empty cookie name";
    }

    // The variable is named after the cookie: for a cookie "srv" this builds "cookie_srv", 7 + 3 =
    // 10 bytes. No terminating zero is written, so the length must always go with the data.
    name.len = sizeof("cookie_") - 1 + scf->cookie_name.len;
    name.data = (u_char *) trv_pnalloc(cf->pool, name.len);
    if (name.data == NULL) {
        return TRV_CONF_ERROR;
    }

    p = trv_cpymem(name.data, "cookie_", sizeof("cookie_") - 1);
    trv_memcpy(p, scf->cookie_name.data, scf->cookie_name.len);

    if (trv_http_upstream_sticky_add_var(cf, &scf->lookup_vars, &name) !=
        TRV_OK) {
        return TRV_CONF_ERROR;
    }

    for (i = 3; i < cf->args->nelts; i++) {

        if (trv_http_upstream_sticky_param(&value[i], "domain=", &s)) {
            if (scf->cookie_domain) {
                return (char *) "parameter \"domain\" is duplicate";
            }

            if (s.len == 0) {
                return (char *) "no value for \"domain\"";
            }

            scf->cookie_domain = trv_http_upstream_sticky_compile(cf, &s);
            if (scf->cookie_domain == NULL) {
                return TRV_CONF_ERROR;
            }

            continue;
        }

        if (trv_http_upstream_sticky_param(&value[i], "path=", &s)) {
            // A flag local to the parser; the other parameters can tell a duplicate from the
            // stored field itself.
            if (have_path) {
                return (char *) "parameter \"path\" is duplicate";
            }

            if (s.len == 0) {
                return (char *) "no value for \"path\"";
            }

            have_path = true;

            // With "path=/" this is 7 + 1 = 8 bytes, "; path=/".
            scf->cookie_path.len = sizeof("; path=") - 1 + s.len;
            scf->cookie_path.data =
                (u_char *) trv_pnalloc(cf->pool, scf->cookie_path.len);
            if (scf->cookie_path.data == NULL) {
                return TRV_CONF_ERROR;
            }

            p = trv_cpymem(scf->cookie_path.data,
                           "; path=", sizeof("; path=") - 1);
            trv_memcpy(p, s.data, s.len);

            continue;
        }

        if (trv_http_upstream_sticky_param(&value[i], "expires=", &s)) {
            // Works as a duplicate check because the stored value is never -1 after a successful
            // parse: that value is also the parse error, and it is refused below.
            if (scf->cookie_expires != -1) {
                return (char *) "parameter \"expires\" is duplicate";
            }

            // "max" is stored as a marker that selects the ready-made text in make_cookie(), so it
            // is not added to the current time.
            if (s.len == 3 && trv_strncmp(s.data, "max", 3) == 0) {
                scf->cookie_expires = TRV_HTTP_STICKY_EXPIRES_MAX;
                continue;
            }

            // The second argument asks for seconds: "1h" gives 3600.
            scf->cookie_expires = trv_parse_time(&s, 1);

            if (scf->cookie_expires == (time_t) TRV_ERROR) {
                return (char *) "invalid \"expires\" parameter value";
            }

            continue;
        }

        // Flags are compared as whole words, so "httponly=1" falls through to the unknown
        // parameter error.
        if (trv_strcmp(value[i].data, "httponly") == 0) {
            if (scf->cookie_httponly) {
                return (char *) "parameter \"httponly\" is duplicate";
            }

            scf->cookie_httponly = 1;
            continue;
        }

        if (trv_strcmp(value[i].data, "secure") == 0) {
            if (scf->cookie_secure) {
                return (char *) "parameter \"secure\" is duplicate";
            }

            scf->cookie_secure = 1;
            continue;
        }

        if (trv_http_upstream_sticky_param(&value[i], "samesite=", &s)) {
            if (scf->cookie_samesite) {
                return (char *) "parameter \"samesite\" is duplicate";
            }

            // Compiled before it is judged, because only the compiled form tells a constant from a
            // value with variables.
            scf->cookie_samesite = trv_http_upstream_sticky_compile(cf, &s);
            if (scf->cookie_samesite == NULL) {
                return TRV_CONF_ERROR;
            }

            /* a constant must be one of the three; a variable is checked
             * when the cookie is made */
            if (scf->cookie_samesite->lengths == NULL &&
                !trv_http_upstream_sticky_samesite_known(&s)) {
                return (char *) "invalid \"samesite\" parameter value";
            }

            continue;
        }

        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "unknown parameter \"%V\"",
                           &value[i]);
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

// Parses "sticky route $a $b ...". The order matters, as the variables are tried from left to
// right on each request.
static char *
trv_http_upstream_sticky_route(trv_conf_t *cf,
                               trv_http_upstream_sticky_srv_conf_t *scf)
{
    trv_str_t *value, name;
    trv_uint_t i;

    value = (trv_str_t *) cf->args->elts;

    for (i = 2; i < cf->args->nelts; i++) {
        // The length test refuses a lone "$", which would leave an empty name.
        if (value[i].len < 2 || value[i].data[0] != '$') {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "invalid variable name \"%V\"", &value[i]);
            return TRV_CONF_ERROR;
        }

        name.data = value[i].data + 1;
        name.len = value[i].len - 1;

        if (trv_http_upstream_sticky_add_var(cf, &scf->lookup_vars, &name) !=
            TRV_OK) {
            return TRV_CONF_ERROR;
        }
    }

    return TRV_CONF_OK;
}

// Parses "sticky learn" and claims the zone. Here only a description is registered; the trees are
// made later by sess_init_zone(), when the memory is there. "create" and "lookup" may be repeated,
// and each adds one more variable to try.
static char *
trv_http_upstream_sticky_learn(trv_conf_t *cf,
                               trv_http_upstream_sticky_srv_conf_t *scf,
                               trv_http_upstream_srv_conf_t *uscf)
{
    u_char *colon;
    ssize_t size;
    trv_str_t *value, s, name, zone_name;
    trv_int_t timeout;
    trv_uint_t i;
    trv_shm_zone_t *shm_zone;
    trv_http_upstream_sticky_sess_t *sess;

    value = (trv_str_t *) cf->args->elts;

    size = 0;
    // Kept apart from the default, so that a repeated "timeout" is noticed even when it equals the
    // default.
    timeout = TRV_CONF_UNSET;
    trv_str_null(&zone_name);

    for (i = 2; i < cf->args->nelts; i++) {

        if (trv_http_upstream_sticky_param(&value[i], "zone=", &s)) {
            if (zone_name.data) {
                return (char *) "duplicate zone";
            }

            // Splits "name:size": "sess:1m" gives the name "sess" and leaves "1m" to be parsed as
            // the size.
            colon = (u_char *) trv_strlchr(s.data, s.data + s.len, ':');

            if (colon == NULL) {
                return (char *) "zone size is not specified";
            }

            zone_name.data = s.data;
            zone_name.len = (size_t) (colon - s.data);

            if (zone_name.len == 0) {
                return (char *) "zone name is not specified";
            }

            s.data = colon + 1;
            // Counted from the end of the whole word, as s.data has just been moved past the
            // colon.
            s.len = (size_t) (value[i].data + value[i].len - s.data);

            size = trv_parse_size(&s);

            if (size == TRV_ERROR) {
                return (char *) "invalid zone size";
            }

            // Eight pages at least, which is 32768 bytes with pages of 4096, so that the pool has
            // room for its own data and some sessions.
            if (size < (ssize_t) (8 * trv_pagesize)) {
                return (char *) "zone is too small";
            }

            continue;
        }

        if (trv_http_upstream_sticky_param(&value[i], "timeout=", &s)) {
            if (timeout != TRV_CONF_UNSET) {
                return (char *) "duplicate timeout";
            }

            // Here the second argument asks for milliseconds: "10m" gives 600000. Zero is refused,
            // as a session would be expired the moment it was stored.
            timeout = trv_parse_time(&s, 0);

            if (timeout == TRV_ERROR || timeout == 0) {
                return (char *) "invalid timeout";
            }

            continue;
        }

        if (trv_http_upstream_sticky_param(&value[i], "create=", &s)) {
            if (s.len < 2 || s.data[0] != '$') {
                return (char *) "missing variable in the \"create\" parameter";
            }

            name.data = s.data + 1;
            name.len = s.len - 1;

            if (trv_http_upstream_sticky_add_var(cf, &scf->create_vars,
                                                 &name) != TRV_OK) {
                return TRV_CONF_ERROR;
            }

            continue;
        }

        if (trv_http_upstream_sticky_param(&value[i], "lookup=", &s)) {
            if (s.len < 2 || s.data[0] != '$') {
                return (char *) "missing variable in the \"lookup\" parameter";
            }

            name.data = s.data + 1;
            name.len = s.len - 1;

            if (trv_http_upstream_sticky_add_var(cf, &scf->lookup_vars,
                                                 &name) != TRV_OK) {
                return TRV_CONF_ERROR;
            }

            continue;
        }

        if (trv_strcmp(value[i].data, "header") == 0) {
            scf->learn_after_headers = 1;
            continue;
        }

        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "unknown parameter \"%V\"",
                           &value[i]);
        return TRV_CONF_ERROR;
    }

    // Checked after the loop because parameters may come in any order. The code that learns and
    // looks up relies on both lists and the zone being present.
    if (scf->lookup_vars == NULL) {
        return (char *) "\"lookup\" parameter is not specified";
    }

    if (scf->create_vars == NULL) {
        return (char *) "\"create\" parameter is not specified";
    }

    if (zone_name.data == NULL) {
        return (char *) "\"zone\" parameter is not specified";
    }

    shm_zone = trv_shared_memory_add(cf, &zone_name, (size_t) size,
                                     &trv_http_upstream_sticky_module);
    if (shm_zone == NULL) {
        return TRV_CONF_ERROR;
    }

    // The data field holds the handle of one block, so a second block naming the same zone is
    // refused instead of replacing it.
    if (shm_zone->data) {
        sess = (trv_http_upstream_sticky_sess_t *) shm_zone->data;

        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "sticky zone \"%V\" is already used in upstream "
                           "\"%V\"",
                           &zone_name, &sess->host);
        return TRV_CONF_ERROR;
    }

    sess = (trv_http_upstream_sticky_sess_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_upstream_sticky_sess_t));
    if (sess == NULL) {
        return TRV_CONF_ERROR;
    }

    sess->host = uscf->host;
    // Ten minutes when no timeout is given.
    sess->timeout = timeout == TRV_CONF_UNSET ? 600000 : (trv_msec_t) timeout;

    shm_zone->init = trv_http_upstream_sticky_sess_init_zone;
    shm_zone->data = sess;

    scf->shm_zone = shm_zone;

    return TRV_CONF_OK;
}

// Picks the parser by the first word and then hooks into the block. Parsers return TRV_CONF_OK,
// TRV_CONF_ERROR when the reason has been logged, or a text that describes the mistake.
static char *
trv_http_upstream_sticky(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    char *rv;
    trv_str_t *value;
    trv_http_upstream_srv_conf_t *uscf;
    trv_http_upstream_sticky_srv_conf_t *scf;

    (void) cmd;

    scf = (trv_http_upstream_sticky_srv_conf_t *) conf;
    value = (trv_str_t *) cf->args->elts;

    if (scf->original_init_upstream) {
        return (char *) "is duplicate";
    }

    // Taken from the configuration being parsed, so this is the block that the directive stands
    // in.
    uscf = (trv_http_upstream_srv_conf_t *) trv_http_conf_get_module_srv_conf(
        cf, trv_http_upstream_module);

    if (trv_strcmp(value[1].data, "cookie") == 0) {
        rv = trv_http_upstream_sticky_cookie(cf, scf);

    } else if (trv_strcmp(value[1].data, "route") == 0) {
        rv = trv_http_upstream_sticky_route(cf, scf);

    } else if (trv_strcmp(value[1].data, "learn") == 0) {
        rv = trv_http_upstream_sticky_learn(cf, scf, uscf);

    } else {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "unknown parameter \"%V\"",
                           &value[1]);
        return TRV_CONF_ERROR;
    }

    if (rv != TRV_CONF_OK) {
        return rv;
    }

    // Wraps whatever balancer has been chosen by this point of the block, or round robin if none
    // has. A balancer directive therefore belongs before this one.
    scf->original_init_upstream = uscf->peer.init_upstream
                                      ? uscf->peer.init_upstream
                                      : trv_http_upstream_init_round_robin;

    uscf->peer.init_upstream = trv_http_upstream_sticky_init_upstream;

    return TRV_CONF_OK;
}

// Runs once the block is complete. The wrapped balancer has to go first, because it is the one
// that sets peer.init, which is then saved and replaced.
trv_int_t
trv_http_upstream_sticky_init_upstream(trv_conf_t *cf,
                                       trv_http_upstream_srv_conf_t *us)
{
    trv_http_upstream_sticky_srv_conf_t *scf;

    scf =
        (trv_http_upstream_sticky_srv_conf_t *) trv_http_conf_upstream_srv_conf(
            us, trv_http_upstream_sticky_module);

    if (scf->original_init_upstream(cf, us) != TRV_OK) {
        return TRV_ERROR;
    }

    scf->original_init_peer = us->peer.init;
    us->peer.init = trv_http_upstream_sticky_init_peer;

    return TRV_OK;
}

/* per request */

/* the first found, non-empty value of a list of variables */
static void
trv_http_upstream_sticky_first_var(trv_http_request_t *r, trv_array_t *vars,
                                   bool flushed, trv_str_t *out)
{
    trv_uint_t i;
    trv_int_t *index;
    trv_http_variable_value_t *vv;

    // Cleared first, so that callers can take a zero length as "nothing found".
    out->len = 0;
    out->data = NULL;

    if (vars == NULL) {
        return;
    }

    index = (trv_int_t *) vars->elts;

    for (i = 0; i < vars->nelts; i++) {
        // Values that take shape during the response are asked for with flushed set, so that one
        // evaluated earlier in the request is not taken as it was then.
        vv = flushed ? trv_http_get_flushed_variable(r, (trv_uint_t) index[i])
                     : trv_http_get_indexed_variable(r, (trv_uint_t) index[i]);

        if (vv == NULL || vv->not_found || vv->len == 0) {
            continue;
        }

        // Refers to the variable's own memory, without a copy or a terminating zero.
        out->len = vv->len;
        out->data = vv->data;
        return;
    }
}

// Sets up one request. The wrapped balancer fills in u->peer first, then its data and callbacks
// are moved into sp and replaced; done the other way round, the balancer would overwrite the
// hooks.
trv_int_t
trv_http_upstream_sticky_init_peer(trv_http_request_t *r,
                                   trv_http_upstream_srv_conf_t *us)
{
    trv_int_t rc;
    trv_http_upstream_t *u;
    trv_http_upstream_sticky_srv_conf_t *scf;
    trv_http_upstream_sticky_peer_data_t *sp;

    scf =
        (trv_http_upstream_sticky_srv_conf_t *) trv_http_conf_upstream_srv_conf(
            us, trv_http_upstream_sticky_module);

    sp = (trv_http_upstream_sticky_peer_data_t *) trv_pcalloc(
        r->pool, sizeof(trv_http_upstream_sticky_peer_data_t));
    if (sp == NULL) {
        return TRV_ERROR;
    }

    u = r->upstream;

    rc = scf->original_init_peer(r, us);
    if (rc != TRV_OK) {
        return rc;
    }

    sp->conf = scf;
    sp->request = r;
    sp->original_data = u->peer.data;

    sp->original_get_peer = u->peer.get;
    sp->original_free_peer = u->peer.free;
    sp->original_set_session = u->peer.set_session;
    sp->original_save_session = u->peer.save_session;
    sp->original_notify = u->peer.notify;

    // From here on the callbacks receive sp, so each one must pass original_data on, never its own
    // argument.
    u->peer.data = sp;
    u->peer.get = trv_http_upstream_sticky_get_peer;
    u->peer.free = trv_http_upstream_sticky_free_peer;
    u->peer.set_session = trv_http_upstream_sticky_set_session;
    u->peer.save_session = trv_http_upstream_sticky_save_session;

    // Installed only if someone needs it; otherwise notify stays NULL, as the balancer left it.
    if (sp->original_notify || (scf->shm_zone && scf->learn_after_headers)) {
        u->peer.notify = trv_http_upstream_sticky_notify_peer;
    }

    // Read once, before a peer is chosen, so all attempts of a request use the same identifier. An
    // empty one is no error: the request is simply balanced without a hint.
    trv_http_upstream_sticky_first_var(r, scf->lookup_vars, false, &sp->id);

    return TRV_OK;
}

// Turns an identifier of any length into the fixed 16 bytes under which a session is stored.
static void
trv_http_upstream_sticky_md5(trv_str_t *id, u_char key[16])
{
    trv_md5_t md5;

    trv_md5_init(&md5);
    trv_md5_update(&md5, id->data, id->len);
    trv_md5_final(key, &md5);
}

// Folds the first eight digest bytes into a number, with u[0] lowest: 01 02 03 04 05 06 07 08
// gives 0x0807060504030201. A narrower key type keeps just the low bytes, so equal keys do not
// prove equal digests.
static trv_rbtree_key_t
trv_http_upstream_sticky_key(const u_char u[16])
{
    uint64_t k = 0;

    for (int i = 7; i >= 0; i--) {
        k = (k << 8) | u[i];
    }

    return (trv_rbtree_key_t) k;
}

// Insert hook of the lookup tree. It orders by key and then by the full digest, and lookup() must
// walk in exactly the same order, or stored sessions would not be found.
static void
trv_http_upstream_sticky_rbtree_insert_value(trv_rbtree_node_t *temp,
                                             trv_rbtree_node_t *node,
                                             trv_rbtree_node_t *sentinel)
{
    trv_rbtree_node_t **p;
    trv_http_upstream_sticky_sess_node_t *n, *t;

    for (;;) {
        if (node->key < temp->key) {
            p = &temp->left;

        } else if (node->key > temp->key) {
            p = &temp->right;

        } else {
            // The cast holds because rbnode is the first member of the session.
            n = (trv_http_upstream_sticky_sess_node_t *) node;
            t = (trv_http_upstream_sticky_sess_node_t *) temp;

            p = trv_memcmp(n->u, t->u, 16) < 0 ? &temp->left : &temp->right;
        }

        if (*p == sentinel) {
            break;
        }

        temp = *p;
    }

    *p = node;
    // A new node goes in as a red leaf; rebalancing is left to the tree's insert function, which
    // calls this hook.
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    trv_rbt_red(node);
}

// Finds a session by its digest, or returns NULL. The caller must hold the mutex for as long as it
// uses the result, since another process may free the node. Expired sessions are returned too, so
// callers check them with sess_live().
static trv_http_upstream_sticky_sess_node_t *
trv_http_upstream_sticky_lookup(trv_http_upstream_sticky_sess_t *sess,
                                const u_char u[16])
{
    int rc;
    trv_rbtree_key_t key;
    trv_rbtree_node_t *node, *sentinel;
    trv_http_upstream_sticky_sess_node_t *sn;

    key = trv_http_upstream_sticky_key(u);

    node = sess->sh->rbtree.root;
    sentinel = sess->sh->rbtree.sentinel;

    while (node != sentinel) {
        if (key < node->key) {
            node = node->left;
            continue;
        }

        if (key > node->key) {
            node = node->right;
            continue;
        }

        sn = (trv_http_upstream_sticky_sess_node_t *) node;

        // Keys may be equal by chance, so the whole digest decides, and on a mismatch the side is
        // chosen as it was on insertion.
        rc = trv_memcmp(u, sn->u, 16);

        if (rc == 0) {
            return sn;
        }

        node = rc < 0 ? node->left : node->right;
    }

    return NULL;
}

// Steps back from the expiry link to the session that contains it.
static trv_http_upstream_sticky_sess_node_t *
trv_http_upstream_sticky_enode(trv_rbtree_node_t *enode)
{
    return (trv_http_upstream_sticky_sess_node_t
                *) ((u_char *) enode -
                    offsetof(trv_http_upstream_sticky_sess_node_t, enode));
}

// Wall clock time in milliseconds, so that a time stored by one process can be compared in
// another.
static trv_msec_t
trv_http_upstream_sticky_now(void)
{
    trv_time_t *tp = trv_timeofday();

    return (trv_msec_t) tp->sec * 1000 + tp->msec;
}

/* a session not used for its timeout is gone, even before the timer runs */
static bool
trv_http_upstream_sticky_sess_live(trv_http_upstream_sticky_sess_t *sess,
                                   trv_http_upstream_sticky_sess_node_t *sn,
                                   trv_msec_t now)
{
    // The difference is taken before the signed cast, so it survives a wrap of the counter. With
    // last 1000 and timeout 600000, a session is live at 600999 (1 left) and gone at 601000 (0
    // left), the same limit that sess_expire() uses.
    return (trv_msec_int_t) (sn->last + sess->timeout - now) > 0;
}

// Looks the session up and copies its route into sp->hint. The hint stays empty if the session is
// missing or expired, or if memory runs out, and the request is then balanced as usual. A lookup
// does not renew the session; learn_peer() does that.
static void
trv_http_upstream_sticky_find_route(trv_http_upstream_sticky_peer_data_t *sp)
{
    u_char key[16];
    trv_http_upstream_sticky_sess_t *sess;
    trv_http_upstream_sticky_sess_node_t *sn;

    sess = (trv_http_upstream_sticky_sess_t *) sp->conf->shm_zone->data;

    // The digest needs no shared data, so it is made before the lock is taken.
    trv_http_upstream_sticky_md5(&sp->id, key);

    trv_shmtx_lock(&sess->shpool->mutex);

    sn = trv_http_upstream_sticky_lookup(sess, key);

    if (sn && sn->sid_len &&
        trv_http_upstream_sticky_sess_live(sess, sn,
                                           trv_http_upstream_sticky_now())) {
        // Copied while the lock is held: after the unlock the node may be changed or freed by
        // another process.
        sp->hint.data = (u_char *) trv_pnalloc(sp->request->pool, sn->sid_len);

        if (sp->hint.data) {
            trv_memcpy(sp->hint.data, sn->sid, sn->sid_len);
            sp->hint.len = sn->sid_len;
        }
    }

    trv_shmtx_unlock(&sess->shpool->mutex);
}

/* the Set-Cookie value of the chosen peer's route */
static trv_int_t
trv_http_upstream_sticky_make_cookie(trv_http_upstream_sticky_peer_data_t *sp,
                                     trv_str_t *route, trv_str_t *out)
{
    u_char *p;
    size_t len;
    trv_str_t domain, samesite;
    trv_http_request_t *r = sp->request;
    trv_http_upstream_sticky_srv_conf_t *scf = sp->conf;

    static const char max_expires[] =
        "; expires=Thu, 31-Dec-37 23:55:55 GMT; max-age=315360000";

    trv_str_null(&domain);
    trv_str_null(&samesite);

    if (scf->cookie_domain &&
        trv_http_complex_value(r, scf->cookie_domain, &domain) != TRV_OK) {
        return TRV_ERROR;
    }

    if (scf->cookie_samesite) {
        if (trv_http_complex_value(r, scf->cookie_samesite, &samesite) !=
            TRV_OK) {
            return TRV_ERROR;
        }

        // An empty result leaves the attribute out, while an unknown word from a variable is
        // turned into "strict", so no arbitrary text is sent.
        if (samesite.len &&
            !trv_http_upstream_sticky_samesite_known(&samesite)) {
            trv_str_set(&samesite, "strict");
        }
    }

    // First the size, then the text. The conditions below must match those of the writing part, or
    // the buffer would be overrun. Name "sid", route "a1", httponly and path "/" need 3 + 1 + 2 +
    // 10 + 8 = 24 bytes.
    len = scf->cookie_name.len + 1 + route->len;

    if (scf->cookie_expires == TRV_HTTP_STICKY_EXPIRES_MAX) {
        len += sizeof(max_expires) - 1;

    } else if (scf->cookie_expires >= 0) {
        /* a year past 2037 is written with all its digits */
        len += sizeof("; expires=") - 1 +
               sizeof("Thu, 31-Dec-37 23:55:55 GMT") - 1 + TRV_TIME_T_LEN +
               sizeof("; max-age=") - 1 + TRV_TIME_T_LEN;
    }

    // A domain made of variables may come out empty; the attribute is then left out.
    if (domain.len) {
        len += sizeof("; domain=") - 1 + domain.len;
    }

    if (scf->cookie_httponly) {
        len += sizeof("; httponly") - 1;
    }

    if (scf->cookie_secure) {
        len += sizeof("; secure") - 1;
    }

    if (samesite.len) {
        len += sizeof("; samesite=") - 1 + samesite.len;
    }

    len += scf->cookie_path.len;

    p = (u_char *) trv_pnalloc(r->pool, len);
    if (p == NULL) {
        return TRV_ERROR;
    }

    out->data = p;

    p = trv_cpymem(p, scf->cookie_name.data, scf->cookie_name.len);
    *p++ = '=';
    p = trv_cpymem(p, route->data, route->len);

    if (scf->cookie_expires == TRV_HTTP_STICKY_EXPIRES_MAX) {
        p = trv_cpymem(p, max_expires, sizeof(max_expires) - 1);

    } else if (scf->cookie_expires >= 0) {
        p = trv_cpymem(p, "; expires=", sizeof("; expires=") - 1);
        // The date is counted from the moment the cookie is made, while max-age carries the
        // configured seconds as they are.
        p = trv_http_cookie_time(p, trv_time_add(trv_time(), scf->cookie_expires));
        p = trv_sprintf(p, "; max-age=%T", scf->cookie_expires);
    }

    if (domain.len) {
        p = trv_cpymem(p, "; domain=", sizeof("; domain=") - 1);
        p = trv_cpymem(p, domain.data, domain.len);
    }

    if (scf->cookie_httponly) {
        p = trv_cpymem(p, "; httponly", sizeof("; httponly") - 1);
    }

    if (scf->cookie_secure) {
        p = trv_cpymem(p, "; secure", sizeof("; secure") - 1);
    }

    if (samesite.len) {
        p = trv_cpymem(p, "; samesite=", sizeof("; samesite=") - 1);
        p = trv_cpymem(p, samesite.data, samesite.len);
    }

    if (scf->cookie_path.len) {
        p = trv_cpymem(p, scf->cookie_path.data, scf->cookie_path.len);
    }

    // The real length, as the room taken for the date and the numbers is an upper bound.
    out->len = (size_t) (p - out->data);

    return TRV_OK;
}

// Offers the hint, lets the wrapped balancer choose, and in cookie mode announces the chosen peer
// to the client. The cookie is sent even if the client already came with the same route, so its
// lifetime is renewed by each such response.
trv_int_t
trv_http_upstream_sticky_get_peer(trv_peer_connection_t *pc, void *data)
{
    trv_int_t rc;
    trv_str_t value;
    trv_table_elt_t *h;
    trv_http_upstream_sticky_peer_data_t *sp;

    sp = (trv_http_upstream_sticky_peer_data_t *) data;

    // A hint that is already set by someone else is left alone.
    if (pc->hint == NULL && sp->id.len) {
        if (sp->conf->shm_zone) {
            // A route found on an earlier attempt is used again; if none was found, the zone is
            // searched once more, as the session may have been learnt meanwhile.
            if (sp->hint.len == 0) {
                trv_http_upstream_sticky_find_route(sp);
            }

        } else {
            sp->hint = sp->id;
        }

        if (sp->hint.len) {
            pc->hint = &sp->hint;
        }
    }

    rc = sp->original_get_peer(pc, sp->original_data);

    // Cleared whatever the result, so that the next attempt passes the NULL test above and no
    // pointer to this request's data stays behind.
    pc->hint = NULL;

    // Both of these results mean that a peer was chosen; with any other there is no route to tell
    // the client.
    if (rc != TRV_OK && rc != TRV_DONE) {
        return rc;
    }

    if (sp->conf->cookie_name.len == 0) {
        return rc;
    }

    // The route comes from the wrapped balancer. One that does not supply it still works, but
    // clients are not bound.
    if (pc->sid == NULL || pc->sid->len == 0) {
        trv_log_error(TRV_LOG_WARN, pc->log, 0,
                      "balancer does not support sticky");
        return rc;
    }

    if (trv_http_upstream_sticky_make_cookie(sp, pc->sid, &value) != TRV_OK) {
        return TRV_ERROR;
    }

    /* a retry to another peer replaces the cookie of the first attempt */
    if (sp->cookie) {
        sp->cookie->value = value;
        return rc;
    }

    h = (trv_table_elt_t *) trv_list_push(&sp->request->headers_out.headers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    h->hash = 1;
    h->next = NULL;
    trv_str_set(&h->key, "Set-Cookie");
    h->value = value;

    // Remembered for a further attempt, which then changes this header instead of adding a second
    // one.
    sp->cookie = h;

    return rc;
}

// Learns at the end of an attempt, unless that was left to the header notification. Attempts
// marked as failed or passed on to the next peer teach nothing, so a client is not bound to a
// server that did not serve it. Learning comes before the original callback, while pc still
// describes the peer.
void
trv_http_upstream_sticky_free_peer(trv_peer_connection_t *pc, void *data,
                                   trv_uint_t state)
{
    trv_http_upstream_sticky_peer_data_t *sp;

    sp = (trv_http_upstream_sticky_peer_data_t *) data;

    if (sp->conf->shm_zone && !sp->conf->learn_after_headers &&
        !(state & (TRV_PEER_NEXT | TRV_PEER_FAILED))) {
        trv_http_upstream_sticky_learn_peer(sp, pc);
    }

    sp->original_free_peer(pc, sp->original_data, state);
}

// With "header" set, the session is stored as soon as the response header is in, so a client that
// sends its next request during a long body can already be recognised.
void
trv_http_upstream_sticky_notify_peer(trv_peer_connection_t *pc, void *data,
                                     trv_uint_t type)
{
    trv_http_upstream_sticky_peer_data_t *sp;

    sp = (trv_http_upstream_sticky_peer_data_t *) data;

    if (type == TRV_HTTP_UPSTREAM_NOTIFY_HEADER && sp->conf->shm_zone &&
        sp->conf->learn_after_headers) {
        trv_http_upstream_sticky_learn_peer(sp, pc);
    }

    // The hook may have been installed for learning alone, in which case there is no original to
    // call.
    if (sp->original_notify) {
        sp->original_notify(pc, sp->original_data, type);
    }
}

// Exists only to swap the data pointer: the wrapped callback expects its own data, not sp.
static trv_int_t
trv_http_upstream_sticky_set_session(trv_peer_connection_t *pc, void *data)
{
    trv_http_upstream_sticky_peer_data_t *sp;

    sp = (trv_http_upstream_sticky_peer_data_t *) data;

    return sp->original_set_session(pc, sp->original_data);
}

static void
trv_http_upstream_sticky_save_session(trv_peer_connection_t *pc, void *data)
{
    trv_http_upstream_sticky_peer_data_t *sp;

    sp = (trv_http_upstream_sticky_peer_data_t *) data;

    sp->original_save_session(pc, sp->original_data);
}

/* learning */

static void
trv_http_upstream_sticky_sess_delete(trv_http_upstream_sticky_sess_t *sess,
                                     trv_http_upstream_sticky_sess_node_t *sn)
{
    // Unlinks from both trees before freeing, since either tree would otherwise lead to freed
    // memory. The mutex must be held, as the locked form of the free does not take it.
    trv_rbtree_delete(&sess->sh->rbtree, &sn->rbnode);
    trv_rbtree_delete(&sess->sh->exp_rbtree, &sn->enode);
    trv_slab_free_locked(sess->shpool, sn);
}

// Stores or renews the session for the peer just used. An identifier from the "create" variables
// may make a session or bind an existing one to a new route; the request's own identifier can only
// renew a live one. Failures are logged and dropped, as the response does not depend on them.
void
trv_http_upstream_sticky_learn_peer(trv_http_upstream_sticky_peer_data_t *sp,
                                    trv_peer_connection_t *pc)
{
    bool create;
    u_char key[16];
    trv_str_t id, *route;
    trv_msec_t now;
    trv_http_upstream_sticky_sess_t *sess;
    trv_http_upstream_sticky_sess_node_t *sn;

    route = pc->sid;

    if (route == NULL || route->len == 0) {
        trv_log_error(TRV_LOG_WARN, pc->log, 0,
                      "balancer does not support sticky");
        return;
    }

    // Read now and not in init_peer(), because the server hands out the identifier in its
    // response.
    trv_http_upstream_sticky_first_var(sp->request, sp->conf->create_vars, true,
                                       &id);

    create = id.len != 0;

    if (!create) {
        /* without a new identifier the request's own only refreshes */
        id = sp->id;

        if (id.len == 0) {
            return;
        }
    }

    sess = (trv_http_upstream_sticky_sess_t *) sp->conf->shm_zone->data;

    now = trv_http_upstream_sticky_now();
    trv_http_upstream_sticky_md5(&id, key);

    trv_shmtx_lock(&sess->shpool->mutex);

    /*
     * The trees are shared, their insert hooks are not: each process has
     * the functions at addresses of its own, so they are set under the lock.
     */
    sess->sh->rbtree.insert = trv_http_upstream_sticky_rbtree_insert_value;
    // Stock timer order, which compares keys by their signed difference and so puts the earliest
    // time leftmost.
    sess->sh->exp_rbtree.insert = trv_rbtree_insert_timer_value;

    sn = trv_http_upstream_sticky_lookup(sess, key);

    /* an expired session is refreshed only by a new identifier */
    if (sn && (create || trv_http_upstream_sticky_sess_live(sess, sn, now))) {
        // The peer may have changed since the session was stored, for instance when the old one
        // was unusable; the session then follows the new one.
        if (sn->sid_len != route->len ||
            trv_memcmp(sn->sid, route->data, route->len) != 0) {
            sn->sid_len = (u_char) trv_min(route->len,
                                           (size_t) TRV_HTTP_UPSTREAM_SID_LEN);
            trv_memcpy(sn->sid, route->data, sn->sid_len);
        }

        sn->last = now;

        // The key decides the place in the tree, so the node is taken out before its key changes
        // and then put back; altering it in place would break the order.
        trv_rbtree_delete(&sess->sh->exp_rbtree, &sn->enode);
        sn->enode.key = (trv_rbtree_key_t) now;
        trv_rbtree_insert(&sess->sh->exp_rbtree, &sn->enode);

        goto done;
    }

    if (!create) {
        goto done;
    }

    // The mutex is already held, so the locked form is needed; the plain one would try to take it
    // again.
    sn = (trv_http_upstream_sticky_sess_node_t *) trv_slab_alloc_locked(
        sess->shpool, sizeof(trv_http_upstream_sticky_sess_node_t));

    if (sn == NULL) {
        trv_log_error(TRV_LOG_WARN, pc->log, 0,
                      "could not allocate node%s, expiring least recently "
                      "used session",
                      sess->shpool->log_ctx);

        (void) trv_http_upstream_sticky_sess_expire(sess, 1);

        // The forced expiry removed at least the oldest session if there was any, so a second try
        // has a fair chance; if it fails too, the session is given up.
        sn = (trv_http_upstream_sticky_sess_node_t *) trv_slab_alloc_locked(
            sess->shpool, sizeof(trv_http_upstream_sticky_sess_node_t));

        if (sn == NULL) {
            trv_log_error(TRV_LOG_ALERT, pc->log, 0,
                          "could not allocate node%s", sess->shpool->log_ctx);
            goto done;
        }
    }

    // The memory is not zeroed, so each field read later has to be set here, before the node is
    // linked.
    trv_memcpy(sn->u, key, 16);
    sn->sid_len =
        (u_char) trv_min(route->len, (size_t) TRV_HTTP_UPSTREAM_SID_LEN);
    trv_memcpy(sn->sid, route->data, sn->sid_len);
    sn->last = now;

    sn->rbnode.key = trv_http_upstream_sticky_key(key);
    trv_rbtree_insert(&sess->sh->rbtree, &sn->rbnode);

    sn->enode.key = (trv_rbtree_key_t) now;
    trv_rbtree_insert(&sess->sh->exp_rbtree, &sn->enode);

    // A timer that is already running re-arms itself while sessions remain, so one per process is
    // enough. The handler is NULL until init_worker() has run in this process. A late timer only
    // delays freeing, as lookups check the age themselves.
    if (!sess->event.timer_set && sess->event.handler) {
        trv_event_add_timer(&sess->event, sess->timeout);
    }

done:

    trv_shmtx_unlock(&sess->shpool->mutex);
}

// Deletes expired sessions from the oldest on and returns the milliseconds until the next one
// expires. With force, the oldest goes even if it is live. The mutex must be held. With a timeout
// of 600000 at 1000000, a session last used at 350000 is deleted (-50000) and one from 700000
// stops the loop with 300000.
trv_msec_int_t
trv_http_upstream_sticky_sess_expire(trv_http_upstream_sticky_sess_t *sess,
                                     trv_uint_t force)
{
    trv_msec_t now;
    trv_msec_int_t wait;
    trv_rbtree_node_t *node, *sentinel;
    trv_http_upstream_sticky_sess_node_t *sn;

    now = trv_http_upstream_sticky_now();
    wait = 0;

    sentinel = sess->sh->exp_rbtree.sentinel;

    for (;;) {
        node = sess->sh->exp_rbtree.root;

        if (node == sentinel) {
            // With an empty tree the value is that of the last deleted session, or 0, so the
            // caller must look at the tree before using it as a delay.
            return wait;
        }

        sn = trv_http_upstream_sticky_enode(trv_rbtree_min(node, sentinel));

        wait = (trv_msec_int_t) (sess->timeout + sn->last - now);

        // The tree is ordered by last use, so the first live session means that the rest are live
        // too.
        if (wait > 0 && !force) {
            return wait;
        }

        // Force covers one session only; without this reset the loop would empty the whole zone.
        force = 0;

        trv_http_upstream_sticky_sess_delete(sess, sn);
    }
}

/* expires old sessions and re-arms for the next one; under the mutex */
static void
trv_http_upstream_sticky_sess_run_expiry(trv_http_upstream_sticky_sess_t *sess)
{
    trv_msec_int_t wait;

    wait = trv_http_upstream_sticky_sess_expire(sess, 0);

    // No timer is needed for an empty zone: learn_peer() starts one with the next new session.
    if (sess->sh->exp_rbtree.root != sess->sh->exp_rbtree.sentinel) {
        trv_event_add_timer(&sess->event, (trv_msec_t) (wait > 0 ? wait : 1));
    }
}

// Several processes may have a timer for the same zone. Each looks at the shared trees afresh
// under the mutex, so it does not matter which of them comes first.
void
trv_http_upstream_sticky_sess_timer_handler(trv_event_t *ev)
{
    trv_http_upstream_sticky_sess_t *sess;

    sess = (trv_http_upstream_sticky_sess_t *) ev->data;

    trv_shmtx_lock(&sess->shpool->mutex);
    trv_http_upstream_sticky_sess_run_expiry(sess);
    trv_shmtx_unlock(&sess->shpool->mutex);
}

// Attaches the handle to the memory, in one of three ways: take over the trees from the previous
// configuration, find them in memory that already exists, or build them. In the first two the
// stored sessions survive.
trv_int_t
trv_http_upstream_sticky_sess_init_zone(trv_shm_zone_t *shm_zone, void *data)
{
    size_t len;
    trv_http_upstream_sticky_sess_t *sess, *osess;

    sess = (trv_http_upstream_sticky_sess_t *) shm_zone->data;
    osess = (trv_http_upstream_sticky_sess_t *) data;

    if (osess) {
        // The routes stored in the zone belong to the servers of one block and would mean nothing
        // in another.
        if (sess->host.len != osess->host.len ||
            trv_strncmp(sess->host.data, osess->host.data, sess->host.len) !=
                0) {
            trv_log_error(TRV_LOG_EMERG, shm_zone->shm.log, 0,
                          "sticky zone \"%V\" is used in upstream \"%V\" "
                          "while previously it was used in upstream \"%V\"",
                          &shm_zone->shm.name, &sess->host, &osess->host);
            return TRV_ERROR;
        }

        // Only the pointers are taken over. The timeout stays that of the new configuration and
        // applies to the old sessions as well.
        sess->sh = osess->sh;
        sess->shpool = osess->shpool;

        return TRV_OK;
    }

    sess->shpool = (trv_slab_pool_t *) shm_zone->shm.addr;

    if (shm_zone->shm.exists) {
        // The pool's data field is the way to find the trees again when there is no earlier
        // handle; it is set below when they are first built.
        sess->sh =
            (trv_http_upstream_sticky_sess_shared_t *) sess->shpool->data;
        return TRV_OK;
    }

    sess->sh = (trv_http_upstream_sticky_sess_shared_t *) trv_slab_alloc(
        sess->shpool, sizeof(trv_http_upstream_sticky_sess_shared_t));
    if (sess->sh == NULL) {
        return TRV_ERROR;
    }

    sess->shpool->data = sess->sh;

    trv_rbtree_init(&sess->sh->rbtree, &sess->sh->sentinel,
                    trv_http_upstream_sticky_rbtree_insert_value);
    trv_rbtree_init(&sess->sh->exp_rbtree, &sess->sh->exp_sentinel,
                    trv_rbtree_insert_timer_value);

    // sizeof counts the terminating zero, which the %Z below writes. The text is kept in the zone
    // because the pool that refers to it is shared.
    len = sizeof(" in sticky session zone \"\"") + shm_zone->shm.name.len;

    sess->shpool->log_ctx = (u_char *) trv_slab_alloc(sess->shpool, len);
    if (sess->shpool->log_ctx == NULL) {
        return TRV_ERROR;
    }

    trv_sprintf(sess->shpool->log_ctx, " in sticky session zone \"%V\"%Z",
                &shm_zone->shm.name);

    /* running out of room is told by the module itself */
    sess->shpool->log_nomem = 0;

    return TRV_OK;
}

// Prepares the timer event of each learn zone in this process. Until this has run, learn_peer()
// stores sessions but starts no timer.
trv_int_t
trv_http_upstream_sticky_init_worker(trv_cycle_t *cycle)
{
    trv_uint_t i;
    trv_http_upstream_srv_conf_t **uscfp;
    trv_http_upstream_main_conf_t *umcf;
    trv_http_upstream_sticky_srv_conf_t *scf;
    trv_http_upstream_sticky_sess_t *sess;

    umcf =
        (trv_http_upstream_main_conf_t *) trv_http_cycle_get_module_main_conf(
            cycle, trv_http_upstream_module);

    // Nothing to do when the configuration has no such part.
    if (umcf == NULL) {
        return TRV_OK;
    }

    uscfp = (trv_http_upstream_srv_conf_t **) umcf->upstreams.elts;

    for (i = 0; i < umcf->upstreams.nelts; i++) {
        // Such an entry has no configuration of its own to look into, so the lookup below must not
        // be reached.
        if (uscfp[i]->srv_conf == NULL) {
            continue;
        }

        scf = (trv_http_upstream_sticky_srv_conf_t *)
            trv_http_conf_upstream_srv_conf(uscfp[i],
                                            trv_http_upstream_sticky_module);

        if (scf == NULL || scf->shm_zone == NULL) {
            continue;
        }

        sess = (trv_http_upstream_sticky_sess_t *) scf->shm_zone->data;

        // Set in every worker, also in those that skip the clean-up below, since each may learn
        // sessions and start its own timer.
        sess->event.handler = trv_http_upstream_sticky_sess_timer_handler;
        sess->event.data = sess;
        sess->event.log = cycle->log;
        // A timer that is merely for cleaning should not keep a process from exiting when it shuts
        // down.
        sess->event.cancelable = 1;

        /* one process clears what expired while nobody was running */
        if (trv_process != TRV_PROCESS_SINGLE && trv_worker != 0) {
            continue;
        }

        trv_shmtx_lock(&sess->shpool->mutex);
        // Also starts the timer for sessions that survived a reload, which otherwise would wait
        // for the next new session to be learnt.
        trv_http_upstream_sticky_sess_run_expiry(sess);
        trv_shmtx_unlock(&sess->shpool->mutex);
    }

    return TRV_OK;
}
