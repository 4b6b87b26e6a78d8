#ifndef TRV_HTTP_CONFIG_H_INCLUDED
#define TRV_HTTP_CONFIG_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * The three configuration levels of the http block (main, server, location),
 * the family context of HTTP modules and the macros that reach a module's
 * configuration from the parser, a request or a cycle.
 */

extern "C" {

/* one level: arrays of trv_http_max_module pointers indexed by ctx_index */
typedef struct {
    void **main_conf;
    void **srv_conf;
    void **loc_conf;
} trv_http_conf_ctx_t;

/* the family context of every HTTP module; any hook may be absent */
typedef struct {
    trv_int_t (*preconfiguration)(trv_conf_t *cf);
    trv_int_t (*postconfiguration)(trv_conf_t *cf);

    void *(*create_main_conf)(trv_conf_t *cf);
    char *(*init_main_conf)(trv_conf_t *cf, void *conf);

    void *(*create_srv_conf)(trv_conf_t *cf);
    char *(*merge_srv_conf)(trv_conf_t *cf, void *prev, void *conf);

    void *(*create_loc_conf)(trv_conf_t *cf);
    char *(*merge_loc_conf)(trv_conf_t *cf, void *prev, void *conf);
} trv_http_module_t;

#define TRV_HTTP_MODULE 0x50545448 /* "HTTP" */

/* directive contexts of the HTTP family */
#define TRV_HTTP_MAIN_CONF 0x02000000
#define TRV_HTTP_SRV_CONF 0x04000000
#define TRV_HTTP_LOC_CONF 0x08000000
#define TRV_HTTP_UPS_CONF 0x10000000
#define TRV_HTTP_SIF_CONF 0x20000000
#define TRV_HTTP_LIF_CONF 0x40000000
#define TRV_HTTP_LMT_CONF 0x80000000

/* which array of the current context a directive's slot lives in */
#define TRV_HTTP_MAIN_CONF_OFFSET offsetof(trv_http_conf_ctx_t, main_conf)
#define TRV_HTTP_SRV_CONF_OFFSET offsetof(trv_http_conf_ctx_t, srv_conf)
#define TRV_HTTP_LOC_CONF_OFFSET offsetof(trv_http_conf_ctx_t, loc_conf)

#define trv_http_get_module_ctx(r, module) (r)->ctx[module.ctx_index]
#define trv_http_set_ctx(r, c, module) r->ctx[module.ctx_index] = c;

#define trv_http_get_module_main_conf(r, module)                               \
    (r)->main_conf[module.ctx_index]
#define trv_http_get_module_srv_conf(r, module) (r)->srv_conf[module.ctx_index]
#define trv_http_get_module_loc_conf(r, module) (r)->loc_conf[module.ctx_index]

#define trv_http_conf_get_module_main_conf(cf, module)                         \
    ((trv_http_conf_ctx_t *) cf->ctx)->main_conf[module.ctx_index]
#define trv_http_conf_get_module_srv_conf(cf, module)                          \
    ((trv_http_conf_ctx_t *) cf->ctx)->srv_conf[module.ctx_index]
#define trv_http_conf_get_module_loc_conf(cf, module)                          \
    ((trv_http_conf_ctx_t *) cf->ctx)->loc_conf[module.ctx_index]

/* null when the configuration has no http block */
#define trv_http_cycle_get_module_main_conf(cycle, module)                     \
    (cycle->conf_ctx[trv_http_module.index]                                    \
         ? ((trv_http_conf_ctx_t *) cycle->conf_ctx[trv_http_module.index])    \
               ->main_conf[module.ctx_index]                                   \
         : NULL)

extern trv_module_t trv_http_module;
extern trv_uint_t trv_http_max_module;
}

#endif
