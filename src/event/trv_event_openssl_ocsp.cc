/*
 * Both uses share one request context: trv_ssl_ocsp_start makes it, the caller fills in
 * certificate, issuer, responder and handler, and trv_ssl_ocsp_request builds a GET, finds an
 * address and connects. Events then drive the write and read handlers, which run ctx->process over
 * status line, headers and body and go to the next address on a failure. The handler is called on
 * success and failure alike, learns which from trv_ssl_ocsp_verify, and must finish with
 * trv_ssl_ocsp_done. Stapling keeps its answers in a tree keyed by certificate pointer; client
 * checks walk the verified chain one certificate at a time while the handshake waits.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_openssl.h"

#include <limits>

/*
 * OCSP: a small HTTP/1.0 client that asks a responder for the status of one
 * certificate, the stapling of our own certificates' responses, and the
 * status checks of client certificates with their shared cache.
 */

static constexpr time_t trv_ssl_max_time = std::numeric_limits<time_t>::max();

/* no update is tried sooner than this after the previous attempt */
static constexpr time_t trv_ssl_stapling_retry = 300;
/* nor later than this after a success */
static constexpr time_t trv_ssl_stapling_max_refresh = 3600;

/* issuer name hash, issuer key hash, serial length, serial */
#define TRV_SSL_OCSP_SERIAL_MAX 20
// The key is 20 + 20 + 1 + 20 = 61 bytes for any certificate; a shorter serial leaves zeros at the
// end.
#define TRV_SSL_OCSP_KEY_LEN (20 + 20 + 1 + TRV_SSL_OCSP_SERIAL_MAX)

// One of our certificates with its stapled response. When the response comes from a file, host
// stays empty, and that keeps trv_ssl_stapling_update from replacing it. Tree nodes are cast to
// this type, so node has to stay the first member.
typedef struct {
    trv_rbtree_node_t node;

    // DER of the response sent to clients. It is replaced while the process runs, so it lies in
    // trv_alloc memory and not in a pool; trv_ssl_stapling_drop frees it.
    trv_str_t staple;

    trv_msec_t timeout;

    trv_resolver_t *resolver;
    trv_msec_t resolver_timeout;

    // Addresses found while the configuration was read. When a resolver is set, its answer
    // replaces them in the request context, not here.
    trv_addr_t *addrs;
    trv_uint_t naddrs;
    trv_str_t host;
    trv_str_t uri;
    in_port_t port;

    SSL_CTX *ssl_ctx;

    X509 *cert;
    // Carries a reference of its own, given back in trv_ssl_stapling_cleanup; cert and chain are
    // borrowed and are not freed there.
    X509 *issuer;
    STACK_OF(X509) * chain;

    u_char *name;

    // The response is sent as long as valid is not in the past; once refresh is in the past, the
    // next handshake starts an update. Both start at zero.
    time_t valid;
    time_t refresh;

    unsigned verify : 1;
    // Set from the start of an update until its handler ends, so that handshakes arriving in
    // between do not send a second request for the same certificate.
    unsigned loading : 1;
} trv_ssl_stapling_t;

// Settings of the client checks, attached to the SSL_CTX under trv_ssl_ocsp_index. An empty host
// means that the responder is read from each checked certificate.
typedef struct {
    trv_addr_t *addrs;
    trv_uint_t naddrs;

    trv_str_t host;
    trv_str_t uri;
    in_port_t port;

    // The chain walk tells just one value apart: 2 limits the check to the client's own
    // certificate.
    trv_uint_t depth;

    trv_shm_zone_t *shm_zone;

    trv_resolver_t *resolver;
    trv_msec_t resolver_timeout;
} trv_ssl_ocsp_conf_t;

// Lies in the shared zone and is used under the mutex of its slab pool. The tree finds an entry by
// key; the queue holds the same entries with the newest at the head, so the tail is the one to
// evict.
typedef struct {
    trv_rbtree_t rbtree;
    trv_rbtree_node_t sentinel;
    trv_queue_t expire_queue;
} trv_ssl_ocsp_cache_t;

// The key bytes follow the struct in the same slab allocation, so freeing the node frees both. The
// string node must stay first, because lookups cast it back to this type.
typedef struct {
    trv_str_node_t node;
    trv_queue_t queue;
    int status;
    time_t valid;
} trv_ssl_ocsp_cache_node_t;

// The check of one connection, allocated from the connection's pool.
struct trv_ssl_ocsp_s {
    // The verified chain with the client's certificate first. A reference is held on each
    // certificate until trv_ssl_ocsp_cleanup.
    STACK_OF(X509) * certs;
    // Index of the next certificate to check; its issuer is the one at ncert + 1.
    trv_uint_t ncert;

    // The verdict on the certificates, good until one proves otherwise. The status below tells
    // whether the check itself worked: TRV_AGAIN while pending, then TRV_OK or TRV_ERROR. A
    // revoked certificate thus ends with status TRV_OK and a bad cert_status.
    int cert_status;
    trv_int_t status;

    trv_ssl_ocsp_conf_t *conf;
    // The running request or NULL. It is cleared whenever the request is ended, so that
    // trv_ssl_ocsp_end and trv_ssl_ocsp_cleanup do not end it twice.
    trv_ssl_ocsp_ctx_t *ctx;
};

static trv_int_t trv_ssl_stapling_certificate(trv_conf_t *cf, trv_ssl_t *ssl,
                                              X509 *cert, trv_str_t *file,
                                              trv_str_t *responder,
                                              trv_uint_t verify);
static trv_int_t trv_ssl_stapling_file(trv_conf_t *cf, trv_ssl_t *ssl,
                                       trv_ssl_stapling_t *staple,
                                       trv_str_t *file);
static trv_int_t trv_ssl_stapling_issuer(trv_conf_t *cf, trv_ssl_t *ssl,
                                         trv_ssl_stapling_t *staple);
static trv_int_t trv_ssl_stapling_responder(trv_conf_t *cf, trv_ssl_t *ssl,
                                            trv_ssl_stapling_t *staple,
                                            trv_str_t *responder);
static int trv_ssl_certificate_status_callback(SSL *ssl_conn, void *data);
static void trv_ssl_stapling_update(trv_ssl_stapling_t *staple);
static void trv_ssl_stapling_ocsp_handler(trv_ssl_ocsp_ctx_t *ctx);
static void trv_ssl_stapling_cleanup(void *data);

static int trv_ssl_ocsp_verify_chain(X509_STORE_CTX *store_ctx, void *arg);
static STACK_OF(X509) * trv_ssl_ocsp_session_chain(trv_connection_t *c);
static void trv_ssl_ocsp_validate_next(trv_connection_t *c);
static void trv_ssl_ocsp_handler(trv_ssl_ocsp_ctx_t *ctx);
static trv_int_t trv_ssl_ocsp_responder(trv_connection_t *c,
                                        trv_ssl_ocsp_ctx_t *ctx);
static void trv_ssl_ocsp_end(trv_connection_t *c, trv_int_t status);
static trv_int_t trv_ssl_ocsp_cache_lookup(trv_ssl_ocsp_ctx_t *ctx);
static trv_int_t trv_ssl_ocsp_cache_store(trv_ssl_ocsp_ctx_t *ctx);
static trv_int_t trv_ssl_ocsp_create_key(trv_ssl_ocsp_ctx_t *ctx);

static void trv_ssl_ocsp_error(trv_ssl_ocsp_ctx_t *ctx);
static void trv_ssl_ocsp_next(trv_ssl_ocsp_ctx_t *ctx);
static void trv_ssl_ocsp_connect(trv_ssl_ocsp_ctx_t *ctx);
static void trv_ssl_ocsp_resolve_handler(trv_resolver_ctx_t *resolve);
static void trv_ssl_ocsp_write_handler(trv_event_t *wev);
static void trv_ssl_ocsp_read_handler(trv_event_t *rev);
static void trv_ssl_ocsp_dummy_handler(trv_event_t *ev);
static trv_int_t trv_ssl_ocsp_create_request(trv_ssl_ocsp_ctx_t *ctx);
static trv_int_t trv_ssl_ocsp_process_status_line(trv_ssl_ocsp_ctx_t *ctx);
static trv_int_t trv_ssl_ocsp_parse_status_line(trv_ssl_ocsp_ctx_t *ctx);
static trv_int_t trv_ssl_ocsp_process_headers(trv_ssl_ocsp_ctx_t *ctx);
static trv_int_t trv_ssl_ocsp_parse_header_line(trv_ssl_ocsp_ctx_t *ctx);
static trv_int_t trv_ssl_ocsp_process_body(trv_ssl_ocsp_ctx_t *ctx);
static u_char *trv_ssl_ocsp_log_error(trv_log_t *log, u_char *buf, size_t len);
static time_t trv_ssl_stapling_time(ASN1_GENERALIZEDTIME *asn1time);

/* "http://host[:port][/path]": the part after the scheme, parsed */
static trv_int_t
trv_ssl_ocsp_parse_responder(trv_pool_t *pool, trv_str_t *url, trv_url_t *u,
                             trv_uint_t resolve)
{
    // Callers look at u.err after a failure: text there is a reason to log, NULL means a failure
    // with nothing to say about the URL. Without the clearing it would hold garbage.
    trv_memzero(u, sizeof(trv_url_t));

    u->url.len = url->len - 7;
    u->url.data = url->data + 7;
    u->default_port = 80;
    u->uri_part = 1;
    // Configured URLs and those of our own certificates are resolved while the configuration is
    // read. For a URL in a client's certificate the caller passes 0 and the request's resolver
    // finds the address later.
    u->no_resolve = !resolve;

    if (u->url.len == 0 || *u->url.data == '/') {
        u->err = "no host";
        return TRV_ERROR;
    }

    return trv_parse_url(pool, u);
}

static bool
trv_ssl_ocsp_url_prefix(trv_str_t *url)
{
    return url->len > 7 &&
           trv_strncasecmp(url->data, (u_char *) "http://", 7) == 0;
}

/* stapling */

trv_int_t
trv_ssl_stapling(trv_conf_t *cf, trv_ssl_t *ssl, trv_str_t *file,
                 trv_str_t *responder, trv_uint_t verify)
{
    X509 **certs = (X509 **) ssl->certs.elts;

    // Each certificate gets an entry of its own, since an RSA and an ECDSA certificate on one
    // server can have different issuers and responders.
    for (trv_uint_t i = 0; i < ssl->certs.nelts; i++) {
        if (trv_ssl_stapling_certificate(cf, ssl, certs[i], file, responder,
                                         verify) != TRV_OK) {
            return TRV_ERROR;
        }
    }

    SSL_CTX_set_tlsext_status_cb(ssl->ctx, trv_ssl_certificate_status_callback);

    return TRV_OK;
}

// Registers an entry for cert and fills it either from the file, which wins over a responder, or
// by finding issuer and responder. TRV_DECLINED from those two steps means that this certificate
// cannot be stapled; it becomes TRV_OK so that the configuration still loads, and the entry stays
// in the tree with an empty host and does nothing.
static trv_int_t
trv_ssl_stapling_certificate(trv_conf_t *cf, trv_ssl_t *ssl, X509 *cert,
                             trv_str_t *file, trv_str_t *responder,
                             trv_uint_t verify)
{
    trv_int_t rc;
    trv_pool_cleanup_t *cln;
    trv_ssl_stapling_t *staple;

    staple = (trv_ssl_stapling_t *) trv_pcalloc(cf->pool,
                                                sizeof(trv_ssl_stapling_t));
    if (staple == NULL) {
        return TRV_ERROR;
    }

    // Registered before the steps that can fail. The cleanup copes with a half-filled entry
    // because the memory was zeroed.
    cln = trv_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        return TRV_ERROR;
    }

    cln->handler = trv_ssl_stapling_cleanup;
    cln->data = staple;

    // The address of the certificate is the key, as the status callback has nothing but the X509
    // pointer from SSL_get_certificate to search with.
    staple->node.key = (trv_rbtree_key_t) cert;
    trv_rbtree_insert(&ssl->staple_rbtree, &staple->node);

    // SSL_CTX_get0_chain_certs answers for the current certificate, so this one is selected first.
    // The chain it returns still belongs to the SSL_CTX.
    if (SSL_CTX_select_current_cert(ssl->ctx, cert) == 0) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_select_current_cert() failed");
        return TRV_ERROR;
    }

    if (SSL_CTX_get0_chain_certs(ssl->ctx, &staple->chain) == 0) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_get0_chain_certs() failed");
        return TRV_ERROR;
    }

    staple->timeout = 60000;
    staple->ssl_ctx = ssl->ctx;
    staple->cert = cert;
    // A one-bit field keeps the lowest bit alone, so a value such as 2 would be stored as 0
    // without this.
    staple->verify = verify ? 1 : 0;
    staple->name =
        (u_char *) X509_get_ex_data(cert, trv_ssl_certificate_name_index);
    // The warnings print the name with %s and need a string there.
    if (staple->name == NULL) {
        staple->name = (u_char *) "";
    }

    if (file->len) {
        return trv_ssl_stapling_file(cf, ssl, staple, file);
    }

    rc = trv_ssl_stapling_issuer(cf, ssl, staple);

    if (rc == TRV_DECLINED) {
        return TRV_OK;
    }

    if (rc != TRV_OK) {
        return rc;
    }

    rc = trv_ssl_stapling_responder(cf, ssl, staple, responder);

    if (rc == TRV_DECLINED) {
        return TRV_OK;
    }

    return rc;
}

