// The http block and the core module's configuration: the three levels,
// their create and merge order, postconfiguration in module-list order, the
// defaults after merging and the directives whose handlers store more than
// a plain value.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// two HTTP modules of the test, listed after the core module
struct TestLocConf {
    // Starts as TRV_CONF_UNSET and is settled by the merge, where the level's own value wins, then
    // the parent's, then 0.
    trv_int_t value;
    // The parent that the merge was given, kept so that a test can tell which level a
    // configuration inherited from. It stays null until the level is merged.
    TestLocConf *prev_seen;
};

// The module callbacks append to this in the order they are called; SetUp empties it.
std::vector<std::string> g_events;

// The header filter that was on top before module a put its own there; g_next_b is the same for
// module b.
trv_http_output_header_filter_pt g_next_a;
trv_http_output_header_filter_pt g_next_b;

// Only the address of this function matters: the tests compare it with the filter pointers and run
// no request through it.
trv_int_t
filter_a(trv_http_request_t *)
{
    return TRV_OK;
}

trv_int_t
filter_b(trv_http_request_t *)
{
    return TRV_OK;
}

template <char Name>
void *
test_create_main(trv_conf_t *cf)
{
    // The template argument lets one body serve both modules and puts the module's letter in the
    // event.
    g_events.push_back(std::string("create main ") + Name);
    // The test modules keep nothing at this level, so one zeroed byte serves as a non-null
    // configuration.
    return trv_pcalloc(cf->pool, 1);
}

template <char Name>
char *
test_init_main(trv_conf_t *, void *)
{
    g_events.push_back(std::string("init main ") + Name);
    return TRV_CONF_OK;
}

void *
test_create_loc(trv_conf_t *cf)
{
    auto *conf = trv_pcalloc_type<TestLocConf>(cf->pool);
    if (conf) {
        // The unset mark lets the merge tell a level without test_value from one that sets it to
        // 0. The zeroed memory already leaves prev_seen null.
        conf->value = TRV_CONF_UNSET;
    }
    return conf;
}

template <char Name>
char *
test_merge_loc(trv_conf_t *, void *parent, void *child)
{
    auto *prev = (TestLocConf *) parent;
    auto *conf = (TestLocConf *) child;

    // One event for each merged pair of levels, so the number of repeats tells how many levels
    // were merged.
    g_events.push_back(std::string("merge loc ") + Name);
    conf->prev_seen = prev;
    // With 1 in the parent and nothing in the child the child gets 1; with 5 in the child it keeps
    // 5; with neither it gets 0.
    trv_conf_merge_value(conf->value, prev->value, 0);
    return TRV_CONF_OK;
}

template <char Name>
trv_int_t
test_postconfiguration(trv_conf_t *)
{
    g_events.push_back(std::string("post ") + Name);
    // The old top is saved before it is replaced; in the other order a module would record itself
    // as its own next filter.
    if (Name == 'a') {
        g_next_a = trv_http_top_header_filter;
        trv_http_top_header_filter = filter_a;
    } else {
        g_next_b = trv_http_top_header_filter;
        trv_http_top_header_filter = filter_b;
    }
    return TRV_OK;
}

// test_value is accepted at the http, server, location and limit_except levels, and at each of
// them it is stored in that level's location configuration. That makes it a probe for how location
// levels inherit.
trv_command_t test_commands[] = {
    {trv_string("test_value"),
     TRV_HTTP_MAIN_CONF | TRV_HTTP_SRV_CONF | TRV_HTTP_LOC_CONF |
         TRV_HTTP_LMT_CONF | TRV_CONF_TAKE1,
     trv_conf_set_num_slot, TRV_HTTP_LOC_CONF_OFFSET,
     offsetof(TestLocConf, value), NULL},
    trv_null_command};

// The slots are positional: the second is postconfiguration, then come create and init for the
// main level, two unused server slots, and create and merge for the location level.
trv_http_module_t test_ctx_a = {NULL,
                                test_postconfiguration<'a'>,
                                test_create_main<'a'>,
                                test_init_main<'a'>,
                                NULL,
                                NULL,
                                test_create_loc,
                                test_merge_loc<'a'>};

// The same callbacks with the letter b, so the two modules differ only in their events and in the
// filter they install.
trv_http_module_t test_ctx_b = {NULL,
                                test_postconfiguration<'b'>,
                                test_create_main<'b'>,
                                test_init_main<'b'>,
                                NULL,
                                NULL,
                                test_create_loc,
                                test_merge_loc<'b'>};

trv_module_t test_module_a = {
    TRV_MODULE_V1, &test_ctx_a, test_commands, TRV_HTTP_MODULE,
    NULL,          NULL,        NULL,          NULL,
    NULL,          NULL,        NULL,          TRV_MODULE_V1_PADDING};

// No directives of its own: a second test_value would be ambiguous, and module b is there for the
// order of calls.
trv_module_t test_module_b = {
    TRV_MODULE_V1, &test_ctx_b, NULL, TRV_HTTP_MODULE,
    NULL,          NULL,        NULL, NULL,
    NULL,          NULL,        NULL, TRV_MODULE_V1_PADDING};

