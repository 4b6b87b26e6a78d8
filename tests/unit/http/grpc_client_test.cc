// The HTTP/2 client of gRPC and the proxy's HTTP/2 path: the response
// header phase and its header-block decoder (static table only, limits,
// refusals and their log lines), the control frames and their flood limit,
// the body phase with content length and trailers, and the framing of the
// request header block into HEADERS and CONTINUATION frames.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_event.h"
#include "trv_http.h"
#include "trv_http_grpc_module.h"
#include "trv_http_parse.h"
#include "trv_http_upstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds HTTP/2 frames made by hand to the client's header and body phases, and takes apart the
// frames it builds for a request. frame() puts the nine-byte header, with length and stream id in
// network byte order, before a payload, and field() encodes one header line for it. The bytes go
// into the upstream buffer through arrive(); a body test runs the header phase, then
// trv_http_grpc_start_body(), then trv_http_grpc_relay(), as each continues from the state in ctx
// and u. Tests with several cases call TearDown() and SetUp() between them to get a fresh
// connection.
std::string
frame(int type, int flags, unsigned sid, const std::string &payload)
{
    std::string f;
    size_t n = payload.size();
    f += (char) (n >> 16);
    f += (char) (n >> 8);
    f += (char) n;
    f += (char) type;
    f += (char) flags;
    f += (char) (sid >> 24);
    f += (char) (sid >> 16);
    f += (char) (sid >> 8);
    f += (char) sid;
    return f + payload;
}

// a literal field without indexing, raw strings of at most 126 bytes
std::string
field(const std::string &name, const std::string &value)
{
    // The zero byte announces a literal field with a new name, and it needs the count constructor
    // because "\0" alone would make an empty string. A length byte below 128 has its top bit
    // clear, which marks the string as raw and not Huffman coded. field("x-a", "b") is 00 03 x-a
    // 01 b, seven bytes.
    return std::string(1, '\0') + (char) name.size() + name +
           (char) value.size() + value;
}

// Frame types as numbered by the HTTP/2 standard. The tests write PRIORITY, type 2, as a bare
// number.
const int HEADERS = 1, DATA = 0, RST = 3, SETTINGS = 4, PUSH = 5, PING = 6,
          GOAWAY = 7, WINDOW_UPDATE = 8, CONTINUATION = 9;
// Bit 1 means ACK on SETTINGS and PING frames. The padded flag, 8, and the priority flag, 0x20,
// appear as numbers in the tables.
const int END_STREAM = 1, END_HEADERS = 4;

// Given to ctx as its cleanup handler. It has nothing to do, as TearDown() frees the pool that
// holds ctx.
void
cleanup(void *data)
{
    (void) data;
}

// The request, both connections, the upstream and ctx come zeroed from one pool, so a new SetUp()
// resets the whole protocol state at once. The recorded log lines are outside the pool and stay
// until a test clears them.
struct Client : ::testing::Test {
    trv_log_t log{};
    std::vector<std::string> lines;
    trv_pool_t *pool = nullptr;
    trv_http_request_t *r = nullptr;
    trv_http_upstream_t *u = nullptr;
    trv_http_grpc_ctx_t *ctx = nullptr;
    trv_connection_t *backend = nullptr;
    // The upstream buffer points into this string, so it must not change while a phase may still
    // read from the buffer.
    std::string input;

    // Shared by the tests, as static members outlive a fixture. The only slot filled here is
    // main_conf[2], for the upstream module.
    static void *loc[4], *main_conf[4], *ctxs[4];
    static trv_http_upstream_main_conf_t umcf;

    // The log takes a plain function pointer, so this is static and finds its fixture through
    // wdata.
    static void record(trv_log_t *log, trv_uint_t, u_char *buf, size_t len)
    {
        ((Client *) log->wdata)->lines.emplace_back((char *) buf, len);
    }

