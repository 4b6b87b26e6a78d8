/*
 * Declares the shared vocabulary of the TLS layer: the per-context, per-connection, session-cache,
 * OCSP and object-cache records, and the functions that pass them around. Control starts with a
 * trv_ssl_t, which wraps one SSL_CTX and is filled by the configuration-time calls; a
 * trv_ssl_connection_s then carries the state of one SSL object through handshake, I/O and
 * shutdown. OCSP work has a context of its own, with a completion handler and a replaceable parser
 * step. Certificates, keys, CRLs and CA lists come from trv_ssl_cache_t, either the one belonging
 * to a configuration cycle or one made by trv_ssl_cache_init().
 */
#ifndef TRV_EVENT_OPENSSL_H_INCLUDED
#define TRV_EVENT_OPENSSL_H_INCLUDED

/* the engine and HMAC calls keep working in this library generation */
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include "trv_config.h"
#include "trv_core.h"
#include "trv_connection.h"
#include "trv_cycle.h"
#include "trv_event.h"
#include "trv_event_connect.h"
#include "trv_resolver.h"

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ocsp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/store.h>
#include <openssl/ui.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

/*
 * The TLS layer over OpenSSL: contexts (one per server block or backend),
 * connections with their non-blocking handshake, shutdown and I/O, the
 * shared session cache and ticket keys, and the object cache through which
 * every certificate, key, CA list and CRL is loaded.
 */

