/*
 * Maps key prefixes to values in a binary tree that takes one key bit per level, highest first: a
 * set bit goes right, a clear one left. Insert and delete descend as far as the mask has leading
 * ones; find follows the key alone and keeps the deepest value it passes, so the longest matching
 * prefix wins. Nodes are carved from pool pages, and deletes put them on a free list that later
 * inserts use first. The 32-bit and 128-bit functions share node layout and root, so a tree must
 * be kept to one key width.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_radix_tree.h"

static trv_radix_node_t *trv_radix_alloc(trv_radix_tree_t *tree);

// preallocate is the number of levels to build below the root: 0 builds none, -1 picks a depth
// from the page size. On failure NULL is returned and the memory already taken stays with the
// pool.
trv_radix_tree_t *
trv_radix_tree_create(trv_pool_t *pool, trv_int_t preallocate)
{
    uint32_t key, mask, inc;
    trv_radix_tree_t *tree;

    tree = trv_palloc_type<trv_radix_tree_t>(pool);
    if (tree == NULL) {
        return NULL;
    }

    tree->pool = pool;
    tree->free = NULL;
    tree->start = NULL;
    // A zero size makes the first trv_radix_alloc() call fetch a page.
    tree->size = 0;

    tree->root = trv_radix_alloc(tree);
    if (tree->root == NULL) {
        return NULL;
    }

    tree->root->right = NULL;
    tree->root->left = NULL;
    tree->root->parent = NULL;
    tree->root->value = TRV_RADIX_NO_VALUE;

    if (preallocate == 0) {
        return tree;
    }

    /*
     * The top levels form a complete tree without values, so that they
     * share the first node page and lookups start in compact memory.
     */

    if (preallocate == -1) {
        switch (trv_pagesize / sizeof(trv_radix_node_t)) {

        // Six levels and the root take 1 + 2 + 4 + ... + 64 = 127 nodes, which fit the 128 of one
        // page; a seventh level would need 255.
        case 128: /* 4096-byte pages, 32-byte nodes */
            preallocate = 6;
            break;

        case 256:
            preallocate = 7;
            break;

        default:
            preallocate = 8;
        }
    }

    /* a 32-bit key has at most 32 levels below the root */
    if (preallocate < 0 || preallocate > 32) {
        preallocate = 32;
    }

    mask = 0;
    inc = 0x80000000;

    // Each pass adds one level. mask gains a leading one and inc is the step between prefixes of
    // that length: the second pass has mask 0xC0000000 and inc 0x40000000, giving keys 0,
    // 0x40000000, 0x80000000 and 0xC0000000.
    while (preallocate--) {

        key = 0;
        mask >>= 1;
        mask |= 0x80000000;

        do {
            // The previous pass made the parents, so each call adds a single node. Having no
            // value, that node does not make a later insert of the same prefix return TRV_BUSY.
            if (trv_radix32tree_insert(tree, key, mask, TRV_RADIX_NO_VALUE) !=
                TRV_OK) {
                return NULL;
            }

            // The unsigned sum wraps to 0 after the last prefix of the level, which ends the inner
            // loop.
            key += inc;

        } while (key);

        inc >>= 1;
    }

    return tree;
}

// The mask must be contiguous from the top bit, since the walk stops at its first zero. An
// existing value is never replaced: TRV_BUSY is returned instead.
trv_int_t
trv_radix32tree_insert(trv_radix_tree_t *tree, uint32_t key, uint32_t mask,
                       uintptr_t value)
{
    uint32_t bit;
    trv_radix_node_t *node, *next;

    bit = 0x80000000;

    node = tree->root;
    next = tree->root;

    while (bit & mask) {
        if (key & bit) {
            next = node->right;

        } else {
            next = node->left;
        }

        if (next == NULL) {
            break;
        }

        bit >>= 1;
        node = next;
    }

    // The whole prefix already has its path. A zero mask also arrives here, with node still at the
    // root, and so sets the default value.
    if (next) {
        if (node->value != TRV_RADIX_NO_VALUE) {
            return TRV_BUSY;
        }

        node->value = value;
        return TRV_OK;
    }

    // node is now the deepest existing node and bit selects its missing child, so the rest of the
    // path is built from there.
    while (bit & mask) {
        next = trv_radix_alloc(tree);
        if (next == NULL) {
            return TRV_ERROR;
        }

        next->right = NULL;
        next->left = NULL;
        next->parent = node;
        next->value = TRV_RADIX_NO_VALUE;

        if (key & bit) {
            node->right = next;

        } else {
            node->left = next;
        }

        bit >>= 1;
        node = next;
    }

    node->value = value;

    return TRV_OK;
}

/* unlinks a childless node and its ancestors left without children or value */
static void
trv_radix_unlink(trv_radix_tree_t *tree, trv_radix_node_t *node)
{
    // The node passed in must have a parent. Freed nodes are chained through right, which leaves
    // parent intact for the step upwards.
    for (;;) {
        if (node->parent->right == node) {
            node->parent->right = NULL;

        } else {
            node->parent->left = NULL;
        }

        node->right = tree->free;
        tree->free = node;

        node = node->parent;

        if (node->right || node->left || node->value != TRV_RADIX_NO_VALUE ||
            node->parent == NULL) {
            return;
        }
    }
}

