// Subrequests, cleanups, and the postpone and copy filters, on requests of a
// real http block.

#include "location_fixture.h"

#include <fstream>

namespace {

using namespace loc_fixture;

// what reached the filter after the one under test, piece by piece
struct Captured {
    // One entry for each non-empty in-memory buffer, which lets a test check how the output was
    // cut up as well as its text. The requests vector grows in step, so equal indexes belong
    // together.
    std::vector<std::string> pieces;
    std::vector<trv_http_request_t *> requests;
    // While true, the filter marks buffers as used up. A filter in front that works with a fixed
    // set of buffers needs this before it can fill one again.
    bool consume = true;
};

// Lets the filter, a plain function, reach the running test's record; SetUp points it at the
// fixture's member and TearDown clears it.
Captured *g_captured;

trv_int_t
capture_filter(trv_http_request_t *r, trv_chain_t *in)
{
    for (; in; in = in->next) {
        trv_buf_t *b = in->buf;
        // Buffers that hold no bytes, such as one that only flags the end, leave no piece behind.
        if (trv_buf_in_memory(b) && b->last > b->pos) {
            g_captured->pieces.emplace_back((char *) b->pos, b->last - b->pos);
            g_captured->requests.push_back(r);
            if (g_captured->consume) {
                b->pos = b->last;
            }
        }
        // Checked apart from the memory part, because one buffer can describe both. The file range
        // is marked as used but its bytes are not recorded.
        if (b->in_file && g_captured->consume) {
            b->file_pos = b->file_last;
        }
    }
    return TRV_OK;
}

// Runs a single body filter module in front of a capturing one. The top filter pointer is global
// to the process, so it is saved in SetUp and put back in TearDown, or later tests would send
// their output into capture_filter.
class HttpRoad : public HttpLocationFixture {
  protected:
    void SetUp() override
    {
        HttpLocationFixture::SetUp();
        trv_time_init();
        g_captured = &captured_;
        saved_top_ = trv_http_top_body_filter;
    }

    void TearDown() override
    {
        trv_http_top_body_filter = saved_top_;
        g_captured = nullptr;
        HttpLocationFixture::TearDown();
    }

    // puts a filter module in front of the capturing filter
    void install(trv_module_t &module)
    {
        // Must come before postconfiguration, where a filter module keeps the current top as its
        // next filter and puts itself in front. In the reverse order the module would be cut out
        // of the chain.
        trv_http_top_body_filter = capture_filter;
        auto *ctx = (trv_http_module_t *) module.ctx;
        ASSERT_EQ(ctx->postconfiguration(nullptr), TRV_OK);
    }

    // One link over a pool buffer with a copy of the text. No end flag is set, so it counts as a
    // part of a body and not its end.
    trv_chain_t *chain(const std::string &text)
    {
        trv_buf_t *b = trv_create_temp_buf(pool_, text.size());
        memcpy(b->pos, text.data(), text.size());
        b->last = b->pos + text.size();
        trv_chain_t *cl = trv_alloc_chain_link(pool_);
        cl->buf = b;
        cl->next = NULL;
        return cl;
    }

    // Returns the new subrequest, or null when it was refused, since sr is then left as it was.
    // Tests that need the return code call trv_http_subrequest directly.
    trv_http_request_t *sub(trv_http_request_t *r, const std::string &uri,
                            trv_uint_t flags = 0)
    {
        trv_str_t u;
        set_str(&u, uri);
        trv_http_request_t *sr = nullptr;
        (void) trv_http_subrequest(r, &u, NULL, &sr, NULL, flags);
        return sr;
    }

