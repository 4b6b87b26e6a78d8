// Request bodies that arrived with the header: the length and chunked
// filters, the save filter in memory and in a temporary file, 100-continue,
// discarding with a pipelined request behind, and the variables that show
// a body, cookies, arguments, credentials and the root.

#include "script_fixture.h"

#include <filesystem>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

// Drives request body reading and discarding on hand-built requests, with no socket or event loop
// behind them. The first fixture puts the bytes after a header into a string, points the request's
// header buffer at it and makes the save filter the head of the body filter chain, so a whole body
// can finish within one call. The derived fixture adds a scripted receive function and timers, and
// its tests feed further pieces by calling the request's read handler directly. The send, receive
// and completion callbacks get no fixture pointer, so they work through file-level variables that
// SetUp must reset before a test starts. Tests then compare the saved buffers or file, the
// reference count, the log lines and what is left in the header buffer.
struct Sent {
    std::string bytes;
    // The limit holds for each send call, not for the total, so a test that sends several times
    // gets up to this many bytes from each one.
    ssize_t limit = -1; // bytes a send accepts; -1 for all
};

// Points at a member of the running fixture, because a send callback has no argument to carry it.
// SetUp sets it before anything can be sent.
Sent *sent_to;

ssize_t
record_send(trv_connection_t *, u_char *buf, size_t size)
{
    // A limit below the size gives a short send: the 25-byte "100 Continue" reply with a limit of
    // 10 records "HTTP/1.1 1" and returns 10.
    size_t n =
        sent_to->limit < 0 ? size : std::min(size, (size_t) sent_to->limit);
    sent_to->bytes.append((char *) buf, n);
    return (ssize_t) n;
}

int post_calls;

// Only counts. It neither finalizes the request nor drops a reference, so a test can still see the
// reference the reader took.
void
count_post(trv_http_request_t *)
{
    post_calls++;
}

struct RequestBody : HttpScriptFixture {
    trv_http_core_srv_conf_t *cscf = nullptr;
    trv_http_core_loc_conf_t *clcf = nullptr;
    void **srv = nullptr;
    void **loc = nullptr;
    trv_event_t rev{}, wev{};
    trv_buf_t header_in{};
    // Owns the bytes header_in points into. Assigning to it can move them, so the pointers have to
    // be set again after each change.
    std::string raw;
    Sent sent;
    std::filesystem::path dir;
    // The filter head is a global that outlives a test, so the former value is kept here for
    // TearDown to put back.
    trv_http_request_body_filter_pt saved_top = nullptr;

    void SetUp() override
    {
        HttpScriptFixture::SetUp();

        cscf = trv_pcalloc_type<trv_http_core_srv_conf_t>(pool);
        cscf->large_client_header_buffers.num = 4;
        cscf->large_client_header_buffers.size = 8192;
        set_str(&cscf->server_name, "srv");
        clcf = trv_pcalloc_type<trv_http_core_loc_conf_t>(pool);
        // Large enough for the bodies that should stay in memory; tests that want a spill or a
        // tight buffer lower it before they read.
        clcf->client_body_buffer_size = 16384;
        clcf->client_body_timeout = 60000;

        // mkdtemp overwrites the X characters in place, so this has to be a writable array, and
        // the name is valid only after the call.
        char tmpl[] = "/tmp/trv_body_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        clcf->client_body_temp_path = trv_pcalloc_type<trv_path_t>(pool);
        set_str(&clcf->client_body_temp_path->name, dir.string());

        // The arrays end at the core module's own slot, the smallest size that can be indexed with
        // ctx_index. Code run by these tests must not look up the configuration of a module with a
        // higher index.
        size_t n = trv_http_core_module.ctx_index + 1;
        srv = (void **) trv_pcalloc(pool, n * sizeof(void *));
        loc = (void **) trv_pcalloc(pool, n * sizeof(void *));
        srv[trv_http_core_module.ctx_index] = cscf;
        loc[trv_http_core_module.ctx_index] = clcf;

        rev.data = c;
        wev.data = c;
        wev.write = 1;
        c->read = &rev;
        c->write = &wev;
        c->send = record_send;
        // These two are globals, so a value left by an earlier test would otherwise leak into this
        // one.
        sent_to = &sent;
        post_calls = 0;

        saved_top = trv_http_top_request_body_filter;
        // With the save filter as the head, what the length and chunked filters pass on reaches it
        // directly, and no other module's filter can change the result.
        trv_http_top_request_body_filter = trv_http_request_body_save_filter;
    }

