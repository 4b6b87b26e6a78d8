// The phase engine's walk: checkers moving between handlers, the URI-change
// loop back to FIND_CONFIG, satisfy any, subrequests skipping access, and
// named-location and internal redirects restarting the walk.  Content
// handlers end with TRV_DONE so that only a reference is released.

#include "location_fixture.h"

namespace {

using namespace loc_fixture;

// The phase handlers are plain functions with no fixture pointer, so they and the tests share
// these globals. Each handler appends its own entry here, and the order of entries is the order in
// which the engine called them.
std::vector<std::string> g_trace;
// Compared by address, so that only this one request gets its URI changed by the rewrite handler;
// null switches the change off.
trv_http_request_t *g_rewrite_to = nullptr;
// The request's uri points straight into this string once the rewrite has happened, so it must
// stay unmodified until the walk is over.
std::string g_new_uri;
// Makes the change happen once. The loop back to the lookup calls the rewrite handler again for
// the same request, and without this flag it would raise uri_changed each time.
bool g_rewritten = false;
trv_int_t g_access_first = TRV_DECLINED;
trv_int_t g_access_second = TRV_DECLINED;
trv_int_t g_content = TRV_DONE;
// Raises uri_changed on each call while leaving the URI alone, which drives the engine into its
// limit on URI changes; g_rewrites counts how many calls it took.
bool g_rewrite_always = false;
int g_rewrites = 0;

// Names the location whose configuration the request carries at the moment of the call. A trace
// entry built with it therefore shows the result of the latest lookup, with "(server)" standing
// for a configuration that has no location name.
std::string
loc_name(trv_http_request_t *r)
{
    auto *clcf = (trv_http_core_loc_conf_t *)
                     r->loc_conf[trv_http_core_module.ctx_index];
    return clcf->name.data
               ? std::string((char *) clcf->name.data, clcf->name.len)
               : "(server)";
}

trv_int_t
post_read(trv_http_request_t *)
{
    g_trace.push_back("post_read");
    return TRV_DECLINED;
}

trv_int_t
rewrite(trv_http_request_t *r)
{
    // Traced before any change is made, so the entry names the location that was matched for the
    // old URI.
    g_trace.push_back("rewrite " + loc_name(r));
    if (g_rewrite_always) {
        g_rewrites++;
        r->uri_changed = 1;
    }
    if (g_rewrite_to == r && !g_rewritten) {
        // The bytes are borrowed from g_new_uri, not copied. Setting uri_changed is what tells the
        // engine to go back to the lookup; the handler itself still declines.
        r->uri.data = (u_char *) g_new_uri.data();
        r->uri.len = g_new_uri.size();
        r->uri_changed = 1;
        g_rewritten = true;
    }
    return TRV_DECLINED;
}

// registered first, so it runs second
trv_int_t
access_second(trv_http_request_t *)
{
    g_trace.push_back("access second");
    return g_access_second;
}

trv_int_t
access_first(trv_http_request_t *r)
{
    g_trace.push_back("access first");
    // A refusal with 403 also leaves a WWW-Authenticate header behind, as a credentials check
    // would. Its hash starts at 1 so that SatisfyAnyLetsOneHandlerAdmit can see the engine turn it
    // to 0 when another handler admits the request.
    if (g_access_first == TRV_HTTP_FORBIDDEN) {
        auto *h = (trv_table_elt_t *) trv_list_push(&r->headers_out.headers);
        h->hash = 1;
        trv_str_set(&h->key, "WWW-Authenticate");
        trv_str_set(&h->value, "Basic");
        h->next = NULL;
        r->headers_out.www_authenticate = h;
    }
    return g_access_first;
}

trv_int_t
content(trv_http_request_t *r)
{
    g_trace.push_back("content " + loc_name(r));
    // TRV_DONE ends the walk with no response from the engine, TRV_DECLINED hands on to what
    // follows in the content phase, and a status such as TRV_HTTP_NO_CONTENT is answered as it is.
    return g_content;
}

// Supplies one traced handler for each phase of interest and a request ready to be walked. A test
// sets g_register if it needs other handlers, then calls load_locations, then start(), then hands
// the request to the engine; handlers put into g_register after the load would come too late for
// that configuration.
class HttpPhases : public HttpLocationFixture {
  protected:
    void SetUp() override
    {
        HttpLocationFixture::SetUp();
        trv_time_init();
        // Globals outlive a test, so each one goes back to its neutral value here: handlers that
        // decline, no rewrite, and a content handler that only releases a reference.
        g_trace.clear();
        g_rewrite_to = nullptr;
        g_new_uri.clear();
        g_rewritten = false;
        g_access_first = TRV_DECLINED;
        g_access_second = TRV_DECLINED;
        g_content = TRV_DONE;
        g_rewrite_always = false;
        g_rewrites = 0;
        // The two access handlers are listed in the reverse of the order in which they run,
        // because the handler registered last in a phase is called first.
        g_register = {{TRV_HTTP_POST_READ_PHASE, post_read},
                      {TRV_HTTP_REWRITE_PHASE, rewrite},
                      {TRV_HTTP_ACCESS_PHASE, access_second},
                      {TRV_HTTP_ACCESS_PHASE, access_first},
                      {TRV_HTTP_CONTENT_PHASE, content}};
    }

