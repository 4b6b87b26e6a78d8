// The response path on a request built by hand: the header filter's status
// line and header order, the early-hints and write filters against a fake
// socket, the built-in special responses, and the core request operations
// (extensions, content types, ETags, the gzip test, Basic credentials,
// forwarded addresses, linked headers, URI to path).

#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_event_timer.h"
#include "trv_http.h"
#include "trv_process_cycle.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string g_wire; // what the fake socket took
trv_off_t g_limit;  // the limit of the last send
size_t g_accept;    // bytes the fake socket takes per call
// Counts the calls of fake_send_chain since SetUp, by which a test tells output that is held back
// from output sent in one go.
int g_sends;

// Serves as the connection's send_chain. It copies the chain's bytes to g_wire, moves each
// buffer's pos and the connection's sent count, and returns the first link that was not fully
// taken, or null when all of it went. With 25 bytes in one buffer and g_accept at 10, it returns
// that same link with 15 bytes left.
trv_chain_t *
fake_send_chain(trv_connection_t *c, trv_chain_t *in, trv_off_t limit)
{
    g_sends++;
    g_limit = limit;

    size_t budget = g_accept;
    // A limit of 0 means that there is none, and g_accept alone bounds the call.
    if (limit > 0) {
        budget = std::min(budget, (size_t) limit);
    }

    for (; in; in = in->next) {
        trv_buf_t *b = in->buf;
        // A link without bytes in memory, such as a bare flush buffer, adds nothing to the wire
        // and must not stop the walk.
        if (!trv_buf_in_memory(b)) {
            continue;
        }

        size_t n = std::min(budget, (size_t) (b->last - b->pos));
        g_wire.append((char *) b->pos, n);
        b->pos += n;
        c->sent += n;
        budget -= n;

        // The budget is used up here. The link goes back with pos at its first untaken byte, so
        // the next call continues from there. If the budget ends exactly with a buffer, the next
        // link that has bytes takes none and is the one returned.
        if (b->pos < b->last) {
            return in;
        }
    }

    return NULL;
}

// The closing part of a built-in page, so that page(title) + kTail is a whole body. The version is
// spelled out, and a longer or shorter one also changes the Content-Length of 151 that some tests
// expect.
const std::string kTail =
    "<hr><center>vesk/5.2.1</center>\r\n</body>\r\n</html>\r\n";
// The same ending as it must look with server_tokens off, where the version is left out.
const std::string kTailOff =
    "<hr><center>vesk</center>\r\n</body>\r\n</html>\r\n";

// Returns a built-in page up to and including its heading, with the title in both places. The
// title belongs to the page and can differ from the reason on the status line: 503 has "503
// Service Temporarily Unavailable" here and "503 Service Unavailable" there.
std::string
page(const std::string &title)
{
    return "<html>\r\n<head><title>" + title +
           "</title></head>\r\n<body>\r\n<center><h1>" + title +
           "</h1></center>\r\n";
}

// Builds by hand what the response path expects to find: configuration blocks, a connection that
// sends through fake_send_chain, a request and the output filters. What is sent ends up in g_wire
// and what is logged in logged_. SetUp also changes globals of the server, such as the module
// index and the filter heads, so tests in the same process depend on TearDown to undo that.
class Response : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Both sizes are filled in only while still zero, so values set earlier in the same test
        // program stay.
        if (trv_pagesize == 0) {
            trv_pagesize = 4096;
        }
        if (trv_cacheline_size == 0) {
            trv_cacheline_size = 64;
        }

        // Comes before the rest, so that the timers, the Date line and trv_time() in the rate
        // limit test have a time to work with.
        trv_time_init();

        // With the level at debug and record() as the writer, messages land in logged_, where the
        // tests search for their text.
        log_.log_level = TRV_LOG_DEBUG;
        log_.writer = record;
        log_.wdata = &logged_;

        // The blocks, the connection and the request below all come from this pool, so destroying
        // it in TearDown releases the whole setup at once.
        pool_ = trv_create_pool(16384, &log_);
        ASSERT_NE(pool_, nullptr);

        ASSERT_EQ(trv_event_timer_init(&log_), TRV_OK);

        // The memory is zeroed, so a setting not named here is off or empty. The ones given are
        // defaults that tests override one by one: the two redirect settings shape Location, and
        // default_type is the answer for an unknown extension.
        clcf_ = trv_pcalloc_type<trv_http_core_loc_conf_t>(pool_);
        clcf_->server_tokens = TRV_HTTP_SERVER_TOKENS_ON;
        clcf_->absolute_redirect = 1;
        clcf_->port_in_redirect = 1;
        clcf_->msie_padding = 1;
        clcf_->etag = 1;
        clcf_->keepalive_timeout = 75000;
        clcf_->keepalive_requests = 1000;
        clcf_->keepalive_time = 3600000;
        trv_str_set(&clcf_->default_type, "text/plain");

        cscf_ = trv_pcalloc_type<trv_http_core_srv_conf_t>(pool_);
        trv_str_set(&cscf_->server_name, "example.org");

        // no http block numbered the modules here: give the core one a slot
        saved_ctx_index_ = trv_http_core_module.ctx_index;
        // The index is a global, so its old value is kept above and put back in TearDown. With
        // slot 1 the three arrays below are two pointers long, and their slot 0 stays null.
        trv_http_core_module.ctx_index = 1;
        size_t n = trv_http_core_module.ctx_index + 1;
        void **loc = (void **) trv_pcalloc(pool_, n * sizeof(void *));
        void **srv = (void **) trv_pcalloc(pool_, n * sizeof(void *));
        void **main = (void **) trv_pcalloc(pool_, n * sizeof(void *));
        loc[trv_http_core_module.ctx_index] = clcf_;
        srv[trv_http_core_module.ctx_index] = cscf_;
        main[trv_http_core_module.ctx_index] =
            trv_pcalloc_type<trv_http_core_main_conf_t>(pool_);

        c_ = trv_pcalloc_type<trv_connection_t>(pool_);
        c_->read = trv_pcalloc_type<trv_event_t>(pool_);
        c_->write = trv_pcalloc_type<trv_event_t>(pool_);
        // An event carries only a data pointer, so both have to lead back to the connection. The
        // write event is also the one whose timer and delayed mark the rate limit uses.
        c_->read->data = c_;
        c_->write->data = c_;
        c_->write->write = 1;
        c_->read->log = &log_;
        c_->write->log = &log_;
        c_->log = &log_;
        c_->pool = pool_;
        // No descriptor is open. With -1 a real socket call would fail instead of reaching some
        // other open file.
        c_->fd = (trv_socket_t) -1;
        c_->send_chain = fake_send_chain;
        set_local(80);

        r_ = trv_pcalloc_type<trv_http_request_t>(pool_);
        r_->connection = c_;
        r_->pool = pool_;
        // The request is its own main request, as one read from a client is, and holds a single
        // reference. PostedRequestsAndReferences hangs a second request below it.
        r_->main = r_;
        r_->count = 1;
        r_->loc_conf = loc;
        r_->srv_conf = srv;
        r_->main_conf = main;
        // One context pointer for each module. There must be at least as many as
        // trv_http_max_module says when contexts are cleared, which FilterFinalizeCleansTheHeader
        // sets to 8.
        r_->ctx = (void **) trv_pcalloc(pool_, 64 * sizeof(void *));
        r_->http_version = TRV_HTTP_VERSION_11;
        r_->method = TRV_HTTP_GET;
        r_->uri_changes = 11;
        // In these three fields -1 means unknown, because 0 is a real value: an empty body, or the
        // first second of 1970. HeaderOrderAndValues sends a Last-Modified line for 0, and
        // ContentLengthsInARow expects no Content-Length line for -1.
        r_->headers_in.content_length_n = -1;
        r_->headers_out.content_length_n = -1;
        r_->headers_out.last_modified_time = -1;
        ASSERT_EQ(trv_list_init(&r_->headers_out.headers, pool_, 20,
                                sizeof(trv_table_elt_t)),
                  TRV_OK);
        ASSERT_EQ(trv_list_init(&r_->headers_out.trailers, pool_, 4,
                                sizeof(trv_table_elt_t)),
                  TRV_OK);
        ASSERT_EQ(trv_list_init(&r_->headers_in.headers, pool_, 20,
                                sizeof(trv_table_elt_t)),
                  TRV_OK);

        // Each chain consists of a single filter. A header built by trv_http_send_header therefore
        // goes through the write filter straight to fake_send_chain, with no other module in
        // between.
        trv_http_top_header_filter = trv_http_header_filter;
        trv_http_top_early_hints_filter = trv_http_early_hints_filter;
        trv_http_top_body_filter = trv_http_write_filter;

        g_wire.clear();
        g_limit = 0;
        // The socket takes everything by default; a test lowers this to make a send stop partway.
        g_accept = SIZE_MAX;
        g_sends = 0;
    }

    void TearDown() override
    {
        trv_http_top_header_filter = NULL;
        trv_http_top_early_hints_filter = NULL;
        trv_http_top_body_filter = NULL;
        // A test that raises this also lowers it, but a failed ASSERT may leave the test before it
        // gets there.
        trv_terminate = 0;
        trv_http_core_module.ctx_index = saved_ctx_index_;
        // A pending timer refers to the event inside the pool, so it has to be taken out before
        // the pool goes. The rate limit test arms one.
        if (c_->write->timer_set) {
            trv_event_del_timer(c_->write);
        }
        trv_destroy_pool(pool_);
    }

    // a fresh request, as for a new test
    void reset()
    {
        // TearDown has to come first: SetUp alone would save the index 1 it had set itself as the
        // old one. Whatever a test took from the old pool, strings made by str() included, is gone
        // afterwards, and settings made on clcf_ or r_ have to be made again.
        TearDown();
        SetUp();
    }

    // The text comes with a length and is appended by it, so it needs no terminating NUL. The
    // function is static and has no this, which is why wdata carries the string to write to.
    static void record(trv_log_t *log, trv_uint_t, u_char *buf, size_t len)
    {
        static_cast<std::string *>(log->wdata)->append((char *) buf, len);
        static_cast<std::string *>(log->wdata)->append("\n");
    }

    // Gives the connection the loopback address and the port as its local end, both in network
    // byte order. A redirect falls back to this address when the request names no host, and shows
    // the port unless it is the default of the scheme.
    void set_local(in_port_t port)
    {
        auto *sin = trv_pcalloc_type<struct sockaddr_in>(pool_);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        sin->sin_addr.s_addr = htonl(0x7f000001);
        c_->local_sockaddr = (struct sockaddr *) sin;
        c_->local_socklen = sizeof(struct sockaddr_in);
    }

    // Copies s into the pool together with a NUL that len does not count. The NUL lets
    // ForwardedAddresses read a value as a C string, and copying by size keeps a NUL inside the
    // text, which ValuesNeverEndTheirLine needs.
    trv_str_t str(const std::string &s)
    {
        trv_str_t v;
        v.len = s.size();
        v.data = (u_char *) trv_pnalloc(pool_, s.size() + 1);
        memcpy(v.data, s.c_str(), s.size() + 1);
        return v;
    }

    // Appends a response header. A hash of 1 marks it as live; setting the hash to 0 on the
    // returned element leaves it in the list but keeps it off the wire. Fields such as
    // headers_out.location are not touched, so a test that needs one assigns the result itself.
    trv_table_elt_t *add_out(const std::string &name, const std::string &value)
    {
        auto *h = (trv_table_elt_t *) trv_list_push(&r_->headers_out.headers);
        h->hash = 1;
        h->key = str(name);
        h->value = str(value);
        h->next = NULL;
        return h;
    }

    // The same for a request header. Only the list is filled: a test sets the headers_in field, or
    // links elements of one name through next, by hand.
    trv_table_elt_t *add_in(const std::string &name, const std::string &value)
    {
        auto *h = (trv_table_elt_t *) trv_list_push(&r_->headers_in.headers);
        h->hash = 1;
        h->key = str(name);
        h->value = str(value);
        h->next = NULL;
        return h;
    }

    // the header block without its Date line
    std::string header_without_date()
    {
        // Works on a copy, because g_wire has to keep its full length for the comparison with
        // header_size. The Date line is cut with its CR LF, as its value depends on the clock.
        std::string s = g_wire;
        size_t d = s.find("Date: ");
        if (d != std::string::npos) {
            s.erase(d, s.find("\r\n", d) + 2 - d);
        }
        return s;
    }

    // an entry of a types hash: a lower-cased key and its value
    trv_hash_key_t type_key(const char *name, trv_str_t *value)
    {
        // The hash must come from the function that init_types names as the table's own, or a
        // search would look in the wrong bucket. The value is kept as a pointer, so it has to
        // outlive the table.
        trv_hash_key_t k;
        k.key = str(name);
        k.key_hash = trv_hash_key_lc(k.key.data, k.key.len);
        k.value = value;
        return k;
    }

    // a types hash (lower-cased keys) of the given entries
    trv_int_t init_types(trv_hash_t *hash, trv_hash_key_t *keys, trv_uint_t n)
    {
        // The sizes suit the few short names used here, four at most with keys of up to 16 bytes.
        // A table that does not fit makes trv_hash_init fail, so callers check the result before
        // they search.
        trv_hash_init_t hinit{};
        hinit.hash = hash;
        hinit.key = trv_hash_key_lc;
        hinit.max_size = 64;
        hinit.bucket_size = 64;
        hinit.name = (char *) "test_types_hash";
        hinit.pool = pool_;
        hinit.temp_pool = pool_;
        return trv_hash_init(&hinit, keys, n);
    }

    trv_uint_t saved_ctx_index_ = 0;
    trv_log_t log_{};
    // SetUp does not empty this, so it grows across reset(); a test clears it right before the
    // step whose message it looks for.
    std::string logged_;
    trv_pool_t *pool_ = nullptr;
    trv_http_core_loc_conf_t *clcf_ = nullptr;
    trv_http_core_srv_conf_t *cscf_ = nullptr;
    trv_connection_t *c_ = nullptr;
    trv_http_request_t *r_ = nullptr;
};