// Each test gets a temporary directory, two pools and a hand-made cycle whose module list ends in
// the two test modules. load() writes a configuration to that directory and parses it, and the
// accessors below walk from the cycle to the main, server and location levels that the parse
// built. What they return lives in the pools, so it is gone after TearDown. Tests that need
// several configurations call TearDown and SetUp between them, since one cycle is meant for one
// load.
class HttpCoreConf : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Normally set at start-up; the defaults for buffer sizes are computed from it, so it must
        // not be 0.
        if (trv_pagesize == 0) {
            trv_pagesize = 4096;
        }
        // The bucket sizes of the hashes are derived from this one.
        if (trv_cacheline_size == 0) {
            trv_cacheline_size = 64;
        }

        // Has to come before the test modules are numbered, as they take their indexes from
        // trv_modules_n.
        trv_preinit_modules();

        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X characters.
        char tmpl[] = "/tmp/trv_http_core_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;

        // The lowest threshold, so that warnings reach logged_ as well as errors.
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
        // Levels without an error_log directive end up pointing at this log, as DefaultsAfterMerge
        // checks.
        cycle_->new_log.log_level = TRV_LOG_ERR;
        // the prefix in its Windows form, as start-up makes it
        set_str(&cycle_->prefix, "C:" + dir_ + "/");
        set_str(&cycle_->conf_prefix, "C:" + dir_ + "/");
        set_str(&cycle_->hostname, "testhost");
        ASSERT_EQ(
            trv_array_init(&cycle_->paths, pool_, 4, sizeof(trv_path_t *)),
            TRV_OK);
        // the files read, as the cycle keeps them for its workers
        ASSERT_EQ(trv_array_init(&cycle_->config_dump, pool_, 1,
                                 sizeof(trv_conf_dump_t)),
                  TRV_OK);
        trv_rbtree_init(&cycle_->config_dump_rbtree,
                        &cycle_->config_dump_sentinel,
                        trv_str_rbtree_insert_value);
        // the http block adds the listening sockets of its servers
        ASSERT_EQ(trv_array_init(&cycle_->listening, pool_, 4,
                                 sizeof(trv_listening_t)),
                  TRV_OK);

        // Zeroed, so http() returns null as long as no http block has been read.
        cycle_->conf_ctx =
            (void ****) trv_pcalloc(pool_, trv_max_module * sizeof(void *));

        // the module list of this configuration, in list order
        test_module_a.index = trv_modules_n;
        test_module_a.name = (char *) "trv_http_test_a_module";
        // The next index after module a, so the two do not share a slot.
        test_module_b.index = trv_modules_n + 1;
        test_module_b.name = (char *) "trv_http_test_b_module";

        // The order matters: LevelsAreInitialisedAndMergedModuleByModule expects module a to be
        // handled before module b.
        trv_module_t *list[] = {&trv_conf_module, &trv_http_module,
                                &trv_http_core_module, &test_module_a,
                                &test_module_b};
        // One entry more than the list has; being zeroed, it ends the array with a null pointer.
        cycle_->modules = (trv_module_t **) trv_pcalloc(
            pool_, (std::size(list) + 1) * sizeof(trv_module_t *));
        for (size_t i = 0; i < std::size(list); i++) {
            cycle_->modules[i] = list[i];
        }
        cycle_->modules_n = std::size(list);

        // Both globals are saved before they are changed, and TearDown puts them back for the
        // tests that follow.
        saved_cycle_ = trv_cycle;
        trv_cycle = cycle_;
        saved_use_stderr_ = trv_use_stderr;
        trv_use_stderr = 0;

        g_events.clear();
        // Starting from an empty chain is what makes the next filter of module a, the first to
        // install one, null.
        trv_http_top_header_filter = NULL;
    }

    void TearDown() override
    {
        // The global is restored before the pools go, since cycle_ itself lies in pool_.
        trv_cycle = saved_cycle_;
        trv_use_stderr = saved_use_stderr_;
        trv_http_top_header_filter = NULL;
        trv_destroy_pool(temp_pool_);
        trv_destroy_pool(pool_);
        // With an error code the removal reports failure instead of throwing, so a file left
        // behind does not fail the test.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Static because the log takes a plain function pointer; the string to append to comes through
    // wdata.
    static void record(trv_log_t *log, trv_uint_t, u_char *buf, size_t len)
    {
        static_cast<std::string *>(log->wdata)->append((char *) buf, len);
        static_cast<std::string *>(log->wdata)->append("\n");
    }

    // Copies the text and a closing zero into the pool, but the length leaves the zero out:
    // "testhost" takes 9 bytes and has length 8.
    void set_str(trv_str_t *s, const std::string &text)
    {
        s->len = text.size();
        s->data = (u_char *) trv_pnalloc(pool_, text.size() + 1);
        memcpy(s->data, text.c_str(), text.size() + 1);
    }

    // parses a configuration the way the cycle does; true on success
    bool load(const std::string &text)
    {
        std::string name = dir_ + "/test.conf";
        // The stream is a temporary that is destroyed at the end of this statement, so the file is
        // written and closed before the parser opens it.
        std::ofstream(name) << text;

        trv_conf_t cf{};
        cf.args = trv_array_create(pool_, 10, sizeof(trv_str_t));
        cf.cycle = cycle_;
        cf.pool = pool_;
        cf.temp_pool = temp_pool_;
        cf.log = &log_;
        cf.ctx = cycle_->conf_ctx;
        // These two place the parser at the top level of a configuration, where the http block is
        // allowed.
        cf.module_type = TRV_CORE_MODULE;
        cf.cmd_type = TRV_MAIN_CONF;

        trv_str_t file;
        set_str(&file, name);

        // The messages of a failed parse are in logged_, which is why the tests print it with
        // their assertions.
        return trv_conf_parse(&cf, &file) == TRV_CONF_OK;
    }

    trv_http_conf_ctx_t *http() const
    {
        // The cycle's table is indexed by the module's global index; inside the http context the
        // tables are indexed by ctx_index, the module's place among the HTTP modules.
        return (trv_http_conf_ctx_t *) cycle_->conf_ctx[trv_http_module.index];
    }

    trv_http_core_main_conf_t *cmcf() const
    {
        return (trv_http_core_main_conf_t *) http()
            ->main_conf[trv_http_core_module.ctx_index];
    }

    trv_http_core_srv_conf_t *server(size_t i) const
    {
        EXPECT_LT(i, cmcf()->servers.nelts);
        // The array holds pointers, in the order of the server blocks.
        return ((trv_http_core_srv_conf_t **) cmcf()->servers.elts)[i];
    }

    // the server's own location level
    trv_http_core_loc_conf_t *server_loc(size_t i) const
    {
        return (trv_http_core_loc_conf_t *) server(i)
            ->ctx->loc_conf[trv_http_core_module.ctx_index];
    }

    // a location nested in a level, by its name (or a nameless one); after
    // the block the levels hold their locations in the static tree and the
    // kind arrays, and the servers their named ones
    trv_http_core_loc_conf_t *child(trv_http_core_loc_conf_t *parent,
                                    const std::string &name,
                                    bool noname = false) const
    {
        // Candidates are gathered from each place that can hold a location, and the name and the
        // noname flag choose among them at the end.
        std::vector<trv_http_core_loc_conf_t *> all;

        if (parent->locations) {
            for (trv_queue_t *q = trv_queue_head(parent->locations);
                 q != trv_queue_sentinel(parent->locations);
                 q = trv_queue_next(q)) {
                auto *lq = (trv_http_location_queue_t *) q;
                // An entry of the queue has its location in one of two fields, depending on its
                // kind.
                all.push_back(lq->exact ? lq->exact : lq->inclusive);
            }
        }

        // The vector is used as a stack in place of recursion. Null children are pushed too and
        // dropped when they are taken off, so an empty tree needs no check of its own.
        std::vector<trv_http_location_tree_node_t *> nodes{
            parent->static_locations};
        while (!nodes.empty()) {
            trv_http_location_tree_node_t *node = nodes.back();
            nodes.pop_back();
            if (node == NULL) {
                continue;
            }
            // One node can carry both an exact and an inclusive location of the same name, so the
            // two are tested separately.
            if (node->exact) {
                all.push_back(node->exact);
            }
            if (node->inclusive) {
                all.push_back(node->inclusive);
            }
            nodes.push_back(node->left);
            nodes.push_back(node->right);
            // The third branch leads to the locations whose names continue this node's name. The
            // search compares the configuration's full name, not the node's.
            nodes.push_back(node->tree);
        }

        // Both arrays end with a null pointer and may themselves be null, hence the two conditions
        // of the inner loop.
        for (auto **list : {parent->regex_locations, parent->predicate_locations}) {
            for (; list && *list; list++) {
                all.push_back(*list);
            }
        }

        for (size_t s = 0; http() && s < cmcf()->servers.nelts; s++) {
            // Named locations are kept by the server, so they count as children only when parent
            // is that server's own location level.
            if (server_loc(s) != parent) {
                continue;
            }
            for (auto **list = server(s)->named_locations; list && *list;
                 list++) {
                all.push_back(*list);
            }
        }

        // A limit_except block is stored as a table of module configurations, from which the core
        // module's entry is taken.
        if (parent->limit_except_loc_conf) {
            all.push_back((trv_http_core_loc_conf_t *)
                              parent->limit_except_loc_conf
                                  [trv_http_core_module.ctx_index]);
        }

        for (trv_http_core_loc_conf_t *clcf : all) {
            // A limit_except level bears the name of its location, so the name alone is not
            // enough: child(a, "/a", true) is the limit_except block inside "/a", and false asks
            // for a location "/a".
            if (clcf->noname == noname &&
                std::string((char *) clcf->name.data, clcf->name.len) == name) {
                return clcf;
            }
        }
        // Null when nothing matches; the callers that go on to use the result mostly assert on it
        // first.
        return NULL;
    }

    static TestLocConf *test_conf(trv_http_core_loc_conf_t *clcf)
    {
        // Reads the configuration of module a, the one that has the test_value directive.
        return (TestLocConf *) clcf->loc_conf[test_module_a.ctx_index];
    }

    static std::string text(const trv_str_t &s)
    {
        return std::string((char *) s.data, s.len);
    }

    static std::string type_of(trv_http_core_loc_conf_t *clcf,
                               const std::string &exten)
    {
        // The key is made from the extension as given, and the types are stored in lower case, so
        // callers pass lower case: "HTM" in a configuration is looked up as "htm".
        trv_uint_t key = trv_hash_key((u_char *) exten.data(), exten.size());
        auto *type = (trv_str_t *) trv_hash_find(
            &clcf->types_hash, key, (u_char *) exten.data(), exten.size());
        return type ? text(*type) : "(none)";
    }

    std::string dir_;
    // The collected messages, each followed by a line end; record() reaches this through the log's
    // wdata.
    std::string logged_;
    trv_log_t log_{};
    trv_pool_t *pool_ = nullptr;
    trv_pool_t *temp_pool_ = nullptr;
    trv_cycle_t *cycle_ = nullptr;
    volatile trv_cycle_t *saved_cycle_ = nullptr;
    trv_uint_t saved_use_stderr_ = 1;
};

