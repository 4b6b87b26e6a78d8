// The slice filter's two parsers of outside text: the client's "Range"
// header that picks the first slice, and the backend's "Content-Range" of
// each slice response, with the offsets at the top of off_t.

#include "request_fixture.h"
#include "trv_http_slice_filter_module.h"

#include <string>

namespace {

using SliceParse = BareRequest;

TEST_F(SliceParse, FirstRequestedByte)
{
    struct Case {
        const char *range;
        off_t start;
    } cases[] = {
        {"bytes=5000000-", 5000000},
        {"bytes=5000000-5000099", 5000000},
        {"BYTES=  42-", 42},
        {"bytes=0-0", 0},
        {"bytes=9223372036854775807-", 9223372036854775807LL},
        // too large, a suffix, several ranges, garbage: all from 0
        {"bytes=9223372036854775808-", 0},
        {"bytes=-500", 0},
        {"bytes= -500", 0},
        {"bytes=10-20,30-40", 0},
        {"bytes=x", 0},
        {"bytes=", 0},
        {"items=5-", 0},
        {"bytes", 0},
    };

    for (const auto &c : cases) {
        r_->headers_in.range = header(c.range);
        EXPECT_EQ(trv_http_slice_get_start(r_), c.start) << c.range;
    }

    r_->headers_in.range = nullptr;
    EXPECT_EQ(trv_http_slice_get_start(r_), 0);

    // a validated range may turn into the whole resource
    r_->headers_in.range = header("bytes=5000000-");
    r_->headers_in.if_range = header("\"etag\"");
    EXPECT_EQ(trv_http_slice_get_start(r_), 0);
}

TEST_F(SliceParse, ContentRange)
{
    struct Case {
        const char *value;
        trv_int_t rc;
        off_t start = 0, end = 0, complete = 0;
    } cases[] = {
        {"bytes 0-1048575/3670016", TRV_OK, 0, 1048576, 3670016},
        {"bytes 3145728-3670015/3670016", TRV_OK, 3145728, 3670016, 3670016},
        {"bytes  1 - 2 / 3 ", TRV_OK, 1, 3, 3},
        {"bytes 0-99/*", TRV_OK, 0, 100, -1},
        {"bytes 0-9223372036854775806/9223372036854775807", TRV_OK, 0,
         9223372036854775807LL, 9223372036854775807LL},
        // the last byte + 1 and the length must stay offsets
        {"bytes 0-9223372036854775807/9223372036854775807", TRV_ERROR},
        {"bytes 0-1/9223372036854775808", TRV_ERROR},
        {"bytes 99999999999999999999-1/2", TRV_ERROR},
        // the unit is case-sensitive and followed by a space
        {"Bytes 0-1/2", TRV_ERROR},
        {"bytes=0-1/2", TRV_ERROR},
        {"bytes ", TRV_ERROR},
        {"bytes -1/2", TRV_ERROR},
        {"bytes 0-/2", TRV_ERROR},
        {"bytes 0-1", TRV_ERROR},
        {"bytes 0-1/", TRV_ERROR},
        {"bytes 0-1/2x", TRV_ERROR},
        {"bytes 0-1/**", TRV_ERROR},
        {"bytes 0+1/2", TRV_ERROR},
    };

    for (const auto &c : cases) {
        r_->headers_out.content_range = header(c.value);
        trv_http_slice_content_range_t cr{-7, -7, -7};
        ASSERT_EQ(trv_http_slice_parse_content_range(r_, &cr), c.rc) << c.value;
        if (c.rc == TRV_OK) {
            EXPECT_EQ(cr.start, c.start) << c.value;
            EXPECT_EQ(cr.end, c.end) << c.value;
            EXPECT_EQ(cr.complete_length, c.complete) << c.value;
        }
    }

    r_->headers_out.content_range = nullptr;
    trv_http_slice_content_range_t cr{};
    EXPECT_EQ(trv_http_slice_parse_content_range(r_, &cr), TRV_ERROR);
}

} // namespace
