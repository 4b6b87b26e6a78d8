// The variable registry: declarations, indexes and their binding, the
// per-request cache and its depth guard, headers by name, named captures and
// the map-like lookup.

#include "script_fixture.h"

namespace {

using Variables = HttpScriptFixture;

// Covers which repeated declarations are refused and which return the existing entry. Refusal
// shows as a null return, and for ordinary names the log line is checked too.
TEST_F(Variables, DeclarationRules)
{
    TestVar a{"a", 0};

    // a fixed name declared twice is refused, whatever its case
    ASSERT_NE(declare("fixed", &a), nullptr);
    EXPECT_EQ(declare("FIXED", &a), nullptr);
    EXPECT_EQ(logged("the duplicate \"FIXED\" variable"), 1);

    // a changeable one comes back as the same declaration
    trv_http_variable_t *v1 = declare("Loose", &a, TRV_HTTP_VAR_CHANGEABLE);
    ASSERT_NE(v1, nullptr);
    // Names are stored in lower case, which is why "Loose" and "loose" meet in one entry.
    EXPECT_EQ(text(v1->name), "loose");
    EXPECT_EQ(declare("loose", &a, TRV_HTTP_VAR_CHANGEABLE), v1);

    // a weak declaration stays weak only while every later one is weak too
    trv_http_variable_t *w =
        declare("weak", &a, TRV_HTTP_VAR_CHANGEABLE | TRV_HTTP_VAR_WEAK);
    EXPECT_EQ(declare("weak", &a, TRV_HTTP_VAR_CHANGEABLE | TRV_HTTP_VAR_WEAK),
              w);
    EXPECT_TRUE(w->flags & TRV_HTTP_VAR_WEAK);
    EXPECT_EQ(declare("weak", &a, TRV_HTTP_VAR_CHANGEABLE), w);
    // The later declaration cleared the flag on the shared entry itself, so the pointer from the
    // first call sees the change.
    EXPECT_FALSE(w->flags & TRV_HTTP_VAR_WEAK);

    // prefixes follow the same rule in their own list
    ASSERT_NE(declare("pre_", &a, TRV_HTTP_VAR_PREFIX), nullptr);
    EXPECT_EQ(declare("PRE_", &a, TRV_HTTP_VAR_PREFIX), nullptr);

    // the core variables are already there
    EXPECT_EQ(declare("uri", &a), nullptr);
    EXPECT_EQ(logged("the duplicate \"uri\" variable"), 1);

    // An empty name is refused on both routes, by declaration with a null pointer and by index
    // with `TRV_ERROR`. Each logs the same message, hence the count of two.
    trv_str_t empty = str("");
    EXPECT_EQ(trv_http_add_variable(&cf, &empty, 0), nullptr);
    EXPECT_EQ(trv_http_get_variable_index(&cf, &empty), TRV_ERROR);
    EXPECT_EQ(logged("invalid variable name \"$\""), 2);
}

TEST_F(Variables, IndexesAreSharedAndCaseless)
{
    // An index can be taken before the name is declared; it is the position in `cmcf->variables`,
    // so spellings that differ in case must get the same number.
    trv_int_t i = index("Foo_Bar");
    ASSERT_GE(i, 0);
    EXPECT_EQ(index("foo_bar"), i);
    EXPECT_NE(index("other"), i);
    EXPECT_EQ(text(((trv_http_variable_t *) cmcf->variables.elts)[i].name),
              "foo_bar");
}

TEST_F(Variables, UnknownVariableFailsBinding)
{
    TestVar a{"a", 0};
    declare("known", &a);
    index("known");
    // Taking the index raises no complaint about the missing declaration. The unknown name comes
    // to light only in `bind()`, which then fails as a whole although "known" resolves.
    index("nosuch");

    EXPECT_FALSE(bind());
    EXPECT_EQ(logged("unknown \"nosuch\" variable"), 1);
}

// prefix getters are handed the variable's name: they answer with a mark
template <int N>
trv_int_t
prefix_get(trv_http_request_t *, trv_http_variable_value_t *v, uintptr_t data)
{
    // `N` picks the mark, so the value read back tells which of the two prefixes was bound.
    static const char *marks[] = {"short", "long"};
    auto *name = (trv_str_t *) data;
    EXPECT_EQ(name->data[0], 't');
    v->len = strlen(marks[N]);
    v->data = (u_char *) marks[N];
    // All the state flags are set by hand because the getter fills a cache slot: `valid` with
    // `no_cacheable` clear lets later reads reuse the value.
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    return TRV_OK;
}

TEST_F(Variables, RegistryClosesAtBinding)
{
    TestVar a{"a", 0};
    declare("known", &a);
    trv_int_t i = index("known");
    ASSERT_TRUE(bind());

    // what was indexed stays reachable; nothing new can join
    EXPECT_EQ(index("known"), i);
    EXPECT_EQ(index("late"), TRV_ERROR);
    EXPECT_EQ(logged("variable \"late\" used after binding"), 1);
    EXPECT_EQ(declare("later", &a), nullptr);
    EXPECT_FALSE(bind());
}

TEST_F(Variables, BindingPrefersNamesThenLongestPrefix)
{
    TestVar weak{"weak", 0}, strong{"strong", 0};

    trv_str_t p1 = str("t_"), p2 = str("t_long_");
    // The shorter prefix is registered first, so taking the first match would give "short" for
    // "t_long_x". Getting "long" proves that length decides, not order.
    trv_http_add_variable(&cf, &p1, TRV_HTTP_VAR_PREFIX)->get_handler =
        prefix_get<0>;
    trv_http_add_variable(&cf, &p2, TRV_HTTP_VAR_PREFIX)->get_handler =
        prefix_get<1>;
    // a weak declaration gives way to a prefix that covers it
    declare("t_long_weak", &weak, TRV_HTTP_VAR_CHANGEABLE | TRV_HTTP_VAR_WEAK);
    // Declared without the weak flag, so it wins over both prefixes that could apply to its name,
    // or at least over "t_", the one that does.
    declare("t_strong", &strong);

    trv_int_t is = index("t_x");
    trv_int_t il = index("t_long_x");
    trv_int_t iw = index("t_long_weak");
    trv_int_t ist = index("t_strong");
    // Nothing here declares this name or its prefix; it resolves through the header prefix that is
    // already registered, with underscores standing for the dashes of `X-Custom`.
    trv_int_t ih = index("http_x_custom");

    ASSERT_TRUE(bind());

    trv_http_request_t *r = request();
    add_header(&r->headers_in.headers, "X-Custom", "yes");

    EXPECT_EQ(text(trv_http_get_indexed_variable(r, is)), "short");
    EXPECT_EQ(text(trv_http_get_indexed_variable(r, il)), "long");
    EXPECT_EQ(text(trv_http_get_indexed_variable(r, iw)), "long");
    EXPECT_EQ(text(trv_http_get_indexed_variable(r, ist)), "strong");
    EXPECT_EQ(text(trv_http_get_indexed_variable(r, ih)), "yes");

    // a prefix getter is handed the variable's own full name
    auto *v = (trv_http_variable_t *) cmcf->variables.elts;
    EXPECT_EQ(text(*(trv_str_t *) v[ih].data), "http_x_custom");
    // Zero calls show that the weak getter was replaced at binding, not run first and then
    // overridden.
    EXPECT_EQ(weak.calls, 0);
}

TEST_F(Variables, CacheFlushAndUnknownIndex)
{
    // A null text makes the getter report "not found", which lets the test check that absence is
    // cached as well.
    TestVar cached{"c", 0}, fresh{"f", 0}, missing{NULL, 0};

    declare("cached", &cached);
    declare("fresh", &fresh, TRV_HTTP_VAR_NOCACHEABLE);
    declare("missing", &missing);
    trv_int_t ic = index("cached");
    trv_int_t i_f = index("fresh");
    trv_int_t im = index("missing");
    ASSERT_TRUE(bind());

    trv_http_request_t *r = request();

    // Three rounds tell the cases apart: the cacheable variable is computed once, the no-cacheable
    // one three times, and the missing one once because its "not found" result is kept.
    for (int n = 0; n < 3; n++) {
        EXPECT_EQ(text(trv_http_get_flushed_variable(r, ic)), "c");
        EXPECT_EQ(text(trv_http_get_flushed_variable(r, i_f)), "f");
        trv_http_variable_value_t *v = trv_http_get_indexed_variable(r, im);
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(v->not_found);
    }

    // cached values are computed once; flushed reads recompute the others,
    // plain indexed reads of them do not
    EXPECT_EQ(cached.calls, 1);
    EXPECT_EQ(fresh.calls, 3);
    EXPECT_EQ(missing.calls, 1);
    EXPECT_TRUE(r->variables[i_f].no_cacheable);
    // A plain indexed read does not flush, so it takes the value left by the last flushed read and
    // the count stays at three.
    trv_http_get_indexed_variable(r, i_f);
    EXPECT_EQ(fresh.calls, 3);

    // An index outside the table gives a null pointer, unlike a missing value, which gives a slot
    // marked `not_found`. Both readers log it, hence two lines.
    EXPECT_EQ(trv_http_get_indexed_variable(r, 999), nullptr);
    EXPECT_EQ(trv_http_get_flushed_variable(r, 999), nullptr);
    EXPECT_EQ(logged("unknown variable index: 999"), 2);
}

// a getter that reads its own variable again
trv_int_t g_self_index;
int g_self_calls;

// Recurses through the normal read path until the depth guard returns null. That null becomes an
// error at each level on the way out, so `v` is never filled in the test below.
trv_int_t
self_get(trv_http_request_t *r, trv_http_variable_value_t *v, uintptr_t)
{
    // Counted before the nested read, so the total equals the number of levels entered.
    g_self_calls++;
    if (trv_http_get_indexed_variable(r, g_self_index) == NULL) {
        return TRV_ERROR;
    }
    *v = trv_http_variable_true_value;
    return TRV_OK;
}

TEST_F(Variables, SelfReferenceStopsAtDepthLimit)
{
    trv_str_t name = str("self");
    trv_http_variable_t *v = trv_http_add_variable(&cf, &name, 0);
    v->get_handler = self_get;
    g_self_index = index("self");
    // The counter is a global and must be reset before the reads, as it would otherwise carry over
    // when the test is repeated in one process.
    g_self_calls = 0;
    ASSERT_TRUE(bind());

    trv_http_request_t *r = request();

    EXPECT_EQ(trv_http_get_indexed_variable(r, g_self_index), nullptr);
    EXPECT_EQ(g_self_calls, TRV_HTTP_VARIABLE_DEPTH);
    // Only the level that hits the guard logs; the levels that unwind pass the error on silently.
    EXPECT_EQ(logged("cycle while evaluating variable \"self\""), 1);
    EXPECT_TRUE(r->variables[g_self_index].not_found);
    // The depth counter must be back at its full value after the failure, or later evaluations
    // would start with fewer levels to use.
    EXPECT_EQ(trv_http_variable_depth, (trv_uint_t) TRV_HTTP_VARIABLE_DEPTH);

    // the failure is remembered: no second descent
    EXPECT_NE(trv_http_get_indexed_variable(r, g_self_index), nullptr);
    EXPECT_EQ(g_self_calls, TRV_HTTP_VARIABLE_DEPTH);
}

TEST_F(Variables, HeadersByName)
{
    trv_int_t ij = index("http_x_multi_word");
    trv_int_t io = index("http_single");
    trv_int_t in = index("http_absent");
    trv_int_t is = index("sent_http_x_out");
    trv_int_t it = index("sent_trailer_x_trail");
    ASSERT_TRUE(bind());

    trv_http_request_t *r = request();
    add_header(&r->headers_in.headers, "X-Multi-Word", "one");
    // The zero hash marks this line as removed, so its value must not show up in the joined
    // result.
    add_header(&r->headers_in.headers, "x-multi-word", "gone", 0);
    // An underscore in the received name matches too, since the variable's name cannot tell it
    // from a dash.
    add_header(&r->headers_in.headers, "X-Multi_Word", "two");
    add_header(&r->headers_in.headers, "X-MULTI-WORD", "three");
    // more headers than the first part holds
    add_header(&r->headers_in.headers, "Other", "x");
    trv_table_elt_t *single =
        add_header(&r->headers_in.headers, "Single", "only");
    add_header(&r->headers_out.headers, "X-Out", "out");
    add_header(&r->headers_out.trailers, "X-Trail", "trail");

    // Live lines are joined in list order, across the boundary between list parts.
    EXPECT_EQ(text(trv_http_get_indexed_variable(r, ij)), "one, two, three");

    trv_http_variable_value_t *v = trv_http_get_indexed_variable(r, io);
    EXPECT_EQ(text(v), "only");
    // With a single matching line the variable points straight at the header's bytes. Nothing is
    // copied, so the value is good only while the header's storage is.
    EXPECT_EQ(v->data, single->value.data);

    EXPECT_TRUE(trv_http_get_indexed_variable(r, in)->not_found);
    EXPECT_EQ(text(trv_http_get_indexed_variable(r, is)), "out");
    EXPECT_EQ(text(trv_http_get_indexed_variable(r, it)), "trail");
}

TEST_F(Variables, LookupByName)
{
    TestVar hashed{"hashed", 0}, hidden{"hidden", 0}, indexed{"indexed", 0};

    declare("hashed", &hashed);
    // This flag keeps a declared variable out of the lookup by name, so the table below expects it
    // to be missing.
    declare("hidden", &hidden, TRV_HTTP_VAR_NOHASH);
    declare("indexed", &indexed);
    index("indexed");
    ASSERT_TRUE(bind());

    trv_http_request_t *r = request();
    add_header(&r->headers_in.headers, "Accept", "*/*");

    struct Case {
        const char *name;
        const char *value; // NULL: not found
    } cases[] = {
        {"hashed", "hashed"},      {"indexed", "indexed"},
        {"hidden", NULL},          {"http_accept", "*/*"},
        {"nothing_like_it", NULL}, {"vesk_version", "5.2.1"},
    };

    for (const Case &k : cases) {
        trv_str_t name = str(k.name);
        // The caller supplies the hash of the name. The table spells its names in lower case, as
        // the registry stores them.
        trv_uint_t key = trv_hash_key(name.data, name.len);
        trv_http_variable_value_t *v = trv_http_get_variable(r, &name, key);
        // An unknown name still yields a value object marked `not_found`; a null pointer would
        // mean the lookup itself failed.
        ASSERT_NE(v, nullptr) << k.name;
        if (k.value) {
            EXPECT_EQ(text(v), k.value) << k.name;
        } else {
            EXPECT_TRUE(v->not_found) << k.name;
        }
    }

    // the indexed one went through the request's cache
    trv_str_t name = str("indexed");
    trv_http_get_variable(r, &name, trv_hash_key(name.data, name.len));
    // The name was looked up twice, in the loop and just above, yet the getter ran once.
    EXPECT_EQ(indexed.calls, 1);
}

TEST_F(Variables, CoreVariables)
{
    struct Case {
        const char *name;
        const char *value; // NULL: not found
    } cases[] = {
        {"http_host", "example.com"},
        {"http_x_forwarded_for", "1.1.1.1, 2.2.2.2"},
        {"http_cookie", "a=1; b=2"},
        {"http_via", NULL},
        {"content_length", "0"},
        {"content_type", NULL},
        {"host", "example.com"},
        {"remote_addr", "127.0.0.1"},
        {"remote_port", "5555"},
        {"proxy_protocol_addr", NULL},
        {"proxy_protocol_port", NULL},
        {"server_protocol", "HTTP/1.1"},
        {"scheme", "http"},
        {"https", ""},
        {"request_port", "8080"},
        {"is_request_port", ":"},
        {"request_uri", "/a%20b?x=1"},
        {"uri", "/a b"},
        {"document_uri", "/a b"},
        {"request", "GET /a%20b?x=1 HTTP/1.1"},
        {"query_string", "x=1"},
        {"args", "x=1"},
        {"is_args", "?"},
        {"server_name", "srv"},
        {"request_method", "GET"},
        {"bytes_sent", "300"},
        {"body_bytes_sent", "200"},
        {"pipe", "."},
        {"request_completion", ""},
        {"request_length", "77"},
        {"status", "000"},
        {"sent_http_content_type", "text/plain"},
        {"sent_http_content_length", "200"},
        {"sent_http_location", "/moved"},
        {"sent_http_last_modified", "Thu, 01 Jan 1970 00:00:10 GMT"},
        {"sent_http_connection", "keep-alive"},
        {"sent_http_keep_alive", "timeout=5"},
        {"sent_http_transfer_encoding", NULL},
        {"sent_http_cache_control", "no-cache"},
        {"sent_http_link", NULL},
        {"limit_rate", "0"},
        {"connection", "7"},
        {"connection_requests", "3"},
        {"vesk_version", "5.2.1"},
        {"hostname", "testhost"},
    };

    std::vector<trv_int_t> indexes;
    // Indexes are gathered in table order, so `indexes[i]` belongs to `cases[i]`. This must come
    // before `bind()`, after which new names are refused.
    for (const Case &k : cases) {
        indexes.push_back(index(k.name));
    }
    trv_int_t iid = index("request_id");
    trv_int_t ib = index("binary_remote_addr");
    trv_int_t iargs = index("args");
    trv_int_t iis = index("is_args");
    trv_int_t ist = index("status");
    trv_int_t irate = index("limit_rate");
    ASSERT_TRUE(bind());

    auto *cscf = trv_pcalloc_type<trv_http_core_srv_conf_t>(pool);
    set_str(&cscf->server_name, "srv");
    auto *clcf = trv_pcalloc_type<trv_http_core_loc_conf_t>(pool);
    clcf->keepalive_header = 5;
    // Configurations are found by the module's `ctx_index`, so the arrays need one slot more than
    // that number. The other slots stay null.
    size_t n = trv_http_core_module.ctx_index + 1;
    void **srv = (void **) trv_pcalloc(pool, n * sizeof(void *));
    void **loc = (void **) trv_pcalloc(pool, n * sizeof(void *));
    srv[trv_http_core_module.ctx_index] = cscf;
    loc[trv_http_core_module.ctx_index] = clcf;

    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(5555);
    sin.sin_addr.s_addr = htonl(0x7f000001);
    // The connection points at this local structure, which has to stay in scope until the last
    // read of the address variables.
    c->sockaddr = (struct sockaddr *) &sin;
    c->socklen = sizeof(sin);
    // Together with `header_size` set to 100 below, this gives `body_bytes_sent` its value: 300 -
    // 100 = 200.
    c->sent = 300;
    c->number = 7;
    c->requests = 3;

    trv_http_request_t *r = request();
    r->srv_conf = srv;
    r->loc_conf = loc;

    trv_buf_t header_in{};
    // The request variable is cut from this buffer, starting at `request_start` and ending before
    // the first CRLF. The string must outlive the reads because the buffer only points into it.
    std::string raw = "GET /a%20b?x=1 HTTP/1.1\r\nHost: example.com\r\n";
    header_in.pos = header_in.start = (u_char *) raw.data();
    header_in.last = header_in.end = (u_char *) raw.data() + raw.size();
    r->header_in = &header_in;
    r->request_start = header_in.start;

    r->headers_in.host =
        add_header(&r->headers_in.headers, "Host", "example.com");
    set_str(&r->headers_in.server, "example.com");
    trv_table_elt_t *x1 =
        add_header(&r->headers_in.headers, "X-Forwarded-For", "1.1.1.1");
    trv_table_elt_t *x0 =
        add_header(&r->headers_in.headers, "X-Forwarded-For", "0.0.0.0", 0);
    trv_table_elt_t *x2 =
        add_header(&r->headers_in.headers, "X-Forwarded-For", "2.2.2.2");
    x1->next = x0;
    x0->next = x2;
    r->headers_in.x_forwarded_for = x1;
    trv_table_elt_t *c1 = add_header(&r->headers_in.headers, "Cookie", "a=1");
    c1->next = add_header(&r->headers_in.headers, "Cookie", "b=2");
    r->headers_in.cookie = c1;
    r->headers_in.content_length_n = 0;

    set_str(&r->http_protocol, "HTTP/1.1");
    // The raw target and the decoded path differ, so `request_uri` and `uri` cannot be mixed up
    // unnoticed.
    set_str(&r->unparsed_uri, "/a%20b?x=1");
    set_str(&r->uri, "/a b");
    set_str(&r->args, "x=1");
    set_str(&r->method_name, "GET");
    r->port = 8080;
    r->request_length = 77;
    r->header_size = 100;
    r->keepalive = 1;

    set_str(&r->headers_out.content_type, "text/plain");
    // No Content-Length line is added to the response; `sent_http_content_length` has to come from
    // this number. Likewise the modification time of 10 seconds becomes a date ten seconds into
    // 1970.
    r->headers_out.content_length_n = 200;
    r->headers_out.location =
        add_header(&r->headers_out.headers, "Location", "/moved");
    r->headers_out.last_modified_time = 10;
    r->headers_out.cache_control =
        add_header(&r->headers_out.headers, "Cache-Control", "no-cache");

    for (size_t i = 0; i < std::size(cases); i++) {
        trv_http_variable_value_t *v =
            trv_http_get_flushed_variable(r, indexes[i]);
        ASSERT_NE(v, nullptr) << cases[i].name;
        if (cases[i].value) {
            EXPECT_EQ(text(v), cases[i].value) << cases[i].name;
        } else {
            EXPECT_TRUE(v->not_found) << cases[i].name;
        }
    }

    // The length is given explicitly because the four address bytes contain zeros, where a plain C
    // string would end.
    EXPECT_EQ(text(trv_http_get_flushed_variable(r, ib)),
              std::string("\x7f\0\0\x01", 4));

    // the request line is stored once read
    EXPECT_EQ(text(r->request_line), "GET /a%20b?x=1 HTTP/1.1");

    // ids: 32 lower-case hex digits, cached per request, new per request
    std::string id = text(trv_http_get_flushed_variable(r, iid));
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Even a flushed read returns the same id, so the variable must be cacheable; otherwise log
    // lines and headers of one request would disagree.
    EXPECT_EQ(text(trv_http_get_flushed_variable(r, iid)), id);
    trv_http_request_t *r2 = request();
    EXPECT_NE(text(trv_http_get_flushed_variable(r2, iid)), id);

    // assigning the arguments makes the received target stale
    r->valid_unparsed_uri = 1;
    trv_str_t name = str("args");
    trv_http_variable_value_t nv = trv_http_variable_true_value;
    // The setter is reached through the hash of names, and the entry's own `data` has to be passed
    // back to it.
    auto *args = (trv_http_variable_t *) trv_hash_find(
        &cmcf->variables_hash, trv_hash_key(name.data, name.len), name.data,
        name.len);
    ASSERT_NE(args, nullptr);
    ASSERT_NE(args->set_handler, nullptr);
    args->set_handler(r, &nv, args->data);
    EXPECT_EQ(text(r->args), "1");
    // Clearing the flag tells later code that the target as received no longer matches the
    // arguments.
    EXPECT_EQ(r->valid_unparsed_uri, 0u);
    EXPECT_EQ(text(trv_http_get_flushed_variable(r, iargs)), "1");
    r->args.len = 0;
    EXPECT_EQ(text(trv_http_get_flushed_variable(r, iis)), "");

    // the rate limit takes sizes and refuses the rest
    name = str("limit_rate");
    auto *rate = (trv_http_variable_t *) trv_hash_find(
        &cmcf->variables_hash, trv_hash_key(name.data, name.len), name.data,
        name.len);
    ASSERT_NE(rate, nullptr);
    trv_http_variable_value_t size{};
    size.len = 2;
    size.data = (u_char *) "4k";
    // The suffix multiplies by 1024: "4k" gives 4 * 1024 = 4096. The setter also raises
    // `limit_rate_set`, recording that the value was assigned.
    rate->set_handler(r, &size, rate->data);
    EXPECT_EQ(r->limit_rate, 4096u);
    EXPECT_TRUE(r->limit_rate_set);
    size.data = (u_char *) "zz";
    rate->set_handler(r, &size, rate->data);
    // A value that does not parse is logged and leaves the earlier limit in place.
    EXPECT_EQ(r->limit_rate, 4096u);
    EXPECT_EQ(logged("invalid $limit_rate \"zz\""), 1);
    // The loop above already read this variable as "0", so "4096" shows that a flushed read
    // computes it again.
    EXPECT_EQ(text(trv_http_get_flushed_variable(r, irate)), "4096");

    // The steps below walk the order of precedence: `err_status` wins over the response status,
    // and with both at zero the result is "009" for an HTTP/0.9 request and "000" otherwise, as
    // the table expected.
    r->headers_out.status = 404;
    EXPECT_EQ(text(trv_http_get_flushed_variable(r, ist)), "404");
    r->err_status = 502;
    EXPECT_EQ(text(trv_http_get_flushed_variable(r, ist)), "502");
    r->err_status = 0;
    r->http_version = TRV_HTTP_VERSION_9;
    r->headers_out.status = 0;
    EXPECT_EQ(text(trv_http_get_flushed_variable(r, ist)), "009");
}

// Compiles a pattern through the fixture's configuration. The error text goes to a local buffer
// that is gone on return, so callers see failure only as a null pointer and a log line.
trv_http_regex_t *
compile(HttpScriptFixture *f, const std::string &pattern)
{
    u_char errstr[TRV_MAX_CONF_ERRSTR];
    trv_regex_compile_t rc{};
    rc.pattern = f->str(pattern);
    rc.err.len = TRV_MAX_CONF_ERRSTR;
    rc.err.data = errstr;
    return trv_http_regex_compile(&f->cf, &rc);
}

TEST_F(Variables, NamedCapturesAreVariables)
{
    trv_http_regex_t *re =
        compile(this, "^/(?<user>[a-z]+)/(?<id>\\d+)(?<opt>x)?$");
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->ncaptures, 3u);
    EXPECT_EQ(re->nvariables, 3u);

