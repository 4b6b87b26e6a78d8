#ifndef TRV_HTTP_PHASES_H_INCLUDED
#define TRV_HTTP_PHASES_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http_config.h"
#include "trv_http_request.h"
#include "trv_http_core_module.h"

/*
 * The road of a request inside the server: the location tree and its
 * lookup, the phase engine with its checkers, internal and named-location
 * redirects, subrequests, and the postpone and copy body filters.
 */

/* internal and named-location redirects are built: error pages use them */
#define TRV_HTTP_HAVE_REDIRECTS 1

extern "C" {

/* subrequest flags */
#define TRV_HTTP_SUBREQUEST_IN_MEMORY 2
#define TRV_HTTP_SUBREQUEST_WAITED 4
#define TRV_HTTP_SUBREQUEST_CLONE 8
#define TRV_HTTP_SUBREQUEST_BACKGROUND 16

/* the copy filter's bit of a request's buffered field */
#define TRV_HTTP_COPY_BUFFERED 0x04

/* a request starts with this many URI changes and subrequest levels */
#define TRV_HTTP_URI_CHANGES 11
#define TRV_HTTP_SUBREQUEST_LEVELS 51

/* locations */
trv_int_t trv_http_init_locations(trv_conf_t *cf,
                                  trv_http_core_srv_conf_t *cscf,
                                  trv_http_core_loc_conf_t *pclcf);
trv_int_t trv_http_init_static_location_trees(trv_conf_t *cf,
                                              trv_http_core_loc_conf_t *pclcf);
trv_int_t trv_http_core_find_location(trv_http_request_t *r);

/* the phase engine */
trv_int_t trv_http_init_phase_handlers(trv_conf_t *cf,
                                       trv_http_core_main_conf_t *cmcf);
void trv_http_handler(trv_http_request_t *r);
void trv_http_core_run_phases(trv_http_request_t *r);
trv_int_t trv_http_core_generic_phase(trv_http_request_t *r,
                                      trv_http_phase_handler_t *ph);
trv_int_t trv_http_core_rewrite_phase(trv_http_request_t *r,
                                      trv_http_phase_handler_t *ph);
trv_int_t trv_http_core_find_config_phase(trv_http_request_t *r,
                                          trv_http_phase_handler_t *ph);
trv_int_t trv_http_core_post_rewrite_phase(trv_http_request_t *r,
                                           trv_http_phase_handler_t *ph);
trv_int_t trv_http_core_access_phase(trv_http_request_t *r,
                                     trv_http_phase_handler_t *ph);
trv_int_t trv_http_core_post_access_phase(trv_http_request_t *r,
                                          trv_http_phase_handler_t *ph);
trv_int_t trv_http_core_content_phase(trv_http_request_t *r,
                                      trv_http_phase_handler_t *ph);
void trv_http_update_location_config(trv_http_request_t *r);
void trv_http_core_auth_delay_handler(trv_http_request_t *r);

/* internal redirects, named locations, subrequests, cleanups */
trv_int_t trv_http_internal_redirect(trv_http_request_t *r, trv_str_t *uri,
                                     trv_str_t *args);
trv_int_t trv_http_named_location(trv_http_request_t *r, trv_str_t *name);
trv_int_t trv_http_subrequest(trv_http_request_t *r, trv_str_t *uri,
                              trv_str_t *args, trv_http_request_t **psr,
                              trv_http_post_subrequest_t *ps, trv_uint_t flags);
trv_http_cleanup_t *trv_http_cleanup_add(trv_http_request_t *r, size_t size);

/* the postpone and copy filters */
trv_int_t trv_http_postpone_filter(trv_http_request_t *r, trv_chain_t *in);
trv_int_t trv_http_postpone_filter_add(trv_http_request_t *r, trv_chain_t *in);
trv_int_t trv_http_copy_filter(trv_http_request_t *r, trv_chain_t *in);

extern trv_module_t trv_http_postpone_filter_module;
extern trv_module_t trv_http_copy_filter_module;
}

#endif
