/*
 * Connects a location's proxy settings to the upstream framework. While the configuration is read,
 * directives fill one structure per location, and merging inherits values and compiles the header,
 * body and rewrite rules. At run time the handler installs callbacks and starts reading the
 * client's body; the framework then has the request built, the status line and header lines
 * parsed, and the body passed through a filter chosen by how the answer is delimited. What must
 * survive between these callbacks sits in a per-request context, whose parser state is reset
 * before another try. URI building is a measure step followed by a write step that must get the
 * same results, and the last two functions lend these helpers to the HTTP/2 path.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event_openssl.h"
#include "trv_http.h"
#include "trv_http_parse.h"
#include "trv_http_request_body.h"
#include "trv_http_script.h"
#include "trv_http_upstream.h"
#include "trv_http_upstream_params.h"
#include "trv_http_cache.h"
#include "trv_http_variables.h"
#include "trv_http_proxy_module.h"
#include "trv_http_grpc_module.h"

/*
 * The HTTP reverse proxy: passes a location's requests to an HTTP/1.x
 * backend through the upstream framework.  Configuration and the compiled
 * header tables first, then the request builder, the response parser with
 * its body filters, and the Location/Refresh/Set-Cookie rewriting.
 */

typedef struct trv_http_proxy_rewrite_s trv_http_proxy_rewrite_t;

// Contract of a rewrite handler: TRV_OK means the value was replaced, TRV_DECLINED means this rule
// does not match and the next one may be tried, TRV_ERROR ends the work. The first prefix bytes of
// the value are kept, and len counts the bytes after them that the rule may look at.
typedef trv_int_t (*trv_http_proxy_rewrite_pt)(trv_http_request_t *r,
                                               trv_str_t *value, size_t prefix,
                                               size_t len,
                                               trv_http_proxy_rewrite_t *pr);

// One configured rule for Location, Refresh, or a cookie's domain or path. The handler is chosen
// when the directive is read, and it decides which member of the pattern union is in use.
struct trv_http_proxy_rewrite_s {
    trv_http_proxy_rewrite_pt handler;

    // The regex handler reads the regex member; the prefix and domain handlers read the complex
    // one. Setting the handler and filling the union must therefore go together.
    union {
        trv_http_complex_value_t complex;
        trv_http_regex_t *regex;
    } pattern;

    // Evaluated per request, after the pattern has matched, so a rule that declines costs no
    // evaluation of its replacement.
    trv_http_complex_value_t replacement;
};

// One proxy_cookie_flags line: which cookie it is for, and the keywords to apply to it.
typedef struct {
    union {
        trv_http_complex_value_t complex;
        trv_http_regex_t *regex;
    } cookie;

    // Holds trv_http_complex_value_t elements, one per keyword argument. They are evaluated for
    // each cookie, and one that comes out empty asks for nothing.
    trv_array_t flags_values;
    // Nonzero when cookie.regex is the valid union member, zero when cookie.complex is.
    trv_uint_t regex;
} trv_http_proxy_cookie_flags_t;

typedef trv_http_upstream_headers_t trv_http_proxy_headers_t;

// Holds the zones declared by proxy_cache_path; one list serves the locations of the whole http
// block.
typedef struct {
    trv_array_t caches;
} trv_http_proxy_main_conf_t;

// The settings of one location. Pointer members started as TRV_CONF_UNSET_PTR distinguish "not
// configured" from NULL, which after merging means "none" or "off".
typedef struct {
    trv_http_upstream_conf_t upstream;

    // The compiled form of body_source: the flush list, the script that measures, and the script
    // that writes. A non-NULL body_values means that a configured body goes out in place of the
    // client's.
    trv_array_t *body_flushes;
    trv_array_t *body_lengths;
    trv_array_t *body_values;
    trv_str_t body_source;

    // Compiled request header tables. The second is built where a cache is configured and is taken
    // for cacheable requests; its default rows replace the client's conditional and range headers.
    trv_http_proxy_headers_t headers;
    trv_http_proxy_headers_t headers_cache;
    // The raw proxy_set_header pairs. Merging compares this pointer with the parent's to learn
    // whether the compiled tables can be shared.
    trv_array_t *headers_source;
    // The configured Host value, filled in while the headers are compiled. When it is NULL, the
    // host of the proxy_pass target is sent.
    trv_http_complex_value_t *host_value;

    // Set when proxy_pass contains variables; the target is then worked out per request. A
    // non-NULL proxy_lengths is the test for this case throughout the code.
    trv_array_t *proxy_lengths;
    trv_array_t *proxy_values;

    // The unset mark, NULL for no rules, or an array of rules tried in the order they were
    // configured. The cookie arrays below follow the same three states.
    trv_array_t *redirects;
    trv_array_t *cookie_domains;
    trv_array_t *cookie_paths;
    trv_array_t *cookie_flags;

    trv_http_complex_value_t *method;
    // The location name that the URI part of proxy_pass takes the place of. Its length is zero
    // where there is no fixed prefix to replace.
    trv_str_t location;
    // The proxy_pass argument as written, kept when it has no variables. Its data pointer also
    // tells whether a default redirect rule can be derived.
    trv_str_t url;

    // The target split into its parts. Requests with a fixed target copy it into their context; a
    // target with variables fills the context's copy instead.
    trv_http_proxy_vars_t vars;

    trv_http_complex_value_t *cache_key;

    trv_flag_t redirect;

    // 1000, 1001 or TRV_HTTP_PROXY_HTTP_2; 1.1 is recognised by comparing with 1001.
    trv_uint_t http_version;

    trv_uint_t headers_hash_max_size;
    trv_uint_t headers_hash_bucket_size;

    // Tells merging that a TLS context is needed: set for an https target, and for a target with
    // variables.
    trv_uint_t ssl;
    trv_http_upstream_ssl_settings_t ssl_settings;
} trv_http_proxy_loc_conf_t;

static_assert(offsetof(trv_http_proxy_loc_conf_t, upstream) == 0,
              "the shared TLS directives find the settings at the start");

static trv_int_t trv_http_proxy_handler(trv_http_request_t *r);
static trv_int_t trv_http_proxy_eval(trv_http_request_t *r,
                                     trv_http_proxy_ctx_t *ctx,
                                     trv_http_proxy_loc_conf_t *plcf);
static trv_int_t trv_http_proxy_create_request(trv_http_request_t *r);
static trv_int_t trv_http_proxy_create_key(trv_http_request_t *r);
static trv_int_t trv_http_proxy_reinit_request(trv_http_request_t *r);
static trv_int_t trv_http_proxy_body_output_filter(void *data, trv_chain_t *in);
static trv_int_t trv_http_proxy_process_header(trv_http_request_t *r);
static trv_int_t trv_http_proxy_copy_filter(trv_event_pipe_t *p,
                                            trv_buf_t *buf);
static trv_int_t trv_http_proxy_chunked_filter(trv_event_pipe_t *p,
                                               trv_buf_t *buf);
static trv_int_t trv_http_proxy_process_trailer(trv_http_request_t *r,
                                                trv_buf_t *buf);
static void trv_http_proxy_abort_request(trv_http_request_t *r);
static void trv_http_proxy_finalize_request(trv_http_request_t *r,
                                            trv_int_t rc);

static trv_int_t trv_http_proxy_host_variable(trv_http_request_t *r,
                                              trv_http_variable_value_t *v,
                                              uintptr_t data);
static trv_int_t trv_http_proxy_port_variable(trv_http_request_t *r,
                                              trv_http_variable_value_t *v,
                                              uintptr_t data);
static trv_int_t trv_http_proxy_add_x_forwarded_for_variable(
    trv_http_request_t *r, trv_http_variable_value_t *v, uintptr_t data);
static trv_int_t trv_http_proxy_internal_body_length_variable(
    trv_http_request_t *r, trv_http_variable_value_t *v, uintptr_t data);
static trv_int_t trv_http_proxy_internal_chunked_variable(
    trv_http_request_t *r, trv_http_variable_value_t *v, uintptr_t data);

static trv_int_t trv_http_proxy_rewrite_redirect(trv_http_request_t *r,
                                                 trv_table_elt_t *h,
                                                 size_t prefix);
static trv_int_t trv_http_proxy_rewrite_cookie(trv_http_request_t *r,
                                               trv_table_elt_t *h);
static trv_int_t
trv_http_proxy_rewrite_complex_handler(trv_http_request_t *r, trv_str_t *value,
                                       size_t prefix, size_t len,
                                       trv_http_proxy_rewrite_t *pr);
static trv_int_t
trv_http_proxy_rewrite_regex_handler(trv_http_request_t *r, trv_str_t *value,
                                     size_t prefix, size_t len,
                                     trv_http_proxy_rewrite_t *pr);
static trv_int_t
trv_http_proxy_rewrite_domain_handler(trv_http_request_t *r, trv_str_t *value,
                                      size_t prefix, size_t len,
                                      trv_http_proxy_rewrite_t *pr);
static trv_int_t trv_http_proxy_rewrite(trv_http_request_t *r, trv_str_t *value,
                                        size_t prefix, size_t len,
                                        trv_str_t *replacement);

static trv_int_t trv_http_proxy_add_variables(trv_conf_t *cf);
static void *trv_http_proxy_create_main_conf(trv_conf_t *cf);
static void *trv_http_proxy_create_loc_conf(trv_conf_t *cf);
static char *trv_http_proxy_merge_loc_conf(trv_conf_t *cf, void *parent,
                                           void *child);
static trv_int_t trv_http_proxy_init_headers(trv_conf_t *cf,
                                             trv_http_proxy_loc_conf_t *conf,
                                             trv_http_proxy_headers_t *headers,
                                             trv_keyval_t *default_headers);

static char *trv_http_proxy_pass(trv_conf_t *cf, trv_command_t *cmd,
                                 void *conf);
static char *trv_http_proxy_redirect(trv_conf_t *cf, trv_command_t *cmd,
                                     void *conf);
static char *trv_http_proxy_cookie_domain(trv_conf_t *cf, trv_command_t *cmd,
                                          void *conf);
static char *trv_http_proxy_cookie_path(trv_conf_t *cf, trv_command_t *cmd,
                                        void *conf);
static char *trv_http_proxy_cookie_flags(trv_conf_t *cf, trv_command_t *cmd,
                                         void *conf);
static char *trv_http_proxy_lowat_check(trv_conf_t *cf, void *post, void *data);
static trv_int_t trv_http_proxy_rewrite_regex(trv_conf_t *cf,
                                              trv_http_proxy_rewrite_t *pr,
                                              trv_str_t *regex,
                                              trv_uint_t caseless);
static void trv_http_proxy_set_vars(trv_url_t *u, trv_http_proxy_vars_t *v);
static trv_int_t trv_http_proxy_slash_query(trv_pool_t *pool, trv_str_t *uri);
static trv_int_t trv_http_proxy_escape_target(trv_pool_t *pool, trv_str_t *uri);
static trv_int_t trv_http_proxy_method(trv_http_request_t *r,
                                       trv_http_proxy_loc_conf_t *plcf,
                                       trv_str_t *method);
static trv_int_t trv_http_proxy_merge_ssl(trv_conf_t *cf,
                                          trv_http_proxy_loc_conf_t *conf,
                                          trv_http_proxy_loc_conf_t *prev);
static trv_int_t trv_http_proxy_set_ssl(trv_conf_t *cf,
                                        trv_http_proxy_loc_conf_t *plcf);

static trv_conf_post_t trv_http_proxy_ssl_conf_command_post = {
    trv_http_upstream_ssl_conf_command_check};

static trv_conf_post_t trv_http_proxy_lowat_post = {trv_http_proxy_lowat_check};

// The numbers are compared directly in the request code, so a new version needs a look at the
// tests for 1001 as well as a row here.
static trv_conf_enum_t trv_http_proxy_http_version[] = {
    {trv_string("1.0"), 1000},
    {trv_string("1.1"), 1001},
    {trv_string("2"), TRV_HTTP_PROXY_HTTP_2},
    {trv_null_string, 0}};

// Shared by proxy_next_upstream and proxy_cache_use_stale, so a keyword added for one of them
// becomes accepted by the other too.
static trv_conf_bitmask_t trv_http_proxy_next_upstream_masks[] = {
    {trv_string("error"), TRV_HTTP_UPSTREAM_FT_ERROR},
    {trv_string("timeout"), TRV_HTTP_UPSTREAM_FT_TIMEOUT},
    {trv_string("invalid_header"), TRV_HTTP_UPSTREAM_FT_INVALID_HEADER},
    {trv_string("non_idempotent"), TRV_HTTP_UPSTREAM_FT_NON_IDEMPOTENT},
    {trv_string("http_500"), TRV_HTTP_UPSTREAM_FT_HTTP_500},
    {trv_string("http_502"), TRV_HTTP_UPSTREAM_FT_HTTP_502},
    {trv_string("http_503"), TRV_HTTP_UPSTREAM_FT_HTTP_503},
    {trv_string("http_504"), TRV_HTTP_UPSTREAM_FT_HTTP_504},
    {trv_string("http_403"), TRV_HTTP_UPSTREAM_FT_HTTP_403},
    {trv_string("http_404"), TRV_HTTP_UPSTREAM_FT_HTTP_404},
    {trv_string("http_421"), TRV_HTTP_UPSTREAM_FT_HTTP_421},
    {trv_string("http_429"), TRV_HTTP_UPSTREAM_FT_HTTP_429},
    {trv_string("updating"), TRV_HTTP_UPSTREAM_FT_UPDATING},
    {trv_string("off"), TRV_HTTP_UPSTREAM_FT_OFF},
    {trv_null_string, 0}};

/* each keyword names its group (low bit of the group) and the action */
static trv_conf_bitmask_t trv_http_proxy_cookie_flags_masks[] = {
    {trv_string("secure"), 0x0003},
    {trv_string("nosecure"), 0x0005},
    {trv_string("httponly"), 0x0018},
    {trv_string("nohttponly"), 0x0028},
    {trv_string("samesite=strict"), 0x00c0},
    {trv_string("samesite=lax"), 0x0140},
    {trv_string("samesite=none"), 0x0240},
    {trv_string("nosamesite"), 0x0440},
    {trv_null_string, 0}};

// The action part of the masks above: "httponly" is 0x0018, the group bit 0x0008 plus the action
// 0x0010. The masks of several keywords are ORed together, and the request code tests these action
// bits, looking at "on" before "off".
#define TRV_PROXY_SECURE_ON 0x0002
#define TRV_PROXY_SECURE_OFF 0x0004
#define TRV_PROXY_HTTPONLY_ON 0x0010
#define TRV_PROXY_HTTPONLY_OFF 0x0020
#define TRV_PROXY_SAMESITE_STRICT 0x0080
#define TRV_PROXY_SAMESITE_LAX 0x0100
#define TRV_PROXY_SAMESITE_NONE 0x0200
#define TRV_PROXY_SAMESITE_OFF 0x0400

// Offset of a member inside the location settings, for the generic slot functions that store a
// value by offset.
#define TRV_PX_LOC(f) offsetof(trv_http_proxy_loc_conf_t, f)
// The levels most directives accept. It leaves out "if" and limit_except blocks, where proxy_pass
// alone is allowed.
#define TRV_PX_HSL (TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF)

