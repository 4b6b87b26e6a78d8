// Red-black tree: balance, order, invariants under random changes, the
// timer order across wrap-around and string nodes.

#include "trv_config.h"
#include "trv_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

struct Node {
    trv_rbtree_node_t node; // first: a tree node pointer is a Node pointer
    // Insertion number, set only by the equal-keys test.
    int seq;
};

// Checks every invariant and returns the black height; fails the test
// (and returns -1) on a violation.
int
check_subtree(trv_rbtree_node_t *n, trv_rbtree_node_t *sentinel,
              trv_rbtree_node_t *parent, size_t *count)
{
    if (n == sentinel) {
        // The sentinel stands for every missing child and counts as one black level, so an empty
        // subtree has black height 1.
        return 1;
    }

    EXPECT_EQ(n->parent, parent);
    if (trv_rbt_is_red(n)) {
        EXPECT_TRUE(trv_rbt_is_black(n->left)) << "red node with red child";
        EXPECT_TRUE(trv_rbt_is_black(n->right)) << "red node with red child";
    }
    if (n->left != sentinel) {
        // Equality is allowed on both sides because rebalancing may move an equal key to the left
        // of its twin. The comparison is plain unsigned, so this check does not suit a tree in
        // timer order whose keys wrap.
        EXPECT_LE(n->left->key, n->key);
    }
    if (n->right != sentinel) {
        EXPECT_GE(n->right->key, n->key);
    }

    (*count)++;

    // A black root with two red leaves gets 1 from each leaf, as red adds nothing to the
    // sentinel's 1, and returns 2 itself.
    int lh = check_subtree(n->left, sentinel, n, count);
    int rh = check_subtree(n->right, sentinel, n, count);
    EXPECT_EQ(lh, rh) << "black heights differ below key " << n->key;
    // Two failed subtrees both return -1 and would compare equal, so the sign is tested as well;
    // this carries a failure up to the root.
    if (lh != rh || lh < 0) {
        return -1;
    }
    return lh + (trv_rbt_is_black(n) ? 1 : 0);
}

// Returns the number of nodes reached, which callers compare with the number they expect, so a
// lost or doubly linked node is noticed too.
size_t
check_tree(trv_rbtree_t *tree)
{
    size_t count = 0;
    // The red-node test reads the colour of missing children through the sentinel, so a red
    // sentinel would make valid trees look broken.
    EXPECT_TRUE(trv_rbt_is_black(tree->sentinel));
    if (tree->root != tree->sentinel) {
        EXPECT_TRUE(trv_rbt_is_black(tree->root));
        EXPECT_EQ(tree->root->parent, nullptr);
    }
    EXPECT_GE(check_subtree(tree->root, tree->sentinel, nullptr, &count), 0);
    return count;
}

// Counts the nodes on the longest path down, so an empty tree has height 0.
int
height(trv_rbtree_node_t *n, trv_rbtree_node_t *sentinel)
{
    if (n == sentinel) {
        return 0;
    }
    return 1 + std::max(height(n->left, sentinel), height(n->right, sentinel));
}

std::vector<trv_rbtree_key_t>
walk(trv_rbtree_t *tree)
{
    std::vector<trv_rbtree_key_t> keys;
    if (tree->root == tree->sentinel) {
        return keys;
    }
    for (trv_rbtree_node_t *n = trv_rbtree_min(tree->root, tree->sentinel);
         n != nullptr; n = trv_rbtree_next(tree, n)) {
        keys.push_back(n->key);
        // Far above the size of any tree built here, so a cycle in the links ends as a test
        // failure instead of a hang.
        if (keys.size() > 100000) {
            ADD_FAILURE() << "walk does not end";
            break;
        }
    }
    return keys;
}

