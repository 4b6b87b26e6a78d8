/*
 * Compiles short access-log formats and compares the text they give for a zeroed, hand-filled
 * request. The fixture builds a new pool, connection and request for each test, and a test sets
 * the request and connection fields its formats print. It then calls line(), which compiles the
 * format against trv_http_log_vars, asks for the needed length and runs the compiled ops into a
 * buffer of that length. The pool owns everything but the output string, so TearDown frees it in
 * one step.
 */
#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_log_format.h"

#include <gtest/gtest.h>

#include <string>

/*
 * The HTTP access log's built-in pieces on a hand-made request: the status
 * fallbacks, the body size that never goes below zero, a request time that
 * never goes negative when the clock steps back, and the pipeline mark.
 */

extern "C" trv_log_var_t trv_http_log_vars[];

namespace {

// Stands in for the variable index lookup and refuses each name, so a format that needs an indexed
// variable gets an error from here.
trv_int_t
no_variables(trv_conf_t *, trv_str_t *)
{
    return TRV_ERROR;
}

class HttpLogPieces : public ::testing::Test {
  protected:
    void SetUp() override
    {
        trv_time_init();
        if (trv_pagesize == 0) {
            trv_pagesize = 4096;
        }

        trv_memzero(&log_, sizeof(trv_log_t));
        log_.log_level = TRV_LOG_EMERG;

        pool_ = trv_create_pool(4096, &log_);
        ASSERT_NE(pool_, nullptr);

        trv_memzero(&cf_, sizeof(trv_conf_t));
        cf_.pool = pool_;
        cf_.log = &log_;

        c_ = trv_pcalloc_type<trv_connection_t>(pool_);
        r_ = trv_pcalloc_type<trv_http_request_t>(pool_);
        r_->connection = c_;
        r_->http_version = TRV_HTTP_VERSION_11;
        r_->start_sec = trv_time();
        r_->start_msec = trv_timeofday()->msec;
    }

    void TearDown() override
    {
        trv_destroy_pool(pool_);
    }

    std::string line(const char *format)
    {
        trv_array_t *args = trv_array_create(pool_, 1, sizeof(trv_str_t));
        trv_str_t *v = (trv_str_t *) trv_array_push(args);
        v->data = (u_char *) format;
        v->len = strlen(format);

        trv_log_compile_t lc;
        lc.cf = &cf_;
        lc.vars = trv_http_log_vars;
        lc.variable_index = no_variables;
        lc.flushes = nullptr;
        lc.ops = trv_array_create(pool_, 4, sizeof(trv_log_op_t));
        EXPECT_EQ(trv_log_compile_format(&lc, args, 0), TRV_CONF_OK);

        trv_log_ctx_t ctx{r_, nullptr, &log_};
        size_t len = trv_log_line_length(&ctx, lc.ops);
        std::string out(len, '\0');
        u_char *p = trv_log_run_ops(&ctx, lc.ops, (u_char *) out.data(),
                                    (u_char *) out.data() + len);
        EXPECT_NE(p, nullptr);
        // The measured length is an upper bound; the end pointer gives the real size, and a null
        // one leaves an empty string.
        out.resize(p ? p - (u_char *) out.data() : 0);
        return out;
    }

    trv_log_t log_;
    trv_pool_t *pool_ = nullptr;
    trv_conf_t cf_;
    trv_connection_t *c_ = nullptr;
    trv_http_request_t *r_ = nullptr;
};

TEST_F(HttpLogPieces, Status)
{
    struct {
        trv_uint_t err_status, status, version;
        const char *out;
    } cases[] = {
        {0, 0, TRV_HTTP_VERSION_11, "000"},
        {0, 0, TRV_HTTP_VERSION_9, "009"},
        {0, 204, TRV_HTTP_VERSION_11, "204"},
        {404, 200, TRV_HTTP_VERSION_11, "404"},
        {0, 1000, TRV_HTTP_VERSION_11, "1000"},
    };

    for (auto &c : cases) {
        r_->err_status = c.err_status;
        r_->headers_out.status = c.status;
        r_->http_version = c.version;
        EXPECT_EQ(line("$status"), c.out);
    }
}

TEST_F(HttpLogPieces, SizesAndPipeline)
{
    // 100 bytes sent less a 150-byte header would be -50, which must print as 0; the later 60-byte
    // header leaves 40.
    c_->sent = 100;
    r_->header_size = 150;
    r_->request_length = 77;
    EXPECT_EQ(line("$bytes_sent $body_bytes_sent $request_length $pipe"),
              "100 0 77 .");

    r_->header_size = 60;
    r_->pipeline = 1;
    EXPECT_EQ(line("$body_bytes_sent$pipe"), "40p");
}

TEST_F(HttpLogPieces, RequestTimeNeverNegative)
{
    r_->start_sec = trv_time() + 5;
    EXPECT_EQ(line("$request_time"), "0.000");

    r_->start_sec = trv_time() - 2;
    // With equal millisecond parts only the two whole seconds remain, hence exactly "2.000".
    r_->start_msec = trv_timeofday()->msec;
    EXPECT_EQ(line("$request_time"), "2.000");
}

} // namespace
