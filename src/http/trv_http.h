#ifndef TRV_HTTP_H_INCLUDED
#define TRV_HTTP_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * Everything the HTTP server's parts share: include this one header.
 */

#include "trv_http_config.h"
#include "trv_http_variables.h"
#include "trv_http_request.h"
#include "trv_http_script.h"
#include "trv_http_core_module.h"
#include "trv_http_phases.h"

extern "C" {

char *trv_http_merge_locations(trv_conf_t *cf, trv_queue_t *locations,
                               void **loc_conf, trv_http_module_t *module,
                               trv_uint_t ctx_index);
}

#endif
