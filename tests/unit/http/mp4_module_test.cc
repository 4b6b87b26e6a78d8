// The MP4 module's time arguments, the key-frame start and the
// sample-to-chunk cropping on small hand-made tables: where the cut falls
// inside a chunk, the extra first and last entries and the chunk numbers the
// offsets are taken from.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"
#include "trv_http_mp4_module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" trv_int_t trv_http_mp4_crop_stts_data(trv_http_mp4_file_t *mp4,
                                                 trv_http_mp4_trak_t *trak,
                                                 trv_uint_t start);
extern "C" trv_int_t trv_http_mp4_crop_stsc_data(trv_http_mp4_file_t *mp4,
                                                 trv_http_mp4_trak_t *trak,
                                                 trv_uint_t start);

namespace {

TEST(Mp4Args, Atofp)
{
    struct {
        const char *text;
        trv_int_t value;
    } cases[] = {
        {"12.5", 12500},
        {"0.0005", 0},
        {"10", 10000},
        {"7.123456", 7123},
        {".5", 500},
        {"3.", 3000},
        {"0", 0},
        {"9223372036854775", 9223372036854775000LL},
        {"9223372036854776", -1}, /* times 1000 is past 64 bits */
        {"99999999999999999999", -1},
        {"1.2.3", -1},
        {"abc", -1},
        {"-1", -1},
        {"1e3", -1},
        {"1.23x", -1},
    };

    for (auto &c : cases) {
        std::string s(c.text);
        EXPECT_EQ(trv_http_mp4_atofp((u_char *) s.data(), s.size()), c.value)
            << c.text;
    }
}

std::string last_error;

void
keep_line(trv_log_t *, trv_uint_t, u_char *buf, size_t len)
{
    last_error.assign((char *) buf, len);
}

uint32_t
get32(const u_char *p)
{
    return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 |
           (uint32_t) p[2] << 8 | p[3];
}

void
put32(u_char *p, uint32_t v)
{
    p[0] = (u_char) (v >> 24);
    p[1] = (u_char) (v >> 16);
    p[2] = (u_char) (v >> 8);
    p[3] = (u_char) v;
}

struct Mp4Stsc : ::testing::Test {
    trv_log_t log{};
    trv_http_mp4_file_t mp4{};
    trv_http_mp4_trak_t trak{};
    std::vector<u_char> table;

    /* entries of {first chunk, samples per chunk}, description 1 */
    void build(std::vector<std::pair<uint32_t, uint32_t>> entries,
               uint32_t chunks)
    {
        log.log_level = TRV_LOG_ERR;
        log.writer = keep_line;
        mp4.file.log = &log;
        mp4.file.name.data = (u_char *) "m.mp4";
        mp4.file.name.len = 5;

        table.assign(entries.size() * 12, 0);
        for (size_t i = 0; i < entries.size(); i++) {
            put32(&table[i * 12], entries[i].first);
            put32(&table[i * 12 + 4], entries[i].second);
            put32(&table[i * 12 + 8], 1);
        }

        trv_buf_t *b = &trak.buf[TRV_HTTP_MP4_STSC_DATA];
        b->pos = table.data();
        b->last = table.data() + table.size();
        trak.out[TRV_HTTP_MP4_STSC_DATA].buf = b;
        trak.sample_to_chunk_entries = (uint32_t) entries.size();
        trak.chunks = chunks;
    }

    /* the entries sent: {first chunk, samples} */
    std::vector<std::pair<uint32_t, uint32_t>> sent()
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        auto add = [&](const u_char *p) {
            out.emplace_back(get32(p), get32(p + 4));
        };
        if (trak.out[TRV_HTTP_MP4_STSC_START].buf) {
            add(trak.stsc_start_chunk_entry);
        }
        trv_buf_t *b = &trak.buf[TRV_HTTP_MP4_STSC_DATA];
        for (u_char *p = b->pos; p < b->last; p += 12) {
            add(p);
        }
        if (trak.out[TRV_HTTP_MP4_STSC_END].buf) {
            add(trak.stsc_end_chunk_entry);
        }
        return out;
    }
};

TEST_F(Mp4Stsc, CutsInsideChunksAddFirstAndLastEntries)
{
    /* five chunks of ten samples; samples 15 to 31 are kept */
    build({{1, 10}}, 5);
    mp4.length = 1;
    trak.start_sample = 15;
    trak.end_sample = 32;

    ASSERT_EQ(trv_http_mp4_crop_stsc_data(&mp4, &trak, 1), TRV_OK);
    EXPECT_EQ(trak.start_chunk, 1u);
    EXPECT_EQ(trak.start_chunk_samples, 5u);

    ASSERT_EQ(trv_http_mp4_crop_stsc_data(&mp4, &trak, 0), TRV_OK);
    EXPECT_EQ(trak.end_chunk, 4u);
    EXPECT_EQ(trak.end_chunk_samples, 2u);
    EXPECT_EQ(trak.sample_to_chunk_entries, 3u);

    /* (the table's own first chunks are made relative afterwards) */
    using E = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(sent(), (E{{1, 5}, {3, 10}, {3, 2}}));
}

