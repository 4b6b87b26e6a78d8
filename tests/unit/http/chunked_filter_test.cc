// The chunked body filter on its own: what one call of the filter passes on
// for a table of input chains (data, empty calls, flushes, the last buffer,
// trailer fields), and the reuse of its own buffers over a long response.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

extern "C" {
extern trv_module_t trv_http_chunked_filter_module;
trv_int_t trv_http_chunked_body_filter(trv_http_request_t *r, trv_chain_t *in);
}

namespace {

std::string g_out;             // the bytes the next filter was given
int g_flushes;                 // flush buffers it was given
int g_last_bufs;               // buffers with last_buf it was given
std::set<void *> g_size_areas; // the areas the size lines were written in

trv_int_t
capture(trv_http_request_t *r, trv_chain_t *in)
{
    (void) r;

    if (in && in->buf->tag == (trv_buf_tag_t) &trv_http_chunked_filter_module &&
        in->buf->temporary) {
        g_size_areas.insert(in->buf->start);
    }

    for (; in; in = in->next) {
        trv_buf_t *b = in->buf;
        if (b->flush) {
            g_flushes++;
        }
        if (b->last_buf) {
            g_last_bufs++;
        }
        if (trv_buf_in_memory(b)) {
            g_out.append((char *) b->pos, b->last - b->pos);
            b->pos = b->last;
        }
    }

    return TRV_OK;
}

// one piece of input: its data, or a flush, and whether it ends the body
struct Piece {
    std::string data;
    bool flush;
    bool last;
};

class ChunkedFilter : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (trv_pagesize == 0) {
            trv_pagesize = 4096;
        }

        log_.log_level = TRV_LOG_ERR;
        pool_ = trv_create_pool(16384, &log_);
        ASSERT_NE(pool_, nullptr);

        saved_index_ = trv_http_chunked_filter_module.ctx_index;
        trv_http_chunked_filter_module.ctx_index = 0;

        // the filter's next body filter is this test's capture
        saved_top_header_ = trv_http_top_header_filter;
        saved_top_body_ = trv_http_top_body_filter;
        trv_http_top_body_filter = capture;
        auto *mctx = (trv_http_module_t *) trv_http_chunked_filter_module.ctx;
        ASSERT_EQ(mctx->postconfiguration(nullptr), TRV_OK);

        r_ = trv_pcalloc_type<trv_http_request_t>(pool_);
        r_->pool = pool_;
        r_->main = r_;
        r_->chunked = 1;
        r_->ctx = (void **) trv_pcalloc(pool_, sizeof(void *));
        r_->ctx[0] = trv_pcalloc(pool_, 2 * sizeof(void *));
        ASSERT_EQ(trv_list_init(&r_->headers_out.trailers, pool_, 2,
                                sizeof(trv_table_elt_t)),
                  TRV_OK);

        g_out.clear();
        g_flushes = 0;
        g_last_bufs = 0;
    }

    void TearDown() override
    {
        trv_http_top_header_filter = saved_top_header_;
        trv_http_top_body_filter = saved_top_body_;
        trv_http_chunked_filter_module.ctx_index = saved_index_;
        trv_destroy_pool(pool_);
    }

    // one call of the filter with the pieces as one chain
    std::string call(const std::vector<Piece> &pieces)
    {
        trv_chain_t *in = nullptr, **ll = &in;

        for (const auto &p : pieces) {
            trv_buf_t *b = trv_calloc_buf(pool_);
            if (!p.data.empty()) {
                b->pos = (u_char *) trv_pnalloc(pool_, p.data.size());
                trv_memcpy(b->pos, p.data.data(), p.data.size());
                b->start = b->pos;
                b->last = b->pos + p.data.size();
                b->end = b->last;
                b->memory = 1;
            }
            b->flush = p.flush;
            b->last_buf = p.last;

            trv_chain_t *cl = trv_alloc_chain_link(pool_);
            cl->buf = b;
            cl->next = nullptr;
            *ll = cl;
            ll = &cl->next;
        }

        g_out.clear();
        EXPECT_EQ(trv_http_chunked_body_filter(r_, in), TRV_OK);
        return g_out;
    }

    void add_trailer(const char *name, const char *value, trv_uint_t hash)
    {
        auto *t = (trv_table_elt_t *) trv_list_push(&r_->headers_out.trailers);
        t->hash = hash;
        t->next = nullptr;
        t->key.len = strlen(name);
        t->key.data = (u_char *) name;
        t->value.len = strlen(value);
        t->value.data = (u_char *) value;
        t->lowcase_key = nullptr;
    }

    trv_log_t log_{};
    trv_pool_t *pool_ = nullptr;
    trv_http_request_t *r_ = nullptr;
    trv_uint_t saved_index_ = 0;
    trv_http_output_header_filter_pt saved_top_header_ = nullptr;
    trv_http_output_body_filter_pt saved_top_body_ = nullptr;
};

