/*
 * Links caller-owned nodes into a balanced search tree, unlinks them, steps through them in order
 * and finds string nodes. An insert either descends with the tree's own insert function or takes a
 * place the caller has already found; both end in one fix-up that recolours and rotates. Delete
 * splices a node out and repairs the colours with the same two rotations. The order lives only in
 * the insert function, so a lookup must compare just as that function does, and a key must be set
 * before insertion and stay unchanged while linked. Nothing here locks, and delete writes to the
 * sentinel, so changes to one tree must not overlap.
 */
#include "trv_config.h"
#include "trv_core.h"

/*
 * The classical red-black tree algorithms (insert and delete fix-ups as in
 * Cormen, Leiserson and Rivest), with one sentinel per tree standing for
 * every empty child.
 */

static inline void trv_rbtree_left_rotate(trv_rbtree_node_t **root,
                                          trv_rbtree_node_t *sentinel,
                                          trv_rbtree_node_t *node);
static inline void trv_rbtree_right_rotate(trv_rbtree_node_t **root,
                                           trv_rbtree_node_t *sentinel,
                                           trv_rbtree_node_t *node);

static inline void trv_rbtree_insert_fixup(trv_rbtree_node_t **root,
                                           trv_rbtree_node_t *sentinel,
                                           trv_rbtree_node_t *node);

void
trv_rbtree_insert(trv_rbtree_t *tree, trv_rbtree_node_t *node)
{
    trv_rbtree_node_t **root, *sentinel;

    /* a binary tree insert */

    root = &tree->root;
    sentinel = tree->sentinel;

    // The insert functions below compare against a real node first, so an empty tree is dealt with
    // here; called with the sentinel as root they would link the node beneath it.
    if (*root == sentinel) {
        node->parent = nullptr;
        node->left = sentinel;
        node->right = sentinel;
        trv_rbt_black(node);
        *root = node;

        return;
    }

    // The function must leave the node red, with its parent set and both children pointing to the
    // sentinel, because the fix-up starts from that state.
    tree->insert(*root, node, sentinel);

    trv_rbtree_insert_fixup(root, sentinel, node);
}

/*
 * The caller knows where the tree's insert function would put the node: as
 * the left or the right child of parent, which has none there.
 */

void
trv_rbtree_insert_leaf(trv_rbtree_t *tree, trv_rbtree_node_t *parent,
                       trv_rbtree_node_t *node, trv_uint_t right)
{
    // The parent must be a real node, so a first node has to go through trv_rbtree_insert(), which
    // handles the empty tree.
    trv_rbtree_node_t *sentinel;

    sentinel = tree->sentinel;

    if (right) {
        parent->right = node;

    } else {
        parent->left = node;
    }

    node->parent = parent;
    node->left = sentinel;
    node->right = sentinel;
    trv_rbt_red(node);

    trv_rbtree_insert_fixup(&tree->root, sentinel, node);
}

/* re-balance tree after a red leaf was linked in */

static inline void
trv_rbtree_insert_fixup(trv_rbtree_node_t **root, trv_rbtree_node_t *sentinel,
                        trv_rbtree_node_t *node)
{
    trv_rbtree_node_t *temp;

    // The only rule that can be broken here is that node and its parent are both red. The root is
    // black on entry, so a red parent is not the root and the grandparent read below exists.
    while (node != *root && trv_rbt_is_red(node->parent)) {

        if (node->parent == node->parent->parent->left) {
            temp = node->parent->parent->right;

            // With a red uncle, recolouring is enough: each path through the grandparent keeps its
            // number of black nodes, but the grandparent turns red and may now clash with its own
            // parent, two levels up.
            if (trv_rbt_is_red(temp)) {
                trv_rbt_black(node->parent);
                trv_rbt_black(temp);
                trv_rbt_red(node->parent->parent);
                node = node->parent->parent;

            } else {
                // An inner grandchild is first turned into an outer one. node moves to the old
                // parent, so that node->parent is again the one to lift.
                if (node == node->parent->right) {
                    node = node->parent;
                    trv_rbtree_left_rotate(root, sentinel, node);
                }

                trv_rbt_black(node->parent);
                trv_rbt_red(node->parent->parent);
                trv_rbtree_right_rotate(root, sentinel, node->parent->parent);
            }

        } else {
            temp = node->parent->parent->left;

            if (trv_rbt_is_red(temp)) {
                trv_rbt_black(node->parent);
                trv_rbt_black(temp);
                trv_rbt_red(node->parent->parent);
                node = node->parent->parent;

            } else {
                if (node == node->parent->left) {
                    node = node->parent;
                    trv_rbtree_right_rotate(root, sentinel, node);
                }

                // The lifted parent ends up black above two red nodes, which ends the loop.
                // Inserting 10, 20, 30 comes here with node 30: 20 turns black, 10 red, and the
                // rotation about 10 leaves 20 as the root over 10 and 30.
                trv_rbt_black(node->parent);
                trv_rbt_red(node->parent->parent);
                trv_rbtree_left_rotate(root, sentinel, node->parent->parent);
            }
        }
    }

    // Recolouring may have reached the root and made it red. Turning it black adds one black node
    // to every path alike, so the balance holds.
    trv_rbt_black(*root);
}