    // Builds a request for the URI and ties it to the fixture's connection with fresh, zeroed
    // events. The connection is shared, so a second call in a loop replaces the request and events
    // of the round before.
    trv_http_request_t *start(const std::string &uri)
    {
        trv_http_request_t *r = request(uri);
        // the content handler's TRV_DONE releases one; one stays
        r->count = 2;
        c_->data = r;
        c_->read = trv_pcalloc_type<trv_event_t>(pool_);
        c_->write = trv_pcalloc_type<trv_event_t>(pool_);
        // a client that sends nothing more: a discarded body ends at once
        r->header_in = trv_create_temp_buf(pool_, 16);
        // A return of 0 from a receive call means that the peer has closed its side, so reading
        // ends here without any wait for an event.
        c_->recv = [](trv_connection_t *, u_char *, size_t) -> ssize_t {
            return 0;
        };
        c_->read->ready = 1;
        return r;
    }
};

// The lookup of /a/x gives /a/, the rewrite handler changes the URI to /b/y, and the engine looks
// up again and gets /b/. The rewrite phase runs a second time there, but post_read does not, since
// the loop goes back to the lookup and not to the start.
TEST_F(HttpPhases, WalkThroughEveryPhase)
{
    ASSERT_TRUE(load_locations("location /a/ { }\nlocation /b/ { }\n"))
        << logged_;

    trv_http_request_t *r = start("/a/x");
    g_rewrite_to = r;
    g_new_uri = "/b/y";

    trv_http_handler(r);

    EXPECT_EQ(g_trace, (std::vector<std::string>{
                           "post_read", "rewrite /a/", "rewrite /b/",
                           "access first", "access second", "content /b/"}));
    // The field counts down from the limit, and the single rewrite has used up one.
    EXPECT_EQ(r->uri_changes, (unsigned) TRV_HTTP_URI_CHANGES - 1);
    EXPECT_EQ(r->write_event_handler, trv_http_core_run_phases);
    // start() set two references and the content handler's TRV_DONE released one.
    EXPECT_EQ(r->count, 1u);
}

// With "satisfy any" a 403 from the first handler is only remembered, and the TRV_OK of the second
// admits the request. Admission must also wipe the traces of the refusal, the stored access code
// and the challenge header, or the response would ask for credentials that are not needed.
TEST_F(HttpPhases, SatisfyAnyLetsOneHandlerAdmit)
{
    ASSERT_TRUE(load_locations("satisfy any;\nlocation /a/ { }\n")) << logged_;

    g_access_first = TRV_HTTP_FORBIDDEN;
    g_access_second = TRV_OK;

    trv_http_request_t *r = start("/a/x");
    trv_http_handler(r);

    EXPECT_EQ(g_trace.back(), "content /a/");
    EXPECT_EQ(r->access_code, 0u);
    ASSERT_NE(r->headers_out.www_authenticate, nullptr);
    // The header stays linked in the request; the zero hash is what marks it as withdrawn.
    EXPECT_EQ(r->headers_out.www_authenticate->hash, 0u);
}

// No satisfy directive is given, so this covers the default. The first TRV_OK must not end the
// access phase: the second handler still appears in the trace before the content.
TEST_F(HttpPhases, SatisfyAllNeedsEveryHandler)
{
    ASSERT_TRUE(load_locations("location /a/ { }\n")) << logged_;

    g_access_first = TRV_OK;
    g_access_second = TRV_OK;

    trv_http_request_t *r = start("/a/x");
    trv_http_handler(r);

    EXPECT_EQ(g_trace, (std::vector<std::string>{
                           "post_read", "rewrite /a/", "access first",
                           "access second", "content /a/"}));
}

TEST_F(HttpPhases, SubrequestsSkipAccessAndStartAtServerRewrite)
{
    ASSERT_TRUE(load_locations("location /a/ { }\n")) << logged_;

    // Both checks would refuse if they were called, so reaching the content handler shows that
    // they were passed over.
    g_access_first = TRV_HTTP_FORBIDDEN;
    g_access_second = TRV_HTTP_FORBIDDEN;

    trv_http_request_t *r = start("/");
    trv_str_t uri;
    set_str(&uri, "/a/sub");
    trv_http_request_t *sr = nullptr;
    (void) trv_http_subrequest(r, &uri, NULL, &sr, NULL,
                               TRV_HTTP_SUBREQUEST_BACKGROUND);
    ASSERT_NE(sr, nullptr);
    // One more reference on the parent, so that it outlives the release made when the subrequest
    // ends. The parent itself is not walked in this test.
    r->count++;

    trv_http_handler(sr);

    // internal: no POST_READ, no access checks
    EXPECT_EQ(g_trace,
              (std::vector<std::string>{"rewrite /a/", "content /a/"}));
}

// The request's URI, /a/x, would match /a/, yet the trace shows @n from the first entry on: the
// location is taken by name and the URI lookup is passed over. The walk resumes at the rewrite
// phase and runs to the content inside the call, so the trace is complete when it returns.
TEST_F(HttpPhases, NamedLocationSkipsTheLookup)
{
    ASSERT_TRUE(load_locations("location /a/ { }\nlocation @n { }\n"))
        << logged_;

    trv_http_request_t *r = start("/a/x");
    trv_str_t name;
    set_str(&name, "@n");

    EXPECT_EQ(trv_http_named_location(r, &name), TRV_DONE);

    EXPECT_EQ(g_trace,
              (std::vector<std::string>{"rewrite @n", "access first",
                                        "access second", "content @n"}));
    EXPECT_TRUE(r->internal);
    EXPECT_EQ(std::string((char *) r->uri.data, r->uri.len), "/a/x");
    // A named redirect draws on the same allowance as a rewrite, which is what bounds a cycle of
    // redirects.
    EXPECT_EQ(r->uri_changes, (unsigned) TRV_HTTP_URI_CHANGES - 1);
    // one reference taken by the redirect, one released by the content
    EXPECT_EQ(r->count, 2u);
}

// The redirect replaces the URI and arguments, works out the extension anew and looks up a
// location for the new path. What modules stored for the old URI must not survive it.
TEST_F(HttpPhases, InternalRedirectRestartsWithANewUri)
{
    ASSERT_TRUE(load_locations("location /a/ { }\nlocation /b/ { }\n"))
        << logged_;

    trv_http_request_t *r = start("/a/x");
    // Any non-null pointer would do as a marker; the check below expects the redirect to have
    // cleared the slot.
    r->ctx[trv_http_core_module.ctx_index] = (void *) r;
    set_str(&r->args, "old=1");

    trv_str_t uri, args;
    set_str(&uri, "/b/page.html");
    set_str(&args, "q=2");

    EXPECT_EQ(trv_http_internal_redirect(r, &uri, &args), TRV_DONE);

    // a main request still passes the access checks
    EXPECT_EQ(g_trace,
              (std::vector<std::string>{"rewrite /b/", "access first",
                                        "access second", "content /b/"}));
    EXPECT_EQ(std::string((char *) r->args.data, r->args.len), "q=2");
    EXPECT_EQ(std::string((char *) r->exten.data, r->exten.len), "html");
    EXPECT_EQ(r->ctx[trv_http_core_module.ctx_index], nullptr);
    EXPECT_TRUE(r->internal);
    EXPECT_EQ(r->uri_changes, (unsigned) TRV_HTTP_URI_CHANGES - 1);
}

} // namespace