TEST_F(Response, StatusLines)
{
    // A status without a known text gets its number and a space with nothing behind it, and 99 is
    // padded to "099". Known and unknown numbers are mixed, so a lookup that is off by one would
    // give a row its neighbour's text or none.
    struct Case {
        trv_uint_t status;
        const char *line;
    } cases[] = {
        {200, "HTTP/1.1 200 OK\r\n"},
        {203, "HTTP/1.1 203 \r\n"},
        {206, "HTTP/1.1 206 Partial Content\r\n"},
        {299, "HTTP/1.1 299 \r\n"},
        {302, "HTTP/1.1 302 Moved Temporarily\r\n"},
        {306, "HTTP/1.1 306 \r\n"},
        {308, "HTTP/1.1 308 Permanent Redirect\r\n"},
        {410, "HTTP/1.1 410 Gone\r\n"},
        {418, "HTTP/1.1 418 I'm a teapot\r\n"},
        {423, "HTTP/1.1 423 Locked\r\n"},
        {431, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {444, "HTTP/1.1 444 \r\n"},
        {451, "HTTP/1.1 451 Unavailable For Legal Reasons\r\n"},
        {509, "HTTP/1.1 509 \r\n"},
        {511, "HTTP/1.1 511 Network Authentication Required\r\n"},
        {512, "HTTP/1.1 512 \r\n"},
        {99, "HTTP/1.1 099 \r\n"},
    };

    for (const Case &k : cases) {
        g_wire.clear();
        // A second header on the same request is refused, so the mark has to be cleared before
        // each round.
        r_->header_sent = 0;
        r_->headers_out.status = k.status;
        // every version of the request is answered as HTTP/1.1
        r_->http_version = TRV_HTTP_VERSION_10;

        ASSERT_EQ(trv_http_send_header(r_), TRV_OK);
        EXPECT_EQ(g_wire.substr(0, g_wire.find("\r\n") + 2), k.line)
            << k.status;
    }
}

TEST_F(Response, HeaderOrderAndValues)
{
    r_->headers_out.status = 200;
    r_->headers_out.content_type = str("text/html");
    // The length of the type alone. The charset is joined to it on sending, and the joined text is
    // read back from the request at the end of this test.
    r_->headers_out.content_type_len = 9;
    r_->headers_out.charset = str("utf-8");
    r_->headers_out.content_length_n = 12;
    r_->headers_out.last_modified_time = 0;
    // A path only: the scheme, the address and port 8080 are put in front on sending, because
    // absolute_redirect and port_in_redirect are on and 8080 is not the default port.
    r_->headers_out.location = add_out("Location", "/next");
    add_out("X-Hidden", "no")->hash = 0;
    add_out("X-One", "1");
    r_->chunked = 1;
    r_->keepalive = 1;
    r_->gzip_vary = 1;
    clcf_->gzip_vary = 1;
    // This is the number in the Keep-Alive line; the keepalive_timeout from SetUp does not show
    // there.
    clcf_->keepalive_header = 30;
    set_local(8080);

    ASSERT_EQ(trv_http_send_header(r_), TRV_OK);

    // The block is compared as a whole, so the order counts too: the built-in lines come first and
    // the elements of the list last. Location is also an element of that list, yet it may appear
    // only once.
    EXPECT_EQ(header_without_date(),
              "HTTP/1.1 200 OK\r\n"
              "Server: vesk/5.2.1\r\n"
              "Content-Type: text/html; charset=utf-8\r\n"
              "Content-Length: 12\r\n"
              "Last-Modified: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
              "Location: http://127.0.0.1:8080/next\r\n"
              "Transfer-Encoding: chunked\r\n"
              "Connection: keep-alive\r\n"
              "Keep-Alive: timeout=30\r\n"
              "Vary: Accept-Encoding\r\n"
              "X-One: 1\r\n"
              "\r\n");
    // header_size counts the Date line as well, so it is compared with the uncut g_wire.
    EXPECT_EQ(r_->header_size, g_wire.size());
    // the element keeps what was sent
    EXPECT_EQ(std::string((char *) r_->headers_out.location->value.data,
                          r_->headers_out.location->value.len),
              "http://127.0.0.1:8080/next");
    EXPECT_EQ(std::string((char *) r_->headers_out.content_type.data,
                          r_->headers_out.content_type.len),
              "text/html; charset=utf-8");
}

TEST_F(Response, ContentLengthsInARow)
{
    // the digits of the last length are reused: repeats, shorter after
    // longer, and the widest lengths give the same line as formatting anew,
    // with the line last in the header (ends of the buffer are checked)
    const int64_t lengths[] = {
        1024,
        1024,
        0,
        0,
        1234567,
        5,
        5,
        9,
        10,
        99999,
        100000,
        1024,
        999999999999999999LL,
        1000000000000000000LL,
        0x7fffffffffffffffLL,
        0x7fffffffffffffffLL,
        7,
        -1,
        7,
        42,
    };

    r_->headers_out.status = 200;
    clcf_->server_tokens = TRV_HTTP_SERVER_TOKENS_OFF;

    for (int64_t n : lengths) {
        // The expected line comes from the general formatter and not from a constant. The longest
        // one has 16 bytes of name and separator, 19 digits and CR LF, 37 in all, so 64 are
        // enough.
        u_char want[64];
        u_char *e = trv_sprintf(want, "Content-Length: %O\r\n", (off_t) n);

        g_wire.clear();
        r_->header_sent = 0;
        r_->headers_out.content_length_n = n;

        ASSERT_EQ(trv_http_send_header(r_), TRV_OK);

        std::string got = header_without_date();
        // An unknown length must leave no line at all. The 7 behind it in the list then shows that
        // the gap did not disturb what is kept from one response to the next.
        if (n < 0) {
            EXPECT_EQ(got.find("Content-Length"), std::string::npos);
            continue;
        }
        EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nServer: vesk\r\n" +
                           std::string((char *) want, e - want) +
                           "Connection: close\r\n\r\n")
            << n;
        EXPECT_EQ(r_->header_size, g_wire.size()) << n;
    }
}

