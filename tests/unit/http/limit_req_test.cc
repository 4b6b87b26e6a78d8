// The leaky bucket of limit_req on a zone in memory, with the clock set by
// the test: excess in thousandths of a request draining at the zone's rate,
// the burst, the delays the accounting computes, a clock that steps back,
// nodes held between lookup and accounting, and the expiry of idle nodes.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_limit_req_module.h"
#include "trv_process_cycle.h"
#include "slab_zone.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

namespace {

class LimitReq : public ::testing::Test {
  protected:
    void SetUp() override
    {
        saved_msec_ = trv_current_msec;
        saved_cycle_ = trv_cycle;

        log_.log_level = TRV_LOG_DEBUG;
        log_.writer = &LimitReq::write;
        log_.wdata = &lines_;
        cycle_.log = &log_;
        trv_cycle = &cycle_;

        ASSERT_NE(mem_.mem, nullptr);

        ctx_ = trv_http_limit_req_ctx_t{};
        mem_.fill(&zone_, &log_, "z", &ctx_);
        ASSERT_EQ(trv_http_limit_req_init_zone(&zone_, nullptr), TRV_OK);
    }

    void TearDown() override
    {
        trv_current_msec = saved_msec_;
        trv_cycle = saved_cycle_;
    }

    static void write(trv_log_t *log, trv_uint_t, u_char *buf, size_t len)
    {
        static_cast<std::vector<std::string> *>(log->wdata)
            ->emplace_back((char *) buf, len);
    }

    trv_http_limit_req_limit_t limit(trv_uint_t rate_milli, trv_uint_t burst,
                                     trv_uint_t delay)
    {
        ctx_.rate = rate_milli;
        return trv_http_limit_req_limit_t{&zone_, burst * 1000, delay * 1000};
    }

    /* one request of key at time now: the lookup's answer and excess */
    trv_int_t at(trv_msec_t now, trv_http_limit_req_limit_t *l,
                 trv_uint_t *excess, const char *key = "client",
                 trv_uint_t account = 1)
    {
        trv_str_t k = {strlen(key), (u_char *) key};
        trv_current_msec = now;
        return trv_http_limit_req_lookup(l, trv_crc32_short(k.data, k.len), &k,
                                         excess, account);
    }

    size_t nodes()
    {
        size_t n = 0;
        trv_queue_t *q;
        for (q = trv_queue_head(&ctx_.sh->queue);
             q != trv_queue_sentinel(&ctx_.sh->queue); q = trv_queue_next(q)) {
            n++;
        }
        return n;
    }