TEST(RbtreeTest, AscendingInsertStaysBalancedAndWalksInOrder)
{
    trv_rbtree_t tree;
    trv_rbtree_node_t sentinel;
    trv_rbtree_init(&tree, &sentinel, trv_rbtree_insert_value);

    // Sized once up front: the tree links point into this vector, and a reallocation would leave
    // them dangling.
    std::vector<Node> nodes(1000);
    for (int i = 0; i < 1000; i++) {
        nodes[i].node.key = (trv_rbtree_key_t) (i + 1);
        trv_rbtree_insert(&tree, &nodes[i].node);
    }

    EXPECT_EQ(check_tree(&tree), 1000u);
    // A red-black tree of n nodes is at most 2 * log2(n + 1) high. For 1000 nodes that is about
    // 19.9, while ascending inserts without rebalancing would give a chain of 1000.
    EXPECT_LE(height(tree.root, &sentinel), 2 * std::log2(1001.0));

    std::vector<trv_rbtree_key_t> keys = walk(&tree);
    ASSERT_EQ(keys.size(), 1000u);
    for (size_t i = 0; i < keys.size(); i++) {
        EXPECT_EQ(keys[i], i + 1);
    }
    EXPECT_EQ(trv_rbtree_next(&tree, &nodes[999].node), nullptr);
}

TEST(RbtreeTest, RandomInsertDeleteKeepsInvariants)
{
    trv_rbtree_t tree;
    trv_rbtree_node_t sentinel;
    trv_rbtree_init(&tree, &sentinel, trv_rbtree_insert_value);

    // A fixed seed repeats the same sequence on each run, so a failing step can be reproduced.
    std::mt19937 rng(4242);
    // Nodes are allocated one by one so their addresses stay put while the vector grows and
    // erases; the tree and the model both hold raw pointers to them.
    std::vector<std::unique_ptr<Node>> live;
    std::multimap<trv_rbtree_key_t, Node *> model;

    for (int step = 0; step < 3000; step++) {
        // An empty tree forces an insert. Otherwise 55 in 100 steps insert, so the tree grows
        // slowly while deletes stay frequent.
        bool insert = live.empty() || rng() % 100 < 55;

        if (insert) {
            auto n = std::make_unique<Node>();
            n->node.key = rng() % 500; // plenty of equal keys
            trv_rbtree_insert(&tree, &n->node);
            model.emplace(n->node.key, n.get());
            live.push_back(std::move(n));

        } else {
            size_t i = rng() % live.size();
            Node *n = live[i].get();
            // Saved first because the delete clears the key, as checked below, and the model still
            // has to be searched by it.
            trv_rbtree_key_t key = n->node.key;
            trv_rbtree_delete(&tree, &n->node);

            EXPECT_EQ(n->node.left, nullptr);
            EXPECT_EQ(n->node.right, nullptr);
            EXPECT_EQ(n->node.parent, nullptr);
            EXPECT_EQ(n->node.key, 0u);

            auto range = model.equal_range(key);
            for (auto it = range.first; it != range.second; ++it) {
                // Several nodes can share the key, so the entry is matched by pointer. The loop
                // must stop after the erase, which invalidates the iterator.
                if (it->second == n) {
                    model.erase(it);
                    break;
                }
            }
            // This frees the node, so it comes after the tree and the model have let go of it.
            live.erase(live.begin() + (long) i);
        }

        // A check visits the whole tree, so it runs every 50 steps, and at each step while fewer
        // than five nodes remain, where the root and sentinel are most often involved.
        if (step % 50 == 0 || live.size() < 5) {
            ASSERT_EQ(check_tree(&tree), live.size()) << "step " << step;
        }
    }

    std::vector<trv_rbtree_key_t> want;
    for (auto &kv : model) {
        want.push_back(kv.first);
    }
    // The multimap iterates in ascending key order with duplicates kept, which is what the tree
    // walk has to match.
    EXPECT_EQ(walk(&tree), want);

    // empty it completely
    while (!live.empty()) {
        // The node must leave the tree before pop_back frees it.
        trv_rbtree_delete(&tree, &live.back()->node);
        live.pop_back();
        if (live.size() % 100 == 0) {
            ASSERT_EQ(check_tree(&tree), live.size());
        }
    }
    EXPECT_EQ(tree.root, tree.sentinel);
}