    Captured captured_;
    trv_http_output_body_filter_pt saved_top_ = nullptr;
};

// Each subrequest is created under the one before, and the allowance drops by one per level until
// the deepest has 0 and can have no child.
TEST_F(HttpRoad, SubrequestsNestFiftyOneLevelsDeep)
{
    ASSERT_TRUE(load_locations("")) << logged_;

    trv_http_request_t *r = request("/");
    c_->data = r;

    trv_http_request_t *level = r;
    for (int i = 1; i <= TRV_HTTP_SUBREQUEST_LEVELS; i++) {
        trv_http_request_t *sr = sub(level, "/l" + std::to_string(i));
        ASSERT_NE(sr, nullptr) << i;
        // The first child has one less than the full allowance, and the child of the last round
        // has none.
        EXPECT_EQ(sr->subrequests, (unsigned) (TRV_HTTP_SUBREQUEST_LEVELS - i));
        EXPECT_EQ(sr->main, r);
        EXPECT_EQ(sr->parent, level);
        level = sr;
    }

    // References are counted on the main request and not on the direct parents: its own one plus
    // one per level.
    EXPECT_EQ(r->count, 1u + TRV_HTTP_SUBREQUEST_LEVELS);

    trv_str_t u;
    set_str(&u, "/too-deep");
    trv_http_request_t *none = nullptr;
    EXPECT_EQ(trv_http_subrequest(level, &u, NULL, &none, NULL, 0), TRV_ERROR);
    EXPECT_EQ(none, nullptr);
    EXPECT_NE(logged_.find("subrequests cycle while processing \"/too-deep\""),
              std::string::npos)
        << logged_;
}

TEST_F(HttpRoad, SubrequestRefusals)
{
    ASSERT_TRUE(load_locations("")) << logged_;

    trv_http_request_t *r = request("/");
    c_->data = r;

    trv_http_request_t *mem = sub(r, "/mem", TRV_HTTP_SUBREQUEST_IN_MEMORY);
    ASSERT_NE(mem, nullptr);
    EXPECT_TRUE(mem->subrequest_in_memory);
    EXPECT_TRUE(mem->filter_need_in_memory);

    // The parent here collects its output in memory, and such a request may not start a further
    // subrequest.
    EXPECT_EQ(sub(mem, "/inner"), nullptr);
    EXPECT_NE(logged_.find("nested in-memory subrequest \"/inner\""),
              std::string::npos);

    // The two counts mark the edge: with 64535 references the main request takes no more
    // subrequests, with 64534 it still takes one.
    r->count = 64535;
    EXPECT_EQ(sub(r, "/many"), nullptr);
    EXPECT_NE(logged_.find("[crit]"), std::string::npos);
    EXPECT_NE(logged_.find("request reference counter overflow while "
                           "processing \"/many\""),
              std::string::npos);

    r->count = 64534;
    EXPECT_NE(sub(r, "/last"), nullptr);
}

TEST_F(HttpRoad, PlainAndClonedSubrequests)
{
    ASSERT_TRUE(load_locations("location /loc/ { }\n")) << logged_;

    trv_http_request_t *r = request("/loc/x");
    c_->data = r;
    r->method = TRV_HTTP_POST;
    set_str(&r->method_name, "POST");
    // Gives the parent a location configuration that differs from the server's, which the next
    // assertion confirms. Without that difference the loc_conf checks further down could not tell
    // a plain subrequest from a clone.
    ASSERT_EQ(trv_http_core_find_location(r), TRV_DECLINED);
    void **loc = r->loc_conf;
    ASSERT_NE(loc, server()->ctx->loc_conf);

    // A plain subrequest starts afresh: GET although the parent is a POST, the server's own
    // configuration, and trv_http_handler as its entry so that it gets its own lookup. Only the
    // variables are the parent's.
    trv_http_request_t *plain = sub(r, "/plain");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->method, (trv_uint_t) TRV_HTTP_GET);
    EXPECT_EQ(
        std::string((char *) plain->method_name.data, plain->method_name.len),
        "GET");
    EXPECT_EQ(plain->loc_conf, server()->ctx->loc_conf);
    EXPECT_EQ(plain->write_event_handler, trv_http_handler);
    EXPECT_EQ(plain->variables, r->variables);
    EXPECT_TRUE(plain->internal);
    EXPECT_EQ(plain->uri_changes, (unsigned) TRV_HTTP_URI_CHANGES);