    void SetUp() override
    {
        // Page size, cache line size and the queue of posted events are process globals that no
        // server start-up has set here. They are set once and then kept, since SetUp() runs many
        // times in one process.
        if (trv_pagesize == 0) {
            trv_pagesize = 4096;
        }
        if (trv_cacheline_size == 0) {
            trv_cacheline_size = 64;
        }
        if (trv_posted_events.next == nullptr) {
            trv_queue_init(&trv_posted_events);
        }

        log.log_level = TRV_LOG_DEBUG;
        log.writer = record;
        log.wdata = this;
        pool = trv_create_pool(16384, &log);
        ASSERT_NE(pool, nullptr);

        // an empty hash of known backend headers: every line is kept as is
        trv_hash_init_t hash{};
        // umcf is static but its hash lives in the pool, so the hash is built again in each
        // SetUp(); the old one went with the old pool.
        hash.hash = &umcf.headers_in_hash;
        hash.key = trv_hash_key_lc;
        hash.max_size = 16;
        hash.bucket_size = 64;
        hash.name = (char *) "test";
        hash.pool = pool;
        ASSERT_EQ(trv_hash_init(&hash, nullptr, 0), TRV_OK);
        // The index has to agree with the slot used in main_conf on the next line.
        trv_http_upstream_module.ctx_index = 2;
        main_conf[2] = &umcf;

        auto *c = trv_pcalloc_type<trv_connection_t>(pool);
        c->log = &log;
        c->pool = pool;

        r = trv_pcalloc_type<trv_http_request_t>(pool);
        r->connection = c;
        r->pool = pool;
        // A request that is its own main request is no subrequest.
        r->main = r;
        r->ctx = ctxs;
        r->loc_conf = loc;
        r->main_conf = main_conf;

        backend = trv_pcalloc_type<trv_connection_t>(pool);
        backend->log = &log;
        backend->pool = pool;
        backend->read = trv_pcalloc_type<trv_event_t>(pool);
        backend->write = trv_pcalloc_type<trv_event_t>(pool);

        auto *conf = trv_pcalloc_type<trv_http_upstream_conf_t>(pool);
        // Also the limit for the names and values of a header block, which the header limit test
        // measures against 4096.
        conf->buffer_size = 4096;

        u = trv_pcalloc_type<trv_http_upstream_t>(pool);
        u->conf = conf;
        u->state = trv_pcalloc_type<trv_http_upstream_state_t>(pool);
        u->peer.connection = backend;
        // -1 means that the length is unknown. The zero from the pool would announce an empty
        // body.
        u->headers_in.content_length_n = -1;
        ASSERT_EQ(trv_list_init(&u->headers_in.headers, pool, 8,
                                sizeof(trv_table_elt_t)),
                  TRV_OK);
        ASSERT_EQ(trv_list_init(&u->headers_in.trailers, pool, 2,
                                sizeof(trv_table_elt_t)),
                  TRV_OK);
        r->upstream = u;

        ctx = trv_pcalloc_type<trv_http_grpc_ctx_t>(pool);
        ctx->request = r;
        ctx->cleanup = cleanup;
        ctx->buffer_size = conf->buffer_size;
        // The request counts as fully sent, so the response's END_STREAM is all that is left to
        // finish the exchange.
        ctx->output_closed = 1;
    }

    void TearDown() override
    {
        // The events lie in the pool, so they must leave the global queue before the pool is
        // destroyed, or the queue would keep pointers to freed memory.
        trv_delete_posted_event(backend->read);
        trv_delete_posted_event(backend->write);
        trv_destroy_pool(pool);
    }

    // the backend's bytes in the read buffer, as one read
    void arrive(const std::string &bytes)
    {
        // The buffer points into this copy and not into the argument, so callers may pass a
        // temporary string.
        input = bytes;
        trv_buf_t *b = &u->buffer;
        b->start = (u_char *) input.data();
        b->pos = b->start;
        b->last = b->start + input.size();
        // end equals last, so the buffer has no free room behind the bytes.
        b->end = b->last;
    }