    void TearDown() override
    {
        trv_http_top_request_body_filter = saved_top;
        HttpScriptFixture::TearDown();
        // The error_code overload reports a failed removal without throwing, so leftover files do
        // not turn a passing test into a failure.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // a request whose header buffer holds what came after the header
    trv_http_request_t *with_body(const std::string &after,
                                  const std::string &te_or_length)
    {
        // Every call points the one shared header_in at new bytes. A request made earlier in the
        // same test must not read its header buffer after this.
        trv_http_request_t *r = request();
        r->srv_conf = srv;
        r->loc_conf = loc;
        r->count = 1; // the reference the request's creation took
        // Copied before any pointer is taken, since the argument may be a temporary that is gone
        // when the caller goes on.
        raw = after;
        header_in.start = header_in.pos = (u_char *) raw.data();
        // last equals end, so the buffer has no free room. "helloGET /n" gives pos at 0 and both
        // last and end at 11. A test that needs room behind the data sets these pointers itself.
        header_in.last = header_in.end = (u_char *) raw.data() + raw.size();
        header_in.temporary = 1;
        r->header_in = &header_in;
        // The kind is "chunked", a decimal length, or empty for a request that announces no body.
        // Any other text makes std::stoll throw.
        if (te_or_length == "chunked") {
            r->headers_in.chunked = 1;
        } else if (!te_or_length.empty()) {
            r->headers_in.content_length_n = std::stoll(te_or_length);
        } else {
            r->headers_in.content_length_n = -1;
        }
        return r;
    }

    // Joins the bytes held in memory only. A buffer with pos equal to last adds nothing, and the
    // contents of a temporary file are not read here.
    static std::string body_text(trv_http_request_t *r)
    {
        std::string s;
        for (trv_chain_t *cl = r->request_body->bufs; cl; cl = cl->next) {
            if (cl->buf->pos != cl->buf->last) {
                s.append((char *) cl->buf->pos, cl->buf->last - cl->buf->pos);
            }
        }
        return s;
    }

    // Counts buffers that hold bytes, so one that merely marks the end is left out. Two chunks of
    // 200 bytes give 2, while ten one-byte chunks merged in place give 1.
    static size_t memory_bufs(trv_http_request_t *r)
    {
        size_t n = 0;
        for (trv_chain_t *cl = r->request_body->bufs; cl; cl = cl->next) {
            n += cl->buf->last != cl->buf->pos;
        }
        return n;
    }

    // Shows where the reader stopped. With "0123456789GET /n" and a length of 10, pos has moved by
    // 10 and the 6 bytes of the next request remain.
    static std::string rest_of_header(trv_http_request_t *r)
    {
        return std::string((char *) r->header_in->pos,
                           r->header_in->last - r->header_in->pos);
    }

    std::string file_text(const trv_str_t &name)
    {
        std::string s;
        // The name is copied by its length, so this does not depend on a NUL after it.
        FILE *f =
            fopen(std::string((char *) name.data, name.len).c_str(), "rb");
        if (f == nullptr) {
            // A marker rather than an empty string, so that a file that was never created differs
            // from one that exists and is empty.
            return "<missing>";
        }
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
            s.append(buf, n);
        }
        fclose(f);
        return s;
    }
};