TEST_F(HttpCoreConf, LevelsAreInitialisedAndMergedModuleByModule)
{
    // Two servers and one location are three merges for each module, hence the three equal events
    // in a row below.
    ASSERT_TRUE(load("http { server { location /a { } } server { } }"))
        << logged_;

    // every level of one module before the next; postconfiguration last,
    // in list order
    std::vector<std::string> expected = {
        "create main a", "create main b", "init main a", "merge loc a",
        "merge loc a",   "merge loc a",   "init main b", "merge loc b",
        "merge loc b",   "merge loc b",   "post a",      "post b",
    };
    EXPECT_EQ(g_events, expected);

    // the module later in the list filters first, then hands to the earlier
    EXPECT_EQ(trv_http_top_header_filter, filter_b);
    // The chain read from the top is filter_b, filter_a, null: the last module to install itself
    // comes first.
    EXPECT_EQ(g_next_b, filter_a);
    EXPECT_EQ(g_next_a, nullptr);

    // Module b is the last HTTP module of the list, so the count is one more than its index.
    EXPECT_EQ(trv_http_max_module, test_module_b.ctx_index + 1);
    EXPECT_EQ(cmcf()->servers.nelts, 2u);
}

TEST_F(HttpCoreConf, NestedLevelsMergeFromTheirEnclosingLevel)
{
    ASSERT_TRUE(load("http {\n"
                     "  test_value 1;\n"
                     "  server {\n"
                     "    location /a { test_value 5;\n"
                     "      location /a/b { }\n"
                     "      limit_except GET { }\n"
                     "    }\n"
                     "    location /c { }\n"
                     "  }\n"
                     "}\n"))
        << logged_;

    // Nothing is set at the server level here, so it shows what comes down from the http level.
    trv_http_core_loc_conf_t *srv = server_loc(0);
    trv_http_core_loc_conf_t *a = child(srv, "/a");
    trv_http_core_loc_conf_t *c = child(srv, "/c");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(c, nullptr);
    // Searched under "/a" and not under the server, because a nested location is held by the
    // location around it.
    trv_http_core_loc_conf_t *ab = child(a, "/a/b");
    trv_http_core_loc_conf_t *lmt = child(a, "/a", true);
    ASSERT_NE(ab, nullptr);
    ASSERT_NE(lmt, nullptr);

    // The 1 of the http block passes through the server to "/c", while "/a" keeps its own 5.
    EXPECT_EQ(test_conf(srv)->value, 1);
    EXPECT_EQ(test_conf(c)->value, 1);
    EXPECT_EQ(test_conf(a)->value, 5);

    // a nested location and a limit_except level see their location as prev
    EXPECT_EQ(test_conf(ab)->prev_seen, test_conf(a));
    // 5 and not 1: the value came from "/a". A merge straight from the server level would give 1.
    EXPECT_EQ(test_conf(ab)->value, 5);
    EXPECT_EQ(test_conf(lmt)->prev_seen, test_conf(a));
    EXPECT_EQ(test_conf(lmt)->value, 5);
    EXPECT_EQ(test_conf(c)->prev_seen, test_conf(srv));
}