    // Runs the header phase once. A test that expects a second header block in the same bytes
    // calls the phase again itself.
    trv_int_t header(const std::string &bytes)
    {
        arrive(bytes);
        return trv_http_grpc_header_phase(ctx);
    }

    // Counts lines, not occurrences, so a test can check that an error is reported exactly once.
    int logged(const std::string &part)
    {
        int n = 0;
        for (auto &l : lines) {
            n += l.find(part) != std::string::npos;
        }
        return n;
    }

    std::string header_value(const char *name)
    {
        for (trv_list_part_t *p = &u->headers_in.headers.part; p; p = p->next) {
            auto *h = (trv_table_elt_t *) p->elts;
            for (trv_uint_t i = 0; i < p->nelts; i++) {
                if (h[i].key.len == strlen(name) &&
                    memcmp(h[i].key.data, name, h[i].key.len) == 0) {
                    return std::string((char *) h[i].value.data,
                                       h[i].value.len);
                }
            }
        }
        return "<none>";
    }
};

// Zeroed as static storage, so the slots that no test fills are null pointers.
void *Client::loc[4], *Client::main_conf[4], *Client::ctxs[4];
trv_http_upstream_main_conf_t Client::umcf;

// 0x80 marks an indexed field and 8 is the entry of ":status: 200" in the static table.
const std::string status200 = "\x88"; // indexed :status 200

