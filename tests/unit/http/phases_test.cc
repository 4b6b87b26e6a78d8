// The phase engine's walk: checkers moving between handlers, the URI-change
// loop back to FIND_CONFIG, satisfy any, subrequests skipping access, and
// named-location and internal redirects restarting the walk.  Content
// handlers end with TRV_DONE so that only a reference is released.

#include "location_fixture.h"

namespace {

using namespace loc_fixture;

std::vector<std::string> g_trace;
trv_http_request_t *g_rewrite_to = nullptr;
std::string g_new_uri;
bool g_rewritten = false;
trv_int_t g_access_first = TRV_DECLINED;
trv_int_t g_access_second = TRV_DECLINED;

std::string
loc_name(trv_http_request_t *r)
{
    auto *clcf = (trv_http_core_loc_conf_t *)
        r->loc_conf[trv_http_core_module.ctx_index];
    return clcf->name.data ? std::string((char *) clcf->name.data,
                                         clcf->name.len)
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
    g_trace.push_back("rewrite " + loc_name(r));
    if (g_rewrite_to == r && !g_rewritten) {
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
    return TRV_DONE;
}

class HttpPhases : public HttpLocationFixture {
  protected:
    void SetUp() override
    {
        HttpLocationFixture::SetUp();
        trv_time_init();
        g_trace.clear();
        g_rewrite_to = nullptr;
        g_new_uri.clear();
        g_rewritten = false;
        g_access_first = TRV_DECLINED;
        g_access_second = TRV_DECLINED;
        g_register = {{TRV_HTTP_POST_READ_PHASE, post_read},
                      {TRV_HTTP_REWRITE_PHASE, rewrite},
                      {TRV_HTTP_ACCESS_PHASE, access_second},
                      {TRV_HTTP_ACCESS_PHASE, access_first},
                      {TRV_HTTP_CONTENT_PHASE, content}};
    }

    trv_http_request_t *start(const std::string &uri)
    {
        trv_http_request_t *r = request(uri);
        // the content handler's TRV_DONE releases one; one stays
        r->count = 2;
        c_->data = r;
        c_->read = trv_pcalloc_type<trv_event_t>(pool_);
        c_->write = trv_pcalloc_type<trv_event_t>(pool_);
        return r;
    }
};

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
    EXPECT_EQ(r->uri_changes, (unsigned) TRV_HTTP_URI_CHANGES - 1);
    EXPECT_EQ(r->write_event_handler, trv_http_core_run_phases);
    EXPECT_EQ(r->count, 1u);
}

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
    EXPECT_EQ(r->headers_out.www_authenticate->hash, 0u);
}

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

    g_access_first = TRV_HTTP_FORBIDDEN;
    g_access_second = TRV_HTTP_FORBIDDEN;

    trv_http_request_t *r = start("/");
    trv_str_t uri;
    set_str(&uri, "/a/sub");
    trv_http_request_t *sr = nullptr;
    (void) trv_http_subrequest(r, &uri, NULL, &sr, NULL,
                               TRV_HTTP_SUBREQUEST_BACKGROUND);
    ASSERT_NE(sr, nullptr);
    r->count++;

    trv_http_handler(sr);

    // internal: no POST_READ, no access checks
    EXPECT_EQ(g_trace, (std::vector<std::string>{"rewrite /a/",
                                                 "content /a/"}));
}

TEST_F(HttpPhases, NamedLocationSkipsTheLookup)
{
    ASSERT_TRUE(load_locations("location /a/ { }\nlocation @n { }\n"))
        << logged_;

    trv_http_request_t *r = start("/a/x");
    trv_str_t name;
    set_str(&name, "@n");

    EXPECT_EQ(trv_http_named_location(r, &name), TRV_DONE);

    EXPECT_EQ(g_trace, (std::vector<std::string>{
                           "rewrite @n", "access first", "access second",
                           "content @n"}));
    EXPECT_TRUE(r->internal);
    EXPECT_EQ(std::string((char *) r->uri.data, r->uri.len), "/a/x");
    EXPECT_EQ(r->uri_changes, (unsigned) TRV_HTTP_URI_CHANGES - 1);
    // one reference taken by the redirect, one released by the content
    EXPECT_EQ(r->count, 2u);
}

TEST_F(HttpPhases, InternalRedirectRestartsWithANewUri)
{
    ASSERT_TRUE(load_locations("location /a/ { }\nlocation /b/ { }\n"))
        << logged_;

    trv_http_request_t *r = start("/a/x");
    r->ctx[trv_http_core_module.ctx_index] = (void *) r;
    set_str(&r->args, "old=1");

    trv_str_t uri, args;
    set_str(&uri, "/b/page.html");
    set_str(&args, "q=2");

    EXPECT_EQ(trv_http_internal_redirect(r, &uri, &args), TRV_DONE);

    // a main request still passes the access checks
    EXPECT_EQ(g_trace, (std::vector<std::string>{
                           "rewrite /b/", "access first", "access second",
                           "content /b/"}));
    EXPECT_EQ(std::string((char *) r->args.data, r->args.len), "q=2");
    EXPECT_EQ(std::string((char *) r->exten.data, r->exten.len), "html");
    EXPECT_EQ(r->ctx[trv_http_core_module.ctx_index], nullptr);
    EXPECT_TRUE(r->internal);
    EXPECT_EQ(r->uri_changes, (unsigned) TRV_HTTP_URI_CHANGES - 1);
}

} // namespace
