/*
 * Adds a Set-Cookie header, and a P3P one if configured, to the main response of locations that
 * enable it, then hands the request to the next header filter. Configuration handlers prepare the
 * cookie attributes in advance, so a request only joins ready strings. The filter and the variable
 * handlers share one context per request: whichever runs first reads the client's cookie into it,
 * and an identifier once stored in uid_set is kept, so the logged value matches the one sent.
 * Merging has to mark the module as used before postconfiguration, which installs the filter only
 * if it finds that mark.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "tarvo.h"

/*
 * Identifies clients by a cookie holding a 16-byte identifier: reads it from
 * the request, makes a new one when the client has none (or a reset is asked
 * for), sends it back, and offers both as variables for logging.
 */

#define TRV_HTTP_USERID_OFF 0
// The numeric order matters: the code tests for values below V1, so off and log send no cookie
// while v1 and on do. A new mode must be placed on the proper side of V1.
#define TRV_HTTP_USERID_LOG 1
#define TRV_HTTP_USERID_V1 2
#define TRV_HTTP_USERID_ON 3

// No test for this bit is made when the cookie is written. It makes an explicit "off" a non-zero
// value, distinct from the 0 that a fresh configuration holds.
#define TRV_HTTP_USERID_COOKIE_OFF 0x0002
#define TRV_HTTP_USERID_COOKIE_SECURE 0x0004
#define TRV_HTTP_USERID_COOKIE_HTTPONLY 0x0008
#define TRV_HTTP_USERID_COOKIE_SAMESITE 0x0010
#define TRV_HTTP_USERID_COOKIE_SAMESITE_STRICT 0x0020
#define TRV_HTTP_USERID_COOKIE_SAMESITE_LAX 0x0040
#define TRV_HTTP_USERID_COOKIE_SAMESITE_NONE 0x0080

/* 31 Dec 2037 23:55:55 GMT */
#define TRV_HTTP_USERID_MAX_EXPIRES 2145916555

/* 16 bytes are 22 Base64 characters before the padding */
#define TRV_HTTP_USERID_COOKIE_LEN 22

// Settings of one configuration level. The strings and flags begin as zero, the other fields as
// sentinels, so that merging can tell what was left unset.
typedef struct {
    trv_uint_t enable;
    trv_uint_t flags;
    // Stays TRV_CONF_UNSET even after merging if no level sets it; create_uid then picks its own
    // source for the first word.
    trv_int_t service;
    trv_str_t name;
    // Holds finished attribute text, as path does: a setting of example.com is kept as ";
    // domain=example.com", and an empty string means the attribute is left out.
    trv_str_t domain;
    trv_str_t path;
    trv_str_t p3p;
    // After merging, 0 means no expires attribute, TRV_HTTP_USERID_MAX_EXPIRES means the fixed
    // date text, and another value is a number of seconds added to the current time.
    time_t expires;
    // '\xFF' means unset, '\0' means off, and otherwise this is the character that replaces the
    // first Base64 padding character.
    u_char mark;
} trv_http_userid_conf_t;

// Per-request state, zeroed on allocation, so both identifiers begin as "none".
typedef struct {
    uint32_t uid_got[4];
    // Non-zero only when a cookie is to be sent, which makes it both the value and the decision.
    uint32_t uid_set[4];
    // The value as the client sent it, including what follows the 22 identifier characters,
    // because the mark is looked for there.
    trv_str_t cookie;
    // Tells set_uid to encode uid_set although uid_got is also present.
    trv_uint_t reset;
} trv_http_userid_ctx_t;

// A 22-character cookie decodes to 16 bytes written straight into this array, so it must be
// exactly that large.
static_assert(sizeof(((trv_http_userid_ctx_t *) 0)->uid_got) == 16);

extern "C" {
trv_int_t trv_http_userid_filter(trv_http_request_t *r);
}

static trv_http_userid_ctx_t *
trv_http_userid_get_uid(trv_http_request_t *r, trv_http_userid_conf_t *conf);
static trv_int_t trv_http_userid_set_uid(trv_http_request_t *r,
                                         trv_http_userid_ctx_t *ctx,
                                         trv_http_userid_conf_t *conf);
static trv_int_t trv_http_userid_create_uid(trv_http_request_t *r,
                                            trv_http_userid_ctx_t *ctx,
                                            trv_http_userid_conf_t *conf);
static trv_int_t trv_http_userid_variable(trv_http_request_t *r,
                                          trv_http_variable_value_t *v,
                                          trv_str_t *name, uint32_t *uid);
static trv_int_t trv_http_userid_got_variable(trv_http_request_t *r,
                                              trv_http_variable_value_t *v,
                                              uintptr_t data);