TEST_F(ChunkedFilter, OneChunkPerCall)
{
    struct Case {
        const char *name;
        std::vector<std::vector<Piece>> calls;
        std::vector<std::string> out;
    };

    const Case cases[] = {
        {"5, 0 and 3 bytes, the last with last_buf",
         {{{"aaaaa", false, false}},
          {{"", true, false}},
          {{"ccc", false, true}}},
         {"5\r\naaaaa\r\n", "", "3\r\nccc\r\n0\r\n\r\n"}},
        {"several buffers make one chunk",
         {{{"ab", false, false}, {"cde", false, false}, {"", false, true}}},
         {"5\r\nabcde\r\n0\r\n\r\n"}},
        {"an empty body", {{{"", false, true}}}, {"0\r\n\r\n"}},
        {"sizes in lower-case hexadecimal",
         {{{std::string(0xabc, 'x'), false, false}}},
         {"abc\r\n" + std::string(0xabc, 'x') + "\r\n"}},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // a fresh request for every case
        TearDown();
        SetUp();
        for (size_t i = 0; i < c.calls.size(); i++) {
            EXPECT_EQ(call(c.calls[i]), c.out[i]) << "call " << i;
        }
        // the last-chunk buffer, and nothing else, ends the response
        EXPECT_EQ(g_last_bufs, c.calls.back().back().last ? 1 : 0);
    }
}

TEST_F(ChunkedFilter, FlushWithoutDataPassesOn)
{
    EXPECT_EQ(call({{"", true, false}}), "");
    EXPECT_EQ(g_flushes, 1);
}

TEST_F(ChunkedFilter, TrailerFields)
{
    add_trailer("X-One", "1", 1);
    add_trailer("X-Gone", "removed", 0);
    add_trailer("X-Two", "second value", 1);

    EXPECT_EQ(call({{"abc", false, true}}),
              "3\r\nabc\r\n0\r\nX-One: 1\r\nX-Two: second value\r\n\r\n");
}

TEST_F(ChunkedFilter, TrailersAfterAnEmptyLastCall)
{
    add_trailer("X-Sum", "abc", 1);

    EXPECT_EQ(call({{"abc", false, false}}), "3\r\nabc\r\n");
    EXPECT_EQ(call({{"", false, true}}), "0\r\nX-Sum: abc\r\n\r\n");
}

TEST_F(ChunkedFilter, NotChunkedPassesUnchanged)
{
    r_->chunked = 0;
    EXPECT_EQ(call({{"abc", false, true}}), "abc");
}

TEST_F(ChunkedFilter, LongResponseReusesItsBuffers)
{
    // the size lines are written into areas taken back from the filter's
    // free list once sent: a long response needs no new one per chunk
    g_size_areas.clear();

    for (int i = 0; i < 200; i++) {
        std::string data(1 + i % 50, 'q');
        char line[32];
        snprintf(line, sizeof(line), "%zx\r\n", data.size());
        ASSERT_EQ(call({{data, false, false}}), line + data + "\r\n");
    }

    EXPECT_LE(g_size_areas.size(), 2u);
}

} // namespace
