#ifndef TRV_RBTREE_H_INCLUDED
#define TRV_RBTREE_H_INCLUDED

#include "trv_config.h"
#include "trv_core.h"

/*
 * A red-black tree of nodes embedded in their owners' records.  The tree
 * never allocates and has no built-in order: its insert function links a new
 * node as a red leaf and the tree code rebalances.  Every tree owns its
 * sentinel, which stands for all empty children.
 *
 * This header is included before strings and pools and uses neither; the
 * string-node tree is declared in trv_str_rbtree.h.
 */

extern "C" {

typedef trv_uint_t trv_rbtree_key_t;
typedef trv_int_t trv_rbtree_key_int_t;

typedef struct trv_rbtree_node_s trv_rbtree_node_t;

struct trv_rbtree_node_s {
    trv_rbtree_key_t key;
    trv_rbtree_node_t *left;
    trv_rbtree_node_t *right;
    trv_rbtree_node_t *parent;
    u_char color;
    u_char data;
};

typedef struct trv_rbtree_s trv_rbtree_t;

typedef void (*trv_rbtree_insert_pt)(trv_rbtree_node_t *root,
                                     trv_rbtree_node_t *node,
                                     trv_rbtree_node_t *sentinel);

struct trv_rbtree_s {
    trv_rbtree_node_t *root;
    trv_rbtree_node_t *sentinel;
    trv_rbtree_insert_pt insert;
};

#define trv_rbt_red(node) ((node)->color = 1)
#define trv_rbt_black(node) ((node)->color = 0)
#define trv_rbt_is_red(node) ((node)->color)
#define trv_rbt_is_black(node) (!trv_rbt_is_red(node))
#define trv_rbt_copy_color(n1, n2) ((n1)->color = (n2)->color)

/* the sentinel must be black */
#define trv_rbtree_sentinel_init(node) trv_rbt_black(node)

#define trv_rbtree_init(tree, s, i)                                            \
    do {                                                                       \
        trv_rbtree_sentinel_init(s);                                           \
        (tree)->root = s;                                                      \
        (tree)->sentinel = s;                                                  \
        (tree)->insert = i;                                                    \
    } while (0)

#define trv_rbtree_data(n, type, link)                                         \
    ((type *) ((u_char *) (n) -offsetof(type, link)))

void trv_rbtree_insert(trv_rbtree_t *tree, trv_rbtree_node_t *node);
void trv_rbtree_insert_leaf(trv_rbtree_t *tree, trv_rbtree_node_t *parent,
                            trv_rbtree_node_t *node, trv_uint_t right);
void trv_rbtree_delete(trv_rbtree_t *tree, trv_rbtree_node_t *node);
void trv_rbtree_insert_value(trv_rbtree_node_t *root, trv_rbtree_node_t *node,
                             trv_rbtree_node_t *sentinel);
void trv_rbtree_insert_timer_value(trv_rbtree_node_t *root,
                                   trv_rbtree_node_t *node,
                                   trv_rbtree_node_t *sentinel);
trv_rbtree_node_t *trv_rbtree_next(trv_rbtree_t *tree, trv_rbtree_node_t *node);

static inline trv_rbtree_node_t *
trv_rbtree_min(trv_rbtree_node_t *node, trv_rbtree_node_t *sentinel)
{
    while (node->left != sentinel) {
        node = node->left;
    }

    return node;
}

static inline trv_rbtree_node_t *
trv_rbtree_max(trv_rbtree_node_t *node, trv_rbtree_node_t *sentinel)
{
    while (node->right != sentinel) {
        node = node->right;
    }

    return node;
}
}

#endif
