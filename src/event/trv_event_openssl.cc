/*
 * Puts OpenSSL behind a non-blocking event loop, from process start-up to the end of each TLS
 * connection. trv_ssl_init must run first: it allocates the ex-data indexes through which the
 * callbacks get from a library object back to the connection or settings it belongs to.
 * trv_ssl_create then makes a context, and the configuration functions add certificates,
 * authorities, CRLs and options to it. trv_ssl_create_connection attaches a TLS object to a
 * connection, and trv_ssl_handshake drives it; when it returns TRV_AGAIN, the event handlers
 * resume the work and finally call c->ssl->handler. trv_ssl_shutdown works the same way and
 * normally frees the TLS object. The wait functions hide the difference between level-triggered
 * readiness and completion ports, and the OpenSSL error queue, shared by all connections of a
 * thread, is emptied before the library is called for I/O.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_openssl.h"
#include "trv_os_io.h"
#include "trv_socket.h"

#include <stdarg.h>
#include <stdlib.h>

/*
 * The TLS library, its contexts and the connections made from them: start
 * the library once per process, build contexts for the TLS modules, and
 * drive each connection's handshake and shutdown without ever blocking.
 */

#define TRV_SSL_PASSWORD_BUFFER_SIZE 4096
// Bounds one log message together with all the library errors appended to it; text beyond this is
// cut, not split over messages.
#define TRV_SSL_ERRSTR 1024

static void *trv_openssl_create_conf(trv_cycle_t *cycle);
static char *trv_openssl_engine(trv_conf_t *cf, trv_command_t *cmd, void *conf);
static void trv_openssl_exit(trv_cycle_t *cycle);

static int trv_ssl_verify_callback(int ok, X509_STORE_CTX *x509_store);
static int trv_ssl_client_hello_callback(SSL *ssl_conn, int *al, void *arg);
#ifndef _WIN32
static trv_int_t trv_ssl_socket_method_init(trv_log_t *log);
#endif
static trv_int_t trv_ssl_try_early_data(trv_connection_t *c);
static trv_int_t trv_ssl_handshake_step(trv_connection_t *c);
static void trv_ssl_handshake_handler(trv_event_t *ev);
static void trv_ssl_shutdown_handler(trv_event_t *ev);
static trv_int_t trv_ssl_peer_caused(int sslerr, trv_err_t err);

// The directive takes one argument, so the handler finds the engine name in value[1]; value[0] is
// the directive itself.
static trv_command_t trv_openssl_commands[] = {

    {trv_string("ssl_engine"), TRV_MAIN_CONF | TRV_DIRECT_CONF | TRV_CONF_TAKE1,
     trv_openssl_engine, 0, 0, NULL},

    trv_null_command};

static trv_core_module_t trv_openssl_module_ctx = {
    trv_string("openssl"), trv_openssl_create_conf, NULL};

extern "C" {

trv_module_t trv_openssl_module = {TRV_MODULE_V1,
                                   &trv_openssl_module_ctx, /* module context */
                                   trv_openssl_commands, /* module directives */
                                   TRV_CORE_MODULE,      /* module type */
                                   NULL,                 /* init master */
                                   NULL,                 /* init module */
                                   NULL,                 /* init process */
                                   NULL,                 /* init thread */
                                   NULL,                 /* exit thread */
                                   NULL,                 /* exit process */
                                   trv_openssl_exit,     /* exit master */
                                   TRV_MODULE_V1_PADDING};

// Slots for application data inside library objects. Each is filled in by trv_ssl_init and stays
// constant afterwards. The connection index is for SSL objects, the two certificate indexes are
// for X509 objects, and the others are for SSL_CTX objects; an index of one kind means nothing on
// another.
int trv_ssl_connection_index;
int trv_ssl_server_conf_index;
int trv_ssl_session_cache_index;
int trv_ssl_ticket_keys_index;
int trv_ssl_ocsp_index;
int trv_ssl_index;
int trv_ssl_certificate_name_index;
int trv_ssl_certificate_comp_index;
int trv_ssl_client_hello_arg_index;
}

/* ---- library start-up and errors ---- */

trv_int_t
trv_ssl_init(trv_log_t *log)
{
    uint64_t opts;
    OPENSSL_INIT_SETTINGS *init;

    // The library's configuration file is read only if the environment names one explicitly.
    // Otherwise a system-wide default file could change protocol or cipher settings behind the
    // server's own configuration.
    opts = getenv("OPENSSL_CONF") ? OPENSSL_INIT_LOAD_CONFIG
                                  : OPENSSL_INIT_NO_LOAD_CONFIG;

    init = OPENSSL_INIT_new();
    if (init == NULL) {
        trv_ssl_error(TRV_LOG_ALERT, log, 0, "OPENSSL_INIT_new() failed");
        return TRV_ERROR;
    }

    // The application name selects the section of the library's configuration file that applies to
    // this process, so it has an effect only when that file is loaded.
    if (OPENSSL_INIT_set_config_appname(init, "vesk") == 0) {
        trv_ssl_error(TRV_LOG_ALERT, log, 0,
                      "OPENSSL_INIT_set_config_appname() failed");
        OPENSSL_INIT_free(init);
        return TRV_ERROR;
    }

    if (OPENSSL_init_ssl(opts, init) == 0) {
        trv_ssl_error(TRV_LOG_ALERT, log, 0, "OPENSSL_init_ssl() failed");
        OPENSSL_INIT_free(init);
        return TRV_ERROR;
    }

    OPENSSL_INIT_free(init);

    // Start-up may leave entries in the error queue even when it succeeds. Left there, they would
    // be reported as stale errors by the first connection.
    ERR_clear_error();

#ifndef _WIN32
    // trv_ssl_set_socket builds its BIO from this method, so it has to exist before the first
    // connection is created.
    if (trv_ssl_socket_method_init(log) != TRV_OK) {
        return TRV_ERROR;
    }
#endif

    trv_ssl_connection_index = SSL_get_ex_new_index(0, NULL, NULL, NULL, NULL);
    if (trv_ssl_connection_index == -1) {
        trv_ssl_error(TRV_LOG_ALERT, log, 0, "SSL_get_ex_new_index() failed");
        return TRV_ERROR;
    }

    // Each address is passed through the same loop, so every index gets its own allocation and the
    // same check. A new SSL_CTX slot that needs no callbacks can simply be added to this list.
    int *ctx_indexes[] = {
        &trv_ssl_server_conf_index, &trv_ssl_session_cache_index,
        &trv_ssl_ticket_keys_index, &trv_ssl_ocsp_index, &trv_ssl_index};

    for (int *idx : ctx_indexes) {
        *idx = SSL_CTX_get_ex_new_index(0, NULL, NULL, NULL, NULL);
        if (*idx == -1) {
            trv_ssl_error(TRV_LOG_ALERT, log, 0,
                          "SSL_CTX_get_ex_new_index() failed");
            return TRV_ERROR;
        }
    }

    trv_ssl_certificate_name_index =
        X509_get_ex_new_index(0, NULL, NULL, NULL, NULL);
    if (trv_ssl_certificate_name_index == -1) {
        trv_ssl_error(TRV_LOG_ALERT, log, 0, "X509_get_ex_new_index() failed");
        return TRV_ERROR;
    }

    trv_ssl_certificate_comp_index =
        X509_get_ex_new_index(0, NULL, NULL, NULL, NULL);
    if (trv_ssl_certificate_comp_index == -1) {
        trv_ssl_error(TRV_LOG_ALERT, log, 0, "X509_get_ex_new_index() failed");
        return TRV_ERROR;
    }

    trv_ssl_client_hello_arg_index =
        SSL_CTX_get_ex_new_index(0, NULL, NULL, NULL, NULL);
    if (trv_ssl_client_hello_arg_index == -1) {
        trv_ssl_error(TRV_LOG_ALERT, log, 0,
                      "SSL_CTX_get_ex_new_index() failed");
        return TRV_ERROR;
    }

    return TRV_OK;
}

// Formats the caller's message, then appends every queued library error inside one " (SSL: ...)"
// group and logs the result as a single line. The queue is empty afterwards, so anything that
// needs to inspect the error, such as trv_ssl_peer_caused, must do so before this call.
void
trv_ssl_error(trv_uint_t level, trv_log_t *log, trv_err_t err, const char *fmt,
              ...)
{
    int flags;
    u_long n;
    va_list args;
    u_char *p, *last;
    const char *data;
    u_char errstr[TRV_SSL_ERRSTR];

    last = errstr + TRV_SSL_ERRSTR;

    va_start(args, fmt);
    // The limit is one byte short of the end, which leaves room for the terminator that the
    // copying functions below write.
    p = trv_vslprintf(errstr, last - 1, fmt, args);
    va_end(args);

    if (ERR_peek_error()) {
        p = trv_cpystrn(p, (u_char *) " (SSL:", last - p);

        for (;;) {
            // The entry is only peeked at here and popped at the bottom of the loop, because data
            // points to text owned by the queue entry and must be copied first.
            n = ERR_peek_error_data(&data, &flags);

            if (n == 0) {
                break;
            }

            /* the queue is emptied even when nothing more fits */

            if (p >= last - 1) {
                // The jump still reaches ERR_get_error. Leaving the loop instead would keep the
                // remaining entries queued, and the next connection on this thread would find
                // them.
                goto next;
            }

            *p++ = ' ';

            ERR_error_string_n(n, (char *) p, last - p);

            // ERR_error_string_n does not return a length, so p is moved to the terminator by hand
            // before more text is added.
            while (p < last && *p) {
                p++;
            }

            // The extra data is printed only if the entry flags it as a string; without
            // ERR_TXT_STRING the pointer need not refer to text.
            if (p < last && *data && (flags & ERR_TXT_STRING)) {
                *p++ = ':';
                p = trv_cpystrn(p, (u_char *) data, last - p);
            }

        next:

            (void) ERR_get_error();
        }

        if (p < last) {
            *p++ = ')';
        }
    }

    // The length is passed explicitly, because the closing parenthesis may have overwritten the
    // terminator.
    trv_log_error(level, log, err, "%*s", p - errstr, errstr);
}

void
trv_ssl_clear_error(trv_log_t *log)
{
    /*
     * An empty queue needs no clearing, and clearing costs more than the
     * peek: this runs before every read and write of every connection.
     */
    if (ERR_peek_error()) {
        // Each pass logs and drains the queue through trv_ssl_error, so the loop ends after one
        // round unless logging itself queues something new.
        do {
            trv_ssl_error(TRV_LOG_ALERT, log, 0,
                          "ignoring stale global SSL error");
        } while (ERR_peek_error());

        ERR_clear_error();
    }

    /* a failed call inside the library must not report an old error */
    WSASetLastError(0);
}

// Returns the socket error to log for a failed library call. It must be called right after that
// call, before anything else can change the thread's last error. An error kept with the read
// completion is handed out once and then cleared, so a later failure does not report it again.
trv_err_t
trv_ssl_socket_errno(trv_connection_t *c)
{
    trv_err_t err;

    err = trv_socket_errno;

    /*
     * Under completion ports the zero-byte receive may have taken the
     * socket's error before the library read: it came with the completion.
     */
    if (err == 0 && (trv_event_flags & TRV_USE_IOCP_EVENT) &&
        c->read->ovlp.error) {
        err = (trv_err_t) c->read->ovlp.error;
        c->read->ovlp.error = 0;
    }

    return err;
}