TEST_F(RequestBody, WholeBodyWithTheHeaderCompletesAtOnce)
{
    // Chunk sizes are hexadecimal: c8 announces 200 bytes. The text after the final chunk belongs
    // to the next request and must stay untouched.
    struct Case {
        const char *name;
        std::string after;
        std::string kind;
        std::string body;   // what the save filter holds
        size_t buffers;     // memory buffers it holds
        std::string behind; // what stays for the next request
    } cases[] = {
        {"length", "0123456789GET /n", "10", "0123456789", 1, "GET /n"},
        {"empty length", "GET /n", "0", "", 0, "GET /n"},
        // small chunks join the first one in place
        {"ten small chunks",
         "1\r\na\r\n1\r\nb\r\n1\r\nc\r\n1\r\nd\r\n1\r\ne\r\n"
         "1\r\nf\r\n1\r\ng\r\n1\r\nh\r\n1\r\ni\r\n1\r\nj\r\n0\r\n\r\nGET /n",
         "chunked", "abcdefghij", 1, "GET /n"},
        {"large chunks",
         "c8\r\n" + std::string(200, 'x') + "\r\nc8\r\n" +
             std::string(200, 'y') + "\r\n0\r\n\r\n",
         "chunked", std::string(200, 'x') + std::string(200, 'y'), 2, ""},
        {"extension and trailer", "3;a=b\r\nabc\r\n0\r\nT: 1\r\n\r\nGET /n",
         "chunked", "abc", 1, "GET /n"},
    };

    for (const Case &k : cases) {
        post_calls = 0;
        trv_http_request_t *r = with_body(k.after, k.kind);
        // An arbitrary starting value standing for the header's own length, to show that the
        // reader adds to it and does not overwrite it.
        r->request_length = 100;

        EXPECT_EQ(trv_http_read_client_request_body(r, count_post), TRV_OK)
            << k.name;
        EXPECT_EQ(post_calls, 1) << k.name;
        // the reader's own reference: the caller finalizes it away
        EXPECT_EQ(r->count, 2u) << k.name;
        ASSERT_NE(r->request_body, nullptr) << k.name;
        EXPECT_TRUE(r->request_body->last_saved) << k.name;
        EXPECT_EQ(r->request_body->rest, 0) << k.name;
        EXPECT_EQ(body_text(r), k.body) << k.name;
        EXPECT_EQ(memory_bufs(r), k.buffers) << k.name;
        EXPECT_EQ(rest_of_header(r), k.behind) << k.name;
        // Only the bytes taken for the body count, chunk framing included. The "length" case has
        // 16 bytes after the header and leaves 6, so 100 becomes 110.
        EXPECT_EQ(r->request_length,
                  (trv_off_t) (100 + k.after.size() - k.behind.size()))
            << k.name;
        // A chunked request has no announced length, so the reader fills it in with the data
        // alone: 200 + 200 = 400 for the large chunks.
        if (k.kind == "chunked") {
            EXPECT_EQ(r->headers_in.content_length_n, (trv_off_t) k.body.size())
                << k.name;
        }
        EXPECT_EQ(r->request_body->temp_file, nullptr) << k.name;
    }
    // None of these requests has an Expect header, so nothing may have been sent to the client.
    EXPECT_EQ(sent.bytes, "");
}

TEST_F(RequestBody, NoBodyAndSecondCalls)
{
    // With no announced body the following bytes are another request, and neither call may consume
    // them.
    trv_http_request_t *r = with_body("GET /n", "");
    EXPECT_EQ(trv_http_read_client_request_body(r, count_post), TRV_OK);
    EXPECT_EQ(post_calls, 1);
    EXPECT_EQ(r->request_body->bufs, nullptr);

    // a second reader gets what the first one read, at once
    EXPECT_EQ(trv_http_read_client_request_body(r, count_post), TRV_OK);
    EXPECT_EQ(post_calls, 2);
    // Each call takes a reference of its own, even when there is nothing to read: 1 from creation,
    // then 2, then 3.
    EXPECT_EQ(r->count, 3u);
    EXPECT_EQ(rest_of_header(r), "GET /n");
}

TEST_F(RequestBody, ChunkedErrorsAndSizeLimit)
{
    // A limit of 0 means no limit here. The "huge size" case has more hex digits than 64 bits can
    // hold, and in "no CRLF after data" the fourth byte, d, stands where the CR belongs.
    struct Case {
        const char *name;
        std::string after;
        off_t limit;
        trv_int_t status;
        const char *line;
    } cases[] = {
        {"bad size", "zz\r\n", 0, TRV_HTTP_BAD_REQUEST,
         "client sent invalid chunked body"},
        {"no CRLF after data", "3\r\nabcd\r\n", 0, TRV_HTTP_BAD_REQUEST,
         "client sent invalid chunked body"},
        {"huge size", "fffffffffffffffffff\r\n", 0, TRV_HTTP_BAD_REQUEST,
         "client sent invalid chunked body"},
        {"second chunk too large", "3\r\nabc\r\n5\r\n", 7,
         TRV_HTTP_REQUEST_ENTITY_TOO_LARGE,
         "client intended to send too large chunked body: 3+5 bytes"},
        {"first chunk announced too large", "400\r\n", 1000,
         TRV_HTTP_REQUEST_ENTITY_TOO_LARGE,
         "client intended to send too large chunked body: 0+1024 bytes"},
    };

    for (const Case &k : cases) {
        // Cleared for each case, so that a count of 1 further down belongs to this request alone.
        lines.clear();
        clcf->client_max_body_size = k.limit;
        trv_http_request_t *r = with_body(k.after, "chunked");

        EXPECT_EQ(trv_http_read_client_request_body(r, count_post), k.status)
            << k.name;
        EXPECT_EQ(post_calls, 0) << k.name;
        // the reference taken for the reader is dropped with the status
        EXPECT_EQ(r->count, 1u) << k.name;
        EXPECT_EQ(logged(k.line), 1) << k.name;
        // Only the size refusal turns lingering close on; a malformed body leaves it off.
        EXPECT_EQ(r->lingering_close,
                  k.status == TRV_HTTP_REQUEST_ENTITY_TOO_LARGE)
            << k.name;
    }

    // exactly at the limit is fine
    clcf->client_max_body_size = 8;
    // The size check is strict: 3 + 5 = 8 passes with a limit of 8, while the same chunks were
    // refused with 7. Likewise 400 is hexadecimal for 1024, which exceeded 1000 before any data
    // was read.
    trv_http_request_t *r =
        with_body("3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n", "chunked");
    EXPECT_EQ(trv_http_read_client_request_body(r, count_post), TRV_OK);
    EXPECT_EQ(body_text(r), "abcdefgh");
}

