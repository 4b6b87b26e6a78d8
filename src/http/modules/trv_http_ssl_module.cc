/*
 * Builds the TLS side of HTTP servers in stages. The variables are registered first; directive
 * setters then fill a trv_http_ssl_srv_conf_t, whose unset markers let the merge tell a configured
 * value from an inherited one, and the merge turns the result into a library context.
 * Postconfiguration attaches resolvers and rejects a configuration in which a TLS address could
 * not be served. At run time the library calls back into the server-name and ALPN functions, and
 * requests read the connection's TLS state through two variable getters. A server left without a
 * context is recognised by ssl.ctx being NULL.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_ssl_module.h"

/*
 * TLS for HTTP server blocks: the ssl_* directives, one library context per
 * server with certificates (or that refuses handshakes), the callbacks that
 * tie a handshake to the virtual servers, the check that every TLS listen
 * address can present a certificate, and the $ssl_* variables.
 */

#define TRV_DEFAULT_CIPHERS "HIGH:!aNULL:!MD5"
// Applies when neither the server nor the enclosing level sets ssl_ecdh_curve; the word is handed
// to trv_ssl_ecdh_curve as it stands.
#define TRV_DEFAULT_ECDH_CURVE "auto"

/* ALPN lists in the extension's wire form: a length byte before each name */
#define TRV_HTTP_ALPN_PROTOS "\x08http/1.1\x08http/1.0\x08http/0.9"
// Adjacent literals are joined at compile time, which puts h2 first, and the order is the server's
// preference. Each hex escape ends at the h that follows it; a name beginning with a hex digit, a
// to f for instance, would be swallowed by the escape and need a split literal.
#define TRV_HTTP_V2_ALPN_PROTOS "\x02h2" TRV_HTTP_ALPN_PROTOS

// One length byte and two characters for h2, plus three entries of 1 + 8, give 30. The - 1 drops
// the literal's closing NUL, which would otherwise be read as a zero-length name. The total
// catches a swallowed escape or a lost character, but not a wrong length byte.
static_assert(sizeof(TRV_HTTP_V2_ALPN_PROTOS) - 1 == 30, "h2 ALPN list");
// Three entries of one length byte and eight characters: 3 * 9 = 27.
static_assert(sizeof(TRV_HTTP_ALPN_PROTOS) - 1 == 27, "ALPN list");

static trv_int_t trv_http_ssl_static_variable(trv_http_request_t *r,
                                              trv_http_variable_value_t *v,
                                              uintptr_t data);
static trv_int_t trv_http_ssl_variable(trv_http_request_t *r,
                                       trv_http_variable_value_t *v,
                                       uintptr_t data);
static trv_int_t trv_http_ssl_add_variables(trv_conf_t *cf);
static void *trv_http_ssl_create_srv_conf(trv_conf_t *cf);
static char *trv_http_ssl_merge_srv_conf(trv_conf_t *cf, void *parent,
                                         void *child);
static trv_int_t trv_http_ssl_compile_certificates(trv_conf_t *cf,
                                                   trv_http_ssl_srv_conf_t *conf);
static char *trv_http_ssl_password_file(trv_conf_t *cf, trv_command_t *cmd,
                                        void *conf);
static char *trv_http_ssl_session_cache(trv_conf_t *cf, trv_command_t *cmd,
                                        void *conf);
static char *trv_http_ssl_ocsp_cache(trv_conf_t *cf, trv_command_t *cmd,
                                     void *conf);
static char *trv_http_ssl_certificate_cache(trv_conf_t *cf, trv_command_t *cmd,
                                            void *conf);
static char *trv_http_ssl_conf_command_check(trv_conf_t *cf, void *post,
                                             void *data);
static trv_int_t trv_http_ssl_init(trv_conf_t *cf);

// Each name stands for one bit, so several names in one ssl_protocols line add up in
// conf->protocols.
static trv_conf_bitmask_t trv_http_ssl_protocols[] = {
    {trv_string("SSLv2"), TRV_SSL_SSLv2},
    {trv_string("SSLv3"), TRV_SSL_SSLv3},
    {trv_string("TLSv1"), TRV_SSL_TLSv1},
    {trv_string("TLSv1.1"), TRV_SSL_TLSv1_1},
    {trv_string("TLSv1.2"), TRV_SSL_TLSv1_2},
    {trv_string("TLSv1.3"), TRV_SSL_TLSv1_3},
    {trv_null_string, 0}};

// The merge tests these numbers directly: 0 skips the client verification setup, and 3 is exempt
// from needing a CA file but cannot go with ssl_ocsp. Renumbering an entry means changing those
// tests too.
static trv_conf_enum_t trv_http_ssl_verify[] = {
    {trv_string("off"), 0},
    {trv_string("on"), 1},
    {trv_string("optional"), 2},
    {trv_string("optional_no_ca"), 3},
    {trv_null_string, 0}};

// The merge and the resolver setup only test for nonzero. The value itself goes on to
// trv_ssl_ocsp, so the code here makes no difference between on and leaf.
static trv_conf_enum_t trv_http_ssl_ocsp[] = {{trv_string("off"), 0},
                                              {trv_string("on"), 1},
                                              {trv_string("leaf"), 2},
                                              {trv_null_string, 0}};

// Hangs the check on the generic key-value setter, through the last field of the ssl_conf_command
// entry.
static trv_conf_post_t trv_http_ssl_conf_command_post = {
    trv_http_ssl_conf_command_check};

// Directives are accepted at the http level and in a server block but not in a location, since a
// handshake takes place before any request, and so any location, is known.
#define TRV_HTTP_SSL_CONF (TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF)