extern "C" {

/* Each protocol has its own bit, so a set of them fits the protocols mask of trv_ssl_create(): TLS
   1.2 and 1.3 together are 0x0020 | 0x0040 = 0x0060. A new value must be an unused power of two. */
#define TRV_SSL_SSLv2 0x0002
#define TRV_SSL_SSLv3 0x0004
#define TRV_SSL_TLSv1 0x0008
#define TRV_SSL_TLSv1_1 0x0010
#define TRV_SSL_TLSv1_2 0x0020
#define TRV_SSL_TLSv1_3 0x0040

/* Separate bits for the flags argument of trv_ssl_create_connection(); 1 | 2 = 3 asks for both. */
#define TRV_SSL_BUFFER 1
#define TRV_SSL_CLIENT 2

/* 16384 bytes is also the most plaintext that TLS allows in one record, so a full buffer of this
   size still fits a single record. */
#define TRV_SSL_BUFSIZE 16384

#define TRV_SSL_BUFFERED 0x01

/* the largest DER session kept anywhere */
#define TRV_SSL_MAX_SESSION_SIZE 8192

typedef struct trv_ssl_s trv_ssl_t;
typedef struct trv_ssl_ocsp_s trv_ssl_ocsp_t;

/* Lives as long as the SSL_CTX it wraps. The array and the tree are embedded by value, so the
   structure has to stay at one address once they are in use. */
struct trv_ssl_s {
    SSL_CTX *ctx;
    trv_log_t *log;
    size_t buffer_size;

    trv_array_t certs;

    /* what the context's sessions are marked with: its certificates and
       the checks it makes of the peer's */
    u_char session_id_context[SSL_MAX_SID_CTX_LENGTH];
    /* Number of bytes in use in the array above, at most SSL_MAX_SID_CTX_LENGTH. The bytes are
       binary and carry no terminator, so the length must travel with them. */
    unsigned session_id_context_len;

    trv_rbtree_t staple_rbtree;
    /* A tree stores the address of its sentinel and compares links with it to find the end. A
       bytewise copy of this structure would still point at the sentinel of the original. */
    trv_rbtree_node_t staple_sentinel;
};

/* State of one TLS connection beside its SSL object. Handshake, reads, writes and shutdown are
   non-blocking and may take several event rounds, so whatever one round must tell the next has to
   be kept here and not on the stack. */
struct trv_ssl_connection_s {
    SSL *connection;
    SSL_CTX *session_ctx;

    trv_int_t last;
    trv_buf_t *buf;
    size_t buffer_size;

    trv_connection_handler_pt handler;

    SSL_SESSION *session;
    trv_connection_handler_pt save_session;

    trv_event_handler_pt saved_read_handler;
    trv_event_handler_pt saved_write_handler;

    trv_ssl_ocsp_t *ocsp;

    /* Room for exactly one byte, held in the structure itself so that it outlives the call that
       fills it. */
    u_char early_buf;

    /* The one-bit flags share storage, so setting one rewrites its neighbours. Two threads must
       not change different flags of the same connection at once without a lock. */
    unsigned handshaked : 1;
    unsigned handshake_rejected : 1;
    unsigned renegotiation : 1;
    unsigned buffer : 1;
    unsigned sendfile : 1;
    unsigned no_wait_shutdown : 1;
    unsigned no_send_shutdown : 1;
    unsigned shutdown_without_free : 1;
    unsigned handshake_buffer_set : 1;
    unsigned session_timeout_set : 1;
    unsigned try_early_data : 1;
    unsigned in_early : 1;
    unsigned in_ocsp : 1;
    unsigned early_preread : 1;
    unsigned write_blocked : 1;
    unsigned sni_accepted : 1;
    unsigned read_short : 1;
    /* the caller flushes later: last and flush buffers only fill the buffer */
    unsigned gather : 1;
};

/* the server-name handler of the ClientHello callback */
typedef struct {
    int (*servername)(SSL *ssl, int *ad, trv_str_t *servername);
} trv_ssl_client_hello_arg;

typedef struct {
    trv_uint_t engine;
} trv_openssl_conf_t;

/* session cache modes */
#define TRV_SSL_SCACHE_OFF -2
/* The modes are negative because they share the signed builtin_session_cache argument of
   trv_ssl_session_cache() with real cache sizes. A value of zero or more therefore cannot be
   mistaken for a mode, and the argument must stay ssize_t. */
#define TRV_SSL_SCACHE_NONE -3
#define TRV_SSL_SCACHE_NO_BUILTIN -4
#define TRV_SSL_SCACHE_DEFAULT_BUILTIN -5

typedef struct trv_ssl_sess_id_s trv_ssl_sess_id_t;

/* The tree node comes first, so a pointer to it can be cast to the whole entry. The id array holds
   the longest session id TLS permits, 32 bytes, while the session bytes sit outside the entry,
   behind the session pointer, and need their own allocation and release. */
struct trv_ssl_sess_id_s {
    trv_rbtree_node_t node;
    size_t len;
    trv_queue_t queue;
    time_t expire;
    u_char id[32];
    u_char *session;
};

/* One ticket key with its life span. The name is a 16-byte binary label, not a C string, and the
   three arrays add up to 16 + 32 + 32 = 80 bytes. The size field has eight bits, so it can hold at
   most 255. */
typedef struct {
    u_char name[16];
    u_char hmac_key[32];
    u_char aes_key[32];
    time_t expire;
    unsigned size : 8;
    unsigned shared : 1;
} trv_ssl_ticket_key_t;

/* Common state of a session cache zone. Its tree and queue link entries by plain pointers, so in
   shared memory they are valid only in processes that map the zone at the same address, and
   changes to them need the zone's lock. */
typedef struct {
    trv_rbtree_t session_rbtree;
    trv_rbtree_node_t sentinel;
    trv_queue_t expire_queue;
    trv_ssl_ticket_key_t ticket_keys[3];
    time_t fail_time;
} trv_ssl_session_cache_t;

/* the object cache */

#define TRV_SSL_CACHE_PATH 0
/* Where an object comes from, decided by the prefix of its name. The value is stored in a two-bit
   field of the cache key, so 0 to 3 is the whole range and a fifth source would need a wider
   field. */
#define TRV_SSL_CACHE_DATA 1
#define TRV_SSL_CACHE_ENGINE 2
#define TRV_SSL_CACHE_STORE 3

/* What an object is. The value indexes the table of create, free and ref functions, so the
   numbering must follow the order of that table. Certificates and keys must also stay the two
   lowest, because the check for inline "data:" names is index <= TRV_SSL_CACHE_PKEY. A fetch
   returns STACK_OF(X509) for certificates and CA lists, EVP_PKEY for keys and STACK_OF(X509_CRL)
   for CRLs. */
#define TRV_SSL_CACHE_CERT 0
#define TRV_SSL_CACHE_PKEY 1
#define TRV_SSL_CACHE_CRL 2
#define TRV_SSL_CACHE_CA 3

/* Or-ed into the index of a fetch to force a fresh load: 0x80000001 means a key, loaded anew. The
   fetch strips the bit before it uses the index, and inline "data:" objects ignore it. */
#define TRV_SSL_CACHE_INVALIDATE 0x80000000

typedef struct trv_ssl_cache_s trv_ssl_cache_t;

/* Used in two forms that max tells apart. Zero marks the cache of a configuration cycle, whose
   nodes are pool memory and never expire; any other value marks a run-time cache with heap nodes,
   a size limit and an expiry queue. */
struct trv_ssl_cache_s {
    trv_rbtree_t rbtree;
    trv_rbtree_node_t sentinel;
    trv_queue_t expire_queue;

    /* Asked of the old cycle's cache during a reload: when it is zero, the new cycle loads
       everything itself. */
    trv_flag_t inheritable;

    /* current counts the nodes of a run-time cache and must match the tree, since it decides when
       an entry is evicted. It stays 0 in a configuration cache. */
    trv_uint_t current;
    trv_uint_t max;
    /* Both are in seconds. valid is how long an object is handed out before its source is checked
       again; inactive is how long an entry may go unused before it can be dropped. */
    time_t valid;
    time_t inactive;
};

extern trv_module_t trv_openssl_module;
extern trv_module_t trv_openssl_cache_module;

extern int trv_ssl_connection_index;
extern int trv_ssl_server_conf_index;
extern int trv_ssl_session_cache_index;
extern int trv_ssl_ticket_keys_index;
extern int trv_ssl_ocsp_index;
extern int trv_ssl_index;
extern int trv_ssl_certificate_name_index;
extern int trv_ssl_certificate_comp_index;
extern int trv_ssl_client_hello_arg_index;

/* A single buffer for the whole process, so its content lasts only until the next use. Data needed
   later has to be copied out first. */
extern u_char trv_ssl_session_buffer[TRV_SSL_MAX_SESSION_SIZE];

/* library, errors, contexts */

trv_int_t trv_ssl_init(trv_log_t *log);
void trv_ssl_error(trv_uint_t level, trv_log_t *log, trv_err_t err,
                   const char *fmt, ...);

trv_int_t trv_ssl_create(trv_ssl_t *ssl, trv_uint_t protocols, void *data);
trv_int_t trv_ssl_certificates(trv_conf_t *cf, trv_ssl_t *ssl,
                               trv_array_t *certs, trv_array_t *keys,
                               trv_array_t *passwords);
trv_int_t trv_ssl_certificate(trv_conf_t *cf, trv_ssl_t *ssl, trv_str_t *cert,
                              trv_str_t *key, trv_array_t *passwords);
trv_int_t trv_ssl_connection_certificate(trv_connection_t *c, trv_pool_t *pool,
                                         trv_str_t *cert, trv_str_t *key,
                                         trv_ssl_cache_t *cache,
                                         trv_array_t *passwords);
trv_int_t trv_ssl_certificate_compression(trv_conf_t *cf, trv_ssl_t *ssl,
                                          trv_uint_t enable);
trv_int_t trv_ssl_ciphers(trv_conf_t *cf, trv_ssl_t *ssl, trv_str_t *ciphers,
                          trv_uint_t prefer_server_ciphers);
trv_int_t trv_ssl_client_certificate(trv_conf_t *cf, trv_ssl_t *ssl,
                                     trv_str_t *cert, trv_int_t depth);
trv_int_t trv_ssl_trusted_certificate(trv_conf_t *cf, trv_ssl_t *ssl,
                                      trv_str_t *cert, trv_int_t depth);
trv_int_t trv_ssl_crl(trv_conf_t *cf, trv_ssl_t *ssl, trv_str_t *crl);
trv_int_t trv_ssl_dhparam(trv_conf_t *cf, trv_ssl_t *ssl, trv_str_t *file);
trv_int_t trv_ssl_ecdh_curve(trv_conf_t *cf, trv_ssl_t *ssl, trv_str_t *name);
trv_int_t trv_ssl_conf_commands(trv_conf_t *cf, trv_ssl_t *ssl,
                                trv_array_t *commands);
trv_int_t trv_ssl_early_data(trv_conf_t *cf, trv_ssl_t *ssl, trv_uint_t enable);
trv_int_t trv_ssl_ech_files(trv_conf_t *cf, trv_ssl_t *ssl,
                            trv_array_t *filenames);
trv_int_t trv_ssl_client_session_cache(trv_conf_t *cf, trv_ssl_t *ssl,
                                       trv_uint_t enable);
trv_int_t trv_ssl_session_id_context(trv_ssl_t *ssl, trv_str_t *sess_ctx,
                                     trv_array_t *certificates);
trv_int_t trv_ssl_set_client_hello_callback(trv_ssl_t *ssl,
                                            trv_ssl_client_hello_arg *arg);
/*
 * The body of a ClientHello's server-name extension: exactly one host name
 * filling it, shorter than 256 bytes and without a zero byte.  TRV_ERROR
 * with the alert to send in *al otherwise.
 */
trv_int_t trv_ssl_parse_server_name(const u_char *p, size_t len,
                                    trv_str_t *host, int *al);
trv_array_t *trv_ssl_read_password_file(trv_conf_t *cf, trv_str_t *file);
trv_array_t *trv_ssl_preserve_passwords(trv_conf_t *cf, trv_array_t *passwords);
/* Has the void * signature of a pool cleanup handler, so it can be tied to the lifetime of a pool. */
void trv_ssl_passwords_cleanup(void *data);
void trv_ssl_cleanup_ctx(void *data);

/* connections */

trv_int_t trv_ssl_create_connection(trv_ssl_t *ssl, trv_connection_t *c,
                                    trv_uint_t flags);
trv_int_t trv_ssl_set_session(trv_connection_t *c, SSL_SESSION *session);
SSL_SESSION *trv_ssl_get_session(trv_connection_t *c);
SSL_SESSION *trv_ssl_get0_session(trv_connection_t *c);
trv_int_t trv_ssl_handshake(trv_connection_t *c);
trv_int_t trv_ssl_shutdown(trv_connection_t *c);
void trv_ssl_free_buffer(trv_connection_t *c);
trv_int_t trv_ssl_check_host(trv_connection_t *c, trv_str_t *name);
void trv_ssl_connection_error(trv_connection_t *c, int sslerr, trv_err_t err,
                              const char *text);
void trv_ssl_info_callback(const SSL *ssl, int where, int ret);
/* Has the shape of OpenSSL's new-session callback. There a return of 1 tells the library that the
   callback kept the reference to sess, and 0 lets the library release it. */
int trv_ssl_new_client_session(SSL *ssl, SSL_SESSION *sess);

/*
 * Opens a file by the library's own file calls.  Names are in the Windows
 * form; where the library runs on another host, the one drive of the
 * Windows-interface layer is its root.
 */
BIO *trv_ssl_bio_new_file(const u_char *name);

/*
 * The socket error after a failed system call inside the library: the
 * library calls the host directly, so its errno in the Windows numbering.
 */
trv_err_t trv_ssl_socket_errno(trv_connection_t *c);

/* logs and clears what an earlier caller left on the error queue */
void trv_ssl_clear_error(trv_log_t *log);

/*
 * Re-arms a connection's read or write interest after the library asked
 * for it, under every event method (completion ports included).
 */
trv_int_t trv_ssl_wait_read(trv_connection_t *c);
trv_int_t trv_ssl_wait_write(trv_connection_t *c);

/* I/O */

ssize_t trv_ssl_recv(trv_connection_t *c, u_char *buf, size_t size);
ssize_t trv_ssl_write(trv_connection_t *c, u_char *data, size_t size);
ssize_t trv_ssl_recv_chain(trv_connection_t *c, trv_chain_t *cl,
                           trv_off_t limit);
trv_chain_t *trv_ssl_send_chain(trv_connection_t *c, trv_chain_t *in,
                                trv_off_t limit);
trv_int_t trv_ssl_handle_recv(trv_connection_t *c, int n);

/* session cache and tickets */

trv_int_t trv_ssl_session_cache(trv_ssl_t *ssl, trv_str_t *sess_ctx,
                                trv_array_t *certificates,
                                ssize_t builtin_session_cache,
                                trv_shm_zone_t *shm_zone, time_t timeout);
trv_int_t trv_ssl_session_cache_init(trv_shm_zone_t *shm_zone, void *data);
/* Has the shape of OpenSSL's remove-session callback, which receives the context and not a
   connection, so no per-connection state is at hand. */
void trv_ssl_remove_cached_session(SSL_CTX *ssl, SSL_SESSION *sess);
trv_int_t trv_ssl_session_ticket_keys(trv_conf_t *cf, trv_ssl_t *ssl,
                                      trv_array_t *paths);
/* An insert function for trv_rbtree_init(). It has to order nodes exactly as the lookups do, or
   stored sessions become unreachable. */
void trv_ssl_session_rbtree_insert_value(trv_rbtree_node_t *temp,
                                         trv_rbtree_node_t *node,
                                         trv_rbtree_node_t *sentinel);

/* OCSP: the request client, stapling and client-certificate checks */

#define TRV_SSL_OCSP_BUFSIZE 16384

typedef struct trv_ssl_ocsp_ctx_s trv_ssl_ocsp_ctx_t;

typedef void (*trv_ssl_ocsp_handler_pt)(trv_ssl_ocsp_ctx_t *ctx);
/* A parser step gets the whole context, so it can hand over to the next step by storing another
   function in ctx->process. */
typedef trv_int_t (*trv_ssl_ocsp_process_pt)(trv_ssl_ocsp_ctx_t *ctx);

/* Everything one OCSP exchange needs between events: the certificates, the responder's address,
   the buffers, the peer connection and the parser position. The completion handler receives only
   this context, so anything its owner needs at that point has to be reachable through data. */
struct trv_ssl_ocsp_ctx_s {
    SSL_CTX *ssl_ctx;

    X509 *cert;
    X509 *issuer;
    STACK_OF(X509) * chain;

    int status;
    time_t valid;

    u_char *name;

    trv_uint_t naddrs;
    trv_uint_t naddr;

    trv_addr_t *addrs;
    trv_str_t host;
    trv_str_t uri;
    in_port_t port;

    trv_resolver_t *resolver;
    trv_msec_t resolver_timeout;
    trv_resolver_ctx_t *resolve;

    trv_msec_t timeout;

    trv_ssl_ocsp_handler_pt handler;
    void *data;

    trv_str_t key;
    trv_buf_t *request;
    trv_buf_t *response;
    trv_peer_connection_t peer;

    trv_shm_zone_t *shm_zone;

    trv_ssl_ocsp_process_pt process;

    trv_uint_t state;

    trv_uint_t code;
    trv_uint_t count;
    trv_uint_t flags;
    trv_uint_t done;

    /* These mark positions and hold no copies, so the buffer they point into must neither move nor
       be reused while they are read. */
    u_char *header_name_start;
    u_char *header_name_end;
    u_char *header_start;
    u_char *header_end;

    trv_pool_t *pool;
    trv_log_t *log;
};

trv_ssl_ocsp_ctx_t *trv_ssl_ocsp_start(trv_log_t *log);
void trv_ssl_ocsp_done(trv_ssl_ocsp_ctx_t *ctx);
void trv_ssl_ocsp_request(trv_ssl_ocsp_ctx_t *ctx);
trv_int_t trv_ssl_ocsp_verify(trv_ssl_ocsp_ctx_t *ctx);
/*
 * Sets the parser to the status line: the responder's answer is then run
 * through ctx->process as it arrives in ctx->response.
 */
void trv_ssl_ocsp_reset_parser(trv_ssl_ocsp_ctx_t *ctx);

trv_int_t trv_ssl_stapling(trv_conf_t *cf, trv_ssl_t *ssl, trv_str_t *file,
                           trv_str_t *responder, trv_uint_t verify);
trv_int_t trv_ssl_stapling_resolver(trv_conf_t *cf, trv_ssl_t *ssl,
                                    trv_resolver_t *resolver,
                                    trv_msec_t resolver_timeout);
trv_int_t trv_ssl_ocsp(trv_conf_t *cf, trv_ssl_t *ssl, trv_str_t *responder,
                       trv_uint_t depth, trv_shm_zone_t *shm_zone);
trv_int_t trv_ssl_ocsp_resolver(trv_conf_t *cf, trv_ssl_t *ssl,
                                trv_resolver_t *resolver,
                                trv_msec_t resolver_timeout);
trv_int_t trv_ssl_ocsp_cache_init(trv_shm_zone_t *shm_zone, void *data);

trv_int_t trv_ssl_ocsp_validate(trv_connection_t *c);
trv_int_t trv_ssl_ocsp_get_status(trv_connection_t *c, const char **s);
void trv_ssl_ocsp_cleanup(trv_connection_t *c);

/* the object cache */

void *trv_ssl_cache_fetch(trv_conf_t *cf, trv_uint_t index, char **err,
                          trv_str_t *path, void *data);
/* The caller owns the returned reference and must free it as its kind requires. On failure the
   result is NULL, but *err is not set on every path (a failed name resolution or node allocation
   leaves it alone), so preset it. For keys, data is the array of pass phrases or NULL; the other
   kinds ignore it. A NULL cache loads a fresh object each time. */
void *trv_ssl_cache_connection_fetch(trv_ssl_cache_t *cache, trv_pool_t *pool,
                                     trv_uint_t index, char **err,
                                     trv_str_t *path, void *data);
/* max must not be zero: a zero would make the cache look like a configuration cache, whose nodes
   are neither counted nor freed. The cache is emptied when the pool is destroyed. */
trv_ssl_cache_t *trv_ssl_cache_init(trv_pool_t *pool, trv_uint_t max,
                                    time_t valid, time_t inactive);

/* variables */

typedef trv_int_t (*trv_ssl_variable_handler_pt)(trv_connection_t *c,
                                                 trv_pool_t *pool,
                                                 trv_str_t *s);

/* The getters from here on share the signature of trv_ssl_variable_handler_pt, so a table of
   variables can point at each of them. A new one must keep that signature. */
trv_int_t trv_ssl_get_protocol(trv_connection_t *c, trv_pool_t *pool,
                               trv_str_t *s);
trv_int_t trv_ssl_get_cipher_name(trv_connection_t *c, trv_pool_t *pool,
                                  trv_str_t *s);
trv_int_t trv_ssl_get_ciphers(trv_connection_t *c, trv_pool_t *pool,
                              trv_str_t *s);
trv_int_t trv_ssl_get_curve(trv_connection_t *c, trv_pool_t *pool,
                            trv_str_t *s);
trv_int_t trv_ssl_get_curves(trv_connection_t *c, trv_pool_t *pool,
                             trv_str_t *s);
trv_int_t trv_ssl_get_sigalg(trv_connection_t *c, trv_pool_t *pool,
                             trv_str_t *s);
trv_int_t trv_ssl_get_sigalgs(trv_connection_t *c, trv_pool_t *pool,
                              trv_str_t *s);
trv_int_t trv_ssl_get_session_id(trv_connection_t *c, trv_pool_t *pool,
                                 trv_str_t *s);
trv_int_t trv_ssl_get_session_reused(trv_connection_t *c, trv_pool_t *pool,
                                     trv_str_t *s);
trv_int_t trv_ssl_get_early_data(trv_connection_t *c, trv_pool_t *pool,
                                 trv_str_t *s);
trv_int_t trv_ssl_get_server_name(trv_connection_t *c, trv_pool_t *pool,
                                  trv_str_t *s);
trv_int_t trv_ssl_get_alpn_protocol(trv_connection_t *c, trv_pool_t *pool,
                                    trv_str_t *s);
trv_int_t trv_ssl_get_ech_status(trv_connection_t *c, trv_pool_t *pool,
                                 trv_str_t *s);
trv_int_t trv_ssl_get_ech_outer_server_name(trv_connection_t *c,
                                            trv_pool_t *pool, trv_str_t *s);
trv_int_t trv_ssl_get_certificate(trv_connection_t *c, trv_pool_t *pool,
                                  trv_str_t *s);
trv_int_t trv_ssl_get_raw_certificate(trv_connection_t *c, trv_pool_t *pool,
                                      trv_str_t *s);
trv_int_t trv_ssl_get_escaped_certificate(trv_connection_t *c, trv_pool_t *pool,
                                          trv_str_t *s);
trv_int_t trv_ssl_get_subject_dn(trv_connection_t *c, trv_pool_t *pool,
                                 trv_str_t *s);
trv_int_t trv_ssl_get_issuer_dn(trv_connection_t *c, trv_pool_t *pool,
                                trv_str_t *s);
trv_int_t trv_ssl_get_subject_dn_legacy(trv_connection_t *c, trv_pool_t *pool,
                                        trv_str_t *s);
trv_int_t trv_ssl_get_issuer_dn_legacy(trv_connection_t *c, trv_pool_t *pool,
                                       trv_str_t *s);
trv_int_t trv_ssl_get_serial_number(trv_connection_t *c, trv_pool_t *pool,
                                    trv_str_t *s);
trv_int_t trv_ssl_get_fingerprint(trv_connection_t *c, trv_pool_t *pool,
                                  trv_str_t *s);
trv_int_t trv_ssl_get_client_verify(trv_connection_t *c, trv_pool_t *pool,
                                    trv_str_t *s);
trv_int_t trv_ssl_get_client_v_start(trv_connection_t *c, trv_pool_t *pool,
                                     trv_str_t *s);
trv_int_t trv_ssl_get_client_v_end(trv_connection_t *c, trv_pool_t *pool,
                                   trv_str_t *s);
trv_int_t trv_ssl_get_client_v_remain(trv_connection_t *c, trv_pool_t *pool,
                                      trv_str_t *s);
trv_int_t trv_ssl_get_client_sigalg(trv_connection_t *c, trv_pool_t *pool,
                                    trv_str_t *s);
}

#endif