TEST_F(RequestBody, ExpectContinue)
{
    // The value is compared without regard to case but as a whole, so "100-continue2" gets no
    // reply, and neither does a 1.0 client. A reply that is only partly sent fails the request.
    struct Case {
        const char *name;
        trv_uint_t version;
        const char *expect;
        ssize_t limit;
        trv_int_t rc;
        const char *sent;
    } cases[] = {
        {"1.1", TRV_HTTP_VERSION_11, "100-continue", -1, TRV_OK,
         "HTTP/1.1 100 Continue\r\n\r\n"},
        {"any case", TRV_HTTP_VERSION_11, "100-CONTINUE", -1, TRV_OK,
         "HTTP/1.1 100 Continue\r\n\r\n"},
        {"1.0", TRV_HTTP_VERSION_10, "100-continue", -1, TRV_OK, ""},
        {"other value", TRV_HTTP_VERSION_11, "100-continue2", -1, TRV_OK, ""},
        {"short send", TRV_HTTP_VERSION_11, "100-continue", 10,
         TRV_HTTP_INTERNAL_SERVER_ERROR, "HTTP/1.1 1"},
    };

    for (const Case &k : cases) {
        sent.bytes.clear();
        sent.limit = k.limit;
        // The connection is shared by all the cases, so an error flag or send limit from one would
        // carry over into the next.
        c->error = 0;
        trv_http_request_t *r = with_body("abc", "3");
        r->http_version = k.version;
        r->headers_in.expect =
            add_header(&r->headers_in.headers, "Expect", k.expect);

        EXPECT_EQ(trv_http_read_client_request_body(r, count_post), k.rc)
            << k.name;
        EXPECT_EQ(sent.bytes, k.sent) << k.name;
        EXPECT_EQ(c->error, (unsigned) (k.rc != TRV_OK)) << k.name;

        // answered once per request
        if (k.rc == TRV_OK) {
            sent.bytes.clear();
            // Makes the request look as if no body had been read and none were left, so that it is
            // the discard call's own 100-continue step that must stay silent.
            r->request_body = NULL;
            r->headers_in.content_length_n = 0;
            EXPECT_EQ(trv_http_discard_request_body(r), TRV_OK) << k.name;
            EXPECT_EQ(sent.bytes, "") << k.name;
        }
    }
}

TEST_F(RequestBody, InFileOnly)
{
    struct Case {
        const char *name;
        std::string after;
        std::string kind;
        std::string body;
    } cases[] = {
        {"length", "hello", "5", "hello"},
        {"chunked", "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n", "chunked", "hello"},
        // even an empty body gets its (empty) file
        {"empty", "", "0", ""},
    };

    // The variables have to be indexed before bind() is called; the loop then reads them by these
    // numbers.
    int irb = index("request_body");
    int irbf = index("request_body_file");
    ASSERT_TRUE(bind());

    for (const Case &k : cases) {
        trv_http_request_t *r = with_body(k.after, k.kind);
        // Set by hand on each request. They force a file even for a 5-byte body that would fit in
        // memory.
        r->request_body_in_file_only = 1;
        r->request_body_in_persistent_file = 1;
        r->request_body_file_log_level = TRV_LOG_NOTICE;

        EXPECT_EQ(trv_http_read_client_request_body(r, count_post), TRV_OK)
            << k.name;
        trv_http_request_body_t *rb = r->request_body;
        ASSERT_NE(rb->temp_file, nullptr) << k.name;
        EXPECT_EQ(file_text(rb->temp_file->file.name), k.body) << k.name;

        if (k.body.empty()) {
            // For an empty body only the file exists; the chain need not hold a buffer, so it is
            // not dereferenced here.
            EXPECT_EQ(memory_bufs(r), 0u) << k.name;
        } else {
            ASSERT_NE(rb->bufs, nullptr);
            // The separate chunks end up as one buffer that describes the file. For "he" and "llo"
            // its end offset is 5.
            EXPECT_EQ(rb->bufs->next, nullptr) << k.name;
            EXPECT_TRUE(rb->bufs->buf->in_file) << k.name;
            EXPECT_EQ(rb->bufs->buf->file_last, (off_t) k.body.size());
        }

        // A body held in a file has no text for request_body, only a name in request_body_file.
        // The reverse holds for a body in memory.
        EXPECT_TRUE(trv_http_get_flushed_variable(r, irb)->not_found);
        EXPECT_EQ(text(trv_http_get_flushed_variable(r, irbf)),
                  text(rb->temp_file->file.name))
            << k.name;
    }
    // The lines are not cleared between cases, so the three requests add up to three entries, the
    // empty body included.
    EXPECT_EQ(logged("a client request body is buffered to a temporary file "),
              3);
}