TEST_F(Client, HeaderPhaseTable)
{
    // A null logged leaves the log unchecked; otherwise the text has to be in exactly one line.
    struct Case {
        const char *what;
        std::string bytes;
        trv_int_t rc;
        const char *logged;
    };

    // Eight bytes: 88 00 03 x-a 01 b. The continuation case cuts after the third, between the
    // length of the name and the name itself, so the decoder has to keep its state across the two
    // frames.
    const std::string ok_block = status200 + field("x-a", "b");

    // The static table ends at 61, so 0xbe, index 62, would need the dynamic table. 0x20 sets that
    // table's size to 0 and is accepted; 0x21 asks for 1 and is refused. 0x48 is a literal value
    // for the name at index 8, :status. Length 0x004001 is 16385, one over the frame limit, and is
    // refused from the frame header without a payload. Payloads with zero bytes are given with
    // their length, as a literal would otherwise end at the first zero.
    std::vector<Case> cases = {
        {"plain", frame(HEADERS, END_HEADERS, 1, ok_block), TRV_OK, nullptr},
        {"control frames first",
         frame(SETTINGS, 0, 0, std::string("\0\x04\0\0\0\0", 6)) +
             frame(PING, 0, 0, "12345678") +
             frame(WINDOW_UPDATE, 0, 1, std::string("\0\0\0\x10", 4)) +
             frame(2, 0, 1, std::string(5, '\0')) + frame(0x33, 0, 0, "x") +
             frame(HEADERS, END_HEADERS, 1, ok_block),
         TRV_OK, nullptr},
        {"size update to 0", frame(HEADERS, END_HEADERS, 1, "\x20" + ok_block),
         TRV_OK, nullptr},
        {"continuation",
         frame(HEADERS, 0, 1, ok_block.substr(0, 3)) +
             frame(CONTINUATION, END_HEADERS, 1, ok_block.substr(3)),
         TRV_OK, nullptr},
        {"frame too large", std::string("\x00\x40\x01\x01\x04\0\0\0\x01", 9),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent too large http2 frame: 16385"},
        {"dynamic index", frame(HEADERS, END_HEADERS, 1, "\x88\xbe"),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent invalid http2 table index: 62"},
        {"size update not 0", frame(HEADERS, END_HEADERS, 1, "\x21\x88"),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent invalid http2 dynamic table size update: 1"},
        {"upper-case name",
         frame(HEADERS, END_HEADERS, 1, status200 + field("X-a", "b")),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent invalid header: \"X-a: b\""},
        {"CR in value",
         frame(HEADERS, END_HEADERS, 1, status200 + field("x", "a\rb")),
         TRV_HTTP_UPSTREAM_INVALID_HEADER, "upstream sent invalid header: "},
        {"index with continuation flag",
         frame(HEADERS, END_HEADERS, 1, "\x88\x0f\x80"),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent http2 table index with continuation flag"},
        {"zero name length",
         frame(HEADERS, END_HEADERS, 1,
               status200 + std::string("\0\0\x01y", 4)),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent zero http2 header name length"},
        {"truncated field",
         frame(HEADERS, END_HEADERS, 1,
               status200 + std::string("\0\x05"
                                       "ab",
                                       4)),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent truncated http2 header"},
        {"no status", frame(HEADERS, END_HEADERS, 1, field("x", "y")),
         TRV_HTTP_UPSTREAM_INVALID_HEADER, "upstream sent no :status header"},
        {"bad status",
         frame(HEADERS, END_HEADERS, 1,
               std::string("\x48\x03"
                           "2x0",
                           5)),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent invalid :status \"2x0\""},
        {"status 101",
         frame(HEADERS, END_HEADERS, 1,
               std::string("\x48\x03"
                           "101",
                           5)),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent unexpected :status \"101\""},
        {"duplicate status", frame(HEADERS, END_HEADERS, 1, "\x88\x89"),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent duplicate :status header"},
        {"other pseudo-header",
         frame(HEADERS, END_HEADERS, 1, status200 + field(":path", "/")),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent invalid header \":path: /\""},
        {"data first", frame(DATA, 0, 1, "x"), TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent unexpected http2 frame: 0"},
        {"other frame inside a block",
         frame(HEADERS, 0, 1, status200) + frame(PING, 0, 0, "12345678"),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent unexpected http2 frame: 6"},
        {"unknown stream", frame(HEADERS, END_HEADERS, 3, ok_block),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent frame for unknown stream 3"},
        {"header block on stream 0", frame(HEADERS, END_HEADERS, 0, ok_block),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent frame for unknown stream 0"},
        {"rst stream", frame(RST, 0, 1, std::string("\0\0\0\x07", 4)),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream rejected request with error 7"},
        {"goaway below the stream",
         frame(GOAWAY, 0, 0, std::string("\0\0\0\0\0\0\0\x02", 8)),
         TRV_HTTP_UPSTREAM_INVALID_HEADER, "upstream sent goaway with error 2"},
        {"push promise",
         frame(PUSH, END_HEADERS, 1, std::string("\0\0\0\x02", 4)),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent unexpected push promise frame"},
        {"window overflow",
         frame(WINDOW_UPDATE, 0, 0, std::string("\x7f\xff\xff\xff", 4)),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent too large window update"},
        {"zero window update",
         frame(WINDOW_UPDATE, 0, 1, std::string("\0\0\0\0", 4)),
         TRV_HTTP_UPSTREAM_INVALID_HEADER, "upstream sent zero window update"},
        {"settings on a stream", frame(SETTINGS, 0, 1, ""),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent settings frame with non-zero stream id: 1"},
        {"settings of odd length", frame(SETTINGS, 0, 0, "12345"),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent settings frame with invalid length: 5"},
        {"too large initial window",
         frame(SETTINGS, 0, 0, std::string("\0\x04\x80\0\0\0", 6)),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent settings frame with too large initial window size"},
        {"ping with ack", frame(PING, 1, 0, "12345678"),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent ping frame with ack flag"},
        {"padding too long", frame(HEADERS, END_HEADERS | 8, 1, "\x05\x88"),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent http2 frame with too long padding: 5 in frame 1"},
        {"headers too short for priority",
         frame(HEADERS, END_HEADERS | 0x20, 1, "\x88"),
         TRV_HTTP_UPSTREAM_INVALID_HEADER,
         "upstream sent headers frame with invalid length: 1"},
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.what);
        // The test framework has already called SetUp() before the body and will call TearDown()
        // after it, so the pair runs in this order to stay balanced.
        TearDown();
        // SetUp() keeps the old lines, and a message left from an earlier row would spoil the
        // count.
        lines.clear();
        SetUp();

        EXPECT_EQ(header(t.bytes), t.rc);
        if (t.logged) {
            EXPECT_EQ(logged(t.logged), 1);
        }
        // The accepted rows share ok_block, so they must all end with status 200 and the header
        // x-a, however the block was framed or what came before it.
        if (t.rc == TRV_OK) {
            EXPECT_EQ(u->headers_in.status_n, 200u);
            EXPECT_EQ(header_value("x-a"), "b");
        }
    }
}

TEST_F(Client, EarlyHintsThenFinalHeader)
{
    // Both blocks arrive in one read. The first call stops after the 103 block and leaves the rest
    // in the buffer, and the second call goes on from there. The second :status is no duplicate,
    // because the count starts anew with the block.
    arrive(frame(HEADERS, END_HEADERS, 1,
                 std::string("\x48\x03"
                             "103",
                             5) +
                     field("link", "</a>")) +
           frame(HEADERS, END_HEADERS, 1, status200));
    EXPECT_EQ(trv_http_grpc_header_phase(ctx), TRV_HTTP_UPSTREAM_EARLY_HINTS);
    EXPECT_EQ(u->headers_in.status_n, 103u);
    EXPECT_EQ(trv_http_grpc_header_phase(ctx), TRV_OK);
    EXPECT_EQ(u->headers_in.status_n, 200u);
}

TEST_F(Client, ContentLengthOfAResponseWithoutBody)
{
    // gRPC takes a header block with END_STREAM as an empty body
    EXPECT_EQ(header(frame(HEADERS, END_HEADERS | END_STREAM, 1, status200)),
              TRV_OK);
    EXPECT_EQ(u->headers_in.content_length_n, 0);
    // There is no body to wait for, so starting the body phase already completes the response.
    EXPECT_EQ(trv_http_grpc_start_body(ctx), TRV_OK);
    EXPECT_TRUE(ctx->done);
    EXPECT_EQ(u->length, 0);

    // the proxy path leaves an unknown length unknown
    TearDown();
    SetUp();
    // Has to follow SetUp(), which makes a new ctx with proxy at zero, the gRPC mode.
    ctx->proxy = 1;
    EXPECT_EQ(header(frame(HEADERS, END_HEADERS | END_STREAM, 1, status200)),
              TRV_OK);
    EXPECT_EQ(u->headers_in.content_length_n, -1);
}

TEST_F(Client, HeaderLimitIsTheBufferAndStartsAfreshForTrailers)
{
    std::string v(100, 'v');
    std::string block = status200;
    // Adding 10 keeps the number at two digits, n10 to n48, so the names are all three bytes long.
    // The encoded block is 1 + 39 * 106 = 4135 bytes, more than 4096, and still passes: the limit
    // counts decoded names and values.
    for (int i = 0; i < 39; i++) {
        block += field("n" + std::to_string(i + 10), v); // 3 + 100 each
    }
    // 39 * 103 + 10 = 4027 bytes of names and values: within 4096
    EXPECT_EQ(header(frame(HEADERS, END_HEADERS, 1, block)), TRV_OK);

    ASSERT_EQ(trv_http_grpc_start_body(ctx), TRV_OK);
    // Leaves out the status byte, since a pseudo-header is refused in trailers. The 39 fields make
    // 4017 bytes, which would go over 4096 if they were added to the 4027 of the header block.
    std::string trailers =
        frame(HEADERS, END_HEADERS | END_STREAM, 1, block.substr(1));
    arrive(trailers);
    // arrive() has put last behind the bytes, but relay is told how many came in and counts them
    // from last itself.
    u->buffer.last = u->buffer.start;
    EXPECT_EQ(trv_http_grpc_relay(ctx, (ssize_t) trailers.size()), TRV_OK);
    EXPECT_TRUE(ctx->done);
    EXPECT_EQ(u->length, 0);

    // one field more is too much
    TearDown();
    SetUp();
    // 2 + 80 bytes more make 4109, over the limit of 4096.
    block += field("zz", std::string(80, 'w'));
    EXPECT_EQ(header(frame(HEADERS, END_HEADERS, 1, block)),
              TRV_HTTP_UPSTREAM_INVALID_HEADER);
    EXPECT_EQ(logged("upstream sent too large http2 header"), 1);
}

TEST_F(Client, SettingsFloodWithoutFreeBuffers)
{
    std::string in;
    // 1001 empty SETTINGS frames are still accepted and the 1002nd is refused.
    for (int i = 0; i < 1001; i++) {
        in += frame(SETTINGS, 0, 0, "");
    }
    // The frames are used up and no header block has come, so the phase asks for more input.
    EXPECT_EQ(header(in), TRV_AGAIN);
    EXPECT_EQ(logged("too many settings"), 0);

    in += frame(SETTINGS, 0, 0, "");
    TearDown();
    SetUp();
    // The count belongs to the connection: the fresh one starts at zero and gets the whole run of
    // 1002 frames.
    EXPECT_EQ(header(in), TRV_HTTP_UPSTREAM_INVALID_HEADER);
    EXPECT_EQ(logged("upstream sent too many settings frames"), 1);
}

TEST_F(Client, BodyTable)
{
    // rest is what relay gets after the header block. body is what must have been passed on, also
    // in the rows that end in an error.
    struct Case {
        const char *what;
        std::string header;
        std::string rest;
        trv_int_t rc;
        std::string body;
        const char *logged;
    };

    // 0x5c is a literal value for the name at index 28 of the static table, content-length,
    // followed by a value of one byte.
    const std::string len5 = status200 + std::string("\x5c\x01"
                                                     "5",
                                                     3);

    // Flag 8 puts a padding length first: 02 "de" 00 00 delivers "de" alone, and an empty payload
    // lacks even that length byte. Eight bytes against an announced five are refused before
    // anything is passed on, while three are delivered and the error comes with the end of the
    // stream. A reset after the end is accepted with error code 0.
    std::vector<Case> cases = {
        {"data and trailers", status200,
         frame(DATA, 0, 1, "abc") +
             frame(DATA, 8, 1,
                   std::string("\x02"
                               "de\0\0",
                               5)) +
             frame(HEADERS, END_HEADERS | END_STREAM, 1,
                   field("grpc-status", "0")),
         TRV_OK, "abcde", nullptr},
        {"longer than announced", len5, frame(DATA, END_STREAM, 1, "12345678"),
         TRV_ERROR, "",
         "upstream sent response body larger than indicated content length"},
        {"shorter than announced", len5, frame(DATA, END_STREAM, 1, "123"),
         TRV_ERROR, "123", "upstream prematurely closed stream"},
        {"trailer without end stream", status200,
         frame(HEADERS, END_HEADERS, 1, field("x", "y")), TRV_ERROR, "",
         "upstream sent trailer without end stream flag"},
        {"pseudo-header in trailers", status200,
         frame(HEADERS, END_HEADERS | END_STREAM, 1, "\x88"), TRV_ERROR, "",
         "upstream sent invalid trailer \":status: 200\""},
        {"frame after the end", status200,
         frame(DATA, END_STREAM, 1, "a") + frame(DATA, 0, 1, "b"), TRV_ERROR,
         "a", "upstream sent frame for closed stream 1"},
        {"trailers on stream 0 after the end", status200,
         frame(DATA, END_STREAM, 1, "a") +
             frame(HEADERS, END_HEADERS | END_STREAM, 0, field("x", "y")),
         TRV_ERROR, "a", "upstream sent frame for unknown stream 0"},
        {"one clean reset after the end", status200,
         frame(DATA, END_STREAM, 1, "a") +
             frame(RST, 0, 1, std::string(4, '\0')),
         TRV_OK, "a", nullptr},
        {"reset before the end", status200,
         frame(DATA, 0, 1, "a") +
             frame(RST, 0, 1, std::string("\0\0\0\x08", 4)),
         TRV_ERROR, "a", "upstream rejected request with error 8"},
        {"goaway mid-stream", status200,
         frame(DATA, 0, 1, "a") +
             frame(GOAWAY, 0, 0, std::string("\0\0\0\0\0\0\0\x02", 8)),
         TRV_ERROR, "a", "upstream sent goaway with error 2"},
        {"empty padded data", status200, frame(DATA, 8, 1, ""), TRV_ERROR, "",
         "upstream sent too short http2 frame"},
        {"data for another stream", status200, frame(DATA, 0, 3, "x"),
         TRV_ERROR, "", "upstream sent data frame for unknown stream 3"},
    };

    for (auto &t : cases) {
        SCOPED_TRACE(t.what);
        TearDown();
        lines.clear();
        SetUp();

        ASSERT_EQ(header(frame(HEADERS, END_HEADERS, 1, t.header)), TRV_OK);
        // The hash of known headers is empty, so no handler has parsed the value. It has to be in
        // place before the body phase starts, which sets up the expected length.
        if (t.header == len5) {
            // what the framework's content-length handler makes of it
            u->headers_in.content_length_n = 5;
        }
        ASSERT_EQ(trv_http_grpc_start_body(ctx), TRV_OK);

        arrive(t.rest);
        u->buffer.last = u->buffer.start;
        trv_int_t rc = trv_http_grpc_relay(ctx, (ssize_t) t.rest.size());
        // Any result but TRV_ERROR counts as success here, so the table need not tell them apart.
        EXPECT_EQ(rc == TRV_ERROR ? TRV_ERROR : TRV_OK, t.rc);

        std::string body;
        // The chain holds the payloads in order of arrival without padding, so "abc" and "de" from
        // two frames read as "abcde".
        for (trv_chain_t *cl = u->out_bufs; cl; cl = cl->next) {
            body.append((char *) cl->buf->pos, cl->buf->last - cl->buf->pos);
        }
        EXPECT_EQ(body, t.body);
        if (t.logged) {
            EXPECT_EQ(logged(t.logged), 1);
        }
    }
}

TEST_F(Client, GoawayAtTheStreamLetsItFinishWithoutKeepalive)
{
    // The GOAWAY names stream 1 as the last one served, and that is the stream of this request, so
    // the response is still accepted. In the tables above it names 0, and the request fails.
    // Either way no new stream may follow on the connection, which rules out keepalive.
    ASSERT_EQ(header(frame(GOAWAY, 0, 0, std::string("\0\0\0\x01\0\0\0\0", 8)) +
                     frame(HEADERS, END_HEADERS | END_STREAM, 1, status200)),
              TRV_OK);
    EXPECT_TRUE(ctx->goaway);
    EXPECT_FALSE(u->keepalive);

    TearDown();
    SetUp();
    ASSERT_EQ(header(frame(HEADERS, END_HEADERS | END_STREAM, 1, status200)),
              TRV_OK);
    // The same response without the GOAWAY leaves the connection reusable, so the flag above was
    // cleared by that frame alone.
    EXPECT_TRUE(u->keepalive);
}

// the request header block: a HEADERS frame of up to 16384 bytes, the rest
// in CONTINUATION frames, END_HEADERS on the last
TEST_F(Client, HeaderBlockFraming)
{
    // the fixed part of the block: :method, :scheme, :path "/x", and the
    // :authority's representation byte and length octets
    for (size_t block : {size_t(16384), size_t(16385), size_t(40000)}) {
        // The sizes stand on both sides of the frame limit and well above it: 16384 fills one
        // frame, 16385 leaves a single byte for a second, and 40000 splits into 16384, 16384 and
        // 7232.
        SCOPED_TRACE(block);
        TearDown();
        SetUp();

        // no configured header list
        trv_array_t *codes = trv_array_create(pool, 1, sizeof(uintptr_t));
        *(uintptr_t *) trv_array_push(codes) = 0;

        trv_http_grpc_headers_t list{};
        // Lengths and values share the one array, whose single zero ends both at once, so no
        // header is added from the configuration.
        list.lengths = codes;
        list.values = codes;

        // :method, :scheme and :path "/x" take 6 bytes, :authority 1 and
        // the octets of its length
        size_t authority = block - 6 - 1 - 1;
        while (6 + 1 + 1 + 1 + (authority >= 127 + 128) +
                   (authority >= 127 + 16384) + authority >
               block) {
            authority--;
        }
        std::string host(authority, '{'); // longer in Huffman: sent raw

        trv_http_grpc_request_t req{};
        trv_str_set(&req.method, "GET");
        trv_str_set(&req.path, "/x");
        // Points into host without a copy, so host has to live until the request is built.
        req.authority.data = (u_char *) host.data();
        req.authority.len = host.size();
        req.headers = &list;

        ASSERT_EQ(trv_http_grpc_bind(ctx), TRV_OK);
        ASSERT_EQ(trv_http_grpc_build_request(ctx, &req), TRV_OK);

        trv_buf_t *b = u->request_bufs->buf;
        ASSERT_TRUE(b->last_buf); // no body: END_STREAM on HEADERS
        std::string out((char *) b->pos, b->last - b->pos);
        // The connection preface that HTTP/2 requires as the first 24 bytes from a client.
        ASSERT_EQ(out.substr(0, 24), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");

        // The header block starts at 64. The 40 bytes between it and the preface do not belong to
        // the block and are left out of the total.
        size_t at = 64, total = 0;
        std::vector<std::pair<int, size_t>> frames;
        while (at < out.size()) {
            // The length is three bytes, highest first. char may be signed, and without the casts
            // a byte from 0x80 up would turn negative and spoil the sum.
            size_t n = ((u_char) out[at] << 16) | ((u_char) out[at + 1] << 8) |
                       (u_char) out[at + 2];
            // Type and flags go into one number: HEADERS with both flags is 1 * 16 + 5 = 21,
            // CONTINUATION with END_HEADERS 9 * 16 + 4 = 148.
            frames.emplace_back(
                (u_char) out[at + 3] * 16 + (u_char) out[at + 4], n);
            total += n;
            at += 9 + n;
        }
        // The walk lands on the end only if the length fields are right; a wrong one would lead
        // past it or into the middle of a payload.
        ASSERT_EQ(at, out.size());
        EXPECT_EQ(total, block);

        // Division rounded up: 16384 gives 1, 16385 gives 2 and 40000 gives 3.
        size_t count = (block + 16383) / 16384;
        ASSERT_EQ(frames.size(), count);
        for (size_t i = 0; i < count; i++) {
            int type = i == 0 ? HEADERS : CONTINUATION;
            // END_STREAM goes on the first frame, as CONTINUATION has no such flag, and
            // END_HEADERS on the last. With a single frame both fall on HEADERS.
            int flags =
                (i == 0 ? END_STREAM : 0) | (i == count - 1 ? END_HEADERS : 0);
            EXPECT_EQ(frames[i].first, type * 16 + flags) << i;
            // Frames before the last must be full, and the last one takes the remainder.
            EXPECT_EQ(frames[i].second,
                      i == count - 1 ? block - 16384 * (count - 1) : 16384);
        }
    }
}

} // namespace
