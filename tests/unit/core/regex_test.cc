/*
 * Runs the regular-expression layer against the real PCRE2 library and checks return codes,
 * capture offsets, error texts and log lines. The base fixture gives each test a fresh pool and a
 * log that collects into a string; its helpers compile into that pool and match by pointer and
 * length. The derived fixture builds small configurations by hand, each in its own pool, and takes
 * them through the module's steps in order: create, set the directive, compile expressions,
 * finish, destroy. Both fixtures replace process-wide state, so what they save in set-up has to be
 * put back in tear-down.
 */
#include "trv_config.h"
#include "trv_core.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <stdlib.h>

/*
 * The regular-expression layer: compilation results and messages, matching
 * with the shared match data, lists of expressions, and the module with its
 * pcre_jit directive and per-configuration lifetime.
 */

namespace {

// The log's wdata has to point at a std::string. The text is taken by length, so several log lines
// simply follow one another in that string and tests search it for fragments.
void
capture_writer(trv_log_t *log, trv_uint_t, u_char *buf, size_t len)
{
    static_cast<std::string *>(log->wdata)->append((char *) buf, len);
}

/* Heap allocations log through the current cycle: one that outlives tests. */
std::string g_logged;
trv_log_t g_log;
trv_cycle_t g_cycle;

// Expressions made through compile() live in pool_, so they end with the test and must not be kept
// in anything static.
class RegexTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        trv_time_init();
        trv_preinit_modules();

        // This flag and trv_cycle below are globals of the whole process. Their old values are
        // kept in the fixture so that tests run later in the same binary see them unchanged.
        saved_use_stderr_ = trv_use_stderr;
        trv_use_stderr = 0;

        // The string outlives each test, and some tests compare it with "", so it has to start
        // empty.
        g_logged.clear();
        trv_memzero(&g_log, sizeof(trv_log_t));
        g_log.log_level = TRV_LOG_INFO;
        g_log.writer = capture_writer;
        g_log.wdata = &g_logged;

        g_cycle.log = &g_log;
        saved_cycle_ = trv_cycle;
        trv_cycle = &g_cycle;

        pool_ = trv_create_pool(16384, &g_log);
        ASSERT_NE(pool_, nullptr);
    }

    // The pool goes first, while trv_cycle still points at g_cycle and its log; only then are the
    // saved globals put back.
    void TearDown() override
    {
        trv_destroy_pool(pool_);
        trv_cycle = saved_cycle_;
        trv_use_stderr = saved_use_stderr_;
    }

    /* compiles into pool_; the pattern is copied there, ending in NUL */
    trv_int_t compile(const std::string &pattern, trv_int_t options,
                      trv_regex_compile_t *rc, size_t errsize = 256)
    {
        trv_memzero(rc, sizeof(trv_regex_compile_t));

        rc->pattern.len = pattern.size();
        rc->pattern.data = (u_char *) trv_pnalloc(pool_, pattern.size() + 1);
        memcpy(rc->pattern.data, pattern.c_str(), pattern.size() + 1);
        rc->pool = pool_;
        rc->options = options;
        // err.len works both ways: going in it is the capacity of the buffer, and after a failed
        // compilation it is the length of the message written there.
        rc->err.len = errsize;
        rc->err.data = (u_char *) trv_pnalloc(pool_, errsize);

        return trv_regex_compile(rc);
    }

    // A failure is recorded with EXPECT, because ASSERT cannot be used in a function that returns
    // a value. The function therefore goes on and returns whatever is in rc.regex, and callers
    // assert that it is not null before matching with it.
    trv_regex_t *must_compile(const std::string &pattern, trv_int_t options = 0)
    {
        trv_regex_compile_t rc;
        EXPECT_EQ(compile(pattern, options, &rc), TRV_OK) << err(rc);
        return rc.regex;
    }

    // Meaningful after a failed compilation only, when err.len has become the length of the
    // message.
    static std::string err(const trv_regex_compile_t &rc)
    {
        return std::string((char *) rc.err.data, rc.err.len);
    }

    // The size counts ints, three for each pair of offsets, and the pairs fill the first two
    // thirds of the array. With 9 ints there is room for three pairs, in elements 0 to 5. The
    // result is the number of pairs set, 0 when the match had more pairs than the array has room
    // for, or a negative code.
    static trv_int_t exec(trv_regex_t *re, const std::string &subject,
                          int *captures, trv_uint_t size)
    {
        trv_str_t s = {subject.size(), (u_char *) subject.data()};
        return trv_regex_exec(re, &s, captures, size);
    }

    trv_pool_t *pool_;
    volatile trv_cycle_t *saved_cycle_;
    trv_uint_t saved_use_stderr_;
};

