// The HTTP/2 priority tree: nodes found and made by id, the root's and a
// parent's shares, exclusive dependencies, a descendant that becomes the
// parent, and the reuse of the oldest closed node with its children handed
// to its parent; and the scan of header fields for NUL, LF and CR.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_v2.h"

#include <deque>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

struct Http2Tree : ::testing::Test {
    trv_log_t log{};
    trv_pool_t *pool = nullptr;
    trv_connection_t conn{};
    trv_http_connection_t hc{};
    trv_http_conf_ctx_t ctx{};
    trv_http_v2_connection_t *h2c = nullptr;
    trv_http_v2_srv_conf_t h2scf{};
    trv_http_v2_node_t *index[32] = {};
    trv_uint_t saved_v2_index = trv_http_v2_module.ctx_index;
    // nodes of live streams only need a stream to point at
    trv_http_v2_stream_t live{};

    void SetUp() override
    {
        if (trv_pagesize == 0) {
            trv_pagesize = 4096;
        }

        pool = trv_create_pool(16384, &log);
        ASSERT_NE(pool, nullptr);

        ctx.srv_conf = (void **) trv_pcalloc(pool, 256 * sizeof(void *));
        trv_http_v2_module.ctx_index = trv_http_core_module.ctx_index + 1;
        ctx.srv_conf[trv_http_v2_module.ctx_index] = &h2scf;
        h2scf.streams_index_mask = 31;
        hc.conf_ctx = &ctx;

        conn.log = &log;
        conn.pool = pool;

        h2c = trv_pcalloc_type<trv_http_v2_connection_t>(pool);
        h2c->connection = &conn;
        h2c->http_connection = &hc;
        h2c->streams_index = index;

        trv_queue_init(&h2c->waiting);
        trv_queue_init(&h2c->dependencies);
        trv_queue_init(&h2c->closed);
    }

    void TearDown() override
    {
        trv_destroy_pool(pool);
        trv_http_v2_module.ctx_index = saved_v2_index;
    }

    trv_http_v2_node_t *node(trv_uint_t id, trv_uint_t weight = 16,
                             trv_uint_t depend = 0, trv_uint_t excl = 0)
    {
        trv_http_v2_node_t *n = trv_http_v2_get_node_by_id(h2c, id, 1);
        n->stream = &live;
        n->weight = weight;
        trv_http_v2_set_dependency(h2c, n, depend, excl);
        return n;
    }

    // what closing its stream does to a node
    void close(trv_http_v2_node_t *n)
    {
        n->stream = nullptr;
        trv_queue_insert_tail(&h2c->closed, &n->reuse);
        h2c->closed_nodes++;
    }

    static size_t count(trv_queue_t *q)
    {
        size_t n = 0;
        for (trv_queue_t *x = trv_queue_head(q); x != trv_queue_sentinel(q);
             x = trv_queue_next(x)) {
            n++;
        }
        return n;
    }
};

TEST_F(Http2Tree, NodesByIdAndShares)
{
    trv_http_v2_node_t *a = node(1, 64);
    trv_http_v2_node_t *b = node(3, 128, 1);

    EXPECT_EQ(trv_http_v2_get_node_by_id(h2c, 1, 0), a);
    EXPECT_EQ(trv_http_v2_get_node_by_id(h2c, 65, 0), nullptr);

    EXPECT_EQ(a->parent, TRV_HTTP_V2_ROOT);
    EXPECT_EQ(a->rank, 1u);
    EXPECT_DOUBLE_EQ(a->rel_weight, 64.0 / 256);

    EXPECT_EQ(b->parent, a);
    EXPECT_EQ(b->rank, 2u);
    EXPECT_DOUBLE_EQ(b->rel_weight, 64.0 / 256 * 128 / 256);

    // an unknown parent means the root, and no exclusive move
    trv_http_v2_node_t *c = node(5, 16, 99, 1);
    EXPECT_EQ(c->parent, TRV_HTTP_V2_ROOT);
    EXPECT_EQ(count(&h2c->dependencies), 2u);
}

TEST_F(Http2Tree, ExclusiveDependencyAdoptsTheSiblings)
{
    trv_http_v2_node_t *p = node(1, 256);
    trv_http_v2_node_t *a = node(3, 16, 1);
    trv_http_v2_node_t *b = node(5, 32, 1);
    trv_http_v2_node_t *x = node(7, 128, 1, 1);

    EXPECT_EQ(count(&p->children), 1u);
    EXPECT_EQ(count(&x->children), 2u);

    for (trv_http_v2_node_t *n : {a, b}) {
        EXPECT_EQ(n->parent, x);
        EXPECT_EQ(n->rank, 3u);
        EXPECT_DOUBLE_EQ(n->rel_weight,
                         1.0 * 128 / 256 * (double) n->weight / 256);
    }
}

