#ifndef TRV_HTTP_RESPONSE_H_INCLUDED
#define TRV_HTTP_RESPONSE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http_request.h"

/*
 * How a request ends and what its response looks like on the wire: the
 * request operations that handlers and filters call, the ends of the header,
 * early-hints and body filter chains, the special responses with their
 * built-in pages, and the finalization of requests and connections.
 */

extern "C" {

/* flags of trv_http_send_special */
#define TRV_HTTP_LAST 1
#define TRV_HTTP_FLUSH 2

/* one error_page code of a location */
typedef struct {
    trv_int_t status;
    trv_int_t overwrite;
    trv_http_complex_value_t value;
    trv_str_t args;
} trv_http_err_page_t;

/* laid over the parser fields of a request being terminated */
typedef struct {
    trv_http_posted_request_t terminal_posted_request;
} trv_http_ephemeral_t;

#define trv_http_ephemeral(r) (void *) (&(r)->uri_start)

/* core request operations */
trv_int_t trv_http_send_header(trv_http_request_t *r);
trv_int_t trv_http_output_filter(trv_http_request_t *r, trv_chain_t *in);
trv_int_t trv_http_send_response(trv_http_request_t *r, trv_uint_t status,
                                 trv_str_t *ct, trv_http_complex_value_t *cv);
trv_int_t trv_http_send_early_hints(trv_http_request_t *r);
/* true when the part of the URI an alias appends names a parent folder */
trv_int_t trv_http_alias_leaves_root(trv_http_request_t *r);
u_char *trv_http_map_uri_to_path(trv_http_request_t *r, trv_str_t *path,
                                 size_t *root_length, size_t reserved);
void trv_http_set_exten(trv_http_request_t *r);
/* opens a file as the static handler does, with its answers to failures */
trv_int_t trv_http_static_open(trv_http_request_t *r,
                               trv_http_core_loc_conf_t *clcf, trv_str_t *path,
                               trv_open_file_info_t *of);
trv_int_t trv_http_set_content_type(trv_http_request_t *r);
void *trv_http_test_content_type(trv_http_request_t *r, trv_hash_t *types_hash);
trv_int_t trv_http_set_etag(trv_http_request_t *r);
void trv_http_weak_etag(trv_http_request_t *r);

/* drops a response header entry and its shortcut */
static inline void
trv_http_drop_header(trv_table_elt_t **h)
{
    if (*h) {
        (*h)->hash = 0;
        *h = NULL;
    }
}
trv_int_t trv_http_gzip_ok(trv_http_request_t *r);
/* drops CR, LF and NUL from a header value made from variables */
void trv_http_headers_clean_value(trv_http_request_t *r, trv_str_t *value);
/* evaluates a header value for a backend request, cleaned as above */
trv_int_t trv_http_header_complex_value(trv_http_request_t *r,
                                        trv_http_complex_value_t *cv,
                                        trv_str_t *value);
trv_int_t trv_http_auth_basic_user(trv_http_request_t *r);
trv_int_t trv_http_get_forwarded_addr(trv_http_request_t *r, trv_addr_t *addr,
                                      trv_table_elt_t *headers,
                                      trv_str_t *value, trv_array_t *proxies,
                                      int recursive);
trv_int_t trv_http_link_multi_headers(trv_http_request_t *r);
trv_int_t trv_http_set_disable_symlinks(trv_http_request_t *r, void *clcf,
                                        trv_str_t *path, void *of);
void trv_http_update_location_config(trv_http_request_t *r);

/* header edits of the filters that change a body: the entry, if any, is
   dropped from the list along with the field */
static inline void
trv_http_clear_content_length(trv_http_request_t *r)
{
    r->headers_out.content_length_n = -1;
    if (r->headers_out.content_length) {
        r->headers_out.content_length->hash = 0;
        r->headers_out.content_length = NULL;
    }
}

static inline void
trv_http_clear_accept_ranges(trv_http_request_t *r)
{
    r->allow_ranges = 0;
    if (r->headers_out.accept_ranges) {
        r->headers_out.accept_ranges->hash = 0;
        r->headers_out.accept_ranges = NULL;
    }
}

static inline void
trv_http_clear_last_modified(trv_http_request_t *r)
{
    r->headers_out.last_modified_time = -1;
    if (r->headers_out.last_modified) {
        r->headers_out.last_modified->hash = 0;
        r->headers_out.last_modified = NULL;
    }
}

static inline void
trv_http_clear_etag(trv_http_request_t *r)
{
    if (r->headers_out.etag) {
        r->headers_out.etag->hash = 0;
        r->headers_out.etag = NULL;
    }
}

/* the ends of the filter chains */
trv_int_t trv_http_header_filter(trv_http_request_t *r);
trv_int_t trv_http_early_hints_filter(trv_http_request_t *r);
trv_int_t trv_http_write_filter(trv_http_request_t *r, trv_chain_t *in);
/* copies a header name or value into the wire buffer without the bytes that
   would end the line or the header there (CR, LF, NUL) */
u_char *trv_http_header_cpymem(u_char *dst, const u_char *src, size_t len);
/* a relative Location made absolute: the host (and a port that is not the
   scheme's own, else 0) to put before the value */
trv_int_t trv_http_header_filter_location(trv_http_request_t *r,
                                          trv_http_core_loc_conf_t *clcf,
                                          trv_str_t *host, trv_uint_t *port);

extern trv_module_t trv_http_header_filter_module;
extern trv_module_t trv_http_write_filter_module;

extern trv_str_t trv_http_status_lines[];
extern u_char trv_http_server_string[];
extern u_char trv_http_server_full_string[];
extern u_char trv_http_server_build_string[];

/* special responses */
trv_int_t trv_http_special_response_handler(trv_http_request_t *r,
                                            trv_int_t error);
trv_int_t trv_http_filter_finalize_request(trv_http_request_t *r,
                                           trv_module_t *m, trv_int_t error);
void trv_http_clean_header(trv_http_request_t *r);
char *trv_http_core_error_page(trv_conf_t *cf, trv_command_t *cmd, void *conf);

/* the bodiless start of body discarding */
trv_int_t trv_http_discard_request_body(trv_http_request_t *r);

/* finalization */
void trv_http_finalize_request(trv_http_request_t *r, trv_int_t rc);
void trv_http_terminate_request(trv_http_request_t *r, trv_int_t rc);
void trv_http_close_request(trv_http_request_t *r, trv_int_t rc);
void trv_http_free_request(trv_http_request_t *r, trv_int_t rc);
void trv_http_close_connection(trv_connection_t *c);
trv_int_t trv_http_post_request(trv_http_request_t *r,
                                trv_http_posted_request_t *pr);
void trv_http_run_posted_requests(trv_connection_t *c);
void trv_http_request_handler(trv_event_t *ev);
trv_int_t trv_http_set_write_handler(trv_http_request_t *r);
void trv_http_writer(trv_http_request_t *r);
void trv_http_block_reading(trv_http_request_t *r);
void trv_http_test_reading(trv_http_request_t *r);
void trv_http_request_empty_handler(trv_http_request_t *r);
void trv_http_request_finalizer(trv_http_request_t *r);
trv_int_t trv_http_send_special(trv_http_request_t *r, trv_uint_t flags);
void trv_http_log_request(trv_http_request_t *r);
u_char *trv_http_log_error(trv_log_t *log, u_char *buf, size_t len);
u_char *trv_http_log_error_handler(trv_http_request_t *r,
                                   trv_http_request_t *sr, u_char *buf,
                                   size_t len);
}

#endif
