// Smooth weighted round robin on peer lists built by hand: the order of
// choices, failure accounting with max_fails and fail_timeout, single-peer
// and backup lists, down and drained peers, route hints, the size of the
// tried bitmap, and lists in a zone that re-resolution changes.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_upstream_round_robin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct PeerSpec {
    const char *name;
    trv_int_t weight = 1;
    trv_uint_t max_fails = 1;
    time_t fail_timeout = 10;
    trv_uint_t down = 0;
    const char *sid = nullptr;
};

class RoundRobin : public ::testing::Test {
  protected:
    trv_log_t log{};
    trv_pool_t *pool = nullptr;
    trv_http_request_t *r = nullptr;
    trv_http_upstream_t *u = nullptr;
    trv_str_t block = trv_string("block");
    std::vector<std::string> lines;
    trv_uint_t saved_stderr = 0;

    static void record_line(trv_log_t *log, trv_uint_t, u_char *buf, size_t len)
    {
        auto *self = (RoundRobin *) log->wdata;
        self->lines.emplace_back((char *) buf, len);
    }

    void SetUp() override
    {
        trv_time_init();
        saved_stderr = trv_use_stderr;
        trv_use_stderr = 0;
        log.log_level = TRV_LOG_INFO;
        log.writer = record_line;
        log.wdata = this;
        pool = trv_create_pool(16384, &log);
        ASSERT_NE(pool, nullptr);
        NewRequest();
    }

    void TearDown() override
    {
        trv_destroy_pool(pool);
        trv_use_stderr = saved_stderr;
    }

    void NewRequest()
    {
        r = trv_pcalloc_type<trv_http_request_t>(pool);
        u = trv_pcalloc_type<trv_http_upstream_t>(pool);
        r->pool = pool;
        r->upstream = u;
        u->peer.log = &log;
    }

    trv_http_upstream_rr_peers_t *List(const std::vector<PeerSpec> &specs)
    {
        auto *peers = trv_pcalloc_type<trv_http_upstream_rr_peers_t>(pool);
        auto *peer = (trv_http_upstream_rr_peer_t *) trv_pcalloc(
            pool, sizeof(trv_http_upstream_rr_peer_t) * specs.size());
        trv_http_upstream_rr_peer_t **next = &peers->peer;

        for (size_t i = 0; i < specs.size(); i++) {
            trv_http_upstream_rr_peer_t *p = &peer[i];
            p->name.data = (u_char *) specs[i].name;
            p->name.len = strlen(specs[i].name);
            p->weight = specs[i].weight;
            p->effective_weight = specs[i].weight;
            p->max_fails = specs[i].max_fails;
            p->fail_timeout = specs[i].fail_timeout;
            p->down = specs[i].down;
            p->sockaddr = (struct sockaddr *) &peer[i]; // never dereferenced
            if (specs[i].sid) {
                p->sid.data = (u_char *) specs[i].sid;
                p->sid.len = strlen(specs[i].sid);
            }
            peers->total_weight += specs[i].weight;
            if (!specs[i].down) {
                peers->tries++;
            }
            *next = p;
            next = &p->next;
        }

        peers->number = specs.size();
        peers->single = specs.size() == 1;
        peers->name = &block;
        return peers;
    }

    trv_http_upstream_srv_conf_t *Block(trv_http_upstream_rr_peers_t *primary,
                                        trv_http_upstream_rr_peers_t *backup)
    {
        auto *us = trv_pcalloc_type<trv_http_upstream_srv_conf_t>(pool);
        primary->next = backup;
        if (backup) {
            // as configuration builds them: a backup list is never single
            primary->single = 0;
            backup->single = 0;
        }
        us->peer.data = primary;
        return us;
    }

    // a fresh request on the block: its peer connection after init
    trv_peer_connection_t *Start(trv_http_upstream_srv_conf_t *us)
    {
        NewRequest();
        EXPECT_EQ(trv_http_upstream_init_round_robin_peer(r, us), TRV_OK);
        return &u->peer;
    }