static trv_int_t trv_http_userid_set_variable(trv_http_request_t *r,
                                              trv_http_variable_value_t *v,
                                              uintptr_t data);
static trv_int_t trv_http_userid_reset_variable(trv_http_request_t *r,
                                                trv_http_variable_value_t *v,
                                                uintptr_t data);

static trv_int_t trv_http_userid_add_variables(trv_conf_t *cf);
static trv_int_t trv_http_userid_init(trv_conf_t *cf);
static void *trv_http_userid_create_conf(trv_conf_t *cf);
static char *trv_http_userid_merge_conf(trv_conf_t *cf, void *parent,
                                        void *child);
static char *trv_http_userid_domain(trv_conf_t *cf, void *post, void *data);
static char *trv_http_userid_path(trv_conf_t *cf, void *post, void *data);
static char *trv_http_userid_expires(trv_conf_t *cf, trv_command_t *cmd,
                                     void *conf);
static char *trv_http_userid_p3p(trv_conf_t *cf, void *post, void *data);
static char *trv_http_userid_mark(trv_conf_t *cf, trv_command_t *cmd,
                                  void *conf);
static trv_int_t trv_http_userid_init_worker(trv_cycle_t *cycle);

// Set once per worker and mixed into new identifiers to keep apart workers whose counters start at
// the same number.
static uint32_t start_value;
// Grows by 0x100 each time, so the low byte stays 01 even after the counter wraps. The fourth word
// is therefore non-zero, and a new v1 identifier cannot look like "none".
static uint32_t sequencer_v1 = 1;
// Also grows by 0x100, which keeps the low byte at 02 and so differs from v1 counters in that
// byte.
static uint32_t sequencer_v2 = 0x03030302;

// The "max" setting copies all of it, while other lifetimes copy just the first 10 characters, ";
// expires=", and append a computed date.
static u_char expires[] = "; expires=Thu, 31-Dec-37 23:55:55 GMT";

static_assert(sizeof(expires) - 1 == 37);

// The filter that was first in the chain before this module put itself in front; each path that
// succeeds must end by calling it.
static trv_http_output_header_filter_pt trv_http_next_header_filter;

static trv_conf_enum_t trv_http_userid_state[] = {
    {trv_string("off"), TRV_HTTP_USERID_OFF},
    {trv_string("log"), TRV_HTTP_USERID_LOG},
    {trv_string("v1"), TRV_HTTP_USERID_V1},
    {trv_string("on"), TRV_HTTP_USERID_ON},
    {trv_null_string, 0}};

static trv_conf_bitmask_t trv_http_userid_flags[] = {
    {trv_string("off"), TRV_HTTP_USERID_COOKIE_OFF},
    {trv_string("secure"), TRV_HTTP_USERID_COOKIE_SECURE},
    {trv_string("httponly"), TRV_HTTP_USERID_COOKIE_HTTPONLY},
    {trv_string("samesite=strict"),
     TRV_HTTP_USERID_COOKIE_SAMESITE | TRV_HTTP_USERID_COOKIE_SAMESITE_STRICT},
    {trv_string("samesite=lax"),
     TRV_HTTP_USERID_COOKIE_SAMESITE | TRV_HTTP_USERID_COOKIE_SAMESITE_LAX},
    {trv_string("samesite=none"),
     TRV_HTTP_USERID_COOKIE_SAMESITE | TRV_HTTP_USERID_COOKIE_SAMESITE_NONE},
    {trv_null_string, 0}};

// The command table takes the address of a handler pointer, hence these variables. The handler
// runs on the string already stored in the configuration field and rewrites it in place.
static trv_conf_post_handler_pt trv_http_userid_domain_p =
    trv_http_userid_domain;
static trv_conf_post_handler_pt trv_http_userid_path_p = trv_http_userid_path;
static trv_conf_post_handler_pt trv_http_userid_p3p_p = trv_http_userid_p3p;

#define TRV_HTTP_USERID_CONF                                                   \
    (TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF)