    // another expression may use the same name
    trv_http_regex_t *re2 = compile(this, "^(?<user>.*)@");
    ASSERT_NE(re2, nullptr);

    trv_http_regex_t *plain = compile(this, "^/static/");
    ASSERT_NE(plain, nullptr);

    trv_int_t iu = index("user");
    trv_int_t ii = index("id");
    trv_int_t io = index("opt");
    ASSERT_TRUE(bind());
    // Room is kept for the expression with the most groups: (3 + 1) * 3 = 12, three slots for the
    // whole match and for each group.
    EXPECT_EQ(cmcf->ncaptures, 12u);

    trv_http_request_t *r = request();

    // before any match the names exist and hold nothing
    EXPECT_TRUE(trv_http_get_indexed_variable(r, iu)->not_found);

    trv_str_t subject = str("/bob/42");
    ASSERT_EQ(trv_http_regex_exec(r, re, &subject), TRV_OK);
    // Read straight from the request's slot: the match itself stores the named values, without
    // waiting for a getter.
    EXPECT_EQ(text(&r->variables[iu]), "bob");
    EXPECT_EQ(text(trv_http_get_indexed_variable(r, ii)), "42");
    // a group that took no part is empty, not missing
    EXPECT_EQ(text(trv_http_get_indexed_variable(r, io)), "");
    // Two offsets each for the whole match, `user` and `id`: 0-7, 1-4 and 5-7 in "/bob/42". The
    // unmatched last group adds none.
    EXPECT_EQ(r->ncaptures, 6u);
    // The offsets refer to the subject's own bytes, so that text must stay in place while the
    // captures are in use.
    EXPECT_EQ(r->captures_data, subject.data);