// Parses the file and encodes the parsed response again, so a file that holds no OCSP response is
// refused while the configuration is read and not at a handshake.
static trv_int_t
trv_ssl_stapling_file(trv_conf_t *cf, trv_ssl_t *ssl,
                      trv_ssl_stapling_t *staple, trv_str_t *file)
{
    int len;
    BIO *bio;
    u_char *p, *buf;
    trv_str_t name;
    OCSP_RESPONSE *response;

    name = *file;

    if (trv_conf_full_name(cf->cycle, &name, 1) != TRV_OK) {
        return TRV_ERROR;
    }

    bio = trv_ssl_bio_new_file(name.data);
    if (bio == NULL) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0, "BIO_new_file(\"%s\") failed",
                      name.data);
        return TRV_ERROR;
    }

    response = d2i_OCSP_RESPONSE_bio(bio, NULL);
    if (response == NULL) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "d2i_OCSP_RESPONSE_bio(\"%s\") failed", name.data);
        BIO_free(bio);
        return TRV_ERROR;
    }

    // The call with NULL just measures. The second call writes and moves the pointer it is given,
    // hence the copy p, which leaves buf at the start.
    len = i2d_OCSP_RESPONSE(response, NULL);
    if (len <= 0) {
        goto failed;
    }

    buf = (u_char *) trv_alloc(len, ssl->log);
    if (buf == NULL) {
        goto failed;
    }

    p = buf;
    len = i2d_OCSP_RESPONSE(response, &p);
    if (len <= 0) {
        trv_free(buf);
        goto failed;
    }

    OCSP_RESPONSE_free(response);
    BIO_free(bio);

    staple->staple.data = buf;
    staple->staple.len = len;
    // With the largest time_t the status callback does not see this response expire.
    staple->valid = trv_ssl_max_time;

    return TRV_OK;

failed:

    trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                  "i2d_OCSP_RESPONSE(\"%s\") failed", name.data);

    OCSP_RESPONSE_free(response);
    BIO_free(bio);

    return TRV_ERROR;
}

// Looks for the issuer among the chain certificates first and then in the trusted store. A request
// cannot be made without it, because the certificate ID hashes the issuer's name and key.
static trv_int_t
trv_ssl_stapling_issuer(trv_conf_t *, trv_ssl_t *ssl,
                        trv_ssl_stapling_t *staple)
{
    int i, n, rc;
    X509 *issuer;
    X509_STORE *store;
    X509_STORE_CTX *store_ctx;

    n = sk_X509_num(staple->chain);

    // sk_X509_num gives -1 for a NULL stack, so a certificate without extra chain certificates
    // goes straight to the store.
    for (i = 0; i < n; i++) {
        issuer = sk_X509_value(staple->chain, i);
        if (X509_check_issued(issuer, staple->cert) == X509_V_OK) {
            // The chain keeps its own reference; this one matches the X509_free in the cleanup.
            // X509_STORE_CTX_get1_issuer below already returns a counted reference.
            X509_up_ref(issuer);
            staple->issuer = issuer;
            return TRV_OK;
        }
    }

    store = SSL_CTX_get_cert_store(ssl->ctx);
    if (store == NULL) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_get_cert_store() failed");
        return TRV_ERROR;
    }

    store_ctx = X509_STORE_CTX_new();
    if (store_ctx == NULL) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "X509_STORE_CTX_new() failed");
        return TRV_ERROR;
    }

    if (X509_STORE_CTX_init(store_ctx, store, NULL, NULL) == 0) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "X509_STORE_CTX_init() failed");
        X509_STORE_CTX_free(store_ctx);
        return TRV_ERROR;
    }

    // A positive result is a find, 0 means no issuer and -1 an error. The last two are kept apart:
    // without an issuer stapling is just ignored, while an error fails the configuration.
    rc = X509_STORE_CTX_get1_issuer(&issuer, store_ctx, staple->cert);

    if (rc == -1) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "X509_STORE_CTX_get1_issuer() failed");
        X509_STORE_CTX_free(store_ctx);
        return TRV_ERROR;
    }

    if (rc == 0) {
        trv_log_error(TRV_LOG_WARN, ssl->log, 0,
                      "\"ssl_stapling\" ignored, "
                      "issuer certificate not found for certificate \"%s\"",
                      staple->name);
        X509_STORE_CTX_free(store_ctx);
        return TRV_DECLINED;
    }

    X509_STORE_CTX_free(store_ctx);

    staple->issuer = issuer;

    return TRV_OK;
}

// Takes the configured responder or, failing that, the first OCSP URL in the certificate. An
// unusable URL gives a warning and TRV_DECLINED, so it does not stop the configuration; a failure
// without u.err gives TRV_ERROR.
static trv_int_t
trv_ssl_stapling_responder(trv_conf_t *cf, trv_ssl_t *ssl,
                           trv_ssl_stapling_t *staple, trv_str_t *responder)
{
    char *s;
    trv_str_t rsp;
    trv_url_t u;
    STACK_OF(OPENSSL_STRING) * aia;

    if (responder->len == 0) {

        aia = X509_get1_ocsp(staple->cert);
        if (aia == NULL) {
            trv_log_error(TRV_LOG_WARN, ssl->log, 0,
                          "\"ssl_stapling\" ignored, "
                          "no OCSP responder URL in the certificate \"%s\"",
                          staple->name);
            return TRV_DECLINED;
        }

        s = sk_OPENSSL_STRING_value(aia, 0);
        if (s == NULL) {
            trv_log_error(TRV_LOG_WARN, ssl->log, 0,
                          "\"ssl_stapling\" ignored, "
                          "no OCSP responder URL in the certificate \"%s\"",
                          staple->name);
            X509_email_free(aia);
            return TRV_DECLINED;
        }

        rsp.len = trv_strlen(s);
        rsp.data = (u_char *) trv_pnalloc(cf->pool, rsp.len);
        if (rsp.data == NULL) {
            X509_email_free(aia);
            return TRV_ERROR;
        }

        // The list is freed on the next line, while the host and URI parsed from the string stay
        // in the entry, so the text is moved to the configuration pool.
        trv_memcpy(rsp.data, s, rsp.len);
        X509_email_free(aia);

        responder = &rsp;
    }

    if (!trv_ssl_ocsp_url_prefix(responder)) {
        trv_log_error(TRV_LOG_WARN, ssl->log, 0,
                      "\"ssl_stapling\" ignored, "
                      "invalid URL prefix in OCSP responder \"%V\" "
                      "in the certificate \"%s\"",
                      responder, staple->name);
        return TRV_DECLINED;
    }

    if (trv_ssl_ocsp_parse_responder(cf->pool, responder, &u, 1) != TRV_OK) {
        if (u.err) {
            trv_log_error(TRV_LOG_WARN, ssl->log, 0,
                          "\"ssl_stapling\" ignored, "
                          "%s in OCSP responder \"%V\" "
                          "in the certificate \"%s\"",
                          u.err, responder, staple->name);
            return TRV_DECLINED;
        }

        return TRV_ERROR;
    }

    staple->addrs = u.addrs;
    staple->naddrs = u.naddrs;
    staple->host = u.host;
    staple->uri = u.uri;
    staple->port = u.port;

    // The request builder looks at the last character of the URI, so an empty one must not get
    // there.
    if (staple->uri.len == 0) {
        trv_str_set(&staple->uri, "/");
    }

    return TRV_OK;
}

// Goes after trv_ssl_stapling, which builds the tree, and gives the resolver to every entry in it.
// Entries fed from a file get it too and do not use it.
trv_int_t
trv_ssl_stapling_resolver(trv_conf_t *, trv_ssl_t *ssl,
                          trv_resolver_t *resolver, trv_msec_t resolver_timeout)
{
    trv_rbtree_t *tree = &ssl->staple_rbtree;
    trv_rbtree_node_t *node;

    // An empty tree has just its sentinel and no smallest node to start from.
    if (tree->root == tree->sentinel) {
        return TRV_OK;
    }

    for (node = trv_rbtree_min(tree->root, tree->sentinel); node;
         node = trv_rbtree_next(tree, node)) {
        trv_ssl_stapling_t *staple = (trv_ssl_stapling_t *) node;

        staple->resolver = resolver;
        staple->resolver_timeout = resolver_timeout;
    }

    return TRV_OK;
}

static trv_ssl_stapling_t *
trv_ssl_stapling_lookup(trv_ssl_t *ssl, X509 *cert)
{
    trv_rbtree_key_t key = (trv_rbtree_key_t) cert;
    trv_rbtree_node_t *node = ssl->staple_rbtree.root;
    trv_rbtree_node_t *sentinel = ssl->staple_rbtree.sentinel;

    while (node != sentinel) {
        if (key < node->key) {
            node = node->left;
            continue;
        }

        if (key > node->key) {
            node = node->right;
            continue;
        }

        return (trv_ssl_stapling_t *) node;
    }

    return NULL;
}

// Called by OpenSSL when a client asks for a stapled response. It sends what is stored and does
// not wait for a responder; the update started at the end serves later handshakes. With no
// response loaded from a file, the first client therefore gets none.
static int
trv_ssl_certificate_status_callback(SSL *ssl_conn, void *)
{
    int rc;
    X509 *cert;
    u_char *p;
    SSL_CTX *ssl_ctx;
    trv_ssl_t *ssl;
    trv_connection_t *c;
    trv_ssl_stapling_t *staple;

    c = (trv_connection_t *) SSL_get_ex_data(ssl_conn,
                                             trv_ssl_connection_index);

    rc = SSL_TLSEXT_ERR_NOACK;

    cert = SSL_get_certificate(ssl_conn);
    if (cert == NULL) {
        return rc;
    }

    ssl_ctx = SSL_get_SSL_CTX(ssl_conn);
    ssl = (trv_ssl_t *) SSL_CTX_get_ex_data(ssl_ctx, trv_ssl_index);
    if (ssl == NULL) {
        return rc;
    }

    staple = trv_ssl_stapling_lookup(ssl, cert);
    if (staple == NULL) {
        return rc;
    }

    if (staple->staple.len && staple->valid >= trv_time()) {

        // OpenSSL takes over the buffer and frees it with its own allocator, so it gets a copy and
        // the stored response stays ours.
        p = (u_char *) OPENSSL_malloc(staple->staple.len);
        if (p == NULL) {
            trv_ssl_error(TRV_LOG_ALERT, c ? c->log : trv_cycle->log, 0,
                          "OPENSSL_malloc() failed");
            return SSL_TLSEXT_ERR_NOACK;
        }

        trv_memcpy(p, staple->staple.data, staple->staple.len);

        SSL_set_tlsext_status_ocsp_resp(ssl_conn, p, staple->staple.len);

        rc = SSL_TLSEXT_ERR_OK;
    }

    // Also reached when there was nothing to send, which is how the first response comes to be
    // fetched.
    trv_ssl_stapling_update(staple);

    return rc;
}