static trv_command_t trv_http_userid_commands[] = {

    {trv_string("userid"), TRV_HTTP_USERID_CONF | TRV_CONF_TAKE1,
     trv_conf_set_enum_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_userid_conf_t, enable), trv_http_userid_state},

    {trv_string("userid_service"), TRV_HTTP_USERID_CONF | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_userid_conf_t, service), NULL},

    {trv_string("userid_name"), TRV_HTTP_USERID_CONF | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_userid_conf_t, name), NULL},

    {trv_string("userid_domain"), TRV_HTTP_USERID_CONF | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_userid_conf_t, domain), &trv_http_userid_domain_p},

    {trv_string("userid_path"), TRV_HTTP_USERID_CONF | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_userid_conf_t, path), &trv_http_userid_path_p},

    {trv_string("userid_expires"), TRV_HTTP_USERID_CONF | TRV_CONF_TAKE1,
     trv_http_userid_expires, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("userid_flags"), TRV_HTTP_USERID_CONF | TRV_CONF_TAKE123,
     trv_conf_set_bitmask_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_userid_conf_t, flags), trv_http_userid_flags},

    {trv_string("userid_p3p"), TRV_HTTP_USERID_CONF | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(trv_http_userid_conf_t, p3p), &trv_http_userid_p3p_p},

    {trv_string("userid_mark"), TRV_HTTP_USERID_CONF | TRV_CONF_TAKE1,
     trv_http_userid_mark, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    trv_null_command};

static trv_http_module_t trv_http_userid_filter_module_ctx = {
    trv_http_userid_add_variables, /* preconfiguration */
    trv_http_userid_init,          /* postconfiguration */

    NULL, /* create main configuration */
    NULL, /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_userid_create_conf, /* create location configuration */
    trv_http_userid_merge_conf   /* merge location configuration */
};

extern "C" {
trv_module_t trv_http_userid_filter_module = {
    TRV_MODULE_V1,
    &trv_http_userid_filter_module_ctx, /* module context */
    trv_http_userid_commands,           /* module directives */
    TRV_HTTP_MODULE,                    /* module type */
    NULL,                               /* init master */
    NULL,                               /* init module */
    trv_http_userid_init_worker,        /* init process */
    NULL,                               /* init thread */
    NULL,                               /* exit thread */
    NULL,                               /* exit process */
    NULL,                               /* exit master */
    TRV_MODULE_V1_PADDING};
}

static trv_str_t trv_http_userid_got = trv_string("uid_got");
static trv_str_t trv_http_userid_set = trv_string("uid_set");
static trv_str_t trv_http_userid_reset = trv_string("uid_reset");
static trv_uint_t trv_http_userid_reset_index;

// Unset markers are needed where zero is a real setting: enable 0 is off, service 0 is a valid
// number, expires 0 means no lifetime and mark '\0' means no mark.
static void *
trv_http_userid_create_conf(trv_conf_t *cf)
{
    trv_http_userid_conf_t *conf;

    conf = trv_pcalloc_type<trv_http_userid_conf_t>(cf->pool);
    if (conf == NULL) {
        return NULL;
    }

    /* set by trv_pcalloc_type(): flags 0, empty name, domain, path, p3p */

    conf->enable = TRV_CONF_UNSET_UINT;
    conf->service = TRV_CONF_UNSET;
    conf->expires = TRV_CONF_UNSET;
    // The userid_mark directive accepts only letters, digits, "=" and "off", so this byte cannot
    // collide with a configured value.
    conf->mark = (u_char) '\xFF';

    return conf;
}