// Entries with a generic setter name the field to fill by offsetof. Those with offset 0 use a
// setter of this module, which casts conf to the server record and picks the fields itself. A new
// field also needs its unset value in trv_http_ssl_create_srv_conf and a merge line, or a server
// would not inherit it from the http level.
static trv_command_t trv_http_ssl_commands[] = {
    {trv_string("ssl_certificate"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE1,
     trv_conf_set_str_array_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, certificates), NULL},
    {trv_string("ssl_certificate_key"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE1,
     trv_conf_set_str_array_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, certificate_keys), NULL},
    {trv_string("ssl_certificate_cache"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE123,
     trv_http_ssl_certificate_cache, TRV_HTTP_SRV_CONF_OFFSET, 0, NULL},
    {trv_string("ssl_password_file"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE1,
     trv_http_ssl_password_file, TRV_HTTP_SRV_CONF_OFFSET, 0, NULL},
    {trv_string("ssl_certificate_compression"), TRV_HTTP_SSL_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, certificate_compression), NULL},
    {trv_string("ssl_dhparam"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, dhparam), NULL},
    {trv_string("ssl_ecdh_curve"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, ecdh_curve), NULL},
    {trv_string("ssl_protocols"), TRV_HTTP_SSL_CONF | TRV_CONF_1MORE,
     trv_conf_set_bitmask_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, protocols), &trv_http_ssl_protocols},
    {trv_string("ssl_ciphers"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, ciphers), NULL},
    {trv_string("ssl_prefer_server_ciphers"), TRV_HTTP_SSL_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, prefer_server_ciphers), NULL},
    {trv_string("ssl_buffer_size"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE1,
     trv_conf_set_size_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, buffer_size), NULL},
    {trv_string("ssl_verify_client"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE1,
     trv_conf_set_enum_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, verify), &trv_http_ssl_verify},
    {trv_string("ssl_verify_depth"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, verify_depth), NULL},
    {trv_string("ssl_client_certificate"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, client_certificate), NULL},
    {trv_string("ssl_trusted_certificate"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, trusted_certificate), NULL},
    {trv_string("ssl_crl"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, crl), NULL},
    {trv_string("ssl_session_cache"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE12,
     trv_http_ssl_session_cache, TRV_HTTP_SRV_CONF_OFFSET, 0, NULL},
    {trv_string("ssl_session_timeout"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE1,
     trv_conf_set_sec_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, session_timeout), NULL},
    {trv_string("ssl_session_tickets"), TRV_HTTP_SSL_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, session_tickets), NULL},
    {trv_string("ssl_session_ticket_key"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE1,
     trv_conf_set_str_array_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, session_ticket_keys), NULL},
    {trv_string("ssl_early_data"), TRV_HTTP_SSL_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, early_data), NULL},
    {trv_string("ssl_conf_command"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE2,
     trv_conf_set_keyval_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, conf_commands),
     &trv_http_ssl_conf_command_post},
    {trv_string("ssl_reject_handshake"), TRV_HTTP_SSL_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, reject_handshake), NULL},
    {trv_string("ssl_ech_file"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE1,
     trv_conf_set_str_array_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, ech_files), NULL},
    {trv_string("ssl_ocsp"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE1,
     trv_conf_set_enum_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, ocsp), &trv_http_ssl_ocsp},
    {trv_string("ssl_ocsp_responder"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, ocsp_responder), NULL},
    {trv_string("ssl_ocsp_cache"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE1,
     trv_http_ssl_ocsp_cache, TRV_HTTP_SRV_CONF_OFFSET, 0, NULL},
    {trv_string("ssl_stapling"), TRV_HTTP_SSL_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, stapling), NULL},
    {trv_string("ssl_stapling_file"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, stapling_file), NULL},
    {trv_string("ssl_stapling_responder"), TRV_HTTP_SSL_CONF | TRV_CONF_TAKE1,
     trv_conf_set_str_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, stapling_responder), NULL},
    {trv_string("ssl_stapling_verify"), TRV_HTTP_SSL_CONF | TRV_CONF_FLAG,
     trv_conf_set_flag_slot, TRV_HTTP_SRV_CONF_OFFSET,
     offsetof(trv_http_ssl_srv_conf_t, stapling_verify), NULL},
    trv_null_command};

// There are no location hooks because the record lives at the server level, where it is reached as
// srv_conf[trv_http_ssl_module.ctx_index]. The address of this structure has a second use as the
// tag of the OCSP cache zones.
static trv_http_module_t trv_http_ssl_module_ctx = {
    trv_http_ssl_add_variables, /* preconfiguration */
    trv_http_ssl_init,          /* postconfiguration */
    NULL,                       /* create main configuration */
    NULL,                       /* init main configuration */
    trv_http_ssl_create_srv_conf, /* create server configuration */
    trv_http_ssl_merge_srv_conf,  /* merge server configuration */
    NULL,                         /* create location configuration */
    NULL                          /* merge location configuration */
};

extern "C" {

// Besides describing the module, this object supplies the ctx_index that finds the record of a
// server, and its address is the tag of the session cache zones.
trv_module_t trv_http_ssl_module = {
    TRV_MODULE_V1,
    &trv_http_ssl_module_ctx, /* module context */
    trv_http_ssl_commands,    /* module directives */
    TRV_HTTP_MODULE,          /* module type */
    NULL,                     /* init master */
    NULL,                     /* init module */
    NULL,                     /* init process */
    NULL,                     /* init thread */
    NULL,                     /* exit thread */
    NULL,                     /* exit process */
    NULL,                     /* exit master */
    TRV_MODULE_V1_PADDING};
}

// Packs the TLS-level function fn into the integer data field, while getter is the request-level
// function that casts it back and calls it. The cast hides a type mismatch from the compiler, so
// fn must really have the type trv_ssl_variable_handler_pt.
#define TRV_HTTP_SSL_VAR(name, fn, getter, flags)                              \
    {trv_string(name), NULL, getter, (uintptr_t) fn,                           \
     TRV_HTTP_VAR_CHANGEABLE | (flags), 0}