    // one choice: the chosen name, or "BUSY"
    std::string Get(trv_peer_connection_t *pc)
    {
        trv_int_t rc = pc->get(pc, pc->data);
        if (rc == TRV_BUSY) {
            return "BUSY:" +
                   std::string((char *) pc->name->data, pc->name->len);
        }
        EXPECT_EQ(rc, TRV_OK);
        return std::string((char *) pc->name->data, pc->name->len);
    }

    // a whole request that succeeds on its first choice
    std::string Once(trv_http_upstream_srv_conf_t *us)
    {
        trv_peer_connection_t *pc = Start(us);
        std::string name = Get(pc);
        if (name.rfind("BUSY", 0) != 0) {
            pc->free(pc, pc->data, 0);
        }
        return name;
    }

    size_t Disabled()
    {
        size_t n = 0;
        for (auto &l : lines) {
            n += l.find("upstream server temporarily disabled") !=
                 std::string::npos;
        }
        return n;
    }
};

TEST_F(RoundRobin, WeightsFiveOneOneAreSpreadSmoothly)
{
    auto *us = Block(List({{"a", 5}, {"b"}, {"c"}}), nullptr);
    std::string order;
    for (int i = 0; i < 14; i++) {
        order += Once(us);
    }
    EXPECT_EQ(order, "aabacaaaabacaa");
}

TEST_F(RoundRobin, FailuresLowerTheWeightAndDisableThePeer)
{
    auto *peers = List({{"a", 6, 3, 30}, {"b", 1, 3, 30}});
    auto *us = Block(peers, nullptr);
    trv_http_upstream_rr_peer_t *a = peers->peer, *b = a->next;

    // a failure costs weight / max_fails of the effective weight
    for (int i = 1; i <= 3; i++) {
        trv_peer_connection_t *pc = Start(us);
        // b's failures are those of a weight of 1: nothing to take
        while (Get(pc) != "a") {
            pc->free(pc, pc->data, TRV_PEER_FAILED);
            EXPECT_EQ(b->effective_weight, 1);
        }
        pc->free(pc, pc->data, TRV_PEER_FAILED);
        EXPECT_GE(a->effective_weight, 0);
        EXPECT_EQ(a->fails, (trv_uint_t) i);
    }

    EXPECT_GE(Disabled(), 1u);

    // the third failure within the window takes a out
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(Once(us), "b");
    }

    // after the window a is chosen again, and a success forgets its failures
    a->checked -= 31;
    a->accessed -= 31;
    std::string seen;
    for (int i = 0; i < 8 && seen.find('a') == std::string::npos; i++) {
        seen += Once(us);
    }
    EXPECT_NE(seen.find('a'), std::string::npos);
    EXPECT_EQ(a->fails, 0u);
}

TEST_F(RoundRobin, EffectiveWeightNeverDropsBelowZero)
{
    auto *peers = List({{"a", 6, 1, 30}, {"b"}});
    auto *us = Block(peers, nullptr);
    trv_peer_connection_t *pc = Start(us);
    ASSERT_EQ(Get(pc), "a");
    pc->free(pc, pc->data, TRV_PEER_FAILED);
    EXPECT_EQ(peers->peer->effective_weight, 0);
}

TEST_F(RoundRobin, ASinglePeerIsNeverRetriedNorDisabled)
{
    auto *us = Block(List({{"only"}}), nullptr);
    for (int i = 0; i < 3; i++) {
        trv_peer_connection_t *pc = Start(us);
        EXPECT_EQ(pc->tries, 1u);
        ASSERT_EQ(Get(pc), "only");
        pc->free(pc, pc->data, TRV_PEER_FAILED);
        EXPECT_EQ(pc->tries, 0u);
    }
    EXPECT_EQ(Disabled(), 0u);
}

TEST_F(RoundRobin, BackupsServeOnlyWhenThePrimariesCannot)
{
    auto *primary = List({{"p1"}, {"p2"}});
    auto *us = Block(primary, List({{"b1"}}));

    for (int i = 0; i < 4; i++) {
        EXPECT_NE(Once(us), "b1");
    }

    trv_peer_connection_t *pc = Start(us);
    EXPECT_EQ(pc->tries, 3u);
    std::string tried;
    for (int i = 0; i < 4; i++) {
        std::string name = Get(pc);
        tried += name + " ";
        if (name.rfind("BUSY", 0) == 0) {
            break;
        }
        pc->free(pc, pc->data, TRV_PEER_FAILED);
    }
    // both primaries, then the backup, then no live peer: the block's name
    EXPECT_TRUE(tried == "p1 p2 b1 BUSY:block " ||
                tried == "p2 p1 b1 BUSY:block ")
        << tried;
}