// None of the patterns has a group, so a match yields just the pair for the whole match. That
// makes the expected result 1, and an array of three ints is enough for it.
TEST_F(RegexTest, OptionsAreCheckedAndApplied)
{
    struct Case {
        trv_int_t options;
        const char *pattern;
        const char *subject;
        trv_int_t rc; /* of the match */
    } cases[] = {
        {0, "abc", "xABCx", TRV_REGEX_NO_MATCHED},
        {TRV_REGEX_CASELESS, "abc", "xABCx", 1},
        {0, "^b$", "a\nb", TRV_REGEX_NO_MATCHED},
        {TRV_REGEX_MULTILINE, "^b$", "a\nb", 1},
        {TRV_REGEX_MULTILINE, "^B$", "a\nb", TRV_REGEX_NO_MATCHED},
        {TRV_REGEX_CASELESS | TRV_REGEX_MULTILINE, "^B$", "a\nb", 1},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " options " +
                     std::to_string(c.options));
        trv_regex_t *re = must_compile(c.pattern, c.options);
        ASSERT_NE(re, nullptr);
        int caps[3];
        EXPECT_EQ(exec(re, c.subject, caps, 3), c.rc);
    }

    // Each value has a bit that belongs to neither option. 5 is 4 with a lower bit added, so one
    // acceptable part does not save the whole value. The message quotes the pattern even though
    // the options are what is refused.
    for (trv_int_t options : {4, 5, 0x100}) {
        trv_regex_compile_t rc;
        EXPECT_EQ(compile("abc", options, &rc), TRV_ERROR);
        EXPECT_EQ(err(rc), "regex \"abc\" compilation failed: invalid options");
    }
}

// The text between "failed:" and "in" is PCRE2's own wording. The "at" part quotes the pattern
// from the error offset on: in "x[z-a]y" the offset is 4, which leaves "a]y". For "(a" the error
// lies at the very end, nothing is left to quote, and the "at" part is dropped.
TEST_F(RegexTest, CompileErrorsQuoteThePatternAndTheRestAfterTheError)
{
    struct Case {
        const char *pattern;
        const char *message;
    } cases[] = {
        {"(a", "pcre2_compile() failed: missing closing parenthesis in \"(a\""},
        {"ab)cd", "pcre2_compile() failed: unmatched closing parenthesis in "
                  "\"ab)cd\" at \")cd\""},
        {"x[z-a]y", "pcre2_compile() failed: range out of order in character "
                    "class in \"x[z-a]y\" at \"a]y\""},
    };

    for (const Case &c : cases) {
        trv_regex_compile_t rc;
        EXPECT_EQ(compile(c.pattern, 0, &rc), TRV_ERROR);
        EXPECT_EQ(err(rc), c.message);
    }
}