    // an expression without groups leaves the numbered captures alone
    trv_str_t other = str("/static/a");
    ASSERT_EQ(trv_http_regex_exec(r, plain, &other), TRV_OK);
    EXPECT_EQ(r->ncaptures, 6u);
    EXPECT_EQ(r->captures_data, subject.data);

    trv_str_t nomatch = str("nothing");
    // No match is `TRV_DECLINED`, a normal outcome that callers can tell from an error.
    EXPECT_EQ(trv_http_regex_exec(r, re, &nomatch), TRV_DECLINED);

    trv_str_t mail = str("ann@host");
    ASSERT_EQ(trv_http_regex_exec(r, re2, &mail), TRV_OK);
    EXPECT_EQ(text(&r->variables[iu]), "ann");
}

TEST_F(Variables, RegexCompileErrorIsLogged)
{
    EXPECT_EQ(compile(this, "(unclosed"), nullptr);
    EXPECT_EQ(logged("pcre2_compile() failed"), 1);
}

TEST_F(Variables, MapFind)
{
    trv_http_map_t map{};
    // Only the addresses of these integers matter: each stands for one kind of match, and the
    // lookup must return the same pointer.
    int exact = 1, wild = 2, empty = 3, byregex = 4;

    trv_hash_keys_arrays_t ha{};
    ha.pool = pool;
    ha.temp_pool = pool;
    ASSERT_EQ(trv_hash_keys_array_init(&ha, TRV_HASH_SMALL), TRV_OK);
    trv_str_t k1 = str("www.example.com"), k2 = str("*.example.org"),
              k3 = str("");
    ASSERT_EQ(trv_hash_add_key(&ha, &k1, &exact, 0), TRV_OK);
    ASSERT_EQ(trv_hash_add_key(&ha, &k2, &wild, TRV_HASH_WILDCARD_KEY), TRV_OK);
    ASSERT_EQ(trv_hash_add_key(&ha, &k3, &empty, 0), TRV_OK);

    trv_hash_init_t hinit{};
    hinit.hash = &map.hash.hash;
    hinit.key = trv_hash_key_lc;
    hinit.max_size = 64;
    hinit.bucket_size = 64;
    hinit.name = (char *) "map";
    hinit.pool = pool;
    ASSERT_EQ(
        trv_hash_init(&hinit, (trv_hash_key_t *) ha.keys.elts, ha.keys.nelts),
        TRV_OK);

    // The wildcard table shares the settings but not the target: with a null `hash` the builder
    // makes its own table and leaves it in `winit.hash`, from where it is taken below.
    trv_hash_init_t winit = hinit;
    winit.hash = NULL;
    winit.temp_pool = pool;
    ASSERT_EQ(trv_hash_wildcard_init(&winit,
                                     (trv_hash_key_t *) ha.dns_wc_head.elts,
                                     ha.dns_wc_head.nelts),
              TRV_OK);
    map.hash.wc_head = (trv_hash_wildcard_t *) winit.hash;

    trv_http_map_regex_t rx{};
    // Compiled before `bind()`, like the other expressions here. It is case-sensitive, which
    // separates "Case12" from "case12" in the table.
    rx.regex = compile(this, "^Case\\d+$");
    ASSERT_NE(rx.regex, nullptr);
    rx.value = &byregex;
    map.regex = &rx;
    map.nregex = 1;

    ASSERT_TRUE(bind());
    trv_http_request_t *r = request();

    struct Case {
        const char *subject;
        void *value;
    } cases[] = {
        {"WWW.Example.com", &exact}, {"a.b.example.org", &wild}, {"", &empty},
        {"Case12", &byregex},        {"case12", NULL}, // expressions see the
                                                       // subject as given
        {"example.net", NULL},
    };

    for (const Case &k : cases) {
        trv_str_t s = str(k.subject);
        // The result is compared as a pointer, and null means that neither the exact keys, the
        // wildcard nor the expression matched.
        EXPECT_EQ(trv_http_map_find(r, &map, &s), k.value) << k.subject;
    }
}

} // namespace
