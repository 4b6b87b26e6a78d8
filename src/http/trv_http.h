/*
 * Declares the functions that connection set-up, request reading, header handling, finalization
 * and the phase engine call on one another, once the headers that supply their types are in.
 * Functions taking a trv_event_t are entered from an event, while the others work on the
 * connection or the request passed to them. The declarations have C linkage, so none of these
 * names can be overloaded and a definition must match its prototype here. The HTTP/2 header comes
 * last, so it is compiled with all of these declarations and TRV_HTTP_HAVE_V2 already in view.
 */
#ifndef TRV_HTTP_H_INCLUDED
#define TRV_HTTP_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"

/*
 * Everything the HTTP server's parts share: include this one header.
 */

#include "trv_http_config.h"
#include "trv_http_variables.h"
#include "trv_http_request.h"
#include "trv_http_request_body.h"
#include "trv_http_script.h"
#include "trv_http_core_module.h"
#include "trv_http_parse.h"
#include "trv_http_phases.h"
#include "trv_http_response.h"

extern "C" {

char *trv_http_merge_locations(trv_conf_t *cf, trv_queue_t *locations,
                               void **loc_conf, trv_http_module_t *module,
                               trv_uint_t ctx_index);

/* connections and request reading */
void trv_http_init_connection(trv_connection_t *c);
/* Gets nothing but the event, so the connection has to be reached through it. */
void trv_http_wait_request_handler(trv_event_t *rev);
void trv_http_empty_handler(trv_event_t *wev);

trv_http_request_t *trv_http_alloc_request(trv_connection_t *c);
trv_http_request_t *trv_http_create_request(trv_connection_t *c);
void trv_http_process_request_line(trv_event_t *rev);
void trv_http_process_request_headers(trv_event_t *rev);
/* The result is signed, which leaves room for negative codes beside a byte count; keep it in a
   ssize_t, since an unsigned variable would turn such a code into a huge length. */
ssize_t trv_http_read_request_header(trv_http_request_t *r);
trv_int_t trv_http_alloc_large_header_buffer(trv_http_request_t *r,
                                             trv_uint_t request_line);
/* a large header buffer of size bytes, from the free ones or new while
   fewer than num (0: any number) are busy; NULL when there may be none */
trv_chain_t *trv_http_take_large_header_buffer(trv_http_request_t *r,
                                               size_t size, trv_uint_t num,
                                               trv_uint_t *failed);
/* Takes the pool instead of the request, so a caller needs only the pool and the chain link to
   give a buffer back. */
void trv_http_free_large_header_buffer(trv_pool_t *pool, trv_chain_t *cl);
trv_int_t trv_http_process_request_uri(trv_http_request_t *r);
void trv_http_process_request(trv_http_request_t *r);

/* host is given and returned; TRV_DECLINED for an invalid host */
trv_int_t trv_http_validate_host(trv_str_t *host, in_port_t *portp,
                                 trv_pool_t *pool, trv_uint_t alloc);
trv_int_t trv_http_set_virtual_server(trv_http_request_t *r, trv_str_t *host);
/* The configuration found is handed back through cscfp, which leaves the return value free for the
   status; check that status before using *cscfp. */
trv_int_t trv_http_find_virtual_server(trv_connection_t *c,
                                       trv_http_virtual_names_t *virtual_names,
                                       trv_str_t *host, trv_http_request_t *r,
                                       trv_http_core_srv_conf_t **cscfp);

/* This and the five declarations after it have the same parameters and return type, so one
   function pointer type fits all six. Changing the signature of one means changing the others
   wherever they are called through such a pointer. */
trv_int_t trv_http_process_header_line(trv_http_request_t *r,
                                       trv_table_elt_t *h, trv_uint_t offset);
trv_int_t trv_http_process_unique_header_line(trv_http_request_t *r,
                                              trv_table_elt_t *h,
                                              trv_uint_t offset);
trv_int_t trv_http_process_host(trv_http_request_t *r, trv_table_elt_t *h,
                                trv_uint_t offset);
trv_int_t trv_http_process_connection(trv_http_request_t *r, trv_table_elt_t *h,
                                      trv_uint_t offset);
trv_int_t trv_http_process_user_agent(trv_http_request_t *r, trv_table_elt_t *h,
                                      trv_uint_t offset);
trv_int_t trv_http_process_proxy_connection(trv_http_request_t *r,
                                            trv_table_elt_t *h,
                                            trv_uint_t offset);

/* finalization, closing and the connection's error-log context */
void trv_http_finalize_request(trv_http_request_t *r, trv_int_t rc);
void trv_http_close_request(trv_http_request_t *r, trv_int_t rc);
void trv_http_free_request(trv_http_request_t *r, trv_int_t rc);
void trv_http_close_connection(trv_connection_t *c);
void trv_http_run_posted_requests(trv_connection_t *c);
void trv_http_request_handler(trv_event_t *ev);
void trv_http_block_reading(trv_http_request_t *r);
/* The text goes into the caller's buffer, so what is written must stay within len bytes. */
u_char *trv_http_log_error(trv_log_t *log, u_char *buf, size_t len);
u_char *trv_http_log_error_handler(trv_http_request_t *r,
                                   trv_http_request_t *sr, u_char *buf,
                                   size_t len);
void trv_http_set_exten(trv_http_request_t *r);

/* the phase engine's entry */
void trv_http_handler(trv_http_request_t *r);
/* Returns nothing, so a caller cannot learn from the call itself how the phases ended. */
void trv_http_core_run_phases(trv_http_request_t *r);
}

/* HTTP/2: a clear-text connection may switch after the preface */
#define TRV_HTTP_HAVE_V2 1
#include "trv_http_v2.h"

#endif
