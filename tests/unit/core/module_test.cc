/*
 * Builds a small cycle by hand for each test, with its own pool, module list and core
 * configuration, and runs the registry functions and the directive parser against it. SetUp goes
 * in a fixed order: log, pool, cycle, module list, configuration slots, then the parser context
 * that points at them. Log output is collected in a string, and the tests search it to tell which
 * check refused an input. Modules made by the tests live on the stack and enter the cycle's list
 * by address. The static module list and trv_use_stderr are shared by the whole process, while the
 * rest is rebuilt for each test.
 */
#include "trv_config.h"
#include "trv_core.h"

#include <gtest/gtest.h>

#include <string>

/*
 * The module registry (numbering, family indices, modules added from
 * libraries) and the core module's directives.
 */

namespace {

// The log's wdata must point to a std::string. The append takes exactly len bytes, so the buffer
// needs no terminator, and the text piles up until a test clears it.
void
capture_writer(trv_log_t *log, trv_uint_t, u_char *buf, size_t len)
{
    static_cast<std::string *>(log->wdata)->append((char *) buf, len);
}

constexpr trv_uint_t TEST_FAMILY = 0x54534554; /* "TEST" */

class ModuleTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        trv_time_init();
        trv_preinit_modules();

        // The flag is global and outlives the fixture, so TearDown puts the found value back for
        // the tests that follow.
        saved_use_stderr_ = trv_use_stderr;
        trv_use_stderr = 0;

        trv_memzero(&log_, sizeof(trv_log_t));
        log_.log_level = TRV_LOG_INFO;
        log_.writer = capture_writer;
        log_.wdata = &logged_;

        pool_ = trv_create_pool(16384, &log_);
        ASSERT_NE(pool_, nullptr);

        // The zeroed memory matters: old_cycle starts as NULL and modules_used as 0, and the tests
        // count on both.
        cycle_ = trv_pcalloc_type<trv_cycle_t>(pool_);
        cycle_->pool = pool_;
        cycle_->log = &log_;
        // set_str allocates from pool_, so the pool has to exist by now. The prefixes end in a
        // slash because relative names are joined straight on: "run/x.pid" becomes
        // "C:/srv/run/x.pid".
        set_str(&cycle_->prefix, "C:/srv/");
        set_str(&cycle_->conf_prefix, "C:/srv/conf/");

        ASSERT_EQ(trv_cycle_modules(cycle_), TRV_OK);

        // One slot for each index that can be given out, not only for the static modules: the
        // first library module gets index trv_modules_n and its configuration is stored there.
        cycle_->conf_ctx =
            (void ****) trv_pcalloc(pool_, trv_max_module * sizeof(void *));

        // Calls the core module's create_conf directly, because no configuration is loaded here.
        // Its init_conf is left to the tests that check defaults or completed paths, so the others
        // see the values as parsed.
        trv_core_module_t *core = (trv_core_module_t *) trv_core_module.ctx;
        ccf_ = (trv_core_conf_t *) core->create_conf(cycle_);
        ASSERT_NE(ccf_, nullptr);
        cycle_->conf_ctx[trv_core_module.index] = (void ***) ccf_;