// The directives. A new one takes three steps: a row here, an unset mark in create_loc_conf unless
// zero can stand for "not set", and a merge in merge_loc_conf, without which inner levels do not
// inherit it. Rows with offset 0 and a handler of their own find their fields themselves.
static trv_command_t trv_http_proxy_commands[] = {

    {trv_string("proxy_pass"),
     TRV_HTTP_LOC_CONF | TRV_HTTP_LIF_CONF | TRV_HTTP_LMT_CONF | TRV_CONF_TAKE1,
     trv_http_proxy_pass, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("proxy_redirect"), TRV_PX_HSL | TRV_CONF_TAKE12,
     trv_http_proxy_redirect, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("proxy_cookie_domain"), TRV_PX_HSL | TRV_CONF_TAKE12,
     trv_http_proxy_cookie_domain, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("proxy_cookie_path"), TRV_PX_HSL | TRV_CONF_TAKE12,
     trv_http_proxy_cookie_path, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("proxy_cookie_flags"), TRV_PX_HSL | TRV_CONF_TAKE1234,
     trv_http_proxy_cookie_flags, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("proxy_store"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_http_upstream_store_slot, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("proxy_store_access"), TRV_PX_HSL | TRV_CONF_TAKE123,
     trv_conf_set_access_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.store_access), NULL},

    {trv_string("proxy_buffering"), TRV_PX_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.buffering), NULL},

    {trv_string("proxy_request_buffering"), TRV_PX_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.request_buffering), NULL},

    {trv_string("proxy_ignore_client_abort"), TRV_PX_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.ignore_client_abort), NULL},

    {trv_string("proxy_bind"), TRV_PX_HSL | TRV_CONF_TAKE12,
     trv_http_upstream_bind_set_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.local), NULL},

    {trv_string("proxy_socket_keepalive"), TRV_PX_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.socket_keepalive), NULL},

    {trv_string("proxy_socket_rcvbuf"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.socket_rcvbuf), NULL},

    {trv_string("proxy_socket_sndbuf"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.socket_sndbuf), NULL},

    {trv_string("proxy_connect_timeout"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.connect_timeout), NULL},

    {trv_string("proxy_send_timeout"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.send_timeout), NULL},

    {trv_string("proxy_send_lowat"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.send_lowat), &trv_http_proxy_lowat_post},

    {trv_string("proxy_intercept_errors"), TRV_PX_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.intercept_errors), NULL},

    {trv_string("proxy_set_header"), TRV_PX_HSL | TRV_CONF_TAKE2,
     trv_conf_set_keyval_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(headers_source), NULL},

    {trv_string("proxy_headers_hash_max_size"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(headers_hash_max_size), NULL},

    {trv_string("proxy_headers_hash_bucket_size"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(headers_hash_bucket_size), NULL},

    {trv_string("proxy_set_body"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_LOC_CONF_OFFSET, TRV_PX_LOC(body_source),
     NULL},

    {trv_string("proxy_method"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_http_set_complex_value_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(method), NULL},

    {trv_string("proxy_pass_request_headers"), TRV_PX_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.pass_request_headers), NULL},

    {trv_string("proxy_pass_request_body"), TRV_PX_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.pass_request_body), NULL},

    {trv_string("proxy_pass_trailers"), TRV_PX_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.pass_trailers), NULL},

    {trv_string("proxy_buffer_size"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.buffer_size), NULL},

    {trv_string("proxy_read_timeout"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.read_timeout), NULL},

    {trv_string("proxy_buffers"), TRV_PX_HSL | TRV_CONF_TAKE2,
     trv_conf_set_bufs_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.bufs), NULL},

    {trv_string("proxy_busy_buffers_size"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.busy_buffers_size_conf), NULL},

    {trv_string("proxy_force_ranges"), TRV_PX_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.force_ranges), NULL},

    {trv_string("proxy_limit_rate"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_http_set_complex_value_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.limit_rate), NULL},

    {trv_string("proxy_temp_path"), TRV_PX_HSL | TRV_CONF_TAKE1234,
     trv_conf_set_path_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.temp_path), NULL},

    {trv_string("proxy_max_temp_file_size"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.max_temp_file_size_conf), NULL},

    {trv_string("proxy_temp_file_write_size"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.temp_file_write_size_conf), NULL},

    {trv_string("proxy_next_upstream"), TRV_PX_HSL | TRV_CONF_1MORE,
     trv_conf_set_bitmask_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.next_upstream), &trv_http_proxy_next_upstream_masks},

    {trv_string("proxy_next_upstream_tries"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.next_upstream_tries), NULL},

    {trv_string("proxy_next_upstream_timeout"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.next_upstream_timeout), NULL},

    {trv_string("proxy_pass_header"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_str_array_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.pass_headers), NULL},

    {trv_string("proxy_hide_header"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_str_array_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.hide_headers), NULL},

    {trv_string("proxy_ignore_headers"), TRV_PX_HSL | TRV_CONF_1MORE,
     trv_conf_set_bitmask_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.ignore_headers),
     &trv_http_upstream_ignore_headers_masks},

    {trv_string("proxy_http_version"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_enum_slot, TRV_HTTP_LOC_CONF_OFFSET, TRV_PX_LOC(http_version),
     &trv_http_proxy_http_version},

    {trv_string("proxy_cache"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_http_upstream_cache_set_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream), &trv_http_proxy_module},

    {trv_string("proxy_cache_key"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_http_set_complex_value_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(cache_key), NULL},

    {trv_string("proxy_cache_path"), TRV_HTTP_MAIN_CONF | TRV_CONF_2MORE,
     trv_http_file_cache_set_slot, TRV_HTTP_MAIN_CONF_OFFSET,
     offsetof(trv_http_proxy_main_conf_t, caches), &trv_http_proxy_module},

    {trv_string("proxy_cache_bypass"), TRV_PX_HSL | TRV_CONF_1MORE,
     trv_http_set_predicate_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.cache_bypass), NULL},

    {trv_string("proxy_no_cache"), TRV_PX_HSL | TRV_CONF_1MORE,
     trv_http_set_predicate_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.no_cache), NULL},

    {trv_string("proxy_cache_valid"), TRV_PX_HSL | TRV_CONF_1MORE,
     trv_http_file_cache_valid_set_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.cache_valid), NULL},

    {trv_string("proxy_cache_min_uses"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.cache_min_uses), NULL},

    {trv_string("proxy_cache_max_range_offset"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_off_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.cache_max_range_offset), NULL},

    {trv_string("proxy_cache_use_stale"), TRV_PX_HSL | TRV_CONF_1MORE,
     trv_conf_set_bitmask_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.cache_use_stale), &trv_http_proxy_next_upstream_masks},

    {trv_string("proxy_cache_methods"), TRV_PX_HSL | TRV_CONF_1MORE,
     trv_conf_set_bitmask_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.cache_methods), &trv_http_upstream_cache_method_mask},

    {trv_string("proxy_cache_lock"), TRV_PX_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.cache_lock), NULL},

    {trv_string("proxy_cache_lock_timeout"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.cache_lock_timeout), NULL},

    {trv_string("proxy_cache_lock_age"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_msec_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.cache_lock_age), NULL},

    {trv_string("proxy_cache_revalidate"), TRV_PX_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.cache_revalidate), NULL},

    {trv_string("proxy_cache_convert_head"), TRV_PX_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.cache_convert_head), NULL},

    {trv_string("proxy_cache_background_update"), TRV_PX_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.cache_background_update), NULL},

    {trv_string("proxy_ssl_session_reuse"), TRV_PX_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.ssl_session_reuse), NULL},

    {trv_string("proxy_ssl_protocols"), TRV_PX_HSL | TRV_CONF_1MORE,
     trv_conf_set_bitmask_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(ssl_settings.protocols), &trv_http_upstream_ssl_protocols},

    {trv_string("proxy_ssl_ciphers"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(ssl_settings.ciphers), NULL},

    {trv_string("proxy_ssl_name"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_http_set_complex_value_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.ssl_name), NULL},

    {trv_string("proxy_ssl_server_name"), TRV_PX_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.ssl_server_name), NULL},

    {trv_string("proxy_ssl_verify"), TRV_PX_HSL | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.ssl_verify), NULL},

    {trv_string("proxy_ssl_verify_depth"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(ssl_settings.verify_depth), NULL},

    {trv_string("proxy_ssl_trusted_certificate"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(ssl_settings.trusted_certificate), NULL},

    {trv_string("proxy_ssl_crl"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(ssl_settings.crl), NULL},

    {trv_string("proxy_ssl_certificate"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_http_set_complex_value_zero_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.ssl_certificate), NULL},

    {trv_string("proxy_ssl_certificate_key"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_http_set_complex_value_zero_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(upstream.ssl_certificate_key), NULL},

    {trv_string("proxy_ssl_certificate_cache"), TRV_PX_HSL | TRV_CONF_TAKE123,
     trv_http_upstream_ssl_certificate_cache, TRV_HTTP_LOC_CONF_OFFSET, 0,
     NULL},

    {trv_string("proxy_ssl_password_file"), TRV_PX_HSL | TRV_CONF_TAKE1,
     trv_http_upstream_ssl_password_file, TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {trv_string("proxy_ssl_conf_command"), TRV_PX_HSL | TRV_CONF_TAKE2,
     trv_conf_set_keyval_slot, TRV_HTTP_LOC_CONF_OFFSET,
     TRV_PX_LOC(ssl_settings.conf_commands),
     &trv_http_proxy_ssl_conf_command_post},

    trv_null_command};

// The variables are registered before the configuration is parsed, so that directives, and the
// default header tables that refer to $proxy_internal_body_length, can name them.
static trv_http_module_t trv_http_proxy_module_ctx = {
    trv_http_proxy_add_variables, /* preconfiguration */
    NULL,                         /* postconfiguration */

    trv_http_proxy_create_main_conf, /* create main configuration */
    NULL,                            /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    trv_http_proxy_create_loc_conf, /* create location configuration */
    trv_http_proxy_merge_loc_conf   /* merge location configuration */
};

extern "C" {

// C linkage gives the object a plain, unmangled name. Its address is used as well, as the tag of
// the output buffers.
trv_module_t trv_http_proxy_module = {
    TRV_MODULE_V1,
    &trv_http_proxy_module_ctx, /* module context */
    trv_http_proxy_commands,    /* module directives */
    TRV_HTTP_MODULE,            /* module type */
    NULL,                       /* init master */
    NULL,                       /* init module */
    NULL,                       /* init process */
    NULL,                       /* init thread */
    NULL,                       /* exit thread */
    NULL,                       /* exit process */
    NULL,                       /* exit master */
    TRV_MODULE_V1_PADDING};
}

// Both version strings have the same length, which lets create_request measure with the first one
// whichever is written. A string of another length would break that sum.
static char trv_http_proxy_version[] = " HTTP/1.0" CRLF;
static char trv_http_proxy_version_11[] = " HTTP/1.1" CRLF;

/* an empty value: the client's header of this name is not passed */
static trv_keyval_t trv_http_proxy_headers[] = {
    {trv_string("Host"), trv_string("")},
    {trv_string("Connection"), trv_string("")},
    {trv_string("Proxy-Connection"), trv_string("")},
    {trv_string("Content-Length"), trv_string("$proxy_internal_body_length")},
    {trv_string("Transfer-Encoding"), trv_string("$proxy_internal_chunked")},
    {trv_string("TE"), trv_string("")},
    {trv_string("Keep-Alive"), trv_string("")},
    {trv_string("Expect"), trv_string("")},
    {trv_string("Upgrade"), trv_string("")},
    {trv_null_string, trv_null_string}};

/* when the response may be cached: whole answers, revalidated by the cache */
static trv_keyval_t trv_http_proxy_cache_headers[] = {
    {trv_string("Host"), trv_string("")},
    {trv_string("Connection"), trv_string("")},
    {trv_string("Proxy-Connection"), trv_string("")},
    {trv_string("Content-Length"), trv_string("$proxy_internal_body_length")},
    {trv_string("Transfer-Encoding"), trv_string("$proxy_internal_chunked")},
    {trv_string("TE"), trv_string("")},
    {trv_string("Keep-Alive"), trv_string("")},
    {trv_string("Expect"), trv_string("")},
    {trv_string("Upgrade"), trv_string("")},
    {trv_string("If-Modified-Since"),
     trv_string("$upstream_cache_last_modified")},
    {trv_string("If-Unmodified-Since"), trv_string("")},
    {trv_string("If-None-Match"), trv_string("$upstream_cache_etag")},
    {trv_string("If-Match"), trv_string("")},
    {trv_string("Range"), trv_string("")},
    {trv_string("If-Range"), trv_string("")},
    {trv_null_string, trv_null_string}};

// Backend response headers that are hidden from the client by default; merging combines them with
// the location's own hide and pass lists.
static trv_str_t trv_http_proxy_hide_headers[] = {
    trv_string("Date"),
    trv_string("Server"),
    trv_string("X-Pad"),
    trv_string("X-Accel-Expires"),
    trv_string("X-Accel-Redirect"),
    trv_string("X-Accel-Limit-Rate"),
    trv_string("X-Accel-Buffering"),
    trv_string("X-Accel-Charset"),
    trv_null_string};

// The variables of this module. The two internal ones are marked as not cacheable because their
// values change when create_request fills the context, and a value remembered from before would
// send a wrong length or coding.
static trv_http_variable_t trv_http_proxy_vars[] = {

    {trv_string("proxy_host"), NULL, trv_http_proxy_host_variable, 0,
     TRV_HTTP_VAR_CHANGEABLE | TRV_HTTP_VAR_NOCACHEABLE | TRV_HTTP_VAR_NOHASH,
     0},

    {trv_string("proxy_port"), NULL, trv_http_proxy_port_variable, 0,
     TRV_HTTP_VAR_CHANGEABLE | TRV_HTTP_VAR_NOCACHEABLE | TRV_HTTP_VAR_NOHASH,
     0},

    {trv_string("proxy_add_x_forwarded_for"), NULL,
     trv_http_proxy_add_x_forwarded_for_variable, 0, TRV_HTTP_VAR_NOHASH, 0},

    {trv_string("proxy_internal_body_length"), NULL,
     trv_http_proxy_internal_body_length_variable, 0,
     TRV_HTTP_VAR_NOCACHEABLE | TRV_HTTP_VAR_NOHASH, 0},

    {trv_string("proxy_internal_chunked"), NULL,
     trv_http_proxy_internal_chunked_variable, 0,
     TRV_HTTP_VAR_NOCACHEABLE | TRV_HTTP_VAR_NOHASH, 0},

    trv_http_null_variable};

// Used when neither the location nor its parent sets proxy_temp_path.
static trv_path_init_t trv_http_proxy_temp_path = {
    trv_string("temp/proxy_temp"), {1, 2, 0}};

/* configuration */

static trv_int_t
trv_http_proxy_add_variables(trv_conf_t *cf)
{
    trv_http_variable_t *var, *v;

    // The table ends with an entry whose name is empty, and that ends the loop.
    for (v = trv_http_proxy_vars; v->name.len; v++) {
        var = trv_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return TRV_ERROR;
        }

        // Registration takes just the name and the flags, so the handler and its argument are
        // filled in afterwards.
        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return TRV_OK;
}

// Creates the list of cache zones up front, because proxy_cache_path adds to it while the
// configuration is being read.
static void *
trv_http_proxy_create_main_conf(trv_conf_t *cf)
{
    trv_http_proxy_main_conf_t *conf;

    conf = (trv_http_proxy_main_conf_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_proxy_main_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    if (trv_array_init(&conf->caches, cf->pool, 4, sizeof(void *)) != TRV_OK) {
        return NULL;
    }

    return conf;
}

// Starts each setting as "not configured". A marker and not zero is used wherever zero or NULL is
// a value somebody may configure; otherwise merging would take an explicit "off" for a missing
// directive and inherit the outer value.
static void *
trv_http_proxy_create_loc_conf(trv_conf_t *cf)
{
    trv_http_proxy_loc_conf_t *conf;

    conf = (trv_http_proxy_loc_conf_t *) trv_pcalloc(
        cf->pool, sizeof(trv_http_proxy_loc_conf_t));
    if (conf == NULL) {
        return NULL;
    }

    /*
     * set by trv_pcalloc(): the bitmasks, temp_path, hide/pass header
     * hashes, body source, method, location, url, vars
     */

    conf->upstream.store = TRV_CONF_UNSET;
    conf->upstream.store_access = TRV_CONF_UNSET_UINT;
    conf->upstream.next_upstream_tries = TRV_CONF_UNSET_UINT;
    conf->upstream.buffering = TRV_CONF_UNSET;
    conf->upstream.request_buffering = TRV_CONF_UNSET;
    conf->upstream.ignore_client_abort = TRV_CONF_UNSET;
    conf->upstream.force_ranges = TRV_CONF_UNSET;

    conf->upstream.local = (trv_http_upstream_local_t *) TRV_CONF_UNSET_PTR;
    conf->upstream.socket_keepalive = TRV_CONF_UNSET;
    conf->upstream.socket_rcvbuf = TRV_CONF_UNSET;
    conf->upstream.socket_sndbuf = TRV_CONF_UNSET;

    conf->upstream.connect_timeout = TRV_CONF_UNSET_MSEC;
    conf->upstream.send_timeout = TRV_CONF_UNSET_MSEC;
    conf->upstream.read_timeout = TRV_CONF_UNSET_MSEC;
    conf->upstream.next_upstream_timeout = TRV_CONF_UNSET_MSEC;

    conf->upstream.send_lowat = TRV_CONF_UNSET_SIZE;
    conf->upstream.buffer_size = TRV_CONF_UNSET_SIZE;
    conf->upstream.limit_rate = (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;

    // The _conf members keep what was configured; the effective sizes are worked out from them
    // during merging, when the buffer sizes are known.
    conf->upstream.busy_buffers_size_conf = TRV_CONF_UNSET_SIZE;
    conf->upstream.max_temp_file_size_conf = TRV_CONF_UNSET_SIZE;
    conf->upstream.temp_file_write_size_conf = TRV_CONF_UNSET_SIZE;

    conf->upstream.pass_request_headers = TRV_CONF_UNSET;
    conf->upstream.pass_request_body = TRV_CONF_UNSET;
    conf->upstream.pass_trailers = TRV_CONF_UNSET;

    conf->upstream.intercept_errors = TRV_CONF_UNSET;

    // The two lists stay unset and not NULL so that merging can tell a level without these
    // directives from one that has them.
    conf->upstream.hide_headers = (trv_array_t *) TRV_CONF_UNSET_PTR;
    conf->upstream.pass_headers = (trv_array_t *) TRV_CONF_UNSET_PTR;

    /* the fixed members of this module */
    conf->upstream.cyclic_temp_file = 0;
    conf->upstream.change_buffering = 1;
    conf->upstream.pass_early_hints = 1;
    trv_str_set(&conf->upstream.module, "proxy");

    conf->headers_source = (trv_array_t *) TRV_CONF_UNSET_PTR;

    // Sets the unset marks of the cache members; the key is this module's own member and is marked
    // separately.
    trv_http_upstream_cache_create_conf(&conf->upstream);
    conf->cache_key = (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;

    // A flag next to the rule list, since "off" has to be inherited as a decision and an empty
    // list alone could not express it.
    conf->redirect = TRV_CONF_UNSET;
    conf->redirects = (trv_array_t *) TRV_CONF_UNSET_PTR;
    conf->cookie_domains = (trv_array_t *) TRV_CONF_UNSET_PTR;
    conf->cookie_paths = (trv_array_t *) TRV_CONF_UNSET_PTR;
    conf->cookie_flags = (trv_array_t *) TRV_CONF_UNSET_PTR;

    conf->method = (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;

    conf->http_version = TRV_CONF_UNSET_UINT;

    conf->headers_hash_max_size = TRV_CONF_UNSET_UINT;
    conf->headers_hash_bucket_size = TRV_CONF_UNSET_UINT;

    conf->upstream.ssl_session_reuse = TRV_CONF_UNSET;
    conf->upstream.ssl_name = (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;
    conf->upstream.ssl_server_name = TRV_CONF_UNSET;
    conf->upstream.ssl_verify = TRV_CONF_UNSET;
    conf->upstream.ssl_certificate =
        (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;
    conf->upstream.ssl_certificate_key =
        (trv_http_complex_value_t *) TRV_CONF_UNSET_PTR;
    conf->upstream.ssl_certificate_cache = TRV_CONF_UNSET_PTR;
    conf->upstream.ssl_passwords = (trv_array_t *) TRV_CONF_UNSET_PTR;
    conf->ssl_settings.verify_depth = TRV_CONF_UNSET_UINT;
    conf->ssl_settings.conf_commands = (trv_array_t *) TRV_CONF_UNSET_PTR;

    return conf;
}

/* the rule a proxy_pass URL implies for Location and Refresh */
static trv_int_t
trv_http_proxy_default_redirect(trv_conf_t *cf, trv_http_proxy_loc_conf_t *conf)
{
    trv_http_proxy_rewrite_t *pr;

    // Both callers turn the unset mark into NULL before calling, so NULL is the one state tested
    // here. An existing list is kept and the rule is added behind its other rules.
    if (conf->redirects == NULL) {
        conf->redirects = trv_array_create(cf->pool, 1, sizeof(*pr));
        if (conf->redirects == NULL) {
            return TRV_ERROR;
        }
    }

    pr = (trv_http_proxy_rewrite_t *) trv_array_push(conf->redirects);
    if (pr == NULL) {
        return TRV_ERROR;
    }

    // A complex value that is zeroed and given just its value string acts as a constant; there is
    // no script to run.
    trv_memzero(&pr->pattern.complex, sizeof(trv_http_complex_value_t));
    trv_memzero(&pr->replacement, sizeof(trv_http_complex_value_t));

    pr->handler = trv_http_proxy_rewrite_complex_handler;

    if (conf->vars.uri.len) {
        pr->pattern.complex.value = conf->url;
        pr->replacement.value = conf->location;

    } else {
        pr->pattern.complex.value.len = conf->url.len + 1;
        pr->pattern.complex.value.data =
            (u_char *) trv_pnalloc(cf->pool, conf->url.len + 1);
        if (pr->pattern.complex.value.data == NULL) {
            return TRV_ERROR;
        }

        trv_memcpy(trv_cpymem(pr->pattern.complex.value.data, conf->url.data,
                              conf->url.len),
                   "/", 1);

        trv_str_set(&pr->replacement.value, "/");
    }

    return TRV_OK;
}

// Completes a location's settings from its parent and derives what requests use. The order counts:
// the proxy_pass target is inherited before the TLS context is made and before the default
// redirect rule is derived, because both depend on it, and the header source is settled before the
// tables are compiled.
static char *
trv_http_proxy_merge_loc_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_http_proxy_loc_conf_t *prev = (trv_http_proxy_loc_conf_t *) parent;
    trv_http_proxy_loc_conf_t *conf = (trv_http_proxy_loc_conf_t *) child;

    size_t size;
    trv_int_t rc;
    trv_hash_init_t hash;
    trv_http_core_loc_conf_t *clcf;
    trv_http_script_compile_t sc;

    // Runs before store or cache is inherited, so it sees what this level configured itself.
    trv_http_upstream_store_or_cache(&conf->upstream);

    // The store setting and its compiled path scripts travel together; inheriting the flag alone
    // would leave it without a path to write to.
    if (conf->upstream.store == TRV_CONF_UNSET) {
        conf->upstream.store = prev->upstream.store;
        conf->upstream.store_lengths = prev->upstream.store_lengths;
        conf->upstream.store_values = prev->upstream.store_values;
    }

    trv_conf_merge_uint_value(conf->upstream.store_access,
                              prev->upstream.store_access, 0600);

    // Merged ahead of the cache settings because the key is passed to their merge.
    trv_conf_merge_ptr_value(conf->cache_key, prev->cache_key, NULL);

    if (trv_http_upstream_cache_merge_conf(cf, &conf->upstream, &prev->upstream,
                                           TRV_HTTP_UPSTREAM_FT_OFF,
                                           conf->cache_key, 1) != TRV_CONF_OK) {
        return TRV_CONF_ERROR;
    }

    trv_conf_merge_uint_value(conf->upstream.next_upstream_tries,
                              prev->upstream.next_upstream_tries, 0);

    trv_conf_merge_value(conf->upstream.buffering, prev->upstream.buffering, 1);

    trv_conf_merge_value(conf->upstream.request_buffering,
                         prev->upstream.request_buffering, 1);

    trv_conf_merge_value(conf->upstream.ignore_client_abort,
                         prev->upstream.ignore_client_abort, 0);

    trv_conf_merge_value(conf->upstream.force_ranges,
                         prev->upstream.force_ranges, 0);

    trv_conf_merge_ptr_value(conf->upstream.local, prev->upstream.local, NULL);

    trv_conf_merge_value(conf->upstream.socket_keepalive,
                         prev->upstream.socket_keepalive, 0);
    trv_conf_merge_value(conf->upstream.socket_rcvbuf,
                         prev->upstream.socket_rcvbuf, 0);
    trv_conf_merge_value(conf->upstream.socket_sndbuf,
                         prev->upstream.socket_sndbuf, 0);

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

    trv_conf_merge_size_value(conf->upstream.buffer_size,
                              prev->upstream.buffer_size,
                              (size_t) trv_pagesize);

    trv_conf_merge_ptr_value(conf->upstream.limit_rate,
                             prev->upstream.limit_rate, NULL);

    trv_conf_merge_bufs_value(conf->upstream.bufs, prev->upstream.bufs, 8,
                              trv_pagesize);

    // One buffer has to stay free while others are being sent, which takes two at the least. The
    // limit on busy buffers below multiplies by the count minus one and relies on this.
    if (conf->upstream.bufs.num < 2) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "there must be at least 2 \"proxy_buffers\"");
        return TRV_CONF_ERROR;
    }

    // The size of the largest single buffer, either the header buffer or one of the body buffers.
    // The three limits that follow must each be able to hold it.
    size = conf->upstream.buffer_size;
    if (size < conf->upstream.bufs.size) {
        size = conf->upstream.bufs.size;
    }

    // Merged with the unset mark as default, so that a missing directive stays visible and the
    // derived value follows this level's own buffer sizes.
    trv_conf_merge_size_value(conf->upstream.busy_buffers_size_conf,
                              prev->upstream.busy_buffers_size_conf,
                              TRV_CONF_UNSET_SIZE);

    if (conf->upstream.busy_buffers_size_conf == TRV_CONF_UNSET_SIZE) {
        conf->upstream.busy_buffers_size = 2 * size;
    } else {
        conf->upstream.busy_buffers_size =
            conf->upstream.busy_buffers_size_conf;
    }

    // A limit below one buffer could be reached before a single buffer was handed on.
    if (conf->upstream.busy_buffers_size < size) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"proxy_busy_buffers_size\" must be equal to or "
                           "greater than the maximum of the value of "
                           "\"proxy_buffer_size\" and one of the "
                           "\"proxy_buffers\"");
        return TRV_CONF_ERROR;
    }

    // With 8 buffers of 4096 bytes the limit is 7 * 4096 = 28672, and the default of 2 * 4096 =
    // 8192 fits. With 2 such buffers the limit is 4096, so the default of 8192 is refused and a
    // smaller value must be configured.
    if (conf->upstream.busy_buffers_size >
        (conf->upstream.bufs.num - 1) * conf->upstream.bufs.size) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"proxy_busy_buffers_size\" must be less than "
                           "the size of all \"proxy_buffers\" minus one "
                           "buffer");
        return TRV_CONF_ERROR;
    }

    trv_conf_merge_size_value(conf->upstream.temp_file_write_size_conf,
                              prev->upstream.temp_file_write_size_conf,
                              TRV_CONF_UNSET_SIZE);

    // By default two buffers' worth is written at a time: 8192 bytes when the largest buffer has
    // 4096.
    if (conf->upstream.temp_file_write_size_conf == TRV_CONF_UNSET_SIZE) {
        conf->upstream.temp_file_write_size = 2 * size;
    } else {
        conf->upstream.temp_file_write_size =
            conf->upstream.temp_file_write_size_conf;
    }

    if (conf->upstream.temp_file_write_size < size) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"proxy_temp_file_write_size\" must be equal to "
                           "or greater than the maximum of the value of "
                           "\"proxy_buffer_size\" and one of the "
                           "\"proxy_buffers\"");
        return TRV_CONF_ERROR;
    }

    trv_conf_merge_size_value(conf->upstream.max_temp_file_size_conf,
                              prev->upstream.max_temp_file_size_conf,
                              TRV_CONF_UNSET_SIZE);

    // The default is 1 GiB. A configured zero is kept, and it turns temporary files off.
    if (conf->upstream.max_temp_file_size_conf == TRV_CONF_UNSET_SIZE) {
        conf->upstream.max_temp_file_size = 1024 * 1024 * 1024;
    } else {
        conf->upstream.max_temp_file_size =
            conf->upstream.max_temp_file_size_conf;
    }

    // Zero is let through because it is a switch and not a size.
    if (conf->upstream.max_temp_file_size != 0 &&
        conf->upstream.max_temp_file_size < size) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"proxy_max_temp_file_size\" must be equal to "
                           "zero to disable temporary files usage or must be "
                           "equal to or greater than the maximum of the value "
                           "of \"proxy_buffer_size\" and one of the "
                           "\"proxy_buffers\"");
        return TRV_CONF_ERROR;
    }

    // The default has no bit but the "set" mark, so an inner level can tell a merged empty choice
    // from a missing one.
    trv_conf_merge_bitmask_value(conf->upstream.ignore_headers,
                                 prev->upstream.ignore_headers,
                                 TRV_CONF_BITMASK_SET);

    trv_conf_merge_bitmask_value(
        conf->upstream.next_upstream, prev->upstream.next_upstream,
        (TRV_CONF_BITMASK_SET | TRV_HTTP_UPSTREAM_FT_ERROR |
         TRV_HTTP_UPSTREAM_FT_TIMEOUT));

    // "off" wins over whatever is listed with it: "error off" ends up as "off" alone, so that
    // later tests need not consider mixtures.
    if (conf->upstream.next_upstream & TRV_HTTP_UPSTREAM_FT_OFF) {
        conf->upstream.next_upstream =
            TRV_CONF_BITMASK_SET | TRV_HTTP_UPSTREAM_FT_OFF;
    }

    if (trv_conf_merge_path_value(cf, &conf->upstream.temp_path,
                                  prev->upstream.temp_path,
                                  &trv_http_proxy_temp_path) != TRV_CONF_OK) {
        return TRV_CONF_ERROR;
    }

    trv_conf_merge_ptr_value(conf->method, prev->method, NULL);

    trv_conf_merge_value(conf->upstream.pass_request_headers,
                         prev->upstream.pass_request_headers, 1);
    trv_conf_merge_value(conf->upstream.pass_request_body,
                         prev->upstream.pass_request_body, 1);
    trv_conf_merge_value(conf->upstream.pass_trailers,
                         prev->upstream.pass_trailers, 0);

    trv_conf_merge_value(conf->upstream.intercept_errors,
                         prev->upstream.intercept_errors, 0);

    // The single TLS settings are merged here; the context is built from them further down, once
    // it is known whether this location has a TLS target.
    if (trv_http_proxy_merge_ssl(cf, conf, prev) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    /* an if or limit_except block without a pass of its own inherits it */
    clcf = (trv_http_core_loc_conf_t *) trv_http_conf_get_module_loc_conf(
        cf, trv_http_core_module);

    // The parts of the target are copied as one set. Taking the upstream without vars, for
    // example, would leave requests with no host or URI part to send.
    if (clcf->noname && conf->upstream.upstream == NULL &&
        conf->proxy_lengths == NULL) {
        conf->upstream.upstream = prev->upstream.upstream;
        conf->location = prev->location;
        conf->vars = prev->vars;
        conf->url = prev->url;

        conf->proxy_lengths = prev->proxy_lengths;
        conf->proxy_values = prev->proxy_values;
        conf->ssl = prev->ssl;
    }

    // Comes after the inheritance above, since the ssl flag may have just arrived from the parent.
    if (conf->ssl && trv_http_proxy_set_ssl(cf, conf) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    // proxy_pass installs the handler where it is written. A limit_except block that merely
    // inherited its target has none yet and gets it here.
    if (clcf->lmt_excpt && clcf->handler == NULL &&
        (conf->upstream.upstream || conf->proxy_lengths)) {
        clcf->handler = trv_http_proxy_handler;
    }

    /* "off" at an outer level holds for the locations within */
    trv_conf_merge_value(conf->redirect, prev->redirect, 1);

    // Three sources in turn: the rules of this level, those of the parent, and last the rule
    // implied by proxy_pass.
    if (conf->redirect) {
        if (conf->redirects == TRV_CONF_UNSET_PTR) {
            conf->redirects = NULL;
        }

        if (conf->redirects == NULL) {
            conf->redirects =
                prev->redirects == TRV_CONF_UNSET_PTR ? NULL : prev->redirects;
        }

        // url.data is NULL when there is no proxy_pass or when it has variables; no default rule
        // exists then, and redirects pass unchanged.
        if (conf->redirects == NULL && conf->url.data) {
            if (trv_http_proxy_default_redirect(cf, conf) != TRV_OK) {
                return TRV_CONF_ERROR;
            }
        }

    } else {
        conf->redirects = NULL;
    }

    trv_conf_merge_ptr_value(conf->cookie_domains, prev->cookie_domains, NULL);
    trv_conf_merge_ptr_value(conf->cookie_paths, prev->cookie_paths, NULL);
    trv_conf_merge_ptr_value(conf->cookie_flags, prev->cookie_flags, NULL);

    trv_conf_merge_uint_value(conf->http_version, prev->http_version, 1001);

    trv_conf_merge_uint_value(conf->headers_hash_max_size,
                              prev->headers_hash_max_size, 512);

    trv_conf_merge_uint_value(conf->headers_hash_bucket_size,
                              prev->headers_hash_bucket_size, 64);

    // Rounded up to a multiple of the cache line, so that a bucket starts on a line: 64 stays 64
    // with 64-byte lines and becomes 128 with 128-byte ones.
    conf->headers_hash_bucket_size =
        trv_align(conf->headers_hash_bucket_size, trv_cacheline_size);

    // The hash of hidden response headers has fixed sizes; the configured hash sizes apply to the
    // request header tables.
    hash.max_size = 512;
    hash.bucket_size = trv_align(64, trv_cacheline_size);
    hash.name = (char *) "proxy_headers_hash";

    if (trv_http_upstream_hide_headers_hash(
            cf, &conf->upstream, &prev->upstream, trv_http_proxy_hide_headers,
            &hash) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    // Tested by pointer and not by length, so a body configured as empty is not replaced by the
    // parent's. The compiled scripts come along with the source, which saves compiling them again.
    if (conf->body_source.data == NULL) {
        conf->body_flushes = prev->body_flushes;
        conf->body_source = prev->body_source;
        conf->body_lengths = prev->body_lengths;
        conf->body_values = prev->body_values;
    }

    // A source without scripts has not been compiled at this level or above it.
    if (conf->body_source.data && conf->body_lengths == NULL) {
        trv_memzero(&sc, sizeof(trv_http_script_compile_t));

        sc.cf = cf;
        sc.source = &conf->body_source;
        sc.flushes = &conf->body_flushes;
        sc.lengths = &conf->body_lengths;
        sc.values = &conf->body_values;
        // These two flags have the scripts closed with a zero word, which is what the loops in
        // create_request stop at.
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        if (trv_http_script_compile(&sc) != TRV_OK) {
            return TRV_CONF_ERROR;
        }
    }

    // The list is inherited as a whole or not at all: a single proxy_set_header at this level
    // drops all those of the outer level.
    if (conf->headers_source == TRV_CONF_UNSET_PTR) {
        conf->headers_source = prev->headers_source;
        if (conf->headers_source == TRV_CONF_UNSET_PTR) {
            conf->headers_source = NULL;
        }
    }

    // The same source pointer means the same header lines, so a table already built by the parent
    // is reused together with its Host value.
    if (conf->headers_source == prev->headers_source &&
        prev->headers.hash.buckets) {
        conf->headers = prev->headers;
        conf->host_value = prev->host_value;
    }

    rc = trv_http_proxy_init_headers(cf, conf, &conf->headers,
                                     trv_http_proxy_headers);
    if (rc != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    /* the http level's table is built once and shared by every server */
    if (prev->headers.hash.buckets == NULL &&
        conf->headers_source == prev->headers_source) {
        prev->headers = conf->headers;
        prev->host_value = conf->host_value;
    }

    // The cache table is shared on the same condition, but the parent has one only if it was built
    // there or handed up by an earlier sibling.
    if (conf->headers_source == prev->headers_source &&
        prev->headers_cache.hash.buckets) {
        conf->headers_cache = prev->headers_cache;
    }

    // Locations without a cache get no table of their own here; create_request therefore checks
    // that the table has scripts before choosing it.
    if (conf->upstream.cache > 0) {
        rc = trv_http_proxy_init_headers(cf, conf, &conf->headers_cache,
                                         trv_http_proxy_cache_headers);
        if (rc != TRV_OK) {
            return TRV_CONF_ERROR;
        }

        // Handed up to the parent, as with the plain table, for the levels that are merged next.
        if (prev->headers_cache.hash.buckets == NULL &&
            conf->headers_source == prev->headers_source) {
            prev->headers_cache = conf->headers_cache;
        }
    }

    return TRV_CONF_OK;
}

// Called with one of the two default lists and the table to fill. Both calls work from the same
// configured lines and share one Host value.
static trv_int_t
trv_http_proxy_init_headers(trv_conf_t *cf, trv_http_proxy_loc_conf_t *conf,
                            trv_http_proxy_headers_t *headers,
                            trv_keyval_t *default_headers)
{
    return trv_http_upstream_compile_headers(
        cf, conf->headers_source, &conf->host_value, headers, default_headers,
        conf->headers_hash_max_size, conf->headers_hash_bucket_size,
        (char *) "proxy_headers_hash");
}

// Records where requests go. A target with variables is only compiled here and worked out per
// request; a fixed one is split and registered as an upstream at once, so a mistake in it shows up
// at start.
static char *
trv_http_proxy_pass(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_proxy_loc_conf_t *plcf = (trv_http_proxy_loc_conf_t *) conf;

    size_t add;
    u_short port;
    trv_str_t *value, *url;
    trv_url_t u;
    trv_uint_t n;
    trv_http_core_loc_conf_t *clcf;
    trv_http_script_compile_t sc;

    (void) cmd;

    // Either kind of target counts: one of these two members is set after a successful proxy_pass.
    if (plcf->upstream.upstream || plcf->proxy_lengths) {
        return (char *) "is duplicate";
    }

    clcf = (trv_http_core_loc_conf_t *) trv_http_conf_get_module_loc_conf(
        cf, trv_http_core_module);

    clcf->handler = trv_http_proxy_handler;

    // For a location such as /app/, a request for /app is answered with a redirect to /app/.
    if (clcf->name.len && clcf->name.data[clcf->name.len - 1] == '/') {
        clcf->auto_redirect = 1;
    }

    value = (trv_str_t *) cf->args->elts;

    url = &value[1];

    // The number of variables decides which of the two forms this is, and also sizes the script.
    n = trv_http_script_variables_count(url);

    if (n) {
        trv_memzero(&sc, sizeof(trv_http_script_compile_t));

        sc.cf = cf;
        sc.source = url;
        sc.lengths = &plcf->proxy_lengths;
        sc.values = &plcf->proxy_values;
        sc.variables = n;
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        if (trv_http_script_compile(&sc) != TRV_OK) {
            return TRV_CONF_ERROR;
        }

        /* the scheme is known per request only: the context must exist */
        plcf->ssl = 1;

        return TRV_CONF_OK;
    }

    // The scheme is compared without regard to case. add is its length, which is cut off before
    // the rest is parsed.
    if (trv_strncasecmp(url->data, (u_char *) "http://", 7) == 0) {
        add = 7;
        port = 80;

    } else if (trv_strncasecmp(url->data, (u_char *) "https://", 8) == 0) {
        add = 8;
        port = 443;
        plcf->ssl = 1;

    } else {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid URL prefix");
        return TRV_CONF_ERROR;
    }

    trv_memzero(&u, sizeof(trv_url_t));

    u.url.len = url->len - add;
    u.url.data = url->data + add;
    u.default_port = port;
    u.uri_part = 1;
    u.no_resolve = 1;

    plcf->upstream.upstream = trv_http_upstream_add(cf, &u, 0);
    if (plcf->upstream.upstream == NULL) {
        return TRV_CONF_ERROR;
    }

    // The key start begins as the bare scheme; set_vars then lengthens it over the host. This
    // works because both lie next to each other in the directive's text.
    plcf->vars.schema.len = add;
    plcf->vars.schema.data = url->data;
    plcf->vars.key_start = plcf->vars.schema;

    trv_http_proxy_set_vars(&u, &plcf->vars);

    // Done before the test below, so that a query without a path counts as a URI part as well.
    if (trv_http_proxy_slash_query(cf->pool, &plcf->vars.uri) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    plcf->location = clcf->name;

    if (clcf->named || clcf->regex || clcf->noname) {
        if (plcf->vars.uri.len) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "\"proxy_pass\" cannot have URI part in "
                               "location given by regular expression, "
                               "or inside predicate location, "
                               "or inside named location, "
                               "or inside \"if\" statement, "
                               "or inside \"limit_except\" block");
            return TRV_CONF_ERROR;
        }

        plcf->location.len = 0;
    }

    // Kept for the default redirect rule; "proxy_redirect default" also uses it to check that
    // proxy_pass came first.
    plcf->url = *url;

    return TRV_CONF_OK;
}

static void
trv_http_proxy_set_vars(trv_url_t *u, trv_http_proxy_vars_t *v)
{
    if (u->family != AF_UNIX) {
        if (u->no_port || u->port == u->default_port) {
            v->host_header = u->host;

            if (u->default_port == 80) {
                trv_str_set(&v->port, "80");

            } else {
                trv_str_set(&v->port, "443");
            }

        } else {
            // No copy is made: host, colon and port are adjacent in the URL, so the host's pointer
            // with a greater length covers them.
            v->host_header.len = u->host.len + 1 + u->port_text.len;
            v->host_header.data = u->host.data;
            v->port = u->port_text;
        }

        v->key_start.len += v->host_header.len;

    } else {
        trv_str_set(&v->host_header, "localhost");
        trv_str_null(&v->port);
        v->key_start.len += sizeof("unix:") - 1 + u->host.len + 1;
    }

    v->uri = u->uri;
}

/* a URI part that is only a query ("http://b?x=1") is asked of "/" */
static trv_int_t
trv_http_proxy_slash_query(trv_pool_t *pool, trv_str_t *uri)
{
    u_char *p;

    // The length is tested first, so an empty URI is never read. A URI that begins with a slash is
    // left where it is.
    if (uri->len == 0 || uri->data[0] != '?') {
        return TRV_OK;
    }

    // The string lies inside a larger text and cannot grow in place; "?x=1" is copied to become
    // "/?x=1".
    p = (u_char *) trv_pnalloc(pool, uri->len + 1);
    if (p == NULL) {
        return TRV_ERROR;
    }

    *p = '/';
    trv_memcpy(p + 1, uri->data, uri->len);

    uri->len++;
    uri->data = p;

    return TRV_OK;
}

/*
 * A URI part made from variables may carry what the client sent escaped
 * and the server decoded ($1 of "/a%0d%0ab").  The bytes that can never
 * stand in a request target (controls and space) are escaped again;
 * every other byte goes out as it was made.
 */
static trv_int_t
trv_http_proxy_escape_target(trv_pool_t *pool, trv_str_t *uri)
{
    // Works in two passes, counting and then copying, so that the common case without such bytes
    // needs no memory.
    size_t n;
    u_char *p, *q, *end;

    static const u_char hex[] = "0123456789ABCDEF";

    end = uri->data + uri->len;
    n = 0;

    // The bytes are unsigned, so those from 0x80 up are above the space and are not counted.
    for (p = uri->data; p < end; p++) {
        if (*p <= ' ' || *p == 0x7f) {
            n++;
        }
    }

    if (n == 0) {
        return TRV_OK;
    }

    // An escaped byte takes three places instead of one, hence two more for each: "a b" has 3
    // bytes and becomes "a%20b" with 5.
    q = (u_char *) trv_pnalloc(pool, uri->len + 2 * n);
    if (q == NULL) {
        return TRV_ERROR;
    }

    // The old start is taken into p before the string is pointed at the new memory; end still
    // marks the end of the old bytes.
    p = uri->data;
    uri->data = q;
    uri->len += 2 * n;

    // A carriage return, 0x0d, is written as "%", then digit 0 for the high half and digit D for
    // the low half.
    for (/* void */; p < end; p++) {
        if (*p <= ' ' || *p == 0x7f) {
            *q++ = '%';
            *q++ = hex[*p >> 4];
            *q++ = hex[*p & 0xf];

        } else {
            *q++ = *p;
        }
    }

    return TRV_OK;
}

// Accepts the directive with a warning and overwrites the parsed value with 0, so existing
// configurations still load.
static char *
trv_http_proxy_lowat_check(trv_conf_t *cf, void *post, void *data)
{
    size_t *np = (size_t *) data;

    (void) post;

    trv_conf_log_error(TRV_LOG_WARN, cf, 0,
                       "\"proxy_send_lowat\" is not supported, ignored");

    *np = 0;

    return TRV_CONF_OK;
}

/* run time: the request */

/* both HTTP versions cache through the proxy's zones and key */
static void
trv_http_proxy_set_cache(trv_http_request_t *r, trv_http_upstream_t *u,
                         trv_http_proxy_loc_conf_t *plcf)
{
    trv_http_proxy_main_conf_t *pmcf;

    // Zero is "off" and a negative value is "not set"; without the callbacks below the request has
    // no cache to look in.
    if (plcf->upstream.cache <= 0) {
        return;
    }

    pmcf = (trv_http_proxy_main_conf_t *) trv_http_get_module_main_conf(
        r, trv_http_proxy_module);

    // The zones come from the http level, while the key is made per request from the location's
    // settings.
    u->caches = &pmcf->caches;
    u->create_key = trv_http_proxy_create_key;
}

// Content handler of a proxied location: prepares the upstream object and the context, then starts
// reading the client's body. The request itself is built later by create_request, when the
// framework asks for it.
static trv_int_t
trv_http_proxy_handler(trv_http_request_t *r)
{
    trv_int_t rc;
    trv_http_upstream_t *u;
    trv_http_proxy_ctx_t *ctx;
    trv_http_proxy_loc_conf_t *plcf;

    plcf = (trv_http_proxy_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_proxy_module);

    // Version 2 leaves before anything is created here; its handler makes its own upstream object.
    if (plcf->http_version == TRV_HTTP_PROXY_HTTP_2) {
        return trv_http_proxy_v2_handler(r);
    }

    if (trv_http_upstream_create(r) != TRV_OK) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Zeroed memory is the starting state the parsers and body filters expect: no status, no
    // trailer buffer, nothing sent.
    ctx = (trv_http_proxy_ctx_t *) trv_pcalloc(r->pool,
                                               sizeof(trv_http_proxy_ctx_t));
    if (ctx == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    trv_http_set_ctx(r, ctx, trv_http_proxy_module);

    plcf = (trv_http_proxy_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_proxy_module);

    u = r->upstream;

    // A fixed target needs just a copy of what was split at configuration time; one with variables
    // is evaluated now and may fail for this request.
    if (plcf->proxy_lengths == NULL) {
        ctx->vars = plcf->vars;
        u->schema = plcf->vars.schema;
        u->ssl = plcf->ssl;

    } else {
        if (trv_http_proxy_eval(r, ctx, plcf) != TRV_OK) {
            return TRV_HTTP_INTERNAL_SERVER_ERROR;
        }
    }

    // The tag marks buffers as this module's, by which finished ones are recognised and reused.
    u->output.tag = (trv_buf_tag_t) &trv_http_proxy_module;

    u->conf = &plcf->upstream;

    trv_http_proxy_set_cache(r, u, plcf);

    // The parsing starts with the status line; that function switches process_header to the header
    // parser by itself. r->state belongs to the incremental parsers and must be 0 before the first
    // of them runs.
    u->create_request = trv_http_proxy_create_request;
    u->reinit_request = trv_http_proxy_reinit_request;
    u->process_header = trv_http_proxy_process_status_line;
    u->abort_request = trv_http_proxy_abort_request;
    u->finalize_request = trv_http_proxy_finalize_request;
    r->state = 0;

    // The rewriting function reads the rule list without a NULL test, so it is installed just
    // where a list exists.
    if (plcf->redirects) {
        u->rewrite_redirect = trv_http_proxy_rewrite_redirect;
    }

    // One function serves the three cookie directives and checks for itself which of them are
    // configured.
    if (plcf->cookie_domains || plcf->cookie_paths || plcf->cookie_flags) {
        u->rewrite_cookie = trv_http_proxy_rewrite_cookie;
    }

    // Copied per request, so the choice can differ from the location's setting for a single
    // answer.
    u->buffering = plcf->upstream.buffering;

    // Allocated even when buffering is off: input_filter_init and reinit_request write into it
    // without asking.
    u->pipe =
        (trv_event_pipe_t *) trv_pcalloc(r->pool, sizeof(trv_event_pipe_t));
    if (u->pipe == NULL) {
        return TRV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Both the buffered and the unbuffered path get the plain copy filter. input_filter_init puts
    // the chunked ones in their place when the answer's header calls for it.
    u->pipe->input_filter = trv_http_proxy_copy_filter;
    u->pipe->input_ctx = r;

    u->input_filter_init = trv_http_proxy_input_filter_init;
    u->input_filter = trv_http_proxy_non_buffered_copy_filter;
    u->input_filter_ctx = r;

    // The body is streamed when it goes out as the client sends it. A configured body replaces it,
    // and a chunked one can be streamed over HTTP/1.1 but not 1.0, which has no chunked coding;
    // there it is read whole to learn its length.
    if (!plcf->upstream.request_buffering && plcf->body_values == NULL &&
        plcf->upstream.pass_request_body &&
        (!r->headers_in.chunked || plcf->http_version == 1001)) {
        r->request_body_no_buffering = 1;
    }

    // Reading may finish later, and trv_http_upstream_init is then called as its continuation.
    // TRV_DONE tells the caller that the request goes on by itself.
    rc = trv_http_read_client_request_body(r, trv_http_upstream_init);

    if (rc >= TRV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return TRV_DONE;
}

// Works out a target that has variables: runs the scripts, splits the URL, fills the context's
// parts and leaves the address for the upstream code to connect to.
static trv_int_t
trv_http_proxy_eval(trv_http_request_t *r, trv_http_proxy_ctx_t *ctx,
                    trv_http_proxy_loc_conf_t *plcf)
{
    size_t add;
    u_short port;
    trv_str_t proxy;
    trv_url_t url;
    trv_http_upstream_t *u;

    if (trv_http_script_run(r, &proxy, plcf->proxy_lengths->elts, 0,
                            plcf->proxy_values->elts) == NULL) {
        return TRV_ERROR;
    }

    if (proxy.len > 7 &&
        trv_strncasecmp(proxy.data, (u_char *) "http://", 7) == 0) {
        add = 7;
        port = 80;

    } else if (proxy.len > 8 &&
               trv_strncasecmp(proxy.data, (u_char *) "https://", 8) == 0) {
        add = 8;
        port = 443;
        // For a plain http target the flag keeps the value it was created with.
        r->upstream->ssl = 1;

    } else {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "invalid URL prefix in \"%V\"", &proxy);
        return TRV_ERROR;
    }

    u = r->upstream;

    u->schema.len = add;
    u->schema.data = proxy.data;

    trv_memzero(&url, sizeof(trv_url_t));

    url.url.len = proxy.len - add;
    url.url.data = proxy.data + add;
    url.default_port = port;
    url.uri_part = 1;
    url.no_resolve = 1;

    // The parser may fail without giving a text, so the message is logged just when there is one.
    if (trv_parse_url(r->pool, &url) != TRV_OK) {
        if (url.err) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "%s in upstream \"%V\"", url.err, &url.url);
        }

        return TRV_ERROR;
    }

    // The host part was already separated by the parser; what is repaired and escaped here is the
    // URI alone.
    if (trv_http_proxy_slash_query(r->pool, &url.uri) != TRV_OK ||
        trv_http_proxy_escape_target(r->pool, &url.uri) != TRV_OK) {
        return TRV_ERROR;
    }

    // Must precede set_vars, which lengthens this string over the host that follows the scheme.
    ctx->vars.key_start = u->schema;

    trv_http_proxy_set_vars(&url, &ctx->vars);

    u->resolved = (trv_http_upstream_resolved_t *) trv_pcalloc(
        r->pool, sizeof(trv_http_upstream_resolved_t));
    if (u->resolved == NULL) {
        return TRV_ERROR;
    }

    // Addresses are there when the URL held a literal one, as lookups were turned off for the
    // parse. For a name, just the host and port are passed on, to be resolved later.
    if (url.addrs) {
        u->resolved->sockaddr = url.addrs[0].sockaddr;
        u->resolved->socklen = url.addrs[0].socklen;
        u->resolved->name = url.addrs[0].name;
        u->resolved->naddrs = 1;
    }

    u->resolved->host = url.host;
    // The scheme's default port stands in when the URL named none; the flag passed along still
    // says that it was not written.
    u->resolved->port = (in_port_t) (url.no_port ? port : url.port);
    u->resolved->no_port = url.no_port;

    return TRV_OK;
}

/*
 * The arguments go out as they are, but for the bytes that a value copied
 * from a decoded variable ("?q=$uri", "set $args") can bring and that no
 * request target may carry: a CR LF there would end the request line.
 */
static size_t
trv_http_proxy_args_escape(trv_http_request_t *r)
{
    // With a NULL destination the function returns how many bytes need escaping. Two of them, a CR
    // and an LF, give 4: the 4 bytes of "a", CR, LF, "b" go out as the 8 of "a%0D%0Ab".
    return 2 * trv_escape_uri(NULL, r->args.data, r->args.len,
                              TRV_ESCAPE_TARGET);
}

/* the URI sent: see the three forms in create_request */
static trv_int_t
trv_http_proxy_uri_len(trv_http_request_t *r, trv_http_proxy_ctx_t *ctx,
                       trv_http_proxy_loc_conf_t *plcf, size_t *len,
                       uintptr_t *escape, trv_uint_t *unparsed, size_t *loc_len)
{
    *escape = 0;
    *unparsed = 0;
    *loc_len = 0;

    // Three forms. A target with variables and a URI part gives the whole URI, with nothing of the
    // client's added. A target without a URI part sends the client's URI exactly as received, if
    // it is still valid. Otherwise the URI part takes the place of the location prefix, and the
    // arguments follow.
    if (plcf->proxy_lengths && ctx->vars.uri.len) {
        *len = ctx->vars.uri.len;

    } else if (ctx->vars.uri.len == 0 && r->valid_unparsed_uri) {
        *unparsed = 1;
        *len = r->unparsed_uri.len;

    } else {
        *loc_len =
            (r->valid_location && ctx->vars.uri.len) ? plcf->location.len : 0;

        // Keeps the subtractions below from wrapping around when the URI is shorter than the
        // location name.
        if (*loc_len > r->uri.len) {
            *loc_len = r->uri.len;
        }

        // r->uri is decoded. It is escaped again when the client's URI held escapes or when the
        // request was redirected internally; otherwise it can be copied as it is.
        if (r->quoted_uri || r->internal) {
            *escape = 2 * trv_escape_uri(NULL, r->uri.data + *loc_len,
                                         r->uri.len - *loc_len, TRV_ESCAPE_URI);
        }

        *len = ctx->vars.uri.len + r->uri.len - *loc_len + *escape +
               (r->args.len ? 1 + r->args.len + trv_http_proxy_args_escape(r)
                            : 0);
    }

    // An empty URI would leave the request line without a target, so the request fails here.
    if (*len == 0) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "zero length URI to proxy");
        return TRV_ERROR;
    }

    return TRV_OK;
}