TEST_F(HttpCoreConf, DefaultsAfterMerge)
{
    ASSERT_TRUE(load("http { server { location / { } } }")) << logged_;

    trv_http_core_main_conf_t *m = cmcf();
    EXPECT_EQ(m->server_names_hash_max_size, 512u);
    EXPECT_EQ(m->server_names_hash_bucket_size, trv_cacheline_size);
    EXPECT_EQ(m->variables_hash_max_size, 1024u);
    // Rounded up to whole cache lines: 64 with lines of 64 bytes, 128 with lines of 128.
    EXPECT_EQ(m->variables_hash_bucket_size, trv_align(64, trv_cacheline_size));
    for (trv_uint_t phase : {TRV_HTTP_POST_READ_PHASE, TRV_HTTP_ACCESS_PHASE,
                             TRV_HTTP_CONTENT_PHASE, TRV_HTTP_LOG_PHASE}) {
        // The element size shows that the phase's array was initialised, even if no module has
        // added a handler to it.
        EXPECT_EQ(m->phases[phase].handlers.size, sizeof(trv_http_handler_pt));
    }
    // Modules do not add handlers to this phase, so its array is left untouched.
    EXPECT_EQ(m->phases[TRV_HTTP_FIND_CONFIG_PHASE].handlers.elts, nullptr);
    EXPECT_NE(m->headers_in_hash.buckets, nullptr);

    trv_http_core_srv_conf_t *s = server(0);
    EXPECT_EQ(s->connection_pool_size, 512u);
    EXPECT_EQ(s->request_pool_size, 4096u);
    // Timeouts of this kind are kept in milliseconds: 60000 is one minute.
    EXPECT_EQ(s->client_header_timeout, 60000u);
    EXPECT_EQ(s->client_header_buffer_size, 1024u);
    EXPECT_EQ(s->large_client_header_buffers.num, 4);
    EXPECT_EQ(s->large_client_header_buffers.size, 8192u);
    EXPECT_EQ(s->max_headers, 1000u);
    EXPECT_EQ(s->ignore_invalid_headers, 1);
    EXPECT_EQ(s->merge_slashes, 1);
    EXPECT_EQ(s->underscores_in_headers, 0);
    EXPECT_EQ(s->client_body_early_read, nullptr);
    EXPECT_EQ(text(s->server_name), "");
    // A server without server_name still has one entry, the empty name.
    ASSERT_EQ(s->server_names.nelts, 1u);

    trv_http_core_loc_conf_t *l = child(server_loc(0), "/");
    ASSERT_NE(l, nullptr);
    // The relative default "html" is joined to the prefix, drive letter included.
    EXPECT_EQ(text(l->root), "C:" + dir_ + "/html");
    // 0 means that the path was given by root; a location with alias keeps a length here.
    EXPECT_EQ(l->alias, 0u);
    EXPECT_EQ(text(l->default_type), "text/plain");
    // The built-in table knows html, gif and jpg, but not png, so the last lookup finds nothing.
    EXPECT_EQ(type_of(l, "html"), "text/html");
    EXPECT_EQ(type_of(l, "gif"), "image/gif");
    EXPECT_EQ(type_of(l, "jpg"), "image/jpeg");
    EXPECT_EQ(type_of(l, "png"), "(none)");
    EXPECT_EQ(l->client_max_body_size, 1024 * 1024);
    // With pages of 4096 bytes this is 8192.
    EXPECT_EQ(l->client_body_buffer_size, 2 * trv_pagesize);
    EXPECT_EQ(l->subrequest_output_buffer_size, trv_pagesize);
    EXPECT_EQ(l->sendfile_max_chunk, 2u * 1024 * 1024);
    // Off is stored as the largest offset, a threshold that file sizes do not reach.
    EXPECT_EQ(l->directio, TRV_MAX_OFF_T_VALUE);
    EXPECT_EQ(l->directio_alignment, 512);
    EXPECT_EQ(l->postpone_output, 1460u);
    EXPECT_EQ(l->send_lowat, 0u);
    EXPECT_EQ(l->keepalive_time, 3600000u);
    EXPECT_EQ(l->keepalive_timeout, 75000u);
    EXPECT_EQ(l->keepalive_header, 0);
    EXPECT_EQ(l->keepalive_requests, 1000u);
    // The set bit is stored along with the flags, so a mask that was given or defaulted differs
    // from one never touched.
    EXPECT_EQ(l->keepalive_disable,
              TRV_CONF_BITMASK_SET | TRV_HTTP_KEEPALIVE_DISABLE_MSIE6);
    EXPECT_EQ(l->gzip_proxied,
              TRV_CONF_BITMASK_SET | TRV_HTTP_GZIP_PROXIED_OFF);
    EXPECT_EQ(l->gzip_http_version, (trv_uint_t) TRV_HTTP_VERSION_11);
    EXPECT_EQ(l->gzip_disable, nullptr);
    EXPECT_EQ(l->gzip_disable_msie6, 0u);
    EXPECT_EQ(l->satisfy, (trv_uint_t) TRV_HTTP_SATISFY_ALL);
    EXPECT_EQ(l->lingering_close, (trv_uint_t) TRV_HTTP_LINGERING_ON);
    EXPECT_EQ(l->lingering_time, 30000u);
    EXPECT_EQ(l->lingering_timeout, 5000u);
    EXPECT_EQ(l->resolver_timeout, 30000u);
    EXPECT_EQ(l->server_tokens, (trv_uint_t) TRV_HTTP_SERVER_TOKENS_ON);
    EXPECT_EQ(l->if_modified_since, (trv_uint_t) TRV_HTTP_IMS_EXACT);
    EXPECT_EQ(l->max_ranges, (trv_uint_t) 2147483647);
    EXPECT_EQ(l->tcp_nodelay, 1);
    EXPECT_EQ(l->tcp_nopush, 0);
    EXPECT_EQ(l->sendfile, 0);
    EXPECT_EQ(l->aio, TRV_HTTP_AIO_OFF);
    EXPECT_EQ(l->internal, 0);
    EXPECT_EQ(l->absolute_redirect, 1);
    EXPECT_EQ(l->port_in_redirect, 1);
    EXPECT_EQ(l->msie_padding, 1);
    EXPECT_EQ(l->log_not_found, 1);
    EXPECT_EQ(l->chunked_transfer_encoding, 1);
    EXPECT_EQ(l->etag, 1);
    EXPECT_EQ(l->open_file_cache, nullptr);
    // This one is in seconds, unlike the millisecond timeouts above.
    EXPECT_EQ(l->open_file_cache_valid, 60);
    EXPECT_EQ(l->open_file_cache_min_uses, 1u);
    EXPECT_EQ(l->limit_rate, nullptr);
    EXPECT_EQ(l->early_hints, nullptr);
    // The address of the cycle's own log, not a copy, so the level follows what the cycle does
    // with it.
    EXPECT_EQ(l->error_log, &cycle_->new_log);
    ASSERT_NE(l->client_body_temp_path, nullptr);
    EXPECT_EQ(text(l->client_body_temp_path->name),
              "C:" + dir_ + "/temp/client_body_temp");
    // A first level of 0 means that files go straight into the directory, without subdirectories.
    EXPECT_EQ(l->client_body_temp_path->level[0], 0u);
    EXPECT_EQ(l->types_hash_max_size, 1024u);
    EXPECT_EQ(l->types_hash_bucket_size, trv_align(64, trv_cacheline_size));
}