/* equal keys go right, so a later node comes later in order */

void
trv_rbtree_insert_value(trv_rbtree_node_t *temp, trv_rbtree_node_t *node,
                        trv_rbtree_node_t *sentinel)
{
    // p is the address of the child link itself, so one store after the loop serves both the left
    // and the right case.
    trv_rbtree_node_t **p;

    for (;;) {

        p = (node->key < temp->key) ? &temp->left : &temp->right;

        if (*p == sentinel) {
            break;
        }

        temp = *p;
    }

    *p = node;
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    trv_rbt_red(node);
}

// Suppose temp's key is 5 ticks before the wrap and the new key is 10: the unsigned difference
// comes to 15, so the node goes right, although 10 is the smaller number.
void
trv_rbtree_insert_timer_value(trv_rbtree_node_t *temp, trv_rbtree_node_t *node,
                              trv_rbtree_node_t *sentinel)
{
    trv_rbtree_node_t **p;

    for (;;) {

        /*
         * The signed difference orders timers correctly across a wrap of
         * the clock, as long as they span less than half the key range.
         */

        p = ((trv_rbtree_key_int_t) (node->key - temp->key) < 0) ? &temp->left
                                                                 : &temp->right;

        if (*p == sentinel) {
            break;
        }

        temp = *p;
    }

    *p = node;
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    trv_rbt_red(node);
}

