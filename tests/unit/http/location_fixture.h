/*
 * Builds a cycle by hand, runs configuration text through trv_conf_parse, and puts hand-made
 * requests through the real location lookup. A test calls load or load_locations first, because
 * cmcf, server, request and find read what the parsed http block left in conf_ctx. g_register
 * carries handlers into that parse: SetUp empties it, a test fills it before load, and
 * test_postconfiguration pushes its entries into the phases. The parsed configuration and the
 * requests live in pool_ until TearDown, while log lines gather in logged_ for the tests to
 * search.
 */
#ifndef TESTS_UNIT_HTTP_LOCATION_FIXTURE_H
#define TESTS_UNIT_HTTP_LOCATION_FIXTURE_H

// A real http block parsed from text, with a test module that registers
// phase handlers and marks pass locations, and requests made against the
// first server of it.

#include "trv_config.h"
#include "trv_core.h"
#include "trv_http.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace loc_fixture {

// handlers a test module registers per phase in its postconfiguration
inline trv_int_t
h1(trv_http_request_t *)
{
    // Declining is enough, since the layout tests compare handler addresses and do not run a
    // phase; h1, h2 and h3 exist to have different addresses.
    return TRV_DECLINED;
}
inline trv_int_t
h2(trv_http_request_t *)
{
    return TRV_DECLINED;
}
inline trv_int_t
h3(trv_http_request_t *)
{
    return TRV_DECLINED;
}

// Pairs of phase and handler. A test assigns it after SetUp, which clears what an earlier test
// left, and before load, which reads it.
inline std::vector<std::pair<trv_uint_t, trv_http_handler_pt>> g_register;