TEST_F(HttpCoreConf, DirectiveValuesAsStored)
{
    ASSERT_TRUE(load("http {\n"
                     "  keepalive_timeout 10s 5;\n"
                     "  keepalive_disable safari;\n"
                     "  gzip_proxied expired auth;\n"
                     "  gzip_disable msie6 \"^Foo\";\n"
                     "  directio 4m;\n"
                     "  client_max_body_size 0;\n"
                     "  satisfy any;\n"
                     "  lingering_close always;\n"
                     "  server_tokens build;\n"
                     "  if_modified_since before;\n"
                     "  client_body_in_file_only clean;\n"
                     "  gzip_http_version 1.0;\n"
                     "  client_body_temp_path body 1 2;\n"
                     "  default_type application/octet-stream;\n"
                     "  server { server_name .example.com www.example.com; }\n"
                     "  server { server_name ~^(www)\\.(?<dom>.+)$; }\n"
                     "  server { server_name *.Example.ORG; listen 8080; }\n"
                     "}\n"))
        << logged_;

    // The directives stand in the http block and are read at a server, so these checks cover
    // inheritance as well as parsing.
    trv_http_core_loc_conf_t *l = server_loc(0);
    EXPECT_EQ(l->keepalive_timeout, 10000u);
    // The second argument goes into the response header and stays in seconds, while the timeout
    // itself, 10s, became 10000 milliseconds.
    EXPECT_EQ(l->keepalive_header, 5);
    // The given flag replaces the default msie6 flag and is not added to it.
    EXPECT_EQ(l->keepalive_disable,
              TRV_CONF_BITMASK_SET | TRV_HTTP_KEEPALIVE_DISABLE_SAFARI);
    EXPECT_EQ(l->gzip_proxied, TRV_CONF_BITMASK_SET |
                                   TRV_HTTP_GZIP_PROXIED_EXPIRED |
                                   TRV_HTTP_GZIP_PROXIED_AUTH);
    // The word msie6 sets this flag and is not compiled as an expression, so the array holds only
    // "^Foo".
    EXPECT_EQ(l->gzip_disable_msie6, 1u);
    ASSERT_NE(l->gzip_disable, nullptr);
    ASSERT_EQ(l->gzip_disable->nelts, 1u);
    auto *re = (trv_regex_elt_t *) l->gzip_disable->elts;
    EXPECT_STREQ((char *) re->name, "^Foo");
    EXPECT_EQ(l->directio, 4 * 1024 * 1024);
    // An explicit 0 is kept and not taken for a missing value, which would become 1m.
    EXPECT_EQ(l->client_max_body_size, 0);
    EXPECT_EQ(l->satisfy, (trv_uint_t) TRV_HTTP_SATISFY_ANY);
    EXPECT_EQ(l->lingering_close, (trv_uint_t) TRV_HTTP_LINGERING_ALWAYS);
    EXPECT_EQ(l->server_tokens, (trv_uint_t) TRV_HTTP_SERVER_TOKENS_BUILD);
    EXPECT_EQ(l->if_modified_since, (trv_uint_t) TRV_HTTP_IMS_BEFORE);
    EXPECT_EQ(l->client_body_in_file_only,
              (trv_uint_t) TRV_HTTP_REQUEST_BODY_FILE_CLEAN);
    EXPECT_EQ(l->gzip_http_version, (trv_uint_t) TRV_HTTP_VERSION_10);
    EXPECT_EQ(text(l->client_body_temp_path->name), "C:" + dir_ + "/body");
    // The arguments 1 and 2 are the lengths of the subdirectory names at the first and second
    // level.
    EXPECT_EQ(l->client_body_temp_path->level[0], 1u);
    EXPECT_EQ(l->client_body_temp_path->level[1], 2u);
    EXPECT_EQ(text(l->default_type), "application/octet-stream");

    // the primary name: without the leading dot, a regex with its "~", and
    // names are lower-cased
    EXPECT_EQ(text(server(0)->server_name), "example.com");
    // Both names are kept; server_name above is the first of them.
    EXPECT_EQ(server(0)->server_names.nelts, 2u);
    EXPECT_EQ(text(server(1)->server_name), "~^(www)\\.(?<dom>.+)$");
    // A flag and not a count: the expression has two groups and the value is still 1.
    EXPECT_EQ(server(1)->captures, 1u);
    auto *sn = (trv_http_server_name_t *) server(1)->server_names.elts;
    ASSERT_NE(sn->regex, nullptr);
    EXPECT_EQ(text(server(2)->server_name), "*.example.org");
    // Set by the directive alone; server 0 has no listen line and stays at 0.
    EXPECT_EQ(server(2)->listen, 1u);
    EXPECT_EQ(server(0)->listen, 0u);

    // the regex's named capture became a variable of the block
    EXPECT_GE(cmcf()->ncaptures, (2u + 1) * 3);
}

TEST_F(HttpCoreConf, RootAndAlias)
{
    ASSERT_TRUE(load("http {\n"
                     "  root /srv/www/;\n"
                     "  server {\n"
                     "    location /img/ { alias /data/images/; }\n"
                     "    location ~ ^/re/(.*)$ { alias /data/$1; }\n"
                     "    location ~ ^/plain { alias /data/plain; }\n"
                     "    location /rel { root relative; }\n"
                     "    location /var { root $uri; }\n"
                     "  }\n"
                     "}\n"))
        << logged_;

    trv_http_core_loc_conf_t *srv = server_loc(0);

    // one trailing slash goes from root, and the levels inherit it
    EXPECT_EQ(text(srv->root), "C:/srv/www");
    // The levels that use root keep 0 here, even though their path was inherited.
    EXPECT_EQ(srv->alias, 0u);

    trv_http_core_loc_conf_t *img = child(srv, "/img/");
    ASSERT_NE(img, nullptr);
    // Unlike root, alias keeps its trailing slash. The path gets the drive of the prefix because
    // it has none of its own.
    EXPECT_EQ(text(img->root), "C:/data/images/");
    // The length of "/img/", the part of the URI that the alias stands for.
    EXPECT_EQ(img->alias, 5u);
    EXPECT_EQ(img->root_lengths, nullptr);

    // an alias in a regex location replaces the whole path, compiled
    trv_http_core_loc_conf_t *re = child(srv, "^/re/(.*)$");
    ASSERT_NE(re, nullptr);
    // The largest size stands for the whole URI, as an expression has no fixed length to cut off.
    EXPECT_EQ(re->alias, (size_t) TRV_MAX_SIZE_T_VALUE);
    EXPECT_NE(re->root_lengths, nullptr);
    EXPECT_NE(re->root_values, nullptr);

    trv_http_core_loc_conf_t *plain = child(srv, "^/plain");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->alias, (size_t) TRV_MAX_SIZE_T_VALUE);
    // Compiled although "/data/plain" has no variable: in a regex location that is done for any
    // alias, as the result has to replace the whole path.
    EXPECT_NE(plain->root_lengths, nullptr);

    // A relative root is taken from the prefix when the configuration is read.
    EXPECT_EQ(text(child(srv, "/rel")->root), "C:" + dir_ + "/relative");

    trv_http_core_loc_conf_t *var = child(srv, "/var");
    // A path that begins with a variable keeps its text as written, without a prefix, and is
    // worked out for each request.
    EXPECT_EQ(text(var->root), "$uri");
    EXPECT_NE(var->root_lengths, nullptr);
}