// Opens a PEM file for reading by the name used in the configuration. On a host other than Windows
// the name is translated first: "C:\conf\a.pem" loses its drive letter and becomes "/conf/a.pem".
// The caller frees the returned BIO; NULL means that the file could not be opened or that memory
// ran out.
BIO *
trv_ssl_bio_new_file(const u_char *name)
{
#ifndef _WIN32
    BIO *bio;
    size_t len;
    char *host;

    // Setting bit 0x20 folds an ASCII letter to lower case, so one range test covers both "C:" and
    // "c:". A separator must follow the colon, so a relative name such as "a:b" is left alone.
    if (((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z') &&
        name[1] == ':' && (name[2] == '/' || name[2] == '\\')) {
        name += 2;
    }

    /* a Windows name may separate with "\\", which the host does not */

    len = trv_strlen(name);

    host = (char *) malloc(len + 1);
    if (host == NULL) {
        return NULL;
    }

    // The loop runs up to and including len, so the terminator is copied as well.
    for (size_t i = 0; i <= len; i++) {
        host[i] = name[i] == '\\' ? '/' : (char) name[i];
    }

    bio = BIO_new_file(host, "r");

    free(host);

    return bio;
#else
    return BIO_new_file((const char *) name, "r");
#endif
}

/* ---- the module ---- */

static void *
trv_openssl_create_conf(trv_cycle_t *cycle)
{
    // The memory is zeroed, and the engine flag must start at 0 for the duplicate check in
    // trv_openssl_engine to work.
    return trv_pcalloc(cycle->pool, sizeof(trv_openssl_conf_t));
}

static char *
trv_openssl_engine(trv_conf_t *cf, trv_command_t *cmd, void *conf)
{
    trv_openssl_conf_t *oscf = (trv_openssl_conf_t *) conf;
    trv_str_t *value;
    ENGINE *engine;

    (void) cmd;

    if (oscf->engine) {
        return (char *) "is duplicate";
    }

    // Set before the engine is looked up, so a second directive is refused whatever the outcome of
    // the first.
    oscf->engine = 1;

    value = (trv_str_t *) cf->args->elts;

    engine = ENGINE_by_id((char *) value[1].data);

    if (engine == NULL) {
        trv_ssl_error(TRV_LOG_EMERG, cf->log, 0, "ENGINE_by_id(\"%V\") failed",
                      &value[1]);
        return (char *) TRV_CONF_ERROR;
    }

    if (ENGINE_set_default(engine, ENGINE_METHOD_ALL) == 0) {
        trv_ssl_error(TRV_LOG_EMERG, cf->log, 0,
                      "ENGINE_set_default(\"%V\", ENGINE_METHOD_ALL) failed",
                      &value[1]);
        ENGINE_free(engine);
        return (char *) TRV_CONF_ERROR;
    }

    // ENGINE_by_id returned a reference of its own. The library holds separate ones for the
    // defaults just registered, so this one is dropped on success as well as on failure.
    ENGINE_free(engine);

    return TRV_CONF_OK;
}

static void
trv_openssl_exit(trv_cycle_t *cycle)
{
    (void) cycle;
}

/* ---- contexts ---- */

trv_int_t
trv_ssl_create(trv_ssl_t *ssl, trv_uint_t protocols, void *data)
{
    // The version-flexible method serves both servers and clients; trv_ssl_create_connection
    // chooses the side for each connection, and the options below narrow the versions.
    ssl->ctx = SSL_CTX_new(TLS_method());

    if (ssl->ctx == NULL) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0, "SSL_CTX_new() failed");
        return TRV_ERROR;
    }

    // Lets code that has only the context find the settings and the trv_ssl_t again.
    // trv_ssl_set_session relies on the second link to compare session id contexts, so ssl must
    // stay valid as long as the context is in use.
    if (SSL_CTX_set_ex_data(ssl->ctx, trv_ssl_server_conf_index, data) == 0 ||
        SSL_CTX_set_ex_data(ssl->ctx, trv_ssl_index, ssl) == 0) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set_ex_data() failed");
        return TRV_ERROR;
    }

    trv_rbtree_init(&ssl->staple_rbtree, &ssl->staple_sentinel,
                    trv_rbtree_insert_value);

    ssl->buffer_size = TRV_SSL_BUFSIZE;

    SSL_CTX_set_options(ssl->ctx, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);

    // The version bits are first cleared and then set for each protocol missing from the mask, so
    // the result depends on the mask alone and not on defaults. With TRV_SSL_TLSv1_2 |
    // TRV_SSL_TLSv1_3, for example, SSLv3, TLSv1 and TLSv1.1 end up disabled.
    SSL_CTX_clear_options(ssl->ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1);

    if (!(protocols & TRV_SSL_SSLv3)) {
        SSL_CTX_set_options(ssl->ctx, SSL_OP_NO_SSLv3);
    }
    if (!(protocols & TRV_SSL_TLSv1)) {
        SSL_CTX_set_options(ssl->ctx, SSL_OP_NO_TLSv1);
    }

    SSL_CTX_clear_options(ssl->ctx, SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 |
                                        SSL_OP_NO_TLSv1_3);

    if (!(protocols & TRV_SSL_TLSv1_1)) {
        SSL_CTX_set_options(ssl->ctx, SSL_OP_NO_TLSv1_1);
    }
    if (!(protocols & TRV_SSL_TLSv1_2)) {
        SSL_CTX_set_options(ssl->ctx, SSL_OP_NO_TLSv1_2);
    }
    if (!(protocols & TRV_SSL_TLSv1_3)) {
        SSL_CTX_set_options(ssl->ctx, SSL_OP_NO_TLSv1_3);
    }

    // A minimum of 0 means the lowest version the library supports. Without it, a default floor in
    // the library could exclude a version that the options above have just allowed.
    SSL_CTX_set_min_proto_version(ssl->ctx, 0);
    SSL_CTX_set_max_proto_version(ssl->ctx, TLS1_3_VERSION);

    SSL_CTX_set_options(ssl->ctx, SSL_OP_NO_COMPRESSION);
#ifdef SSL_OP_NO_TX_CERTIFICATE_COMPRESSION
    // Certificate compression starts switched off in both directions;
    // trv_ssl_certificate_compression later clears the sending bit if it is enabled.
    SSL_CTX_set_options(ssl->ctx, SSL_OP_NO_TX_CERTIFICATE_COMPRESSION |
                                      SSL_OP_NO_RX_CERTIFICATE_COMPRESSION);
#endif
    SSL_CTX_set_options(ssl->ctx, SSL_OP_NO_ANTI_REPLAY);
    // A peer that closes the socket without a close_notify is then reported as an ordinary end of
    // stream and not as a protocol error. This is why the handshake code also looks for a socket
    // error after SSL_ERROR_ZERO_RETURN.
    SSL_CTX_set_options(ssl->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);

    // Idle connections give back their record buffers, which matters when many are kept open.
    SSL_CTX_set_mode(ssl->ctx, SSL_MODE_RELEASE_BUFFERS);
    // The library does not complete a chain from its trust store, so what is sent is the chain
    // that was configured and nothing more.
    SSL_CTX_set_mode(ssl->ctx, SSL_MODE_NO_AUTO_CHAIN);
    // The library may read more than the current record from the socket. This saves system calls,
    // but data can then wait inside the library while the socket itself looks empty.
    SSL_CTX_set_read_ahead(ssl->ctx, 1);

    SSL_CTX_set_info_callback(ssl->ctx, trv_ssl_info_callback);

    return TRV_OK;
}

// Loads certificates and keys pairwise by position: certs[i] goes with keys[i], so keys must hold
// at least as many elements as certs. The first failure ends the loop, and pairs loaded before it
// stay in the context.
trv_int_t
trv_ssl_certificates(trv_conf_t *cf, trv_ssl_t *ssl, trv_array_t *certs,
                     trv_array_t *keys, trv_array_t *passwords)
{
    trv_str_t *cert = (trv_str_t *) certs->elts;
    trv_str_t *key = (trv_str_t *) keys->elts;

    for (trv_uint_t i = 0; i < certs->nelts; i++) {
        if (trv_ssl_certificate(cf, ssl, &cert[i], &key[i], passwords) !=
            TRV_OK) {
            return TRV_ERROR;
        }
    }

    return TRV_OK;
}

/* X509 library, "key values mismatch": a pair that changed on disk */
static trv_uint_t
trv_ssl_key_mismatch(void)
{
    // Looks at the newest queue entry without removing it, so the caller can still log the error
    // if it decides not to retry.
    u_long n = ERR_peek_last_error();

    return ERR_GET_LIB(n) == ERR_LIB_X509 && ERR_GET_REASON(n) == 116 &&
           !ERR_SYSTEM_ERROR(n);
}

// Installs one certificate, its chain and its key in the context, fetching them through the object
// cache. If the key does not match the certificate, the cached copies may be older than the files,
// so both are fetched once more with TRV_SSL_CACHE_INVALIDATE. A nonzero mask marks that second
// round, which limits the retry to one. The leaf is also recorded in ssl->certs, which owns a
// reference until trv_ssl_cleanup_ctx.
trv_int_t
trv_ssl_certificate(trv_conf_t *cf, trv_ssl_t *ssl, trv_str_t *cert,
                    trv_str_t *key, trv_array_t *passwords)
{
    char *err;
    X509 *x509, **elt;
    EVP_PKEY *pkey;
    STACK_OF(X509) * chain;
    trv_uint_t mask, replace;

    mask = 0;
    replace = 0;

retry:

    err = NULL;
    chain = (STACK_OF(X509) *) trv_ssl_cache_fetch(
        cf, mask | TRV_SSL_CACHE_CERT, &err, cert, NULL);
    // err stays NULL when the fetch failed without a description, and then nothing is logged here.
    if (chain == NULL) {
        if (err != NULL) {
            trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                          "cannot load certificate \"%s\": %s", cert->data,
                          err);
        }

        return TRV_ERROR;
    }

    // The first certificate of the file is the leaf. Removing it from the stack transfers its
    // reference to this function and leaves only the intermediates in chain.
    x509 = sk_X509_shift(chain);

    if (SSL_CTX_use_certificate(ssl->ctx, x509) == 0) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_use_certificate(\"%s\") failed", cert->data);
        X509_free(x509);
        sk_X509_pop_free(chain, X509_free);
        return TRV_ERROR;
    }

    // Only the pointer is stored, so cert->data has to live as long as the certificate does.
    if (X509_set_ex_data(x509, trv_ssl_certificate_name_index, cert->data) ==
        0) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0, "X509_set_ex_data() failed");
        X509_free(x509);
        sk_X509_pop_free(chain, X509_free);
        return TRV_ERROR;
    }

    // The array is created with the first certificate, so a context without any keeps elts NULL
    // and nelts 0, and the cleanup loop then does nothing.
    if (ssl->certs.elts == NULL) {
        if (trv_array_init(&ssl->certs, cf->pool, 1, sizeof(X509 *)) !=
            TRV_OK) {
            X509_free(x509);
            sk_X509_pop_free(chain, X509_free);
            return TRV_ERROR;
        }
    }

    // On the second round the previous leaf is already the last element. It is released and
    // overwritten, because pushing again would list the same configured certificate twice.
    if (replace) {
        elt = (X509 **) ssl->certs.elts + ssl->certs.nelts - 1;
        X509_free(*elt);

    } else {
        elt = (X509 **) trv_array_push(&ssl->certs);
        if (elt == NULL) {
            X509_free(x509);
            sk_X509_pop_free(chain, X509_free);
            return TRV_ERROR;
        }
    }

    /* the context's reference to the leaf, released by the cleanup */
    *elt = x509;

    // On success the context owns the stack, which must not be freed here any more; on failure
    // ownership stays with this function.
    if (SSL_CTX_set0_chain(ssl->ctx, chain) == 0) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set0_chain(\"%s\") failed", cert->data);
        sk_X509_pop_free(chain, X509_free);
        return TRV_ERROR;
    }

    err = NULL;
    pkey = (EVP_PKEY *) trv_ssl_cache_fetch(cf, mask | TRV_SSL_CACHE_PKEY, &err,
                                            key, passwords);
    if (pkey == NULL) {
        if (err != NULL) {
            trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                          "cannot load certificate key \"%s\": %s", key->data,
                          err);
        }

        return TRV_ERROR;
    }

    /*
     * The library pairs a key only with a certificate of its own type: a
     * key of another type would leave the certificate without one, and
     * every handshake would fail.
     */
    if (X509_check_private_key(x509, pkey) == 0 ||
        SSL_CTX_use_PrivateKey(ssl->ctx, pkey) == 0) {
        EVP_PKEY_free(pkey);

        // The mismatch entry is removed before the retry. If the second round succeeds, it would
        // otherwise remain queued and be logged later as a stale error of some unrelated
        // connection.
        if (mask == 0 && trv_ssl_key_mismatch()) {
            ERR_clear_error();
            mask = TRV_SSL_CACHE_INVALIDATE;
            replace = 1;
            goto retry;
        }

        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_use_PrivateKey(\"%s\") failed", key->data);
        return TRV_ERROR;
    }

    // The context took its own reference to the key, so the one from the cache is dropped.
    EVP_PKEY_free(pkey);

    return TRV_OK;
}