TEST_F(RequestBody, DiscardWithPipelinedRequest)
{
    struct Case {
        const char *name;
        std::string after;
        std::string kind;
        trv_int_t rc;
        std::string behind;
    } cases[] = {
        {"length", "helloGET /n", "5", TRV_OK, "GET /n"},
        {"chunked", "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\nGET /n", "chunked", TRV_OK,
         "GET /n"},
        {"no body", "GET /n", "", TRV_OK, "GET /n"},
        // the connection is not kept after a 400: what is left stays
        {"invalid chunked", "x\r\n", "chunked", TRV_HTTP_BAD_REQUEST, "x\r\n"},
    };

    for (const Case &k : cases) {
        lines.clear();
        trv_http_request_t *r = with_body(k.after, k.kind);
        r->lingering_close = 1;

        EXPECT_EQ(trv_http_discard_request_body(r), k.rc) << k.name;
        EXPECT_EQ(rest_of_header(r), k.behind) << k.name;
        // The whole body was already in the header buffer, or the request failed, so nothing is
        // left to wait for and no extra reference is held. DiscardAsTheBodyArrives covers the
        // other outcome.
        EXPECT_FALSE(r->discard_body) << k.name;
        EXPECT_EQ(r->count, 1u) << k.name;
        // The request without a body is left out because its length starts at -1, not at a count
        // that is used up.
        if (k.rc == TRV_OK && !k.kind.empty()) {
            EXPECT_EQ(r->headers_in.content_length_n, 0) << k.name;
        }
        if (k.rc != TRV_OK) {
            EXPECT_EQ(logged("client sent invalid chunked body"), 1);
        }
        // a discarded body is no body for a later reader
        if (k.kind == "chunked" && k.rc == TRV_OK) {
            EXPECT_EQ(trv_http_read_client_request_body(r, count_post), TRV_OK);
            EXPECT_EQ(r->request_body->bufs, nullptr);
        }
    }
}

TEST_F(RequestBody, SaveFilterRefusesASecondLastBuffer)
{
    trv_http_request_t *r = with_body("abc", "3");
    // This read completes the body and sets last_saved, the state in which another final buffer
    // has to be refused.
    ASSERT_EQ(trv_http_read_client_request_body(r, count_post), TRV_OK);

    // A buffer with no data, only the end mark. It can live on the stack because it is used for
    // this single call.
    trv_buf_t b{};
    b.last_buf = 1;
    trv_chain_t cl{&b, nullptr};
    EXPECT_EQ(trv_http_request_body_save_filter(r, &cl),
              TRV_HTTP_INTERNAL_SERVER_ERROR);
    EXPECT_EQ(logged("duplicate last buf in save filter"), 1);
}