TEST_F(RoundRobin, DownAndDrainedPeersAndRouteHints)
{
    auto *us = Block(List({{"up", 1, 1, 10, 0, "r-up"},
                           {"down", 1, 1, 10, 1, "r-down"},
                           {"drain", 1, 1, 10, 8, "r-drain"}}),
                     nullptr);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(Once(us), "up");
    }

    trv_str_t hint = trv_string("r-drain");
    trv_peer_connection_t *pc = Start(us);
    pc->hint = &hint;
    EXPECT_EQ(Get(pc), "drain");
    EXPECT_EQ(std::string((char *) pc->sid->data, pc->sid->len), "r-drain");
    pc->free(pc, pc->data, TRV_PEER_FAILED);

    // the hinted peer was tried already: the weighted choice goes on
    EXPECT_EQ(Get(pc), "up");
    pc->free(pc, pc->data, 0);

    trv_str_t down = trv_string("r-down");
    pc = Start(us);
    pc->hint = &down;
    EXPECT_EQ(Get(pc), "up");
    pc->free(pc, pc->data, 0);
}

TEST_F(RoundRobin, MaxConnsHoldsAPeerBack)
{
    auto *peers = List({{"a"}, {"b"}});
    peers->peer->max_conns = 1;
    auto *us = Block(peers, nullptr);

    trv_peer_connection_t *first = Start(us);
    ASSERT_EQ(Get(first), "a");
    trv_http_upstream_t *held = u;

    // while a holds its one connection, b takes every request
    EXPECT_EQ(Once(us), "b");
    EXPECT_EQ(Once(us), "b");

    held->peer.free(&held->peer, held->peer.data, 0);
    std::string next = Once(us) + Once(us);
    EXPECT_NE(next.find('a'), std::string::npos);
}