/* writes the URI that trv_http_proxy_uri_len measured */
static u_char *
trv_http_proxy_write_uri(trv_http_request_t *r, trv_http_proxy_ctx_t *ctx,
                         trv_http_proxy_loc_conf_t *plcf, u_char *p,
                         uintptr_t escape, trv_uint_t unparsed, size_t loc_len)
{
    if (plcf->proxy_lengths && ctx->vars.uri.len) {
        return trv_cpymem(p, ctx->vars.uri.data, ctx->vars.uri.len);
    }

    if (unparsed) {
        return trv_cpymem(p, r->unparsed_uri.data, r->unparsed_uri.len);
    }

    if (ctx->vars.uri.len) {
        p = trv_cpymem(p, ctx->vars.uri.data, ctx->vars.uri.len);
    }

    // The result of this call is not used; the pointer moves on by the measured length, which is
    // the source length plus the extra bytes.
    if (escape) {
        trv_escape_uri(p, r->uri.data + loc_len, r->uri.len - loc_len,
                       TRV_ESCAPE_URI);
        p += r->uri.len - loc_len + escape;

    } else {
        p = trv_cpymem(p, r->uri.data + loc_len, r->uri.len - loc_len);
    }

    if (r->args.len > 0) {
        *p++ = '?';
        // With a destination given, the return value is the end of what was written, hence the
        // cast.
        p = (u_char *) trv_escape_uri(p, r->args.data, r->args.len,
                                      TRV_ESCAPE_TARGET);
    }

    return p;
}

