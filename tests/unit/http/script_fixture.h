/*
 * Sets up the surroundings a test needs without a running server: a pool, a cycle installed as the
 * global one, a parser state and a main configuration that already holds the core variables. A
 * test registers variables, indexes and patterns first, then calls bind, and then request, because
 * the request's variable array is sized from the registry as it stands at that moment. Strings,
 * configuration and requests come from one pool and die together in TearDown. Log output is
 * collected line by line, so a test can search it for messages.
 */
#ifndef TESTS_UNIT_HTTP_SCRIPT_FIXTURE_H
#define TESTS_UNIT_HTTP_SCRIPT_FIXTURE_H

// A hand-made http configuration (a cycle, a parser state and the core main
// configuration) for the variable registry, the script engine and complex
// values, and a request to run what was compiled against.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// getters the tests declare: a fixed text in data, and a counting one
struct TestVar {
    // NULL makes the getter report the variable as not found.
    const char *text;
    // Counts calls to the getter, including those that find nothing.
    int calls;
};

// The data word is the TestVar address stored by declare. The value points straight at the
// caller's text, so the TestVar and its text must outlive every request that reads them. A missing
// text still returns TRV_OK, since absence is an answer and not a failure.
inline trv_int_t
test_var_get(trv_http_request_t *, trv_http_variable_value_t *v, uintptr_t data)
{
    auto *tv = (TestVar *) data;
    tv->calls++;
    if (tv->text == NULL) {
        v->not_found = 1;
        return TRV_OK;
    }
    v->len = strlen(tv->text);
    v->data = (u_char *) tv->text;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    return TRV_OK;
}

struct HttpScriptFixture : ::testing::Test {
    trv_log_t log{};
    std::vector<std::string> lines;
    trv_pool_t *pool = nullptr;
    trv_cycle_t *cycle = nullptr;
    // The global cycle as it was before SetUp, put back by TearDown so that other tests are
    // unaffected.
    volatile trv_cycle_t *saved_cycle = nullptr;
    trv_uint_t saved_ctx_index = 0;
    trv_conf_t cf{};
    trv_http_conf_ctx_t ctx{};
    trv_http_core_main_conf_t *cmcf = nullptr;
    trv_connection_t *c = nullptr;

    // The log carries the fixture's address in wdata, which is how a static function reaches the
    // vector. The bytes are copied by length.
    static void record(trv_log_t *log, trv_uint_t, u_char *buf, size_t len)
    {
        auto *self = (HttpScriptFixture *) log->wdata;
        self->lines.emplace_back((char *) buf, len);
    }

    void SetUp() override
    {
        // Set only while still zero, so values that are already in place survive.
        if (trv_pagesize == 0) {
            trv_pagesize = 4096;
        }
        if (trv_cacheline_size == 0) {
            trv_cacheline_size = 64;
        }

        // Debug level lets the lower-priority messages through that tests look for, such as the
        // match lines.
        log.log_level = TRV_LOG_DEBUG;
        log.writer = record;
        log.wdata = this;

        pool = trv_create_pool(16384, &log);
        ASSERT_NE(pool, nullptr);

        cycle = trv_pcalloc_type<trv_cycle_t>(pool);
        set_str(&cycle->prefix, "/srv/tarvo/");
        set_str(&cycle->conf_prefix, "/srv/tarvo/conf/");
        set_str(&cycle->hostname, "testhost");
        cycle->pool = pool;
        cycle->log = &log;
        saved_cycle = trv_cycle;
        trv_cycle = cycle;

        // the block numbers the modules; here the core module is the only one
        saved_ctx_index = trv_http_core_module.ctx_index;
        // The index is a global too. With 0 here the main_conf array below needs just 0 + 1 = 1
        // slot.
        trv_http_core_module.ctx_index = 0;

        size_t n = trv_http_core_module.ctx_index + 1;
        ctx.main_conf = (void **) trv_pcalloc(pool, n * sizeof(void *));
        cmcf = trv_pcalloc_type<trv_http_core_main_conf_t>(pool);
        cmcf->variables_hash_max_size = 1024;
        cmcf->variables_hash_bucket_size = 64;
        ctx.main_conf[trv_http_core_module.ctx_index] = cmcf;

        cf.cycle = cycle;
        cf.pool = pool;
        // Temporary allocations share the main pool, so they stay valid until TearDown.
        cf.temp_pool = pool;
        cf.log = &log;
        cf.ctx = &ctx;
        cf.module_type = TRV_HTTP_MODULE;
        cf.cmd_type = TRV_HTTP_MAIN_CONF;
        cf.args = trv_array_create(pool, 4, sizeof(trv_str_t));

        ASSERT_EQ(trv_http_variables_add_core_vars(&cf), TRV_OK);

        c = trv_pcalloc_type<trv_connection_t>(pool);
        c->log = &log;
        c->pool = pool;
        set_str(&c->addr_text, "127.0.0.1");
    }