        // The context must use the same conf_ctx array as the cycle, or parsed values would not
        // land in ccf_, where the tests read them. Temporary allocations share pool_ and so last
        // until TearDown.
        trv_memzero(&cf_, sizeof(trv_conf_t));
        cf_.args = trv_array_create(pool_, 10, sizeof(trv_str_t));
        cf_.cycle = cycle_;
        cf_.pool = pool_;
        cf_.temp_pool = pool_;
        cf_.log = &log_;
        cf_.ctx = cycle_->conf_ctx;
        cf_.module_type = TRV_CORE_MODULE;
        cf_.cmd_type = TRV_MAIN_CONF;
    }

    // The pool holds the cycle, the configuration and all set_str text, so one call frees them
    // together. It was created with log_, which as a member is still alive here.
    void TearDown() override
    {
        trv_use_stderr = saved_use_stderr_;
        trv_destroy_pool(pool_);
    }

    // Copies the terminator too but leaves it out of len, so the result works both as a counted
    // string and as a C string: "C:/srv/" takes 8 bytes and has len 7.
    void set_str(trv_str_t *s, const std::string &text)
    {
        s->len = text.size();
        s->data = (u_char *) trv_pnalloc(pool_, text.size() + 1);
        memcpy(s->data, text.c_str(), text.size() + 1);
    }

    /* parses directives given as "-g" text; true on success */
    bool parse(const std::string &text)
    {
        // Results add up over several calls in one test, since each writes to the same ccf_. Text
        // given this way is named "command line" in the error messages.
        set_str(&cycle_->conf_param, text);
        return trv_conf_param(&cf_) == TRV_CONF_OK;
    }

    // Searches everything written since the last clear, so a test that tries several inputs must
    // clear logged_ before each one, or an older message could satisfy the check.
    bool logged(const std::string &text) const
    {
        return logged_.find(text) != std::string::npos;
    }

    // Walks to the NULL entry rather than trusting modules_n, so comparing two results shows a
    // change in order, content or length of the list.
    std::string names() const
    {
        std::string s;
        for (trv_uint_t i = 0; cycle_->modules[i]; i++) {
            s += std::string(cycle_->modules[i]->name) + " ";
        }
        return s;
    }

    trv_log_t log_;
    std::string logged_;
    trv_pool_t *pool_ = nullptr;
    trv_cycle_t *cycle_ = nullptr;
    trv_core_conf_t *ccf_ = nullptr;
    trv_conf_t cf_;
    trv_uint_t saved_use_stderr_ = 0;
};

// Returns a module that passes the version and signature checks and has no numbers yet. The name
// is not copied, and the caller must keep the returned object in place while a cycle's list points
// to it.
trv_module_t
make_module(const char *name, trv_uint_t type, void *ctx = NULL)
{
    trv_module_t m = {TRV_MODULE_V1, ctx,  NULL, type,
                      NULL,          NULL, NULL, NULL,
                      NULL,          NULL, NULL, TRV_MODULE_V1_PADDING};
    m.name = (char *) name;
    return m;
}

TEST_F(ModuleTest, StaticList)
{
    /* the first three modules keep their places in every build */
    ASSERT_GE(trv_modules_n, 3u);
    EXPECT_EQ(trv_modules[0], &trv_core_module);
    EXPECT_EQ(trv_modules[1], &trv_errlog_module);
    EXPECT_EQ(trv_modules[2], &trv_conf_module);
    EXPECT_EQ(trv_modules[trv_modules_n], nullptr);
    EXPECT_EQ(trv_max_module, trv_modules_n + TRV_MAX_DYNAMIC_MODULES);

    for (trv_uint_t i = 0; i < trv_modules_n; i++) {
        // Index and position agree only for the static list. A module inserted later may stand at
        // place 2 and still have an index past all static ones, so code must use the index for
        // conf_ctx.
        EXPECT_EQ(trv_modules[i]->index, i);
        EXPECT_STREQ(trv_modules[i]->name, trv_module_names[i]);
        EXPECT_EQ(trv_modules[i]->version, (trv_uint_t) trv_version);
    }

    EXPECT_STREQ(trv_core_module.name, "trv_core_module");
    EXPECT_EQ(trv_core_module.type, (trv_uint_t) TRV_CORE_MODULE);
    EXPECT_EQ(trv_conf_module.type, (trv_uint_t) TRV_CONF_MODULE);
    EXPECT_EQ(trv_conf_module.exit_process, trv_conf_flush_files);

    /* a cycle starts with the static list and room for libraries */
    EXPECT_EQ(cycle_->modules_n, trv_modules_n);
    // The bound is inclusive: the array has trv_max_module + 1 entries, so a full list still ends
    // in NULL.
    for (trv_uint_t i = 0; i <= trv_max_module; i++) {
        EXPECT_EQ(cycle_->modules[i],
                  i < trv_modules_n ? trv_modules[i] : nullptr);
    }
}