TEST_F(RegexTest, CompileErrorOfAPatternNotEndingInNulQuotesOnlyThePattern)
{
    /* a slice of a longer text: the quote stops at the slice's end */
    static const char text[] = "ab)cdEXTRA";
    trv_regex_compile_t rc;
    u_char errbuf[256];

    // The structure is filled by hand because compile() would copy the pattern and put a NUL after
    // it, and a read past the pattern's length would then go unnoticed.
    trv_memzero(&rc, sizeof(rc));
    rc.pattern.data = (u_char *) text;
    rc.pattern.len = 5;
    rc.pool = pool_;
    rc.err.data = errbuf;
    rc.err.len = sizeof(errbuf);

    EXPECT_EQ(trv_regex_compile(&rc), TRV_ERROR);
    EXPECT_EQ(err(rc), "pcre2_compile() failed: unmatched closing parenthesis "
                       "in \"ab)cd\" at \")cd\"");
}

TEST_F(RegexTest, CompileErrorIsCutToTheCallersBuffer)
{
    trv_regex_compile_t rc;

    /* the buffer is followed by other pool memory: nothing beyond is written */
    EXPECT_EQ(compile("(a", 0, &rc, 24), TRV_ERROR);
    // The first 24 characters are "pcre2_compile() failed: " with the space at the end, so the cut
    // falls right before "missing". The reported length equals the full capacity: no byte of the
    // buffer is set aside for a NUL.
    EXPECT_EQ(err(rc),
              std::string("pcre2_compile() failed: missing").substr(0, 24));
}

TEST_F(RegexTest, CaptureCountsAndNameTable)
{
    trv_regex_compile_t rc;

    // compile() zeroes rc each time, so the zero counts and null table expected here and below are
    // not left over from an earlier pattern.
    ASSERT_EQ(compile("^/static/.*\\.css$", 0, &rc), TRV_OK);
    EXPECT_EQ(rc.captures, 0);
    EXPECT_EQ(rc.named_captures, 0);
    EXPECT_EQ(rc.name_size, 0);
    EXPECT_EQ(rc.names, nullptr);

    ASSERT_EQ(compile("(a)(b)", 0, &rc), TRV_OK);
    EXPECT_EQ(rc.captures, 2);
    EXPECT_EQ(rc.named_captures, 0);
    EXPECT_EQ(rc.names, nullptr);

    ASSERT_EQ(compile("^(?<year>\\d{4})-(\\d\\d)-(?<day>\\d\\d)$", 0, &rc),
              TRV_OK);
    // captures counts every group, named or not, while named_captures counts the entries of the
    // name table. The middle group has no name, hence 3 against 2.
    EXPECT_EQ(rc.captures, 3);
    ASSERT_EQ(rc.named_captures, 2);
    ASSERT_NE(rc.names, nullptr);

    /* each entry: the group number, two bytes big-endian, then the name */
    std::set<std::pair<int, std::string>> names;
    // Entries are gathered in a set because PCRE2 orders the table by name, not by group: "day"
    // comes before "year" although its group number is higher.
    for (int i = 0; i < rc.named_captures; i++) {
        u_char *p = rc.names + i * rc.name_size;
        int group = (p[0] << 8) | p[1];
        std::string name((char *) p + 2);
        // The 3 stands for the two number bytes and the NUL after the name. All entries are as
        // wide as the longest name needs: "year" takes 4 + 3 = 7 bytes, and "day" would fit in 6.
        EXPECT_LE(name.size() + 3, (size_t) rc.name_size);
        names.insert({group, name});
    }

    EXPECT_EQ(names,
              (std::set<std::pair<int, std::string>>{{1, "year"}, {3, "day"}}));
}

