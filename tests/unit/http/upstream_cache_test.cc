// The cache settings that every caching backend module merges through the
// upstream framework: the defaults, the keyword rules of *_cache_use_stale,
// and the refusal of a cache without a key where the module has none of
// its own.

#include "script_fixture.h"
#include "trv_http_upstream.h"

namespace {

using UpstreamCacheConf = HttpScriptFixture;

TEST_F(UpstreamCacheConf, MergeFillsDefaultsAndRefusesAKeylessCache)
{
    struct {
        int cache;
        bool key;
        trv_uint_t default_key;
        bool accepted;
    } cases[] = {
        {1, false, 0, false}, // every URI would share one entry
        {1, true, 0, true},
        {1, false, 1, true}, // the module's built-in key
        {0, false, 0, true},
    };

    trv_http_complex_value_t cv{};

    for (auto &tc : cases) {
        trv_http_upstream_conf_t prev{}, conf{};
        trv_http_upstream_cache_create_conf(&prev);
        trv_http_upstream_cache_create_conf(&conf);
        trv_str_set(&conf.module, "fastcgi");
        conf.cache = tc.cache;
        conf.cache_zone = nullptr;
        conf.cache_value = &cv;
        conf.cache_use_stale =
            TRV_CONF_BITMASK_SET | TRV_HTTP_UPSTREAM_FT_ERROR;
        lines.clear();

        char *rv = trv_http_upstream_cache_merge_conf(
            &cf, &conf, &prev, TRV_HTTP_UPSTREAM_FT_OFF, tc.key ? &cv : nullptr,
            tc.default_key);

        EXPECT_EQ(rv == TRV_CONF_OK, tc.accepted) << tc.cache << tc.key;

        if (!tc.accepted) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("no \"fastcgi_cache_key\" for "
                                    "\"fastcgi_cache\""),
                      std::string::npos);
            continue;
        }

        EXPECT_EQ(conf.cache_min_uses, 1u);
        EXPECT_EQ(conf.cache_lock, 0);
        EXPECT_EQ(conf.cache_lock_timeout, 5000u);
        EXPECT_EQ(conf.cache_lock_age, 5000u);
        EXPECT_EQ(conf.cache_convert_head, 1);
        EXPECT_EQ(conf.cache_max_range_offset, TRV_MAX_OFF_T_VALUE);
        EXPECT_EQ(conf.cache_methods,
                  (trv_uint_t) (TRV_HTTP_GET | TRV_HTTP_HEAD));
        EXPECT_EQ(conf.cache_valid, nullptr);
        // "error" also covers a block with no live server
        EXPECT_TRUE(conf.cache_use_stale & TRV_HTTP_UPSTREAM_FT_NOLIVE);
    }
}

} // namespace