// Starts a request if one is due. An entry without a host has no responder to ask, a loading one
// is already asking, and refresh holds back the rest. As refresh begins at zero, the first
// handshake gets through.
static void
trv_ssl_stapling_update(trv_ssl_stapling_t *staple)
{
    trv_ssl_ocsp_ctx_t *ctx;

    if (staple->host.len == 0 || staple->loading ||
        staple->refresh >= trv_time()) {
        return;
    }

    staple->loading = 1;

    // The request outlives the handshake that set it off, so it logs to the log of the cycle and
    // not to that of the connection.
    ctx = trv_ssl_ocsp_start(trv_cycle->log);
    if (ctx == NULL) {
        staple->loading = 0;
        staple->refresh = trv_time() + trv_ssl_stapling_retry;
        return;
    }

    ctx->ssl_ctx = staple->ssl_ctx;
    ctx->cert = staple->cert;
    ctx->issuer = staple->issuer;
    ctx->chain = staple->chain;
    ctx->name = staple->name;
    // OCSP_TRUSTOTHER accepts a signer found in our own chain without verifying it further.
    // OCSP_NOVERIFY leaves out the verification of the signer's certificate, but the signature on
    // the response is still checked.
    ctx->flags = staple->verify ? OCSP_TRUSTOTHER : OCSP_NOVERIFY;

    ctx->addrs = staple->addrs;
    ctx->naddrs = staple->naddrs;
    ctx->host = staple->host;
    ctx->uri = staple->uri;
    ctx->port = staple->port;
    ctx->timeout = staple->timeout;

    ctx->resolver = staple->resolver;
    ctx->resolver_timeout = staple->resolver_timeout;

    ctx->handler = trv_ssl_stapling_ocsp_handler;
    ctx->data = staple;

    // A failure can call the handler before this returns, and the handler destroys ctx, so ctx is
    // not touched afterwards.
    trv_ssl_ocsp_request(ctx);
}

// Leaves a length of 0, which the status callback takes as nothing to send, and a NULL pointer, so
// dropping twice does no harm.
static void
trv_ssl_stapling_drop(trv_ssl_stapling_t *staple)
{
    if (staple->staple.data) {
        trv_free(staple->staple.data);
    }

    staple->staple.data = NULL;
    staple->staple.len = 0;
}

// Ends an update. After a failure the old response stays in use until its own valid time, a status
// other than good removes it at once, and a good one replaces it. Each path clears loading and
// moves refresh ahead; without the first the entry would not be updated again, without the second
// a failing responder would be asked at every handshake.
static void
trv_ssl_stapling_ocsp_handler(trv_ssl_ocsp_ctx_t *ctx)
{
    time_t now;
    trv_str_t response;
    trv_ssl_stapling_t *staple = (trv_ssl_stapling_t *) ctx->data;

    now = trv_time();

    if (trv_ssl_ocsp_verify(ctx) != TRV_OK) {
        goto error;
    }

    if (ctx->status != V_OCSP_CERTSTATUS_GOOD) {
        /*
         * A revoked or unknown certificate must not keep being vouched for
         * by an older good response.
         */
        trv_log_error(TRV_LOG_ERR, ctx->log, 0,
                      "certificate status \"%s\" in the OCSP response",
                      OCSP_cert_status_str(ctx->status));
        trv_ssl_stapling_drop(staple);
        goto error;
    }

    // The parser has moved pos past the headers and trv_ssl_ocsp_verify leaves it there, so these
    // bytes are the DER body alone.
    response.len = ctx->response->last - ctx->response->pos;
    response.data = (u_char *) trv_alloc(response.len, ctx->log);
    if (response.data == NULL) {
        goto error;
    }

    trv_memcpy(response.data, ctx->response->pos, response.len);

    // The old response goes only when the new copy exists, so a failed allocation leaves something
    // to send.
    trv_ssl_stapling_drop(staple);
    staple->staple = response;

    /* a response without nextUpdate lives one refresh interval, not for ever */
    staple->valid = ctx->valid == trv_ssl_max_time
                        ? now + trv_ssl_stapling_max_refresh
                        : ctx->valid;

    // Sets refresh to 300 seconds before valid, but no less than 300 and no more than 3600 seconds
    // from now. A nextUpdate 2000 seconds ahead gives now + 1700, one 100 seconds ahead gives now
    // + 300, and one a day ahead gives now + 3600. Without nextUpdate ctx->valid is the largest
    // time_t and the upper limit applies.
    if (ctx->valid - trv_ssl_stapling_retry < now) {
        staple->refresh = now + trv_ssl_stapling_retry;

    } else if (ctx->valid - trv_ssl_stapling_retry >
               now + trv_ssl_stapling_max_refresh) {
        staple->refresh = now + trv_ssl_stapling_max_refresh;

    } else {
        staple->refresh = ctx->valid - trv_ssl_stapling_retry;
    }

    staple->loading = 0;
    // Comes last, because ctx, its log and its response buffer all lie in the pool destroyed here.
    trv_ssl_ocsp_done(ctx);
    return;

error:

    staple->refresh = now + trv_ssl_stapling_retry;
    staple->loading = 0;
    trv_ssl_ocsp_done(ctx);
}

// Runs with the configuration pool's cleanup. The issuer is still NULL for an entry fed from a
// file or given up before one was found.
static void
trv_ssl_stapling_cleanup(void *data)
{
    trv_ssl_stapling_t *staple = (trv_ssl_stapling_t *) data;

    if (staple->issuer) {
        X509_free(staple->issuer);
    }

    trv_ssl_stapling_drop(staple);
}

// Converts by printing the time as text and parsing that as an HTTP date. OpenSSL prints "Jan  2
// 03:04:05 2030 GMT", which with a day name in front has the form of an asctime date. A failure
// shows as TRV_ERROR, so the caller must compare before using the result as a time.
static time_t
trv_ssl_stapling_time(ASN1_GENERALIZEDTIME *asn1time)
{
    BIO *bio;
    char *value;
    size_t len;
    time_t time;

    bio = BIO_new(BIO_s_mem());
    if (bio == NULL) {
        return TRV_ERROR;
    }

    /* an HTTP date wants a day name; any one will do */
    BIO_write(bio, "Tue ", sizeof("Tue ") - 1);
    ASN1_GENERALIZEDTIME_print(bio, asn1time);
    len = BIO_get_mem_data(bio, &value);

    time = trv_parse_http_time((u_char *) value, len);

    BIO_free(bio);

    return time;
}

/* client-certificate checks: configuration */

trv_int_t
trv_ssl_ocsp(trv_conf_t *cf, trv_ssl_t *ssl, trv_str_t *responder,
             trv_uint_t depth, trv_shm_zone_t *shm_zone)
{
    trv_url_t u;
    trv_ssl_ocsp_conf_t *ocf;

    ocf = (trv_ssl_ocsp_conf_t *) trv_pcalloc(cf->pool,
                                              sizeof(trv_ssl_ocsp_conf_t));
    if (ocf == NULL) {
        return TRV_ERROR;
    }

    ocf->depth = depth;
    ocf->shm_zone = shm_zone;

    // Unlike with stapling, a bad URL here stops the configuration. With no responder given host
    // stays empty, and trv_ssl_ocsp_responder then reads the URL from the certificate being
    // checked.
    if (responder->len) {

        if (!trv_ssl_ocsp_url_prefix(responder)) {
            trv_log_error(TRV_LOG_EMERG, ssl->log, 0,
                          "invalid URL prefix in OCSP responder \"%V\" "
                          "in \"ssl_ocsp_responder\"",
                          responder);
            return TRV_ERROR;
        }

        if (trv_ssl_ocsp_parse_responder(cf->pool, responder, &u, 1) !=
            TRV_OK) {
            if (u.err) {
                trv_log_error(TRV_LOG_EMERG, ssl->log, 0,
                              "%s in OCSP responder \"%V\" "
                              "in \"ssl_ocsp_responder\"",
                              u.err, responder);
            }

            return TRV_ERROR;
        }

        ocf->addrs = u.addrs;
        ocf->naddrs = u.naddrs;
        ocf->host = u.host;
        ocf->uri = u.uri;
        ocf->port = u.port;

        if (ocf->uri.len == 0) {
            trv_str_set(&ocf->uri, "/");
        }
    }

    if (SSL_CTX_set_ex_data(ssl->ctx, trv_ssl_ocsp_index, ocf) == 0) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set_ex_data() failed");
        return TRV_ERROR;
    }

    // The callback takes the place of the library's own verification, so it has to call
    // X509_verify_cert itself.
    SSL_CTX_set_cert_verify_callback(ssl->ctx, trv_ssl_ocsp_verify_chain, NULL);

    return TRV_OK;
}

/*
 * A resumed session brings back the client's certificate, but not the
 * certificates it was verified with, and a session restored from the shared
 * cache or from a ticket has not even those the client sent.  So the
 * intermediate certificates of a verified chain go with the session, as the
 * DER of each one after the other in its ticket application data, which the
 * library keeps in cached sessions and in tickets alike: with them the chain
 * is built again when the session is resumed.
 */
static int
trv_ssl_ocsp_verify_chain(X509_STORE_CTX *store_ctx, void *)
{
    int rc, n, i, len, size;
    SSL *ssl_conn;
    u_char *buf, *p;
    SSL_SESSION *sess;
    STACK_OF(X509) * chain;

    rc = X509_verify_cert(store_ctx);

    // A verify callback can let a failed chain pass, with rc 1 and the error still set. Such a
    // chain is not stored, and the result is handed on as it is.
    if (rc <= 0 || X509_STORE_CTX_get_error(store_ctx) != X509_V_OK) {
        return rc;
    }

    ssl_conn = (SSL *) X509_STORE_CTX_get_ex_data(
        store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx());
    if (ssl_conn == NULL) {
        return rc;
    }

    sess = SSL_get_session(ssl_conn);
    chain = X509_STORE_CTX_get0_chain(store_ctx);

    if (sess == NULL || chain == NULL) {
        return rc;
    }

    /* neither the client's own certificate nor the trusted one on top */

    n = sk_X509_num(chain);
    len = 0;

    // For a client certificate, two intermediates and a root, n is 4 and the loop takes indexes 1
    // and 2. With n of 1 or 2 it takes none and len stays 0.
    for (i = 1; i < n - 1; i++) {
        size = i2d_X509(sk_X509_value(chain, i), NULL);
        if (size <= 0) {
            goto failed;
        }

        len += size;
    }

    // Without intermediates the data is set to empty, so nothing from before remains on the
    // session.
    if (len == 0) {
        (void) SSL_SESSION_set1_ticket_appdata(sess, NULL, 0);
        return rc;
    }

    buf = (u_char *) OPENSSL_malloc(len);
    if (buf == NULL) {
        goto failed;
    }

    p = buf;

    for (i = 1; i < n - 1; i++) {
        (void) i2d_X509(sk_X509_value(chain, i), &p);
    }

    // The session keeps a copy, so the buffer is freed whatever the result. The value 1 for
    // success is also what this callback returns for a verified chain.
    rc = SSL_SESSION_set1_ticket_appdata(sess, buf, len);

    OPENSSL_free(buf);

    if (rc == 1) {
        return rc;
    }

failed:

    /* no session is made that could not be checked again */
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_OUT_OF_MEM);
    return 0;
}

/* the certificates to build a resumed session's chain from */
static STACK_OF(X509) * trv_ssl_ocsp_session_chain(trv_connection_t *c)
{
    size_t len;
    X509 *cert;
    SSL_SESSION *sess;
    const u_char *p, *end;
    STACK_OF(X509) * chain;
    void *data;

    sess = SSL_get_session(c->ssl->connection);

    data = NULL;
    len = 0;

    if (sess) {
        (void) SSL_SESSION_get0_ticket_appdata(sess, &data, &len);
    }

    if (len == 0) {
        /* a session made without them: what the client sent, if known */

        chain = SSL_get_peer_cert_chain(c->ssl->connection);
        if (chain == NULL) {
            // An empty stack is enough when a trusted certificate issued the client's directly.
            // NULL is kept to mean an error.
            chain = sk_X509_new_null();

        } else {
            // The library only lends its chain. With references taken, the caller can release
            // either kind of result with sk_X509_pop_free.
            chain = X509_chain_up_ref(chain);
        }

        if (chain == NULL) {
            trv_ssl_error(TRV_LOG_ERR, c->log, 0, "X509_chain_up_ref() failed");
        }

        return chain;
    }

    chain = sk_X509_new_null();
    if (chain == NULL) {
        trv_ssl_error(TRV_LOG_ERR, c->log, 0, "sk_X509_new_null() failed");
        return NULL;
    }

    p = (const u_char *) data;
    end = p + len;

    while (p < end) {
        // d2i_X509 moves p past the certificate it has read, so the stored data needs no lengths
        // between certificates and the loop ends when p reaches end.
        cert = d2i_X509(NULL, &p, (long) (end - p));
        if (cert == NULL) {
            trv_ssl_error(TRV_LOG_ERR, c->log, 0,
                          "d2i_X509() failed on the certificates "
                          "of a resumed session");
            sk_X509_pop_free(chain, X509_free);
            return NULL;
        }

        if (sk_X509_push(chain, cert) == 0) {
            trv_ssl_error(TRV_LOG_ERR, c->log, 0, "sk_X509_push() failed");
            // A failed push has not taken the certificate, so it is freed apart from the stack.
            X509_free(cert);
            sk_X509_pop_free(chain, X509_free);
            return NULL;
        }
    }

    return chain;
}