TEST_F(Response, ValuesNeverEndTheirLine)
{
    // whatever a module or variable put into a header, its CR, LF and NUL
    // bytes stay off the wire: no line of the client's own can follow
    using namespace std::string_literals;

    r_->headers_out.status = 301;
    r_->headers_out.location = add_out("Location", "/new/\r\nSet-Cookie: a=1");
    r_->headers_out.content_type = str("text/\nhtml");
    r_->headers_out.content_type_len = r_->headers_out.content_type.len;
    // The s suffix keeps every byte of the literal. Without it the text would end at the NUL, and
    // the line breaks behind it would never be tried.
    add_out("X-Nul", "a\0\r\n\r\nb"s);
    add_out("X-Plain", "kept as is");
    // With this off the Location goes out without a scheme and host in front, so the expected line
    // holds just the filtered value.
    clcf_->absolute_redirect = 0;

    ASSERT_EQ(trv_http_send_header(r_), TRV_OK);

    // Only the line breaks vanish. The words behind them stay on the Location line, where they are
    // part of its value and not a header of their own.
    EXPECT_NE(g_wire.find("\r\nLocation: /new/Set-Cookie: a=1\r\n"),
              std::string::npos)
        << g_wire;
    EXPECT_NE(g_wire.find("\r\nContent-Type: text/html\r\n"),
              std::string::npos);
    EXPECT_NE(g_wire.find("\r\nX-Nul: ab\r\nX-Plain: kept as is\r\n\r\n"),
              std::string::npos)
        << g_wire;
    EXPECT_EQ(g_wire.find('\0'), std::string::npos);
    // The first empty line is the one four bytes before the end, so nothing in a value has closed
    // the header early.
    EXPECT_EQ(g_wire.find("\r\n\r\n"), g_wire.size() - 4);
    // The size has to count the bytes written, not the longer values as they were before
    // filtering.
    EXPECT_EQ(r_->header_size, g_wire.size());
}

TEST_F(Response, AbsoluteLocation)
{
    // A path gets scheme, host and port in front. The host is server_name if name_in is set,
    // otherwise the request's own host, and the local address if that is empty. The port is left
    // out when port_in is 0 or when it is the scheme's default, 443 with ssl and 80 without. A
    // value that already has a scheme stays as it is.
    struct Case {
        const char *value;
        in_port_t port;
        bool ssl;
        trv_flag_t absolute, port_in, name_in;
        const char *host;
        const char *expect;
    } cases[] = {
        {"/next", 8443, true, 1, 1, 0, "", "https://127.0.0.1:8443/next"},
        {"/next", 443, true, 1, 1, 0, "", "https://127.0.0.1/next"},
        {"/next", 80, false, 1, 1, 0, "a.example", "http://a.example/next"},
        {"/next", 81, false, 1, 0, 0, "a.example", "http://a.example/next"},
        {"/next", 80, false, 1, 1, 1, "a.example", "http://example.org/next"},
        {"/next", 80, false, 0, 1, 0, "a.example", "/next"},
        {"http://x/y", 80, false, 1, 1, 0, "", "http://x/y"},
    };
    int ssl_stand_in = 0;

    for (const Case &k : cases) {
        g_wire.clear();
        r_->header_sent = 0;
        // Setting the count to 0 empties the list, so that the Location of the row before is not
        // sent again.
        r_->headers_out.headers.part.nelts = 0;
        r_->headers_out.status = 302;
        r_->headers_out.location = add_out("Location", k.value);
        r_->headers_in.server = str(k.host);
        // The pointer leads to a plain int, so it may only be compared with null and never
        // followed. It is cleared after the loop for the same reason.
        c_->ssl = k.ssl ? (trv_ssl_connection_t *) &ssl_stand_in : NULL;
        clcf_->absolute_redirect = k.absolute;
        clcf_->port_in_redirect = k.port_in;
        clcf_->server_name_in_redirect = k.name_in;
        set_local(k.port);

        ASSERT_EQ(trv_http_send_header(r_), TRV_OK);
        EXPECT_NE(
            g_wire.find(std::string("\r\nLocation: ") + k.expect + "\r\n"),
            std::string::npos)
            << g_wire;
        // The first and the last match being the same means a single line: the element is not sent
        // once from its field and again from the list.
        EXPECT_EQ(g_wire.find("Location:"), g_wire.rfind("Location:"));
    }
    c_->ssl = NULL;
}