namespace {

std::string g_sent;

// Takes the place of the connection's send function. It copies the in-memory bytes to g_sent and
// moves pos up to last, which is how a buffer is marked as sent; returning NULL says that no part
// of the chain is left over. The limit argument is ignored.
trv_chain_t *
capture_send_chain(trv_connection_t *, trv_chain_t *in, trv_off_t)
{
    for (; in; in = in->next) {
        trv_buf_t *b = in->buf;
        if (trv_buf_in_memory(b)) {
            g_sent.append((char *) b->pos, b->last - b->pos);
            b->pos = b->last;
        }
    }
    return NULL;
}

// The location is "/app dir/" and the request lacks the final slash, so the lookup answers with a
// redirect. The Location value is built from the location's own name: "/APP DIR" with "a=1&b"
// gives "/app%20dir/?a=1&b", in the location's letter case, with the space escaped and the
// arguments kept.
TEST_F(HttpPhases, UriWithoutTheSlashOfAPassLocationIsRedirected)
{
    // With absolute_redirect off the header holds a bare path, so the expected strings need no
    // scheme, host or port.
    ASSERT_TRUE(load_locations("absolute_redirect off;\n"
                               "location \"/app dir/\" { test_pass; }\n"))
        << logged_;

    const struct {
        const char *uri;
        const char *args;
        const char *location;
    } cases[] = {
        {"/app dir", "", "/app%20dir/"},
        {"/APP DIR", "a=1&b", "/app%20dir/?a=1&b"},
    };

    for (auto &c : cases) {
        g_sent.clear();
        // The connection, trace and sent bytes are reused by both rounds, so they are emptied
        // first or the prefix check would read the first round's response.
        g_trace.clear();

        trv_http_request_t *r = start(c.uri);
        set_str(&r->args, c.args);
        r->http_protocol.len = 0;
        r->keepalive = 0;
        c_->send_chain = capture_send_chain;
        c_->sent = 0;

        trv_http_handler(r);

        // rfind with a start position of 0 can only match at the very beginning, so a result of 0
        // means that the output starts with this status line.
        EXPECT_EQ(g_sent.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0), 0u)
            << g_sent;
        EXPECT_NE(
            g_sent.find(std::string("\r\nLocation: ") + c.location + "\r\n"),
            std::string::npos)
            << g_sent;
        // no handler ran: the lookup answered
        EXPECT_EQ(g_trace, (std::vector<std::string>{"post_read"}));
    }
}

} // namespace