TEST_F(ModuleTest, CountModules)
{
    trv_module_t a = make_module("a", TEST_FAMILY);
    trv_module_t b = make_module("b", TEST_FAMILY);
    trv_module_t c = make_module("c", TEST_FAMILY);
    trv_module_t d = make_module("d", TEST_FAMILY);
    // The core module stands between a and b to show that other types take no number: b gets 1,
    // not 2.
    trv_module_t *list[] = {&a, &trv_core_module, &b, &c, &d, NULL};

    cycle_->modules = list;

    /* fresh modules are numbered densely in list order */
    EXPECT_EQ(trv_count_modules(cycle_, TEST_FAMILY), 4);
    EXPECT_EQ(a.ctx_index, 0u);
    EXPECT_EQ(b.ctx_index, 1u);
    EXPECT_EQ(c.ctx_index, 2u);
    EXPECT_EQ(d.ctx_index, 3u);
    // Counting marks the list as used. This is the flag that later makes load_module refuse, as
    // LoadModuleAfterABlock checks.
    EXPECT_EQ(cycle_->modules_used, 1u);

    /* numbers already given are kept; new ones take the free numbers */
    a.ctx_index = TRV_MODULE_UNSET_INDEX;
    // With b fixed at 2, a takes 0, c takes 1 and d has to step over 2 to 3. The result is the
    // highest number plus one, here 4.
    b.ctx_index = 2;
    c.ctx_index = TRV_MODULE_UNSET_INDEX;
    d.ctx_index = TRV_MODULE_UNSET_INDEX;

    EXPECT_EQ(trv_count_modules(cycle_, TEST_FAMILY), 4);
    EXPECT_EQ(a.ctx_index, 0u);
    EXPECT_EQ(b.ctx_index, 2u);
    EXPECT_EQ(c.ctx_index, 1u);
    EXPECT_EQ(d.ctx_index, 3u);

    /* numbers of the old cycle are neither reused nor undercounted */
    trv_module_t old = make_module("old", TEST_FAMILY);
    old.ctx_index = 7;
    trv_module_t *old_list[] = {&old, NULL};
    trv_cycle_t old_cycle;
    trv_memzero(&old_cycle, sizeof(trv_cycle_t));
    old_cycle.modules = old_list;
    cycle_->old_cycle = &old_cycle;

    trv_module_t e = make_module("e", TEST_FAMILY);
    trv_module_t *list2[] = {&e, NULL};
    cycle_->modules = list2;
    // The old module holds 0, so e moves to 1 and two slots are needed.
    old.ctx_index = 0;
    EXPECT_EQ(trv_count_modules(cycle_, TEST_FAMILY), 2);
    EXPECT_EQ(e.ctx_index, 1u);

    // Now 0 is free and e takes it, but the result is 8 although the current list has one module:
    // an array sized by it must also cover the old number 7.
    old.ctx_index = 7;
    e.ctx_index = TRV_MODULE_UNSET_INDEX;
    EXPECT_EQ(trv_count_modules(cycle_, TEST_FAMILY), 8);
    EXPECT_EQ(e.ctx_index, 0u);

    /* a family without modules still needs one slot */
    cycle_->old_cycle = NULL;
    EXPECT_EQ(trv_count_modules(cycle_, 0x4c4c554e), 1);
}

TEST_F(ModuleTest, AddModuleChecks)
{
    trv_str_t file;
    set_str(&file, "C:/srv/lib.so");

    // Each row breaks one rule and keeps the others, so the expected message shows which check
    // refused the module. The third row has a valid version and signature and fails only by its
    // name.
    static const struct {
        const char *name;
        trv_uint_t version;
        const char *signature;
        const char *error;
    } cases[] = {
        {"m1", 1031005, TRV_MODULE_SIGNATURE,
         "module \"C:/srv/lib.so\" version 1031005 instead of 1031006"},
        {"m2", 1031006, "8,4,8,0000",
         "module \"C:/srv/lib.so\" is not binary compatible"},
        {"trv_conf_module", 1031006, TRV_MODULE_SIGNATURE,
         "module \"trv_conf_module\" is already loaded"},
    };

    std::string before = names();

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        logged_.clear();

        trv_module_t m = make_module(c.name, TRV_CORE_MODULE);
        m.version = c.version;
        m.signature = c.signature;

        EXPECT_EQ(trv_add_module(&cf_, &file, &m, NULL), TRV_ERROR);
        EXPECT_TRUE(logged(c.error)) << logged_;
        EXPECT_EQ(names(), before);
        EXPECT_EQ(cycle_->modules_n, trv_modules_n);
    }

    logged_.clear();
    trv_module_t m = make_module("m3", TRV_CORE_MODULE);
    // Only the counter is raised, which is enough to make the list look full. The module is
    // otherwise valid, so the limit alone can refuse it.
    cycle_->modules_n = trv_max_module;
    EXPECT_EQ(trv_add_module(&cf_, &file, &m, NULL), TRV_ERROR);
    EXPECT_TRUE(logged("too many modules loaded")) << logged_;
}

