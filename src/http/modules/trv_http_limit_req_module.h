#ifndef TRV_HTTP_LIMIT_REQ_MODULE_H_INCLUDED
#define TRV_HTTP_LIMIT_REQ_MODULE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

/*
 * The shared state of limit_req zones and the operations on it, which all
 * run under the zone's mutex except trv_http_limit_req_account and
 * trv_http_limit_req_unlock, which take it themselves.
 */

extern "C" {

typedef struct {
    u_char color;
    u_char dummy;
    u_short len;
    trv_queue_t queue;
    trv_msec_t last;
    /* integer value, 1 corresponds to 0.001 r/s */
    trv_uint_t excess;
    trv_uint_t count;
    u_char data[1];
} trv_http_limit_req_node_t;

static_assert(offsetof(trv_http_limit_req_node_t, data) == 48,
              "a limit_req node holds 48 bytes before its key");

typedef struct {
    trv_rbtree_t rbtree;
    trv_rbtree_node_t sentinel;
    trv_queue_t queue;
} trv_http_limit_req_shctx_t;

typedef struct {
    trv_http_limit_req_shctx_t *sh;
    trv_slab_pool_t *shpool;
    /* integer value, 1 corresponds to 0.001 r/s */
    trv_uint_t rate;
    trv_http_complex_value_t key;
    trv_http_limit_req_node_t *node;
} trv_http_limit_req_ctx_t;

typedef struct {
    trv_shm_zone_t *shm_zone;
    /* integer value, 1 corresponds to 0.001 r/s */
    trv_uint_t burst;
    trv_uint_t delay;
} trv_http_limit_req_limit_t;

trv_int_t trv_http_limit_req_init_zone(trv_shm_zone_t *shm_zone, void *data);
void trv_http_limit_req_rbtree_insert_value(trv_rbtree_node_t *temp,
                                            trv_rbtree_node_t *node,
                                            trv_rbtree_node_t *sentinel);
trv_int_t trv_http_limit_req_lookup(trv_http_limit_req_limit_t *limit,
                                    trv_uint_t hash, trv_str_t *key,
                                    trv_uint_t *ep, trv_uint_t account);
trv_msec_t trv_http_limit_req_account(trv_http_limit_req_limit_t *limits,
                                      trv_uint_t n, trv_uint_t *ep,
                                      trv_http_limit_req_limit_t **limit);
void trv_http_limit_req_expire(trv_http_limit_req_ctx_t *ctx, trv_uint_t n);
void trv_http_limit_req_unlock(trv_http_limit_req_limit_t *limits,
                               trv_uint_t n);
}

#endif