/* the built-in key: where the request goes and the URI it asks for */
static trv_int_t
trv_http_proxy_create_key(trv_http_request_t *r)
{
    // Adds strings to r->cache->keys: the configured key alone, or else two, the target's scheme
    // and host and then the URI.
    size_t len, loc_len;
    u_char *p;
    uintptr_t escape;
    trv_str_t *key;
    trv_uint_t unparsed;
    trv_http_upstream_t *u;
    trv_http_proxy_ctx_t *ctx;
    trv_http_proxy_loc_conf_t *plcf;

    u = r->upstream;

    plcf = (trv_http_proxy_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_proxy_module);

    ctx = (trv_http_proxy_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_proxy_module);

    key = (trv_str_t *) trv_array_push(&r->cache->keys);
    if (key == NULL) {
        return TRV_ERROR;
    }

    // A configured key stands by itself: neither the target nor the URI is added to it.
    if (plcf->cache_key) {
        if (trv_http_complex_value(r, plcf->cache_key, key) != TRV_OK) {
            return TRV_ERROR;
        }

        return TRV_OK;
    }

    *key = ctx->vars.key_start;

    // The pointer is taken anew because adding an element may move the array; the first string was
    // stored before that.
    key = (trv_str_t *) trv_array_push(&r->cache->keys);
    if (key == NULL) {
        return TRV_ERROR;
    }

    if (trv_http_proxy_uri_len(r, ctx, plcf, &len, &escape, &unparsed,
                               &loc_len) != TRV_OK) {
        return TRV_ERROR;
    }

    // The first two forms already exist as strings and are shared without a copy; the third has to
    // be put together in memory of its own.
    if (plcf->proxy_lengths && ctx->vars.uri.len) {
        *key = ctx->vars.uri;

    } else if (unparsed) {
        *key = r->unparsed_uri;

    } else {
        p = (u_char *) trv_pnalloc(r->pool, len);
        if (p == NULL) {
            return TRV_ERROR;
        }

        key->data = p;
        // Passes 0 for unparsed, as that case was handled above. The key's length is taken from
        // what was written and not from what was measured.
        p = trv_http_proxy_write_uri(r, ctx, plcf, p, escape, 0, loc_len);
        key->len = p - key->data;
    }

    u->uri = *key;

    return TRV_OK;
}

/*
 * The length of the client's body as it goes to the backend: -1 while a
 * chunked body is still being read (it is streamed), else what the body
 * reader counted.  When no body goes out, none is announced (nor may a
 * kept connection take the next request for it); a request that had one
 * says 0.
 */
static trv_off_t
trv_http_proxy_client_body_length(trv_http_request_t *r,
                                  trv_http_proxy_loc_conf_t *plcf)
{
    // The -1 makes the Content-Length variable "not found", which drops that header row; a GET
    // without a body goes this way. A POST whose body is held back gets 0 and announces an empty
    // body.
    if (!trv_http_upstream_body_goes_out(r, &plcf->upstream)) {
        return (r->headers_in.content_length_n >= 0 || r->headers_in.chunked)
                   ? 0
                   : -1;
    }

    if (r->headers_in.chunked && r->reading_body) {
        return -1;
    }

    return r->headers_in.content_length_n;
}

/* the method sent: the cache's, the configured one, or the client's */
static trv_int_t
trv_http_proxy_method(trv_http_request_t *r, trv_http_proxy_loc_conf_t *plcf,
                      trv_str_t *method)
{
    u_char *p, *end;

    // Comes before the configured method, so that a request made for the cache keeps the method
    // the cache chose.
    if (r->upstream->method.len) {
        *method = r->upstream->method;
        return TRV_OK;
    }

    if (plcf->method == NULL) {
        *method = r->method_name;
        return TRV_OK;
    }

    if (trv_http_complex_value(r, plcf->method, method) != TRV_OK) {
        return TRV_ERROR;
    }

    /* a value made from the client's data must stay one token */
    if (method->len == 0) {
        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "\"proxy_method\" value is empty");
        return TRV_ERROR;
    }

    end = method->data + method->len;

    // The method is the first thing on the request line. A space in it would shift the target and
    // version, and a line break would end the line early; "GET x" is refused for its space.
    for (p = method->data; p < end; p++) {
        if (*p <= ' ' || *p == 0x7f) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "\"proxy_method\" value has a control character "
                          "or space");
            return TRV_ERROR;
        }
    }

    return TRV_OK;
}