// subst is the node that leaves its position and temp the child that moves up into it, possibly
// the sentinel. The node must be in this tree; its memory stays with the caller.
void
trv_rbtree_delete(trv_rbtree_t *tree, trv_rbtree_node_t *node)
{
    trv_uint_t red;
    trv_rbtree_node_t **root, *sentinel, *subst, *temp, *w;

    /* a binary tree delete */

    root = &tree->root;
    sentinel = tree->sentinel;

    if (node->left == sentinel) {
        temp = node->right;
        subst = node;

    } else if (node->right == sentinel) {
        temp = node->left;
        subst = node;

    } else {
        // The smallest node of the right subtree is the next in order and has no left child, so it
        // can be spliced out easily and can stand in for node without disturbing the order.
        subst = trv_rbtree_min(node->right, sentinel);
        temp = subst->right;
    }

    if (subst == *root) {
        /* the root goes: its only child (or the sentinel) takes its place */
        *root = temp;
        trv_rbt_black(temp);
        temp->parent = nullptr;

        node->left = nullptr;
        node->right = nullptr;
        node->parent = nullptr;
        node->key = 0;

        return;
    }

    // The colour is saved now because subst may take over node's colour below, while the fix-up
    // depends on the colour lost at the old position of subst.
    red = trv_rbt_is_red(subst);

    if (subst == subst->parent->left) {
        subst->parent->left = temp;

    } else {
        subst->parent->right = temp;
    }

    if (subst == node) {

        // This is set even if temp is the sentinel: the fix-up climbs from temp->parent, so the
        // sentinel's parent field serves as scratch space during a delete.
        temp->parent = subst->parent;

    } else {

        // If subst was node's own right child, temp stays below subst; pointing it at node would
        // start the fix-up from an unlinked node. node->right already holds temp by now, so the
        // copy below is right in this case too.
        if (subst->parent == node) {
            temp->parent = subst;

        } else {
            temp->parent = subst->parent;
        }

        subst->left = node->left;
        subst->right = node->right;
        subst->parent = node->parent;
        trv_rbt_copy_color(subst, node);

        if (node == *root) {
            *root = subst;

        } else {
            if (node == node->parent->left) {
                node->parent->left = subst;
            } else {
                node->parent->right = subst;
            }
        }

        if (subst->left != sentinel) {
            subst->left->parent = subst;
        }

        if (subst->right != sentinel) {
            subst->right->parent = subst;
        }
    }

    // With the links cleared, trv_rbtree_next() cannot start from a deleted node; a caller walking
    // the tree must fetch the next node before deleting.
    node->left = nullptr;
    node->right = nullptr;
    node->parent = nullptr;
    node->key = 0;

    // Taking out a red node changes no path's count of black nodes, so nothing needs repair.
    if (red) {
        return;
    }

    /* a delete fixup */

    while (temp != *root && trv_rbt_is_black(temp)) {

        // Paths through temp are one black node short. The sibling side must therefore hold a real
        // node, so w is never the sentinel and this comparison works even when temp is.
        if (temp == temp->parent->left) {
            w = temp->parent->right;

            // A red sibling is rotated above the parent, which gives temp a black sibling and a
            // red parent; the cases below handle only a black w.
            if (trv_rbt_is_red(w)) {
                trv_rbt_black(w);
                trv_rbt_red(temp->parent);
                trv_rbtree_left_rotate(root, sentinel, temp->parent);
                w = temp->parent->right;
            }

            // Reddening w makes both sides equally short, so the shortage moves up to the parent.
            // A red parent stops the loop and is blackened at the end.
            if (trv_rbt_is_black(w->left) && trv_rbt_is_black(w->right)) {
                trv_rbt_red(w);
                temp = temp->parent;

            } else {
                // The last rotation needs a red child on the side of w away from temp; if only the
                // near child is red, this rotation moves the red over.
                if (trv_rbt_is_black(w->right)) {
                    trv_rbt_black(w->left);
                    trv_rbt_red(w);
                    trv_rbtree_right_rotate(root, sentinel, w);
                    w = temp->parent->right;
                }

                // w takes the parent's place and colour, and the parent, now black, supplies the
                // missing black node on temp's side. Setting temp to the root ends the loop.
                trv_rbt_copy_color(w, temp->parent);
                trv_rbt_black(temp->parent);
                trv_rbt_black(w->right);
                trv_rbtree_left_rotate(root, sentinel, temp->parent);
                temp = *root;
            }

        } else {
            w = temp->parent->left;

            if (trv_rbt_is_red(w)) {
                trv_rbt_black(w);
                trv_rbt_red(temp->parent);
                trv_rbtree_right_rotate(root, sentinel, temp->parent);
                w = temp->parent->left;
            }

            if (trv_rbt_is_black(w->left) && trv_rbt_is_black(w->right)) {
                trv_rbt_red(w);
                temp = temp->parent;

            } else {
                if (trv_rbt_is_black(w->left)) {
                    trv_rbt_black(w->right);
                    trv_rbt_red(w);
                    trv_rbtree_left_rotate(root, sentinel, w);
                    w = temp->parent->left;
                }

                trv_rbt_copy_color(w, temp->parent);
                trv_rbt_black(temp->parent);
                trv_rbt_black(w->left);
                trv_rbtree_right_rotate(root, sentinel, temp->parent);
                temp = *root;
            }
        }
    }

    // A red temp makes up for the missing black node by turning black. Deleting black 10 with a
    // single red child 20 skips the loop and just blackens 20.
    trv_rbt_black(temp);
}

// node must have a real right child, which moves up while its left subtree changes sides. With 10
// above 20 and 15 to the left of 20, the result is 20 above 10, with 15 to the right of 10.
static inline void
trv_rbtree_left_rotate(trv_rbtree_node_t **root, trv_rbtree_node_t *sentinel,
                       trv_rbtree_node_t *node)
{
    trv_rbtree_node_t *temp;

    temp = node->right;
    node->right = temp->left;

    // The sentinel's parent must not be overwritten here: a delete fix-up may have the sentinel as
    // temp and still reads temp->parent after rotating.
    if (temp->left != sentinel) {
        temp->left->parent = node;
    }

    temp->parent = node->parent;

    // The root test comes first because the root's parent is null.
    if (node == *root) {
        *root = temp;

    } else if (node == node->parent->left) {
        node->parent->left = temp;

    } else {
        node->parent->right = temp;
    }

    temp->left = node;
    node->parent = temp;
}