TEST_F(Mp4Stsc, EndInsideTheFirstCutChunk)
{
    /* samples 15 to 17: three samples of the second chunk only */
    build({{1, 10}}, 5);
    mp4.length = 1;
    trak.start_sample = 15;
    trak.end_sample = 18;

    ASSERT_EQ(trv_http_mp4_crop_stsc_data(&mp4, &trak, 1), TRV_OK);
    ASSERT_EQ(trv_http_mp4_crop_stsc_data(&mp4, &trak, 0), TRV_OK);

    EXPECT_EQ(trak.end_chunk, trak.start_chunk + 1);
    EXPECT_EQ(trak.end_chunk_samples, 3u);
    EXPECT_EQ(trak.sample_to_chunk_entries, 1u);

    using E = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(sent(), (E{{1, 3}}));
}

TEST_F(Mp4Stsc, RunsOfSeveralEntries)
{
    /* chunks 1-2 of 4 samples, chunk 3 alone of 6, chunks 4-5 of 2 */
    build({{1, 4}, {3, 6}, {4, 2}}, 5);
    mp4.length = 1;
    trak.start_sample = 9; /* the second sample of chunk 3 */
    trak.end_sample = 17;  /* up to the first sample of chunk 5 */

    ASSERT_EQ(trv_http_mp4_crop_stsc_data(&mp4, &trak, 1), TRV_OK);
    EXPECT_EQ(trak.start_chunk, 2u);
    EXPECT_EQ(trak.start_chunk_samples, 1u);
    /* chunk 3 is a run of its own: its count shrinks, no extra entry */
    EXPECT_EQ(trak.out[TRV_HTTP_MP4_STSC_START].buf, nullptr);

    ASSERT_EQ(trv_http_mp4_crop_stsc_data(&mp4, &trak, 0), TRV_OK);
    EXPECT_EQ(trak.end_chunk, 5u);
    EXPECT_EQ(trak.end_chunk_samples, 1u);

    using E = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(sent(), (E{{3, 5}, {4, 2}, {3, 1}}));
}

TEST_F(Mp4Stsc, BadTables)
{
    struct {
        std::vector<std::pair<uint32_t, uint32_t>> entries;
        uint32_t chunks;
        trv_uint_t start;
        const char *message;
    } cases[] = {
        {{{3, 2}, {2, 2}}, 5, 1, "unordered mp4 stsc chunks"},
        {{{1, 2}}, 2, 7, "start time is out mp4 stsc chunks"},
        {{{1, 0}}, 2, 0, "zero number of samples"},
        {{{0, 2}}, 2, 1, "zero chunk"},
        {{{1, 2}, {9, 2}}, 3, 17, "unordered mp4 stsc chunks"},
    };

    for (auto &c : cases) {
        trak = trv_http_mp4_trak_t{};
        build(c.entries, c.chunks);
        trak.start_sample = c.start;
        last_error.clear();
        EXPECT_EQ(trv_http_mp4_crop_stsc_data(&mp4, &trak, 1), TRV_ERROR)
            << c.message;
        EXPECT_NE(last_error.find(c.message), std::string::npos) << last_error;
    }
}

TEST(Mp4Stts, KeyFramePrefixIsSixtyFourBits)
{
    /* ten samples of 2^31 units each (1000 units a second), a key frame
       at the first: a start in the sixth sample goes back five samples,
       5 * 2^31 units, more than 32 bits hold */
    static void *loc_conf[256];
    trv_log_t log{};
    trv_http_mp4_conf_t conf{};
    trv_http_request_t r{};
    trv_http_mp4_file_t mp4{};
    trv_http_mp4_trak_t trak{};
    u_char stts[8], stss[4];

    if (trv_http_mp4_module.ctx_index >= 256) {
        trv_http_mp4_module.ctx_index = 0;
    }
    conf.start_key_frame = 1;
    loc_conf[trv_http_mp4_module.ctx_index] = &conf;
    r.loc_conf = loc_conf;

    log.log_level = TRV_LOG_ERR;
    log.writer = keep_line;
    mp4.file.log = &log;
    mp4.request = &r;
    mp4.start = 5 * (1ull << 31) + 7;

    put32(stts, 10);
    put32(stts + 4, 1u << 31);
    put32(stss, 1);

    trak.timescale = 1000;
    trak.duration = 5 * (1ull << 31);
    trak.time_to_sample_entries = 1;
    trak.buf[TRV_HTTP_MP4_STTS_DATA].pos = stts;
    trak.buf[TRV_HTTP_MP4_STTS_DATA].last = stts + 8;
    trak.out[TRV_HTTP_MP4_STTS_DATA].buf = &trak.buf[TRV_HTTP_MP4_STTS_DATA];
    trak.buf[TRV_HTTP_MP4_STSS_DATA].pos = stss;
    trak.buf[TRV_HTTP_MP4_STSS_DATA].last = stss + 4;
    trak.out[TRV_HTTP_MP4_STSS_DATA].buf = &trak.buf[TRV_HTTP_MP4_STSS_DATA];

    ASSERT_EQ(trv_http_mp4_crop_stts_data(&mp4, &trak, 1), TRV_OK);
    EXPECT_EQ(trak.start_sample, 0u);
    EXPECT_EQ(trak.prefix, 5 * (1ull << 31));
    EXPECT_EQ(trak.duration, 10 * (1ull << 31));
    EXPECT_EQ(get32(stts), 10u); /* every sample is sent */
}

} // namespace