// Builds the request header, and a configured body, in a single buffer. One pass measures the
// parts, a second writes them in the same order, and a check against the buffer's end precedes the
// copies whose size may have changed in between. A client's body is linked behind it or streamed
// later.
static trv_int_t
trv_http_proxy_create_request(trv_http_request_t *r)
{
    size_t len, uri_len, loc_len, body_len, key_len, val_len;
    uintptr_t escape;
    trv_buf_t *b;
    trv_str_t method, host, value;
    trv_uint_t i, n, unparsed;
    uint64_t table_rows;
    trv_chain_t *cl, *body;
    trv_list_part_t *part;
    trv_table_elt_t *header;
    trv_http_upstream_t *u;
    trv_http_proxy_ctx_t *ctx;
    trv_http_script_code_pt code;
    trv_http_proxy_headers_t *headers;
    trv_http_script_engine_t e, le;
    trv_http_proxy_loc_conf_t *plcf;
    trv_http_script_len_code_pt lcode;

    u = r->upstream;

    plcf = (trv_http_proxy_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_proxy_module);

    headers = &plcf->headers;

    // The table may be missing although the request is cacheable, so the scripts are checked
    // before it is chosen.
    if (u->cacheable && plcf->headers_cache.lengths) {
        headers = &plcf->headers_cache;
    }

    if (trv_http_proxy_method(r, plcf, &method) != TRV_OK) {
        return TRV_ERROR;
    }

    ctx = (trv_http_proxy_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_proxy_module);

    // Goes by the method sent and not by the client's. The answer to HEAD may announce a length
    // and still has no body, and the parser and filters look at this flag to know it.
    if (method.len == 4 &&
        trv_strncasecmp(method.data, (u_char *) "HEAD", 4) == 0) {
        ctx->head = 1;
    }

    if (plcf->host_value) {
        if (trv_http_header_complex_value(r, plcf->host_value, &host) != TRV_OK) {
            return TRV_ERROR;
        }

        // HTTP/1.1 requires a Host line, so an empty configured value falls back to the target's
        // host. With 1.0 it stays empty and the line is left out.
        if (host.len == 0 && plcf->http_version == 1001) {
            host = ctx->vars.host_header;
        }

    } else {
        host = ctx->vars.host_header;
    }

    if (trv_http_proxy_uri_len(r, ctx, plcf, &uri_len, &escape, &unparsed,
                               &loc_len) != TRV_OK) {
        return TRV_ERROR;
    }

    // Values that must not be cached are dropped once, before either pass. Both engines are then
    // marked as flushed, so that the measuring and the writing pass see the same values.
    trv_http_script_flush_no_cacheable_variables(r, plcf->body_flushes);
    trv_http_script_flush_no_cacheable_variables(r, headers->flushes);

    body_len = 0;

    if (plcf->body_lengths) {
        /* a capture is counted as the body's values write it: unescaped */
        trv_memzero(&le, sizeof(trv_http_script_engine_t));

        le.ip = (u_char *) plcf->body_lengths->elts;
        le.request = r;
        le.flushed = 1;

        // Each step of a script moves le.ip past itself; a zero word marks the end.
        while (*(uintptr_t *) le.ip) {
            lcode = *(trv_http_script_len_code_pt *) le.ip;
            body_len += lcode(&le);
        }

        // Has to be stored before the header rows are measured, because the Content-Length row
        // reads it through a variable.
        ctx->internal_body_length = (trv_off_t) body_len;

    } else {
        ctx->internal_body_length = trv_http_proxy_client_body_length(r, plcf);

        // A body still being read has no known length: Content-Length drops out, with -1 as the
        // length, and the Transfer-Encoding row appears instead.
        if (r->headers_in.chunked && r->reading_body) {
            ctx->internal_chunked = 1;
        }
    }

    // The request line, the empty line and a configured body. For "GET /x" that is 3 + 1 + 2 + 11
    // + 2 = 19 bytes, and the Host line for "b" adds 9.
    len = method.len + 1 + uri_len + sizeof(trv_http_proxy_version) - 1 +
          sizeof(CRLF) - 1 + body_len;

    if (host.len) {
        len += sizeof("Host: ") - 1 + host.len + sizeof(CRLF) - 1;
    }

    trv_memzero(&le, sizeof(trv_http_script_engine_t));

    le.ip = (u_char *) headers->lengths->elts;
    le.request = r;
    le.flushed = 1;

    // A row in the length script is one step for the name, the steps of the value and a zero word;
    // a further zero word ends the table.
    while (*(uintptr_t *) le.ip) {
        lcode = *(trv_http_script_len_code_pt *) le.ip;
        key_len = lcode(&le);

        for (val_len = 0; *(uintptr_t *) le.ip; val_len += lcode(&le)) {
            lcode = *(trv_http_script_len_code_pt *) le.ip;
        }

        le.ip += sizeof(uintptr_t);

        // A row whose value is empty is not sent. That is how the default rows hold back the
        // client's Keep-Alive or Upgrade, and how a configured empty value removes a header.
        if (val_len == 0) {
            continue;
        }

        len += key_len + sizeof(": ") - 1 + val_len + sizeof(CRLF) - 1;
    }

    /*
     * The client's lines that the table replaces: the first 64 are noted
     * here, so that the copy below need not look them up again.
     */
    table_rows = 0;

    if (plcf->upstream.pass_request_headers) {
        part = &r->headers_in.headers.part;
        header = (trv_table_elt_t *) part->elts;

        // i counts within the current part of the list and starts over in the next one; n counts
        // through the whole list, so that it can name a bit in table_rows.
        for (i = 0, n = 0; /* void */; i++, n++) {
            if (i >= part->nelts) {
                if (part->next == NULL) {
                    break;
                }

                part = part->next;
                header = (trv_table_elt_t *) part->elts;
                i = 0;
            }

            // A name that the table knows is left out even when its row turned out empty;
            // otherwise the client's line would pass after all.
            if (trv_hash_find(&headers->hash, header[i].hash,
                              header[i].lowcase_key, header[i].key.len)) {
                if (n < 64) {
                    // For the third header n is 2 and bit 0x4 is set. The cast matters, since a
                    // shift of a plain int could not reach the upper bits.
                    table_rows |= (uint64_t) 1 << n;
                }

                continue;
            }

            len += header[i].key.len + sizeof(": ") - 1 + header[i].value.len +
                   sizeof(CRLF) - 1;
        }
    }

    // Exactly the measured size, which is why the writing pass checks for room.
    b = trv_create_temp_buf(r->pool, len);
    if (b == NULL) {
        return TRV_ERROR;
    }

    cl = trv_alloc_chain_link(r->pool);
    if (cl == NULL) {
        return TRV_ERROR;
    }

    cl->buf = b;

    /* the request line */

    b->last = trv_cpymem(b->last, method.data, method.len);
    *b->last++ = ' ';

    // The URI is remembered as a piece of the request buffer and not copied.
    u->uri.data = b->last;

    b->last = trv_http_proxy_write_uri(r, ctx, plcf, b->last, escape, unparsed,
                                       loc_len);

    u->uri.len = b->last - u->uri.data;

    // Only 1001 selects the newer string; version 2 does not come this way.
    if (plcf->http_version == 1001) {
        b->last = trv_cpymem(b->last, trv_http_proxy_version_11,
                             sizeof(trv_http_proxy_version_11) - 1);

    } else {
        b->last = trv_cpymem(b->last, trv_http_proxy_version,
                             sizeof(trv_http_proxy_version) - 1);
    }

    if (host.len) {
        b->last = trv_cpymem(b->last, "Host: ", sizeof("Host: ") - 1);
        b->last = trv_cpymem(b->last, host.data, host.len);
        *b->last++ = CR;
        *b->last++ = LF;
    }

    /* the header table: configured lines, then the default rows */

    trv_memzero(&e, sizeof(trv_http_script_engine_t));

    // The value script runs on from behind the Host line; e.pos is the write position, and b->last
    // is set from it when the table is done.
    e.ip = (u_char *) headers->values->elts;
    e.pos = b->last;
    e.request = r;
    e.flushed = 1;

    /* the table's share ends where the client's headers begin */
    e.end = b->end;

    // The length script is run again from its start, alongside the value script, to learn which
    // rows are empty. The engine keeps its request and its flushed mark from the first pass.
    le.ip = (u_char *) headers->lengths->elts;

    while (*(uintptr_t *) le.ip) {
        lcode = *(trv_http_script_len_code_pt *) le.ip;
        (void) lcode(&le);

        for (val_len = 0; *(uintptr_t *) le.ip; val_len += lcode(&le)) {
            lcode = *(trv_http_script_len_code_pt *) le.ip;
        }

        le.ip += sizeof(uintptr_t);

        // An empty row still has to be stepped over in the value script. With skip set its steps
        // run without writing, including the one for the name.
        if (val_len == 0) {
            e.skip = 1;

            while (*(uintptr_t *) e.ip) {
                code = *(trv_http_script_code_pt *) e.ip;
                code((trv_http_script_engine_t *) &e);
            }

            e.ip += sizeof(uintptr_t);

            e.skip = 0;

            continue;
        }

        // The first step of a row writes the header's name.
        code = *(trv_http_script_code_pt *) e.ip;
        code((trv_http_script_engine_t *) &e);

        if (trv_http_script_check_length(&e, 2) != TRV_OK) {
            return TRV_ERROR;
        }

        *e.pos++ = ':';
        *e.pos++ = ' ';

        // Marks where the value starts, so that the finished value can be cleaned as one piece.
        value.data = e.pos;

        while (*(uintptr_t *) e.ip) {
            code = *(trv_http_script_code_pt *) e.ip;
            code((trv_http_script_engine_t *) &e);
        }

        e.ip += sizeof(uintptr_t);

        // A step that ran out of room reports it through e.status; the 2 bytes checked are for the
        // line end.
        if (e.status == TRV_ERROR ||
            trv_http_script_check_length(&e, 2) != TRV_OK) {
            return TRV_ERROR;
        }

        /* a value made from the client's data ($uri is decoded) must not
           split into header lines of its own */
        value.len = e.pos - value.data;
        // Cleaning can change the length of the value, so the write position is set again from the
        // result.
        trv_http_headers_clean_value(r, &value);
        e.pos = value.data + value.len;

        *e.pos++ = CR;
        *e.pos++ = LF;
    }

    b->last = e.pos;

    if (plcf->upstream.pass_request_headers) {
        part = &r->headers_in.headers.part;
        header = (trv_table_elt_t *) part->elts;

        // Walks the list just as the measuring pass did; n has to count the same way, or the noted
        // bits would belong to other lines.
        for (i = 0, n = 0; /* void */; i++, n++) {
            if (i >= part->nelts) {
                if (part->next == NULL) {
                    break;
                }

                part = part->next;
                header = (trv_table_elt_t *) part->elts;
                i = 0;
            }

            if (n < 64 ? (table_rows >> n) & 1
                       : trv_hash_find(&headers->hash, header[i].hash,
                                       header[i].lowcase_key,
                                       header[i].key.len) != NULL) {
                continue;
            }

            // The 4 bytes are ": " and the line end.
            if ((size_t) (b->end - b->last) <
                header[i].key.len + header[i].value.len + 4) {
                /* a variable grew between the two passes */
                return TRV_ERROR;
            }

            b->last =
                trv_cpymem(b->last, header[i].key.data, header[i].key.len);

            *b->last++ = ':';
            *b->last++ = ' ';

            b->last =
                trv_cpymem(b->last, header[i].value.data, header[i].value.len);

            *b->last++ = CR;
            *b->last++ = LF;
        }
    }

    // Room for the empty line and the configured body; body_len is 0 when there is none.
    if ((size_t) (b->end - b->last) < 2 + body_len) {
        return TRV_ERROR;
    }

    /* the end of the header */
    *b->last++ = CR;
    *b->last++ = LF;

    // The engine continues in the same buffer right behind the header. Its skip flag is cleared
    // because this script has no rows to leave out.
    if (plcf->body_values) {
        e.ip = (u_char *) plcf->body_values->elts;
        e.pos = b->last;
        e.end = b->end;
        e.skip = 0;

        while (*(uintptr_t *) e.ip) {
            code = *(trv_http_script_code_pt *) e.ip;
            code((trv_http_script_engine_t *) &e);
        }

        if (e.status == TRV_ERROR) {
            return TRV_ERROR;
        }

        b->last = e.pos;
    }

    // The header is all there is at this point. A body of known length later goes out as it comes
    // in; one without is wrapped into chunks by the output filter.
    if (r->request_body_no_buffering) {
        u->request_bufs = cl;

        if (ctx->internal_chunked) {
            u->output.output_filter = trv_http_proxy_body_output_filter;
            u->output.filter_ctx = r;
        }

    } else if (plcf->body_values == NULL && plcf->upstream.pass_request_body) {
        // The body was read in full and waits in request_bufs; the header is put in front of it.
        body = u->request_bufs;
        u->request_bufs = cl;

        while (body) {
            b = trv_alloc_buf(r->pool);
            if (b == NULL) {
                return TRV_ERROR;
            }

            // Copies the buffer's description and not its data. Sending moves the positions in the
            // copy, and the originals still describe the complete body.
            trv_memcpy(b, body->buf, sizeof(trv_buf_t));

            cl->next = trv_alloc_chain_link(r->pool);
            if (cl->next == NULL) {
                return TRV_ERROR;
            }

            cl = cl->next;
            cl->buf = b;

            body = body->next;
        }

    } else {
        u->request_bufs = cl;
    }

    // b and cl are the last buffer and link by now, either the header's or those of the body. The
    // flush mark has the data sent without waiting for more to fill a packet.
    b->flush = 1;
    cl->next = NULL;

    return TRV_OK;
}

// Prepares for another try: the last one may have left the header parser, a chunked filter or half
// a status line behind. Whatever process_status_line and input_filter_init change has to be put
// back here.
static trv_int_t
trv_http_proxy_reinit_request(trv_http_request_t *r)
{
    trv_http_proxy_ctx_t *ctx;

    ctx = (trv_http_proxy_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_proxy_module);

    if (ctx == NULL) {
        return TRV_OK;
    }

    ctx->status.code = 0;
    ctx->status.count = 0;
    ctx->status.start = NULL;
    ctx->status.end = NULL;
    // The chunk parser starts again at a size line.
    ctx->chunked.state = 0;

    r->upstream->process_header = trv_http_proxy_process_status_line;
    r->upstream->pipe->input_filter = trv_http_proxy_copy_filter;
    r->upstream->input_filter = trv_http_proxy_non_buffered_copy_filter;
    r->state = 0;

    return TRV_OK;
}

/* wraps an unbuffered client body into chunks on its way to the backend */
static trv_int_t
trv_http_proxy_body_output_filter(void *data, trv_chain_t *in)
{
    // Each call turns the data it is given into one chunk. Buffers of 10 and 6 bytes go out as
    // "10" (16 in hex) and a line end, the 16 bytes, and a line end. With the last buffer of the
    // body, the terminating zero chunk follows.
    trv_http_request_t *r = (trv_http_request_t *) data;

    off_t size;
    u_char *chunk;
    trv_int_t rc;
    trv_buf_t *b;
    trv_chain_t *out, *cl, *tl, **ll, **fl;
    trv_http_proxy_ctx_t *ctx;

    ctx = (trv_http_proxy_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_proxy_module);

    // The header must go out without chunk framing, so its buffer is linked first and the rest of
    // the chain is treated as body.
    if (!ctx->header_sent) {
        /* the first buffer is the request header */

        tl = trv_alloc_chain_link(r->pool);
        if (tl == NULL) {
            return TRV_ERROR;
        }

        tl->buf = in->buf;
        out = tl;
        ll = &tl->next;
        in = in->next;

        ctx->header_sent = 1;

    } else {
        out = NULL;
        ll = &out;
    }

    // The size is known once the whole chain has been walked, so fl remembers the place, behind
    // the header and before the data, where the size line goes in.
    size = 0;
    cl = in;
    fl = ll;

    for (/* void */; cl; cl = cl->next) {
        b = cl->buf;

        size += trv_buf_size(b);

        // The buffers are shared, but the links are new. One without data or a flush or sync mark
        // is left out.
        if (b->flush || b->sync || trv_buf_in_memory(b) || b->in_file) {
            tl = trv_alloc_chain_link(r->pool);
            if (tl == NULL) {
                return TRV_ERROR;
            }

            tl->buf = b;
            *ll = tl;
            ll = &tl->next;
        }

        // Stops with cl on the last link, which is looked at below for the end of the body;
        // running off the chain would leave it NULL.
        if (cl->next == NULL) {
            break;
        }
    }

    if (size) {
        tl = trv_chain_get_free_buf(r->pool, &ctx->free);
        if (tl == NULL) {
            return TRV_ERROR;
        }

        b = tl->buf;
        // A buffer used before for a size line still has its memory and is written again. One
        // without memory, new or used for a tail before, gets it now.
        chunk = b->start;

        if (chunk == NULL) {
            /* 16 hex digits and CR LF */
            chunk = (u_char *) trv_palloc(r->pool, 16 + 2);
            if (chunk == NULL) {
                return TRV_ERROR;
            }

            b->start = chunk;
            b->end = chunk + 16 + 2;
        }

        b->tag = (trv_buf_tag_t) &trv_http_proxy_body_output_filter;
        b->memory = 0;
        b->temporary = 1;
        b->pos = chunk;
        b->last = trv_sprintf(chunk, "%xO" CRLF, size);

        // Puts the size line in front of the data. The old head has to be taken over before *fl is
        // changed, or the data would be lost from the chain.
        tl->next = *fl;
        *fl = tl;

        // When nothing was linked behind the header, the end of the chain is now the size line.
        if (ll == fl) {
            ll = &tl->next;
        }
    }

    // The 7 bytes are the line end of the last data chunk, then "0" with its line end, and the
    // empty line.
    if (cl && cl->buf->last_buf) {
        tl = trv_chain_get_free_buf(r->pool, &ctx->free);
        if (tl == NULL) {
            return TRV_ERROR;
        }

        b = tl->buf;

        b->tag = (trv_buf_tag_t) &trv_http_proxy_body_output_filter;
        b->temporary = 0;
        b->memory = 1;
        b->last_buf = 1;
        b->pos = (u_char *) CRLF "0" CRLF CRLF;
        b->last = b->pos + 7;

        // The mark for the end of the body moves from the client's buffer to the terminator, which
        // is now the last thing sent.
        cl->buf->last_buf = 0;

        *ll = tl;

        // With no data in this call there is no chunk to close, so the first line end is skipped
        // and 5 bytes remain.
        if (size == 0) {
            b->pos += 2;
        }

    } else if (size > 0) {
        // More of the body is to come: just the line end that closes this chunk is added.
        tl = trv_chain_get_free_buf(r->pool, &ctx->free);
        if (tl == NULL) {
            return TRV_ERROR;
        }

        b = tl->buf;

        b->tag = (trv_buf_tag_t) &trv_http_proxy_body_output_filter;
        b->temporary = 0;
        b->memory = 1;
        b->pos = (u_char *) CRLF;
        b->last = b->pos + 2;

        *ll = tl;

    } else {
        *ll = NULL;
    }

    rc = trv_chain_writer(&r->upstream->writer, out);

    // Runs whatever the write returned. Buffers with this tag that were sent go back to the free
    // list, and unfinished ones are kept as busy until a later call.
    trv_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &out,
                            (trv_buf_tag_t) &trv_http_proxy_body_output_filter);

    return rc;
}

/* run time: the response */

trv_int_t
trv_http_proxy_process_status_line(trv_http_request_t *r)
{
    size_t len;
    trv_int_t rc;
    trv_http_upstream_t *u;
    trv_http_proxy_ctx_t *ctx;

    ctx = (trv_http_proxy_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_proxy_module);

    if (ctx == NULL) {
        return TRV_ERROR;
    }

    u = r->upstream;

    // On TRV_AGAIN the position reached is kept in the request and in ctx->status, and the
    // function is called again when more bytes have come.
    rc = trv_http_parse_status_line(r, &u->buffer, &ctx->status);

    if (rc == TRV_AGAIN) {
        return rc;
    }

    if (rc == TRV_ERROR) {
        /*
         * No status line: the bytes are the body of an HTTP/0.9 answer,
         * from where the line began.  The answer starts behind the room
         * kept for a cache entry's header (early hints before it were
         * moved there too), and an answer from the cache has no try.
         */
        r->http_version = TRV_HTTP_VERSION_9;
        u->buffer.pos =
            u->buffer.start + (r->cache ? r->cache->header_start : 0);

        /* a client that gets a header (HTTP/2) is told 200 */
        u->headers_in.status_n = TRV_HTTP_OK;

        if (r->cache) {
            return TRV_OK;
        }

        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "upstream sent no valid HTTP/1.0 header");

        u->state->status = TRV_HTTP_OK;
        // Such an answer ends when the connection closes, so the connection cannot serve another
        // request.
        u->headers_in.connection_close = 1;

        return TRV_OK;
    }

    // There may be no try to record, as with an answer from the cache; a status already recorded
    // is not overwritten.
    if (u->state && u->state->status == 0) {
        u->state->status = ctx->status.code;
    }

    u->headers_in.status_n = ctx->status.code;

    // The text from the code to the end of the line, "200 OK" for example. It is copied so that it
    // does not depend on the read buffer.
    len = ctx->status.end - ctx->status.start;
    u->headers_in.status_line.len = len;

    u->headers_in.status_line.data = (u_char *) trv_pnalloc(r->pool, len);
    if (u->headers_in.status_line.data == NULL) {
        return TRV_ERROR;
    }

    trv_memcpy(u->headers_in.status_line.data, ctx->status.start, len);

    // HTTP/1.0 closes the connection after an answer unless told otherwise; here it is taken as
    // closing. Interim answers came with 1.1 and are refused from an older version.
    if (ctx->status.http_version < TRV_HTTP_VERSION_11) {
        if (u->headers_in.status_n == TRV_HTTP_EARLY_HINTS) {
            trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                          "upstream sent HTTP/1.0 response with early hints");
            return TRV_HTTP_UPSTREAM_INVALID_HEADER;
        }

        u->headers_in.connection_close = 1;
    }

    // Switched before the call, so that when the header is incomplete the framework comes back to
    // the header parser and not to the status line.
    u->process_header = trv_http_proxy_process_header;

    return trv_http_proxy_process_header(r);
}

static trv_int_t
trv_http_proxy_add_missing(trv_http_upstream_t *u, const char *name,
                           trv_uint_t hash)
{
    // Adds a header with an empty value. The name must be in lower case, as it serves as the
    // lookup name too, and it must outlive the request, as only its pointer is stored.
    trv_table_elt_t *h;

    h = (trv_table_elt_t *) trv_list_push(&u->headers_in.headers);
    if (h == NULL) {
        return TRV_ERROR;
    }

    h->hash = hash;
    h->key.len = trv_strlen(name);
    h->key.data = (u_char *) name;
    trv_str_null(&h->value);
    h->lowcase_key = (u_char *) name;
    h->next = NULL;

    return TRV_OK;
}

// Reads header lines until the empty line, one per turn of the loop, and then settles what the
// answer means for the body and for the connection. The lines already stored stay in the list when
// it has to wait for more input.
static trv_int_t
trv_http_proxy_process_header(trv_http_request_t *r)
{
    u_char *lowcase;
    trv_int_t rc;
    trv_str_t name, value;
    trv_http_upstream_t *u;
    trv_http_proxy_ctx_t *ctx;
    trv_table_elt_t *h;

    u = r->upstream;

    for (;;) {
        rc = trv_http_parse_header_line(r, &u->buffer, 1);

        if (rc == TRV_OK) {
            // Gives the name and value memory of their own; the buffer that was parsed is used
            // again for later data.
            if (trv_http_upstream_copy_parsed_line(r, &name, &value,
                                                   &lowcase) != TRV_OK) {
                return TRV_ERROR;
            }

            if (u->headers_in.status_n == TRV_HTTP_EARLY_HINTS) {
                /* kept for the hints, not interpreted */
                h = (trv_table_elt_t *) trv_list_push(&u->headers_in.headers);
                if (h == NULL) {
                    return TRV_ERROR;
                }

                h->hash = r->header_hash;
                h->key = name;
                h->value = value;
                h->lowcase_key = lowcase;
                h->next = NULL;

                continue;
            }

            // Stores the line and takes note of the headers the proxy acts on, such as the length,
            // the coding and the connection. Any result other than TRV_OK goes straight to the
            // framework.
            rc = trv_http_upstream_header_line(r, u, &name, &value,
                                               r->header_hash, lowcase);
            if (rc != TRV_OK) {
                return rc;
            }

            continue;
        }

        if (rc == TRV_HTTP_PARSE_HEADER_DONE) {
            break;
        }

        // The parser keeps its place in the middle of a line, so no line is read twice.
        if (rc == TRV_AGAIN) {
            return TRV_AGAIN;
        }

        /* rc == TRV_HTTP_PARSE_INVALID_HEADER */

        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid header: \"%*s\\x%02xd...\"",
                      r->header_end - r->header_name_start,
                      r->header_name_start, *r->header_end);

        return TRV_HTTP_UPSTREAM_INVALID_HEADER;
    }

    ctx = (trv_http_proxy_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_proxy_module);

    /*
     * An interim answer (1xx but a switch of protocols) has no body and
     * the final one follows it: its header goes (early hints may go on to
     * the client), and the next status line is read.
     */
    if (u->headers_in.status_n >= 100 && u->headers_in.status_n < 200 &&
        u->headers_in.status_n != TRV_HTTP_SWITCHING_PROTOCOLS) {
        // The next status line is parsed from scratch; leftover digits or pointers would mix with
        // it.
        ctx->status.code = 0;
        ctx->status.count = 0;
        ctx->status.start = NULL;
        ctx->status.end = NULL;

        u->process_header = trv_http_proxy_process_status_line;
        r->state = 0;

        return TRV_HTTP_UPSTREAM_EARLY_HINTS;
    }

    // The chained calls give the hash that the parser would compute for the lower-case name, so
    // the entry can be looked up like a received one.
    if (u->headers_in.server == NULL &&
        trv_http_proxy_add_missing(
            u, "server",
            trv_hash(
                trv_hash(trv_hash(trv_hash(trv_hash('s', 'e'), 'r'), 'v'), 'e'),
                'r')) != TRV_OK) {
        return TRV_ERROR;
    }

    if (u->headers_in.date == NULL &&
        trv_http_proxy_add_missing(
            u, "date", trv_hash(trv_hash(trv_hash('d', 'a'), 't'), 'e')) !=
            TRV_OK) {
        return TRV_ERROR;
    }

    // The chunk framing decides where the body ends, so a length sent along with it is ignored.
    if (u->headers_in.chunked) {
        u->headers_in.content_length_n = -1;
    }

    // Starts as "not kept". For an answer with a body, the body filters raise it when they have
    // seen the end.
    u->keepalive = 0;

    if (u->headers_in.status_n == TRV_HTTP_NO_CONTENT ||
        u->headers_in.status_n == TRV_HTTP_NOT_MODIFIED || ctx->head ||
        (!u->headers_in.chunked && u->headers_in.content_length_n == 0)) {
        /* an answer without a body: bytes already read behind its header
           belong to no request, and the connection is not kept then */
        u->keepalive = !u->headers_in.connection_close &&
                       u->buffer.pos == u->buffer.last;
    }

    // After a switch of protocols the connection carries another protocol and cannot go back to
    // serving requests. A switch that this request did not ask for counts as an invalid answer.
    if (u->headers_in.status_n == TRV_HTTP_SWITCHING_PROTOCOLS) {
        u->keepalive = 0;

        if (trv_http_upstream_switch_asked(r) != TRV_OK) {
            return TRV_HTTP_UPSTREAM_INVALID_HEADER;
        }

        u->upgrade = 1;
    }

    return TRV_OK;
}

