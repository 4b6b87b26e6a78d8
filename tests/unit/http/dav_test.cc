// The WebDAV request headers on a request built by hand: which Destination
// values name a path of this server, and the answers to Depth and
// Overwrite.

#include "request_fixture.h"

#include <string>

extern "C" {
// In the cases below, a missing Depth gives dflt, "infinity" gives -1 and an unusable value gives
// -2, so -1 is a valid answer, not an error.
trv_int_t trv_http_dav_depth(trv_http_request_t *r, trv_int_t dflt);
trv_int_t trv_http_dav_destination(trv_http_request_t *r, trv_str_t *duri);
trv_int_t trv_http_dav_overwrite(trv_http_request_t *r);
}

namespace {

using DavHeaders = BareRequest;

TEST_F(DavHeaders, DestinationNamesAPathOfThisServer)
{
    // The "hostile" row shares its first four letters with Host "host", so matching a prefix is
    // not enough. "/a/%2e%2e/%2e%2e/x" decodes to "/a/../../x", which climbs above the root and
    // must be refused.
    struct Case {
        const char *host; // "" for none
        bool tls;
        const char *destination;
        // The expected path is decoded and has no scheme, host, port or query.
        const char *uri; // nullptr: refused with 400
    } cases[] = {
        {"", false, "/a/b", "/a/b"},
        {"", false, "/a/%62", "/a/b"},
        {"", false, "http://h/a", nullptr}, // no Host to compare
        {"h", false, "http://h/a?x=1", "/a"},
        {"h", false, "http://h:8080/a/", "/a/"},
        {"h", true, "https://h/a", "/a"},
        {"h", true, "http://h/a", nullptr},
        {"h", false, "https://h/a", nullptr},
        {"h", false, "HTTP://h/a", nullptr},
        {"host", false, "http://hostile/a", nullptr},
        {"host", false, "http://other/a", nullptr},
        {"h", false, "http://h", nullptr},
        {"h", false, "/../etc/passwd", nullptr},
        {"h", false, "http://h/a/%2e%2e/%2e%2e/x", nullptr},
        {"h", false, "/a%00b", nullptr},
        {"h", false, "", nullptr},
    };

    for (const auto &k : cases) {
        SCOPED_TRACE(k.destination);
        // The framework has already run SetUp once, so tearing down first keeps the calls paired.
        TearDown(); // a fresh request for each case
        SetUp();
        r_->headers_in.destination = header(k.destination);
        r_->headers_in.server.data = (u_char *) k.host;
        r_->headers_in.server.len = strlen(k.host);
        // Only null or non-null matters here: pool_ is no TLS connection, so its fields must not
        // be read through this pointer.
        c_->ssl = k.tls ? (trv_ssl_connection_t *) pool_ : nullptr;

        trv_str_t uri;
        trv_int_t rc = trv_http_dav_destination(r_, &uri);
        if (k.uri == nullptr) {
            EXPECT_EQ(rc, TRV_HTTP_BAD_REQUEST);
        } else {
            // A failed ASSERT leaves the test, so uri, which starts uninitialised, is not read
            // after a refusal.
            ASSERT_EQ(rc, TRV_OK);
            EXPECT_EQ(std::string((char *) uri.data, uri.len), k.uri);
        }
    }
}

TEST_F(DavHeaders, DepthAndOverwrite)
{
    // These defaults need a request without either header, so they come before the loop sets them.
    EXPECT_EQ(trv_http_dav_depth(r_, 5), 5);
    EXPECT_EQ(trv_http_dav_overwrite(r_), 1);

    // Each value goes into both headers, so "0" is a good Depth but a bad Overwrite. Depth is
    // case-sensitive, while Overwrite takes either case.
    struct {
        const char *value;
        trv_int_t depth;
        trv_int_t overwrite;
    } cases[] = {
        {"0", 0, TRV_ERROR},
        {"1", 1, TRV_ERROR},
        {"infinity", -1, TRV_ERROR},
        {"Infinity", -2, TRV_ERROR},
        {"2", -2, TRV_ERROR},
        {"", -2, TRV_ERROR},
        {"T", -2, 1},
        {"t", -2, 1},
        {"F", -2, 0},
        {"f", -2, 0},
        {"TT", -2, TRV_ERROR},
        {"x", -2, TRV_ERROR},
    };

    for (const auto &k : cases) {
        SCOPED_TRACE(k.value);
        r_->headers_in.depth = header(k.value);
        r_->headers_in.overwrite = header(k.value);
        EXPECT_EQ(trv_http_dav_depth(r_, 5), k.depth);
        EXPECT_EQ(trv_http_dav_overwrite(r_), k.overwrite);
    }
}

} // namespace