// The match data is shared by all calls, so the order of the requests matters here: small, larger,
// then small again. The second call fails if the data does not grow, and the third one if the size
// left by the second is used in place of the caller's.
TEST_F(RegexTest, SharedMatchDataGrowsForLargerArrays)
{
    trv_regex_t *re = must_compile("(\\w+)@(\\w+)");
    ASSERT_NE(re, nullptr);

    int caps[9];

    /* room for the whole match only */
    EXPECT_EQ(exec(re, "to: joe@host", caps, 3), 0);
    EXPECT_EQ(caps[0], 4);
    EXPECT_EQ(caps[1], 12);

    /* a larger array gets all three pairs */
    EXPECT_EQ(exec(re, "to: joe@host", caps, 9), 3);
    EXPECT_EQ(std::vector<int>(caps, caps + 6),
              (std::vector<int>{4, 12, 4, 7, 8, 12}));

    /* a later smaller request is still served within its size */
    int small[3] = {-7, -7, -7};
    // The third int is room that the caller must provide but that receives no offset, so it keeps
    // its -7.
    EXPECT_EQ(exec(re, "a@b", small, 3), 0);
    EXPECT_EQ(std::vector<int>(small, small + 3), (std::vector<int>{0, 3, -7}));

    /* no array at all: a match is still told from a miss */
    EXPECT_EQ(exec(re, "a@b", nullptr, 0), 0);
    EXPECT_EQ(exec(re, "nothing", nullptr, 0), TRV_REGEX_NO_MATCHED);
}

TEST_F(RegexTest, UnsetGroupsAreMinusOneAndTheSubjectNeedNotEndInNul)
{
    trv_regex_t *re = must_compile("^(a)|(b)$");
    ASSERT_NE(re, nullptr);

    int caps[9];
    // The second alternative matches, so group 1 takes no part and gets -1 for both offsets. The
    // result is 3, not 2, because it is one more than the highest group that was set; unset groups
    // below it are counted.
    EXPECT_EQ(exec(re, "b", caps, 9), 3);
    EXPECT_EQ(std::vector<int>(caps, caps + 6),
              (std::vector<int>{0, 1, -1, -1, 0, 1}));

    /* only s->len bytes are the subject */
    static const char text[] = "bxyz";
    trv_str_t s = {1, (u_char *) text};
    // The "$" can match only if the subject ends right after "b". Reading on to the NUL would put
    // "xyz" behind it, and the match would fail.
    EXPECT_EQ(trv_regex_exec(re, &s, caps, 9), 3);
}

TEST_F(RegexTest, ExecArrayFirstMatchNoneOrLoggedError)
{
    trv_array_t *a = trv_array_create(pool_, 4, sizeof(trv_regex_elt_t));
    ASSERT_NE(a, nullptr);

    for (const char *p : {"^/img/", "\\.png$"}) {
        trv_regex_compile_t rc;
        ASSERT_EQ(compile(p, 0, &rc), TRV_OK);
        trv_regex_elt_t *elt = (trv_regex_elt_t *) trv_array_push(a);
        elt->regex = rc.regex;
        // The name is what the log line shows after "using" when the matcher fails, so it points
        // at the NUL-terminated copy of the pattern that compile() made in the pool.
        elt->name = rc.pattern.data;
    }

    // Captures the list pointer by reference, so the same helper serves the list again after it is
    // emptied and refilled further down.
    auto run = [&](const char *subject) {
        trv_str_t s = {strlen(subject), (u_char *) subject};
        return trv_regex_exec_array(a, &s, &g_log);
    };

    // The three subjects fit the first expression, only the second one, and neither. One match is
    // enough for TRV_OK, and TRV_DECLINED means that the whole list was tried without a match.
    EXPECT_EQ(run("/img/a.gif"), TRV_OK);
    EXPECT_EQ(run("/doc/a.png"), TRV_OK);
    EXPECT_EQ(run("/doc/a.txt"), TRV_DECLINED);

    trv_array_t empty;
    ASSERT_EQ(trv_array_init(&empty, pool_, 1, sizeof(trv_regex_elt_t)),
              TRV_OK);
    trv_str_t s = {1, (u_char *) "x"};
    EXPECT_EQ(trv_regex_exec_array(&empty, &s, &g_log), TRV_DECLINED);

    /* a match limit written into the pattern makes the matcher fail */
    a->nelts = 0;
    // The "b" at the end of the subject rules out a match, and the run of "a" can be split between
    // "a" and "aa" in a great many ways. Backtracking soon passes the limit of 10, which PCRE2
    // reports as -47. That has to come back as TRV_ERROR, not as a plain miss.
    const char *limited = "(*LIMIT_MATCH=10)^(a|aa)+$";
    trv_regex_compile_t rc;
    ASSERT_EQ(compile(limited, 0, &rc), TRV_OK);
    trv_regex_elt_t *elt = (trv_regex_elt_t *) trv_array_push(a);
    elt->regex = rc.regex;
    elt->name = rc.pattern.data;

    EXPECT_EQ(run("aaaaaaaaaaaaaaaaaaaab"), TRV_ERROR);
    EXPECT_NE(g_logged.find("[alert]"), std::string::npos) << g_logged;
    EXPECT_NE(g_logged.find("pcre2_match() failed: -47 on "
                            "\"aaaaaaaaaaaaaaaaaaaab\" using \"" +
                            std::string(limited) + "\""),
              std::string::npos)
        << g_logged;
}