TEST_F(Response, ServerLineConnectionAndBodilessStatuses)
{
    // server_tokens off, and a Server element set by a module
    clcf_->server_tokens = TRV_HTTP_SERVER_TOKENS_OFF;
    r_->headers_out.status = 200;
    ASSERT_EQ(trv_http_send_header(r_), TRV_OK);
    EXPECT_NE(g_wire.find("\r\nServer: vesk\r\n"), std::string::npos);
    EXPECT_NE(g_wire.find("\r\nConnection: close\r\n"), std::string::npos);

    g_wire.clear();
    r_->header_sent = 0;
    r_->headers_out.server = add_out("Server", "mine");
    ASSERT_EQ(trv_http_send_header(r_), TRV_OK);
    // The element takes the place of the built-in line; two Server lines would be wrong.
    EXPECT_EQ(g_wire.find("Server: vesk"), std::string::npos);
    EXPECT_NE(g_wire.find("\r\nServer: mine\r\n"), std::string::npos);

    // shutting down: keep-alive is announced as a close
    g_wire.clear();
    r_->header_sent = 0;
    r_->keepalive = 1;
    trv_terminate = 1;
    ASSERT_EQ(trv_http_send_header(r_), TRV_OK);
    trv_terminate = 0;
    EXPECT_NE(g_wire.find("\r\nConnection: close\r\n"), std::string::npos);
    // The flag has to agree with the line: a client that was told of a close must not find the
    // connection kept open.
    EXPECT_EQ(r_->keepalive, 0u);

    // 204 drops the body headers and ends the response with the header
    g_wire.clear();
    r_->header_sent = 0;
    // Type, length and time are all set below, so that their absence from the wire can only come
    // from the status.
    r_->headers_out.status = 204;
    r_->headers_out.content_type = str("text/plain");
    r_->headers_out.content_length_n = 5;
    r_->headers_out.last_modified_time = 10;
    ASSERT_EQ(trv_http_send_header(r_), TRV_OK);
    EXPECT_EQ(g_wire.find("Content-"), std::string::npos) << g_wire;
    EXPECT_EQ(g_wire.find("Last-Modified"), std::string::npos);
    EXPECT_TRUE(r_->header_only);
    EXPECT_TRUE(r_->response_sent);

    // responses in a row each carry their own file's time
    struct {
        // The order of the times matters. A date text kept from the response before would show
        // where the time moves on by one second or drops back to 0, while the repeated one must
        // give the same text again.
        time_t t;
        const char *date;
    } times[] = {
        {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {1700000001, "Tue, 14 Nov 2023 22:13:21 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
    };
    for (const auto &tc : times) {
        g_wire.clear();
        r_->header_sent = 0;
        // The 204 above left this set, so it is cleared along with header_sent and each round
        // starts as an ordinary 200.
        r_->header_only = 0;
        r_->headers_out.status = 200;
        r_->headers_out.last_modified = nullptr;
        r_->headers_out.last_modified_time = tc.t;
        ASSERT_EQ(trv_http_send_header(r_), TRV_OK);
        EXPECT_NE(
            g_wire.find(std::string("\r\nLast-Modified: ") + tc.date + "\r\n"),
            std::string::npos)
            << g_wire;
    }

    // Last-Modified goes only with 200, 206 and 304
    g_wire.clear();
    r_->header_sent = 0;
    r_->headers_out.status = 404;
    r_->headers_out.last_modified_time = 10;
    ASSERT_EQ(trv_http_send_header(r_), TRV_OK);
    EXPECT_EQ(g_wire.find("Last-Modified"), std::string::npos);

    // 101 is an upgrade
    g_wire.clear();
    r_->header_sent = 0;
    r_->headers_out.status = 101;
    ASSERT_EQ(trv_http_send_header(r_), TRV_OK);
    EXPECT_NE(g_wire.find("\r\nConnection: upgrade\r\n"), std::string::npos);
}

TEST_F(Response, NoHeaderForHttp09AndSubrequests)
{
    r_->http_version = TRV_HTTP_VERSION_9;
    r_->headers_out.status = 200;
    // HTTP/0.9 knows no header at all, so the call succeeds without sending a byte.
    ASSERT_EQ(trv_http_send_header(r_), TRV_OK);
    EXPECT_EQ(g_wire, "");
    EXPECT_EQ(g_sends, 0);

    // a second header is refused
    logged_.clear();
    // The first call counts as the header although nothing went out, so this one fails with an
    // alert in the log.
    EXPECT_EQ(trv_http_send_header(r_), TRV_ERROR);
    EXPECT_NE(logged_.find("[alert]"), std::string::npos);
    EXPECT_NE(logged_.find("header already sent"), std::string::npos);
}

TEST_F(Response, EarlyHints)
{
    auto *hints = trv_array_create(pool_, 1, sizeof(trv_http_complex_value_t));
    auto *cv = (trv_http_complex_value_t *) trv_array_push(hints);
    // The other fields are zero, so the value is the plain text given below, with no variables in
    // it: "1" lets the hints go out and "0" holds them back.
    memset(cv, 0, sizeof(*cv));
    cv->value = str("1");
    clcf_->early_hints = hints;

    add_out("Link", "</a.css>; rel=preload");
    add_out("X-Gone", "x")->hash = 0;

    ASSERT_EQ(trv_http_send_early_hints(r_), TRV_OK);
    // Only the live elements of the list follow the status line; there is no Server, Date or
    // Connection line, as the real header is still to come.
    EXPECT_EQ(g_wire, "HTTP/1.1 103 Early Hints\r\n"
                      "Link: </a.css>; rel=preload\r\n\r\n");

    // a false predicate sends nothing; HTTP/1.0 gets no hints either
    g_wire.clear();
    cv->value = str("0");
    ASSERT_EQ(trv_http_send_early_hints(r_), TRV_OK);
    // The predicate is true again, so now it is the version alone that keeps the hints back.
    cv->value = str("1");
    r_->http_version = TRV_HTTP_VERSION_10;
    ASSERT_EQ(trv_http_send_early_hints(r_), TRV_OK);
    EXPECT_EQ(g_wire, "");
}

// Returns a buffer with a copy of s, filled from pos to last with no room to spare. The temporary
// mark says that its bytes are in memory, without which fake_send_chain would step over it.
trv_buf_t *
mem_buf(trv_pool_t *pool, const std::string &s)
{
    trv_buf_t *b = trv_calloc_buf(pool);
    b->pos = (u_char *) trv_pnalloc(pool, s.size());
    memcpy(b->pos, s.data(), s.size());
    b->last = b->pos + s.size();
    b->start = b->pos;
    b->end = b->last;
    b->temporary = 1;
    return b;
}

TEST_F(Response, WriteFilterPostponesSmallOutput)
{
    clcf_->postpone_output = 1460;
    std::string hundred(100, 'a');

    for (int i = 0; i < 3; i++) {
        // This link is on the stack and ends with the iteration, so the filter has to keep links
        // of its own; the buffers come from the pool and stay. Three times 100 bytes remain below
        // the 1460 of postpone_output.
        trv_chain_t cl = {mem_buf(pool_, hundred), NULL};
        ASSERT_EQ(trv_http_write_filter(r_, &cl), TRV_OK);
    }
    EXPECT_EQ(g_sends, 0);
    EXPECT_EQ(g_wire, "");

    // a flush sends what waited, at once and together
    trv_buf_t *f = trv_calloc_buf(pool_);
    f->flush = 1;
    trv_chain_t cl = {f, NULL};
    ASSERT_EQ(trv_http_write_filter(r_, &cl), TRV_OK);
    EXPECT_EQ(g_sends, 1);
    EXPECT_EQ(g_wire, std::string(300, 'a'));
    // r_->out is the list of links that still wait, so null means that nothing was left behind.
    EXPECT_EQ(r_->out, nullptr);
}

TEST_F(Response, WriteFilterKeepsWhatTheSocketDidNotTake)
{
    g_accept = 10;
    trv_buf_t *b = mem_buf(pool_, std::string(25, 'b'));
    b->last_buf = 1;
    trv_chain_t cl = {b, NULL};

    // The socket takes 10 of the 25 bytes. The other 15 stay queued, and TRV_AGAIN together with
    // the buffered bit tells the caller to come back. The response does not count as sent yet,
    // although its last buffer has been handed over.
    ASSERT_EQ(trv_http_write_filter(r_, &cl), TRV_AGAIN);
    EXPECT_TRUE(c_->buffered & TRV_HTTP_WRITE_BUFFERED);
    EXPECT_FALSE(r_->response_sent);

    g_accept = SIZE_MAX;
    // A null chain adds nothing and asks the filter to go on with what is queued.
    ASSERT_EQ(trv_http_write_filter(r_, NULL), TRV_OK);
    EXPECT_EQ(g_wire, std::string(25, 'b'));
    EXPECT_FALSE(c_->buffered & TRV_HTTP_WRITE_BUFFERED);
    EXPECT_TRUE(r_->response_sent);

    // a failed connection writes nothing more
    c_->error = 1;
    EXPECT_EQ(trv_http_write_filter(r_, NULL), TRV_ERROR);
    c_->error = 0;
}

TEST_F(Response, WriteFilterRefusesBadBuffers)
{
    struct Case {
        bool zero;
        const char *message;
    } cases[] = {
        {true, "zero size buf in writer"},
        {false, "negative size buf in writer"},
    };

    for (const Case &k : cases) {
        logged_.clear();
        // The refused link may still be queued from the case before, so the queue is emptied by
        // hand.
        r_->out = NULL;
        trv_buf_t *b = mem_buf(pool_, "abc");
        if (k.zero) {
            // An empty buffer is refused only when no flag gives it a meaning: the flush buffer in
            // WriteFilterPostponesSmallOutput is empty too and is accepted.
            b->last = b->pos;
        } else {
            // With pos one past last the size comes out as -1.
            b->pos = b->last + 1;
        }
        trv_chain_t cl = {b, NULL};
        EXPECT_EQ(trv_http_write_filter(r_, &cl), TRV_ERROR);
        EXPECT_NE(logged_.find(k.message), std::string::npos) << logged_;
    }

    // an empty chain without any flag
    logged_.clear();
    r_->out = NULL;
    EXPECT_EQ(trv_http_write_filter(r_, NULL), TRV_ERROR);
    EXPECT_NE(logged_.find("the http output chain is empty"),
              std::string::npos);
}

TEST_F(Response, WriteFilterRateLimit)
{
    trv_http_complex_value_t rate{};
    // The rate is given as a ready number, 1000 bytes a second, and not as a text to evaluate.
    rate.u.size = 1000;
    clcf_->limit_rate = &rate;
    // Starting in the present second leaves an allowance of one second, hence the limit of 1000
    // below; an earlier start would allow more at once.
    r_->start_sec = trv_time();

    trv_buf_t *b = mem_buf(pool_, std::string(10000, 'c'));
    b->last_buf = 1;
    trv_chain_t cl = {b, NULL};

    // the first second's allowance goes at once, then the writer waits
    ASSERT_EQ(trv_http_write_filter(r_, &cl), TRV_AGAIN);
    EXPECT_EQ(g_limit, 1000);
    EXPECT_EQ(g_wire.size(), 1000u);
    // The two marks belong together: delayed holds back further sends, and the timer is what ends
    // the wait. That is why the test later undoes both by hand.
    EXPECT_TRUE(c_->write->delayed);
    EXPECT_TRUE(c_->write->timer_set);

    // while delayed nothing is sent
    ASSERT_EQ(trv_http_write_filter(r_, NULL), TRV_AGAIN);
    EXPECT_EQ(g_wire.size(), 1000u);

    // sendfile_max_chunk bounds a send without a rate limit
    c_->write->delayed = 0;
    trv_event_del_timer(c_->write);
    clcf_->limit_rate = NULL;
    // The request remembers that it has taken its rate. With the mark cleared, the filter looks at
    // the setting again and finds none.
    r_->limit_rate_set = 0;
    clcf_->sendfile_max_chunk = 4000;
    ASSERT_EQ(trv_http_write_filter(r_, NULL), TRV_AGAIN);
    EXPECT_EQ(g_limit, 4000);
    // That is 1000 bytes from the first send and 4000 from this one. The other 5000 are still
    // queued, which is why the call returned TRV_AGAIN.
    EXPECT_EQ(g_wire.size(), 5000u);
}

// the whole response of a special status: header block without Date, body
std::string
special(trv_http_request_t *r, trv_int_t status)
{
    g_wire.clear();
    // An EXPECT and not an ASSERT, because gtest's fatal checks return without a value and cannot
    // be used in a function that returns a string.
    EXPECT_EQ(trv_http_special_response_handler(r, status), TRV_OK);
    std::string s = g_wire;
    size_t d = s.find("Date: ");
    if (d != std::string::npos) {
        s.erase(d, s.find("\r\n", d) + 2 - d);
    }
    return s;
}

TEST_F(Response, SpecialResponses)
{
    EXPECT_EQ(special(r_, 404), "HTTP/1.1 404 Not Found\r\n"
                                "Server: vesk/5.2.1\r\n"
                                "Content-Type: text/html\r\n"
                                "Content-Length: 151\r\n"
                                "Connection: close\r\n\r\n" +
                                    page("404 Not Found") + kTail);
    // Checks the 151 written out above: 100 bytes from page() and 51 from kTail. When either text
    // changes, this line tells that the number has to follow.
    EXPECT_EQ((page("404 Not Found") + kTail).size(), 151u);
}

TEST_F(Response, SpecialResponsePagesAndPadding)
{
    // The status asked for is not always the one sent: 497 goes out as 400 with a page of its own,
    // while 498 keeps its number on the status line but shows the 404 page.
    struct Case {
        trv_int_t status;
        trv_uint_t tokens;
        bool msie, chrome;
        const char *status_line;
        // The body expected after the header. A row that wants padding ends in 402 NUL bytes,
        // which mark the place and length of the real text that the loop puts in.
        std::string body;
    } cases[] = {
        {404, TRV_HTTP_SERVER_TOKENS_OFF, false, false, "404 Not Found",
         page("404 Not Found") + kTailOff},
        {404, TRV_HTTP_SERVER_TOKENS_BUILD, false, false, "404 Not Found",
         page("404 Not Found") + kTail},
        {503, TRV_HTTP_SERVER_TOKENS_ON, false, false,
         "503 Service Unavailable",
         page("503 Service Temporarily Unavailable") + kTail},
        {498, TRV_HTTP_SERVER_TOKENS_ON, false, false, "498 ",
         page("404 Not Found") + kTail},
        {497, TRV_HTTP_SERVER_TOKENS_ON, false, false, "400 Bad Request",
         "<html>\r\n<head><title>400 The plain HTTP request was sent to HTTPS "
         "port</title></head>\r\n<body>\r\n<center><h1>400 Bad "
         "Request</h1></center>\r\n<center>The plain HTTP request was sent to "
         "HTTPS port</center>\r\n" +
             kTail},
        // padding for 4xx and 5xx only, for MSIE and Chrome
        {404, TRV_HTTP_SERVER_TOKENS_ON, true, false, "404 Not Found",
         page("404 Not Found") + kTail + std::string(402, '\0')},
        {500, TRV_HTTP_SERVER_TOKENS_ON, false, true,
         "500 Internal Server Error",
         page("500 Internal Server Error") + kTail + std::string(402, '\0')},
        {302, TRV_HTTP_SERVER_TOKENS_ON, true, false, "302 Moved Temporarily",
         page("302 Found") + kTail},
        // statuses without a page
        {201, TRV_HTTP_SERVER_TOKENS_ON, false, false, "201 Created", ""},
        {422, TRV_HTTP_SERVER_TOKENS_ON, false, false,
         "422 Unprocessable Content", ""},
    };
    // Six lines of 67 bytes each, CR LF included, make up the 402 bytes that the rows leave room
    // for.
    std::string pad;
    for (int i = 0; i < 6; i++) {
        pad += "<!-- a padding to disable MSIE and Chrome friendly error "
               "page -->\r\n";
    }

    for (Case &k : cases) {
        // The trailing NUL tells a row with padding from the others. The size is tested first, so
        // back() is never called on the empty bodies of 201 and 422.
        if (k.body.size() > 402 && k.body.back() == '\0') {
            k.body = k.body.substr(0, k.body.size() - 402) + pad;
        }
        // A finished response leaves its marks and headers in the request, so each row gets a new
        // one. The settings have to follow the reset, because it replaces clcf_ and r_.
        reset();
        clcf_->server_tokens = k.tokens;
        r_->headers_in.msie = k.msie;
        r_->headers_in.chrome = k.chrome;

        std::string got = special(r_, k.status);
        std::string head = got.substr(0, got.find("\r\n\r\n") + 4);
        EXPECT_EQ(got.substr(0, got.find("\r\n")),
                  std::string("HTTP/1.1 ") + k.status_line)
            << k.status;
        // Everything behind the empty line must be the page and nothing else. For a status without
        // a page that means no body, and the check below still wants "Content-Length: 0".
        EXPECT_EQ(got.substr(head.size()), k.body) << k.status;
        EXPECT_NE(head.find("Content-Length: " + std::to_string(k.body.size()) +
                            "\r\n"),
                  std::string::npos)
            << head;
    }
}

TEST_F(Response, SpecialResponseKeepAliveAndHeaders)
{
    // 400-class refusals end keep-alive and lingering; 404 keeps both
    r_->keepalive = 1;
    r_->lingering_close = 1;
    special(r_, 404);
    EXPECT_TRUE(r_->keepalive);
    EXPECT_TRUE(r_->lingering_close);

    for (trv_int_t status : {400, 495, 496, 497}) {
        reset();
        r_->keepalive = 1;
        r_->lingering_close = 1;
        special(r_, status);
        EXPECT_FALSE(r_->keepalive) << status;
        EXPECT_FALSE(r_->lingering_close) << status;
    }
    // These end keep-alive too but still linger, so a client that is busy sending a body gets the
    // chance to read the answer before the connection goes.
    for (trv_int_t status : {413, 414, 500, 501}) {
        reset();
        r_->keepalive = 1;
        r_->lingering_close = 1;
        special(r_, status);
        EXPECT_FALSE(r_->keepalive) << status;
        EXPECT_TRUE(r_->lingering_close) << status;
    }

    // the page carries none of the content's own headers
    reset();
    // The request is set up as if the content had already described itself before the error came:
    // a length, a tag, a time and support for ranges.
    r_->headers_out.content_length = add_out("Content-Length", "99");
    r_->headers_out.etag = add_out("ETag", "\"x\"");
    r_->headers_out.last_modified_time = 5;
    r_->allow_ranges = 1;
    std::string got = special(r_, 500);
    // No other part of this response contains "99", so finding it would mean that the old element
    // was sent. special() has removed the Date line, whose digits could match by chance.
    EXPECT_EQ(got.find("99"), std::string::npos);
    EXPECT_EQ(got.find("ETag"), std::string::npos);
    EXPECT_EQ(got.find("Last-Modified"), std::string::npos);
    EXPECT_FALSE(r_->allow_ranges);

    // 304 is a header alone; HEAD too
    reset();
    got = special(r_, 304);
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "");
    reset();
    r_->method = TRV_HTTP_HEAD;
    got = special(r_, 404);
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "");
    // HEAD still announces the length of the page that it does not send, the same 151 as for GET.
    EXPECT_NE(got.find("Content-Length: 151\r\n"), std::string::npos);
}