// Goes after trv_ssl_ocsp on the same SSL_CTX. Where no checks are configured there is nothing to
// set, and the call succeeds.
trv_int_t
trv_ssl_ocsp_resolver(trv_conf_t *, trv_ssl_t *ssl, trv_resolver_t *resolver,
                      trv_msec_t resolver_timeout)
{
    trv_ssl_ocsp_conf_t *ocf;

    ocf = (trv_ssl_ocsp_conf_t *) SSL_CTX_get_ex_data(ssl->ctx,
                                                      trv_ssl_ocsp_index);
    if (ocf) {
        ocf->resolver = resolver;
        ocf->resolver_timeout = resolver_timeout;
    }

    return TRV_OK;
}

// Adopts a cache if there is one: data is the cache of a previous configuration, whose entries
// carry on, and shm.exists means that the memory is already laid out and found through
// shpool->data. Only a fresh zone gets a new tree and queue.
trv_int_t
trv_ssl_ocsp_cache_init(trv_shm_zone_t *shm_zone, void *data)
{
    size_t len;
    trv_slab_pool_t *shpool;
    trv_ssl_ocsp_cache_t *cache;

    if (data) {
        shm_zone->data = data;
        return TRV_OK;
    }

    shpool = (trv_slab_pool_t *) shm_zone->shm.addr;

    if (shm_zone->shm.exists) {
        shm_zone->data = shpool->data;
        return TRV_OK;
    }

    cache = (trv_ssl_ocsp_cache_t *) trv_slab_alloc(
        shpool, sizeof(trv_ssl_ocsp_cache_t));
    if (cache == NULL) {
        return TRV_ERROR;
    }

    shpool->data = cache;
    shm_zone->data = cache;

    trv_rbtree_init(&cache->rbtree, &cache->sentinel,
                    trv_str_rbtree_insert_value);

    trv_queue_init(&cache->expire_queue);

    // sizeof counts the closing zero of the literal, which is the byte that %Z writes.
    len = sizeof(" in OCSP cache \"\"") + shm_zone->shm.name.len;

    shpool->log_ctx = (u_char *) trv_slab_alloc(shpool, len);
    if (shpool->log_ctx == NULL) {
        return TRV_ERROR;
    }

    trv_sprintf(shpool->log_ctx, " in OCSP cache \"%V\"%Z",
                &shm_zone->shm.name);

    // A full zone is an ordinary event here: trv_ssl_ocsp_cache_store evicts an entry and tries
    // again, and writes its own message if that fails too.
    shpool->log_nomem = 0;

    return TRV_OK;
}

/* client-certificate checks: per connection */

trv_int_t
trv_ssl_ocsp_validate(trv_connection_t *c)
{
    // Starts the checks of the client's chain. TRV_AGAIN means that an answer is outstanding and
    // c->ssl->handler will be called when the check ends. TRV_OK means only that there is nothing
    // to wait for: a revoked certificate or a failed check is reported by trv_ssl_ocsp_get_status.
    X509 *cert;
    SSL_CTX *ssl_ctx;
    trv_int_t rc;
    X509_STORE *store;
    X509_STORE_CTX *store_ctx;
    STACK_OF(X509) * chain;
    trv_ssl_ocsp_t *ocsp;
    trv_ssl_ocsp_conf_t *ocf;

    // An event came while the check is running. Both directions are armed again and the caller
    // goes on waiting; a second check is not started.
    if (c->ssl->in_ocsp) {
        if (trv_handle_read_event(c->read, 0) != TRV_OK) {
            return TRV_ERROR;
        }

        if (trv_handle_write_event(c->write, 0) != TRV_OK) {
            return TRV_ERROR;
        }

        return TRV_AGAIN;
    }

    ssl_ctx = SSL_get_SSL_CTX(c->ssl->connection);

    ocf = (trv_ssl_ocsp_conf_t *) SSL_CTX_get_ex_data(ssl_ctx,
                                                      trv_ssl_ocsp_index);
    if (ocf == NULL) {
        return TRV_OK;
    }

    // Without a verified chain there is nothing to ask a responder about. c->ssl->ocsp stays NULL,
    // so trv_ssl_ocsp_get_status says nothing against the client; the verification result is a
    // matter of its own.
    if (SSL_get_verify_result(c->ssl->connection) != X509_V_OK) {
        return TRV_OK;
    }

    // This returns a counted reference, which is why each exit from here on frees cert.
    cert = SSL_get_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return TRV_OK;
    }

    ocsp = (trv_ssl_ocsp_t *) trv_pcalloc(c->pool, sizeof(trv_ssl_ocsp_t));
    if (ocsp == NULL) {
        X509_free(cert);
        return TRV_ERROR;
    }

    c->ssl->ocsp = ocsp;

    ocsp->status = TRV_AGAIN;
    ocsp->cert_status = V_OCSP_CERTSTATUS_GOOD;
    ocsp->conf = ocf;

    ocsp->certs = SSL_get0_verified_chain(c->ssl->connection);

    // The chain is only lent by the library, while the requests use its certificates across
    // events, so ocsp takes references that last until the cleanup.
    if (ocsp->certs) {
        ocsp->certs = X509_chain_up_ref(ocsp->certs);
        if (ocsp->certs == NULL) {
            X509_free(cert);
            return TRV_ERROR;
        }
    }

    if (ocsp->certs == NULL) {
        /* a resumed session: the library kept no chain, so build it */

        store = SSL_CTX_get_cert_store(ssl_ctx);
        if (store == NULL) {
            trv_ssl_error(TRV_LOG_ERR, c->log, 0,
                          "SSL_CTX_get_cert_store() failed");
            X509_free(cert);
            return TRV_ERROR;
        }

        store_ctx = X509_STORE_CTX_new();
        if (store_ctx == NULL) {
            trv_ssl_error(TRV_LOG_ERR, c->log, 0,
                          "X509_STORE_CTX_new() failed");
            X509_free(cert);
            return TRV_ERROR;
        }

        chain = trv_ssl_ocsp_session_chain(c);
        if (chain == NULL) {
            X509_STORE_CTX_free(store_ctx);
            X509_free(cert);
            return TRV_ERROR;
        }

        // The certificates from the session are passed as untrusted ones: they help to build the
        // chain, but it still has to end at a certificate trusted in the store.
        if (X509_STORE_CTX_init(store_ctx, store, cert, chain) == 0) {
            trv_ssl_error(TRV_LOG_ERR, c->log, 0,
                          "X509_STORE_CTX_init() failed");
            sk_X509_pop_free(chain, X509_free);
            X509_STORE_CTX_free(store_ctx);
            X509_free(cert);
            return TRV_ERROR;
        }

        rc = X509_verify_cert(store_ctx);
        if (rc <= 0) {
            trv_ssl_error(TRV_LOG_ERR, c->log, 0, "X509_verify_cert() failed");
            sk_X509_pop_free(chain, X509_free);
            X509_STORE_CTX_free(store_ctx);
            X509_free(cert);
            return TRV_ERROR;
        }

        // The chain comes with references of its own, so the store context and the session's
        // certificates can be freed right after.
        ocsp->certs = X509_STORE_CTX_get1_chain(store_ctx);
        if (ocsp->certs == NULL) {
            trv_ssl_error(TRV_LOG_ERR, c->log, 0,
                          "X509_STORE_CTX_get1_chain() failed");
            sk_X509_pop_free(chain, X509_free);
            X509_STORE_CTX_free(store_ctx);
            X509_free(cert);
            return TRV_ERROR;
        }

        X509_STORE_CTX_free(store_ctx);
        sk_X509_pop_free(chain, X509_free);
    }

    X509_free(cert);

    trv_ssl_ocsp_validate_next(c);

    // The check may have ended inside the call above, through cached answers or an early failure.
    // in_ocsp was still 0 then, so trv_ssl_ocsp_end did not call the handler, and the caller
    // simply continues. The flag is set only when an answer is really awaited.
    if (ocsp->status == TRV_AGAIN) {
        c->ssl->in_ocsp = 1;
        return TRV_AGAIN;
    }

    return TRV_OK;
}

// Checks certificates from ocsp->ncert onward. A good answer from the cache moves the loop along;
// a request leaves the function, and trv_ssl_ocsp_handler calls it again if the answer is good.
// The walk ends in trv_ssl_ocsp_end, at the top of the chain, at the first certificate that is not
// good or on an error.
static void
trv_ssl_ocsp_validate_next(trv_connection_t *c)
{
    trv_int_t rc;
    trv_uint_t n;
    trv_ssl_ocsp_t *ocsp = c->ssl->ocsp;
    trv_ssl_ocsp_ctx_t *ctx;
    trv_ssl_ocsp_conf_t *ocf = ocsp->conf;

    for (;;) {
        n = sk_X509_num(ocsp->certs);

        // The last certificate has no issuer in the chain and is not checked. With client,
        // intermediate and root, n is 3: indexes 0 and 1 are checked and the walk ends at ncert 2.
        // Depth 2 ends it at ncert 1, right after the client's certificate.
        if (ocsp->ncert + 1 >= n || (ocf->depth == 2 && ocsp->ncert == 1)) {
            trv_ssl_ocsp_end(c, TRV_OK);
            return;
        }

        ctx = trv_ssl_ocsp_start(c->log);
        if (ctx == NULL) {
            goto failed;
        }

        ocsp->ctx = ctx;

        ctx->ssl_ctx = SSL_get_SSL_CTX(c->ssl->connection);
        ctx->cert = sk_X509_value(ocsp->certs, ocsp->ncert);
        ctx->issuer = sk_X509_value(ocsp->certs, ocsp->ncert + 1);
        // The flags stay 0, unlike with stapling, so the signer of the response is verified in
        // full against the store of this SSL_CTX.
        ctx->chain = ocsp->certs;

        ctx->resolver = ocf->resolver;
        ctx->resolver_timeout = ocf->resolver_timeout;

        ctx->handler = trv_ssl_ocsp_handler;
        ctx->data = c;

        ctx->shm_zone = ocf->shm_zone;

        if (trv_ssl_ocsp_responder(c, ctx) != TRV_OK) {
            goto failed;
        }

        // Moved on before the request starts, because its handler comes back to this function for
        // the next certificate.
        ocsp->ncert++;

        if (ctx->shm_zone == NULL) {
            // The handler may have ended ctx by the time this returns, so nothing here touches it
            // again.
            trv_ssl_ocsp_request(ctx);
            return;
        }

        if (trv_ssl_ocsp_create_key(ctx) != TRV_OK) {
            goto failed;
        }

        rc = trv_ssl_ocsp_cache_lookup(ctx);

        if (rc == TRV_DECLINED) {
            trv_ssl_ocsp_request(ctx);
            return;
        }

        // ocsp->ctx is still set, so trv_ssl_ocsp_end releases the request. The certificates
        // further up are not asked about any more.
        if (ctx->status != V_OCSP_CERTSTATUS_GOOD) {
            ocsp->cert_status = ctx->status;
            trv_ssl_ocsp_end(c, TRV_OK);
            return;
        }

        ocsp->ctx = NULL;
        trv_ssl_ocsp_done(ctx);
    }

failed:

    trv_ssl_ocsp_end(c, TRV_ERROR);
}

/* the check ended; a waiting handshake resumes */
static void
trv_ssl_ocsp_end(trv_connection_t *c, trv_int_t status)
{
    trv_ssl_ocsp_t *ocsp = c->ssl->ocsp;

    if (ocsp->ctx) {
        trv_ssl_ocsp_done(ocsp->ctx);
        ocsp->ctx = NULL;
    }

    ocsp->status = status;

    // The flag is cleared first, or trv_ssl_ocsp_validate would go on waiting if called again. The
    // handler comes last, as it may close the connection and ocsp with it.
    if (c->ssl->in_ocsp) {
        c->ssl->in_ocsp = 0;
        c->ssl->handshaked = 1;
        c->ssl->handler(c);
    }
}