// Remembers the block make_conf returned last, so that the test can compare it with the slot in
// conf_ctx.
void *g_conf_made;

void *
make_conf(trv_cycle_t *cycle)
{
    g_conf_made = trv_pcalloc(cycle->pool, 16);
    return g_conf_made;
}

// Stands for a create_conf that fails; trv_add_module has to turn the NULL into TRV_ERROR.
void *
fail_conf(trv_cycle_t *)
{
    return NULL;
}

// The steps build on each other: x, y, z and w join the same cycle in turn, so each expected place
// and index depends on the additions before it.
TEST_F(ModuleTest, AddModulePlacesAndNumbers)
{
    trv_str_t file;
    set_str(&file, "C:/srv/lib.so");

    trv_core_module_t ctx = {trv_string("x"), make_conf, NULL};

    /* at the end without an order list; the index is the first free one */
    trv_module_t x = make_module("x", TRV_CORE_MODULE, &ctx);
    EXPECT_EQ(trv_add_module(&cf_, &file, &x, NULL), TRV_OK) << logged_;
    EXPECT_EQ(x.index, trv_modules_n);
    EXPECT_EQ(cycle_->modules_n, trv_modules_n + 1);
    EXPECT_EQ(cycle_->modules[trv_modules_n], &x);
    EXPECT_EQ(cycle_->modules[trv_modules_n + 1], nullptr);

    /* a CORE module gets its configuration at once */
    EXPECT_NE(g_conf_made, nullptr);
    EXPECT_EQ((void *) cycle_->conf_ctx[x.index], g_conf_made);

    /* the order list puts the module before the first later-named one */
    trv_module_t y = make_module("y", TEST_FAMILY);
    // "absent" is not loaded and is passed over. Of the loaded names after "y", trv_conf_module
    // stands earliest in the cycle, at place 2, so y goes there even though the order list names x
    // first. Everything from that place on moves up by one, x included.
    char *order[] = {(char *) "y", (char *) "absent", (char *) "x",
                     (char *) "trv_conf_module", NULL};
    EXPECT_EQ(trv_add_module(&cf_, &file, &y, order), TRV_OK) << logged_;
    EXPECT_EQ(cycle_->modules[2], &y);
    EXPECT_EQ(cycle_->modules[3], &trv_conf_module);
    EXPECT_EQ(cycle_->modules[trv_modules_n + 1], &x);
    EXPECT_EQ(y.index, trv_modules_n + 1);

    /* a list that does not name the module leaves it at the end */
    trv_module_t z = make_module("z", TEST_FAMILY);
    // Naming trv_core_module has no effect here, because only names that follow the module's own
    // entry count, and z has none.
    char *other[] = {(char *) "q", (char *) "trv_core_module", NULL};
    EXPECT_EQ(trv_add_module(&cf_, &file, &z, other), TRV_OK) << logged_;
    EXPECT_EQ(cycle_->modules[cycle_->modules_n - 1], &z);

    /* an index taken in the old cycle is not given again */
    trv_module_t used = make_module("used", TEST_FAMILY);
    // By now x, y and z hold trv_modules_n to trv_modules_n + 2. The old cycle occupies the next
    // index, so w has to get trv_modules_n + 4.
    used.index = trv_modules_n + 3;
    trv_module_t *old_list[] = {&used, NULL};
    trv_cycle_t old_cycle;
    trv_memzero(&old_cycle, sizeof(trv_cycle_t));
    old_cycle.modules = old_list;
    cycle_->old_cycle = &old_cycle;

    trv_module_t w = make_module("w", TEST_FAMILY);
    EXPECT_EQ(trv_add_module(&cf_, &file, &w, NULL), TRV_OK) << logged_;
    EXPECT_EQ(w.index, trv_modules_n + 4);
    cycle_->old_cycle = NULL;

    /* a configuration that cannot be made leaves the list alone */
    trv_core_module_t bad_ctx = {trv_string("bad"), fail_conf, NULL};
    trv_module_t bad = make_module("bad", TRV_CORE_MODULE, &bad_ctx);
    std::string before = names();
    EXPECT_EQ(trv_add_module(&cf_, &file, &bad, NULL), TRV_ERROR);
    EXPECT_EQ(names(), before);
}

