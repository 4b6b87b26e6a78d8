// The parameter machinery of the CGI-style backends: the compiled set
// (configured lines, defaults, HTTP_ names that hold back client lines),
// the measure of parameters and header lines, the write pass bounded by
// that measure, and the HTTP_ spelling and joining of client header lines.

#include "script_fixture.h"
#include "trv_http_upstream.h"
#include "trv_http_upstream_params.h"

#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Shared steps for the parameter tests. A test adds configured lines to `source`, compiles them
// with the defaults into `params`, then measures and writes them for a request. The three
// variables are declared no-cacheable, so a flush between the passes can make them be evaluated
// again.
struct Params : HttpScriptFixture {
    TestVar host{"example.org", 0}, empty{"", 0}, grow{"ab", 0};
    trv_http_upstream_params_t params{};
    trv_array_t *source = nullptr;

    void SetUp() override
    {
        HttpScriptFixture::SetUp();
        declare("thost", &host, TRV_HTTP_VAR_NOCACHEABLE);
        declare("tempty", &empty, TRV_HTTP_VAR_NOCACHEABLE);
        declare("tgrow", &grow, TRV_HTTP_VAR_NOCACHEABLE);
        source = trv_array_create(pool, 4, sizeof(trv_http_upstream_param_t));
    }

    void line(const std::string &key, const std::string &value,
              trv_uint_t skip_empty = 0)
    {
        auto *p = (trv_http_upstream_param_t *) trv_array_push(source);
        p->key = str(key);
        p->value = str(value);
        p->skip_empty = skip_empty;
    }

    // Compiles before binding: the lines and defaults name variables, and binding closes the
    // registry to new ones. If compiling fails, `bind()` is not run. Configured lines must
    // therefore be in `source` before this call.
    bool compile(trv_uint_t name_nul)
    {
        // `HTTP_HOST` and `DEFAULTED` apply unless a configured line has the same name. The pair
        // of null strings ends the list.
        static trv_keyval_t defaults[] = {
            {trv_string("HTTP_HOST"), trv_string("$thost")},
            {trv_string("DEFAULTED"), trv_string("d")},
            {trv_null_string, trv_null_string}};

        return trv_http_upstream_init_params(&cf, source, &params, defaults,
                                             name_nul,
                                             "test_params_hash") == TRV_OK &&
               bind();
    }

    // The size callback for the measure. It counts no separators or length prefixes, so `write()`
    // can split a parameter at `start + name`.
    static size_t pair_len(size_t name, size_t value)
    {
        return name + value; // names and values back to back, for reading
    }

    // the kept parameters as written, and the header lines to pass
    Pairs write(trv_http_request_t *r, trv_array_t **headers, bool *ok,
                trv_uint_t name_nul = 0)
    {
        // Runs both passes, but writes only the parameters. The header lines are left in
        // `*headers` for the caller to inspect.
        size_t len = 0, name, value;
        Pairs out;

        *ok = trv_http_upstream_params_measure(
                  r, &params, 1, pair_len, name_nul, &len, headers) == TRV_OK;
        if (!*ok) {
            return out;
        }

        trv_uint_t i;
        auto *ph = (trv_http_upstream_param_header_t *) (*headers)->elts;
        // The measured total covers the header lines too, so their share is summed here to be
        // taken off. `name_len` leaves out the NUL, hence the added `name_nul`: HTTP_COOKIE with
        // "a=1; b=2" takes 11 + 1 + 8 = 20 bytes.
        size_t hlen = 0;
        for (i = 0; i < (*headers)->nelts; i++) {
            hlen += pair_len(ph[i].name_len + name_nul, ph[i].value_len);
        }

        u_char *buf = (u_char *) trv_pnalloc(pool, len + 1);
        trv_http_upstream_params_writer_t w;
        // The writer's end stops short of the header lines' share, so a parameter that outgrew its
        // measure would fail instead of using their room.
        trv_http_upstream_params_writer_init(&w, r, &params, buf,
                                             buf + len - hlen);

        // Each round has a fixed order: `next` reports the two lengths, then the name and the
        // value are written, both moving `w.e.pos`. The start must be saved before the name is
        // written.
        while (trv_http_upstream_params_next(&w, &name, &value) == TRV_OK) {
            u_char *start = w.e.pos;
            if (trv_http_upstream_params_name(&w) != TRV_OK ||
                trv_http_upstream_params_value(&w) != TRV_OK) {
                *ok = false;
                return out;
            }
            // The lengths announced by `next` must match the bytes written, otherwise the split
            // below would cut in the wrong place.
            EXPECT_EQ((size_t) (w.e.pos - start), name + value);
            out.emplace_back(std::string((char *) start, name),
                             std::string((char *) start + name, value));
        }

        *ok = w.e.pos == buf + len - hlen;
        return out;
    }

    // The writing call returns the end of what it wrote and is given no size, so names must fit in
    // 256 bytes. Filling `buf` inside the second argument works because the string reads it only
    // after both arguments are evaluated.
    static std::string header_name(trv_table_elt_t *h)
    {
        u_char buf[256];
        return std::string((char *) buf,
                           trv_http_upstream_param_header_name(buf, h) - buf);
    }

    // One element is enough to get the joined value of all the lines that share its name.
    static std::string header_value(trv_table_elt_t *h)
    {
        u_char buf[256];
        return std::string((char *) buf,
                           trv_http_upstream_param_header_value(buf, h) - buf);
    }
};