TEST_F(Response, FilterFinalizeCleansTheHeader)
{
    add_out("X-Before", "1");
    r_->headers_out.status = 200;
    r_->headers_out.content_length_n = 7;
    // Any value but null will do; it is there only to be seen cleared.
    r_->ctx[0] = (void *) 1;

    // This count bounds how many contexts are cleared. It is raised to 8 for the one call, well
    // within the 64 slots from SetUp, and put back at once because it is a global.
    trv_uint_t saved = trv_http_max_module;
    trv_http_max_module = 8;
    // An error is the expected result although the 416 went out: it stops the filter that called
    // from carrying on with the response that was replaced.
    EXPECT_EQ(trv_http_filter_finalize_request(r_, NULL, 416), TRV_ERROR);
    trv_http_max_module = saved;
    EXPECT_TRUE(r_->filter_finalize);
    EXPECT_EQ(r_->ctx[0], nullptr);
    EXPECT_EQ(g_wire.find("X-Before"), std::string::npos);
    EXPECT_EQ(g_wire.substr(0, g_wire.find("\r\n")),
              "HTTP/1.1 416 Range Not Satisfiable");
}

TEST_F(Response, SendResponse)
{
    trv_http_complex_value_t cv{};
    cv.value = str("hello");

    // a redirect status leaves the body to the special response
    EXPECT_EQ(trv_http_send_response(r_, 302, NULL, &cv), 302);
    // For a redirect the text given as the body is the target, so it turns up as the Location
    // element while nothing has been sent.
    ASSERT_NE(r_->headers_out.location, nullptr);
    EXPECT_EQ(std::string((char *) r_->headers_out.location->value.data, 5),
              "hello");
    EXPECT_EQ(g_wire, "");

    reset();
    // The old text lived in the pool that reset() destroyed, so it is made again.
    cv.value = str("hello");
    trv_str_t ct = str("text/x-test");
    EXPECT_EQ(trv_http_send_response(r_, 200, &ct, &cv), TRV_OK);
    EXPECT_NE(g_wire.find("Content-Type: text/x-test\r\n"), std::string::npos);
    EXPECT_NE(g_wire.find("Content-Length: 5\r\n"), std::string::npos);
    // Nine bytes: the four that end the header and the five of the body.
    EXPECT_EQ(g_wire.substr(g_wire.size() - 9), "\r\n\r\nhello");
    EXPECT_TRUE(r_->response_sent);
}

TEST_F(Response, SetExten)
{
    // The extension is what follows the last dot of the last path component. A dot right after the
    // slash starts a hidden name and gives none, a dot at the end has nothing behind it, and the
    // dot in "/a.b/c" belongs to a folder.
    struct Case {
        const char *uri;
        const char *exten;
    } cases[] = {
        {"/a/b.html", "html"}, {"/a/b", ""}, {"/a/.hidden", ""}, {"/a.b/c", ""},
        {"/a/b.tar.gz", "gz"}, {"/x.", ""},  {"/.", ""},         {"/a", ""},
        {"/ab.c", "c"},
    };

    for (const Case &k : cases) {
        r_->uri = str(k.uri);
        trv_http_set_exten(r_);
        EXPECT_EQ(std::string((char *) r_->exten.data, r_->exten.len), k.exten)
            << k.uri;
    }
}

TEST_F(Response, ContentTypeByExtension)
{
    trv_str_t html = str("text/html");
    trv_hash_key_t key = type_key("html", &html);

    ASSERT_EQ(init_types(&clcf_->types_hash, &key, 1), TRV_OK);

    struct Case {
        const char *exten;
        const char *type;
    } cases[] = {{"html", "text/html"},
                 {"HTML", "text/html"},
                 {"txt", "text/plain"},
                 {"", "text/plain"}};

    for (const Case &k : cases) {
        // A type with a length is kept as it is, so the one from the row before has to be emptied
        // or the search would not take place.
        r_->headers_out.content_type.len = 0;
        r_->exten = str(k.exten);
        u_char *before = r_->exten.data;
        ASSERT_EQ(trv_http_set_content_type(r_), TRV_OK);
        EXPECT_EQ(std::string((char *) r_->headers_out.content_type.data,
                              r_->headers_out.content_type.len),
                  k.type);
        if (strcmp(k.exten, "HTML") == 0) {
            // the request keeps a lower-cased copy
            EXPECT_NE(r_->exten.data, before);
            EXPECT_EQ(std::string((char *) r_->exten.data, 4), "html");
        }
    }

    // a type already set stays
    r_->headers_out.content_type = str("image/png");
    r_->exten = str("html");
    ASSERT_EQ(trv_http_set_content_type(r_), TRV_OK);
    EXPECT_EQ(r_->headers_out.content_type.len, 9u);

    // the types test: a hash without entries means every type
    trv_hash_t empty{};
    EXPECT_NE(trv_http_test_content_type(r_, &empty), nullptr);
    // a hash of media types, searched with the response type lower-cased
    trv_hash_t types{};
    trv_hash_key_t type = type_key("text/html", &html);
    ASSERT_EQ(init_types(&types, &type, 1), TRV_OK);

    r_->headers_out.content_type = str("Text/HTML; charset=utf-8");
    // Nine bytes cover "Text/HTML" alone and leave the charset out of the search.
    r_->headers_out.content_type_len = 9;
    EXPECT_NE(trv_http_test_content_type(r_, &types), nullptr);
    r_->headers_out.content_type = str("text/plain");
    r_->headers_out.content_type_len = 10;
    // The lower-cased type is kept in the request after a test. It is cleared with the change of
    // type, or the search would use "text/html" once more.
    r_->headers_out.content_type_lowcase = NULL;
    EXPECT_EQ(trv_http_test_content_type(r_, &types), nullptr);
}