// Does the work of trv_ssl_certificate for a single connection, so a certificate can be chosen
// while the handshake is running. Errors are logged to the connection at a lower level, since they
// end one connection and not the start-up. Nothing is recorded in an array: the TLS object holds
// the only lasting references, and they go away with it.
trv_int_t
trv_ssl_connection_certificate(trv_connection_t *c, trv_pool_t *pool,
                               trv_str_t *cert, trv_str_t *key,
                               trv_ssl_cache_t *cache, trv_array_t *passwords)
{
    char *err;
    X509 *x509;
    EVP_PKEY *pkey;
    STACK_OF(X509) * chain;
    trv_uint_t mask;

    mask = 0;

retry:

    err = NULL;
    chain = (STACK_OF(X509) *) trv_ssl_cache_connection_fetch(
        cache, pool, mask | TRV_SSL_CACHE_CERT, &err, cert, NULL);
    if (chain == NULL) {
        if (err != NULL) {
            trv_ssl_error(TRV_LOG_ERR, c->log, 0,
                          "cannot load certificate \"%s\": %s", cert->data,
                          err);
        }

        return TRV_ERROR;
    }

    x509 = sk_X509_shift(chain);

    if (SSL_use_certificate(c->ssl->connection, x509) == 0) {
        trv_ssl_error(TRV_LOG_ERR, c->log, 0,
                      "SSL_use_certificate(\"%s\") failed", cert->data);
        X509_free(x509);
        sk_X509_pop_free(chain, X509_free);
        return TRV_ERROR;
    }

    // SSL_use_certificate took its own reference. From here on x509 must not be used, which is why
    // the key check below asks the connection for its certificate instead.
    X509_free(x509);

    if (SSL_set0_chain(c->ssl->connection, chain) == 0) {
        trv_ssl_error(TRV_LOG_ERR, c->log, 0, "SSL_set0_chain(\"%s\") failed",
                      cert->data);
        sk_X509_pop_free(chain, X509_free);
        return TRV_ERROR;
    }

    err = NULL;
    pkey = (EVP_PKEY *) trv_ssl_cache_connection_fetch(
        cache, pool, mask | TRV_SSL_CACHE_PKEY, &err, key, passwords);
    if (pkey == NULL) {
        if (err != NULL) {
            trv_ssl_error(TRV_LOG_ERR, c->log, 0,
                          "cannot load certificate key \"%s\": %s", key->data,
                          err);
        }

        return TRV_ERROR;
    }

    if (X509_check_private_key(SSL_get_certificate(c->ssl->connection),
                               pkey) == 0 ||
        SSL_use_PrivateKey(c->ssl->connection, pkey) == 0) {
        // The local reference is released before the retry, because the next round fetches a key
        // again and overwrites pkey.
        EVP_PKEY_free(pkey);

        if (mask == 0 && trv_ssl_key_mismatch()) {
            ERR_clear_error();
            mask = TRV_SSL_CACHE_INVALIDATE;
            goto retry;
        }

        trv_ssl_error(TRV_LOG_ERR, c->log, 0,
                      "SSL_use_PrivateKey(\"%s\") failed", key->data);
        return TRV_ERROR;
    }

    EVP_PKEY_free(pkey);

    return TRV_OK;
}

// Compresses the certificates already loaded in the context, so it has to be called after them.
// When disabled it changes nothing, since trv_ssl_create has already switched compression off. If
// the library cannot compress, that is only a warning and the certificates are sent uncompressed.
trv_int_t
trv_ssl_certificate_compression(trv_conf_t *cf, trv_ssl_t *ssl,
                                trv_uint_t enable)
{
    (void) cf;

    if (!enable) {
        return TRV_OK;
    }

#ifdef SSL_OP_NO_TX_CERTIFICATE_COMPRESSION
    // An algorithm of 0 asks for every compression algorithm the library was built with.
    if (SSL_CTX_compress_certs(ssl->ctx, 0) != 0) {
        SSL_CTX_clear_options(ssl->ctx, SSL_OP_NO_TX_CERTIFICATE_COMPRESSION);
        return TRV_OK;
    }
#endif

    /* a library without certificate compression sends them as they are */
    trv_ssl_error(TRV_LOG_WARN, ssl->log, 0,
                  "SSL_CTX_compress_certs() failed, ignored");

    return TRV_OK;
}

// Sets the cipher list for TLS 1.2 and below; OpenSSL configures TLS 1.3 suites separately. The
// string must be NUL-terminated, as the library reads it without a length.
trv_int_t
trv_ssl_ciphers(trv_conf_t *cf, trv_ssl_t *ssl, trv_str_t *ciphers,
                trv_uint_t prefer_server_ciphers)
{
    (void) cf;

    if (SSL_CTX_set_cipher_list(ssl->ctx, (char *) ciphers->data) == 0) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set_cipher_list(\"%V\") failed", ciphers);
        return TRV_ERROR;
    }

    if (prefer_server_ciphers) {
        SSL_CTX_set_options(ssl->ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    }

    return TRV_OK;
}

// Adds every certificate of a file to the context's trust store and, if list is given, collects
// their subject names without duplicates. The chain from the cache is owned here and is freed on
// each path after it was fetched; the store keeps references of its own. The list remains the
// caller's, including after a failure that left it partly filled.
static trv_int_t
trv_ssl_add_cas(trv_conf_t *cf, trv_ssl_t *ssl, trv_str_t *cert,
                STACK_OF(X509_NAME) * list)
{
    int n, i;
    char *err;
    X509 *x509;
    X509_NAME *name;
    X509_STORE *store;
    STACK_OF(X509) * chain;

    store = SSL_CTX_get_cert_store(ssl->ctx);

    if (store == NULL) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_get_cert_store() failed");
        return TRV_ERROR;
    }

    err = NULL;
    chain = (STACK_OF(X509) *) trv_ssl_cache_fetch(cf, TRV_SSL_CACHE_CA, &err,
                                                   cert, NULL);
    if (chain == NULL) {
        if (err != NULL) {
            trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                          "cannot load certificate \"%s\": %s", cert->data,
                          err);
        }

        return TRV_ERROR;
    }

    n = sk_X509_num(chain);

    for (i = 0; i < n; i++) {
        x509 = sk_X509_value(chain, i);

        if (X509_STORE_add_cert(store, x509) == 0) {
            trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                          "X509_STORE_add_cert(\"%s\") failed", cert->data);
            sk_X509_pop_free(chain, X509_free);
            return TRV_ERROR;
        }

        if (list == NULL) {
            continue;
        }

        name = X509_get_subject_name(x509);
        if (name == NULL) {
            trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                          "X509_get_subject_name(\"%s\") failed", cert->data);
            sk_X509_pop_free(chain, X509_free);
            return TRV_ERROR;
        }

        // The comparison function given to the list in trv_ssl_client_certificate makes this a
        // search by value, so two certificates with the same subject add a single name.
        if (sk_X509_NAME_find(list, name) >= 0) {
            continue;
        }

        // The name belongs to the certificate, which is freed with the chain below, so the list
        // needs its own copy.
        name = X509_NAME_dup(name);
        if (name == NULL || sk_X509_NAME_push(list, name) == 0) {
            X509_NAME_free(name);
            sk_X509_pop_free(chain, X509_free);
            return TRV_ERROR;
        }
    }

    sk_X509_pop_free(chain, X509_free);

    return TRV_OK;
}

// The stack passes pointers to its elements, hence the extra dereference before the names are
// compared.
static int
trv_ssl_name_cmp(const X509_NAME *const *a, const X509_NAME *const *b)
{
    return X509_NAME_cmp(*a, *b);
}

// Makes the server ask clients for a certificate and loads the authorities used to check it.
// SSL_VERIFY_PEER is set without the flag that requires a certificate, so a client may still
// present none. With an empty file name, verification is on but no authority is added and no list
// of names is sent.
trv_int_t
trv_ssl_client_certificate(trv_conf_t *cf, trv_ssl_t *ssl, trv_str_t *cert,
                           trv_int_t depth)
{
    STACK_OF(X509_NAME) * list;

    SSL_CTX_set_verify(ssl->ctx, SSL_VERIFY_PEER, trv_ssl_verify_callback);
    SSL_CTX_set_verify_depth(ssl->ctx, (int) depth);

    if (cert->len == 0) {
        return TRV_OK;
    }

    list = sk_X509_NAME_new(trv_ssl_name_cmp);
    if (list == NULL) {
        return TRV_ERROR;
    }

    if (trv_ssl_add_cas(cf, ssl, cert, list) != TRV_OK) {
        sk_X509_NAME_pop_free(list, X509_NAME_free);
        return TRV_ERROR;
    }

    // The context takes ownership of the list, so it is freed here only on the failure path above.
    SSL_CTX_set_client_CA_list(ssl->ctx, list);

    return TRV_OK;
}

// Adds authorities for verification without announcing their names to clients, which is why no
// list is passed on. The current verify mode is read and written back, so this call does not
// switch client certificate requests on or off; only the callback and the depth change.
trv_int_t
trv_ssl_trusted_certificate(trv_conf_t *cf, trv_ssl_t *ssl, trv_str_t *cert,
                            trv_int_t depth)
{
    SSL_CTX_set_verify(ssl->ctx, SSL_CTX_get_verify_mode(ssl->ctx),
                       trv_ssl_verify_callback);
    SSL_CTX_set_verify_depth(ssl->ctx, (int) depth);

    if (cert->len == 0) {
        return TRV_OK;
    }

    return trv_ssl_add_cas(cf, ssl, cert, NULL);
}