inline trv_int_t
test_postconfiguration(trv_conf_t *cf)
{
    auto *cmcf =
        (trv_http_core_main_conf_t *) trv_http_conf_get_module_main_conf(
            cf, trv_http_core_module);

    // Entries of one phase keep their order here; the engine reverses them later, so access
    // handlers pushed as h1, h2 come out as h2, h1.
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
inline char *
test_pass(trv_conf_t *cf, trv_command_t *, void *conf)
{
    (void) conf;
    // This module creates no configuration of its own (its create callbacks are NULL), so the
    // enclosing location is reached through cf and not through conf.
    auto *clcf = (trv_http_core_loc_conf_t *) trv_http_conf_get_module_loc_conf(
        cf, trv_http_core_module);
    // Only a name ending in a slash gets the flag: with "/app/" marked, a lookup of "/app" answers
    // TRV_DONE. The length check comes first because data[len - 1] needs at least one byte.
    if (clcf->name.len && clcf->name.data[clcf->name.len - 1] == '/') {
        clcf->auto_redirect = 1;
    }
    return TRV_CONF_OK;
}

inline trv_command_t test_commands[] = {
    {trv_string("test_pass"), TRV_HTTP_LOC_CONF | TRV_CONF_NOARGS, test_pass,
     TRV_HTTP_LOC_CONF_OFFSET, 0, NULL},
    trv_null_command};

inline trv_http_module_t test_ctx = {
    NULL, test_postconfiguration, NULL, NULL, NULL, NULL, NULL, NULL};

// SetUp fills in index and name, as the index is taken from trv_modules_n once trv_preinit_modules
// has run.
inline trv_module_t test_module = {
    TRV_MODULE_V1, &test_ctx, test_commands, TRV_HTTP_MODULE,
    NULL,          NULL,      NULL,          NULL,
    NULL,          NULL,      NULL,          TRV_MODULE_V1_PADDING};

// Each test gets its own directory, pools, cycle and log text. The process-wide trv_cycle and
// trv_use_stderr are borrowed for its duration and put back in TearDown.
class HttpLocationFixture : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // No server start-up runs here to set these sizes. Zero means unset, so a value that is
        // already there is kept.
        if (trv_pagesize == 0) {
            trv_pagesize = 4096;
        }
        if (trv_cacheline_size == 0) {
            trv_cacheline_size = 64;
        }

        trv_preinit_modules();

        // mkdtemp writes the final name over the X's, so this has to be a writable array, and dir_
        // is copied from it only afterwards.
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
        // locations log through the cycle's log: it records here too
        cycle_->new_log.log_level = TRV_LOG_INFO;
        cycle_->new_log.writer = record;
        cycle_->new_log.wdata = &logged_;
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

        // One zeroed slot for each possible module; the http block puts its context in the slot of
        // trv_http_module.index, where cmcf looks for it.
        cycle_->conf_ctx =
            (void ****) trv_pcalloc(pool_, trv_max_module * sizeof(void *));

        test_module.index = trv_modules_n;
        test_module.name = (char *) "trv_http_test_loc_module";

        trv_module_t *list[] = {&trv_conf_module,
                                &trv_http_module,
                                &trv_http_core_module,
                                &trv_http_write_filter_module,
                                &trv_http_header_filter_module,
                                &trv_http_postpone_filter_module,
                                &trv_http_copy_filter_module,
                                &test_module};
        // The extra zeroed slot leaves a NULL after the last module, which ends a walk over the
        // list.
        cycle_->modules = (trv_module_t **) trv_pcalloc(
            pool_, (std::size(list) + 1) * sizeof(trv_module_t *));
        for (size_t i = 0; i < std::size(list); i++) {
            cycle_->modules[i] = list[i];
        }
        cycle_->modules_n = std::size(list);

        // The new cycle lives in pool_, so the old pointer has to come back before that pool is
        // destroyed, or trv_cycle would be left dangling.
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
        // With an error_code remove_all reports failure instead of throwing, so leftovers in the
        // directory do not fail a test.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // The log's writer callback: wdata must point at a std::string. The length is passed on
    // because it, not a terminator, bounds the line.
    static void record(trv_log_t *log, trv_uint_t, u_char *buf, size_t len)
    {
        static_cast<std::string *>(log->wdata)->append((char *) buf, len);
        static_cast<std::string *>(log->wdata)->append("\n");
    }

    // Copies the text into pool_, so a temporary may be passed. len leaves out the final NUL that
    // is copied too: "testhost" has len 8 and takes 9 bytes.
    void set_str(trv_str_t *s, const std::string &text)
    {
        s->len = text.size();
        s->data = (u_char *) trv_pnalloc(pool_, text.size() + 1);
        memcpy(s->data, text.c_str(), text.size() + 1);
    }

    bool load(const std::string &text)
    {
        std::string name = dir_ + "/test.conf";
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // the parser opens the file. A second load overwrites the first.
        std::ofstream(name) << text;

        trv_conf_t cf{};
        cf.args = trv_array_create(pool_, 10, sizeof(trv_str_t));
        cf.cycle = cycle_;
        cf.pool = pool_;
        cf.temp_pool = temp_pool_;
        cf.log = &log_;
        cf.ctx = cycle_->conf_ctx;
        // Parsing starts at the top level of a configuration file, the place where an "http" block
        // is accepted.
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
        // Two numberings meet here: conf_ctx goes by a module's global index, main_conf by its
        // ctx_index among the http modules.
        auto *ctx =
            (trv_http_conf_ctx_t *) cycle_->conf_ctx[trv_http_module.index];
        return (trv_http_core_main_conf_t *)
            ctx->main_conf[trv_http_core_module.ctx_index];
    }

    // Needs a configuration with at least one server block; after a bare "http { }" there is no
    // element 0 to read.
    trv_http_core_srv_conf_t *server() const
    {
        return ((trv_http_core_srv_conf_t **) cmcf()->servers.elts)[0];
    }

    struct Found {
        trv_int_t rc;
        std::string name;
    };

    // a main request at the first server's level
    trv_http_request_t *request(const std::string &uri)
    {
        auto *r = trv_pcalloc_type<trv_http_request_t>(pool_);
        r->signature = TRV_HTTP_REQUEST_SIGNATURE;
        r->connection = c_;
        r->pool = pool_;
        r->main = r;
        r->count = 1;
        r->uri_changes = TRV_HTTP_URI_CHANGES;
        r->subrequests = TRV_HTTP_SUBREQUEST_LEVELS;
        r->method = TRV_HTTP_GET;
        r->http_version = TRV_HTTP_VERSION_11;
        // The lookup replaces loc_conf with the location it chooses, so find makes a new request
        // each time to start from the server level again.
        r->main_conf = server()->ctx->main_conf;
        r->srv_conf = server()->ctx->srv_conf;
        r->loc_conf = server()->ctx->loc_conf;
        r->ctx =
            (void **) trv_pcalloc(pool_, sizeof(void *) * trv_http_max_module);
        // Zeroed values mean that no variable has been evaluated yet; the extra element keeps the
        // size above zero when there are none.
        r->variables = (trv_http_variable_value_t *) trv_pcalloc(
            pool_,
            (cmcf()->variables.nelts + 1) * sizeof(trv_http_variable_value_t));
        r->headers_in.content_length_n = -1;
        r->headers_out.content_length_n = -1;
        set_str(&r->uri, uri);
        // EXPECT is used since ASSERT returns without a value and would not compile in a function
        // that returns a pointer.
        EXPECT_EQ(trv_list_init(&r->headers_in.headers, pool_, 2,
                                sizeof(trv_table_elt_t)),
                  TRV_OK);
        EXPECT_EQ(trv_list_init(&r->headers_out.headers, pool_, 2,
                                sizeof(trv_table_elt_t)),
                  TRV_OK);
        return r;
    }

    // looks a URI up from the server level, as FIND_CONFIG does
    Found find(const std::string &uri, const char *x_debug = nullptr)
    {
        trv_http_request_t *r = request(uri);
        // nullptr sends no header at all, while "" sends one with an empty value; the predicate
        // tests use both.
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
        // The server's own configuration has no name, which is how a lookup that selected nothing
        // is recognised.
        f.name = clcf->name.data
                     ? std::string((char *) clcf->name.data, clcf->name.len)
                     : "(server)";
        // The mark keeps an exact "/e" apart from a prefix "/e", whose stored names are equal.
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

} // namespace loc_fixture

#endif