TEST_F(RoundRobin, TheTriedBitmapIsInlineUpToSixtyFourPeers)
{
    for (size_t n : {64, 65}) {
        std::vector<std::string> names(n);
        std::vector<PeerSpec> specs(n);
        for (size_t i = 0; i < n; i++) {
            names[i] = "p" + std::to_string(i);
            specs[i].name = names[i].c_str();
        }
        auto *us = Block(List(specs), nullptr);
        trv_peer_connection_t *pc = Start(us);
        auto *rrp = (trv_http_upstream_rr_peer_data_t *) pc->data;
        EXPECT_EQ(rrp->tried == &rrp->data, n == 64) << n;

        // every peer is chosen once before any twice, beyond the first word
        std::vector<std::string> seen;
        for (size_t i = 0; i < n; i++) {
            seen.push_back(Get(pc));
            pc->free(pc, pc->data, TRV_PEER_FAILED);
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << n;
        EXPECT_EQ(Get(pc), "BUSY:block");
    }
}

/*
 * Lists in a "zone" made on the heap, as run-time re-resolution leaves
 * them: every peer and its buffers come from the slab pool.
 */
class SharedRoundRobin : public RoundRobin {
  protected:
    static constexpr size_t kZone = 64 * 1024;
    u_char *mem = nullptr;
    trv_slab_pool_t *shpool = nullptr;
    trv_uint_t saved_pagesize = 0, saved_shift = 0;
    trv_uint_t config = 0;

    void SetUp() override
    {
        RoundRobin::SetUp();
        saved_pagesize = trv_pagesize;
        saved_shift = trv_pagesize_shift;
        trv_pagesize = 4096;
        trv_pagesize_shift = 12;
        trv_slab_sizes_init();

        mem = (u_char *) aligned_alloc(4096, kZone);
        ASSERT_NE(mem, nullptr);
        memset(mem, 0, kZone);
        shpool = (trv_slab_pool_t *) mem;
        shpool->end = mem + kZone;
        shpool->min_shift = 3;
        shpool->addr = mem;
        trv_shmtx_create(&shpool->mutex, &shpool->lock, (u_char *) "");
        trv_slab_init(shpool);
    }

    void TearDown() override
    {
        free(mem);
        trv_pagesize = saved_pagesize;
        trv_pagesize_shift = saved_shift;
        RoundRobin::TearDown();
    }

    // the pool's peers replace the list's own, with every buffer in the zone
    trv_http_upstream_srv_conf_t *Shared(const std::vector<PeerSpec> &specs)
    {
        trv_http_upstream_rr_peers_t *peers = List(specs);
        trv_http_upstream_rr_peer_t **next = &peers->peer;

        for (trv_http_upstream_rr_peer_t *p = peers->peer; p; p = p->next) {
            auto *z = (trv_http_upstream_rr_peer_t *) trv_slab_calloc(
                shpool, sizeof(trv_http_upstream_rr_peer_t));
            *z = *p;
            z->sockaddr = (struct sockaddr *) trv_slab_calloc(
                shpool, sizeof(struct sockaddr_in6));
            z->socklen = sizeof(struct sockaddr_in);
            z->name.data = (u_char *) trv_slab_alloc(shpool, p->name.len);
            memcpy(z->name.data, p->name.data, p->name.len);
            z->sid.data = (u_char *) trv_slab_alloc(shpool, 32);
            z->sid.len = 0;
            *next = z;
            next = &z->next;
        }

        peers->shpool = shpool;
        peers->config = &config;
        return Block(peers, nullptr);
    }

    // what re-resolution does to a peer that its answer no longer has
    void Remove(trv_http_upstream_srv_conf_t *us, const char *name)
    {
        auto *peers = (trv_http_upstream_rr_peers_t *) us->peer.data;
        for (auto **pp = &peers->peer; *pp; pp = &(*pp)->next) {
            trv_http_upstream_rr_peer_t *p = *pp;
            if (p->name.len == strlen(name) &&
                memcmp(p->name.data, name, p->name.len) == 0) {
                *pp = p->next;
                peers->number--;
                peers->total_weight -= p->weight;
                peers->tries--;
                config++;
                if (p->refs) {
                    p->zombie = 1;
                } else {
                    trv_shmtx_lock(&shpool->mutex);
                    trv_http_upstream_rr_peer_free_locked(shpool, p);
                    trv_shmtx_unlock(&shpool->mutex);
                }
                return;
            }
        }
        ADD_FAILURE() << name << " is not in the list";
    }

    trv_uint_t Used()
    {
        trv_uint_t n = 0;
        for (trv_uint_t i = 0; i < trv_pagesize_shift - shpool->min_shift;
             i++) {
            n += shpool->stats[i].used;
        }
        return n;
    }
};

TEST_F(SharedRoundRobin, ARemovedPeerLivesUntilItsLastRelease)
{
    auto *us = Shared({{"a"}, {"b"}, {"c"}});
    trv_uint_t before = Used();

    trv_peer_connection_t *pc = Start(us);
    std::string held = Get(pc);
    trv_http_upstream_t *holder = u;

    Remove(us, held.c_str());

    // the request still holds a whole peer; new requests never meet it
    EXPECT_EQ(Used(), before);
    EXPECT_EQ(std::string((char *) pc->name->data, pc->name->len), held);
    for (int i = 0; i < 4; i++) {
        EXPECT_NE(Once(us), held);
    }

    holder->peer.free(&holder->peer, holder->peer.data, TRV_PEER_FAILED);

    // the peer, its address, name and route buffers went back to the zone
    EXPECT_EQ(Used(), before - 4);
}

TEST_F(SharedRoundRobin, AListChangedDuringTheRequestIsBusy)
{
    auto *us = Shared({{"a"}, {"b"}, {"c"}});

    // a peer that nobody uses goes at once
    trv_uint_t before = Used();
    Remove(us, "c");
    EXPECT_EQ(Used(), before - 4);

    trv_peer_connection_t *pc = Start(us);
    std::string first = Get(pc);
    pc->free(pc, pc->data, TRV_PEER_FAILED);

    // the list changes before the retry: the old choice state is void
    config++;
    EXPECT_EQ(Get(pc), "BUSY:block");

    // a request that starts now sees the new generation
    EXPECT_NE(Once(us).rfind("BUSY", 0), 0u);
}

} // namespace