/*
 * The module: a configuration's expressions are recorded, JIT-compiled when
 * pcre_jit is on, and released with the configuration.
 */
class RegexModuleTest : public RegexTest {
  protected:
    void SetUp() override
    {
        RegexTest::SetUp();

        // The value is copied into a std::string because the pointer from getenv() may no longer
        // be valid once the environment is changed. The variable is then removed, so that a
        // setting from outside does not decide how these tests end.
        const char *v = getenv("TARVO_TEST_PCRE2_NO_JIT");
        had_no_jit_ = v != nullptr;
        if (v) {
            saved_no_jit_ = v;
        }
        unsetenv("TARVO_TEST_PCRE2_NO_JIT");

        trv_memzero(&cf_, sizeof(trv_conf_t));
        cf_.args = trv_array_create(pool_, 4, sizeof(trv_str_t));
        cf_.pool = pool_;
        cf_.temp_pool = pool_;
        cf_.log = &g_log;
        cf_.module_type = TRV_CORE_MODULE;
        cf_.cmd_type = TRV_MAIN_CONF;
    }

    void TearDown() override
    {
        // Configurations that a test did not destroy are released here, before the base class
        // drops pool_ and restores trv_cycle. destroy_config() takes its pool off the list, so no
        // pool is destroyed twice.
        for (trv_pool_t *p : config_pools_) {
            trv_destroy_pool(p);
        }

        if (had_no_jit_) {
            setenv("TARVO_TEST_PCRE2_NO_JIT", saved_no_jit_.c_str(), 1);
        } else {
            unsetenv("TARVO_TEST_PCRE2_NO_JIT");
        }

        RegexTest::TearDown();
    }

    /* a configuration of its own pool, as trv_init_cycle makes it */
    trv_cycle_t *new_config()
    {
        trv_pool_t *pool = trv_create_pool(16384, &g_log);
        EXPECT_NE(pool, nullptr);
        config_pools_.push_back(pool);

        trv_cycle_t *cycle = trv_pcalloc_type<trv_cycle_t>(pool);
        cycle->pool = pool;
        cycle->log = &g_log;
        // One slot per module, all zeroed; only the slot of the regex module is filled. Code that
        // looks up the configuration of any other module through this cycle finds a null pointer.
        cycle->conf_ctx =
            (void ****) trv_pcalloc(pool, trv_max_module * sizeof(void *));

        trv_core_module_t *ctx = (trv_core_module_t *) trv_regex_module.ctx;
        void *conf = ctx->create_conf(cycle);
        EXPECT_NE(conf, nullptr);
        cycle->conf_ctx[trv_regex_module.index] = (void ***) conf;

        return cycle;
    }