TEST_F(Http2Tree, ADescendantTakesTheNodesPlaceFirst)
{
    trv_http_v2_node_t *a = node(1, 16);
    trv_http_v2_node_t *b = node(3, 64, 1);
    trv_http_v2_node_t *c = node(5, 16, 3);

    // a now depends on its own grandchild's parent
    a->weight = 32;
    trv_http_v2_set_dependency(h2c, a, 3, 0);

    EXPECT_EQ(b->parent, TRV_HTTP_V2_ROOT);
    EXPECT_EQ(b->rank, 1u);
    EXPECT_EQ(a->parent, b);
    EXPECT_EQ(a->rank, 2u);
    EXPECT_EQ(c->parent, b);
    EXPECT_EQ(c->rank, 2u);
    EXPECT_EQ(count(&h2c->dependencies), 1u);
}

TEST_F(Http2Tree, OldestClosedNodeIsReusedAndItsChildrenMoveUp)
{
    trv_http_v2_node_t *p = node(1, 256);
    trv_http_v2_node_t *n = node(3, 32, 1);
    trv_http_v2_node_t *x = node(5, 10, 3);
    trv_http_v2_node_t *y = node(7, 30, 3);

    close(n);

    for (trv_uint_t id = 9; h2c->closed_nodes < 32; id += 2) {
        close(node(id));
    }

    // the 33rd closed node is not made: the oldest one is taken over
    trv_http_v2_node_t *fresh = trv_http_v2_get_node_by_id(h2c, 201, 1);

    EXPECT_EQ(fresh, n);
    EXPECT_EQ(fresh->id, 201u);
    EXPECT_EQ(fresh->parent, nullptr);
    EXPECT_EQ(h2c->closed_nodes, 31u);
    EXPECT_EQ(trv_http_v2_get_node_by_id(h2c, 3, 0), nullptr);

    EXPECT_EQ(x->parent, p);
    EXPECT_EQ(y->parent, p);
    EXPECT_EQ(x->weight, 8u);  // 32 * 10 / 40
    EXPECT_EQ(y->weight, 24u); // 32 * 30 / 40
    EXPECT_EQ(x->rank, 2u);
    EXPECT_DOUBLE_EQ(y->rel_weight, 1.0 * 24 / 256);
    EXPECT_EQ(count(&p->children), 2u);
}

// Streams opened and closed one after another: the closed nodes share index
// chains (ids 64 apart fall into one of the 32), and each reuse takes the
// oldest out of its chain, in front of a long-lived stream's node or behind
// newer ones; the last 32 closed are still found, and nothing older.
TEST_F(Http2Tree, ReusedNodesLeaveTheirIndexChains)
{
    std::deque<trv_uint_t> closed;

    node(1); // open until the middle of the run

    for (trv_uint_t id = 3; id < 2 * 200; id += 2) {
        trv_http_v2_node_t *n = node(id);
        ASSERT_EQ(n->id, id);

        close(n);
        closed.push_back(id);

        if (id == 201) {
            close(trv_http_v2_get_node_by_id(h2c, 1, 0));
            closed.push_back(1);
        }

        while (closed.size() > 32) {
            // taken over by the next new node
            closed.pop_front();
        }

        for (trv_uint_t c : closed) {
            trv_http_v2_node_t *f = trv_http_v2_get_node_by_id(h2c, c, 0);
            ASSERT_NE(f, nullptr) << id << " " << c;
            EXPECT_EQ(f->id, c);
        }
    }

    // two closed in one step: each new stream takes over only one
    EXPECT_EQ(h2c->closed_nodes, 33u);
}

// Every length up to a few words, each of the three bytes at every place
// (and a second one after it), and bytes one bit away from them that must
// not be taken for them, against a plain byte-by-byte scan; the field sits
// at the end of its own allocation so that a read past it shows under the
// address sanitizer.
TEST(Http2FieldScan, FindsTheFirstNulLfOrCrAnywhere)
{
    const u_char ctl[] = {'\0', '\n', '\r'};
    const u_char near[] = {0x80, 0x8a, 0x8d, 0x01, 0x0b,
                           0x0c, 0x0e, 0x2d, 0xff, 0x20};

    auto check = [](const std::vector<u_char> &field) {
        std::unique_ptr<u_char[]> copy(new u_char[field.size() + 1]);
        u_char *p = copy.get() + 1;
        std::copy(field.begin(), field.end(), p);
        const u_char *end = p + field.size();

        const u_char *want = p;
        while (want < end && *want != '\0' && *want != '\n' && *want != '\r') {
            want++;
        }

        EXPECT_EQ(trv_find_crlf_nul(p, end) - p, want - p)
            << "length " << field.size();
    };

    for (size_t len = 0; len <= 40; len++) {
        std::vector<u_char> field(len);
        for (size_t i = 0; i < len; i++) {
            field[i] = near[i % sizeof(near)];
        }
        check(field);

        for (size_t at = 0; at < len; at++) {
            for (u_char c : ctl) {
                std::vector<u_char> f = field;
                f[at] = c;
                check(f);
                if (at + 3 < len) {
                    f[at + 3] = ctl[(c + 1) % 3];
                    check(f);
                }
            }
        }
    }
}

} // namespace