TEST_F(ModuleTest, CoreDirectives)
{
    ASSERT_TRUE(parse("worker_priority -5; worker_processes 3; env A=b; "
                      "env C; debug_points abort; daemon off; "
                      "master_process on; timer_resolution 100ms; "
                      "worker_shutdown_timeout 10s; worker_rlimit_nofile 99; "
                      "worker_rlimit_core 1m; pid run/x.pid; lock_file l; "
                      "working_directory w;"))
        << logged_;

    EXPECT_EQ(ccf_->priority, -5);
    EXPECT_EQ(ccf_->worker_processes, 3);
    EXPECT_EQ(ccf_->debug_points, TRV_DEBUG_POINTS_ABORT);
    EXPECT_EQ(ccf_->daemon, 0);
    EXPECT_EQ(ccf_->master, 1);
    // Times are kept in milliseconds, so 100ms gives 100 and 10s gives 10000. The size 1m below is
    // kept in bytes, 1048576.
    EXPECT_EQ(ccf_->timer_resolution, 100u);
    EXPECT_EQ(ccf_->shutdown_timeout, 10000u);
    EXPECT_EQ(ccf_->rlimit_nofile, 99);
    EXPECT_EQ(ccf_->rlimit_core, 1024 * 1024);
    EXPECT_EQ(ccf_->lock_file.len, 1u);
    EXPECT_EQ(ccf_->working_directory.len, 1u);

    /* "NAME=value" names NAME and keeps the value behind it */
    ASSERT_EQ(ccf_->env.nelts, 2u);
    trv_str_t *env = (trv_str_t *) ccf_->env.elts;
    EXPECT_EQ(std::string((char *) env[0].data, env[0].len), "A");
    EXPECT_STREQ((char *) env[0].data, "A=b");
    EXPECT_EQ(std::string((char *) env[1].data, env[1].len), "C");

    trv_core_module_t *core = (trv_core_module_t *) trv_core_module.ctx;
    // Must run after parsing: it puts the prefix before the pid path and derives oldpid from the
    // result by adding ".oldbin".
    ASSERT_EQ(core->init_conf(cycle_, ccf_), TRV_CONF_OK);
    EXPECT_STREQ((char *) ccf_->pid.data, "C:/srv/run/x.pid");
    // The length is checked apart from the text, since a len that counted the terminator would
    // still pass the string comparison.
    EXPECT_EQ(ccf_->pid.len, strlen("C:/srv/run/x.pid"));
    EXPECT_STREQ((char *) ccf_->oldpid.data, "C:/srv/run/x.pid.oldbin");
    EXPECT_EQ(ccf_->oldpid.len, strlen("C:/srv/run/x.pid.oldbin"));
}

TEST_F(ModuleTest, CoreDefaults)
{
    trv_core_module_t *core = (trv_core_module_t *) trv_core_module.ctx;
    ASSERT_EQ(core->init_conf(cycle_, ccf_), TRV_CONF_OK);

    EXPECT_EQ(ccf_->daemon, 1);
    EXPECT_EQ(ccf_->master, 1);
    EXPECT_EQ(ccf_->timer_resolution, 0u);
    EXPECT_EQ(ccf_->shutdown_timeout, 0u);
    EXPECT_EQ(ccf_->worker_processes, 1);
    EXPECT_EQ(ccf_->debug_points, 0);
    EXPECT_EQ(ccf_->priority, 0);
    // Unlike the fields above, the two limits get no default and stay unset after init_conf.
    EXPECT_EQ(ccf_->rlimit_nofile, TRV_CONF_UNSET);
    EXPECT_EQ(ccf_->rlimit_core, TRV_CONF_UNSET);
    EXPECT_EQ(ccf_->env.nelts, 0u);
    EXPECT_STREQ((char *) ccf_->pid.data, "C:/srv/logs/tarvo.pid");
    EXPECT_STREQ((char *) ccf_->oldpid.data, "C:/srv/logs/tarvo.pid.oldbin");
}