trv_int_t
trv_http_proxy_input_filter_init(void *data)
{
    // Called once the header is known, before any body byte. It sets how much is still expected
    // and, for a chunked answer, replaces the copy filters. The buffered path counts in the pipe's
    // length and the unbuffered one in u->length, and both are set as either may be in use.
    trv_http_request_t *r = (trv_http_request_t *) data;
    trv_http_upstream_t *u;
    trv_http_proxy_ctx_t *ctx;

    u = r->upstream;

    ctx = (trv_http_proxy_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_proxy_module);

    if (ctx == NULL) {
        return TRV_ERROR;
    }

    if (u->headers_in.status_n == TRV_HTTP_NO_CONTENT ||
        u->headers_in.status_n == TRV_HTTP_NOT_MODIFIED || ctx->head) {
        /* 1xx, 204, and 304 and replies to HEAD requests have no body;
           whether the connection is kept was decided with the header */

        u->pipe->length = 0;
        u->length = 0;

    } else if (u->headers_in.chunked) {
        // For the pipe, the length is the least number of bytes worth waiting for: 5 for a
        // terminating "0", line end, line end. For the unbuffered path any nonzero number means
        // "not finished", and the filter sets it to 0 at the end.
        u->pipe->input_filter = trv_http_proxy_chunked_filter;
        u->pipe->length = 3 /* "0" LF LF */ + 2;

        u->input_filter = trv_http_proxy_non_buffered_chunked_filter;
        u->length = 1;

    } else if (u->headers_in.content_length_n == 0) {
        u->pipe->length = 0;
        u->length = 0;

    } else {
        /* a length, or -1: until the backend closes */
        u->pipe->length = u->headers_in.content_length_n;
        u->length = u->headers_in.content_length_n;
    }

    return TRV_OK;
}

// Buffered path with a known length or none. The data is not copied: a second buffer description
// is made over the same memory and added to the pipe's list, and the pipe's length is counted
// down.
static trv_int_t
trv_http_proxy_copy_filter(trv_event_pipe_t *p, trv_buf_t *buf)
{
    trv_buf_t *b;
    trv_chain_t *cl;
    trv_http_request_t *r;

    if (buf->pos == buf->last) {
        return TRV_OK;
    }

    if (p->upstream_done) {
        return TRV_OK;
    }

    r = (trv_http_request_t *) p->input_ctx;

    // The body was complete and more bytes came. They belong to no request, so they are dropped
    // and the connection is not used again.
    if (p->length == 0) {
        trv_log_error(TRV_LOG_WARN, p->log, 0,
                      "upstream sent more data than specified in "
                      "\"Content-Length\" header");

        r->upstream->keepalive = 0;
        p->upstream_done = 1;

        return TRV_OK;
    }

    cl = trv_chain_get_free_buf(p->pool, &p->free);
    if (cl == NULL) {
        return TRV_ERROR;
    }

    b = cl->buf;

    // The two descriptions point at each other through shadow, so that the memory can be read into
    // again once the data has been sent. last_shadow says that no further piece of this memory
    // follows.
    trv_memcpy(b, buf, sizeof(trv_buf_t));
    b->shadow = buf;
    b->tag = p->tag;
    b->last_shadow = 1;
    b->recycled = 1;
    buf->shadow = b;

    // last_in is meaningful only while the list has elements; with an empty list the head is set
    // instead.
    if (p->in) {
        *p->last_in = cl;
    } else {
        p->in = cl;
    }
    p->last_in = &cl->next;

    // Without a length the body runs until the backend closes, so there is nothing to count.
    if (p->length == -1) {
        return TRV_OK;
    }

    // With 10 bytes expected and 14 received, the description is cut to 10. The keepalive flag
    // stays 0, because stray bytes followed the body.
    if (b->last - b->pos > p->length) {
        trv_log_error(TRV_LOG_WARN, p->log, 0,
                      "upstream sent more data than specified in "
                      "\"Content-Length\" header");

        b->last = b->pos + p->length;
        p->upstream_done = 1;

        return TRV_OK;
    }

    p->length -= b->last - b->pos;

    // The body ended exactly where it should, so the connection can be kept, unless the backend
    // announced that it will close.
    if (p->length == 0) {
        r->upstream->keepalive = !r->upstream->headers_in.connection_close;
    }

    return TRV_OK;
}

/* the end of a chunked body; bytes after it spoil the connection */
static void
trv_http_proxy_end_of_body(trv_http_request_t *r, trv_buf_t *buf,
                           trv_off_t *length, const char *message)
{
    // Shared by the buffered and the unbuffered filter; length points at the counter of whichever
    // is running, and 0 there ends the reading.
    trv_http_upstream_t *u = r->upstream;

    *length = 0;
    u->keepalive = !u->headers_in.connection_close;

    if (buf->pos != buf->last) {
        trv_log_error(TRV_LOG_WARN, r->connection->log, 0, message);
        u->keepalive = 0;
    }
}

// Buffered path for a chunked answer. It strips the framing without copying: every stretch of data
// gets a description that points into the buffer read. "5", line end, "hello", line end, "0" and
// two line ends yield one buffer with "hello".
static trv_int_t
trv_http_proxy_chunked_filter(trv_event_pipe_t *p, trv_buf_t *buf)
{
    trv_int_t rc;
    trv_buf_t *b, **prev;
    trv_chain_t *cl;
    trv_http_request_t *r;
    trv_http_proxy_ctx_t *ctx;
    trv_http_upstream_conf_t *conf;

    if (buf->pos == buf->last) {
        return TRV_OK;
    }

    r = (trv_http_request_t *) p->input_ctx;

    ctx = (trv_http_proxy_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_proxy_module);

    if (ctx == NULL) {
        return TRV_ERROR;
    }

    if (p->upstream_done) {
        return TRV_OK;
    }

    if (p->length == 0) {
        trv_log_error(TRV_LOG_WARN, p->log, 0,
                      "upstream sent data after final chunk");

        r->upstream->keepalive = 0;
        p->upstream_done = 1;

        return TRV_OK;
    }

    conf = r->upstream->conf;

    // The trailer buffer exists once the last chunk has passed, so its presence means that what
    // comes now are trailer lines.
    if (ctx->trailers) {
        rc = trv_http_proxy_process_trailer(r, buf);

        if (rc == TRV_ERROR) {
            return TRV_ERROR;
        }

        if (rc == TRV_OK) {
            trv_http_proxy_end_of_body(r, buf, &p->length,
                                       "upstream sent data after trailers");
        }

        // The trailer bytes were copied, so the buffer can be read into again at once.
        return trv_event_pipe_add_free_buf(p, buf);
    }

    b = NULL;
    // The pieces cut from one read are strung together through shadow: the read buffer points to
    // the first, each piece to the next, and after the loop the last one points back.
    prev = &buf->shadow;

    for (;;) {
        // TRV_OK means that chunk data begins at buf->pos, with its remaining size in
        // ctx->chunked.size. The last argument has the parser leave the trailer lines unread when
        // they are to be passed on.
        rc = trv_http_parse_chunked(r, buf, &ctx->chunked, conf->pass_trailers);

        if (rc == TRV_OK) {
            /* a chunk has been parsed successfully */

            if (buf->pos == buf->last) {
                /* its size line ended the read: the data is still to come */
                continue;
            }

            cl = trv_chain_get_free_buf(p->pool, &p->free);
            if (cl == NULL) {
                return TRV_ERROR;
            }

            b = cl->buf;

            trv_memzero(b, sizeof(trv_buf_t));

            // A piece covers only its part of the data, but carries the bounds of the whole
            // memory.
            b->pos = buf->pos;
            b->start = buf->start;
            b->end = buf->end;
            b->tag = p->tag;
            b->temporary = 1;
            b->recycled = 1;

            *prev = b;
            prev = &b->shadow;

            if (p->in) {
                *p->last_in = cl;
            } else {
                p->in = cl;
            }
            p->last_in = &cl->next;

            b->num = buf->num;

            // The chunk ends within this read. With the size at 0, the next call to the parser
            // looks for the line end behind the data.
            if (buf->last - buf->pos >= ctx->chunked.size) {
                buf->pos += (size_t) ctx->chunked.size;
                b->last = buf->pos;
                ctx->chunked.size = 0;

                continue;
            }

            // The chunk goes on in the next read: of 10 bytes with 4 at hand, 6 stay noted in the
            // context. The parser then finds the buffer empty and answers TRV_AGAIN.
            ctx->chunked.size -= buf->last - buf->pos;
            buf->pos = buf->last;
            b->last = buf->last;

            continue;
        }

        if (rc == TRV_DONE) {
            if (conf->pass_trailers) {
                rc = trv_http_proxy_process_trailer(r, buf);

                if (rc == TRV_ERROR) {
                    return TRV_ERROR;
                }

                // The trailer is incomplete. Its length is unknown, so one more byte is reason
                // enough to be called again.
                if (rc == TRV_AGAIN) {
                    p->length = 1;
                    break;
                }
            }

            trv_http_proxy_end_of_body(r, buf, &p->length,
                                       "upstream sent data after final chunk");

            break;
        }

        if (rc == TRV_AGAIN) {
            /* set p->length, minimal amount of data we want to see */
            p->length = ctx->chunked.length;

            break;
        }

        /* invalid response */

        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid chunked response");

        return TRV_ERROR;
    }

    // Closes the ring. With last_shadow on the final piece, the read buffer is given back after
    // all its pieces have been sent and not after the first.
    if (b) {
        b->shadow = buf;
        b->last_shadow = 1;

        return TRV_OK;
    }

    /* there is no data record in the buf, add it to free chain */

    if (trv_event_pipe_add_free_buf(p, buf) != TRV_OK) {
        return TRV_ERROR;
    }

    return TRV_OK;
}

trv_int_t
trv_http_proxy_non_buffered_copy_filter(void *data, ssize_t bytes)
{
    // Unbuffered path with a known length or none: the bytes just read lie behind b->last, and a
    // description of them is added to the list for the client.
    trv_http_request_t *r = (trv_http_request_t *) data;

    trv_buf_t *b;
    trv_chain_t *cl, **ll;
    trv_http_upstream_t *u;

    u = r->upstream;

    if (u->length == 0) {
        trv_log_error(TRV_LOG_WARN, r->connection->log, 0,
                      "upstream sent more data than specified in "
                      "\"Content-Length\" header");
        u->keepalive = 0;
        return TRV_OK;
    }

    // Finds the end of the output list; data from an earlier read may still be waiting in it.
    for (cl = u->out_bufs, ll = &u->out_bufs; cl; cl = cl->next) {
        ll = &cl->next;
    }

    cl = trv_chain_get_free_buf(r->pool, &u->free_bufs);
    if (cl == NULL) {
        return TRV_ERROR;
    }

    *ll = cl;

    // The flush mark sends the piece on at once, which is the point of running without buffering;
    // the memory mark says that it must not be changed.
    cl->buf->flush = 1;
    cl->buf->memory = 1;

    b = &u->buffer;

    // The old end is the start of the new data, so it is taken before the end is moved.
    cl->buf->pos = b->last;
    b->last += bytes;
    cl->buf->last = b->last;
    cl->buf->tag = u->output.tag;

    if (u->length == -1) {
        return TRV_OK;
    }

    // The buffer's own end keeps the full count; just the piece for the client is cut to what was
    // still expected.
    if (bytes > u->length) {
        trv_log_error(TRV_LOG_WARN, r->connection->log, 0,
                      "upstream sent more data than specified in "
                      "\"Content-Length\" header");

        cl->buf->last = cl->buf->pos + u->length;
        u->length = 0;
        u->keepalive = 0;

        return TRV_OK;
    }

    u->length -= bytes;

    // The body is complete to the byte, and the connection may serve another request if the
    // backend leaves it open.
    if (u->length == 0) {
        u->keepalive = !u->headers_in.connection_close;
    }

    return TRV_OK;
}

trv_int_t
trv_http_proxy_non_buffered_chunked_filter(void *data, ssize_t bytes)
{
    // Unbuffered path for a chunked answer: the same steps as in the buffered filter, but the
    // pieces go to u->out_bufs, and no shadows are needed, as no pool of read buffers is managed.
    trv_http_request_t *r = (trv_http_request_t *) data;

    trv_int_t rc;
    trv_buf_t *b, *buf;
    trv_chain_t *cl, **ll;
    trv_http_upstream_t *u;
    trv_http_proxy_ctx_t *ctx;

    ctx = (trv_http_proxy_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_proxy_module);

    if (ctx == NULL) {
        return TRV_ERROR;
    }

    u = r->upstream;
    buf = &u->buffer;

    // Sets the window to the bytes of this read alone; what came before has been parsed already.
    buf->pos = buf->last;
    buf->last += bytes;

    if (ctx->trailers) {
        rc = trv_http_proxy_process_trailer(r, buf);

        if (rc == TRV_ERROR) {
            return TRV_ERROR;
        }

        // On TRV_AGAIN, u->length stays nonzero, and the filter is called for the next read.
        if (rc == TRV_OK) {
            trv_http_proxy_end_of_body(r, buf, &u->length,
                                       "upstream sent data after trailers");
        }

        return TRV_OK;
    }

    // ll is kept pointing at the end of the list, since one read can hold several chunks.
    for (cl = u->out_bufs, ll = &u->out_bufs; cl; cl = cl->next) {
        ll = &cl->next;
    }

    for (;;) {
        rc = trv_http_parse_chunked(r, buf, &ctx->chunked,
                                    u->conf->pass_trailers);

        if (rc == TRV_OK) {
            /* a chunk has been parsed successfully */

            if (buf->pos == buf->last) {
                /* its size line ended the read: the data is still to come */
                continue;
            }

            cl = trv_chain_get_free_buf(r->pool, &u->free_bufs);
            if (cl == NULL) {
                return TRV_ERROR;
            }

            *ll = cl;
            ll = &cl->next;

            b = cl->buf;

            b->flush = 1;
            b->memory = 1;

            b->pos = buf->pos;
            b->tag = u->output.tag;

            // A chunk that ends here leaves the size at 0; one that does not leaves the rest to
            // the next read.
            if (buf->last - buf->pos >= ctx->chunked.size) {
                buf->pos += (size_t) ctx->chunked.size;
                b->last = buf->pos;
                ctx->chunked.size = 0;

            } else {
                ctx->chunked.size -= buf->last - buf->pos;
                buf->pos = buf->last;
                b->last = buf->last;
            }

            continue;
        }

        if (rc == TRV_DONE) {
            if (u->conf->pass_trailers) {
                rc = trv_http_proxy_process_trailer(r, buf);

                if (rc == TRV_ERROR) {
                    return TRV_ERROR;
                }

                if (rc == TRV_AGAIN) {
                    // Nonzero, so the reading goes on until the trailer is complete.
                    u->length = 1;
                    break;
                }
            }

            trv_http_proxy_end_of_body(r, buf, &u->length,
                                       "upstream sent data after final chunk");

            break;
        }

        // u->length still has the 1 given by input_filter_init, so more is expected.
        if (rc == TRV_AGAIN) {
            break;
        }

        /* invalid response */

        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid chunked response");

        return TRV_ERROR;
    }

    return TRV_OK;
}

// Collects the header lines after the last chunk into headers_in.trailers. The bytes go through a
// buffer of their own, because a line may be split between reads and the read buffer is used again
// in between. buf->pos ends behind what was consumed.
static trv_int_t
trv_http_proxy_process_trailer(trv_http_request_t *r, trv_buf_t *buf)
{
    size_t len;
    u_char *lowcase;
    trv_int_t rc;
    trv_buf_t *b;
    trv_str_t name, value;
    trv_table_elt_t *h;
    trv_http_upstream_t *u;
    trv_http_proxy_ctx_t *ctx;

    ctx = (trv_http_proxy_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_proxy_module);

    u = r->upstream;

    // Made on the first call. From then on the filters send their data straight here, as they test
    // this pointer.
    if (ctx->trailers == NULL) {
        ctx->trailers = trv_create_temp_buf(r->pool, u->conf->buffer_size);
        if (ctx->trailers == NULL) {
            return TRV_ERROR;
        }
    }

    b = ctx->trailers;
    // Copies no more than fits. A shortened copy means that the trailer buffer is full, which is
    // reported below if the end was not found.
    len = trv_min(buf->last - buf->pos, b->end - b->last);

    b->last = trv_cpymem(b->last, buf->pos, len);

    for (;;) {
        rc = trv_http_parse_header_line(r, b, 1);

        if (rc == TRV_OK) {
            if (trv_http_upstream_copy_parsed_line(r, &name, &value,
                                                   &lowcase) != TRV_OK) {
                return TRV_ERROR;
            }

            // Kept apart from the header list, as these lines arrive after the header has been
            // dealt with.
            h = (trv_table_elt_t *) trv_list_push(&u->headers_in.trailers);
            if (h == NULL) {
                return TRV_ERROR;
            }

            h->hash = r->header_hash;
            h->key = name;
            h->value = value;
            h->lowcase_key = lowcase;
            h->next = NULL;

            continue;
        }

        if (rc == TRV_HTTP_PARSE_HEADER_DONE) {
            /* the bytes copied but not used stay in the caller's buffer */
            buf->pos += len - (b->last - b->pos);
            return TRV_OK;
        }

        if (rc == TRV_AGAIN) {
            // The copied bytes count as consumed, even though the last line may be incomplete; the
            // trailer buffer has it.
            buf->pos += len;

            // No line can grow any more and the end was not seen, so waiting would not help.
            if (b->last == b->end) {
                trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                              "upstream sent too big trailers");
                return TRV_ERROR;
            }

            return TRV_AGAIN;
        }

        /* rc == TRV_HTTP_PARSE_INVALID_HEADER */

        trv_log_error(TRV_LOG_ERR, r->connection->log, 0,
                      "upstream sent invalid trailer: \"%*s\\x%02xd...\"",
                      r->header_end - r->header_name_start,
                      r->header_name_start, *r->header_end);

        return TRV_ERROR;
    }
}

static void
trv_http_proxy_abort_request(trv_http_request_t *r)
{
    (void) r;
}

static void
trv_http_proxy_finalize_request(trv_http_request_t *r, trv_int_t rc)
{
    (void) r;
    (void) rc;
}

/* variables */

static trv_int_t
trv_http_proxy_host_variable(trv_http_request_t *r,
                             trv_http_variable_value_t *v, uintptr_t data)
{
    trv_http_proxy_ctx_t *ctx;

    (void) data;

    ctx = (trv_http_proxy_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_proxy_module);

    // There is no context when the variable is used in a request that has not gone through this
    // handler.
    if (ctx == NULL) {
        v->not_found = 1;
        return TRV_OK;
    }

    // Points into the request's context, which lives as long as the request, so no copy is made.
    v->len = ctx->vars.host_header.len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = ctx->vars.host_header.data;

    return TRV_OK;
}

static trv_int_t
trv_http_proxy_port_variable(trv_http_request_t *r,
                             trv_http_variable_value_t *v, uintptr_t data)
{
    trv_http_proxy_ctx_t *ctx;

    (void) data;

    ctx = (trv_http_proxy_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_proxy_module);

    if (ctx == NULL) {
        v->not_found = 1;
        return TRV_OK;
    }

    // Empty but valid when the target is a Unix socket, since a socket has no port.
    v->len = ctx->vars.port.len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->data = ctx->vars.port.data;

    return TRV_OK;
}

static trv_int_t
trv_http_proxy_add_x_forwarded_for_variable(trv_http_request_t *r,
                                            trv_http_variable_value_t *v,
                                            uintptr_t data)
{
    size_t len;
    u_char *p;
    trv_table_elt_t *h, *xfwd;

    (void) data;

    // Joins the X-Forwarded-For lines of the client and adds its address: lines "a" and "b" from
    // address "c" give "a, b, c".
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    xfwd = r->headers_in.x_forwarded_for;

    len = 0;

    for (h = xfwd; h; h = h->next) {
        // Every line is counted with a separator behind it, because the client's address follows
        // the last one.
        len += h->value.len + sizeof(", ") - 1;
    }

    // Without such a line, the address by itself is the value, shared with the connection.
    if (len == 0) {
        v->len = r->connection->addr_text.len;
        v->data = r->connection->addr_text.data;
        return TRV_OK;
    }

    len += r->connection->addr_text.len;

    p = (u_char *) trv_pnalloc(r->pool, len);
    if (p == NULL) {
        return TRV_ERROR;
    }

    v->len = len;
    v->data = p;

    for (h = xfwd; h; h = h->next) {
        p = trv_cpymem(p, h->value.data, h->value.len);
        *p++ = ',';
        *p++ = ' ';
    }

    trv_memcpy(p, r->connection->addr_text.data, r->connection->addr_text.len);

    return TRV_OK;
}

