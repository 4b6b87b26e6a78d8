#ifndef TRV_RADIX_TREE_H_INCLUDED
#define TRV_RADIX_TREE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * A binary trie of IPv4 and IPv6 prefixes, one level per address bit, for
 * longest-prefix lookups.  Built while the configuration is read, read per
 * request; never locked.
 */

extern "C" {

#define TRV_RADIX_NO_VALUE (uintptr_t) - 1

typedef struct trv_radix_node_s trv_radix_node_t;

struct trv_radix_node_s {
    trv_radix_node_t *right;
    trv_radix_node_t *left;
    trv_radix_node_t *parent;
    uintptr_t value;
};

typedef struct {
    trv_radix_node_t *root;
    trv_pool_t *pool;
    /* free nodes, chained through their right field */
    trv_radix_node_t *free;
    char *start;
    size_t size;
} trv_radix_tree_t;

trv_radix_tree_t *trv_radix_tree_create(trv_pool_t *pool,
                                        trv_int_t preallocate);

trv_int_t trv_radix32tree_insert(trv_radix_tree_t *tree, uint32_t key,
                                 uint32_t mask, uintptr_t value);
trv_int_t trv_radix32tree_delete(trv_radix_tree_t *tree, uint32_t key,
                                 uint32_t mask);
uintptr_t trv_radix32tree_find(trv_radix_tree_t *tree, uint32_t key);

trv_int_t trv_radix128tree_insert(trv_radix_tree_t *tree, const u_char *key,
                                  const u_char *mask, uintptr_t value);
trv_int_t trv_radix128tree_delete(trv_radix_tree_t *tree, const u_char *key,
                                  const u_char *mask);
uintptr_t trv_radix128tree_find(trv_radix_tree_t *tree, const u_char *key);
}

#endif