// Loads the revocation lists into the context's trust store and then turns on revocation checking.
// An empty name leaves checking off. The flags are set last, once all lists have been added.
trv_int_t
trv_ssl_crl(trv_conf_t *cf, trv_ssl_t *ssl, trv_str_t *crl)
{
    int n, i;
    char *err;
    X509_STORE *store;
    STACK_OF(X509_CRL) * chain;

    if (crl->len == 0) {
        return TRV_OK;
    }

    store = SSL_CTX_get_cert_store(ssl->ctx);
    if (store == NULL) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_get_cert_store() failed");
        return TRV_ERROR;
    }

    err = NULL;
    chain = (STACK_OF(X509_CRL) *) trv_ssl_cache_fetch(cf, TRV_SSL_CACHE_CRL,
                                                       &err, crl, NULL);
    if (chain == NULL) {
        if (err != NULL) {
            trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                          "cannot load CRL \"%s\": %s", crl->data, err);
        }

        return TRV_ERROR;
    }

    n = sk_X509_CRL_num(chain);

    for (i = 0; i < n; i++) {
        if (X509_STORE_add_crl(store, sk_X509_CRL_value(chain, i)) == 0) {
            trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                          "X509_STORE_add_crl(\"%s\") failed", crl->data);
            sk_X509_CRL_pop_free(chain, X509_CRL_free);
            return TRV_ERROR;
        }
    }

    sk_X509_CRL_pop_free(chain, X509_CRL_free);

    // The second flag extends the check from the leaf to the whole chain, so a list is needed for
    // every issuer in it; a missing one counts as a verification error.
    X509_STORE_set_flags(store,
                         X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);

    return TRV_OK;
}

// Returning 1 lets the handshake continue after a verification error. The library still remembers
// the error, so whoever relies on the peer's certificate has to look at the verify result once the
// handshake is done.
static int
trv_ssl_verify_callback(int ok, X509_STORE_CTX *x509_store)
{
    (void) ok;
    (void) x509_store;

    /* the result is read after the handshake */
    return 1;
}

// Reads finite-field Diffie-Hellman parameters from a PEM file into the context. An empty name
// leaves the context without any. The BIO is freed on every path after it was opened, and the
// parameters belong to the context once SSL_CTX_set0_tmp_dh_pkey succeeds.
trv_int_t
trv_ssl_dhparam(trv_conf_t *cf, trv_ssl_t *ssl, trv_str_t *file)
{
    BIO *bio;
    EVP_PKEY *dh;

    if (file->len == 0) {
        return TRV_OK;
    }

    if (trv_conf_full_name(cf->cycle, file, 1) != TRV_OK) {
        return TRV_ERROR;
    }

    bio = trv_ssl_bio_new_file(file->data);
    if (bio == NULL) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0, "BIO_new_file(\"%s\") failed",
                      file->data);
        return TRV_ERROR;
    }

    /* DH parameters in PEM, as the key-parameters reader of the library */
    dh = PEM_read_bio_Parameters(bio, NULL);
    if (dh != NULL && !EVP_PKEY_is_a(dh, "DH") && !EVP_PKEY_is_a(dh, "DHX")) {
        /* parameters of another kind, which no DHE handshake could use */
        EVP_PKEY_free(dh);
        // Handled below like an unreadable file, so both cases share one message and one cleanup
        // path.
        dh = NULL;
    }

    if (dh == NULL) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "PEM_read_bio_DHparams(\"%s\") failed", file->data);
        BIO_free(bio);
        return TRV_ERROR;
    }

    if (SSL_CTX_set0_tmp_dh_pkey(ssl->ctx, dh) != 1) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set_tmp_dh(\"%s\") failed", file->data);
        EVP_PKEY_free(dh);
        BIO_free(bio);
        return TRV_ERROR;
    }

    BIO_free(bio);

    return TRV_OK;
}

// Sets the key-exchange groups in order of preference. The value "auto" makes no library call,
// which leaves the library's own list in force.
trv_int_t
trv_ssl_ecdh_curve(trv_conf_t *cf, trv_ssl_t *ssl, trv_str_t *name)
{
    (void) cf;

    if (trv_strcmp(name->data, "auto") == 0) {
        return TRV_OK;
    }

    if (SSL_CTX_set1_curves_list(ssl->ctx, (char *) name->data) == 0) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set1_curves_list(\"%s\") failed", name->data);
        return TRV_ERROR;
    }

    return TRV_OK;
}

// Passes configured name and value pairs to the library's own command interpreter, in the order
// given. A NULL array means that there are none. Commands applied before a failing one stay in the
// context, so a context for which this returns TRV_ERROR should not be put to use.
trv_int_t
trv_ssl_conf_commands(trv_conf_t *cf, trv_ssl_t *ssl, trv_array_t *commands)
{
    int type;
    trv_uint_t i;
    trv_keyval_t *value;
    SSL_CONF_CTX *cctx;

    if (commands == NULL) {
        return TRV_OK;
    }

    cctx = SSL_CONF_CTX_new();
    if (cctx == NULL) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0, "SSL_CONF_CTX_new() failed");
        return TRV_ERROR;
    }

    // The file flag selects the command names used in OpenSSL configuration files. Both sides are
    // enabled because the same context type serves servers and clients, and the certificate flag
    // admits commands that load certificates and keys.
    SSL_CONF_CTX_set_flags(
        cctx, SSL_CONF_FLAG_FILE | SSL_CONF_FLAG_SERVER | SSL_CONF_FLAG_CLIENT |
                  SSL_CONF_FLAG_CERTIFICATE | SSL_CONF_FLAG_SHOW_ERRORS);

    SSL_CONF_CTX_set_ssl_ctx(cctx, ssl->ctx);

    value = (trv_keyval_t *) commands->elts;

    for (i = 0; i < commands->nelts; i++) {
        type = SSL_CONF_cmd_value_type(cctx, (char *) value[i].key.data);

        // Only values that the library classifies as a file or directory are turned into full path
        // names; other values, such as a group list, are passed through untouched.
        if (type == SSL_CONF_TYPE_FILE || type == SSL_CONF_TYPE_DIR) {
            if (trv_conf_full_name(cf->cycle, &value[i].value, 1) != TRV_OK) {
                SSL_CONF_CTX_free(cctx);
                return TRV_ERROR;
            }
        }

        if (SSL_CONF_cmd(cctx, (char *) value[i].key.data,
                         (char *) value[i].value.data) <= 0) {
            trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                          "SSL_CONF_cmd(\"%s\", \"%s\") failed",
                          value[i].key.data, value[i].value.data);
            SSL_CONF_CTX_free(cctx);
            return TRV_ERROR;
        }
    }

    // Some commands only collect input, and this call completes them, so it must follow the last
    // command and its result has to be checked as well.
    if (SSL_CONF_CTX_finish(cctx) != 1) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0, "SSL_CONF_finish() failed");
        SSL_CONF_CTX_free(cctx);
        return TRV_ERROR;
    }

    SSL_CONF_CTX_free(cctx);

    return TRV_OK;
}

// The nonzero limit set here is also the switch for each connection: trv_ssl_create_connection
// reads it back and sets try_early_data for servers. A context left at zero takes the ordinary
// handshake path.
trv_int_t
trv_ssl_early_data(trv_conf_t *cf, trv_ssl_t *ssl, trv_uint_t enable)
{
    (void) cf;

    if (!enable) {
        return TRV_OK;
    }

    SSL_CTX_set_max_early_data(ssl->ctx, TRV_SSL_BUFSIZE);

    return TRV_OK;
}

// The directive is accepted, so a shared configuration still loads, but its files are not read; a
// warning is logged if any were given.
trv_int_t
trv_ssl_ech_files(trv_conf_t *cf, trv_ssl_t *ssl, trv_array_t *filenames)
{
    (void) cf;

    if (filenames) {
        trv_log_error(TRV_LOG_WARN, ssl->log, 0,
                      "\"ssl_ech_file\" is not supported on this platform, "
                      "ignored");
    }

    return TRV_OK;
}

// Makes the library hand new client sessions to trv_ssl_new_client_session. Its internal cache is
// turned off, so a session is reused only if the save_session hook stored it and
// trv_ssl_set_session offers it again.
trv_int_t
trv_ssl_client_session_cache(trv_conf_t *cf, trv_ssl_t *ssl, trv_uint_t enable)
{
    (void) cf;

    if (!enable) {
        return TRV_OK;
    }

    SSL_CTX_set_session_cache_mode(ssl->ctx, SSL_SESS_CACHE_CLIENT |
                                                 SSL_SESS_CACHE_NO_INTERNAL);

    SSL_CTX_sess_set_new_cb(ssl->ctx, trv_ssl_new_client_session);

    /*
     * One backend's sessions are kept for all the contexts that connect to
     * it: each session is marked with what its context trusts and presents,
     * and only a context marked alike resumes it.
     */
    static trv_str_t client = trv_string("client");

    // The mark set here is what trv_ssl_set_session compares. It must reflect the context's
    // certificates and authorities, so this function has to be called after they have been loaded.
    return trv_ssl_session_id_context(ssl, &client, NULL);
}

// Stores arg in the context and installs the callback that reads it back. Only the pointer is
// kept, so arg must live as long as the context.
trv_int_t
trv_ssl_set_client_hello_callback(trv_ssl_t *ssl, trv_ssl_client_hello_arg *arg)
{
    if (SSL_CTX_set_ex_data(ssl->ctx, trv_ssl_client_hello_arg_index, arg) ==
        0) {
        trv_ssl_error(TRV_LOG_EMERG, ssl->log, 0,
                      "SSL_CTX_set_ex_data() failed");
        return TRV_ERROR;
    }

    SSL_CTX_set_client_hello_cb(ssl->ctx, trv_ssl_client_hello_callback, NULL);

    return TRV_OK;
}

// Extracts the host name from a raw server_name extension: a two-byte list length, a type byte, a
// two-byte name length and the name. For "a.b" the extension has 8 bytes: the list length 6 plus 2
// gives 8, the name length 3 plus 5 gives 8, and host->len becomes 3. The lengths must match
// exactly, so a list with a second name is refused. On failure *al holds the alert to send.
trv_int_t
trv_ssl_parse_server_name(const u_char *p, size_t len, trv_str_t *host, int *al)
{
    // The length test comes first because the other conditions read p[0] to p[4].
    if (len <= 4 || (size_t) ((p[0] << 8) + p[1]) + 2 != len ||
        p[2] != TLSEXT_NAMETYPE_host_name ||
        (size_t) ((p[3] << 8) + p[4]) + 5 != len) {
        *al = SSL_AD_DECODE_ERROR;
        return TRV_ERROR;
    }

    host->len = len - 5;
    // The name is not copied and not terminated; it points into the ClientHello, so a caller that
    // wants to keep it must copy it.
    host->data = (u_char *) p + 5;

    // A name of 256 bytes or more, or one with an embedded NUL, gets a different alert from a
    // malformed extension. A NUL would make string functions see a shorter name than the one the
    // peer sent.
    if (host->len >= 256 ||
        trv_strlchr(host->data, host->data + host->len, '\0') != NULL) {
        *al = SSL_AD_UNRECOGNIZED_NAME;
        return TRV_ERROR;
    }

    return TRV_OK;
}