static trv_int_t
trv_http_proxy_internal_body_length_variable(trv_http_request_t *r,
                                             trv_http_variable_value_t *v,
                                             uintptr_t data)
{
    trv_http_proxy_ctx_t *ctx;

    (void) data;

    ctx = (trv_http_proxy_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_proxy_module);

    // A negative length means that none is to be announced. The "not found" result leaves the
    // header row empty, and create_request drops it.
    if (ctx == NULL || ctx->internal_body_length < 0) {
        v->not_found = 1;
        return TRV_OK;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    // TRV_OFF_T_LEN is room for the longest number of this type, so the length need not be worked
    // out first.
    v->data = (u_char *) trv_pnalloc(r->pool, TRV_OFF_T_LEN);
    if (v->data == NULL) {
        return TRV_ERROR;
    }

    v->len = trv_sprintf(v->data, "%O", ctx->internal_body_length) - v->data;

    return TRV_OK;
}

static trv_int_t
trv_http_proxy_internal_chunked_variable(trv_http_request_t *r,
                                         trv_http_variable_value_t *v,
                                         uintptr_t data)
{
    trv_http_proxy_ctx_t *ctx;

    (void) data;

    ctx = (trv_http_proxy_ctx_t *) trv_http_get_module_ctx(
        r, trv_http_proxy_module);

    // Mirrors the length variable: create_request sets the flag when the body's length is unknown,
    // so one of the two rows drops out whenever the other speaks for a streamed body.
    if (ctx == NULL || !ctx->internal_chunked) {
        v->not_found = 1;
        return TRV_OK;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    v->data = (u_char *) "chunked";
    v->len = sizeof("chunked") - 1;

    return TRV_OK;
}

/* Location, Refresh and Set-Cookie rewriting */

static trv_int_t
trv_http_proxy_rewrite_redirect(trv_http_request_t *r, trv_table_elt_t *h,
                                size_t prefix)
{
    size_t len;
    trv_int_t rc;
    trv_uint_t i;
    trv_http_proxy_rewrite_t *pr;
    trv_http_proxy_loc_conf_t *plcf;

    plcf = (trv_http_proxy_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_proxy_module);

    pr = (trv_http_proxy_rewrite_t *) plcf->redirects->elts;

    if (pr == NULL) {
        return TRV_DECLINED;
    }

    len = h->value.len - prefix;

    // The first rule that applies ends the search, so the order in the configuration matters. An
    // error ends it as well.
    for (i = 0; i < plcf->redirects->nelts; i++) {
        rc = pr[i].handler(r, &h->value, prefix, len, &pr[i]);

        if (rc != TRV_DECLINED) {
            return rc;
        }
    }

    return TRV_DECLINED;
}

// One piece of a Set-Cookie value between semicolons. Key and value point into the header's text
// until something replaces them.
typedef struct {
    trv_str_t key;
    trv_str_t value; /* data null: no "=" */
    // Set by the cookie flags rules; the piece stays in the array and is passed over when the
    // header is written again.
    trv_uint_t removed;
} trv_http_proxy_cookie_attr_t;

static trv_int_t
trv_http_proxy_parse_cookie(trv_str_t *value, trv_array_t *attrs)
{
    // Splits "a=1; Path=/x; Secure" into three pieces. The first is the cookie's own name and
    // value, so the callers look for attributes from index 1 on.
    u_char *start, *end, *p, *last;
    trv_http_proxy_cookie_attr_t *attr;

    start = value->data;
    end = value->data + value->len;

    for (;;) {
        last = (u_char *) trv_strlchr(start, end, ';');

        // The last piece has no semicolon behind it.
        if (last == NULL) {
            last = end;
        }

        attr = (trv_http_proxy_cookie_attr_t *) trv_array_push(attrs);
        if (attr == NULL) {
            return TRV_ERROR;
        }

        // Zeroing leaves value.data at NULL, which is how a piece without "=" stays recognisable.
        trv_memzero(attr, sizeof(*attr));

        while (start < last && *start == ' ') {
            start++;
        }

        // The first "=" divides the piece: "a=b=c" has the key "a" and the value "b=c".
        p = (u_char *) trv_strlchr(start, last, '=');

        attr->key.data = start;
        attr->key.len = (p ? p : last) - start;

        while (attr->key.len && attr->key.data[attr->key.len - 1] == ' ') {
            attr->key.len--;
        }

        // An empty value such as "Path=" gets a pointer and the length 0, and is thereby told
        // apart from a bare "Path".
        if (p) {
            p++;

            while (p < last && *p == ' ') {
                p++;
            }

            attr->value.data = p;
            attr->value.len = last - p;

            while (attr->value.len &&
                   attr->value.data[attr->value.len - 1] == ' ') {
                attr->value.len--;
            }
        }

        // Tested after the piece was stored, so a value ending in a semicolon yields one more
        // piece with an empty key.
        if (last == end) {
            return TRV_OK;
        }

        start = last + 1;
    }
}

static trv_int_t
trv_http_proxy_rewrite_cookie_value(trv_http_request_t *r, trv_array_t *rules,
                                    trv_str_t *value)
{
    // Runs the rules over one attribute's value. The prefix is 0, as nothing precedes it; the
    // first rule that applies wins.
    trv_int_t rc;
    trv_uint_t i;
    trv_http_proxy_rewrite_t *pr;

    pr = (trv_http_proxy_rewrite_t *) rules->elts;

    for (i = 0; i < rules->nelts; i++) {
        rc = pr[i].handler(r, value, 0, value->len, &pr[i]);

        if (rc != TRV_DECLINED) {
            return rc;
        }
    }

    return TRV_DECLINED;
}

// Applies the first proxy_cookie_flags line that fits the cookie's name. It changes or marks the
// pieces and adds missing ones: "a=1; Path=/" with "secure samesite=lax" ends as "a=1; Path=/;
// Secure; SameSite=Lax". TRV_DECLINED means there was nothing to do.
static trv_int_t
trv_http_proxy_rewrite_cookie_flags(trv_http_request_t *r, trv_array_t *attrs,
                                    trv_array_t *flags)
{
    trv_str_t pv, *cookie, value;
    trv_uint_t i, j, bits;
    trv_conf_bitmask_t *mask;
    trv_http_complex_value_t *fv;
    trv_http_proxy_cookie_attr_t *attr, *a;
    trv_http_proxy_cookie_flags_t *pcf;

    attr = (trv_http_proxy_cookie_attr_t *) attrs->elts;
    // The name of the cookie itself, which the configured names and expressions are compared with.
    cookie = &attr[0].key;

    pcf = (trv_http_proxy_cookie_flags_t *) flags->elts;

    // The loop is left with i on the line that fits; reaching the end means that no line does.
    for (i = 0; i < flags->nelts; i++) {
        if (pcf[i].regex) {
            if (trv_http_regex_exec(r, pcf[i].cookie.regex, cookie) == TRV_OK) {
                break;
            }

            continue;
        }

        if (trv_http_complex_value(r, &pcf[i].cookie.complex, &pv) != TRV_OK) {
            return TRV_ERROR;
        }

        // The whole name has to match, in either case of letters.
        if (pv.len == cookie->len &&
            trv_strncasecmp(pv.data, cookie->data, pv.len) == 0) {
            break;
        }
    }

    if (i == flags->nelts) {
        return TRV_DECLINED;
    }

    bits = 0;
    fv = (trv_http_complex_value_t *) pcf[i].flags_values.elts;

    for (j = 0; j < pcf[i].flags_values.nelts; j++) {
        if (trv_http_complex_value(r, &fv[j], &value) != TRV_OK) {
            return TRV_ERROR;
        }

        // A keyword made from a variable may come out empty, which turns it off for this answer.
        if (value.len == 0) {
            continue;
        }

        // A text that is no keyword adds no bits. This can come only from variables, as fixed
        // keywords are checked when the directive is read.
        for (mask = trv_http_proxy_cookie_flags_masks; mask->name.len; mask++) {
            if (mask->name.len == value.len &&
                trv_strncasecmp(mask->name.data, value.data, value.len) == 0) {
                bits |= mask->mask;
                break;
            }
        }
    }

    if (bits == 0) {
        return TRV_DECLINED;
    }

    // Starts at 1, so a cookie that happens to be called "secure" is not mistaken for the
    // attribute.
    for (j = 1; j < attrs->nelts; j++) {
        a = &attr[j];

        if (a->key.len == 6 &&
            trv_strncasecmp(a->key.data, (u_char *) "secure", 6) == 0) {
            // The attribute is there already. Its bit is cleared, so that it is not added a second
            // time below.
            if (bits & TRV_PROXY_SECURE_ON) {
                bits &= ~TRV_PROXY_SECURE_ON;
            } else if (bits & TRV_PROXY_SECURE_OFF) {
                a->removed = 1;
            }

        } else if (a->key.len == 8 &&
                   trv_strncasecmp(a->key.data, (u_char *) "httponly", 8) ==
                       0) {
            if (bits & TRV_PROXY_HTTPONLY_ON) {
                bits &= ~TRV_PROXY_HTTPONLY_ON;
            } else if (bits & TRV_PROXY_HTTPONLY_OFF) {
                a->removed = 1;
            }

        } else if (a->key.len == 8 &&
                   trv_strncasecmp(a->key.data, (u_char *) "samesite", 8) ==
                       0) {
            // Pairs each bit with the text to compare and the text to write, in the order in which
            // they win when several are asked for.
            static const struct {
                trv_uint_t bit;
                const char *lower;
                const char *text;
            } ss[] = {{TRV_PROXY_SAMESITE_STRICT, "strict", "Strict"},
                      {TRV_PROXY_SAMESITE_LAX, "lax", "Lax"},
                      {TRV_PROXY_SAMESITE_NONE, "none", "None"}};
            trv_uint_t k;

            for (k = 0; k < 3; k++) {
                if (!(bits & ss[k].bit)) {
                    continue;
                }

                // Cleared whether or not the value has to change, since the attribute is present
                // from here on.
                bits &= ~ss[k].bit;

                size_t n = trv_strlen(ss[k].lower);

                // Keeps the backend's own spelling when the value already fits. The new text has
                // the same length as the lower-case one, so n serves for both.
                if (a->value.data == NULL || a->value.len != n ||
                    trv_strncasecmp(a->value.data, (u_char *) ss[k].lower, n) !=
                        0) {
                    trv_str_set(&a->key, "SameSite");
                    a->value.data = (u_char *) ss[k].text;
                    a->value.len = n;
                }

                break;
            }

            // k is 3 when no value was asked for, and then "nosamesite" may take the attribute
            // away.
            if (k == 3 && (bits & TRV_PROXY_SAMESITE_OFF)) {
                a->removed = 1;
            }
        }
    }

    // The bits still set stand for attributes that were asked for but not found on the cookie.
    if (bits & TRV_PROXY_SECURE_ON) {
        // Adding an element may move the array. The pointer into it taken at the top is not used
        // after this, and the caller reads the array's start again.
        a = (trv_http_proxy_cookie_attr_t *) trv_array_push(attrs);
        if (a == NULL) {
            return TRV_ERROR;
        }

        trv_memzero(a, sizeof(*a));
        trv_str_set(&a->key, "Secure");
    }

    if (bits & TRV_PROXY_HTTPONLY_ON) {
        a = (trv_http_proxy_cookie_attr_t *) trv_array_push(attrs);
        if (a == NULL) {
            return TRV_ERROR;
        }

        trv_memzero(a, sizeof(*a));
        trv_str_set(&a->key, "HttpOnly");
    }

    if (bits & (TRV_PROXY_SAMESITE_STRICT | TRV_PROXY_SAMESITE_LAX |
                TRV_PROXY_SAMESITE_NONE)) {
        a = (trv_http_proxy_cookie_attr_t *) trv_array_push(attrs);
        if (a == NULL) {
            return TRV_ERROR;
        }

        trv_memzero(a, sizeof(*a));
        trv_str_set(&a->key, "SameSite");

        // The order is the same as in the table above, so several keywords give the same result
        // with and without an existing attribute.
        if (bits & TRV_PROXY_SAMESITE_STRICT) {
            trv_str_set(&a->value, "Strict");
        } else if (bits & TRV_PROXY_SAMESITE_LAX) {
            trv_str_set(&a->value, "Lax");
        } else {
            trv_str_set(&a->value, "None");
        }
    }

    return TRV_OK;
}

// Rewrites one Set-Cookie header: splits it, applies the domain, path and flags rules to the
// pieces, and puts it together again when something changed. TRV_DECLINED leaves the header as the
// backend sent it.
static trv_int_t
trv_http_proxy_rewrite_cookie(trv_http_request_t *r, trv_table_elt_t *h)
{
    size_t len;
    u_char *p;
    trv_int_t rc, rv;
    trv_uint_t i;
    trv_array_t attrs;
    trv_http_proxy_cookie_attr_t *attr;
    trv_http_proxy_loc_conf_t *plcf;

    if (trv_array_init(&attrs, r->pool, 2,
                       sizeof(trv_http_proxy_cookie_attr_t)) != TRV_OK) {
        return TRV_ERROR;
    }

    if (trv_http_proxy_parse_cookie(&h->value, &attrs) != TRV_OK) {
        return TRV_ERROR;
    }

    attr = (trv_http_proxy_cookie_attr_t *) attrs.elts;

    // Without "=" in its first piece this is no name and value, and it is left alone.
    if (attr[0].value.data == NULL) {
        return TRV_DECLINED;
    }

    // Becomes TRV_OK as soon as a single rule has applied; later declines do not undo that.
    rv = TRV_DECLINED;

    plcf = (trv_http_proxy_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_proxy_module);

    for (i = 1; i < attrs.nelts; i++) {
        // Attributes such as Secure have no value that a domain or path rule could work on.
        if (attr[i].value.data == NULL) {
            continue;
        }

        rc = TRV_DECLINED;

        if (plcf->cookie_domains && attr[i].key.len == 6 &&
            trv_strncasecmp(attr[i].key.data, (u_char *) "domain", 6) == 0) {
            rc = trv_http_proxy_rewrite_cookie_value(r, plcf->cookie_domains,
                                                     &attr[i].value);

        } else if (plcf->cookie_paths && attr[i].key.len == 4 &&
                   trv_strncasecmp(attr[i].key.data, (u_char *) "path", 4) ==
                       0) {
            rc = trv_http_proxy_rewrite_cookie_value(r, plcf->cookie_paths,
                                                     &attr[i].value);
        }

        if (rc == TRV_ERROR) {
            return TRV_ERROR;
        }

        if (rc != TRV_DECLINED) {
            rv = rc;
        }
    }

    if (plcf->cookie_flags) {
        rc = trv_http_proxy_rewrite_cookie_flags(r, &attrs, plcf->cookie_flags);

        if (rc == TRV_ERROR) {
            return TRV_ERROR;
        }

        if (rc == TRV_OK) {
            rv = TRV_OK;
        }

        // Read again because the flags rules may have added pieces and moved the array.
        attr = (trv_http_proxy_cookie_attr_t *) attrs.elts;
    }

    if (rv != TRV_OK) {
        return rv;
    }

    len = 0;

    for (i = 0; i < attrs.nelts; i++) {
        if (attr[i].removed) {
            continue;
        }

        // Two bytes for "; " are counted with every piece although the first is written without
        // them, so the sum is 2 more than needed.
        len += attr[i].key.len + 2;

        if (attr[i].value.data) {
            len += 1 + attr[i].value.len;
        }
    }

    p = (u_char *) trv_pnalloc(r->pool, len + 1);
    if (p == NULL) {
        return TRV_ERROR;
    }

    // The pieces still point into the former text, which is left as it was; writing over it would
    // destroy what is being copied.
    h->value.data = p;

    for (i = 0; i < attrs.nelts; i++) {
        if (attr[i].removed) {
            continue;
        }

        // A separator goes before every piece but the first one written, which is recognised by
        // the write position being at the start.
        if (p != h->value.data) {
            *p++ = ';';
            *p++ = ' ';
        }

        p = trv_cpymem(p, attr[i].key.data, attr[i].key.len);

        if (attr[i].value.data) {
            *p++ = '=';
            p = trv_cpymem(p, attr[i].value.data, attr[i].value.len);
        }
    }

    *p = '\0';
    // The closing zero byte is not part of the length.
    h->value.len = p - h->value.data;

    return TRV_OK;
}

static trv_int_t
trv_http_proxy_rewrite_complex_handler(trv_http_request_t *r, trv_str_t *value,
                                       size_t prefix, size_t len,
                                       trv_http_proxy_rewrite_t *pr)
{
    trv_str_t pattern, replacement;

    if (trv_http_complex_value(r, &pr->pattern.complex, &pattern) != TRV_OK) {
        return TRV_ERROR;
    }

    // The length is compared first, so the comparison does not run past the value.
    if (pattern.len > len ||
        trv_rstrncmp(value->data + prefix, pattern.data, pattern.len) != 0) {
        return TRV_DECLINED;
    }

    if (trv_http_complex_value(r, &pr->replacement, &replacement) != TRV_OK) {
        return TRV_ERROR;
    }

    // Just the matched beginning counts as replaced; the tail is copied behind the replacement.
    return trv_http_proxy_rewrite(r, value, prefix, pattern.len, &replacement);
}

// Unlike the prefix rule, a match replaces everything behind the prefix and not just the part that
// the expression covered. A part to be kept has to be captured and named in the replacement.
static trv_int_t
trv_http_proxy_rewrite_regex_handler(trv_http_request_t *r, trv_str_t *value,
                                     size_t prefix, size_t len,
                                     trv_http_proxy_rewrite_t *pr)
{
    trv_str_t pattern, replacement;

    pattern.len = len;
    pattern.data = value->data + prefix;

    if (trv_http_regex_exec(r, pr->pattern.regex, &pattern) != TRV_OK) {
        return TRV_DECLINED;
    }

    if (trv_http_complex_value(r, &pr->replacement, &replacement) != TRV_OK) {
        return TRV_ERROR;
    }

    return trv_http_proxy_rewrite(r, value, prefix, len, &replacement);
}

// Compares a whole cookie domain, without regard to case. A leading dot in the cookie is kept and
// not compared: with the pattern "b.local" and the replacement "f.local", ".b.local" becomes
// ".f.local".
static trv_int_t
trv_http_proxy_rewrite_domain_handler(trv_http_request_t *r, trv_str_t *value,
                                      size_t prefix, size_t len,
                                      trv_http_proxy_rewrite_t *pr)
{
    u_char *p;
    trv_str_t pattern, replacement;

    if (trv_http_complex_value(r, &pr->pattern.complex, &pattern) != TRV_OK) {
        return TRV_ERROR;
    }

    p = value->data + prefix;

    // Moving the dot into the prefix is what keeps it: rewriting copies the prefix unchanged.
    if (len && p[0] == '.') {
        p++;
        prefix++;
        len--;
    }

    // Equal lengths are required, so "a.b.local" does not match the pattern "b.local".
    if (pattern.len != len || trv_rstrncasecmp(pattern.data, p, len) != 0) {
        return TRV_DECLINED;
    }

    if (trv_http_complex_value(r, &pr->replacement, &replacement) != TRV_OK) {
        return TRV_ERROR;
    }

    return trv_http_proxy_rewrite(r, value, prefix, len, &replacement);
}

// Puts the replacement in the place of len bytes behind the prefix, and keeps what is before and
// after.
static trv_int_t
trv_http_proxy_rewrite(trv_http_request_t *r, trv_str_t *value, size_t prefix,
                       size_t len, trv_str_t *replacement)
{
    u_char *p, *data;
    size_t new_len;

    // The whole value goes, so it can simply point at the replacement.
    if (len == value->len) {
        *value = *replacement;
        return TRV_OK;
    }

    new_len = replacement->len + value->len - len;

    /*
     * Always into new memory, even when the result is shorter: the value
     * still shares its bytes with the backend's own header line, which
     * $upstream_http_location and $upstream_http_set_cookie show.
     */
    data = (u_char *) trv_pnalloc(r->pool, new_len + 1);
    if (data == NULL) {
        return TRV_ERROR;
    }

    p = trv_cpymem(data, value->data, prefix);
    p = trv_cpymem(p, replacement->data, replacement->len);
    p = trv_cpymem(p, value->data + prefix + len, value->len - len - prefix);
    *p = '\0';

    // Set after the copying, which still reads the old bytes.
    value->data = data;
    value->len = new_len;

    return TRV_OK;
}

/* the rewriting directives */

static trv_array_t *
trv_http_proxy_rules(trv_conf_t *cf, trv_array_t **rules, size_t size)
{
    // Creates the list on first use, for rules of the given size. A NULL result means that there
    // was no memory.
    if (*rules == TRV_CONF_UNSET_PTR || *rules == NULL) {
        *rules = trv_array_create(cf->pool, 1, size);
    }

    return *rules;
}

static trv_int_t
trv_http_proxy_compile(trv_conf_t *cf, trv_str_t *value,
                       trv_http_complex_value_t *cv)
{
    // Turns a directive's argument into a value that can be evaluated per request; text without
    // variables is a constant.
    trv_http_compile_complex_value_t ccv;

    trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = value;
    ccv.complex_value = cv;

    return trv_http_compile_complex_value(&ccv);
}

// Takes "off", "default", or a pattern with a replacement. Rules may be given several times and
// are added up, while "off" has to stand alone at its level.
static char *
trv_http_proxy_redirect(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_proxy_loc_conf_t *plcf = (trv_http_proxy_loc_conf_t *) conf;

    trv_str_t *value;
    trv_http_proxy_rewrite_t *pr;

    (void) cmd;

    // An earlier "off" has set this to 0, and nothing may follow it.
    if (plcf->redirect == 0) {
        return (char *) "is duplicate";
    }

    plcf->redirect = 1;

    value = (trv_str_t *) cf->args->elts;

    if (cf->args->nelts == 2) {
        if (trv_strcmp(value[1].data, "off") == 0) {
            // The reverse order: "off" after rules have been given is refused too.
            if (plcf->redirects != TRV_CONF_UNSET_PTR && plcf->redirects) {
                return (char *) "is duplicate";
            }

            plcf->redirect = 0;
            return TRV_CONF_OK;
        }

        if (trv_strcmp(value[1].data, "default") != 0) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                               &value[1]);
            return TRV_CONF_ERROR;
        }
    }

    // The code that adds rules, and later the merge, tell "none yet" by NULL from here on.
    if (plcf->redirects == TRV_CONF_UNSET_PTR) {
        plcf->redirects = NULL;
    }

    // With a single argument, "default" is the one word that gets this far.
    if (cf->args->nelts == 2) {
        if (plcf->proxy_lengths) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "\"proxy_redirect default\" cannot be used "
                               "with \"proxy_pass\" directive with variables");
            return TRV_CONF_ERROR;
        }

        // The default rule is made from the proxy_pass URL right now, so the URL has to be known;
        // the order of the two directives matters.
        if (plcf->url.data == NULL) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "\"proxy_redirect default\" should be placed "
                               "after the \"proxy_pass\" directive");
            return TRV_CONF_ERROR;
        }

        if (trv_http_proxy_default_redirect(cf, plcf) != TRV_OK) {
            return TRV_CONF_ERROR;
        }

        return TRV_CONF_OK;
    }

    if (trv_http_proxy_rules(cf, &plcf->redirects, sizeof(*pr)) == NULL) {
        return TRV_CONF_ERROR;
    }

    pr = (trv_http_proxy_rewrite_t *) trv_array_push(plcf->redirects);
    if (pr == NULL) {
        return TRV_CONF_ERROR;
    }

    trv_memzero(pr, sizeof(*pr));

    // "~" starts an expression and "~*" one that ignores case. The marks are cut off by moving the
    // start of the argument.
    if (value[1].data[0] == '~') {
        value[1].len--;
        value[1].data++;

        if (value[1].data[0] == '*') {
            value[1].len--;
            value[1].data++;

            if (trv_http_proxy_rewrite_regex(cf, pr, &value[1], 1) != TRV_OK) {
                return TRV_CONF_ERROR;
            }

        } else {
            if (trv_http_proxy_rewrite_regex(cf, pr, &value[1], 0) != TRV_OK) {
                return TRV_CONF_ERROR;
            }
        }

    } else {
        if (trv_http_proxy_compile(cf, &value[1], &pr->pattern.complex) !=
            TRV_OK) {
            return TRV_CONF_ERROR;
        }

        pr->handler = trv_http_proxy_rewrite_complex_handler;
    }

    if (trv_http_proxy_compile(cf, &value[2], &pr->replacement) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

/* "off" or a pattern and a replacement, shared by the two cookie rules */
static char *
trv_http_proxy_cookie_rule(trv_conf_t *cf, trv_array_t **rules,
                           trv_http_proxy_rewrite_t **rule)
{
    trv_str_t *value;

    value = (trv_str_t *) cf->args->elts;

    // NULL can come only from an earlier "off"; a level without the directive has the unset mark.
    if (*rules == NULL) {
        return (char *) "is duplicate";
    }

    if (cf->args->nelts == 2) {
        if (trv_strcmp(value[1].data, "off") == 0) {
            // An "off" is accepted just as the first and only use at this level.
            if (*rules != TRV_CONF_UNSET_PTR) {
                return (char *) "is duplicate";
            }

            *rules = NULL;
            return TRV_CONF_OK;
        }

        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                           &value[1]);
        return TRV_CONF_ERROR;
    }

    if (trv_http_proxy_rules(cf, rules, sizeof(trv_http_proxy_rewrite_t)) ==
        NULL) {
        return TRV_CONF_ERROR;
    }

    *rule = (trv_http_proxy_rewrite_t *) trv_array_push(*rules);
    if (*rule == NULL) {
        return TRV_CONF_ERROR;
    }

    // Zeroed so that the caller has to fill in just the pattern, the handler and the replacement.
    trv_memzero(*rule, sizeof(trv_http_proxy_rewrite_t));

    return TRV_CONF_OK;
}