// Types in a row, where the one found last is taken again for the same
// extension: the same answers as a fresh search, per location, for repeats,
// capitals, near names, lengths past what is kept, and no extension.
TEST_F(Response, ContentTypesInARow)
{
    trv_str_t html = str("text/html"), htm = str("text/htm");
    trv_str_t longer = str("x/sixteen"), bin = str("application/x-bin");
    trv_hash_key_t keys[4];
    // "htm" is the beginning of "html", and the third name is exactly 16 bytes long, with a
    // 17-byte neighbour among the cases. A comparison that looked at too few bytes would mix them
    // up.
    const char *names[4] = {"html", "htm", "abcdefghijklmnop", "bin"};
    trv_str_t *values[4] = {&html, &htm, &longer, &bin};
    for (int i = 0; i < 4; i++) {
        keys[i] = type_key(names[i], values[i]);
    }

    ASSERT_EQ(init_types(&clcf_->types_hash, keys, 4), TRV_OK);

    // a second location: a table of its own and another default
    trv_http_core_loc_conf_t *other =
        trv_pcalloc_type<trv_http_core_loc_conf_t>(pool_);
    *other = *clcf_;
    // The copy above still refers to the first location's table; it is emptied here so that a
    // separate one can be built in its place.
    other->types_hash = trv_hash_t{};
    other->default_type = str("application/octet-stream");
    trv_str_t css = str("text/css");
    trv_hash_key_t other_key = type_key("css", &css);
    ASSERT_EQ(init_types(&other->types_hash, &other_key, 1), TRV_OK);
    trv_http_core_loc_conf_t *first = clcf_;

    // The order of the rows is part of the test, since each is answered in the state that the one
    // before left. "bin" in the second location comes straight after "bin" in the first and must
    // give that location's own default, not the type found last.
    struct Case {
        const char *exten;
        bool other; // in the second location
        const char *type;
    } cases[] = {
        {"bin", false, "application/x-bin"},
        {"bin", false, "application/x-bin"},
        {"bin", true, "application/octet-stream"},
        {"css", true, "text/css"},
        {"css", false, "text/plain"},
        {"bin", false, "application/x-bin"},
        {"html", false, "text/html"},
        {"HTML", false, "text/html"},
        {"html", false, "text/html"},
        {"htm", false, "text/htm"},
        {"htmx", false, "text/plain"},
        {"htmx", false, "text/plain"},
        {"HTm", false, "text/htm"},
        {"abcdefghijklmnop", false, "x/sixteen"},
        {"abcdefghijklmnop", false, "x/sixteen"},
        {"abcdefghijklmnopq", false, "text/plain"},
        {"abcdefghijklmnop", false, "x/sixteen"},
        {"", false, "text/plain"},
        {"", false, "text/plain"},
        {"", true, "application/octet-stream"},
        {"b", false, "text/plain"},
        {"bin", false, "application/x-bin"},
    };

    for (const Case &k : cases) {
        // A request finds its location's settings through this slot, so swapping the pointer is
        // all it takes to move it to the other location.
        r_->loc_conf[trv_http_core_module.ctx_index] = k.other ? other : first;
        r_->headers_out.content_type.len = 0;
        r_->headers_out.content_type_len = 0;
        r_->exten = str(k.exten);
        ASSERT_EQ(trv_http_set_content_type(r_), TRV_OK);
        EXPECT_EQ(std::string((char *) r_->headers_out.content_type.data,
                              r_->headers_out.content_type.len),
                  k.type)
            << k.exten;
        EXPECT_EQ(r_->headers_out.content_type_len, strlen(k.type)) << k.exten;
        // a name with capitals is left lower-cased, as a fresh search leaves
        // it
        std::string want(k.exten);
        for (char &c : want) {
            c = (char) tolower((unsigned char) c);
        }
        EXPECT_EQ(std::string((char *) r_->exten.data, r_->exten.len), want);
    }

    r_->loc_conf[trv_http_core_module.ctx_index] = first;
}

/* header values lose CR, LF and NUL wherever they stand, in whole words too */
TEST(HeaderCopy, DropsLineBreaksAndNul)
{
    // Explicit lengths keep the bytes behind a NUL, where a plain literal would end. "1234567\r"
    // has its line break as the eighth byte and "12345678\n" as the ninth, on either side of the
    // edge of an eight-byte word.
    std::string cases[] = {
        "",
        "text/html",
        "0123456789abcdef0123456789",
        std::string("a\r\nInjected: 1", 15),
        std::string("12345678\n", 9),
        std::string("1234567\r", 8),
        std::string("\0\0\0\0\0\0\0\0\0", 9),
        std::string("abcdefgh\rijklmno\x80\xff\x0e\x0b\nxyz", 23),
        std::string("\r\n", 2),
    };

    for (const std::string &in : cases) {
        // The expected text is built one byte at a time by the plain rule, so a copy that works in
        // words is held against something simpler.
        std::string want;
        for (char ch : in) {
            if (ch != '\r' && ch != '\n' && ch != '\0') {
                want += ch;
            }
        }

        u_char out[64];
        u_char *end =
            trv_http_header_cpymem(out, (const u_char *) in.data(), in.size());
        EXPECT_EQ(std::string((char *) out, end - out), want) << in.size();
    }

    // every length a word copy may take, with one bad byte anywhere or none
    // (a tab is a control byte that stays); nothing is written past the field
    for (size_t len = 0; len <= 40; len++) {
        // The position may equal the length, and then no byte is replaced; each smaller value puts
        // the bad byte at that index. With lengths from 0 to 40 and four bytes to try, that makes
        // 3444 copies.
        for (size_t at = 0; at <= len; at++) {
            for (char bad : {'\r', '\n', '\0', '\t'}) {
                std::string in(len, 'x');
                for (size_t i = 0; i < len; i++) {
                    in[i] = char('a' + i % 26);
                }
                std::string want = in;
                if (at < len) {
                    in[at] = bad;
                    // A tab is kept, so it is put into the expected text too, while the other
                    // three bytes shorten it by one.
                    if (bad == '\t') {
                        want[at] = bad;
                    } else {
                        want.erase(at, 1);
                    }
                }

                u_char out[64];
                // The filler makes a write past the field visible: the byte right behind the
                // result must still be '#'. A result has at most 40 of the 64 bytes, so that byte
                // lies within the array.
                memset(out, '#', sizeof(out));
                u_char *end = trv_http_header_cpymem(
                    out, (const u_char *) in.data(), in.size());
                ASSERT_EQ(std::string((char *) out, end - out), want)
                    << len << " " << at;
                ASSERT_EQ(out[end - out], '#') << len << " " << at;
            }
        }
    }
}

TEST_F(Response, Etags)
{
    // lower-case hexadecimal without leading zeros, zero as "0"
    struct Strong {
        // The tag is made of two numbers the header already has, the modification time and the
        // length, joined by a hyphen within quotes.
        time_t mtime;
        off_t size;
        const char *etag;
    } strong[] = {
        {0x5f000000, 0x1234, "\"5f000000-1234\""},
        {0, 0, "\"0-0\""},
        {0xf, 0x10, "\"f-10\""},
        {0x7fffffffffffffff, 0xabcdef, "\"7fffffffffffffff-abcdef\""},
        {0x123456789, 0x7fffffffffffffff, "\"123456789-7fffffffffffffff\""},
    };
    for (const auto &k : strong) {
        r_->headers_out.last_modified_time = k.mtime;
        r_->headers_out.content_length_n = k.size;
        // Cleared so that the element examined afterwards is the one this call made.
        r_->headers_out.etag = NULL;
        ASSERT_EQ(trv_http_set_etag(r_), TRV_OK);
        ASSERT_NE(r_->headers_out.etag, nullptr);
        EXPECT_EQ(std::string((char *) r_->headers_out.etag->value.data,
                              r_->headers_out.etag->value.len),
                  k.etag);
    }

    // every digit count and digit value, as the formatter writes them
    for (int d = 0; d < 63; d++) {
        // The first two values lie on both sides of a bit boundary: d = 4 gives 0x10 and 0xf,
        // where the count of digits changes. The shifted patterns bring different digits into each
        // place. All of them stay below 2^63, so none turns negative as a time.
        const uint64_t values[] = {
            1ULL << d,
            (1ULL << d) - 1,
            (0x0123456789abcdefULL >> d),
            (0x7edcba9876543210ULL >> d),
            (0x7a5a5a5a5a5a5a5aULL >> d) | 1,
        };
        for (uint64_t v : values) {
            u_char want[64];
            time_t mtime = (time_t) v;
            // The size grows along with d, from 1 at d = 0 to the largest 63-bit value at d = 62,
            // so both halves of the tag run through all their lengths.
            off_t size = (off_t) (0x7fffffffffffffffULL >> (62 - d));
            u_char *e = trv_sprintf(want, "\"%xT-%xO\"", mtime, size);
            r_->headers_out.last_modified_time = mtime;
            r_->headers_out.content_length_n = size;
            r_->headers_out.etag = NULL;
            ASSERT_EQ(trv_http_set_etag(r_), TRV_OK);
            ASSERT_NE(r_->headers_out.etag, nullptr);
            EXPECT_EQ(std::string((char *) r_->headers_out.etag->value.data,
                                  r_->headers_out.etag->value.len),
                      std::string((char *) want, e - want))
                << "mtime " << v << " size " << size;
        }
    }

    // tags in a row: repeats, one of the two changed, and back again, each
    // in a value of its own that a later tag leaves alone
    struct Pair {
        time_t mtime;
        off_t size;
    } pairs[] = {
        {0x5f000000, 1024},
        {0x5f000000, 1024},
        {0x5f000001, 1024},
        {0x5f000001, 2048},
        {0x5f000000, 1024},
        {0, 0},
        {0, 0},
        {0x7fffffffffffffff, 0x7fffffffffffffff},
        {1, 1},
        {0x5f000000, 1024},
    };
    // Each element is kept with its expected text and compared only after the loop. A value
    // overwritten by a later tag would still look right straight after its own call.
    std::vector<std::pair<trv_table_elt_t *, std::string>> made;
    for (const Pair &k : pairs) {
        u_char want[64];
        u_char *e = trv_sprintf(want, "\"%xT-%xO\"", k.mtime, k.size);
        r_->headers_out.last_modified_time = k.mtime;
        r_->headers_out.content_length_n = k.size;
        r_->headers_out.etag = NULL;
        ASSERT_EQ(trv_http_set_etag(r_), TRV_OK);
        ASSERT_NE(r_->headers_out.etag, nullptr);
        made.emplace_back(r_->headers_out.etag,
                          std::string((char *) want, e - want));
    }
    for (const auto &m : made) {
        EXPECT_EQ(std::string((char *) m.first->value.data, m.first->value.len),
                  m.second);
    }

    // Only a tag in quotes can be made weak, and one that is weak already stays as it is. Anything
    // else is withdrawn: the field becomes null and the element's hash 0, so it remains in the
    // list but is not sent.
    struct Case {
        const char *value;
        const char *weak; // null: removed
    } cases[] = {
        {"\"abc\"", "W/\"abc\""},
        {"W/\"abc\"", "W/\"abc\""},
        {"", nullptr},
        {"Wx", nullptr},
        {"W/", nullptr},
        {"abc", nullptr},
    };

    for (const Case &k : cases) {
        trv_table_elt_t *e = add_out("ETag", k.value);
        r_->headers_out.etag = e;
        trv_http_weak_etag(r_);
        if (k.weak == nullptr) {
            EXPECT_EQ(r_->headers_out.etag, nullptr) << k.value;
            EXPECT_EQ(e->hash, 0u) << k.value;
        } else {
            ASSERT_NE(r_->headers_out.etag, nullptr) << k.value;
            EXPECT_EQ(std::string((char *) e->value.data, e->value.len),
                      k.weak);
        }
    }

    // etag off adds nothing
    clcf_->etag = 0;
    r_->headers_out.etag = NULL;
    ASSERT_EQ(trv_http_set_etag(r_), TRV_OK);
    EXPECT_EQ(r_->headers_out.etag, nullptr);
}