TEST_F(HttpCoreConf, LocationKindsAndNames)
{
    // Modifiers are written both apart from the name and joined to it, as "= /e1" and "=/e2", and
    // must give the same kind. A lone "^" is not a modifier, so "^/p" is an ordinary prefix name.
    ASSERT_TRUE(load("http { server {\n"
                     "  location = /e1 { }\n"
                     "  location =/e2 { }\n"
                     "  location ^~ /n1 { }\n"
                     "  location ^~/n2 { }\n"
                     "  location ~ ^/r1$ { }\n"
                     "  location ~* ^/r2$ { }\n"
                     "  location ~*^/r3$ { }\n"
                     "  location $uri { }\n"
                     "  location @named { }\n"
                     "  location ^/p { }\n"
                     "  location \"/a b%\" { }\n"
                     "} }\n"))
        << logged_;

    // The name is the one stored, without its modifier; a named location keeps its "@" and a
    // predicate its "$". At most one of the flags is true in a row.
    struct Case {
        const char *name;
        bool exact, noregex, regex, predicate, named;
    } cases[] = {
        {"/e1", true, false, false, false, false},
        {"/e2", true, false, false, false, false},
        {"/n1", false, true, false, false, false},
        {"/n2", false, true, false, false, false},
        {"^/r1$", false, false, true, false, false},
        {"^/r2$", false, false, true, false, false},
        {"^/r3$", false, false, true, false, false},
        {"$uri", false, false, false, true, false},
        {"@named", false, false, false, false, true},
        {"^/p", false, false, false, false, false},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        trv_http_core_loc_conf_t *l = child(server_loc(0), c.name);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->exact_match, c.exact);
        EXPECT_EQ(l->noregex, c.noregex);
        EXPECT_EQ(l->regex != nullptr, c.regex);
        // Compared with 0 because the field is not a plain flag like the others.
        EXPECT_EQ(l->predicate != 0, c.predicate);
        EXPECT_EQ(l->named, c.named);
        // The core module's slot in a location's table points back to the location itself, which
        // is how code gets from a table to its location.
        EXPECT_EQ(l->loc_conf[trv_http_core_module.ctx_index], l);
    }

    // expressions of locations ignore case on this platform
    trv_http_core_loc_conf_t *r1 = child(server_loc(0), "^/r1$");
    trv_str_t upper = {3, (u_char *) "/R1"};
    // A result of 0 or more is a match. The location was declared with "~" and not "~*", and "/R1"
    // still matches "^/r1$".
    EXPECT_GE(trv_regex_exec(r1->regex->regex, &upper, NULL, 0), 0);

    // a name that needs escaping in a redirect keeps an escaped copy
    trv_http_core_loc_conf_t *sp = child(server_loc(0), "/a b%");
    ASSERT_NE(sp, nullptr);
    // The space becomes %20 and the percent sign %25; the letters and the slash stay.
    EXPECT_EQ(text(sp->escaped_name), "/a%20b%25");
    // With nothing to escape, escaped_name is equal to the name and not empty.
    EXPECT_EQ(text(child(server_loc(0), "/e1")->escaped_name), "/e1");
}

TEST_F(HttpCoreConf, LimitExceptRefusesAllButTheNamedMethods)
{
    ASSERT_TRUE(load("http { server {\n"
                     "  location /g { limit_except get { test_value 7; } }\n"
                     "  location /p { limit_except POST PUT { } }\n"
                     "} }\n"))
        << logged_;

    trv_http_core_loc_conf_t *g = child(server_loc(0), "/g");
    ASSERT_NE(g, nullptr);
    // The mask holds the methods that are refused: 32 set bits less those named. GET brings HEAD
    // with it, and the method name may be in lower case.
    EXPECT_EQ(g->limit_except,
              0xffffffffu & ~(uint32_t) (TRV_HTTP_GET | TRV_HTTP_HEAD));
    ASSERT_NE(g->limit_except_loc_conf, nullptr);

    // The block has a table of its own with a configuration for each HTTP module, from which the
    // core one is taken here.
    auto *lmt = (trv_http_core_loc_conf_t *)
                    g->limit_except_loc_conf[trv_http_core_module.ctx_index];
    EXPECT_EQ(lmt->noname, 1u);
    EXPECT_EQ(lmt->lmt_excpt, 1u);
    // The level has no name of its own and carries that of its location; noname tells the two
    // apart.
    EXPECT_EQ(text(lmt->name), "/g");
    EXPECT_EQ(test_conf(lmt)->value, 7);

    trv_http_core_loc_conf_t *p = child(server_loc(0), "/p");
    // Only the two named methods are let through; unlike GET, neither of them implies another.
    EXPECT_EQ(p->limit_except,
              0xffffffffu & ~(uint32_t) (TRV_HTTP_POST | TRV_HTTP_PUT));
}

TEST_F(HttpCoreConf, TypesAreSharedUntilALevelListsItsOwn)
{
    // Written next to test.conf before the load, so that the relative include finds it through the
    // configuration prefix.
    std::ofstream(dir_ + "/more.types") << "image/png png;\n";

    ASSERT_TRUE(load("http {\n"
                     "  types { text/html html HTM; include more.types; }\n"
                     "  server {\n"
                     "    location /a { }\n"
                     "    location /b { types { text/plain txt; } }\n"
                     "  }\n"
                     "}\n"))
        << logged_;

    trv_http_core_loc_conf_t *srv = server_loc(0);
    trv_http_core_loc_conf_t *a = child(srv, "/a");
    trv_http_core_loc_conf_t *b = child(srv, "/b");

    // Listed as "HTM" and stored in lower case.
    EXPECT_EQ(type_of(srv, "htm"), "text/html");
    EXPECT_EQ(type_of(srv, "png"), "image/png");
    // A types block replaces the built-in table, so gif, which is known by default, is gone.
    EXPECT_EQ(type_of(srv, "gif"), "(none)");
    // The same buckets and not an equal copy: a level without a types block does not build a hash
    // of its own.
    EXPECT_EQ(a->types_hash.buckets, srv->types_hash.buckets);
    EXPECT_EQ(type_of(b, "txt"), "text/plain");
    // The block of "/b" replaces the inherited list and does not extend it.
    EXPECT_EQ(type_of(b, "html"), "(none)");
}