static char *
trv_http_proxy_cookie_domain(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_proxy_loc_conf_t *plcf = (trv_http_proxy_loc_conf_t *) conf;

    char *rv;
    trv_str_t *value;
    trv_http_proxy_rewrite_t *pr;

    (void) cmd;

    pr = NULL;

    rv = trv_http_proxy_cookie_rule(cf, &plcf->cookie_domains, &pr);
    // After "off" the result is a success without a rule, and there is nothing more to compile.
    if (rv != TRV_CONF_OK || pr == NULL) {
        return rv;
    }

    value = (trv_str_t *) cf->args->elts;

    if (value[1].data[0] == '~') {
        value[1].len--;
        value[1].data++;

        // Domain names do not depend on case, so the expression ignores it without needing a "~*".
        if (trv_http_proxy_rewrite_regex(cf, pr, &value[1], 1) != TRV_OK) {
            return TRV_CONF_ERROR;
        }

    } else {
        // The request code looks past a leading dot in the cookie, so the pattern must not have
        // one, or it would never match.
        if (value[1].data[0] == '.') {
            value[1].len--;
            value[1].data++;
        }

        if (trv_http_proxy_compile(cf, &value[1], &pr->pattern.complex) !=
            TRV_OK) {
            return TRV_CONF_ERROR;
        }

        pr->handler = trv_http_proxy_rewrite_domain_handler;

        // The cookie's own dot is kept when rewriting; another one in the replacement would double
        // it.
        if (value[2].data[0] == '.') {
            value[2].len--;
            value[2].data++;
        }
    }

    if (trv_http_proxy_compile(cf, &value[2], &pr->replacement) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

static char *
trv_http_proxy_cookie_path(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_proxy_loc_conf_t *plcf = (trv_http_proxy_loc_conf_t *) conf;

    char *rv;
    trv_str_t *value;
    trv_http_proxy_rewrite_t *pr;

    (void) cmd;

    pr = NULL;

    rv = trv_http_proxy_cookie_rule(cf, &plcf->cookie_paths, &pr);
    if (rv != TRV_CONF_OK || pr == NULL) {
        return rv;
    }

    value = (trv_str_t *) cf->args->elts;

    if (value[1].data[0] == '~') {
        value[1].len--;
        value[1].data++;

        // Paths are compared with regard to case unless "~*" asks otherwise.
        trv_uint_t caseless = 0;

        if (value[1].data[0] == '*') {
            value[1].len--;
            value[1].data++;
            caseless = 1;
        }

        if (trv_http_proxy_rewrite_regex(cf, pr, &value[1], caseless) !=
            TRV_OK) {
            return TRV_CONF_ERROR;
        }

    } else {
        if (trv_http_proxy_compile(cf, &value[1], &pr->pattern.complex) !=
            TRV_OK) {
            return TRV_CONF_ERROR;
        }

        // Uses the same prefix rule as redirects: with "/x/" and "/app/", the path "/x/a" becomes
        // "/app/a".
        pr->handler = trv_http_proxy_rewrite_complex_handler;
    }

    if (trv_http_proxy_compile(cf, &value[2], &pr->replacement) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

// Takes "off", or a cookie name and one to three keywords. The lines are kept in order, as the
// first one that fits a cookie is the one applied.
static char *
trv_http_proxy_cookie_flags(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_http_proxy_loc_conf_t *plcf = (trv_http_proxy_loc_conf_t *) conf;

    trv_str_t *value;
    trv_uint_t i;
    trv_regex_compile_t rc;
    trv_conf_bitmask_t *mask;
    trv_http_complex_value_t *cv;
    trv_http_proxy_cookie_flags_t *pcf;
    u_char errstr[TRV_MAX_CONF_ERRSTR];

    (void) cmd;

    value = (trv_str_t *) cf->args->elts;

    // Same states as for the other cookie rules: NULL after "off", the unset mark before any use.
    if (plcf->cookie_flags == NULL) {
        return (char *) "is duplicate";
    }

    if (cf->args->nelts == 2) {
        if (trv_strcmp(value[1].data, "off") == 0) {
            if (plcf->cookie_flags != TRV_CONF_UNSET_PTR) {
                return (char *) "is duplicate";
            }

            plcf->cookie_flags = NULL;
            return TRV_CONF_OK;
        }

        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                           &value[1]);
        return TRV_CONF_ERROR;
    }

    if (trv_http_proxy_rules(cf, &plcf->cookie_flags, sizeof(*pcf)) == NULL) {
        return TRV_CONF_ERROR;
    }

    pcf = (trv_http_proxy_cookie_flags_t *) trv_array_push(plcf->cookie_flags);
    if (pcf == NULL) {
        return TRV_CONF_ERROR;
    }

    trv_memzero(pcf, sizeof(*pcf));

    // The name may be an expression, marked by "~"; it ignores case, as the comparison with a
    // plain name does.
    if (value[1].data[0] == '~') {
        value[1].len--;
        value[1].data++;

        trv_memzero(&rc, sizeof(trv_regex_compile_t));

        rc.pattern = value[1];
        rc.err.len = TRV_MAX_CONF_ERRSTR;
        rc.err.data = errstr;
        rc.options = TRV_REGEX_CASELESS;

        pcf->cookie.regex = trv_http_regex_compile(cf, &rc);
        if (pcf->cookie.regex == NULL) {
            return TRV_CONF_ERROR;
        }

        // Tells the request code which member of the union to read.
        pcf->regex = 1;

    } else {
        if (trv_http_proxy_compile(cf, &value[1], &pcf->cookie.complex) !=
            TRV_OK) {
            return TRV_CONF_ERROR;
        }
    }

    // Room for the arguments behind the directive and the cookie: "proxy_cookie_flags a secure
    // httponly" has 4 words, which leaves 2.
    if (trv_array_init(&pcf->flags_values, cf->pool, cf->args->nelts - 2,
                       sizeof(trv_http_complex_value_t)) != TRV_OK) {
        return TRV_CONF_ERROR;
    }

    for (i = 2; i < cf->args->nelts; i++) {
        /*
         * A flag without variables is checked now: a misspelt keyword
         * would otherwise leave cookies without the attribute it names.
         */
        if (trv_http_script_variables_count(&value[i]) == 0) {
            for (mask = trv_http_proxy_cookie_flags_masks; mask->name.len;
                 mask++) {
                if (mask->name.len == value[i].len &&
                    trv_strncasecmp(mask->name.data, value[i].data,
                                    value[i].len) == 0) {
                    break;
                }
            }

            if (mask->name.len == 0) {
                trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                                   "invalid parameter \"%V\"", &value[i]);
                return TRV_CONF_ERROR;
            }
        }

        cv = (trv_http_complex_value_t *) trv_array_push(&pcf->flags_values);
        if (cv == NULL) {
            return TRV_CONF_ERROR;
        }

        // Compiled even when the text is fixed, so the request code can treat the keywords alike.
        if (trv_http_proxy_compile(cf, &value[i], cv) != TRV_OK) {
            return TRV_CONF_ERROR;
        }
    }

    return TRV_CONF_OK;
}

static trv_int_t
trv_http_proxy_rewrite_regex(trv_conf_t *cf, trv_http_proxy_rewrite_t *pr,
                             trv_str_t *regex, trv_uint_t caseless)
{
    trv_regex_compile_t rc;
    u_char errstr[TRV_MAX_CONF_ERRSTR];

    // Clearing the structure also makes "no options" the default, which means that case counts.
    trv_memzero(&rc, sizeof(trv_regex_compile_t));

    rc.pattern = *regex;
    rc.err.len = TRV_MAX_CONF_ERRSTR;
    // The error text is needed just during the compile call, so memory on the stack is enough.
    rc.err.data = errstr;

    if (caseless) {
        rc.options = TRV_REGEX_CASELESS;
    }

    pr->pattern.regex = trv_http_regex_compile(cf, &rc);
    if (pr->pattern.regex == NULL) {
        return TRV_ERROR;
    }

    // Set together with the expression, since this handler is the one that reads that union
    // member.
    pr->handler = trv_http_proxy_rewrite_regex_handler;

    return TRV_OK;
}

/* TLS to the backend: configuration */

static trv_int_t
trv_http_proxy_merge_ssl(trv_conf_t *cf, trv_http_proxy_loc_conf_t *conf,
                         trv_http_proxy_loc_conf_t *prev)
{
    // Passes both halves of the TLS settings on: the members in the upstream structure and those
    // in ssl_settings that go into the context.
    return trv_http_upstream_merge_ssl(cf, &conf->upstream, &prev->upstream,
                                       &conf->ssl_settings,
                                       &prev->ssl_settings);
}

static trv_int_t
trv_http_proxy_set_ssl(trv_conf_t *cf, trv_http_proxy_loc_conf_t *plcf)
{
    // The name "proxy" is passed so that the shared function can tell this module's directives
    // from those of others.
    return trv_http_upstream_set_ssl(cf, &plcf->upstream, "proxy",
                                     &plcf->ssl_settings);
}

/* the HTTP/2 path: what it takes of the proxy's location settings */

trv_int_t
trv_http_proxy_v2_setup(trv_http_request_t *r, trv_http_proxy_ctx_t *ctx)
{
    // Does for HTTP/2 what the handler above does for HTTP/1.x before the body is read: target,
    // cache, rewriting and buffering. r->upstream must have been created, and the body filters are
    // left to the caller.
    trv_http_upstream_t *u;
    trv_http_proxy_loc_conf_t *plcf;

    plcf = (trv_http_proxy_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_proxy_module);

    u = r->upstream;

    /* the client sends control-frame answers after the request went out */
    plcf->upstream.preserve_output = 1;

    if (plcf->proxy_lengths == NULL) {
        ctx->vars = plcf->vars;
        u->schema = plcf->vars.schema;
        u->ssl = plcf->ssl;

    } else if (trv_http_proxy_eval(r, ctx, plcf) != TRV_OK) {
        return TRV_ERROR;
    }

    u->conf = &plcf->upstream;

    trv_http_proxy_set_cache(r, u, plcf);

    if (plcf->redirects) {
        u->rewrite_redirect = trv_http_proxy_rewrite_redirect;
    }

    if (plcf->cookie_domains || plcf->cookie_paths || plcf->cookie_flags) {
        u->rewrite_cookie = trv_http_proxy_rewrite_cookie;
    }

    u->buffering = plcf->upstream.buffering;

    // There is no exception for chunked client bodies as in HTTP/1.x, since HTTP/2 sends data in
    // frames and needs no length in advance.
    if (!plcf->upstream.request_buffering && plcf->body_values == NULL &&
        plcf->upstream.pass_request_body) {
        r->request_body_no_buffering = 1;
    }

    return TRV_OK;
}

trv_int_t
trv_http_proxy_v2_request(trv_http_request_t *r, trv_http_proxy_ctx_t *ctx,
                          trv_http_grpc_request_t *req)
{
    // Fills in the description of an HTTP/2 request: method, authority, path, header table and the
    // source of the body. It uses the same helpers as create_request, so both versions ask the
    // backend for the same thing.
    u_char *p;
    size_t len, loc_len, body_len;
    uintptr_t escape;
    trv_buf_t *b;
    trv_uint_t unparsed;
    trv_http_upstream_t *u;
    trv_http_script_code_pt code;
    trv_http_script_engine_t e, le;
    trv_http_proxy_loc_conf_t *plcf;
    trv_http_script_len_code_pt lcode;

    u = r->upstream;

    plcf = (trv_http_proxy_loc_conf_t *) trv_http_get_module_loc_conf(
        r, trv_http_proxy_module);

    if (trv_http_proxy_method(r, plcf, &req->method) != TRV_OK) {
        return TRV_ERROR;
    }

    // Decided by the method sent, as with HTTP/1.x, because the answer to HEAD has no body.
    ctx->head = (req->method.len == 4 &&
                 trv_strncasecmp(req->method.data, (u_char *) "HEAD", 4) == 0);

    req->authority.len = 0;

    if (plcf->host_value &&
        trv_http_header_complex_value(r, plcf->host_value, &req->authority) != TRV_OK) {
        return TRV_ERROR;
    }

    // Reached without a configured Host and with one that came out empty; either way the target's
    // host is sent.
    if (req->authority.len == 0) {
        req->authority = ctx->vars.host_header;
    }

    if (trv_http_proxy_uri_len(r, ctx, plcf, &len, &escape, &unparsed,
                               &loc_len) != TRV_OK) {
        return TRV_ERROR;
    }

    // Gets the measured length, while the path's own length is taken from what was written.
    p = (u_char *) trv_pnalloc(r->pool, len);
    if (p == NULL) {
        return TRV_ERROR;
    }

    req->path.data = p;
    req->path.len =
        trv_http_proxy_write_uri(r, ctx, plcf, p, escape, unparsed, loc_len) -
        p;
    req->path_unparsed = unparsed ? 1 : 0;

    u->uri = req->path;

    // Done before measuring, so that both passes over the body script use the same values.
    trv_http_script_flush_no_cacheable_variables(r, plcf->body_flushes);

    body_len = 0;

    if (plcf->body_lengths) {
        trv_memzero(&le, sizeof(trv_http_script_engine_t));

        le.ip = (u_char *) plcf->body_lengths->elts;
        le.request = r;
        le.flushed = 1;

        while (*(uintptr_t *) le.ip) {
            lcode = *(trv_http_script_len_code_pt *) le.ip;
            body_len += lcode(&le);
        }

        // The Content-Length row of the header table reads this through its variable, so it is set
        // before the table is used.
        ctx->internal_body_length = (trv_off_t) body_len;

    } else {
        ctx->internal_body_length = trv_http_proxy_client_body_length(r, plcf);
    }

    /* a cacheable answer is asked for whole and without the client's
       conditions: the cache answers those */
    req->headers = u->cacheable && plcf->headers_cache.lengths
                       ? &plcf->headers_cache
                       : &plcf->headers;
    // Tells the request writer whether the client's own headers go along with the table's.
    req->pass_request_headers = plcf->upstream.pass_request_headers;

    // The three sources of a body exclude one another: streamed from the client, read in full from
    // the client, or the configured one. The defaults below mean "no body" until one of the later
    // branches says otherwise.
    req->body_streamed = r->request_body_no_buffering;
    req->body_client = 0;
    req->body = NULL;

    if (r->request_body_no_buffering) {
        return TRV_OK;
    }

    if (plcf->body_values == NULL) {
        req->body_client = plcf->upstream.pass_request_body ? 1 : 0;
        return TRV_OK;
    }

    // A configured body that came out empty is sent as none, without a buffer.
    if (body_len == 0) {
        return TRV_OK;
    }

    b = trv_create_temp_buf(r->pool, body_len);
    if (b == NULL) {
        return TRV_ERROR;
    }

    // Starts the writing pass with the flushed mark set, so the variables keep the values that
    // were measured; e.end stops it should it need more room than that.
    trv_memzero(&e, sizeof(trv_http_script_engine_t));

    e.ip = (u_char *) plcf->body_values->elts;
    e.pos = b->last;
    e.end = b->end;
    e.request = r;
    e.flushed = 1;

    while (*(uintptr_t *) e.ip) {
        code = *(trv_http_script_code_pt *) e.ip;
        code((trv_http_script_engine_t *) &e);
    }

    // A step that did not fit has set the status; sending the part written so far would contradict
    // the announced length.
    if (e.status == TRV_ERROR) {
        return TRV_ERROR;
    }

    b->last = e.pos;
    req->body = b;

    return TRV_OK;
}