TEST(RbtreeTest, EqualKeysComeOutInInsertionOrder)
{
    struct Case {
        trv_rbtree_insert_pt insert;
    };
    const Case cases[] = {{trv_rbtree_insert_value},
                          {trv_rbtree_insert_timer_value}};

    for (const Case &c : cases) {
        trv_rbtree_t tree;
        trv_rbtree_node_t sentinel;
        trv_rbtree_init(&tree, &sentinel, c.insert);

        std::vector<Node> nodes(40);
        for (int i = 0; i < 40; i++) {
            // Every third node gets key 8 and the others 7, so the two runs of equal keys are
            // interleaved as they are inserted: 8, 7, 7, 8 and so on.
            nodes[i].node.key = 7 + (i % 3 == 0 ? 1 : 0);
            nodes[i].seq = i;
            trv_rbtree_insert(&tree, &nodes[i].node);
        }

        int last7 = -1, last8 = -1;
        for (trv_rbtree_node_t *n = trv_rbtree_min(tree.root, &sentinel); n;
             n = trv_rbtree_next(&tree, n)) {
            int seq = ((Node *) n)->seq;
            // A reference, so the assignment below updates the run this key belongs to. Both runs
            // start at -1 because seq starts at 0.
            int &last = n->key == 7 ? last7 : last8;
            EXPECT_GT(seq, last);
            last = seq;
        }
    }
}

TEST(RbtreeTest, TimerOrderSurvivesWrapAround)
{
    struct Case {
        trv_rbtree_insert_pt insert;
        bool wrap_first; // 0xFFFFFFFFFFFFFFF0 before 0x10
    };
    // The same keys go through both insert functions. Timer order goes by the signed difference:
    // 0xFFFFFFFFFFFFFFF0 - 0x10 is -0x20, so the large key comes first. This holds while all keys
    // lie within half the range of each other; here they span 0x120.
    const Case cases[] = {{trv_rbtree_insert_timer_value, true},
                          {trv_rbtree_insert_value, false}};

    for (const Case &c : cases) {
        trv_rbtree_t tree;
        trv_rbtree_node_t sentinel;
        trv_rbtree_init(&tree, &sentinel, c.insert);

        // timers around the wrap, inserted in a scrambled order
        const trv_rbtree_key_t keys[] = {0x10, 0xFFFFFFFFFFFFFFF0ULL,
                                         0x0,  0xFFFFFFFFFFFFFFFFULL,
                                         0x20, 0xFFFFFFFFFFFFFF00ULL};
        std::vector<Node> nodes(std::size(keys));
        for (size_t i = 0; i < std::size(keys); i++) {
            nodes[i].node.key = keys[i];
            trv_rbtree_insert(&tree, &nodes[i].node);
        }

        std::vector<trv_rbtree_key_t> got = walk(&tree);
        std::vector<trv_rbtree_key_t> want =
            c.wrap_first ? std::vector<trv_rbtree_key_t>{0xFFFFFFFFFFFFFF00ULL,
                                                         0xFFFFFFFFFFFFFFF0ULL,
                                                         0xFFFFFFFFFFFFFFFFULL,
                                                         0x0,
                                                         0x10,
                                                         0x20}
                         : std::vector<trv_rbtree_key_t>{0x0,
                                                         0x10,
                                                         0x20,
                                                         0xFFFFFFFFFFFFFF00ULL,
                                                         0xFFFFFFFFFFFFFFF0ULL,
                                                         0xFFFFFFFFFFFFFFFFULL};
        EXPECT_EQ(got, want);
    }
}

