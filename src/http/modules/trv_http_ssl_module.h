#ifndef TRV_HTTP_SSL_MODULE_H_INCLUDED
#define TRV_HTTP_SSL_MODULE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_event_openssl.h"
#include "trv_http.h"

/*
 * The TLS settings of an HTTP server block: one library context per server
 * that has certificates or refuses handshakes, and what the connection code
 * reads of them after the handshake.
 */

extern "C" {

typedef struct {
    trv_ssl_t ssl;

    trv_flag_t prefer_server_ciphers;
    trv_flag_t certificate_compression;
    trv_flag_t early_data;
    trv_flag_t reject_handshake;

    trv_uint_t protocols;

    trv_uint_t verify;
    trv_uint_t verify_depth;

    size_t buffer_size;

    ssize_t builtin_session_cache;

    time_t session_timeout;

    trv_array_t *certificates;
    trv_array_t *certificate_keys;

    trv_array_t *certificate_values;
    trv_array_t *certificate_key_values;

    trv_ssl_cache_t *certificate_cache;

    trv_str_t dhparam;
    trv_str_t ecdh_curve;
    trv_str_t client_certificate;
    trv_str_t trusted_certificate;
    trv_str_t crl;

    trv_str_t ciphers;

    trv_array_t *ech_files;

    trv_array_t *passwords;
    trv_array_t *conf_commands;

    trv_shm_zone_t *shm_zone;

    trv_flag_t session_tickets;
    trv_array_t *session_ticket_keys;

    trv_uint_t ocsp;
    trv_str_t ocsp_responder;
    trv_shm_zone_t *ocsp_cache_zone;

    trv_flag_t stapling;
    trv_flag_t stapling_verify;
    trv_str_t stapling_file;
    trv_str_t stapling_responder;
} trv_http_ssl_srv_conf_t;

extern trv_module_t trv_http_ssl_module;

int trv_http_ssl_alpn_select(SSL *ssl_conn, const unsigned char **out,
                             unsigned char *outlen, const unsigned char *in,
                             unsigned int inlen, void *arg);

/* the connection-side callbacks live with the connection code */
int trv_http_ssl_servername(SSL *ssl_conn, int *ad, trv_str_t *servername);
int trv_http_ssl_certificate(SSL *ssl_conn, void *arg);
}

#endif