TEST_F(RequestBody, BodyCookieArgumentUserAndRootVariables)
{
    int irb = index("request_body");
    int irbf = index("request_body_file");
    int icookie = index("cookie_b");
    int inocookie = index("cookie_z");
    int iarg = index("arg_c");
    int inoarg = index("arg_z");
    int iuser = index("remote_user");
    int iroot = index("document_root");
    int ireal = index("realpath_root");
    int ifile = index("request_filename");
    ASSERT_TRUE(bind());

    set_str(&clcf->root, "/srv/www");
    clcf->name = str("/");

    // a body of several buffers is joined
    trv_http_request_t *r =
        with_body("c8\r\n" + std::string(200, 'x') + "\r\n1\r\ny\r\n0\r\n\r\n",
                  "chunked");
    ASSERT_EQ(trv_http_read_client_request_body(r, count_post), TRV_OK);
    EXPECT_EQ(text(trv_http_get_flushed_variable(r, irb)),
              std::string(200, 'x') + "y");
    // The 201 bytes fit in the 16384-byte buffer, so no file was made and there is no name to
    // show.
    EXPECT_TRUE(trv_http_get_flushed_variable(r, irbf)->not_found);

    trv_table_elt_t *c1 =
        add_header(&r->headers_in.headers, "Cookie", "a=1; b=two");
    // Cookie lines are chained through next, so the lookup of cookie_z has to go through both
    // lines before it reports nothing.
    c1->next = add_header(&r->headers_in.headers, "Cookie", "c=3");
    r->headers_in.cookie = c1;
    // When an argument is repeated the first one wins, and its value is given as sent: c yields
    // "x%20y", neither unescaped nor replaced by 2.
    set_str(&r->args, "a=1&c=x%20y&c=2");
    r->headers_in.authorization = add_header(
        &r->headers_in.headers, "Authorization", "Basic dXNlcjpwYXNz");
    set_str(&r->uri, "/a/b.html");

    EXPECT_EQ(text(trv_http_get_flushed_variable(r, icookie)), "two");
    EXPECT_TRUE(trv_http_get_flushed_variable(r, inocookie)->not_found);
    EXPECT_EQ(text(trv_http_get_flushed_variable(r, iarg)), "x%20y");
    EXPECT_TRUE(trv_http_get_flushed_variable(r, inoarg)->not_found);
    // Only the user name is exposed, not the password that comes with it.
    EXPECT_EQ(text(trv_http_get_flushed_variable(r, iuser)), "user");
    EXPECT_EQ(text(trv_http_get_flushed_variable(r, iroot)), "/srv/www");
    EXPECT_EQ(text(trv_http_get_flushed_variable(r, ireal)), "/srv/www");
    // The name is the root followed directly by the URI: "/srv/www" and "/a/b.html".
    EXPECT_EQ(text(trv_http_get_flushed_variable(r, ifile)),
              "/srv/www/a/b.html");

    // no credentials, or broken ones: no user
    trv_http_request_t *r2 = with_body("", "");
    r2->headers_in.authorization =
        add_header(&r2->headers_in.headers, "Authorization", "Basic !!");
    EXPECT_TRUE(trv_http_get_flushed_variable(r2, iuser)->not_found);
    // A fresh request with neither credentials nor a body read, so request_body must cope with a
    // request that has no body structure filled by the reader.
    trv_http_request_t *r3 = with_body("", "");
    EXPECT_TRUE(trv_http_get_flushed_variable(r3, iuser)->not_found);
    EXPECT_TRUE(trv_http_get_flushed_variable(r3, irb)->not_found);
}

// bodies read from the connection in pieces: a scripted peer

std::vector<std::string> *wire;
// Once the pieces are used up, nonzero means the peer has closed and zero means it is merely
// silent.
trv_uint_t wire_closed;

// Hands out at most one piece per call and never joins two, so a test controls exactly where the
// stream is cut.
ssize_t
scripted_recv(trv_connection_t *c, u_char *buf, size_t size)
{
    if (wire->empty()) {
        // Clearing ready tells the reader to stop and wait for the next event. The return value
        // then separates end of stream, 0, from no data yet, TRV_AGAIN.
        c->read->ready = 0;
        if (wire_closed) {
            return 0;
        }
        return TRV_AGAIN;
    }

    std::string &next = wire->front();
    // A piece larger than the space offered is split: with 1000 bytes of room, a 1500-byte piece
    // gives 1000 now and keeps 500 at the front for the next call.
    size_t n = std::min(size, next.size());
    memcpy(buf, next.data(), n);
    next.erase(0, n);
    if (next.empty()) {
        wire->erase(wire->begin());
    }
    // an end of stream still to be read keeps the socket readable
    c->read->ready = !wire->empty() || wire_closed;
    return (ssize_t) n;
}

struct RequestBodyReads : RequestBody {
    std::vector<std::string> pieces;

    void SetUp() override
    {
        RequestBody::SetUp();
        // The reader arms a timer when it has to wait, so the timer storage must exist before the
        // first read.
        ASSERT_EQ(trv_event_timer_init(&log), TRV_OK);
        wire = &pieces;
        wire_closed = 0;
        c->recv = scripted_recv;
    }