TEST_F(Response, GzipAcceptEncoding)
{
    clcf_->gzip_http_version = TRV_HTTP_VERSION_11;
    clcf_->gzip_proxied = TRV_HTTP_GZIP_PROXIED_OFF;

    // The name must stand alone, so "xgzip", "x-gzip" and "gzipx" do not count. A weight has to be
    // above 0 and at most 1, with no more than three decimals: "q=0.000" means no, and "q=0.0001"
    // is not a valid weight.
    struct Case {
        const char *value;
        trv_int_t rc;
    } cases[] = {
        {"gzip, deflate", TRV_OK},
        {"gzip", TRV_OK},
        {"GZIP", TRV_OK},
        {"deflate, gzip;q=0.5", TRV_OK},
        {"deflate,gzip ; q=1", TRV_OK},
        {"gzip;q=0", TRV_DECLINED},
        {"gzip;q=0.000", TRV_DECLINED},
        {"gzip;q=0.0001", TRV_DECLINED},
        {"gzip;q=1.1", TRV_DECLINED},
        {"gzip;q=2", TRV_DECLINED},
        {"xgzip", TRV_DECLINED},
        {"deflate", TRV_DECLINED},
        {"gzi", TRV_DECLINED},
        {"gzipx", TRV_DECLINED},
        {"x-gzip", TRV_DECLINED},
    };

    for (const Case &k : cases) {
        r_->headers_in.accept_encoding = add_in("Accept-Encoding", k.value);
        // A refusal is checked as gzip_ok being 0, so a 1 left from the row before has to go
        // first.
        r_->gzip_ok = 0;
        EXPECT_EQ(trv_http_gzip_ok(r_), k.rc) << k.value;
        EXPECT_EQ(r_->gzip_ok, k.rc == TRV_OK ? 1u : 0u) << k.value;
        EXPECT_TRUE(r_->gzip_tested);
    }

    // version below gzip_http_version, a proxied request with "off"
    r_->headers_in.accept_encoding = add_in("Accept-Encoding", "gzip");
    r_->http_version = TRV_HTTP_VERSION_10;
    EXPECT_EQ(trv_http_gzip_ok(r_), TRV_DECLINED);
    r_->http_version = TRV_HTTP_VERSION_11;
    // A Via header marks the request as proxied. It stays set to the end of the test, so the
    // answers below depend on gzip_proxied alone.
    r_->headers_in.via = add_in("Via", "1.1 proxy");
    EXPECT_EQ(trv_http_gzip_ok(r_), TRV_DECLINED);
    clcf_->gzip_proxied = TRV_HTTP_GZIP_PROXIED_ANY;
    EXPECT_EQ(trv_http_gzip_ok(r_), TRV_OK);
    // With this setting a proxied request gets gzip only if the response may not be cached:
    // "private" is not enough, and "No-Cache" is matched in any case.
    clcf_->gzip_proxied = TRV_HTTP_GZIP_PROXIED_NO_CACHE;
    r_->headers_out.cache_control = add_out("Cache-Control", "private");
    EXPECT_EQ(trv_http_gzip_ok(r_), TRV_DECLINED);
    r_->headers_out.cache_control = add_out("Cache-Control", "No-Cache");
    EXPECT_EQ(trv_http_gzip_ok(r_), TRV_OK);
}

TEST_F(Response, BasicCredentials)
{
    // The scheme is matched in any case and may be followed by several spaces. The decoded text is
    // split at the colon: without a colon or without a name before it the header is declined,
    // while an empty password is accepted.
    struct Case {
        const char *header;
        trv_int_t rc;
        const char *user;
        const char *passwd;
    } cases[] = {
        {"Basic dXNlcjpwYXNz", TRV_OK, "user", "pass"},
        {"basic   dXNlcjpwYXNz", TRV_OK, "user", "pass"},
        {"Basic dXNlcjo=", TRV_OK, "user", ""},
        {"Basic dXNlcg==", TRV_DECLINED, "", ""}, // no ":"
        {"Basic OnBhc3M=", TRV_DECLINED, "", ""}, // ":" first
        {"Basic ", TRV_DECLINED, "", ""},
        {"Bearer abc", TRV_DECLINED, "", ""},
        {"Basic !!!!", TRV_DECLINED, "", ""},
    };

    for (const Case &k : cases) {
        // The decoded user stays in headers_in, so each row needs a request that has not been
        // asked yet.
        reset();
        r_->headers_in.authorization = add_in("Authorization", k.header);
        EXPECT_EQ(trv_http_auth_basic_user(r_), k.rc) << k.header;
        EXPECT_EQ(std::string((char *) r_->headers_in.user.data,
                              r_->headers_in.user.len),
                  k.user);
        if (k.rc == TRV_OK) {
            EXPECT_EQ(std::string((char *) r_->headers_in.passwd.data,
                                  r_->headers_in.passwd.len),
                      k.passwd);
        } else {
            // a failed decoding is remembered: the next call declines
            r_->headers_in.authorization =
                add_in("Authorization", "Basic dXNlcjpwYXNz");
            // The header now holds credentials that the first row accepts, so only the remembered
            // failure can make this call decline.
            EXPECT_EQ(trv_http_auth_basic_user(r_), TRV_DECLINED);
        }
    }
    reset();

    // CONNECT reads Proxy-Authorization
    r_->method = TRV_HTTP_CONNECT;
    r_->headers_in.authorization =
        add_in("Authorization", "Basic dXNlcjpwYXNz");
    // Valid credentials stand in Authorization, but CONNECT does not look there, and the header it
    // does read is not set.
    EXPECT_EQ(trv_http_auth_basic_user(r_), TRV_DECLINED);
}

TEST_F(Response, ForwardedAddresses)
{
    trv_array_t *proxies = trv_array_create(pool_, 2, sizeof(trv_cidr_t));
    for (const char *net : {"127.0.0.0/8", "10.0.0.0/8"}) {
        trv_str_t text = str(net);
        ASSERT_EQ(trv_ptocidr(&text, (trv_cidr_t *) trv_array_push(proxies)),
                  TRV_OK);
    }

    // Addresses are read from the right, as each proxy adds the one it saw at the end. Without
    // recursion the last address is taken; with it the search moves left for as long as the
    // address lies in a listed network. TRV_DONE says that it stopped at an unlisted address with
    // more to its left. A client outside the listed networks has its header ignored.
    struct Case {
        const char *client;
        std::vector<const char *> headers;
        int recursive;
        trv_int_t rc;
        const char *result;
    } cases[] = {
        {"127.0.0.1", {"203.0.113.7, 10.0.0.2"}, 1, TRV_OK, "203.0.113.7"},
        {"127.0.0.1", {"203.0.113.7, 10.0.0.2"}, 0, TRV_OK, "10.0.0.2"},
        {"127.0.0.1",
         {"203.0.113.7, 198.51.100.1"},
         1,
         TRV_DONE,
         "198.51.100.1"},
        {"192.0.2.1", {"203.0.113.7"}, 1, TRV_DECLINED, "192.0.2.1"},
        {"127.0.0.1", {"garbage"}, 1, TRV_DECLINED, "127.0.0.1"},
        {"127.0.0.1", {"10.0.0.5:8080 ,  "}, 0, TRV_OK, "10.0.0.5"},
        // the last header line is the nearest proxy's
        {"127.0.0.1", {"203.0.113.9", "10.0.0.3"}, 1, TRV_OK, "203.0.113.9"},
        {"127.0.0.1", {"203.0.113.9", "10.0.0.3"}, 0, TRV_OK, "10.0.0.3"},
    };

    for (const Case &k : cases) {
        trv_addr_t addr{};
        auto *sin = trv_pcalloc_type<struct sockaddr_in>(pool_);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, k.client, &sin->sin_addr);
        addr.sockaddr = (struct sockaddr *) sin;
        addr.socklen = sizeof(*sin);

        // next points at the link to fill, so the elements are chained in arrival order and the
        // first needs no case of its own.
        trv_table_elt_t *first = NULL, **next = &first;
        for (const char *v : k.headers) {
            *next = add_in("X-Forwarded-For", v);
            next = &(*next)->next;
        }

        // addr goes in as the client's address and comes out as the result; when the call
        // declines, it still holds the client.
        EXPECT_EQ(trv_http_get_forwarded_addr(r_, &addr, first, NULL, proxies,
                                              k.recursive),
                  k.rc)
            << k.headers[0];

        char text[64];
        inet_ntop(AF_INET, &((struct sockaddr_in *) addr.sockaddr)->sin_addr,
                  text, sizeof(text));
        EXPECT_STREQ(text, k.result) << k.headers[0];

        // the chain is back in its order
        trv_table_elt_t *h = first;
        for (const char *v : k.headers) {
            ASSERT_NE(h, nullptr);
            EXPECT_STREQ((char *) h->value.data, v);
            h = h->next;
        }
        EXPECT_EQ(h, nullptr);
    }
}

TEST_F(Response, LinkMultiHeaders)
{
    // The three names differ only in case and count as one header, and X stands between them to
    // show that other elements are passed over.
    trv_table_elt_t *a1 = add_in("Cookie", "a=1");
    trv_table_elt_t *x = add_in("X", "x");
    trv_table_elt_t *a2 = add_in("cookie", "a=2");
    trv_table_elt_t *a3 = add_in("COOKIE", "a=3");
    x->next = a1; // stale links are cleared

    // add_in leaves next null, so the links checked below can only come from this call.
    ASSERT_EQ(trv_http_link_multi_headers(r_), TRV_OK);
    EXPECT_EQ(a1->next, a2);
    EXPECT_EQ(a2->next, a3);
    EXPECT_EQ(a3->next, nullptr);
    EXPECT_EQ(x->next, nullptr);
    EXPECT_TRUE(r_->headers_in.multi);
    EXPECT_TRUE(r_->headers_in.multi_linked);
}