namespace {

// what ends a request inside the engine, seen on the wire and in the log
TEST_F(HttpPhases, StatusesTheEngineAnswersWith)
{
    // "/any/" overrides the outer "satisfy all", while /x and /dir/ match no location and are
    // handled with the server's own settings.
    ASSERT_TRUE(
        load_locations("satisfy all;\n"
                       "location /in/ { internal; }\n"
                       "location /any/ { satisfy any; }\n"
                       "location /small/ { client_max_body_size 5; }\n"))
        << logged_;

    const struct {
        const char *uri;
        // What access_first, access_second and content return in this round.
        trv_int_t first, second, content;
        bool rewrite_always;
        // Used as the request's Content-Length, with -1 for none. Against a limit of 5 the two
        // /small/ rows sit on both sides of the edge: 6 is refused with 413, while 5 passes and
        // reaches the content handler's 204.
        trv_off_t length;
        const char *status;
        // Text that must appear in the log. With NULL the round checks instead that no "access
        // forbidden by rule" was logged, so a 403 that ends the walk at once is told apart from
        // one that "satisfy any" settles after all checks.
        const char *message;
    } cases[] = {
        {"/in/x", TRV_DECLINED, TRV_DECLINED, TRV_DONE, false, -1,
         "404 Not Found", NULL},
        {"/x", TRV_HTTP_FORBIDDEN, TRV_OK, TRV_DONE, false, -1, "403 Forbidden",
         NULL},
        {"/x", TRV_HTTP_UNAUTHORIZED, TRV_OK, TRV_DONE, false, -1,
         "401 Unauthorized", NULL},
        // any: the first 401 is kept over a later 403
        {"/any/x", TRV_HTTP_UNAUTHORIZED, TRV_HTTP_FORBIDDEN, TRV_DONE, false,
         -1, "401 Unauthorized", NULL},
        {"/any/x", TRV_HTTP_FORBIDDEN, TRV_HTTP_FORBIDDEN, TRV_DONE, false, -1,
         "403 Forbidden", "access forbidden by rule"},
        {"/x", TRV_DECLINED, TRV_DECLINED, TRV_DECLINED, false, -1,
         "404 Not Found", "no handler found"},
        {"/dir/", TRV_DECLINED, TRV_DECLINED, TRV_DECLINED, false, -1,
         "403 Forbidden", "directory index of \""},
        {"/x", TRV_DECLINED, TRV_DECLINED, TRV_DONE, true, -1,
         "500 Internal Server Error",
         "rewrite or internal redirection cycle while processing \"/x\""},
        {"/small/x", TRV_DECLINED, TRV_DECLINED, TRV_DONE, false, 6,
         "413 Content Too Large",
         "client intended to send too large body: 6 bytes"},
        {"/small/x", TRV_DECLINED, TRV_DECLINED, TRV_HTTP_NO_CONTENT, false, 5,
         "204 No Content", NULL},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " " + c.status);
        g_sent.clear();
        logged_.clear();
        // The handlers read these globals when called, so they must be set before the request
        // enters the engine.
        g_access_first = c.first;
        g_access_second = c.second;
        g_content = c.content;
        g_rewrite_always = c.rewrite_always;
        g_rewrites = 0;

        trv_http_request_t *r = start(c.uri);
        r->headers_in.content_length_n = c.length;
        r->keepalive = 0;
        c_->send_chain = capture_send_chain;
        c_->log = &log_;

        trv_http_handler(r);

        EXPECT_EQ(g_sent.rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0),
                  0u)
            << g_sent.substr(0, 40);
        if (c.message) {
            EXPECT_NE(logged_.find(c.message), std::string::npos) << logged_;
        } else {
            EXPECT_EQ(logged_.find("access forbidden by rule"),
                      std::string::npos);
        }
        if (c.rewrite_always) {
            // ten changes passed, the eleventh ended the request
            EXPECT_EQ(g_rewrites, 11);
        }
    }
}

} // namespace