    void TearDown() override
    {
        // The event is a member of the fixture while the timers are kept globally. A timer left
        // armed would point into a destroyed fixture.
        if (c->read->timer_set) {
            trv_event_del_timer(c->read);
        }
        RequestBody::TearDown();
    }

    // the peer sends one more piece; the read event fires
    void arrive(trv_http_request_t *r, const std::string &piece)
    {
        pieces.push_back(piece);
        c->read->ready = 1;
        // Calls whichever handler is installed at that moment, in place of the event loop. The
        // reader swaps it when the body is complete.
        r->read_event_handler(r);
    }
};

TEST_F(RequestBodyReads, LargeBodySpillsEachTimeTheBufferFills)
{
    clcf->client_body_buffer_size = 1000;
    std::string body;
    // Counting numbers make nearly every stretch of the body different, so lost, repeated or
    // swapped parts show up in the comparison. The loop can overshoot, hence the cut to exactly
    // 5500.
    for (int i = 0; body.size() < 5500; i++) {
        body += std::to_string(i) + ",";
    }
    body.resize(5500);

    trv_http_request_t *r = with_body(body.substr(0, 300), "5500");
    EXPECT_EQ(trv_http_read_client_request_body(r, count_post), TRV_AGAIN);
    EXPECT_EQ(r->read_event_handler, trv_http_read_client_request_body_handler);
    EXPECT_TRUE(c->read->timer_set);

    // uneven pieces, some larger than the buffer
    size_t at = 300;
    // The running totals are 1000, 2500, 3499, 3500 and 5500. The first fills the 1000-byte buffer
    // exactly, and the third stops one byte short of a round total before a single byte completes
    // it.
    for (size_t n : {700, 1500, 999, 1, 2000}) {
        ASSERT_EQ(post_calls, 0);
        arrive(r, body.substr(at, n));
        at += n;
    }

    ASSERT_EQ(at, body.size());
    EXPECT_EQ(post_calls, 1);
    EXPECT_FALSE(c->read->timer_set);
    EXPECT_EQ(r->read_event_handler, trv_http_block_reading);
    trv_http_request_body_t *rb = r->request_body;
    ASSERT_NE(rb->temp_file, nullptr);
    EXPECT_EQ(file_text(rb->temp_file->file.name), body);
    ASSERT_NE(rb->bufs, nullptr);
    // The tail goes to the file as well, so one file buffer covers all 5500 bytes and no part
    // remains in memory.
    EXPECT_EQ(rb->bufs->next, nullptr);
    EXPECT_TRUE(rb->bufs->buf->in_file);
    EXPECT_EQ(rb->bufs->buf->file_last, 5500);
    EXPECT_EQ(logged("a client request body is buffered to a temporary file"),
              0); // the level comes from the location, none here
}

TEST_F(RequestBodyReads, ChunkedBodyHandsBackThePipelinedRequest)
{
    clcf->client_body_buffer_size = 64;
    std::string next = "GET /next HTTP/1.1\r\n";

    // the header buffer has room behind the header for what follows
    trv_http_request_t *r = with_body("", "chunked");
    raw = "5\r\nhel";
    // Reserved before the pointers are taken, because growing the string can move its bytes. This
    // replaces the full buffer that with_body set up.
    raw.reserve(300);
    header_in.start = header_in.pos = (u_char *) raw.data();
    header_in.last = (u_char *) raw.data() + raw.size();
    header_in.end = header_in.start + raw.capacity();

    EXPECT_EQ(trv_http_read_client_request_body(r, count_post), TRV_AGAIN);
    // The cuts fall inside the framing. The header held 3 of the 5 bytes; this piece ends the
    // first chunk and brings the digit of the next size, whose CRLF and single space of data come
    // in the following piece.
    arrive(r, "lo\r\n1");
    arrive(r, "\r\n ");
    EXPECT_EQ(post_calls, 0);
    arrive(r, "\r\n0\r\n\r\n" + next);

    EXPECT_EQ(post_calls, 1);
    EXPECT_EQ(body_text(r), "hello ");
    EXPECT_EQ(r->headers_in.content_length_n, 6);
    // The last piece carried the next request too. Those 20 bytes were received along with the
    // body and must end up in the header buffer, where the next request is parsed.
    EXPECT_EQ(rest_of_header(r), next);
}