TEST_F(ModuleTest, CoreDirectiveValues)
{
    // The priority column is checked in every row, refused ones too. A priority of 0 counts as not
    // yet given, so "0" followed by "4" is accepted, while "3" followed by "4" is a duplicate and
    // keeps 3.
    static const struct {
        const char *text;
        const char *error; /* NULL: accepted */
        trv_int_t priority;
    } cases[] = {
        {"worker_priority +5;", NULL, 5},
        {"worker_priority 0; worker_priority 4;", NULL, 4},
        {"worker_priority 3; worker_priority 4;",
         "\"worker_priority\" directive is duplicate", 3},
        {"worker_priority x;", "\"worker_priority\" directive invalid number",
         0},
        {"worker_priority -;", "\"worker_priority\" directive invalid number",
         0},
        {"worker_priority 99999999999;",
         "\"worker_priority\" directive invalid number", 0},
        {"worker_processes x;", "\"worker_processes\" directive invalid value",
         0},
        {"worker_processes 1; worker_processes 2;",
         "\"worker_processes\" directive is duplicate", 0},
        {"daemon yes;",
         "invalid value \"yes\" in \"daemon\" directive, it "
         "must be \"on\" or \"off\" in command line",
         0},
        {"debug_points go;", "invalid value \"go\" in command line", 0},
        {"env;", "invalid number of arguments in \"env\" directive", 0},
        {"user a b c;", "invalid number of arguments in \"user\" directive", 0},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        logged_.clear();
        // All rows share ccf_, so both fields go back to their unset marks, which differ: 0 and
        // TRV_CONF_UNSET. Without this the 5 left by the first row would make the second row fail
        // as a duplicate.
        ccf_->priority = 0;
        ccf_->worker_processes = TRV_CONF_UNSET;

        bool ok = parse(c.text);

        if (c.error) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(logged(c.error)) << logged_;
        } else {
            EXPECT_TRUE(ok) << logged_;
        }

        EXPECT_EQ(ccf_->priority, c.priority);
    }
}

TEST_F(ModuleTest, CoreWarnings)
{
    // Unsupported directives only warn: parsing still succeeds, so a configuration that uses them
    // can be loaded.
    EXPECT_TRUE(parse("user nobody nogroup; worker_cpu_affinity 01 10;"))
        << logged_;
    EXPECT_TRUE(logged("[warn] ")) << logged_;
    EXPECT_TRUE(logged("\"user\" is not supported, ignored in command line"))
        << logged_;
    EXPECT_TRUE(logged("\"worker_cpu_affinity\" is not supported on this "
                       "platform, ignored in command line"))
        << logged_;
}

TEST_F(ModuleTest, WorkerProcessesAuto)
{
    EXPECT_TRUE(parse("worker_processes auto;")) << logged_;
    // The fixture does not set trv_ncpu, so the test compares with whatever it holds instead of a
    // fixed number.
    EXPECT_EQ(ccf_->worker_processes, trv_ncpu);
}

TEST_F(ModuleTest, LoadModuleAfterABlock)
{
    /* a family block has numbered its modules: the list is fixed */
    cycle_->modules_used = 1;

    EXPECT_FALSE(parse("load_module lib/x.so;"));
    EXPECT_TRUE(logged("\"load_module\" directive is specified too late in "
                       "command line"))
        << logged_;
}

TEST_F(ModuleTest, LoadModuleOfAMissingLibrary)
{
    EXPECT_FALSE(parse("load_module lib/absent.so;"));
    EXPECT_TRUE(logged("[emerg] ")) << logged_;
    // The relative name is completed with prefix, not conf_prefix, which would give
    // "C:/srv/conf/lib/absent.so". The match stops at the parenthesis, so it does not depend on
    // the error details after it.
    EXPECT_TRUE(logged("LoadLibrary() \"C:/srv/lib/absent.so\" failed ("))
        << logged_;
    EXPECT_EQ(cycle_->modules_n, trv_modules_n);
}

} // namespace