// Fills unset values from the enclosing level or from defaults. With nothing but the mode
// configured, the cookie is named uid, has "; path=/" and carries no domain, expires or flags.
static char *
trv_http_userid_merge_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_userid_conf_t *prev = (trv_http_userid_conf_t *) parent;
    trv_http_userid_conf_t *conf = (trv_http_userid_conf_t *) child;

    trv_conf_merge_uint_value(conf->enable, prev->enable, TRV_HTTP_USERID_OFF);

    trv_conf_merge_bitmask_value(
        conf->flags, prev->flags,
        (TRV_CONF_BITMASK_SET | TRV_HTTP_USERID_COOKIE_OFF));

    trv_conf_merge_str_value(conf->name, prev->name, "uid");
    trv_conf_merge_str_value(conf->domain, prev->domain, "");
    trv_conf_merge_str_value(conf->path, prev->path, "; path=/");
    trv_conf_merge_str_value(conf->p3p, prev->p3p, "");

    // The default is the unset marker itself, so create_uid can still tell a configured 0 from no
    // setting at all.
    trv_conf_merge_value(conf->service, prev->service, TRV_CONF_UNSET);
    trv_conf_merge_sec_value(conf->expires, prev->expires, 0);

    // Merged by hand because the sentinel is a byte. An explicit "off" here is '\0', not the
    // sentinel, so it overrides a mark set at the outer level.
    if (conf->mark == (u_char) '\xFF') {
        conf->mark = (prev->mark == (u_char) '\xFF') ? '\0' : prev->mark;
    }

    // One level that sends cookies is enough to mark the module. Log mode does not need the
    // filter, since the uid_got handler reads the cookie on its own.
    if (conf->enable >= TRV_HTTP_USERID_V1 &&
        trv_http_module_used(cf, &trv_http_userid_filter_module) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

/* the cookie attribute as it is written: the prefix and the setting */
static char *
trv_http_userid_attribute(trv_conf_t *cf, trv_str_t *value, trv_str_t prefix)
{
    // The result is not zero-terminated, so it must be handled by its length. For "/app" and the
    // prefix "; path=" it is 7 + 4 = 11 bytes.
    u_char *n;

    n = (u_char *) trv_pnalloc(cf->pool, prefix.len + value->len);
    if (n == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    trv_memcpy(trv_cpymem(n, prefix.data, prefix.len), value->data, value->len);

    value->len += prefix.len;
    value->data = n;

    return TRV_CONF_OK;
}

static char *
trv_http_userid_domain(trv_conf_t *cf, void *post, void *data)
{
    trv_str_t *domain = (trv_str_t *) data;

    (void) post;

    // "none" has to be caught before the prefix is added. The field then points to an empty
    // literal, unlike a field never set, whose data pointer is null.
    if (domain->len == 4 && trv_strcmp(domain->data, "none") == 0) {
        trv_str_set(domain, "");
        return TRV_CONF_OK;
    }

    return trv_http_userid_attribute(cf, domain,
                                     trv_str_t trv_string("; domain="));
}

static char *
trv_http_userid_path(trv_conf_t *cf, void *post, void *data)
{
    (void) post;

    return trv_http_userid_attribute(cf, (trv_str_t *) data,
                                     trv_str_t trv_string("; path="));
}

static char *
trv_http_userid_expires(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_userid_conf_t *ucf = (trv_http_userid_conf_t *) conf;
    trv_str_t *value;

    (void) cmd;

    // Relies on the unset marker from create_conf, so a second directive at the same level is
    // refused, even after "off" has stored 0.
    if (ucf->expires != TRV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    if (trv_strcmp(value[1].data, "max") == 0) {
        ucf->expires = TRV_HTTP_USERID_MAX_EXPIRES;
        return TRV_CONF_OK;
    }

    if (trv_strcmp(value[1].data, "off") == 0) {
        ucf->expires = 0;
        return TRV_CONF_OK;
    }

    ucf->expires = trv_parse_time(&value[1], 1);
    if (ucf->expires == (time_t) TRV_ERROR) {
        return (char *) "invalid value";
    }

    return TRV_CONF_OK;
}

static char *
trv_http_userid_p3p(trv_conf_t *cf, void *post, void *data)
{
    trv_str_t *p3p = (trv_str_t *) data;

    (void) cf;
    (void) post;

    // An empty policy makes set_uid return before it adds the P3P header.
    if (p3p->len == 4 && trv_strcmp(p3p->data, "none") == 0) {
        trv_str_set(p3p, "");
    }

    return TRV_CONF_OK;
}

static char *
trv_http_userid_mark(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_userid_conf_t *ucf = (trv_http_userid_conf_t *) conf;
    trv_str_t *value;

    (void) cmd;

    if (ucf->mark != (u_char) '\xFF') {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    if (trv_strcmp(value[1].data, "off") == 0) {
        ucf->mark = '\0';
        return TRV_CONF_OK;
    }

    // The length is tested first, so the single character is read only when there is exactly one.
    if (value[1].len != 1 ||
        !((value[1].data[0] >= '0' && value[1].data[0] <= '9') ||
          (value[1].data[0] >= 'A' && value[1].data[0] <= 'Z') ||
          (value[1].data[0] >= 'a' && value[1].data[0] <= 'z') ||
          value[1].data[0] == '=')) {
        return (char *) "value must be \"off\" or a single letter, digit or "
                        "\"=\"";
    }

    ucf->mark = value[1].data[0];

    return TRV_CONF_OK;
}

// Registers the three variables before the configuration is read, so that directives can refer to
// them.
static trv_int_t
trv_http_userid_add_variables(trv_conf_t *cf)
{
    trv_int_t n;
    trv_http_variable_t *var;

    var = trv_http_add_variable(cf, &trv_http_userid_got, 0);
    if (var == NULL) {
        return TRV_ERROR;
    }

    var->get_handler = trv_http_userid_got_variable;

    var = trv_http_add_variable(cf, &trv_http_userid_set, 0);
    if (var == NULL) {
        return TRV_ERROR;
    }

    var->get_handler = trv_http_userid_set_variable;

    // Changeable, because the configuration is what assigns this variable to ask for a new
    // identifier.
    var = trv_http_add_variable(cf, &trv_http_userid_reset,
                                TRV_HTTP_VAR_CHANGEABLE);
    if (var == NULL) {
        return TRV_ERROR;
    }

    var->get_handler = trv_http_userid_reset_variable;

    // The index lets create_uid fetch the value for each request without a lookup by name.
    n = trv_http_get_variable_index(cf, &trv_http_userid_reset);
    if (n == TRV_ERROR) {
        return TRV_ERROR;
    }

    trv_http_userid_reset_index = n;

    return TRV_OK;
}

static trv_int_t
trv_http_userid_init(trv_conf_t *cf)
{
    if (!trv_http_module_is_used(cf, &trv_http_userid_filter_module)) {
        /* no level sets cookies: responses skip the module */
        return TRV_OK;
    }

    // The old head of the chain must be saved before it is replaced, or the filter would have
    // nothing to pass requests to.
    trv_http_next_header_filter = trv_http_top_header_filter;
    trv_http_top_header_filter = trv_http_userid_filter;

    return TRV_OK;
}

// Runs in each worker process, so every one takes its own time and process id. The microseconds
// divided by 20 are at most 999999 / 20 = 49999, which fits in the upper 16 bits.
static trv_int_t
trv_http_userid_init_worker(trv_cycle_t *cycle)
{
    struct timeval tp;

    (void) cycle;

    trv_gettimeofday(&tp);

    /* use the most significant usec part that fits to 16 bits */
    start_value = (uint32_t) ((tp.tv_usec / 20) << 16) | (uint32_t) trv_pid;

    return TRV_OK;
}

/* the context of the main request, reading the cookie the first time */
static trv_http_userid_ctx_t *
trv_http_userid_get_uid(trv_http_request_t *r, trv_http_userid_conf_t *conf)
{
    trv_str_t src, dst;
    trv_table_elt_t *cookie;
    trv_http_userid_ctx_t *ctx;

    ctx = (trv_http_userid_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_userid_filter_module);

    // Later callers share the first result, including a missing or unusable cookie, so the cookie
    // is parsed and its errors are logged only once.
    if (ctx) {
        return ctx;
    }

    ctx = trv_pcalloc_type<trv_http_userid_ctx_t>(r->pool);
    if (ctx == NULL) {
        return NULL;
    }

    // Stored before parsing, so the early returns below also leave a context in place, with
    // uid_got still zero.
    trv_http_set_ctx(r, ctx, trv_http_userid_filter_module);

    cookie = trv_http_parse_cookie_lines(r, r->headers_in.cookie, &conf->name,
                                         &ctx->cookie);
    if (cookie == NULL) {
        return ctx;
    }

    // Not a failure of the request: uid_got stays "none", and a client with such a cookie is
    // treated like a new one.
    if (ctx->cookie.len < TRV_HTTP_USERID_COOKIE_LEN) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "client sent too short userid cookie \"%V\"",
                      &cookie->value);
        return ctx;
    }

    // Works on a copy of the string so that ctx->cookie keeps its full length. The 22 characters
    // carry 132 bits, enough for the 128 of the identifier, and the padding or mark after them is
    // not decoded.
    src = ctx->cookie;
    src.len = TRV_HTTP_USERID_COOKIE_LEN;

    dst.data = (u_char *) ctx->uid_got;

    if (trv_decode_base64(&dst, &src) == TRV_ERROR) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "client sent invalid userid cookie \"%V\"",
                      &cookie->value);
        // Clears whatever the decoder may have written before it failed, since a partial
        // identifier would otherwise count as present.
        trv_memzero(ctx->uid_got, sizeof(ctx->uid_got));
        return ctx;
    }

    return ctx;
}