// Runs before the library picks a version, certificate or session, so the servername hook can
// still change them for this connection. The hook is taken from the context the connection was
// created with. A ClientHello without the extension is passed on as an empty name, so the hook
// runs in that case too.
static int
trv_ssl_client_hello_callback(SSL *ssl_conn, int *al, void *arg)
{
    int rc;
    size_t len;
    const u_char *p;
    trv_str_t host;
    trv_connection_t *c;
    trv_ssl_client_hello_arg *cb;

    (void) arg;

    c = (trv_connection_t *) SSL_get_ex_data(ssl_conn,
                                             trv_ssl_connection_index);

    cb = (trv_ssl_client_hello_arg *) SSL_CTX_get_ex_data(
        c->ssl->session_ctx, trv_ssl_client_hello_arg_index);

    if (cb == NULL || cb->servername == NULL) {
        return SSL_CLIENT_HELLO_SUCCESS;
    }

    if (SSL_client_hello_get0_ext(ssl_conn, TLSEXT_TYPE_server_name, &p,
                                  &len) == 0) {
        host.len = 0;
        host.data = NULL;

    } else if (trv_ssl_parse_server_name(p, len, &host, al) != TRV_OK) {
        return SSL_CLIENT_HELLO_ERROR;
    }

    rc = cb->servername(ssl_conn, al, &host);

    // Only a fatal result stops the handshake, with the alert the hook left in *al; other results
    // let it go on.
    if (rc == SSL_TLSEXT_ERR_ALERT_FATAL) {
        return SSL_CLIENT_HELLO_ERROR;
    }

    return SSL_CLIENT_HELLO_SUCCESS;
}

/* ---- pass phrases ---- */

void
trv_ssl_passwords_cleanup(void *data)
{
    // Pool cleanup that wipes pass phrases before their memory is released. An explicit zeroing
    // call is used because a plain one, on memory that is not read again, may be optimised away.
    // Zero-length entries are skipped, since their data may be NULL.
    trv_array_t *passwords = (trv_array_t *) data;
    trv_str_t *pwd = (trv_str_t *) passwords->elts;

    for (trv_uint_t i = 0; i < passwords->nelts; i++) {
        if (pwd[i].len) {
            trv_explicit_memzero(pwd[i].data, pwd[i].len);
        }
    }
}

// Reads pass phrases, one per line, into a list in the temporary pool. Lines may end in LF or
// CRLF, blank lines are skipped, and the last line needs no line end. NULL means failure, which is
// logged for file errors. The list lasts only as long as temp_pool; trv_ssl_preserve_passwords
// makes a copy that lasts longer.
trv_array_t *
trv_ssl_read_password_file(trv_conf_t *cf, trv_str_t *file)
{
    u_char *p, *last, *end;
    size_t len;
    ssize_t n;
    trv_fd_t fd;
    trv_str_t *pwd;
    trv_array_t *passwords;
    trv_pool_cleanup_t *cln;
    u_char buf[TRV_SSL_PASSWORD_BUFFER_SIZE];

    if (trv_conf_full_name(cf->cycle, file, 1) != TRV_OK) {
        return NULL;
    }

    passwords = trv_array_create(cf->temp_pool, 4, sizeof(trv_str_t));
    if (passwords == NULL) {
        return NULL;
    }

    // Registered while the list is still empty, so that pass phrases already read are wiped even
    // if a later step fails.
    cln = trv_pool_cleanup_add(cf->temp_pool, 0);
    if (cln == NULL) {
        return NULL;
    }

    cln->handler = trv_ssl_passwords_cleanup;
    cln->data = passwords;

    fd = trv_open_file(file->data, TRV_FILE_RDONLY, TRV_FILE_OPEN, 0);

    if (fd == TRV_INVALID_FILE) {
        trv_conf_log_error(TRV_LOG_EMERG, cf, trv_errno,
                           trv_open_file_n " \"%s\" failed", file->data);
        return NULL;
    }

    len = 0;
    last = buf;

    do {
        // Reads behind the unfinished line kept from the previous round. For "ab\ncd" the first
        // read stores "ab" and keeps "cd" with len 2; the second returns 0, a line feed is
        // appended, and "cd" is stored.
        n = trv_read_fd(fd, last, TRV_SSL_PASSWORD_BUFFER_SIZE - len);

        if (n == -1) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, trv_errno,
                               trv_read_fd_n " \"%s\" failed", file->data);
            passwords = NULL;
            goto cleanup;
        }

        end = last + n;

        // The appended byte fits: a pending line that filled the whole buffer was already refused
        // at the end of the previous round.
        if (len && n == 0) {
            *end++ = LF;
        }

        p = buf;

        for (;;) {
            // The search starts at the newly read bytes, as the part kept before them is known to
            // hold no line feed, while p still marks the start of the line.
            last = trv_strlchr(last, end, LF);

            if (last == NULL) {
                break;
            }

            len = last++ - p;

            if (len && p[len - 1] == CR) {
                len--;
            }

            if (len) {
                pwd = (trv_str_t *) trv_array_push(passwords);
                if (pwd == NULL) {
                    passwords = NULL;
                    goto cleanup;
                }

                pwd->len = len;
                pwd->data = (u_char *) trv_pnalloc(cf->temp_pool, len);

                if (pwd->data == NULL) {
                    // The entry was pushed before its memory was available. It is taken off again
                    // so that the cleanup does not try to wipe a NULL pointer with a nonzero
                    // length.
                    passwords->nelts--;
                    passwords = NULL;
                    goto cleanup;
                }

                trv_memcpy(pwd->data, p, len);
            }

            p = last;
        }

        len = end - p;

        // A full buffer without a line feed leaves no room for another read, so a line of 4096
        // bytes or more is an error.
        if (len == TRV_SSL_PASSWORD_BUFFER_SIZE) {
            trv_conf_log_error(TRV_LOG_EMERG, cf, 0, "too long line in \"%s\"",
                               file->data);
            passwords = NULL;
            goto cleanup;
        }

        trv_memmove(buf, p, len);
        last = buf + len;

    } while (n != 0);

    // A file without pass phrases yields one empty entry and not an empty list, so the caller
    // still has a pass phrase to try.
    if (passwords->nelts == 0) {
        pwd = (trv_str_t *) trv_array_push(passwords);
        if (pwd == NULL) {
            passwords = NULL;
            goto cleanup;
        }

        trv_memzero(pwd, sizeof(trv_str_t));
    }

cleanup:

    if (trv_close_file(fd) == 0) {
        trv_conf_log_error(TRV_LOG_ALERT, cf, trv_errno,
                           trv_close_file_n " \"%s\" failed", file->data);
    }

    // The stack buffer held pass phrases in clear text and is wiped on success and failure alike.
    trv_explicit_memzero(buf, TRV_SSL_PASSWORD_BUFFER_SIZE);

    return passwords;
}

// Copies pass phrases from the temporary pool to the configuration pool, for keys that are loaded
// after the configuration has been read. A NULL argument returns a shared empty list, so that NULL
// as a result can only mean failure. The caller must not free or extend that shared list.
trv_array_t *
trv_ssl_preserve_passwords(trv_conf_t *cf, trv_array_t *passwords)
{
    trv_str_t *opwd, *pwd;
    trv_uint_t i;
    trv_array_t *pwds;
    trv_pool_cleanup_t *cln;
    static trv_array_t empty_passwords;

    if (passwords == NULL) {
        /* one shared empty list: no pass phrases at all */
        empty_passwords.nelts = 0;
        empty_passwords.elts = NULL;
        return &empty_passwords;
    }

    pwds = trv_array_create(cf->pool, passwords->nelts, sizeof(trv_str_t));
    if (pwds == NULL) {
        return NULL;
    }

    cln = trv_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        return NULL;
    }

    // Registered before the first copy, so a partly filled list is wiped too if an allocation
    // fails further down.
    cln->handler = trv_ssl_passwords_cleanup;
    cln->data = pwds;

    opwd = (trv_str_t *) passwords->elts;

    for (i = 0; i < passwords->nelts; i++) {
        pwd = (trv_str_t *) trv_array_push(pwds);
        if (pwd == NULL) {
            return NULL;
        }

        pwd->len = opwd[i].len;
        pwd->data = (u_char *) trv_pnalloc(cf->pool, pwd->len + 1);

        if (pwd->data == NULL) {
            // Drops the entry without memory, so the cleanup does not follow its NULL pointer.
            pwds->nelts--;
            return NULL;
        }

        if (opwd[i].len) {
            trv_memcpy(pwd->data, opwd[i].data, opwd[i].len);
        }
    }

    return pwds;
}

// Releases what the context was built from. Compressed data attached to a leaf is freed first and
// its slot cleared, because the certificate may outlive this call through references held
// elsewhere and must not keep a dangling pointer. Then the leaf references in ssl->certs and the
// context itself are released.
void
trv_ssl_cleanup_ctx(void *data)
{
    trv_ssl_t *ssl = (trv_ssl_t *) data;
    X509 **certs = (X509 **) ssl->certs.elts;

    for (trv_uint_t i = 0; i < ssl->certs.nelts; i++) {
        void *comp = X509_get_ex_data(certs[i], trv_ssl_certificate_comp_index);

        if (comp) {
            OPENSSL_free(comp);
            X509_set_ex_data(certs[i], trv_ssl_certificate_comp_index, NULL);
        }

        X509_free(certs[i]);
    }

    SSL_CTX_free(ssl->ctx);
}

/* ---- connections ---- */

#ifdef _WIN32

/*
 * Notes whether the library's last socket read took less than it asked
 * for, that is, emptied the socket: the read path then need not try again.
 */
static long
trv_ssl_bio_callback(BIO *bio, int oper, const char *argp, size_t len, int argi,
                     long argl, int ret, size_t *processed)
{
    trv_ssl_connection_t *sc;

    (void) argp;
    (void) argi;
    (void) argl;

    // Only the call made after a read matters; for other operations the result passes through
    // unchanged. A failed read clears the flag, because ret is then not positive.
    if (oper == (BIO_CB_READ | BIO_CB_RETURN)) {
        sc = (trv_ssl_connection_t *) BIO_get_callback_arg(bio);
        sc->read_short = (ret > 0 && processed && *processed < len);
    }

    return ret;
}

#endif

#ifndef _WIN32

/*
 * On Windows the library's socket object reads and writes with the Winsock
 * calls. Built for this host it would call the host's read and write
 * itself, past the Winsock layer, which then could not know that a read
 * emptied the socket and would look at the socket once more before every
 * zero-byte receive. This object is the library's socket object with its
 * reads and writes made through Winsock, as on Windows; its read notes
 * itself whether it emptied the socket, which on Windows a callback on the
 * library's object does.
 */

static BIO_METHOD *trv_ssl_socket_method;

/* the errors after which the library tries again, as for its own sockets */
static bool
trv_ssl_socket_retry(int err)
{
    return err == WSAEWOULDBLOCK || err == WSAEINTR || err == WSAENOTCONN ||
           err == WSAEINPROGRESS || err == WSAEALREADY;
}