    // A clone goes on from where the parent stands: it keeps the method and the location found,
    // and its entry is trv_http_core_run_phases, which continues the walk instead of starting it.
    trv_http_request_t *clone = sub(r, "/clone", TRV_HTTP_SUBREQUEST_CLONE);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->method, (trv_uint_t) TRV_HTTP_POST);
    EXPECT_EQ(clone->loc_conf, loc);
    EXPECT_EQ(clone->write_event_handler, trv_http_core_run_phases);
    EXPECT_TRUE(clone->realloc_captures);
    EXPECT_TRUE(r->realloc_captures);

    // the first subrequest of the active parent becomes active; later ones
    // wait behind it in document order
    EXPECT_EQ(c_->data, plain);
    ASSERT_NE(r->postponed, nullptr);
    EXPECT_EQ(r->postponed->request, plain);
    ASSERT_NE(r->postponed->next, nullptr);
    EXPECT_EQ(r->postponed->next->request, clone);

    trv_http_request_t *bg = sub(r, "/bg", TRV_HTTP_SUBREQUEST_BACKGROUND);
    ASSERT_NE(bg, nullptr);
    // The list still ends after the clone: a background subrequest adds no output to the document,
    // so it takes no place in the order.
    EXPECT_EQ(r->postponed->next->next, nullptr);
}

TEST_F(HttpRoad, CleanupsRunNewestFirstFromTheMainRequest)
{
    ASSERT_TRUE(load_locations("")) << logged_;

    trv_http_request_t *r = request("/");
    c_->data = r;
    trv_http_request_t *sr = sub(r, "/s", TRV_HTTP_SUBREQUEST_BACKGROUND);
    ASSERT_NE(sr, nullptr);

    // A size of 0 yields an entry without data, while 16 below yields one with a block of its own.
    // The handler stays null until the caller sets it.
    trv_http_cleanup_t *a = trv_http_cleanup_add(r, 0);
    trv_http_cleanup_t *b = trv_http_cleanup_add(sr, 16);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->data, nullptr);
    EXPECT_NE(b->data, nullptr);
    EXPECT_EQ(b->handler, nullptr);
    // The entry added through the subrequest landed on the main request's list, at its head. Since
    // the list is run from the head, b comes before a, and the subrequest's own list stays empty.
    EXPECT_EQ(r->cleanup, b);
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(sr->cleanup, nullptr);
}

// c_->data names the request whose turn it is. Output of that request passes the filter at once,
// and output of another is held in its postponed list until its turn comes.
TEST_F(HttpRoad, PostponeKeepsDocumentOrder)
{
    ASSERT_TRUE(load_locations("")) << logged_;
    install(trv_http_postpone_filter_module);

    trv_http_request_t *r = request("/");
    c_->data = r;

    // A passes at once; then S starts and B waits behind it
    ASSERT_EQ(trv_http_postpone_filter(r, chain("A")), TRV_OK);

    trv_http_request_t *s = sub(r, "/s");
    ASSERT_NE(s, nullptr);
    // The parent was active and had nothing waiting, so the new subrequest takes over the turn.
    ASSERT_EQ(c_->data, s);

    // Not active any more, so B is stored behind the entry of s in the parent's list, while s1 and
    // s2 pass straight through.
    ASSERT_EQ(trv_http_postpone_filter(r, chain("B")), TRV_OK);
    ASSERT_EQ(trv_http_postpone_filter(s, chain("s1")), TRV_OK);
    ASSERT_EQ(trv_http_postpone_filter(s, chain("s2")), TRV_OK);

    // S is finished: finalization unlinks it and makes the parent active
    ASSERT_EQ(r->postponed->request, s);
    // Steps over the entry of s, which leaves the held B at the head of the list. The turn must be
    // handed back as well before the flush, or the filter would still regard the parent as
    // waiting.
    r->postponed = r->postponed->next;
    c_->data = r;

    // A null chain brings no new output; it makes the filter send what the request has stored.
    ASSERT_EQ(trv_http_postpone_filter(r, NULL), TRV_OK);

    EXPECT_EQ(captured_.pieces,
              (std::vector<std::string>{"A", "s1", "s2", "B"}));
    for (trv_http_request_t *seen : captured_.requests) {
        EXPECT_EQ(seen, r); // the next filters see the main request
    }
    EXPECT_EQ(r->postponed, nullptr);
}