/* an identifier of all zero bits stands for "none" */
static bool
trv_http_userid_present(const uint32_t *uid)
{
    return (uid[0] | uid[1] | uid[2] | uid[3]) != 0;
}

// Decides whether a cookie is to be sent by filling uid_set or leaving it zero. It is called both
// for the uid_set variable and by the filter, in either order.
static trv_int_t
trv_http_userid_create_uid(trv_http_request_t *r, trv_http_userid_ctx_t *ctx,
                           trv_http_userid_conf_t *conf)
{
    trv_str_t addr;
    u_char addr_buf[TRV_SOCKADDR_STRLEN];
    struct sockaddr_in *sin;
    struct sockaddr_in6 *sin6;
    trv_http_variable_value_t *vv;

    // An earlier call has already chosen the identifier. Returning here keeps that value, avoids
    // using up another counter step and avoids logging a reset twice.
    if (trv_http_userid_present(ctx->uid_set)) {
        return TRV_OK;
    }

    if (trv_http_userid_present(ctx->uid_got)) {

        vv = trv_http_get_indexed_variable(r, trv_http_userid_reset_index);

        if (vv == NULL || vv->not_found) {
            return TRV_ERROR;
        }

        // An empty value or "0" means no reset; other values, such as "1" or "log", go on to make
        // a new identifier.
        if (vv->len == 0 || (vv->len == 1 && vv->data[0] == '0')) {

            // Nothing to send when marks are off or the client's cookie already has this one. With
            // mark A, a value ending in "==" fails the test and is sent again ending in "A="; the
            // next request then matches and gets no cookie. The length test comes first because
            // positions 22 and 23 are read.
            if (conf->mark == '\0' ||
                (ctx->cookie.len > 23 && ctx->cookie.data[22] == conf->mark &&
                 ctx->cookie.data[23] == '=')) {
                return TRV_OK;
            }

            // The client keeps its identifier; the copy only makes set_uid send the cookie again,
            // now with the mark.
            ctx->uid_set[0] = ctx->uid_got[0];
            ctx->uid_set[1] = ctx->uid_got[1];
            ctx->uid_set[2] = ctx->uid_got[2];
            ctx->uid_set[3] = ctx->uid_got[3];

            return TRV_OK;
        }

        // uid_got keeps the old identifier, so it can still be logged, and this flag makes set_uid
        // ignore it.
        ctx->reset = 1;

        if (vv->len == 3 && trv_strncmp(vv->data, "log", 3) == 0) {
            trv_log_error(TRV_LOG_NOTICE, r->connection->log, 0,
                          "userid cookie \"%V=%08XD%08XD%08XD%08XD\" was reset",
                          &conf->name, ctx->uid_got[0], ctx->uid_got[1],
                          ctx->uid_got[2], ctx->uid_got[3]);
        }
    }

    // Version 1 stores its words in host byte order, while the other branch uses network order, so
    // that its bytes are the same on each platform.
    if (conf->enable == TRV_HTTP_USERID_V1) {
        if (conf->service == TRV_CONF_UNSET) {
            ctx->uid_set[0] = 0;
        } else {
            ctx->uid_set[0] = (uint32_t) conf->service;
        }
        ctx->uid_set[1] = (uint32_t) trv_time();
        ctx->uid_set[2] = start_value;
        ctx->uid_set[3] = sequencer_v1;
        sequencer_v1 += 0x100;

    } else {
        if (conf->service == TRV_CONF_UNSET) {

            addr.data = addr_buf;
            addr.len = sizeof(addr_buf);

            // Called so that local_sockaddr is filled in before the switch below reads it; the
            // text in addr is not used afterwards.
            if (trv_connection_local_sockaddr(r->connection, &addr, 0) !=
                TRV_OK) {
                return TRV_ERROR;
            }

            switch (r->connection->local_sockaddr->sa_family) {

            case AF_INET6:
                sin6 = (struct sockaddr_in6 *) r->connection->local_sockaddr;

                // An IPv6 address is longer than the word available, so only its last four bytes,
                // 12 to 15, are used.
                trv_memcpy(&ctx->uid_set[0], &sin6->sin6_addr.s6_addr[12], 4);

                break;

            default: /* AF_INET */
                sin = (struct sockaddr_in *) r->connection->local_sockaddr;
                // The address is already in network order, which is why it is copied without
                // htonl, unlike the service number.
                trv_memcpy(&ctx->uid_set[0], &sin->sin_addr, 4);
                break;
            }

        } else {
            ctx->uid_set[0] = htonl((uint32_t) conf->service);
        }

        ctx->uid_set[1] = htonl((uint32_t) trv_time());
        ctx->uid_set[2] = htonl(start_value);
        ctx->uid_set[3] = htonl(sequencer_v2);
        sequencer_v2 += 0x100;
        // Detects wrap-around: 0xFFFFFF02 + 0x100 overflows to 0x00000002, which is below the
        // start value, so counting begins again from there.
        if (sequencer_v2 < 0x03030302) {
            sequencer_v2 = 0x03030302;
        }
    }

    return TRV_OK;
}