    void destroy_config(trv_cycle_t *cycle)
    {
        // The cycle itself was allocated from this pool, so the pointer is read first and the
        // cycle must not be touched afterwards.
        trv_pool_t *pool = cycle->pool;
        std::erase(config_pools_, pool);
        trv_destroy_pool(pool);
    }

    static trv_regex_conf_t *rcf(trv_cycle_t *cycle)
    {
        return (trv_regex_conf_t *) trv_get_conf(cycle->conf_ctx,
                                                 trv_regex_module);
    }

    /* "pcre_jit VALUE;" as the parser hands it to the directive */
    char *set_pcre_jit(trv_cycle_t *cycle, const char *value)
    {
        cf_.cycle = cycle;
        cf_.ctx = cycle->conf_ctx;
        // The argument array is reused between calls. Its elements point straight at the words,
        // without a copy, so value has to stay valid until the handler returns.
        cf_.args->nelts = 0;

        for (const char *word : {"pcre_jit", value}) {
            trv_str_t *w = (trv_str_t *) trv_array_push(cf_.args);
            w->len = strlen(word);
            w->data = (u_char *) word;
        }

        // Takes the first command of the module, and the checks on its name and type make sure
        // that it is still the expected one.
        trv_command_t *cmd = trv_regex_module.commands;
        EXPECT_EQ(std::string((char *) cmd->name.data, cmd->name.len),
                  "pcre_jit");
        EXPECT_EQ(cmd->type, (trv_uint_t) (TRV_MAIN_CONF | TRV_DIRECT_CONF |
                                           TRV_CONF_FLAG));

        return cmd->set(&cf_, cmd, rcf(cycle));
    }

    // The order matters: init_conf settles the values, and init_module then acts on them and
    // JIT-compiles the recorded expressions if the flag is on. Expressions compiled after this
    // point are no longer recorded.
    void finish_config(trv_cycle_t *cycle)
    {
        trv_core_module_t *ctx = (trv_core_module_t *) trv_regex_module.ctx;
        ASSERT_EQ(ctx->init_conf(cycle, rcf(cycle)), TRV_CONF_OK);
        ASSERT_EQ(trv_regex_module.init_module(cycle), TRV_OK);
    }

    /* compiles into the configuration's pool, as directives do */
    trv_regex_t *config_compile(trv_cycle_t *cycle, const char *pattern)
    {
        // The buffer lives on the stack, so the message can be read only inside this function. The
        // pattern is passed where it lies, not copied as in compile().
        u_char errbuf[256];
        trv_regex_compile_t rc;

        trv_memzero(&rc, sizeof(rc));
        rc.pattern.len = strlen(pattern);
        rc.pattern.data = (u_char *) pattern;
        rc.pool = cycle->pool;
        rc.err.len = sizeof(errbuf);
        rc.err.data = errbuf;

        EXPECT_EQ(trv_regex_compile(&rc), TRV_OK) << err(rc);
        return rc.regex;
    }

    // The list is a chain of parts, each with its own element count, so all of them have to be
    // added up; the first part is embedded in the list itself.
    static trv_uint_t studies(trv_cycle_t *cycle)
    {
        trv_uint_t n = 0;
        for (trv_list_part_t *part = &rcf(cycle)->studies->part; part;
             part = part->next) {
            n += part->nelts;
        }
        return n;
    }

    // PCRE2 reports a size of 0 for an expression without JIT code, which is how the tests tell
    // whether it was JIT-compiled.
    static size_t jit_size(trv_regex_t *re)
    {
        size_t size = 0;
        EXPECT_EQ(pcre2_pattern_info(re, PCRE2_INFO_JITSIZE, &size), 0);
        return size;
    }

    static bool library_has_jit()
    {
        uint32_t jit = 0;
        return pcre2_config(PCRE2_CONFIG_JIT, &jit) == 0 && jit;
    }