// Says where to ask: the configured responder for all certificates alike, or the first OCSP URL in
// the certificate being checked. A missing or bad URL fails the check here, while for stapling it
// is a warning.
static trv_int_t
trv_ssl_ocsp_responder(trv_connection_t *c, trv_ssl_ocsp_ctx_t *ctx)
{
    char *s;
    trv_str_t responder;
    trv_url_t u;
    STACK_OF(OPENSSL_STRING) * aia;
    trv_ssl_ocsp_conf_t *ocf = c->ssl->ocsp->conf;

    if (ocf->host.len) {
        ctx->addrs = ocf->addrs;
        ctx->naddrs = ocf->naddrs;
        ctx->host = ocf->host;
        ctx->uri = ocf->uri;
        ctx->port = ocf->port;
        return TRV_OK;
    }

    aia = X509_get1_ocsp(ctx->cert);
    if (aia == NULL) {
        trv_log_error(TRV_LOG_ERR, c->log, 0,
                      "no OCSP responder URL in certificate");
        return TRV_ERROR;
    }

    s = sk_OPENSSL_STRING_value(aia, 0);
    if (s == NULL) {
        trv_log_error(TRV_LOG_ERR, c->log, 0,
                      "no OCSP responder URL in certificate");
        X509_email_free(aia);
        return TRV_ERROR;
    }

    responder.len = trv_strlen(s);
    // Taken from the pool of the request, so the text lasts as long as ctx, which keeps the host
    // and URI parsed from it.
    responder.data = (u_char *) trv_pnalloc(ctx->pool, responder.len);
    if (responder.data == NULL) {
        X509_email_free(aia);
        return TRV_ERROR;
    }

    trv_memcpy(responder.data, s, responder.len);
    X509_email_free(aia);

    if (!trv_ssl_ocsp_url_prefix(&responder)) {
        trv_log_error(TRV_LOG_ERR, c->log, 0,
                      "invalid URL prefix in OCSP responder \"%V\" "
                      "in certificate",
                      &responder);
        return TRV_ERROR;
    }

    if (trv_ssl_ocsp_parse_responder(ctx->pool, &responder, &u, 0) != TRV_OK) {
        if (u.err) {
            trv_log_error(TRV_LOG_ERR, c->log, 0,
                          "%s in OCSP responder \"%V\" in certificate", u.err,
                          &responder);
        }

        return TRV_ERROR;
    }

    if (u.host.len == 0) {
        trv_log_error(TRV_LOG_ERR, c->log, 0,
                      "empty host in OCSP responder in certificate");
        return TRV_ERROR;
    }

    ctx->addrs = u.addrs;
    ctx->naddrs = u.naddrs;
    ctx->host = u.host;
    ctx->uri = u.uri;
    ctx->port = u.port;

    if (ctx->uri.len == 0) {
        trv_str_set(&ctx->uri, "/");
    }

    return TRV_OK;
}

// Gets the outcome of a request made by trv_ssl_ocsp_validate_next, whether it worked or not.
// ocsp->ctx is cleared at once because this function ends ctx itself, and trv_ssl_ocsp_end would
// otherwise do so a second time.
static void
trv_ssl_ocsp_handler(trv_ssl_ocsp_ctx_t *ctx)
{
    trv_connection_t *c = (trv_connection_t *) ctx->data;
    trv_ssl_ocsp_t *ocsp = c->ssl->ocsp;

    ocsp->ctx = NULL;

    if (trv_ssl_ocsp_verify(ctx) != TRV_OK) {
        trv_ssl_ocsp_done(ctx);
        trv_ssl_ocsp_end(c, TRV_ERROR);
        return;
    }

    /* a good answer stands even when the cache cannot keep it */
    (void) trv_ssl_ocsp_cache_store(ctx);

    // One certificate that is revoked or unknown settles the matter for the whole chain. The check
    // itself worked, so it ends with TRV_OK and cert_status carries the verdict.
    if (ctx->status != V_OCSP_CERTSTATUS_GOOD) {
        ocsp->cert_status = ctx->status;
        trv_ssl_ocsp_done(ctx);
        trv_ssl_ocsp_end(c, TRV_OK);
        return;
    }

    trv_ssl_ocsp_done(ctx);

    trv_ssl_ocsp_validate_next(c);
}

// Names a certificate the way OCSP does: by its issuer's name and key, both hashed, and its serial
// number. The key has one length for all and is zeroed first, so the unused end is the same each
// time the same certificate is looked up.
static trv_int_t
trv_ssl_ocsp_create_key(trv_ssl_ocsp_ctx_t *ctx)
{
    u_char *p;
    unsigned int len;
    X509_NAME *name;
    const ASN1_INTEGER *serial;
    ASN1_BIT_STRING *key;

    ctx->key.data = (u_char *) trv_pnalloc(ctx->pool, TRV_SSL_OCSP_KEY_LEN);
    if (ctx->key.data == NULL) {
        return TRV_ERROR;
    }

    ctx->key.len = TRV_SSL_OCSP_KEY_LEN;
    trv_memzero(ctx->key.data, TRV_SSL_OCSP_KEY_LEN);

    p = ctx->key.data;

    name = X509_get_subject_name(ctx->issuer);
    if (X509_NAME_digest(name, EVP_sha1(), p, &len) == 0 || len != 20) {
        return TRV_ERROR;
    }

    p += 20;

    key = X509_get0_pubkey_bitstr(ctx->issuer);
    if (key == NULL) {
        return TRV_ERROR;
    }

    if (EVP_Digest(key->data, key->length, p, &len, EVP_sha1(), NULL) == 0 ||
        len != 20) {
        return TRV_ERROR;
    }

    p += 20;

    serial = X509_get0_serialNumber(ctx->cert);
    // RFC 5280 limits serial numbers to 20 octets. A longer one does not fit the key, and the
    // check of the chain fails with it.
    if (serial->length > TRV_SSL_OCSP_SERIAL_MAX) {
        trv_log_error(TRV_LOG_ERR, ctx->log, 0,
                      "certificate serial number is too long for the OCSP "
                      "cache");
        return TRV_ERROR;
    }

    /* the length keeps serials that differ only in trailing zeros apart */
    *p++ = (u_char) serial->length;
    trv_memcpy(p, serial->data, serial->length);

    return TRV_OK;
}

// TRV_OK sets ctx->status from the cache, TRV_DECLINED means that the responder must be asked. An
// expired entry is removed here and not just passed over, since trv_ssl_ocsp_cache_store leaves a
// key alone that is already present.
static trv_int_t
trv_ssl_ocsp_cache_lookup(trv_ssl_ocsp_ctx_t *ctx)
{
    uint32_t hash;
    trv_str_node_t *sn;
    trv_slab_pool_t *shpool;
    trv_ssl_ocsp_cache_t *cache;
    trv_ssl_ocsp_cache_node_t *node;

    shpool = (trv_slab_pool_t *) ctx->shm_zone->shm.addr;
    cache = (trv_ssl_ocsp_cache_t *) ctx->shm_zone->data;

    hash = trv_hash_key(ctx->key.data, ctx->key.len);

    trv_shmtx_lock(&shpool->mutex);

    sn = trv_str_rbtree_lookup(&cache->rbtree, &ctx->key, hash);

    if (sn) {
        node = (trv_ssl_ocsp_cache_node_t *) sn;

        if (node->valid > trv_time()) {
            // Copied while the lock is held; after it another process may free the node.
            ctx->status = node->status;
            trv_shmtx_unlock(&shpool->mutex);
            return TRV_OK;
        }

        trv_queue_remove(&node->queue);
        trv_rbtree_delete(&cache->rbtree, &node->node.node);
        // The mutex is already held, so the variant that does not take it is used.
        trv_slab_free_locked(shpool, node);
    }

    trv_shmtx_unlock(&shpool->mutex);

    return TRV_DECLINED;
}

// Stores a verified status of any kind, revoked and unknown included, until its nextUpdate.
// Without a zone there is nothing to do, and that counts as success.
static trv_int_t
trv_ssl_ocsp_cache_store(trv_ssl_ocsp_ctx_t *ctx)
{
    time_t now, valid;
    uint32_t hash;
    trv_queue_t *q;
    trv_slab_pool_t *shpool;
    trv_ssl_ocsp_cache_t *cache;
    trv_ssl_ocsp_cache_node_t *node;

    if (ctx->shm_zone == NULL) {
        return TRV_OK;
    }

    now = trv_time();
    valid = ctx->valid;

    // A response without nextUpdate would otherwise stay for good; it is kept for an hour.
    if (valid == trv_ssl_max_time) {
        valid = now + 3600;
    }

    // trv_ssl_ocsp_verify allows for 300 seconds of clock difference, so an accepted response may
    // already be past its nextUpdate. It counts for this check but is not worth keeping.
    if (valid < now) {
        return TRV_OK;
    }

    shpool = (trv_slab_pool_t *) ctx->shm_zone->shm.addr;
    cache = (trv_ssl_ocsp_cache_t *) ctx->shm_zone->data;

    hash = trv_hash_key(ctx->key.data, ctx->key.len);

    trv_shmtx_lock(&shpool->mutex);

    /* another worker may have stored the same answer meanwhile */
    if (trv_str_rbtree_lookup(&cache->rbtree, &ctx->key, hash)) {
        trv_shmtx_unlock(&shpool->mutex);
        return TRV_OK;
    }

    node = (trv_ssl_ocsp_cache_node_t *) trv_slab_calloc_locked(
        shpool, sizeof(trv_ssl_ocsp_cache_node_t) + ctx->key.len);

    if (node == NULL) {

        // The zone is full: the entry at the tail, stored longest ago, makes room whether it has
        // expired or not. One entry is removed and the allocation tried once more.
        if (!trv_queue_empty(&cache->expire_queue)) {
            q = trv_queue_last(&cache->expire_queue);
            trv_ssl_ocsp_cache_node_t *old =
                trv_queue_data(q, trv_ssl_ocsp_cache_node_t, queue);

            trv_queue_remove(q);
            trv_rbtree_delete(&cache->rbtree, &old->node.node);
            trv_slab_free_locked(shpool, old);

            node = (trv_ssl_ocsp_cache_node_t *) trv_slab_calloc_locked(
                shpool, sizeof(trv_ssl_ocsp_cache_node_t) + ctx->key.len);
        }

        if (node == NULL) {
            trv_shmtx_unlock(&shpool->mutex);
            // The lock is released before this, so other processes do not wait for the log.
            trv_log_error(TRV_LOG_ALERT, ctx->log, 0,
                          "could not allocate new entry%s", shpool->log_ctx);
            return TRV_ERROR;
        }
    }

    node->node.str.len = ctx->key.len;
    node->node.str.data = (u_char *) node + sizeof(trv_ssl_ocsp_cache_node_t);
    trv_memcpy(node->node.str.data, ctx->key.data, ctx->key.len);
    node->node.node.key = hash;
    node->status = ctx->status;
    node->valid = valid;

    /*
     * Each process has the insert function at an address of its own, and
     * the zone keeps whichever process stored it last.
     */
    cache->rbtree.insert = trv_str_rbtree_insert_value;
    trv_rbtree_insert(&cache->rbtree, &node->node.node);
    // New entries go to the head and lookups do not move them, so the queue stays in the order of
    // storing, which the eviction above relies on.
    trv_queue_insert_head(&cache->expire_queue, &node->queue);

    trv_shmtx_unlock(&shpool->mutex);

    return TRV_OK;
}

// The verdict for the connection: TRV_OK, or TRV_DECLINED with the reason in *s, which is not
// written on TRV_OK. A connection that had no check gives TRV_OK as well. Ask once the check has
// ended, because cert_status starts out as good.
trv_int_t
trv_ssl_ocsp_get_status(trv_connection_t *c, const char **s)
{
    trv_ssl_ocsp_t *ocsp = c->ssl->ocsp;

    if (ocsp == NULL) {
        return TRV_OK;
    }

    // A check that could not be completed is declined just as a revoked certificate is; an
    // unreachable responder does not let the client pass.
    if (ocsp->status == TRV_ERROR) {
        *s = "certificate status request failed";
        return TRV_DECLINED;
    }

    switch (ocsp->cert_status) {

    case V_OCSP_CERTSTATUS_GOOD:
        return TRV_OK;

    case V_OCSP_CERTSTATUS_REVOKED:
        *s = "certificate revoked";
        break;

    default:
        *s = "certificate status unknown";
    }

    return TRV_DECLINED;
}