// Works in two passes, first adding up the lengths and then writing the parts in one buffer. A
// part added to one pass must be added to the other too.
static trv_int_t
trv_http_userid_set_uid(trv_http_request_t *r, trv_http_userid_ctx_t *ctx,
                        trv_http_userid_conf_t *conf)
{
    u_char *cookie, *p;
    size_t len;
    trv_str_t src, dst;
    trv_table_elt_t *set_cookie, *p3p;

    if (trv_http_userid_create_uid(r, ctx, conf) != TRV_OK) {
        return TRV_ERROR;
    }

    // The client's cookie is good as it is, so the response carries neither Set-Cookie nor P3P.
    if (!trv_http_userid_present(ctx->uid_set)) {
        return TRV_OK;
    }

    // With the defaults this is 3 for "uid", 1 for "=", 24 for the Base64 text and 8 for ";
    // path=/", 36 bytes in all.
    len = conf->name.len + 1 + trv_base64_encoded_length(16) + conf->path.len;

    if (conf->expires) {
        // Two bytes more than the fixed text, as a computed date may be written longer than the
        // one in the template.
        len += sizeof(expires) - 1 + 2;
    }

    len += conf->domain.len;

    if (conf->flags & TRV_HTTP_USERID_COOKIE_SECURE) {
        len += sizeof("; secure") - 1;
    }

    if (conf->flags & TRV_HTTP_USERID_COOKIE_HTTPONLY) {
        len += sizeof("; httponly") - 1;
    }

    if (conf->flags & TRV_HTTP_USERID_COOKIE_SAMESITE) {
        len += sizeof("; samesite=strict") - 1;
    }

    cookie = (u_char *) trv_pnalloc(r->pool, len);
    if (cookie == NULL) {
        return TRV_ERROR;
    }

    p = trv_cpymem(cookie, conf->name.data, conf->name.len);
    *p++ = '=';

    // Encodes a new identifier. Otherwise the client's own is being sent again to add the mark,
    // and its text can be reused.
    if (!trv_http_userid_present(ctx->uid_got) || ctx->reset) {
        src.len = 16;
        src.data = (u_char *) ctx->uid_set;
        dst.data = p;

        trv_encode_base64(&dst, &src);

        p += dst.len;

        // 16 bytes encode to 24 characters ending in "==", so p - 2 is the first of the two
        // padding characters, at position 22 of the value, where create_uid looks for the mark.
        if (conf->mark) {
            *(p - 2) = conf->mark;
        }

    } else {
        // uid_got is present only if the cookie had at least 22 characters, so this copy stays
        // within it. The mark is not '\0' here, because create_uid leaves uid_set empty in that
        // case.
        p = trv_cpymem(p, ctx->cookie.data, 22);
        *p++ = conf->mark;
        *p++ = '=';
    }

    if (conf->expires == TRV_HTTP_USERID_MAX_EXPIRES) {
        p = trv_cpymem(p, expires, sizeof(expires) - 1);

    } else if (conf->expires) {
        // The setting is relative, so the date is worked out anew for each response.
        p = trv_cpymem(p, expires, sizeof("; expires=") - 1);
        p = trv_http_cookie_time(p, trv_time_add(trv_time(), conf->expires));
    }

    p = trv_cpymem(p, conf->domain.data, conf->domain.len);

    p = trv_cpymem(p, conf->path.data, conf->path.len);

    if (conf->flags & TRV_HTTP_USERID_COOKIE_SECURE) {
        p = trv_cpymem(p, "; secure", sizeof("; secure") - 1);
    }

    if (conf->flags & TRV_HTTP_USERID_COOKIE_HTTPONLY) {
        p = trv_cpymem(p, "; httponly", sizeof("; httponly") - 1);
    }

    if (conf->flags & TRV_HTTP_USERID_COOKIE_SAMESITE_STRICT) {
        p = trv_cpymem(p, "; samesite=strict", sizeof("; samesite=strict") - 1);
    }

    if (conf->flags & TRV_HTTP_USERID_COOKIE_SAMESITE_LAX) {
        p = trv_cpymem(p, "; samesite=lax", sizeof("; samesite=lax") - 1);
    }

    if (conf->flags & TRV_HTTP_USERID_COOKIE_SAMESITE_NONE) {
        p = trv_cpymem(p, "; samesite=none", sizeof("; samesite=none") - 1);
    }

    set_cookie = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
    if (set_cookie == NULL) {
        return TRV_ERROR;
    }

    set_cookie->hash = 1;
    set_cookie->next = NULL;
    trv_str_set(&set_cookie->key, "Set-Cookie");
    // Taken from the write position, not from len, which can be larger: "max" writes 37 of the 39
    // bytes reserved for expires.
    set_cookie->value.len = p - cookie;
    set_cookie->value.data = cookie;

    if (conf->p3p.len == 0) {
        return TRV_OK;
    }

    p3p = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
    if (p3p == NULL) {
        return TRV_ERROR;
    }

    p3p->hash = 1;
    p3p->next = NULL;
    trv_str_set(&p3p->key, "P3P");
    p3p->value = conf->p3p;

    return TRV_OK;
}