TEST_F(RequestBodyReads, ClientGoneOrBrokenMidBody)
{
    struct Case {
        const char *name;
        std::string kind;
        std::string later;
        trv_int_t rc;
        const char *line;
    } cases[] = {
        {"length", "10", "abc", TRV_HTTP_BAD_REQUEST,
         "client prematurely closed connection"},
        {"chunked", "chunked", "3\r\nabc", TRV_HTTP_BAD_REQUEST,
         "client prematurely closed connection"},
        {"chunked garbage", "chunked", "3\r\nabcXX", TRV_HTTP_BAD_REQUEST,
         "client sent invalid chunked body"},
    };

    for (const Case &k : cases) {
        lines.clear();
        c->error = 0;
        pieces = {k.later};
        wire_closed = 1;
        // Set by hand because no event fires here: the first call itself reads the piece, finds
        // the socket still readable and then meets the end of stream.
        c->read->ready = 1;
        trv_http_request_t *r = with_body("", k.kind);

        EXPECT_EQ(trv_http_read_client_request_body(r, count_post), k.rc)
            << k.name;
        // In the garbage case XX stands where the chunk's CRLF belongs, so the body is refused as
        // malformed before the closed connection is noticed.
        EXPECT_EQ(logged(k.line), 1) << k.name;
        EXPECT_EQ(post_calls, 0) << k.name;
        EXPECT_EQ(r->count, 1u) << k.name;
    }
}

TEST_F(RequestBodyReads, DiscardAsTheBodyArrives)
{
    trv_http_request_t *r = with_body("ab", "10");
    r->lingering_close = 1;

    EXPECT_EQ(trv_http_discard_request_body(r), TRV_OK);
    EXPECT_TRUE(r->discard_body);
    EXPECT_EQ(r->count, 2u); // the discard's own reference
    EXPECT_EQ(r->read_event_handler, trv_http_discarded_request_body_handler);
    // The 2 bytes that came with the header are already dropped, so 8 of 10 are still to be
    // skipped as they arrive.
    EXPECT_EQ(r->headers_in.content_length_n, 8);

    // a second call changes nothing
    EXPECT_EQ(trv_http_discard_request_body(r), TRV_OK); // once only
    EXPECT_EQ(r->count, 2u);
}

TEST_F(RequestBodyReads, UnbufferedBodyIsTakenInPieces)
{
    trv_http_request_t *r = with_body("", "10");
    r->request_body_no_buffering = 1;

    // the handler is called at once and takes the body as it comes
    EXPECT_EQ(trv_http_read_client_request_body(r, count_post), TRV_AGAIN);
    EXPECT_EQ(post_calls, 1);
    EXPECT_TRUE(r->reading_body);
    EXPECT_EQ(r->read_event_handler, trv_http_block_reading);

    // Plays the part of a handler: copies the text, marks each buffer as used by moving pos to
    // last, and detaches the chain so that the next read starts with an empty one.
    auto take = [&]() {
        std::string got = body_text(r);
        for (trv_chain_t *cl = r->request_body->bufs; cl; cl = cl->next) {
            EXPECT_TRUE(cl->buf->flush || cl->buf->last_buf);
            cl->buf->pos = cl->buf->last;
        }
        r->request_body->bufs = NULL;
        return got;
    };

    pieces = {"abcd"};
    c->read->ready = 1;
    // 4 of the 10 bytes have arrived, so the call asks to be repeated and the timer runs for the
    // missing 6, which the next piece supplies in full.
    EXPECT_EQ(trv_http_read_unbuffered_request_body(r), TRV_AGAIN);
    EXPECT_EQ(take(), "abcd");
    EXPECT_TRUE(c->read->timer_set);

    pieces = {"efghij"};
    c->read->ready = 1;
    EXPECT_EQ(trv_http_read_unbuffered_request_body(r), TRV_OK);
    EXPECT_TRUE(r->request_body->last_saved);
    EXPECT_EQ(take(), "efghij");
    EXPECT_FALSE(r->reading_body);
    EXPECT_FALSE(c->read->timer_set);
    // Completion is reported by the return value only; the handler is not called a second time
    // when the last bytes arrive.
    EXPECT_EQ(post_calls, 1);

    // a time-out while the handler waits
    trv_http_request_t *r2 = with_body("", "10");
    r2->request_body_no_buffering = 1;
    pieces.clear();
    EXPECT_EQ(trv_http_read_client_request_body(r2, count_post), TRV_AGAIN);
    // Stands in for the timer firing. The read must fail on this flag without waiting for data.
    c->read->timedout = 1;
    EXPECT_EQ(trv_http_read_unbuffered_request_body(r2),
              TRV_HTTP_REQUEST_TIME_OUT);
    EXPECT_TRUE(c->timedout);
    c->read->timedout = 0;
}

} // namespace