trv_int_t
trv_radix32tree_delete(trv_radix_tree_t *tree, uint32_t key, uint32_t mask)
{
    uint32_t bit;
    trv_radix_node_t *node;

    bit = 0x80000000;
    node = tree->root;

    while (node && (bit & mask)) {
        if (key & bit) {
            node = node->right;

        } else {
            node = node->left;
        }

        bit >>= 1;
    }

    if (node == NULL) {
        return TRV_ERROR;
    }

    // A node with children is still part of longer prefixes' paths, so only its value is cleared.
    if (node->right || node->left) {
        if (node->value != TRV_RADIX_NO_VALUE) {
            node->value = TRV_RADIX_NO_VALUE;
            return TRV_OK;
        }

        return TRV_ERROR;
    }

    if (node->parent == NULL) {
        /* the root stays; a childless root only loses its value */
        node->value = TRV_RADIX_NO_VALUE;
        return TRV_OK;
    }

    trv_radix_unlink(tree, node);

    return TRV_OK;
}

// With values at 0x0A000000/8 and 0x0A010000/16, key 0x0A010203 yields the second and 0x0A020001
// the first. Without any match the result is TRV_RADIX_NO_VALUE.
uintptr_t
trv_radix32tree_find(trv_radix_tree_t *tree, uint32_t key)
{
    uint32_t bit;
    uintptr_t value;
    trv_radix_node_t *node;

    bit = 0x80000000;
    value = TRV_RADIX_NO_VALUE;
    node = tree->root;

    while (node) {
        if (node->value != TRV_RADIX_NO_VALUE) {
            value = node->value;
        }

        if (key & bit) {
            node = node->right;

        } else {
            node = node->left;
        }

        bit >>= 1;
    }

    return value;
}

trv_int_t
trv_radix128tree_insert(trv_radix_tree_t *tree, const u_char *key,
                        const u_char *mask, uintptr_t value)
{
    u_char bit;
    trv_uint_t i;
    trv_radix_node_t *node, *next;

    i = 0;
    bit = 0x80;

    node = tree->root;
    next = tree->root;

    while (bit & mask[i]) {
        if (key[i] & bit) {
            next = node->right;

        } else {
            next = node->left;
        }

        if (next == NULL) {
            break;
        }

        bit >>= 1;
        node = next;

        if (bit == 0) {
            // A full 128-bit mask must leave here, before mask[16] is read. next is then non-null,
            // so the building loop below is not entered with i at 16.
            if (++i == 16) {
                break;
            }

            bit = 0x80;
        }
    }

    if (next) {
        if (node->value != TRV_RADIX_NO_VALUE) {
            return TRV_BUSY;
        }

        node->value = value;
        return TRV_OK;
    }

    while (bit & mask[i]) {
        next = trv_radix_alloc(tree);
        if (next == NULL) {
            return TRV_ERROR;
        }

        next->right = NULL;
        next->left = NULL;
        next->parent = node;
        next->value = TRV_RADIX_NO_VALUE;

        if (key[i] & bit) {
            node->right = next;

        } else {
            node->left = next;
        }

        bit >>= 1;
        node = next;

        if (bit == 0) {
            if (++i == 16) {
                break;
            }

            bit = 0x80;
        }
    }

    node->value = value;

    return TRV_OK;
}

trv_int_t
trv_radix128tree_delete(trv_radix_tree_t *tree, const u_char *key,
                        const u_char *mask)
{
    u_char bit;
    trv_uint_t i;
    trv_radix_node_t *node;

    i = 0;
    bit = 0x80;
    node = tree->root;

    while (node && (bit & mask[i])) {
        if (key[i] & bit) {
            node = node->right;

        } else {
            node = node->left;
        }

        bit >>= 1;

        if (bit == 0) {
            if (++i == 16) {
                break;
            }

            bit = 0x80;
        }
    }

    if (node == NULL) {
        return TRV_ERROR;
    }

    if (node->right || node->left) {
        if (node->value != TRV_RADIX_NO_VALUE) {
            node->value = TRV_RADIX_NO_VALUE;
            return TRV_OK;
        }

        return TRV_ERROR;
    }

    if (node->parent == NULL) {
        node->value = TRV_RADIX_NO_VALUE;
        return TRV_OK;
    }

    trv_radix_unlink(tree, node);

    return TRV_OK;
}

uintptr_t
trv_radix128tree_find(trv_radix_tree_t *tree, const u_char *key)
{
    u_char bit;
    trv_uint_t i;
    uintptr_t value;
    trv_radix_node_t *node;

    i = 0;
    bit = 0x80;
    value = TRV_RADIX_NO_VALUE;
    node = tree->root;

    while (node) {
        if (node->value != TRV_RADIX_NO_VALUE) {
            value = node->value;
        }

        // A node at depth 128 has had its value taken, and there is no key[16] to choose a child
        // with.
        if (i == 16) {
            break;
        }

        if (key[i] & bit) {
            node = node->right;

        } else {
            node = node->left;
        }

        bit >>= 1;

        if (bit == 0) {
            i++;
            bit = 0x80;
        }
    }

    return value;
}

// The fields of the returned node are not reset, and a recycled one still holds its free list link
// in right, so the caller must set all of them.
static trv_radix_node_t *
trv_radix_alloc(trv_radix_tree_t *tree)
{
    trv_radix_node_t *p;

    if (tree->free) {
        p = tree->free;
        tree->free = tree->free->right;
        return p;
    }

    // A page remainder too small for a node is dropped. If the allocation fails, size stays small
    // and the next call tries again.
    if (tree->size < sizeof(trv_radix_node_t)) {
        tree->start =
            (char *) trv_pmemalign(tree->pool, trv_pagesize, trv_pagesize);
        if (tree->start == NULL) {
            return NULL;
        }

        tree->size = trv_pagesize;
    }

    p = (trv_radix_node_t *) tree->start;
    tree->start += sizeof(trv_radix_node_t);
    tree->size -= sizeof(trv_radix_node_t);

    return p;
}