TEST_F(Params, ConfiguredLinesDefaultsAndSkipping)
{
    line("SCRIPT", "/x$thost");
    line("http_host", "mine");     // replaces the default, whatever its case
    line("EMPTY", "");             // sent with an empty value
    line("SKIPPED", "$tempty", 1); // left out when empty
    line("HTTP_X_FOO", "");        // only holds the client's X-Foo back
    ASSERT_TRUE(compile(0));

    trv_http_request_t *r = request();
    add_header(&r->headers_in.headers, "Host", "client");
    add_header(&r->headers_in.headers, "X-Foo", "no");
    add_header(&r->headers_in.headers, "Accept-Encoding", "gzip");

    bool ok;
    trv_array_t *headers;
    Pairs pairs = write(r, &headers, &ok);
    ASSERT_TRUE(ok);

    // Configured lines come first, then the defaults left standing. `EMPTY` and `HTTP_X_FOO` both
    // have an empty value and no `skip_empty`, yet only the `HTTP_` one is dropped from the
    // output.
    EXPECT_EQ(pairs, (Pairs{{"SCRIPT", "/xexample.org"},
                            {"http_host", "mine"},
                            {"EMPTY", ""},
                            {"DEFAULTED", "d"}}));

    // Host is covered by the configured http_host only when spelt
    // HTTP_: "http_host" is not, so the client's line still goes
    auto *ph = (trv_http_upstream_param_header_t *) headers->elts;
    std::vector<std::string> names;
    for (trv_uint_t i = 0; i < headers->nelts; i++) {
        names.push_back(header_name(ph[i].header));
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"HTTP_HOST", "HTTP_ACCEPT_ENCODING"}));
}

TEST_F(Params, DefaultHostHoldsTheClientHostBack)
{
    ASSERT_TRUE(compile(1));

    trv_http_request_t *r = request();
    add_header(&r->headers_in.headers, "HOST", "client");
    add_header(&r->headers_in.headers, "Cookie", "a=1");
    add_header(&r->headers_in.headers, "X-Two", "1");
    add_header(&r->headers_in.headers, "cookie", "b=2");
    add_header(&r->headers_in.headers, "x-two", "2");
    // Shows the spelling rule on mixed input: letters go to upper case, a dash becomes an
    // underscore and an underscore stays.
    add_header(&r->headers_in.headers, "weird_Name-x", "v");

    bool ok;
    trv_array_t *headers;
    Pairs pairs = write(r, &headers, &ok, 1);
    ASSERT_TRUE(ok);

    // with name_nul every name carries its NUL
    EXPECT_EQ(pairs, (Pairs{{std::string("HTTP_HOST", 10), "example.org"},
                            {std::string("DEFAULTED", 10), "d"}}));

    // Repeated cookies are joined with "; " and other repeated lines with ", ". The result keeps
    // the order in which the names first appeared, and names that differ only in case count as
    // one.
    struct Want {
        const char *name;
        const char *value;
    } want[] = {{"HTTP_COOKIE", "a=1; b=2"},
                {"HTTP_X_TWO", "1, 2"},
                {"HTTP_WEIRD_NAME_X", "v"}};

    ASSERT_EQ(headers->nelts, 3u);
    auto *ph = (trv_http_upstream_param_header_t *) headers->elts;
    for (trv_uint_t i = 0; i < 3; i++) {
        EXPECT_EQ(header_name(ph[i].header), want[i].name);
        EXPECT_EQ(header_value(ph[i].header), want[i].value);
        // The stored length excludes the NUL even though the set was compiled and measured with
        // `name_nul`.
        EXPECT_EQ(ph[i].name_len, strlen(want[i].name));
        EXPECT_EQ(ph[i].value_len, strlen(want[i].value));
    }
}

TEST_F(Params, AValueThatGrowsBetweenThePassesIsRefused)
{
    line("GROW", "$tgrow");
    ASSERT_TRUE(compile(0));

    trv_http_request_t *r = request();
    size_t len = 0, name, value;
    trv_array_t *headers;

    ASSERT_EQ(trv_http_upstream_params_measure(r, &params, 0, pair_len, 0, &len,
                                               &headers),
              TRV_OK);

    // the passes share one evaluation; a value evaluated anew in between
    // (as a changed variable would be) must still stay within the measure
    grow.text = "abcdefgh";
    // Without this flush the writer would reuse the cached "ab" and the test would prove nothing.
    trv_http_script_flush_no_cacheable_variables(r, params.flushes);

    // The 64 spare bytes lie beyond the end given to the writer. Should the bound be ignored, the
    // overrun stays inside the allocation and the position check below reports it.
    u_char *buf = (u_char *) trv_pnalloc(pool, len + 64);
    trv_http_upstream_params_writer_t w;
    trv_http_upstream_params_writer_init(&w, r, &params, buf, buf + len);

    // `rc` separates the two ways out of the loop: a refused write sets it to an error, while
    // running out of parameters leaves it at `TRV_OK`.
    trv_int_t rc = TRV_OK;
    while (rc == TRV_OK &&
           trv_http_upstream_params_next(&w, &name, &value) == TRV_OK) {
        if (trv_http_upstream_params_name(&w) != TRV_OK ||
            trv_http_upstream_params_value(&w) != TRV_OK) {
            rc = TRV_ERROR;
        }
    }

    EXPECT_EQ(rc, TRV_ERROR);
    EXPECT_LE(w.e.pos, buf + len);
    EXPECT_EQ(logged("no buffer space in script copy"), 1);
}

} // namespace