// Needed even while an answer is outstanding: ocsp lies in the connection's pool, but the request
// has a pool and a connection of its own and the certificates are counted references. The request
// goes first, as it points at the certificates. Both pointers are cleared, so a second call does
// nothing.
void
trv_ssl_ocsp_cleanup(trv_connection_t *c)
{
    trv_ssl_ocsp_t *ocsp = c->ssl->ocsp;

    if (ocsp == NULL) {
        return;
    }

    if (ocsp->ctx) {
        trv_ssl_ocsp_done(ocsp->ctx);
        ocsp->ctx = NULL;
    }

    if (ocsp->certs) {
        sk_X509_pop_free(ocsp->certs, X509_free);
        ocsp->certs = NULL;
    }
}

/* the request client */

trv_ssl_ocsp_ctx_t *
trv_ssl_ocsp_start(trv_log_t *log)
{
    // Makes a zeroed context in a pool of its own, so that trv_ssl_ocsp_done can release the
    // request as a whole. On failure the pool is destroyed and NULL returned; no handler is set
    // yet that could be told.
    trv_log_t *copy;
    trv_pool_t *pool;
    trv_ssl_ocsp_ctx_t *ctx;

    pool = trv_create_pool(2048, log);
    if (pool == NULL) {
        return NULL;
    }

    ctx = (trv_ssl_ocsp_ctx_t *) trv_pcalloc(pool, sizeof(trv_ssl_ocsp_ctx_t));
    if (ctx == NULL) {
        trv_destroy_pool(pool);
        return NULL;
    }

    copy = (trv_log_t *) trv_palloc(pool, sizeof(trv_log_t));
    if (copy == NULL) {
        trv_destroy_pool(pool);
        return NULL;
    }

    ctx->pool = pool;

    *copy = *log;

    // Changed in the copy, so that messages of this request name its responder while the caller's
    // log stays as it was. The copy lies in the pool and must not be used once that is gone.
    copy->handler = trv_ssl_ocsp_log_error;
    copy->data = ctx;
    copy->action = "requesting certificate status";

    ctx->log = copy;
    pool->log = copy;

    return ctx;
}

// Works at any stage of a request: a lookup under way is given up and the connection closed before
// the pool goes, as both still refer to it. ctx lies in that pool too, so the caller's pointer is
// dead afterwards.
void
trv_ssl_ocsp_done(trv_ssl_ocsp_ctx_t *ctx)
{
    if (ctx->resolve) {
        trv_resolve_name_done(ctx->resolve);
        ctx->resolve = NULL;
    }

    if (ctx->peer.connection) {
        trv_close_connection(ctx->peer.connection);
        ctx->peer.connection = NULL;
    }

    trv_destroy_pool(ctx->pool);
}

// Reports a failure through the same handler as an answer. The code 0 is not 200, so
// trv_ssl_ocsp_verify fails there. The handler ends ctx, which is why callers return right after
// this.
static void
trv_ssl_ocsp_error(trv_ssl_ocsp_ctx_t *ctx)
{
    ctx->code = 0;
    ctx->handler(ctx);
}

// Builds the request, finds an address and connects. It returns nothing: failures go to the
// handler, possibly before this function returns, so cert, issuer, host, uri, handler and data
// must be set by then.
void
trv_ssl_ocsp_request(trv_ssl_ocsp_ctx_t *ctx)
{
    trv_resolver_ctx_t *resolve, temp;

    if (trv_ssl_ocsp_create_request(ctx) != TRV_OK) {
        trv_ssl_ocsp_error(ctx);
        return;
    }

    if (ctx->resolver) {
        temp.name = ctx->host;

        resolve = trv_resolve_start(ctx->resolver, &temp);
        if (resolve == NULL) {
            trv_ssl_ocsp_error(ctx);
            return;
        }

        // No name can be looked up. Addresses known from the configuration will do, with a
        // warning; without them the request fails.
        if (resolve == TRV_RESOLVER_NONE) {
            trv_log_error(ctx->naddrs ? TRV_LOG_WARN : TRV_LOG_ERR, ctx->log, 0,
                          "no resolver defined to resolve %V", &ctx->host);

            if (ctx->naddrs == 0) {
                trv_ssl_ocsp_error(ctx);
                return;
            }

            goto connect;
        }

        if (resolve == &temp) {
            /* the host is an address: the configured one serves */
            goto connect;
        }

        resolve->name = ctx->host;
        resolve->handler = trv_ssl_ocsp_resolve_handler;
        resolve->data = ctx;
        resolve->timeout = ctx->resolver_timeout;

        ctx->resolve = resolve;

        if (trv_resolve_name(resolve) != TRV_OK) {
            // Cleared so that trv_ssl_ocsp_done does not call trv_resolve_name_done for a lookup
            // that failed to start.
            ctx->resolve = NULL;
            trv_ssl_ocsp_error(ctx);
            return;
        }

        return;
    }

connect:

    // One way to get here without an address is a host name taken from a client's certificate with
    // no resolver set, as that name was not looked up when it was parsed.
    if (ctx->naddrs == 0) {
        trv_log_error(TRV_LOG_ERR, ctx->log, 0,
                      "%V could not be resolved (%i: %s)", &ctx->host, 0,
                      "no address");
        trv_ssl_ocsp_error(ctx);
        return;
    }

    trv_ssl_ocsp_connect(ctx);
}

// Puts the resolved addresses in place of any from the configuration. They are copied to the
// request's pool, because trv_resolve_name_done gives the resolver's own back, and each gets the
// responder's port, since the lookup was for the name alone.
static void
trv_ssl_ocsp_resolve_handler(trv_resolver_ctx_t *resolve)
{
    u_char *p;
    size_t len;
    socklen_t socklen;
    trv_uint_t i;
    struct sockaddr *sockaddr;
    trv_ssl_ocsp_ctx_t *ctx = (trv_ssl_ocsp_ctx_t *) resolve->data;

    if (resolve->state) {
        trv_log_error(TRV_LOG_ERR, ctx->log, 0,
                      "%V could not be resolved (%i: %s)", &resolve->name,
                      resolve->state, trv_resolver_strerror(resolve->state));
        goto failed;
    }

    ctx->naddrs = resolve->naddrs;
    ctx->addrs =
        (trv_addr_t *) trv_pcalloc(ctx->pool, ctx->naddrs * sizeof(trv_addr_t));
    if (ctx->addrs == NULL) {
        goto failed;
    }

    for (i = 0; i < resolve->naddrs; i++) {

        socklen = resolve->addrs[i].socklen;

        sockaddr = (struct sockaddr *) trv_palloc(ctx->pool, socklen);
        if (sockaddr == NULL) {
            goto failed;
        }

        trv_memcpy(sockaddr, resolve->addrs[i].sockaddr, socklen);
        trv_inet_set_port(sockaddr, ctx->port);

        ctx->addrs[i].sockaddr = sockaddr;
        ctx->addrs[i].socklen = socklen;

        // The text form is what the log shows as the peer.
        p = (u_char *) trv_pnalloc(ctx->pool, TRV_SOCKADDR_STRLEN);
        if (p == NULL) {
            goto failed;
        }

        len = trv_sock_ntop(sockaddr, socklen, p, TRV_SOCKADDR_STRLEN, 1);

        ctx->addrs[i].name.len = len;
        ctx->addrs[i].name.data = p;
    }

    trv_resolve_name_done(resolve);
    ctx->resolve = NULL;

    trv_ssl_ocsp_connect(ctx);
    return;

failed:

    // The lookup is finished and ctx->resolve cleared before the handler runs, or
    // trv_ssl_ocsp_done would finish it a second time.
    trv_resolve_name_done(resolve);
    ctx->resolve = NULL;

    trv_ssl_ocsp_error(ctx);
}

// Tries the address at index ctx->naddr. TRV_BUSY and TRV_DECLINED are a matter of this address,
// so the next one is tried, while TRV_ERROR ends the request. If the connection is still being
// made, the write handler runs when it is up.
static void
trv_ssl_ocsp_connect(trv_ssl_ocsp_ctx_t *ctx)
{
    trv_int_t rc;
    trv_addr_t *addr;

    addr = &ctx->addrs[ctx->naddr];

    ctx->peer.sockaddr = addr->sockaddr;
    ctx->peer.socklen = addr->socklen;
    ctx->peer.name = &addr->name;
    ctx->peer.get = trv_event_get_peer;
    ctx->peer.log = ctx->log;
    ctx->peer.log_error = TRV_ERROR_ERR;

    rc = trv_event_connect_peer(&ctx->peer);

    if (rc == TRV_ERROR) {
        trv_ssl_ocsp_error(ctx);
        return;
    }

    if (rc == TRV_BUSY || rc == TRV_DECLINED) {
        trv_ssl_ocsp_next(ctx);
        return;
    }

    ctx->peer.connection->data = ctx;
    ctx->peer.connection->pool = ctx->pool;

    ctx->peer.connection->read->handler = trv_ssl_ocsp_read_handler;
    ctx->peer.connection->write->handler = trv_ssl_ocsp_write_handler;

    /* a worker that is quitting ends the request instead of waiting */
    ctx->peer.connection->idle = 1;

    // A new connection starts with the status line; a state left from an earlier address would be
    // continued otherwise.
    trv_ssl_ocsp_reset_parser(ctx);

    // The write timer covers connecting and sending, the read timer the answer. The read timer is
    // not renewed as data comes in, so it limits the whole exchange with this address. A timeout
    // of 0 sets neither.
    if (ctx->timeout) {
        trv_event_add_timer(ctx->peer.connection->read, ctx->timeout);
        trv_event_add_timer(ctx->peer.connection->write, ctx->timeout);
    }

    // The connection was made at once, so the request is sent from here instead of waiting for an
    // event.
    if (rc == TRV_OK) {
        trv_ssl_ocsp_write_handler(ctx->peer.connection->write);
    }
}

// Gives up the current address and repeats the exchange with the next one. With two addresses the
// first failure moves naddr from 0 to 1; the second moves it to 2, which is naddrs, and ends the
// request. The request was built once and is only rewound.
static void
trv_ssl_ocsp_next(trv_ssl_ocsp_ctx_t *ctx)
{
    if (++ctx->naddr >= ctx->naddrs) {
        trv_ssl_ocsp_error(ctx);
        return;
    }

    ctx->request->pos = ctx->request->start;

    if (ctx->response) {
        /* the next address gets the whole buffer for its answer */
        ctx->response->pos = ctx->response->start;
        ctx->response->last = ctx->response->start;
    }

    if (ctx->peer.connection) {
        trv_close_connection(ctx->peer.connection);
        ctx->peer.connection = NULL;
    }

    ctx->state = 0;
    ctx->count = 0;
    ctx->code = 0;
    ctx->done = 0;

    trv_ssl_ocsp_connect(ctx);
}

// Sends the request, over several events if need be: pos moves by what the socket took, and the
// rest goes with the next write event.
static void
trv_ssl_ocsp_write_handler(trv_event_t *wev)
{
    ssize_t n, size;
    trv_connection_t *c = (trv_connection_t *) wev->data;
    trv_ssl_ocsp_ctx_t *ctx = (trv_ssl_ocsp_ctx_t *) c->data;

    if (wev->timedout) {
        trv_log_error(TRV_LOG_ERR, wev->log, TRV_ETIMEDOUT,
                      "OCSP responder timed out");
        trv_ssl_ocsp_next(ctx);
        return;
    }

    size = ctx->request->last - ctx->request->pos;

    n = c->send(c, ctx->request->pos, size);

    if (n == TRV_ERROR) {
        trv_ssl_ocsp_next(ctx);
        return;
    }

    if (n > 0) {
        ctx->request->pos += n;

        if (n == size) {
            // There is nothing more to write, but write events can still arrive; the dummy handler
            // ignores them.
            wev->handler = trv_ssl_ocsp_dummy_handler;

            // From here on the read timer alone watches the exchange.
            if (wev->timer_set) {
                trv_event_del_timer(wev);
            }

            if (trv_handle_write_event(wev, 0) != TRV_OK) {
                trv_ssl_ocsp_error(ctx);
                return;
            }

            /*
             * Completion ports report an answer only to a posted receive:
             * a read that finds nothing yet posts one.
             */
            if ((trv_event_flags & TRV_USE_IOCP_EVENT) && c->read->ready) {
                trv_ssl_ocsp_read_handler(c->read);
            }

            return;
        }
    }

    // Reached after a partial send and when the socket takes nothing yet.
    if (!wev->timer_set && ctx->timeout) {
        trv_event_add_timer(wev, ctx->timeout);
    }

    if (trv_handle_write_event(wev, 0) != TRV_OK) {
        trv_ssl_ocsp_error(ctx);
    }
}