    trv_conf_t cf_;
    std::vector<trv_pool_t *> config_pools_;
    // Kept apart from the value because a variable that is unset and one that is empty are
    // different things to restore.
    bool had_no_jit_;
    std::string saved_no_jit_;
};

// Twenty short expressions, enough to spill over into a second part of the list. The first one has
// a group, which the JIT test uses to check offsets.
const char *const patterns[] = {
    "^/a(\\d+)$", "^/b", "c$", "d+",   "(?<e>e)", "f|g",  "h.i",
    "[jk]",       "l?m", "n*", "o{2}", "p",       "q(r)", "s",
    "t",          "u",   "v",  "w",    "x",       "y",
};

/* 12 groups: "a" to "l", each one letter of the subject */
const char twelve_groups[] = "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)";
// The leading "-" shifts everything by one, so group g covers offsets g to g + 1 and the whole
// match covers 1 to 13.
const char twelve_subject[] = "-abcdefghijkl";

TEST_F(RegexModuleTest, ThirtyIntsReceiveAtMostTenPairs)
{
    trv_regex_t *re = must_compile(twelve_groups);
    ASSERT_NE(re, nullptr);

    /* the shared match data goes with a configuration */
    destroy_config(new_config());

    /*
     * First with a match data of the array's own size, then with a larger
     * shared match data left by a bigger request: neither writes beyond the
     * tenth pair, and neither promises more pairs than were copied.
     */
    for (trv_uint_t before : {0, 60}) {
        SCOPED_TRACE("earlier size " + std::to_string(before));

        if (before) {
            int big[60];
            // 60 ints hold twenty pairs, so all 13 (twelve groups and the whole match) fit, and
            // the shared match data is left larger than the next call needs.
            EXPECT_EQ(exec(re, twelve_subject, big, 60), 13);
        }

        // Ten ints more than the call is told about, all filled with a marker. Copying all 13
        // pairs would reach element 25, so the check of elements 20 to 39 catches it.
        int caps[40];
        for (int &v : caps) {
            v = 0x5a5a;
        }

        EXPECT_EQ(exec(re, twelve_subject, caps, 30), 0);

        EXPECT_EQ(caps[0], 1);
        EXPECT_EQ(caps[1], 13);
        for (int g = 1; g < 10; g++) {
            EXPECT_EQ(caps[g * 2], g) << g;
            EXPECT_EQ(caps[g * 2 + 1], g + 1) << g;
        }
        for (int i = 20; i < 40; i++) {
            EXPECT_EQ(caps[i], 0x5a5a) << i;
        }
    }
}

TEST_F(RegexModuleTest, PcreJitOnCompilesEveryExpressionOfTheConfiguration)
{
    if (!library_has_jit()) {
        GTEST_SKIP() << "this PCRE2 has no JIT";
    }

    trv_cycle_t *cycle = new_config();

    EXPECT_EQ(set_pcre_jit(cycle, "on"), TRV_CONF_OK);
    EXPECT_EQ(rcf(cycle)->pcre_jit, 1);
    EXPECT_EQ(g_logged.find("JIT"), std::string::npos) << g_logged;

    std::vector<trv_regex_t *> res;
    for (const char *p : patterns) {
        res.push_back(config_compile(cycle, p));
    }
    /* more than one part of the list */
    EXPECT_EQ(studies(cycle), std::size(patterns));

    finish_config(cycle);

    // The size is looked at only now because the JIT step belongs to finish_config(), not to the
    // compilation of each expression.
    for (size_t i = 0; i < res.size(); i++) {
        EXPECT_GT(jit_size(res[i]), 0u) << patterns[i];
    }

    /* the JIT-compiled code matches as before */
    int caps[6];
    EXPECT_EQ(exec(res[0], "/a42", caps, 6), 2);
    EXPECT_EQ(std::vector<int>(caps, caps + 4), (std::vector<int>{0, 4, 2, 4}));

    /* expressions compiled at run time are not recorded any more */
    trv_regex_t *later = config_compile(cycle, "^later$");
    EXPECT_EQ(studies(cycle), std::size(patterns));
    EXPECT_EQ(jit_size(later), 0u);

    destroy_config(cycle);
}