// Read function of the BIO: returns the byte count, 0 at the end of the stream, or -1 with the
// retry flag set if the socket would block. read_short is set when fewer bytes arrived than were
// asked for: 1200 of 16384 means that the socket is drained, while a full 16384 may have more
// behind it.
static int
trv_ssl_socket_read(BIO *bio, char *buf, int size)
{
    DWORD n, flags;
    WSABUF wsabuf;
    trv_ssl_connection_t *sc;

    if (buf == NULL) {
        return 0;
    }

    wsabuf.buf = buf;
    wsabuf.len = (ULONG) size;
    flags = 0;

    /* a failure with no error of its own is an end seen by the library */
    WSASetLastError(0);

    // A retry flag left from an earlier call would make SSL_get_error report a wait where there
    // was a real failure.
    BIO_clear_retry_flags(bio);

    sc = (trv_ssl_connection_t *) BIO_get_callback_arg(bio);

    if (WSARecv((SOCKET) BIO_get_fd(bio, NULL), &wsabuf, 1, &n, &flags, NULL,
                NULL) == 0) {
        if (n == 0) {
            // Lets the library tell an orderly end of stream from an error when it asks the BIO
            // about its state.
            BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
        }

        if (sc) {
            sc->read_short = (n > 0 && n < (DWORD) size);
        }

        return (int) n;
    }

    if (sc) {
        sc->read_short = 0;
    }

    if (trv_ssl_socket_retry(WSAGetLastError())) {
        BIO_set_retry_read(bio);
    }

    return -1;
}

// Write function of the BIO, the counterpart of trv_ssl_socket_read. A partial write is returned
// as its byte count, and the library sends the rest; a full socket buffer gives -1 with the retry
// flag, which becomes SSL_ERROR_WANT_WRITE.
static int
trv_ssl_socket_write(BIO *bio, const char *buf, int size)
{
    DWORD n;
    WSABUF wsabuf;

    wsabuf.buf = (char *) buf;
    wsabuf.len = (ULONG) size;

    WSASetLastError(0);

    BIO_clear_retry_flags(bio);

    if (WSASend((SOCKET) BIO_get_fd(bio, NULL), &wsabuf, 1, &n, 0, NULL,
                NULL) == 0) {
        return (int) n;
    }

    if (trv_ssl_socket_retry(WSAGetLastError())) {
        BIO_set_retry_write(bio);
    }

    return -1;
}

// Builds the BIO method once per process and publishes it in trv_ssl_socket_method only when it is
// complete. The data functions are the ones above; control, creation and destruction are taken
// from the library's socket method, so descriptor handling and close flags behave as usual.
static trv_int_t
trv_ssl_socket_method_init(trv_log_t *log)
{
    int type;
    BIO_METHOD *m;
    const BIO_METHOD *s;

    type = BIO_get_new_index();
    if (type == -1) {
        trv_ssl_error(TRV_LOG_ALERT, log, 0, "BIO_get_new_index() failed");
        return TRV_ERROR;
    }

    // The type bits mark the object as an end point with a descriptor. The library searches for
    // the descriptor bit when it is asked for a connection's socket.
    m = BIO_meth_new(type | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                     "socket");
    if (m == NULL) {
        trv_ssl_error(TRV_LOG_ALERT, log, 0, "BIO_meth_new() failed");
        return TRV_ERROR;
    }

    /* the socket object's own handling of everything but the data */
    s = BIO_s_socket();

    if (BIO_meth_set_read(m, trv_ssl_socket_read) == 0 ||
        BIO_meth_set_write(m, trv_ssl_socket_write) == 0 ||
        BIO_meth_set_puts(m, BIO_meth_get_puts((BIO_METHOD *) s)) == 0 ||
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl((BIO_METHOD *) s)) == 0 ||
        BIO_meth_set_create(m, BIO_meth_get_create((BIO_METHOD *) s)) == 0 ||
        BIO_meth_set_destroy(m, BIO_meth_get_destroy((BIO_METHOD *) s)) == 0) {
        trv_ssl_error(TRV_LOG_ALERT, log, 0, "BIO_meth_set() failed");
        BIO_meth_free(m);
        return TRV_ERROR;
    }

    trv_ssl_socket_method = m;

    return TRV_OK;
}

#endif

/* binds the TLS object to the connection's socket */
static int
trv_ssl_set_socket(SSL *ssl, trv_socket_t s)
{
#ifdef _WIN32
    return SSL_set_fd(ssl, (int) s);
#else
    BIO *bio;

    // The BIO starts with one reference. It is set not to close the socket, which stays with the
    // connection.
    bio = BIO_new(trv_ssl_socket_method);
    if (bio == NULL) {
        return 0;
    }

    (void) BIO_set_fd(bio, (int) s, BIO_NOCLOSE);

    /* one object for both directions, as the library makes it */
    BIO_up_ref(bio);
    // Each of these calls consumes one reference: one from BIO_new and the second from BIO_up_ref.
    // Without the second, freeing the TLS object would release the BIO twice.
    SSL_set0_rbio(ssl, bio);
    SSL_set0_wbio(ssl, bio);

    return 1;
#endif
}

// Creates the TLS object for a connected socket and ties it to the connection; no data is
// exchanged yet. c->ssl is assigned last, so after a failure the connection is unchanged and the
// TLS object has been freed. The surrounding structure comes from the connection's pool and is
// zeroed, which is the starting state for its flags.
trv_int_t
trv_ssl_create_connection(trv_ssl_t *ssl, trv_connection_t *c, trv_uint_t flags)
{
    BIO *rbio;
    trv_ssl_connection_t *sc;

    sc = (trv_ssl_connection_t *) trv_pcalloc(c->pool,
                                              sizeof(trv_ssl_connection_t));
    if (sc == NULL) {
        return TRV_ERROR;
    }

    sc->buffer = ((flags & TRV_SSL_BUFFER) != 0);
    sc->buffer_size = ssl->buffer_size;
    // Kept separately because the TLS object may be switched to another context during the
    // handshake, while the callbacks still need the original one.
    sc->session_ctx = ssl->ctx;

    if (SSL_CTX_get_max_early_data(ssl->ctx)) {
        sc->try_early_data = 1;
    }

    sc->connection = SSL_new(ssl->ctx);

    if (sc->connection == NULL) {
        trv_ssl_error(TRV_LOG_ALERT, c->log, 0, "SSL_new() failed");
        return TRV_ERROR;
    }

    if (trv_ssl_set_socket(sc->connection, c->fd) == 0) {
        trv_ssl_error(TRV_LOG_ALERT, c->log, 0, "SSL_set_fd() failed");
        SSL_free(sc->connection);
        return TRV_ERROR;
    }

    rbio = SSL_get_rbio(sc->connection);
    // Gives the read path access to sc, so that it can record in read_short whether a read emptied
    // the socket.
    BIO_set_callback_arg(rbio, (char *) sc);
#ifdef _WIN32
    BIO_set_callback_ex(rbio, trv_ssl_bio_callback);
#endif

    // Early data is read only on the server side, so a client clears the flag that the context may
    // have set above.
    if (flags & TRV_SSL_CLIENT) {
        SSL_set_connect_state(sc->connection);
        sc->try_early_data = 0;

    } else {
        SSL_set_accept_state(sc->connection);
        SSL_set_options(sc->connection, SSL_OP_NO_RENEGOTIATION);
    }

    if (SSL_set_ex_data(sc->connection, trv_ssl_connection_index, c) == 0) {
        trv_ssl_error(TRV_LOG_ALERT, c->log, 0, "SSL_set_ex_data() failed");
        SSL_free(sc->connection);
        return TRV_ERROR;
    }

    c->ssl = sc;

    return TRV_OK;
}

// Offers a saved session for resumption; call it before the handshake starts. A NULL session, or
// one whose id context differs from that of this connection's context, is skipped with TRV_OK, and
// a full handshake follows. The caller keeps its own reference to the session.
trv_int_t
trv_ssl_set_session(trv_connection_t *c, SSL_SESSION *session)
{
    unsigned len;
    trv_ssl_t *ssl;
    const u_char *id;

    if (session == NULL) {
        return TRV_OK;
    }

    /*
     * The client side of the library resumes any session offered: one made
     * where other certificates were trusted or presented would carry its
     * verdict here.  Such a session makes way for a full handshake.
     */
    ssl = (trv_ssl_t *) SSL_CTX_get_ex_data(SSL_get_SSL_CTX(c->ssl->connection),
                                           trv_ssl_index);
    id = SSL_SESSION_get0_id_context(session, &len);

    // The lengths are compared first, so that memcmp reads only bytes that both sides have.
    if (ssl == NULL || len != ssl->session_id_context_len ||
        trv_memcmp(id, ssl->session_id_context, len) != 0) {
        return TRV_OK;
    }

    if (SSL_set_session(c->ssl->connection, session) == 0) {
        trv_ssl_error(TRV_LOG_ALERT, c->log, 0, "SSL_set_session() failed");
        return TRV_ERROR;
    }

    return TRV_OK;
}

// Returns a session with a reference that the caller must free; the result may be NULL. While the
// save_session hook runs, it is the session just received, and otherwise the connection's current
// one.
SSL_SESSION *
trv_ssl_get_session(trv_connection_t *c)
{
    if (c->ssl->session) {
        SSL_SESSION_up_ref(c->ssl->session);
        return c->ssl->session;
    }

    return SSL_get1_session(c->ssl->connection);
}

// Same choice as trv_ssl_get_session but without a new reference: the result is valid only while
// the connection, or the running save_session hook, holds it.
SSL_SESSION *
trv_ssl_get0_session(trv_connection_t *c)
{
    if (c->ssl->session) {
        return c->ssl->session;
    }

    return SSL_get0_session(c->ssl->connection);
}

// The library calls this when a server has issued a session, which in TLS 1.3 can happen after the
// handshake and more than once. The session is exposed through c->ssl->session only while the hook
// runs. Returning 0 means that no reference was kept, so a hook that stores the session must take
// one with trv_ssl_get_session.
int
trv_ssl_new_client_session(SSL *ssl_conn, SSL_SESSION *sess)
{
    trv_connection_t *c;

    c = (trv_connection_t *) SSL_get_ex_data(ssl_conn,
                                             trv_ssl_connection_index);

    if (c->ssl->save_session) {
        c->ssl->session = sess;
        c->ssl->save_session(c);
        c->ssl->session = NULL;
    }

    return 0;
}