// Each request holds output in its own list. "after" is produced first but waits in the main
// request behind outer, and "o2" waits in outer behind inner, so the result is o1, i, o2, after.
TEST_F(HttpRoad, PostponeNestedSubrequestsTakeTheirPlace)
{
    ASSERT_TRUE(load_locations("")) << logged_;
    install(trv_http_postpone_filter_module);

    trv_http_request_t *r = request("/");
    c_->data = r;

    trv_http_request_t *outer = sub(r, "/outer");
    ASSERT_EQ(trv_http_postpone_filter(r, chain("after")), TRV_OK);
    ASSERT_EQ(trv_http_postpone_filter(outer, chain("o1")), TRV_OK);
    trv_http_request_t *inner = sub(outer, "/inner");
    // The turn passes down a level, because outer was active when it started inner.
    ASSERT_EQ(c_->data, inner);
    ASSERT_EQ(trv_http_postpone_filter(outer, chain("o2")), TRV_OK);
    ASSERT_EQ(trv_http_postpone_filter(inner, chain("i")), TRV_OK);

    // inner done: outer active again and flushes what it held
    outer->postponed = outer->postponed->next;
    c_->data = outer;
    // Only outer's list is emptied here. "after" belongs to the main request and has to wait for
    // the second flush.
    ASSERT_EQ(trv_http_postpone_filter(outer, NULL), TRV_OK);

    // outer done: the main request flushes the rest
    r->postponed = r->postponed->next;
    c_->data = r;
    ASSERT_EQ(trv_http_postpone_filter(r, NULL), TRV_OK);

    EXPECT_EQ(captured_.pieces,
              (std::vector<std::string>{"o1", "i", "o2", "after"}));
}

TEST_F(HttpRoad, InMemorySubrequestCollectsItsBody)
{
    ASSERT_TRUE(load_locations("subrequest_output_buffer_size 4k;\n"))
        << logged_;
    install(trv_http_postpone_filter_module);

    trv_http_request_t *r = request("/");
    c_->data = r;

    trv_http_request_t *ok = sub(r, "/ok", TRV_HTTP_SUBREQUEST_IN_MEMORY);
    // The subrequest's output is gathered in one buffer at ok->out instead of going on to the next
    // filter: 6 bytes and then 5, joined as "hello world".
    ASSERT_EQ(trv_http_postpone_filter(ok, chain("hello ")), TRV_OK);
    ASSERT_EQ(trv_http_postpone_filter(ok, chain("world")), TRV_OK);
    ASSERT_NE(ok->out, nullptr);
    EXPECT_EQ(std::string((char *) ok->out->buf->pos,
                          ok->out->buf->last - ok->out->buf->pos),
              "hello world");
    EXPECT_TRUE(ok->out->buf->last_buf);
    EXPECT_TRUE(captured_.pieces.empty());

    // a known length above the setting is refused before any copying
    trv_http_request_t *big = sub(r, "/big", TRV_HTTP_SUBREQUEST_IN_MEMORY);
    // The limit is 4k, that is 4096 bytes, so an announced length of 5000 is refused although the
    // chain passed in holds a single byte.
    big->headers_out.content_length_n = 5000;
    EXPECT_EQ(trv_http_postpone_filter(big, chain("x")), TRV_ERROR);
    EXPECT_NE(logged_.find("too big subrequest response: 5000"),
              std::string::npos)
        << logged_;

    // without a length the buffer fills up and the overflow is refused
    logged_.clear();
    trv_http_request_t *open = sub(r, "/open", TRV_HTTP_SUBREQUEST_IN_MEMORY);
    // 4000 bytes fit and leave 96 free of the 4096, so the next 1000 are too many.
    EXPECT_EQ(trv_http_postpone_filter(open, chain(std::string(4000, 'a'))),
              TRV_OK);
    EXPECT_EQ(trv_http_postpone_filter(open, chain(std::string(1000, 'b'))),
              TRV_ERROR);
    size_t at = logged_.find("too big subrequest response");
    ASSERT_NE(at, std::string::npos) << logged_;
    // Looks at the character right after the phrase; sizeof counts the closing null, hence the
    // minus one. The refusal by known length goes on with a colon and the number, this one does
    // not, so the check proves that the overflow was found while copying. The log was emptied
    // above so that the earlier message cannot match.
    EXPECT_NE(logged_[at + sizeof("too big subrequest response") - 1], ':');
}