// The mirror image of the left rotation: node needs a real left child, and the sentinel's parent
// is again left alone.
static inline void
trv_rbtree_right_rotate(trv_rbtree_node_t **root, trv_rbtree_node_t *sentinel,
                        trv_rbtree_node_t *node)
{
    trv_rbtree_node_t *temp;

    temp = node->left;
    node->left = temp->right;

    if (temp->right != sentinel) {
        temp->right->parent = node;
    }

    temp->parent = node->parent;

    if (node == *root) {
        *root = temp;

    } else if (node == node->parent->right) {
        node->parent->right = temp;

    } else {
        node->parent->left = temp;
    }

    temp->right = node;
    node->parent = temp;
}

// Returns the next node in tree order, or null after the last. With 20 above 10 and 30, the node
// after 10 is 20, and 30 climbs to the root and gives null.
trv_rbtree_node_t *
trv_rbtree_next(trv_rbtree_t *tree, trv_rbtree_node_t *node)
{
    trv_rbtree_node_t *root, *sentinel, *parent;

    sentinel = tree->sentinel;

    if (node->right != sentinel) {
        return trv_rbtree_min(node->right, sentinel);
    }

    root = tree->root;

    for (;;) {
        parent = node->parent;

        if (node == root) {
            return nullptr;
        }

        // Coming up from a left child, the parent is the first node not yet passed; coming from a
        // right child, it was passed already and the climb goes on.
        if (node == parent->left) {
            return parent;
        }

        node = parent;
    }
}

/* string nodes: by hash, then by length (shorter first), then by bytes */

void
trv_str_rbtree_insert_value(trv_rbtree_node_t *temp, trv_rbtree_node_t *node,
                            trv_rbtree_node_t *sentinel)
{
    trv_str_node_t *n, *t;
    trv_rbtree_node_t **p;

    for (;;) {

        // The casts reuse the node's address, so the tree node has to be at the start of
        // trv_str_node_t.
        n = (trv_str_node_t *) node;
        t = (trv_str_node_t *) temp;

        if (node->key != temp->key) {

            p = (node->key < temp->key) ? &temp->left : &temp->right;

        } else if (n->str.len != t->str.len) {

            // Under equal hashes "zz" comes before "abc", so this is not alphabetical order. The
            // byte comparison is left with strings of equal length and needs only one length.
            p = (n->str.len < t->str.len) ? &temp->left : &temp->right;

        } else {
            // The length test keeps an empty string's data pointer from being used. Strings equal
            // in every respect go right, so duplicates are accepted.
            p = (n->str.len &&
                 trv_memcmp(n->str.data, t->str.data, n->str.len) < 0)
                    ? &temp->left
                    : &temp->right;
        }

        if (*p == sentinel) {
            break;
        }

        temp = *p;
    }

    *p = node;
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    trv_rbt_red(node);
}

// Follows the same three comparisons as trv_str_rbtree_insert_value(), so hash must be computed
// the way the stored keys were. Among duplicates it returns the one nearest the root, which need
// not be the first inserted.
trv_str_node_t *
trv_str_rbtree_lookup(trv_rbtree_t *rbtree, trv_str_t *val, uint32_t hash)
{
    trv_int_t rc;
    trv_str_node_t *n;
    trv_rbtree_node_t *node, *sentinel;

    node = rbtree->root;
    sentinel = rbtree->sentinel;

    while (node != sentinel) {

        n = (trv_str_node_t *) node;

        if (hash != node->key) {
            node = (hash < node->key) ? node->left : node->right;
            continue;
        }

        if (val->len != n->str.len) {
            node = (val->len < n->str.len) ? node->left : node->right;
            continue;
        }

        // Two empty strings count as equal without their data being read, matching the insert
        // side.
        rc = val->len ? trv_memcmp(val->data, n->str.data, val->len) : 0;

        if (rc < 0) {
            node = node->left;
            continue;
        }

        if (rc > 0) {
            node = node->right;
            continue;
        }

        return n;
    }

    return nullptr;
}