// ssl_protocol and ssl_cipher go through the static getter, which passes no pool; the other
// entries may build their value in the request's pool. Only ssl_early_data is flagged as not
// cacheable. The null entry at the end stops the loop in trv_http_ssl_add_variables, which runs
// until it meets an empty name.
static trv_http_variable_t trv_http_ssl_vars[] = {
    TRV_HTTP_SSL_VAR("ssl_protocol", trv_ssl_get_protocol,
                     trv_http_ssl_static_variable, 0),
    TRV_HTTP_SSL_VAR("ssl_cipher", trv_ssl_get_cipher_name,
                     trv_http_ssl_static_variable, 0),
    TRV_HTTP_SSL_VAR("ssl_ciphers", trv_ssl_get_ciphers, trv_http_ssl_variable,
                     0),
    TRV_HTTP_SSL_VAR("ssl_curve", trv_ssl_get_curve, trv_http_ssl_variable, 0),
    TRV_HTTP_SSL_VAR("ssl_curves", trv_ssl_get_curves, trv_http_ssl_variable,
                     0),
    TRV_HTTP_SSL_VAR("ssl_sigalg", trv_ssl_get_sigalg, trv_http_ssl_variable,
                     0),
    TRV_HTTP_SSL_VAR("ssl_sigalgs", trv_ssl_get_sigalgs, trv_http_ssl_variable,
                     0),
    TRV_HTTP_SSL_VAR("ssl_session_id", trv_ssl_get_session_id,
                     trv_http_ssl_variable, 0),
    TRV_HTTP_SSL_VAR("ssl_session_reused", trv_ssl_get_session_reused,
                     trv_http_ssl_variable, 0),
    TRV_HTTP_SSL_VAR("ssl_early_data", trv_ssl_get_early_data,
                     trv_http_ssl_variable, TRV_HTTP_VAR_NOCACHEABLE),
    TRV_HTTP_SSL_VAR("ssl_server_name", trv_ssl_get_server_name,
                     trv_http_ssl_variable, 0),
    TRV_HTTP_SSL_VAR("ssl_alpn_protocol", trv_ssl_get_alpn_protocol,
                     trv_http_ssl_variable, 0),
    TRV_HTTP_SSL_VAR("ssl_ech_status", trv_ssl_get_ech_status,
                     trv_http_ssl_variable, 0),
    TRV_HTTP_SSL_VAR("ssl_ech_outer_server_name",
                     trv_ssl_get_ech_outer_server_name, trv_http_ssl_variable,
                     0),
    TRV_HTTP_SSL_VAR("ssl_client_cert", trv_ssl_get_certificate,
                     trv_http_ssl_variable, 0),
    TRV_HTTP_SSL_VAR("ssl_client_raw_cert", trv_ssl_get_raw_certificate,
                     trv_http_ssl_variable, 0),
    TRV_HTTP_SSL_VAR("ssl_client_escaped_cert", trv_ssl_get_escaped_certificate,
                     trv_http_ssl_variable, 0),
    TRV_HTTP_SSL_VAR("ssl_client_s_dn", trv_ssl_get_subject_dn,
                     trv_http_ssl_variable, 0),
    TRV_HTTP_SSL_VAR("ssl_client_i_dn", trv_ssl_get_issuer_dn,
                     trv_http_ssl_variable, 0),
    TRV_HTTP_SSL_VAR("ssl_client_s_dn_legacy", trv_ssl_get_subject_dn_legacy,
                     trv_http_ssl_variable, 0),
    TRV_HTTP_SSL_VAR("ssl_client_i_dn_legacy", trv_ssl_get_issuer_dn_legacy,
                     trv_http_ssl_variable, 0),
    TRV_HTTP_SSL_VAR("ssl_client_serial", trv_ssl_get_serial_number,
                     trv_http_ssl_variable, 0),
    TRV_HTTP_SSL_VAR("ssl_client_fingerprint", trv_ssl_get_fingerprint,
                     trv_http_ssl_variable, 0),
    TRV_HTTP_SSL_VAR("ssl_client_verify", trv_ssl_get_client_verify,
                     trv_http_ssl_variable, 0),
    TRV_HTTP_SSL_VAR("ssl_client_v_start", trv_ssl_get_client_v_start,
                     trv_http_ssl_variable, 0),
    TRV_HTTP_SSL_VAR("ssl_client_v_end", trv_ssl_get_client_v_end,
                     trv_http_ssl_variable, 0),
    TRV_HTTP_SSL_VAR("ssl_client_v_remain", trv_ssl_get_client_v_remain,
                     trv_http_ssl_variable, 0),
    TRV_HTTP_SSL_VAR("ssl_client_sigalg", trv_ssl_get_client_sigalg,
                     trv_http_ssl_variable, 0),
    trv_http_null_variable};

// The same session id context text is given to trv_ssl_session_cache for each context built here,
// with the server's certificate list passed beside it.
static trv_str_t trv_http_ssl_sess_id_ctx = trv_string("HTTP");

// One callback argument shared by the contexts of all servers; static storage keeps its address
// valid for as long as a context may refer to it.
static trv_ssl_client_hello_arg trv_http_ssl_client_hello_arg = {
    trv_http_ssl_servername};

// Passes the name the library has parsed to trv_http_ssl_servername, the same function the
// ClientHello callback is given. Its result goes back to the library unchanged, and when that
// result asks for an alert, the alert code is the one left in ad.
static int
trv_http_ssl_sni_confirm(SSL *ssl_conn, int *ad, void *)
{
    trv_str_t name;

    // SSL_get_servername returns NULL when the client sent no name. That case is passed on as an
    // empty string instead of being skipped, so the selection function sees such handshakes too.
    // The bytes still belong to the library and are not copied here.
    name.data = (u_char *) SSL_get_servername(ssl_conn,
                                              TLSEXT_NAMETYPE_host_name);
    name.len = name.data ? trv_strlen(name.data) : 0;

    return trv_http_ssl_servername(ssl_conn, ad, &name);
}

/* ALPN */

int
trv_http_ssl_alpn_select(SSL *ssl_conn, const unsigned char **out,
                         unsigned char *outlen, const unsigned char *in,
                         unsigned int inlen, void *)
{
    // The outcome depends on the connection and not on the context, which is why the callback is
    // registered with a NULL argument.
    int rc;
    unsigned int srvlen;
    const unsigned char *srv;
    trv_connection_t *c;
    trv_http_connection_t *hc;

    // The library hands over only its own SSL object; the connection is found through the ex data
    // slot trv_ssl_connection_index. The cast of c->data is unchecked, so during the handshake
    // that field has to hold the trv_http_connection_t and not yet a request.
    c = (trv_connection_t *) SSL_get_ex_data(ssl_conn, trv_ssl_connection_index);
    hc = (trv_http_connection_t *) c->data;

    // HTTP/2 may be enabled on the listen address or through trv_http_v2_enabled, and either is
    // enough. Otherwise h2 stays out of the list, so a client that offers nothing but h2 finds no
    // match below.
    if (hc->addr_conf->http2 || trv_http_v2_enabled(hc)) {
        srv = (const unsigned char *) TRV_HTTP_V2_ALPN_PROTOS;
        srvlen = sizeof(TRV_HTTP_V2_ALPN_PROTOS) - 1;

    } else {
        srv = (const unsigned char *) TRV_HTTP_ALPN_PROTOS;
        srvlen = sizeof(TRV_HTTP_ALPN_PROTOS) - 1;
    }

    // Picks the first entry of srv that the client also lists: with h2 enabled and a client
    // sending http/1.1 before h2, the result is h2 with outlen 2. The library sets out to point
    // into one of the two lists and makes no copy, so srv must be storage that outlives this call,
    // as the string literals are.
    rc = SSL_select_next_proto((unsigned char **) out, outlen, srv, srvlen, in,
                               inlen);

    // The return code has to be tested, because without a common name the library still fills out
    // with a fallback choice. The fatal alert ends the handshake rather than going on with a
    // protocol the two sides do not share. A client that sends no ALPN extension does not reach
    // this callback at all.
    if (rc != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }

    return SSL_TLSEXT_ERR_OK;
}

/* variables */

static trv_int_t
trv_http_ssl_static_variable(trv_http_request_t *r,
                             trv_http_variable_value_t *v, uintptr_t data)
{
    // For getters that return a pointer to a constant string: the variable refers to that string
    // directly, and neither a pool nor a copy is involved.
    size_t len;
    trv_str_t s;
    trv_ssl_variable_handler_pt handler = (trv_ssl_variable_handler_pt) data;

    if (r->connection->ssl) {
        (void) handler(r->connection, NULL, &s);

        v->data = s.data;

        // Only s.data is taken from the getter, and its length is counted here, so a getter used
        // with this function must yield a string that is not NULL and ends in NUL. For TLSv1.3 the
        // loop stops with len at 7.
        for (len = 0; v->data[len]; len++) { /* void */
        }

        v->len = len;
        v->valid = 1;
        v->no_cacheable = 0;
        v->not_found = 0;

        return TRV_OK;
    }

    // On a connection without TLS the variable is simply absent; the request goes on, so the
    // status is still TRV_OK.
    v->not_found = 1;

    return TRV_OK;
}