TEST_F(HttpRoad, CopyFilterReadsFilesInOutputBufferPieces)
{
    ASSERT_TRUE(load_locations("output_buffers 1 4k;\n")) << logged_;
    install(trv_http_copy_filter_module);

    std::string name = dir_ + "/body";
    std::string body;
    // The letters repeat every 26 bytes and 4096 is no multiple of 26, so the second piece starts
    // with 'o' and not 'a'. A piece that was repeated or out of place would spoil the comparison
    // with the whole body.
    for (int i = 0; i < 10 * 1024; i++) {
        body += (char) ('a' + i % 26);
    }
    // The stream is a temporary, destroyed at the end of the statement. That flushes and closes
    // the file, so the open below sees all of its bytes.
    std::ofstream(name, std::ios::binary) << body;

    auto *file = trv_pcalloc_type<trv_file_t>(pool_);
    set_str(&file->name, name);
    file->fd =
        trv_open_file(file->name.data, TRV_FILE_RDONLY, TRV_FILE_OPEN, 0);
    ASSERT_NE(file->fd, TRV_INVALID_FILE);
    file->log = &log_;

    trv_http_request_t *r = request("/");
    c_->data = r;
    // Tells the copy filter that a later filter wants the bytes in memory, so it has to read the
    // file rather than pass the file buffer on.
    r->filter_need_in_memory = 1;

    trv_buf_t *b = trv_calloc_buf(pool_);
    b->in_file = 1;
    b->file = file;
    // The range runs from 0 up to, but not including, 10240, the size of the body.
    b->file_pos = 0;
    b->file_last = (trv_off_t) body.size();
    b->last_buf = 1;
    trv_chain_t *cl = trv_alloc_chain_link(pool_);
    cl->buf = b;
    cl->next = NULL;

    trv_int_t rc = trv_http_copy_filter(r, cl);

    // the one working buffer is reused as the next filter consumes it
    for (int i = 0; i < 8 && rc == TRV_AGAIN; i++) {
        // TRV_AGAIN means that part of the file is still to be read, and a call with a null chain
        // goes on with it. The bound of 8 keeps a filter that makes no progress from hanging the
        // test.
        rc = trv_http_copy_filter(r, NULL);
    }

    EXPECT_EQ(rc, TRV_OK);
    // 10240 bytes through one 4096-byte buffer make pieces of 4096, 4096 and 2048.
    EXPECT_EQ(captured_.pieces.size(), 3u);
    std::string joined;
    for (auto &p : captured_.pieces) {
        EXPECT_LE(p.size(), 4096u);
        joined += p;
    }
    EXPECT_EQ(joined, body);
    EXPECT_TRUE(r->request_output);
    // The bit is set while the copy filter holds unsent data, so it must be clear once the whole
    // file has passed.
    EXPECT_EQ(r->buffered & TRV_HTTP_COPY_BUFFERED, 0u);

    trv_close_file(file->fd);
}

} // namespace

