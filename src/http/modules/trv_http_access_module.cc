/*
 * Compiles address rules into one IPv4 and one IPv6 list per location and checks the client's
 * socket address against them on each request. While the configuration is read,
 * trv_http_access_rule parses a directive and trv_http_access_add_rule appends it to the list of
 * its family. The merge step hands lists down to levels without rules and records that the module
 * is needed, which trv_http_access_init relies on when it decides whether to register the handler.
 * At request time the handler picks a list by address family, and a match is turned into a result
 * by trv_http_access_found.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * allow and deny: address rules tried in configuration order in the ACCESS
 * phase; the first rule whose network holds the client decides.
 */

typedef struct {
    // Both values are kept in the byte order of sin_addr.s_addr, so matching needs no conversion.
    in_addr_t mask;
    in_addr_t addr;
    trv_uint_t deny; /* unsigned deny:1; */
} trv_http_access_rule_t;

typedef struct {
    struct in6_addr addr;
    struct in6_addr mask;
    trv_uint_t deny; /* unsigned deny:1; */
} trv_http_access_rule6_t;

typedef struct {
    // NULL means that this level has no rule of that family. The handler tests for it before it
    // walks a list.
    trv_array_t *rules;  /* trv_http_access_rule_t */
    trv_array_t *rules6; /* trv_http_access_rule6_t */
} trv_http_access_loc_conf_t;

static void *trv_http_access_create_loc_conf(trv_conf_t *cf);
static char *trv_http_access_merge_loc_conf(trv_conf_t *cf, void *parent,
                                            void *child);
static trv_int_t trv_http_access_init(trv_conf_t *cf);

extern "C" {
char *trv_http_access_rule(trv_conf_t *cf, trv_command_t *cmd, void *conf);
trv_int_t trv_http_access_handler(trv_http_request_t *r);
}

