// The location tree and its lookup, and the layout of the phase engine: a
// real http block is parsed, then URIs are looked up in a server's tree.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// handlers a test module registers per phase in its postconfiguration
trv_int_t h1(trv_http_request_t *) { return TRV_DECLINED; }
trv_int_t h2(trv_http_request_t *) { return TRV_DECLINED; }
trv_int_t h3(trv_http_request_t *) { return TRV_DECLINED; }

std::vector<std::pair<trv_uint_t, trv_http_handler_pt>> g_register;

trv_int_t
test_postconfiguration(trv_conf_t *cf)
{
    auto *cmcf = (trv_http_core_main_conf_t *)
        trv_http_conf_get_module_main_conf(cf, trv_http_core_module);

    for (auto &[phase, handler] : g_register) {
        auto *h = (trv_http_handler_pt *) trv_array_push(
            &cmcf->phases[phase].handlers);
        if (h == NULL) {
            return TRV_ERROR;
        }
        *h = handler;
    }
    return TRV_OK;
}

// a pass directive's effect on its location (the backends set it)
char *
test_pass(trv_conf_t *cf, trv_command_t *, void *conf)
{
    (void) conf;
    auto *clcf = (trv_http_core_loc_conf_t *) trv_http_conf_get_module_loc_conf(
        cf, trv_http_core_module);
    if (clcf->name.len && clcf->name.data[clcf->name.len - 1] == '/') {
        clcf->auto_redirect = 1;
    }
    return TRV_CONF_OK;
}

trv_command_t test_commands[] = {
    {trv_string("test_pass"), TRV_HTTP_LOC_CONF | TRV_CONF_NOARGS, test_pass,
     TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},
    trv_null_command};

trv_http_module_t test_ctx = {NULL, test_postconfiguration, NULL, NULL,
                              NULL, NULL,                   NULL, NULL};

trv_module_t test_module = {
    TRV_MODULE_V1, &test_ctx, test_commands, TRV_HTTP_MODULE,
    NULL,          NULL,      NULL,          NULL,
    NULL,          NULL,      NULL,          TRV_MODULE_V1_PADDING};