TEST_F(Response, MapUriToPath)
{
    struct Case {
        const char *root;
        // The number of URI bytes that the root replaces, or 0 to append the whole URI. An alias
        // of 5 cuts "/img/" from "/img/x.png", and "x.png" then follows "C:/data/". In the last
        // row the alias covers the whole URI, so the path is the root itself.
        size_t alias;
        const char *uri;
        const char *path;
        size_t root_len;
    } cases[] = {
        {"C:/www", 0, "/a/b.html", "C:/www/a/b.html", 6},
        {"C:/data/", 5, "/img/x.png", "C:/data/x.png", 8},
        {"C:/f", 2, "/a", "C:/f", 4},
    };

    for (const Case &k : cases) {
        clcf_->root = str(k.root);
        clcf_->alias = k.alias;
        r_->uri = str(k.uri);
        // Says that the URI is still the one its location was chosen for. An alias cuts the front
        // by length alone, which makes sense only while that holds.
        r_->valid_location = 1;

        trv_str_t path;
        size_t root_len;
        // The result points at the terminating NUL and not at the end of the room, so a caller can
        // append there. The 3 asks for that many bytes beyond the NUL.
        u_char *last = trv_http_map_uri_to_path(r_, &path, &root_len, 3);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(std::string((char *) path.data, last - path.data), k.path);
        EXPECT_EQ(*last, '\0');
        EXPECT_EQ(root_len, k.root_len);
        // the reserved bytes are there
        EXPECT_GE(path.len, (size_t) (last - path.data) + 1 + 3);
    }

    // an alias where the URI was rewritten
    r_->valid_location = 0;
    logged_.clear();
    trv_str_t path;
    size_t root_len;
    // The alias of 2 from the last row is still set, so it is the lost valid_location that makes
    // the call fail.
    EXPECT_EQ(trv_http_map_uri_to_path(r_, &path, &root_len, 0), nullptr);
    EXPECT_NE(logged_.find("\"alias\" cannot be used in location"),
              std::string::npos);
}

TEST_F(Response, AliasLeavesItsFolder)
{
    // what an alias appends, from the URI or from regex captures, may not
    // begin or hold a component that names the parent folder
    struct Case {
        // Seven is the length of "/files2", so "/files2../secret" appends "../secret". More dots,
        // or dots with spaces between them, count as the parent folder too, but "..x" and "a..b"
        // are ordinary names. With an alias of 0 or a URI shorter than the alias there is nothing
        // to judge.
        size_t alias;
        const char *uri;
        bool leaves;
    } cases[] = {
        {7, "/files2../secret", true}, {7, "/files2..", true},
        {7, "/files2..\\x", true},     {7, "/files2. . /x", true},
        {7, "/files2.../x", true},     {7, "/files2/../x", false},
        {7, "/files2/a..b", false},    {7, "/files2..x/y", false},
        {7, "/files2.x/y", false},     {7, "/files2", false},
        {0, "/../x", false},           {7, "/f", false},
    };

    for (const Case &k : cases) {
        SCOPED_TRACE(k.uri);
        clcf_->alias = k.alias;
        r_->uri = str(k.uri);
        r_->ncaptures = 0;
        EXPECT_EQ(trv_http_alias_leaves_root(r_) != 0, k.leaves);
    }

    // a regex alias: any capture with such a component
    std::string subject = "/re../x/y..";
    // Pairs of start and end offsets into subject. The first pair is the whole match of 11 bytes;
    // the loop fills in the others, with -1 for a group that took no part in the match.
    int caps[] = {0, 11, 3, 8, 9, 11};
    // Offsets 3 to 8 are "../x/" and 9 to 11 are "..", which both name the parent, while 5 to 8
    // are just "/x/".
    struct Capture {
        int from, to;
        bool leaves;
    } captures[] = {
        {3, 8, true}, {9, 11, true}, {5, 8, false}, {-1, -1, false}};

    // The largest size_t marks a regex alias. It has no prefix to cut, so the captures are looked
    // at instead of the URI.
    clcf_->alias = TRV_MAX_SIZE_T_VALUE;
    r_->captures_data = (u_char *) subject.data();
    for (const Capture &k : captures) {
        caps[2] = k.from;
        caps[3] = k.to;
        caps[4] = caps[5] = -1;
        r_->captures = caps;
        // This counts offsets and not pairs: 4 covers the whole match and the first group, and the
        // pair at caps[4] lies beyond it.
        r_->ncaptures = 4;
        EXPECT_EQ(trv_http_alias_leaves_root(r_) != 0, k.leaves) << k.from;
    }
    // subject and caps are locals of this test, so the request is made to forget them.
    r_->ncaptures = 0;
    r_->captures = NULL;
    clcf_->alias = 0;
}

} // namespace

namespace {

// Gives the terminated request a write handler that can be called without starting any output.
void
noop_handler(trv_http_request_t *)
{
}

TEST_F(Response, PostedRequestsAndReferences)
{
    // A subrequest as far as these calls go: main leads to r_, where the queue of posted requests
    // and the reference count are kept.
    trv_http_request_t *sr = trv_pcalloc_type<trv_http_request_t>(pool_);
    sr->main = r_;
    sr->pool = pool_;

    // first in, first out, and a request waits there once
    ASSERT_EQ(trv_http_post_request(sr, NULL), TRV_OK);
    ASSERT_EQ(trv_http_post_request(r_, NULL), TRV_OK);
    ASSERT_EQ(trv_http_post_request(sr, NULL), TRV_OK);
    ASSERT_NE(r_->posted_requests, nullptr);
    EXPECT_EQ(r_->posted_requests->request, sr);
    ASSERT_NE(r_->posted_requests->next, nullptr);
    EXPECT_EQ(r_->posted_requests->next->request, r_);
    EXPECT_EQ(r_->posted_requests->next->next, nullptr);

    // termination posts the main request through its own parser fields
    r_->write_event_handler = noop_handler;
    // These three describe where the pool would allocate next. Finding them unchanged afterwards
    // shows that termination took no memory there, so it cannot fail for want of it.
    trv_pool_t *block = pool_->current;
    u_char *last = block->d.last;
    trv_pool_t *next = block->d.next;
    trv_http_terminate_request(r_, TRV_HTTP_REQUEST_TIME_OUT);
    EXPECT_EQ(pool_->current, block);
    EXPECT_EQ(block->d.last, last);
    EXPECT_EQ(block->d.next, next);
    EXPECT_TRUE(r_->terminated);
    EXPECT_EQ(r_->headers_out.status, (trv_uint_t) TRV_HTTP_REQUEST_TIME_OUT);
    ASSERT_NE(r_->posted_requests, nullptr);
    // The entry lies within the request and not in the pool. It replaces the two that were queued
    // above, so just the main request is left to run.
    EXPECT_EQ((void *) r_->posted_requests, trv_http_ephemeral(r_));
    EXPECT_EQ(r_->posted_requests->request, r_);
    EXPECT_EQ(r_->posted_requests->next, nullptr);

    // a reference released twice is reported and changes nothing
    r_->count = 0;
    logged_.clear();
    // The call is given the subrequest, but the count that matters is that of its main request.
    trv_http_close_request(sr, 0);
    EXPECT_EQ(r_->count, 0u);
    EXPECT_NE(r_->pool, nullptr);
    EXPECT_NE(logged_.find("[alert]"), std::string::npos);
    EXPECT_NE(logged_.find("http request count is zero"), std::string::npos);

    // other holders keep the request alive
    r_->count = 2;
    trv_http_close_request(sr, 0);
    // One of two references is given back, and the remaining holder still needs the pool.
    EXPECT_EQ(r_->count, 1u);
    EXPECT_NE(r_->pool, nullptr);
}

} // namespace

namespace {

// What fake_send was offered, in full even where its result claims less.
std::string g_sent;
ssize_t g_send_result = -2; // -2: the whole buffer

// Serves as the connection's plain send, which carries the interim answer. The buffer is recorded
// before the result is chosen, so with a result of 3 all 25 bytes of "100 Continue" are still in
// g_sent.
ssize_t
fake_send(trv_connection_t *, u_char *buf, size_t size)
{
    g_sent.append((char *) buf, size);
    return g_send_result == -2 ? (ssize_t) size : g_send_result;
}

TEST_F(Response, DiscardWithoutABody)
{
    // The interim answer goes out only to an HTTP/1.1 request whose Expect value is exactly
    // "100-continue", in any case. Other values and HTTP/1.0 get none, yet the call succeeds for
    // them.
    struct Case {
        trv_uint_t version;
        const char *expect; // null: no Expect header
        trv_off_t length;
        bool chunked;
        ssize_t send_result;
        trv_int_t rc;
        const char *sent;
        bool keepalive;
    } cases[] = {
        {TRV_HTTP_VERSION_11, nullptr, -1, false, -2, TRV_OK, "", true},
        {TRV_HTTP_VERSION_11, "100-continue", 0, false, -2, TRV_OK,
         "HTTP/1.1 100 Continue\r\n\r\n", true},
        {TRV_HTTP_VERSION_11, "100-Continue", -1, false, -2, TRV_OK,
         "HTTP/1.1 100 Continue\r\n\r\n", true},
        {TRV_HTTP_VERSION_10, "100-continue", -1, false, -2, TRV_OK, "", true},
        {TRV_HTTP_VERSION_11, "100-continue-x", -1, false, -2, TRV_OK, "",
         true},
        // the interim answer that does not go out whole fails the request
        {TRV_HTTP_VERSION_11, "100-continue", -1, false, 3, 500,
         "HTTP/1.1 100 Continue\r\n\r\n", true},
        // bodies themselves are dropped by the body reader, tested with it
    };

    for (const Case &k : cases) {
        reset();
        g_sent.clear();
        g_send_result = k.send_result;
        // Set after the reset, which makes a new connection without a send function.
        c_->send = fake_send;
        r_->http_version = k.version;
        r_->keepalive = 1;
        r_->headers_in.content_length_n = k.length;
        r_->headers_in.chunked = k.chunked;
        if (k.expect) {
            r_->headers_in.expect = add_in("Expect", k.expect);
        }

        EXPECT_EQ(trv_http_discard_request_body(r_), k.rc) << k.expect;
        EXPECT_EQ(g_sent, k.sent) << k.expect;
        EXPECT_EQ(r_->keepalive, k.keepalive ? 1u : 0u);
        // Lingering replaces keep-alive: the request ends with one of the two set and the other
        // clear.
        EXPECT_EQ(r_->lingering_close, k.keepalive ? 0u : 1u);

        // asked once per request
        g_sent.clear();
        if (k.rc == TRV_OK) {
            // The header is still there, but a second call must not answer it again.
            EXPECT_EQ(trv_http_discard_request_body(r_), TRV_OK);
            EXPECT_EQ(g_sent, "");
        }
    }
    // SetUp does not touch this global, so the test puts it back itself for whichever runs next.
    g_send_result = -2;
}

} // namespace