namespace {

// Under "satisfy any" with auth_delay, a 401 is not sent at once. The engine parks the request on
// its write event, and the response follows when that event's delay is over. The test looks at the
// parked state first and then plays the end of the delay by hand.
TEST_F(HttpPhases, RefusedCredentialsAreAnsweredAfterTheDelay)
{
    ASSERT_TRUE(load_locations("satisfy any;\nauth_delay 100ms;\n")) << logged_;

    // The delay adds a timer and posts an event, so the timer tree and both queues have to exist
    // before the walk starts.
    ASSERT_EQ(trv_event_timer_init(&log_), TRV_OK);
    // A queue head that is already linked is left alone, since initializing it again would drop
    // whatever it holds.
    if (trv_posted_next_events.next == NULL) {
        trv_queue_init(&trv_posted_next_events);
    }
    if (trv_posted_events.next == NULL) {
        trv_queue_init(&trv_posted_events);
    }

    // 401 from one check and 403 from the other: the 401 is answered
    g_access_first = TRV_HTTP_UNAUTHORIZED;
    g_access_second = TRV_HTTP_FORBIDDEN;
    g_sent.clear();

    trv_http_request_t *r = start("/x");
    c_->send_chain = capture_send_chain;

    trv_http_handler(r);

    trv_event_t *wev = c_->write;
    // Nothing may reach the client yet; the checks that follow describe a request that waits on a
    // timer with its write handler swapped for the delay handler.
    EXPECT_EQ(g_sent, "");
    EXPECT_EQ(r->write_event_handler, trv_http_core_auth_delay_handler);
    EXPECT_EQ(r->read_event_handler, trv_http_test_reading);
    EXPECT_TRUE(wev->delayed);
    EXPECT_TRUE(wev->timer_set);
    EXPECT_TRUE(wev->posted);
    EXPECT_NE(logged_.find("delaying unauthorized request"), std::string::npos);
    EXPECT_EQ(g_trace.back(), "access second");

    // the delay ends: the request's event handler clears "delayed"
    trv_delete_posted_event(wev);
    // No event loop runs here, so the test takes the event out of the posted queue and the timer
    // tree itself. Both are shared by the whole process, and an entry left behind would still be
    // linked after the test.
    trv_event_del_timer(wev);
    wev->delayed = 0;
    // Must come after "delayed" is cleared, because the delay handler answers only once the wait
    // is over.
    r->write_event_handler(r);

    EXPECT_EQ(g_sent.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u)
        << g_sent.substr(0, 40);
    EXPECT_EQ(r->access_code, 0u);
    EXPECT_EQ(logged_.find("access forbidden by rule"), std::string::npos);
}

} // namespace

namespace {

// A named location is found by an exact comparison: "@N" does not reach "@n", and "n" without the
// sign is no match either. In the third row the name is known but the URI is empty, which is
// refused as well.
TEST_F(HttpPhases, NamedLocationNamesMatchByteForByte)
{
    ASSERT_TRUE(load_locations("location @n { }\n")) << logged_;

    const struct {
        const char *name;
        const char *uri;
        const char *message;
    } cases[] = {
        {"@N", "/x", "could not find named location \"@N\""},
        {"n", "/x", "could not find named location \"n\""},
        {"@n", "", "empty URI in redirect to named location \"@n\""},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_sent.clear();
        logged_.clear();
        g_trace.clear();

        trv_http_request_t *r = start(c.uri);
        c_->send_chain = capture_send_chain;
        trv_str_t name;
        set_str(&name, c.name);

        // The failure is answered inside the call with a 500, so the return value is TRV_DONE here
        // too, and no phase handler is called.
        EXPECT_EQ(trv_http_named_location(r, &name), TRV_DONE);

        EXPECT_EQ(g_sent.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0),
                  0u);
        EXPECT_NE(logged_.find(c.message), std::string::npos) << logged_;
        EXPECT_TRUE(g_trace.empty());
    }
}

} // namespace