void
trv_ssl_info_callback(const SSL *ssl_conn, int where, int ret)
{
    BIO *rbio, *wbio;
    time_t now, time, timeout, conf_timeout;
    SSL_SESSION *sess;
    trv_connection_t *c;

    (void) ret;

    /*
     * A client's connect-loop steps share the SSL_CB_LOOP bit and must not
     * pass: re-dating the session a client offers to the cached time, which
     * can be a second ahead of the library's clock, makes the library drop
     * its ticket as issued in the future.
     */
    if (!(where & SSL_CB_ACCEPT_LOOP) || !SSL_is_server(ssl_conn)) {
        return;
    }

    c = (trv_connection_t *) SSL_get_ex_data(ssl_conn,
                                             trv_ssl_connection_index);
    if (c == NULL || c->ssl == NULL) {
        return;
    }

    // Done once per connection, for TLS 1.3: the session's start is moved to the present while its
    // end stays put, so repeated resumption does not extend its life. With a start at 1000, a
    // session timeout of 300 and a configured one of 200, at 1050 the start becomes 1050 and the
    // timeout 1000 + 200 - 1050 = 150, so it still ends at 1200.
    if (SSL_version(ssl_conn) == TLS1_3_VERSION &&
        !c->ssl->session_timeout_set) {
        sess = SSL_get0_session(ssl_conn);

        if (sess) {
            c->ssl->session_timeout_set = 1;

            now = trv_time();
            time = (time_t) SSL_SESSION_get_time(sess);
            timeout = (time_t) SSL_SESSION_get_timeout(sess);
            conf_timeout = (time_t) SSL_CTX_get_timeout(c->ssl->session_ctx);

            timeout = trv_min(timeout, conf_timeout);

            if (now - time < timeout) {
                (void) SSL_SESSION_set_time(sess, (long) now);
                (void) SSL_SESSION_set_timeout(sess,
                                               (long) (time + timeout - now));

            } else {
                // The limit is reached, so no positive timeout is left to set. The times stay as
                // they are, and the session's id context is reduced to zero length instead.
                SSL_SESSION_set1_id_context(sess, (u_char *) "", 0);
            }
        }
    }

    if (!c->ssl->handshake_buffer_set) {
        rbio = SSL_get_rbio(ssl_conn);
        wbio = SSL_get_wbio(ssl_conn);

        // The size is set only while the library reports different objects for reading and
        // writing; if they are the same, nothing changes and the test runs again at the next
        // handshake step.
        if (rbio != wbio) {
            (void) BIO_set_write_buffer_size(wbio, TRV_SSL_BUFSIZE);
            c->ssl->handshake_buffer_set = 1;
        }
    }
}

/*
 * The library must read (or write) before it can go on.  Readiness methods
 * register interest; under completion ports an event is ready exactly while
 * no operation of its direction is outstanding, so a read that must wait
 * posts the zero-byte receive that reports the socket readable (once), and
 * a write that must wait tries again on the next loop step.
 */

trv_int_t
trv_ssl_wait_read(trv_connection_t *c)
{
    trv_int_t rc;
    trv_event_t *rev = c->read;

    if (trv_event_flags & TRV_USE_LEVEL_EVENT) {
        rev->ready = 0;
        return trv_handle_read_event(rev, 0);
    }

    // A receive is already outstanding, and its completion will call the read handler; posting a
    // second one would break the rule of one operation per direction.
    if (!rev->ready) {
        return TRV_OK;
    }

    // Cleared before the receive is posted, so the event counts as busy from the moment a
    // completion can be queued.
    rev->ready = 0;

    rc = trv_overlapped_wsarecv_arm(c, 0);

    if (rc != TRV_AGAIN) {
        /* the error (or end) shows on the next library call */
        rev->ready = 1;
        // No completion can be relied on in this case, so the handler is queued by hand; without
        // that the connection would wait until its timer expired.
        trv_post_event(rev, &trv_posted_events);
    }

    return TRV_OK;
}

// Counterpart of trv_ssl_wait_read for writing, with TRV_ERROR for a wait that could not be set
// up. Under completion ports the state left by a finished wait is cleared first; if the event is
// still not ready, a wait is outstanding and nothing more is posted.
trv_int_t
trv_ssl_wait_write(trv_connection_t *c)
{
    trv_event_t *wev = c->write;

    if (trv_event_flags & TRV_USE_LEVEL_EVENT) {
        wev->ready = 0;
        return trv_handle_write_event(wev, 0);
    }

    /*
     * Completion ports: a zero-byte send completes once the socket takes
     * data again and runs the write handler; one outstanding wait at a time.
     */
    if (wev->complete) {
        wev->complete = 0;
        wev->active = 0;
    }

    if (!wev->ready) {
        return TRV_OK;
    }

    return (trv_iocp_wsasend_arm(c) == TRV_ERROR) ? TRV_ERROR : TRV_OK;
}

// Entry point for the first call and for each resumption by the event handler. The state in c->ssl
// decides where to go on: the early data attempt first, then a certificate status check in
// progress, otherwise the handshake itself. TRV_AGAIN means that c->ssl->handler will be called
// later; with TRV_OK or TRV_ERROR the caller continues itself.
trv_int_t
trv_ssl_handshake(trv_connection_t *c)
{
    if (c->ssl->try_early_data) {
        return trv_ssl_try_early_data(c);
    }

    if (c->ssl->in_ocsp) {
        return trv_ssl_ocsp_validate(c);
    }

    return trv_ssl_handshake_step(c);
}

// Switches the connection to encrypted I/O. Both events are marked ready because the library may
// already have read application data along with the last handshake message; the socket would not
// report that data again, so the caller has to try a read first.
static void
trv_ssl_install_io(trv_connection_t *c)
{
    c->recv = trv_ssl_recv;
    c->send = trv_ssl_write;
    c->recv_chain = trv_ssl_recv_chain;
    c->send_chain = trv_ssl_send_chain;

    c->read->ready = 1;
    c->write->ready = 1;
}

// Common last step of both handshake paths. The peer certificate's status check may itself need
// the network, and then the handshake handlers stay installed and TRV_AGAIN is returned.
// handshaked is set here once the check has returned anything other than TRV_ERROR or TRV_AGAIN.
static trv_int_t
trv_ssl_handshake_done(trv_connection_t *c)
{
    trv_int_t rc;

    rc = trv_ssl_ocsp_validate(c);

    if (rc == TRV_ERROR) {
        return TRV_ERROR;
    }

    if (rc == TRV_AGAIN) {
        c->read->handler = trv_ssl_handshake_handler;
        c->write->handler = trv_ssl_handshake_handler;
        return TRV_AGAIN;
    }

    c->ssl->handshaked = 1;

    return TRV_OK;
}

/* the library wants to read or write before the handshake can go on */
static trv_int_t
trv_ssl_handshake_wait(trv_connection_t *c, int sslerr)
{
    // Both directions get the handler, since the library may want to write after a read event and
    // to read after a write event.
    c->read->handler = trv_ssl_handshake_handler;
    c->write->handler = trv_ssl_handshake_handler;

    if (sslerr == SSL_ERROR_WANT_READ) {
        if (trv_ssl_wait_read(c) != TRV_OK) {
            return TRV_ERROR;
        }

        // With level-triggered methods the opposite event is updated as well, so interest that is
        // no longer needed does not wake the loop again and again.
        if ((trv_event_flags & TRV_USE_LEVEL_EVENT) &&
            trv_handle_write_event(c->write, 0) != TRV_OK) {
            return TRV_ERROR;
        }

        return TRV_AGAIN;
    }

    if (trv_ssl_wait_write(c) != TRV_OK) {
        return TRV_ERROR;
    }

    if ((trv_event_flags & TRV_USE_LEVEL_EVENT) &&
        trv_handle_read_event(c->read, 0) != TRV_OK) {
        return TRV_ERROR;
    }

    return TRV_AGAIN;
}

// Runs the library's handshake as far as the socket allows. Success installs the encrypted I/O
// functions, a wait registers for events, and anything else is a failure. Failures are told apart
// for the log: the peer went away, the handshake was rejected on purpose, or the library reported
// an error.
static trv_int_t
trv_ssl_handshake_step(trv_connection_t *c)
{
    int n, sslerr;
    trv_err_t err;

    // SSL_get_error also looks at the error queue, so an entry left by another connection would
    // turn a simple wait into a failure of this one.
    trv_ssl_clear_error(c->log);

    n = SSL_do_handshake(c->ssl->connection);

    if (n == 1) {
        if (trv_event_flags & TRV_USE_LEVEL_EVENT) {
            if (trv_handle_read_event(c->read, 0) != TRV_OK ||
                trv_handle_write_event(c->write, 0) != TRV_OK) {
                return TRV_ERROR;
            }
        }

        trv_ssl_install_io(c);

        return trv_ssl_handshake_done(c);
    }

    // Must directly follow the library call, since the answer depends on the thread's error queue
    // and last socket error at that moment.
    sslerr = SSL_get_error(c->ssl->connection, n);

    /* an end of stream may be a reset that an event method reported */
    err = (sslerr == SSL_ERROR_SYSCALL || sslerr == SSL_ERROR_ZERO_RETURN)
              ? trv_ssl_socket_errno(c)
              : 0;

    if (sslerr == SSL_ERROR_WANT_READ || sslerr == SSL_ERROR_WANT_WRITE) {
        return trv_ssl_handshake_wait(c, sslerr);
    }

    // After a failed handshake there is no usable encrypted channel, so trv_ssl_shutdown must
    // neither send a close_notify nor wait for one.
    c->ssl->no_wait_shutdown = 1;
    c->ssl->no_send_shutdown = 1;
    c->read->eof = 1;

    if (sslerr == SSL_ERROR_ZERO_RETURN || ERR_peek_error() == 0) {
        trv_connection_error(c, err, "peer closed connection in SSL handshake");
        return TRV_ERROR;
    }

    if (c->ssl->handshake_rejected) {
        trv_connection_error(c, err, "handshake rejected");
        // trv_connection_error does not take the library's queue into account, so the entries of
        // the rejected handshake are removed here.
        ERR_clear_error();
        return TRV_ERROR;
    }

    c->read->error = 1;

    trv_ssl_connection_error(c, sslerr, err, "SSL_do_handshake() failed");

    return TRV_ERROR;
}

// Server side of the handshake when early data is allowed: the library is asked for early data
// before the handshake is complete. If there is some, requests can be processed at once with
// in_early set; if there is none, the normal handshake goes on. The waiting and failing paths
// match trv_ssl_handshake_step.
static trv_int_t
trv_ssl_try_early_data(trv_connection_t *c)
{
    int n, sslerr;
    u_char buf;
    size_t readbytes;
    trv_err_t err;

    trv_ssl_clear_error(c->log);

    readbytes = 0;

    // One byte is enough to learn whether early data exists. It has been taken out of the stream,
    // so on success it is kept in early_buf, and early_preread marks that it must be delivered
    // before the data that follows.
    n = SSL_read_early_data(c->ssl->connection, &buf, 1, &readbytes);

    if (n == SSL_READ_EARLY_DATA_FINISH) {
        // Cleared before the call below; otherwise trv_ssl_handshake would come straight back to
        // this function.
        c->ssl->try_early_data = 0;
        return trv_ssl_handshake(c);
    }

    if (n == SSL_READ_EARLY_DATA_SUCCESS) {
        if (trv_event_flags & TRV_USE_LEVEL_EVENT) {
            if (trv_handle_read_event(c->read, 0) != TRV_OK ||
                trv_handle_write_event(c->write, 0) != TRV_OK) {
                return TRV_ERROR;
            }
        }

        c->ssl->early_buf = buf;
        c->ssl->early_preread = 1;
        c->ssl->in_early = 1;
        c->ssl->try_early_data = 0;

        trv_ssl_install_io(c);

        return trv_ssl_handshake_done(c);
    }

    /* SSL_READ_EARLY_DATA_ERROR */

    sslerr = SSL_get_error(c->ssl->connection, n);

    /* an end of stream may be a reset that an event method reported */
    err = (sslerr == SSL_ERROR_SYSCALL || sslerr == SSL_ERROR_ZERO_RETURN)
              ? trv_ssl_socket_errno(c)
              : 0;

    if (sslerr == SSL_ERROR_WANT_READ || sslerr == SSL_ERROR_WANT_WRITE) {
        return trv_ssl_handshake_wait(c, sslerr);
    }

    c->ssl->no_wait_shutdown = 1;
    c->ssl->no_send_shutdown = 1;
    c->read->eof = 1;

    if (sslerr == SSL_ERROR_ZERO_RETURN || ERR_peek_error() == 0) {
        trv_connection_error(c, err, "peer closed connection in SSL handshake");
        return TRV_ERROR;
    }

    c->read->error = 1;

    trv_ssl_connection_error(c, sslerr, err, "SSL_read_early_data() failed");

    return TRV_ERROR;
}