static trv_command_t trv_http_access_commands[] = {

    {trv_string("allow"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_HTTP_LMT_CONF | TRV_CONF_TAKE1,
     trv_http_access_rule, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("deny"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_HTTP_LMT_CONF | TRV_CONF_TAKE1,
     trv_http_access_rule, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    trv_null_command};

static trv_http_module_t trv_http_access_module_ctx = {
    NULL,                 /* preconfiguration */
    trv_http_access_init, /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_access_create_loc_conf, /* create location configuration */
    trv_http_access_merge_loc_conf   /* merge location configuration */
};

extern "C" {
trv_module_t trv_http_access_module = {
    TRV_MODULE_V1,
    &trv_http_access_module_ctx, /* module context */
    trv_http_access_commands,    /* module directives */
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

static void *
trv_http_access_create_loc_conf(trv_conf_t *cf)
{
    /* both lists start empty (NULL) */
    return trv_pcalloc(cf->pool, sizeof(trv_http_access_loc_conf_t));
}

static char *
trv_http_access_merge_loc_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_access_loc_conf_t *prev = (trv_http_access_loc_conf_t *) parent;
    trv_http_access_loc_conf_t *conf = (trv_http_access_loc_conf_t *) child;

    /* the lists of a level are one set of rules: inherited whole or not */
    if (conf->rules == NULL && conf->rules6 == NULL) {
        // The arrays are shared with the parent, not copied. A single rule of either family stops
        // the inheritance of both lists: a location with only an IPv4 rule takes no IPv6 rules
        // from its parent.
        conf->rules = prev->rules;
        conf->rules6 = prev->rules6;
    }

    // Inherited rules count as use too, so rules written only at an outer level still get the
    // handler registered.
    if ((conf->rules || conf->rules6) &&
        trv_http_module_used(cf, &trv_http_access_module) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

static trv_int_t
trv_http_access_add_rule(trv_conf_t *cf, trv_http_access_loc_conf_t *alcf,
                         trv_cidr_t *cidr, trv_uint_t deny)
{
    trv_http_access_rule_t *rule;
    trv_http_access_rule6_t *rule6;

    if (cidr->family == AF_INET) {
        if (alcf->rules == NULL) {
            alcf->rules =
                trv_array_create(cf->pool, 4, sizeof(trv_http_access_rule_t));
            if (alcf->rules == NULL) {
                return TRV_ERROR;
            }
        }

        rule = (trv_http_access_rule_t *) trv_array_push(alcf->rules);
        if (rule == NULL) {
            return TRV_ERROR;
        }

        rule->mask = cidr->u.in.mask;
        rule->addr = cidr->u.in.addr;
        rule->deny = deny;

        return TRV_OK;
    }

    if (alcf->rules6 == NULL) {
        alcf->rules6 =
            trv_array_create(cf->pool, 4, sizeof(trv_http_access_rule6_t));
        if (alcf->rules6 == NULL) {
            return TRV_ERROR;
        }
    }

    rule6 = (trv_http_access_rule6_t *) trv_array_push(alcf->rules6);
    if (rule6 == NULL) {
        return TRV_ERROR;
    }

    rule6->addr = cidr->u.in6.addr;
    rule6->mask = cidr->u.in6.mask;
    rule6->deny = deny;

    return TRV_OK;
}

extern "C" char *
trv_http_access_rule(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_access_loc_conf_t *alcf = (trv_http_access_loc_conf_t *) conf;

    trv_int_t rc;
    trv_uint_t deny;
    trv_str_t *value;
    trv_cidr_t cidr;

    value = (trv_str_t *) cf->args->elts;
    // Both directives share this function and are told apart by their first letter alone.
    deny = (cmd->name.data[0] == 'd') ? 1 : 0;

    if (value[1].len == 3 && trv_strcmp(value[1].data, "all") == 0) {
        /* one rule per family, each matching every address */
        trv_memzero(&cidr, sizeof(trv_cidr_t));

        // The zeroed mask turns any client address into 0, which equals the zeroed rule address.
        // Only the family changes between the two calls.
        cidr.family = AF_INET;
        if (trv_http_access_add_rule(cf, alcf, &cidr, deny) != TRV_OK) {
            return (char *) TRV_CONF_ERROR;
        }

        cidr.family = AF_INET6;
        if (trv_http_access_add_rule(cf, alcf, &cidr, deny) != TRV_OK) {
            return (char *) TRV_CONF_ERROR;
        }

        return TRV_CONF_OK;
    }

    rc = trv_ptocidr(&value[1], &cidr);

    if (rc == TRV_ERROR) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                           &value[1]);
        return (char *) TRV_CONF_ERROR;
    }

    // This result only warns: the rule is still added below.
    if (rc == TRV_DONE) {
        trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                           "low address bits of %V are meaningless", &value[1]);
    }

    if (trv_http_access_add_rule(cf, alcf, &cidr, deny) != TRV_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

// Maps the matching rule to the phase result: TRV_OK for allow, TRV_HTTP_FORBIDDEN for deny.
// TRV_DECLINED is left to the callers, for the case that no rule matched.
static trv_int_t
trv_http_access_found(trv_http_request_t *r, trv_uint_t deny)
{
    trv_http_core_loc_conf_t *clcf;

    if (!deny) {
        return TRV_OK;
    }

    clcf = (trv_http_core_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_core_module);

    /* under "satisfy any" the access checker logs it if nothing admits */
    if (clcf->satisfy == TRV_HTTP_SATISFY_ALL) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "access forbidden by rule");
    }

    return TRV_HTTP_FORBIDDEN;
}

static trv_int_t
trv_http_access_inet(trv_http_request_t *r, trv_http_access_loc_conf_t *alcf,
                     in_addr_t addr)
{
    trv_uint_t i;
    trv_http_access_rule_t *rule;

    rule = (trv_http_access_rule_t *) alcf->rules->elts;

    for (i = 0; i < alcf->rules->nelts; i++) {
        if ((addr & rule[i].mask) == rule[i].addr) {
            return trv_http_access_found(r, rule[i].deny);
        }
    }

    return TRV_DECLINED;
}

// Does the same test byte by byte; p must point to 16 readable bytes and alcf->rules6 must not be
// NULL.
static trv_int_t
trv_http_access_inet6(trv_http_request_t *r, trv_http_access_loc_conf_t *alcf,
                      const u_char *p)
{
    trv_uint_t i, n;
    trv_http_access_rule6_t *rule6;

    rule6 = (trv_http_access_rule6_t *) alcf->rules6->elts;

    for (i = 0; i < alcf->rules6->nelts; i++) {
        for (n = 0; n < 16; n++) {
            if ((p[n] & rule6[i].mask.s6_addr[n]) != rule6[i].addr.s6_addr[n]) {
                break;
            }
        }

        // n reaches 16 only when no byte differed. For 2001:db8::/32 the first four bytes must be
        // equal, and the other twelve are masked to 0 on both sides.
        if (n == 16) {
            return trv_http_access_found(r, rule6[i].deny);
        }
    }

    return TRV_DECLINED;
}

/* ::ffff:a.b.c.d */
static bool
trv_http_access_v4mapped(const u_char *p)
{
    static constexpr u_char prefix[12] = {0, 0, 0, 0, 0,    0,
                                          0, 0, 0, 0, 0xff, 0xff};

    return trv_memcmp(p, prefix, sizeof(prefix)) == 0;
}

extern "C" trv_int_t
trv_http_access_handler(trv_http_request_t *r)
{
    const u_char *p;
    in_addr_t addr;
    struct sockaddr_in *sin;
    struct sockaddr_in6 *sin6;
    trv_http_access_loc_conf_t *alcf;

    alcf = (trv_http_access_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_access_module);

    switch (r->connection->sockaddr->sa_family) {

    case AF_INET:
        if (alcf->rules) {
            sin = (struct sockaddr_in *) r->connection->sockaddr;
            return trv_http_access_inet(r, alcf, sin->sin_addr.s_addr);
        }
        break;

    case AF_INET6:
        sin6 = (struct sockaddr_in6 *) r->connection->sockaddr;
        p = sin6->sin6_addr.s6_addr;

        // With IPv4 rules present, a mapped client is judged by them alone, and even TRV_DECLINED
        // is returned without trying the IPv6 list. Without them it is matched as an ordinary
        // 16-byte address below.
        if (alcf->rules && trv_http_access_v4mapped(p)) {
            trv_memcpy(&addr, p + 12, sizeof(in_addr_t));
            return trv_http_access_inet(r, alcf, addr);
        }

        if (alcf->rules6) {
            return trv_http_access_inet6(r, alcf, p);
        }
        break;
    }

    // Reached when the client's family has no list at this location, or is neither IPv4 nor IPv6.
    return TRV_DECLINED;
}

// Has to run after the locations are merged, because the merge is where use of the module is
// recorded.
static trv_int_t
trv_http_access_init(trv_conf_t *cf)
{
    trv_http_handler_pt *h;
    trv_http_core_main_conf_t *cmcf;

    if (!trv_http_module_is_used(cf, &trv_http_access_module)) {
        /* no level has rules: requests skip the module */
        return TRV_OK;
    }

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    h = (trv_http_handler_pt *) trv_array_push(
        &cmcf->phases[TRV_HTTP_ACCESS_PHASE].handlers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    *h = trv_http_access_handler;

    return TRV_OK;
}