    void TearDown() override
    {
        trv_cycle = saved_cycle;
        trv_http_core_module.ctx_index = saved_ctx_index;
        trv_destroy_pool(pool);
    }

    // The length leaves out the closing NUL, yet the NUL is there, so a caller may count it in by
    // adding one, as the file tests do. The pool must exist first.
    void set_str(trv_str_t *s, const std::string &text)
    {
        s->len = text.size();
        s->data = (u_char *) trv_pnalloc(pool, text.size() + 1);
        memcpy(s->data, text.data(), text.size());
        s->data[text.size()] = '\0';
    }

    trv_str_t str(const std::string &text)
    {
        trv_str_t s;
        set_str(&s, text);
        return s;
    }

    static std::string text(const trv_str_t &s)
    {
        return std::string((const char *) s.data, s.len);
    }

    static std::string text(const trv_http_variable_value_t *v)
    {
        return std::string((const char *) v->data, v->len);
    }

    // Counts matching lines, not occurrences: a line holding the text twice adds one.
    int logged(const std::string &needle) const
    {
        int n = 0;
        for (const std::string &l : lines) {
            n += l.find(needle) != std::string::npos;
        }
        return n;
    }

    // what the http block does after the block: bind, then size captures
    bool bind()
    {
        if (trv_http_variables_init_vars(&cf) != TRV_OK) {
            return false;
        }
        if (cmcf->ncaptures) {
            // Turns the highest capture number into a slot count of three per capture, with the
            // whole match counted as one: 2 becomes (2 + 1) * 3 = 9. A second call would scale the
            // scaled number again, so call bind once.
            cmcf->ncaptures = (cmcf->ncaptures + 1) * 3;
        }
        return true;
    }

    trv_http_request_t *request()
    {
        auto *r = trv_pcalloc_type<trv_http_request_t>(pool);
        r->signature = TRV_HTTP_REQUEST_SIGNATURE;
        r->connection = c;
        r->pool = pool;
        r->main = r;
        r->main_conf = ctx.main_conf;
        r->http_version = TRV_HTTP_VERSION_11;
        // The extra element keeps the size above zero when no variable is indexed. An index handed
        // out after this point has no slot in this request.
        r->variables = (trv_http_variable_value_t *) trv_pcalloc(
            pool,
            (cmcf->variables.nelts + 1) * sizeof(trv_http_variable_value_t));
        // Two elements per part: a third header would land in another part, out of reach of a test
        // that reads the first part as an array.
        EXPECT_EQ(trv_list_init(&r->headers_in.headers, pool, 2,
                                sizeof(trv_table_elt_t)),
                  TRV_OK);
        EXPECT_EQ(trv_list_init(&r->headers_out.headers, pool, 2,
                                sizeof(trv_table_elt_t)),
                  TRV_OK);
        EXPECT_EQ(trv_list_init(&r->headers_out.trailers, pool, 2,
                                sizeof(trv_table_elt_t)),
                  TRV_OK);
        return r;
    }

    trv_table_elt_t *add_header(trv_list_t *list, const std::string &key,
                                const std::string &value, trv_uint_t hash = 1)
    {
        auto *h = (trv_table_elt_t *) trv_list_push(list);
        h->hash = hash;
        set_str(&h->key, key);
        set_str(&h->value, value);
        h->lowcase_key = NULL;
        h->next = NULL;
        return h;
    }

    trv_http_variable_t *declare(const std::string &name, TestVar *tv,
                                 trv_uint_t flags = 0);

    // Call it before request, whose array must have room for the index returned.
    trv_int_t index(const std::string &name)
    {
        trv_str_t s = str(name);
        return trv_http_get_variable_index(&cf, &s);
    }

    // one directive's words, as the parser leaves them in cf.args
    void set_args(const std::vector<std::string> &words)
    {
        // Dropping the count reuses the array's storage; the words themselves are allocated anew.
        cf.args->nelts = 0;
        for (const std::string &w : words) {
            auto *s = (trv_str_t *) trv_array_push(cf.args);
            set_str(s, w);
        }
    }
};

inline trv_http_variable_t *
HttpScriptFixture::declare(const std::string &name, TestVar *tv,
                           trv_uint_t flags)
{
    trv_str_t s = str(name);
    trv_http_variable_t *v = trv_http_add_variable(&cf, &s, flags);
    // A refused name comes back as NULL, for the test to check.
    if (v) {
        v->get_handler = test_var_get;
        v->data = (uintptr_t) tv;
    }
    return v;
}

#endif