namespace {

// Runs of handlers of one phase that step aside: each runs once, in order,
// and a handler that moves the walk itself or names the content handler
// while stepping aside is obeyed rather than followed by its neighbour.
trv_http_request_t *g_jump_from = nullptr;
// Asks content_first to set a content handler of its own just before it declines.
bool g_name_content = false;

trv_int_t
pre_first(trv_http_request_t *r)
{
    g_trace.push_back("pre first");
    if (g_jump_from == r) {
        // on to the last content entry: the engine adds the one
        auto *cmcf =
            (trv_http_core_main_conf_t *) trv_http_get_module_main_conf(
                r, trv_http_core_module);
        // The engine keeps the handlers of all phases in one flat array, so a single index can
        // carry the walk from the preaccess phase past the access checks into the content phase.
        // The search relies on content being registered, which the test that sets g_jump_from sees
        // to.
        trv_http_phase_handler_t *ph = cmcf->phase_engine.handlers;
        trv_int_t i = 0;
        while (ph[i].handler != content) {
            i++;
        }
        // Declining makes the engine add one to the index, so the value stored is one short: for
        // content at index 7 it would be 6.
        r->phase_handler = i - 1;
    }
    return TRV_DECLINED;
}

trv_int_t
pre_second(trv_http_request_t *)
{
    g_trace.push_back("pre second");
    return TRV_DECLINED;
}

trv_int_t
named_content(trv_http_request_t *r)
{
    g_trace.push_back("named content " + loc_name(r));
    return TRV_DONE;
}

trv_int_t
content_first(trv_http_request_t *r)
{
    g_trace.push_back("content first");
    // The handler still declines, yet the engine must notice the new content_handler and call it
    // instead of going on to content_second.
    if (g_name_content) {
        r->content_handler = named_content;
    }
    return TRV_DECLINED;
}

trv_int_t
content_second(trv_http_request_t *)
{
    g_trace.push_back("content second");
    return TRV_DECLINED;
}

TEST_F(HttpPhases, HandlersThatStepAsideHandOnInOrder)
{
    // registered last runs first
    g_register = {{TRV_HTTP_PREACCESS_PHASE, pre_second},
                  {TRV_HTTP_PREACCESS_PHASE, pre_first},
                  {TRV_HTTP_ACCESS_PHASE, access_second},
                  {TRV_HTTP_ACCESS_PHASE, access_first},
                  {TRV_HTTP_CONTENT_PHASE, content},
                  {TRV_HTTP_CONTENT_PHASE, content_second},
                  {TRV_HTTP_CONTENT_PHASE, content_first}};
    // The registrations above replace those of SetUp. Without post_read and rewrite handlers each
    // trace starts at "pre first".
    ASSERT_TRUE(load_locations("location /a/ { }\n")) << logged_;

    const struct {
        const char *name;
        bool jump;
        bool name_content;
        std::vector<std::string> trace;
    } cases[] = {
        {"all step aside",
         false,
         false,
         {"pre first", "pre second", "access first", "access second",
          "content first", "content second", "content /a/"}},
        {"a handler moves the walk", true, false, {"pre first", "content /a/"}},
        {"a handler names the content handler",
         false,
         true,
         {"pre first", "pre second", "access first", "access second",
          "content first", "named content /a/"}},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_trace.clear();
        g_name_content = c.name_content;

        trv_http_request_t *r = start("/a/x");
        // Each round has a new request, so the pointer is set after start().
        g_jump_from = c.jump ? r : nullptr;

        trv_http_handler(r);

        EXPECT_EQ(g_trace, c.trace);
        // Whichever content handler ends the walk, it returns TRV_DONE once, taking the count from
        // 2 to 1.
        EXPECT_EQ(r->count, 1u);
    }

    // SetUp does not reset these two, and a pointer kept here would refer to a request of a
    // finished test.
    g_jump_from = nullptr;
    g_name_content = false;
}

} // namespace