TEST(RbtreeTest, DeletingTheOnlyNodeEmptiesTheTree)
{
    trv_rbtree_t tree;
    trv_rbtree_node_t sentinel;
    trv_rbtree_init(&tree, &sentinel, trv_rbtree_insert_value);

    Node n{};
    n.node.key = 99;
    trv_rbtree_insert(&tree, &n.node);
    // A lone node is the root itself, so deleting it has to put the sentinel back in its place.
    EXPECT_EQ(tree.root, &n.node);
    trv_rbtree_delete(&tree, &n.node);

    EXPECT_EQ(tree.root, tree.sentinel);
    EXPECT_EQ(n.node.left, nullptr);
    EXPECT_EQ(n.node.right, nullptr);
    EXPECT_EQ(n.node.parent, nullptr);
    EXPECT_EQ(n.node.key, 0u);

    // the root's only child moves up with no parent left behind
    Node a{}, b{};
    a.node.key = 1;
    b.node.key = 2;
    trv_rbtree_insert(&tree, &a.node);
    trv_rbtree_insert(&tree, &b.node);
    // Key 1 went in first and is the root, with key 2 as its right child, so this delete replaces
    // a root that has one child.
    trv_rbtree_delete(&tree, &a.node);
    EXPECT_EQ(tree.root, &b.node);
    EXPECT_EQ(b.node.parent, nullptr);
    EXPECT_EQ(check_tree(&tree), 1u);
}

// string nodes

struct StrNode {
    trv_str_node_t sn;
    // Owns the bytes that sn.str.data points to, so it must stay unchanged while the node is in
    // the tree.
    std::string text;
};

TEST(StrRbtreeTest, OrdersByHashThenLengthThenBytes)
{
    trv_rbtree_t tree;
    trv_rbtree_node_t sentinel;
    trv_rbtree_init(&tree, &sentinel, trv_str_rbtree_insert_value);

    struct Entry {
        uint32_t hash;
        const char *text;
    };
    // inserted out of order; the walk must give this order
    const Entry sorted[] = {
        {1, "zz"}, {5, ""},    {5, "b"}, {5, "aa"},
        {5, "ab"}, {5, "abc"}, {9, "a"},
    };
    // Indexes into sorted: "ab" goes in first, then "zz", "a", "b", "abc", the empty string and
    // "aa".
    const int insert_order[] = {4, 0, 6, 2, 5, 1, 3};

    // Sized up front for the links, and also because a short std::string may keep its bytes inside
    // the object, so moving a StrNode could leave str.data dangling.
    std::vector<StrNode> nodes(std::size(sorted));
    for (int idx : insert_order) {
        StrNode &n = nodes[idx];
        // The text is copied before its size and data pointer are taken, since the assignment may
        // change both.
        n.text = sorted[idx].text;
        n.sn.str.len = n.text.size();
        n.sn.str.data = (u_char *) n.text.data();
        n.sn.node.key = sorted[idx].hash;
        trv_rbtree_insert(&tree, &n.sn.node);
    }

    size_t i = 0;
    for (trv_rbtree_node_t *n = trv_rbtree_min(tree.root, &sentinel); n;
         n = trv_rbtree_next(&tree, n), i++) {
        // Stops the test before a walk with too many nodes reads past the end of sorted; the count
        // after the loop catches one with too few.
        ASSERT_LT(i, std::size(sorted));
        trv_str_node_t *sn = (trv_str_node_t *) n;
        EXPECT_EQ(sn->node.key, sorted[i].hash);
        EXPECT_EQ(std::string((char *) sn->str.data, sn->str.len),
                  sorted[i].text);
    }
    EXPECT_EQ(i, std::size(sorted));

    struct Lookup {
        uint32_t hash;
        const char *text;
        int want; // index in sorted, -1 for none
    };
    // The misses each fail differently: "ac" matches a hash and length but not the bytes, "b"
    // under 9 exists only under 5, 7 is no stored hash, and "abcd" is longer than any entry with
    // hash 5.
    const Lookup lookups[] = {
        {5, "ab", 4}, {5, "", 1},    {9, "a", 6},     {5, "ac", -1},
        {9, "b", -1}, {7, "ab", -1}, {5, "abcd", -1},
    };
    for (const Lookup &l : lookups) {
        trv_str_t s = {strlen(l.text), (u_char *) l.text};
        trv_str_node_t *found = trv_str_rbtree_lookup(&tree, &s, l.hash);
        if (l.want < 0) {
            EXPECT_EQ(found, nullptr) << l.text;
        } else {
            // Comparing addresses shows that the very node inserted is returned, not just one with
            // equal text.
            EXPECT_EQ(found, &nodes[l.want].sn) << l.text;
        }
    }
}

} // namespace