TEST_F(HttpCoreConf, ContextErrors)
{
    // Each row is meant to fail for one reason, with valid text around it. In the row with two
    // listen lines the first is legal at the server level and only the one inside the location is
    // refused.
    struct Case {
        const char *conf;
        const char *message;
    } cases[] = {
        {"http { internal; }", "\"internal\" directive is not allowed here"},
        {"http { server { location / { internal; internal; } } }",
         "\"internal\" directive is duplicate"},
        {"http { server { listen 80; location / { listen 81; } } }",
         "\"listen\" directive is not allowed here"},
        {"http { server { location / { limit_except GET { root /x; } } } }",
         "\"root\" directive is not allowed here"},
        {"http { server { location / { limit_except GET { } "
         "limit_except POST { } } } }",
         "\"limit_except\" directive is duplicate"},
        {"http { server { location / { limit_except BREW { } } } }",
         "invalid method \"BREW\""},
        {"http { server { location @n { alias /x; } } }",
         "the \"alias\" directive cannot be used inside the named location"},
        {"http { root /a; root /b; }", "\"root\" directive is duplicate"},
        {"http { root $document_root/x; }",
         "the $document_root variable cannot be used in the \"root\" "
         "directive"},
        {"http { server { location / { alias ${realpath_root}; } } }",
         "the $realpath_root variable cannot be used in the \"alias\" "
         "directive"},
        {"http { server { location = /x { location /x/y { } } } }",
         "location \"/x/y\" cannot be inside the exact location \"/x\""},
        {"http { server { location /a { location @b { } } } }",
         "named location \"@b\" can be on the server level only"},
        {"http { server { location /a { location /b { } } } }",
         "location \"/b\" is outside location \"/a\""},
        {"http { server { location ^^ /a { } } }",
         "invalid location modifier \"^^\""},
        {"http { server { server_name *example.com; } }",
         "server name \"*example.com\" is invalid"},
        {"http { server { server_name ~; } }",
         "empty regex in server name \"~\""},
        {"http { server { listen 127.0.0.1:99999; } }",
         "invalid port in \"127.0.0.1:99999\" of the \"listen\" directive"},
        {"http { keepalive_timeout 10s abc; }",
         "\"keepalive_timeout\" directive invalid value"},
        {"http { aio threads=pool; }",
         "\"aio threads\" is unsupported on this platform"},
        {"http { aio maybe; }", "\"aio\" directive invalid value"},
        {"http { directio big; }", "\"directio\" directive invalid value"},
        {"http { open_file_cache max=0; }",
         "invalid \"open_file_cache\" parameter \"max=0\""},
        {"http { open_file_cache inactive=10s; }",
         "\"open_file_cache\" must have the \"max\" parameter"},
        {"http { types { include; } }",
         "invalid number of arguments in \"include\" directive"},
        {"http { gzip_disable \"(\"; }", "missing closing parenthesis"},
        {"http { server { server_names_hash_max_size 10; } }",
         "\"server_names_hash_max_size\" directive is not allowed here"},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        // A failed parse leaves a half-built configuration behind, so each row starts on a new
        // cycle. The order suits the framework, which has already called SetUp once and calls
        // TearDown once more after the last row.
        TearDown();
        SetUp();
        EXPECT_FALSE(load(c.conf));
        // A search and not a comparison, because the logged line holds more than the message.
        EXPECT_NE(logged_.find(c.message), std::string::npos) << logged_;
    }
}

TEST_F(HttpCoreConf, PoolSizes)
{
    // 111 and 112 lie on the two sides of the minimum. 112 is 7 * 16 and passes; 120 is large
    // enough but no multiple of 16; 4100 is 256 * 16 + 4 and fails, while 4k is 256 * 16 exactly.
    struct Case {
        const char *size;
        const char *message; // null: accepted
    } cases[] = {
        {"100", "the pool size must be no less than 112"},
        {"111", "the pool size must be no less than 112"},
        {"112", nullptr},
        {"120", "the pool size must be a multiple of 16"},
        {"4100", "the pool size must be a multiple of 16"},
        {"4k", nullptr},
    };

    for (const char *directive :
         {"connection_pool_size", "request_pool_size"}) {
        for (const Case &c : cases) {
            // The 8k header buffers are larger than any pool size in the table, so the check
            // between the two sizes, tested below, cannot be what refuses a row.
            std::string conf = std::string("http { server { ") + directive +
                               " " + c.size +
                               "; large_client_header_buffers 4 8k; } }";
            SCOPED_TRACE(conf);
            TearDown();
            SetUp();
            // A null message stands for a row that has to load, so the two sides agree for both
            // kinds.
            EXPECT_EQ(load(conf), c.message == nullptr) << logged_;
            if (c.message) {
                EXPECT_NE(logged_.find(c.message), std::string::npos)
                    << logged_;
            }
        }
    }
}

TEST_F(HttpCoreConf, LargeHeaderBuffersMustHoldTheConnectionPool)
{
    // 256 is below the default connection pool of 512 bytes, so the server is refused without
    // naming a pool size.
    EXPECT_FALSE(
        load("http { server { large_client_header_buffers 4 256; } }"));
    EXPECT_NE(logged_.find("the \"large_client_header_buffers\" size must be "
                           "equal to or greater than \"connection_pool_size\""),
              std::string::npos)
        << logged_;

    // taken from the http level, checked against the server's pool
    TearDown();
    SetUp();
    // 1k equals the pool of 1024 bytes, and equal is enough.
    EXPECT_TRUE(load("http { large_client_header_buffers 2 1k;"
                     " server { connection_pool_size 1024; } }"))
        << logged_;
    EXPECT_EQ(server(0)->large_client_header_buffers.num, 2);
}

TEST_F(HttpCoreConf, WarningsDoNotFail)
{
    ASSERT_TRUE(load("http {\n"
                     "  send_lowat 10;\n"
                     "  types { text/html html; text/plain html; }\n"
                     "  server { server_name a/b; }\n"
                     "}\n"))
        << logged_;

    EXPECT_NE(logged_.find("\"send_lowat\" is not supported, ignored"),
              std::string::npos);
    // The directive is accepted with its warning, but the 10 is not kept.
    EXPECT_EQ(server_loc(0)->send_lowat, 0u);
    EXPECT_NE(logged_.find("duplicate extension \"html\", content type: "
                           "\"text/plain\", previous content type: "
                           "\"text/html\""),
              std::string::npos);
    // The later line wins: the first type of a repeated extension is replaced.
    EXPECT_EQ(type_of(server_loc(0), "html"), "text/plain");
    EXPECT_NE(logged_.find("server name \"a/b\" has suspicious symbols"),
              std::string::npos);
}