/* reads and sets the identifying cookie */
static __attribute__((noinline)) trv_int_t
trv_http_userid_apply(trv_http_request_t *r, trv_http_userid_conf_t *conf)
{
    // Any failure returns TRV_ERROR without calling the next filter, so the headers are not passed
    // on half prepared.
    trv_http_userid_ctx_t *ctx;

    ctx = trv_http_userid_get_uid(r, conf);
    if (ctx == NULL) {
        return TRV_ERROR;
    }

    if (trv_http_userid_set_uid(r, ctx, conf) != TRV_OK) {
        return TRV_ERROR;
    }

    return trv_http_next_header_filter(r);
}

trv_int_t
trv_http_userid_filter(trv_http_request_t *r)
{
    trv_http_userid_conf_t *conf;

    // A subrequest's output becomes part of the main response, so the cookie belongs to the main
    // request alone.
    if (r != r->main) {
        return trv_http_next_header_filter(r);
    }

    conf = (trv_http_userid_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_userid_filter_module);

    if (conf->enable < TRV_HTTP_USERID_V1) {
        return trv_http_next_header_filter(r);
    }

    return trv_http_userid_apply(r, conf);
}

// Writes the name, "=" and four words of 8 hexadecimal digits, 3 + 33 = 36 characters for "uid".
// The words print as host integers, so on a little-endian machine a network-order counter
// 0x03030302 appears as 02030303.
static trv_int_t
trv_http_userid_variable(trv_http_request_t *r, trv_http_variable_value_t *v,
                         trv_str_t *name, uint32_t *uid)
{
    v->len = name->len + sizeof("=00001111222233334444555566667777") - 1;
    v->data = (u_char *) trv_pnalloc(r->pool, v->len);
    if (v->data == NULL) {
        return TRV_ERROR;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    trv_sprintf(v->data, "%V=%08XD%08XD%08XD%08XD", name, uid[0], uid[1],
                uid[2], uid[3]);

    return TRV_OK;
}

static trv_int_t
trv_http_userid_got_variable(trv_http_request_t *r,
                             trv_http_variable_value_t *v, uintptr_t data)
{
    trv_http_userid_ctx_t *ctx;
    trv_http_userid_conf_t *conf;

    (void) data;

    // Configuration and context come from the main request, so a subrequest sees the same
    // identifier.
    conf = (trv_http_userid_conf_t *) trv_http_get_module_loc_conf(
        r->main, trv_http_userid_filter_module);

    // Only off is excluded: log mode exists to report the client's cookie without sending one.
    if (conf->enable == TRV_HTTP_USERID_OFF) {
        v->not_found = 1;
        return TRV_OK;
    }

    ctx = trv_http_userid_get_uid(r->main, conf);
    if (ctx == NULL) {
        return TRV_ERROR;
    }

    if (trv_http_userid_present(ctx->uid_got)) {
        return trv_http_userid_variable(r, v, &conf->name, ctx->uid_got);
    }

    v->not_found = 1;

    return TRV_OK;
}

static trv_int_t
trv_http_userid_set_variable(trv_http_request_t *r,
                             trv_http_variable_value_t *v, uintptr_t data)
{
    trv_http_userid_ctx_t *ctx;
    trv_http_userid_conf_t *conf;

    (void) data;

    conf = (trv_http_userid_conf_t *) trv_http_get_module_loc_conf(
        r->main, trv_http_userid_filter_module);

    if (conf->enable < TRV_HTTP_USERID_V1) {
        v->not_found = 1;
        return TRV_OK;
    }

    ctx = trv_http_userid_get_uid(r->main, conf);
    if (ctx == NULL) {
        return TRV_ERROR;
    }

    // May run before the header filter, for example when the configuration uses the variable
    // early. The identifier made here stays in the context, and the filter later sends that same
    // one.
    if (trv_http_userid_create_uid(r->main, ctx, conf) != TRV_OK) {
        return TRV_ERROR;
    }

    // Also the normal result for a returning client whose cookie needs no change.
    if (!trv_http_userid_present(ctx->uid_set)) {
        v->not_found = 1;
        return TRV_OK;
    }

    return trv_http_userid_variable(r, v, &conf->name, ctx->uid_set);
}

// Supplies the value when the configuration has not assigned the variable, so that reading it by
// index in create_uid has a handler to call.
static trv_int_t
trv_http_userid_reset_variable(trv_http_request_t *r,
                               trv_http_variable_value_t *v, uintptr_t data)
{
    (void) r;
    (void) data;

    *v = trv_http_variable_null_value;

    return TRV_OK;
}