TEST_F(RegexModuleTest, PcreJitWithoutLibraryJitWarnsAndTurnsOff)
{
#ifdef NDEBUG
    GTEST_SKIP() << "the no-JIT switch exists in debug builds only";
#endif
    // Set after SetUp() has removed the variable; TearDown() brings back the state from outside.
    setenv("TARVO_TEST_PCRE2_NO_JIT", "1", 1);

    trv_cycle_t *cycle = new_config();

    EXPECT_EQ(set_pcre_jit(cycle, "on"), TRV_CONF_OK);
    // The flag is already off when the directive returns, before finish_config(). Asking for JIT
    // where there is none is a warning, so the configuration still loads and its expressions work
    // without it.
    EXPECT_EQ(rcf(cycle)->pcre_jit, 0);
    EXPECT_NE(g_logged.find("[warn]"), std::string::npos) << g_logged;
    EXPECT_NE(g_logged.find("PCRE2 library does not support JIT"),
              std::string::npos)
        << g_logged;

    trv_regex_t *re = config_compile(cycle, "^/x(\\d)$");
    finish_config(cycle);
    EXPECT_EQ(jit_size(re), 0u);

    /* "off" asks nothing and says nothing */
    g_logged.clear();
    trv_cycle_t *other = new_config();
    EXPECT_EQ(set_pcre_jit(other, "off"), TRV_CONF_OK);
    EXPECT_EQ(rcf(other)->pcre_jit, 0);
    // The switch that disables JIT is still set here, so an empty log shows that "off" does not
    // look for JIT support at all.
    EXPECT_EQ(g_logged, "");
    finish_config(other);
}

TEST_F(RegexModuleTest, PcreJitDefaultsToOff)
{
    trv_cycle_t *cycle = new_config();
    trv_regex_t *re = config_compile(cycle, "^/x(\\d)$");

    finish_config(cycle);

    // Read after finish_config(), so this is the value that a configuration without the directive
    // ends up with.
    EXPECT_EQ(rcf(cycle)->pcre_jit, 0);
    EXPECT_EQ(jit_size(re), 0u);
    EXPECT_EQ(g_logged, "");
}

TEST_F(RegexModuleTest, AFailedConfigurationLeavesNothingBehind)
{
    /* a configuration that fails is destroyed before its module init */
    trv_cycle_t *failed = new_config();
    config_compile(failed, "^/a$");
    EXPECT_EQ(studies(failed), 1u);
    destroy_config(failed);

    /* a run-time compilation must not touch the released list */
    trv_regex_compile_t rc;
    // This expression goes into pool_, and no configuration is being read any more. If the module
    // still pointed at the list of the destroyed one, recording the expression would write into
    // freed memory.
    ASSERT_EQ(compile("^/b(c)$", 0, &rc), TRV_OK);

    /* the process-wide objects are made again on demand */
    int caps[6];
    EXPECT_EQ(exec(rc.regex, "/bc", caps, 6), 2);
}

TEST_F(RegexModuleTest, ReleasingAnOldConfigurationKeepsTheOneBeingRead)
{
    trv_cycle_t *old_config = new_config();
    finish_config(old_config);

    /* a reload: the new configuration is being read... */
    trv_cycle_t *new_config_ = new_config();
    config_compile(new_config_, "^/one$");

    /* ...when the old one goes away */
    destroy_config(old_config);

    config_compile(new_config_, "^/two$");
    // Both expressions count, the one compiled before the old configuration went away and the one
    // after it. A release that dropped the current list regardless of its owner would lose the
    // second.
    EXPECT_EQ(studies(new_config_), 2u);

    finish_config(new_config_);
}

} // namespace
