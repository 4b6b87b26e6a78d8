#ifndef TRV_STR_RBTREE_H_INCLUDED
#define TRV_STR_RBTREE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * Red-black tree nodes keyed by a 32-bit hash of a string, then by its
 * length and bytes.  The node comes first, so a tree node pointer is also a
 * string node pointer.
 */

extern "C" {

typedef struct {
    trv_rbtree_node_t node;
    trv_str_t str;
} trv_str_node_t;

void trv_str_rbtree_insert_value(trv_rbtree_node_t *temp,
                                 trv_rbtree_node_t *node,
                                 trv_rbtree_node_t *sentinel);
trv_str_node_t *trv_str_rbtree_lookup(trv_rbtree_t *rbtree, trv_str_t *name,
                                      uint32_t hash);
}

#endif