// Reads until the connection ends, which for an HTTP/1.0 answer marks the end of the body, and
// runs the parser after each piece. Inside the loop ctx->process gives TRV_AGAIN or TRV_ERROR,
// because the body step returns TRV_DONE only once ctx->done is set.
static void
trv_ssl_ocsp_read_handler(trv_event_t *rev)
{
    u_char probe;
    ssize_t n, size;
    trv_int_t rc;
    trv_connection_t *c = (trv_connection_t *) rev->data;
    trv_ssl_ocsp_ctx_t *ctx = (trv_ssl_ocsp_ctx_t *) c->data;

    // The connection is being closed from our side, as for a quitting worker, so no other address
    // is tried.
    if (c->close) {
        trv_ssl_ocsp_error(ctx);
        return;
    }

    if (rev->timedout) {
        trv_log_error(TRV_LOG_ERR, rev->log, TRV_ETIMEDOUT,
                      "OCSP responder timed out");
        trv_ssl_ocsp_next(ctx);
        return;
    }

    // Made for the first answer and used again for later addresses. It does not move or grow, so
    // header pointers into it stay good from one read to the next.
    if (ctx->response == NULL) {
        ctx->response = trv_create_temp_buf(ctx->pool, TRV_SSL_OCSP_BUFSIZE);
        if (ctx->response == NULL) {
            trv_ssl_ocsp_error(ctx);
            return;
        }
    }

    for (;;) {

        size = ctx->response->end - ctx->response->last;

        if (size == 0) {
            /*
             * The buffer holds all an answer may take: anything more and the
             * answer is refused, never cut short and taken for complete.
             */
            n = c->recv(c, &probe, 1);

            if (n > 0) {
                trv_log_error(TRV_LOG_ERR, ctx->log, 0,
                              "OCSP responder sent too large response");
                trv_ssl_ocsp_next(ctx);
                return;
            }

        } else {
            n = c->recv(c, ctx->response->last, size);
        }

        if (n > 0) {
            ctx->response->last += n;

            rc = ctx->process(ctx);

            if (rc == TRV_ERROR) {
                trv_ssl_ocsp_next(ctx);
                return;
            }

            continue;
        }

        if (n == TRV_AGAIN) {

            if (trv_handle_read_event(rev, 0) != TRV_OK) {
                trv_ssl_ocsp_error(ctx);
            }

            return;
        }

        break;
    }

    // Runs the parser a last time. If it has reached the body, this calls the handler; if the
    // headers are not complete, it returns TRV_AGAIN and the code below goes on to the next
    // address.
    ctx->done = 1;

    rc = ctx->process(ctx);

    if (rc == TRV_DONE) {
        /* the handler has been called, and may have ended the request */
        return;
    }

    trv_log_error(TRV_LOG_ERR, ctx->log, 0,
                  "OCSP responder prematurely closed connection");

    trv_ssl_ocsp_next(ctx);
}

static void
trv_ssl_ocsp_dummy_handler(trv_event_t *)
{
}

// Builds a GET with the DER request in base64 at the end of the path, the form RFC 6960 gives for
// GET. The buffers come from the request's pool, so the failure path frees just the OpenSSL
// object.
static trv_int_t
trv_ssl_ocsp_create_request(trv_ssl_ocsp_ctx_t *ctx)
{
    int len;
    u_char *p;
    uintptr_t escape;
    trv_str_t binary, base64;
    trv_buf_t *b;
    OCSP_CERTID *id;
    OCSP_REQUEST *ocsp;

    ocsp = OCSP_REQUEST_new();
    if (ocsp == NULL) {
        trv_ssl_error(TRV_LOG_CRIT, ctx->log, 0, "OCSP_REQUEST_new() failed");
        return TRV_ERROR;
    }

    // NULL selects SHA-1 for the hashes. trv_ssl_ocsp_verify builds the ID in the same way to find
    // the answer again.
    id = OCSP_cert_to_id(NULL, ctx->cert, ctx->issuer);
    if (id == NULL) {
        trv_ssl_error(TRV_LOG_CRIT, ctx->log, 0, "OCSP_cert_to_id() failed");
        goto failed;
    }

    // On success the request owns id and frees it along with itself; on failure it is still ours
    // to free.
    if (OCSP_request_add0_id(ocsp, id) == NULL) {
        trv_ssl_error(TRV_LOG_CRIT, ctx->log, 0,
                      "OCSP_request_add0_id() failed");
        OCSP_CERTID_free(id);
        goto failed;
    }

    len = i2d_OCSP_REQUEST(ocsp, NULL);
    if (len <= 0) {
        trv_ssl_error(TRV_LOG_CRIT, ctx->log, 0, "i2d_OCSP_REQUEST() failed");
        goto failed;
    }

    binary.len = len;
    binary.data = (u_char *) trv_palloc(ctx->pool, len);
    if (binary.data == NULL) {
        goto failed;
    }

    p = binary.data;
    len = i2d_OCSP_REQUEST(ocsp, &p);
    if (len <= 0) {
        trv_ssl_error(TRV_LOG_EMERG, ctx->log, 0, "i2d_OCSP_REQUEST() failed");
        goto failed;
    }

    base64.len = trv_base64_encoded_length(binary.len);
    base64.data = (u_char *) trv_palloc(ctx->pool, base64.len);
    if (base64.data == NULL) {
        goto failed;
    }

    trv_encode_base64(&base64, &binary);

    // With NULL as the target this only counts the characters to escape. Each grows from one to
    // three: "a+b=" has two and becomes "a%2Bb%3D", which is 4 + 2 * 2 = 8 characters.
    escape =
        trv_escape_uri(NULL, base64.data, base64.len, TRV_ESCAPE_URI_COMPONENT);

    // One slash is counted even if the URI already ends with one, so the buffer may have a byte to
    // spare; the request ends at b->last, not at len.
    len = sizeof("GET ") - 1 + ctx->uri.len + sizeof("/") - 1 + base64.len +
          2 * escape + sizeof(" HTTP/1.0" CRLF) - 1 + sizeof("Host: ") - 1 +
          ctx->host.len + sizeof(CRLF) - 1 + sizeof(CRLF) - 1;

    b = trv_create_temp_buf(ctx->pool, len);
    if (b == NULL) {
        goto failed;
    }

    p = b->last;

    p = trv_cpymem(p, "GET ", sizeof("GET ") - 1);
    p = trv_cpymem(p, ctx->uri.data, ctx->uri.len);

    // Keeps one slash between path and data: "/ocsp" gets one added, "/" does not.
    if (ctx->uri.data[ctx->uri.len - 1] != '/') {
        *p++ = '/';
    }

    if (escape == 0) {
        p = trv_cpymem(p, base64.data, base64.len);

    } else {
        p = (u_char *) trv_escape_uri(p, base64.data, base64.len,
                                      TRV_ESCAPE_URI_COMPONENT);
    }

    p = trv_cpymem(p, " HTTP/1.0" CRLF, sizeof(" HTTP/1.0" CRLF) - 1);
    p = trv_cpymem(p, "Host: ", sizeof("Host: ") - 1);
    p = trv_cpymem(p, ctx->host.data, ctx->host.len);
    *p++ = CR;
    *p++ = LF;

    /* end of the header */
    *p++ = CR;
    *p++ = LF;

    b->last = p;
    ctx->request = b;

    OCSP_REQUEST_free(ocsp);

    return TRV_OK;

failed:

    OCSP_REQUEST_free(ocsp);

    return TRV_ERROR;
}

// Readies the parser for the start of an answer. The response buffer and ctx->done are left alone;
// trv_ssl_ocsp_next resets those.
void
trv_ssl_ocsp_reset_parser(trv_ssl_ocsp_ctx_t *ctx)
{
    ctx->process = trv_ssl_ocsp_process_status_line;
    ctx->state = 0;
    ctx->count = 0;
    ctx->code = 0;
}

// When the line is complete the headers are parsed in the same call, because the read that ended
// the line may have brought them too and no further event need come for them.
static trv_int_t
trv_ssl_ocsp_process_status_line(trv_ssl_ocsp_ctx_t *ctx)
{
    trv_int_t rc;

    rc = trv_ssl_ocsp_parse_status_line(ctx);

    if (rc == TRV_OK) {
        ctx->process = trv_ssl_ocsp_process_headers;
        return ctx->process(ctx);
    }

    if (rc == TRV_AGAIN) {
        return TRV_AGAIN;
    }

    /* rc == TRV_ERROR */

    trv_log_error(TRV_LOG_ERR, ctx->log, 0,
                  "OCSP responder sent invalid response");

    return TRV_ERROR;
}

// Reads a line such as "HTTP/1.1 200 OK" byte by byte. It may arrive in pieces: at the end of the
// data, position and state are saved with TRV_AGAIN, and the next call goes on at the following
// byte.
static trv_int_t
trv_ssl_ocsp_parse_status_line(trv_ssl_ocsp_ctx_t *ctx)
{
    u_char ch;
    u_char *p;
    trv_buf_t *b;
    enum {
        sw_start = 0,
        sw_H,
        sw_HT,
        sw_HTT,
        sw_HTTP,
        sw_first_major_digit,
        sw_major_digit,
        sw_first_minor_digit,
        sw_minor_digit,
        sw_status,
        sw_space_after_status,
        sw_status_text,
        sw_almost_done
    } state;

    state = (decltype(state)) ctx->state;
    b = ctx->response;

    for (p = b->pos; p < b->last; p++) {
        ch = *p;

        switch (state) {

        case sw_start:
            if (ch != 'H') {
                return TRV_ERROR;
            }
            state = sw_H;
            break;

        case sw_H:
            if (ch != 'T') {
                return TRV_ERROR;
            }
            state = sw_HT;
            break;

        case sw_HT:
            if (ch != 'T') {
                return TRV_ERROR;
            }
            state = sw_HTT;
            break;

        case sw_HTT:
            if (ch != 'P') {
                return TRV_ERROR;
            }
            state = sw_HTTP;
            break;

        case sw_HTTP:
            if (ch != '/') {
                return TRV_ERROR;
            }
            state = sw_first_major_digit;
            break;

        case sw_first_major_digit:
            if (ch < '1' || ch > '9') {
                return TRV_ERROR;
            }
            state = sw_major_digit;
            break;

        case sw_major_digit:
            if (ch == '.') {
                state = sw_first_minor_digit;
                break;
            }
            if (ch < '0' || ch > '9') {
                return TRV_ERROR;
            }
            break;

        case sw_first_minor_digit:
            if (ch < '0' || ch > '9') {
                return TRV_ERROR;
            }
            state = sw_minor_digit;
            break;

        case sw_minor_digit:
            if (ch == ' ') {
                state = sw_status;
                break;
            }
            if (ch < '0' || ch > '9') {
                return TRV_ERROR;
            }
            break;

        case sw_status:
            if (ch == ' ') {
                break;
            }
            if (ch < '0' || ch > '9') {
                return TRV_ERROR;
            }
            // For "200" the code goes 2, 20, 200, and the third digit ends the number. Both fields
            // rely on having been set to zero for this connection.
            ctx->code = ctx->code * 10 + (ch - '0');
            if (++ctx->count == 3) {
                state = sw_space_after_status;
            }
            break;

        // A dot may follow as well as a space: "403.1" gives 403, and the rest is skipped as text.
        // The line may also end right after the digits.
        case sw_space_after_status:
            switch (ch) {
            case ' ':
            case '.':
                state = sw_status_text;
                break;
            case CR:
                state = sw_almost_done;
                break;
            // An LF without a CR before it ends the line as well.
            case LF:
                goto done;
            default:
                return TRV_ERROR;
            }
            break;

        case sw_status_text:
            switch (ch) {
            case CR:
                state = sw_almost_done;
                break;
            case LF:
                goto done;
            }
            break;

        case sw_almost_done:
            switch (ch) {
            case LF:
                goto done;
            default:
                return TRV_ERROR;
            }
        }
    }

    b->pos = p;
    ctx->state = state;

    return TRV_AGAIN;

done:

    // Skips the LF. The state goes back to 0 because the header parser continues with the same
    // field, and 0 is its first state too.
    b->pos = p + 1;
    ctx->state = sw_start;

    return TRV_OK;
}