// Event handler while a handshake is waiting. The owner's handler is called exactly when no
// further wait is needed, for success, failure and timeout alike. It gets no result code and has
// to look at c->ssl->handshaked.
static void
trv_ssl_handshake_handler(trv_event_t *ev)
{
    trv_connection_t *c = (trv_connection_t *) ev->data;

    /* timed out, or the worker is shutting down: the handshake ends */
    if (ev->timedout || c->close) {
        c->ssl->handler(c);
        return;
    }

    if (trv_ssl_handshake(c) == TRV_AGAIN) {
        return;
    }

    c->ssl->handler(c);
}

// Registers for the direction the library asked for and, with level-triggered methods, also
// updates the other one. It works like trv_ssl_handshake_wait but leaves the handlers to the
// caller.
static trv_int_t
trv_ssl_shutdown_wait(trv_connection_t *c, int sslerr)
{
    if (sslerr == SSL_ERROR_WANT_READ) {
        if (trv_ssl_wait_read(c) != TRV_OK) {
            return TRV_ERROR;
        }

        if (trv_event_flags & TRV_USE_LEVEL_EVENT) {
            return trv_handle_write_event(c->write, 0);
        }

        return TRV_OK;
    }

    if (trv_ssl_wait_write(c) != TRV_OK) {
        return TRV_ERROR;
    }

    if (trv_event_flags & TRV_USE_LEVEL_EVENT) {
        return trv_handle_read_event(c->read, 0);
    }

    return TRV_OK;
}

// Closes the TLS layer and returns the connection to plain reads. TRV_AGAIN means that the
// exchange of close_notify messages is still in progress and c->ssl must be kept; with any other
// result the TLS object is gone, unless shutdown_without_free was set. The caller sets
// c->ssl->handler first, because the shutdown handler continues there.
trv_int_t
trv_ssl_shutdown(trv_connection_t *c)
{
    int n, sslerr, mode;
    trv_int_t rc;
    trv_err_t err;
    trv_uint_t tries;

    rc = TRV_OK;

    trv_ssl_ocsp_cleanup(c);

    if (SSL_in_init(c->ssl->connection)) {
        /*
         * A shutdown before the handshake ended would make the library
         * send an alert the peer cannot read.
         */
        goto done;
    }

    // After a timeout, an error or with unsent data, a close_notify would be pointless or
    // misleading. Both directions are marked as closed and quiet mode is set, so SSL_shutdown
    // returns 1 without touching the socket.
    if (c->timedout || c->error || c->buffered) {
        mode = SSL_RECEIVED_SHUTDOWN | SSL_SENT_SHUTDOWN;
        SSL_set_quiet_shutdown(c->ssl->connection, 1);

    } else {
        mode = SSL_get_shutdown(c->ssl->connection);

        // Pretending that the peer's close_notify has arrived makes SSL_shutdown finish as soon as
        // ours is sent; the next flag does the same for our own message.
        if (c->ssl->no_wait_shutdown) {
            mode |= SSL_RECEIVED_SHUTDOWN;
        }

        if (c->ssl->no_send_shutdown) {
            mode |= SSL_SENT_SHUTDOWN;
        }

        if (c->ssl->no_wait_shutdown && c->ssl->no_send_shutdown) {
            SSL_set_quiet_shutdown(c->ssl->connection, 1);
        }
    }

    SSL_set_shutdown(c->ssl->connection, mode);

    trv_ssl_clear_error(c->log);

    // The first SSL_shutdown returns 0 once our close_notify is sent, tries goes from 2 to 1, and
    // a second call looks for the peer's. Another 0 ends the loop, as 1 > 1 is false. A negative
    // result leaves it at once, with tries unchanged.
    tries = 2;

    for (;;) {
        n = SSL_shutdown(c->ssl->connection);

        if (n == 1) {
            goto done;
        }

        if (n == 0 && tries-- > 1) {
            continue;
        }

        /* before the library reads anything else from the thread */
        break;
    }

    sslerr = SSL_get_error(c->ssl->connection, n);
    err = (sslerr == SSL_ERROR_SYSCALL) ? trv_ssl_socket_errno(c) : 0;

    if (sslerr == SSL_ERROR_WANT_READ || sslerr == SSL_ERROR_WANT_WRITE) {
        c->read->handler = trv_ssl_shutdown_handler;
        c->write->handler = trv_ssl_shutdown_handler;

        if (trv_ssl_shutdown_wait(c, sslerr) != TRV_OK) {
            rc = TRV_ERROR;
            goto done;
        }

        // Limits the wait for a peer that does not answer. On expiry trv_ssl_shutdown_handler sets
        // c->timedout, and the next trv_ssl_shutdown takes the quiet path.
        trv_event_add_timer(c->read, 3000);

        return TRV_AGAIN;
    }

    // The peer simply closed the socket, which is a normal end at this stage and is not logged.
    if (sslerr == SSL_ERROR_ZERO_RETURN || ERR_peek_error() == 0) {
        goto done;
    }

    trv_ssl_connection_error(c, sslerr, err, "SSL_shutdown() failed");

    rc = TRV_ERROR;

done:

    // Ends encryption but keeps c->ssl, so that its data can still be read afterwards. The flag
    // applies once: a second trv_ssl_shutdown frees the object.
    if (c->ssl->shutdown_without_free) {
        c->ssl->shutdown_without_free = 0;
        c->recv = trv_recv;
        return rc;
    }

    SSL_free(c->ssl->connection);
    c->ssl = NULL;
    c->recv = trv_recv;

    return rc;
}

static void
trv_ssl_shutdown_handler(trv_event_t *ev)
{
    trv_connection_t *c = (trv_connection_t *) ev->data;
    trv_connection_handler_pt handler;

    // Saved beforehand because trv_ssl_shutdown sets c->ssl to NULL when it finishes.
    handler = c->ssl->handler;

    if (ev->timedout) {
        // Makes the following trv_ssl_shutdown quiet, so it ends now and does not start another
        // wait.
        c->timedout = 1;
    }

    if (trv_ssl_shutdown(c) == TRV_AGAIN) {
        return;
    }

    handler(c);
}

// Gives the output buffer's memory back while the connection is idle. start is reset only if the
// pool really released the block, so otherwise the buffer stays usable. The function expects that
// the buffer holds no unsent data.
void
trv_ssl_free_buffer(trv_connection_t *c)
{
    if (c->ssl->buf && c->ssl->buf->start) {
        if (trv_pfree(c->pool, c->ssl->buf->start) == TRV_OK) {
            c->ssl->buf->start = NULL;
        }
    }
}

// Checks that the peer's certificate was issued for the given name. No certificate, an empty name,
// a mismatch and an internal failure all give TRV_ERROR. It does not check the chain; the verify
// result has to be examined separately.
trv_int_t
trv_ssl_check_host(trv_connection_t *c, trv_str_t *name)
{
    X509 *cert;
    trv_int_t rc;

    cert = SSL_get1_peer_certificate(c->ssl->connection);
    if (cert == NULL) {
        return TRV_ERROR;
    }

    rc = TRV_ERROR;

    // The empty name is excluded first, because X509_check_host treats a length of 0 as a request
    // to measure the string itself.
    if (name->len &&
        X509_check_host(cert, (char *) name->data, name->len, 0, NULL) == 1) {
        rc = TRV_OK;
    }

    X509_free(cert);

    return rc;
}

/* reasons the library gives for what a peer sent; alerts are 1000-1255 */
static const int trv_ssl_peer_reasons[] = {
    101, 103, 108, 110, 111, 112, 115, 118, 122, 129, 133, 145, 146, 149, 150,
    151, 152, 154, 155, 156, 159, 160, 183, 186, 187, 193, 198, 205, 213, 226,
    227, 234, 235, 244, 245, 246, 252, 258, 267, 271, 281, 291, 292, 293, 298,
    300, 306, 313, 335, 336, 337, 338, 339, 345, 373, 376, 377, 396, 409, 443};

// Catches an entry lost or added by accident when the table is edited; the count has to be changed
// together with the table.
static_assert(sizeof(trv_ssl_peer_reasons) / sizeof(int) == 60,
              "the peer-caused library reasons");

// Returns 1 if a failure was brought about by the peer or the network and not by this server.
// Socket failures are judged by err and library failures by the newest queue entry, so the queue
// must still be intact when this is called.
static trv_int_t
trv_ssl_peer_caused(int sslerr, trv_err_t err)
{
    int reason;
    u_long n;

    if (sslerr == SSL_ERROR_SYSCALL) {
        switch (err) {
        case 32:
        case WSAENETDOWN:
        case WSAENETUNREACH:
        case WSAECONNABORTED:
        case WSAECONNRESET:
        case WSAENOTCONN:
        case WSAETIMEDOUT:
        case WSAECONNREFUSED:
        case WSAEHOSTDOWN:
        case WSAEHOSTUNREACH:
            return 1;
        default:
            return 0;
        }
    }

    if (sslerr != SSL_ERROR_SSL) {
        return 0;
    }

    n = ERR_peek_last_error();

    // The library packs system errors differently: their code fills the lower 31 bits, while a
    // library reason fills the lower 23.
    reason =
        ERR_SYSTEM_ERROR(n) ? (int) (n & 0x7fffffff) : (int) (n & 0x7fffff);

    // OpenSSL reports an alert received from the peer as 1000 plus the alert number, so
    // handshake_failure, number 40, appears as 1040.
    if (reason >= 1000 && reason <= 1255) {
        return 1;
    }

    for (int r : trv_ssl_peer_reasons) {
        if (r == reason) {
            return 1;
        }
    }

    return 0;
}

// Logs a failed library call at a level that fits its cause. Failures caused by peers follow the
// connection's log_error setting, so ordinary client behaviour does not flood the log; everything
// else is critical. The cause is determined before logging, because trv_ssl_error empties the
// queue it is read from.
void
trv_ssl_connection_error(trv_connection_t *c, int sslerr, trv_err_t err,
                         const char *text)
{
    trv_uint_t level;

    level = TRV_LOG_CRIT;

    if (trv_ssl_peer_caused(sslerr, err)) {
        switch (c->log_error) {
        case TRV_ERROR_ERR:
            level = TRV_LOG_ERR;
            break;
        case TRV_ERROR_INFO:
        case TRV_ERROR_IGNORE_ECONNRESET:
            level = TRV_LOG_INFO;
            break;
        default:
            break;
        }
    }

    trv_ssl_error(level, c->log, err, "%s", text);
}