static trv_int_t
trv_http_ssl_variable(trv_http_request_t *r, trv_http_variable_value_t *v,
                      uintptr_t data)
{
    trv_str_t s;
    trv_ssl_variable_handler_pt handler = (trv_ssl_variable_handler_pt) data;

    if (r->connection->ssl) {

        // The getter may allocate from the request's pool, so the value can live as long as the
        // request does. A failure here is passed up as TRV_ERROR, unlike a value that is merely
        // missing.
        if (handler(r->connection, r->pool, &s) != TRV_OK) {
            return TRV_ERROR;
        }

        v->len = s.len;
        v->data = s.data;

        // An empty value counts as absent: control falls through to not_found, just as on a
        // connection without TLS. A configuration therefore cannot tell the two cases apart by
        // this variable alone.
        if (v->len) {
            v->valid = 1;
            v->no_cacheable = 0;
            v->not_found = 0;

            return TRV_OK;
        }
    }

    v->not_found = 1;

    return TRV_OK;
}

static trv_int_t
trv_http_ssl_add_variables(trv_conf_t *cf)
{
    trv_http_variable_t *var, *v;

    // The flags are given at registration, while the getter and its data are stored in the record
    // that trv_http_add_variable returns. Without these two assignments the name would be known
    // but would not lead to the functions of this module.
    for (v = trv_http_ssl_vars; v->name.len; v++) {
        var = trv_http_add_variable(cf, &v->name, v->flags);
        if (var == NULL) {
            return TRV_ERROR;
        }

        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return TRV_OK;
}

/* configuration */

static void *
trv_http_ssl_create_srv_conf(trv_conf_t *cf)
{
    trv_http_ssl_srv_conf_t *sscf;

    // The allocation is zeroed, and several fields rely on it: the strings, the protocol bits and
    // shm_zone have no marker below and count as unset while zero. Likewise ssl.ctx and
    // certificate_values stay NULL until the merge fills them.
    sscf = trv_pcalloc_type<trv_http_ssl_srv_conf_t>(cf->pool);
    if (sscf == NULL) {
        return NULL;
    }

    // The markers differ from 0, so that an explicit off in a server is kept by the merge and not
    // replaced with the value of the http level.
    sscf->prefer_server_ciphers = TRV_CONF_UNSET;
    sscf->certificate_compression = TRV_CONF_UNSET;
    sscf->early_data = TRV_CONF_UNSET;
    sscf->reject_handshake = TRV_CONF_UNSET;
    sscf->verify = TRV_CONF_UNSET_UINT;
    sscf->verify_depth = TRV_CONF_UNSET_UINT;
    sscf->buffer_size = TRV_CONF_UNSET_SIZE;
    sscf->builtin_session_cache = TRV_CONF_UNSET;
    sscf->session_timeout = TRV_CONF_UNSET;
    // Pointers need a marker of their own because NULL is a real setting: ssl_certificate_cache
    // off and ssl_ocsp_cache off store NULL to stop a cache from being inherited.
    sscf->certificates = (trv_array_t *) TRV_CONF_UNSET_PTR;
    sscf->certificate_keys = (trv_array_t *) TRV_CONF_UNSET_PTR;
    sscf->certificate_cache = (trv_ssl_cache_t *) TRV_CONF_UNSET_PTR;
    sscf->ech_files = (trv_array_t *) TRV_CONF_UNSET_PTR;
    sscf->passwords = (trv_array_t *) TRV_CONF_UNSET_PTR;
    sscf->conf_commands = (trv_array_t *) TRV_CONF_UNSET_PTR;
    sscf->session_tickets = TRV_CONF_UNSET;
    sscf->session_ticket_keys = (trv_array_t *) TRV_CONF_UNSET_PTR;
    sscf->ocsp = TRV_CONF_UNSET_UINT;
    sscf->ocsp_cache_zone = (trv_shm_zone_t *) TRV_CONF_UNSET_PTR;
    sscf->stapling = TRV_CONF_UNSET;
    sscf->stapling_verify = TRV_CONF_UNSET;

    return sscf;
}

// Settles the plain values first, then builds conf->ssl for a server that needs it. The order
// counts in several places: inputs must be merged before the call that uses them, and certificates
// must be compiled before the way of loading them is chosen. Session cache and ticket settings are
// merged only after the early return, so in a server without a context those fields can still hold
// their unset markers.
static char *
trv_http_ssl_merge_srv_conf(trv_conf_t *cf, void *parent, void *child)
{
    trv_pool_cleanup_t *cln;
    trv_http_ssl_srv_conf_t *prev = (trv_http_ssl_srv_conf_t *) parent;
    trv_http_ssl_srv_conf_t *conf = (trv_http_ssl_srv_conf_t *) child;

    trv_conf_merge_value(conf->session_timeout, prev->session_timeout, 300);

    trv_conf_merge_value(conf->prefer_server_ciphers,
                         prev->prefer_server_ciphers, 0);
    trv_conf_merge_value(conf->certificate_compression,
                         prev->certificate_compression, 0);
    trv_conf_merge_value(conf->early_data, prev->early_data, 0);
    trv_conf_merge_value(conf->reject_handshake, prev->reject_handshake, 0);

    // Both bits of the default are set together with TRV_CONF_BITMASK_SET, which marks the mask as
    // assigned; a mask left at zero is what makes the merge look to the parent.
    trv_conf_merge_bitmask_value(
        conf->protocols, prev->protocols,
        (TRV_CONF_BITMASK_SET | TRV_SSL_TLSv1_2 | TRV_SSL_TLSv1_3));

    trv_conf_merge_size_value(conf->buffer_size, prev->buffer_size,
                              TRV_SSL_BUFSIZE);

    trv_conf_merge_uint_value(conf->verify, prev->verify, 0);
    trv_conf_merge_uint_value(conf->verify_depth, prev->verify_depth, 1);

    // Lists are inherited whole and never joined: a server with its own ssl_certificate lines
    // drops those of the http level. Certificates and keys are merged separately, so a server that
    // sets only certificates is paired with the parent's keys.
    trv_conf_merge_ptr_value(conf->certificates, prev->certificates, NULL);
    trv_conf_merge_ptr_value(conf->certificate_keys, prev->certificate_keys,
                             NULL);
    trv_conf_merge_ptr_value(conf->certificate_cache, prev->certificate_cache,
                             NULL);
    trv_conf_merge_ptr_value(conf->ech_files, prev->ech_files, NULL);
    trv_conf_merge_ptr_value(conf->passwords, prev->passwords, NULL);

    trv_conf_merge_str_value(conf->dhparam, prev->dhparam, "");
    trv_conf_merge_str_value(conf->client_certificate, prev->client_certificate,
                             "");
    trv_conf_merge_str_value(conf->trusted_certificate,
                             prev->trusted_certificate, "");
    trv_conf_merge_str_value(conf->crl, prev->crl, "");
    trv_conf_merge_str_value(conf->ecdh_curve, prev->ecdh_curve,
                             TRV_DEFAULT_ECDH_CURVE);
    trv_conf_merge_str_value(conf->ciphers, prev->ciphers, TRV_DEFAULT_CIPHERS);

    trv_conf_merge_ptr_value(conf->conf_commands, prev->conf_commands, NULL);

    trv_conf_merge_uint_value(conf->ocsp, prev->ocsp, 0);
    trv_conf_merge_str_value(conf->ocsp_responder, prev->ocsp_responder, "");
    trv_conf_merge_ptr_value(conf->ocsp_cache_zone, prev->ocsp_cache_zone,
                             NULL);

    trv_conf_merge_value(conf->stapling, prev->stapling, 0);
    trv_conf_merge_value(conf->stapling_verify, prev->stapling_verify, 0);
    trv_conf_merge_str_value(conf->stapling_file, prev->stapling_file, "");
    trv_conf_merge_str_value(conf->stapling_responder, prev->stapling_responder,
                             "");

    conf->ssl.log = cf->log;

    if (conf->certificates) {

        // Certificates and keys are matched by position, so there must be at least as many keys.
        // With two certificates and one key the test is 1 < 2, and the message names the last
        // certificate, elts + 2 - 1. Surplus keys pass this test.
        if (conf->certificate_keys == NULL ||
            conf->certificate_keys->nelts < conf->certificates->nelts) {
            trv_log_error(TRV_LOG_EMERG, cf->log, 0,
                          "no \"ssl_certificate_key\" is defined "
                          "for certificate \"%V\"",
                          ((trv_str_t *) conf->certificates->elts) +
                              conf->certificates->nelts - 1);
            return (char *) TRV_CONF_ERROR;
        }

    } else if (!conf->reject_handshake) {
        // Not an error at this point, since the server may listen for plain HTTP only. ssl.ctx
        // stays NULL, and trv_http_ssl_init later rejects the server if a TLS address depends on
        // it.
        return TRV_CONF_OK;
    }

    if (trv_ssl_create(&conf->ssl, conf->protocols, conf) != TRV_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    // Registered straight after the context is created, so that each later failure can simply
    // return and leave the release to the pool. If the registration itself fails there is no
    // handler yet, hence the direct call to trv_ssl_cleanup_ctx.
    cln = trv_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        trv_ssl_cleanup_ctx(&conf->ssl);
        return (char *) TRV_CONF_ERROR;
    }

    cln->handler = trv_ssl_cleanup_ctx;
    cln->data = &conf->ssl;

    if (trv_ssl_set_client_hello_callback(&conf->ssl,
                                          &trv_http_ssl_client_hello_arg) !=
        TRV_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    /*
     * The ClientHello callback chose the server already; the library's own
     * server-name callback confirms it, and only then does the library keep
     * the name in the session for resumption.
     */
    if (SSL_CTX_set_tlsext_servername_callback(conf->ssl.ctx,
                                               trv_http_ssl_sni_confirm) ==
        0) {
        // Only a warning: the context remains usable, and configuration goes on.
        trv_log_error(TRV_LOG_WARN, cf->log, 0,
                      "vesk was built with SNI support, however, now it is "
                      "linked dynamically to an OpenSSL library which has no "
                      "tlsext support, therefore SNI is not available");
    }

    SSL_CTX_set_alpn_select_cb(conf->ssl.ctx, trv_http_ssl_alpn_select, NULL);

    if (trv_ssl_ciphers(cf, &conf->ssl, &conf->ciphers,
                        conf->prefer_server_ciphers) != TRV_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    // Has to run before the branch below. It leaves certificate_values NULL when no file name
    // contains a variable, and that pointer decides between loading per handshake and loading
    // once.
    if (trv_http_ssl_compile_certificates(cf, conf) != TRV_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    if (conf->certificate_values) {

        // Keys are read during handshakes on this path, long after the configuration has been
        // parsed, so the passwords must be kept for that time. conf->passwords may be NULL going
        // in, but a NULL result means failure.
        conf->passwords = trv_ssl_preserve_passwords(cf, conf->passwords);
        if (conf->passwords == NULL) {
            return (char *) TRV_CONF_ERROR;
        }

        /* certificates are loaded per handshake */
        SSL_CTX_set_cert_cb(conf->ssl.ctx, trv_http_ssl_certificate, conf);

    } else if (conf->certificates) {

        // With fixed names the files are loaded now, so a file that cannot be used stops the
        // configuration instead of failing handshakes later.
        if (trv_ssl_certificates(cf, &conf->ssl, conf->certificates,
                                 conf->certificate_keys,
                                 conf->passwords) != TRV_OK) {
            return (char *) TRV_CONF_ERROR;
        }

        // Reached only for certificates loaded just above. With names that contain variables, or
        // in a server that only refuses handshakes, the compression setting is not applied to the
        // context.
        if (trv_ssl_certificate_compression(
                cf, &conf->ssl, conf->certificate_compression) != TRV_OK) {
            return (char *) TRV_CONF_ERROR;
        }
    }

    conf->ssl.buffer_size = conf->buffer_size;

    if (conf->verify) {

        // on and optional need at least one source of CA certificates, and either directive will
        // do. optional_no_ca is let through with neither, so the call below can receive an empty
        // client_certificate.
        if (conf->verify != 3 && conf->client_certificate.len == 0 &&
            conf->trusted_certificate.len == 0) {
            trv_log_error(TRV_LOG_EMERG, cf->log, 0,
                          "no ssl_client_certificate or "
                          "ssl_trusted_certificate for ssl_verify_client");
            return (char *) TRV_CONF_ERROR;
        }

        if (trv_ssl_client_certificate(cf, &conf->ssl,
                                       &conf->client_certificate,
                                       conf->verify_depth) != TRV_OK) {
            return (char *) TRV_CONF_ERROR;
        }
    }

    // Outside the verify block: the trusted certificates and the revocation list are passed on
    // even with client verification off, and also when their names are empty.
    if (trv_ssl_trusted_certificate(cf, &conf->ssl, &conf->trusted_certificate,
                                    conf->verify_depth) != TRV_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    if (trv_ssl_crl(cf, &conf->ssl, &conf->crl) != TRV_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    if (conf->ocsp) {

        // The test sees merged values, so the conflict is found even when one directive stands at
        // the http level and the other in the server.
        if (conf->verify == 3) {
            trv_log_error(TRV_LOG_EMERG, cf->log, 0,
                          "\"ssl_ocsp\" is incompatible with "
                          "\"ssl_verify_client optional_no_ca\"");
            return (char *) TRV_CONF_ERROR;
        }

        if (trv_ssl_ocsp(cf, &conf->ssl, &conf->ocsp_responder, conf->ocsp,
                         conf->ocsp_cache_zone) != TRV_OK) {
            return (char *) TRV_CONF_ERROR;
        }
    }

    if (trv_ssl_dhparam(cf, &conf->ssl, &conf->dhparam) != TRV_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    if (trv_ssl_ech_files(cf, &conf->ssl, conf->ech_files) != TRV_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    if (trv_ssl_ecdh_curve(cf, &conf->ssl, &conf->ecdh_curve) != TRV_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    trv_conf_merge_value(conf->builtin_session_cache,
                         prev->builtin_session_cache, TRV_SSL_SCACHE_NONE);

    // This field has no unset marker, so NULL stands for it. The zone and the built-in setting are
    // inherited independently: a server with only ssl_session_cache builtin:1000 keeps its 1000
    // but still takes over a zone set at the http level.
    if (conf->shm_zone == NULL) {
        conf->shm_zone = prev->shm_zone;
    }

    // certificates is NULL here when the server has none and only refuses handshakes. Both cache
    // settings must be merged by now, since the call would otherwise see the unset marker.
    if (trv_ssl_session_cache(&conf->ssl, &trv_http_ssl_sess_id_ctx,
                              conf->certificates, conf->builtin_session_cache,
                              conf->shm_zone,
                              conf->session_timeout) != TRV_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    trv_conf_merge_value(conf->session_tickets, prev->session_tickets, 1);

    // Tickets are on unless configured otherwise. The option turns off stateless tickets; with TLS
    // 1.3 the library then issues stateful ones, which depend on its session cache.
    if (!conf->session_tickets) {
        SSL_CTX_set_options(conf->ssl.ctx, SSL_OP_NO_TICKET);
    }

    trv_conf_merge_ptr_value(conf->session_ticket_keys,
                             prev->session_ticket_keys, NULL);

    // Called whether or not tickets are enabled, with NULL when no ssl_session_ticket_key is in
    // effect.
    if (trv_ssl_session_ticket_keys(cf, &conf->ssl,
                                    conf->session_ticket_keys) != TRV_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    if (conf->stapling) {

        // Like the ssl_ocsp test, this works on merged values. It applies only when stapling is
        // on, so compression alone is accepted.
        if (conf->certificate_compression) {
            trv_log_error(TRV_LOG_EMERG, cf->log, 0,
                          "\"ssl_stapling\" is incompatible with "
                          "\"ssl_certificate_compression\"");
            return (char *) TRV_CONF_ERROR;
        }

        if (trv_ssl_stapling(cf, &conf->ssl, &conf->stapling_file,
                             &conf->stapling_responder,
                             conf->stapling_verify) != TRV_OK) {
            return (char *) TRV_CONF_ERROR;
        }
    }

    if (trv_ssl_early_data(cf, &conf->ssl, conf->early_data) != TRV_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    // Comes after the other directives have been applied, so that a command can override what they
    // set. Moved further up, its effect could be undone by one of the calls that follow.
    if (trv_ssl_conf_commands(cf, &conf->ssl, conf->conf_commands) != TRV_OK) {
        return (char *) TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

// Decides how certificates will be loaded. Both value arrays stay NULL if no name contains a
// variable; otherwise each pair is compiled, including those with fixed names, so that an index
// means the same pair in both arrays. It relies on the merge having checked the key count, because
// key[i] is read for each certificate without a further bounds test.
static trv_int_t
trv_http_ssl_compile_certificates(trv_conf_t *cf, trv_http_ssl_srv_conf_t *conf)
{
    trv_str_t *cert, *key;
    trv_uint_t i, nvars;
    trv_http_complex_value_t *cv;
    trv_http_compile_complex_value_t ccv;

    if (conf->certificates == NULL) {
        return TRV_OK;
    }

    cert = (trv_str_t *) conf->certificates->elts;
    key = (trv_str_t *) conf->certificate_keys->elts;
    nvars = 0;

    // nvars counts the names that contain variables, not the variables themselves, and only zero
    // or nonzero matters. With two pairs of which just the second key contains $ssl_server_name,
    // nvars is 1 and both arrays get two entries.
    for (i = 0; i < conf->certificates->nelts; i++) {

        if (trv_http_script_variables_count(&cert[i])) {
            nvars++;
        }

        if (trv_http_script_variables_count(&key[i])) {
            nvars++;
        }
    }

    if (nvars == 0) {
        return TRV_OK;
    }

    // Sized for the exact number of pairs, so the pushes in the loop below never have to grow the
    // array.
    conf->certificate_values = trv_array_create(
        cf->pool, conf->certificates->nelts, sizeof(trv_http_complex_value_t));
    if (conf->certificate_values == NULL) {
        return TRV_ERROR;
    }

    conf->certificate_key_values = trv_array_create(
        cf->pool, conf->certificates->nelts, sizeof(trv_http_complex_value_t));
    if (conf->certificate_key_values == NULL) {
        return TRV_ERROR;
    }

    for (i = 0; i < conf->certificates->nelts; i++) {

        cv = (trv_http_complex_value_t *) trv_array_push(
            conf->certificate_values);
        if (cv == NULL) {
            return TRV_ERROR;
        }

        // ccv serves for the certificate and then again for the key. Clearing it each time ensures
        // that a field not assigned below is zero and not left over from the previous use.
        trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

        ccv.cf = cf;
        ccv.value = &cert[i];
        ccv.complex_value = cv;
        ccv.zero = 1;

        if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
            return TRV_ERROR;
        }

        cv = (trv_http_complex_value_t *) trv_array_push(
            conf->certificate_key_values);
        if (cv == NULL) {
            return TRV_ERROR;
        }

        trv_memzero(&ccv, sizeof(trv_http_compile_complex_value_t));

        ccv.cf = cf;
        ccv.value = &key[i];
        ccv.complex_value = cv;
        ccv.zero = 1;

        if (trv_http_compile_complex_value(&ccv) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    return TRV_OK;
}

static char *
trv_http_ssl_password_file(trv_conf_t *cf, trv_command_t *, void *conf)
{
    trv_str_t *value;
    trv_http_ssl_srv_conf_t *sscf = (trv_http_ssl_srv_conf_t *) conf;

    // Anything but the marker means that a password file was already read at this level. A list
    // from the http level does not count, because inheritance happens later, in the merge.
    if (sscf->passwords != TRV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    // value[0] is the directive's own name, so the file is value[1]. NULL must be caught here, as
    // the merge would take it for a server without passwords.
    sscf->passwords = trv_ssl_read_password_file(cf, &value[1]);

    if (sscf->passwords == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;
}

/*
 * "shared:NAME:SIZE": the zone's name and size, or TRV_DECLINED when the
 * argument is not of that form.
 */
static trv_int_t
trv_http_ssl_parse_shared(trv_str_t *arg, trv_str_t *name, ssize_t *size)
{
    trv_uint_t j;
    trv_str_t s;

    // The prefix is 7 bytes long, sizeof less the NUL. An argument of exactly that length is
    // declined as well, so past this point at least one byte follows the prefix.
    if (arg->len <= sizeof("shared:") - 1 ||
        trv_strncmp(arg->data, "shared:", sizeof("shared:") - 1) != 0) {
        return TRV_DECLINED;
    }

    name->data = arg->data + sizeof("shared:") - 1;
    name->len = 0;

    // Stops at the first colon after the prefix, so a zone name cannot contain one. For
    // shared:SSL:10m the scan starts at offset 7 and ends with j at 10 and name->len at 3.
    for (j = sizeof("shared:") - 1; j < arg->len; j++) {
        if (arg->data[j] == ':') {
            break;
        }

        name->len++;
    }

    // Rejects shared::10m, whose name is empty, and shared:SSL, where the scan reached the end
    // without a second colon. The code differs from TRV_DECLINED, but both callers treat anything
    // other than TRV_OK as invalid.
    if (name->len == 0 || j == arg->len) {
        return TRV_ERROR;
    }

    // What follows the second colon: in shared:SSL:10m that is 14 - 10 - 1 = 3 bytes from offset 7
    // + 3 + 1 = 11, namely 10m. The name and this string point into the argument and are not
    // NUL-terminated at their ends, so they must be used with their lengths.
    s.len = arg->len - j - 1;
    s.data = name->data + name->len + 1;

    *size = trv_parse_size(&s);

    if (*size == TRV_ERROR) {
        return TRV_ERROR;
    }

    return TRV_OK;
}

static char *
trv_http_ssl_session_cache(trv_conf_t *cf, trv_command_t *, void *conf)
{
    ssize_t size;
    trv_int_t n, rc;
    trv_str_t *value, name;
    trv_uint_t i, have_builtin;
    trv_http_ssl_srv_conf_t *sscf = (trv_http_ssl_srv_conf_t *) conf;

    value = (trv_str_t *) cf->args->elts;
    have_builtin = 0;

    // Each argument is tried as a fixed word, then as builtin:N, then as a shared zone, so a
    // built-in and a shared cache can be given together. If two arguments set the built-in value,
    // the later one wins.
    for (i = 1; i < cf->args->nelts; i++) {

        if (trv_strcmp(value[i].data, "off") == 0) {
            sscf->builtin_session_cache = TRV_SSL_SCACHE_OFF;
            have_builtin = 1;
            continue;
        }

        if (trv_strcmp(value[i].data, "none") == 0) {
            sscf->builtin_session_cache = TRV_SSL_SCACHE_NONE;
            have_builtin = 1;
            continue;
        }

        if (trv_strcmp(value[i].data, "builtin") == 0) {
            sscf->builtin_session_cache = TRV_SSL_SCACHE_DEFAULT_BUILTIN;
            have_builtin = 1;
            continue;
        }

        // The length test keeps out a bare builtin: with no number; it then fails the shared form
        // below and is reported as invalid. In builtin:1000 the number is the 4 bytes from offset
        // 8.
        if (value[i].len > sizeof("builtin:") - 1 &&
            trv_strncmp(value[i].data, "builtin:", sizeof("builtin:") - 1) ==
                0) {
            n = trv_atoi(value[i].data + sizeof("builtin:") - 1,
                         value[i].len - (sizeof("builtin:") - 1));

            if (n == TRV_ERROR) {
                goto invalid;
            }

            // The size shares this field with the TRV_SSL_SCACHE_ constants, so those constants
            // must not coincide with a size that can be configured.
            sscf->builtin_session_cache = n;
            have_builtin = 1;
            continue;
        }

        rc = trv_http_ssl_parse_shared(&value[i], &name, &size);

        if (rc != TRV_OK) {
            goto invalid;
        }

        // Eight pages are the minimum, 32768 bytes where a page has 4096. The cast keeps the
        // comparison signed, in line with size.
        if (size < (ssize_t) (8 * trv_pagesize)) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                               "session cache \"%V\" is too small", &value[i]);
            return (char *) TRV_CONF_ERROR;
        }

        // The module's address is the tag that marks the zone as a session cache. The name is
        // passed with its length and still points into the directive's argument.
        sscf->shm_zone = trv_shared_memory_add(cf, &name, (size_t) size,
                                               &trv_http_ssl_module);
        if (sscf->shm_zone == NULL) {
            return (char *) TRV_CONF_ERROR;
        }

        // Only stores the hook that will set up the zone's contents; nothing is initialised while
        // the directive is parsed.
        sscf->shm_zone->init = trv_ssl_session_cache_init;
    }

    // A shared zone on its own must also record that no built-in cache is wanted. Otherwise the
    // field would stay unset, and the merge would fill in the parent's value or
    // TRV_SSL_SCACHE_NONE. With builtin:1000 shared:SSL:10m, have_builtin is 1 and the 1000 is
    // kept.
    if (sscf->shm_zone && !have_builtin) {
        sscf->builtin_session_cache = TRV_SSL_SCACHE_NO_BUILTIN;
    }

    return TRV_CONF_OK;

// Reached only from inside the loop, so i still indexes the argument that was not accepted.
invalid:

    trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid session cache \"%V\"",
                       &value[i]);

    return (char *) TRV_CONF_ERROR;
}

static char *
trv_http_ssl_ocsp_cache(trv_conf_t *cf, trv_command_t *, void *conf)
{
    ssize_t size;
    trv_str_t *value, name;
    trv_http_ssl_srv_conf_t *sscf = (trv_http_ssl_srv_conf_t *) conf;

    if (sscf->ocsp_cache_zone != TRV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    // NULL is distinct from the unset marker, so the merge keeps it and a server can switch off a
    // cache configured at the http level. It also makes a second ssl_ocsp_cache at the same level
    // a duplicate.
    if (trv_strcmp(value[1].data, "off") == 0) {
        sscf->ocsp_cache_zone = NULL;
        return TRV_CONF_OK;
    }

    if (trv_http_ssl_parse_shared(&value[1], &name, &size) != TRV_OK) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid OCSP cache \"%V\"",
                           &value[1]);
        return (char *) TRV_CONF_ERROR;
    }

    // The same eight-page minimum as for the session cache, checked before the zone is requested.
    if (size < (ssize_t) (8 * trv_pagesize)) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "OCSP cache \"%V\" is too small",
                           &value[1]);
        return (char *) TRV_CONF_ERROR;
    }

    /* a different tag: a session cache's zone cannot serve here */
    sscf->ocsp_cache_zone = trv_shared_memory_add(cf, &name, (size_t) size,
                                                  &trv_http_ssl_module_ctx);
    if (sscf->ocsp_cache_zone == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    sscf->ocsp_cache_zone->init = trv_ssl_ocsp_cache_init;

    return TRV_CONF_OK;
}

static char *
trv_http_ssl_certificate_cache(trv_conf_t *cf, trv_command_t *, void *conf)
{
    time_t inactive, valid;
    trv_str_t *value, s;
    trv_int_t max;
    trv_uint_t i;
    trv_http_ssl_srv_conf_t *sscf = (trv_http_ssl_srv_conf_t *) conf;

    if (sscf->certificate_cache != TRV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    value = (trv_str_t *) cf->args->elts;

    // 0 stands for a missing max, which is unambiguous because the loop rejects max values of 0 or
    // less. The other two have usable defaults, so max=1000 alone gives a cache with inactive 10
    // and valid 60.
    max = 0;
    inactive = 10;
    valid = 60;

    for (i = 1; i < cf->args->nelts; i++) {

        if (trv_strncmp(value[i].data, "max=", 4) == 0) {

            // The 4 is the length of max=. A value of 0 is refused as invalid and does not mean an
            // unlimited cache.
            max = trv_atoi(value[i].data + 4, value[i].len - 4);
            if (max <= 0) {
                goto failed;
            }

            continue;
        }

        if (trv_strncmp(value[i].data, "inactive=", 9) == 0) {

            // s describes the rest of the argument without copying it. For inactive=20s it covers
            // the 3 bytes after the 9-byte prefix, 20s.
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

        // Accepted here only so that it does not count as an unknown parameter; the test after the
        // loop acts on it.
        if (trv_strcmp(value[i].data, "off") == 0) {
            continue;
        }

        goto failed;
    }

    // nelts includes the directive's name, so 2 means that off is the sole argument. Storing NULL
    // in place of the marker keeps the cache of the http level from being inherited.
    if (cf->args->nelts == 2 && trv_strcmp(value[1].data, "off") == 0) {
        sscf->certificate_cache = NULL;
        return TRV_CONF_OK;
    }

    if (max == 0) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, 0,
                           "\"ssl_certificate_cache\" must have "
                           "the \"max\" parameter");
        return (char *) TRV_CONF_ERROR;
    }

    // The call takes valid before inactive, the reverse of their declaration. Both are time_t, so
    // the compiler would not notice if they were swapped.
    sscf->certificate_cache =
        trv_ssl_cache_init(cf->pool, (trv_uint_t) max, valid, inactive);
    if (sscf->certificate_cache == NULL) {
        return (char *) TRV_CONF_ERROR;
    }

    return TRV_CONF_OK;

failed:

    trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"",
                       &value[i]);

    return (char *) TRV_CONF_ERROR;
}

static char *
trv_http_ssl_conf_command_check(trv_conf_t *, void *, void *)
{
    /* the library checks each command when the context applies it */
    return TRV_CONF_OK;
}

/* postconfiguration: every TLS listen address can present a certificate */

static trv_int_t
trv_http_ssl_server_can_answer(trv_conf_t *cf, trv_http_core_srv_conf_t *cscf)
{
    trv_http_ssl_srv_conf_t *sscf;

    sscf = (trv_http_ssl_srv_conf_t *) cscf->ctx->srv_conf[
        trv_http_ssl_module.ctx_index];

    // Either is enough: a certificate to present or the order to refuse. The record is already
    // merged, so a certificate inherited from the http level counts. The message gives the
    // position stored for the server block, not that of the listen directive it mentions.
    if (sscf->certificates || sscf->reject_handshake) {
        return TRV_OK;
    }

    trv_log_error(TRV_LOG_EMERG, cf->log, 0,
                  "no \"ssl_certificate\" is defined for "
                  "the \"listen ... ssl\" directive in %s:%ui",
                  cscf->file_name, cscf->line);

    return TRV_ERROR;
}

/* OCSP requests resolve responder names with the server's resolver */
static trv_int_t
trv_http_ssl_ocsp_resolvers(trv_conf_t *cf, trv_http_core_main_conf_t *cmcf)
{
    trv_uint_t s;
    trv_http_ssl_srv_conf_t *sscf;
    trv_http_core_loc_conf_t *clcf;
    trv_http_core_srv_conf_t **cscfp;

    cscfp = (trv_http_core_srv_conf_t **) cmcf->servers.elts;

    // Goes over the servers themselves and not over the listen addresses, so a server is covered
    // whichever address it is reached by.
    for (s = 0; s < cmcf->servers.nelts; s++) {

        sscf = (trv_http_ssl_srv_conf_t *)
                   cscfp[s]->ctx->srv_conf[trv_http_ssl_module.ctx_index];

        // The merge left this server without a context. stapling and ocsp can still be on here
        // through inheritance, and the calls below would have no context to work on.
        if (sscf->ssl.ctx == NULL) {
            continue;
        }

        // The resolver belongs to the core module's location record. The one taken from the
        // server's own ctx holds the server-level setting, not that of a location nested inside
        // it.
        clcf = (trv_http_core_loc_conf_t *)
                   cscfp[s]->ctx->loc_conf[trv_http_core_module.ctx_index];

        if (sscf->stapling &&
            trv_ssl_stapling_resolver(cf, &sscf->ssl, clcf->resolver,
                                      clcf->resolver_timeout) != TRV_OK) {
            return TRV_ERROR;
        }

        if (sscf->ocsp &&
            trv_ssl_ocsp_resolver(cf, &sscf->ssl, clcf->resolver,
                                  clcf->resolver_timeout) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    return TRV_OK;
}

// Runs on merged records, since whether a server has certificates is known only then. The
// resolvers come first, so the return for a configuration without ports does not skip them. After
// that each TLS address is judged by its default server, and the other servers are examined only
// if that one has no certificate.
static trv_int_t
trv_http_ssl_init(trv_conf_t *cf)
{
    trv_uint_t a, p, s;
    trv_http_conf_addr_t *addr;
    trv_http_conf_port_t *port;
    trv_http_ssl_srv_conf_t *sscf;
    trv_http_core_srv_conf_t **cscfp;
    trv_http_core_main_conf_t *cmcf;

    cmcf = (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
        cf, trv_http_core_module);

    if (trv_http_ssl_ocsp_resolvers(cf, cmcf) != TRV_OK) {
        return TRV_ERROR;
    }

    if (cmcf->ports == NULL) {
        return TRV_OK;
    }

    port = (trv_http_conf_port_t *) cmcf->ports->elts;

    for (p = 0; p < cmcf->ports->nelts; p++) {

        addr = (trv_http_conf_addr_t *) port[p].addrs.elts;

        for (a = 0; a < port[p].addrs.nelts; a++) {

            if (!addr[a].opt.ssl) {
                continue;
            }

            sscf = (trv_http_ssl_srv_conf_t *) addr[a]
                       .default_server->ctx
                       ->srv_conf[trv_http_ssl_module.ctx_index];

            // The default server handles clients whose name is missing or matches no server. With
            // a certificate there, the address can always present one, so the other servers on it
            // are not looked at.
            if (sscf->certificates) {
                continue;
            }

            // Certificates were ruled out just above, so this passes only when the default server
            // has ssl_reject_handshake on.
            if (trv_http_ssl_server_can_answer(cf, addr[a].default_server) !=
                TRV_OK) {
                return TRV_ERROR;
            }

            /*
             * The default server refuses handshakes: a name must select
             * another server, and each one of them must answer.
             */

            cscfp = (trv_http_core_srv_conf_t **) addr[a].servers.elts;

            // If the default server refuses handshakes, a second server has a certificate and a
            // third has neither, the loop fails on the third and the message points to its block.
            // Should the list contain the default server as well, it passes again through
            // reject_handshake.
            for (s = 0; s < addr[a].servers.nelts; s++) {
                if (trv_http_ssl_server_can_answer(cf, cscfp[s]) != TRV_OK) {
                    return TRV_ERROR;
                }
            }
        }
    }

    return TRV_OK;
}