// Goes through the headers up to the empty line. Content-Type is the one that is examined, and an
// answer without it is accepted.
static trv_int_t
trv_ssl_ocsp_process_headers(trv_ssl_ocsp_ctx_t *ctx)
{
    size_t len;
    trv_int_t rc;

    for (;;) {
        rc = trv_ssl_ocsp_parse_header_line(ctx);

        if (rc == TRV_OK) {

            len = ctx->header_name_end - ctx->header_name_start;

            // The lengths are compared first, because the name is a stretch of the buffer with no
            // closing zero. Case does not matter.
            if (len == sizeof("Content-Type") - 1 &&
                trv_strncasecmp(ctx->header_name_start,
                                (u_char *) "Content-Type",
                                sizeof("Content-Type") - 1) == 0) {

                len = ctx->header_end - ctx->header_start;

                // The whole value has to match. One with a parameter, such as
                // "application/ocsp-response; charset=x", is longer and is refused.
                if (len != sizeof("application/ocsp-response") - 1 ||
                    trv_strncasecmp(ctx->header_start,
                                    (u_char *) "application/ocsp-response",
                                    sizeof("application/ocsp-response") - 1) !=
                        0) {
                    trv_log_error(TRV_LOG_ERR, ctx->log, 0,
                                  "OCSP responder sent invalid "
                                  "\"Content-Type\" header: \"%*s\"",
                                  len, ctx->header_start);
                    return TRV_ERROR;
                }
            }

            continue;
        }

        if (rc == TRV_DONE) {
            break;
        }

        if (rc == TRV_AGAIN) {
            return TRV_AGAIN;
        }

        /* rc == TRV_ERROR */

        trv_log_error(TRV_LOG_ERR, ctx->log, 0,
                      "OCSP responder sent invalid response");

        return TRV_ERROR;
    }

    // pos now stands on the first byte of the body and stays there while the rest is read in
    // behind it.
    ctx->process = trv_ssl_ocsp_process_body;
    return ctx->process(ctx);
}

// Reads one header line and leaves its name and value as pointers into the response buffer. TRV_OK
// is a line, TRV_DONE the empty line after the headers, and TRV_AGAIN saves the state for more
// data.
static trv_int_t
trv_ssl_ocsp_parse_header_line(trv_ssl_ocsp_ctx_t *ctx)
{
    u_char c, ch, *p;
    enum {
        sw_start = 0,
        sw_name,
        sw_space_before_value,
        sw_value,
        sw_space_after_value,
        sw_almost_done,
        sw_header_almost_done
    } state;

    state = (decltype(state)) ctx->state;

    for (p = ctx->response->pos; p < ctx->response->last; p++) {
        ch = *p;

        switch (state) {

        /* first char */
        case sw_start:

            switch (ch) {
            case CR:
                ctx->header_end = p;
                state = sw_header_almost_done;
                break;
            case LF:
                ctx->header_end = p;
                goto header_done;
            default:
                state = sw_name;
                ctx->header_name_start = p;

                // Setting the bit 0x20 turns 'A' (0x41) into 'a' (0x61) and leaves 'a' as it is,
                // so one range serves both cases. No character other than a letter gets into the
                // range this way.
                c = (u_char) (ch | 0x20);
                if (c >= 'a' && c <= 'z') {
                    break;
                }

                if (ch >= '0' && ch <= '9') {
                    break;
                }

                return TRV_ERROR;
            }
            break;

        /* header name */
        case sw_name:
            c = (u_char) (ch | 0x20);
            if (c >= 'a' && c <= 'z') {
                break;
            }

            if (ch == ':') {
                ctx->header_name_end = p;
                state = sw_space_before_value;
                break;
            }

            if (ch == '-') {
                break;
            }

            if (ch >= '0' && ch <= '9') {
                break;
            }

            // A name without a colon is taken as a header with an empty value.
            if (ch == CR) {
                ctx->header_name_end = p;
                ctx->header_start = p;
                ctx->header_end = p;
                state = sw_almost_done;
                break;
            }

            if (ch == LF) {
                ctx->header_name_end = p;
                ctx->header_start = p;
                ctx->header_end = p;
                goto done;
            }

            return TRV_ERROR;

        /* space* before header value */
        case sw_space_before_value:
            switch (ch) {
            case ' ':
                break;
            case CR:
                ctx->header_start = p;
                ctx->header_end = p;
                state = sw_almost_done;
                break;
            case LF:
                ctx->header_start = p;
                ctx->header_end = p;
                goto done;
            default:
                ctx->header_start = p;
                state = sw_value;
                break;
            }
            break;

        /* header value */
        case sw_value:
            switch (ch) {
            // The value may end here or go on after the space. The end is marked for now; if more
            // text follows, the state goes back to sw_value and a later mark replaces this one. In
            // "a b  " the marks fall after "a" and then after "b", so the value is "a b".
            case ' ':
                ctx->header_end = p;
                state = sw_space_after_value;
                break;
            case CR:
                ctx->header_end = p;
                state = sw_almost_done;
                break;
            case LF:
                ctx->header_end = p;
                goto done;
            }
            break;

        /* space* before end of header line */
        case sw_space_after_value:
            switch (ch) {
            case ' ':
                break;
            case CR:
                state = sw_almost_done;
                break;
            case LF:
                goto done;
            default:
                state = sw_value;
                break;
            }
            break;

        /* end of header line */
        case sw_almost_done:
            switch (ch) {
            case LF:
                goto done;
            default:
                return TRV_ERROR;
            }

        /* end of header */
        case sw_header_almost_done:
            switch (ch) {
            case LF:
                goto header_done;
            default:
                return TRV_ERROR;
            }
        }
    }

    ctx->response->pos = p;
    ctx->state = state;

    return TRV_AGAIN;

done:

    ctx->response->pos = p + 1;
    ctx->state = sw_start;

    return TRV_OK;

header_done:

    ctx->response->pos = p + 1;
    ctx->state = sw_start;

    return TRV_DONE;
}

// Collects the body until the read handler has seen the end of the connection; a Content-Length is
// not looked at. The handler normally ends ctx, so after TRV_DONE the caller must not touch it.
static trv_int_t
trv_ssl_ocsp_process_body(trv_ssl_ocsp_ctx_t *ctx)
{
    if (ctx->done) {
        ctx->handler(ctx);
        return TRV_DONE;
    }

    return TRV_AGAIN;
}

// To be called by the handler to learn what came of the request. TRV_OK sets ctx->status to the
// status of the certificate and ctx->valid to the end of its validity. It does not mean that the
// status is good; callers test that themselves.
trv_int_t
trv_ssl_ocsp_verify(trv_ssl_ocsp_ctx_t *ctx)
{
    int n;
    size_t len;
    X509_STORE *store;
    const u_char *p;
    OCSP_CERTID *id;
    OCSP_RESPONSE *ocsp;
    OCSP_BASICRESP *basic;
    ASN1_GENERALIZEDTIME *thisupdate, *nextupdate;

    // The error path frees whichever of these has been set.
    ocsp = NULL;
    basic = NULL;
    id = NULL;

    // This also catches a request that failed before any answer, for which the code is 0.
    if (ctx->code != 200) {
        goto error;
    }

    /* check the response */

    len = ctx->response->last - ctx->response->pos;
    // d2i_OCSP_RESPONSE moves the pointer it is given. With p moved instead, ctx->response->pos
    // still marks the body, which the stapling handler copies.
    p = ctx->response->pos;

    ocsp = d2i_OCSP_RESPONSE(NULL, &p, len);
    if (ocsp == NULL) {
        trv_ssl_error(TRV_LOG_ERR, ctx->log, 0, "d2i_OCSP_RESPONSE() failed");
        goto error;
    }

    // This status says whether the responder could answer at all, for instance "try later"; the
    // status of the certificate is inside the basic response.
    n = OCSP_response_status(ocsp);

    if (n != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        trv_log_error(TRV_LOG_ERR, ctx->log, 0,
                      "OCSP response not successful (%d: %s)", n,
                      OCSP_response_status_str(n));
        goto error;
    }

    basic = OCSP_response_get1_basic(ocsp);
    if (basic == NULL) {
        trv_ssl_error(TRV_LOG_ERR, ctx->log, 0,
                      "OCSP_response_get1_basic() failed");
        goto error;
    }

    store = SSL_CTX_get_cert_store(ctx->ssl_ctx);
    if (store == NULL) {
        trv_ssl_error(TRV_LOG_CRIT, ctx->log, 0,
                      "SSL_CTX_get_cert_store() failed");
        goto error;
    }

    // A failure can be 0 or negative, hence the test for 1. The signature is checked before any
    // status is read, so nothing below rests on an unsigned answer.
    if (OCSP_basic_verify(basic, ctx->chain, store, ctx->flags) != 1) {
        trv_ssl_error(TRV_LOG_ERR, ctx->log, 0, "OCSP_basic_verify() failed");
        goto error;
    }

    // A response can hold the status of several certificates; the ID picks out ours.
    id = OCSP_cert_to_id(NULL, ctx->cert, ctx->issuer);
    if (id == NULL) {
        trv_ssl_error(TRV_LOG_CRIT, ctx->log, 0, "OCSP_cert_to_id() failed");
        goto error;
    }

    if (OCSP_resp_find_status(basic, id, &ctx->status, NULL, NULL, &thisupdate,
                              &nextupdate) != 1) {
        trv_log_error(TRV_LOG_ERR, ctx->log, 0,
                      "certificate status not found in the OCSP response");
        goto error;
    }

    // Allows for 300 seconds of difference between our clock and the responder's; -1 sets no limit
    // on the age of thisUpdate.
    if (OCSP_check_validity(thisupdate, nextupdate, 300, -1) != 1) {
        trv_ssl_error(TRV_LOG_ERR, ctx->log, 0, "OCSP_check_validity() failed");
        goto error;
    }

    // nextUpdate is optional in OCSP, and NULL here means it was absent. Both times point into
    // basic, so the conversion has to come before that is freed.
    if (nextupdate) {
        ctx->valid = trv_ssl_stapling_time(nextupdate);
        if (ctx->valid == (time_t) TRV_ERROR) {
            trv_log_error(TRV_LOG_ERR, ctx->log, 0,
                          "invalid nextUpdate time in certificate status");
            goto error;
        }

    } else {
        ctx->valid = trv_ssl_max_time;
    }

    OCSP_CERTID_free(id);
    OCSP_BASICRESP_free(basic);
    OCSP_RESPONSE_free(ocsp);

    return TRV_OK;

error:

    if (id) {
        OCSP_CERTID_free(id);
    }

    if (basic) {
        OCSP_BASICRESP_free(basic);
    }

    if (ocsp) {
        OCSP_RESPONSE_free(ocsp);
    }

    return TRV_ERROR;
}

// Appends what is known so far to a message of this request: the action, the responder, the peer
// once a connection has been tried, and the name that stapling sets. After each piece buf and len
// move on, so the next one writes into the space that is left, and the result is the end of the
// text.
static u_char *
trv_ssl_ocsp_log_error(trv_log_t *log, u_char *buf, size_t len)
{
    u_char *p;
    trv_ssl_ocsp_ctx_t *ctx;

    p = buf;

    if (log->action) {
        p = trv_snprintf(buf, len, " while %s", log->action);
        len -= p - buf;
        buf = p;
    }

    ctx = (trv_ssl_ocsp_ctx_t *) log->data;

    if (ctx) {
        p = trv_snprintf(buf, len, ", responder: %V", &ctx->host);
        len -= p - buf;
        buf = p;
    }

    if (ctx && ctx->peer.name) {
        p = trv_snprintf(buf, len, ", peer: %V", ctx->peer.name);
        len -= p - buf;
        buf = p;
    }

    if (ctx && ctx->name) {
        p = trv_snprintf(buf, len, ", certificate: \"%s\"", ctx->name);
        len -= p - buf;
        buf = p;
    }

    return p;
}