class HttpLocations : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (trv_pagesize == 0) {
            trv_pagesize = 4096;
        }
        if (trv_cacheline_size == 0) {
            trv_cacheline_size = 64;
        }

        trv_preinit_modules();

        char tmpl[] = "/tmp/trv_http_loc_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;

        log_.log_level = TRV_LOG_DEBUG;
        log_.writer = record;
        log_.wdata = &logged_;

        pool_ = trv_create_pool(16384, &log_);
        temp_pool_ = trv_create_pool(16384, &log_);
        ASSERT_NE(pool_, nullptr);
        ASSERT_NE(temp_pool_, nullptr);

        cycle_ = trv_pcalloc_type<trv_cycle_t>(pool_);
        cycle_->pool = pool_;
        cycle_->log = &log_;
        cycle_->new_log.log_level = TRV_LOG_ERR;
        set_str(&cycle_->prefix, "C:" + dir_ + "/");
        set_str(&cycle_->conf_prefix, "C:" + dir_ + "/");
        set_str(&cycle_->hostname, "testhost");
        ASSERT_EQ(
            trv_array_init(&cycle_->paths, pool_, 4, sizeof(trv_path_t *)),
            TRV_OK);

        // the http block adds the servers' listening sockets here
        ASSERT_EQ(trv_array_init(&cycle_->listening, pool_, 4,
                                 sizeof(trv_listening_t)),
                  TRV_OK);

        cycle_->conf_ctx =
            (void ****) trv_pcalloc(pool_, trv_max_module * sizeof(void *));

        test_module.index = trv_modules_n;
        test_module.name = (char *) "trv_http_test_loc_module";

        trv_module_t *list[] = {&trv_conf_module, &trv_http_module,
                                &trv_http_core_module, &test_module};
        cycle_->modules = (trv_module_t **) trv_pcalloc(
            pool_, (std::size(list) + 1) * sizeof(trv_module_t *));
        for (size_t i = 0; i < std::size(list); i++) {
            cycle_->modules[i] = list[i];
        }
        cycle_->modules_n = std::size(list);

        saved_cycle_ = trv_cycle;
        trv_cycle = cycle_;
        saved_use_stderr_ = trv_use_stderr;
        trv_use_stderr = 0;

        g_register.clear();

        c_ = trv_pcalloc_type<trv_connection_t>(pool_);
        c_->log = &log_;
        c_->pool = pool_;
    }

    void TearDown() override
    {
        trv_cycle = saved_cycle_;
        trv_use_stderr = saved_use_stderr_;
        trv_destroy_pool(temp_pool_);
        trv_destroy_pool(pool_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    static void record(trv_log_t *log, trv_uint_t, u_char *buf, size_t len)
    {
        static_cast<std::string *>(log->wdata)->append((char *) buf, len);
        static_cast<std::string *>(log->wdata)->append("\n");
    }

    void set_str(trv_str_t *s, const std::string &text)
    {
        s->len = text.size();
        s->data = (u_char *) trv_pnalloc(pool_, text.size() + 1);
        memcpy(s->data, text.c_str(), text.size() + 1);
    }

    bool load(const std::string &text)
    {
        std::string name = dir_ + "/test.conf";
        std::ofstream(name) << text;

        trv_conf_t cf{};
        cf.args = trv_array_create(pool_, 10, sizeof(trv_str_t));
        cf.cycle = cycle_;
        cf.pool = pool_;
        cf.temp_pool = temp_pool_;
        cf.log = &log_;
        cf.ctx = cycle_->conf_ctx;
        cf.module_type = TRV_CORE_MODULE;
        cf.cmd_type = TRV_MAIN_CONF;

        trv_str_t file;
        set_str(&file, name);

        return trv_conf_parse(&cf, &file) == TRV_CONF_OK;
    }

    // server blocks around a list of locations
    bool load_locations(const std::string &body)
    {
        return load("http {\n server {\n listen 127.0.0.1:1;\n" + body +
                    " }\n}\n");
    }

    trv_http_core_main_conf_t *cmcf() const
    {
        auto *ctx =
            (trv_http_conf_ctx_t *) cycle_->conf_ctx[trv_http_module.index];
        return (trv_http_core_main_conf_t *)
            ctx->main_conf[trv_http_core_module.ctx_index];
    }

    trv_http_core_srv_conf_t *server() const
    {
        return ((trv_http_core_srv_conf_t **) cmcf()->servers.elts)[0];
    }

    struct Found {
        trv_int_t rc;
        std::string name;
    };

    // looks a URI up from the server level, as FIND_CONFIG does
    Found find(const std::string &uri, const char *x_debug = nullptr)
    {
        auto *r = trv_pcalloc_type<trv_http_request_t>(pool_);
        r->connection = c_;
        r->pool = pool_;
        r->main = r;
        r->main_conf = server()->ctx->main_conf;
        r->srv_conf = server()->ctx->srv_conf;
        r->loc_conf = server()->ctx->loc_conf;
        r->variables = (trv_http_variable_value_t *) trv_pcalloc(
            pool_,
            (cmcf()->variables.nelts + 1) * sizeof(trv_http_variable_value_t));
        set_str(&r->uri, uri);
        EXPECT_EQ(trv_list_init(&r->headers_in.headers, pool_, 2,
                                sizeof(trv_table_elt_t)),
                  TRV_OK);
        if (x_debug) {
            auto *h = (trv_table_elt_t *) trv_list_push(&r->headers_in.headers);
            h->hash = 1;
            set_str(&h->key, "X-Debug");
            set_str(&h->value, x_debug);
            h->lowcase_key = h->key.data;
            h->next = NULL;
        }

        Found f;
        f.rc = trv_http_core_find_location(r);
        auto *clcf = (trv_http_core_loc_conf_t *)
            r->loc_conf[trv_http_core_module.ctx_index];
        f.name = clcf->name.data ? std::string((char *) clcf->name.data,
                                               clcf->name.len)
                                 : "(server)";
        if (clcf->exact_match) {
            f.name = "=" + f.name;
        }
        return f;
    }

    std::string dir_;
    std::string logged_;
    trv_log_t log_{};
    trv_pool_t *pool_ = nullptr;
    trv_pool_t *temp_pool_ = nullptr;
    trv_cycle_t *cycle_ = nullptr;
    trv_connection_t *c_ = nullptr;
    volatile trv_cycle_t *saved_cycle_ = nullptr;
    trv_uint_t saved_use_stderr_ = 1;
};

// a prefix match whose nested lookup found nothing more ends as DECLINED
// with the prefix location selected
constexpr trv_int_t PREFIX = TRV_DECLINED;

struct Case {
    const char *uri;
    trv_int_t rc;
    const char *name;
};

TEST_F(HttpLocations, LookupChoosesByKindAndLength)
{
    ASSERT_TRUE(load_locations(R"(
        location / { }
        location /a/ { }
        location /a/long/ { }
        location ^~ /b/ { }
        location = /e { }
        location /e { }
        location ~ \.php$ { }
        location ~* ^/c/(x|y) { }
        location /zz { }
        location = / { }
    )")) << logged_;

    const Case cases[] = {
        // an exact name and a prefix of the same name
        {"/e", TRV_OK, "=/e"},
        {"/E", TRV_OK, "=/e"},
        {"/ex", PREFIX, "/e"},
        {"/", TRV_OK, "=/"},
        // the longest prefix wins; a regex wins over a prefix without ^~
        {"/a/x", PREFIX, "/a/"},
        {"/A/y", PREFIX, "/a/"},
        {"/a/long/q", PREFIX, "/a/long/"},
        {"/a/x.php", TRV_OK, "\\.php$"},
        {"/a/long/x.PHP", TRV_OK, "\\.php$"},
        {"/b/x.php", PREFIX, "/b/"},
        {"/B/x.php", PREFIX, "/b/"},
        // expressions are caseless, with or without "*", in order
        {"/c/x.php", TRV_OK, "\\.php$"},
        {"/C/Y", TRV_OK, "^/c/(x|y)"},
        {"/zzz", PREFIX, "/zz"},
        {"/z", PREFIX, "/"},
        {"/q", PREFIX, "/"},
        // "/" sorts before every other byte; neighbours are still found
        {"/a", PREFIX, "/"},
        {"/a-", PREFIX, "/"},
    };

    for (const Case &c : cases) {
        Found f = find(c.uri);
        EXPECT_EQ(f.rc, c.rc) << c.uri;
        EXPECT_EQ(f.name, c.name) << c.uri;
    }
}

TEST_F(HttpLocations, NoMatchKeepsTheServerLevel)
{
    ASSERT_TRUE(load_locations("location /a/ { }\nlocation = /b { }\n"))
        << logged_;

    Found f = find("/c");
    EXPECT_EQ(f.rc, TRV_DECLINED);
    EXPECT_EQ(f.name, "(server)");

    f = find("/bb");
    EXPECT_EQ(f.rc, TRV_DECLINED);
}

TEST_F(HttpLocations, NestedLocations)
{
    ASSERT_TRUE(load_locations(R"(
        location /n/ {
            location /n/in/ { }
            location ~ \.txt$ { }
            location = /n/exact { }
        }
        location ^~ /s/ {
            location ~ \.txt$ { }
        }
        location ~ ^/r/ {
            location ^/r/x { }
        }
    )")) << logged_;

    const Case cases[] = {
        {"/n/in/x", PREFIX, "/n/in/"},
        {"/n/exact", TRV_OK, "=/n/exact"},
        {"/n/in/x.txt", TRV_OK, "\\.txt$"},
        {"/n/x", PREFIX, "/n/"},
        // noregex still looks at its own nested expressions
        {"/s/x.txt", TRV_OK, "\\.txt$"},
        // prefixes inside an expression location are never found
        {"/r/x", TRV_OK, "^/r/"},
    };

    for (const Case &c : cases) {
        Found f = find(c.uri);
        EXPECT_EQ(f.rc, c.rc) << c.uri;
        EXPECT_EQ(f.name, c.name) << c.uri;
    }
}

TEST_F(HttpLocations, AutoRedirectOnlyForThePassLocations)
{
    ASSERT_TRUE(load_locations(R"(
        location /app/ { test_pass; }
        location /plain/ { }
        location = /both/ { test_pass; }
        location /both/ { }
    )")) << logged_;

    const Case cases[] = {
        {"/app", TRV_DONE, "/app/"},
        {"/APP", TRV_DONE, "/app/"},
        {"/app/", PREFIX, "/app/"},
        {"/plain", TRV_DECLINED, "(server)"},
        {"/both", TRV_DONE, "=/both/"},
        {"/ap", TRV_DECLINED, "(server)"},
    };

    for (const Case &c : cases) {
        Found f = find(c.uri);
        EXPECT_EQ(f.rc, c.rc) << c.uri;
        EXPECT_EQ(f.name, c.name) << c.uri;
    }
}

TEST_F(HttpLocations, NamedPredicateAndNamelessAreKeptApart)
{
    ASSERT_TRUE(load_locations(R"(
        location @zeta { }
        location @alpha { }
        location /p/ { }
        location $http_x_debug { }
        location ~ ^/p/r { }
    )")) << logged_;

    trv_http_core_loc_conf_t **named = server()->named_locations;
    ASSERT_NE(named, nullptr);
    ASSERT_NE(named[0], nullptr);
    ASSERT_NE(named[1], nullptr);
    EXPECT_EQ(std::string((char *) named[0]->name.data, named[0]->name.len),
              "@alpha");
    EXPECT_EQ(std::string((char *) named[1]->name.data, named[1]->name.len),
              "@zeta");
    EXPECT_EQ(named[2], nullptr);

    // named locations are never found by a URI
    Found f = find("@alpha");
    EXPECT_EQ(f.rc, TRV_DECLINED);

    // the predicate applies when no exact, regex or noregex prefix did
    f = find("/p/x");
    EXPECT_EQ(f.rc, PREFIX);
    EXPECT_EQ(f.name, "/p/");
    f = find("/p/r");
    EXPECT_EQ(f.name, "^/p/r");

    // a predicate is true unless its value is empty or "0"
    const struct {
        const char *value;
        const char *name;
    } values[] = {{"1", "$http_x_debug"},
                  {"yes", "$http_x_debug"},
                  {"0", "(server)"},
                  {"", "(server)"},
                  {nullptr, "(server)"}};
    for (auto &v : values) {
        f = find("/q", v.value);
        EXPECT_EQ(f.name, v.name) << (v.value ? v.value : "(absent)");
    }
    EXPECT_EQ(find("/p/x", "1").name, "$http_x_debug");
    EXPECT_EQ(find("/p/r", "1").name, "^/p/r");
}

TEST_F(HttpLocations, ConfigurationErrorsNameTheirPlace)
{
    struct Bad {
        const char *body;
        const char *message;
    } cases[] = {
        {"location /d/ { }\nlocation /D/ { }\n",
         "duplicate location \"/D/\" in "},
        {"location = /d { }\nlocation =/d { }\n",
         "duplicate location \"/d\" in "},
        {"location /o/ { location /x/ { } }\n",
         "location \"/x/\" is outside location \"/o/\""},
        {"location /o/ { location @n { } }\n",
         "named location \"@n\" can be on the server level only"},
        {"location = /o { location /o/x { } }\n",
         "location \"/o/x\" cannot be inside the exact location \"/o\""},
        {"location @n { location /x { } }\n",
         "location \"/x\" cannot be inside the named location \"@n\""},
        {"location ~~ /x { }\n", "invalid location modifier \"~~\""},
    };

    for (const Bad &b : cases) {
        logged_.clear();
        EXPECT_FALSE(load_locations(b.body)) << b.body;
        EXPECT_NE(logged_.find(b.message), std::string::npos)
            << b.body << logged_;
        cycle_->conf_ctx[trv_http_module.index] = NULL;
    }
}

TEST_F(HttpLocations, DuplicateNamesTheSecondFileAndLine)
{
    EXPECT_FALSE(load_locations("location /d/ { }\n\nlocation /d/ { }\n"));
    EXPECT_NE(logged_.find("duplicate location \"/d/\" in " + dir_ +
                           "/test.conf:6"),
              std::string::npos)
        << logged_;
}

TEST_F(HttpLocations, ManyLocationsStayBalancedAndFindable)
{
    std::string body;
    for (int i = 0; i < 300; i++) {
        body += "location /p" + std::to_string(i) + "/ { }\n";
        body += "location = /e" + std::to_string(i) + " { }\n";
    }
    ASSERT_TRUE(load_locations(body)) << logged_;

    for (int i = 0; i < 300; i += 7) {
        Found f = find("/p" + std::to_string(i) + "/x");
        EXPECT_EQ(f.rc, PREFIX);
        EXPECT_EQ(f.name, "/p" + std::to_string(i) + "/");
        f = find("/e" + std::to_string(i));
        EXPECT_EQ(f.rc, TRV_OK);
        EXPECT_EQ(f.name, "=/e" + std::to_string(i));
    }
}

// the engine's layout: FIND_CONFIG once, POST_REWRITE and POST_ACCESS only
// with handlers before them, the last registered handler first
TEST_F(HttpLocations, PhaseEngineLayout)
{
    g_register = {{TRV_HTTP_POST_READ_PHASE, h1},
                  {TRV_HTTP_REWRITE_PHASE, h1},
                  {TRV_HTTP_ACCESS_PHASE, h1},
                  {TRV_HTTP_ACCESS_PHASE, h2},
                  {TRV_HTTP_CONTENT_PHASE, h1},
                  {TRV_HTTP_CONTENT_PHASE, h3}};
    ASSERT_TRUE(load("http { }\n")) << logged_;

    trv_http_phase_engine_t *pe = &cmcf()->phase_engine;
    trv_http_phase_handler_t *ph = pe->handlers;

    struct Entry {
        trv_http_phase_handler_pt checker;
        trv_http_handler_pt handler;
        trv_uint_t next;
    } want[] = {
        {trv_http_core_generic_phase, h1, 1},     // 0 post read
        {trv_http_core_find_config_phase, NULL, 0}, // 1
        {trv_http_core_rewrite_phase, h1, 3},     // 2 rewrite
        {trv_http_core_post_rewrite_phase, NULL, 1},
        {trv_http_core_access_phase, h2, 7},      // 4
        {trv_http_core_access_phase, h1, 7},      // 5
        {trv_http_core_post_access_phase, NULL, 7}, // 6
        {trv_http_core_content_phase, h3, 9},     // 7
        {trv_http_core_content_phase, h1, 9},     // 8
    };

    for (size_t i = 0; i < std::size(want); i++) {
        EXPECT_EQ(ph[i].checker, want[i].checker) << i;
        EXPECT_EQ(ph[i].handler, want[i].handler) << i;
        EXPECT_EQ(ph[i].next, want[i].next) << i;
    }
    EXPECT_EQ(ph[std::size(want)].checker, nullptr);
    EXPECT_EQ(pe->server_rewrite_index, 1u);
    EXPECT_EQ(pe->location_rewrite_index, 2u);
}

TEST_F(HttpLocations, PhaseEngineWithoutHandlersStillEndsInContent)
{
    ASSERT_TRUE(load("http { }\n")) << logged_;

    trv_http_phase_handler_t *ph = cmcf()->phase_engine.handlers;

    EXPECT_EQ(ph[0].checker, trv_http_core_find_config_phase);
    EXPECT_EQ(ph[1].checker, trv_http_core_content_phase);
    EXPECT_EQ(ph[1].handler, nullptr);
    EXPECT_EQ(ph[2].checker, nullptr);
    EXPECT_EQ(cmcf()->phase_engine.server_rewrite_index, 0u);
    EXPECT_EQ(cmcf()->phase_engine.location_rewrite_index, 1u);
}

} // namespace