TEST_F(HttpCoreConf, TypesSlotAndMerge)
{
    ASSERT_TRUE(load("http { server { } }")) << logged_;

    trv_conf_t cf{};
    cf.cycle = cycle_;
    cf.pool = pool_;
    cf.temp_pool = temp_pool_;
    cf.log = &log_;
    cf.args = trv_array_create(pool_, 4, sizeof(trv_str_t));

    // Plays the part of a module's configuration. A null types pointer means that the level lists
    // nothing, and TRV_CONF_UNSET_PTR means that it takes any type.
    struct Holder {
        trv_array_t *types;
        trv_hash_t hash;
    } parent{}, own{}, inherit{}, all{};

    // The last field passes the default types to the setter, which puts them ahead of those from
    // the directive.
    trv_command_t cmd = {trv_string("test_types"), 0,
                         trv_http_types_slot,      0,
                         offsetof(Holder, types),  trv_http_html_default_types};

    // Sets the arguments as the parser would, the directive's name first. Resetting the count
    // reuses the array, and the words are copied into the pool, so they outlast the temporary
    // list.
    auto args = [&](std::vector<std::string> words) {
        cf.args->nelts = 0;
        for (const std::string &w : words) {
            set_str((trv_str_t *) trv_array_push(cf.args), w);
        }
    };

    // defaults come first, a repeated type warns, names are lower-cased
    args({"test_types", "Text/CSS", "text/css"});
    EXPECT_EQ(trv_http_types_slot(&cf, &cmd, &own), TRV_CONF_OK);
    // The default text/html and one text/css: the two spellings are equal once they are
    // lower-cased, so the second only warns.
    ASSERT_EQ(own.types->nelts, 2u);
    EXPECT_NE(logged_.find("duplicate MIME type \"text/css\""),
              std::string::npos);

    args({"test_types", "*"});
    EXPECT_EQ(trv_http_types_slot(&cf, &cmd, &all), TRV_CONF_OK);
    // "*" stores a marker and not an array, so the pointer has to be compared with it before it is
    // followed.
    EXPECT_EQ(all.types, (trv_array_t *) TRV_CONF_UNSET_PTR);

    // The parent lists nothing here, so the result comes from the level's own array, which already
    // contains the defaults.
    EXPECT_EQ(trv_http_merge_types(&cf, &own.types, &own.hash, &parent.types,
                                   &parent.hash, trv_http_html_default_types),
              TRV_CONF_OK);
    // Looks the name up as it is given, so the names passed below are in lower case like the
    // stored ones.
    auto find = [](trv_hash_t *h, const char *name) {
        size_t len = strlen(name);
        return trv_hash_find(h, trv_hash_key((u_char *) name, len),
                             (u_char *) name, len) != nullptr;
    };
    EXPECT_TRUE(find(&own.hash, "text/css"));
    EXPECT_TRUE(find(&own.hash, "text/html"));

    // a level without types shares its parent's, built from the defaults
    EXPECT_EQ(trv_http_merge_types(&cf, &inherit.types, &inherit.hash,
                                   &parent.types, &parent.hash,
                                   trv_http_html_default_types),
              TRV_CONF_OK);
    // Equal bucket pointers show that the hash was shared and not built twice.
    EXPECT_EQ(inherit.hash.buckets, parent.hash.buckets);
    EXPECT_TRUE(find(&inherit.hash, "text/html"));
    // text/css was listed by own alone and has not leaked into the parent or the default types.
    EXPECT_FALSE(find(&inherit.hash, "text/css"));

    // "all types" is passed down and builds nothing
    Holder below{};
    EXPECT_EQ(trv_http_merge_types(&cf, &below.types, &below.hash, &all.types,
                                   &all.hash, trv_http_html_default_types),
              TRV_CONF_OK);
    EXPECT_EQ(below.types, (trv_array_t *) TRV_CONF_UNSET_PTR);
    // No hash is needed when any type is accepted, so code that uses one has to look at the types
    // marker first.
    EXPECT_EQ(below.hash.buckets, nullptr);
}

TEST(HttpRequestRecord, MethodBitsAreDistinctSingleBits)
{
    const trv_uint_t methods[] = {
        TRV_HTTP_UNKNOWN, TRV_HTTP_GET,      TRV_HTTP_HEAD,
        TRV_HTTP_POST,    TRV_HTTP_PUT,      TRV_HTTP_DELETE,
        TRV_HTTP_MKCOL,   TRV_HTTP_COPY,     TRV_HTTP_MOVE,
        TRV_HTTP_OPTIONS, TRV_HTTP_PROPFIND, TRV_HTTP_PROPPATCH,
        TRV_HTTP_LOCK,    TRV_HTTP_UNLOCK,   TRV_HTTP_PATCH,
        TRV_HTTP_TRACE,   TRV_HTTP_CONNECT};
    trv_uint_t seen = 0;
    for (trv_uint_t m : methods) {
        // Clearing the lowest set bit leaves 0 only if there was no other: 8 & 7 is 0, while 6 & 5
        // is 4.
        EXPECT_EQ(m & (m - 1), 0u);
        // seen collects the bits of the methods before this one, so an overlap means that two
        // methods share a bit.
        EXPECT_EQ(seen & m, 0u);
        seen |= m;
    }
    // The list has 17 methods and 0x1ffff has 17 low bits set, so the bits leave no gap. A method
    // equal to 0 would pass the two checks above but leave one bit missing here.
    EXPECT_EQ(seen, 0x1ffffu);

    // the bit-fields hold the values they are given at creation
    trv_http_request_t r{};
    r.count = 1;
    r.subrequests = TRV_HTTP_MAX_SUBREQUESTS + 1;
    r.uri_changes = TRV_HTTP_MAX_URI_CHANGES + 1;
    r.http_state = TRV_HTTP_KEEPALIVE_STATE;
    // The values are read back because a bit-field that is too narrow drops the high bits
    // silently: 51 needs six bits, 11 and 8 need four, and 8 in three bits would read as 0.
    EXPECT_EQ(r.subrequests, 51u);
    EXPECT_EQ(r.uri_changes, 11u);
    EXPECT_EQ(r.http_state, 8u);
    EXPECT_EQ(TRV_HTTP_REQUEST_SIGNATURE, 0x50545448u);
    // Copied into 32 bits so that its bytes can be compared as they lie in memory: on a
    // little-endian machine 0x50545448 is stored as 48 54 54 50, the letters "HTTP".
    uint32_t sig = TRV_HTTP_REQUEST_SIGNATURE;
    EXPECT_EQ(memcmp(&sig, "HTTP", 4), 0);
}

} // namespace
