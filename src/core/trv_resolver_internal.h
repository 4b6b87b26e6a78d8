/*
 * Declares the helpers through which the DNS lookup side and the message side work on the same
 * cached nodes. An answer is matched to its node by one of four tree lookups: by name, by SRV
 * name, by IPv4 or by IPv6 address. The node is then filled, loses its query buffers and moves
 * from a resend queue to an expire queue, or it is dropped. Blocks from the allocation helpers are
 * released with trv_free.
 */
#ifndef TRV_RESOLVER_INTERNAL_H_INCLUDED
#define TRV_RESOLVER_INTERNAL_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"
#include "trv_resolver.h"

/*
 * What the lookup code (trv_resolver.cc) and the message layer
 * (trv_resolver_response.cc) share; nothing outside the resolver uses it.
 */

extern "C" {

/* Steps back from the embedded tree node to the whole record. The tree sentinels are bare tree
   nodes inside the resolver, so the macro must not be applied to them. */
#define trv_resolver_node(n)                                                   \
    ((trv_resolver_node_t *) ((u_char *) (n) -offsetof(trv_resolver_node_t,    \
                                                       node)))

void *trv_resolver_alloc(trv_resolver_t *r, size_t size);
void *trv_resolver_calloc(trv_resolver_t *r, size_t size);
void *trv_resolver_dup(trv_resolver_t *r, const void *src, size_t size);

trv_uint_t trv_resolver_random(void);
u_short trv_resolver_ident(void);

void trv_resolver_rbtree_insert_value(trv_rbtree_node_t *temp,
                                      trv_rbtree_node_t *node,
                                      trv_rbtree_node_t *sentinel);
void trv_resolver_rbtree_insert_addr6_value(trv_rbtree_node_t *temp,
                                            trv_rbtree_node_t *node,
                                            trv_rbtree_node_t *sentinel);

/* The hash is trv_crc32_short over the name. The message layer passes the lower-cased name made by
   trv_resolver_copy, so the case used in an answer does not affect the key. */
trv_resolver_node_t *trv_resolver_lookup_name(trv_resolver_t *r,
                                              trv_str_t *name, uint32_t hash);
trv_resolver_node_t *trv_resolver_lookup_srv(trv_resolver_t *r, trv_str_t *name,
                                             uint32_t hash);
trv_resolver_node_t *trv_resolver_lookup_addr(trv_resolver_t *r,
                                              in_addr_t addr);
/* The hash is trv_crc32_short over the 16 address bytes. */
trv_resolver_node_t *trv_resolver_lookup_addr6(trv_resolver_t *r,
                                               struct in6_addr *addr,
                                               uint32_t hash);

trv_uint_t trv_resolver_resend_empty(trv_resolver_t *r);
void trv_resolver_close_udp(trv_resolver_t *r, trv_connection_t **cp);
void trv_resolver_free_queries(trv_resolver_t *r, trv_resolver_node_t *rn);
void trv_resolver_node_reset(trv_resolver_node_t *rn);
void trv_resolver_free_node(trv_resolver_t *r, trv_resolver_node_t *rn);
void trv_resolver_expire(trv_resolver_t *r, trv_rbtree_t *tree,
                         trv_queue_t *queue);
trv_int_t trv_resolver_set_timeout(trv_resolver_t *r, trv_resolver_ctx_t *ctx);
/* NULL on failure; otherwise the caller owns the array and frees it after the last handler that
   uses it has run. */
trv_resolver_addr_t *trv_resolver_export(trv_resolver_t *r,
                                         trv_resolver_node_t *rn,
                                         trv_uint_t rotate);
void trv_resolver_resolve_srv_names(trv_resolver_ctx_t *ctx,
                                    trv_resolver_node_t *rn);

/* the query builders: TRV_OK, TRV_ERROR (memory) or TRV_DECLINED (bad name) */
trv_int_t trv_resolver_create_name_query(trv_resolver_t *r,
                                         trv_resolver_node_t *rn,
                                         trv_str_t *name);
trv_int_t trv_resolver_create_srv_query(trv_resolver_t *r,
                                        trv_resolver_node_t *rn,
                                        trv_str_t *name);
trv_int_t trv_resolver_create_addr_query(trv_resolver_t *r,
                                         trv_resolver_node_t *rn,
                                         trv_resolver_addr_t *addr);

/* starts a list of lookups again on an alias (the name is copied first) */
trv_int_t trv_resolver_restart_name(trv_resolver_t *r, trv_resolver_ctx_t *ctx,
                                    trv_str_t *name);
}

#endif