    trv_msec_t saved_msec_ = 0;
    volatile trv_cycle_t *saved_cycle_ = nullptr;
    SlabZone mem_;
    trv_log_t log_{};
    trv_cycle_t cycle_{};
    std::vector<std::string> lines_;
    trv_shm_zone_t zone_{};
    trv_http_limit_req_ctx_t ctx_{};
};

TEST_F(LimitReq, TenPerSecondWithoutBurst)
{
    auto l = limit(10000, 0, 0);
    struct {
        trv_msec_t now;
        trv_int_t rc;
        trv_uint_t excess;
    } steps[] = {
        {1000, TRV_OK, 0},     // a new key starts empty
        {1100, TRV_OK, 0},     // 100 ms drained the one request
        {1150, TRV_BUSY, 500}, // 50 ms is half of it: refused
        {1200, TRV_OK, 0},     // the refusal left the node as it was
        {1200, TRV_BUSY, 1000},
    };
    for (const auto &s : steps) {
        trv_uint_t excess = 99;
        EXPECT_EQ(at(s.now, &l, &excess), s.rc) << s.now;
        EXPECT_EQ(excess, s.excess) << s.now;
    }
}

TEST_F(LimitReq, BurstDelaysByTheRateAndNodelayDoesNot)
{
    for (trv_uint_t delay : {(trv_uint_t) 0, (trv_uint_t) 1000000}) {
        auto l = limit(1000, 5, delay);
        trv_http_limit_req_limit_t *lp = &l;
        const char *key = delay ? "nodelay" : "delay";
        for (trv_msec_t i = 0; i < 6; i++) {
            trv_uint_t excess = 0;
            ASSERT_EQ(at(5000, &l, &excess, key), TRV_OK) << i;
            EXPECT_EQ(excess, i * 1000);
            EXPECT_EQ(trv_http_limit_req_account(&l, 0, &excess, &lp),
                      delay ? 0 : i * 1000);
        }
        trv_uint_t excess = 0;
        EXPECT_EQ(at(5000, &l, &excess, key), TRV_BUSY);
        EXPECT_EQ(excess, 6000u);
    }
}

TEST_F(LimitReq, SlowRatesKeepTheirFraction)
{
    // 1 request a minute is 16 thousandths a second: after 30 s, 0.48 of
    // the first request has drained
    auto l = limit(1000 / 60, 0, 0);
    trv_uint_t excess = 0;
    EXPECT_EQ(at(100000, &l, &excess), TRV_OK);
    EXPECT_EQ(at(130000, &l, &excess), TRV_BUSY);
    EXPECT_EQ(excess, 1000u - 16 * 30000 / 1000);
}

TEST_F(LimitReq, AClockSteppingBack)
{
    auto l = limit(10000, 10, 0);
    trv_uint_t excess = 0;
    ASSERT_EQ(at(200000, &l, &excess), TRV_OK);
    // 30 s back counts as no time at all
    ASSERT_EQ(at(170000, &l, &excess), TRV_OK);
    EXPECT_EQ(excess, 1000u);
    // more than a minute back counts as one millisecond
    ASSERT_EQ(at(100000, &l, &excess), TRV_OK);
    EXPECT_EQ(excess, 1000u + 1000 - 10);
}

TEST_F(LimitReq, HeldNodesAreGivenBackAndNeverExpired)
{
    auto l = limit(1000, 0, 0);
    trv_http_limit_req_limit_t limits[] = {l};
    trv_uint_t excess = 0;

    // an earlier limit of several holds its node until accounting
    ASSERT_EQ(at(1000, &l, &excess, "held", 0), TRV_AGAIN);
    ASSERT_NE(ctx_.node, nullptr);
    EXPECT_EQ(ctx_.node->count, 1u);
    trv_http_limit_req_node_t *held = ctx_.node;

    // long after, a new key expires idle nodes, but not a held one
    ASSERT_EQ(at(1000000, &l, &excess, "other"), TRV_OK);
    EXPECT_EQ(nodes(), 2u);

    trv_http_limit_req_unlock(limits, 1);
    EXPECT_EQ(held->count, 0u);
    EXPECT_EQ(ctx_.node, nullptr);
}

TEST_F(LimitReq, IdleDrainedNodesExpireTwoAtATime)
{
    auto l = limit(1000, 0, 0);
    trv_uint_t excess = 0;
    for (const char *key : {"a", "b", "c", "d"}) {
        ASSERT_EQ(at(1000, &l, &excess, key), TRV_OK);
    }
    EXPECT_EQ(nodes(), 4u);

    // under a minute of idleness keeps them
    ASSERT_EQ(at(60000, &l, &excess, "e"), TRV_OK);
    EXPECT_EQ(nodes(), 5u);

    // past it, each new key removes at most two of the oldest
    ASSERT_EQ(at(62000, &l, &excess, "f"), TRV_OK);
    EXPECT_EQ(nodes(), 4u);
    ASSERT_EQ(at(62000, &l, &excess, "g"), TRV_OK);
    EXPECT_EQ(nodes(), 3u);
}

TEST_F(LimitReq, AFullZoneIsAnError)
{
    auto l = limit(1000, 0, 0);
    trv_uint_t excess = 0;
    std::string key(60000, 'k');
    trv_int_t rc = TRV_OK;
    // keys held by requests cannot be expired to make room
    for (int i = 0; i < 64 && rc != TRV_ERROR; i++) {
        key[0] = (char) ('A' + i);
        rc = at(1000, &l, &excess, key.c_str(), 0);
        ctx_.node = nullptr;
    }
    EXPECT_EQ(rc, TRV_ERROR);
    ASSERT_FALSE(lines_.empty());
    EXPECT_NE(lines_.back().find("could not allocate node in limit_req zone "
                                 "\"z\""),
              std::string::npos)
        << lines_.back();
}

} // namespace