namespace {

// a main request that writes A, starts a subrequest, writes B; the
// subrequest writes S and finishes only after B was produced
std::string g_wire;
// Filled in by document_content when it starts the subrequest, so that the test can tell that this
// really happened.
trv_http_request_t *g_sub;

// Acts as the socket: it appends the in-memory bytes to g_wire, marks each buffer as sent by
// moving pos, and returns NULL for nothing left over.
trv_chain_t *
wire_send_chain(trv_connection_t *, trv_chain_t *in, trv_off_t)
{
    for (; in; in = in->next) {
        trv_buf_t *b = in->buf;
        if (trv_buf_in_memory(b)) {
            g_wire.append((char *) b->pos, b->last - b->pos);
            b->pos = b->last;
        }
    }
    return NULL;
}

// A counterpart of the fixture's chain() for code that runs in a phase handler, where only the
// request's pool is at hand.
trv_chain_t *
text_chain(trv_pool_t *pool, const char *text)
{
    size_t len = strlen(text);
    trv_buf_t *b = trv_create_temp_buf(pool, len);
    memcpy(b->pos, text, len);
    b->last = b->pos + len;
    trv_chain_t *cl = trv_alloc_chain_link(pool);
    cl->buf = b;
    cl->next = NULL;
    return cl;
}

// what the writer does when the request's turn comes again
void
flush_handler(trv_http_request_t *r)
{
    (void) trv_http_output_filter(r, NULL);
}

// Runs for the main request and again for the subrequest, which passes through the same content
// phase; comparing r with r->main picks the branch.
trv_int_t
document_content(trv_http_request_t *r)
{
    if (r == r->main) {
        r->headers_out.status = TRV_HTTP_OK;
        EXPECT_EQ(trv_http_send_header(r), TRV_OK);
        EXPECT_EQ(trv_http_output_filter(r, text_chain(r->pool, "A")), TRV_OK);

        trv_str_t uri;
        trv_str_set(&uri, "/sub");
        EXPECT_EQ(trv_http_subrequest(r, &uri, NULL, &g_sub, NULL, 0), TRV_OK);

        // The subrequest now has the turn, so B and the end marker sent after it are held back in
        // the main request until the subrequest is done.
        EXPECT_EQ(trv_http_output_filter(r, text_chain(r->pool, "B")), TRV_OK);
        EXPECT_EQ(trv_http_send_special(r, TRV_HTTP_LAST), TRV_OK);

        // When the subrequest ends, the main request is run again through this handler. It has to
        // send the held output and must not walk the phases a second time, which would produce the
        // document again.
        r->write_event_handler = flush_handler;
        return TRV_DONE;
    }

    // The calls are the same as for the main request, but no second response header reaches the
    // wire, and the end marker closes only this part, as B still has to follow. Returning TRV_OK
    // finishes the subrequest and gives the turn back to its parent.
    EXPECT_EQ(trv_http_send_header(r), TRV_OK);
    EXPECT_EQ(trv_http_output_filter(r, text_chain(r->pool, "S")), TRV_OK);
    EXPECT_EQ(trv_http_send_special(r, TRV_HTTP_LAST), TRV_OK);
    return TRV_OK;
}

TEST_F(HttpRoad, SubrequestOutputTakesItsPlaceOnTheWire)
{
    g_register = {{TRV_HTTP_CONTENT_PHASE, document_content}};
    ASSERT_TRUE(load_locations("")) << logged_;

    trv_http_log_ctx_t lctx{};
    lctx.connection = c_;
    // Points the log at a context on this test's stack, which is why the pointer is set back to
    // NULL at the end.
    log_.data = &lctx;
    c_->read = trv_pcalloc_type<trv_event_t>(pool_);
    c_->write = trv_pcalloc_type<trv_event_t>(pool_);
    c_->send_chain = wire_send_chain;
    g_wire.clear();
    g_sub = nullptr;

    trv_http_request_t *r = request("/main");
    // The content handler's TRV_DONE gives up one reference; the other keeps the request readable
    // for the checks below.
    r->count = 2;
    // HTTP/1.0 has no chunked encoding, so a body without a known length goes out as plain bytes
    // and can be compared with "ASB" directly.
    r->http_version = TRV_HTTP_VERSION_10;
    c_->data = r;

    trv_http_handler(r);

    // the subrequest runs from the posted queue, after B was produced
    ASSERT_NE(g_sub, nullptr);
    EXPECT_EQ(g_wire.find("\r\n\r\nA"), std::string::npos) << g_wire;

    // Runs the subrequest and then the main request, which is queued when the subrequest finishes,
    // so both S and the held B are out when the call returns.
    trv_http_run_posted_requests(c_);

    size_t body = g_wire.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << g_wire;
    EXPECT_EQ(g_wire.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << g_wire;
    // Skips the four bytes of the blank line that ends the header, leaving just the body.
    EXPECT_EQ(g_wire.substr(body + 4), "ASB");
    EXPECT_EQ(c_->data, r);
    EXPECT_EQ(r->postponed, nullptr);
    // From 2 the subrequest added one reference and gave it back when it ended, and the main
    // request's TRV_DONE released one, which leaves 1.
    EXPECT_EQ(r->count, 1u);
    log_.data = NULL;
}

} // namespace
