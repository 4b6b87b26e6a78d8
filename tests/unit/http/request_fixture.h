#ifndef TARVO_TEST_REQUEST_FIXTURE_H
#define TARVO_TEST_REQUEST_FIXTURE_H

// A request built by hand, outside any http block, for the parsers that
// read its header lines: a pool, a connection with a quiet log, and header
// values in memory of their own.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

class BareRequest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (trv_pagesize == 0) {
            trv_pagesize = 4096;
            trv_cacheline_size = 64;
        }
        log_.log_level = TRV_LOG_DEBUG;
        log_.writer = quiet_writer;
        pool_ = trv_create_pool(4096, &log_);
        ASSERT_NE(pool_, nullptr);
        c_ = trv_pcalloc_type<trv_connection_t>(pool_);
        c_->log = &log_;
        c_->pool = pool_;
        r_ = trv_pcalloc_type<trv_http_request_t>(pool_);
        r_->connection = c_;
        r_->pool = pool_;
        r_->main = r_;
    }

    void TearDown() override
    {
        trv_destroy_pool(pool_);
    }

    // a header line's value, without a NUL after it
    trv_table_elt_t *header(const std::string &value)
    {
        auto *h = trv_pcalloc_type<trv_table_elt_t>(pool_);
        h->hash = 1;
        h->value.len = value.size();
        h->value.data = (u_char *) trv_pnalloc(pool_, value.size() + 1);
        std::memcpy(h->value.data, value.data(), value.size());
        return h;
    }

    static void quiet_writer(trv_log_t *, trv_uint_t, u_char *, size_t) {}

    trv_log_t log_{};
    trv_pool_t *pool_ = nullptr;
    trv_connection_t *c_ = nullptr;
    trv_http_request_t *r_ = nullptr;
};

#endif
